// The crawler's queue of posted file-system events. Other modules (the crawler's own erase, the
// file-system content component) post an event with its object; the crawler's worker delivers
// the events to its listeners later, one per pass, oldest first. So that no event is lost when
// the daemon stops before delivery, every pending event is also kept in a key/value store (the
// cache database) under the key prefix + the event's UUID, as one 1284-byte little-endian
// value (pcrawler_fs_event): type (signed 32-bit), the object's id (256 bytes, NUL-padded) and
// the path (1024 bytes, NUL-padded). Binding the queue to the store at start-up loads the
// events that an earlier run left behind.
//
// Decisions a reader would not guess:
// - Keys are time-ordered UUIDs (version 7 layout: milliseconds since 1970 and a counter, then
//   the bytes of a fresh version 1 UUID), made strictly increasing within the process and
//   above every key loaded at bind. The store lists keys in byte order, so reloaded events keep
//   the order in which they were added, even across restarts and clock steps.
// - An event is refused (with a warning) when its path does not fit the path field (1024 bytes
//   or more) or its object's id does not fit the id field (256 bytes or more): the stored value
//   could not name them.
// - Reloading rebuilds each event's object from the content database. A destroy event (type 2)
//   whose object is gone, as it normally is, is still delivered, with a stand-in object that
//   carries only the id (an "item", or a "container" when the path ends with "/"); an event of
//   another type whose object is gone is dropped with its stored value.
// - When the stored value of the oldest event cannot be deleted, the event stays queued (it is
//   neither handed out nor dropped) and pop fails; the next pop tries again.
// - The queue's lock covers the array and every store operation made for it.
#pragma once

#include "av/pav_didl_object.h"
#include "cdsrdb/kv/prdb.h"
#include "cdsrdb/pcdsrdb.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_types.h"

#define PCRAWLER_FS_EVENT_KEY_PREFIX "EVTTASKMGR_"
#define PCRAWLER_FS_EVENT_KEY_SIZE 40
#define PCRAWLER_FS_EVENT_SIZE 1284
#define PCRAWLER_FS_EVENT_ID_OFFSET 4
#define PCRAWLER_FS_EVENT_ID_SIZE 256
#define PCRAWLER_FS_EVENT_PATH_OFFSET 260
#define PCRAWLER_FS_EVENT_PATH_SIZE 1024

typedef struct pcrawler_fs_pending_event {
    char key[PCRAWLER_FS_EVENT_KEY_SIZE];  // the UUID text, NUL-padded
    char *path;                            // owned, or NULL
    pav_didl_object object;                // owned copy
    int type;                              // PCRAWLER_FS_EVENT_ADDED .. _UNCHANGED
} pcrawler_fs_pending_event;

typedef struct pcrawler_fs_event_queue {
    prdb *store;      // NULL while unbound (events kept in memory only); not owned
    pcdsrdb *db;      // rebuilds the objects of stored events; not owned
    pu_array events;  // pcrawler_fs_pending_event records, oldest first
    pu_mutex lock;
    char *key_prefix;  // owned
} pcrawler_fs_event_queue;

// Zeroes the record, gives it an empty object and a fresh key; false when no key can be made.
pu_bool pcrawler_fs_pending_event_init(pcrawler_fs_pending_event *event);
// Frees the path and the object.
void pcrawler_fs_pending_event_free(pcrawler_fs_pending_event *event);
// Replace the path (a copy; NULL clears it), the object (a deep copy; NULL empties it) and the
// type.
pu_bool pcrawler_fs_pending_event_set_path(pcrawler_fs_pending_event *event, const char *path);
pu_bool pcrawler_fs_pending_event_set_object(pcrawler_fs_pending_event *event,
                                             const pav_didl_object *object);
void pcrawler_fs_pending_event_set_type(pcrawler_fs_pending_event *event, int type);

// An empty, unbound queue; false when the lock cannot be made.
pu_bool pcrawler_fs_event_queue_init(pcrawler_fs_event_queue *queue);
// Frees the key prefix, every pending event and the lock; stored values stay in the store.
void pcrawler_fs_event_queue_free(pcrawler_fs_event_queue *queue);
// Binds the queue to store under key_prefix and appends the events stored there (see above).
// False, leaving the queue unbound, when the keys cannot be listed. Runs before the crawler
// starts.
pu_bool pcrawler_fs_event_queue_bind(pcrawler_fs_event_queue *queue, prdb *store,
                                     const char *key_prefix, pcdsrdb *db);
// Queues an event with copies of path and object and, when bound, stores it. False (nothing
// queued) when it cannot be stored or does not fit the stored form. Any thread.
pu_bool pcrawler_fs_event_queue_add(pcrawler_fs_event_queue *queue, const char *path,
                                    const pav_didl_object *object, int type);
// Moves the oldest event into *out (the caller frees it with pcrawler_fs_pending_event_free)
// after deleting its stored value. False when the queue is empty or the delete failed.
pu_bool pcrawler_fs_event_queue_pop(pcrawler_fs_event_queue *queue, pcrawler_fs_pending_event *out);
