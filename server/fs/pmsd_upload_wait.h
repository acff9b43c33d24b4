// The file-system content component's list of pending uploads: one record per object that
// CreateObject made and whose HTTP POST has not arrived yet, with the scheduled task that
// removes the object when it never does.
#pragma once

#include <stdint.h>

#include "upnp/pupnp_taskmgr.h"
#include "util/net/pu_ip.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct pmsd_upload_wait {
    uintptr_t task_id;            // the scheduled task's id
    pupnp_schedtaskmgr *manager;  // the manager the task is registered with
    char *object_id;              // owned
    pu_ip peer;                   // the client that made the target; unset (addrlen 0) when
                                  // the timer was armed again after a side file
} pmsd_upload_wait;

// A pu_array of pmsd_upload_wait records.
void pmsd_upload_wait_list_init(pu_array *list);
// Index of the record with the object id; the count when there is none.
uint32_t pmsd_upload_wait_list_find(const pu_array *list, const char *object_id);
// Frees the record's object id and removes it; false for an index out of range.
pu_bool pmsd_upload_wait_list_remove(pu_array *list, uint32_t index);
// Frees the records from first on and shortens the list; false when first is beyond the end.
pu_bool pmsd_upload_wait_list_truncate(pu_array *list, uint32_t first);
// Records of the peer's address (unset: none).
uint32_t pmsd_upload_wait_list_count_peer(const pu_array *list, const pu_ip *peer);
// Frees every record and the list's storage.
void pmsd_upload_wait_list_free(pu_array *list);
