// The network task loop. Registrations from any thread land in a change queue under the
// loop's mutex and wake the wait through the poll set's pipe; the loop thread applies them
// at the start of its next turn, so the task list is only changed on the loop thread.
// Callbacks get copies gathered under the mutex and are called without it, in task-list
// order (the lists are built walking the task list backwards and called from their end).
#include "util/net/pu_net.h"

#include <string.h>

#include "util/pu_time.h"

namespace {

pu_net_task *task_at(const pu_array *tasks, uint32_t index) {
    return static_cast<pu_net_task *>(pu_array_get_pos(tasks, index));
}

int rank(uint32_t kind) {
    if (kind == PU_NET_TASK_CANCEL) return 1;
    if (kind == PU_NET_TASK_REMOVE) return 2;
    return 0;
}

// Appends a record. Room is made first, because a failed pu_array_allocate leaves the array
// as it was, while a failed append would mark it failed for good.
bool append(pu_array *list, const pu_net_task *task) {
    if (pu_array_allocate(list, pu_array_count(list) + 1) == nullptr) return false;
    return pu_array_catn(list, task, 1);
}

bool polled(uint32_t kind) {
    return kind >= PU_NET_TASK_READ && kind <= PU_NET_TASK_READ_WRITE;
}

// The registered or queued task with the id, searched in the task list, then in the queue
// from its end (the latest queued state).
const pu_net_task *find_task(const pu_net *net, int32_t id) {
    if (const pu_net_task *t =
            task_at(&net->tasks, pu_net_task_array_find_by_task_id(&net->tasks, id)))
        return t;
    for (uint32_t i = pu_array_count(&net->changes); i-- > 0;) {
        const pu_net_task *t = task_at(&net->changes, i);
        if (t->id == id) return t;
    }
    return nullptr;
}

// The task's removal is being told in this turn. It takes no change any more: once it has left
// the list, a change queued now would register it again, with an argument that its owner
// released when told.
bool being_removed(const pu_net *net, int32_t id) {
    const pu_net_task *t = task_at(&net->tasks, pu_net_task_array_find_by_task_id(&net->tasks, id));
    return t != nullptr && t->kind == PU_NET_TASK_REMOVE;
}

bool pu_net_apply_changes(pu_net *net) {
    pu_mutex_guard guard(&net->mutex);
    uint32_t count = pu_array_count(&net->changes);
    for (uint32_t i = 0; i < count; ++i) {
        const pu_net_task change = *task_at(&net->changes, i);
        if (change.kind == 0) continue;
        if (polled(change.kind)) {
            if (!pu_poll_set(&net->poll, change.socket, static_cast<int>(change.kind))) continue;
        } else if (change.kind == PU_NET_TASK_IDLE) {
            // A parked socket is kept in the set but watched for nothing, so that pending
            // input does not wake every turn.
            if (!pu_poll_set(&net->poll, change.socket, 0)) continue;
        }
        pu_net_task *existing =
            task_at(&net->tasks, pu_net_task_array_find(&net->tasks, change.socket));
        if (existing != nullptr) {
            if (existing->kind == PU_NET_TASK_REMOVE) continue;
            if (!pu_net_task_modify(existing, change.kind, change.deadline, change.socket,
                                    change.callback, change.argument) &&
                polled(change.kind))
                pu_poll_remove(&net->poll, change.socket);
            continue;
        }
        if (!append(&net->tasks, &change)) {
            if (polled(change.kind)) pu_poll_remove(&net->poll, change.socket);
        }
    }
    pu_array_truncate(&net->changes);
    return true;
}

// Calls the callback of every record of list, from the last to the first.
void call_backwards(const pu_array *list) {
    for (uint32_t i = pu_array_count(list); i-- > 0;) {
        pu_net_task copy = *task_at(list, i);
        if (copy.callback != nullptr) copy.callback(&copy);
    }
}

}  // namespace

pu_bool pu_net_init(pu_net *net) {
    memset(net, 0, sizeof(*net));
    if (!pu_poll_create(&net->poll)) return false;
    if (!pu_mutex_create(&net->mutex)) {
        pu_poll_free(&net->poll);
        return false;
    }
    pu_array_init(&net->tasks, sizeof(pu_net_task));
    pu_array_init(&net->changes, sizeof(pu_net_task));
    pu_array_init(&net->ready, sizeof(pu_net_task));
    pu_array_init(&net->removed, sizeof(pu_net_task));
    if (pu_array_allocate(&net->tasks, 8) == nullptr ||
        pu_array_allocate(&net->changes, 8) == nullptr) {
        pu_array_free(&net->tasks);
        pu_array_free(&net->changes);
        pu_mutex_free(&net->mutex);
        pu_poll_free(&net->poll);
        return false;
    }
    return true;
}

pu_bool pu_net_free(pu_net *net) {
    pu_net_reset(net);
    pu_poll_free(&net->poll);
    pu_mutex_free(&net->mutex);
    pu_array_free(&net->tasks);
    pu_array_free(&net->changes);
    pu_array_free(&net->ready);
    pu_array_free(&net->removed);
    return true;
}

pu_bool pu_net_reset(pu_net *net) {
    pu_net_apply_changes(net);
    for (uint32_t i = 0;; ++i) {
        pu_net_task copy;
        {
            pu_mutex_guard guard(&net->mutex);
            pu_net_task *t = task_at(&net->tasks, i);
            if (t == nullptr) break;
            t->kind = PU_NET_TASK_REMOVE;
            copy = *t;
        }
        if (copy.callback != nullptr) copy.callback(&copy);
    }
    pu_mutex_guard guard(&net->mutex);
    pu_poll_reset(&net->poll);
    pu_array_free(&net->tasks);
    pu_array_free(&net->changes);
    return pu_array_allocate(&net->tasks, 8) != nullptr &&
           pu_array_allocate(&net->changes, 8) != nullptr;
}

pu_bool pu_net_process(pu_net *net, int32_t timeout_msec) {
    if (!pu_net_apply_changes(net)) return false;
    {
        pu_mutex_guard guard(&net->mutex);
        pu_array_truncate(&net->ready);
        pu_array_truncate(&net->removed);
        uint64_t now;
        pu_time_monotonic_msec(&now);
        for (uint32_t i = pu_array_count(&net->tasks); i-- > 0;) {
            pu_net_task *t = task_at(&net->tasks, i);
            bool ok = true;
            if (t->kind == PU_NET_TASK_REMOVE) {
                ok = append(&net->removed, t);
            } else if (t->kind == PU_NET_TASK_CANCEL) {
                ok = append(&net->ready, t);
            } else if (t->kind == PU_NET_TASK_IDLE || t->deadline == 0) {
                continue;
            } else if (t->deadline < now) {
                t->kind = PU_NET_TASK_TIMED_OUT;
                ok = append(&net->ready, t);
            }
            if (!ok) return false;
        }
    }
    call_backwards(&net->removed);
    {
        pu_mutex_guard guard(&net->mutex);
        for (uint32_t i = 0; i < pu_array_count(&net->removed); ++i) {
            const pu_net_task *r = task_at(&net->removed, i);
            uint32_t at = pu_net_task_array_find_by_task_id(&net->tasks, r->id);
            if (at >= pu_array_count(&net->tasks)) continue;
            pu_poll_remove(&net->poll, task_at(&net->tasks, at)->socket);
            pu_array_remove(&net->tasks, at);
        }
    }
    call_backwards(&net->ready);

    uint32_t ready = 0;
    if (!pu_poll_check(&net->poll, timeout_msec, &ready)) return false;
    if (ready == 0) return true;
    {
        pu_mutex_guard guard(&net->mutex);
        pu_array_truncate(&net->ready);
        for (uint32_t i = pu_array_count(&net->tasks); i-- > 0;) {
            pu_net_task *t = task_at(&net->tasks, i);
            uint32_t status = 0;
            if (!pu_poll_get_status(&net->poll, t->socket, &status) || status == 0) continue;
            if (t->kind == PU_NET_TASK_TIMED_OUT || t->kind == PU_NET_TASK_CANCEL) continue;
            t->status = status;
            if (!append(&net->ready, t)) return false;
        }
    }
    call_backwards(&net->ready);
    return true;
}

pu_bool pu_net_cancel(pu_net *net) {
    return pu_poll_cancel(&net->poll);
}

pu_bool pu_net_set_net_task(pu_net *net, pu_net_task *task, int32_t *id) {
    pu_mutex_guard guard(&net->mutex);
    // Room first, so that a failure leaves the queue and the id counter untouched.
    if (pu_array_allocate(&net->changes, pu_array_count(&net->changes) + 1) == nullptr)
        return false;
    if (task->id != 0) {
        for (uint32_t i = pu_array_count(&net->changes); i-- > 0;) {
            const pu_net_task *queued = task_at(&net->changes, i);
            if (queued->id != task->id) continue;
            if (rank(task->kind) < rank(queued->kind)) return false;
            pu_array_remove(&net->changes, i);
            break;
        }
    } else {
        // Ids run through the whole signed range and skip 0: after -1 comes 1.
        int32_t next = static_cast<int32_t>(static_cast<uint32_t>(net->last_id) + 1u);
        if (next == 0) next = 1;
        net->last_id = next;
        task->id = next;
    }
    if (id != nullptr) *id = task->id;
    if (!append(&net->changes, task)) return false;
    pu_net_cancel(net);
    return true;
}

pu_bool pu_net_modify_net_task(pu_net *net, int32_t id, uint32_t kind, uint64_t deadline,
                               pu_net_task_callback callback, void *argument) {
    if (id == 0) return false;
    pu_mutex_guard guard(&net->mutex);
    const pu_net_task *found = find_task(net, id);
    if (found == nullptr || being_removed(net, id)) return false;
    pu_net_task change = *found;
    if (!pu_net_task_modify(&change, kind, deadline, change.socket, callback, argument))
        return false;
    return pu_net_set_net_task(net, &change, nullptr);
}

pu_bool pu_net_remove_net_task(pu_net *net, int32_t id) {
    if (id == 0) return true;
    pu_mutex_guard guard(&net->mutex);
    const pu_net_task *found = find_task(net, id);
    if (found == nullptr) return false;
    if (being_removed(net, id)) return true;
    pu_net_task change = *found;
    change.kind = PU_NET_TASK_REMOVE;
    return pu_net_set_net_task(net, &change, nullptr);
}

pu_bool pu_net_cancel_net_task(pu_net *net, int32_t id) {
    if (id == 0) return true;
    pu_mutex_guard guard(&net->mutex);
    const pu_net_task *found = find_task(net, id);
    if (found == nullptr) return false;
    return pu_net_modify_net_task(net, id, PU_NET_TASK_CANCEL, found->deadline, found->callback,
                                  found->argument);
}

pu_bool pu_net_get_net_task(pu_net *net, int32_t id, pu_net_task *task) {
    if (id == 0) return false;
    pu_mutex_guard guard(&net->mutex);
    const pu_net_task *found = find_task(net, id);
    if (found == nullptr) return false;
    if (task != nullptr) *task = *found;
    return true;
}

void pu_net_task_init(pu_net_task *task, uint32_t kind, uint64_t deadline, pu_socket socket,
                      pu_net_task_callback callback, void *argument) {
    memset(task, 0, sizeof(*task));
    task->kind = kind;
    task->deadline = deadline;
    task->socket = socket;
    task->callback = callback;
    task->argument = argument;
    task->cancelable = 1;
}

pu_bool pu_net_task_modify(pu_net_task *task, uint32_t kind, uint64_t deadline, pu_socket socket,
                           pu_net_task_callback callback, void *argument) {
    if (kind == PU_NET_TASK_CANCEL && !task->cancelable) return false;
    task->kind = kind;
    task->deadline = deadline;
    task->socket = socket;
    task->callback = callback;
    task->argument = argument;
    return true;
}

void pu_net_task_set_cancelable(pu_net_task *task, pu_bool cancelable) {
    task->cancelable = cancelable ? 1 : 0;
}

uint32_t pu_net_task_array_find(const pu_array *tasks, pu_socket socket) {
    uint32_t count = pu_array_count(tasks);
    for (uint32_t i = 0; i < count; ++i)
        if (task_at(tasks, i)->socket == socket) return i;
    return count;
}

uint32_t pu_net_task_array_find_by_task_id(const pu_array *tasks, int32_t id) {
    uint32_t count = pu_array_count(tasks);
    for (uint32_t i = 0; i < count; ++i)
        if (task_at(tasks, i)->id == id) return i;
    return count;
}

pu_net_task *pu_net_task_array_get_end(const pu_array *tasks) {
    return static_cast<pu_net_task *>(pu_array_get_end(tasks));
}
