// Wake-on-LAN: the magic packet, its directed broadcasts and the wait for a woken server.
#include "transfer/tool/wol.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "transfer/remote/didb.h"
#include "transfer/remote/record_destination.h"
#include "transfer/tool/transfer_tool.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/net/pu_socket.h"
#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "wol";
constexpr const char *kToolTag = "transfer_tool";

// Atomic because one thread may change it while others start waits; a wake-up reads it once, when
// it fixes its deadline, so a change touches later waits only.
std::atomic<uint32_t> g_wait_ms{TRANSFER_TOOL_WAKE_WAIT_MS};

// The directed broadcast address of an up IPv4 interface address, when it has one: a netmask
// of all zeros (the limited broadcast) or one leaving no host bits gives none.
bool directed_broadcast(const pu_netif *record, uint8_t out[4]) {
    // Both address and netmask must come back as four-byte IPv4 values; anything else has no
    // directed broadcast address.
    if (record->loopback) return false;
    int family = 0;
    int mask_family = 0;
    uint8_t addr[16] = {};
    uint8_t mask[16] = {};
    uint32_t addr_length = 0;
    uint32_t mask_length = 0;
    pu_ip_get2(&record->addr, &family, addr, &addr_length, nullptr);
    pu_ip_get2(&record->netmask, &mask_family, mask, &mask_length, nullptr);
    if (family != PU_IP_FAMILY_IPV4 || mask_family != PU_IP_FAMILY_IPV4 || addr_length != 4 ||
        mask_length != 4) {
        return false;
    }
    bool any_mask = false;
    for (int i = 0; i < 4; ++i) {
        // Sets every host bit: an address byte 20 under mask byte 0 becomes 20 | 255 = 255, while
        // 192 under mask byte 255 stays 192.
        out[i] = static_cast<uint8_t>(addr[i] | static_cast<uint8_t>(~mask[i]));
        any_mask = any_mask || mask[i] != 0;
    }
    // 127/8 is loopback whatever the interface says of itself.
    return any_mask && addr[0] != 127 && memcmp(out, addr, 4) != 0;
}

// Being called at all is the answer, so the device itself is ignored and only the flag behind
// argument is set.
bool joined_visitor(const pupnp_cp_dvcmgr_device *, void *argument) {
    *static_cast<bool *>(argument) = true;
    return false;
}

bool is_joined(transfer_tool *tool, const char *udn) {
    bool found = false;
    // A visit that fails counts as not joined, even if the flag was set.
    return pupnp_cp_dvcmgr_visit_device_by_udn(&tool->control_point, udn, joined_visitor, &found) &&
           found;
}

}  // namespace

void wol_make_magic_packet(const uint8_t mac[6], uint8_t packet[WOL_PACKET_SIZE]) {
    memset(packet, 0xFF, 6);
    // Copy i starts at 6 + 6i, so the last one starts at 96 and ends at 102, which is
    // WOL_PACKET_SIZE.
    for (uint32_t i = 0; i < 16; ++i) memcpy(packet + 6 + i * 6, mac, 6);
}

pu_bool wol_mac_is_wakeable(const uint8_t mac[6]) {
    static const uint8_t zero[6] = {};
    // The group bit covers multicast and the broadcast address alike.
    return memcmp(mac, zero, 6) != 0 && (mac[0] & 0x01) == 0;
}

pu_bool wol_send_magic_packet(const uint8_t mac[6]) {
    char text[PU_NETIF_MAC_TEXT_LENGTH + 1] = {};
    pu_netif_mac_fmt(text, mac);
    // Checked before a socket is opened, so a MAC that cannot be woken costs nothing.
    if (!wol_mac_is_wakeable(mac)) {
        pu_log_wv(kTag, "%s is not the MAC of one device; no magic packet sent", text);
        return false;
    }
    uint8_t packet[WOL_PACKET_SIZE];
    wol_make_magic_packet(mac, packet);
    pu_ip any;
    pu_ip_init(&any);
    const uint8_t zero[4] = {};
    // Starts at -1 because the failure branch below closes s even when pu_ip_set2 failed and no
    // socket was ever opened.
    pu_socket s = -1;
    // Port 0 lets the system choose the source port. Broadcasting has to be switched on before the
    // sends, or the system refuses a broadcast destination.
    if (!pu_ip_set2(&any, PU_IP_FAMILY_IPV4, zero, 0) || !pu_socket_udp(&s, &any) ||
        !pu_socket_bind(s, &any) || !pu_socket_bcast_on(s)) {
        pu_log_ev(kTag, "no broadcast socket for the magic packet to %s", text);
        pu_socket_close(s);
        return false;
    }
    pu_netif_array netifs;
    pu_netif_array_init(&netifs);
    std::vector<pu_ip> targets;
    bool ok = pu_netif_get_list3(nullptr, nullptr, &netifs);
    if (!ok) pu_log_ev(kTag, "cannot list the interfaces for the magic packet to %s", text);
    // When the listing failed the count stays 0 and ok stays false, so both loops are skipped and
    // the socket is still closed at the end.
    const uint32_t n = ok ? pu_array_count(&netifs) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t bcast[4];
        if (!directed_broadcast(static_cast<const pu_netif *>(pu_array_get_pos(&netifs, i)),
                                bcast)) {
            continue;
        }
        pu_ip target;
        pu_ip_init(&target);
        pu_ip_set2(&target, PU_IP_FAMILY_IPV4, bcast, static_cast<uint16_t>(WOL_PORT));
        // Two addresses of one network share their broadcast address: it gets the packet once.
        if (std::none_of(targets.begin(), targets.end(),
                         [&](const pu_ip &t) { return pu_ip_equal(&t, &target); })) {
            targets.push_back(target);
        }
    }
    pu_array_free(&netifs);
    // The ok test keeps a failed listing, logged above, from being logged a second time as a box
    // without broadcast addresses.
    if (ok && targets.empty()) {
        pu_log_wv(kTag, "no interface has a broadcast address for the magic packet to %s", text);
        ok = false;
    }
    // Both rounds go to one target before the next is served, so three targets hold the calling
    // thread for at least 300 ms.
    for (size_t i = 0; ok && i < targets.size(); ++i) {
        for (int round = 0; round < 2; ++round) {
            if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(WOL_RESEND_MS));
            size_t sent = 0;
            // A datagram sent short counts as a failed send too. Neither changes ok, so the
            // remaining rounds and targets are still tried.
            if (!pu_socket_send_to(s, packet, sizeof packet, &targets[i], &sent) ||
                sent != sizeof packet) {
                char host[PU_IP_HOST_SIZE] = {};
                pu_ip_get(&targets[i], nullptr, host, nullptr);
                pu_log_dv(kTag, "the magic packet to %s did not go to %s", text, host);
            }
        }
    }
    if (ok) pu_log_iv(kTag, "Send MagicPacket to %s", text);
    pu_socket_close(s);
    return ok;
}

void transfer_tool_set_wake_wait_ms(uint32_t ms) {
    g_wait_ms = ms;
}

uint32_t transfer_tool_get_wake_wait_ms(void) {
    return g_wait_ms;
}

// Flags are set under the lock the waiters test them with, so no wake-up is lost. The waits share
// one condition variable, hence notify_all: each waiter checks its own entry and sleeps on if it
// was not meant.
void transfer_tool_wake_waits(transfer_tool *tool, const char *udn) {
    if (udn == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(tool->lock);
    bool any = false;
    for (transfer_tool_wait *w : tool->waits) {
        if (w->udn == udn) {
            w->joined = true;
            any = true;
        }
    }
    if (any) tool->awaited_joined.notify_all();
}

void transfer_tool_cancel_waits(transfer_tool *tool) {
    std::lock_guard<std::recursive_mutex> guard(tool->lock);
    // Entries are only marked here; each waiting thread takes its own entry off the list.
    for (transfer_tool_wait *w : tool->waits) w->cancelled = true;
    if (!tool->waits.empty()) tool->awaited_joined.notify_all();
}

// Reads the MAC, registers a wait, sends the packet, looks the server up once more and only then
// sleeps. Registering first matters: a join during the sending then finds the entry and marks it.
pu_bool transfer_tool_wake_server(transfer_tool *tool, const char *udn) {
    if (tool == nullptr || udn == nullptr || *udn == '\0') return false;
    pu_array infos;
    dms_info_record_array_init(&infos);
    uint8_t mac[6] = {};
    const bool known =
        didb_get_device_info(tool->devices, udn, &infos) && pu_array_count(&infos) > 0;
    // The MAC is copied out because the records are freed before it is used.
    if (known) memcpy(mac, static_cast<dms_info_record *>(pu_array_get_pos(&infos, 0))->mac, 6);
    dms_info_record_array_free(&infos);
    if (!known) {
        pu_log_wv(kToolTag, "%s is not in the device information database: not woken", udn);
        return false;
    }
    // The list holds the address of this stack variable, so every path after the push_back has to
    // reach the erase below.
    transfer_tool_wait wait;
    wait.udn = udn;
    {
        // Count and push_back share one lock, so callers arriving together cannot pass the limit.
        std::lock_guard<std::recursive_mutex> guard(tool->lock);
        if (tool->waits.size() >= TRANSFER_TOOL_WAKE_WAITS_MAX) {
            pu_log_wv(kToolTag, "%u waits for servers run already: %s is not woken",
                      TRANSFER_TOOL_WAKE_WAITS_MAX, udn);
            return false;
        }
        tool->waits.push_back(&wait);
    }
    // Fixed before the sending, so the time spent on packets counts: 200 ms of sending leaves
    // 299.8 s of the default wait.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(transfer_tool_get_wake_wait_ms());
    bool joined = wol_send_magic_packet(mac);
    // A join between the caller's lookup and the registration above is seen here.
    const bool sent = joined;
    // The lookup runs without the service's lock and is skipped when the packet could not go out.
    joined = joined && is_joined(tool, udn);
    std::unique_lock<std::recursive_mutex> guard(tool->lock);
    if (sent && !joined) {
        // Sleeping releases the lock, which lets the join handler in. The predicate is tested
        // first, so a flag set since the registration ends the wait at once.
        tool->awaited_joined.wait_until(guard, deadline,
                                        [&] { return wait.joined || wait.cancelled; });
        // Taken from the entry rather than from wait_until, because a cancel also makes the
        // predicate true.
        joined = wait.joined;
    }
    // Found by address, not by UDN, so another caller's wait for the same server stays in the
    // list.
    tool->waits.erase(std::find(tool->waits.begin(), tool->waits.end(), &wait));
    guard.unlock();
    if (sent && !joined) {
        // Reading the entry without the lock is possible here: it is off the list, so no other
        // thread can reach it.
        pu_log_wv(
            kToolTag,
            wait.cancelled ? "the wait for %s was cancelled" : "%s did not join after its wake-up",
            udn);
    }
    return joined;
}
