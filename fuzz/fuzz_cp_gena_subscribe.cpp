// Fuzzes the control point's reading of a device's answers to SUBSCRIBE, its renewal and
// UNSUBSCRIBE: one stack without task thread, with the control point's GENA part, subscribes to
// an event URL on loopback whose device this program plays. The input holds up to three answers
// separated by NUL bytes; the device answers each connection of one request with one of them,
// in pieces whose size the first byte sets, then closes; the peer (fuzz_loopback_peer.h) keeps
// only the Locations that point back at it, so that no redirect leaves loopback. The fuzzer drives
// the task loop turn by turn. Properties: every request's owner is told exactly once within a
// bounded time; a subscription exists exactly when its owner was told success, with the SID the
// answer gave; after the UNSUBSCRIBE's answer no subscription remains. Signals (libFuzzer's timer
// among them) may interrupt any socket call, so every call here is retried on EINTR.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_loopback_peer.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_gena.h"
#include "upnp/pupnp_cp_private.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_http_client.h"
#include "util/http/pu_http_header.h"
#include "util/pu_log.h"

namespace {

// One connection per followed redirect (the client follows ten) and an M-POST resend each.
constexpr int kMaxConnections = 2 * (10 + 1);
constexpr size_t kMaxInput = 4096;
constexpr auto kRequestTime = std::chrono::seconds(5);

void check(bool condition) {
    if (!condition) abort();
}

pupnp g_handle;
pupnp_gena_cp *g_gena = nullptr;
fuzz_peer::loopback_peer g_peer;
std::string g_url;

struct outcome {
    int told = 0;
    int32_t result = -1;
    std::string sid;  // the answer's SID header, if any
} g_outcome;

void on_answer(const pupnp_http_client_response_info *info, void *argument) {
    check(argument == &g_outcome);
    ++g_outcome.told;
    g_outcome.result = info->result;
    g_outcome.sid.clear();
    if (info->result == PUPNP_HTTP_CLIENT_RESULT_OK) {
        check(info->headers != nullptr);
        const char *sid = pu_http_header_get_value2(info->headers, pu_http_header_sid());
        if (sid != nullptr) g_outcome.sid = sid;
    }
}

void on_due(pupnp *, const char *, void *) {}
void on_event(const pupnp_cp_event_info *, void *) {}

bool setup() {
    if (!g_peer.open()) return false;
    g_url = g_peer.url("/event");
    pupnp_http_install();
    pupnp_gena_cp_install();
    if (!pupnp_init(&g_handle, 0, 0) ||
        !pupnp_set_http_listen_address(&g_handle, "127.0.0.1", nullptr) ||
        !pupnp_enable_gena_cp(&g_handle, true) || !pupnp_start_nothread(&g_handle))
        return false;
    g_gena = pupnp_gena_cp_get(&g_handle);
    return g_gena != nullptr;
}

void turn() {
    pupnp_taskmgr_process(pupnp_get_taskmgr(&g_handle), 0);
}

// Issues one request and answers its connections until its owner is told.
void run(const std::function<bool()> &issue, const std::string &response, size_t piece) {
    g_outcome = {};
    if (!issue()) return;
    g_peer.serve(
        response, piece, turn, [] { return g_outcome.told != 0; }, kMaxConnections, false,
        kRequestTime);
    for (int i = 0; i < 4; ++i) turn();
    check(g_outcome.told == 1);
}

uint32_t subscriptions(std::string *sid) {
    pupnp_cp::lock guard(&g_gena->mutex);
    uint32_t n = pu_array_count(&g_gena->subscriptions);
    if (n == 1 && sid != nullptr) {
        const auto *r = static_cast<const pupnp_gena_cp_sub_info *>(
            pu_array_get_pos(&g_gena->subscriptions, 0));
        *sid = r->sid == nullptr ? "" : r->sid;
    }
    return n;
}

// What time and owners do to subscriptions, once at the start: a renewal falls due at the
// renewal task's first run, an owner's callbacks are forgotten, a removed subscription and a
// control point switched off send their UNSUBSCRIBE on their own, and the stack stops at exit.
struct due_seen {
    int count = 0;
    std::string sid;
} g_due;

void on_due_seen(pupnp *, const char *sid, void *argument) {
    check(argument == &g_due);
    ++g_due.count;
    g_due.sid = sid == nullptr ? "" : sid;
}

// Answers the one UNSUBSCRIBE that leaves without an owner to tell.
void serve_unsubscribe(const std::string &answer) {
    const int before = g_peer.accepted();
    g_peer.serve(
        answer, 4096, turn, [before] { return g_peer.accepted() > before; }, 1, false,
        kRequestTime);
    for (int i = 0; i < 16; ++i) turn();
}

void stop_stack() {
    pupnp_stop(&g_handle);
    pupnp_free(&g_handle);
}

void life_cycle() {
    const std::string ok =
        "HTTP/1.1 200 OK\r\nSID: uuid:fuzz-life\r\nTIMEOUT: Second-2\r\nContent-Length: "
        "0\r\n\r\n";
    int32_t id = 0;
    run(
        [&] {
            return pupnp_gena_subscribe(&g_handle, g_url.c_str(), nullptr, 2, 3000, on_answer,
                                        &g_outcome, on_due_seen, &g_due, on_event, nullptr, &id);
        },
        ok, 4096);
    check(g_outcome.result == PUPNP_HTTP_CLIENT_RESULT_OK && subscriptions(nullptr) == 1);
    // A second subscription to the same URL is refused while the first one stands.
    check(!pupnp_gena_subscribe(&g_handle, g_url.c_str(), nullptr, 2, 3000, on_answer, &g_outcome,
                                on_due_seen, &g_due, on_event, nullptr, &id));
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(PUPNP_GENA_CP_RENEWAL_PERIOD_SEC + 5);
    while (g_due.count == 0) {
        check(std::chrono::steady_clock::now() < deadline);
        pupnp_taskmgr_process(pupnp_get_taskmgr(&g_handle), 50);
    }
    check(g_due.count == 1 && g_due.sid == "uuid:fuzz-life");
    pupnp_cp::gena_forget_argument(g_gena, &g_due);
    pupnp_gena_cp_remove(g_gena, g_url.c_str());
    check(subscriptions(nullptr) == 0);
    serve_unsubscribe(ok);

    run(
        [&] {
            return pupnp_gena_subscribe(&g_handle, g_url.c_str(), nullptr, 300, 3000, on_answer,
                                        &g_outcome, on_due, nullptr, on_event, nullptr, &id);
        },
        ok, 4096);
    check(subscriptions(nullptr) == 1);
    check(pupnp_enable_gena_cp(&g_handle, false));
    check(subscriptions(nullptr) == 0);
    serve_unsubscribe(ok);
    check(pupnp_enable_gena_cp(&g_handle, true));
    atexit(stop_stack);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    if (!setup()) abort();
    life_cycle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    const size_t piece = 1 + data[0] % 64 * 16;
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string answers[3];
    for (std::string &a : answers) {
        size_t end = rest.find('\0');
        a = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        fuzz_peer::confine_locations(&a, g_peer.port());
    }
    check(subscriptions(nullptr) == 0);
    int32_t id = 0;
    run(
        [&] {
            return pupnp_gena_subscribe(&g_handle, g_url.c_str(), nullptr, 300, 3000, on_answer,
                                        &g_outcome, on_due, nullptr, on_event, nullptr, &id);
        },
        answers[0], piece);
    check(g_outcome.told == 1);
    std::string sid;
    const uint32_t count = subscriptions(&sid);
    check(count == (g_outcome.result == PUPNP_HTTP_CLIENT_RESULT_OK ? 1u : 0u));
    if (count == 0) return 0;
    check(sid == g_outcome.sid);
    run(
        [&] {
            return pupnp_gena_subscribe_renewal(&g_handle, sid.c_str(), nullptr, 3000, on_answer,
                                                &g_outcome, &id);
        },
        answers[1], piece);
    check(subscriptions(nullptr) <= 1);
    // Whatever the renewal made of it, the UNSUBSCRIBE's answer ends the subscription.
    if (subscriptions(nullptr) == 1) {
        run(
            [&] {
                return pupnp_gena_unsubscribe(&g_handle, g_url.c_str(), nullptr, 3000, on_answer,
                                              &g_outcome, &id);
            },
            answers[2], piece);
        check(g_outcome.told == 1);
    }
    check(subscriptions(nullptr) == 0);
    return 0;
}
