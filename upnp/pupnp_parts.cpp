// The installed part tables (see the header). They are set before any stack exists and only
// read afterwards; they are atomic all the same, since every test fixture installs them again
// and a stack thread of an earlier test may still read them.
#include "upnp/pupnp_parts.h"

#include <atomic>

namespace {

std::atomic<const pupnp_http_part_ops *> g_http{nullptr};
std::atomic<const pupnp_ssdp_part_ops *> g_ssdp{nullptr};
std::atomic<const pupnp_dvc_evtmgr_ops *> g_evtmgr{nullptr};
std::atomic<const pupnp_dvc_request_ops *> g_request{nullptr};
std::atomic<const pupnp_builtin_service_ops *> g_builtin{nullptr};

}  // namespace

void pupnp_parts_set_http(const pupnp_http_part_ops *ops) {
    g_http.store(ops, std::memory_order_release);
}
void pupnp_parts_set_ssdp(const pupnp_ssdp_part_ops *ops) {
    g_ssdp.store(ops, std::memory_order_release);
}
void pupnp_parts_set_evtmgr(const pupnp_dvc_evtmgr_ops *ops) {
    g_evtmgr.store(ops, std::memory_order_release);
}
void pupnp_parts_set_request(const pupnp_dvc_request_ops *ops) {
    g_request.store(ops, std::memory_order_release);
}
void pupnp_parts_set_builtin_services(const pupnp_builtin_service_ops *ops) {
    g_builtin.store(ops, std::memory_order_release);
}

const pupnp_http_part_ops *pupnp_parts_get_http(void) {
    return g_http.load(std::memory_order_acquire);
}
const pupnp_ssdp_part_ops *pupnp_parts_get_ssdp(void) {
    return g_ssdp.load(std::memory_order_acquire);
}
const pupnp_dvc_evtmgr_ops *pupnp_parts_get_evtmgr(void) {
    return g_evtmgr.load(std::memory_order_acquire);
}
const pupnp_dvc_request_ops *pupnp_parts_get_request(void) {
    return g_request.load(std::memory_order_acquire);
}
const pupnp_builtin_service_ops *pupnp_parts_get_builtin_services(void) {
    return g_builtin.load(std::memory_order_acquire);
}
