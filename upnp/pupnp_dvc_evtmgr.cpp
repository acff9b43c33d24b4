// GENA eventing on the device side (see the header).
//
// Times are seconds of the monotonic clock, the clock of the stack's scheduled tasks, so that
// the expiry of a subscription and the notification task's "now" compare directly, and a step
// of the wall clock neither keeps subscriptions alive for ever nor ends them all at once.
//
// The initial event is not sent from the SUBSCRIBE handler: it would travel on a connection of
// its own and could reach the subscriber before the answer that tells it the SID, and
// subscribers drop events of SIDs they do not know yet. The notification task sends it once
// the answer has had a moment's start; change events skip a subscriber until then, since its
// initial event carries the latest values anyway.
//
// Each NOTIFY carries a small record (manager and SID) to its completion, where the outcome
// is counted against the subscription still holding that SID; a subscription that was dropped
// meanwhile is simply not found. The completion always runs on the task thread, after the
// turn that issued the request, and at the latest when the stack stops (as a cancellation,
// which is not counted), while the manager still exists: managers are freed only with a
// stopped stack.
#include "upnp/pupnp_dvc_evtmgr.h"

#include <string.h>

#include <mutex>

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_http_server.h"
#include "upnp/pupnp_svcmgr.h"
#include "upnp/pupnp_taskmgr.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_server.h"
#include "util/http/pu_uri.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_random.h"
#include "util/pu_str.h"
#include "util/pu_time.h"
#include "util/pu_uuid.h"

namespace {

constexpr const char *kTag = "pupnp_dvc_evtmgr";

// Holds the manager's mutex for one scope, so that early returns release it too. send_event runs
// under its caller's lock and can reach count_delivery, which locks again on the same thread, so
// the mutex has to admit nested locking by its holder.
class manager_lock {
public:
    explicit manager_lock(pupnp_dvc_evtmgr *m) : m_(m) { pu_mutex_lock(&m_->mutex); }
    ~manager_lock() { pu_mutex_unlock(&m_->mutex); }
    manager_lock(const manager_lock &) = delete;
    manager_lock &operator=(const manager_lock &) = delete;

private:
    pupnp_dvc_evtmgr *m_;
};

// Callers pass the result of a find function straight in. A search without a match yields the
// array's count, and the lookup of that position is expected to give null, which is why they test
// the pointer and not the index.
pupnp_dvc_evtmgr_sub_info *record_at(const pu_array *records, uint32_t i) {
    return static_cast<pupnp_dvc_evtmgr_sub_info *>(pu_array_get_pos(records, i));
}

pupnp_schedtaskmgr *schedtaskmgr_of(pupnp_dvc_evtmgr *m) {
    return pupnp_taskmgr_get_schedtaskmgr(pupnp_get_taskmgr(m->handle));
}

// "uuid:" and a version-4 UUID whose 122 random bits come from the strong source.
bool make_sid(char sid[PUPNP_GENA_SID_SIZE]) {
    uint8_t uuid[PU_UUID_SIZE];
    if (!pu_random_get_strong(uuid, sizeof(uuid))) return false;
    // Byte 6 keeps its low four bits and gets 4 as its high half, the version; byte 8 keeps six
    // bits and gets binary 10 on top, the variant. For example 0xab in byte 6 becomes 0x4b, and
    // 0xff in byte 8 becomes 0xbf.
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);
    size_t n = pu_str_copy(sid, PUPNP_GENA_SID_PREFIX);
    n += pu_uuid_fmt(sid + n, uuid);
    sid[n] = '\0';
    return true;
}

// The event key of a subscription starts at 0, which belongs to its initial event. After the
// largest 32-bit value the count goes on at 1, so that a change event never looks like an initial
// one: 4294967294 is followed by 4294967295, and that by 1.
uint32_t next_seq(uint32_t seq) {
    return seq == UINT32_MAX ? 1 : seq + 1;
}

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
void unmap(pu_ip *ip) {
    int family = 0;
    uint8_t a[16];
    uint32_t len = 0;
    uint16_t port = 0;
    pu_ip_get2(ip, &family, a, &len, &port);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // The first twelve bytes mark a mapped address and the last four are the IPv4 address. A
    // socket serving both families can report an IPv4 peer in this form; without the conversion it
    // would compare unequal to the plain IPv4 host in that peer's own callback URL. The port is
    // kept.
    if (family == PU_IP_FAMILY_IPV6 && len == 16 && memcmp(a, kMapped, sizeof(kMapped)) == 0)
        pu_ip_set2(ip, PU_IP_FAMILY_IPV4, a + 12, port);
}

// The host of a callback URL as an address: http and a numeric host only.
bool callback_host(pu_uri *uri, const char *url, pu_ip *host) {
    pu_ip_init(host);
    // The protocol compares without regard to case. The caller owns uri and may pass the same one
    // again for the next URL, freeing it once at the end; host is meaningful only when the result
    // is true.
    if (!pu_uri_parse(uri, url) || pu_str_case_diff(pu_uri_get_protocol(uri), "http") != 0 ||
        !pu_ip_set(host, pu_uri_get_host(uri), 0))
        return false;
    unmap(host);
    return true;
}

// Every callback URL names the subscriber itself: http and a numeric host that is the
// request's remote address. Events go nowhere else, so a subscription cannot aim the box's
// NOTIFY requests at a third host.
bool callbacks_allowed(const pu_str_array *urls, const pu_ip *subscriber) {
    uint32_t count = pu_array_count(&urls->list);
    // An empty list is refused, since there would be nowhere to send events. One URL that does not
    // match refuses the whole list, even if the others name the subscriber.
    bool ok = count > 0;
    pu_uri uri;
    pu_uri_init(&uri);
    for (uint32_t i = 0; ok && i < count; ++i) {
        pu_ip target;
        ok = callback_host(&uri, pu_str_array_get_pos(urls, i), &target) &&
             pu_ip_addr_equal(&target, subscriber);
    }
    pu_uri_free(&uri);
    return ok;
}

// The subscriptions whose first callback URL names the host; the caller holds the mutex.
uint32_t subscriptions_of(const pu_array *subscriptions, const pu_ip *host) {
    // Looking at the first URL is enough: a record enters the array only after callbacks_allowed
    // found that all its URLs name one and the same host. The count is taken anew each time, so
    // there is no per-host counter to keep in step with removals.
    uint32_t n = 0;
    pu_uri uri;
    pu_uri_init(&uri);
    for (uint32_t i = 0; i < pu_array_count(subscriptions); ++i) {
        const auto *s =
            static_cast<const pupnp_dvc_evtmgr_sub_info *>(pu_array_get_pos(subscriptions, i));
        pu_ip target;
        if (callback_host(&uri, pu_str_array_get_pos(&s->callback_urls, 0), &target) &&
            pu_ip_addr_equal(&target, host))
            ++n;
    }
    pu_uri_free(&uri);
    return n;
}

// What a NOTIFY's completion needs to find its subscription again.
struct delivery {
    pupnp_dvc_evtmgr *manager;
    char sid[PUPNP_GENA_SID_SIZE];
};

// Counts a delivery's outcome against the subscription; the task thread holds the manager.
void count_delivery(pupnp_dvc_evtmgr *m, const char *sid, bool delivered) {
    manager_lock lock(m);
    uint32_t i = pupnp_dvc_evtmgr_sub_info_array_find_sid(&m->subscriptions, sid);
    // The subscription may have ended by expiry, UNSUBSCRIBE, replacement or an interface change
    // since the request was issued; the outcome then counts for nobody.
    pupnp_dvc_evtmgr_sub_info *s = record_at(&m->subscriptions, i);
    if (s == nullptr) return;
    if (delivered) {
        // Only failures in a row count: one delivered event clears the tally, so a subscriber with
        // occasional losses stays.
        s->failures = 0;
        return;
    }
    // The failure that reaches the limit drops the subscription. With a limit of 3, for instance,
    // the first and second failure return here and the third goes on to the removal. The
    // subscriber is not told; a later renewal with this SID is refused.
    if (++s->failures < PUPNP_GENA_MAX_DELIVERY_FAILURES) return;
    pu_log_wv(kTag, "dropping subscription %s: its events cannot be delivered", sid);
    pupnp_dvc_evtmgr_sub_info_array_remove_object(&m->subscriptions, i);
}

// Completion of each NOTIFY that send_event got started, and the place where its delivery record
// is freed, whatever the outcome. An answer outside the successful status range counts as a
// failure just like a request that got no answer.
void notify_completed(const pupnp_http_client_response_info *info, void *argument) {
    auto *d = static_cast<delivery *>(argument);
    if (info->result != PUPNP_HTTP_CLIENT_RESULT_CANCELED) {
        bool delivered = info->result == PUPNP_HTTP_CLIENT_RESULT_OK &&
                         pu_http_status_is_successful(info->status);
        count_delivery(d->manager, d->sid, delivered);
    }
    pu_alloc_free(d);
}

// Sends the event to the subscription's callback URLs in order until one NOTIFY is issued;
// under the manager's mutex.
void send_event(pupnp_dvc_evtmgr *m, pupnp_dvc_evtmgr_sub_info *s, const pu_uchar_array *event) {
    // Later URLs serve only when a request to an earlier one could not be started. Once one is
    // issued its outcome is final for this event: a failure reported to notify_completed raises
    // the failure count but does not bring the next URL into play.
    uint32_t count = pu_array_count(&s->callback_urls.list);
    for (uint32_t i = 0; i < count; ++i) {
        auto *d = static_cast<delivery *>(pu_alloc_zero(sizeof(delivery)));
        if (d == nullptr) break;
        d->manager = m;
        pu_str_copy(d->sid, s->sid);
        // On success the delivery record belongs to notify_completed. On false it still belongs to
        // this loop, which frees it below, so a request that was not started must not call its
        // completion.
        if (pupnp_http_client_dvc_gena_notify_event(
                m->handle, pu_str_array_get_pos(&s->callback_urls, i), s->sid, s->seq, event->data,
                event->used, PUPNP_GENA_NOTIFY_TIMEOUT_MSEC, notify_completed, d, nullptr)) {
            return;
        }
        pu_alloc_free(d);
    }
    // Not one request could be started: a failed delivery as well. The record may go here,
    // so the caller must not use it afterwards.
    char sid[PUPNP_GENA_SID_SIZE];
    // The SID is copied out first, because count_delivery may remove the record that s points to.
    pu_str_copy(sid, s->sid);
    count_delivery(m, sid, false);
}

// The change event of this turn into m->event; false when there is none.
bool build_change_event(pupnp_dvc_evtmgr *m) {
    if (m->mode == PUPNP_DVC_EVTMGR_MODE_STATE_VARIABLES) {
        // An empty queue ends here, before m->event is touched, so an idle turn of the task costs
        // no message building.
        if (pu_param_length(&m->pending) == 0) return false;
        bool ok = pupnp_gena_property_set_start(&m->event);
        uint32_t added = 0;
        for (uint32_t i = 0; ok && i < pu_param_length(&m->pending); ++i) {
            const char *name = pu_param_get_name(&m->pending, static_cast<int32_t>(i));
            const char *value = pu_param_get_value(&m->pending, static_cast<int32_t>(i));
            const char *current = pu_param_get_value_by_name(&m->values, name);
            // Values that equal what subscribers already know are left out. With "5" in values, a
            // pending "5" adds nothing, while a pending "6" is stored in values and added to the
            // event. If no property remains, added stays 0 and no event is sent.
            if (current == nullptr || pu_str_diff(current, value) == 0) continue;
            // The stored value moves on together with the event, so an initial event built later
            // in the same turn already carries it.
            ok = pu_param_set(&m->values, name, value) &&
                 pupnp_gena_add_property(&m->event, name, value);
            ++added;
        }
        // The queue is emptied whether or not the event could be built; a failed build is not
        // tried again on the next turn.
        pu_str_array_truncate(&m->pending);
        return ok && added > 0 && pupnp_gena_property_set_end(&m->event);
    }
    if (m->mode == PUPNP_DVC_EVTMGR_MODE_MESSAGE_BUILDERS && m->changed) {
        // Cleared before the builder runs, so one notification leads to one attempt, also when the
        // builder declines by returning false. The builder is called with the manager's mutex
        // held.
        m->changed = 0;
        return m->change_builder != nullptr && m->change_builder(&m->event, m->change_argument);
    }
    return false;
}

// The initial event into buffer; false when there is none to send.
bool build_initial_event(pupnp_dvc_evtmgr *m, pu_uchar_array *buffer) {
    if (m->mode == PUPNP_DVC_EVTMGR_MODE_STATE_VARIABLES) {
        bool ok = pupnp_gena_property_set_start(buffer);
        // Every known variable goes in, not just those changed lately, since this is the
        // subscriber's starting point. With no variables yet the loop adds nothing and the result
        // is a property set without properties.
        for (uint32_t i = 0; ok && i < pu_param_length(&m->values); ++i) {
            ok = pupnp_gena_add_property(buffer,
                                         pu_param_get_name(&m->values, static_cast<int32_t>(i)),
                                         pu_param_get_value(&m->values, static_cast<int32_t>(i)));
        }
        return ok && pupnp_gena_property_set_end(buffer);
    }
    if (m->mode == PUPNP_DVC_EVTMGR_MODE_MESSAGE_BUILDERS)
        return m->initial_builder != nullptr && m->initial_builder(buffer, m->initial_argument);
    return false;
}

// Sends the initial events that are due; true while some are still waiting for their time.
bool send_initial_events(pupnp_dvc_evtmgr *m) {
    // initial_after is kept in milliseconds, unlike expiry and last_event, which are seconds, so
    // the task's own now cannot be compared with it.
    uint64_t msec = 0;
    pu_time_monotonic_msec(&msec);
    bool waiting = false, built = false, has_event = false;
    // Runs from the end because send_event may remove the record at i. The records below i keep
    // their places, so none is skipped.
    for (uint32_t i = pu_array_count(&m->subscriptions); i-- > 0;) {
        pupnp_dvc_evtmgr_sub_info *s = record_at(&m->subscriptions, i);
        if (s->initial_after == 0) continue;
        if (msec < s->initial_after) {
            waiting = true;
            continue;
        }
        // Cleared before sending and also when there is no event to send, so each subscription
        // gets one attempt at its initial event and takes part in change events from the next turn
        // on.
        s->initial_after = 0;
        // The message is the same for all subscribers, so it is built at most once per turn, and
        // only if one is due. It reuses the buffer of the change event, which is why the task
        // sends its change events before calling here.
        if (!built) {
            has_event = build_initial_event(m, &m->event);
            built = true;
        }
        // s must not be used after this call, which may have removed the record.
        if (has_event) send_event(m, s, &m->event);
    }
    return waiting;
}

// One turn of the scheduled task: it removes expired subscriptions, sends a change event if there
// is one, then sends initial events that are due. Expiry comes first so that nothing is sent to a
// subscriber whose time is over. The mutex is held throughout, so setters and request handlers
// wait until the turn ends.
void notification_task(int64_t now, int64_t *next, void *argument) {
    auto *m = static_cast<pupnp_dvc_evtmgr *>(argument);
    manager_lock lock(m);
    for (uint32_t i = pu_array_count(&m->subscriptions); i-- > 0;) {
        int64_t expiry = record_at(&m->subscriptions, i)->expiry;
        // An expiry of 0 means that the subscription does not run out. Otherwise it ends in the
        // second it names: with an expiry of 6800 it is removed once now is 6800.
        if (expiry != 0 && expiry <= now)
            pupnp_dvc_evtmgr_sub_info_array_remove_object(&m->subscriptions, i);
    }
    // The rate is the pause between change events in seconds, compared strictly: after an event at
    // 100 with a rate of 2, a turn at 102 sends nothing and one at 103 may. While the pause lasts,
    // build_change_event is not called, so queued changes remain and go out together later. The
    // first event does not wait.
    if ((m->last_event == 0 || now > m->last_event + m->rate) && build_change_event(m)) {
        for (uint32_t i = pu_array_count(&m->subscriptions); i-- > 0;) {
            pupnp_dvc_evtmgr_sub_info *s = record_at(&m->subscriptions, i);
            // A subscriber still waiting for its initial event gets the values with it.
            if (s->initial_after != 0) continue;
            // Advanced for each event meant for this subscriber, before sending and regardless of
            // success, so a lost event shows to the subscriber as a gap. The first change event
            // carries 1, as 0 went with the initial event.
            s->seq = next_seq(s->seq);
            send_event(m, s, &m->event);
        }
        // Also set when no subscriber was there to receive the event.
        m->last_event = now;
    }
    // While an initial event waits, every turn looks again.
    *next = send_initial_events(m) ? 0 : now + PUPNP_GENA_NOTIFY_PERIOD;
}

// Status texts for the HTTP server.
pu_bool refuse(const char **status, const char *code) {
    if (status != nullptr) *status = code;
    return false;
}

const char *server_value(pupnp_http_server *connection) {
    const char *v = pupnp_get_server_header_value(connection->http->state->handle);
    return v != nullptr ? v : "";
}

bool write_ok(pupnp_http_server *connection, const pu_str_array *headers) {
    pu_http_server *s = &connection->server;
    return pu_http_server_write_status_line(s, pu_http_status_ok(), nullptr) &&
           pu_http_server_write_header(s, headers) && pu_http_server_flush_output(s);
}

// The evtmgr table of the stack's part tables.
pupnp_dvc_evtmgr *ops_create(pupnp *handle, uint32_t timeout, uint32_t rate) {
    auto *m = static_cast<pupnp_dvc_evtmgr *>(pu_alloc_zero(sizeof(pupnp_dvc_evtmgr)));
    if (m == nullptr) return nullptr;
    // A failed init has nothing left to release, so the memory alone is freed here.
    if (!pupnp_dvc_evtmgr_init(m, handle, timeout, rate)) {
        pu_alloc_free(m);
        return nullptr;
    }
    return m;
}

void ops_free(pupnp_dvc_evtmgr *manager) {
    if (manager == nullptr) return;
    pupnp_dvc_evtmgr_free(manager);
    pu_alloc_free(manager);
}

// The entries are positional and must keep the order of the members of pupnp_dvc_evtmgr_ops.
const pupnp_dvc_evtmgr_ops kOps = {
    ops_create,
    ops_free,
    pupnp_dvc_evtmgr_start,
    pupnp_dvc_evtmgr_stop,
    pupnp_dvc_evtmgr_netif_change_handler,
    pupnp_dvc_evtmgr_set_state_variable,
    pupnp_dvc_evtmgr_notify_state_variable_changed,
    pupnp_dvc_evtmgr_set_message_handler,
    pupnp_gena_property_set_start,
    pupnp_gena_property_set_end,
};

pupnp_svcmgr *svcmgr_of(pupnp_dvc_service_instance *instance) {
    // A null instance or a stack without state gives null, which the three service functions below
    // turn into false.
    pupnp_impl *state = instance == nullptr ? nullptr : pupnp_get_impl(instance->handle);
    return state == nullptr ? nullptr : &state->svcmgr;
}

const char *service_id_of(const pupnp_dvc_service_instance *instance) {
    return instance->service != nullptr ? instance->service->service_id : nullptr;
}

const char *udn_of(const pupnp_dvc_service_instance *instance) {
    return instance->device != nullptr ? instance->device->udn : nullptr;
}

}  // namespace

// Both registrations are needed: the table lets the stack create and drive managers, and the
// handler receives GENA requests. Without the handler, pupnp_dvc_control_dispatch_gena answers
// them with "not implemented".
void pupnp_dvc_evtmgr_install(void) {
    pupnp_parts_set_evtmgr(&kOps);
    pupnp_http_set_dvc_gena_handler(pupnp_dvc_evtmgr_http_handler);
}

const pupnp_dvc_evtmgr_ops *pupnp_dvc_evtmgr_get_ops(void) {
    return &kOps;
}

pu_bool pupnp_dvc_service_evtmgr_set_state_variable(pupnp_dvc_service_instance *instance,
                                                    const char *name, const char *value) {
    pupnp_svcmgr *svcmgr = svcmgr_of(instance);
    // The service does not hold its manager here; the service manager finds it by service id and
    // device UDN. Either may be null when the instance has no service or device description
    // attached.
    return svcmgr != nullptr && pupnp_svcmgr_evtmgr_set_state_variable(
                                    svcmgr, service_id_of(instance), udn_of(instance), name, value);
}

pu_bool pupnp_dvc_service_evtmgr_notify_state_variable_changed(
    pupnp_dvc_service_instance *instance) {
    pupnp_svcmgr *svcmgr = svcmgr_of(instance);
    return svcmgr != nullptr && pupnp_svcmgr_evtmgr_notify_state_variable_changed(
                                    svcmgr, service_id_of(instance), udn_of(instance));
}

pu_bool pupnp_dvc_service_evtmgr_set_message_handler(
    pupnp_dvc_service_instance *instance, pupnp_dvc_evtmgr_message_builder initial_builder,
    void *initial_argument, pupnp_dvc_evtmgr_message_builder change_builder,
    void *change_argument) {
    pupnp_svcmgr *svcmgr = svcmgr_of(instance);
    return svcmgr != nullptr &&
           pupnp_svcmgr_evtmgr_set_message_handler(
               svcmgr, service_id_of(instance), udn_of(instance), initial_builder, initial_argument,
               change_builder, change_argument);
}

pu_bool pupnp_dvc_evtmgr_init(pupnp_dvc_evtmgr *manager, pupnp *handle, uint32_t timeout,
                              uint32_t rate) {
    memset(manager, 0, sizeof(*manager));
    // The mutex is the only step that can fail, and it comes before anything else is set up, so
    // after false there is nothing to free.
    if (!pu_mutex_create(&manager->mutex)) return false;
    manager->handle = handle;
    // A timeout or rate of 0 selects the default. pupnp_dvc_evtmgr_setup, in contrast, takes its
    // values as given.
    manager->timeout = timeout != 0 ? timeout : PUPNP_GENA_DEFAULT_SUBSCRIPTION_TIMEOUT;
    manager->rate = rate != 0 ? rate : PUPNP_GENA_DEFAULT_MAXIMUM_RATE;
    pu_array_init(&manager->subscriptions, sizeof(pupnp_dvc_evtmgr_sub_info));
    pu_str_array_init(&manager->values);
    pu_str_array_init(&manager->pending);
    pu_uchar_array_init(&manager->event);
    return true;
}

// Takes no lock and destroys the mutex last, so the notification task must be stopped and no other
// thread may still use the manager.
void pupnp_dvc_evtmgr_free(pupnp_dvc_evtmgr *manager) {
    pupnp_dvc_evtmgr_sub_info_array_free_object(&manager->subscriptions);
    pu_str_array_free(&manager->values);
    pu_str_array_free(&manager->pending);
    pu_array_free(&manager->event);
    pu_mutex_free(&manager->mutex);
}

pu_bool pupnp_dvc_evtmgr_start(pupnp_dvc_evtmgr *manager) {
    pu_scheduled_task task;
    if (!pu_scheduled_task_init(&task, notification_task, manager, nullptr)) return false;
    uint32_t id = 0;
    if (!pupnp_schedtaskmgr_register_scheduled_task(schedtaskmgr_of(manager), &task, &id))
        return false;
    // The id is stored only after the registration, and the mutex is not held while calling the
    // scheduler. Until it is stored, setters see 0 and skip the wake; their changes stay queued
    // for the next turn of the task.
    manager_lock lock(manager);
    manager->task_id = id;
    return true;
}

void pupnp_dvc_evtmgr_stop(pupnp_dvc_evtmgr *manager) {
    uint32_t id;
    {
        // The id is taken and cleared in one locked step, so later setters do not wake a task that
        // is going away and a second stop does nothing. The removal itself happens outside the
        // mutex, because it calls into the scheduler, whose task takes this same mutex.
        manager_lock lock(manager);
        id = manager->task_id;
        manager->task_id = 0;
    }
    if (id != 0) pupnp_schedtaskmgr_remove_scheduled_task(schedtaskmgr_of(manager), id);
}

void pupnp_dvc_evtmgr_setup(pupnp_dvc_evtmgr *manager, uint32_t timeout, uint32_t rate) {
    // The new timeout applies to subscriptions made or renewed from now on; existing ones keep
    // their expiry. The new rate counts from the next turn of the notification task.
    manager_lock lock(manager);
    manager->timeout = timeout;
    manager->rate = rate;
}

pu_bool pupnp_dvc_evtmgr_set_state_variable(pupnp_dvc_evtmgr *manager, const char *name,
                                            const char *value) {
    if (name == nullptr || value == nullptr) return false;
    uint32_t task_id = 0;
    {
        manager_lock lock(manager);
        // A manager works either with state variables or with message builders. The first
        // successful setter decides, and the other kind is refused from then on.
        if (manager->mode == PUPNP_DVC_EVTMGR_MODE_MESSAGE_BUILDERS) return false;
        manager->mode = PUPNP_DVC_EVTMGR_MODE_STATE_VARIABLES;
        // The first value of a name goes directly into values and causes no event, so a service
        // declares its variables by setting them once. Later values go to pending, and
        // build_change_event decides whether they differ. Setting "Volume" to 10 and then to 12
        // therefore yields one event, carrying 12.
        if (pu_param_get_value_by_name(&manager->values, name) == nullptr)
            return pu_param_set(&manager->values, name, value);
        if (!pu_param_set(&manager->pending, name, value)) return false;
        task_id = manager->task_id;
    }
    // Outside the mutex: the wake takes the scheduler's lock.
    if (task_id != 0)
        pupnp_schedtaskmgr_modify_scheduled_task(schedtaskmgr_of(manager), task_id, 0);
    return true;
}

pu_bool pupnp_dvc_evtmgr_notify_state_variable_changed(pupnp_dvc_evtmgr *manager) {
    uint32_t task_id = 0;
    {
        manager_lock lock(manager);
        // Only meaningful with message builders; before pupnp_dvc_evtmgr_set_message_handler was
        // called, or with state variables, the result is false.
        if (manager->mode != PUPNP_DVC_EVTMGR_MODE_MESSAGE_BUILDERS) return false;
        // A flag and not a count: several notifications before the next turn become one event,
        // which the builder fills when the task runs.
        manager->changed = 1;
        task_id = manager->task_id;
    }
    if (task_id != 0)
        pupnp_schedtaskmgr_modify_scheduled_task(schedtaskmgr_of(manager), task_id, 0);
    return true;
}

pu_bool pupnp_dvc_evtmgr_set_message_handler(pupnp_dvc_evtmgr *manager,
                                             pupnp_dvc_evtmgr_message_builder initial_builder,
                                             void *initial_argument,
                                             pupnp_dvc_evtmgr_message_builder change_builder,
                                             void *change_argument) {
    // The arguments are stored as bare pointers and handed to the builders on the task's turns, so
    // they must stay valid as long as the manager can run. Calling again replaces both builders. A
    // null builder is allowed and means that no event of that kind is sent.
    manager_lock lock(manager);
    if (manager->mode == PUPNP_DVC_EVTMGR_MODE_STATE_VARIABLES) return false;
    manager->mode = PUPNP_DVC_EVTMGR_MODE_MESSAGE_BUILDERS;
    manager->initial_builder = initial_builder;
    manager->initial_argument = initial_argument;
    manager->change_builder = change_builder;
    manager->change_argument = change_argument;
    return true;
}

// Makes a new subscription: parses the callbacks, checks them against the sender, takes a place in
// the array, writes the answer and only then arms the initial event. The mutex is released while
// the answer is written, so the record is looked up again by SID afterwards.
pu_bool pupnp_dvc_evtmgr_subscribe(pupnp_dvc_evtmgr *manager, const char *callback,
                                   pupnp_http_server *connection, const char **status) {
    pupnp_dvc_evtmgr *m = manager;
    // The time-out is the manager's setting, which pupnp_dvc_evtmgr_setup may change meanwhile.
    uint32_t timeout = 0;
    {
        manager_lock lock(m);
        // Read once, so that the expiry stored in the record and the time-out told to the
        // subscriber agree even if the setting changes in between.
        timeout = m->timeout;
    }
    pupnp_dvc_evtmgr_sub_info record;
    if (!pupnp_dvc_evtmgr_sub_info_init(&record, callback, timeout))
        return refuse(status, pu_http_status_internal_server_error());
    pu_ip subscriber;
    pu_ip_copy(&subscriber, &connection->server.remote_ip);
    unmap(&subscriber);
    if (!callbacks_allowed(&record.callback_urls, &subscriber)) {
        pu_log_wv(kTag, "refused a subscription whose CALLBACK is not its sender: %s", callback);
        pupnp_dvc_evtmgr_sub_info_free(&record);
        return refuse(status, pu_http_status_precondition_failed());
    }
    char sid[PUPNP_GENA_SID_SIZE];
    // Copied because the local record is handed over to the array below and the stored one can
    // move or vanish while the mutex is free.
    pu_str_copy(sid, record.sid);
    {
        manager_lock lock(m);
        // A subscriber that subscribes again with the same first URL replaces its old
        // subscription. That happens before the limits are checked, so a restarted control point
        // finds room even when its host or the service is at the limit.
        uint32_t same = pupnp_dvc_evtmgr_sub_info_array_find_callback(
            &m->subscriptions, pu_str_array_get_pos(&record.callback_urls, 0));
        if (same < pu_array_count(&m->subscriptions))
            pupnp_dvc_evtmgr_sub_info_array_remove_object(&m->subscriptions, same);
        // One host cannot take every place of the service.
        if (pu_array_count(&m->subscriptions) >= PUPNP_GENA_MAX_SUBSCRIPTIONS ||
            subscriptions_of(&m->subscriptions, &subscriber) >=
                PUPNP_GENA_MAX_SUBSCRIPTIONS_PER_HOST ||
            !pu_array_catn(&m->subscriptions, &record, 1)) {
            // Freed only if the record was not appended. After a successful append the array's
            // copy owns the callback list, and freeing the local one would leave it dangling.
            pupnp_dvc_evtmgr_sub_info_free(&record);
            return refuse(status, pu_http_status_internal_server_error());
        }
    }
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool answered =
        pupnp_http_server_dvc_gena_write_subscribe_response(connection, sid, timeout, &headers);
    pu_str_array_free(&headers);
    manager_lock lock(m);
    uint32_t at = pupnp_dvc_evtmgr_sub_info_array_find_sid(&m->subscriptions, sid);
    pupnp_dvc_evtmgr_sub_info *s = record_at(&m->subscriptions, at);
    if (s == nullptr) return true;  // gone again meanwhile (an interface change)
    // A subscriber that did not get its SID could neither renew nor cancel, so the record goes at
    // once and does not wait for its expiry.
    if (!answered) {
        pupnp_dvc_evtmgr_sub_info_array_remove_object(&m->subscriptions, at);
        return refuse(status, nullptr);
    }
    // From here on the task sees an initial event waiting. The delay counts from the moment the
    // answer was written, not from the arrival of the request.
    pu_time_monotonic_msec(&s->initial_after);
    s->initial_after += PUPNP_GENA_INITIAL_EVENT_DELAY_MSEC;
    return true;
}

// Extends a subscription without sending events or touching its sequence number, and without
// asking the service's accept function again. The SID must match a record; an unknown one is
// refused, and the subscriber has to subscribe anew.
pu_bool pupnp_dvc_evtmgr_renewal(pupnp_dvc_evtmgr *manager, const char *sid,
                                 pupnp_http_server *connection, const char **status) {
    uint32_t timeout;
    {
        manager_lock lock(manager);
        uint32_t at = pupnp_dvc_evtmgr_sub_info_array_find_sid(&manager->subscriptions, sid);
        pupnp_dvc_evtmgr_sub_info *s = record_at(&manager->subscriptions, at);
        if (s == nullptr) return refuse(status, pu_http_status_precondition_failed());
        timeout = manager->timeout;
        // Counted from now, not added to the old expiry: at second 5000 with a time-out of 1800
        // the new expiry is 6800, however much time was left. A record past its expiry that the
        // task has not removed yet is still renewed.
        s->expiry = pu_time_monotonic_sec(nullptr) + timeout;
    }
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok =
        pupnp_http_server_dvc_gena_write_subscribe_response(connection, sid, timeout, &headers);
    pu_str_array_free(&headers);
    return ok ? true : refuse(status, nullptr);
}

pu_bool pupnp_dvc_evtmgr_unsubscribe(pupnp_dvc_evtmgr *manager, const char *sid,
                                     pupnp_http_server *connection, const char **status) {
    {
        manager_lock lock(manager);
        uint32_t at = pupnp_dvc_evtmgr_sub_info_array_find_sid(&manager->subscriptions, sid);
        // The search gives the count when no record matches. The removal precedes the answer, so
        // the subscription is gone even if writing the answer fails.
        if (at >= pu_array_count(&manager->subscriptions))
            return refuse(status, pu_http_status_precondition_failed());
        pupnp_dvc_evtmgr_sub_info_array_remove_object(&manager->subscriptions, at);
    }
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok = pupnp_http_server_dvc_gena_write_unsubscribe_response(connection, &headers);
    pu_str_array_free(&headers);
    return ok ? true : refuse(status, nullptr);
}

void pupnp_dvc_evtmgr_netif_change_handler(pupnp_dvc_evtmgr *manager) {
    manager_lock lock(manager);
    // After an interface change all subscriptions are dropped without notice, and subscribers
    // learn of it when a renewal is refused. Deliveries still under way find no record on
    // completion and are ignored.
    pupnp_dvc_evtmgr_sub_info_array_truncate_object(&manager->subscriptions);
}

pu_bool pupnp_dvc_evtmgr_http_handler(pupnp_dvc_service *service, pupnp_dvc_context *context,
                                      pupnp_dvc_service_upnp_accept_subscription_request *request,
                                      const char **status) {
    pupnp_dvc_evtmgr *m = service->evtmgr;
    pupnp_http_server *connection = request->connection;
    // A service without a manager has no eventing at all.
    if (m == nullptr) return refuse(status, pu_http_status_not_implemented());
    // Every answer of eventing closes the connection.
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
    const char *sid = nullptr;
    // UNSUBSCRIBE is handled first, since it needs only the SID. For SUBSCRIBE, the headers decide
    // between a renewal and a new subscription.
    if (pu_str_diff(request->method, pu_http_method_unsubscribe()) == 0) {
        if (!pupnp_http_server_dvc_gena_read_unsubscribe_request_header(connection, &sid, status))
            return false;
        return pupnp_dvc_evtmgr_unsubscribe(m, sid, connection, status);
    }
    if (pu_str_diff(request->method, pu_http_method_subscribe()) != 0)
        return refuse(status, pu_http_status_not_implemented());
    pu_bool renewal = false;
    const char *callback = nullptr;
    if (!pupnp_http_server_dvc_gena_read_subscribe_request_header(connection, &renewal, &sid,
                                                                  &callback, status)) {
        return false;
    }
    if (renewal) return pupnp_dvc_evtmgr_renewal(m, sid, connection, status);
    auto accept = reinterpret_cast<pupnp_dvc_service_upnp_accept_subscription_function>(
        pupnp_query_interface_get(service->query_interface,
                                  pupnp_dvc_service_interface_name_upnp_accept_subscription()));
    // Only new subscriptions need the service's consent. A service that does not offer the accept
    // function refuses them all, with the same status as one that says no.
    if (accept == nullptr || !accept(&service->instance, context, request))
        return refuse(status, pu_http_status_not_implemented());
    return pupnp_dvc_evtmgr_subscribe(m, callback, connection, status);
}

pu_bool pupnp_dvc_evtmgr_sub_info_init(pupnp_dvc_evtmgr_sub_info *record, const char *callback,
                                       uint32_t timeout) {
    // Cleared and initialised before anything can fail, so the failure path below may free the
    // record in any case. After false it holds nothing and needs no further free.
    memset(record, 0, sizeof(*record));
    pu_str_array_init(&record->callback_urls);
    bool ok = callback != nullptr && make_sid(record->sid);
    for (const char *p = callback; ok && (p = strchr(p, '<')) != nullptr;) {
        const char *end = strchr(p + 1, '>');
        if (end == nullptr) break;
        // URLs beyond the limit are skipped, not refused. The length leaves out both brackets:
        // with "<" at 0 and ">" at 10 it is 10 - 0 - 1 = 9.
        if (pu_array_count(&record->callback_urls.list) < PUPNP_GENA_MAX_CALLBACK_URLS)
            ok = pu_str_array_caton(&record->callback_urls, p + 1,
                                    static_cast<uint32_t>(end - p - 1));
        p = end + 1;
    }
    if (!ok || pu_array_count(&record->callback_urls.list) == 0) {
        pupnp_dvc_evtmgr_sub_info_free(record);
        return false;
    }
    record->expiry = pu_time_monotonic_sec(nullptr) + timeout;
    return true;
}

void pupnp_dvc_evtmgr_sub_info_free(pupnp_dvc_evtmgr_sub_info *record) {
    // The callback list is the only part allocated separately; the memory of the record belongs to
    // its array or to the caller.
    pu_str_array_free(&record->callback_urls);
}

uint32_t pupnp_dvc_evtmgr_sub_info_array_find_sid(const pu_array *records, const char *sid) {
    uint32_t count = pu_array_count(records);
    // A null SID matches nothing and gives the count, like a search without a match.
    for (uint32_t i = 0; sid != nullptr && i < count; ++i) {
        if (pu_str_diff(record_at(records, i)->sid, sid) == 0) return i;
    }
    return count;
}

uint32_t pupnp_dvc_evtmgr_sub_info_array_find_callback(const pu_array *records, const char *url) {
    uint32_t count = pu_array_count(records);
    for (uint32_t i = 0; url != nullptr && i < count; ++i) {
        // Only the first URL identifies a subscriber, compared exactly as written. The same URLs
        // in a different order count as another subscription.
        const char *first = pu_str_array_get_pos(&record_at(records, i)->callback_urls, 0);
        if (first != nullptr && pu_str_diff(first, url) == 0) return i;
    }
    return count;
}

pu_bool pupnp_dvc_evtmgr_sub_info_array_truncate_length_object(pu_array *records, uint32_t n) {
    uint32_t count = pu_array_count(records);
    if (n > count) return false;
    // The records cut off are freed before the array is shortened, since afterwards they could no
    // longer be reached. Records before n stay as they are.
    for (uint32_t i = n; i < count; ++i) pupnp_dvc_evtmgr_sub_info_free(record_at(records, i));
    return pu_array_truncate_length(records, n);
}

pu_bool pupnp_dvc_evtmgr_sub_info_array_truncate_object(pu_array *records) {
    return pupnp_dvc_evtmgr_sub_info_array_truncate_length_object(records, 0);
}

void pupnp_dvc_evtmgr_sub_info_array_free_object(pu_array *records) {
    pupnp_dvc_evtmgr_sub_info_array_truncate_object(records);
    pu_array_free(records);
}

pu_bool pupnp_dvc_evtmgr_sub_info_array_remove_object(pu_array *records, uint32_t n) {
    pupnp_dvc_evtmgr_sub_info *r = record_at(records, n);
    if (r == nullptr) return false;
    // The callback list goes first, because pu_array_remove then closes the gap over the record.
    // Later records move down by one, so pointers and indexes taken before are no longer valid.
    pupnp_dvc_evtmgr_sub_info_free(r);
    return pu_array_remove(records, n);
}

pu_bool pupnp_http_server_dvc_gena_read_subscribe_request_header(pupnp_http_server *connection,
                                                                 pu_bool *renewal, const char **sid,
                                                                 const char **callback,
                                                                 const char **status) {
    const pu_str_array *headers = &connection->server.headers;
    const char *found_sid = nullptr, *found_callback = nullptr, *found_nt = nullptr;
    uint32_t count = pu_array_count(&headers->list);
    // Walks all header lines, not just the first match, to notice repeats: a second SID, CALLBACK
    // or NT is refused instead of one being chosen silently.
    for (uint32_t i = 0; i < count; ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        const char **slot = nullptr;
        if (pu_http_header_name_equal(line, pu_http_header_sid())) {
            slot = &found_sid;
        } else if (pu_http_header_name_equal(line, pu_http_header_callback())) {
            slot = &found_callback;
        } else if (pu_http_header_name_equal(line, pu_http_header_nt())) {
            slot = &found_nt;
        }
        if (slot == nullptr) continue;
        if (*slot != nullptr) return refuse(status, pu_http_status_precondition_failed());
        *slot = pu_http_header_get_value(line);
    }
    // A SID makes it a renewal, which must carry neither CALLBACK nor NT; a mix of both forms is a
    // bad request.
    if (found_sid != nullptr) {
        if (found_callback != nullptr || found_nt != nullptr)
            return refuse(status, pu_http_status_bad_request());
        *renewal = true;
        *sid = found_sid;
        *callback = nullptr;
        return true;
    }
    // Each "<" must have a ">" somewhere after it. "<a><b>" passes, while "<a><b" fails at the
    // second "<", as does a value without brackets. This check comes before NT, so a request
    // lacking both headers gets "precondition failed".
    bool brackets = found_callback != nullptr && strchr(found_callback, '<') != nullptr;
    for (const char *p = found_callback; brackets && (p = strchr(p, '<')) != nullptr; ++p)
        brackets = strchr(p, '>') != nullptr;
    if (!brackets) return refuse(status, pu_http_status_precondition_failed());
    // A missing NT is a bad request, while one with a different value is a failed precondition.
    if (found_nt == nullptr) return refuse(status, pu_http_status_bad_request());
    if (pu_str_diff(found_nt, PUPNP_GENA_NT_EVENT) != 0)
        return refuse(status, pu_http_status_precondition_failed());
    *renewal = false;
    *sid = nullptr;
    *callback = found_callback;
    return true;
}

pu_bool pupnp_http_server_dvc_gena_read_unsubscribe_request_header(pupnp_http_server *connection,
                                                                   const char **sid,
                                                                   const char **status) {
    const pu_str_array *headers = &connection->server.headers;
    const char *found_sid = nullptr;
    bool extra = false;
    uint32_t count = pu_array_count(&headers->list);
    for (uint32_t i = 0; i < count; ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        if (pu_http_header_name_equal(line, pu_http_header_sid())) {
            if (found_sid != nullptr) return refuse(status, pu_http_status_precondition_failed());
            found_sid = pu_http_header_get_value(line);
        } else if (pu_http_header_name_equal(line, pu_http_header_callback()) ||
                   pu_http_header_name_equal(line, pu_http_header_nt())) {
            // Only noted here and judged after the loop, so the status does not depend on the
            // order of the headers: a missing SID takes precedence over surplus headers.
            extra = true;
        }
    }
    if (found_sid == nullptr) return refuse(status, pu_http_status_precondition_failed());
    if (extra) return refuse(status, pu_http_status_bad_request());
    *sid = found_sid;
    return true;
}

pu_bool pupnp_http_server_dvc_gena_write_subscribe_response(pupnp_http_server *connection,
                                                            const char *sid, uint32_t timeout,
                                                            pu_str_array *headers) {
    // The header takes a signed number, so larger time-outs are capped: 3000000000 is announced as
    // 2147483647. The expiry in the record keeps the full value.
    int32_t seconds = timeout > INT32_MAX ? INT32_MAX : static_cast<int32_t>(timeout);
    pu_str_array_truncate(headers);
    // Nothing is written until all headers were built, so a failure among them leaves no partial
    // answer. The explicit length of 0 tells the subscriber that no body follows.
    return pu_http_header_set_common_response_header(headers, server_value(connection), false) &&
           pu_http_header_set_str(headers, pu_http_header_sid(), sid, true) &&
           pu_http_header_set_timeout(headers, seconds, true) &&
           pu_http_header_set_uint32(headers, pu_http_header_content_length(), 0, true) &&
           write_ok(connection, headers);
}

pu_bool pupnp_http_server_dvc_gena_write_unsubscribe_response(pupnp_http_server *connection,
                                                              pu_str_array *headers) {
    pu_str_array_truncate(headers);
    return pu_http_header_set_common_response_header(headers, server_value(connection), false) &&
           pu_http_header_set_uint32(headers, pu_http_header_content_length(), 0, true) &&
           write_ok(connection, headers);
}

// Starts one NOTIFY and returns without its outcome, which goes to completion with argument. False
// means that no request was started and argument remains the caller's; send_event relies on this
// to free its delivery record.
pu_bool pupnp_http_client_dvc_gena_notify_event(pupnp *handle, const char *url, const char *sid,
                                                uint32_t seq, const void *body, uint32_t length,
                                                int32_t timeout,
                                                pupnp_http_client_callback completion,
                                                void *argument, int32_t *id) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok =
        pu_http_header_set_content_type_xml(&headers, false) &&
        pu_http_header_set_str(&headers, pu_http_header_nt(), PUPNP_GENA_NT_EVENT, false) &&
        pu_http_header_set_str(&headers, pu_http_header_nts(), PUPNP_GENA_NTS_PROPCHANGE, false) &&
        pu_http_header_set_str(&headers, pu_http_header_sid(), sid, false) &&
        pu_http_header_set_uint32(&headers, pu_http_header_seq(), seq, false) &&
        pupnp_http_client_request(handle, pu_http_method_notify(), url, nullptr, 0, &headers, body,
                                  length, timeout, completion, argument, id);
    // The header list is freed whether or not the request was started, so the client must not need
    // it after pupnp_http_client_request returns.
    pu_str_array_free(&headers);
    return ok;
}
