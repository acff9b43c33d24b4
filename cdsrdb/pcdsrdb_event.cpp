// Change-event records and the lists that carry them from a write transaction to the
// listeners of the content database.
//
// Design decisions a reader would not guess:
// - A removal at a position that holds no record returns false without asking the array:
//   the array would mark itself failed, after which it reports no records at all and the
//   strings of the records it still holds could no longer be freed.
// - Copies are all or nothing per record, so a failed copy leaves nothing half owned.
#include "cdsrdb/pcdsrdb_event.h"

#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

constexpr char tag[] = "pcdsrdb_event";

// The argument fills the gap in "cannot %s: out of memory", so it must be a verb phrase such as
// "copy an event".
void fail_at(const char *what) {
    pu_log_wv(tag, "cannot %s: out of memory", what);
}

// Callers keep position below the list's count. The record comes back mutable even from a const
// list; pcdsrdb_event_array_cat only reads through it, while the functions that shorten a list
// free the strings it points to.
pcdsrdb_event *record_at(const pu_array *list, uint32_t position) {
    return static_cast<pcdsrdb_event *>(pu_array_get_pos(list, position));
}

// Kind and update id are already written when the clone fails, so a false result leaves a
// half-filled record that may be freed but not used as an event.
pu_bool set_common(pcdsrdb_event *event, int32_t kind, uint32_t update_id, const char *object_id) {
    event->kind = kind;
    event->update_id = update_id;
    if (!pu_str_clone(object_id, &event->object_id)) {
        fail_at("copy the object id of an event");
        return false;
    }
    return true;
}

}  // namespace

// The null pointers matter most: a setter that stops halfway leaves the strings it did not reach
// null, so append_record can hand the record to pcdsrdb_event_free without meeting a stray
// pointer.
pu_bool pcdsrdb_event_init(pcdsrdb_event *event) {
    event->update_id = 0;
    event->object_id = nullptr;
    event->kind = 0;
    event->parent_id = nullptr;
    event->class_name = nullptr;
    return true;
}

pu_bool pcdsrdb_event_set_object_added(pcdsrdb_event *event, uint32_t update_id,
                                       const char *object_id, const char *parent_id,
                                       const char *class_name) {
    if (!set_common(event, PCDSRDB_EVENT_OBJECT_ADDED, update_id, object_id)) return false;
    // A null parent or class is skipped and keeps the null from init, while an empty string is
    // cloned as a value.
    if (parent_id && !pu_str_clone(parent_id, &event->parent_id)) {
        fail_at("copy the parent id of an added-object event");
        // The object id cloned before stays in the record; the caller frees it, as append_record
        // does.
        return false;
    }
    if (class_name && !pu_str_clone(class_name, &event->class_name)) {
        fail_at("copy the class of an added-object event");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_event_set_object_modified(pcdsrdb_event *event, uint32_t update_id,
                                          const char *object_id) {
    return set_common(event, PCDSRDB_EVENT_OBJECT_MODIFIED, update_id, object_id);
}

pu_bool pcdsrdb_event_set_object_deleted(pcdsrdb_event *event, uint32_t update_id,
                                         const char *object_id) {
    return set_common(event, PCDSRDB_EVENT_OBJECT_DELETED, update_id, object_id);
}

// The destination is neither read nor freed, so it may be uninitialised, as the local in
// pcdsrdb_event_array_cat is. Strings it already owned would be lost.
pu_bool pcdsrdb_event_copy(pcdsrdb_event *destination, const pcdsrdb_event *source) {
    pcdsrdb_event copy;
    pcdsrdb_event_init(&copy);
    copy.update_id = source->update_id;
    copy.kind = source->kind;
    if (!pu_str_clone(source->object_id, &copy.object_id) ||
        !pu_str_clone(source->parent_id, &copy.parent_id) ||
        !pu_str_clone(source->class_name, &copy.class_name)) {
        fail_at("copy an event");
        // If the class fails to clone, the object id and the parent id made just before are
        // released here. The destination is then blanked so that freeing it later does no harm.
        pcdsrdb_event_free(&copy);
        pcdsrdb_event_init(destination);
        return false;
    }
    *destination = copy;
    // The assignment handed the strings to the destination, so the local copy must not be freed.
    return true;
}

// The pointers dangle afterwards, so the record has to be dropped from its list, reinitialised or
// abandoned next; a second call on it would free the same strings twice.
void pcdsrdb_event_free(pcdsrdb_event *event) {
    pu_alloc_free(event->object_id);
    pu_alloc_free(event->parent_id);
    pu_alloc_free(event->class_name);
}

// The element size is that of the whole struct, so appending stores the record with its pointers
// and the strings pass to the list.
void pcdsrdb_event_array_init(pu_array *list) {
    pu_array_init(list, sizeof(pcdsrdb_event));
}

pu_bool pcdsrdb_event_array_truncate_length_object(pu_array *list, uint32_t position) {
    if (!list) return false;
    uint32_t count = pu_array_count(list);
    if (position > count) return false;
    // The strings go before the list is shortened, because the array knows nothing of what its
    // elements own. With 5 records and position 2, records 2, 3 and 4 are freed and the length
    // becomes 2.
    for (uint32_t i = position; i < count; ++i) pcdsrdb_event_free(record_at(list, i));
    return pu_array_truncate_length(list, position);
}

pu_bool pcdsrdb_event_array_truncate_object(pu_array *list) {
    return pcdsrdb_event_array_truncate_length_object(list, 0);
}

void pcdsrdb_event_array_free_object(pu_array *list) {
    if (!list) return;
    pcdsrdb_event_array_truncate_object(list);
    // The storage goes last, since the records that hold the string pointers lie in it.
    pu_array_free(list);
}

pu_bool pcdsrdb_event_array_remove_object(pu_array *list, uint32_t position) {
    if (!list || position >= pu_array_count(list)) return false;
    // After the removal the same position names the following record, so a caller that removes in
    // a loop must not advance past it.
    pcdsrdb_event_free(record_at(list, position));
    return pu_array_remove(list, position);
}

pu_bool pcdsrdb_event_array_cat(pu_array *destination, const pu_array *source) {
    // The count is read once, so the loop covers just the records the source held at the start.
    uint32_t count = pu_array_count(source);
    for (uint32_t i = 0; i < count; ++i) {
        pcdsrdb_event copy;
        if (!pcdsrdb_event_copy(&copy, record_at(source, i))) {
            fail_at("copy an event of a list");
            return false;
        }
        if (!pu_array_catn(destination, &copy, 1)) {
            fail_at("append an event to a list");
            // Until the append succeeds the strings belong to this local copy; afterwards they
            // belong to the list and must not be freed here.
            pcdsrdb_event_free(&copy);
            return false;
        }
    }
    return true;
}

namespace {

// Taking the setter's result as an argument gives a failed setter and a failed append one common
// clean-up. The record is freed only when the list did not take it.
pu_bool append_record(pu_array *list, pcdsrdb_event *record, bool made) {
    if (made && pu_array_catn(list, record, 1)) return true;
    fail_at("append an event record");
    pcdsrdb_event_free(record);
    return false;
}

}  // namespace

pu_bool pcdsrdb_event_array_add_object_added(pu_array *list, uint32_t update_id,
                                             const char *object_id, const char *parent_id,
                                             const char *class_name) {
    pcdsrdb_event e;
    pcdsrdb_event_init(&e);
    // The setter runs while the arguments are evaluated, so the record is already filled when
    // append_record looks at it.
    return append_record(
        list, &e, pcdsrdb_event_set_object_added(&e, update_id, object_id, parent_id, class_name));
}

pu_bool pcdsrdb_event_array_add_object_deleted(pu_array *list, uint32_t update_id,
                                               const char *object_id) {
    pcdsrdb_event e;
    pcdsrdb_event_init(&e);
    return append_record(list, &e, pcdsrdb_event_set_object_deleted(&e, update_id, object_id));
}
