// The DTCP bridge: the process's one DTCP-IP engine of the DRM library, kept listening for
// key exchanges from clients that want protected content. A singleton: the DTCP transporter
// creates and destroys it, hands it the UPnP stack, the private-data directory and the key
// exchange port, and starts it; a monitor thread brings the engine up and retries every
// minute until it listens (a stop wakes the wait at once). While it listens, a handler on the
// stack's interface changes drops the exchanged keys when no usable interface is left.
//
// The accessors are read by the streaming, upload and export threads without a lock: the
// handles are stored before `started` is set, and `started` and `running` are atomics. A
// process-wide lock keeps the interface handler and stop/destroy apart, because the stack
// may still call a handler it had listed just before stop removed it.
#pragma once

#include <stdint.h>

#include "platform/drm/pdrm.h"
#include "upnp/pupnp.h"

namespace pemra::dmsp::dtcp {

class dtcpbridge {
public:
    // False when a bridge exists already, or the engine cannot be made or configured.
    static bool create();
    // Callers stop first.
    static void destroy();
    static void set_upnp(pupnp *upnp);
    static void set_private_data_home_path(const char *path);
    static void set_ake_port(uint16_t port);
    // Starts the monitor thread; true does not mean that the engine listens yet.
    static bool start();
    // Wakes and joins the monitor, then closes the listener and shuts the engine down.
    static void stop();
    static pdtcp_engine *get_handle();
    static pdtcp_listener *get_listen_handle();
    static bool is_started();
    // Registered with the UPnP stack while started; argument is the bridge.
    static void netif_change_handler(void *bridge);
    // For tests: the wait between failed start attempts (60000 ms unless set).
    static void set_retry_interval(uint32_t msec);
};

}  // namespace pemra::dmsp::dtcp
