// The SSDP part of a stack: one multicast UDP socket per usable interface address and IP
// version (239.255.255.250 and FF02::C, port 1900), the receive path that validates every
// datagram on the task thread and hands NOTIFY messages to the control point and M-SEARCH
// requests to the device side (pupnp_ssdp_dvc.h), the re-opening of the sockets after an
// interface change, and the paced queue through which announcements leave.
//
// Decisions a reader would not guess:
// - All sockets of one family are bound to the wildcard address and port 1900 with port reuse,
//   so the kernel hands every multicast datagram to each of them and a unicast datagram to just
//   one. A multicast datagram is therefore taken only by the socket whose interface network
//   holds the sender; a unicast one is handled as received by the socket of the interface
//   whose address it was sent to (the destination comes with every datagram), whichever socket
//   the kernel picked.
// - The control point's part (its search sockets and handlers) sits on top of this part and
//   plugs in through pupnp_ssdp_set_cp_ops; without it NOTIFY messages are dropped.
// - One mutex guards the socket arrays: it is held while a datagram is handled, while the
//   sockets are closed and while an announcement is being built. Datagrams waiting for their
//   moment (announcements, search answers) leave the queues when their socket closes, so no
//   datagram leaves through a socket that is gone.
#pragma once

#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/net/pu_socket.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;
typedef struct pupnp_impl pupnp_impl;
typedef struct pupnp_ssdp pupnp_ssdp;
typedef struct pupnp_ssdp_cp pupnp_ssdp_cp;

// The SSDP vocabulary: texts, limits and timings.
#define PUPNP_SSDP_PORT 1900u
#define PUPNP_SSDP_HEADER_OPT "OPT"
#define PUPNP_SSDP_HEADER_NLS "01-NLS"
// The OPT value that the UPnP Device Architecture 1.1 gives for UPnP 1.0 devices.
#define PUPNP_SSDP_OPT_VALUE "\"http://schemas.upnp.org/upnp/1/0/\"; ns=01"
#define PUPNP_SSDP_NTS_ALIVE "ssdp:alive"
#define PUPNP_SSDP_NTS_BYEBYE "ssdp:byebye"
#define PUPNP_SSDP_MAN_DISCOVER "\"ssdp:discover\""
#define PUPNP_SSDP_ST_ALL "ssdp:all"
#define PUPNP_SSDP_ROOTDEVICE "upnp:rootdevice"
#define PUPNP_SSDP_REQUEST_TARGET "*"
#define PUPNP_SSDP_RESPONSE_LINE "HTTP/1.1 200 OK"
#define PUPNP_SSDP_MAX_AGE_PREFIX "max-age="
// Each token of a request line has at most this many characters.
#define PUPNP_SSDP_TOKEN_MAX 12u
#define PUPNP_SSDP_MULTICAST_TTL 4
#define PUPNP_SSDP_MULTICAST_HOP_LIMIT 10
// Senders on this port or below, and on the SSDP port, are not answered.
#define PUPNP_SSDP_PRIVILEGED_PORT_MAX 1024u
#define PUPNP_SSDP_REOPEN_DELAY_SEC 2
#define PUPNP_SSDP_DEFAULT_MAX_AGE 1800u
// Announcement pacing: spacing between queued datagrams and the extra wait at a pause.
#define PUPNP_SSDP_PACKET_SPACING_MSEC 21u
#define PUPNP_SSDP_PACKET_PAUSE_MSEC 101u
// Refused datagrams are logged at most once per this period, with a count of the rest.
#define PUPNP_SSDP_REFUSED_LOG_MSEC 60000u

// A received SSDP message as handlers see it; it lives in the stack's scratch memory and is
// valid only during the call.
typedef struct pupnp_ssdp_message {
    pu_ip sender;
    const pu_str_array *headers;  // header lines "Name: value"
    const char *text;             // the whole datagram, NUL-terminated
} pupnp_ssdp_message;

// The control point's part, installed once before the first stack is created. init creates the
// control point's state in part->cp; start and stop run with the SSDP part's; notify receives
// every valid NOTIFY while the control point's listener flag is set. Any slot may be NULL.
typedef struct pupnp_ssdp_cp_ops {
    pu_bool (*init)(pupnp_ssdp *part);
    void (*free)(pupnp_ssdp *part);
    pu_bool (*start)(pupnp_ssdp *part);
    void (*stop)(pupnp_ssdp *part);
    void (*notify)(pupnp_ssdp *part, const pupnp_ssdp_message *message);
} pupnp_ssdp_cp_ops;

// Hooks of the device side (pupnp_ssdp_dvc.h).
typedef pu_bool (*pupnp_ssdp_dvc_alive_hook)(pupnp *handle, void *argument, pupnp_impl *state);
typedef pu_bool (*pupnp_ssdp_dvc_byebye_hook)(pupnp *handle, void *argument, pupnp_impl *state);
// MX is 0 for a unicast request without MX.
typedef pu_bool (*pupnp_ssdp_dvc_search_response_hook)(pupnp *handle,
                                                       const pupnp_ssdp_message *request,
                                                       pu_socket socket, const pu_ip *ifaddr,
                                                       uint32_t mx, const char *st, void *argument);
// False ends the announcement at once; *skip leaves this interface out.
typedef pu_bool (*pupnp_ssdp_dvc_pre_adv_hook)(pupnp_impl *state, const pu_netif *record,
                                               pu_bool *skip, void *argument);

// A queue of datagrams sent with pacing: entry i leaves once i spacings and one pause for every
// pause entry before it have passed since the sending started.
typedef struct pupnp_ssdp_packetmgr {
    pu_socket_array sockets;
    pu_ip_array destinations;
    pu_str_array texts;  // an empty text is a pause
    uint32_t spacing_msec;
} pupnp_ssdp_packetmgr;

struct pupnp_ssdp_search;

struct pupnp_ssdp {
    pupnp_impl *state;
    uint16_t port;      // the port given to pupnp_init (the control point's search port)
    pupnp_ssdp_cp *cp;  // the control point's state; NULL without its part
    uint8_t advertisement_enabled;
    uint8_t cp_listener;
    uint8_t dvc_listener;
    pu_socket_array sockets4;
    pu_socket_array sockets6;
    pu_int_array task_ids4;  // socket-task ids, same positions as the sockets
    pu_int_array task_ids6;
    pu_ip_array ifaddrs4;  // interface address of each socket
    pu_ip_array ifaddrs6;
    pupnp_ssdp_dvc_alive_hook alive_hook;
    void *alive_hook_argument;
    pupnp_ssdp_dvc_byebye_hook byebye_hook;
    void *byebye_hook_argument;
    pupnp_ssdp_dvc_search_response_hook search_response_hook;
    void *search_response_hook_argument;
    pupnp_ssdp_dvc_pre_adv_hook pre_adv_hook;
    void *pre_adv_hook_argument;
    uint32_t max_age;              // seconds
    uint32_t readvertise_task_id;  // accessed atomically
    uint32_t reopen_task_id;       // accessed atomically
    uint8_t sockets_open;
    uint8_t change_handler_set;
    pu_mutex mutex;
    uint32_t boot_id;       // sent as 01-NLS; accessed atomically
    pu_netif_array netifs;  // the receive path's copy of the interface list
    // Search answers (pupnp_ssdp_dvc.cpp): accepted searches waiting for their delay, and the
    // answers waiting for their turn, both sent from a timer on the task thread.
    pu_mutex answer_mutex;
    pu_ptr_array searches;  // struct pupnp_ssdp_search *, oldest first
    pu_array answers;       // pending answer datagrams, oldest first
    uint64_t next_answer_msec;
    int answer_timer;              // a timer descriptor watched by the task loop; -1 when none
    int32_t answer_timer_task_id;  // 0 while not registered
    // Announcement datagrams waiting for their moment, in the order due, under answer_mutex.
    pu_array announcements;
    uint64_t next_announcement_msec;  // the earliest moment the next announcement may start
    uint64_t announcement_sent_msec;  // when the last announcement datagram left; 0 before
    // Refused datagrams (pupnp_ssdp_log_refused): a flood must not become a flood of log lines.
    pu_mutex refused_mutex;
    uint64_t refused_logged_msec;  // monotonic time of the last line; 0 before the first
    uint32_t refused_count;        // refused without a line since the last line
    uint32_t refused_log_msec;     // the period, PUPNP_SSDP_REFUSED_LOG_MSEC
};

// Installs the SSDP part (and through it the device side) in the stack's part table; call once
// before the first stack is created.
void pupnp_ssdp_part_install(void);
// Installs the control point's part (see pupnp_ssdp_cp_ops).
void pupnp_ssdp_set_cp_ops(const pupnp_ssdp_cp_ops *ops);
const pupnp_ssdp_cp_ops *pupnp_ssdp_get_cp_ops(void);
// The SSDP part of a stack, or NULL.
pupnp_ssdp *pupnp_ssdp_get(pupnp *handle);

pu_bool pupnp_ssdp_init(pupnp_ssdp *part, pupnp_impl *state, uint16_t port);
void pupnp_ssdp_free(pupnp_ssdp *part);
// Applies the listener flags while the stack runs: opens the sockets when a listener flag is
// set, closes them when none is. While the stack is stopped it does nothing.
pu_bool pupnp_ssdp_enable_listener(pupnp_ssdp *part, pu_bool flag);
pu_bool pupnp_ssdp_start(pupnp_ssdp *part);
void pupnp_ssdp_stop(pupnp_ssdp *part);
// The interface address of a socket (IPv4 sockets searched first).
pu_bool pupnp_ssdp_get_if(pupnp_ssdp *part, pu_socket socket, pu_ip *ifaddr);
// The socket of an interface address.
pu_bool pupnp_ssdp_get_socket(pupnp_ssdp *part, const pu_ip *ifaddr, pu_socket *socket);
// Whether a Host value names the SSDP group of an enabled IP version, or (with an interface
// address) that address and port 1900, which makes the request unicast.
pu_bool pupnp_ssdp_validate_host(pupnp_ssdp *part, const char *host, const pu_ip *ifaddr,
                                 pu_bool *unicast);
// One datagram of at most size bytes; *received gets its length.
pu_bool pupnp_ssdp_receive_packet(pu_socket socket, uint8_t *buffer, uint32_t size, pu_ip *sender,
                                  uint32_t *received);
// Parses a NUL-terminated datagram: leading white space, a request line of three tokens
// ("NOTIFY" or "M-SEARCH", "*", "HTTP/1.1") ended by CR LF, then the header lines into
// headers (scratch is work space). *method points into the constant method texts.
pu_bool pupnp_ssdp_parse_request(const char *text, uint32_t length, pu_str_array *headers,
                                 pu_uchar_array *scratch, const char **method);

// The packet queue.
pu_bool pupnp_ssdp_packetmgr_init(pupnp_ssdp_packetmgr *queue, uint32_t spacing_msec);
// Copies the text; an empty text is a pause.
pu_bool pupnp_ssdp_packetmgr_add(pupnp_ssdp_packetmgr *queue, const pu_ip *destination,
                                 pu_socket socket, const char *text);
// Sends every entry with the pacing and empties the queue; single send errors are ignored. It
// waits between datagrams, so the task thread never calls it (the device side paces its
// announcements there with a timer, see pupnp_ssdp_dvc.h).
pu_bool pupnp_ssdp_packetmgr_send(pupnp_ssdp_packetmgr *queue);
// "BYEBYE" when the first datagram contains "byebye", else "ALIVE" when it contains "alive",
// else "???": how the debug log names a queue.
const char *pupnp_ssdp_packetmgr_label(const pupnp_ssdp_packetmgr *queue);
// When entry i is due, in milliseconds after the sending starts: i spacings and one pause for
// every pause entry before it.
uint64_t pupnp_ssdp_packetmgr_offset_msec(const pupnp_ssdp_packetmgr *queue, uint32_t i,
                                          uint32_t pauses_before);
void pupnp_ssdp_packetmgr_free(pupnp_ssdp_packetmgr *queue);
