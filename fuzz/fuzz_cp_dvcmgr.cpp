// Fuzzes the control point's device manager on what any host of the network sends it: SSDP
// announcements (NOTIFY alive and byebye) and answers to its searches, and the descriptions
// their Locations serve. One stack without task thread, started with its HTTP client on
// loopback and without SSDP sockets (no datagram leaves this program: the search hook refuses
// every search), holds a manager started for the two device types the access-control service
// follows. Each datagram goes through the control point's own reader and dispatch, from a sender
// the input chooses; a description fetch it starts is served by a peer on loopback that this
// program plays, with an answer the input chooses, while the fuzzer turns the task loop. Only
// Locations that point back at the peer are fetched (the fetch hook drops others), so no request
// leaves loopback.
//
// An input is a list of datagrams separated by NUL bytes; the first byte of each chooses the
// sender (bits 0-1: 127.0.0.1, 127.0.0.2, ::1, 10.9.8.7), the description's answer (bits 2-3:
// a description, 404, one above the manager's limit, 500) and whether the allow-join handler
// admits the device (bit 4 clear). "$PORT" in a datagram is the peer's port.
// Properties: a fetch starts only for a new device of a followed type whose Location's host is
// a numeric form of its sender's address; no fetch stays pending once its answer is in; a device
// joins exactly when its answer was a success within the limit and the allow-join handler admitted
// it, and the join and leave handlers see every change of the list, which a model of the joined
// devices checks after every datagram; joined devices have distinct UDNs, a followed type and a
// Location on their sender; a datagram from another sender never changes a joined device; an
// announcement from the device's own sender sets its expiry to its max-age from now.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_loopback_peer.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "upnp/pupnp_cp_private.h"
#include "upnp/pupnp_cp_ssdp.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_ssdp.h"
#include "upnp/pupnp_urn.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_uri.h"
#include "util/pu_log.h"
#include "util/pu_str_array.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kTargets[] = {"urn:schemas-upnp-org:device:MediaRenderer:1",
                                    "urn:schemas-upnp-org:device:Printer:1"};
constexpr const char *kSenders[] = {"127.0.0.1", "127.0.0.2", "::1", "10.9.8.7"};
constexpr size_t kMaxInput = 8192;
constexpr size_t kMaxDatagram = 1200;
constexpr auto kFetchTime = std::chrono::seconds(5);

void check(bool condition) {
    if (!condition) abort();
}

pupnp g_handle;
pupnp_cp_dvcmgr g_manager;
pupnp_ssdp_cp *g_cp = nullptr;
fuzz_peer::loopback_peer g_peer;

// A joined device as the handlers told it.
struct known {
    std::string sender, location, type;
};
std::map<std::string, known> g_model;

struct step {
    bool admit = true;
    int fetches = 0;  // hook calls that started a fetch
    int joins = 0;
    int leaves = 0;
    std::string sender;
} g_step;

std::string host_of(const pu_ip *ip) {
    char host[PU_IP_HOST_SIZE] = "";
    check(pu_ip_get(ip, nullptr, host, nullptr));
    return host;
}

bool followed(const char *type) {
    for (const char *t : kTargets) {
        if (pupnp_urn_version_ge(type, t)) return true;
    }
    return false;
}

pu_bool allow_join(pupnp_cp_dvcmgr *, pupnp_cp_dvcmgr_device *device,
                   const pupnp_cp_dvcmgr_dvcdsc *description, void *) {
    check(description->location != nullptr && strcmp(description->location, device->location) == 0);
    check(description->length <= PUPNP_CP_DVCMGR_MAX_DESCRIPTION_SIZE);
    return g_step.admit;
}

void on_join(pupnp_cp_dvcmgr *, const pupnp_cp_dvcmgr_device *device,
             const pupnp_cp_dvcmgr_dvcdsc *, void *) {
    ++g_step.joins;
    check(g_model
              .emplace(device->udn,
                       known{host_of(&device->sender), device->location, device->device_type})
              .second);
}

void on_leave(pupnp_cp_dvcmgr *, const pupnp_cp_dvcmgr_device *device, void *) {
    ++g_step.leaves;
    check(g_model.erase(device->udn) == 1);
}

uint32_t pending_count() {
    pupnp_cp::lock guard(&g_manager.mutex);
    return pu_array_count(&g_manager.pending);
}

// A fetch is started only for a device that is pending now, under the UDN of the message, from
// the message's sender, with its Location on that sender; it goes ahead only to the peer.
int request_hook(pupnp_cp_dvcmgr *manager, const pupnp_ssdp_message *message, void *) {
    const char *location = pu_http_header_get_value2(message->headers, pu_http_header_location());
    const char *usn = pu_http_header_get_value2(message->headers, pu_http_header_usn());
    check(location != nullptr && usn != nullptr);
    std::string udn(usn);
    udn = udn.substr(0, udn.find("::"));
    const std::string sender = host_of(&message->sender);
    {
        pupnp_cp::lock guard(&manager->mutex);
        uint32_t found = 0;
        for (uint32_t i = 0; i < pu_array_count(&manager->pending); ++i) {
            const auto *d =
                static_cast<const pupnp_cp_dvcmgr_device *>(pu_array_get_pos(&manager->pending, i));
            if (udn != d->udn) continue;
            ++found;
            check(strcmp(d->location, location) == 0 && host_of(&d->sender) == sender);
            check(followed(d->device_type));
        }
        check(found == 1);
    }
    check(g_model.count(udn) == 0);
    // The Location's host is a numeric form of the sender's address (as "127.000.0.1" is of
    // 127.0.0.1), so the fetch connects to the sender.
    pu_uri uri;
    pu_uri_init(&uri);
    check(pu_uri_parse(&uri, location) && pu_uri_get_host(&uri) != nullptr);
    pu_ip host;
    pu_ip_init(&host);
    check(pu_ip_set(&host, pu_uri_get_host(&uri), 0) && pu_ip_addr_equal(&host, &message->sender));
    pu_uri_free(&uri);
    const std::string text(location);
    if (!fuzz_peer::stays_here(text, g_peer.port())) return 0;
    const int started = pupnp_cp_dvcmgr_request_dvcdsc(manager, location, nullptr, 3000);
    g_step.fetches += started != 0 ? 1 : 0;
    return started;
}

pu_bool no_search(pupnp_impl *, const pu_netif *, pu_bool *, void *) {
    return false;
}

bool setup() {
    if (!g_peer.open()) return false;
    pupnp_http_install();
    pupnp_ssdp_part_install();
    pupnp_ssdp_cp_install();
    if (!pupnp_init(&g_handle, 0, 0) || !pupnp_set_ip_version(&g_handle, PUPNP_IP_VERSION_V4) ||
        !pupnp_set_http_listen_address(&g_handle, "127.0.0.1", nullptr) ||
        !pupnp_set_ssdp_pre_search_hook(&g_handle, no_search, nullptr) ||
        !pupnp_cp_dvcmgr_init(&g_manager, &g_handle)) {
        return false;
    }
    for (const char *t : kTargets) {
        if (!pupnp_cp_dvcmgr_set_target_device_type(&g_manager, t)) return false;
    }
    pupnp_cp_dvcmgr_set_request_dvcdsc_hook(&g_manager, request_hook, nullptr);
    g_cp = pupnp_ssdp_cp_get(&g_handle);
    return g_cp != nullptr &&
           pupnp_cp_dvcmgr_set_allow_join_handler(&g_manager, allow_join, nullptr) &&
           pupnp_cp_dvcmgr_set_join_handler(&g_manager, on_join, nullptr) &&
           pupnp_cp_dvcmgr_set_leave_handler(&g_manager, on_leave, nullptr) &&
           pupnp_start_nothread(&g_handle) && pupnp_cp_dvcmgr_start(&g_manager);
}

void stop_stack() {
    pupnp_stop(&g_handle);
    pupnp_cp_dvcmgr_stop(&g_manager);
    pupnp_cp_dvcmgr_free(&g_manager);
    pupnp_free(&g_handle);
}

void turn() {
    pupnp_taskmgr_process(pupnp_get_taskmgr(&g_handle), 0);
}

std::string answer(int choice, const std::string &udn) {
    std::string body;
    std::string status = "200 OK";
    switch (choice) {
        case 0:
            body =
                "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
                "<friendlyName>Fuzz</friendlyName><UDN>" +
                udn + "</UDN></device></root>";
            break;
        case 1:
            status = "404 Not Found";
            break;
        case 2:
            body.assign(PUPNP_CP_DVCMGR_MAX_DESCRIPTION_SIZE + 1, ' ');
            break;
        default:
            status = "500 Internal Server Error";
            break;
    }
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

struct record {
    std::string sender, location, type;
    int64_t expiry;
};

std::map<std::string, record> joined() {
    std::map<std::string, record> out;
    pupnp_cp::lock guard(&g_manager.mutex);
    for (uint32_t i = 0; i < pu_array_count(&g_manager.devices); ++i) {
        const auto *d =
            static_cast<const pupnp_cp_dvcmgr_device *>(pu_array_get_pos(&g_manager.devices, i));
        check(
            out.emplace(d->udn, record{host_of(&d->sender), d->location, d->device_type, d->expiry})
                .second);
    }
    return out;
}

// One datagram through the control point's reader and dispatch, as the SSDP part hands it on.
void dispatch(const std::string &text, const pu_ip *sender) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    pupnp_ssdp_message message;
    pu_ip_copy(&message.sender, sender);
    message.headers = &headers;
    message.text = text.c_str();
    const auto length = static_cast<uint32_t>(text.size());
    if (text.compare(0, 5, "HTTP/") == 0) {
        if (pupnp_cp::parse_search_response(text.c_str(), length, &headers, &scratch)) {
            const pu_ptr_array *pairs = &g_cp->response_handlers;
            for (uint32_t i = 0; i < pupnp_cp::pair_count(pairs); ++i) {
                pupnp_cp::fn_cast<pupnp_ssdp_cp_response_handler>(
                    pupnp_cp::pair_function(pairs, i))(&message, pupnp_cp::pair_argument(pairs, i));
            }
        }
    } else {
        const char *method = nullptr;
        if (pupnp_ssdp_parse_request(text.c_str(), length, &headers, &scratch, &method) &&
            method == pu_http_method_notify()) {
            pupnp_cp::lock guard(&g_cp->part->mutex);
            pupnp_ssdp_cp_notify_handler(g_cp, &message);
        }
    }
    pu_str_array_free(&headers);
    pu_array_free(&scratch);
}

void one_datagram(uint8_t flags, std::string text) {
    for (size_t at = text.find("$PORT"); at != std::string::npos; at = text.find("$PORT")) {
        text.replace(at, 5, std::to_string(g_peer.port()));
    }
    if (text.size() >= kMaxDatagram) return;
    const char *sender_text = kSenders[flags & 3];
    pu_ip sender;
    pu_ip_init(&sender);
    check(pu_ip_set(&sender, sender_text, 1900));
    g_step = {};
    g_step.admit = (flags & 0x10) == 0;
    g_step.sender = host_of(&sender);
    const int choice = (flags >> 2) & 3;
    const std::map<std::string, record> before = joined();
    const int64_t now = pu_time_monotonic_sec(nullptr);

    dispatch(text, &sender);
    check(g_step.fetches <= 1);
    if (g_step.fetches == 1) {
        // The UDN of the fetch is the one the answer names in its description.
        const pupnp_cp_dvcmgr_device *d = nullptr;
        std::string udn;
        {
            pupnp_cp::lock guard(&g_manager.mutex);
            check(pu_array_count(&g_manager.pending) == 1);
            d = static_cast<const pupnp_cp_dvcmgr_device *>(
                pu_array_get_pos(&g_manager.pending, 0));
            udn = d->udn;
        }
        g_peer.serve(
            answer(choice, udn), 4096, turn, [] { return pending_count() == 0; }, 1, false,
            kFetchTime);
        for (int i = 0; i < 4; ++i) turn();
        check(g_step.joins == ((choice == 0 && g_step.admit) ? 1 : 0));
        if (g_step.joins == 1) check(g_model.count(udn) == 1);
    } else {
        check(g_step.joins == 0);
    }
    check(pending_count() == 0);

    const std::map<std::string, record> after = joined();
    check(after.size() == g_model.size());
    for (const auto &[udn, r] : after) {
        auto m = g_model.find(udn);
        check(m != g_model.end() && m->second.sender == r.sender &&
              m->second.location == r.location && m->second.type == r.type);
        check(followed(r.type.c_str()) && r.sender == "127.0.0.1" &&
              fuzz_peer::stays_here(r.location, g_peer.port()));
        auto b = before.find(udn);
        if (b == before.end()) continue;
        check(b->second.sender == r.sender && b->second.location == r.location);
        if (g_step.sender != r.sender) {
            check(b->second.expiry == r.expiry);
        } else if (b->second.expiry != r.expiry) {
            check(r.expiry >= now);
        }
    }
    for (const auto &[udn, r] : before) {
        // Only the device's own sender makes it leave.
        if (after.count(udn) == 0) check(r.sender == g_step.sender);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    if (!setup()) abort();
    atexit(stop_stack);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        std::string_view datagram = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (datagram.empty()) continue;
        one_datagram(static_cast<uint8_t>(datagram[0]), std::string(datagram.substr(1)));
    }
    // Each input starts from no devices: they leave, and the handlers are told.
    check(pupnp_cp_dvcmgr_clear_device(&g_manager));
    check(g_model.empty() && pending_count() == 0);
    return 0;
}
