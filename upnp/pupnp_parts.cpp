// The installed part tables (see the header). They are set before any stack exists and only
// read afterwards, so plain pointers suffice.
#include "upnp/pupnp_parts.h"

namespace {

const pupnp_http_part_ops *g_http = nullptr;
const pupnp_ssdp_part_ops *g_ssdp = nullptr;
const pupnp_dvc_evtmgr_ops *g_evtmgr = nullptr;
const pupnp_dvc_request_ops *g_request = nullptr;
const pupnp_builtin_service_ops *g_builtin = nullptr;

}  // namespace

void pupnp_parts_set_http(const pupnp_http_part_ops *ops) {
    g_http = ops;
}
void pupnp_parts_set_ssdp(const pupnp_ssdp_part_ops *ops) {
    g_ssdp = ops;
}
void pupnp_parts_set_evtmgr(const pupnp_dvc_evtmgr_ops *ops) {
    g_evtmgr = ops;
}
void pupnp_parts_set_request(const pupnp_dvc_request_ops *ops) {
    g_request = ops;
}
void pupnp_parts_set_builtin_services(const pupnp_builtin_service_ops *ops) {
    g_builtin = ops;
}

const pupnp_http_part_ops *pupnp_parts_get_http(void) {
    return g_http;
}
const pupnp_ssdp_part_ops *pupnp_parts_get_ssdp(void) {
    return g_ssdp;
}
const pupnp_dvc_evtmgr_ops *pupnp_parts_get_evtmgr(void) {
    return g_evtmgr;
}
const pupnp_dvc_request_ops *pupnp_parts_get_request(void) {
    return g_request;
}
const pupnp_builtin_service_ops *pupnp_parts_get_builtin_services(void) {
    return g_builtin;
}
