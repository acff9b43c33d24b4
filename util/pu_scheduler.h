// pu_scheduler: the timer queue of a polling thread. Any thread may add, reschedule or cancel
// a task; the owning thread calls pu_scheduler_process after each poll to run what is due.
//
// Changes are never applied at once: they are queued as pending changes under the lock and
// merged into the running list at the start of the next processing round, so the list is
// never changed under the loop that walks it and a callback may change any task, its own
// included. Tasks run in the order they were first queued (oldest first); due times do not
// reorder them. Times are whole seconds of the monotonic clock (pu_time_monotonic_sec), 64
// bits wide: a step of the wall clock (common at boot on a box without a battery-backed clock)
// neither holds a task back nor makes every task due at once. Every task's release function runs
// exactly once, when the task leaves the queue (release functions run under the lock, which
// is recursive, so they may call the queue; their changes apply a round later).
#pragma once

#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_types.h"

// The work of a task: now in seconds and next preset to the task's due time. Leaving next at
// or before now (not 0) ends the task; a later time reschedules it; 0 runs it every round.
typedef void (*pu_scheduled_task_callback)(int64_t now, int64_t *next, void *argument);
typedef void (*pu_scheduled_task_release)(void *argument);

// A value record, copied in and out of the queue.
typedef struct pu_scheduled_task {
    int64_t time;  // due time, pu_time_monotonic_sec seconds; 0: at every round
    pu_scheduled_task_callback callback;
    void *argument;
    pu_scheduled_task_release release;  // may be NULL
    uint32_t id;                        // given by the queue when 0; never 0 once queued
    uint8_t removed;                    // marks a pending cancellation
} pu_scheduled_task;

typedef struct pu_scheduler {
    pu_array tasks;    // of pu_scheduled_task: the running list, newest first
    pu_array pending;  // of pu_scheduled_task: changes not yet applied, in order queued
    pu_mutex lock;     // guards both arrays and the counter
    uint32_t id_counter;
} pu_scheduler;

// False when callback is NULL; otherwise zeroes the task and makes it due now.
pu_bool pu_scheduled_task_init(pu_scheduled_task *task, pu_scheduled_task_callback callback,
                               void *argument, pu_scheduled_task_release release);
void pu_scheduled_task_set_time(pu_scheduled_task *task, int64_t time);
void pu_scheduled_task_set_id(pu_scheduled_task *task, uint32_t id);
// Calls the release function with the argument, when there is one.
void pu_scheduled_task_free(pu_scheduled_task *task);

pu_bool pu_scheduler_init(pu_scheduler *queue);
// Queues a copy of task (a new id when it has none) and reports the id (id may be NULL). A
// task carrying the id of a queued one replaces it; the replaced task is released unless it
// shares the new one's argument and release function.
pu_bool pu_scheduler_set_scheduled_task(pu_scheduler *queue, const pu_scheduled_task *task,
                                        uint32_t *id);
// Gives the task a new due time; false for id 0, an unknown id or a pending cancellation.
pu_bool pu_scheduler_modify_scheduled_task(pu_scheduler *queue, uint32_t id, int64_t time);
// Cancels the task; the release runs at the next round. True for 0 and unknown ids.
pu_bool pu_scheduler_remove_scheduled_task(pu_scheduler *queue, uint32_t id);
// A copy of the task (task may be NULL); false for id 0, an unknown or a cancelled task.
pu_bool pu_scheduler_get_scheduled_task(pu_scheduler *queue, uint32_t id, pu_scheduled_task *task);
// Applies pending changes and runs the due tasks; false when a follow-up change could not be
// queued (out of memory), which ends the round.
pu_bool pu_scheduler_process(pu_scheduler *queue);
// Applies pending changes, then releases and drops every task; the queue stays usable.
void pu_scheduler_reset(pu_scheduler *queue);
void pu_scheduler_free(pu_scheduler *queue);

// Arrays of pu_scheduled_task.
// Index of the first task with the id; the count when none.
uint32_t pu_scheduled_task_array_find_id(const pu_array *tasks, uint32_t id);
// Releases the tasks from index on and cuts the array there; false for NULL or index > count.
pu_bool pu_scheduled_task_array_truncate_length_object(pu_array *tasks, uint32_t index);
pu_bool pu_scheduled_task_array_truncate_object(pu_array *tasks);
void pu_scheduled_task_array_free_object(pu_array *tasks);
// Releases and removes one task; false for an index not below the count.
pu_bool pu_scheduled_task_array_remove_object(pu_array *tasks, uint32_t index);
pu_scheduled_task *pu_scheduled_task_array_get_end(const pu_array *tasks);
