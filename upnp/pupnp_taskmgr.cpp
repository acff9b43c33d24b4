// The task manager of a stack (see the header). The stopping flag is the one piece of state
// that other threads read while the task thread runs, so it is accessed atomically; everything
// else is either fixed before the thread starts or locked inside pu_net and pu_scheduler.
#include "upnp/pupnp_taskmgr.h"

#include "util/pu_alloc.h"

namespace {

// Runs a stack's work in turns: a turn serves the sockets through pu_net, then the due timers
// through pu_scheduler. The turns come from the task thread's loop or, with the thread disabled,
// from an owner calling pupnp_taskmgr_process itself. The socket and timer wrappers further down
// reach the stopping flag through their pointer back to the manager and refuse work while it is
// set. Stopping raises that flag, wakes the loop, joins the thread and then resets both queues.
constexpr uint32_t kFailedTurnPauseMsec = 10;

// The manager whose turn this thread is running, if any.
thread_local const pupnp_taskmgr *t_serving = nullptr;

// Marks the thread as serving a manager for the life of a turn.
class serving_turn {
public:
    // Keeps the outer value so turns can nest: if a callback in a turn of manager A drives manager
    // B, the thread counts as serving B until the inner turn ends, then as serving A again.
    explicit serving_turn(const pupnp_taskmgr *manager) : previous_(t_serving) {
        t_serving = manager;
    }
    ~serving_turn() { t_serving = previous_; }
    // A copy's destructor would restore the previous manager while the turn is still running.
    serving_turn(const serving_turn &) = delete;
    serving_turn &operator=(const serving_turn &) = delete;

private:
    const pupnp_taskmgr *previous_;
};

bool stopping(const pupnp_taskmgr *manager) {
    return __atomic_load_n(&manager->stopping, __ATOMIC_ACQUIRE) != 0;
}

// The release store pairs with the acquire load in stopping(), so a thread that sees the flag also
// sees what was written before it was set.
void set_stopping(pupnp_taskmgr *manager, bool flag) {
    __atomic_store_n(&manager->stopping, static_cast<uint8_t>(flag ? 1 : 0), __ATOMIC_RELEASE);
}

bool thread_running(const pupnp_taskmgr *manager) {
    return manager->thread.pid != -1;
}

// Ends at the first turn that finds the stopping flag set, which is what lets the join in
// pupnp_taskmgr_stop return.
void task_loop(void *argument) {
    pupnp_taskmgr *manager = static_cast<pupnp_taskmgr *>(argument);
    while (pupnp_taskmgr_process(manager, PUPNP_TASKMGR_WAIT_MSEC)) {
    }
}

}  // namespace

pu_bool pupnp_taskmgr_init(pupnp_taskmgr *manager, pupnp_impl *state) {
    pu_byte_zero(manager, sizeof(*manager));
    manager->state = state;
    manager->stack_size = 1024;
    manager->thread_enabled = 1;
    // Zeroing leaves pid at 0, which thread_running would take for a live thread; this sets the
    // idle value, -1.
    pu_thread_init(&manager->thread);
    if (!pupnp_nettaskmgr_init(&manager->nettaskmgr, manager)) return false;
    if (!pupnp_schedtaskmgr_init(&manager->schedtaskmgr, manager)) {
        // The caller gets a failed manager it need not free, so the half already built is undone
        // here.
        pupnp_nettaskmgr_free(&manager->nettaskmgr);
        return false;
    }
    return true;
}

// Does not end the task thread; a running one must be stopped first, as it still uses both queues.
void pupnp_taskmgr_free(pupnp_taskmgr *manager) {
    pupnp_nettaskmgr_free(&manager->nettaskmgr);
    pupnp_schedtaskmgr_free(&manager->schedtaskmgr);
}

// Takes effect at the next pupnp_taskmgr_start; a running thread keeps its stack.
void pupnp_taskmgr_set_stack_size(pupnp_taskmgr *manager, uint32_t bytes) {
    manager->stack_size = bytes;
}

void pupnp_taskmgr_enable_thread(pupnp_taskmgr *manager, pu_bool flag) {
    manager->thread_enabled = flag ? 1 : 0;
}

pu_bool pupnp_taskmgr_start(pupnp_taskmgr *manager) {
    // Success without a thread: the owner now has to call pupnp_taskmgr_process for anything to
    // run.
    if (!manager->thread_enabled) return true;
    if (!pu_thread_create(&manager->thread, manager->stack_size, task_loop, manager)) {
        // Back to the idle pid, so a later stop does not try to join a thread that never started.
        pu_thread_init(&manager->thread);
        pu_scheduler_reset(&manager->schedtaskmgr.scheduler);
        return false;
    }
    return true;
}

pu_bool pupnp_taskmgr_stop(pupnp_taskmgr *manager) {
    // Set before the wake-up: the other way round, the thread could use up the wake, find the flag
    // clear and begin another wait of up to 1000 ms.
    set_stopping(manager, true);
    pupnp_nettaskmgr_cancel(&manager->nettaskmgr);
    if (thread_running(manager)) {
        pu_thread_join(&manager->thread);
        pu_thread_init(&manager->thread);
    }
    set_stopping(manager, false);
    // The thread is gone by now, so the removal callbacks run on the thread that called stop.
    pu_net_reset(&manager->nettaskmgr.net);
    pu_scheduler_reset(&manager->schedtaskmgr.scheduler);
    return true;
}

pu_bool pupnp_taskmgr_reset(pupnp_taskmgr *manager) {
    if (stopping(manager)) return false;
    pu_net_reset(&manager->nettaskmgr.net);
    pu_scheduler_reset(&manager->schedtaskmgr.scheduler);
    return true;
}

pu_bool pupnp_taskmgr_is_stopping(pupnp_taskmgr *manager) {
    return stopping(manager);
}

// False means a stop was seen and nothing else; a turn whose socket part failed still returns
// true, so the loop goes on.
pu_bool pupnp_taskmgr_process(pupnp_taskmgr *manager, int32_t wait_msec) {
    if (stopping(manager)) return false;
    serving_turn turn(manager);
    // A failed turn (an interrupted poll, no memory for the ready list) is not fatal: the next
    // turn tries again. The short pause keeps a lasting failure from spinning the thread.
    if (!pu_net_process(&manager->nettaskmgr.net, wait_msec) && wait_msec > 0) {
        // Skipped for a wait of 0, so a caller that polls without waiting is not delayed.
        pu_thread_sleep(kFailedTurnPauseMsec);
    }
    // A stop may arrive during the wait; checking again ends the turn without starting the due
    // timers.
    if (stopping(manager)) return false;
    pu_scheduler_process(&manager->schedtaskmgr.scheduler);
    return true;
}

pupnp_nettaskmgr *pupnp_taskmgr_get_nettaskmgr(pupnp_taskmgr *manager) {
    return &manager->nettaskmgr;
}

pupnp_schedtaskmgr *pupnp_taskmgr_get_schedtaskmgr(pupnp_taskmgr *manager) {
    return &manager->schedtaskmgr;
}

pu_thread *pupnp_taskmgr_get_thread(pupnp_taskmgr *manager) {
    return &manager->thread;
}

pu_bool pupnp_taskmgr_on_task_thread(const pupnp_taskmgr *manager) {
    // The null test matters because t_serving is null on a thread outside any turn, and a null
    // manager would otherwise match it.
    return manager != nullptr && t_serving == manager;
}

// Socket tasks.

pu_bool pupnp_nettaskmgr_init(pupnp_nettaskmgr *manager, pupnp_taskmgr *taskmgr) {
    // This back pointer means the manager must stay at the same address once initialised.
    manager->taskmgr = taskmgr;
    return pu_net_init(&manager->net);
}

void pupnp_nettaskmgr_free(pupnp_nettaskmgr *manager) {
    pu_net_free(&manager->net);
}

pu_bool pupnp_nettaskmgr_register_net_task(pupnp_nettaskmgr *manager, uint32_t kind,
                                           uint64_t deadline, pu_socket socket,
                                           pu_net_task_callback callback, void *argument,
                                           pu_bool cancelable, int32_t *id) {
    // When refused, nothing is queued and id is left unwritten.
    if (stopping(manager->taskmgr)) return false;
    pu_net_task task;
    pu_net_task_init(&task, kind, deadline, socket, callback, argument);
    pu_net_task_set_cancelable(&task, cancelable);
    return pu_net_set_net_task(&manager->net, &task, id);
}

pu_bool pupnp_nettaskmgr_modify_net_task(pupnp_nettaskmgr *manager, uint32_t kind,
                                         uint64_t deadline, int32_t id,
                                         pu_net_task_callback callback, void *argument) {
    if (stopping(manager->taskmgr)) return false;
    return pu_net_modify_net_task(&manager->net, id, kind, deadline, callback, argument);
}

pu_bool pupnp_nettaskmgr_remove_net_task(pupnp_nettaskmgr *manager, int32_t id) {
    if (stopping(manager->taskmgr)) return false;
    return pu_net_remove_net_task(&manager->net, id);
}

pu_bool pupnp_nettaskmgr_cancel_net_task(pupnp_nettaskmgr *manager, int32_t id) {
    if (stopping(manager->taskmgr)) return false;
    return pu_net_cancel_net_task(&manager->net, id);
}

pu_bool pupnp_nettaskmgr_get_net_task(pupnp_nettaskmgr *manager, int32_t id, pu_net_task *task) {
    if (stopping(manager->taskmgr)) return false;
    return pu_net_get_net_task(&manager->net, id, task);
}

// Serves sockets without marking the thread, so outside a full turn pupnp_taskmgr_on_task_thread
// answers false in its callbacks.
pu_bool pupnp_nettaskmgr_process(pupnp_nettaskmgr *manager, int32_t wait_msec) {
    if (stopping(manager->taskmgr)) return false;
    return pu_net_process(&manager->net, wait_msec);
}

// Has no stopping check because pupnp_taskmgr_stop calls it with the flag already set, to get the
// thread out of its wait.
pu_bool pupnp_nettaskmgr_cancel(pupnp_nettaskmgr *manager) {
    return pu_net_cancel(&manager->net);
}

pu_bool pupnp_nettaskmgr_reset(pupnp_nettaskmgr *manager) {
    if (stopping(manager->taskmgr)) return false;
    return pu_net_reset(&manager->net);
}

// Scheduled tasks.

pu_bool pupnp_schedtaskmgr_init(pupnp_schedtaskmgr *manager, pupnp_taskmgr *taskmgr) {
    manager->taskmgr = taskmgr;
    return pu_scheduler_init(&manager->scheduler);
}

void pupnp_schedtaskmgr_free(pupnp_schedtaskmgr *manager) {
    pu_scheduler_free(&manager->scheduler);
}

pu_bool pupnp_schedtaskmgr_register_scheduled_task(pupnp_schedtaskmgr *manager,
                                                   const pu_scheduled_task *task, uint32_t *id) {
    if (stopping(manager->taskmgr)) return false;
    return pu_scheduler_set_scheduled_task(&manager->scheduler, task, id);
}

pu_bool pupnp_schedtaskmgr_modify_scheduled_task(pupnp_schedtaskmgr *manager, uint32_t id,
                                                 int64_t time) {
    if (stopping(manager->taskmgr)) return false;
    if (!pu_scheduler_modify_scheduled_task(&manager->scheduler, id, time)) return false;
    // Comes after the change, so the woken turn sees the new time. Without it, a task moved to 0
    // just after a wait began could sit for up to 1000 ms. A failed wake does not alter the
    // result, as the new time is already stored.
    pupnp_nettaskmgr_cancel(&manager->taskmgr->nettaskmgr);
    return true;
}

pu_bool pupnp_schedtaskmgr_remove_scheduled_task(pupnp_schedtaskmgr *manager, uint32_t id) {
    if (stopping(manager->taskmgr)) return false;
    return pu_scheduler_remove_scheduled_task(&manager->scheduler, id);
}

pu_bool pupnp_schedtaskmgr_get_scheduled_task(pupnp_schedtaskmgr *manager, uint32_t id,
                                              pu_scheduled_task *task) {
    if (stopping(manager->taskmgr)) return false;
    return pu_scheduler_get_scheduled_task(&manager->scheduler, id, task);
}

// Runs the due timers alone, without the socket part and without marking the thread as serving.
pu_bool pupnp_schedtaskmgr_process(pupnp_schedtaskmgr *manager) {
    if (stopping(manager->taskmgr)) return false;
    return pu_scheduler_process(&manager->scheduler);
}

pu_bool pupnp_schedtaskmgr_reset(pupnp_schedtaskmgr *manager) {
    if (stopping(manager->taskmgr)) return false;
    pu_scheduler_reset(&manager->scheduler);
    return true;
}
