// The crawler's life cycle, its worker and its task queue (see pcrawler_fs.h).
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "av/pav_didl_name.h"
#include "crawler/pcrawler_fs.h"
#include "crawler/pcrawler_fs_cds.h"
#include "crawler/pcrawler_fs_task.h"
#include "metadata/pmetadata_didl.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

constexpr char k_tag[] = "pcrawler_fs";
constexpr uint32_t k_wait_ms = 100;
// After a stop the worker waits at most 100 pauses of up to 100 ms each, about ten seconds, for
// the task list to empty.
constexpr uint32_t k_drain_waits = 100;
// ioprio_set: who = the calling thread, best-effort class at level 5.
constexpr int k_ioprio_who_process = 1;
// The I/O class sits above bit 13 and the level below it: 2 << 13 is 16384, and with level 5 the
// value is 16389.
constexpr int k_ioprio_best_effort_5 = (2 << 13) | 5;

// Gives folders one spelling, so that tasks, synced paths and stored containers can be compared as
// plain text: "/a" becomes "/a/", "/a/" stays as it is and an empty path becomes "/".
std::string folder_path(const char *path) {
    std::string p = path;
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

// The index holds only while the caller keeps the task lock, because other threads insert at the
// front and remove anywhere.
pcrawler_fs_task *task_at(const pcrawler_fs *crawler, uint32_t i) {
    return static_cast<pcrawler_fs_task *>(pu_ptr_array_get_pos(&crawler->tasks, i));
}

uint32_t task_count(const pcrawler_fs *crawler) {
    return pu_array_count(&crawler->tasks);
}

// The worker's pause between passes; a task queued since the last pause skips it.
void timed_wait(pcrawler_fs *crawler) {
    pu_mutex_lock(&crawler->wait_lock);
    // The flag is tested under the same lock that wake_for_task sets it under, so a task queued
    // while the worker was busy is noticed here although nobody was waiting for the broadcast.
    if (!crawler->task_queued) pu_cond_timedwait(&crawler->wake, &crawler->wait_lock, k_wait_ms);
    crawler->task_queued = 0;
    pu_mutex_unlock(&crawler->wait_lock);
}

// Ends a pause early for a change of state. It leaves task_queued alone, so if the worker is not
// waiting at that moment its next pause still runs for up to k_wait_ms.
void wake(pcrawler_fs *crawler) {
    pu_mutex_lock(&crawler->wait_lock);
    pu_cond_broadcast(&crawler->wake);
    pu_mutex_unlock(&crawler->wait_lock);
}

// A new task starts at once instead of at the worker's next poll.
void wake_for_task(pcrawler_fs *crawler) {
    pu_mutex_lock(&crawler->wait_lock);
    // Set before the broadcast, so the request survives until the next timed_wait even when the
    // worker is in the middle of a pass.
    crawler->task_queued = 1;
    pu_cond_broadcast(&crawler->wake);
    pu_mutex_unlock(&crawler->wait_lock);
}

// Notifies in transactions on a connection of the calling thread's own.
bool notify_own(pcrawler_fs *crawler, int type, const char *path) {
    // The callers run on other threads than the worker, which uses crawler->connection for its own
    // work. False means only that no connection could be opened; the outcome of the notification
    // is not reported.
    pcdsrdb_connection *c = pcdsrdb_create_connection(crawler->db);
    if (c == nullptr) return false;
    pcrawler_fs_notify_in_transactions(crawler, c, type, nullptr, path);
    pcdsrdb_free_connection(crawler->db, c);
    return true;
}

// Must run on the worker itself, since both calls act on the calling thread. A failure is only
// logged and the worker goes on with the priority it has; if the scheduling policy is refused, the
// I/O priority is not tried.
void set_worker_priority() {
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority =
        (sched_get_priority_min(SCHED_BATCH) + sched_get_priority_max(SCHED_BATCH)) / 2;
    // The pthread call returns its error and does not set errno, unlike the syscall below, whose
    // error is read from errno.
    const int error = pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    if (error != 0) {
        pu_log_wv(k_tag, "batch scheduling policy cannot be set: errno:0x%08x",
                  static_cast<unsigned>(error));
        return;
    }
    if (syscall(SYS_ioprio_set, k_ioprio_who_process, static_cast<int>(syscall(SYS_gettid)),
                k_ioprio_best_effort_5) != 0) {
        pu_log_wv(nullptr, "ioprio_set: failed: errno:0x%08x", static_cast<unsigned>(errno));
    }
}

// Runs at most one task per pass, so that events, the idle notice and suspension get their turn
// between tasks. The scan starts at the front, where new tasks are inserted, so the pending task
// queued last runs first.
void run_one_task(pcrawler_fs *crawler) {
    pcrawler_fs_task *task = nullptr;
    {
        pu_mutex_guard guard(&crawler->task_lock);
        for (uint32_t i = 0; i < task_count(crawler); ++i) {
            if (pcrawler_fs_task_get_state(task_at(crawler, i)) == PCRAWLER_FS_TASK_PENDING) {
                task = task_at(crawler, i);
                break;
            }
        }
    }
    if (task == nullptr) return;
    // Runs without the task lock, so other threads can queue, cancel and ask for the syncing path
    // meanwhile. The task stays in the list while it runs, which is how those calls find it.
    pcrawler_fs_task_run(task);
    // These values are copied now because the task is freed below, while the path is still needed
    // for the search and for a restart.
    const bool resync = pcrawler_fs_task_get_resync(task);
    const bool persistence = pcrawler_fs_task_get_persistence(task);
    const std::string path = pcrawler_fs_task_get_path(task);
    const uint64_t created_at = pcrawler_fs_task_get_created_at(task);
    {
        pu_mutex_guard guard(&crawler->task_lock);
        // The position has to be looked up again, as tasks may have been inserted or removed
        // during the run. The path alone is not enough: the same folder can be queued anew while
        // its task runs, and the creation time tells the two apart.
        for (uint32_t i = task_count(crawler); i-- > 0;) {
            pcrawler_fs_task *t = task_at(crawler, i);
            if (path == pcrawler_fs_task_get_path(t) &&
                pcrawler_fs_task_get_created_at(t) == created_at) {
                pu_array_remove(&crawler->tasks, i);
                pcrawler_fs_task_free(t);
                break;
            }
        }
    }
    // Done after the old task has left the list and the guard has been released, because
    // pcrawler_fs_add_task takes the task lock itself.
    if (resync) {
        pu_log_iv(k_tag, "sync[%s] will be restarted due to interruption", path.c_str());
        pcrawler_fs_add_task(crawler, path.c_str(), persistence);
    }
}

// Each pass runs one task, delivers an event and sends the idle notice, in that order, and checks
// for suspension before each step. A stop therefore takes effect between steps, not only at the
// end of a pass.
void worker(void *argument) {
    auto *crawler = static_cast<pcrawler_fs *>(argument);
    set_worker_priority();
    while (pcrawler_fs_is_running(crawler)) {
        pcrawler_fs_wait_while_suspended(crawler);
        if (!pcrawler_fs_is_running(crawler)) break;
        run_one_task(crawler);
        if (!pcrawler_fs_wait_while_suspended(crawler)) break;
        pcrawler_fs_deliver_event(crawler, crawler->connection);
        if (!pcrawler_fs_wait_while_suspended(crawler)) break;
        pcrawler_fs_notify(crawler, crawler->connection, PCRAWLER_FS_EVENT_IDLE, nullptr, nullptr);
        timed_wait(crawler);
    }
    // No task is run any more at this point; the loop only waits for the list to become empty.
    // pcrawler_fs_stop joins this thread, so it can be held up for as long as this wait lasts.
    for (uint32_t i = 0;; ++i) {
        {
            pu_mutex_guard guard(&crawler->task_lock);
            if (task_count(crawler) == 0) return;
        }
        if (i == k_drain_waits) {
            pu_log_wv(k_tag, "tasks are still queued when the worker ends");
            return;
        }
        // The task lock is released before the pause, otherwise nobody could take tasks out of the
        // list during it.
        timed_wait(crawler);
    }
}

// Makes sure that the root container, the parent of the top folders, exists under "0". It runs
// before the worker is started, so it can use the crawler's own connection.
bool make_root(pcrawler_fs *crawler) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    bool ok = pcrawler_fs_cds_find_root_container(crawler->db, crawler->connection,
                                                  crawler->root_container_id, &text, &objects);
    // Only the question whether the root exists matters here, so the children that were read are
    // dropped at once.
    pav_didl_object_array_free_object(&objects);
    if (!ok) {
        ok = pmetadata_didl_make_container(&text, crawler->root_container_id, "0", true, nullptr,
                                           crawler->root_container_title, "object.container",
                                           nullptr, nullptr, false) &&
             pcdsrdb_begin_with_flags(crawler->db, crawler->connection, PCDSRDB_WRITE);
        // The begin is the last term of the condition, so a true value means a transaction is
        // open. From here on it must end in a commit or a rollback.
        if (ok) {
            ok = pcrawler_fs_cds_create(crawler->db, crawler->connection, &text, nullptr) &&
                 pcdsrdb_commit(crawler->db, crawler->connection);
            if (!ok) pcdsrdb_rollback(crawler->db, crawler->connection);
        }
        if (!ok) pu_log_wv(k_tag, "root container %s cannot be made", crawler->root_container_id);
    }
    pu_array_free(&text);
    return ok;
}

}  // namespace

// Starting a running crawler is refused with false. The order is connection, file resources made
// visible, root container, running flag, thread; a failure at any step frees the connection and
// leaves the crawler stopped.
pu_bool pcrawler_fs_start(pcrawler_fs *crawler) {
    pu_mutex_guard guard(&crawler->state_lock);
    if (pcrawler_fs_is_running(crawler)) return false;
    // A suspend that raced with the last stop may have left the flag set.
    pcrawler_fs_set_suspended(crawler, false);
    crawler->connection = pcdsrdb_create_connection(crawler->db);
    if (crawler->connection == nullptr ||
        !pcdsrdb_set_file_res_visible(crawler->db, crawler->connection, true) ||
        !make_root(crawler)) {
        // One branch serves all three failures, and in the first of them there is no connection to
        // free.
        if (crawler->connection != nullptr)
            pcdsrdb_free_connection(crawler->db, crawler->connection);
        crawler->connection = nullptr;
        return false;
    }
    // Must be set before the thread exists: the worker tests the flag first thing and would
    // otherwise end at once.
    pcrawler_fs_set_running(crawler, true);
    if (!pu_thread_create(&crawler->worker, 0, worker, crawler)) {
        pu_log_wv(k_tag, "worker cannot start");
        pcdsrdb_free_connection(crawler->db, crawler->connection);
        crawler->connection = nullptr;
        pcrawler_fs_set_running(crawler, false);
        return false;
    }
    return true;
}

// Must not be called on the worker's own thread, for instance from a listener it is notifying,
// because the join would then wait for itself. Stopping a crawler that is not running does
// nothing.
void pcrawler_fs_stop(pcrawler_fs *crawler) {
    pu_mutex_guard guard(&crawler->state_lock);
    if (!pcrawler_fs_is_running(crawler)) return;
    // Comes before the join so that a running task is told to give up; the join lasts until that
    // task has returned.
    pcrawler_fs_cancel_all_tasks(crawler, true);
    // A suspended worker has to be let go, or the join below might never return.
    pcrawler_fs_set_suspended(crawler, false);
    pcrawler_fs_set_running(crawler, false);
    wake(crawler);
    pu_thread_join(&crawler->worker);
    // Only after the join, since the worker uses this connection up to its last pass.
    pcdsrdb_free_connection(crawler->db, crawler->connection);
    crawler->connection = nullptr;
}

// Suspend and resume take none of the crawler's locks: a listener calls them from inside a
// write transaction, and start and stop hold the state lock while they write and join the
// worker.
pu_bool pcrawler_fs_suspend(pcrawler_fs *crawler) {
    if (!pcrawler_fs_is_running(crawler)) return false;
    pu_log_iv(k_tag, "pcrawler_fs_suspend");
    // The flag goes up before the interrupt, so that the worker already finds it when the
    // interrupted work comes back.
    pcrawler_fs_set_suspended(crawler, true);
    // The crawler's own batch is one of the interruptible writers of the other connections.
    pcdsrdb_connection *c = pcdsrdb_create_connection(crawler->db);
    // Without a connection the suspension still holds and true is returned; only the interruption
    // of a batch in progress is left out.
    if (c != nullptr) {
        pcdsrdb_interrupt(crawler->db, c, false);
        pcdsrdb_free_connection(crawler->db, c);
    }
    wake(crawler);
    return true;
}

pu_bool pcrawler_fs_resume(pcrawler_fs *crawler) {
    if (!pcrawler_fs_is_running(crawler)) return false;
    pu_log_iv(k_tag, "pcrawler_fs_resume");
    // Cleared before the wake, so that a thread that is woken sees the new state.
    pcrawler_fs_set_suspended(crawler, false);
    wake(crawler);
    return true;
}

// With out NULL this only answers whether a task is running. Otherwise out is replaced, not
// extended, by the path with its NUL; false can also mean that the path could not be stored.
pu_bool pcrawler_fs_get_syncing_path(pcrawler_fs *crawler, pu_uchar_array *out) {
    if (!pcrawler_fs_is_running(crawler)) return false;
    pu_mutex_guard guard(&crawler->task_lock);
    for (uint32_t i = 0; i < task_count(crawler); ++i) {
        pcrawler_fs_task *t = task_at(crawler, i);
        if (pcrawler_fs_task_get_state(t) != PCRAWLER_FS_TASK_RUNNING) continue;
        if (out == nullptr) return true;
        pu_array_truncate(out);
        return pu_uchar_array_cats0(out, pcrawler_fs_task_get_path(t));
    }
    return false;
}

pu_bool pcrawler_fs_get_failed_path(pcrawler_fs *crawler, pu_uchar_array *out, pu_bool *waiting) {
    pu_mutex_guard guard(&crawler->task_lock);
    *waiting = crawler->space_wait_path != nullptr;
    // A path waiting for space takes precedence; otherwise the last entry of the failed list is
    // reported, index 2 of 3. The test for more than zero keeps the unsigned failed - 1 from
    // wrapping on an empty list. Unlike the syncing path, this also answers while the crawler is
    // stopped.
    const uint32_t failed = pu_array_count(&crawler->failed_paths.list);
    const char *path = crawler->space_wait_path != nullptr ? crawler->space_wait_path
                       : failed > 0 ? pu_str_array_get_pos(&crawler->failed_paths, failed - 1)
                                    : nullptr;
    if (path == nullptr) return false;
    if (out == nullptr) return true;
    pu_array_truncate(out);
    return pu_uchar_array_cats0(out, path);
}

// Compares plain text, so folders should come with their slash: "/a/" matches "/a/b" but not
// "/ab", while "/a" would match both. NULL becomes an empty prefix and clears the whole list. The
// path waiting for space is not touched.
void pcrawler_fs_forget_failures(pcrawler_fs *crawler, const char *path) {
    const std::string_view prefix = path != nullptr ? path : "";
    pu_mutex_guard guard(&crawler->task_lock);
    // Goes backwards so that a removal does not shift entries still to be looked at.
    for (uint32_t i = pu_array_count(&crawler->failed_paths.list); i-- > 0;) {
        const std::string_view failed = pu_str_array_get_pos(&crawler->failed_paths, i);
        if (failed.substr(0, prefix.size()) == prefix) {
            pu_str_array_remove(&crawler->failed_paths, i);
        }
    }
}

// Lists the file paths of the root container's children; children without a file attribute are
// skipped. out is emptied first, and after a failure it may hold only some of the paths.
pu_bool pcrawler_fs_get_top_folders(pcrawler_fs *crawler, pu_str_array *out) {
    pu_str_array_truncate(out);
    pcdsrdb_connection *c = pcdsrdb_create_connection(crawler->db);
    if (c == nullptr) return false;
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    bool ok = pcrawler_fs_cds_read_children_in_transaction(
        crawler->db, c, crawler->root_container_id, &text, &objects);
    for (uint32_t i = 0; ok && i < pu_array_count(&objects); ++i) {
        auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i));
        const char *f = pav_didl_object_attribute_array_get_value(
            o->attributes, pav_didl_attribute_name_pemra_file());
        if (f != nullptr) ok = pu_str_array_cato(out, f);
    }
    pav_didl_object_array_free_object(&objects);
    pu_array_free(&text);
    pcdsrdb_free_connection(crawler->db, c);
    return ok;
}

// Queues the sync of a folder. A path that is gone or is not a directory is erased instead,
// without force, so a persistent container is only disabled, and the result is that of the
// erasure.
pu_bool pcrawler_fs_add_task(pcrawler_fs *crawler, const char *path, pu_bool persistence,
                             pu_bool categorize_only, pu_bool subfolder, int media_class) {
    if (path == nullptr || !pcrawler_fs_is_running(crawler)) return false;
    const std::string folder = folder_path(path);
    struct stat st;
    // Erasing writes: the task lock is never held while a database lock is taken.
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return pcrawler_fs_erase(crawler, folder.c_str(), false);
    }
    {
        pu_mutex_guard guard(&crawler->task_lock);
        bool first = false;
        // The find returns the count when there is no match, so this is true for a folder not
        // synced before. The task is told so through first; subfolders are not recorded and do not
        // count as first.
        if (!subfolder && pu_str_array_find(&crawler->synced_paths, folder.c_str()) ==
                              pu_array_count(&crawler->synced_paths.list)) {
            if (!pu_str_array_cato(&crawler->synced_paths, folder.c_str())) return false;
            first = true;
        }
        // A pending task for the same folder absorbs the request, with no new event and no wake. A
        // running one does not, so a request made during a sync is queued to run after it.
        for (uint32_t i = 0; i < task_count(crawler); ++i) {
            pcrawler_fs_task *t = task_at(crawler, i);
            if (folder != pcrawler_fs_task_get_path(t) ||
                pcrawler_fs_task_get_state(t) != PCRAWLER_FS_TASK_PENDING) {
                continue;
            }
            // The fuller work wins: a full request turns a pending categorize-only task into a
            // full one, while a categorize-only request leaves a pending full task as it is.
            if (pcrawler_fs_task_get_categorize_only(t) && !categorize_only)
                pcrawler_fs_task_set_categorize_only(t, false);
            return true;
        }
        pcrawler_fs_task *task = nullptr;
        if (!pcrawler_fs_task_create(
                &task, folder.c_str(), crawler, persistence, first, categorize_only,
                subfolder ? PCRAWLER_FS_TASK_SUB_FOLDER : PCRAWLER_FS_TASK_TOP_FOLDER,
                media_class)) {
            return false;
        }
        // Inserted at the front, where the worker looks first. The list owns the task from here
        // on; if the insertion fails it is still ours to free.
        if (!pu_ptr_array_inserto(&crawler->tasks, task, 0)) {
            pcrawler_fs_task_free(task);
            return false;
        }
    }
    // Woken after event 4, so that it goes out before the task's event 5.
    const bool notified = notify_own(crawler, PCRAWLER_FS_EVENT_QUEUED, path);
    wake_for_task(crawler);
    // False here means only that event 4 could not be sent; the task is queued and will run all
    // the same.
    return notified;
}

// Queues one path exactly as given: no slash is added, the file is not checked and no queued event
// is sent.
pu_bool pcrawler_fs_add_path_task(pcrawler_fs *crawler, const char *path, pu_bool persistence,
                                  int media_class) {
    if (path == nullptr || !pcrawler_fs_is_running(crawler)) return false;
    {
        pu_mutex_guard guard(&crawler->task_lock);
        const std::string p = path;
        // A pending "/music/" covers "/music/x.mp3", but a pending "/music" without the slash
        // covers only itself. A path shorter than the pending one simply compares as different.
        for (uint32_t i = 0; i < task_count(crawler); ++i) {
            pcrawler_fs_task *t = task_at(crawler, i);
            if (pcrawler_fs_task_get_state(t) != PCRAWLER_FS_TASK_PENDING) continue;
            const std::string q = pcrawler_fs_task_get_path(t);
            // Covered by a pending task of the same path or of a folder that holds it.
            if (q == p || (!q.empty() && q.back() == '/' && p.compare(0, q.size(), q) == 0)) {
                return true;
            }
        }
        pcrawler_fs_task *task = nullptr;
        if (!pcrawler_fs_task_create(&task, path, crawler, persistence, false, false,
                                     PCRAWLER_FS_TASK_SINGLE_PATH, media_class)) {
            return false;
        }
        if (!pu_ptr_array_inserto(&crawler->tasks, task, 0)) {
            pcrawler_fs_task_free(task);
            return false;
        }
    }
    wake_for_task(crawler);
    return true;
}

// Matches the folder spelling with its slash, so a single-path task for a file is not found here.
// The result is true even when nothing matched.
pu_bool pcrawler_fs_cancel_task(pcrawler_fs *crawler, const char *path) {
    if (path == nullptr) return false;
    const std::string folder = folder_path(path);
    // Tasks are collected under the lock but announced and freed after it, because the
    // notification writes to the database and the task lock must not be held then.
    std::vector<pcrawler_fs_task *> removed;
    {
        pu_mutex_guard guard(&crawler->task_lock);
        for (uint32_t i = task_count(crawler); i-- > 0;) {
            pcrawler_fs_task *t = task_at(crawler, i);
            if (folder != pcrawler_fs_task_get_path(t)) continue;
            const int state = pcrawler_fs_task_get_state(t);
            if (state == PCRAWLER_FS_TASK_PENDING) {
                pu_array_remove(&crawler->tasks, i);
                removed.push_back(t);
            } else if (state == PCRAWLER_FS_TASK_RUNNING) {
                // A running task is only asked to stop; run_one_task takes it out of the list and
                // frees it once it has returned.
                pcrawler_fs_task_cancel(t, false);
            } else {
                pu_log_wv(nullptr, "STATE1: %u", static_cast<unsigned>(state));
            }
        }
    }
    if (!removed.empty()) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(crawler->db);
        if (c != nullptr) {
            // One event is enough, as all the removed tasks share this path.
            pcrawler_fs_notify_in_transactions(crawler, c, PCRAWLER_FS_EVENT_CANCELED, nullptr,
                                               path);
            pcdsrdb_free_connection(crawler->db, c);
        }
        // Outside the connection test on purpose: the tasks have left the list, so this is the
        // last place that can free them, whether or not the event went out.
        for (pcrawler_fs_task *t : removed) pcrawler_fs_task_free(t);
    }
    return true;
}

pu_bool pcrawler_fs_cancel_all_tasks(pcrawler_fs *crawler, pu_bool quiet) {
    std::vector<pcrawler_fs_task *> removed;  // in queue order, front first
    // Opened before the list is touched, so that without a connection the call fails with every
    // task still in place.
    pcdsrdb_connection *c = pcdsrdb_create_connection(crawler->db);
    if (c == nullptr) return false;
    {
        pu_mutex_guard guard(&crawler->task_lock);
        for (uint32_t i = task_count(crawler); i-- > 0;) {
            pcrawler_fs_task *t = task_at(crawler, i);
            const int state = pcrawler_fs_task_get_state(t);
            if (state == PCRAWLER_FS_TASK_PENDING) {
                pu_array_remove(&crawler->tasks, i);
                // The walk goes from the back, and inserting at the front restores the order: from
                // A, B, C it takes C, then B, then A, and ends with A, B, C.
                removed.insert(removed.begin(), t);
            } else if (state == PCRAWLER_FS_TASK_RUNNING) {
                pcrawler_fs_task_cancel(t, quiet);
            } else {
                pu_log_wv(nullptr, "STATE2: %u", static_cast<unsigned>(state));
            }
        }
    }
    for (pcrawler_fs_task *t : removed) {
        // quiet is passed only to a running task; each pending one still gets its cancel event.
        // The path belongs to the task, so the event has to precede the free.
        pcrawler_fs_notify_in_transactions(crawler, c, PCRAWLER_FS_EVENT_CANCELED, nullptr,
                                           pcrawler_fs_task_get_path(t));
        pcrawler_fs_task_free(t);
    }
    pcdsrdb_free_connection(crawler->db, c);
    return true;
}

// Removes the top folder's container, looking only among the root container's direct children. A
// folder that has no container there counts as success.
pu_bool pcrawler_fs_erase(pcrawler_fs *crawler, const char *path, pu_bool force) {
    if (path == nullptr) return false;
    pu_elapse watch;
    pu_elapse_start(&watch);
    pu_log_iv(k_tag, "+++ pcrawler_fs_erase (%s)", path);
    pcdsrdb_connection *c = pcdsrdb_create_connection(crawler->db);
    const std::string folder = folder_path(path);
    // Happens whatever the outcome below, so the folder's earlier failures are no longer reported
    // even if the erasure fails.
    pcrawler_fs_forget_failures(crawler, folder.c_str());
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    bool ok = c != nullptr && pcrawler_fs_cds_read_children_in_transaction(
                                  crawler->db, c, crawler->root_container_id, &text, &objects);
    const pav_didl_object *child = nullptr;
    for (uint32_t i = 0; ok && i < pu_array_count(&objects); ++i) {
        auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i));
        const char *f = pav_didl_object_attribute_array_get_value(
            o->attributes, pav_didl_attribute_name_pemra_file());
        // child points into objects, which therefore has to stay alive until the event has been
        // added. The stored path must carry the slash to match.
        if (f != nullptr && folder == f) child = o;
    }
    bool destroyed = true;
    if (ok && child != nullptr) {
        const char *id = pav_didl_object_attribute_array_get_value(child->attributes,
                                                                   pav_didl_attribute_name_id());
        const char *p = pav_didl_object_attribute_array_get_value(
            child->attributes, pav_didl_attribute_name_pemra_persistence());
        pu_bool persistent = false;
        // A missing or unreadable persistence value counts as not persistent, which leads to
        // destruction.
        if (p == nullptr || !pav_didl_boolean_scan(p, &persistent)) persistent = false;
        // Only a persistent container without force is kept and disabled; with force, or when it
        // is not persistent, it is destroyed.
        destroyed = !persistent || force;
        ok = id != nullptr && pcdsrdb_begin_with_flags(crawler->db, c, PCDSRDB_WRITE);
        if (ok) {
            ok = (destroyed ? pcdsrdb_destroy_object(crawler->db, c, id)
                            : pcdsrdb_disable_object(crawler->db, c, id)) &&
                 pcdsrdb_commit(crawler->db, c);
            if (!ok) pcdsrdb_rollback(crawler->db, c);
        }
        // Added only after the commit, so no event tells of a change that was rolled back. A
        // container that was merely disabled is reported as destroyed too.
        ok = ok &&
             pcrawler_fs_add_event(crawler, folder.c_str(), child, PCRAWLER_FS_EVENT_DESTROYED);
    }
    pav_didl_object_array_free_object(&objects);
    pu_array_free(&text);
    if (c != nullptr) pcdsrdb_free_connection(crawler->db, c);
    if (!ok) {
        pu_log_wv(k_tag, "cannot remove the objects of %s [%u ms]", path, pu_elapse_total(&watch));
        return false;
    }
    pu_log_iv(k_tag, "%s (%s)", destroyed ? "destroyed" : "disabled", path);
    pu_log_iv(k_tag, "--- pcrawler_fs_erase (%s) [%u ms]", path, pu_elapse_total(&watch));
    return true;
}
