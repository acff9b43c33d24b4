// Fuzzes the device side's handling of M-SEARCH datagrams, which any host on the network may
// send: the datagram is read as the receive path reads it and handed to the search handler of
// a stack that is never started. The stack's part is given one socket on loopback as if it
// listened there; the search-answer hook takes the accepted searches, so nothing is sent. The
// first byte chooses the sender's port. Properties: a search is accepted only from an
// unprivileged port other than SSDP's, with MAN "ssdp:discover", a Host naming the group or the
// interface, and an ST, and the hook gets that ST and the socket the search arrived on.
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "upnp/pupnp.h"
#include "upnp/pupnp_ssdp.h"
#include "upnp/pupnp_ssdp_dvc.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/net/pu_ip.h"
#include "util/pu_log.h"
#include "util/pu_str_array.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

pupnp g_handle;
pupnp_ssdp *g_part = nullptr;
pu_socket g_socket = -1;

struct expectation {
    const pu_str_array *headers = nullptr;
    uint16_t port = 0;
    int answered = 0;
} g_expect;

pu_bool hook(pupnp *, const pupnp_ssdp_message *request, pu_socket socket, const pu_ip *ifaddr,
             uint32_t, const char *st, void *) {
    const pu_str_array *headers = g_expect.headers;
    check(request != nullptr && request->headers == headers && socket == g_socket);
    check(ifaddr != nullptr);
    const char *expected_st = pu_http_header_get_value2(headers, "ST");
    check(st != nullptr && expected_st != nullptr && strcmp(st, expected_st) == 0);
    const char *man = pu_http_header_get_value2(headers, "MAN");
    check(man != nullptr && strcmp(man, PUPNP_SSDP_MAN_DISCOVER) == 0);
    check(pu_http_header_get_value2(headers, "Host") != nullptr);
    check(g_expect.port > 1023 && g_expect.port != 1900);
    ++g_expect.answered;
    return true;
}

bool setup() {
    pupnp_ssdp_part_install();
    if (!pupnp_init(&g_handle, 0, 0)) return false;
    g_part = pupnp_get_impl(&g_handle)->ssdp;
    if (g_part == nullptr) return false;
    // A socket on loopback stands for one the part opened on an interface.
    g_socket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (g_socket < 0 || bind(g_socket, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return false;
    pu_ip ifaddr;
    pu_ip_init(&ifaddr);
    const int32_t task = 0;
    if (!pu_ip_set(&ifaddr, "127.0.0.1", 1900) || !pu_array_catn(&g_part->sockets4, &g_socket, 1) ||
        !pu_array_catn(&g_part->task_ids4, &task, 1) ||
        !pu_array_catn(&g_part->ifaddrs4, &ifaddr, 1))
        return false;
    pupnp_ssdp_dvc_set_search_response_hook(g_part, hook, nullptr);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    if (!setup()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size >= 1200) return 0;
    static const uint16_t ports[] = {50000, 1900, 80, 1024};
    const uint16_t port = ports[data[0] % 4];
    // The datagram is read from a NUL-terminated receive buffer.
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    const char *method = nullptr;
    if (pupnp_ssdp_parse_request(text.c_str(), static_cast<uint32_t>(text.size()), &headers,
                                 &scratch, &method) &&
        method == pu_http_method_m_search()) {
        pupnp_ssdp_message request;
        pu_ip_init(&request.sender);
        check(pu_ip_set(&request.sender, "127.0.0.1", port));
        request.headers = &headers;
        request.text = text.c_str();
        g_expect = {&headers, port, 0};
        pupnp_ssdp_dvc_search_handler(g_part, g_socket, &request);
        check(g_expect.answered <= 1);
    }
    pu_str_array_free(&headers);
    pu_array_free(&scratch);
    return 0;
}
