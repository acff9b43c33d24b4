// The worker of a SOAP stub's actions (see control/stub_action_queue.h).
#include "control/stub_action_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>

#include "util/pu_log.h"
#include "util/pu_thread.h"

namespace {

// A mutex-guarded deque links the submitting threads to one worker. Submitting appends an entry
// and switches its context to asynchronous mode in one locked step; the worker pops the entry,
// drops the lock, then runs, completes and releases it. Closing sets a flag and wakes the worker,
// which empties the deque before it returns, so the join lasts until the last waiting job has been
// answered.
constexpr const char *kTag = "stub_action_queue";

struct entry {
    pupnp_dvc_context *context;
    void *job;
    stub_action_queue_run run;
    stub_action_queue_release release;
};

}  // namespace

struct stub_action_queue {
    std::string name;
    // Bounds the deque alone, not the running job: with 2, one job can run and two wait, and the
    // next is refused; 0 refuses every job.
    uint32_t max_waiting = 0;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<entry> waiting;
    // Set once under the lock and never cleared, so a closed queue cannot be reopened.
    bool stopping = false;
    pu_thread thread{};
};

namespace {

void worker(void *argument) {
    auto *q = static_cast<stub_action_queue *>(argument);
    for (;;) {
        std::unique_lock<std::mutex> guard(q->lock);
        q->wake.wait(guard, [q] { return q->stopping || !q->waiting.empty(); });
        // An empty deque here means stopping is set. Testing the deque and not the flag lets jobs
        // queued before the close still run.
        if (q->waiting.empty()) return;
        const entry e = q->waiting.front();
        q->waiting.pop_front();
        // Released before the run so that submissions go on while a slow job works.
        guard.unlock();
        e.run(e.job);
        pupnp_dvc_context_async_task_completed(e.context);
        if (e.release != nullptr) e.release(e.job);
    }
}

}  // namespace

stub_action_queue *stub_action_queue_create(const char *name, uint32_t max_waiting) {
    auto *q = new (std::nothrow) stub_action_queue;
    if (q == nullptr) return nullptr;
    try {
        q->name = name != nullptr ? name : "";
    } catch (const std::bad_alloc &) {
        delete q;
        return nullptr;
    }
    q->max_waiting = max_waiting;
    pu_thread_init(&q->thread);
    // Started last, because the worker uses the queue's fields at once.
    if (!pu_thread_create(&q->thread, 0, worker, q)) {
        pu_log_ev(kTag, "cannot start the action worker of %s", q->name.c_str());
        delete q;
        return nullptr;
    }
    return q;
}

void stub_action_queue_close(stub_action_queue *q) {
    if (q == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(q->lock);
        if (q->stopping) return;
        q->stopping = true;
    }
    q->wake.notify_all();
    // The lock is already released here; holding it would deadlock with a worker that needs it to
    // drain the deque.
    pu_thread_join(&q->thread);
    pu_thread_init(&q->thread);
}

void stub_action_queue_free(stub_action_queue *q) {
    if (q == nullptr) return;
    stub_action_queue_close(q);
    delete q;
}

pu_bool stub_action_queue_submit(stub_action_queue *q, pupnp_dvc_context *context, void *job,
                                 stub_action_queue_run run, stub_action_queue_release release,
                                 pu_bool *full) {
    if (full != nullptr) *full = false;
    if (q == nullptr || context == nullptr || run == nullptr) return false;
    std::lock_guard<std::mutex> guard(q->lock);
    if (q->stopping) return false;
    if (q->waiting.size() >= q->max_waiting) {
        if (full != nullptr) *full = true;
        pu_log_wv(kTag, "%s: %u actions wait already; one more is refused", q->name.c_str(),
                  static_cast<unsigned>(q->waiting.size()));
        return false;
    }
    try {
        q->waiting.push_back({context, job, run, release});
    } catch (const std::bad_alloc &) {
        return false;
    }
    // The worker takes the job only after the lock is released, once the hand-over is done.
    if (!pupnp_dvc_context_set_async_mode(context, nullptr)) {
        // The lock has been held since the push, so the last entry is still this one and the
        // worker has not seen it.
        q->waiting.pop_back();
        pu_log_wv(kTag, "%s: cannot hand an action to the worker", q->name.c_str());
        return false;
    }
    pu_log_dv(kTag, "%s: an action is queued (%u waiting)", q->name.c_str(),
              static_cast<unsigned>(q->waiting.size()));
    q->wake.notify_one();
    return true;
}

uint32_t stub_action_queue_waiting(stub_action_queue *q) {
    if (q == nullptr) return 0;
    std::lock_guard<std::mutex> guard(q->lock);
    return static_cast<uint32_t>(q->waiting.size());
}
