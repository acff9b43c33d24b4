// The subscription keeper: events from a list of event URLs for users who do not want to run
// GENA themselves. On top of the control point's GENA (pupnp_cp_gena.h) it subscribes each URL
// for 300 seconds, renews whenever the control point says a renewal is due, subscribes again
// after an event went missing, drops everything when the network changes, and unsubscribes
// everything on stop, waiting a bounded time for the answers.
//
// Decisions a reader would not guess:
// - Each keeper has a callback path of its own (a UUID made at init), so the NOTIFY requests
//   of its subscriptions are told apart from those of other users of the same stack.
// - While a URL is being subscribed again after a missed event, its record stays active with
//   no SID; further missed events of the old subscription are then ignored.
// - The keeper's mutex is taken before the control point's; the keeper holds it while it calls
//   into the control point, never while it calls an event callback. Stop waits on the
//   keeper's condition with that mutex released, so the answers it waits for can be handled on
//   the task thread; stop must therefore not run on the task thread.
// - Free detaches the keeper from every subscription and request of the control point that
//   still names it, so an answer arriving after stop gave up waiting finds nobody to tell.
#pragma once

#include "upnp/pupnp_cp_gena.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_types.h"
#include "util/pu_uuid.h"

typedef struct pupnp pupnp;
typedef struct pupnp_impl pupnp_impl;

// Time-out asked for in every SUBSCRIBE, in seconds, and the time-out of the keeper's requests.
#define PUPNP_CP_EVTMGR_SUBSCRIPTION_TIMEOUT_SEC 300
#define PUPNP_CP_EVTMGR_REQUEST_TIMEOUT_MSEC 30000
// How long stop waits for the answers to its UNSUBSCRIBE requests, after init.
#define PUPNP_CP_EVTMGR_DEFAULT_STOP_WAIT_MSEC 3000u

typedef struct pupnp_cp_evtmgr_record {
    char *event_url;  // owned
    char *sid;        // owned; NULL while pending or while subscribed again
    pupnp_gena_cp_event_callback callback;
    void *argument;
} pupnp_cp_evtmgr_record;

typedef struct pupnp_cp_evtmgr {
    pupnp_impl *state;
    uint8_t started;
    pu_mutex mutex;    // guards everything below
    pu_array active;   // pupnp_cp_evtmgr_record
    pu_array pending;  // pupnp_cp_evtmgr_record, SUBSCRIBE under way
    char callback_path[PU_UUID_TEXT_LENGTH + 1];
    pu_cond cond;
    uint32_t awaited;    // answers to UNSUBSCRIBE requests still awaited
    uint32_t stop_wait;  // milliseconds
} pupnp_cp_evtmgr;

pu_bool pupnp_cp_evtmgr_init(pupnp_cp_evtmgr *keeper, pupnp *handle);
void pupnp_cp_evtmgr_free(pupnp_cp_evtmgr *keeper);
// Registers the network-change handler and marks the keeper started.
pu_bool pupnp_cp_evtmgr_start(pupnp_cp_evtmgr *keeper);
// Unsubscribes everything and waits for the answers, at most the stop wait.
void pupnp_cp_evtmgr_stop(pupnp_cp_evtmgr *keeper);
void pupnp_cp_evtmgr_set_stop_wait(pupnp_cp_evtmgr *keeper, uint32_t msec);
// False unless started, when the URL is already kept, or when the SUBSCRIBE cannot be sent.
pu_bool pupnp_cp_evtmgr_subscribe(pupnp_cp_evtmgr *keeper, const char *event_url,
                                  pupnp_gena_cp_event_callback callback, void *argument);
// For a subscribed URL: sends the UNSUBSCRIBE and forgets the URL; false when the URL is not
// subscribed or the request cannot be sent.
pu_bool pupnp_cp_evtmgr_unsubscribe(pupnp_cp_evtmgr *keeper, const char *event_url);
// Forgets the URL and drops it from the control point.
void pupnp_cp_evtmgr_remove(pupnp_cp_evtmgr *keeper, const char *event_url);

// Records and their arrays: lookups give the index of the first match or the count; the
// removals free the removed records.
pu_bool pupnp_cp_evtmgr_record_init(pupnp_cp_evtmgr_record *record, const char *event_url,
                                    pupnp_gena_cp_event_callback callback, void *argument);
void pupnp_cp_evtmgr_record_free(pupnp_cp_evtmgr_record *record);
void pupnp_cp_evtmgr_record_array_init(pu_array *records);
uint32_t pupnp_cp_evtmgr_record_array_find_url(const pu_array *records, const char *event_url);
uint32_t pupnp_cp_evtmgr_record_array_find_sid(const pu_array *records, const char *sid);
pu_bool pupnp_cp_evtmgr_record_array_truncate_length_object(pu_array *records, uint32_t count);
pu_bool pupnp_cp_evtmgr_record_array_truncate_object(pu_array *records);
void pupnp_cp_evtmgr_record_array_free_object(pu_array *records);
pu_bool pupnp_cp_evtmgr_record_array_remove_object(pu_array *records, uint32_t index);
