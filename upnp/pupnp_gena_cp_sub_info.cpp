// The control point's subscription records and their arrays (see the header).
#include "upnp/pupnp_gena_cp_sub_info.h"

#include <string.h>

#include "util/pu_alloc.h"
#include "util/pu_str.h"

namespace {

pupnp_gena_cp_sub_info *record_at(const pu_array *records, uint32_t i) {
    return static_cast<pupnp_gena_cp_sub_info *>(pu_array_get_pos(records, i));
}

// A copy of text into *out, NULL for NULL.
bool clone(const char *text, char **out) {
    *out = nullptr;
    // A missing text counts as success, so optional texts can go through the same chain as
    // required ones.
    return text == nullptr || pu_str_clone(text, out);
}

// Two NULLs do not match, so a search for a NULL text finds no record, not even one that lacks
// that text.
bool same_text(const char *a, const char *b) {
    return a != nullptr && b != nullptr && pu_str_diff(a, b) == 0;
}

// Without a match the result equals the count, so callers must compare the index with the count
// before using it.
template <typename Match>
uint32_t find_first(const pu_array *records, Match match) {
    uint32_t count = pu_array_count(records);
    for (uint32_t i = 0; i < count; ++i) {
        if (match(*record_at(records, i))) return i;
    }
    return count;
}

}  // namespace

pu_bool pupnp_gena_cp_sub_info_init(
    pupnp_gena_cp_sub_info *record, const char *event_url, const char *callback_path,
    pupnp_http_client_callback subscribe_callback, void *subscribe_argument,
    pupnp_gena_cp_renewal_due_callback renewal_due_callback, void *renewal_due_argument,
    pupnp_gena_cp_event_callback event_callback, void *event_argument, int64_t now) {
    // Zeroing comes first so that a failure below can free the record while some texts are still
    // unset. It also leaves the SID, the request id and the renewal and unsubscribe callbacks
    // empty.
    memset(record, 0, sizeof(*record));
    // The event URL is required, while the callback path may be NULL.
    if (event_url == nullptr || !clone(event_url, &record->event_url) ||
        !clone(callback_path, &record->callback_path)) {
        pupnp_gena_cp_sub_info_free(record);
        return false;
    }
    record->state = PUPNP_GENA_CP_SUB_REQUESTED;
    record->subscribe_callback = subscribe_callback;
    record->subscribe_argument = subscribe_argument;
    record->renewal_due_callback = renewal_due_callback;
    record->renewal_due_argument = renewal_due_argument;
    record->event_callback = event_callback;
    record->event_argument = event_argument;
    record->expiry = now;
    return true;
}

// The destination is overwritten without being freed, so it must not own texts beforehand.
// Callback arguments are copied as bare pointers, and both records then refer to the same objects.
pu_bool pupnp_gena_cp_sub_info_copy(pupnp_gena_cp_sub_info *destination,
                                    const pupnp_gena_cp_sub_info *source) {
    *destination = *source;
    // The assignment above leaves the source's text pointers in the destination until each clone
    // replaces its own.
    bool ok = clone(source->event_url, &destination->event_url) &&
              clone(source->callback_path, &destination->callback_path) &&
              clone(source->sid, &destination->sid);
    // If cloning the callback path fails, the event URL is already a copy, but sid still points at
    // the source's text. Clearing what equals the source leaves only the copies for the free, and
    // the source keeps its texts.
    if (!ok) {
        // Only the texts cloned so far belong to the destination.
        if (destination->event_url == source->event_url) destination->event_url = nullptr;
        if (destination->callback_path == source->callback_path)
            destination->callback_path = nullptr;
        if (destination->sid == source->sid) destination->sid = nullptr;
        pupnp_gena_cp_sub_info_free(destination);
    }
    return ok;
}

void pupnp_gena_cp_sub_info_free(pupnp_gena_cp_sub_info *record) {
    pu_alloc_free(record->event_url);
    pu_alloc_free(record->callback_path);
    pu_alloc_free(record->sid);
    // Zeroing drops the stale pointers, so freeing the record again does not release the texts
    // twice.
    memset(record, 0, sizeof(*record));
}

uint32_t pupnp_gena_cp_sub_info_array_find(const pu_array *records, const char *event_url,
                                           const char *callback_path) {
    return find_first(records, [&](const pupnp_gena_cp_sub_info &r) {
        if (!same_text(r.event_url, event_url)) return false;
        // The absent path is tested separately because same_text refuses two NULLs.
        if (callback_path == nullptr) return r.callback_path == nullptr;
        return same_text(r.callback_path, callback_path);
    });
}

uint32_t pupnp_gena_cp_sub_info_array_find_url(const pu_array *records, const char *event_url) {
    // The callback path plays no part here, so of several subscriptions to one URL only the first
    // is found.
    return find_first(records, [&](const pupnp_gena_cp_sub_info &r) {
        return same_text(r.event_url, event_url);
    });
}

uint32_t pupnp_gena_cp_sub_info_array_find_sid(const pu_array *records, const char *sid) {
    // Records that have no SID yet are passed over.
    return find_first(records,
                      [&](const pupnp_gena_cp_sub_info &r) { return same_text(r.sid, sid); });
}

uint32_t pupnp_gena_cp_sub_info_array_find_id(const pu_array *records, uint32_t request_id) {
    return find_first(records, [&](const pupnp_gena_cp_sub_info &r) {
        // Zero marks a record with no request in flight, so without the first test a search for 0
        // would return some idle record.
        return request_id != 0 && r.request_id == request_id;
    });
}

pu_bool pupnp_gena_cp_sub_info_array_truncate_length_object(pu_array *records, uint32_t n) {
    uint32_t count = pu_array_count(records);
    if (n > count) return false;
    // The records are freed before the array is shortened, as their texts could not be reached
    // afterwards. With five records, n = 2 frees those at 2, 3 and 4, n = 5 frees none and still
    // succeeds, and n = 6 fails above.
    for (uint32_t i = n; i < count; ++i) pupnp_gena_cp_sub_info_free(record_at(records, i));
    return pu_array_truncate_length(records, n);
}

pu_bool pupnp_gena_cp_sub_info_array_truncate_object(pu_array *records) {
    return pupnp_gena_cp_sub_info_array_truncate_length_object(records, 0);
}

void pupnp_gena_cp_sub_info_array_free_object(pu_array *records) {
    // The records go first, since freeing the array alone would leave their texts allocated.
    pupnp_gena_cp_sub_info_array_truncate_object(records);
    pu_array_free(records);
}

pu_bool pupnp_gena_cp_sub_info_array_remove_object(pu_array *records, uint32_t n) {
    pupnp_gena_cp_sub_info *r = record_at(records, n);
    // A position without a record fails before anything is freed or removed.
    if (r == nullptr) return false;
    pupnp_gena_cp_sub_info_free(r);
    return pu_array_remove(records, n);
}
