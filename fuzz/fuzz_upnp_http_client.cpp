// Fuzzes the stack's asynchronous HTTP client on what a device answers: one stack without task
// thread sends a request to a peer on loopback that this program plays, and the peer answers
// every connection the request makes (the M-POST resend makes a second one) with the input's
// bytes, in pieces whose size the first byte sets, then closes. The second byte's low bit
// chooses a GET or a SOAP POST, the next two the form of the request call. The peer
// (fuzz_loopback_peer.h) keeps only the Locations that point back at it, so that a followed
// redirect stays on loopback. With the fourth bit set the peer keeps its
// connections open and the request times out after 20 ms. The fuzzer drives the task loop turn by
// turn. Properties: the callback is told exactly once, within a bounded time, with a known result;
// a complete response has a three-digit status and a body within the stack's bound; no more
// connections are made than the redirects and M-POST resends allow. Signals (libFuzzer's timer
// among them) may interrupt any socket call, so every call here is retried on EINTR.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "fuzz/fuzz_loopback_peer.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_http_client.h"
#include "util/http/pu_http.h"
#include "util/pu_log.h"
#include "util/pu_str_array.h"

namespace {

constexpr uint32_t kMaxBody = 1024;
// One connection per followed redirect (the client follows ten) and an M-POST resend each.
constexpr int kMaxConnections = 2 * (10 + 1);
constexpr size_t kMaxInput = 4096;
constexpr auto kRequestTime = std::chrono::seconds(5);

void check(bool condition) {
    if (!condition) abort();
}

pupnp g_handle;

struct outcome {
    int told = 0;
    int32_t result = -1;
} g_outcome;

void on_response(const pupnp_http_client_response_info *info, void *argument) {
    check(argument == &g_outcome);
    ++g_outcome.told;
    g_outcome.result = info->result;
    switch (info->result) {
        case PUPNP_HTTP_CLIENT_RESULT_OK:
            check(info->status != nullptr && strlen(info->status) == 3 &&
                  info->headers != nullptr && info->body_length <= kMaxBody);
            check(info->body_length == 0 || info->body != nullptr);
            break;
        case PUPNP_HTTP_CLIENT_RESULT_FAILED:
        case PUPNP_HTTP_CLIENT_RESULT_CONNECT_FAILED:
        case PUPNP_HTTP_CLIENT_RESULT_CONNECT_TIMED_OUT:
        case PUPNP_HTTP_CLIENT_RESULT_READ_TIMED_OUT:
        case PUPNP_HTTP_CLIENT_RESULT_WRITE_TIMED_OUT:
        case PUPNP_HTTP_CLIENT_RESULT_CANCELED:
            break;
        default:
            check(false);
    }
}

fuzz_peer::loopback_peer g_peer;

bool setup() {
    pupnp_http_install();
    return g_peer.open() && pupnp_init(&g_handle, 0, 0) &&
           pupnp_set_http_listen_address(&g_handle, "127.0.0.1", nullptr) &&
           pupnp_http_set_max_body_size(&g_handle, kMaxBody) && pupnp_start_nothread(&g_handle);
}

void turn() {
    pupnp_taskmgr_process(pupnp_get_taskmgr(&g_handle), 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    if (!setup()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > kMaxInput) return 0;
    const size_t piece = 1 + data[0] % 64 * 16;
    const bool soap = (data[1] & 1) != 0;
    // A peer that keeps the connection open after its answer leaves the request to time out.
    const bool hold = (data[1] & 8) != 0;
    const int32_t timeout = hold ? 20 : 3000;
    std::string response(reinterpret_cast<const char *>(data) + 2, size - 2);
    fuzz_peer::confine_locations(&response, g_peer.port());
    const std::string url = g_peer.url("/control");
    static const char kBody[] = "<s:Envelope/>";
    g_outcome = {};
    int32_t id = 0;
    pu_str_array headers;
    pu_str_array_init(&headers);
    if (soap) {
        check(pu_str_array_cato(&headers, "CONTENT-TYPE: text/xml; charset=\"utf-8\"") &&
              pu_str_array_cato(&headers, "SOAPACTION: \"urn:schemas-upnp-org:service:Fuzz:1#A\""));
    }
    // The stack's request forms, with and without the proxy argument; one resend as M-POST at
    // most, and no redirect can be followed (see the top of this file).
    const char *body = soap ? kBody : nullptr;
    const uint32_t length = soap ? sizeof kBody - 1 : 0;
    const char *method = soap ? pu_http_method_post() : pu_http_method_get();
    bool issued = false;
    switch (data[1] >> 1 & 3) {
        case 0:
            issued = pupnp_http_request(&g_handle, method, url.c_str(), &headers, body, length,
                                        timeout, on_response, &g_outcome, &id);
            break;
        case 1:
            issued = soap ? pupnp_http_soap(&g_handle, url.c_str(), &headers, body, length, timeout,
                                            on_response, &g_outcome, &id)
                          : pupnp_http_get(&g_handle, url.c_str(), &headers, timeout, on_response,
                                           &g_outcome, &id);
            break;
        case 2:
            issued = soap ? pupnp_http_soap2(&g_handle, url.c_str(), nullptr, 0, &headers, body,
                                             length, timeout, on_response, &g_outcome, &id)
                          : pupnp_http_get2(&g_handle, url.c_str(), nullptr, 0, &headers, timeout,
                                            on_response, &g_outcome, &id);
            break;
        default:
            issued = pupnp_http_request2(&g_handle, method, url.c_str(), nullptr, 0, &headers, body,
                                         length, timeout, on_response, &g_outcome, &id);
    }
    pu_str_array_free(&headers);
    check(issued && id != 0);
    g_peer.serve(
        response, piece, turn, [] { return g_outcome.told != 0; }, kMaxConnections, hold,
        kRequestTime);
    // Told once: the request's task is gone, and more turns tell nothing more.
    for (int i = 0; i < 4; ++i) turn();
    check(g_outcome.told == 1);
    return 0;
}
