// Timer queue: a running list walked by the processing thread and a pending list of changes
// that any thread appends to under the lock.
//
// The running list holds the newest task at index 0, so walking it from the end runs tasks in
// the order they were first queued. There is at most one pending change per id: queuing,
// rescheduling and cancelling all edit an existing pending change in place before they add a
// new one.
//
// Releasing happens at well-defined moments only. A cancelled task is released when the
// cancellation is applied. A task replaced by another with the same id (queued again with a
// different argument or release function) is released when it leaves: at once when it was
// still only pending, or when the replacement is applied over the running task. A replacement
// sharing the argument and release function takes the task's place without a release, since
// the argument lives on in it. The pending list is swapped out before it is applied, so
// release functions that queue changes never touch the list being walked.
#include "util/pu_scheduler.h"

#include <utility>

#include "util/pu_time.h"

namespace {

enum class change_result { done, refused, no_memory };

pu_scheduled_task *at(const pu_array *tasks, uint32_t index) {
    return static_cast<pu_scheduled_task *>(pu_array_get_pos(tasks, index));
}

bool same_owner(const pu_scheduled_task &a, const pu_scheduled_task &b) {
    return a.release == b.release && a.argument == b.argument;
}

class locked {
public:
    explicit locked(pu_scheduler *q) : q_(q) { pu_mutex_lock(&q_->lock); }
    ~locked() { pu_mutex_unlock(&q_->lock); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;

private:
    pu_scheduler *q_;
};

change_result modify(pu_scheduler *queue, uint32_t id, int64_t time) {
    if (id == 0) return change_result::refused;
    locked guard(queue);
    const uint32_t p = pu_scheduled_task_array_find_id(&queue->pending, id);
    if (p < pu_array_count(&queue->pending)) {
        pu_scheduled_task *change = at(&queue->pending, p);
        if (change->removed) return change_result::refused;
        change->time = time;
        return change_result::done;
    }
    const uint32_t r = pu_scheduled_task_array_find_id(&queue->tasks, id);
    if (r >= pu_array_count(&queue->tasks)) return change_result::refused;
    pu_scheduled_task copy = *at(&queue->tasks, r);
    copy.time = time;
    return pu_array_catn(&queue->pending, &copy, 1) ? change_result::done
                                                    : change_result::no_memory;
}

// Merges the pending changes into the running list; they are swapped out first.
void apply_changes(pu_scheduler *queue) {
    pu_array changes = queue->pending;
    pu_array_init(&queue->pending, sizeof(pu_scheduled_task));
    const uint32_t n = pu_array_count(&changes);
    for (uint32_t i = 0; i < n; ++i) {
        pu_scheduled_task change = *at(&changes, i);
        const uint32_t r = pu_scheduled_task_array_find_id(&queue->tasks, change.id);
        if (r < pu_array_count(&queue->tasks)) {
            pu_scheduled_task old = *at(&queue->tasks, r);
            pu_array_seto(&queue->tasks, &change, r);
            if (!same_owner(old, change)) pu_scheduled_task_free(&old);
        } else if (!pu_array_insertn(&queue->tasks, &change, 1, 0)) {
            // Out of memory: keep the change for the next round rather than lose its release.
            if (!pu_array_catn(&queue->pending, &change, 1)) pu_scheduled_task_free(&change);
        }
    }
    pu_array_free(&changes);
}

// Applies the pending changes and releases the cancelled tasks. Called with the lock held.
void apply_pending(pu_scheduler *queue) {
    if (pu_array_count(&queue->pending) > 0) apply_changes(queue);
    for (uint32_t i = pu_array_count(&queue->tasks); i-- > 0;) {
        const pu_scheduled_task task = *at(&queue->tasks, i);
        if (!task.removed) continue;
        pu_array_remove(&queue->tasks, i);
        pu_scheduled_task task_copy = task;
        pu_scheduled_task_free(&task_copy);
    }
}

}  // namespace

pu_bool pu_scheduled_task_init(pu_scheduled_task *task, pu_scheduled_task_callback callback,
                               void *argument, pu_scheduled_task_release release) {
    if (task == nullptr || callback == nullptr) return false;
    *task = pu_scheduled_task{};
    task->callback = callback;
    task->argument = argument;
    task->release = release;
    task->time = pu_time_monotonic_sec(nullptr);
    return true;
}

void pu_scheduled_task_set_time(pu_scheduled_task *task, int64_t time) {
    task->time = time;
}

void pu_scheduled_task_set_id(pu_scheduled_task *task, uint32_t id) {
    task->id = id;
}

void pu_scheduled_task_free(pu_scheduled_task *task) {
    if (task != nullptr && task->release != nullptr) task->release(task->argument);
}

pu_bool pu_scheduler_init(pu_scheduler *queue) {
    if (queue == nullptr) return false;
    queue->id_counter = 0;
    pu_array_init(&queue->tasks, sizeof(pu_scheduled_task));
    pu_array_init(&queue->pending, sizeof(pu_scheduled_task));
    if (!pu_mutex_create(&queue->lock)) return false;
    if (pu_array_allocate(&queue->tasks, 8) == nullptr ||
        pu_array_allocate(&queue->pending, 8) == nullptr) {
        pu_array_free(&queue->tasks);
        pu_array_free(&queue->pending);
        pu_mutex_free(&queue->lock);
        return false;
    }
    return true;
}

pu_bool pu_scheduler_set_scheduled_task(pu_scheduler *queue, const pu_scheduled_task *task,
                                        uint32_t *id) {
    if (queue == nullptr || task == nullptr || task->callback == nullptr) return false;
    locked guard(queue);
    pu_scheduled_task copy = *task;
    if (copy.id != 0) {
        const uint32_t p = pu_scheduled_task_array_find_id(&queue->pending, copy.id);
        if (p < pu_array_count(&queue->pending)) {
            pu_scheduled_task dropped = *at(&queue->pending, p);
            pu_array_remove(&queue->pending, p);
            const uint32_t r = pu_scheduled_task_array_find_id(&queue->tasks, copy.id);
            const bool copies_running =
                r < pu_array_count(&queue->tasks) && same_owner(dropped, *at(&queue->tasks, r));
            // A copy of the running task is released when the new one is applied over it.
            if (!same_owner(dropped, copy) && !copies_running) pu_scheduled_task_free(&dropped);
        }
    } else {
        if (++queue->id_counter == 0) queue->id_counter = 1;
        copy.id = queue->id_counter;
    }
    if (!pu_array_catn(&queue->pending, &copy, 1)) return false;
    if (id != nullptr) *id = copy.id;
    return true;
}

pu_bool pu_scheduler_modify_scheduled_task(pu_scheduler *queue, uint32_t id, int64_t time) {
    return modify(queue, id, time) == change_result::done;
}

pu_bool pu_scheduler_remove_scheduled_task(pu_scheduler *queue, uint32_t id) {
    if (id == 0) return true;
    locked guard(queue);
    const uint32_t p = pu_scheduled_task_array_find_id(&queue->pending, id);
    if (p < pu_array_count(&queue->pending)) {
        at(&queue->pending, p)->removed = 1;
        return true;
    }
    const uint32_t r = pu_scheduled_task_array_find_id(&queue->tasks, id);
    if (r >= pu_array_count(&queue->tasks)) return true;
    pu_scheduled_task copy = *at(&queue->tasks, r);
    copy.removed = 1;
    return pu_array_catn(&queue->pending, &copy, 1);
}

pu_bool pu_scheduler_get_scheduled_task(pu_scheduler *queue, uint32_t id, pu_scheduled_task *task) {
    if (id == 0) return false;
    locked guard(queue);
    const pu_scheduled_task *found = nullptr;
    const uint32_t p = pu_scheduled_task_array_find_id(&queue->pending, id);
    if (p < pu_array_count(&queue->pending)) {
        found = at(&queue->pending, p);
    } else {
        const uint32_t r = pu_scheduled_task_array_find_id(&queue->tasks, id);
        if (r < pu_array_count(&queue->tasks)) found = at(&queue->tasks, r);
    }
    if (found == nullptr || found->removed) return false;
    if (task != nullptr) *task = *found;
    return true;
}

pu_bool pu_scheduler_process(pu_scheduler *queue) {
    {
        locked guard(queue);
        apply_pending(queue);
    }
    // Only this thread changes the running list (in apply_pending), so it is walked without
    // the lock; callbacks queue their changes as pending ones.
    for (uint32_t i = pu_array_count(&queue->tasks); i-- > 0;) {
        const pu_scheduled_task task = *at(&queue->tasks, i);
        const int64_t now = pu_time_monotonic_sec(nullptr);
        if (task.time != 0 && task.time > now) continue;
        int64_t next = task.time;
        task.callback(now, &next, task.argument);
        if (next == 0 || next > now) {
            // A callback that cancelled its own task has the last word: the refusal here is
            // not a failure.
            if (modify(queue, task.id, next) == change_result::no_memory) return false;
        } else if (!pu_scheduler_remove_scheduled_task(queue, task.id)) {
            return false;
        }
    }
    return true;
}

void pu_scheduler_reset(pu_scheduler *queue) {
    locked guard(queue);
    apply_pending(queue);
    // Emptied before the releases run, so a release function that changes the queue finds no
    // running task and cannot queue a copy of one that is already gone.
    pu_array leaving = queue->tasks;
    pu_array_init(&queue->tasks, sizeof(pu_scheduled_task));
    pu_scheduled_task_array_free_object(&leaving);
}

void pu_scheduler_free(pu_scheduler *queue) {
    pu_scheduler_reset(queue);
    // Only tasks queued by release functions during the reset can be left here.
    pu_scheduled_task_array_free_object(&queue->pending);
    pu_array_free(&queue->tasks);
    pu_mutex_free(&queue->lock);
}

uint32_t pu_scheduled_task_array_find_id(const pu_array *tasks, uint32_t id) {
    const uint32_t n = pu_array_count(tasks);
    for (uint32_t i = 0; i < n; ++i) {
        if (at(tasks, i)->id == id) return i;
    }
    return n;
}

pu_bool pu_scheduled_task_array_truncate_length_object(pu_array *tasks, uint32_t index) {
    if (tasks == nullptr) return false;
    const uint32_t n = pu_array_count(tasks);
    if (index > n) return false;
    for (uint32_t i = index; i < n; ++i) pu_scheduled_task_free(at(tasks, i));
    return pu_array_truncate_length(tasks, index);
}

pu_bool pu_scheduled_task_array_truncate_object(pu_array *tasks) {
    return pu_scheduled_task_array_truncate_length_object(tasks, 0);
}

void pu_scheduled_task_array_free_object(pu_array *tasks) {
    pu_scheduled_task_array_truncate_object(tasks);
    pu_array_free(tasks);
}

pu_bool pu_scheduled_task_array_remove_object(pu_array *tasks, uint32_t index) {
    if (tasks == nullptr || index >= pu_array_count(tasks)) return false;
    pu_scheduled_task task = *at(tasks, index);
    if (!pu_array_remove(tasks, index)) return false;
    pu_scheduled_task_free(&task);
    return true;
}

pu_scheduled_task *pu_scheduled_task_array_get_end(const pu_array *tasks) {
    return static_cast<pu_scheduled_task *>(pu_array_get_end(tasks));
}
