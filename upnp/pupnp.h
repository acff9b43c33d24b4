// pupnp: the UPnP stack of one device tree. It owns the parts of the stack (the HTTP server,
// SSDP, the control point's GENA state, the description manager, the service manager), the task
// manager with its single task thread on which every socket and every timer of the stack is
// served, the network-interface monitor, and the scratch memory lent to code running on the
// task thread.
//
// Callers hold a pupnp, a record of one pointer to the state, and pass its address to every
// operation; parts, services and plug-ins receive that address. The HTTP and SSDP parts and the
// control point's GENA state are built on top of this object and plug in through the tables of
// pupnp_parts.h; the state keeps them by pointer.
//
// Life: pupnp_init, configuration (device setup, services), pupnp_start, pupnp_stop (a stopped
// stack can start again), pupnp_free after stop. A start that fails undoes what it did, in
// reverse order, and leaves the stack stopped.
#pragma once

#include "upnp/pupnp_dvcdscmgr.h"
#include "upnp/pupnp_netif.h"
#include "upnp/pupnp_parts.h"
#include "upnp/pupnp_shared_memory.h"
#include "upnp/pupnp_svcmgr.h"
#include "upnp/pupnp_taskmgr.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// IP version flags.
#define PUPNP_IP_VERSION_V4 0x1u
#define PUPNP_IP_VERSION_V6 0x10u
// The environment variable that chooses them: "6" gives IPv6, "4" and "6" both.
#define PUPNP_IP_VERSION_ENV "PUPNP_IP_VERSION"
// Default maximum HTTP request body, in bytes.
#define PUPNP_DEFAULT_MAX_BODY_SIZE 500000u

typedef struct pupnp_ssdp pupnp_ssdp;
typedef struct pupnp_http pupnp_http;
typedef struct pupnp_gena pupnp_gena;

typedef struct pupnp_impl pupnp_impl;

typedef struct pupnp {
    pupnp_impl *impl;
} pupnp;

struct pupnp_impl {
    pupnp *handle;    // back to the caller's handle, for callbacks and plug-ins
    uint8_t running;  // read and written atomically
    uint32_t max_body_size;
    pupnp_taskmgr taskmgr;
    pupnp_ssdp *ssdp;  // SSDP part; NULL when absent
    pupnp_http *http;  // HTTP part; NULL when absent
    pupnp_gena *gena;  // control point's GENA state, made with the HTTP part
    pupnp_dvcdscmgr dvcdscmgr;
    pupnp_svcmgr svcmgr;
    pupnp_netif_monitor netif_monitor;
    pupnp_shared_memory shared_memory;
    pu_param url_aliases;         // path prefix -> replacement path
    pu_str_array filtered_names;  // namespace URI, local name, ...
    pu_param placeholders;        // description placeholders
    uint8_t setup;                // pupnp_dvc_setup succeeded
    char *software_code;
    uint32_t ip_version;  // PUPNP_IP_VERSION_* flags
};

// Creates the state; port 0 lets the system choose the HTTP port. A stack size of 0 keeps the
// platform's default for the task thread.
pu_bool pupnp_init(pupnp *handle, uint32_t stack_size, uint16_t http_port);
void pupnp_free(pupnp *handle);
// Starts every part and then the task thread; true at once when already running.
pu_bool pupnp_start(pupnp *handle);
// The same without a thread: the caller drives pupnp_taskmgr_process itself.
pu_bool pupnp_start_nothread(pupnp *handle);
// Runs the services' stop-before step (also when stopped), then stops everything.
pu_bool pupnp_stop(pupnp *handle);
pu_bool pupnp_is_running(pupnp *handle);
// Only while stopped, and only with PUPNP_IP_VERSION_V4 or _V6 among the flags.
pu_bool pupnp_set_ip_version(pupnp *handle, uint32_t flags);
pu_bool pupnp_get_ip_version(pupnp *handle, uint32_t *flags);
// The HTTP part's port and Server header value; false (NULL) without an HTTP part.
pu_bool pupnp_get_http_port(pupnp *handle, uint16_t *port);
const char *pupnp_get_server_header_value(pupnp *handle);
pu_bool pupnp_set_server_header_value(pupnp *handle, const char *value);
pu_bool pupnp_http_set_max_body_size(pupnp *handle, uint32_t bytes);
pupnp_taskmgr *pupnp_get_taskmgr(pupnp *handle);
// Cancels an asynchronous HTTP request of the stack: its socket task, by id.
pu_bool pupnp_http_cancel(pupnp *handle, int32_t request_id);

// The interface monitor.
// A copy of the current interface list (out holds pu_netif records).
pu_bool pupnp_get_netif_array(pupnp *handle, pu_netif_array *out);
// Whether the peer is the box itself: 127.0.0.1, ::1 or an address of one of the stack's
// interfaces. False when the address cannot be written as text or the interfaces cannot be
// listed. The one test of "the box itself" for every service that keeps a path or an action to
// the box.
pu_bool pupnp_peer_is_box(pupnp *handle, const pu_ip *peer);
pu_bool pupnp_set_netif_change_handler(pupnp *handle, pupnp_netif_change_handler handler,
                                       void *argument);
pu_bool pupnp_remove_netif_change_handler(pupnp *handle, pupnp_netif_change_handler handler);
pu_bool pupnp_remove_netif_change_handler2(pupnp *handle, pupnp_netif_change_handler handler,
                                           void *argument);
pu_bool pupnp_enable_netif_monitor(pupnp *handle, pu_bool flag);
pu_bool pupnp_change_netif_monitor_state_force(pupnp *handle);
pu_bool pupnp_set_netif_list_filter(pupnp *handle, pu_netif_list_filter filter, void *argument);
pu_bool pupnp_remove_netif_list_filter(pupnp *handle);

// The state of a handle, or NULL.
pupnp_impl *pupnp_get_impl(pupnp *handle);
