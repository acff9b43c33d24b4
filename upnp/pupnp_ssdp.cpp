// The SSDP part of a stack (see pupnp_ssdp.h): the multicast sockets, the receive path, host
// validation, re-opening after interface changes, the packet queue, and the part table through
// which the stack object drives this part.
//
// Sockets are closed by handing their socket task back to the loop as a removal whose callback
// closes the descriptor, so a descriptor is never closed while the loop still watches it. The
// receive handler itself closes a socket whose removal it is told (a reset of the loop), so no
// descriptor is left behind either way.
//
// The receive path asks the kernel for the destination of every datagram (IP_PKTINFO,
// IPV6_RECVPKTINFO); without it (an older kernel) each datagram counts as received on the
// socket that read it.
#include "upnp/pupnp_ssdp.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <string_view>

#include "upnp/pupnp.h"
#include "upnp/pupnp_parts.h"
#include "upnp/pupnp_ssdp_dvc.h"
#include "upnp/pupnp_ssdp_private.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_stream.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kTag = "pupnp_ssdp";
constexpr const char *kTagPacketmgr = "pupnp_ssdp_packetmgr";

// Installed once before the first stack; atomic, as each test fixture installs it again.
std::atomic<const pupnp_ssdp_cp_ops *> g_cp_ops{nullptr};

// The acquire load pairs with the release store in pupnp_ssdp_set_cp_ops, so a thread that sees
// the pointer also sees the filled table behind it.
const pupnp_ssdp_cp_ops *cp_ops() {
    return g_cp_ops.load(std::memory_order_acquire);
}

// The arrays of one IP version.
struct family_arrays {
    // The three arrays run in parallel: index i gives one socket, its task id in the loop and the
    // interface address it was opened for. The pointers lead into the part itself, so a change
    // made through this struct changes the part.
    pu_socket_array *sockets;
    pu_int_array *task_ids;
    pu_ip_array *ifaddrs;
};

family_arrays arrays_of(pupnp_ssdp *part, bool v6) {
    if (v6) return {&part->sockets6, &part->task_ids6, &part->ifaddrs6};
    return {&part->sockets4, &part->task_ids4, &part->ifaddrs4};
}

const pu_ip *ip_at(const pu_ip_array *array, uint32_t i) {
    return static_cast<const pu_ip *>(pu_array_get_pos(array, i));
}

const pu_netif *netif_at(const pu_netif_array *list, uint32_t i) {
    return static_cast<const pu_netif *>(pu_array_get_pos(list, i));
}

// Starting from PU_IP_FAMILY_OTHER means an address whose family is not filled in is treated as
// neither IPv4 nor IPv6.
int family_of(const pu_ip *ip) {
    int family = PU_IP_FAMILY_OTHER;
    pu_ip_get2(ip, &family, nullptr, nullptr, nullptr);
    return family;
}

// The flags start at 0, so if the query leaves them alone neither version counts as enabled and no
// socket is opened.
uint32_t ip_version(pupnp_ssdp *part) {
    uint32_t flags = 0;
    pupnp_get_ip_version(part->state->handle, &flags);
    return flags;
}

pupnp_nettaskmgr *nettaskmgr(pupnp_ssdp *part) {
    return pupnp_taskmgr_get_nettaskmgr(&part->state->taskmgr);
}

pupnp_schedtaskmgr *schedtaskmgr(pupnp_ssdp *part) {
    return pupnp_taskmgr_get_schedtaskmgr(&part->state->taskmgr);
}

bool running(pupnp_ssdp *part) {
    return pupnp_is_running(part->state->handle);
}

// Index of the socket in the arrays of one version; the count when absent.
uint32_t find_socket(const family_arrays &f, pu_socket socket) {
    uint32_t n = pu_array_count(f.sockets);
    for (uint32_t i = 0; i < n; ++i) {
        if (pu_socket_array_get_pos(f.sockets, i) == socket) return i;
    }
    return n;
}

// The same index has to go from the three arrays together; otherwise later sockets would be paired
// with a neighbour's task id or address.
void remove_at(const family_arrays &f, uint32_t i) {
    pu_array_remove(f.sockets, i);
    pu_array_remove(f.task_ids, i);
    pu_array_remove(f.ifaddrs, i);
}

// Drops the socket from the arrays, if present; the caller holds the mutex.
void drop_socket(pupnp_ssdp *part, pu_socket socket) {
    for (bool v6 : {false, true}) {
        family_arrays f = arrays_of(part, v6);
        uint32_t i = find_socket(f, socket);
        if (i < pu_array_count(f.sockets)) remove_at(f, i);
    }
    pupnp_ssdp_answers_drop_socket(part, socket);
}

// Stands in for receive_handler as the callback of a requested removal. The descriptor is closed
// when the loop reports the removal; a call of another kind leaves it open.
pu_bool close_callback(pu_net_task *task) {
    if (task->kind == PU_NET_TASK_REMOVE) pu_mcast_close(task->socket);
    return true;
}

// Hands a registered socket task back to the loop for removal, or closes an unregistered
// socket at once. When the loop refuses the change (it is stopping), its final reset tells the
// receive handler, which then closes the socket.
void release_socket(pupnp_ssdp *part, pu_socket socket, int32_t task_id) {
    // Id 0 stands for a socket the loop was not told about, so nobody else is watching the
    // descriptor and it can be closed here.
    if (task_id == 0) {
        pu_mcast_close(socket);
        return;
    }
    pupnp_nettaskmgr_modify_net_task(nettaskmgr(part), PU_NET_TASK_REMOVE, 0, task_id,
                                     close_callback, nullptr);
}

// Closes every socket; the caller holds the mutex.
void close_sockets_locked(pupnp_ssdp *part) {
    // Cleared first so that handle_datagram drops what still arrives on these descriptors while
    // their removal is pending in the loop.
    part->sockets_open = 0;
    for (bool v6 : {false, true}) {
        family_arrays f = arrays_of(part, v6);
        for (uint32_t i = 0; i < pu_array_count(f.sockets); ++i) {
            pu_socket s = pu_socket_array_get_pos(f.sockets, i);
            // After a failed open_family there can be fewer task ids than sockets. If three
            // sockets were opened and registering the second failed, one id is recorded: socket 0
            // goes back to the loop, while sockets 1 and 2 get id 0 and are closed directly.
            int32_t id = i < pu_array_count(f.task_ids) ? pu_int_array_get(f.task_ids, i) : 0;
            pupnp_ssdp_answers_drop_socket(part, s);
            release_socket(part, s, id);
        }
        pu_array_truncate(f.sockets);
        pu_array_truncate(f.task_ids);
        pu_array_truncate(f.ifaddrs);
    }
}

void close_sockets(pupnp_ssdp *part) {
    pupnp_ssdp_lock guard(&part->mutex);
    close_sockets_locked(part);
}

// Reads one datagram together with its ancillary data. The destination is written just when the
// kernel supplied it, which have_destination reports, so callers must test that flag before they
// use the address. The flag is set only after a successful read.
bool receive_datagram(pu_socket socket, uint8_t *buffer, uint32_t size, pu_ip *sender,
                      pu_ip *destination, bool *have_destination, uint32_t *received) {
    pu_ip from;
    pu_ip_init(&from);
    iovec iov;
    iov.iov_base = buffer;
    iov.iov_len = size;
    // The CMSG macros read cmsghdr structures in place, so the byte array needs their alignment.
    alignas(cmsghdr) uint8_t control[256];
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from.addr;
    msg.msg_namelen = sizeof(from.addr);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        // A signal can interrupt the call before a datagram was read, which is no error of the
        // socket, so the read is repeated. The flags are 0, so for a datagram longer than the
        // buffer the returned count is the buffer size, not the true length.
        n = recvmsg(socket, &msg, 0);
    } while (n < 0 && errno == EINTR);
    // The kernel reports the full length of the sender address even when it had to cut it, so a
    // length beyond the storage marks an incomplete address. One that exactly fills the storage is
    // refused too.
    if (n < 0 || msg.msg_namelen >= sizeof(from.addr)) return false;
    from.addrlen = msg.msg_namelen;
    *have_destination = false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            // The data is copied out because CMSG_DATA does not promise an address aligned for the
            // structure.
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            *have_destination = pu_ip_set2(destination, PU_IP_FAMILY_IPV4,
                                           reinterpret_cast<const uint8_t *>(&info.ipi_addr), 0);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            // The interface index is passed along with the address, because a link-local IPv6
            // address is unique only on its own link.
            in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            *have_destination = pu_ip_set3(destination, PU_IP_FAMILY_IPV6,
                                           reinterpret_cast<const uint8_t *>(&info.ipi6_addr), 0,
                                           info.ipi6_ifindex);
        }
    }
    pu_ip_copy(sender, &from);
    pu_socket_notify_event(socket, PU_SOCKET_EVENT_RECV_FROM, sender);
    *received = static_cast<uint32_t>(n);
    return true;
}

bool is_multicast(const pu_ip *ip) {
    int family = PU_IP_FAMILY_OTHER;
    uint8_t addr[16];
    uint32_t length = 0;
    pu_ip_get2(ip, &family, addr, &length, nullptr);
    if (family == PU_IP_FAMILY_IPV4) return length == 4 && (addr[0] & 0xf0) == 0xe0;
    if (family == PU_IP_FAMILY_IPV6) return length == 16 && addr[0] == 0xff;
    return false;
}

// The socket whose interface address a unicast datagram was sent to; the receiving socket for
// a multicast datagram or when none matches.
pu_socket addressed_socket(pupnp_ssdp *part, pu_socket socket, const pu_ip *destination) {
    // A multicast destination names the group and no interface, so it cannot be looked up among
    // the interface addresses.
    if (is_multicast(destination)) return socket;
    family_arrays f = arrays_of(part, family_of(destination) == PU_IP_FAMILY_IPV6);
    for (uint32_t i = 0; i < pu_array_count(f.ifaddrs); ++i) {
        if (pu_ip_addr_equal(ip_at(f.ifaddrs, i), destination)) {
            // The index found in the addresses is used for the sockets, which relies on the arrays
            // being kept in step.
            return pu_socket_array_get_pos(f.sockets, i);
        }
    }
    return socket;
}

// For IPv4 the address alone decides. An IPv6 address with a scope must also match the interface
// index: fe80::1 with scope 3 matches the record with index 3 and not one with index 4, while
// scope 0 leaves the interface open.
bool same_interface_address(const pu_netif *record, const pu_ip *ifaddr) {
    if (!pu_ip_addr_equal(&record->addr, ifaddr)) return false;
    uint32_t scope = pu_ip_get_scope_id(ifaddr);
    return family_of(ifaddr) != PU_IP_FAMILY_IPV6 || scope == 0 || scope == record->index;
}

// The sender lies in the network of the interface with the address.
bool sender_on_interface(pupnp_ssdp *part, const pu_ip *ifaddr, const pu_ip *sender) {
    // The interface list is fetched into part->netifs, which is reused from datagram to datagram
    // and has no protection but the part's mutex. If the list can't be fetched, the sender counts
    // as foreign and its datagram is dropped.
    if (!pupnp_netif_monitor_get_netif_array(&part->state->netif_monitor, &part->netifs)) {
        return false;
    }
    for (uint32_t i = 0; i < pu_array_count(&part->netifs); ++i) {
        const pu_netif *record = netif_at(&part->netifs, i);
        if (same_interface_address(record, ifaddr)) {
            return pu_netif_network_addr_include(record, sender);
        }
    }
    // No current interface has the address, for instance because it has just changed, so the
    // sender cannot be placed in a network.
    return false;
}

// One readable datagram; the caller holds the mutex.
void handle_datagram(pupnp_ssdp *part, pu_socket socket) {
    pupnp_shared_memory *memory = &part->state->shared_memory;
    uint8_t *buffer = pupnp_shared_memory_get_shared_memory(memory);
    uint32_t size = pupnp_shared_memory_get_shared_memory_size(memory);
    pu_ip sender;
    pu_ip destination;
    pu_ip_init(&destination);
    bool have_destination = false;
    uint32_t length = 0;
    if (!receive_datagram(socket, buffer, size, &sender, &destination, &have_destination,
                          &length)) {
        return;
    }
    // Tested after the read, so a datagram waiting on a socket that is being closed is taken out
    // of the queue and then ignored.
    if (!part->sockets_open || !pupnp_ssdp_socket_is_open(part, socket)) return;
    // One byte must stay free for the terminator, and a cut datagram reports exactly the buffer
    // size. With the 1200-byte buffer, 1199 bytes are accepted and 1200 are refused, whether the
    // datagram was that long or longer.
    if (length >= size) {
        pupnp_ssdp_log_refused(part, kTag, "packet too big", nullptr, 0);
        return;
    }
    buffer[length] = '\0';
    const char *text = reinterpret_cast<const char *>(buffer);
    pu_socket effective = have_destination ? addressed_socket(part, socket, &destination) : socket;
    pu_ip ifaddr;
    // This call locks the part's mutex, which receive_handler already holds on the same thread, so
    // the code depends on a mutex that its owner may lock again.
    if (!pupnp_ssdp_get_if(part, effective, &ifaddr)) return;
    // Datagrams from outside the interface's own network are dropped here without a log entry and
    // before their text is parsed.
    if (!sender_on_interface(part, &ifaddr, &sender)) return;

    pu_str_array *headers = pupnp_shared_memory_get_shared_memory_str_array(memory);
    pu_uchar_array *scratch = pupnp_shared_memory_get_shared_memory_uchar_array(memory);
    const char *method = nullptr;
    if (!pupnp_ssdp_parse_request(text, length, headers, scratch, &method)) {
        pupnp_ssdp_log_refused(part, kTag, "invalid packet received", text, length);
        return;
    }
    pupnp_ssdp_message message;
    pu_ip_copy(&message.sender, &sender);
    message.headers = headers;
    message.text = text;
    // Comparing pointers is enough because read_request_line stores the very pointer that
    // pu_http_method_notify returns, not one into the datagram. A parser that stored something
    // else would send notifications to the search handler.
    if (method == pu_http_method_notify()) {
        const pupnp_ssdp_cp_ops *ops = cp_ops();
        // Control point support is optional, so both the table and its entry may be absent. A
        // NOTIFY that nobody listens for ends here and does not fall through to the search branch.
        if (part->cp_listener && ops != nullptr && ops->notify != nullptr) {
            ops->notify(part, &message);
        }
    } else if (part->dvc_listener) {
        // The effective socket is passed on, not the one that read the datagram, so the search is
        // handled for the interface it was addressed to.
        pupnp_ssdp_dvc_search_handler(part, effective, &message);
    }
}

// The loop calls this for three things: the removal of the task, an error on the socket, and a
// readable datagram. The first two take the socket out of the arrays before it is closed, so a
// lookup under the mutex cannot return a closed descriptor.
pu_bool receive_handler(pu_net_task *task) {
    pupnp_ssdp *part = static_cast<pupnp_ssdp *>(task->argument);
    if (task->kind == PU_NET_TASK_REMOVE) {
        {
            // The inner block releases the mutex before the descriptor is closed; by then the
            // socket can no longer be found in the arrays.
            pupnp_ssdp_lock guard(&part->mutex);
            drop_socket(part, task->socket);
        }
        pu_mcast_close(task->socket);
        return true;
    }
    if ((task->status & PU_POLL_STATUS_ERROR) != 0) {
        pupnp_ssdp_lock guard(&part->mutex);
        drop_socket(part, task->socket);
        // The removal is requested with close_callback in place of this handler, so the socket,
        // already dropped from the arrays, is closed when the loop carries the removal out.
        pupnp_nettaskmgr_modify_net_task(nettaskmgr(part), PU_NET_TASK_REMOVE, 0, task->id,
                                         close_callback, nullptr);
        return true;
    }
    if ((task->status & PU_POLL_STATUS_READABLE) == 0) return true;
    pupnp_ssdp_lock guard(&part->mutex);
    handle_datagram(part, task->socket);
    return true;
}

// For IPv6 the option that asks for the data is IPV6_RECVPKTINFO, while the control message itself
// arrives with type IPV6_PKTINFO, the one receive_datagram looks for.
void enable_pktinfo(pu_socket socket, bool v6) {
    int on = 1;
    if (v6) {
        setsockopt(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    } else {
        setsockopt(socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    }
}

// Opens the sockets of one version unless it has some; the caller holds the mutex and closes
// everything on failure.
bool open_family(pupnp_ssdp *part, bool v6) {
    family_arrays f = arrays_of(part, v6);
    // Makes repeated calls harmless: when a second listener is enabled, the sockets opened for the
    // first are kept.
    if (pu_array_count(f.sockets) != 0) return true;
    int family = v6 ? PU_IP_FAMILY_IPV6 : PU_IP_FAMILY_IPV4;
    pu_netif_array list;
    pu_netif_array_init(&list);
    if (!pupnp_netif_monitor_get_netif_array(&part->state->netif_monitor, &list)) {
        pu_array_free(&list);
        return false;
    }
    // Walks from the end because a removal shifts the entries behind it. Going backwards, those
    // have been looked at already, so none is skipped.
    for (uint32_t i = pu_array_count(&list); i-- > 0;) {
        if (family_of(&netif_at(&list, i)->addr) != family) pu_array_remove(&list, i);
    }
    uint32_t wanted = pu_array_count(&list);
    pu_ip group;
    pu_ip_init(&group);
    pu_ip_set2(&group, family, v6 ? pu_ssdp_ip_addr6() : pu_ssdp_ip_addr4(), PUPNP_SSDP_PORT);
    // No interface of this version counts as success with no socket. Otherwise there must be one
    // socket per interface, because the loop below pairs socket i with list entry i, and a shorter
    // result would break that pairing.
    bool ok = wanted == 0 || (pu_mcast_open_multiple(f.sockets, &group, &list) &&
                              pu_array_count(f.sockets) == wanted);
    // On failure the caller closes everything: a socket whose task id was not recorded was
    // never registered, so it is closed at once.
    for (uint32_t i = 0; ok && i < pu_array_count(f.sockets); ++i) {
        pu_socket s = pu_socket_array_get_pos(f.sockets, i);
        ok = pu_mcast_set_ttl(s, family,
                              v6 ? PUPNP_SSDP_MULTICAST_HOP_LIMIT : PUPNP_SSDP_MULTICAST_TTL);
        int32_t id = 0;
        if (ok) {
            // Switched on before the socket is registered, so the loop does not read datagrams
            // from it before the destination has been asked for.
            enable_pktinfo(s, v6);
            ok = pupnp_nettaskmgr_register_net_task(nettaskmgr(part), PU_NET_TASK_READ, 0, s,
                                                    receive_handler, part, true, &id);
        }
        // Without its recorded id this socket would look unregistered to close_sockets_locked and
        // be closed while the loop still watches it. It is therefore handed back here, where the
        // id is known, and taken out of the array so that it is not released twice.
        if (ok && !pu_array_catn(f.task_ids, &id, 1)) {
            release_socket(part, s, id);
            pu_array_remove(f.sockets, i);
            ok = false;
        }
        // The address is added last. The receive handler can't see the moment in between, because
        // the mutex is held until the family is complete.
        if (ok) ok = pu_array_catn(f.ifaddrs, &netif_at(&list, i)->addr, 1);
    }
    pu_array_free(&list);
    return ok;
}

// Works as all or nothing across the enabled versions: if IPv6 fails after IPv4 succeeded, the
// IPv4 sockets are closed again too. sockets_open is set at the very end, and until then
// handle_datagram ignores what it reads.
bool open_sockets(pupnp_ssdp *part) {
    pupnp_ssdp_lock guard(&part->mutex);
    uint32_t flags = ip_version(part);
    bool ok = ((flags & PUPNP_IP_VERSION_V4) == 0 || open_family(part, false)) &&
              ((flags & PUPNP_IP_VERSION_V6) == 0 || open_family(part, true));
    if (!ok) {
        pu_log_w(kTag, "failed to open the multicast sockets");
        close_sockets_locked(part);
        return false;
    }
    part->sockets_open = 1;
    return true;
}

void reopen_task(int64_t, int64_t *, void *argument) {
    pupnp_ssdp *part = static_cast<pupnp_ssdp *>(argument);
    // Cleared before anything else, so that an interface change from here on schedules a new task
    // instead of trying to move this one, which is already running.
    __atomic_store_n(&part->reopen_task_id, 0u, __ATOMIC_RELEASE);
    // The stack may have stopped or the last listener may have gone since the task was scheduled;
    // then the sockets stay closed.
    if (!running(part) || (!part->cp_listener && !part->dvc_listener)) return;
    if (!open_sockets(part)) return;
    // The byebye goes first, so that control points drop what they remember of the device before
    // the alive messages announce it again.
    pupnp_ssdp_dvc_send_byebye(part, nullptr, true);
    pupnp_ssdp_dvc_send_alive(part, nullptr, true);
}

// A monitor handler (task thread): the sockets are closed now and opened again two seconds
// after the last of a burst of changes.
void netif_changed(void *argument) {
    pupnp_ssdp *part = static_cast<pupnp_ssdp *>(argument);
    // Counts each reported change, also those within a burst that lead to a single reopening.
    __atomic_add_fetch(&part->boot_id, 1u, __ATOMIC_ACQ_REL);
    int64_t due = pu_time_monotonic_sec(nullptr) + PUPNP_SSDP_REOPEN_DELAY_SEC;
    uint32_t pending = __atomic_load_n(&part->reopen_task_id, __ATOMIC_ACQUIRE);
    // A pending task means an earlier change has already closed the sockets, so moving its time is
    // enough. With changes at second 100 and second 101, the reopening moves from 102 to 103. If
    // the task can't be moved, perhaps because it has just run, the code goes on to close the
    // sockets and schedule a new one.
    if (pending != 0 &&
        pupnp_schedtaskmgr_modify_scheduled_task(schedtaskmgr(part), pending, due)) {
        return;
    }
    close_sockets(part);
    pu_scheduled_task task;
    if (!pu_scheduled_task_init(&task, reopen_task, part, nullptr)) return;
    pu_scheduled_task_set_time(&task, due);
    uint32_t id = 0;
    if (pupnp_schedtaskmgr_register_scheduled_task(schedtaskmgr(part), &task, &id)) {
        __atomic_store_n(&part->reopen_task_id, id, __ATOMIC_RELEASE);
    }
}

// The flag keeps the handler from being registered twice, since both pupnp_ssdp_start and
// pupnp_ssdp_enable_listener come through here. It is set after the registration succeeded, so a
// failed attempt can be repeated.
bool add_change_handler(pupnp_ssdp *part) {
    if (part->change_handler_set) return true;
    if (!pupnp_set_netif_change_handler(part->state->handle, netif_changed, part)) return false;
    part->change_handler_set = 1;
    return true;
}

void remove_change_handler(pupnp_ssdp *part) {
    if (!part->change_handler_set) return;
    pupnp_remove_netif_change_handler2(part->state->handle, netif_changed, part);
    part->change_handler_set = 0;
}

void remove_reopen_task(pupnp_ssdp *part) {
    // Reading and clearing the id in one atomic step means that a given id is taken by one caller,
    // and that 0, which stands for no task, is not passed to the scheduler.
    uint32_t id = __atomic_exchange_n(&part->reopen_task_id, 0u, __ATOMIC_ACQ_REL);
    if (id != 0) pupnp_schedtaskmgr_remove_scheduled_task(schedtaskmgr(part), id);
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The texts of one request line: three tokens separated by spaces or tabs.
bool read_request_line(const char *line, size_t length, const char **method) {
    std::string_view tokens[3];
    size_t count = 0;
    size_t i = 0;
    while (i < length) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < length && line[i] != ' ' && line[i] != '\t') ++i;
        // Reached with the start of a further word, so a fourth token fails here before it could
        // be written past the end of the array.
        if (count == 3 || i - start > PUPNP_SSDP_TOKEN_MAX) return false;
        tokens[count++] = std::string_view(line + start, i - start);
    }
    if (count != 3 || tokens[1] != PUPNP_SSDP_REQUEST_TARGET || tokens[2] != PU_HTTP_VERSION_1_1) {
        return false;
    }
    // The method handed out is the library's own constant, not a view into the line. It stays
    // valid after the buffer is reused, and handle_datagram can compare it by address.
    if (tokens[0] == pu_http_method_notify()) {
        *method = pu_http_method_notify();
    } else if (tokens[0] == pu_http_method_m_search()) {
        *method = pu_http_method_m_search();
    } else {
        return false;
    }
    return true;
}

// The part table of the stack object.
pu_bool part_init(pupnp_impl *state, uint16_t port) {
    pupnp_ssdp *part = static_cast<pupnp_ssdp *>(pu_alloc_zero(sizeof(pupnp_ssdp)));
    if (part == nullptr) return false;
    if (!pupnp_ssdp_init(part, state, port)) {
        pu_alloc_free(part);
        return false;
    }
    state->ssdp = part;
    return true;
}

void part_free(pupnp_impl *state) {
    if (state->ssdp == nullptr) return;
    pupnp_ssdp_free(state->ssdp);
    pu_alloc_free(state->ssdp);
    // Clearing the pointer makes a second call do nothing and lets the other table functions see
    // that the part is gone.
    state->ssdp = nullptr;
}

pu_bool part_start(pupnp_impl *state) {
    // A stack without this part counts as started, so its absence does not stop the stack object
    // from starting.
    return state->ssdp == nullptr || pupnp_ssdp_start(state->ssdp);
}

void part_stop(pupnp_impl *state) {
    if (state->ssdp != nullptr) pupnp_ssdp_stop(state->ssdp);
}

pu_bool part_dvc_start(pupnp_impl *state) {
    return state->ssdp == nullptr || pupnp_ssdp_dvc_start(state->ssdp);
}

void part_dvc_stop(pupnp_impl *state) {
    if (state->ssdp != nullptr) pupnp_ssdp_dvc_stop(state->ssdp);
}

void part_set_port(pupnp_impl *state, uint16_t port) {
    if (state->ssdp != nullptr) state->ssdp->port = port;
}

void part_set_max_age(pupnp_impl *state, uint32_t seconds) {
    if (state->ssdp != nullptr) pupnp_ssdp_dvc_set_max_age(state->ssdp, seconds);
}

void part_announce_change(pupnp_impl *state) {
    if (state->ssdp == nullptr) return;
    pupnp_ssdp_dvc_send_byebye(state->ssdp, nullptr, true);
    pupnp_ssdp_dvc_send_alive_no_shared_memory(state->ssdp, nullptr, true);
}

// The entries are matched by position, so their order must follow the fields of
// pupnp_ssdp_part_ops. Two entries of the same type could be swapped without a complaint from the
// compiler.
const pupnp_ssdp_part_ops kPartOps = {
    part_init,     part_free,        part_start,           part_stop, part_dvc_start, part_dvc_stop,
    part_set_port, part_set_max_age, part_announce_change,
};

}  // namespace

void pupnp_ssdp_part_install(void) {
    pupnp_parts_set_ssdp(&kPartOps);
}

// The pointer is stored, not the table, so the table must outlive its use. It is looked up afresh
// at init, start, stop and free; exchanging it while a part exists would let one table tear down
// what another set up.
void pupnp_ssdp_set_cp_ops(const pupnp_ssdp_cp_ops *ops) {
    g_cp_ops.store(ops, std::memory_order_release);
}

const pupnp_ssdp_cp_ops *pupnp_ssdp_get_cp_ops(void) {
    return cp_ops();
}

pupnp_ssdp *pupnp_ssdp_get(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state == nullptr ? nullptr : state->ssdp;
}

// Takes no lock itself, unlike pupnp_ssdp_get_if, so the caller must hold the part's mutex while
// the arrays are searched.
bool pupnp_ssdp_socket_is_open(pupnp_ssdp *part, pu_socket socket) {
    for (bool v6 : {false, true}) {
        family_arrays f = arrays_of(part, v6);
        if (find_socket(f, socket) < pu_array_count(f.sockets)) return true;
    }
    return false;
}

// Zeroes the part, sets the fields whose start value is not zero, then creates the resources one
// after another. Each failing step undoes the earlier ones in reverse order, so after false there
// is nothing for pupnp_ssdp_free to do and it must not be called.
pu_bool pupnp_ssdp_init(pupnp_ssdp *part, pupnp_impl *state, uint16_t port) {
    pu_byte_zero(part, sizeof(*part));
    part->state = state;
    part->port = port;
    part->max_age = PUPNP_SSDP_DEFAULT_MAX_AGE;
    part->boot_id = 1;
    part->answer_timer = -1;
    part->refused_log_msec = PUPNP_SSDP_REFUSED_LOG_MSEC;
    pu_socket_array_init(&part->sockets4);
    pu_socket_array_init(&part->sockets6);
    pu_int_array_init(&part->task_ids4);
    pu_int_array_init(&part->task_ids6);
    pu_ip_array_init(&part->ifaddrs4);
    pu_ip_array_init(&part->ifaddrs6);
    pu_netif_array_init(&part->netifs);
    if (!pu_mutex_create(&part->mutex)) return false;
    if (!pu_mutex_create(&part->refused_mutex)) {
        pu_mutex_free(&part->mutex);
        return false;
    }
    if (!pupnp_ssdp_answers_init(part)) {
        pu_mutex_free(&part->refused_mutex);
        pu_mutex_free(&part->mutex);
        return false;
    }
    const pupnp_ssdp_cp_ops *ops = cp_ops();
    // Runs last, so the control point's init finds the mutexes and the answer queue ready. A
    // missing table or entry counts as success.
    if (ops != nullptr && ops->init != nullptr && !ops->init(part)) {
        pupnp_ssdp_answers_free(part);
        pu_mutex_free(&part->refused_mutex);
        pu_mutex_free(&part->mutex);
        return false;
    }
    return true;
}

void pupnp_ssdp_free(pupnp_ssdp *part) {
    if (part == nullptr) return;
    const pupnp_ssdp_cp_ops *ops = cp_ops();
    // The control point's share goes first, while the mutexes and arrays it may still use exist.
    if (ops != nullptr && ops->free != nullptr) ops->free(part);
    {
        // The block ends the guard before the mutex is freed below. pupnp_ssdp_stop leaves the
        // arrays empty, so the loop finds sockets only if some were left open; they are closed
        // without asking the loop, which therefore must not be watching them any more.
        pupnp_ssdp_lock guard(&part->mutex);
        for (bool v6 : {false, true}) {
            family_arrays f = arrays_of(part, v6);
            for (uint32_t i = 0; i < pu_array_count(f.sockets); ++i) {
                pu_mcast_close(pu_socket_array_get_pos(f.sockets, i));
            }
        }
    }
    pupnp_ssdp_answers_free(part);
    pu_array_free(&part->sockets4);
    pu_array_free(&part->sockets6);
    pu_array_free(&part->task_ids4);
    pu_array_free(&part->task_ids6);
    pu_array_free(&part->ifaddrs4);
    pu_array_free(&part->ifaddrs6);
    pu_array_free(&part->netifs);
    pu_mutex_free(&part->refused_mutex);
    pu_mutex_free(&part->mutex);
}

// Limits the log to one report per refused_log_msec, so a flood of bad datagrams can't fill it. If
// the interval were 1000, a refusal at 5000 would be logged, those at 5200 and 5900 just counted,
// and one at 6100 logged with the note that 2 more were refused.
void pupnp_ssdp_log_refused(pupnp_ssdp *part, const char *tag, const char *reason, const char *text,
                            size_t length) {
    uint64_t now = 0;
    pu_time_monotonic_msec(&now);
    uint32_t unlogged = 0;
    {
        // A mutex of its own guards the counters. It is released before the log is written, so
        // slow logging does not hold up other refusals.
        pupnp_ssdp_lock guard(&part->refused_mutex);
        if (part->refused_logged_msec != 0 &&
            now - part->refused_logged_msec < part->refused_log_msec) {
            ++part->refused_count;
            return;
        }
        unlogged = part->refused_count;
        part->refused_count = 0;
        // Zero means that nothing has been logged yet, so a clock reading of 0 is stored as 1.
        part->refused_logged_msec = now == 0 ? 1 : now;
    }
    if (unlogged == 0) {
        pu_log_w(tag, reason);
    } else {
        pu_log_wv(tag, "%s (%u more datagrams refused since the last report)", reason, unlogged);
    }
    // Reached just for a reported refusal, so the dump of the datagram's text is limited by the
    // same interval.
    if (text != nullptr) pu_log_dn(tag, text, length);
}

// Callers change cp_listener or dvc_listener first and then call this; flag tells which way the
// change went. Sockets are shared by both listeners, so switching one off while the other is still
// on leaves them open.
pu_bool pupnp_ssdp_enable_listener(pupnp_ssdp *part, pu_bool flag) {
    if (part == nullptr) return false;
    // Before the stack runs there is nothing to open; pupnp_ssdp_start reads the listener fields
    // itself.
    if (!running(part)) return true;
    bool any = part->cp_listener || part->dvc_listener;
    if (flag && any) {
        if (!add_change_handler(part)) return false;
        if (!open_sockets(part)) {
            remove_change_handler(part);
            return false;
        }
    } else if (!flag && !any) {
        // The order matters: with the handler gone no new reopening can be scheduled, then the
        // pending one is removed, and after that nothing is left that would open the sockets again
        // once they are closed.
        remove_change_handler(part);
        remove_reopen_task(part);
        close_sockets(part);
    }
    return true;
}

pu_bool pupnp_ssdp_start(pupnp_ssdp *part) {
    if (part == nullptr) return false;
    bool listening = part->cp_listener || part->dvc_listener;
    if (listening) {
        if (!add_change_handler(part)) return false;
        if (!open_sockets(part)) {
            remove_change_handler(part);
            return false;
        }
    }
    // The control point's search sockets do not depend on listening, so its part starts
    // either way.
    const pupnp_ssdp_cp_ops *ops = cp_ops();
    // If the control point fails to start, what was opened above is undone, so a failed start
    // leaves no handler or multicast socket behind. Without a listener nothing was opened and
    // there is nothing to undo.
    if (ops != nullptr && ops->start != nullptr && !ops->start(part)) {
        if (listening) {
            remove_change_handler(part);
            close_sockets(part);
        }
        return false;
    }
    return true;
}

// Shuts down in the same order as the last listener going away, then discards the waiting answers,
// whose sockets are gone by now. The control point's stop comes last and runs whether or not there
// was a listener.
void pupnp_ssdp_stop(pupnp_ssdp *part) {
    if (part == nullptr) return;
    remove_change_handler(part);
    remove_reopen_task(part);
    close_sockets(part);
    pupnp_ssdp_answers_clear(part);
    const pupnp_ssdp_cp_ops *ops = cp_ops();
    if (ops != nullptr && ops->stop != nullptr) ops->stop(part);
}

pu_bool pupnp_ssdp_get_if(pupnp_ssdp *part, pu_socket socket, pu_ip *ifaddr) {
    if (part == nullptr || ifaddr == nullptr) return false;
    pupnp_ssdp_lock guard(&part->mutex);
    for (bool v6 : {false, true}) {
        family_arrays f = arrays_of(part, v6);
        uint32_t i = find_socket(f, socket);
        if (i < pu_array_count(f.sockets)) {
            // The address is copied out under the mutex, so the caller's copy stays valid when the
            // sockets are closed or reopened later.
            pu_ip_copy(ifaddr, ip_at(f.ifaddrs, i));
            return true;
        }
    }
    return false;
}

pu_bool pupnp_ssdp_get_socket(pupnp_ssdp *part, const pu_ip *ifaddr, pu_socket *socket) {
    if (part == nullptr || ifaddr == nullptr || socket == nullptr) return false;
    pupnp_ssdp_lock guard(&part->mutex);
    family_arrays f = arrays_of(part, family_of(ifaddr) == PU_IP_FAMILY_IPV6);
    for (uint32_t i = 0; i < pu_array_count(f.ifaddrs); ++i) {
        const pu_ip *own = ip_at(f.ifaddrs, i);
        // The scope is compared too, because two interfaces may carry the same link-local IPv6
        // address and would otherwise be mistaken for each other.
        if (pu_ip_addr_equal(own, ifaddr) &&
            pu_ip_get_scope_id(own) == pu_ip_get_scope_id(ifaddr)) {
            *socket = pu_socket_array_get_pos(f.sockets, i);
            return true;
        }
    }
    return false;
}

pu_bool pupnp_ssdp_validate_host(pupnp_ssdp *part, const char *host, const pu_ip *ifaddr,
                                 pu_bool *unicast) {
    if (unicast != nullptr) *unicast = false;
    if (part == nullptr || host == nullptr) return false;
    uint32_t flags = ip_version(part);
    if ((flags & PUPNP_IP_VERSION_V4) != 0 && (pu_str_diff(host, pu_ssdp_ip_port_str4()) == 0 ||
                                               pu_str_diff(host, pu_ssdp_ip_str4()) == 0)) {
        return true;
    }
    if ((flags & PUPNP_IP_VERSION_V6) != 0 &&
        (pu_str_case_diff(host, pu_ssdp_ip_port_str6()) == 0 ||
         pu_str_case_diff(host, pu_ssdp_ip_str6()) == 0)) {
        return true;
    }
    // Without an interface address just the multicast forms can be accepted.
    if (ifaddr == nullptr) return false;
    int family = PU_IP_FAMILY_OTHER;
    char address[PU_IP_HOST_SIZE];
    if (!pu_ip_get(ifaddr, &family, address, nullptr)) return false;
    // The 16 extra bytes cover two brackets, the colon, up to ten digits of a 32-bit number and
    // the terminator, 14 in total.
    char expected[PU_IP_HOST_SIZE + 16];
    size_t n = 0;
    if (family == PU_IP_FAMILY_IPV6) expected[n++] = '[';
    n += pu_str_copy(expected + n, address);
    if (family == PU_IP_FAMILY_IPV6) expected[n++] = ']';
    expected[n++] = ':';
    n += pu_str_fmt_uint32(expected + n, PUPNP_SSDP_PORT);
    expected[n] = '\0';
    // Case is ignored because the hexadecimal digits of an IPv6 address may be written either way.
    if (pu_str_case_diff(host, expected) != 0) return false;
    if (unicast != nullptr) *unicast = true;
    return true;
}

// A plain read without the destination lookup of receive_datagram. The text is not terminated
// here, so callers must go by *received.
pu_bool pupnp_ssdp_receive_packet(pu_socket socket, uint8_t *buffer, uint32_t size, pu_ip *sender,
                                  uint32_t *received) {
    if (buffer == nullptr || sender == nullptr || received == nullptr) return false;
    size_t n = 0;
    if (!pu_socket_recv_from(socket, buffer, size, sender, &n)) return false;
    *received = static_cast<uint32_t>(n);
    return true;
}

// Splits a datagram into its request line and headers. The method is stored as soon as the line is
// accepted, before the headers are read, so it has a meaning only when the call returns true.
pu_bool pupnp_ssdp_parse_request(const char *text, uint32_t length, pu_str_array *headers,
                                 pu_uchar_array *scratch, const char **method) {
    if (text == nullptr || headers == nullptr || scratch == nullptr || method == nullptr) {
        return false;
    }
    // String functions would stop at an embedded zero byte and miss what follows it, so such a
    // text is refused as a whole. The terminator that handle_datagram adds lies at text[length],
    // outside the searched range.
    if (memchr(text, '\0', length) != nullptr) return false;
    uint32_t pos = 0;
    while (pos < length && is_space(text[pos])) ++pos;
    const char *line = text + pos;
    const void *cr = nullptr;
    // Writing the bound as i + 1 < length keeps the look at the next byte inside the text and,
    // unlike length - 1, does not wrap around for length 0. A lone LF does not end the line.
    for (uint32_t i = pos; i + 1 < length; ++i) {
        if (text[i] == '\r' && text[i + 1] == '\n') {
            cr = text + i;
            break;
        }
    }
    if (cr == nullptr) return false;
    size_t line_length = static_cast<size_t>(static_cast<const char *>(cr) - line);
    if (!read_request_line(line, line_length, method)) return false;
    // Skips the line and its CR LF. For a text that begins with CR LF and then NOTIFY * HTTP/1.1,
    // pos is 2 and the line is 17 long, so the headers start at offset 21.
    uint32_t rest = pos + static_cast<uint32_t>(line_length) + 2;
    pu_str_input_buffer in;
    pu_str_input_buffer_init2(&in, text + rest, length - rest);
    pu_str_array_truncate(headers);
    return pu_http_header_read_str(headers, &in, scratch);
}

pu_bool pupnp_ssdp_packetmgr_init(pupnp_ssdp_packetmgr *queue, uint32_t spacing_msec) {
    if (queue == nullptr) return false;
    pu_socket_array_init(&queue->sockets);
    pu_ip_array_init(&queue->destinations);
    pu_str_array_init(&queue->texts);
    queue->spacing_msec = spacing_msec;
    return true;
}

// Adds one entry at the same index of three parallel arrays. An empty text is allowed and acts as
// a pause when the queue is sent; a null text is refused.
pu_bool pupnp_ssdp_packetmgr_add(pupnp_ssdp_packetmgr *queue, const pu_ip *destination,
                                 pu_socket socket, const char *text) {
    if (queue == nullptr || destination == nullptr || text == nullptr) return false;
    uint32_t n = pu_array_count(&queue->sockets);
    if (!pu_array_catn(&queue->sockets, &socket, 1)) return false;
    if (!pu_array_catn(&queue->destinations, destination, 1)) {
        // Cutting back to the old count n keeps the arrays equally long after a failed append, so
        // that index i still means the same packet in each.
        pu_array_truncate_length(&queue->sockets, n);
        return false;
    }
    if (!pu_str_array_cato(&queue->texts, text)) {
        pu_array_truncate_length(&queue->sockets, n);
        pu_array_truncate_length(&queue->destinations, n);
        return false;
    }
    return true;
}

// Sends on the calling thread and sleeps between the packets, so the call lasts at least as long
// as the offset of the last entry. True means that the queue was worked through, not that the
// packets were delivered.
pu_bool pupnp_ssdp_packetmgr_send(pupnp_ssdp_packetmgr *queue) {
    if (queue == nullptr) return false;
    uint32_t n = pu_array_count(&queue->sockets);
    if (n == 0) return true;
    const char *label = pupnp_ssdp_packetmgr_label(queue);
    pu_log_dv(kTagPacketmgr, "+++ %s", label);
    pu_elapse watch;
    pu_elapse_start(&watch);
    uint32_t pauses = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // The time is measured from the start of the whole queue, so a slow send shortens the next
        // wait and delays do not add up.
        uint64_t due = pupnp_ssdp_packetmgr_offset_msec(queue, i, pauses);
        while (pu_elapse_total(&watch) <= due) pu_thread_sleep(1);
        const char *text = pu_str_array_get_pos(&queue->texts, i);
        size_t length = text == nullptr ? 0 : pu_str_len(text);
        if (length == 0) {
            // Counted after its own turn has come, so a pause delays the entries behind it and not
            // itself.
            ++pauses;
            continue;
        }
        size_t sent = 0;
        // The result is not used, so a packet that can't be sent does not keep the remaining ones
        // from going out.
        pu_socket_send_to(pu_socket_array_get_pos(&queue->sockets, i), text, length,
                          ip_at(&queue->destinations, i), &sent);
    }
    pu_log_dv(kTagPacketmgr, "--- %s (%3u packets in %3u msec)", label, n, pu_elapse_total(&watch));
    // Emptied for reuse: the same queue can be filled and sent again without another init.
    pu_array_truncate(&queue->sockets);
    pu_array_truncate(&queue->destinations);
    pu_str_array_truncate(&queue->texts);
    return true;
}

// Judges the whole queue by its first text. pu_str_find gives the text's length when nothing is
// found, so a smaller result is a hit. An empty first entry finds nothing and yields the question
// marks.
const char *pupnp_ssdp_packetmgr_label(const pupnp_ssdp_packetmgr *queue) {
    const char *first = pu_str_array_get_pos(&queue->texts, 0);
    if (first != nullptr && pu_str_find(first, "byebye") < pu_str_len(first)) return "BYEBYE";
    if (first != nullptr && pu_str_find(first, "alive") < pu_str_len(first)) return "ALIVE";
    return "???";
}

// With a spacing of 20, entry 4 after one pause is due at 80 plus PUPNP_SSDP_PACKET_PAUSE_MSEC.
// Both factors are widened before they are multiplied, so the products can't overflow 32 bits.
uint64_t pupnp_ssdp_packetmgr_offset_msec(const pupnp_ssdp_packetmgr *queue, uint32_t i,
                                          uint32_t pauses_before) {
    return static_cast<uint64_t>(i) * queue->spacing_msec +
           static_cast<uint64_t>(pauses_before) * PUPNP_SSDP_PACKET_PAUSE_MSEC;
}

// Packets still waiting are discarded without being sent.
void pupnp_ssdp_packetmgr_free(pupnp_ssdp_packetmgr *queue) {
    if (queue == nullptr) return;
    pu_array_free(&queue->sockets);
    pu_array_free(&queue->destinations);
    pu_str_array_free(&queue->texts);
}
