// The file-system crawler object as the crawler's parts share it: its settings (root container,
// id prefix, restricted flag and dlnaManaged values, shared file types, parser registry and
// populator manager), the event listeners, object filters and item hooks with their calling
// conventions, the suspension wait, the two ways of sending an event to the listeners, and the
// queue of posted events with its delivery. The worker, the task queue and the life cycle are
// built on this record.
//
// Decisions a reader would not guess:
// - The running and suspended flags are plain bytes read and written atomically without a
//   lock and polled at least every 100 ms; the wake condition shortens the waits. A queued
//   task wakes the worker too, so it starts at once rather than at the next poll.
// - The listener, filter and hook lists are read without a lock: they can only change while
//   the crawler does not run (adding is refused then).
// - A listener, filter or hook is one {function, user} element, so a pair is never half added.
// - Notification in transactions gives every listener its own write transaction on the given
//   connection: a listener's false result rolls back only its own work, and every listener is
//   called; notification without transactions (inside a task's batch) calls every listener and
//   is the AND of their results.
// - One lock order: the state lock (start and stop only), then the task lock, then the
//   database's locks; no crawler lock is taken while a database lock is held. Suspend and
//   resume take no lock, so a listener may call them inside a write transaction; start and
//   stop must not be called from a listener. Every thread but the worker notifies on a
//   connection of its own: the crawler's connection belongs to the worker.
#pragma once

#include "cdsrdb/kv/prdb.h"
#include "cdsrdb/pcdsrdb.h"
#include "crawler/pcrawler_fs_cds_context.h"
#include "crawler/pcrawler_fs_event_queue.h"
#include "media/pmedia_parser.h"
#include "metadata/pmetadata_populator_manager.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_thread.h"
#include "util/pu_types.h"

#define PCRAWLER_FS_ROOT_CONTAINER_ID "FS-Folder"
#define PCRAWLER_FS_ROOT_CONTAINER_TITLE "Folder"
#define PCRAWLER_FS_OBJECT_ID_PREFIX "FS-"
// What other hosts may do with what a crawl made: put uploads and sub-folders into its folders
// and destroy what they uploaded there, but neither destroy nor edit the box's own files and
// folders (those stay with the box itself).
#define PCRAWLER_FS_CONTAINER_DLNA_MANAGED "0000000b"
#define PCRAWLER_FS_ITEM_DLNA_MANAGED "00000000"
// Media classes of shared folders and tasks.
enum {
    PCRAWLER_FS_MEDIA_CLASS_IMAGE = 1,
    PCRAWLER_FS_MEDIA_CLASS_AUDIO = 2,
    PCRAWLER_FS_MEDIA_CLASS_VIDEO = 4,
    PCRAWLER_FS_MEDIA_CLASS_ALL = 7,
};
// Kinds of object filters: before an object is created, before an item is updated.
enum { PCRAWLER_FS_FILTER_CREATE = 1, PCRAWLER_FS_FILTER_UPDATE = 2 };
// Kinds of item hooks.
enum {
    PCRAWLER_FS_HOOK_ITEM_CREATED = 1,
    PCRAWLER_FS_HOOK_OBJECT_UPDATED = 2,
    PCRAWLER_FS_HOOK_OBJECT_DESTROYED = 3,
};

typedef struct pcrawler_fs pcrawler_fs;
typedef struct pcrawler_fs_task pcrawler_fs_task;

// Called as listener(context, NULL, user).
typedef pu_bool (*pcrawler_fs_event_listener)(pcrawler_fs_cds_context *context,
                                              pav_didl_object *parent, void *user);
// didl: the DIDL-Lite text that would be written. False: the crawler ignores the object.
typedef pu_bool (*pcrawler_fs_object_filter)(int kind, const char *path, pu_uchar_array *didl,
                                             void *user);

typedef struct pcrawler_fs_item_hook_info {
    pcrawler_fs *crawler;
    int kind;          // PCRAWLER_FS_HOOK_*
    const char *path;  // NULL for a destroyed object
    const char *object_id;
    pu_uchar_array *didl;  // the stored item's DIDL-Lite text; NULL for a destroyed object
    pcdsrdb *db;
    pcdsrdb_connection *connection;
} pcrawler_fs_item_hook_info;

// False stops the later hooks and fails the step that called them.
typedef pu_bool (*pcrawler_fs_item_hook)(pcrawler_fs_item_hook_info *info, void *user);

typedef struct pcrawler_fs_callback {
    void (*function)(void);  // the listener, filter or hook, cast back by the caller
    void *user;
} pcrawler_fs_callback;

struct pcrawler_fs {
    pcdsrdb *db;                     // not owned
    pcdsrdb_connection *connection;  // the crawler's own, open from start to stop
    char *root_container_id;
    char *root_container_title;
    char *object_id_prefix;
    uint8_t restricted;
    char *container_dlna_managed;      // NULL: containers get no dlna:dlnaManaged
    char *item_dlna_managed;           // NULL: items get no dlna:dlnaManaged
    pu_multi_param shared_file_types;  // (MIME type, lower-case extension) pairs
    pu_mutex types_lock;  // guards shared_file_types: control actions change it while a task reads
    const pmedia_parser_factory_list *parser_registry;  // not owned
    pmetadata_populator_manager *populator_manager;     // not owned
    pu_array listeners;                                 // pcrawler_fs_callback, in order of adding
    pu_array object_filters;                            // pcrawler_fs_callback
    pu_array item_hooks;                                // pcrawler_fs_callback
    pu_ptr_array tasks;                                 // pcrawler_fs_task *; front = newest
    uint8_t running;
    uint8_t suspended;
    pu_thread worker;
    pu_mutex task_lock;   // guards the tasks and the synced paths
    pu_mutex wait_lock;   // used with wake for the worker's timed waits
    pu_cond wake;         // signalled by queueing, suspend, resume and stop
    pu_mutex state_lock;  // serialises start and stop
    pcrawler_fs_event_queue event_queue;
    pu_str_array synced_paths;  // folder paths (with "/") given a top-folder task so far
    uint8_t task_queued;        // a task was queued since the worker's last pause (wait_lock)
    void *unlisted;             // the files told not listed and why; see pcrawler_fs_log_unlisted
    pu_str_array failed_paths;  // task paths whose last run failed (task_lock)
    char *space_wait_path;      // the task path while a run waits for space, else NULL (task_lock)
};

// Zeroes the crawler and sets the defaults: root "FS-Folder" titled "Folder", prefix "FS-",
// restricted, dlnaManaged "0000000b" for containers and "00000000" for items, an unbound
// event queue, empty lists. False, with everything undone, when something cannot be made.
pu_bool pcrawler_fs_init(pcrawler_fs *crawler, pcdsrdb *db);
// Frees the event queue, the lists, the strings, the remaining tasks, the condition and the
// mutexes.
void pcrawler_fs_free(pcrawler_fs *crawler);

// Life cycle: start opens the crawler's connection, makes the root container when it is
// missing and starts the worker; stop cancels every task quietly, ends the worker and closes
// the connection. Suspend interrupts the other connections' interruptible writers and holds
// the worker; resume lets it go on. Suspend and resume fail when not running.
pu_bool pcrawler_fs_start(pcrawler_fs *crawler);
void pcrawler_fs_stop(pcrawler_fs *crawler);
pu_bool pcrawler_fs_suspend(pcrawler_fs *crawler);
pu_bool pcrawler_fs_resume(pcrawler_fs *crawler);
// The path of the running task into out (NULL: only asks); false when none runs.
pu_bool pcrawler_fs_get_syncing_path(pcrawler_fs *crawler, pu_uchar_array *out);
// The path whose scan is in error into out (NULL: only asks): the task that waits for space
// for the database (*waiting true), else the most recent path whose last run failed; false
// when none is.
pu_bool pcrawler_fs_get_failed_path(pcrawler_fs *crawler, pu_uchar_array *out, pu_bool *waiting);
// Drops the recorded failures of path and of every path inside it (a folder path with "/"):
// a run that covered them succeeded, or the folder is no longer crawled.
void pcrawler_fs_forget_failures(pcrawler_fs *crawler, const char *path);
// The pemra:file values of the root container's children.
pu_bool pcrawler_fs_get_top_folders(pcrawler_fs *crawler, pu_str_array *out);

// Queues a folder task (newest first). A path that is not a directory is erased instead. The
// same folder pending already adds nothing (a full request upgrades a categorize-only one).
// The shorter forms leave the flags false and take every media class.
pu_bool pcrawler_fs_add_task(pcrawler_fs *crawler, const char *path, pu_bool persistence = false,
                             pu_bool categorize_only = false, pu_bool subfolder = false,
                             int media_class = PCRAWLER_FS_MEDIA_CLASS_ALL);
// Queues a single-path task, unless a pending task already covers the path (the same path, or
// a folder that holds it).
pu_bool pcrawler_fs_add_path_task(pcrawler_fs *crawler, const char *path, pu_bool persistence,
                                  int media_class = PCRAWLER_FS_MEDIA_CLASS_ALL);
// Removes the pending tasks of the folder (event 7 each) and cancels a running one.
pu_bool pcrawler_fs_cancel_task(pcrawler_fs *crawler, const char *path);
// Removes every pending task (event 7 each) and cancels the running one (quiet: without 7).
pu_bool pcrawler_fs_cancel_all_tasks(pcrawler_fs *crawler, pu_bool quiet = false);
// Destroys the top folder's container (a persistent one is disabled unless force) and posts
// event 2 for it. A path that is no top folder succeeds without change.
pu_bool pcrawler_fs_erase(pcrawler_fs *crawler, const char *path, pu_bool force = false);

// Replace the owned copies.
pu_bool pcrawler_fs_set_root_container_id(pcrawler_fs *crawler, const char *id);
pu_bool pcrawler_fs_set_root_container_title(pcrawler_fs *crawler, const char *title);
pu_bool pcrawler_fs_set_object_id_prefix(pcrawler_fs *crawler, const char *prefix);
const char *pcrawler_fs_get_root_container_id(const pcrawler_fs *crawler);
const char *pcrawler_fs_get_root_container_title(const pcrawler_fs *crawler);
const char *pcrawler_fs_get_object_id_prefix(const pcrawler_fs *crawler);
void pcrawler_fs_set_restricted(pcrawler_fs *crawler, pu_bool restricted);
// NULL or "00000000" removes the value; anything else is copied.
pu_bool pcrawler_fs_set_container_dlna_managed(pcrawler_fs *crawler, const char *value);
pu_bool pcrawler_fs_set_item_dlna_managed(pcrawler_fs *crawler, const char *value);
void pcrawler_fs_set_parser_registry(pcrawler_fs *crawler, const pmedia_parser_factory_list *list);
void pcrawler_fs_set_populator_manager(pcrawler_fs *crawler, pmetadata_populator_manager *manager);
// Replace the list by a copy / out by a copy of the list.
pu_bool pcrawler_fs_set_shared_file_types(pcrawler_fs *crawler, const pu_multi_param *types);
pu_bool pcrawler_fs_get_shared_file_types(const pcrawler_fs *crawler, pu_multi_param *out);
// Binds the event queue to the key/value store and loads the events persisted there.
pu_bool pcrawler_fs_set_event_store(pcrawler_fs *crawler, prdb *key_value_db,
                                    const char *key_prefix);

// Refused while the crawler runs. A function already in the list gets the new user; otherwise
// the pair is appended.
pu_bool pcrawler_fs_add_event_listener(pcrawler_fs *crawler, pcrawler_fs_event_listener listener,
                                       void *user);
// Logs under tag that the file at path is not listed, and why (the formatted reason): at warning
// level, or at info level when it is the user's own choice. Once per file and reason: a later crawl
// that meets the same file for the same reason logs it at debug level only.
void pcrawler_fs_log_unlisted(pcrawler_fs *crawler, const char *tag, pu_bool warning,
                              const char *path, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

pu_bool pcrawler_fs_add_object_filter(pcrawler_fs *crawler, pcrawler_fs_object_filter filter,
                                      void *user);
pu_bool pcrawler_fs_add_item_hook(pcrawler_fs *crawler, pcrawler_fs_item_hook hook, void *user);

pu_bool pcrawler_fs_is_running(const pcrawler_fs *crawler);
pu_bool pcrawler_fs_is_suspended(const pcrawler_fs *crawler);
void pcrawler_fs_set_running(pcrawler_fs *crawler, pu_bool running);
void pcrawler_fs_set_suspended(pcrawler_fs *crawler, pu_bool suspended);
// Copies the worker's handle.
pu_bool pcrawler_fs_get_thread(const pcrawler_fs *crawler, pu_thread *out);

// While suspended: logs "+++ suspended", waits on the wake condition 100 ms at a time until
// resumed or stopped, then logs "--- suspended". True when the crawler still runs.
pu_bool pcrawler_fs_wait_while_suspended(pcrawler_fs *crawler);

// Every listener in order, each in its own write transaction on connection (skipped when the
// begin fails; committed after true, rolled back after false or a failed commit). True.
pu_bool pcrawler_fs_notify_in_transactions(pcrawler_fs *crawler, pcdsrdb_connection *connection,
                                           int type, pav_didl_object *object, const char *path);
// Every listener in order inside the caller's transaction (or none); the AND of the results.
pu_bool pcrawler_fs_notify(pcrawler_fs *crawler, pcdsrdb_connection *connection, int type,
                           pav_didl_object *object, const char *path);
// The object filters in order with kind, path and text; false at the first that refuses.
pu_bool pcrawler_fs_filter_object(pcrawler_fs *crawler, int kind, const char *path,
                                  pu_uchar_array *didl);
// The item hooks in order; false at the first that fails.
pu_bool pcrawler_fs_call_item_hooks(pcrawler_fs *crawler, pcrawler_fs_item_hook_info *info);

// Posts an event for later delivery (persisted when the queue is bound). Any thread.
pu_bool pcrawler_fs_add_event(pcrawler_fs *crawler, const char *path, const pav_didl_object *object,
                              int type);
// The worker's delivery of the oldest posted event on connection: begin (5), for a type other
// than destroyed a prelude (11), the event's own type with its object, end (6), each in
// transactions. False when no event was queued (or its stored value could not be deleted).
pu_bool pcrawler_fs_deliver_event(pcrawler_fs *crawler, pcdsrdb_connection *connection);
