// The schedule record and its arrays (see control/xsrs_schedule.h).
#include "control/xsrs_schedule.h"

#include <string.h>

#include "util/pu_alloc.h"
#include "util/pu_str.h"

namespace {

// The string fields, for freeing, copying and comparing them alike.
char **strings(xsrs_schedule *s, size_t i) {
    // A new string field must be added to this list. Otherwise xsrs_schedule_free leaks it, and
    // xsrs_schedule_copy leaves dst holding the same pointer as src, which both records would then
    // free. The entries are addresses of the fields, so callers can overwrite the pointers as well
    // as read them.
    char **const all[] = {&s->id,
                          &s->title,
                          &s->start_date_time,
                          &s->condition_id,
                          &s->channel_id,
                          &s->desired_matching_id,
                          &s->desired_matching_id_type,
                          &s->desired_quality_mode,
                          &s->genre_id,
                          &s->conflict_id,
                          &s->media_remain_alert_id,
                          &s->reservation_creator_id,
                          &s->record_destination_id};
    // The NULL past the last entry ends the callers' loops, which test the returned pointer as
    // their condition.
    return i < sizeof all / sizeof all[0] ? all[i] : nullptr;
}

// If either pointer is NULL the pointers themselves are compared, so strcmp is not handed a NULL.
// An absent string and an empty one therefore differ.
bool same_string(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

}  // namespace

void xsrs_schedule_init(xsrs_schedule *schedule) {
    if (schedule != nullptr) memset(schedule, 0, sizeof *schedule);
}

void xsrs_schedule_free(xsrs_schedule *schedule) {
    if (schedule == nullptr) return;
    for (size_t i = 0; char **f = strings(schedule, i); ++i) pu_alloc_free(*f);
    // Zeroing drops the freed pointers, so freeing the same record again cannot release them
    // twice.
    xsrs_schedule_init(schedule);
}

pu_bool xsrs_schedule_set_string(char **field, const char *value) {
    char *copy = nullptr;
    // The clone is made before the old text is freed. A failure thus leaves the field as it was,
    // and value may point into the field's present text.
    if (value != nullptr && !pu_str_clone(value, &copy)) return false;
    pu_alloc_free(*field);
    *field = copy;
    return true;
}

pu_bool xsrs_schedule_copy(xsrs_schedule *dst, const xsrs_schedule *src) {
    *dst = *src;
    // The struct assignment brought over src's pointers. They must be cleared first, because
    // xsrs_schedule_set_string frees what a field holds and would free src's strings.
    for (size_t i = 0; char **f = strings(dst, i); ++i) *f = nullptr;
    auto *from = const_cast<xsrs_schedule *>(src);
    for (size_t i = 0; char **f = strings(dst, i); ++i) {
        if (!xsrs_schedule_set_string(f, *strings(from, i))) {
            // Fields not reached yet are still NULL here, so this frees the copies made so far and
            // nothing of src.
            xsrs_schedule_free(dst);
            return false;
        }
    }
    return true;
}

pu_bool xsrs_schedule_equal(const xsrs_schedule *a, const xsrs_schedule *b) {
    // The casts are there to reach strings(), which takes a mutable record; nothing is written
    // through x or y.
    auto *x = const_cast<xsrs_schedule *>(a);
    auto *y = const_cast<xsrs_schedule *>(b);
    for (size_t i = 0; char **f = strings(x, i); ++i) {
        if (!same_string(*f, *strings(y, i))) return false;
    }
    // Presence flags are compared as truth values, so 1 and 2 both mean present.
    auto same = [](pu_bool has_a, pu_bool has_b, auto va, auto vb) {
        return (has_a != 0) == (has_b != 0) && (!has_a || va == vb);
    };
    // For flag fields the value is compared as a truth value too, where the lambda above wants
    // equal numbers.
    auto same_flag = [](pu_bool has_a, pu_bool has_b, pu_bool va, pu_bool vb) {
        return (has_a != 0) == (has_b != 0) && (!has_a || (va != 0) == (vb != 0));
    };
    return same(a->has_duration, b->has_duration, a->duration, b->duration) &&
           same(a->has_broadcasting_type, b->has_broadcasting_type, a->broadcasting_type,
                b->broadcasting_type) &&
           same(a->has_channel_type, b->has_channel_type, a->channel_type, b->channel_type) &&
           same(a->has_branch_number, b->has_branch_number, a->branch_number, b->branch_number) &&
           same(a->has_genre_id_type, b->has_genre_id_type, a->genre_id_type, b->genre_id_type) &&
           same_flag(a->has_priority_flag, b->has_priority_flag, a->priority_flag,
                     b->priority_flag) &&
           same_flag(a->has_title_protect_flag, b->has_title_protect_flag, a->title_protect_flag,
                     b->title_protect_flag) &&
           same_flag(a->has_title_new_flag, b->has_title_new_flag, a->title_new_flag,
                     b->title_new_flag) &&
           same_flag(a->has_recording_flag, b->has_recording_flag, a->recording_flag,
                     b->recording_flag) &&
           same(a->has_start_time, b->has_start_time, a->start_time, b->start_time) &&
           same(a->has_end_time, b->has_end_time, a->end_time, b->end_time);
}

void xsrs_schedule_array_init(pu_array *schedules) {
    // The elements are whole records, not pointers, so their strings have to be freed before an
    // element is dropped.
    pu_array_init(schedules, sizeof(xsrs_schedule));
}

xsrs_schedule *xsrs_schedule_array_get(const pu_array *schedules, uint32_t index) {
    if (schedules == nullptr || index >= pu_array_count(schedules)) return nullptr;
    return static_cast<xsrs_schedule *>(pu_array_get_pos(schedules, index));
}

pu_bool xsrs_schedule_array_truncate_length_object(pu_array *schedules, uint32_t count) {
    const uint32_t n = pu_array_count(schedules);
    if (count > n) return false;
    // The strings go first, since truncating discards the pointers to them. With five records and
    // a count of 2, positions 2, 3 and 4 are freed; a count of 5 frees none.
    for (uint32_t i = count; i < n; ++i) xsrs_schedule_free(xsrs_schedule_array_get(schedules, i));
    return pu_array_truncate_length(schedules, count);
}

pu_bool xsrs_schedule_array_truncate_object(pu_array *schedules) {
    return xsrs_schedule_array_truncate_length_object(schedules, 0);
}

void xsrs_schedule_array_free_object(pu_array *schedules) {
    if (schedules == nullptr) return;
    xsrs_schedule_array_truncate_object(schedules);
    pu_array_free(schedules);
}

pu_bool xsrs_schedule_array_remove_object(pu_array *schedules, uint32_t index) {
    xsrs_schedule *s = xsrs_schedule_array_get(schedules, index);
    if (s == nullptr) return false;
    // The record's strings are freed while it is still in its place; after the removal this index
    // may name another record.
    xsrs_schedule_free(s);
    return pu_array_remove(schedules, index);
}

uint32_t xsrs_schedule_array_find_id(const pu_array *schedules, const char *id) {
    const uint32_t n = pu_array_count(schedules);
    for (uint32_t i = 0; i < n; ++i) {
        const char *own = xsrs_schedule_array_get(schedules, i)->id;
        // A NULL id matches nothing, not even a record without an id. Callers must compare the
        // result with the count before using it as an index.
        if (id != nullptr && own != nullptr && strcmp(own, id) == 0) return i;
    }
    return n;
}
