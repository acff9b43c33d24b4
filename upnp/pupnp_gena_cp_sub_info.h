// The control point's record of one GENA subscription to another device's service, and the
// arrays in which the control point keeps them (its active subscriptions and its requests
// waiting for an answer): lookups by event URL and callback path, by URL, by SID and by the id
// of the request in flight, and removals that release the removed records.
//
// A record owns its texts; a copy is deep, so a record in the pending array and its twin in the
// active array never share memory.
#pragma once

#include "upnp/pupnp_http_client.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;
// A NOTIFY received for a subscription, as the control point's event handlers are told it.
typedef struct pupnp_cp_event_info pupnp_cp_event_info;

// States of a subscription.
enum {
    PUPNP_GENA_CP_SUB_REQUESTED = 0,
    PUPNP_GENA_CP_SUB_WAITING_FIRST_EVENT = 1,
    PUPNP_GENA_CP_SUB_SUBSCRIBED = 2,
    PUPNP_GENA_CP_SUB_UNSUBSCRIBING = 3,
};

// Half-way through the time-out the owner is asked whether to renew.
typedef void (*pupnp_gena_cp_renewal_due_callback)(pupnp *handle, const char *sid, void *argument);
typedef void (*pupnp_gena_cp_event_callback)(const pupnp_cp_event_info *event, void *argument);

typedef struct pupnp_gena_cp_sub_info {
    uint32_t state;  // PUPNP_GENA_CP_SUB_*
    char *event_url;
    char *callback_path;  // NULL when none
    pupnp_http_client_callback subscribe_callback;
    void *subscribe_argument;
    pupnp_http_client_callback renewal_callback;
    void *renewal_argument;
    pupnp_http_client_callback unsubscribe_callback;
    void *unsubscribe_argument;
    pupnp_gena_cp_renewal_due_callback renewal_due_callback;
    void *renewal_due_argument;
    pupnp_gena_cp_event_callback event_callback;
    void *event_argument;
    char *sid;        // NULL until granted
    uint32_t seq;     // of the last event
    int32_t timeout;  // granted, seconds; negative: infinite
    int64_t expiry;   // task clock seconds (pu_time_monotonic_sec); 0: never
    uint8_t renewal_asked;
    uint32_t request_id;  // the request in flight; 0 when none
} pupnp_gena_cp_sub_info;

// Copies of the texts; state requested, expiry now.
pu_bool pupnp_gena_cp_sub_info_init(
    pupnp_gena_cp_sub_info *record, const char *event_url, const char *callback_path,
    pupnp_http_client_callback subscribe_callback, void *subscribe_argument,
    pupnp_gena_cp_renewal_due_callback renewal_due_callback, void *renewal_due_argument,
    pupnp_gena_cp_event_callback event_callback, void *event_argument, int64_t now);
// A deep copy; on failure the destination holds nothing.
pu_bool pupnp_gena_cp_sub_info_copy(pupnp_gena_cp_sub_info *destination,
                                    const pupnp_gena_cp_sub_info *source);
void pupnp_gena_cp_sub_info_free(pupnp_gena_cp_sub_info *record);

// Index of the first match, or the count. find: equal event URLs, and an absent callback path
// matches only a record without one, a present one only an equal one.
uint32_t pupnp_gena_cp_sub_info_array_find(const pu_array *records, const char *event_url,
                                           const char *callback_path);
uint32_t pupnp_gena_cp_sub_info_array_find_url(const pu_array *records, const char *event_url);
uint32_t pupnp_gena_cp_sub_info_array_find_sid(const pu_array *records, const char *sid);
uint32_t pupnp_gena_cp_sub_info_array_find_id(const pu_array *records, uint32_t request_id);
// Release the records from position n on and shorten the array (n above the count fails) /
// all of them / all of them and the array / the one at n.
pu_bool pupnp_gena_cp_sub_info_array_truncate_length_object(pu_array *records, uint32_t n);
pu_bool pupnp_gena_cp_sub_info_array_truncate_object(pu_array *records);
void pupnp_gena_cp_sub_info_array_free_object(pu_array *records);
pu_bool pupnp_gena_cp_sub_info_array_remove_object(pu_array *records, uint32_t n);
