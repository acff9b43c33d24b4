// The asynchronous-request manager of a stack's service manager: the requests that are being
// answered right now, each an info record holding its request id, its request context and its
// request record with the function that releases that record. A request is registered when it
// is dispatched and removed when it ends: at once for a synchronous answer, or from the task
// thread after the action's own thread completed an asynchronous one. Removing an info frees
// its context and its request record.
//
// Any thread may call these: one mutex guards the pending list and the id counter. Ids count
// up from 1, skip 0 when they wrap, and are never given to two pending requests.
#pragma once

#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_types.h"

typedef struct pupnp_svcmgr pupnp_svcmgr;
typedef struct pupnp_dvc_context pupnp_dvc_context;

// Releases one request record (the record of an HTTP, control or subscription request).
typedef void (*pupnp_asyncsvcmgr_release)(void *request);

typedef struct pupnp_asyncsvcmgr_info {
    uint32_t id;
    pupnp_dvc_context *context;
    void *request;
    pupnp_asyncsvcmgr_release release;  // called with request; may be NULL
} pupnp_asyncsvcmgr_info;

typedef struct pupnp_asyncsvcmgr {
    pupnp_svcmgr *svcmgr;
    pu_array pending;  // pupnp_asyncsvcmgr_info, in registration order
    uint32_t last_id;
    pu_mutex mutex;
} pupnp_asyncsvcmgr;

pu_bool pupnp_asyncsvcmgr_init(pupnp_asyncsvcmgr *manager, pupnp_svcmgr *svcmgr);
// Frees every pending info.
void pupnp_asyncsvcmgr_free(pupnp_asyncsvcmgr *manager);
// The next id that no pending request holds.
pu_bool pupnp_asyncsvcmgr_generate_id(pupnp_asyncsvcmgr *manager, uint32_t *id);
// Copies the context's request id into the info and appends a copy of it; false (nothing
// kept) without a context or when the list cannot grow.
pu_bool pupnp_asyncsvcmgr_set(pupnp_asyncsvcmgr *manager, pupnp_asyncsvcmgr_info *info);
// Removes the info with the id and frees its context and request record; false when absent.
pu_bool pupnp_asyncsvcmgr_remove(pupnp_asyncsvcmgr *manager, uint32_t id);
// True while an info with the id is pending.
pu_bool pupnp_asyncsvcmgr_contains(pupnp_asyncsvcmgr *manager, uint32_t id);

// Info records.
void pupnp_asyncsvcmgr_info_init(pupnp_asyncsvcmgr_info *info, pupnp_asyncsvcmgr_release release);
// Frees the context and calls the release function with the request record.
void pupnp_asyncsvcmgr_info_free(pupnp_asyncsvcmgr_info *info);

// Arrays of info records. The removals free the removed records.
// Index of the info with the id; the count when none.
uint32_t pupnp_asyncsvcmgr_info_array_find_id(const pu_array *infos, uint32_t id);
// Frees the records from position count on; false when count is above the count.
pu_bool pupnp_asyncsvcmgr_info_array_truncate_length_object(pu_array *infos, uint32_t count);
pu_bool pupnp_asyncsvcmgr_info_array_truncate_object(pu_array *infos);
// Frees every record and the array.
void pupnp_asyncsvcmgr_info_array_free_object(pu_array *infos);
pu_bool pupnp_asyncsvcmgr_info_array_remove_object(pu_array *infos, uint32_t index);
