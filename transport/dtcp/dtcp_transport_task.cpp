// The DTCP transport task manager (see dtcp_transport_task.h).
#include "transport/dtcp/dtcp_transport_task.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

// Keeps a mutex-guarded list of copied transfer tasks and decides under that lock whether another
// may join. An add copies the caller's task, lets apply_limit refuse it or cancel a running one,
// and if needed sleeps on the condition until a remove shrinks the list. Cancelling takes no entry
// out: the cancelled transfer has to call remove itself, and both add and stop depend on that.
// Start has to come before the first add, since a manager that is not started refuses every task.
const char kTag[] = "dtcp_transport_task";
// The longest single wait of an add for a cancelled transfer to end.
constexpr uint32_t kCancelWaitMsec = 10000;

const char *text(const char *s) {
    return s ? s : "";
}

// A copy of the string, or NULL for NULL; *ok is cleared when the copy fails.
char *copy(const char *s, bool *ok) {
    char *c = nullptr;
    // The flag is only cleared here, not set, so one flag can gather the outcome of several
    // copies.
    if (!pu_str_clone(s, &c)) *ok = false;
    return c;
}

// The flag is raised before the poll set is cancelled, so a transfer woken from its poll already
// finds it set. The manager calls this under its lock, so neither the flag nor the poll set may be
// freed before remove has returned.
void cancel(const dtcp_transport_task *task) {
    if (task->cancel_flag) __atomic_store_n(task->cancel_flag, 1, __ATOMIC_SEQ_CST);
    if (task->poll) pu_poll_cancel(task->poll);
}

// Ties the strings of the C struct to the list entry: erasing the entry, or dropping the copy of a
// refused add, frees them.
struct stored_task {
    dtcp_transport_task task;
    ~stored_task() { dtcp_transport_task_free(&task); }
};

}  // namespace

struct dtcp_transport_task_manager {
    bool started = false;
    uint32_t max = 0;
    pu_mutex mutex;
    pu_cond condition;
    // The pointers keep each task at a fixed address while the vector grows, which the pointer
    // handed out by add relies on. Entries stand in the order they were added.
    std::vector<std::unique_ptr<stored_task>> tasks;
    int last_id = 0;
    // Set by apply_limit when it has cancelled a task, and cleared by the add that then waited for
    // the room.
    bool cancel_wait = false;
};

bool dtcp_transport_task_init(dtcp_transport_task *task, int type, int mode, pu_poll *poll,
                              const pu_ip *peer, const char *uri, const char *destination) {
    // Old contents are overwritten, not freed, so a task that still owns strings must go through
    // free before it is initialised again.
    memset(task, 0, sizeof *task);
    task->type = type;
    task->mode = mode;
    task->poll = poll;
    pu_ip_init(&task->peer);
    if (peer) pu_ip_copy(&task->peer, peer);
    bool ok = true;
    task->uri = copy(uri, &ok);
    task->destination = copy(destination, &ok);
    if (!ok) dtcp_transport_task_free(task);
    return ok;
}

void dtcp_transport_task_set_cancel_flag(dtcp_transport_task *task, uint8_t *flag) {
    task->cancel_flag = flag;
}

void dtcp_transport_task_free(dtcp_transport_task *task) {
    pu_alloc_free(task->uri);
    pu_alloc_free(task->destination);
    // Reset so that a second free does not release the strings twice; this happens when init fails
    // inside a stored_task, whose destructor frees again.
    task->uri = nullptr;
    task->destination = nullptr;
}

bool dtcp_transport_task_is_cancelled(const dtcp_transport_task *task) {
    return task->cancel_flag && __atomic_load_n(task->cancel_flag, __ATOMIC_SEQ_CST) != 0;
}

dtcp_transport_task_manager *dtcp_transport_task_manager_create(void) {
    auto *m = new dtcp_transport_task_manager;
    if (!pu_mutex_create(&m->mutex)) {
        delete m;
        return nullptr;
    }
    if (!pu_cond_create(&m->condition)) {
        pu_mutex_free(&m->mutex);
        delete m;
        return nullptr;
    }
    return m;
}

// Entries still in the list are freed without any wait, which ends the life of the pointers add
// returned. Run stop first, so that the list is empty and no thread uses the mutex or condition.
void dtcp_transport_task_manager_free(dtcp_transport_task_manager *m) {
    if (m == nullptr) return;
    m->tasks.clear();
    pu_cond_free(&m->condition);
    pu_mutex_free(&m->mutex);
    delete m;
}

void dtcp_transport_task_manager_set_max(dtcp_transport_task_manager *m, uint32_t count) {
    pu_mutex_lock(&m->mutex);
    m->max = count;
    pu_mutex_unlock(&m->mutex);
}

void dtcp_transport_task_manager_start(dtcp_transport_task_manager *m) {
    pu_mutex_lock(&m->mutex);
    m->started = true;
    pu_mutex_unlock(&m->mutex);
}

void dtcp_transport_task_manager_stop(dtcp_transport_task_manager *m) {
    pu_log_d(kTag, "+++ stop");
    uint64_t begin = 0;
    pu_time_monotonic_msec(&begin);
    pu_mutex_lock(&m->mutex);
    // Cleared before the broadcast, so that an add woken from its wait sees it, leaves its loop
    // and returns NULL.
    m->started = false;
    pu_cond_broadcast(&m->condition);
    for (const auto &stored : m->tasks) cancel(&stored->task);
    pu_mutex_unlock(&m->mutex);
    // The lock is released between checks because remove needs it to empty the list. This loop has
    // no time limit: it lasts as long as the slowest transfer takes to remove its task.
    for (;;) {
        pu_mutex_lock(&m->mutex);
        bool empty = m->tasks.empty();
        pu_mutex_unlock(&m->mutex);
        if (empty) break;
        pu_thread_sleep(100);
    }
    uint64_t end = 0;
    pu_time_monotonic_msec(&end);
    pu_log_dv(kTag, "--- stop: %umsec", static_cast<unsigned>(end - begin));
}

// Step 2 of add: refuses or cancels by the limit; the caller holds the lock.
static bool apply_limit(dtcp_transport_task_manager *m, const dtcp_transport_task *task) {
    uint32_t max = m->max;
    if (max == 0) return true;
    size_t count = m->tasks.size();
    auto is_recording = [](const dtcp_transport_task *t) {
        return t->type == dtcp_transport_task_type_upload && t->mode == 1;
    };
    if (is_recording(task)) {
        // Recordings compete only with each other for the limit. With max 2 and one recording plus
        // one stream running, a new recording counts 1 recording, passes, finds the list full at 2
        // and cancels the stream; with two recordings running it is refused.
        size_t recordings = 0;
        for (const auto &stored : m->tasks) recordings += is_recording(&stored->task) ? 1 : 0;
        if (recordings >= max) {
            pu_log_e(kTag, "a new stream is refused: the maximum of recordings is running");
            return false;
        }
        if (count >= max) {
            // The walk cancels the longest-registered task that is not a recording. One must
            // exist, as the list holds at least max tasks and fewer than max of them are
            // recordings.
            for (const auto &stored : m->tasks) {
                if (is_recording(&stored->task)) continue;
                cancel(&stored->task);
                m->cancel_wait = true;
                pu_log_iv(kTag, "Task was cancelled for recording: id[%d]", stored->task.id);
                break;
            }
        }
        return true;
    }
    if (task->type == dtcp_transport_task_type_stream) {
        // The same URI from the same peer address counts as a repeated request, so the old stream
        // is cancelled even when there is still room. This test comes before the count, or a
        // client at the limit could not restart its own stream.
        for (const auto &stored : m->tasks) {
            const dtcp_transport_task *t = &stored->task;
            if (t->type == dtcp_transport_task_type_stream && t->uri && task->uri &&
                strcmp(t->uri, task->uri) == 0 && pu_ip_addr_equal(&t->peer, &task->peer)) {
                cancel(t);
                m->cancel_wait = true;
                return true;
            }
        }
    }
    if (count >= max) {
        pu_log_e(kTag, "a new stream is refused: the maximum of streams is running");
        return false;
    }
    return true;
}

const dtcp_transport_task *dtcp_transport_task_manager_add(dtcp_transport_task_manager *m,
                                                           dtcp_transport_task *task) {
    pu_log_dv(kTag, "+++ add: type[%d] mode[%d] uri[%s] dst[%s]", task->type, task->mode,
              text(task->uri), text(task->destination));
    const dtcp_transport_task *result = nullptr;
    auto stored = std::make_unique<stored_task>();
    // The copy is made before the lock is taken, so allocation does not hold up other threads.
    // Init has no parameter for the cancel flag, which is why it is carried over separately.
    bool copied = dtcp_transport_task_init(&stored->task, task->type, task->mode, task->poll,
                                           &task->peer, task->uri, task->destination);
    stored->task.cancel_flag = task->cancel_flag;
    pu_mutex_lock(&m->mutex);
    bool ok = copied && m->started && apply_limit(m, task);
    if (ok && m->cancel_wait) {
        // The timed wait gives up the lock, which lets the cancelled transfer call remove. The
        // time limit starts anew after each wake-up, and after a timeout the list may exceed max
        // for a while.
        while (m->started && m->tasks.size() >= m->max) {
            if (!pu_cond_timedwait(&m->condition, &m->mutex, kCancelWaitMsec)) {
                pu_log_w(kTag, "check_stream_count: cancel wait timeout");
                break;
            }
        }
        ok = m->started;
        m->cancel_wait = false;
    }
    if (ok) {
        int id = m->last_id + 1;
        if (id == 0) id = 1;
        m->last_id = id;
        task->id = id;
        stored->task.id = id;
        result = &stored->task;
        m->tasks.push_back(std::move(stored));
    }
    pu_mutex_unlock(&m->mutex);
    if (result == nullptr) {
        pu_log_ev(kTag, "cannot register a transfer task: type[%d] mode[%d] uri[%s] dst[%s]",
                  task->type, task->mode, text(task->uri), text(task->destination));
        return nullptr;
    }
    pu_log_dv(kTag, "--- add: type[%d] mode[%d] uri[%s] dst[%s]: id[%d]", task->type, task->mode,
              text(task->uri), text(task->destination), task->id);
    return result;
}

void dtcp_transport_task_manager_remove(dtcp_transport_task_manager *m,
                                        const dtcp_transport_task *task) {
    // The task may be the stored copy itself: keep what the log needs before it goes.
    int type = task->type, mode = task->mode, id = task->id;
    std::string uri = text(task->uri), dst = text(task->destination);
    pu_log_dv(kTag, "+++ remove: type[%d] mode[%d] uri[%s] dst[%s] id[%d]", type, mode, uri.c_str(),
              dst.c_str(), id);
    pu_mutex_lock(&m->mutex);
    for (auto it = m->tasks.begin(); it != m->tasks.end(); ++it) {
        // Matching by id lets the caller pass either its own task or the stored copy. An id that
        // is not in the list changes nothing.
        if ((*it)->task.id == id) {
            m->tasks.erase(it);
            break;
        }
    }
    pu_cond_broadcast(&m->condition);
    pu_mutex_unlock(&m->mutex);
    pu_log_dv(kTag, "--- remove: type[%d] mode[%d] uri[%s] dst[%s] id[%d]", type, mode, uri.c_str(),
              dst.c_str(), id);
}

bool dtcp_transport_task_manager_is_waiting(dtcp_transport_task_manager *m) {
    pu_mutex_lock(&m->mutex);
    bool waiting = m->cancel_wait;
    pu_mutex_unlock(&m->mutex);
    return waiting;
}
