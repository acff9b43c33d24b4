// The control point's device manager (see pupnp_cp_dvcmgr.h).
//
// Announcements and search answers take one path: match the type against the targets, find
// the device by its UDN among the joined and the pending ones, then either move the expiry of
// a known device or record a new one as pending and fetch its description. The fetch's
// completion, on the task thread, takes the pending record out again and either drops it or
// lets it join. Devices that leave are first moved out of the list under the mutex and told to
// the leave handlers afterwards, from the copy that was moved out.
#include "upnp/pupnp_cp_dvcmgr.h"

#include <string.h>

#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_private.h"
#include "upnp/pupnp_cp_ssdp.h"
#include "upnp/pupnp_urn.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_uri.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kTag = "pupnp_cp_dvcmgr";

using pupnp_cp::fn_cast;
using pupnp_cp::fn_ptr;
using pupnp_cp::lock;

// A description fetch; owned by the request until it ends.
struct request_context {
    pupnp_cp_dvcmgr *manager;
    // Counts the fetches including the first, so it starts at 1.
    uint32_t attempts;
    bool issued;  // a retry handed the context to a new request
    // The context's own copy. It is also the key by which the response finds its pending record.
    char *location;
    // Kept for the whole life of the context, so that a retry sends the same headers as the first
    // try.
    pu_str_array headers;
    // In milliseconds, handed on unchanged to each request.
    int32_t timeout;
};

// The started flag is read by the handlers on the task thread while start and stop may run on
// another.
bool is_started(const pupnp_cp_dvcmgr *m) {
    return __atomic_load_n(&m->started, __ATOMIC_ACQUIRE) != 0;
}

void set_started(pupnp_cp_dvcmgr *m, bool flag) {
    // The release store pairs with the acquire load in is_started: a thread that sees the new flag
    // also sees what was written before it, such as the expiry task's id.
    __atomic_store_n(&m->started, static_cast<uint8_t>(flag ? 1 : 0), __ATOMIC_RELEASE);
}

pupnp *handle_of(const pupnp_cp_dvcmgr *m) {
    return m->state->handle;
}

pupnp_cp_dvcmgr_device *device_at(const pu_array *list, uint32_t i) {
    return static_cast<pupnp_cp_dvcmgr_device *>(pu_array_get_pos(list, i));
}

// Returns the count when nothing matches, so callers test the result against the count. The index
// holds only as long as the mutex does.
uint32_t find_udn(const pu_array *list, const char *udn) {
    uint32_t n = pu_array_count(list);
    for (uint32_t i = 0; i < n; ++i) {
        if (pu_str_diff(device_at(list, i)->udn, udn) == 0) return i;
    }
    return n;
}

// Used by the fetch side, whose context knows the location but not the UDN.
uint32_t find_location(const pu_array *list, const char *location) {
    uint32_t n = pu_array_count(list);
    for (uint32_t i = 0; i < n; ++i) {
        if (pu_str_diff(device_at(list, i)->location, location) == 0) return i;
    }
    return n;
}

bool is_ipv6(const pu_ip *ip) {
    // Starting from OTHER means that an address whose family is not filled in counts as neither
    // IPv4 nor IPv6.
    int family = PU_IP_FAMILY_OTHER;
    pu_ip_get2(ip, &family, nullptr, nullptr, nullptr);
    return family == PU_IP_FAMILY_IPV6;
}

bool is_ipv4(const pu_ip *ip) {
    int family = PU_IP_FAMILY_OTHER;
    pu_ip_get2(ip, &family, nullptr, nullptr, nullptr);
    return family == PU_IP_FAMILY_IPV4;
}

// Frees the record at i and removes it.
void drop_at(pu_array *list, uint32_t i) {
    pupnp_cp_dvcmgr_device_free(device_at(list, i));
    pu_array_remove(list, i);
}

// Moves the record at i to the end of out (the record's texts go with it). When out cannot
// grow the record is freed instead, so the device still leaves the list; its leave is then
// not told.
void move_at(pu_array *list, uint32_t i, pu_array *out) {
    if (!pu_array_catn(out, device_at(list, i), 1)) {
        drop_at(list, i);
        return;
    }
    // Only the slot goes. The texts are not freed here, since the copy in out now points to them.
    pu_array_remove(list, i);
}

void free_devices(pu_array *list) {
    for (uint32_t i = 0; i < pu_array_count(list); ++i)
        pupnp_cp_dvcmgr_device_free(device_at(list, i));
    pu_array_free(list);
}

// A copy of a handler list taken under the mutex, so that handlers run without it; out is
// initialised by the caller.
bool copy_handlers(pupnp_cp_dvcmgr *m, const pu_ptr_array *pairs, pu_ptr_array *out) {
    lock guard(&m->mutex);
    // Handlers run from this copy, so one that is removed on another thread during a round can
    // still be called once more in that round.
    return pu_array_cat(out, pairs);
}

// Tells the leave handlers of every device in the list (last first) and frees the list.
void leave_all(pupnp_cp_dvcmgr *m, pu_array *gone) {
    // Callers come here after closing their lock scope, as the handler list is copied under the
    // mutex. With nothing gone, no copy is made.
    if (pu_array_count(gone) > 0) {
        pu_ptr_array pairs;
        pu_ptr_array_init(&pairs);
        if (copy_handlers(m, &m->leave_handlers, &pairs)) {
            // Walking backwards undoes the order of callers that collect from the end. If the
            // expiry task moves out positions 4 and then 2, the handlers hear of 2 first and then
            // 4. Records collected front to back, as in clear_device, are told last joined first.
            for (uint32_t d = pu_array_count(gone); d-- > 0;) {
                for (uint32_t i = 0; i < pupnp_cp::pair_count(&pairs); ++i) {
                    fn_cast<pupnp_cp_dvcmgr_leave_handler>(pupnp_cp::pair_function(&pairs, i))(
                        m, device_at(gone, d), pupnp_cp::pair_argument(&pairs, i));
                }
            }
        }
        pu_array_free(&pairs);
    }
    // Runs even if the handler copy failed: the devices are then freed without being told. Leave
    // handlers must not keep the device pointer, since its texts end here.
    free_devices(gone);
}

void device_list_init(pu_array *list) {
    pu_array_init(list, sizeof(pupnp_cp_dvcmgr_device));
}

// The first target decides: "ssdp:all" takes every device type, any other target its own type
// in an equal or higher version.
bool type_matches(const pupnp_cp_dvcmgr *m, const char *type) {
    // The targets are tried in turn and one match is enough. With no target set nothing matches,
    // so no device is recorded.
    uint32_t n = pu_array_count(&m->target_types.list);
    for (uint32_t i = 0; i < n; ++i) {
        const char *target = pu_str_array_get_pos(&m->target_types, i);
        if (target == nullptr) continue;
        if (pu_str_diff(target, PUPNP_SSDP_ST_ALL) == 0) {
            // A type that is not a device URN, such as "upnp:rootdevice", is not taken by
            // "ssdp:all", and the search goes on with the next target.
            if (pupnp_urn_is_device(type)) return true;
        } else if (pupnp_urn_version_ge(type, target)) {
            return true;
        }
    }
    return false;
}

// The UDN of a USN, into the manager's scratch buffer; the caller holds the mutex.
const char *udn_of(pupnp_cp_dvcmgr *m, const char *usn) {
    // For "uuid:1234::urn:schemas-upnp-org:device:MediaServer:1" the "::" is at 9, which leaves
    // "uuid:1234".
    size_t length = pu_str_find(usn, "::");
    // Without "::" the whole USN is the UDN; the length is cut to the text so that the copy cannot
    // run past its end.
    if (length > pu_str_len(usn)) length = pu_str_len(usn);
    if (!pu_uchar_array_copyn0(&m->udn, usn, static_cast<uint32_t>(length))) return nullptr;
    // The result points into the shared buffer and is overwritten by the next call, so it must be
    // used or copied before the mutex is released.
    return pu_uchar_array_str(&m->udn);
}

// The location's host is the sender's numeric address.
bool location_from_sender(const char *location, const pu_ip *sender) {
    pu_uri uri;
    pu_uri_init(&uri);
    bool ok = pu_uri_parse(&uri, location);
    const char *scheme = ok ? pu_uri_get_protocol(&uri) : nullptr;
    const char *host = ok ? pu_uri_get_host(&uri) : nullptr;
    pu_ip ip;
    pu_ip_init(&ip);
    // The tests run left to right, so a location that failed to parse, leaving both texts null, is
    // refused before pu_ip_set sees the host. An https location is refused as well.
    ok = scheme != nullptr && pu_str_case_diff(scheme, "http") == 0 && host != nullptr &&
         pu_ip_set(&ip, host, 0) && pu_ip_addr_equal(&ip, sender);
    pu_uri_free(&uri);
    return ok;
}

bool same_sender(const pupnp_cp_dvcmgr_device *device, const pu_ip *sender) {
    return pu_ip_addr_equal(&device->sender, sender);
}

bool make_device(pupnp_cp_dvcmgr_device *device, const pu_ip *sender, const char *location,
                 const char *udn, const char *type, int64_t expiry) {
    // Zeroed first so that, if one of the clones fails, the free below meets null for the texts
    // not yet made. What the struct held before is overwritten, not freed.
    pu_byte_zero(device, sizeof(*device));
    pu_ip_copy(&device->sender, sender);
    device->expiry = expiry;
    if (pu_str_clone(location, &device->location) && pu_str_clone(udn, &device->udn) &&
        pu_str_clone(type, &device->device_type)) {
        return true;
    }
    pupnp_cp_dvcmgr_device_free(device);
    return false;
}

int64_t expiry_after(uint32_t max_age) {
    // Monotonic seconds, so setting the wall clock does not expire devices. At second 5000 a
    // max-age of 1800 gives 6800.
    return pu_time_monotonic_sec(nullptr) + max_age;
}

void drop_pending_location(pupnp_cp_dvcmgr *m, const char *location) {
    lock guard(&m->mutex);
    uint32_t i = find_location(&m->pending, location);
    // The record may already be gone, through a byebye or a clear while the fetch was running;
    // then there is nothing to do.
    if (i < pu_array_count(&m->pending)) drop_at(&m->pending, i);
}

void context_free(request_context *c) {
    if (c == nullptr) return;
    pu_alloc_free(c->location);
    pu_str_array_free(&c->headers);
    pu_alloc_free(c);
}

// Declared ahead because the calls form a ring: a failed response schedules a retry, the retry
// issues a request, and the request names this function as its completion.
void description_response(const pupnp_http_client_response_info *info, void *argument);

bool issue(request_context *c) {
    // The request id is not kept, so a running fetch is not cancelled when its device leaves. Its
    // response finds no pending record and is ignored.
    int32_t id = 0;
    return pupnp_http_get(handle_of(c->manager), c->location, &c->headers, c->timeout,
                          description_response, c, &id);
}

// The wait before a retry is a scheduled task, never a sleep of the task thread.
void retry_task(int64_t, int64_t *, void *argument) {
    auto *c = static_cast<request_context *>(argument);
    // The started flag is checked again because the manager may have been stopped during the wait.
    c->issued = is_started(c->manager) && issue(c);
    // Without a new request no completion will come to take the pending record out, so it is
    // dropped here. Left in place, it would block later announcements of the same UDN.
    if (!c->issued) drop_pending_location(c->manager, c->location);
}

// A retry that did not hand the context on (failed, or dropped by a stop) frees it.
void retry_release(void *argument) {
    auto *c = static_cast<request_context *>(argument);
    if (!c->issued) context_free(c);
}

bool schedule_retry(request_context *c) {
    pu_scheduled_task task;
    // On failure the context stays with the caller, which then drops the pending record and frees
    // the context.
    if (!pu_scheduled_task_init(&task, retry_task, c, retry_release)) return false;
    pu_scheduled_task_set_time(&task,
                               pu_time_monotonic_sec(nullptr) + PUPNP_CP_DVCMGR_RETRY_WAIT_SEC);
    // Reset before registering, because a second retry reuses a context whose flag is still true
    // from the first. retry_release would then take it as handed on and leave it unfreed.
    c->issued = false;
    return pupnp_schedtaskmgr_register_scheduled_task(
        pupnp_taskmgr_get_schedtaskmgr(&c->manager->state->taskmgr), &task, nullptr);
}

// A complete response to a description fetch: the pending device joins or is dropped.
void take_response(pupnp_cp_dvcmgr *m, const char *location,
                   const pupnp_http_client_response_info *info) {
    pupnp_cp_dvcmgr_device device;
    pupnp_cp_dvcmgr_dvcdsc_response_hook hook = nullptr;
    void *hook_argument = nullptr;
    {
        lock guard(&m->mutex);
        uint32_t i = find_location(&m->pending, location);
        // The device said byebye or the list was cleared while the fetch ran, so the response is
        // no longer wanted.
        if (i >= pu_array_count(&m->pending)) return;
        // The plain struct copy takes over the texts. From here until the append to devices this
        // function owns them and must free them on each way out.
        device = *device_at(&m->pending, i);
        pu_array_remove(&m->pending, i);
        // The hook and its argument are read together under the mutex so that they belong to the
        // same set call; the hook itself runs after the lock is released.
        hook = m->dvcdsc_response_hook;
        hook_argument = m->dvcdsc_response_hook_argument;
    }
    // The hook comes first, so it sees responses with an error status too. If it returns false the
    // device is dropped whatever the status.
    bool join = (hook == nullptr || hook(m, info, hook_argument)) && info->status != nullptr &&
                pu_http_status_is_successful(info->status);
    // A body of exactly the maximum size is still accepted.
    if (join && info->body_length > PUPNP_CP_DVCMGR_MAX_DESCRIPTION_SIZE) {
        pu_log_wv(kTag, "description too big: %s", location);
        join = false;
    }
    // Only borrows: the location belongs to the device, the body and headers to the response, so
    // handlers must copy what they want to keep.
    pupnp_cp_dvcmgr_dvcdsc description = {device.location, info->body, info->body_length,
                                          info->headers};
    pu_ptr_array pairs;
    pu_ptr_array_init(&pairs);
    if (join) join = copy_handlers(m, &m->allow_join_handlers, &pairs);
    // The first handler that returns false ends the loop, and the later ones are not asked. With
    // no handlers the device may join.
    for (uint32_t i = 0; join && i < pupnp_cp::pair_count(&pairs); ++i) {
        join = fn_cast<pupnp_cp_dvcmgr_allow_join_handler>(pupnp_cp::pair_function(&pairs, i))(
            m, &device, &description, pupnp_cp::pair_argument(&pairs, i));
    }
    // Emptied for reuse, as copy_handlers appends: without this the allow-join functions would
    // still be in the list and be called as join handlers.
    pu_array_truncate(&pairs);
    pupnp_cp_dvcmgr_device copy;
    // The copy is made before the device enters the list, so a failure here can still refuse the
    // device as a whole.
    if (!join || !pupnp_cp_dvcmgr_device_copy(&copy, &device)) {
        pupnp_cp_dvcmgr_device_free(&device);
        pu_array_free(&pairs);
        return;
    }
    {
        lock guard(&m->mutex);
        // Once appended, the texts belong to the list and the local struct must not be freed any
        // more.
        if (!pu_array_catn(&m->devices, &device, 1)) {
            pupnp_cp_dvcmgr_device_free(&device);
            pupnp_cp_dvcmgr_device_free(&copy);
            pu_array_free(&pairs);
            return;
        }
    }
    // The joined record may leave on another thread meanwhile; the handlers see the copy.
    description.location = copy.location;
    // If the handlers cannot be copied the device stays joined, but its join is not told.
    if (copy_handlers(m, &m->join_handlers, &pairs)) {
        for (uint32_t i = 0; i < pupnp_cp::pair_count(&pairs); ++i) {
            fn_cast<pupnp_cp_dvcmgr_join_handler>(pupnp_cp::pair_function(&pairs, i))(
                m, &copy, &description, pupnp_cp::pair_argument(&pairs, i));
        }
    }
    pu_array_free(&pairs);
    pupnp_cp_dvcmgr_device_free(&copy);
}

void description_response(const pupnp_http_client_response_info *info, void *argument) {
    auto *c = static_cast<request_context *>(argument);
    pupnp_cp_dvcmgr *m = c->manager;
    switch (info->result) {
        case PUPNP_HTTP_CLIENT_RESULT_OK:
            // OK means that a response arrived, not that it was a success; the status is checked
            // inside.
            take_response(m, c->location, info);
            break;
        case PUPNP_HTTP_CLIENT_RESULT_FAILED:
        case PUPNP_HTTP_CLIENT_RESULT_CONNECT_TIMED_OUT:
        case PUPNP_HTTP_CLIENT_RESULT_READ_TIMED_OUT:
            // Failures before any response, and time-outs, are tried again.
            if ((info->status == nullptr || info->status[0] == '\0') &&
                c->attempts < PUPNP_CP_DVCMGR_REQUEST_ATTEMPTS) {
                // The first fetch counts as 1, so the limit is the total number of fetches. With a
                // limit of 3, failures at 1 and 2 lead to a retry and the failure at 3 drops the
                // device.
                ++c->attempts;
                if (schedule_retry(c)) return;  // the retry task owns the context now
            }
            drop_pending_location(m, c->location);
            break;
        // Other results are final: the device is dropped without a retry and can be recorded again
        // by its next announcement.
        default:
            drop_pending_location(m, c->location);
            break;
    }
    context_free(c);
}

// Announcements and search answers (task thread).
pu_bool announcement_handler(const pupnp_ssdp_message *message, void *argument) {
    auto *m = static_cast<pupnp_cp_dvcmgr *>(argument);
    if (!is_started(m)) return true;
    const char *type = pu_http_header_get_value2(message->headers, pu_http_header_nt());
    // Announcements carry their type in NT, search answers in ST, which lets one handler serve
    // both.
    if (type == nullptr) type = pu_http_header_get_value2(message->headers, pu_http_header_st());
    if (type == nullptr) return true;
    const char *usn = pu_http_header_get_value2(message->headers, pu_http_header_usn());
    const char *location = pu_http_header_get_value2(message->headers, pu_http_header_location());
    uint32_t max_age = 0;
    bool have_max_age = pu_http_header_get_max_age(
        pu_http_header_get_value2(message->headers, pu_http_header_cache_control()), &max_age);
    // Devices to be told as gone are gathered here under the mutex and passed to leave_all once it
    // is released.
    pu_array gone;
    device_list_init(&gone);
    bool fetch = false;
    pupnp_cp_dvcmgr_request_dvcdsc_hook hook = nullptr;
    void *hook_argument = nullptr;
    {
        lock guard(&m->mutex);
        // Read in this lock scope and used after it, so the hook runs without the mutex.
        hook = m->request_dvcdsc_hook;
        hook_argument = m->request_dvcdsc_hook_argument;
        if (!type_matches(m, type) || usn == nullptr) return true;
        const char *udn = udn_of(m, usn);
        if (udn == nullptr) return true;
        uint32_t joined = find_udn(&m->devices, udn);
        uint32_t pending = find_udn(&m->pending, udn);
        bool is_joined = joined < pu_array_count(&m->devices);
        bool is_pending = pending < pu_array_count(&m->pending);
        // True when either record of this UDN was heard over IPv6. An IPv6 message for a device
        // known over IPv4 changes no record, since the sender differs.
        bool over_ipv6 = (is_joined && is_ipv6(&device_at(&m->devices, joined)->sender)) ||
                         (is_pending && is_ipv6(&device_at(&m->pending, pending)->sender));
        if (is_ipv4(&message->sender) && over_ipv6) {
            // Heard over IPv4 now: the IPv6 records go and the device is fetched again.
            if (is_pending && is_ipv6(&device_at(&m->pending, pending)->sender)) {
                // A pending device was never announced to the join handlers, so it is dropped
                // silently. The joined one below goes through gone, so that its leave is told.
                drop_at(&m->pending, pending);
                is_pending = false;
            }
            if (is_joined && is_ipv6(&device_at(&m->devices, joined)->sender)) {
                move_at(&m->devices, joined, &gone);
                // With both flags cleared the code below treats the device as new and can record
                // it from this same message.
                is_joined = false;
            }
        }
        if (is_joined) {
            pupnp_cp_dvcmgr_device *device = device_at(&m->devices, joined);
            // Only the address that the device was learned from may extend its life. The same UDN
            // from another address changes nothing here, and neither does a message without
            // max-age.
            if (have_max_age && same_sender(device, &message->sender)) {
                device->expiry = expiry_after(max_age);
            }
        } else if (!is_pending && !is_joined && location != nullptr && have_max_age &&
                   location_from_sender(location, &message->sender) &&
                   pu_array_count(&m->pending) < PUPNP_CP_DVCMGR_MAX_PENDING) {
            // A new device needs a location on the sender's own address, a max-age and room among
            // the pending. The bound keeps a flood of announcements from starting fetches without
            // limit.
            pupnp_cp_dvcmgr_device device;
            if (make_device(&device, &message->sender, location, udn, type,
                            expiry_after(max_age))) {
                // Recorded before the fetch starts, because the completion looks for the pending
                // record and ignores the response if there is none.
                fetch = pu_array_catn(&m->pending, &device, 1);
                if (!fetch) pupnp_cp_dvcmgr_device_free(&device);
            }
        }
    }
    leave_all(m, &gone);
    if (!fetch) return true;
    // A hook replaces the built-in fetch. The pending record is found by location, so a hook that
    // fetches through the manager must pass the announced location. A result of 0 means that
    // nothing was started.
    int started = hook != nullptr ? hook(m, message, hook_argument)
                                  : pupnp_cp_dvcmgr_request_dvcdsc(
                                        m, location, nullptr, PUPNP_CP_DVCMGR_REQUEST_TIMEOUT_MSEC);
    // From here the fetch's completion takes care of the pending record.
    if (started != 0) return true;
    lock guard(&m->mutex);
    // The mutex was open in between, so the scratch buffer may hold another UDN and positions may
    // have moved; both are worked out again.
    const char *udn = udn_of(m, usn);
    uint32_t i = udn == nullptr ? pu_array_count(&m->pending) : find_udn(&m->pending, udn);
    if (i < pu_array_count(&m->pending)) drop_at(&m->pending, i);
    return true;
}

void byebye_handler(const pupnp_ssdp_message *message, void *argument) {
    auto *m = static_cast<pupnp_cp_dvcmgr *>(argument);
    if (!is_started(m)) return;
    const char *type = pu_http_header_get_value2(message->headers, pu_http_header_nt());
    const char *usn = pu_http_header_get_value2(message->headers, pu_http_header_usn());
    if (type == nullptr || usn == nullptr) return;
    pu_array gone;
    device_list_init(&gone);
    {
        lock guard(&m->mutex);
        if (!type_matches(m, type)) return;
        const char *udn = udn_of(m, usn);
        if (udn == nullptr) return;
        uint32_t i = find_udn(&m->pending, udn);
        // A byebye counts only from the address that the device was learned from, so another host
        // cannot sign it off.
        if (i < pu_array_count(&m->pending) &&
            same_sender(device_at(&m->pending, i), &message->sender)) {
            drop_at(&m->pending, i);
        }
        // Looked up in both lists because the device may still be pending or have joined already.
        // The fetch of a dropped pending record goes on, but its response is ignored.
        i = find_udn(&m->devices, udn);
        if (i < pu_array_count(&m->devices) &&
            same_sender(device_at(&m->devices, i), &message->sender)) {
            move_at(&m->devices, i, &gone);
        }
    }
    leave_all(m, &gone);
}

void expiry_task(int64_t now, int64_t *next, void *argument) {
    auto *m = static_cast<pupnp_cp_dvcmgr *>(argument);
    pu_array gone;
    device_list_init(&gone);
    {
        lock guard(&m->mutex);
        // Runs from the end because a removal shifts only the records behind it, which have been
        // checked already. Pending records are not looked at; they go when their fetch ends.
        for (uint32_t i = pu_array_count(&m->devices); i-- > 0;) {
            // A device whose expiry is exactly now stays until the next run: with 6800 it leaves
            // at 6801 at the earliest.
            if (device_at(&m->devices, i)->expiry < now) move_at(&m->devices, i, &gone);
        }
    }
    leave_all(m, &gone);
    *next = now + PUPNP_CP_DVCMGR_EXPIRY_PERIOD_SEC;
}

void netif_change_handler(void *argument) {
    auto *m = static_cast<pupnp_cp_dvcmgr *>(argument);
    if (!is_started(m)) return;
    // Devices learned over the former interfaces may be out of reach, so they are told as left
    // before the search finds those that answer now.
    pupnp_cp_dvcmgr_clear_device(m);
    pupnp_cp_dvcmgr_search(m);
}

// Also called by a failed init, when only some of the handlers may have been set.
void remove_ssdp_handlers(pupnp *handle, pupnp_cp_dvcmgr *m) {
    pupnp_remove_ssdp_alive_handler2(handle, announcement_handler, m);
    pupnp_remove_ssdp_response_handler2(handle, announcement_handler, m);
    pupnp_remove_ssdp_byebye_handler2(handle, byebye_handler, m);
    pupnp_remove_netif_change_handler2(handle, netif_change_handler, m);
}

// Leaves the mutex and the user agent to pupnp_cp_dvcmgr_free, since a failed init has neither.
void free_lists(pupnp_cp_dvcmgr *m) {
    pu_str_array_free(&m->target_types);
    free_devices(&m->devices);
    free_devices(&m->pending);
    pu_array_free(&m->allow_join_handlers);
    pu_array_free(&m->join_handlers);
    pu_array_free(&m->leave_handlers);
    pu_array_free(&m->udn);
    pu_str_array_free(&m->search_headers);
}

using visit_filter = bool (*)(const pupnp_cp_dvcmgr_device *device, const char *key);

pu_bool visit(pupnp_cp_dvcmgr *m, const char *key, visit_filter filter,
              pupnp_cp_dvcmgr_visitor visitor, void *argument) {
    if (m == nullptr || visitor == nullptr) return false;
    // The visitor runs with the mutex held, so the device cannot leave during the call. It should
    // be quick, since announcements wait meanwhile, and must not keep the pointer afterwards.
    lock guard(&m->mutex);
    for (uint32_t i = 0; i < pu_array_count(&m->devices); ++i) {
        const pupnp_cp_dvcmgr_device *device = device_at(&m->devices, i);
        if (filter != nullptr && !filter(device, key)) continue;
        // A visitor that returns false ends the walk early. The result is still true, as it is
        // when no device matched.
        if (!visitor(device, argument)) break;
    }
    return true;
}

bool of_type(const pupnp_cp_dvcmgr_device *device, const char *type) {
    // Takes equal or higher versions: asking for version 1 also finds a version 2 device, but not
    // the other way round.
    return pupnp_urn_version_ge(device->device_type, type);
}

bool of_udn(const pupnp_cp_dvcmgr_device *device, const char *udn) {
    return pu_str_diff(device->udn, udn) == 0;
}

}  // namespace

pu_bool pupnp_cp_dvcmgr_device_copy(pupnp_cp_dvcmgr_device *destination,
                                    const pupnp_cp_dvcmgr_device *source) {
    if (destination == nullptr || source == nullptr) return false;
    // make_device overwrites the destination, so a record already held there must be freed first.
    // On failure its texts are null.
    if (!make_device(destination, &source->sender, source->location, source->udn,
                     source->device_type, source->expiry)) {
        return false;
    }
    // Only the pointer is copied, so both records share the same user data.
    destination->user_data = source->user_data;
    return true;
}

void pupnp_cp_dvcmgr_device_free(pupnp_cp_dvcmgr_device *device) {
    if (device == nullptr) return;
    pu_alloc_free(device->location);
    pu_alloc_free(device->udn);
    pu_alloc_free(device->device_type);
    // Cleared so that a second free does nothing. The struct itself and its user data stay with
    // the owner.
    device->location = device->udn = device->device_type = nullptr;
}

pu_bool pupnp_cp_dvcmgr_init(pupnp_cp_dvcmgr *manager, pupnp *handle) {
    pupnp_cp_dvcmgr *m = manager;
    pupnp_impl *state = pupnp_get_impl(handle);
    if (m == nullptr || state == nullptr) return false;
    pu_byte_zero(m, sizeof(*m));
    m->state = state;
    m->search_mx = PUPNP_CP_DVCMGR_DEFAULT_MX;
    pu_str_array_init(&m->target_types);
    device_list_init(&m->devices);
    device_list_init(&m->pending);
    pu_ptr_array_init(&m->allow_join_handlers);
    pu_ptr_array_init(&m->join_handlers);
    pu_ptr_array_init(&m->leave_handlers);
    pu_uchar_array_init(&m->udn);
    pu_str_array_init(&m->search_headers);
    // The chain stops at the first step that fails, and the common cleanup below undoes whatever
    // was done.
    bool ok = pu_scheduled_task_init(&m->expiry_task, expiry_task, m, nullptr) &&
              pupnp_set_ssdp_alive_handler(handle, announcement_handler, m) &&
              pupnp_set_ssdp_response_handler(handle, announcement_handler, m) &&
              pupnp_set_ssdp_byebye_handler(handle, byebye_handler, m) &&
              pupnp_set_netif_change_handler(handle, netif_change_handler, m);
    if (ok && pu_mutex_create(&m->mutex)) return true;
    remove_ssdp_handlers(handle, m);
    free_lists(m);
    return false;
}

void pupnp_cp_dvcmgr_free(pupnp_cp_dvcmgr *manager) {
    pupnp_cp_dvcmgr *m = manager;
    // A null state marks a manager that was freed already, so a second free returns here.
    if (m == nullptr || m->state == nullptr) return;
    pupnp *handle = handle_of(m);
    // Taken off first, so that no new message brings in a device while the rest is torn down.
    remove_ssdp_handlers(handle, m);
    // 0 means that no expiry task is registered, as before start or after stop.
    if (m->expiry_task_id != 0) {
        pupnp_schedtaskmgr_remove_scheduled_task(pupnp_taskmgr_get_schedtaskmgr(&m->state->taskmgr),
                                                 m->expiry_task_id);
        m->expiry_task_id = 0;
    }
    pu_scheduled_task_free(&m->expiry_task);
    set_started(m, false);
    // Must come before free_lists, because the devices' leaves are told from the handler list that
    // is freed there.
    pupnp_cp_dvcmgr_clear_device(m);
    free_lists(m);
    pu_alloc_free(m->user_agent);
    m->user_agent = nullptr;
    // Freed after the last step that locks it, which is clear_device.
    pu_mutex_free(&m->mutex);
    m->state = nullptr;
}

pu_bool pupnp_cp_dvcmgr_start(pupnp_cp_dvcmgr *manager) {
    pupnp_cp_dvcmgr *m = manager;
    if (m == nullptr || m->state == nullptr || is_started(m)) return false;
    // The order over the whole life is pupnp_start, this start, pupnp_stop, then the manager's
    // stop; both functions refuse to run out of turn.
    if (!pupnp_is_running(handle_of(m))) {
        pu_log_e(kTag, "call pupnp_cp_dvcmgr_start() after pupnp_start()");
        return false;
    }
    uint32_t id = 0;
    if (!pupnp_schedtaskmgr_register_scheduled_task(
            pupnp_taskmgr_get_schedtaskmgr(&m->state->taskmgr), &m->expiry_task, &id)) {
        return false;
    }
    m->expiry_task_id = id;
    // Set before the search, since the announcement handler ignores answers while the flag is off.
    set_started(m, true);
    // The result is not checked: a failed search does not undo the start, and devices can still be
    // learned from their own announcements.
    pupnp_cp_dvcmgr_search(m);
    return true;
}

pu_bool pupnp_cp_dvcmgr_stop(pupnp_cp_dvcmgr *manager) {
    pupnp_cp_dvcmgr *m = manager;
    if (m == nullptr || m->state == nullptr || !is_started(m)) return false;
    if (pupnp_is_running(handle_of(m))) {
        pu_log_e(kTag, "call pupnp_cp_dvcmgr_stop() after pupnp_stop()");
        return false;
    }
    pupnp_schedtaskmgr_remove_scheduled_task(pupnp_taskmgr_get_schedtaskmgr(&m->state->taskmgr),
                                             m->expiry_task_id);
    m->expiry_task_id = 0;
    // Cleared before the list is emptied, so that messages and retries that check it from now on
    // do not add devices again.
    set_started(m, false);
    // Joined devices are told to the leave handlers here; pending ones go silently.
    pupnp_cp_dvcmgr_clear_device(m);
    return true;
}

pu_bool pupnp_cp_dvcmgr_is_running(pupnp_cp_dvcmgr *manager) {
    return manager != nullptr && is_started(manager);
}

pu_bool pupnp_cp_dvcmgr_set_target_device_type(pupnp_cp_dvcmgr *manager, const char *type) {
    pupnp_cp_dvcmgr *m = manager;
    if (m == nullptr || type == nullptr) return false;
    lock guard(&m->mutex);
    // Setting the same type twice is a success and stores it once, so a single remove is enough to
    // take it out.
    if (pu_str_array_find(&m->target_types, type) < pu_array_count(&m->target_types.list)) {
        return true;
    }
    if (pu_str_diff(type, PUPNP_SSDP_ST_ALL) != 0 && !pupnp_urn_is_device(type)) return false;
    // Sends no search itself. Devices of the new type appear with their next announcement or after
    // a call of pupnp_cp_dvcmgr_search.
    return pu_str_array_cato(&m->target_types, type);
}

pu_bool pupnp_cp_dvcmgr_remove_target_device_type(pupnp_cp_dvcmgr *manager, const char *type) {
    pupnp_cp_dvcmgr *m = manager;
    if (m == nullptr || type == nullptr) return false;
    pu_array gone;
    device_list_init(&gone);
    {
        lock guard(&m->mutex);
        uint32_t at = pu_str_array_find(&m->target_types, type);
        // An absent type counts as removed already, and the devices are left alone.
        if (at >= pu_array_count(&m->target_types.list)) return true;
        pu_str_array_remove(&m->target_types, at);
        for (uint32_t i = pu_array_count(&m->pending); i-- > 0;) {
            // The type's version sets the reach: removing a version 1 target also takes out
            // version 2 devices.
            if (of_type(device_at(&m->pending, i), type)) drop_at(&m->pending, i);
        }
        for (uint32_t i = pu_array_count(&m->devices); i-- > 0;) {
            if (of_type(device_at(&m->devices, i), type)) move_at(&m->devices, i, &gone);
        }
    }
    leave_all(m, &gone);
    return true;
}

pu_bool pupnp_cp_dvcmgr_search(pupnp_cp_dvcmgr *manager) {
    pupnp_cp_dvcmgr *m = manager;
    if (m == nullptr || m->state == nullptr) return false;
    // The searches leave from copies, without the mutex: a search takes the SSDP part's mutex,
    // which the announcement handlers hold when they take this one.
    pu_str_array targets;
    pu_str_array headers;
    pu_str_array_init(&targets);
    pu_str_array_init(&headers);
    uint32_t mx = 0;
    bool ok = false;
    {
        lock guard(&m->mutex);
        // If either copy fails no search is sent at all, rather than one without the chosen
        // headers.
        ok = pu_str_array_copy(&targets, &m->target_types) &&
             pu_str_array_copy(&headers, &m->search_headers);
        mx = m->search_mx;
    }
    for (uint32_t i = 0; ok && i < pu_array_count(&targets.list); ++i) {
        // One search for each target. The result of a single search is not looked at, so true
        // means only that the copies were made.
        pupnp_ssdp_search(handle_of(m), &headers, pu_str_array_get_pos(&targets, i), mx);
    }
    pu_str_array_free(&targets);
    pu_str_array_free(&headers);
    return ok;
}

void pupnp_cp_dvcmgr_set_search_mx(pupnp_cp_dvcmgr *manager, uint32_t mx) {
    if (manager == nullptr) return;
    lock guard(&manager->mutex);
    // Takes effect from the next search.
    manager->search_mx = mx;
}

pu_bool pupnp_cp_dvcmgr_set_search_headers(pupnp_cp_dvcmgr *manager, const pu_str_array *headers) {
    if (manager == nullptr || headers == nullptr) return false;
    lock guard(&manager->mutex);
    pu_str_array copy;
    pu_str_array_init(&copy);
    // Copied aside first, so that a failure leaves the former headers in place.
    if (!pu_str_array_copy(&copy, headers)) {
        pu_str_array_free(&copy);
        return false;
    }
    pu_str_array_free(&manager->search_headers);
    // The struct assignment hands the copy's contents to the manager, so the local must not be
    // freed after it.
    manager->search_headers = copy;
    return true;
}

pu_bool pupnp_cp_dvcmgr_set_user_agent(pupnp_cp_dvcmgr *manager, const char *text) {
    if (manager == nullptr || text == nullptr) return false;
    char *copy = nullptr;
    // Cloned before the lock, so that a failure changes nothing and the mutex is held only for the
    // swap.
    if (!pu_str_clone(text, &copy)) return false;
    lock guard(&manager->mutex);
    pu_alloc_free(manager->user_agent);
    // Read when a fetch is created. Fetches already under way, and their retries, keep the headers
    // they were given.
    manager->user_agent = copy;
    return true;
}

pu_bool pupnp_cp_dvcmgr_set_allow_join_handler(pupnp_cp_dvcmgr *manager,
                                               pupnp_cp_dvcmgr_allow_join_handler handler,
                                               void *argument) {
    if (manager == nullptr) return false;
    lock guard(&manager->mutex);
    // Each allow-join handler must agree before a device joins. It runs without the mutex, after
    // the description has arrived.
    return pupnp_cp::pair_add(&manager->allow_join_handlers, fn_ptr(handler), argument);
}

pu_bool pupnp_cp_dvcmgr_set_join_handler(pupnp_cp_dvcmgr *manager,
                                         pupnp_cp_dvcmgr_join_handler handler, void *argument) {
    if (manager == nullptr) return false;
    lock guard(&manager->mutex);
    // The device passed to the handler is a temporary copy that is freed after the last handler,
    // so what is to be kept must be copied.
    return pupnp_cp::pair_add(&manager->join_handlers, fn_ptr(handler), argument);
}

pu_bool pupnp_cp_dvcmgr_set_leave_handler(pupnp_cp_dvcmgr *manager,
                                          pupnp_cp_dvcmgr_leave_handler handler, void *argument) {
    if (manager == nullptr) return false;
    lock guard(&manager->mutex);
    // Called after the device has left the list, so a lookup by its UDN from the handler no longer
    // finds that record.
    return pupnp_cp::pair_add(&manager->leave_handlers, fn_ptr(handler), argument);
}

pu_bool pupnp_cp_dvcmgr_remove_allow_join_handler(pupnp_cp_dvcmgr *manager,
                                                  pupnp_cp_dvcmgr_allow_join_handler handler) {
    if (manager == nullptr) return false;
    lock guard(&manager->mutex);
    // Goes by the function alone, whatever arguments it was set with; the variants ending in 2
    // take the argument into account too.
    return pupnp_cp::pair_remove_all(&manager->allow_join_handlers, fn_ptr(handler));
}

pu_bool pupnp_cp_dvcmgr_remove_join_handler(pupnp_cp_dvcmgr *manager,
                                            pupnp_cp_dvcmgr_join_handler handler) {
    if (manager == nullptr) return false;
    lock guard(&manager->mutex);
    return pupnp_cp::pair_remove_all(&manager->join_handlers, fn_ptr(handler));
}

pu_bool pupnp_cp_dvcmgr_remove_leave_handler(pupnp_cp_dvcmgr *manager,
                                             pupnp_cp_dvcmgr_leave_handler handler) {
    if (manager == nullptr) return false;
    lock guard(&manager->mutex);
    return pupnp_cp::pair_remove_all(&manager->leave_handlers, fn_ptr(handler));
}

pu_bool pupnp_cp_dvcmgr_remove_allow_join_handler2(pupnp_cp_dvcmgr *manager,
                                                   pupnp_cp_dvcmgr_allow_join_handler handler,
                                                   void *argument) {
    if (manager == nullptr) return false;
    lock guard(&manager->mutex);
    return pupnp_cp::pair_remove(&manager->allow_join_handlers, fn_ptr(handler), argument);
}

pu_bool pupnp_cp_dvcmgr_remove_join_handler2(pupnp_cp_dvcmgr *manager,
                                             pupnp_cp_dvcmgr_join_handler handler, void *argument) {
    if (manager == nullptr) return false;
    lock guard(&manager->mutex);
    return pupnp_cp::pair_remove(&manager->join_handlers, fn_ptr(handler), argument);
}

pu_bool pupnp_cp_dvcmgr_remove_leave_handler2(pupnp_cp_dvcmgr *manager,
                                              pupnp_cp_dvcmgr_leave_handler handler,
                                              void *argument) {
    if (manager == nullptr) return false;
    lock guard(&manager->mutex);
    return pupnp_cp::pair_remove(&manager->leave_handlers, fn_ptr(handler), argument);
}

void pupnp_cp_dvcmgr_set_request_dvcdsc_hook(pupnp_cp_dvcmgr *manager,
                                             pupnp_cp_dvcmgr_request_dvcdsc_hook hook,
                                             void *argument) {
    if (manager == nullptr) return;
    lock guard(&manager->mutex);
    // A null hook brings back the built-in fetch. The hook and its argument change under one lock,
    // so a handler never sees a mixed pair.
    manager->request_dvcdsc_hook = hook;
    manager->request_dvcdsc_hook_argument = argument;
}

void pupnp_cp_dvcmgr_set_dvcdsc_response_hook(pupnp_cp_dvcmgr *manager,
                                              pupnp_cp_dvcmgr_dvcdsc_response_hook hook,
                                              void *argument) {
    if (manager == nullptr) return;
    lock guard(&manager->mutex);
    // The hook can refuse a device by returning false, before the status is checked and the
    // allow-join handlers are asked.
    manager->dvcdsc_response_hook = hook;
    manager->dvcdsc_response_hook_argument = argument;
}

int pupnp_cp_dvcmgr_request_dvcdsc(pupnp_cp_dvcmgr *manager, const char *location,
                                   const pu_str_array *headers, int32_t timeout) {
    pupnp_cp_dvcmgr *m = manager;
    if (m == nullptr || m->state == nullptr || location == nullptr) return 0;
    // Zeroed, so that context_free can be called however far the setup got.
    auto *c = static_cast<request_context *>(pu_alloc_zero(sizeof(request_context)));
    if (c == nullptr) return 0;
    c->manager = m;
    c->attempts = 1;
    c->timeout = timeout;
    pu_str_array_init(&c->headers);
    bool ok = pu_str_clone(location, &c->location) &&
              (headers == nullptr || pu_str_array_copy(&c->headers, headers));
    if (ok) {
        // The lock covers only the reading of the user agent and ends before the request is
        // issued.
        lock guard(&m->mutex);
        if (m->user_agent != nullptr) {
            ok = pu_http_header_set_str(&c->headers, pu_http_header_user_agent(), m->user_agent,
                                        true);
        }
    }
    // If the request was not accepted the context is still ours to free. Once accepted it belongs
    // to the completion and must not be touched here.
    if (!ok || !issue(c)) {
        context_free(c);
        return 0;
    }
    // Says only that the fetch was started. If no pending record has this location, the response
    // will be ignored.
    return 1;
}

pu_bool pupnp_cp_dvcmgr_get_device_count(pupnp_cp_dvcmgr *manager, uint32_t *count) {
    if (manager == nullptr || count == nullptr) return false;
    // Counts joined devices; those whose description is still being fetched are not included.
    lock guard(&manager->mutex);
    *count = pu_array_count(&manager->devices);
    return true;
}

pu_bool pupnp_cp_dvcmgr_get_device_count_by_type(pupnp_cp_dvcmgr *manager, const char *type,
                                                 uint32_t *count) {
    if (manager == nullptr || type == nullptr || count == nullptr) return false;
    lock guard(&manager->mutex);
    uint32_t n = 0;
    for (uint32_t i = 0; i < pu_array_count(&manager->devices); ++i) {
        // Uses the same test as the visit by type, so a higher version counts too.
        n += of_type(device_at(&manager->devices, i), type) ? 1 : 0;
    }
    *count = n;
    return true;
}

pu_bool pupnp_cp_dvcmgr_visit_device(pupnp_cp_dvcmgr *manager, pupnp_cp_dvcmgr_visitor visitor,
                                     void *argument) {
    // Without a filter each joined device is visited, in the order of joining.
    return visit(manager, nullptr, nullptr, visitor, argument);
}

pu_bool pupnp_cp_dvcmgr_visit_device_by_type(pupnp_cp_dvcmgr *manager, const char *type,
                                             pupnp_cp_dvcmgr_visitor visitor, void *argument) {
    return type != nullptr && visit(manager, type, of_type, visitor, argument);
}

pu_bool pupnp_cp_dvcmgr_visit_device_by_udn(pupnp_cp_dvcmgr *manager, const char *udn,
                                            pupnp_cp_dvcmgr_visitor visitor, void *argument) {
    return udn != nullptr && visit(manager, udn, of_udn, visitor, argument);
}

pu_bool pupnp_cp_dvcmgr_remove_device(pupnp_cp_dvcmgr *manager, const char *udn) {
    pupnp_cp_dvcmgr *m = manager;
    if (m == nullptr || udn == nullptr) return false;
    pu_array gone;
    device_list_init(&gone);
    {
        lock guard(&m->mutex);
        uint32_t i = find_udn(&m->devices, udn);
        // Only a joined device is removed. One that is pending can still join when its fetch ends,
        // and an unknown UDN also gives true.
        if (i < pu_array_count(&m->devices)) move_at(&m->devices, i, &gone);
    }
    leave_all(m, &gone);
    return true;
}

pu_bool pupnp_cp_dvcmgr_clear_device(pupnp_cp_dvcmgr *manager) {
    pupnp_cp_dvcmgr *m = manager;
    if (m == nullptr) return false;
    pu_array gone;
    device_list_init(&gone);
    {
        lock guard(&m->mutex);
        // With the pending records gone, responses to fetches still running find no match and are
        // ignored.
        for (uint32_t i = pu_array_count(&m->pending); i-- > 0;) drop_at(&m->pending, i);
        for (uint32_t i = 0; i < pu_array_count(&m->devices); ++i) {
            // When gone cannot grow, the device is freed at once and its leave is not told.
            if (!pu_array_catn(&gone, device_at(&m->devices, i), 1)) {
                pupnp_cp_dvcmgr_device_free(device_at(&m->devices, i));
            }
        }
        // Only forgets the slots: the texts have passed to gone or were freed above, so freeing
        // them here would be a second time.
        pu_array_truncate(&m->devices);
    }
    leave_all(m, &gone);
    return true;
}
