// The task manager of a stack: its single task thread and the two queues through which all work
// reaches it. The socket-task manager is a pu_net loop (every socket of the stack is served by
// one poll per turn); the scheduled-task manager is a pu_scheduler (every timer of the stack is
// served by one pass per turn). Work done on another thread reaches the task thread only
// through these two queues.
//
// Scheduled tasks follow one convention throughout the stack: the callback runs on the task
// thread as callback(now in seconds, next due time in and out, argument); the next due time
// arrives preset to the task's due time; leaving it unchanged ends the task (its release
// function is then called), a later time or 0 keeps it.
//
// While pupnp_taskmgr_stop runs, every queue operation except waking the loop is refused, so
// nothing can be queued behind the final reset.
#pragma once

#include "util/net/pu_net.h"
#include "util/pu_scheduler.h"
#include "util/pu_thread.h"
#include "util/pu_types.h"

typedef struct pupnp_impl pupnp_impl;
typedef struct pupnp_taskmgr pupnp_taskmgr;

// Wait of one turn of the task thread, in milliseconds.
#define PUPNP_TASKMGR_WAIT_MSEC 1000

typedef struct pupnp_nettaskmgr {
    pupnp_taskmgr *taskmgr;
    pu_net net;
} pupnp_nettaskmgr;

typedef struct pupnp_schedtaskmgr {
    pupnp_taskmgr *taskmgr;
    pu_scheduler scheduler;
} pupnp_schedtaskmgr;

struct pupnp_taskmgr {
    pupnp_impl *state;
    uint32_t stack_size;     // bytes; 0 keeps the platform's default
    pu_thread thread;        // pid -1 while no thread runs
    uint8_t stopping;        // read and written atomically
    uint8_t thread_enabled;  // 0: the owner drives pupnp_taskmgr_process itself
    pupnp_nettaskmgr nettaskmgr;
    pupnp_schedtaskmgr schedtaskmgr;
};

pu_bool pupnp_taskmgr_init(pupnp_taskmgr *manager, pupnp_impl *state);
void pupnp_taskmgr_free(pupnp_taskmgr *manager);
void pupnp_taskmgr_set_stack_size(pupnp_taskmgr *manager, uint32_t bytes);
void pupnp_taskmgr_enable_thread(pupnp_taskmgr *manager, pu_bool flag);
// Starts the thread (when enabled); on failure the scheduled tasks are reset.
pu_bool pupnp_taskmgr_start(pupnp_taskmgr *manager);
// Wakes and joins the thread, then tells every socket task its removal and releases every
// scheduled task.
pu_bool pupnp_taskmgr_stop(pupnp_taskmgr *manager);
// Unless a stop is running: reset both queues.
pu_bool pupnp_taskmgr_reset(pupnp_taskmgr *manager);
pu_bool pupnp_taskmgr_is_stopping(pupnp_taskmgr *manager);
// One turn: socket tasks with at most wait_msec of waiting, then the due scheduled tasks. False
// when a stop is running.
pu_bool pupnp_taskmgr_process(pupnp_taskmgr *manager, int32_t wait_msec);
pupnp_nettaskmgr *pupnp_taskmgr_get_nettaskmgr(pupnp_taskmgr *manager);
pupnp_schedtaskmgr *pupnp_taskmgr_get_schedtaskmgr(pupnp_taskmgr *manager);
pu_thread *pupnp_taskmgr_get_thread(pupnp_taskmgr *manager);
// Whether the calling thread is serving this manager's turns right now (inside
// pupnp_taskmgr_process: the task thread, or the owner driving a stack without one). Work that
// would wait goes to a timer there instead.
pu_bool pupnp_taskmgr_on_task_thread(const pupnp_taskmgr *manager);

// Socket tasks (thin layers over pu_net; refused while stopping, except cancel).
pu_bool pupnp_nettaskmgr_init(pupnp_nettaskmgr *manager, pupnp_taskmgr *taskmgr);
void pupnp_nettaskmgr_free(pupnp_nettaskmgr *manager);
pu_bool pupnp_nettaskmgr_register_net_task(pupnp_nettaskmgr *manager, uint32_t kind,
                                           uint64_t deadline, pu_socket socket,
                                           pu_net_task_callback callback, void *argument,
                                           pu_bool cancelable, int32_t *id);
pu_bool pupnp_nettaskmgr_modify_net_task(pupnp_nettaskmgr *manager, uint32_t kind,
                                         uint64_t deadline, int32_t id,
                                         pu_net_task_callback callback, void *argument);
pu_bool pupnp_nettaskmgr_remove_net_task(pupnp_nettaskmgr *manager, int32_t id);
pu_bool pupnp_nettaskmgr_cancel_net_task(pupnp_nettaskmgr *manager, int32_t id);
pu_bool pupnp_nettaskmgr_get_net_task(pupnp_nettaskmgr *manager, int32_t id, pu_net_task *task);
pu_bool pupnp_nettaskmgr_process(pupnp_nettaskmgr *manager, int32_t wait_msec);
// Wakes the current or the next wait of the loop.
pu_bool pupnp_nettaskmgr_cancel(pupnp_nettaskmgr *manager);
pu_bool pupnp_nettaskmgr_reset(pupnp_nettaskmgr *manager);

// Scheduled tasks (over pu_scheduler; refused while stopping).
pu_bool pupnp_schedtaskmgr_init(pupnp_schedtaskmgr *manager, pupnp_taskmgr *taskmgr);
void pupnp_schedtaskmgr_free(pupnp_schedtaskmgr *manager);
// Queues the task; it first runs in the turn at or after its due time (the current wait is not
// cut short).
pu_bool pupnp_schedtaskmgr_register_scheduled_task(pupnp_schedtaskmgr *manager,
                                                   const pu_scheduled_task *task, uint32_t *id);
// New due time, then wakes the loop, so a due time of 0 runs the task at once.
pu_bool pupnp_schedtaskmgr_modify_scheduled_task(pupnp_schedtaskmgr *manager, uint32_t id,
                                                 int64_t time);
pu_bool pupnp_schedtaskmgr_remove_scheduled_task(pupnp_schedtaskmgr *manager, uint32_t id);
pu_bool pupnp_schedtaskmgr_get_scheduled_task(pupnp_schedtaskmgr *manager, uint32_t id,
                                              pu_scheduled_task *task);
pu_bool pupnp_schedtaskmgr_process(pupnp_schedtaskmgr *manager);
pu_bool pupnp_schedtaskmgr_reset(pupnp_schedtaskmgr *manager);
