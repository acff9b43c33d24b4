// The subscription keeper (see pupnp_cp_evtmgr.h).
//
// Every callback the keeper gives the control point takes the keeper itself as argument and
// finds its record again by event URL or SID, so an answer or event for a URL the keeper has
// forgotten meanwhile is dropped.
#include "upnp/pupnp_cp_evtmgr.h"

#include <initializer_list>

#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_private.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Keeps event subscriptions alive by URL. A record starts in the pending list when SUBSCRIBE is
// sent and moves to the active list once the answer brings a SID; failed subscriptions and
// renewals drop it. A missed event leads to UNSUBSCRIBE followed by a new subscription with the
// same callback. One mutex guards both lists, the started flag and the count of answers that stop
// waits for. Subscriptions are accepted only between start and stop, and a network change forgets
// them all.
constexpr const char *kTag = "pupnp_cp_evtmgr";

using pupnp_cp::lock;

pupnp_gena_cp *gena_of(const pupnp_cp_evtmgr *k) {
    return k->state->gena;
}

pupnp_cp_evtmgr_record *record_at(const pu_array *records, uint32_t i) {
    return static_cast<pupnp_cp_evtmgr_record *>(pu_array_get_pos(records, i));
}

// A null on either side counts as unequal, even null against null. Records without a SID, such as
// pending ones, therefore never match a SID search.
bool text_equal(const char *a, const char *b) {
    return a != nullptr && b != nullptr && pu_str_diff(a, b) == 0;
}

// True only when the exchange itself succeeded and the status is in the successful class. The null
// test must come first because the status is read next.
bool successful(const pupnp_http_client_response_info *info) {
    return info->result == PUPNP_HTTP_CLIENT_RESULT_OK && info->status != nullptr &&
           pu_http_status_is_successful(info->status);
}

// Checks both lists, so a URL has at most one record whether its subscription is established or
// still being requested. The finders return the count when nothing matches, hence the comparisons
// with it. The caller holds the mutex.
bool kept(const pupnp_cp_evtmgr *k, const char *event_url) {
    return pupnp_cp_evtmgr_record_array_find_url(&k->active, event_url) <
               pu_array_count(&k->active) ||
           pupnp_cp_evtmgr_record_array_find_url(&k->pending, event_url) <
               pu_array_count(&k->pending);
}

// Answer to SUBSCRIBE. The record is looked up in the pending list, so an answer for a URL dropped
// meanwhile changes nothing. A successful status without a SID header counts as failure, since
// renewals are matched by SID.
void subscribe_result(const pupnp_http_client_response_info *info, void *argument) {
    auto *k = static_cast<pupnp_cp_evtmgr *>(argument);
    lock guard(&k->mutex);
    uint32_t i = pupnp_cp_evtmgr_record_array_find_url(&k->pending, info->url);
    if (i >= pu_array_count(&k->pending)) return;
    pupnp_cp_evtmgr_record *r = record_at(&k->pending, i);
    const char *sid =
        successful(info) ? pu_http_header_get_value2(info->headers, pu_http_header_sid()) : nullptr;
    // The SID is stored in the pending record first, then the whole record is copied into the
    // active list. If the copy fails, the SID still belongs to the pending record and is freed
    // with it below.
    if (sid != nullptr && pu_str_clone(sid, &r->sid) && pu_array_catn(&k->active, r, 1)) {
        // Plain removal without freeing: the active copy now owns the URL and SID texts. The
        // object variant would free them and leave the active record with dangling pointers.
        pu_array_remove(&k->pending, i);
        return;
    }
    pu_log_wv(kTag, "subscription failed: %s", info->url);
    pupnp_cp_evtmgr_record_array_remove_object(&k->pending, i);
}

// A successful renewal needs no change to the record. A failed one ends the subscription: the
// record is dropped and no new SUBSCRIBE is sent from here.
void renewal_result(const pupnp_http_client_response_info *info, void *argument) {
    auto *k = static_cast<pupnp_cp_evtmgr *>(argument);
    if (successful(info)) return;
    lock guard(&k->mutex);
    uint32_t i = pupnp_cp_evtmgr_record_array_find_url(&k->active, info->url);
    if (i >= pu_array_count(&k->active)) return;
    pu_log_wv(kTag, "renewal failed: %s", info->url);
    pupnp_cp_evtmgr_record_array_remove_object(&k->active, i);
}

// Called when a subscription is due for renewal, and finds its record by SID. If the request
// cannot be started, no answer will come to clean up, so the record is dropped at once.
void renewal_due(pupnp *, const char *sid, void *argument) {
    auto *k = static_cast<pupnp_cp_evtmgr *>(argument);
    lock guard(&k->mutex);
    uint32_t i = pupnp_cp_evtmgr_record_array_find_sid(&k->active, sid);
    if (i >= pu_array_count(&k->active)) return;
    int32_t id = 0;
    if (!pupnp_gena_cp_subscribe_renewal(gena_of(k), sid, nullptr,
                                         PUPNP_CP_EVTMGR_REQUEST_TIMEOUT_MSEC, renewal_result, k,
                                         &id)) {
        pupnp_cp_evtmgr_record_array_remove_object(&k->active, i);
    }
}

pu_bool subscribe_locked(pupnp_cp_evtmgr *k, const char *event_url,
                         pupnp_gena_cp_event_callback callback, void *argument);

// The answer to the UNSUBSCRIBE sent after a missed event: subscribe the URL again.
void resubscribe_result(const pupnp_http_client_response_info *info, void *argument) {
    auto *k = static_cast<pupnp_cp_evtmgr *>(argument);
    lock guard(&k->mutex);
    uint32_t i = pupnp_cp_evtmgr_record_array_find_url(&k->active, info->url);
    if (i >= pu_array_count(&k->active)) return;
    pupnp_cp_evtmgr_record *r = record_at(&k->active, i);
    // The callback, its argument and a copy of the URL are taken out before the record is removed,
    // because removal frees the record's texts.
    pupnp_gena_cp_event_callback callback = r->callback;
    void *callback_argument = r->argument;
    char *url = nullptr;
    bool again = successful(info) && pu_str_clone(r->event_url, &url);
    // Removal has to precede the new subscription: subscribe_locked refuses a URL that is still in
    // either list. If the UNSUBSCRIBE failed, the record goes as well and the URL is not
    // subscribed again.
    pupnp_cp_evtmgr_record_array_remove_object(&k->active, i);
    if (again && !subscribe_locked(k, url, callback, callback_argument)) {
        pu_log_wv(kTag, "cannot subscribe again: %s", url);
    }
    pu_alloc_free(url);
}

// Passes an event to the subscriber, or turns a missed one into a new subscription. The miss
// itself is not reported to the callback.
void event(const pupnp_cp_event_info *info, void *argument) {
    auto *k = static_cast<pupnp_cp_evtmgr *>(argument);
    pupnp_gena_cp_event_callback callback = nullptr;
    void *callback_argument = nullptr;
    {
        // The block limits the lock to the lookup. The callback and argument are copied out so
        // that the subscriber runs without the mutex and may call the keeper's functions, even to
        // drop this URL.
        lock guard(&k->mutex);
        uint32_t i = pupnp_cp_evtmgr_record_array_find_url(&k->active, info->event_url);
        if (i >= pu_array_count(&k->active)) return;
        pupnp_cp_evtmgr_record *r = record_at(&k->active, i);
        if (info->result == PUPNP_CP_EVENT_MISSED) {
            if (r->sid == nullptr) return;  // already being subscribed again
            pu_log_iv(kTag, "event missed, subscribing again: %s", r->event_url);
            int32_t id = 0;
            if (!pupnp_gena_cp_unsubscribe(gena_of(k), r->event_url, nullptr,
                                           PUPNP_CP_EVTMGR_REQUEST_TIMEOUT_MSEC, resubscribe_result,
                                           k, &id)) {
                // With no request under way, resubscribe_result would never run, so the record is
                // dropped rather than left waiting.
                pupnp_cp_evtmgr_record_array_remove_object(&k->active, i);
                return;
            }
            // A null SID marks the record as being subscribed again: further misses return early
            // above, and renewal_due no longer finds it. The record stays active so that
            // resubscribe_result can find it by URL.
            pu_alloc_free(r->sid);
            r->sid = nullptr;
            return;
        }
        callback = r->callback;
        callback_argument = r->argument;
    }
    if (callback != nullptr) callback(info, callback_argument);
}

// Counts down the answers to the requests sent by drop_all_locked, successful or not. The last one
// wakes stop; the test for zero keeps a late answer from taking the count below zero.
void stop_unsubscribe_result(const pupnp_http_client_response_info *, void *argument) {
    auto *k = static_cast<pupnp_cp_evtmgr *>(argument);
    lock guard(&k->mutex);
    if (k->awaited > 0 && --k->awaited == 0) pu_cond_signal(&k->cond);
}

// Unsubscribes every active URL (last first), counting the requests that left, and forgets
// every URL; the caller holds the mutex.
void drop_all_locked(pupnp_cp_evtmgr *k) {
    k->awaited = 0;
    // Runs from the last index to 0: with three records it visits 2, 1, 0. The test comes before
    // the decrement takes effect, so an empty list ends the loop at once.
    for (uint32_t i = pu_array_count(&k->active); i-- > 0;) {
        int32_t id = 0;
        if (pupnp_gena_cp_unsubscribe(gena_of(k), record_at(&k->active, i)->event_url, nullptr,
                                      PUPNP_CP_EVTMGR_REQUEST_TIMEOUT_MSEC, stop_unsubscribe_result,
                                      k, &id)) {
            ++k->awaited;
        }
    }
    // Records are freed only after the loop has used their URLs. Pending ones get no UNSUBSCRIBE;
    // an answer that arrives for them later finds no record.
    pupnp_cp_evtmgr_record_array_truncate_object(&k->active);
    pupnp_cp_evtmgr_record_array_truncate_object(&k->pending);
}

// Drops all subscriptions but leaves the keeper started, so URLs can be subscribed again
// afterwards. Unlike stop, it does not wait for the answers.
void netif_change_handler(void *argument) {
    auto *k = static_cast<pupnp_cp_evtmgr *>(argument);
    lock guard(&k->mutex);
    drop_all_locked(k);
}

// The caller holds the mutex and passes a non-null URL. False means nothing was kept: the keeper
// is not started, the URL already has a record, or a step failed.
pu_bool subscribe_locked(pupnp_cp_evtmgr *k, const char *event_url,
                         pupnp_gena_cp_event_callback callback, void *argument) {
    if (!k->started || kept(k, event_url)) return false;
    pupnp_cp_evtmgr_record record;
    if (!pupnp_cp_evtmgr_record_init(&record, event_url, callback, argument)) return false;
    // The record is listed before the request is sent, because subscribe_result looks for it
    // there. Once appended, its texts belong to the list; until then they must be freed here.
    if (!pu_array_catn(&k->pending, &record, 1)) {
        pupnp_cp_evtmgr_record_free(&record);
        return false;
    }
    int32_t id = 0;
    if (!pupnp_gena_cp_subscribe(gena_of(k), event_url, k->callback_path, nullptr,
                                 PUPNP_CP_EVTMGR_SUBSCRIPTION_TIMEOUT_SEC,
                                 PUPNP_CP_EVTMGR_REQUEST_TIMEOUT_MSEC, subscribe_result, k,
                                 renewal_due, k, event, k, &id)) {
        // The mutex has been held since the append, so the last pending record is still the one
        // added above.
        pupnp_cp_evtmgr_record_array_remove_object(&k->pending, pu_array_count(&k->pending) - 1);
        return false;
    }
    return true;
}

}  // namespace

// Clones the URL, so the caller keeps its own text. The SID stays null until an answer supplies
// it.
pu_bool pupnp_cp_evtmgr_record_init(pupnp_cp_evtmgr_record *record, const char *event_url,
                                    pupnp_gena_cp_event_callback callback, void *argument) {
    if (record == nullptr || event_url == nullptr) return false;
    pu_byte_zero(record, sizeof(*record));
    record->callback = callback;
    record->argument = argument;
    return pu_str_clone(event_url, &record->event_url);
}

void pupnp_cp_evtmgr_record_free(pupnp_cp_evtmgr_record *record) {
    if (record == nullptr) return;
    pu_alloc_free(record->event_url);
    pu_alloc_free(record->sid);
    pu_byte_zero(record, sizeof(*record));
}

void pupnp_cp_evtmgr_record_array_init(pu_array *records) {
    pu_array_init(records, sizeof(pupnp_cp_evtmgr_record));
}

// Returns the index of the first match, or the count when there is none. Callers must compare the
// result with the count before using it.
uint32_t pupnp_cp_evtmgr_record_array_find_url(const pu_array *records, const char *event_url) {
    uint32_t n = pu_array_count(records);
    for (uint32_t i = 0; i < n; ++i) {
        if (text_equal(record_at(records, i)->event_url, event_url)) return i;
    }
    return n;
}

uint32_t pupnp_cp_evtmgr_record_array_find_sid(const pu_array *records, const char *sid) {
    uint32_t n = pu_array_count(records);
    for (uint32_t i = 0; i < n; ++i) {
        if (text_equal(record_at(records, i)->sid, sid)) return i;
    }
    return n;
}

// Frees the texts of the records being cut off, then shortens the array. With five records and a
// count of 2, records 2, 3 and 4 are freed. A count above the length is refused and changes
// nothing.
pu_bool pupnp_cp_evtmgr_record_array_truncate_length_object(pu_array *records, uint32_t count) {
    if (records == nullptr || count > pu_array_count(records)) return false;
    for (uint32_t i = count; i < pu_array_count(records); ++i) {
        pupnp_cp_evtmgr_record_free(record_at(records, i));
    }
    return pu_array_truncate_length(records, count);
}

pu_bool pupnp_cp_evtmgr_record_array_truncate_object(pu_array *records) {
    return pupnp_cp_evtmgr_record_array_truncate_length_object(records, 0);
}

void pupnp_cp_evtmgr_record_array_free_object(pu_array *records) {
    if (records == nullptr) return;
    pupnp_cp_evtmgr_record_array_truncate_object(records);
    pu_array_free(records);
}

// Frees the record's texts before closing the gap. Later records move down, so indexes and
// pointers obtained earlier must not be reused.
pu_bool pupnp_cp_evtmgr_record_array_remove_object(pu_array *records, uint32_t index) {
    if (records == nullptr || index >= pu_array_count(records)) return false;
    pupnp_cp_evtmgr_record_free(record_at(records, index));
    return pu_array_remove(records, index);
}

// Prepares an idle keeper; zeroing leaves it not started, so subscriptions are refused until
// start.
pu_bool pupnp_cp_evtmgr_init(pupnp_cp_evtmgr *keeper, pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (keeper == nullptr || state == nullptr) return false;
    pu_byte_zero(keeper, sizeof(*keeper));
    keeper->state = state;
    keeper->stop_wait = PUPNP_CP_EVTMGR_DEFAULT_STOP_WAIT_MSEC;
    pupnp_cp_evtmgr_record_array_init(&keeper->active);
    pupnp_cp_evtmgr_record_array_init(&keeper->pending);
    uint8_t uuid[PU_UUID_SIZE];
    if (!pu_uuid_create(uuid)) return false;
    // The UUID text becomes the path given with each SUBSCRIBE; the length returned by the
    // formatter is where the terminator goes.
    keeper->callback_path[pu_uuid_fmt(keeper->callback_path, uuid)] = '\0';
    if (!pu_mutex_create(&keeper->mutex)) return false;
    if (!pu_cond_create(&keeper->cond)) {
        pu_mutex_free(&keeper->mutex);
        return false;
    }
    return true;
}

// The mutex goes after the lists and the control point's references, since the callbacks lock it.
// Clearing the state makes a second free return at once, and start, stop and subscribe then refuse
// the keeper.
void pupnp_cp_evtmgr_free(pupnp_cp_evtmgr *keeper) {
    if (keeper == nullptr || keeper->state == nullptr) return;
    if (keeper->started) {
        keeper->started = 0;
        pupnp_remove_netif_change_handler2(keeper->state->handle, netif_change_handler, keeper);
    }
    pupnp_cp::gena_forget_argument(gena_of(keeper), keeper);
    pupnp_cp_evtmgr_record_array_free_object(&keeper->active);
    pupnp_cp_evtmgr_record_array_free_object(&keeper->pending);
    pu_cond_free(&keeper->cond);
    pu_mutex_free(&keeper->mutex);
    keeper->state = nullptr;
}

pu_bool pupnp_cp_evtmgr_start(pupnp_cp_evtmgr *keeper) {
    if (keeper == nullptr || keeper->state == nullptr) return false;
    {
        lock guard(&keeper->mutex);
        // A repeated start succeeds without setting the handler again.
        if (keeper->started) return true;
    }
    // The monitor's handlers take the keeper's mutex: the handler is set without holding it.
    if (!pupnp_set_netif_change_handler(keeper->state->handle, netif_change_handler, keeper)) {
        return false;
    }
    lock guard(&keeper->mutex);
    keeper->started = 1;
    return true;
}

// Forgets every URL and waits a bounded time for the UNSUBSCRIBE answers.
void pupnp_cp_evtmgr_stop(pupnp_cp_evtmgr *keeper) {
    if (keeper == nullptr || keeper->state == nullptr) return;
    {
        lock guard(&keeper->mutex);
        // Cleared before the wait, which releases the mutex: a resubscription answer arriving then
        // cannot add a new record.
        keeper->started = 0;
        drop_all_locked(keeper);
        while (keeper->awaited > 0) {
            // Waiting releases the mutex so that stop_unsubscribe_result can count down. A
            // time-out ends the wait even with answers outstanding.
            if (!pu_cond_timedwait(&keeper->cond, &keeper->mutex, keeper->stop_wait)) break;
        }
    }
    // Removed after the lock is released, for the same reason as in start: the network change
    // handler takes this mutex.
    pupnp_remove_netif_change_handler2(keeper->state->handle, netif_change_handler, keeper);
}

void pupnp_cp_evtmgr_set_stop_wait(pupnp_cp_evtmgr *keeper, uint32_t msec) {
    if (keeper == nullptr) return;
    lock guard(&keeper->mutex);
    keeper->stop_wait = msec;
}

pu_bool pupnp_cp_evtmgr_subscribe(pupnp_cp_evtmgr *keeper, const char *event_url,
                                  pupnp_gena_cp_event_callback callback, void *argument) {
    if (keeper == nullptr || keeper->state == nullptr || event_url == nullptr) return false;
    lock guard(&keeper->mutex);
    return subscribe_locked(keeper, event_url, callback, argument);
}

// Works on active URLs only; a pending one gives false. If the request cannot be started, the
// record is kept and the caller may try again. No answer callback is given, so true means the
// request was started, not that the device accepted it.
pu_bool pupnp_cp_evtmgr_unsubscribe(pupnp_cp_evtmgr *keeper, const char *event_url) {
    if (keeper == nullptr || keeper->state == nullptr || event_url == nullptr) return false;
    lock guard(&keeper->mutex);
    uint32_t i = pupnp_cp_evtmgr_record_array_find_url(&keeper->active, event_url);
    if (i >= pu_array_count(&keeper->active)) return false;
    int32_t id = 0;
    if (!pupnp_gena_cp_unsubscribe(gena_of(keeper), event_url, nullptr,
                                   PUPNP_CP_EVTMGR_REQUEST_TIMEOUT_MSEC, nullptr, nullptr, &id)) {
        return false;
    }
    pupnp_cp_evtmgr_record_array_remove_object(&keeper->active, i);
    return true;
}

// Unlike unsubscribe, this also forgets a pending URL and sends no UNSUBSCRIBE itself. The URL is
// dropped from the control point too, even when the keeper has no record of it.
void pupnp_cp_evtmgr_remove(pupnp_cp_evtmgr *keeper, const char *event_url) {
    if (keeper == nullptr || keeper->state == nullptr || event_url == nullptr) return;
    lock guard(&keeper->mutex);
    for (pu_array *records : {&keeper->active, &keeper->pending}) {
        uint32_t i = pupnp_cp_evtmgr_record_array_find_url(records, event_url);
        if (i < pu_array_count(records)) pupnp_cp_evtmgr_record_array_remove_object(records, i);
    }
    pupnp_gena_cp_remove(gena_of(keeper), event_url);
}
