// pu_net: the single-threaded network task loop built on one pu_poll. Owners register
// socket tasks (a socket, what to wait for, an optional deadline, a callback and its
// argument) from any thread; the thread that runs pu_net_process applies the queued
// registrations at the start of each turn, tells passed deadlines, cancellations and
// removals, waits once, and calls the callbacks of the sockets that became ready.
//
// The task list holds at most one task per socket: a change queued for a socket that already
// has a task overwrites that task and keeps its id. Callbacks run without the loop's lock and
// may call every pu_net operation; their changes take effect in the next turn. The loop
// never closes sockets: an owner closes its socket once the removal was told.
//
// Deadlines are milliseconds of the monotonic clock (pu_time_monotonic_msec); 0 means none.
#pragma once

#include "util/net/pu_poll.h"
#include "util/pu_mutex.h"

enum {
    PU_NET_TASK_READ = 1,
    PU_NET_TASK_WRITE = 2,
    PU_NET_TASK_READ_WRITE = 3,
    PU_NET_TASK_IDLE = 4,       // kept; never times out; its socket is watched for nothing
    PU_NET_TASK_TIMED_OUT = 5,  // set by the loop once the deadline has passed
    PU_NET_TASK_CANCEL = 6,     // cancelled by its owner (cancelable tasks only)
    PU_NET_TASK_REMOVE = 7,     // removed by its owner; told once
};

typedef struct pu_net_task pu_net_task;
// Called with a copy of the task; reads kind, status, socket and argument from it. The
// result is not used.
typedef pu_bool (*pu_net_task_callback)(pu_net_task *task);

struct pu_net_task {
    uint32_t kind;
    uint64_t deadline;  // monotonic milliseconds; 0 = none
    pu_socket socket;
    pu_net_task_callback callback;
    void *argument;
    uint32_t status;  // PU_POLL_STATUS_* bits of the turn in which the socket became ready
    int32_t id;       // 0 = not yet registered
    uint8_t cancelable;
};

typedef struct pu_net {
    pu_poll poll;
    pu_array tasks;    // pu_net_task
    pu_array changes;  // pu_net_task, queued by pu_net_set_net_task
    int32_t last_id;
    pu_mutex mutex;
    pu_array ready;    // rebuilt in every turn
    pu_array removed;  // rebuilt in every turn
} pu_net;

pu_bool pu_net_init(pu_net *net);
pu_bool pu_net_free(pu_net *net);
// Applies the queued changes, tells every task its removal, then empties everything.
pu_bool pu_net_reset(pu_net *net);
// One turn, waiting at most timeout_msec for socket readiness.
pu_bool pu_net_process(pu_net *net, int32_t timeout_msec);
// Wakes the current or the next wait of pu_net_process.
pu_bool pu_net_cancel(pu_net *net);
// Queues a new task (id 0: an id is given) or a change of a registered one. A change ranks
// below a queued cancel or removal of the same task and is refused; a removal replaces a
// queued cancel.
pu_bool pu_net_set_net_task(pu_net *net, pu_net_task *task, int32_t *id);
// Queues a change of kind, deadline, callback and argument (the socket is kept).
pu_bool pu_net_modify_net_task(pu_net *net, int32_t id, uint32_t kind, uint64_t deadline,
                               pu_net_task_callback callback, void *argument);
// Id 0 succeeds doing nothing.
pu_bool pu_net_remove_net_task(pu_net *net, int32_t id);
pu_bool pu_net_cancel_net_task(pu_net *net, int32_t id);
// Copy of the task (out may be NULL); false for 0 or an unknown id.
pu_bool pu_net_get_net_task(pu_net *net, int32_t id, pu_net_task *task);

// Fills a record: id 0, cancelable, status 0.
void pu_net_task_init(pu_net_task *task, uint32_t kind, uint64_t deadline, pu_socket socket,
                      pu_net_task_callback callback, void *argument);
// Overwrites those five fields; refused for PU_NET_TASK_CANCEL on a task that is not cancelable.
pu_bool pu_net_task_modify(pu_net_task *task, uint32_t kind, uint64_t deadline, pu_socket socket,
                           pu_net_task_callback callback, void *argument);
void pu_net_task_set_cancelable(pu_net_task *task, pu_bool cancelable);
uint32_t pu_net_task_array_find(const pu_array *tasks, pu_socket socket);
uint32_t pu_net_task_array_find_by_task_id(const pu_array *tasks, int32_t id);
pu_net_task *pu_net_task_array_get_end(const pu_array *tasks);
