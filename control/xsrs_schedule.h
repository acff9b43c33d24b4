// xsrs_schedule: the in-memory record of one recording schedule (reservation) of the
// scheduled-recording extension service, one field per column of the schedule table, and the
// arrays of such records that the store lists and the schedule item XML reads and writes.
//
// Strings are owned copies (absent = NULL); every non-text field has a presence flag. A
// record is zeroed (xsrs_schedule_init) before use; freeing it frees its 13 strings. Arrays
// are pu_arrays of records whose removals free the records they remove.
#pragma once

#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct xsrs_schedule {
    char *id;
    char *title;
    char *start_date_time;  // the text as received
    uint32_t duration;      // seconds
    char *condition_id;
    char *channel_id;
    uint32_t broadcasting_type;
    uint32_t channel_type;
    uint32_t branch_number;
    char *desired_matching_id;
    char *desired_matching_id_type;
    char *desired_quality_mode;
    char *genre_id;
    uint32_t genre_id_type;
    pu_bool priority_flag;
    char *conflict_id;
    char *media_remain_alert_id;
    char *reservation_creator_id;
    pu_bool title_protect_flag;
    pu_bool title_new_flag;
    pu_bool recording_flag;
    char *record_destination_id;
    int64_t start_time;  // seconds since the epoch
    int64_t end_time;    // start time plus duration

    pu_bool has_duration;
    pu_bool has_broadcasting_type;
    pu_bool has_channel_type;
    pu_bool has_branch_number;
    pu_bool has_genre_id_type;
    pu_bool has_priority_flag;
    pu_bool has_title_protect_flag;
    pu_bool has_title_new_flag;
    pu_bool has_recording_flag;
    pu_bool has_start_time;
    pu_bool has_end_time;
} xsrs_schedule;

// Zeroes the record.
void xsrs_schedule_init(xsrs_schedule *schedule);
// Frees the strings and zeroes the record.
void xsrs_schedule_free(xsrs_schedule *schedule);
// A deep copy into a zeroed dst; false (dst left zeroed) when memory runs out.
pu_bool xsrs_schedule_copy(xsrs_schedule *dst, const xsrs_schedule *src);
// Replaces one string field by a copy of value (NULL: absent); false when memory runs out.
pu_bool xsrs_schedule_set_string(char **field, const char *value);
// Every field, presence and string alike (absent strings equal only absent ones); a value
// whose presence flag is clear is not compared.
pu_bool xsrs_schedule_equal(const xsrs_schedule *a, const xsrs_schedule *b);

// Arrays of records.
void xsrs_schedule_array_init(pu_array *schedules);
// Frees the records from position count on; false when count is above the count.
pu_bool xsrs_schedule_array_truncate_length_object(pu_array *schedules, uint32_t count);
pu_bool xsrs_schedule_array_truncate_object(pu_array *schedules);
// Frees every record and the array's storage.
void xsrs_schedule_array_free_object(pu_array *schedules);
pu_bool xsrs_schedule_array_remove_object(pu_array *schedules, uint32_t index);
// The index of the first record whose id equals id; the count when none.
uint32_t xsrs_schedule_array_find_id(const pu_array *schedules, const char *id);
// The record at index, or NULL.
xsrs_schedule *xsrs_schedule_array_get(const pu_array *schedules, uint32_t index);
