// transfer_task: one source object of a transfer batch, built from its DIDL-Lite: which res is
// taken (the best or the lowest), whether it is DTCP-protected, its size and duration, the
// local file, the parental rating that applies, and the task's state and progress.
#pragma once

#include <stdint.h>

#include "av/pav_didl_object.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

enum {
    TRANSFER_TYPE_NETWORK = 1,
    TRANSFER_TYPE_LOCAL = 2,
};
enum {
    TRANSFER_RES_CRITERIA_ORIGINAL = 1,
    TRANSFER_RES_CRITERIA_LOWEST = 2,
};
enum {
    TRANSFER_STATE_WAITING = 1,
    TRANSFER_STATE_DONE = 2,
    TRANSFER_STATE_TRANSFERRING = 3,
    TRANSFER_STATE_CANCELLED = 4,
    TRANSFER_STATE_STOPPED = 5,
    TRANSFER_STATE_ERROR_UNSUPPORTED = 6,
    TRANSFER_STATE_ERROR_CANNOT_REMOVE = 7,
    TRANSFER_STATE_ERROR = 8,
    TRANSFER_STATE_ERROR_NO_SPACE = 9,
    TRANSFER_STATE_ERROR_RESERVATION_CONFLICTED = 10,
};

typedef struct transfer_task {
    uint32_t src_type;
    uint32_t dst_type;
    char *upnp_class;
    char *id;
    char *parent_id;
    pu_bool restricted;
    char *profile;  // NULL when absent
    char *title;
    char *arib_object_type;  // NULL when absent
    pu_bool has_rating;
    uint32_t rating;
    char *file_path;  // NULL when absent
    char *ifo_path;   // NULL when absent
    char *cfid;       // NULL when absent
    pu_bool cloned;
    pu_bool cloned_by_copy;
    pu_bool protected_res;
    pu_bool arib_flag;
    pu_bool dlmv;
    uint32_t res_index;
    char *didl;
    pu_bool move;
    char *dtcp_host;
    uint16_t dtcp_port;
    char *res_url;
    uint32_t state;
    uint64_t transferred;
    uint64_t total;
    uint32_t duration;
    char *schedule_id;  // NULL when absent
    pu_bool logged;
    char *dst_udn;  // NULL when absent
    uint32_t res_criteria;
} transfer_task;

// Clears the task, keeps the arguments, parses didl (exactly one object) and builds.
pu_bool transfer_task_init(transfer_task *task, const char *id, const char *didl, uint32_t src_type,
                           uint32_t dst_type, pu_bool arib_flag, pu_bool dlmv, uint32_t state,
                           uint32_t res_criteria);
// The same from a parsed object (its text written from the object, its id from "id").
pu_bool transfer_task_init_from_object(transfer_task *task, const pav_didl_object *object,
                                       uint32_t src_type, uint32_t dst_type, pu_bool arib_flag,
                                       pu_bool dlmv, uint32_t state, uint32_t res_criteria);
// Fills the object's fields of the task from the parsed object.
pu_bool transfer_task_build(transfer_task *task, const pav_didl_object *object);
void transfer_task_free(transfer_task *task);
// A deep copy into an uninitialised destination.
pu_bool transfer_task_copy(const transfer_task *task, transfer_task *destination);
pu_bool transfer_task_set_schedule_id(transfer_task *task, const char *schedule_id);
pu_bool transfer_task_set_dst_udn(transfer_task *task, const char *udn);
// The text of a state for the status interface ("waiting", "done", ...); "" for others.
const char *transfer_task_state_name(uint32_t state);

void transfer_task_array_init(pu_array *array);
pu_bool transfer_task_array_truncate(pu_array *array);
void transfer_task_array_free(pu_array *array);
