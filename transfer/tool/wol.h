// Wake-on-LAN for the transfer tool: the magic packet that wakes a sleeping recorder, and the
// wait until that recorder joins the control point again.
//
// Decisions a reader would not guess:
// - Packets go only to the directed broadcast address of each of the box's own up IPv4
//   interfaces that has one (never loopback, never 255.255.255.255, never an IPv6 try), each
//   twice, WOL_RESEND_MS apart. A zero, multicast or broadcast MAC sends nothing and fails.
// - Every wait has an entry of its own and a join wakes every wait for its UDN; after
//   registering, a wait looks the server up once more, so a join just before is not missed.
//   At most TRANSFER_TOOL_WAKE_WAITS_MAX waits run at once; one more fails at once.
// - Deadlines come from the monotonic clock.
#pragma once

#include <stdint.h>

#include <string>

#include "util/pu_types.h"

typedef struct transfer_tool transfer_tool;

#define WOL_PORT 2304u
#define WOL_PACKET_SIZE 102u
// The pause between the two sends to one broadcast address.
#define WOL_RESEND_MS 100u
// How long a woken server has to join before the wait gives up.
#define TRANSFER_TOOL_WAKE_WAIT_MS 300000u
#define TRANSFER_TOOL_WAKE_WAITS_MAX 8u

// One wait for a server to join (kept in the service's list while it waits).
struct transfer_tool_wait {
    std::string udn;
    bool joined = false;
    bool cancelled = false;
};

// Six 0xFF bytes followed by the MAC sixteen times.
void wol_make_magic_packet(const uint8_t mac[6], uint8_t packet[WOL_PACKET_SIZE]);
// Whether a MAC can be woken: not all zero, not a group (multicast or broadcast) address.
pu_bool wol_mac_is_wakeable(const uint8_t mac[6]);
// Sends the magic packet twice to every directed broadcast address of the box; true when there
// was at least one such address (individual send failures are only logged).
pu_bool wol_send_magic_packet(const uint8_t mac[6]);

// Wakes the server with the MAC remembered in didb and waits until it joins: true when it
// joined within the wait, false when it is not in didb, the packet could not go out, too many
// waits run, or the wait ended first. Runs on the caller's thread, which must not hold the
// service's lock (the join handler takes it to end the wait); the caller looks the server up
// again afterwards.
pu_bool transfer_tool_wake_server(transfer_tool *tool, const char *udn);
// Called by the join handler: ends every wait for the UDN.
void transfer_tool_wake_waits(transfer_tool *tool, const char *udn);
// Ends every wait at once, unwoken (a request's cancel step while the service stops, so that
// stopping does not wait out a five-minute wait).
void transfer_tool_cancel_waits(transfer_tool *tool);
// The wait's length (TRANSFER_TOOL_WAKE_WAIT_MS unless changed; tests shorten it).
void transfer_tool_set_wake_wait_ms(uint32_t ms);
uint32_t transfer_tool_get_wake_wait_ms(void);
