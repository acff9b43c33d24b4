// The DTCP exporter's record (see dtcp_transporter_exporter.h).
#include "transport/dtcp/dtcp_transporter_exporter.h"

bool dtcp_transporter_exporter_set_upnp(dtcp_transporter_exporter *exporter, pupnp *upnp) {
    if (exporter == nullptr) return false;
    std::lock_guard<std::mutex> guard(exporter->lock);
    exporter->upnp = upnp;
    return true;
}

void dtcp_transporter_exporter_set_ake_port(dtcp_transporter_exporter *exporter, uint16_t port) {
    if (exporter == nullptr) return;
    std::lock_guard<std::mutex> guard(exporter->lock);
    exporter->ake_port = port;
}

pupnp *dtcp_transporter_exporter_get_upnp(dtcp_transporter_exporter *exporter) {
    if (exporter == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(exporter->lock);
    return exporter->upnp;
}

uint16_t dtcp_transporter_exporter_get_ake_port(dtcp_transporter_exporter *exporter) {
    if (exporter == nullptr) return 0;
    std::lock_guard<std::mutex> guard(exporter->lock);
    return exporter->ake_port;
}
