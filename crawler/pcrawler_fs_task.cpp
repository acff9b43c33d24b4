// The crawler's synchronisation task: batches and the run (see pcrawler_fs_task.h).
#include "crawler/pcrawler_fs_task.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "crawler/pcrawler_fs_cds.h"
#include "crawler/pcrawler_fs_task_private.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"

namespace {

constexpr char k_tag[] = "pcrawler_fs_task";
constexpr uint32_t k_batch_pause_ms = 100;
// Time between two free-space checks while a scan waits for the database to have room.
constexpr uint32_t k_space_poll_ms = 1000;

// Monotonic time, so that setting the system clock neither stretches a batch nor cuts a wait
// short.
uint64_t now_ms() {
    uint64_t ms = 0;
    pu_time_monotonic_msec(&ms);
    return ms;
}

bool ends_with_slash(const std::string &s) {
    return !s.empty() && s.back() == '/';
}

// The real path of a folder with a trailing "/", or empty when it cannot be resolved.
std::string real_folder(const std::string &path) {
    // realpath writes into this buffer, so there is no result to free. It also resolves every
    // link, which the comparison in within depends on.
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) return std::string();
    std::string r(buffer);
    if (!ends_with_slash(r)) r += '/';
    return r;
}

// folder must end with "/". Against "/m/a/", the path "/m/a/x" is inside and "/m/ab" is not. The
// second test is needed because realpath names the folder itself "/m/a", without the slash.
bool within(const std::string &path, const std::string &folder) {
    return path.compare(0, folder.size(), folder) == 0 ||
           path + "/" == folder;  // the folder itself
}

// One entry of a folder as the walk records it.
struct entry {
    std::string path;  // file path, or folder path with "/"
    bool is_dir = false;
    uint64_t size = 0;
};

}  // namespace

namespace pcrawler_fs_task_detail {

// The returned text belongs to the object and lives no longer than it does. A null object gives
// null, just as a missing attribute does, so callers need a single test. The helpers below rest on
// this.
const char *attribute(const pav_didl_object *object, const char *interned) {
    return object != nullptr
               ? pav_didl_object_attribute_array_get_value(object->attributes, interned)
               : nullptr;
}

const char *file_of(const pav_didl_object *object) {
    return attribute(object, pav_didl_attribute_name_pemra_file());
}

// A missing attribute, a text that does not scan as a boolean and a stored false all give false.
bool flag_of(const pav_didl_object *object, const char *interned) {
    pu_bool value = false;
    const char *text = attribute(object, interned);
    return text != nullptr && pav_didl_boolean_scan(text, &value) && value;
}

bool parse_one(const char *data, size_t length, pav_didl_object *out) {
    // out is initialised before anything can fail, so a caller may free it whatever the result. It
    // must own nothing on entry, because its old contents are overwritten, not freed.
    pav_didl_object_init(out);
    if (length > 0 && data[length - 1] == '\0') --length;
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    const bool parsed = pav_didl_parser_packed_parse2(data, length, true, &objects);
    const bool one = parsed && pu_array_count(&objects) == 1;
    if (one) {
        *out = *static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0));
        pu_array_truncate(&objects);  // the object moved out
    }
    pav_didl_object_array_free_object(&objects);
    return one;
}

// A suspended crawler waits outside any transaction: its open batch would otherwise hold the
// database's write lock, and the writer the suspension let in (an upload, a task queued from
// another thread) would wait for it until the resume that it may itself be holding up.
static bool wait_unless_stopped(pcrawler_fs_task *task) {
    // Ending with PCRAWLER_FS_BATCH_READ leaves the commit mark as it is, so changes made before
    // the suspension are committed and not lost. A batch that cannot be ended is reported like a
    // stop.
    if (pcrawler_fs_is_suspended(task->crawler) &&
        !pcrawler_fs_task_batch_end(task, true, PCRAWLER_FS_BATCH_READ)) {
        return false;
    }
    return pcrawler_fs_wait_while_suspended(task->crawler);
}

// Polled between the steps of a run. While the crawler is suspended this call blocks and first
// closes the open batch, which also drops the cached children. Code after it must therefore begin
// a batch again and must not keep a pointer from pcrawler_fs_task_read_children across it.
bool canceled_or_stopped(pcrawler_fs_task *task) {
    return pcrawler_fs_task_get_cancel(task) != PCRAWLER_FS_TASK_NOT_CANCELED ||
           !wait_unless_stopped(task);
}

void step_failed(pcrawler_fs_task *task, bool end_failed) {
    pcrawler_fs *crawler = task->crawler;
    // The error is read before the batch is ended, because ending it makes further calls on the
    // same connection. An interrupted step is not simply a failure: resync asks for the run to be
    // repeated.
    if (crawler->connection != nullptr &&
        pcdsrdb_get_error(crawler->db, crawler->connection) == PCDSRDB_ERROR_INTERRUPT) {
        pu_log_dv(k_tag, "need resync due to interrupt");
        task->resync = 1;
    }
    // The batch is closed in either case. After a failed end its changes are given up; otherwise
    // what earlier steps marked for commit is still committed.
    pcrawler_fs_task_batch_end(task, true,
                               end_failed ? PCRAWLER_FS_BATCH_ABANDON : PCRAWLER_FS_BATCH_READ);
}

// Tells the listeners inside a batch, on the task's own connection, and marks the batch for commit
// so that what they write is kept. The end is not forced, so the batch may stay open for the next
// step.
bool notify(pcrawler_fs_task *task, int type, pav_didl_object *object, const char *path) {
    if (!pcrawler_fs_task_batch_begin(task)) return false;
    const bool ok =
        pcrawler_fs_notify(task->crawler, task->crawler->connection, type, object, path);
    // The batch end stands first in the condition, so the step is counted even when a listener
    // failed.
    return pcrawler_fs_task_batch_end(task, false, PCRAWLER_FS_BATCH_CHANGED) && ok;
}

void count_created(pcrawler_fs_task *task) {
    // Raised before the division below, which therefore never divides by zero. At 200 objects in
    // 5000 ms the log shows 25 ms per content.
    ++task->created_count;
    if (task->created_count % 100 == 0) {
        const uint32_t ms = pu_elapse_total(&task->stopwatch);
        pu_log_iv(k_tag, "%u objects created. [%u ms] [%u ms/content]", task->created_count, ms,
                  ms / task->created_count);
    }
}

// Whether the task's path is the one the crawler names as waiting for space (on: it is).
static void mark_space_wait(pcrawler_fs_task *task, bool on) {
    pcrawler_fs *crawler = task->crawler;
    // The path is freed and replaced under task_lock, so that another holder of the lock never
    // meets a freed pointer. If the clone fails, no path is named and the scan waits all the same.
    pu_mutex_guard guard(&crawler->task_lock);
    pu_alloc_free(crawler->space_wait_path);
    crawler->space_wait_path = nullptr;
    if (on && !pu_str_clone(task->path, &crawler->space_wait_path)) {
        crawler->space_wait_path = nullptr;
    }
}

// Records how the last run of the task's path ended, for the status of the scan.
static void record_outcome(pcrawler_fs_task *task, bool failed) {
    pcrawler_fs *crawler = task->crawler;
    if (!failed) {
        pcrawler_fs_forget_failures(crawler, task->path);
        return;
    }
    pu_mutex_guard guard(&crawler->task_lock);
    // An older entry for the path is removed before it is appended, so a path that fails
    // repeatedly is listed once, at the end. The find gives the list's count when there is no such
    // entry.
    const uint32_t at = pu_str_array_find(&crawler->failed_paths, task->path);
    if (at < pu_array_count(&crawler->failed_paths.list)) {
        pu_str_array_remove(&crawler->failed_paths, at);
    }
    pu_str_array_cato(&crawler->failed_paths, task->path);
}

// One free-space check in a batch of its own; a batch open before it is ended first (changes
// in it rolled back when the disk has no room for them).
static bool has_space(pcrawler_fs_task *task, bool *checked) {
    pcrawler_fs *crawler = task->crawler;
    *checked = false;
    // checked tells a full disk from a check that could not be made: when no batch can begin, the
    // false result says nothing about space. After a check the batch is still open, and both
    // callers pass it on to pcrawler_fs_task_batch_end.
    if (!pcrawler_fs_task_batch_begin(task)) return false;
    const bool space = pcdsrdb_check_free_space(crawler->db, crawler->connection, true);
    *checked = true;
    return space;
}

// Runs repeated after a failed commit while the disk still shows space (see below).
constexpr uint8_t k_commit_retries = 3;

// True means that the database has space and the run may go on. False means that it must end: the
// batch could not begin or end, changes were rolled back, or the task was cancelled or stopped
// during the wait. Changes still pending when there is space are kept.
bool wait_for_space(pcrawler_fs_task *task) {
    pcrawler_fs *crawler = task->crawler;
    bool warned = false;
    for (;;) {
        bool checked = false;
        const bool space = has_space(task, &checked);
        if (!checked) return false;
        if (space) {
            if (!pcrawler_fs_task_batch_end(task, false, PCRAWLER_FS_BATCH_READ)) return false;
            if (warned) {
                pu_log_iv(k_tag, "the scan of %s goes on: the database has space again",
                          task->path);
                mark_space_wait(task, false);
            }
            return true;
        }
        // Nor does it wait inside a batch. Changes that a full disk may not hold are rolled
        // back; the run then ends so that it is repeated from what was committed.
        const bool had_changes = task->batch_commit != 0;
        // Whether the batch held changes is noted just above, since ending it clears the mark.
        // With changes, the steps already done are undone and the run cannot simply continue, so
        // it gives up with space_lost set. Without changes nothing is lost, and waiting in place
        // is enough.
        if (!pcrawler_fs_task_batch_end(task, true, PCRAWLER_FS_BATCH_ABANDON)) return false;
        if (had_changes) {
            pu_log_wv(k_tag,
                      "the scan of %s stops for want of space for the database; the changes "
                      "since its last commit are rolled back and done again",
                      task->path);
            task->space_lost = 1;
            return false;
        }
        if (!warned) {
            pu_log_wv(k_tag, "the scan of %s waits for space for the database", task->path);
            mark_space_wait(task, true);
            warned = true;
        }
        // The second between two checks is spent in slices of up to 100 ms, each preceded by a
        // test for cancellation. A cancel is thus noticed long before the next check, and a signal
        // on wake shortens the slice.
        const uint64_t until = now_ms() + k_space_poll_ms;
        while (now_ms() < until) {
            if (canceled_or_stopped(task)) {
                mark_space_wait(task, false);
                return false;
            }
            pu_mutex_lock(&crawler->wait_lock);
            pu_cond_timedwait(&crawler->wake, &crawler->wait_lock, 100);
            pu_mutex_unlock(&crawler->wait_lock);
        }
    }
}

// After a failed run: when the database has no space (the likely cause of the failure), waits
// for it and asks for the run again, which goes on from what was committed.
static void retry_when_space_returns(pcrawler_fs_task *task) {
    // A cancelled task or a stopping crawler must not be held back by a wait for space, nor asked
    // to run again.
    if (pcrawler_fs_task_get_cancel(task) != PCRAWLER_FS_TASK_NOT_CANCELED ||
        !pcrawler_fs_is_running(task->crawler)) {
        return;
    }
    bool checked = false;
    const bool space = has_space(task, &checked);
    // The check needed a batch, but nothing from the failed run may be committed through it, so it
    // is abandoned.
    pcrawler_fs_task_batch_end(task, true, PCRAWLER_FS_BATCH_ABANDON);
    if (!checked) return;
    // A commit can fail for want of space while more than the reserve is still free (its
    // batch needed more than was left): such a run is repeated too, a few times at most, so
    // that a commit that fails for another reason does not repeat the run for ever.
    if (space && !task->space_lost) {
        if (!task->commit_failed || task->commit_retries >= k_commit_retries) return;
        ++task->commit_retries;
    }
    // Both marks are cleared before the wait, because wait_for_space may set space_lost anew and
    // the repeated run must be judged by its own failures.
    task->space_lost = 0;
    task->commit_failed = 0;
    // The run is over: no batch of it stays open for the repeated run's connection.
    if (wait_for_space(task) && pcrawler_fs_task_batch_end(task, true, PCRAWLER_FS_BATCH_READ)) {
        pu_log_iv(k_tag, "sync[%s] is repeated now that the database has space", task->path);
        task->resync = 1;
    }
}

// Tells an object whose file is still to arrive from one whose file has gone: its first res
// element carries an import URI. Both the folder walk and the single-path task ask this before
// destroying an object without a file.
bool is_receiving_upload(const pav_didl_object *object) {
    if (object == nullptr || object->properties == nullptr) return false;
    const pav_didl_object_property *res =
        pav_didl_object_property_array_find(object->properties, pav_didl_element_name_res(), 0);
    return res != nullptr && pav_didl_object_attribute_array_get_value(
                                 res->attributes, pav_didl_attribute_name_import_uri()) != nullptr;
}

}  // namespace pcrawler_fs_task_detail

using namespace pcrawler_fs_task_detail;

// The path is copied, while the crawler is only referenced and must outlive the task. On failure
// *out is null and nothing stays allocated.
pu_bool pcrawler_fs_task_create(pcrawler_fs_task **out, const char *path, pcrawler_fs *crawler,
                                pu_bool persistence, pu_bool first, pu_bool categorize_only,
                                int path_type, int media_class) {
    *out = nullptr;
    if (path == nullptr) return false;
    auto *task = static_cast<pcrawler_fs_task *>(pu_alloc_zero(sizeof(pcrawler_fs_task)));
    if (task == nullptr) return false;
    if (!pu_str_clone(path, &task->path)) {
        // The folder stack is not initialised yet, so only the bare struct is freed here. From the
        // next step on, pcrawler_fs_task_free can be used.
        pu_alloc_free(task);
        return false;
    }
    task->crawler = crawler;
    task->state = PCRAWLER_FS_TASK_PENDING;
    pu_str_array_init(&task->folder_stack);
    pu_time_usec(&task->created_at);
    task->persistence = persistence ? 1 : 0;
    task->first = first ? 1 : 0;
    task->categorize_only = categorize_only ? 1 : 0;
    task->path_type = path_type;
    task->media_class = media_class;
    // The scratch holds C++ members, so it needs its constructor and is made with new, while the
    // task itself is zeroed C memory. The non-throwing form turns lack of memory into a plain
    // false.
    task->scratch = new (std::nothrow) pcrawler_fs_task_scratch;
    if (task->scratch == nullptr) {
        pcrawler_fs_task_free(task);
        return false;
    }
    *out = task;
    return true;
}

void pcrawler_fs_task_free(pcrawler_fs_task *task) {
    if (task == nullptr) return;
    // Deleting a null scratch is allowed, which pcrawler_fs_task_create relies on when the scratch
    // could not be made.
    delete task->scratch;
    pu_str_array_free(&task->folder_stack);
    pu_alloc_free(task->path);
    pu_alloc_free(task);
}

pcrawler_fs_task_scratch::pcrawler_fs_task_scratch() {
    pu_uchar_array_init(&text);
    pu_array_init(&children, sizeof(pav_didl_object));
    pu_str_array_init(&top_folders);
}
pcrawler_fs_task_scratch::~pcrawler_fs_task_scratch() {
    // The children own their texts, so the objects are freed together with the array, not just its
    // storage.
    pav_didl_object_array_free_object(&children);
    pu_array_free(&text);
    pu_str_array_free(&top_folders);
}

const char *pcrawler_fs_task_get_path(const pcrawler_fs_task *task) {
    return task->path;
}
// Pairs with the release store in set_state, so that another thread can follow the run without
// taking a lock.
int pcrawler_fs_task_get_state(const pcrawler_fs_task *task) {
    return __atomic_load_n(&task->state, __ATOMIC_ACQUIRE);
}
uint64_t pcrawler_fs_task_get_created_at(const pcrawler_fs_task *task) {
    return task->created_at;
}
pu_bool pcrawler_fs_task_get_resync(const pcrawler_fs_task *task) {
    return task->resync != 0;
}
pu_bool pcrawler_fs_task_get_persistence(const pcrawler_fs_task *task) {
    return task->persistence != 0;
}
// The queue may upgrade a task that the worker has just taken: the flag is read atomically.
pu_bool pcrawler_fs_task_get_categorize_only(const pcrawler_fs_task *task) {
    return __atomic_load_n(&task->categorize_only, __ATOMIC_ACQUIRE) != 0;
}
void pcrawler_fs_task_set_categorize_only(pcrawler_fs_task *task, pu_bool categorize_only) {
    __atomic_store_n(&task->categorize_only, static_cast<uint8_t>(categorize_only ? 1 : 0),
                     __ATOMIC_RELEASE);
}
// Only sets a flag; the running task notices it at its next canceled_or_stopped. Both kinds end
// the run in the cancelled state, but only the one that is not quiet sends the cancelled event. A
// later call replaces the kind set earlier.
void pcrawler_fs_task_cancel(pcrawler_fs_task *task, pu_bool quiet) {
    __atomic_store_n(&task->cancel, quiet ? PCRAWLER_FS_TASK_QUIET : PCRAWLER_FS_TASK_CANCEL,
                     __ATOMIC_RELEASE);
}
int pcrawler_fs_task_get_cancel(const pcrawler_fs_task *task) {
    return __atomic_load_n(&task->cancel, __ATOMIC_ACQUIRE);
}

static void set_state(pcrawler_fs_task *task, int state) {
    __atomic_store_n(&task->state, state, __ATOMIC_RELEASE);
}

pu_bool pcrawler_fs_task_batch_begin(pcrawler_fs_task *task) {
    // Steps may call this freely: an open batch is simply joined. Joins are not counted, so one
    // forced end closes the batch for everyone, however many steps had begun it.
    if (task->batch_start != 0) return true;
    pcrawler_fs *crawler = task->crawler;
    if (!pcdsrdb_begin_with_flags(crawler->db, crawler->connection,
                                  PCDSRDB_WRITE | PCDSRDB_INTERRUPTIBLE)) {
        pu_log_wv(k_tag, "batch cannot begin (%s)", task->path);
        return false;
    }
    // batch_start doubles as the mark of an open batch, so a clock reading of 0 is raised to 1.
    // Otherwise the batch would look closed and the next step would begin a second transaction.
    task->batch_start = std::max<uint64_t>(now_ms(), 1);
    task->batch_commit = 0;
    task->batch_count = 0;
    pu_log_dv(k_tag, "batch begins");
    return true;
}

// Counts one step and closes the batch only when forced or when a limit is passed; otherwise true
// just means that the batch goes on. A changed outcome marks the whole batch for commit, a read
// leaves the mark alone, and an abandon clears it. One changing step among many reads is therefore
// enough to commit.
pu_bool pcrawler_fs_task_batch_end(pcrawler_fs_task *task, pu_bool force, int outcome) {
    if (task->batch_start == 0) return true;
    if (outcome == PCRAWLER_FS_BATCH_CHANGED) task->batch_commit = 1;
    if (outcome == PCRAWLER_FS_BATCH_ABANDON) task->batch_commit = 0;
    ++task->batch_count;
    const uint64_t now = now_ms();
    // The test that now is not before batch_start protects the unsigned subtraction, which would
    // wrap. The limits themselves are still allowed: the batch closes at the first step beyond the
    // step limit, or at the first step that ends after the time limit.
    if (!force && now >= task->batch_start && now - task->batch_start <= PCRAWLER_FS_BATCH_MAX_MS &&
        task->batch_count <= PCRAWLER_FS_BATCH_MAX_STEPS) {
        return true;
    }
    pcrawler_fs *crawler = task->crawler;
    pu_log_dv(k_tag, "batch ends after %u steps", task->batch_count);
    bool ok = true;
    if (task->batch_commit) {
        pu_log_dv(k_tag, "batch commits");
        if (!pcdsrdb_commit(crawler->db, crawler->connection)) {
            // Whatever the commit left is undone, so that the next step starts afresh.
            pu_log_wv(k_tag, "batch cannot be committed (%s)", task->path);
            pcdsrdb_rollback(crawler->db, crawler->connection);
            // Kept for the end of the run, where retry_when_space_returns uses it to decide
            // whether another run is worthwhile.
            task->commit_failed = 1;
            ok = false;
        }
    } else {
        pu_log_dv(k_tag, "batch rolls back");
        if (!pcdsrdb_rollback(crawler->db, crawler->connection)) {
            pu_log_wv(k_tag, "batch cannot be rolled back (%s)", task->path);
            ok = false;
        }
    }
    // Reset even when the commit or rollback failed, so that the next pcrawler_fs_task_batch_begin
    // opens a new transaction instead of joining a dead one.
    task->batch_start = 0;
    task->batch_commit = 0;
    task->batch_count = 0;
    // The cached children hold only within a batch: a rollback may have undone what they show, and
    // other writers may change the database between two batches.
    task->scratch->invalidate();
    // A batch that ran to its time or step limit leaves the database to the readers for a
    // moment; one ended on purpose (a failed step, a wait, the end of the work) goes straight on.
    if (ok && !force) pu_thread_sleep(k_batch_pause_ms);
    return ok;
}

pu_bool pcrawler_fs_task_read_object(pcrawler_fs_task *task, const char *object_id,
                                     pav_didl_object *out) {
    // out must own nothing on entry and may be freed after a failure too. The batch must be open,
    // as the read goes through the task's connection.
    pav_didl_object_init(out);
    pcrawler_fs *crawler = task->crawler;
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    uint32_t update_id = 0;
    const bool ok = pcdsrdb_browse_metadata(crawler->db, crawler->connection, nullptr, nullptr,
                                            object_id, "*", nullptr, &text, &update_id) &&
                    parse_one(static_cast<const char *>(text.data), pu_array_bytes(&text), out);
    pu_array_free(&text);
    return ok;
}

// Keeps the children of one container, the last one asked for, so that looking up many entries of
// the same folder reads it once. The returned array belongs to the scratch and is good only until
// the next read of another container, a write reported to child_written or child_destroyed, or the
// end of the batch.
const pu_array *pcrawler_fs_task_read_children(pcrawler_fs_task *task, const char *container_id) {
    pcrawler_fs_task_scratch *s = task->scratch;
    if (s->valid && s->id == container_id) return &s->children;
    // Cleared before reading, because the read reuses the same buffers and a failure may leave
    // them half filled under the old id.
    s->valid = false;
    if (!pcrawler_fs_cds_read_children(task->crawler->db, task->crawler->connection, container_id,
                                       &s->text, &s->children)) {
        return nullptr;
    }
    s->id = container_id;
    s->valid = true;
    return &s->children;
}

namespace pcrawler_fs_task_detail {

// Keeps the cached children in step with a write. In a folder of 5000 files, adding one then costs
// the read of one object and not of 5000. Writes below another container leave the cache as it is.
void child_written(pcrawler_fs_task *task, const char *parent_id, const char *object_id) {
    pcrawler_fs_task_scratch *s = task->scratch;
    if (!s->valid || parent_id == nullptr || s->id != parent_id) return;
    // The cache counts as stale until the new object is in place, so each early return leads to a
    // full read next time. A null object_id takes that way on purpose: what changed is then
    // unknown.
    s->valid = false;
    if (object_id == nullptr) return;
    pav_didl_object stored;
    // The object is read back and not taken from the caller, so that the cache holds what the
    // database would return.
    if (!pcrawler_fs_task_read_object(task, object_id, &stored)) {
        pav_didl_object_free(&stored);
        return;
    }
    const uint32_t n = pav_didl_object_array_find_id(&s->children, object_id);
    if (n < pu_array_count(&s->children)) {
        // A known id is replaced in its slot, after the old object is freed; a new one is
        // appended. In both cases the array takes over the pointers of stored.
        auto *slot = static_cast<pav_didl_object *>(pu_array_get_pos(&s->children, n));
        pav_didl_object_free(slot);
        *slot = stored;
    } else if (!pu_array_catn(&s->children, &stored, 1)) {
        pav_didl_object_free(&stored);
        return;
    }
    s->valid = true;
}

void child_destroyed(pcrawler_fs_task *task, const pav_didl_object *object) {
    pcrawler_fs_task_scratch *s = task->scratch;
    if (!s->valid) return;
    const char *parent = attribute(object, pav_didl_attribute_name_parent_id());
    const char *id = attribute(object, pav_didl_attribute_name_id());
    if (parent == nullptr || id == nullptr) {
        s->valid = false;
    } else if (s->id == parent) {
        const uint32_t n = pav_didl_object_array_find_id(&s->children, id);
        if (n >= pu_array_count(&s->children) ||
            !pav_didl_object_array_remove_object(&s->children, n)) {
            s->valid = false;
        }
    } else if (object->name == pav_didl_element_name_container()) {
        s->valid = false;
    }
}

}  // namespace pcrawler_fs_task_detail

namespace {

// The children of a container sorted by pemra:file (objects without one first).
struct sorted_children {
    // These buffers are separate from the task's cached children. That lets the walk and the
    // top-folder scan destroy objects while looping over by_file, although each destruction may
    // alter or drop the cache.
    pu_uchar_array text;
    pu_array objects;
    std::vector<std::pair<std::string, const pav_didl_object *>> by_file;
    sorted_children() {
        pu_uchar_array_init(&text);
        pu_array_init(&objects, sizeof(pav_didl_object));
    }
    ~sorted_children() {
        pav_didl_object_array_free_object(&objects);
        pu_array_free(&text);
    }
    bool read(pcrawler_fs *crawler, const char *id) {
        // by_file points into objects, so it is emptied before the read replaces them.
        by_file.clear();
        if (!pcrawler_fs_cds_read_children(crawler->db, crawler->connection, id, &text, &objects))
            return false;
        for (uint32_t i = 0; i < pu_array_count(&objects); ++i) {
            auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i));
            const char *f = file_of(o);
            // An object without a file gets the empty string as its key, which sorts before
            // everything else and which the loops over by_file pass over.
            by_file.emplace_back(f != nullptr ? f : "", o);
        }
        std::sort(by_file.begin(), by_file.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        return true;
    }
    // A binary search over the sorted keys, so that a folder of n files needs about log n
    // comparisons for each file. The result points into objects and is valid until the next read.
    const pav_didl_object *find(const std::string &file) const {
        auto it = std::lower_bound(by_file.begin(), by_file.end(), file,
                                   [](const auto &a, const std::string &f) { return a.first < f; });
        return it != by_file.end() && it->first == file ? it->second : nullptr;
    }
};

const char *id_of(const pav_didl_object *o) {
    return attribute(o, pav_didl_attribute_name_id());
}

bool parse_all(const pu_uchar_array *text, pu_array *objects) {
    size_t length = pu_array_bytes(text);
    const char *data = static_cast<const char *>(text->data);
    if (length > 0 && data[length - 1] == '\0') --length;
    return pav_didl_parser_packed_parse2(data, length, true, objects);
}

// Finds the child of the cached children of parent whose pemra:file is file; the copy goes to
// out (freed by the caller). False when the children cannot be read.
bool find_child(pcrawler_fs_task *task, const char *parent, const std::string &file,
                pav_didl_object *out, bool *found) {
    *found = false;
    pav_didl_object_init(out);
    // Folders from the same parent follow one another on the folder stack, so the cached children
    // often serve several lookups. A true result with found unset means that the parent was read
    // and has no such child.
    const pu_array *children = pcrawler_fs_task_read_children(task, parent);
    if (children == nullptr) return false;
    for (uint32_t i = 0; i < pu_array_count(children); ++i) {
        auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(children, i));
        const char *f = file_of(o);
        if (f != nullptr && file == f) {
            // The caller gets its own copy, because the cached object can be replaced or freed by
            // the next write.
            if (!pav_didl_object_copy(o, out)) return false;
            *found = true;
            return true;
        }
    }
    return true;
}

// The disabled top container whose pemra:file is file, enabled again; its id into id.
bool enable_disabled_root(pcrawler_fs_task *task, const std::string &file, std::string *id) {
    pcrawler_fs *crawler = task->crawler;
    id->clear();
    uint32_t total = 0, found = 0, returned = 0;
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    // The query leaves its result set on the connection and gives its size in found; the texts are
    // fetched in a second call. With nothing found that call is skipped, and the function succeeds
    // with an empty id.
    bool ok = pcrawler_fs_task_batch_begin(task) &&
              pcdsrdb_get_disabled_roots(crawler->db, crawler->connection, nullptr, nullptr, "*",
                                         nullptr, 0, 0, nullptr, &total, &found);
    if (ok && found > 0) {
        ok = pcdsrdb_make_result(crawler->db, crawler->connection, false, 0, found, &returned,
                                 &text) &&
             parse_all(&text, &objects);
    }
    for (uint32_t i = 0; ok && i < pu_array_count(&objects); ++i) {
        auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i));
        const char *f = file_of(o);
        // Disabled roots of other folders are passed over. The first match ends the loop.
        if (f == nullptr || file != f || id_of(o) == nullptr) continue;
        *id = id_of(o);
        break;
    }
    if (ok && !id->empty()) {
        ok = pcdsrdb_enable_object(crawler->db, crawler->connection, id->c_str());
        if (ok) {
            pu_log_dv(k_tag, "enabled object %s", id->c_str());
            // The container is among the root's children again, so cached children read before are
            // out of date.
            task->scratch->invalidate();
            task->enabled = 1;
            ok = pcrawler_fs_task_batch_end(task, false, PCRAWLER_FS_BATCH_CHANGED);
        }
    }
    pav_didl_object_array_free_object(&objects);
    pu_array_free(&text);
    return ok;
}

// The top folders of the crawler (pemra:file of the root's children) for the playlist reader.
void read_top_folders(pcrawler_fs_task *task) {
    // Rebuilt at the start of each run and used by share_of. When the root's children cannot be
    // read the list stays short; the run notices that itself by asking for the children again.
    pcrawler_fs_task_scratch *s = task->scratch;
    pu_str_array_truncate(&s->top_folders);
    const pu_array *children =
        pcrawler_fs_task_read_children(task, task->crawler->root_container_id);
    for (uint32_t i = 0; children != nullptr && i < pu_array_count(children); ++i) {
        const char *f =
            file_of(static_cast<const pav_didl_object *>(pu_array_get_pos(children, i)));
        if (f != nullptr) pu_str_array_cato(&s->top_folders, f);
    }
    // A folder shared for the first time is not among them yet.
    if (task->path_type == PCRAWLER_FS_TASK_TOP_FOLDER &&
        pu_str_array_find(&s->top_folders, task->path) == pu_array_count(&s->top_folders.list)) {
        pu_str_array_cato(&s->top_folders, task->path);
    }
}

// The shared folder that holds path: the longest top folder that is a prefix of it.
std::string share_of(pcrawler_fs_task *task, const std::string &path) {
    // With the top folders "/m/" and "/m/music/", the path "/m/music/a/" gives "/m/music/". A path
    // below no top folder counts as its own share, so links in it may lead only below itself.
    std::string best;
    const pu_str_array *tops = &task->scratch->top_folders;
    for (uint32_t i = 0; i < pu_array_count(&tops->list); ++i) {
        std::string t = pu_str_array_get_pos(tops, i);
        if (path.compare(0, t.size(), t) == 0 && t.size() > best.size()) best = t;
    }
    return best.empty() ? path : best;
}

// The walk of one folder: steps e to h. fail set when the run must fail.
bool walk_folder(pcrawler_fs_task *task, const std::string &folder, const std::string &folder_id,
                 const std::string &share_real, std::set<std::pair<dev_t, ino_t>> *seen) {
    pcrawler_fs *crawler = task->crawler;
    DIR *dir = opendir(folder.c_str());
    // A folder that cannot be opened is treated as gone: its container is destroyed and, when that
    // works, the run goes on with the next folder.
    if (dir == nullptr) {
        pav_didl_object self;
        pu_bool skipped = false;
        pav_didl_object_init(&self);
        if (!pcrawler_fs_task_batch_begin(task)) return false;
        const bool read = pcrawler_fs_task_read_object(task, folder_id.c_str(), &self);
        const bool ok =
            read && pcrawler_fs_task_destroy_object(task, folder_id.c_str(), &self, &skipped);
        pav_didl_object_free(&self);
        return ok;
    }
    // Closes the directory on each of the many returns below.
    struct dir_closer {
        DIR *d;
        ~dir_closer() { closedir(d); }
    } closer{dir};
    if (!pcrawler_fs_task_batch_begin(task)) return false;
    sorted_children current;
    // Read before any file is synchronised, so it shows the folder as it was. Objects created
    // further down are not in it, and the last pass cannot mistake them for leftovers.
    if (!current.read(crawler, folder_id.c_str())) return false;
    // What the directory pass records here decides the rest: files in it are synchronised, and an
    // object whose file is missing from it is destroyed by the last pass. An entry skipped with
    // continue is not recorded, so an object it already had goes as well.
    std::vector<entry> names;
    const int fd = dirfd(dir);
    while (struct dirent *d = readdir(dir)) {
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
        pu_thread_yield();
        if (canceled_or_stopped(task)) return false;
        struct stat st;
        std::string full = folder + d->d_name;
        // Looked up relative to the open directory and without following links, so that a link is
        // seen as a link and can be tested against the share.
        if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            pcrawler_fs_log_unlisted(crawler, k_tag, true, full.c_str(), "it cannot be read (%s)",
                                     strerror(errno));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // A link counts only when it stays inside the share.
            char target[PATH_MAX];
            // The stat here follows the link and replaces st, so the code below handles the
            // target: its type, its size and, for a folder, the device and inode by which it is
            // recognised.
            if (realpath(full.c_str(), target) == nullptr || !within(target, share_real) ||
                stat(full.c_str(), &st) != 0) {
                pu_log_dv(k_tag, "link %s leads out of the share", full.c_str());
                continue;
            }
        }
        if (S_ISDIR(st.st_mode)) {
            // Device and inode identify a folder whatever its path. A link "/m/a/loop" to "/m/a"
            // resolves to a pair already in the set and is skipped; without this the walk would
            // never end. The set spans the whole run, so a folder reachable by two ways is walked
            // once.
            if (!seen->insert({st.st_dev, st.st_ino}).second) {
                pu_log_dv(k_tag, "folder %s was met before", full.c_str());
                continue;
            }
            // Folder paths carry a trailing slash in pemra:file as well, so both the stack and the
            // comparison with stored objects need it.
            full += '/';
            // Path and parent id are pushed as a pair, which folder_loop takes off together. The
            // subfolder gets its container there, not here.
            if (!pu_str_array_cato(&task->folder_stack, full.c_str()) ||
                !pu_str_array_cato(&task->folder_stack, folder_id.c_str())) {
                return false;
            }
            names.push_back({full, true, 0});
        } else if (S_ISREG(st.st_mode)) {
            if (st.st_size == 0) {
                // Often a file still being copied in: the next crawl lists it.
                pcrawler_fs_log_unlisted(crawler, k_tag, false, full.c_str(), "it is empty");
                continue;
            }
            names.push_back({full, false, static_cast<uint64_t>(st.st_size)});
        }
    }
    // The directory has been read; the batch may now close on its limits before the writing
    // starts.
    if (!pcrawler_fs_task_batch_end(task, false, PCRAWLER_FS_BATCH_READ)) return false;
    for (const entry &e : names) {
        if (canceled_or_stopped(task)) return false;
        if (!e.is_dir && e.size > 0) {
            // Space is checked before each file, since synchronising it may write. A false result
            // ends the run.
            if (!wait_for_space(task)) return false;
            // The stored object, or null for a new file, is passed along so that it need not be
            // looked up again. The result is not used: one file that fails does not end the walk.
            pcrawler_fs_task_sync_file(task, e.path.c_str(), folder_id.c_str(),
                                       current.find(e.path), true, nullptr);
        }
        // Subfolders count as a step too, although nothing was done for them here.
        if (!pcrawler_fs_task_batch_end(task, false, PCRAWLER_FS_BATCH_READ)) return false;
    }
    std::vector<std::string> recorded;
    recorded.reserve(names.size());
    for (const entry &e : names) recorded.push_back(e.path);
    std::sort(recorded.begin(), recorded.end());
    // The last pass: a stored object whose file was not recorded is destroyed. Both sides are
    // compared by full path, folders with their slash. Objects without a file are left alone.
    for (const auto &[file, object] : current.by_file) {
        if (file.empty() || std::binary_search(recorded.begin(), recorded.end(), file)) continue;
        if (canceled_or_stopped(task)) return false;
        // Its file is not expected on the disk yet, so its absence is no reason to remove it.
        if (is_receiving_upload(object)) {
            pu_log_dv(k_tag, "%s is still being uploaded", file.c_str());
            continue;
        }
        pu_bool skipped = false;
        if (!pcrawler_fs_task_destroy_object2(task, object, &skipped)) return false;
        if (!pcrawler_fs_task_batch_end(task, false, PCRAWLER_FS_BATCH_READ)) return false;
    }
    return true;
}

bool top_folder_scan(pcrawler_fs_task *task, bool *inside_other) {
    *inside_other = false;
    pcrawler_fs *crawler = task->crawler;
    const std::string path = task->path;
    sorted_children root;
    if (!pcrawler_fs_task_batch_begin(task) || !root.read(crawler, crawler->root_container_id))
        return false;
    // Compares the task's folder with each container below the root. For the task "/m/music/", a
    // shared "/m/" already covers it and the scan stops with inside_other set. For the task "/m/",
    // a container "/m/music/" is destroyed, because the walk will list that folder below "/m/".
    for (const auto &[u, object] : root.by_file) {
        if (canceled_or_stopped(task)) return false;
        if (u.empty() || object->name != pav_didl_element_name_container()) continue;
        if (u == path) {
            if (flag_of(object, pav_didl_attribute_name_pemra_persistence()))
                task->has_persistence = 1;
        } else if (path.compare(0, u.size(), u) == 0 && ends_with_slash(u)) {
            *inside_other = true;
            return true;
        } else if (u.compare(0, path.size(), path) == 0) {
            pu_bool skipped = false;
            if (!pcrawler_fs_task_destroy_object2(task, object, &skipped)) return false;
        }
    }
    // The loop may have destroyed children of the root, so the next lookup must read them again.
    task->scratch->invalidate();
    return true;
}

bool single_path(pcrawler_fs_task *task) {
    pcrawler_fs *crawler = task->crawler;
    const std::string path = task->path;
    if (!pcrawler_fs_task_batch_begin(task)) return false;
    pu_uchar_array id;
    pu_uchar_array_init(&id);
    pav_didl_object object;
    pav_didl_object_init(&object);
    // The object counts as existing only when its id is found, is not empty and the object can be
    // read. The buffer id is used again below for the parent.
    bool exists = pcdsrdb_get_object_id_by_path(crawler->db, crawler->connection,
                                                crawler->root_container_id, path.c_str(), &id) &&
                  pu_array_bytes(&id) > 0 &&
                  pcrawler_fs_task_read_object(task, pu_uchar_array_str(&id), &object);
    const size_t slash = path.rfind('/');
    std::string parent_id;
    bool ok = slash != std::string::npos;
    if (ok) {
        // The parent keeps its slash: "/m/a/b.mp3" gives "/m/a/". It must already have a
        // container; a single path never creates folders, and the task fails without one.
        const std::string parent = path.substr(0, slash + 1);
        ok = pcdsrdb_get_object_id_by_path(crawler->db, crawler->connection,
                                           crawler->root_container_id, parent.c_str(), &id) &&
             pu_array_bytes(&id) > 0;
        if (ok) parent_id = pu_uchar_array_str(&id);
    }
    pu_array_free(&id);
    if (ok) {
        struct stat st;
        const bool regular = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        // A known object without a regular file is removed, unless an upload is still filling it.
        // In other cases the file is synchronised, with the old object if there is one.
        if (exists && !regular) {
            pu_bool skipped = false;
            ok = is_receiving_upload(&object) ||
                 pcrawler_fs_task_destroy_object(task, id_of(&object), &object, &skipped);
        } else {
            ok = pcrawler_fs_task_sync_file(task, path.c_str(), parent_id.c_str(),
                                            exists ? &object : nullptr, false, nullptr);
        }
    }
    pav_didl_object_free(&object);
    return ok;
}

// Works through the folder stack from its front, two entries at a time, while walk_folder appends
// at the end. From "/m/" with the root as parent, the walk adds "/m/a/" and "/m/b/", each with the
// id of "/m/", so a whole level is done before the next and a parent has its container before its
// children are reached.
bool folder_loop(pcrawler_fs_task *task) {
    pcrawler_fs *crawler = task->crawler;
    std::set<std::pair<dev_t, ino_t>> seen;
    {
        struct stat st;
        // The starting folder is entered first, so that a link further down that leads back to it
        // is recognised.
        if (stat(task->path, &st) == 0) seen.insert({st.st_dev, st.st_ino});
    }
    while (pu_array_count(&task->folder_stack.list) >= 2) {
        pu_thread_yield();
        if (canceled_or_stopped(task)) return false;
        std::string folder = pu_str_array_get_pos(&task->folder_stack, 0);
        const std::string parent = pu_str_array_get_pos(&task->folder_stack, 1);
        if (folder.empty()) return false;
        if (!ends_with_slash(folder)) folder += '/';
        // Begun after the test above, which may have closed the batch during a suspension.
        if (!pcrawler_fs_task_batch_begin(task)) return false;
        pav_didl_object v;
        bool found = false;
        if (!find_child(task, parent.c_str(), folder, &v, &found)) return false;
        // Frees the copied object on every way out of this turn of the loop.
        struct holder {
            pav_didl_object *o;
            ~holder() { pav_didl_object_free(o); }
        } hold{&v};
        struct stat st;
        const bool is_dir = stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        std::string folder_id;
        bool walk = true;
        if (!is_dir) {
            // Neither a folder on the disk nor an object in the database: there is nothing to
            // update or remove, and the run fails.
            if (!found) return false;
            pu_bool skipped = false;
            if (!pcrawler_fs_task_destroy_object2(task, &v, &skipped)) return false;
            walk = false;
        } else if (found) {
            folder_id = id_of(&v) != nullptr ? id_of(&v) : "";
            if (!pcrawler_fs_task_update_container(task, folder.c_str(), &v)) return false;
        } else {
            // A top folder shared before may still have its container, only disabled. Enabling it
            // keeps its id and what belongs to it; a new container is made only when none was
            // found.
            if (parent == crawler->root_container_id &&
                !enable_disabled_root(task, folder, &folder_id)) {
                return false;
            }
            if (folder_id.empty()) {
                pu_uchar_array id;
                pu_uchar_array_init(&id);
                pu_bool vetoed = false;
                const bool made = pcrawler_fs_task_create_container(
                    task, folder.c_str(), parent.c_str(), &id, nullptr, &vetoed);
                if (made && !vetoed) folder_id = pu_uchar_array_str(&id);
                pu_array_free(&id);
                if (!made) return false;
                // A vetoed folder has no container to hold its entries: it is not walked.
                if (vetoed) walk = false;
            }
        }
        if (walk) {
            // Links are tested against the real path of the share, since realpath also resolves
            // links above it. When the share cannot be resolved, the folder itself is the limit.
            const std::string share_real = real_folder(share_of(task, folder));
            if (!walk_folder(task, folder, folder_id, share_real.empty() ? folder : share_real,
                             &seen)) {
                return false;
            }
        }
        // The pair is removed only once the folder is done. Additions went to the end, so
        // positions 0 and 1 still hold this folder.
        pu_str_array_remove(&task->folder_stack, 0);
        pu_str_array_remove(&task->folder_stack, 0);
        if (!pcrawler_fs_task_batch_end(task, false, PCRAWLER_FS_BATCH_READ)) return false;
    }
    return true;
}

}  // namespace

// Runs the task once: begin event, wait for space, the work chosen by path type, then an end
// event. False covers cancellation as well as failure; the state tells them apart, and
// pcrawler_fs_task_get_resync tells whether the run is to be repeated.
pu_bool pcrawler_fs_task_run(pcrawler_fs_task *task) {
    pcrawler_fs *crawler = task->crawler;
    pu_log_iv(k_tag,
              "start sync (path:%s) (first:%d) (categorize_only:%d) (path_type:%x) "
              "(media_class:%x)",
              task->path, task->first, pcrawler_fs_task_get_categorize_only(task), task->path_type,
              task->media_class);
    pu_elapse_start(&task->stopwatch);
    set_state(task, PCRAWLER_FS_TASK_RUNNING);
    // A run that ended early leaves folders behind, and a repeated one must start from the top.
    // commit_retries is not reset here, because it counts across repeated runs.
    pu_str_array_truncate(&task->folder_stack);
    task->commit_failed = 0;
    bool ok = notify(task, PCRAWLER_FS_EVENT_BEGIN, nullptr, task->path) && wait_for_space(task);
    bool done = false;
    if (ok) {
        if (!pcrawler_fs_task_batch_begin(task)) {
            ok = false;
        } else {
            // Must come before any walk, because share_of takes the limits for links from this
            // list.
            read_top_folders(task);
            ok = pcrawler_fs_task_read_children(task, crawler->root_container_id) != nullptr &&
                 pcrawler_fs_task_batch_end(task, false, PCRAWLER_FS_BATCH_READ);
        }
    }
    if (ok && task->path_type == PCRAWLER_FS_TASK_SINGLE_PATH) {
        ok = single_path(task);
        done = true;
    }
    // Nothing on the disk is looked at in this mode. The run goes straight on to the end event.
    if (ok && !done && pcrawler_fs_task_get_categorize_only(task)) done = true;
    if (ok && !done && task->path_type == PCRAWLER_FS_TASK_TOP_FOLDER) {
        bool inside = false;
        ok = top_folder_scan(task, &inside);
        done = ok && inside;
    }
    if (ok && !done) {
        if (task->path_type == PCRAWLER_FS_TASK_SUB_FOLDER) {
            pu_uchar_array id;
            pu_uchar_array_init(&id);
            pav_didl_object o;
            pav_didl_object_init(&o);
            const char *parent = nullptr;
            // A subfolder must already be in the database, since its parent's id comes from its
            // own object. parent points into o, so o is freed only after the stack has taken its
            // copy.
            ok = pcrawler_fs_task_batch_begin(task) &&
                 pcdsrdb_get_object_id_by_path(crawler->db, crawler->connection,
                                               crawler->root_container_id, task->path, &id) &&
                 pu_array_bytes(&id) > 0 &&
                 pcrawler_fs_task_read_object(task, pu_uchar_array_str(&id), &o) &&
                 (parent = attribute(&o, pav_didl_attribute_name_parent_id())) != nullptr &&
                 pu_str_array_cato(&task->folder_stack, task->path) &&
                 pu_str_array_cato(&task->folder_stack, parent);
            pav_didl_object_free(&o);
            pu_array_free(&id);
        } else {
            ok = pu_str_array_cato(&task->folder_stack, task->path) &&
                 pu_str_array_cato(&task->folder_stack, crawler->root_container_id);
        }
        const uint32_t walk_start = pu_elapse_total(&task->stopwatch);
        ok = ok && folder_loop(task);
        task->scratch->walk_ms = pu_elapse_total(&task->stopwatch) - walk_start;
    }
    bool end_failed = false;
    if (ok) {
        // The state is set before the end event, so a listener that asks for it finds the walk
        // finished.
        set_state(task, PCRAWLER_FS_TASK_SYNCED);
        const uint32_t before_end = pu_elapse_total(&task->stopwatch);
        ok = notify(task, PCRAWLER_FS_EVENT_END, nullptr, task->path);
        // Forced, so that all pending changes are committed before success is reported. If that
        // fails, end_failed makes the cleanup below roll back instead of trying to commit again.
        if (ok && !pcrawler_fs_task_batch_end(task, true, PCRAWLER_FS_BATCH_READ)) {
            ok = false;
            end_failed = true;
        }
        if (ok) {
            record_outcome(task, false);
            task->commit_retries = 0;
            const uint32_t total = pu_elapse_total(&task->stopwatch);
            pu_log_iv(k_tag, "synced [%ums] (%s) %u,%u", total, task->path, task->scratch->walk_ms,
                      total - before_end);
            // A cancel that arrives after the work is done has nothing left to stop. It is cleared
            // so that it does not end a later run of the same task.
            __atomic_store_n(&task->cancel, PCRAWLER_FS_TASK_NOT_CANCELED, __ATOMIC_RELEASE);
            return true;
        }
    }
    // A suspension or an interrupt broke off the work, not an error of its own, so the run is
    // marked to be repeated. The error is read before the events below use the connection again.
    if (pcrawler_fs_is_suspended(crawler) ||
        pcdsrdb_get_error(crawler->db, crawler->connection) == PCDSRDB_ERROR_INTERRUPT) {
        pu_log_dv(k_tag, "need resync due to interrupt");
        task->resync = 1;
    }
    const uint32_t total = pu_elapse_total(&task->stopwatch);
    switch (pcrawler_fs_task_get_cancel(task)) {
        case PCRAWLER_FS_TASK_CANCEL:
            set_state(task, PCRAWLER_FS_TASK_CANCELED);
            notify(task, PCRAWLER_FS_EVENT_CANCELED, nullptr, task->path);
            pu_log_wv(k_tag, "canceled sync [%ums] (%s)", total, task->path);
            break;
        case PCRAWLER_FS_TASK_QUIET:
            set_state(task, PCRAWLER_FS_TASK_CANCELED);
            pu_log_wv(k_tag, "canceled sync (without cancel event)  [%ums] (%s)", total,
                      task->path);
            break;
        // Only a real failure is recorded for the path and reported as an end with errors; a
        // cancelled run leaves the record of failures unchanged.
        default:
            set_state(task, PCRAWLER_FS_TASK_FAILED);
            record_outcome(task, true);
            notify(task, PCRAWLER_FS_EVENT_END_WITH_ERRORS, nullptr, task->path);
            pu_log_wv(k_tag, "synced with error [%ums] (%s)", total, task->path);
            break;
    }
    // Also after a cancel or a failure, completed steps marked for commit are kept, so the next
    // run finds them done. Only a failed final commit leads to a rollback.
    pcrawler_fs_task_batch_end(task, true,
                               end_failed ? PCRAWLER_FS_BATCH_ABANDON : PCRAWLER_FS_BATCH_READ);
    // Comes last, because it may wait a long time for space: the batch is closed and the listeners
    // have been told by then. A cancelled task does not get here.
    if (pcrawler_fs_task_get_state(task) == PCRAWLER_FS_TASK_FAILED) {
        retry_when_space_returns(task);
    }
    return false;
}
