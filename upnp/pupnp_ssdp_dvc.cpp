// The device side of SSDP (see pupnp_ssdp_dvc.h): the messages with their headers in order,
// announcements built in the packet queue and paced by the timer, the re-advertisement task,
// the M-SEARCH checks, and the search-answer queue.
//
// The search-answer and announcement queues are driven by one timer descriptor that the task
// loop watches like a socket: the timer is set to the earliest of the next answer's turn, the
// end of the earliest search delay and the next announcement datagram's moment; each expiry
// sends at most one answer and every announcement datagram that is due. The answers of a
// search are built when its delay ends, so their Date and 01-NLS values are those of the
// moment they leave. The queues have their own mutex, which is never held while the part's
// mutex is taken.
#include "upnp/pupnp_ssdp_dvc.h"

#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "upnp/pupnp.h"
#include "upnp/pupnp_ssdp_private.h"
#include "upnp/pupnp_urn.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_date.h"
#include "util/http/pu_http_header.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_random.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

// One accepted search between pupnp_ssdp_dvc_send_search_response, which allocates it zeroed, and
// remove_search. The part's searches array holds only the pointer; st and extra belong to the
// record, and search_free releases all three.
struct pupnp_ssdp_search {
    // On the clock of now_msec; it is compared with that clock in the timer handler and in
    // arm_timer.
    uint64_t due_msec;
    // The answers leave through this socket, and pupnp_ssdp_answers_drop_socket finds the record
    // by it when the socket closes.
    pu_socket socket;
    // Becomes the host in the Location of each answer, so the searcher is given the address of the
    // interface its request came in on.
    pu_ip ifaddr;
    pu_ip sender;
    char *st;
    // Extra header lines for each answer to this search; empty when the caller gave none.
    pu_str_array extra;
};

namespace {

constexpr const char *kTag = "pupnp_ssdp_dvc";

// One answer datagram waiting for its turn.
struct answer {
    pu_socket socket;
    pu_ip destination;
    // Heap memory that belongs to the queue entry once push_answer has appended it; remove_answer
    // frees it.
    char *text;
    // Bytes to send, without the NUL that the text also carries.
    uint32_t length;
};

// One announcement datagram waiting for its moment. The last datagram of an announcement
// carries what its closing log line reports.
struct announcement {
    pu_socket socket;
    pu_ip destination;
    // Allocated by queue_announcement and freed by remove_announcement, whether the datagram was
    // sent or dropped.
    char *text;
    uint32_t length;
    // The planned moment only; next_announcement_due may move it later when the datagram before it
    // left late.
    uint64_t due_msec;
    // Stays null on the others, which is how send_due_announcement knows that an announcement is
    // not finished yet. The text is not owned here.
    const char *label;  // set on the last datagram only
    uint32_t entries;   // queue entries of the announcement, pauses included
    // The same in all datagrams of one announcement, so the closing log line can report how long
    // the whole of it took.
    uint64_t start_msec;
};

constexpr const char *kTagPacketmgr = "pupnp_ssdp_packetmgr";
// How long a thread other than the task thread sends announcements out at most.
constexpr uint64_t kFlushLimitMsec = 10000;

// The acquire load pairs with the release store in set_advertising, because the flag is read on
// the task thread while another thread may switch it.
bool advertising(const pupnp_ssdp *part) {
    return __atomic_load_n(&part->advertisement_enabled, __ATOMIC_ACQUIRE) != 0;
}

void set_advertising(pupnp_ssdp *part, bool flag) {
    __atomic_store_n(&part->advertisement_enabled, static_cast<uint8_t>(flag ? 1 : 0),
                     __ATOMIC_RELEASE);
}

bool running(pupnp_ssdp *part) {
    return pupnp_is_running(part->state->handle);
}

pupnp_schedtaskmgr *schedtaskmgr(pupnp_ssdp *part) {
    return pupnp_taskmgr_get_schedtaskmgr(&part->state->taskmgr);
}

pupnp_nettaskmgr *nettaskmgr(pupnp_ssdp *part) {
    return pupnp_taskmgr_get_nettaskmgr(&part->state->taskmgr);
}

// The family is preset to PU_IP_FAMILY_OTHER, so an address for which nothing is written falls
// into no IPv4 or IPv6 branch of the callers.
int family_of(const pu_ip *ip) {
    int family = PU_IP_FAMILY_OTHER;
    pu_ip_get2(ip, &family, nullptr, nullptr, nullptr);
    return family;
}

// Like the two helpers after it, this does no range check of its own; the callers loop below the
// array's count.
const pupnp_dvcdsc *desc_at(const pu_array *descs, uint32_t i) {
    return static_cast<const pupnp_dvcdsc *>(pu_array_get_pos(descs, i));
}

const pupnp_dvcdsc_device *device_at(const pu_array *devices, uint32_t i) {
    return static_cast<const pupnp_dvcdsc_device *>(pu_array_get_pos(devices, i));
}

const pupnp_dvcdsc_service *service_at(const pu_array *services, uint32_t i) {
    return static_cast<const pupnp_dvcdsc_service *>(pu_array_get_pos(services, i));
}

// Writes one message into a byte buffer: the first line, header lines in order, the extra
// lines whose names are not among the message's own, and the empty line, then a NUL.
class message_writer {
public:
    // Truncating lets one buffer serve message after message. The text of the message before is
    // gone from here on, so it must have been copied by then.
    explicit message_writer(pu_uchar_array *out) : out_(out) { pu_array_truncate(out_); }

    void start(const char *first_line) {
        add(first_line);
        add(pu_str_crlf());
    }
    // Remembers the name so that finish can leave out an extra line of the same name. Only the
    // pointer is kept, so the name must outlive the writer. An alive NOTIFY and a search answer
    // write nine headers each, within the twelve slots; a header beyond them would still be
    // written, but not protected against a duplicate.
    void header(const char *name, const char *value) {
        if (count_ < kMaxOwn) own_[count_++] = name;
        add(name);
        add(pu_http_header_colon_sp());
        add(value);
        add(pu_str_crlf());
    }
    // Joins prefix and number into one value: "max-age=" and 1800 give "max-age=1800". The 32
    // bytes hold the eight characters of that prefix, ten digits and the NUL.
    void header_uint(const char *name, const char *prefix, uint32_t value) {
        char text[32];
        size_t n = pu_str_copy(text, prefix);
        n += pu_str_fmt_uint32(text + n, value);
        text[n] = '\0';
        header(name, text);
    }
    // Must be the last write of a message: it appends the caller's lines, the empty line that ends
    // an HTTP header block, and the NUL that text() relies on. A null extra means no extra lines.
    void finish(const pu_str_array *extra) {
        uint32_t n = extra == nullptr ? 0 : pu_array_count(&extra->list);
        for (uint32_t i = 0; i < n; ++i) {
            const char *line = pu_str_array_get_pos(extra, i);
            // The message's own value wins over the caller's. An extra "Server: x" is dropped from
            // an alive NOTIFY, which writes that header itself, but is kept in a byebye, which
            // does not.
            if (line == nullptr || is_own(line)) continue;
            add(line);
            add(pu_str_crlf());
        }
        add(pu_str_crlf());
        // The NUL counts as an array element, so users of the buffer subtract one from its count
        // to get the datagram's length.
        ok_ = ok_ && pu_uchar_array_cat0(out_);
    }
    bool ok() const { return ok_; }
    const char *text() const { return pu_uchar_array_str(out_); }
    uint32_t length() const { return pu_array_count(out_) - 1; }

private:
    static constexpr uint32_t kMaxOwn = 12;
    // The first failed append clears ok_, and the short circuit then skips all later ones. The
    // message functions can therefore chain their writes and check ok() once at the end.
    void add(const char *s) { ok_ = ok_ && pu_uchar_array_cats(out_, s); }
    bool is_own(const char *line) const {
        for (uint32_t i = 0; i < count_; ++i) {
            if (pu_http_header_name_equal(line, own_[i])) return true;
        }
        return false;
    }
    pu_uchar_array *out_;
    const char *own_[kMaxOwn] = {};
    uint32_t count_ = 0;
    bool ok_ = true;
};

// The values every message of one interface shares.
struct message_context {
    pupnp_ssdp *part;
    bool v6;                              // the socket's family
    const char *server;                   // the Server header value
    char location[PU_IP_HOST_SIZE + 32];  // "http://host:port", the path follows per description
    size_t location_length;
    const pu_str_array *extra;
    // Rewritten by each message built with this context; the queue functions copy the text out
    // before the next one starts.
    pu_uchar_array *buffer;
};

// Prepares what stays the same for all messages of one interface, so that only path, target and
// USN change per message. Fails only when the address cannot be turned into text.
bool context_init(message_context *ctx, pupnp_ssdp *part, const pu_ip *ifaddr,
                  const pu_str_array *extra, pu_uchar_array *buffer) {
    ctx->part = part;
    ctx->extra = extra;
    ctx->buffer = buffer;
    const char *server = pupnp_get_server_header_value(part->state->handle);
    ctx->server = server == nullptr ? "" : server;
    uint16_t port = 0;
    // Without a known HTTP port, the Location names the port kept in the part instead.
    if (!pupnp_get_http_port(part->state->handle, &port)) port = part->port;
    int family = PU_IP_FAMILY_OTHER;
    char host[PU_IP_HOST_SIZE];
    if (!pu_ip_get(ifaddr, &family, host, nullptr)) return false;
    ctx->v6 = family == PU_IP_FAMILY_IPV6;
    size_t n = pu_str_copy(ctx->location, "http://");
    // An IPv6 host goes in brackets, as its own colons could otherwise not be told from the one
    // before the port.
    if (ctx->v6) ctx->location[n++] = '[';
    n += pu_str_copy(ctx->location + n, host);
    if (ctx->v6) ctx->location[n++] = ']';
    ctx->location[n++] = ':';
    n += pu_str_fmt_uint16(ctx->location + n, port);
    ctx->location[n] = '\0';
    ctx->location_length = n;
    return true;
}

// "http://host:port" followed by the description's path, NUL-terminated in out.
bool location_of(const message_context *ctx, const pupnp_dvcdsc *desc, pu_uchar_array *out) {
    // A description without a path is announced at "/", so the URL always has a path.
    const char *path = desc->location == nullptr || *desc->location == '\0' ? "/" : desc->location;
    return pu_uchar_array_copys(out, ctx->location) && pu_uchar_array_cats0(out, path);
}

uint32_t boot_id(const pupnp_ssdp *part) {
    return __atomic_load_n(&part->boot_id, __ATOMIC_ACQUIRE);
}

// "UDN::suffix" (or the UDN alone without a suffix), NUL-terminated in out.
bool usn_of(const char *udn, const char *suffix, pu_uchar_array *out) {
    if (!pu_uchar_array_copys(out, udn)) return false;
    if (suffix != nullptr &&
        !(pu_uchar_array_cats(out, "::") && pu_uchar_array_cats(out, suffix))) {
        return false;
    }
    return pu_uchar_array_cat0(out);
}

bool write_notify(const message_context *ctx, bool alive, const char *location, const char *nt,
                  const char *usn, pu_uchar_array *out) {
    // Both kinds of NOTIFY share this writer. A byebye carries only Host, NT, NTS and USN besides
    // the extra lines, since lifetime, location and server mean nothing for a device that leaves.
    message_writer w(out);
    // The longest part is fixed: "NOTIFY * HTTP/1.1" has 17 characters, so 32 bytes are enough
    // with the NUL.
    char first_line[32];
    size_t n = pu_str_copy(first_line, pu_http_method_notify());
    n += pu_str_copy(first_line + n, " " PUPNP_SSDP_REQUEST_TARGET " " PU_HTTP_VERSION_1_1);
    first_line[n] = '\0';
    w.start(first_line);
    // The Host must name the multicast group of the socket's family, the same group that announce
    // uses as the destination.
    w.header(pu_http_header_host(), ctx->v6 ? pu_ssdp_ip_port_str6() : pu_ssdp_ip_port_str4());
    if (alive) {
        w.header_uint(pu_http_header_cache_control(), PUPNP_SSDP_MAX_AGE_PREFIX,
                      ctx->part->max_age);
        w.header(pu_http_header_location(), location);
        w.header(PUPNP_SSDP_HEADER_OPT, PUPNP_SSDP_OPT_VALUE);
        w.header_uint(PUPNP_SSDP_HEADER_NLS, "", boot_id(ctx->part));
    }
    w.header(pu_http_header_nt(), nt);
    w.header(pu_http_header_nts(), alive ? PUPNP_SSDP_NTS_ALIVE : PUPNP_SSDP_NTS_BYEBYE);
    if (alive) w.header(pu_http_header_server(), ctx->server);
    w.header(pu_http_header_usn(), usn);
    w.finish(ctx->extra);
    return w.ok();
}

bool write_answer(const message_context *ctx, const char *location, const char *st, const char *usn,
                  pu_uchar_array *out) {
    // Unlike a NOTIFY, an answer has no Host header and repeats the search target in ST. It is
    // built only when the search's delay is over, which keeps the Date below current.
    message_writer w(out);
    w.start(PUPNP_SSDP_RESPONSE_LINE);
    w.header_uint(pu_http_header_cache_control(), PUPNP_SSDP_MAX_AGE_PREFIX, ctx->part->max_age);
    w.header(pu_http_header_ext(), "");
    w.header(pu_http_header_location(), location);
    w.header(PUPNP_SSDP_HEADER_OPT, PUPNP_SSDP_OPT_VALUE);
    w.header_uint(PUPNP_SSDP_HEADER_NLS, "", boot_id(ctx->part));
    w.header(pu_http_header_server(), ctx->server);
    w.header(pu_http_header_st(), st);
    w.header(pu_http_header_usn(), usn);
    char date[PU_RFC1123_DATE_SIZE];
    pu_rfc1123_date_fmt(date, pu_time_sec(nullptr));
    w.header(pu_http_header_date(), date);
    w.finish(ctx->extra);
    return w.ok();
}

// Work space of the message builders.
struct buffers {
    // Kept apart from usn because one location text is used for all messages of a description
    // while usn is rewritten for each of them.
    pu_uchar_array location;
    pu_uchar_array usn;
};

void buffers_init(buffers *b) {
    pu_uchar_array_init(&b->location);
    pu_uchar_array_init(&b->usn);
}

void buffers_free(buffers *b) {
    pu_array_free(&b->location);
    pu_array_free(&b->usn);
}

// Queues the NOTIFY messages of one description for one interface.
bool queue_notifies(const message_context *ctx, bool alive, const pupnp_dvcdsc *desc,
                    const pu_ip *group, pu_socket socket, pupnp_ssdp_packetmgr *queue, buffers *b) {
    // Done once per description. The pointer taken from it next stays good because the loop below
    // writes only to usn and to the context's buffer.
    if (!location_of(ctx, desc, &b->location)) return false;
    const char *location = pu_uchar_array_str(&b->location);
    // Builds one USN, then the message, then its queue entry; a failure in any step stops the
    // rest. Reusing both buffers for the next message works because pupnp_ssdp_packetmgr_add
    // copies the text.
    auto queue_one = [&](const char *nt, const char *udn, const char *suffix) {
        return usn_of(udn, suffix, &b->usn) &&
               write_notify(ctx, alive, location, nt, pu_uchar_array_str(&b->usn), ctx->buffer) &&
               pupnp_ssdp_packetmgr_add(queue, group, socket, pu_uchar_array_str(ctx->buffer));
    };
    for (uint32_t i = 0; i < pu_array_count(&desc->devices); ++i) {
        const pupnp_dvcdsc_device *device = device_at(&desc->devices, i);
        // Leaves out the device together with its services, as their USNs need its UDN.
        if (device->udn == nullptr || device->device_type == nullptr) continue;
        // Position 0 is taken as the root device, which gets three messages where an embedded one
        // gets two. A description with a root, one embedded device and two UPnP services in all
        // gives 3 + 2 + 2 = 7 messages.
        if (i == 0 && !queue_one(PUPNP_SSDP_ROOTDEVICE, device->udn, PUPNP_SSDP_ROOTDEVICE)) {
            return false;
        }
        if (!queue_one(device->udn, device->udn, nullptr) ||
            !queue_one(device->device_type, device->udn, device->device_type)) {
            // Entries queued before the failure stay in the queue; announce then discards the
            // queue as a whole, so no partial announcement leaves.
            return false;
        }
        for (uint32_t j = 0; j < pu_array_count(&device->services); ++j) {
            const pupnp_dvcdsc_service *service = service_at(&device->services, j);
            if (service->type != PUPNP_DVCDSC_SERVICE_TYPE_UPNP || service->service_type == nullptr)
                continue;
            if (!queue_one(service->service_type, device->udn, service->service_type)) return false;
        }
    }
    return true;
}

// Whether the family of an interface list has an up interface other than loopback.
void find_non_loopback(const pu_netif_array *list, bool *v4, bool *v6) {
    *v4 = *v6 = false;
    for (uint32_t i = 0; i < pu_array_count(list); ++i) {
        const pu_netif *record = static_cast<const pu_netif *>(pu_array_get_pos(list, i));
        // Interfaces that are not usable do not count, so a host whose only usable interface is
        // loopback still announces there.
        if (!record->usable || record->loopback) continue;
        int family = family_of(&record->addr);
        if (family == PU_IP_FAMILY_IPV4) *v4 = true;
        if (family == PU_IP_FAMILY_IPV6) *v6 = true;
    }
}

// The announcement queue (below): queuing a built announcement under the part's mutex, and
// sending the queue out from a thread other than the task thread.
void queue_announcement(pupnp_ssdp *part, const pupnp_ssdp_packetmgr *queue);
void flush_announcements(pupnp_ssdp *part);

// Common path of alive and byebye. It either hands the work to a hook or builds the messages of
// all suitable interfaces in a local queue, and moves that queue to the part's announcements only
// when everything succeeded. Returns false while advertising is off, so callers must set the flag
// before a first message and clear it only after the last.
bool announce(pupnp_ssdp *part, bool alive, const pu_str_array *extra, bool use_hooks,
              bool shared) {
    if (part == nullptr || !advertising(part)) return false;
    // The public send functions pass false here, so a hook can call them to send the standard
    // messages without being called again itself.
    if (use_hooks) {
        // Taken as a pair under the mutex (any thread may set them) and called without it.
        pupnp_ssdp_dvc_alive_hook hook = nullptr;
        void *argument = nullptr;
        {
            pupnp_ssdp_lock guard(&part->mutex);
            hook = alive ? part->alive_hook : part->byebye_hook;
            argument = alive ? part->alive_hook_argument : part->byebye_hook_argument;
        }
        // An installed hook replaces the built-in announcement completely, and its result becomes
        // the result of the call.
        if (hook != nullptr) return hook(part->state->handle, argument, part->state);
    }
    pu_netif_array list;
    pu_netif_array_init(&list);
    if (!pupnp_get_netif_array(part->state->handle, &list)) {
        pu_array_free(&list);
        return false;
    }
    bool non_loopback4 = false;
    bool non_loopback6 = false;
    find_non_loopback(&list, &non_loopback4, &non_loopback6);
    // Starts at 0, so without a reported IP version each interface is skipped below and nothing is
    // queued.
    uint32_t flags = 0;
    pupnp_get_ip_version(part->state->handle, &flags);
    pu_uchar_array own;
    pu_uchar_array_init(&own);
    // Only pupnp_ssdp_dvc_send_alive, the call of the re-advertisement task, asks for the stack's
    // shared buffer. The other senders build in the local one, so they do not write into scratch
    // memory that the task thread may be using.
    pu_uchar_array *text =
        shared ? pupnp_shared_memory_get_shared_memory_uchar_array2(&part->state->shared_memory)
               : &own;
    buffers b;
    buffers_init(&b);
    pupnp_ssdp_packetmgr queue;
    pupnp_ssdp_packetmgr_init(&queue, PUPNP_SSDP_PACKET_SPACING_MSEC);
    const pu_array *descs = &part->state->dvcdscmgr.descs;
    bool ok = true;
    {
        // Held from the socket lookup until the datagrams are in the announcement queue. A socket
        // cannot close in between, so pupnp_ssdp_answers_drop_socket later finds all entries that
        // use it.
        pupnp_ssdp_lock guard(&part->mutex);
        for (uint32_t i = 0; ok && i < pu_array_count(&list); ++i) {
            const pu_netif *record = static_cast<const pu_netif *>(pu_array_get_pos(&list, i));
            int family = family_of(&record->addr);
            bool v6 = family == PU_IP_FAMILY_IPV6;
            if (!record->usable) continue;
            if (family == PU_IP_FAMILY_IPV4 && (flags & PUPNP_IP_VERSION_V4) == 0) continue;
            if (v6 && (flags & PUPNP_IP_VERSION_V6) == 0) continue;
            if (family != PU_IP_FAMILY_IPV4 && !v6) continue;
            bool has_non_loopback = v6 ? non_loopback6 : non_loopback4;
            // Loopback is used only when its family has nothing else. With an Ethernet interface
            // and loopback up, the flag is true: loopback gives true == true and is skipped,
            // Ethernet gives true == false and is used. With loopback alone the flag is false, and
            // loopback stays.
            if (has_non_loopback == (record->loopback != 0)) continue;
            if (part->pre_adv_hook != nullptr) {
                pu_bool skip = false;
                // Runs with the part's mutex held, unlike the alive and byebye hooks. A false
                // result also throws away what was built for the interfaces before this one,
                // because nothing is queued unless ok holds at the end.
                if (!part->pre_adv_hook(part->state, record, &skip, part->pre_adv_hook_argument)) {
                    ok = false;
                    break;
                }
                if (skip) continue;
            }
            pu_socket socket = PU_SOCKET_INVALID;
            // An interface without an open socket, for example one that came up after the sockets
            // were opened, is passed over without failing the announcement.
            if (!pupnp_ssdp_get_socket(part, &record->addr, &socket)) continue;
            pu_ip group;
            pu_ip_init(&group);
            if (v6) {
                // The interface index serves as the scope id; a link-local IPv6 group does not say
                // by itself which interface to leave through.
                pu_ip_set3(&group, family, pu_ssdp_ip_addr6(), PUPNP_SSDP_PORT, record->index);
            } else {
                pu_ip_set2(&group, family, pu_ssdp_ip_addr4(), PUPNP_SSDP_PORT);
            }
            message_context ctx;
            if (!context_init(&ctx, part, &record->addr, extra, text)) continue;
            // UDP may lose datagrams, so the whole set goes out twice, with a pause entry between
            // the copies. Seven messages make 7 + 1 + 7 = 15 entries per interface. The second
            // copy starts at entry 8, which is due 8 * 21 + 101 = 269 msec after the start.
            for (int copy = 0; ok && copy < 2; ++copy) {
                if (copy == 1) ok = pupnp_ssdp_packetmgr_add(&queue, &group, socket, "");
                for (uint32_t d = 0; ok && d < pu_array_count(descs); ++d) {
                    ok = queue_notifies(&ctx, alive, desc_at(descs, d), &group, socket, &queue, &b);
                }
            }
            char host[PU_IP_HOST_SIZE];
            if (pu_ip_get(&record->addr, nullptr, host, nullptr)) {
                pu_log_dv(kTag, "%s: %s", alive ? "alive " : "byebye", host);
            }
        }
        // Still under the part's mutex on purpose. The queue's mutex is taken inside it, which is
        // the order used wherever both are needed.
        if (ok) queue_announcement(part, &queue);
    }
    pupnp_ssdp_packetmgr_free(&queue);
    // The task thread returns at once and leaves the sending to its timer, as waiting here would
    // stop the loop that serves it. Other threads wait, so a byebye sent while stopping can leave
    // before the sockets close. The part's mutex is already released at this point.
    if (ok && !pupnp_taskmgr_on_task_thread(&part->state->taskmgr)) flush_announcements(part);
    buffers_free(&b);
    pu_array_free(&own);
    pu_array_free(&list);
    return ok;
}

// The search-answer queue. The caller holds the queue's mutex in all of these.
void search_free(pupnp_ssdp_search *search) {
    pu_alloc_free(search->st);
    pu_str_array_free(&search->extra);
    pu_alloc_free(search);
}

pupnp_ssdp_search *search_at(pupnp_ssdp *part, uint32_t i) {
    return static_cast<pupnp_ssdp_search *>(pu_ptr_array_get_pos(&part->searches, i));
}

answer *answer_at(pupnp_ssdp *part, uint32_t i) {
    return static_cast<answer *>(pu_array_get_pos(&part->answers, i));
}

void remove_search(pupnp_ssdp *part, uint32_t i) {
    // The record goes first, while the slot still holds its pointer. Later entries move down by
    // one, so loops must not advance after this call.
    search_free(search_at(part, i));
    pu_array_remove(&part->searches, i);
}

void remove_answer(pupnp_ssdp *part, uint32_t i) {
    pu_alloc_free(answer_at(part, i)->text);
    pu_array_remove(&part->answers, i);
}

announcement *announcement_at(pupnp_ssdp *part, uint32_t i) {
    return static_cast<announcement *>(pu_array_get_pos(&part->announcements, i));
}

void remove_announcement(pupnp_ssdp *part, uint32_t i) {
    pu_alloc_free(announcement_at(part, i)->text);
    pu_array_remove(&part->announcements, i);
}

// Copies the text into an entry of its own and appends it. An answer that cannot be stored is
// dropped without a report, as SSDP searchers have to cope with lost answers anyway.
void push_answer(pupnp_ssdp *part, pu_socket socket, const pu_ip *destination, const char *text,
                 uint32_t length) {
    answer a;
    a.socket = socket;
    pu_ip_copy(&a.destination, destination);
    a.text = static_cast<char *>(pu_alloc(length + 1));
    if (a.text == nullptr) return;
    // The extra byte takes the NUL along; it is not part of the length that is sent.
    memcpy(a.text, text, length + 1);
    a.length = length;
    // A full queue gives up its oldest answer, so a burst of searches costs bounded memory and the
    // newest requests are still served.
    if (pu_array_count(&part->answers) >= PUPNP_SSDP_ANSWER_QUEUE_MAX) remove_answer(part, 0);
    if (!pu_array_catn(&part->answers, &a, 1)) pu_alloc_free(a.text);
}

// Builds the answers of one search whose delay has ended and queues them.
void expand_search(pupnp_ssdp *part, const pupnp_ssdp_search *search) {
    const char *st = search->st;
    bool all = strcmp(st, PUPNP_SSDP_ST_ALL) == 0;
    bool root = all || strcmp(st, PUPNP_SSDP_ROOTDEVICE) == 0;
    bool device_urn = !all && pupnp_urn_is_device(st);
    // Holds for "ssdp:all" as well, so that the service loop runs; device_urn excludes it because
    // the device test checks all separately.
    bool service_urn = all || pupnp_urn_is_service(st);
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    buffers b;
    buffers_init(&b);
    message_context ctx;
    const pu_array *descs = &part->state->dvcdscmgr.descs;
    if (context_init(&ctx, part, &search->ifaddr, &search->extra, &text)) {
        auto queue_one = [&](const char *answer_st, const char *udn, const char *suffix) {
            if (usn_of(udn, suffix, &b.usn) &&
                write_answer(&ctx, pu_uchar_array_str(&b.location), answer_st,
                             pu_uchar_array_str(&b.usn), &text)) {
                // The answer goes by unicast to the address and port the search came from, through
                // the socket that received it.
                push_answer(part, search->socket, &search->sender, pu_uchar_array_str(&text),
                            pu_array_count(&text) - 1);
            }
        };
        for (uint32_t d = 0; d < pu_array_count(descs); ++d) {
            const pupnp_dvcdsc *desc = desc_at(descs, d);
            // Only this description is left out; the others are still answered.
            if (!location_of(&ctx, desc, &b.location)) continue;
            for (uint32_t i = 0; i < pu_array_count(&desc->devices); ++i) {
                const pupnp_dvcdsc_device *device = device_at(&desc->devices, i);
                const char *udn = device->udn;
                const char *type = device->device_type;
                if (udn == nullptr || type == nullptr) continue;
                if (i == 0 && root) queue_one(PUPNP_SSDP_ROOTDEVICE, udn, PUPNP_SSDP_ROOTDEVICE);
                // A UDN target is compared exactly, including upper and lower case.
                if (all || strcmp(st, udn) == 0) queue_one(udn, udn, nullptr);
                if (all || (device_urn && pupnp_urn_version_le(st, type))) {
                    // When a type was searched, ST repeats the text of the request, while the USN
                    // carries the device's own type, which may have another version. For
                    // "ssdp:all" there is no such text to repeat, so the own type serves for both.
                    queue_one(all ? type : st, udn, type);
                }
                // Skips the service loop for targets that no service can match: a device type, a
                // UDN or the root device.
                if (!service_urn) continue;
                for (uint32_t j = 0; j < pu_array_count(&device->services); ++j) {
                    const pupnp_dvcdsc_service *service = service_at(&device->services, j);
                    const char *stype = service->service_type;
                    if (service->type != PUPNP_DVCDSC_SERVICE_TYPE_UPNP || stype == nullptr)
                        continue;
                    if (all || pupnp_urn_version_le(st, stype)) {
                        queue_one(all ? stype : st, udn, stype);
                    }
                }
            }
        }
    }
    buffers_free(&b);
    pu_array_free(&text);
}

// All due times in this part of the code use the monotonic clock, so setting the wall clock
// neither delays nor releases queued datagrams.
uint64_t now_msec() {
    uint64_t now = 0;
    pu_time_monotonic_msec(&now);
    return now;
}

// When the oldest announcement datagram may leave: its moment, and never sooner than one
// spacing after the one before it, so a late timer does not send a burst. The caller holds
// the queue's mutex and the queue is not empty.
uint64_t next_announcement_due(pupnp_ssdp *part) {
    // Example: a datagram due at 1000 whose predecessor left at 990 has to wait until 990 + 21 =
    // 1011. A sent time of 0 means that none has left yet, and the plan alone counts.
    uint64_t due = announcement_at(part, 0)->due_msec;
    uint64_t spaced = part->announcement_sent_msec + PUPNP_SSDP_PACKET_SPACING_MSEC;
    return part->announcement_sent_msec != 0 && spaced > due ? spaced : due;
}

pu_bool answer_timer_handler(pu_net_task *task);

// Sets the timer to the next moment the queue has work, and makes sure the loop watches it.
void arm_timer(pupnp_ssdp *part, uint64_t now) {
    if (part->answer_timer < 0) return;
    bool have = false;
    uint64_t target = 0;
    if (pu_array_count(&part->answers) != 0) {
        have = true;
        // A turn that has already passed counts as now, since a waiting answer may leave at once.
        target = part->next_answer_msec > now ? part->next_answer_msec : now;
    }
    if (pu_array_count(&part->announcements) != 0) {
        uint64_t due = next_announcement_due(part);
        if (!have || due < target) target = due;
        have = true;
    }
    // All searches are looked at: their delays are random, so the oldest one is not necessarily
    // the first to end.
    for (uint32_t i = 0; i < pu_array_count(&part->searches); ++i) {
        uint64_t due = search_at(part, i)->due_msec;
        if (!have || due < target) target = due;
        have = true;
    }
    itimerspec spec;
    // The zeroed interval makes the timer fire once. If no work is found, the value stays zero
    // too, which disarms the timer.
    memset(&spec, 0, sizeof(spec));
    if (have) {
        uint64_t wait = target > now ? target - now : 0;
        // The wait is split into seconds and nanoseconds: 1021 msec become 1 second and 21000000
        // nanoseconds.
        spec.it_value.tv_sec = static_cast<time_t>(wait / 1000);
        spec.it_value.tv_nsec = static_cast<long>((wait % 1000) * 1000000);
        // A zero value would disarm the timer.
        if (wait == 0) spec.it_value.tv_nsec = 1;
    }
    // Flag 0 makes the value relative to the present, which is why the wait and not the target is
    // passed.
    timerfd_settime(part->answer_timer, 0, &spec, nullptr);
    // Registers only when there is work and no registration exists. The id stays set until the
    // loop reports the removal. If registering fails it stays 0, and the next call tries again.
    if (have && part->answer_timer_task_id == 0) {
        int32_t id = 0;
        if (pupnp_nettaskmgr_register_net_task(nettaskmgr(part), PU_NET_TASK_READ, 0,
                                               part->answer_timer, answer_timer_handler, part, true,
                                               &id)) {
            part->answer_timer_task_id = id;
        }
    }
}

// Sends the oldest announcement datagram when it may leave; the caller holds the queue's
// mutex. A socket that closes takes its datagrams out of the queue first, so none leaves
// through a descriptor that is gone.
void send_due_announcement(pupnp_ssdp *part, uint64_t now) {
    // The queue is in the order due, so if the first entry must wait, so must the rest. At most
    // one datagram leaves per call.
    if (pu_array_count(&part->announcements) == 0 || next_announcement_due(part) > now) return;
    const announcement *a = announcement_at(part, 0);
    size_t sent = 0;
    // The result is not looked at: a datagram that could not be sent is removed like any other, so
    // one bad destination cannot block the queue. The second copy of the announcement makes up for
    // single losses.
    pu_socket_send_to(a->socket, a->text, a->length, &a->destination, &sent);
    part->announcement_sent_msec = now;
    if (a->label != nullptr) {
        pu_log_dv(kTagPacketmgr, "--- %s (%3u packets in %3u msec)", a->label, a->entries,
                  static_cast<uint32_t>(now - a->start_msec));
    }
    // Must come last, as it frees the text and the entry that a points to.
    remove_announcement(part, 0);
}

void queue_announcement(pupnp_ssdp *part, const pupnp_ssdp_packetmgr *queue) {
    // Counts pause entries too; the offsets below are computed from positions in this full list.
    uint32_t n = pu_array_count(&queue->sockets);
    if (n == 0) return;
    const char *label = pupnp_ssdp_packetmgr_label(queue);
    pu_log_dv(kTagPacketmgr, "+++ %s", label);
    pupnp_ssdp_lock guard(&part->answer_mutex);
    uint64_t now = now_msec();
    // An announcement starts once the one before it has left, so the spacing holds across them.
    uint64_t start = part->next_announcement_msec > now ? part->next_announcement_msec : now;
    uint32_t pauses = 0;
    uint32_t queued = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char *text = pu_str_array_get_pos(&queue->texts, i);
        size_t length = text == nullptr ? 0 : pu_str_len(text);
        // A pause is not stored. It only shifts the entries after it, by its own 21 msec spacing
        // and by the extra 101 msec.
        if (length == 0) {
            ++pauses;
            continue;
        }
        announcement a = {};
        a.socket = pu_socket_array_get_pos(&queue->sockets, i);
        pu_ip_copy(&a.destination,
                   static_cast<const pu_ip *>(pu_array_get_pos(&queue->destinations, i)));
        a.length = static_cast<uint32_t>(length);
        // For one interface with 15 entries and the pause in the middle, the last entry has
        // position 14 and is due 14 * 21 + 101 = 395 msec after the start.
        a.due_msec = start + pupnp_ssdp_packetmgr_offset_msec(queue, i, pauses);
        a.start_msec = start;
        a.text = static_cast<char *>(pu_alloc(length + 1));
        // An entry that cannot be stored is skipped; its time slot stays empty and the others keep
        // their moments.
        if (a.text == nullptr) continue;
        memcpy(a.text, text, length + 1);
        if (!pu_array_catn(&part->announcements, &a, 1)) {
            pu_alloc_free(a.text);
            continue;
        }
        ++queued;
    }
    if (queued != 0) {
        // With at least one entry queued, the last one in the array belongs to this announcement,
        // because the mutex has been held since the first was appended.
        announcement *last = announcement_at(part, pu_array_count(&part->announcements) - 1);
        last->label = label;
        last->entries = n;
    }
    // Reserves the time of the whole list, one spacing past its last entry: 15 * 21 + 101 = 416
    // msec in the example above.
    part->next_announcement_msec = start + pupnp_ssdp_packetmgr_offset_msec(queue, n, pauses);
    arm_timer(part, now);
}

// Does the timer's work on the calling thread, so an announcement also gets out when the task loop
// is not serving the timer. Both may run at once: each send happens under the queue's mutex and
// removes its entry, so no datagram goes out twice.
void flush_announcements(pupnp_ssdp *part) {
    // The bound keeps the caller from waiting for ever behind a long queue; what is left then
    // goes out by the timer.
    uint64_t limit = now_msec() + kFlushLimitMsec;
    for (;;) {
        uint64_t wait = 0;
        {
            // Released before the sleep, so the timer handler, new announcements and closing
            // sockets can get at the queue meanwhile.
            pupnp_ssdp_lock guard(&part->answer_mutex);
            uint64_t now = now_msec();
            send_due_announcement(part, now);
            // Waits for the queue as a whole, not only for the caller's own datagrams. An emptied
            // queue, for instance after its socket closed, ends the wait too.
            if (pu_array_count(&part->announcements) == 0 || now > limit) return;
            uint64_t due = next_announcement_due(part);
            wait = due > now ? due - now : 0;
        }
        // Sleeps at least 1 msec, so that a datagram due at this moment does not turn the loop
        // into a busy wait.
        pu_thread_sleep(static_cast<uint32_t>(wait == 0 ? 1 : wait));
    }
}

// Runs on the task loop when the timer expires. The order matters: ended searches are turned into
// answers first, so the first answer can leave in the same pass, and the timer is set last, from
// what is then left.
pu_bool answer_timer_handler(pu_net_task *task) {
    pupnp_ssdp *part = static_cast<pupnp_ssdp *>(task->argument);
    pupnp_ssdp_lock guard(&part->answer_mutex);
    if (task->kind == PU_NET_TASK_REMOVE) {
        // The loop no longer watches the descriptor. Clearing the id lets the next arm_timer with
        // work register it again.
        part->answer_timer_task_id = 0;
        return true;
    }
    if ((task->status & PU_POLL_STATUS_READABLE) == 0) return true;
    uint64_t expirations = 0;
    // Reading takes the expiry away; otherwise the descriptor would stay readable and the loop
    // would call again at once. It cannot block, as the timer was created non-blocking.
    if (read(part->answer_timer, &expirations, sizeof(expirations)) < 0) {
        // Nothing to read: the timer was set again after it had fired.
    }
    uint64_t now = now_msec();
    for (uint32_t i = 0; i < pu_array_count(&part->searches);) {
        pupnp_ssdp_search *search = search_at(part, i);
        if (search->due_msec > now) {
            ++i;
            continue;
        }
        expand_search(part, search);
        // The index stays as it is, since the next search has moved into this position.
        remove_search(part, i);
    }
    if (pu_array_count(&part->answers) != 0 && now >= part->next_answer_msec) {
        const answer *a = answer_at(part, 0);
        size_t sent = 0;
        pu_socket_send_to(a->socket, a->text, a->length, &a->destination, &sent);
        remove_answer(part, 0);
        // Counts from the real sending time, so after a late timer the answers keep their distance
        // and do not catch up in a burst.
        part->next_answer_msec = now + PUPNP_SSDP_ANSWER_SPACING_MSEC;
    }
    send_due_announcement(part, now);
    arm_timer(part, now);
    return true;
}

// Accepts only a number that fills the whole text: "3" gives 3, while "3s", an empty text and a
// null pointer fail. After a failure the value must not be used.
bool parse_decimal(const char *text, uint32_t *value) {
    if (text == nullptr || *text == '\0') return false;
    size_t n = pu_str_scan_uint32(text, value);
    return n != 0 && text[n] == '\0';
}

void readvertise_task(int64_t now, int64_t *next, void *argument) {
    pupnp_ssdp *part = static_cast<pupnp_ssdp *>(argument);
    // Covers a run that was already due when advertising was switched off or the stack stopped.
    if (!advertising(part) || !running(part)) return;
    pupnp_ssdp_dvc_send_alive(part, nullptr, true);
    uint32_t quarter = part->max_age / 4;
    // With a max age of 1800 a quarter is 450, and the wait is 450 to 899 seconds, always under
    // half the lifetime, so the entry is renewed before it expires. The random part keeps devices
    // from announcing in step. A max age below 4 makes the quarter 0; the wait then becomes one
    // second.
    int64_t wait = quarter + (quarter == 0 ? 0 : pu_random_get() % quarter);
    *next = now + (wait > 0 ? wait : 1);
}

bool add_readvertise_task(pupnp_ssdp *part) {
    pu_scheduled_task task;
    if (!pu_scheduled_task_init(&task, readvertise_task, part, nullptr)) return false;
    // Due at once, so the first alive follows directly on the byebye that the callers send before
    // this.
    pu_scheduled_task_set_time(&task, pu_time_monotonic_sec(nullptr));
    uint32_t id = 0;
    if (!pupnp_schedtaskmgr_register_scheduled_task(schedtaskmgr(part), &task, &id)) return false;
    __atomic_store_n(&part->readvertise_task_id, id, __ATOMIC_RELEASE);
    return true;
}

void remove_readvertise_task(pupnp_ssdp *part) {
    // The exchange hands the id to exactly one caller, so a second removal finds 0 and does
    // nothing.
    uint32_t id = __atomic_exchange_n(&part->readvertise_task_id, 0u, __ATOMIC_ACQ_REL);
    if (id != 0) pupnp_schedtaskmgr_remove_scheduled_task(schedtaskmgr(part), id);
}

}  // namespace

// Sets up the three queues, the timer and the mutex that guards them. The timer is only registered
// with the loop by arm_timer, when there is work for the first time.
bool pupnp_ssdp_answers_init(pupnp_ssdp *part) {
    pu_ptr_array_init(&part->searches);
    pu_array_init(&part->answers, sizeof(answer));
    pu_array_init(&part->announcements, sizeof(announcement));
    part->next_answer_msec = 0;
    part->next_announcement_msec = 0;
    part->announcement_sent_msec = 0;
    part->answer_timer_task_id = 0;
    part->answer_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (part->answer_timer < 0) return false;
    if (!pu_mutex_create(&part->answer_mutex)) {
        // Undoes the timer, so a failed init leaves no open descriptor, and -1 tells the other
        // functions that there is none.
        close(part->answer_timer);
        part->answer_timer = -1;
        return false;
    }
    return true;
}

void pupnp_ssdp_answers_free(pupnp_ssdp *part) {
    // Frees the texts and records that the entries own, which freeing the arrays alone would leak.
    // It needs both the mutex and the timer, so it comes before either is released.
    pupnp_ssdp_answers_clear(part);
    pu_array_free(&part->searches);
    pu_array_free(&part->answers);
    pu_array_free(&part->announcements);
    if (part->answer_timer >= 0) close(part->answer_timer);
    part->answer_timer = -1;
    pu_mutex_free(&part->answer_mutex);
}

void pupnp_ssdp_answers_clear(pupnp_ssdp *part) {
    pupnp_ssdp_lock guard(&part->answer_mutex);
    while (pu_array_count(&part->searches) != 0) remove_search(part, 0);
    while (pu_array_count(&part->answers) != 0) remove_answer(part, 0);
    while (pu_array_count(&part->announcements) != 0) remove_announcement(part, 0);
    // With all three queues empty this disarms the timer.
    arm_timer(part, now_msec());
}

// Has to run when a socket closes, before its descriptor number can be used again. The timer is
// left as it is: if it fires for a removed entry, the handler finds nothing due and sets it anew.
void pupnp_ssdp_answers_drop_socket(pupnp_ssdp *part, pu_socket socket) {
    pupnp_ssdp_lock guard(&part->answer_mutex);
    // Counts down, so that a removal moves only entries that were already checked.
    for (uint32_t i = pu_array_count(&part->searches); i-- > 0;) {
        if (search_at(part, i)->socket == socket) remove_search(part, i);
    }
    for (uint32_t i = pu_array_count(&part->answers); i-- > 0;) {
        if (answer_at(part, i)->socket == socket) remove_answer(part, i);
    }
    for (uint32_t i = pu_array_count(&part->announcements); i-- > 0;) {
        if (announcement_at(part, i)->socket == socket) remove_announcement(part, i);
    }
}

pu_bool pupnp_ssdp_dvc_enable_listener(pupnp_ssdp *part, pu_bool flag) {
    if (part == nullptr) return false;
    // Set before the call below, which decides from the listener flags whether the sockets are
    // needed. The control point's flag can keep them open when this one is cleared.
    part->dvc_listener = flag ? 1 : 0;
    return pupnp_ssdp_enable_listener(part, flag);
}

pu_bool pupnp_ssdp_dvc_enable_advertisement(pupnp_ssdp *part, pu_bool flag) {
    if (part == nullptr) return false;
    // Asking for the state that already holds sends nothing and does not register a second task.
    if (advertising(part) == static_cast<bool>(flag)) return true;
    if (!running(part)) {
        // While the stack is stopped only the wish is recorded; pupnp_ssdp_dvc_start acts on it.
        set_advertising(part, flag);
        return true;
    }
    if (flag) {
        // The flag comes first because announce refuses to send without it. The byebye then makes
        // control points drop what they still hold from an earlier run, before the task sends the
        // first alive.
        set_advertising(part, true);
        pupnp_ssdp_dvc_send_byebye(part, nullptr, true);
        return add_readvertise_task(part);
    }
    // The reverse order of enabling: the task goes first so that it starts no new alive after the
    // byebye, and the flag goes last so that the byebye is still sent.
    remove_readvertise_task(part);
    pupnp_ssdp_dvc_send_byebye(part, nullptr, true);
    set_advertising(part, false);
    return true;
}

pu_bool pupnp_ssdp_dvc_start(pupnp_ssdp *part) {
    if (part == nullptr) return false;
    pu_log_dv(kTag, "PEMRA_UPNP_PACKET_SEND_INTERVAL: %u msec", PUPNP_SSDP_ANSWER_SPACING_MSEC);
    pu_log_dv(kTag, "PEMRA_UPNP_PACKET_SEND_INTERVAL_WITH_MGR: %u msec",
              PUPNP_SSDP_PACKET_SPACING_MSEC);
    if (!advertising(part)) return true;
    // The result is ignored, so a byebye that cannot be sent, for instance without a network, does
    // not keep the device side from starting.
    pupnp_ssdp_dvc_send_byebye(part, nullptr, true);
    return add_readvertise_task(part);
}

void pupnp_ssdp_dvc_stop(pupnp_ssdp *part) {
    if (part == nullptr || !advertising(part)) return;
    // The advertising flag is left set, so the next start announces again without a new request.
    remove_readvertise_task(part);
    pupnp_ssdp_dvc_send_byebye(part, nullptr, true);
}

pu_bool pupnp_ssdp_dvc_send_alive(pupnp_ssdp *part, const pu_str_array *extra, pu_bool use_hooks) {
    return announce(part, true, extra, use_hooks, true);
}

pu_bool pupnp_ssdp_dvc_send_alive_no_shared_memory(pupnp_ssdp *part, const pu_str_array *extra,
                                                   pu_bool use_hooks) {
    return announce(part, true, extra, use_hooks, false);
}

// Builds in a local buffer, since it is also called from stop and from application threads.
pu_bool pupnp_ssdp_dvc_send_byebye(pupnp_ssdp *part, const pu_str_array *extra, pu_bool use_hooks) {
    return announce(part, false, extra, use_hooks, false);
}

// Only queues the search and returns; true means accepted, not answered. The target is not matched
// here but when the delay ends, so a target that nothing matches is accepted too and then gives no
// answer.
pu_bool pupnp_ssdp_dvc_send_search_response(pupnp_ssdp *part, const pu_str_array *extra,
                                            pu_socket socket, const pu_ip *ifaddr,
                                            const pu_ip *sender, uint32_t mx, const char *st) {
    if (part == nullptr || ifaddr == nullptr || sender == nullptr || st == nullptr) return false;
    // An IPv6 sender must be in the scope of the interface; otherwise the answer would name an
    // address the sender may not be able to reach.
    if (family_of(sender) == PU_IP_FAMILY_IPV6 &&
        pu_ip_get_scope_id(sender) != pu_ip_get_scope_id(ifaddr)) {
        pupnp_ssdp_log_refused(part, kTag, "scope_id not matched", nullptr, 0);
        return false;
    }
    auto *search = static_cast<pupnp_ssdp_search *>(pu_alloc_zero(sizeof(pupnp_ssdp_search)));
    if (search == nullptr) return false;
    pu_str_array_init(&search->extra);
    uint32_t limit = mx < PUPNP_SSDP_MX_DELAY_MAX_SEC ? mx : PUPNP_SSDP_MX_DELAY_MAX_SEC;
    // Whole seconds below the limit: an MX of 3, if the cap allows it, gives 0, 1 or 2, so the
    // answer starts before the searcher stops waiting. An MX of 0 is due at once.
    uint32_t delay = limit == 0 ? 0 : pu_random_get() % limit;
    uint64_t now = now_msec();
    search->due_msec = now + static_cast<uint64_t>(delay) * 1000u;
    search->socket = socket;
    pu_ip_copy(&search->ifaddr, ifaddr);
    pu_ip_copy(&search->sender, sender);
    if (!pu_str_clone(st, &search->st) ||
        (extra != nullptr && !pu_str_array_copy(&search->extra, extra))) {
        search_free(search);
        return false;
    }
    // Keeps the socket from closing between the check and the queueing. If it closes afterwards,
    // pupnp_ssdp_answers_drop_socket finds the record and removes it.
    pupnp_ssdp_lock guard(&part->mutex);
    if (!part->sockets_open || !pupnp_ssdp_socket_is_open(part, socket)) {
        search_free(search);
        return false;
    }
    pupnp_ssdp_lock queue_guard(&part->answer_mutex);
    // As with the answers, a full queue drops its oldest entry in favour of the new search.
    if (pu_array_count(&part->searches) >= PUPNP_SSDP_SEARCH_QUEUE_MAX) remove_search(part, 0);
    if (!pu_ptr_array_cato(&part->searches, search)) {
        search_free(search);
        return false;
    }
    arm_timer(part, now);
    return true;
}

// Checks one M-SEARCH and passes it on. Requests from unsuitable ports or on a socket without a
// known interface are dropped silently; those with wrong headers are logged with a limited rate.
void pupnp_ssdp_dvc_search_handler(pupnp_ssdp *part, pu_socket socket,
                                   const pupnp_ssdp_message *request) {
    if (part == nullptr || request == nullptr) return;
    uint16_t port = 0;
    if (!pu_ip_get(&request->sender, nullptr, nullptr, &port)) return;
    if (port <= PUPNP_SSDP_PRIVILEGED_PORT_MAX || port == PUPNP_SSDP_PORT) return;
    pu_ip ifaddr;
    if (!pupnp_ssdp_get_if(part, socket, &ifaddr)) return;
    const pu_str_array *headers = request->headers;
    const char *host = pu_http_header_get_value2(headers, pu_http_header_host());
    const char *man = pu_http_header_get_value2(headers, pu_http_header_man());
    const char *mx_text = pu_http_header_get_value2(headers, pu_http_header_mx());
    const char *st = pu_http_header_get_value2(headers, pu_http_header_st());
    pu_bool unicast = false;
    uint32_t mx = 0;
    // The result is kept apart from the value, because a missing MX is an error only for a
    // multicast request, and which kind this is becomes known only with the Host check.
    bool mx_ok = parse_decimal(mx_text, &mx);
    bool valid = host != nullptr && pupnp_ssdp_validate_host(part, host, &ifaddr, &unicast) &&
                 man != nullptr && strcmp(man, PUPNP_SSDP_MAN_DISCOVER) == 0 &&
                 (unicast || mx_ok) && st != nullptr;
    if (!valid) {
        pupnp_ssdp_log_refused(part, kTag, "invalid ssdp packet received", request->text,
                               request->text == nullptr ? 0 : strlen(request->text));
        return;
    }
    // A unicast request may lack MX or carry a malformed one; both count as 0 and are answered
    // without delay.
    if (!mx_ok) mx = 0;
    if (part->search_response_hook != nullptr) {
        // The hook takes over the whole answer. It can still use the standard one by calling
        // pupnp_dvc_send_ssdp_search_response with the values it receives here.
        part->search_response_hook(part->state->handle, request, socket, &ifaddr, mx, st,
                                   part->search_response_hook_argument);
        return;
    }
    pupnp_ssdp_dvc_send_search_response(part, nullptr, socket, &ifaddr, &request->sender, mx, st);
}

// Hook and argument change together under the mutex, so announce cannot pair a new hook with an
// old argument. A call that already took the old pair may still be running after this returns. A
// null hook restores the built-in messages.
void pupnp_ssdp_dvc_set_alive_hook(pupnp_ssdp *part, pupnp_ssdp_dvc_alive_hook hook,
                                   void *argument) {
    if (part == nullptr) return;
    pupnp_ssdp_lock guard(&part->mutex);
    part->alive_hook = hook;
    part->alive_hook_argument = argument;
}

void pupnp_ssdp_dvc_set_byebye_hook(pupnp_ssdp *part, pupnp_ssdp_dvc_byebye_hook hook,
                                    void *argument) {
    if (part == nullptr) return;
    pupnp_ssdp_lock guard(&part->mutex);
    part->byebye_hook = hook;
    part->byebye_hook_argument = argument;
}

void pupnp_ssdp_dvc_set_search_response_hook(pupnp_ssdp *part,
                                             pupnp_ssdp_dvc_search_response_hook hook,
                                             void *argument) {
    if (part == nullptr) return;
    pupnp_ssdp_lock guard(&part->mutex);
    part->search_response_hook = hook;
    part->search_response_hook_argument = argument;
}

void pupnp_ssdp_dvc_set_pre_adv_hook(pupnp_ssdp *part, pupnp_ssdp_dvc_pre_adv_hook hook,
                                     void *argument) {
    if (part == nullptr) return;
    pupnp_ssdp_lock guard(&part->mutex);
    // Since announce calls this hook under the same mutex, no call with the old pair is running on
    // another thread once this has returned.
    part->pre_adv_hook = hook;
    part->pre_adv_hook_argument = argument;
}

void pupnp_ssdp_dvc_set_max_age(pupnp_ssdp *part, uint32_t seconds) {
    // Counts for messages built from now on and for the next interval that readvertise_task
    // computes; a run already scheduled keeps its time.
    if (part != nullptr) part->max_age = seconds;
}

// The functions from here on are the interface by stack handle. A handle without an SSDP part
// gives a null part, which the called functions turn into false.
pu_bool pupnp_dvc_enable_ssdp_listener(pupnp *handle, pu_bool flag) {
    return pupnp_ssdp_dvc_enable_listener(pupnp_ssdp_get(handle), flag);
}

pu_bool pupnp_dvc_enable_ssdp_advertisement(pupnp *handle, pu_bool flag) {
    return pupnp_ssdp_dvc_enable_advertisement(pupnp_ssdp_get(handle), flag);
}

pu_bool pupnp_dvc_send_ssdp_alive(pupnp *handle, const pu_str_array *extra) {
    // Passes false for the hooks, so an alive hook may call this to send the standard messages,
    // and uses a local buffer, so it does not depend on the calling thread.
    return pupnp_ssdp_dvc_send_alive_no_shared_memory(pupnp_ssdp_get(handle), extra, false);
}

pu_bool pupnp_dvc_send_ssdp_byebye(pupnp *handle, const pu_str_array *extra) {
    return pupnp_ssdp_dvc_send_byebye(pupnp_ssdp_get(handle), extra, false);
}

pu_bool pupnp_dvc_send_ssdp_search_response(pupnp *handle, const pu_str_array *extra,
                                            pu_socket socket, const pu_ip *ifaddr,
                                            const pu_ip *sender, uint32_t mx, const char *st) {
    return pupnp_ssdp_dvc_send_search_response(pupnp_ssdp_get(handle), extra, socket, ifaddr,
                                               sender, mx, st);
}

pu_bool pupnp_dvc_set_ssdp_alive_hook(pupnp *handle, pupnp_ssdp_dvc_alive_hook hook,
                                      void *argument) {
    pupnp_ssdp *part = pupnp_ssdp_get(handle);
    // Checked here because the setter returns nothing and would ignore a null part without the
    // caller knowing.
    if (part == nullptr) return false;
    pupnp_ssdp_dvc_set_alive_hook(part, hook, argument);
    return true;
}

pu_bool pupnp_dvc_set_ssdp_byebye_hook(pupnp *handle, pupnp_ssdp_dvc_byebye_hook hook,
                                       void *argument) {
    pupnp_ssdp *part = pupnp_ssdp_get(handle);
    if (part == nullptr) return false;
    pupnp_ssdp_dvc_set_byebye_hook(part, hook, argument);
    return true;
}

pu_bool pupnp_dvc_set_ssdp_search_response_hook(pupnp *handle,
                                                pupnp_ssdp_dvc_search_response_hook hook,
                                                void *argument) {
    pupnp_ssdp *part = pupnp_ssdp_get(handle);
    if (part == nullptr) return false;
    pupnp_ssdp_dvc_set_search_response_hook(part, hook, argument);
    return true;
}

pu_bool pupnp_dvc_set_ssdp_pre_adv_hook(pupnp *handle, pupnp_ssdp_dvc_pre_adv_hook hook,
                                        void *argument) {
    pupnp_ssdp *part = pupnp_ssdp_get(handle);
    if (part == nullptr) return false;
    pupnp_ssdp_dvc_set_pre_adv_hook(part, hook, argument);
    return true;
}

pu_bool pupnp_dvc_set_ssdp_max_age(pupnp *handle, uint32_t seconds) {
    pupnp_ssdp *part = pupnp_ssdp_get(handle);
    if (part == nullptr) return false;
    pupnp_ssdp_dvc_set_max_age(part, seconds);
    return true;
}
