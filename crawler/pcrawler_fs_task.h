// One synchronisation task of the file-system crawler: a request to bring a shared top folder,
// one sub-folder or one single path and the content database into step. The worker runs it:
// a breadth-first walk that creates containers for new folders, creates, updates, re-announces
// or destroys the object of every file (by extension and MIME type of the shared file types),
// turns M3U playlists into containers, destroys the objects of what is gone and tells the
// crawler's listeners, all in batched write transactions on the crawler's connection.
//
// Decisions a reader would not guess:
// - A batch is one interruptible write transaction that spans many steps: it is committed (or
//   rolled back when no step changed anything) after about 3 s or 50 000 steps, or when forced;
//   after a batch that reached those limits the worker sleeps 100 ms so that other writers get
//   their turn. A file that becomes no item ends its step like a read, without ending the
//   batch, unless the database failed. A commit or
//   rollback that fails closes the batch all the same (the transaction is rolled back) and the
//   step fails.
// - Another writer may interrupt the batch; the run then fails with the resync flag set and the
//   worker queues the folder again. Suspension during a run does the same.
// - A database without space is waited for, never written into: a batch with changes is rolled
//   back (a commit on a full disk would fail half-way) and the run ends; a run that failed while
//   the disk is full waits (polling each second, while not canceled or stopped) until space
//   returns and is then repeated with the resync flag, going on from what was committed.
// - Objects flagged pemra:persistAcrossCrawls are never updated nor destroyed by a crawl; an
//   update keeps every flagged element of the old object.
// - An object whose first res still carries an importUri (an upload that has not finished) is
//   left alone by the walk, even while its file is still empty.
// - The walk never follows a symbolic link that leads out of the shared folder, and a folder
//   already met in the run (same device and inode) is not walked twice.
#pragma once

#include "av/pav_didl_object.h"
#include "crawler/pcrawler_fs.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_time.h"
#include "util/pu_types.h"

enum {
    PCRAWLER_FS_TASK_PENDING = 1,
    PCRAWLER_FS_TASK_RUNNING = 2,
    PCRAWLER_FS_TASK_SYNCED = 3,
    PCRAWLER_FS_TASK_CANCELED = 4,
    PCRAWLER_FS_TASK_FAILED = 5,
};
// Cancel modes.
enum { PCRAWLER_FS_TASK_NOT_CANCELED = 0, PCRAWLER_FS_TASK_CANCEL = 1, PCRAWLER_FS_TASK_QUIET = 2 };
// Path types.
enum {
    PCRAWLER_FS_TASK_TOP_FOLDER = 1,
    PCRAWLER_FS_TASK_SUB_FOLDER = 2,
    PCRAWLER_FS_TASK_SINGLE_PATH = 3,
};
// Outcomes of a batch step: changed the database, only read, abandon the batch.
enum {
    PCRAWLER_FS_BATCH_CHANGED = 1,
    PCRAWLER_FS_BATCH_READ = 2,
    PCRAWLER_FS_BATCH_ABANDON = 3,
};
// Limits of one batch.
#define PCRAWLER_FS_BATCH_MAX_MS 3000u
#define PCRAWLER_FS_BATCH_MAX_STEPS 50000u

struct pcrawler_fs_task_scratch;  // buffers of one run

struct pcrawler_fs_task {
    pcrawler_fs *crawler;
    char *path;                 // folder path with "/", or the single path as queued
    int state;                  // PCRAWLER_FS_TASK_PENDING ...
    int cancel;                 // written under the crawler's task lock, read atomically by the run
    pu_str_array folder_stack;  // pairs (folder path with "/", id of its parent container)
    uint32_t created_count;
    pu_elapse stopwatch;
    uint64_t created_at;  // microseconds; with the path it identifies the task in the queue
    uint8_t persistence;
    uint8_t has_persistence;
    uint8_t first;
    uint8_t enabled;
    uint8_t categorize_only;
    int path_type;
    uint8_t resync;
    uint64_t batch_start;  // monotonic ms of the open batch; 0 when none is open
    uint8_t batch_commit;
    uint32_t batch_count;
    int media_class;
    pcrawler_fs_task_scratch *scratch;
    uint8_t space_lost;      // a batch was rolled back for want of space for the database
    uint8_t commit_failed;   // a batch commit of this run failed
    uint8_t commit_retries;  // runs repeated since the last good one after such a commit
};

pu_bool pcrawler_fs_task_create(pcrawler_fs_task **out, const char *path, pcrawler_fs *crawler,
                                pu_bool persistence, pu_bool first, pu_bool categorize_only,
                                int path_type, int media_class);
void pcrawler_fs_task_free(pcrawler_fs_task *task);
// Runs the task on the worker thread; true when it ended synced.
pu_bool pcrawler_fs_task_run(pcrawler_fs_task *task);

const char *pcrawler_fs_task_get_path(const pcrawler_fs_task *task);
int pcrawler_fs_task_get_state(const pcrawler_fs_task *task);
uint64_t pcrawler_fs_task_get_created_at(const pcrawler_fs_task *task);
pu_bool pcrawler_fs_task_get_resync(const pcrawler_fs_task *task);
pu_bool pcrawler_fs_task_get_persistence(const pcrawler_fs_task *task);
pu_bool pcrawler_fs_task_get_categorize_only(const pcrawler_fs_task *task);
void pcrawler_fs_task_set_categorize_only(pcrawler_fs_task *task, pu_bool categorize_only);
// Quiet: canceled without event 7.
void pcrawler_fs_task_cancel(pcrawler_fs_task *task, pu_bool quiet);
int pcrawler_fs_task_get_cancel(const pcrawler_fs_task *task);

// The batch: begin (nothing when one is open) and end a step with its outcome; without force
// the batch stays open while young and short enough. False when the begin, commit or rollback
// failed.
pu_bool pcrawler_fs_task_batch_begin(pcrawler_fs_task *task);
pu_bool pcrawler_fs_task_batch_end(pcrawler_fs_task *task, pu_bool force, int outcome);

// Object synchronisation steps of a run.
pu_bool pcrawler_fs_task_sync_file(pcrawler_fs_task *task, const char *path, const char *parent_id,
                                   const pav_didl_object *existing, pu_bool in_folder_walk,
                                   const char *playlist);
pu_bool pcrawler_fs_task_create_container(pcrawler_fs_task *task, const char *path,
                                          const char *parent_id, pu_uchar_array *id,
                                          const char *playlist, pu_bool *vetoed);
pu_bool pcrawler_fs_task_update_container(pcrawler_fs_task *task, const char *path,
                                          const pav_didl_object *existing);
// new_text and old_text are whole DIDL-Lite documents; merged gets what was written.
pu_bool pcrawler_fs_task_update_object(pcrawler_fs_task *task, const char *path,
                                       const pu_uchar_array *new_text,
                                       const pu_uchar_array *old_text, pu_uchar_array *merged);
pu_bool pcrawler_fs_task_destroy_object(pcrawler_fs_task *task, const char *object_id,
                                        const pav_didl_object *object, pu_bool *skipped);
// The object's own id is used; an object without attributes fails.
pu_bool pcrawler_fs_task_destroy_object2(pcrawler_fs_task *task, const pav_didl_object *object,
                                         pu_bool *skipped);
pu_bool pcrawler_fs_task_sync_playlist(pcrawler_fs_task *task, const char *path,
                                       const char *parent_id);
// The elements of old_text flagged pemra:persistAcrossCrawls merged into new_text; without old
// text the new text is the result.
pu_bool pcrawler_fs_merge_persistent(const pu_uchar_array *new_text, const pu_uchar_array *old_text,
                                     pu_uchar_array *out);

// The object (filter "*", exactly one) into out, which the caller frees with
// pav_didl_object_free; in the open batch.
pu_bool pcrawler_fs_task_read_object(pcrawler_fs_task *task, const char *object_id,
                                     pav_didl_object *out);
// The children of a container in the open batch; a second read of the same container reuses
// the first result until something under it changes. The array stays the task's.
const pu_array *pcrawler_fs_task_read_children(pcrawler_fs_task *task, const char *container_id);
