// Change-event records: one change of the content directory (object added, modified or
// deleted) in the form the ContentDirectory LastChange state variable needs, and lists of them.
//
// A list is a pu_array whose elements are whole pcdsrdb_event records; the list owns the three
// strings of every record in it. A NULL string means "not given" and differs from an empty one.
// Producers fill a local record (init, one setter) and append it by value; listeners that keep
// records copy them with pcdsrdb_event_array_cat, since a connection's list is emptied once its
// commit returns. Nothing here locks.
#pragma once

#include "util/pu_array.h"
#include "util/pu_types.h"

enum {
    PCDSRDB_EVENT_OBJECT_ADDED = 1,
    PCDSRDB_EVENT_OBJECT_MODIFIED = 2,
    PCDSRDB_EVENT_OBJECT_DELETED = 3,
};

typedef struct pcdsrdb_event {
    uint32_t update_id;  // the SystemUpdateID value the change was given
    char *object_id;     // owned; always set
    int32_t kind;        // PCDSRDB_EVENT_OBJECT_*
    char *parent_id;     // owned or NULL; only for an added object
    char *class_name;    // owned or NULL (the upnp:class); only for an added object
} pcdsrdb_event;

// Zeroes every field; always true.
pu_bool pcdsrdb_event_init(pcdsrdb_event *event);
// The setters expect a record fresh from pcdsrdb_event_init (they free nothing it held). After
// a failed setter the caller frees the record's strings with pcdsrdb_event_free.
pu_bool pcdsrdb_event_set_object_added(pcdsrdb_event *event, uint32_t update_id,
                                       const char *object_id, const char *parent_id,
                                       const char *class_name);
pu_bool pcdsrdb_event_set_object_modified(pcdsrdb_event *event, uint32_t update_id,
                                          const char *object_id);
pu_bool pcdsrdb_event_set_object_deleted(pcdsrdb_event *event, uint32_t update_id,
                                         const char *object_id);
// Deep copy into a destination that owns nothing; on failure the destination owns nothing.
pu_bool pcdsrdb_event_copy(pcdsrdb_event *destination, const pcdsrdb_event *source);
// Frees the three strings; neither frees the record nor clears the pointers.
void pcdsrdb_event_free(pcdsrdb_event *event);

// Initialises list as an empty list of records.
void pcdsrdb_event_array_init(pu_array *list);
// Frees the records from position on and shortens the list to position. A position equal to
// the count only shortens (nothing to free); beyond the count, or a NULL list: false.
pu_bool pcdsrdb_event_array_truncate_length_object(pu_array *list, uint32_t position);
// Frees every record and empties the list, keeping its storage.
pu_bool pcdsrdb_event_array_truncate_object(pu_array *list);
// Empties the list and frees its storage; NULL is ignored.
void pcdsrdb_event_array_free_object(pu_array *list);
// Frees and removes the record at position, closing the gap; false (list untouched) for a
// position that holds no record.
pu_bool pcdsrdb_event_array_remove_object(pu_array *list, uint32_t position);
// Appends a deep copy of every source record in order; false at the first copy or append that
// fails (records appended before stay, nothing leaks).
pu_bool pcdsrdb_event_array_cat(pu_array *destination, const pu_array *source);
// Append one object-added / object-deleted record; false (list untouched, nothing leaks) when
// the record cannot be made or appended.
pu_bool pcdsrdb_event_array_add_object_added(pu_array *list, uint32_t update_id,
                                             const char *object_id, const char *parent_id,
                                             const char *class_name);
pu_bool pcdsrdb_event_array_add_object_deleted(pu_array *list, uint32_t update_id,
                                               const char *object_id);
