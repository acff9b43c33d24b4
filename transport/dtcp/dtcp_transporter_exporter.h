// The DTCP exporter's record, which the DTCP transporter embeds in its module state and hands
// out through dtcp_transporter_get_exporter: the UPnP stack of the first set_upnp and the AKE
// port of the last start, read by an export when it names its own AKE address to the receiver.
// Sending recordings to another server comes with the upload side of DTCP.
#pragma once

#include <stdint.h>

#include <mutex>

#include "upnp/pupnp.h"

struct dtcp_transporter_exporter {
    std::mutex lock;  // guards the fields below
    uint16_t ake_port = 0;
    pupnp *upnp = nullptr;
};

bool dtcp_transporter_exporter_set_upnp(dtcp_transporter_exporter *exporter, pupnp *upnp);
void dtcp_transporter_exporter_set_ake_port(dtcp_transporter_exporter *exporter, uint16_t port);
pupnp *dtcp_transporter_exporter_get_upnp(dtcp_transporter_exporter *exporter);
uint16_t dtcp_transporter_exporter_get_ake_port(dtcp_transporter_exporter *exporter);
