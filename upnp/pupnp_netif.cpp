// The network-interface monitor (see the header). Change handlers are stored as two pointers
// per pair in one pointer array. The handlers are called over a copy of that array, taken under
// the mutex and walked without it, so that a handler may add or remove handlers without
// disturbing the walk and no lock order runs from the monitor into a handler's module.
#include "upnp/pupnp_netif.h"

#include "upnp/pupnp.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_time.h"

namespace {

// Keeps a current list of interfaces, rereads it on a schedule and tells registered handlers when
// it differs. Each scheduled run of check_task goes through pupnp_netif_check, which reads into
// the fresh list, compares it with the current one and records the outcome in the changed flag;
// the task then calls the handlers on a change or a pending force. The list and the monitor have
// separate mutexes, and no function here holds both at once. Init must come before any other call,
// and start fills the list before the periodic check is queued.
constexpr const char *kTag = "pupnp_netif";

// Handlers share the array with their arguments as plain pointers; the add and remove functions
// compare these converted values to find a pair.
void *as_pointer(pupnp_netif_change_handler handler) {
    return reinterpret_cast<void *>(handler);
}

pupnp_netif_change_handler as_handler(void *p) {
    return reinterpret_cast<pupnp_netif_change_handler>(p);
}

const pu_netif *netif_at(const pu_netif_array *list, uint32_t i) {
    return static_cast<const pu_netif *>(pu_array_get_pos(list, i));
}

// Order matters: the same two different addresses in swapped positions count as a difference. A
// changed name alone does not.
bool lists_differ(const pu_netif_array *a, const pu_netif_array *b) {
    uint32_t n = pu_array_count(a);
    if (n != pu_array_count(b)) return true;
    for (uint32_t i = 0; i < n; ++i) {
        const pu_netif *x = netif_at(a, i);
        const pu_netif *y = netif_at(b, i);
        if (!pu_ip_equal(&x->addr, &y->addr) || x->usable != y->usable) return true;
    }
    return false;
}

void log_list(const pu_netif_array *list) {
    pu_log_d(kTag, "netif changed");
    for (uint32_t i = 0; i < pu_array_count(list); ++i) {
        const pu_netif *record = netif_at(list, i);
        // Interfaces that are not usable, or whose address gives no host text, are left out of the
        // log but stay in the list.
        if (!record->usable) continue;
        char host[PU_IP_HOST_SIZE];
        if (!pu_ip_get(&record->addr, nullptr, host, nullptr)) continue;
        pu_log_dv(kTag, "%s: %s", record->name, host);
    }
}

// The handlers run without the monitor's mutex: a handler takes locks of its own module, which
// that module may hold while it adds or removes its handler here.
void call_handlers(pupnp_netif_monitor *monitor) {
    pu_ptr_array snapshot;
    pu_ptr_array_init(&snapshot);
    {
        pu_mutex_guard guard(&monitor->mutex);
        // If the copy fails, this round of calls is dropped. A pair removed after the copy is
        // taken is still called in this round, and one added after it waits for the next.
        if (!pu_array_cat(&snapshot, &monitor->handlers)) {
            pu_array_free(&snapshot);
            return;
        }
    }
    // Steps over function and argument together; four entries give calls at i = 0 and i = 2.
    for (uint32_t i = 0; i + 1 < pu_array_count(&snapshot); i += 2) {
        as_handler(pu_ptr_array_get_pos(&snapshot, i))(pu_ptr_array_get_pos(&snapshot, i + 1));
    }
    pu_array_free(&snapshot);
}

pupnp_schedtaskmgr *schedtaskmgr(pupnp_netif_monitor *monitor) {
    return pupnp_taskmgr_get_schedtaskmgr(&monitor->state->taskmgr);
}

void check_task(int64_t now, int64_t *next, void *argument) {
    pupnp_netif_monitor *monitor = static_cast<pupnp_netif_monitor *>(argument);
    {
        pu_mutex_guard guard(&monitor->mutex);
        // Returning here leaves the next time untouched, so a disabled monitor neither reads the
        // interfaces nor calls a handler.
        if (!monitor->enabled) return;
    }
    // The mutex is free while the interfaces are read, so other threads can change handlers or
    // flags meanwhile. A failed read counts as no change.
    bool changed = pupnp_netif_check(&monitor->netif) && pupnp_netif_is_changed(&monitor->netif);
    bool force;
    {
        pu_mutex_guard guard(&monitor->mutex);
        // The flag is read and cleared under one lock, so a request arriving later is kept for the
        // next run. A forced call goes ahead even when the read above failed.
        force = monitor->force != 0;
        monitor->force = 0;
    }
    if (changed || force) call_handlers(monitor);
    *next = now + PUPNP_NETIF_CHECK_INTERVAL_SEC;
}

// Queues the periodic check due now; the caller holds the mutex.
bool register_check(pupnp_netif_monitor *monitor) {
    pu_scheduled_task task;
    if (!pu_scheduled_task_init(&task, check_task, monitor, nullptr)) return false;
    pu_scheduled_task_set_time(&task, pu_time_monotonic_sec(nullptr));
    uint32_t id = 0;
    if (!pupnp_schedtaskmgr_register_scheduled_task(schedtaskmgr(monitor), &task, &id)) {
        return false;
    }
    monitor->task_id = id;
    return true;
}

// Removes the periodic check; the caller holds the mutex.
void remove_check(pupnp_netif_monitor *monitor) {
    // Zero means nothing is queued, so a second removal in a row does nothing.
    if (monitor->task_id != 0) {
        pupnp_schedtaskmgr_remove_scheduled_task(schedtaskmgr(monitor), monitor->task_id);
    }
    monitor->task_id = 0;
}

}  // namespace

// The interface list.

pu_bool pupnp_netif_init(pupnp_netif *netif) {
    // Zeroing leaves the filter null, which selects the process-wide one, and the changed flag
    // clear.
    pu_byte_zero(netif, sizeof(*netif));
    pu_netif_array_init(&netif->current);
    pu_netif_array_init(&netif->fresh);
    // The mutex is created last, so on failure only the two arrays need freeing.
    if (pu_array_allocate(&netif->current, 2) == nullptr ||
        pu_array_allocate(&netif->fresh, 2) == nullptr || !pu_mutex_create(&netif->mutex)) {
        pu_array_free(&netif->current);
        pu_array_free(&netif->fresh);
        return false;
    }
    return true;
}

void pupnp_netif_free(pupnp_netif *netif) {
    pu_array_free(&netif->current);
    pu_array_free(&netif->fresh);
    pu_mutex_free(&netif->mutex);
}

pu_bool pupnp_netif_check(pupnp_netif *netif) {
    pu_mutex_guard guard(&netif->mutex);
    // Cleared first, so that a failed read cannot leave the result of an earlier check standing.
    netif->changed = 0;
    pu_netif_list_filter filter = netif->filter;
    void *argument = netif->filter_argument;
    // Function and argument are replaced together, so the process-wide filter is never given this
    // list's own argument.
    if (filter == nullptr) {
        filter = pu_netif_get_netif_list_filter();
        argument = pu_netif_get_netif_list_filter_arg();
    }
    pu_array_truncate(&netif->fresh);
    if (!pu_netif_get_list3(filter, argument, &netif->fresh)) return false;
    // An unchanged list is a success with the flag still clear; callers learn of a change through
    // pupnp_netif_is_changed, not through the return value.
    if (!lists_differ(&netif->current, &netif->fresh)) return true;
    pu_array_truncate(&netif->current);
    if (!pu_array_cat(&netif->current, &netif->fresh)) return false;
    // Set only once the current list holds the new records, so the flag is never raised for a copy
    // that failed.
    netif->changed = 1;
    log_list(&netif->current);
    return true;
}

pu_bool pupnp_netif_get_array(pupnp_netif *netif, pu_netif_array *out) {
    pu_mutex_guard guard(&netif->mutex);
    pu_array_truncate(out);
    // An empty list is a success and leaves the output empty, without relying on what appending
    // nothing returns.
    return pu_array_count(&netif->current) == 0 || pu_array_cat(out, &netif->current);
}

// Reports on the latest check only; the next check resets it, even if it finds nothing new.
pu_bool pupnp_netif_is_changed(pupnp_netif *netif) {
    pu_mutex_guard guard(&netif->mutex);
    return netif->changed != 0;
}

// Both fields change under the list's mutex, so a check never pairs one filter with another's
// argument. The new filter takes effect at the next check.
void pupnp_netif_set_list_filter(pupnp_netif *netif, pu_netif_list_filter filter, void *argument) {
    pu_mutex_guard guard(&netif->mutex);
    netif->filter = filter;
    netif->filter_argument = argument;
}

void pupnp_netif_remove_list_filter(pupnp_netif *netif) {
    pupnp_netif_set_list_filter(netif, nullptr, nullptr);
}

// The monitor.

pu_bool pupnp_netif_monitor_init(pupnp_netif_monitor *monitor, pupnp_impl *state) {
    pu_byte_zero(monitor, sizeof(*monitor));
    monitor->state = state;
    pu_ptr_array_init(&monitor->handlers);
    if (!pupnp_netif_init(&monitor->netif)) return false;
    if (!pu_mutex_create(&monitor->mutex)) {
        // The handler array has had nothing added yet, so only the interface list is undone.
        pupnp_netif_free(&monitor->netif);
        return false;
    }
    return true;
}

// The queued check carries a bare pointer to the monitor, so pupnp_netif_monitor_stop must take it
// off the scheduler before this runs.
void pupnp_netif_monitor_free(pupnp_netif_monitor *monitor) {
    pu_array_free(&monitor->handlers);
    pupnp_netif_free(&monitor->netif);
    pu_mutex_free(&monitor->mutex);
}

pu_bool pupnp_netif_monitor_start(pupnp_netif_monitor *monitor) {
    // This first read makes the list available even when monitoring is disabled. The periodic
    // check compares against it, so the handlers are not called merely for the initial interfaces.
    if (!pupnp_netif_check(&monitor->netif)) return false;
    pu_mutex_guard guard(&monitor->mutex);
    return !monitor->enabled || register_check(monitor);
}

pu_bool pupnp_netif_monitor_stop(pupnp_netif_monitor *monitor) {
    pu_mutex_guard guard(&monitor->mutex);
    // The enabled flag is kept, so a later start queues the check again.
    if (monitor->enabled) remove_check(monitor);
    return true;
}

pu_bool pupnp_netif_monitor_set_netif_change_handler(pupnp_netif_monitor *monitor,
                                                     pupnp_netif_change_handler handler,
                                                     void *argument) {
    pu_mutex_guard guard(&monitor->mutex);
    for (uint32_t i = 0; i + 1 < pu_array_count(&monitor->handlers); i += 2) {
        // The same function with a different argument is a separate registration; only an exact
        // pair is a duplicate.
        if (pu_ptr_array_get_pos(&monitor->handlers, i) == as_pointer(handler) &&
            pu_ptr_array_get_pos(&monitor->handlers, i + 1) == argument) {
            return true;
        }
    }
    if (!pu_ptr_array_cato(&monitor->handlers, as_pointer(handler))) return false;
    if (!pu_ptr_array_cato(&monitor->handlers, argument)) {
        // Takes back the function just added, since a lone entry would shift every later pair and
        // make arguments be read as functions.
        pu_array_remove_end(&monitor->handlers);
        return false;
    }
    return true;
}

pu_bool pupnp_netif_monitor_remove_netif_change_handler(pupnp_netif_monitor *monitor,
                                                        pupnp_netif_change_handler handler) {
    pu_mutex_guard guard(&monitor->mutex);
    // Walks from the end so that a removal shifts only pairs already examined. With six entries
    // the functions looked at are 4, 2 and 0; the mask rounds an odd count down to whole pairs.
    for (uint32_t i = pu_array_count(&monitor->handlers) & ~1u; i >= 2; i -= 2) {
        if (pu_ptr_array_get_pos(&monitor->handlers, i - 2) != as_pointer(handler)) continue;
        // The argument goes first, because removing the function first would move the argument
        // down to its index.
        if (!pu_array_remove(&monitor->handlers, i - 1) ||
            !pu_array_remove(&monitor->handlers, i - 2)) {
            return false;
        }
    }
    return true;
}

pu_bool pupnp_netif_monitor_remove_netif_change_handler2(pupnp_netif_monitor *monitor,
                                                         pupnp_netif_change_handler handler,
                                                         void *argument) {
    pu_mutex_guard guard(&monitor->mutex);
    for (uint32_t i = 0; i + 1 < pu_array_count(&monitor->handlers); i += 2) {
        if (pu_ptr_array_get_pos(&monitor->handlers, i) == as_pointer(handler) &&
            pu_ptr_array_get_pos(&monitor->handlers, i + 1) == argument) {
            // Higher index first, for the same reason as above. Finding no match is also a
            // success.
            return pu_array_remove(&monitor->handlers, i + 1) &&
                   pu_array_remove(&monitor->handlers, i);
        }
    }
    return true;
}

pu_bool pupnp_netif_monitor_enable_netif_monitor(pupnp_netif_monitor *monitor, pu_bool flag) {
    pu_mutex_guard guard(&monitor->mutex);
    uint32_t value = flag ? 1 : 0;
    // Setting the same value again must not queue a second check, whose id would overwrite the
    // first and leave that one impossible to remove.
    if (monitor->enabled == value) return true;
    bool ok = true;
    // While the stack is not running only the flag is stored, and pupnp_netif_monitor_start acts
    // on it later.
    if (pupnp_is_running(monitor->state->handle)) {
        if (value) {
            ok = register_check(monitor);
        } else {
            remove_check(monitor);
        }
    }
    monitor->enabled = value;
    return ok;
}

pu_bool pupnp_netif_monitor_get_netif_array(pupnp_netif_monitor *monitor, pu_netif_array *out) {
    return pupnp_netif_get_array(&monitor->netif, out);
}

pu_bool pupnp_netif_monitor_change_state_force(pupnp_netif_monitor *monitor) {
    pu_mutex_guard guard(&monitor->mutex);
    // Several requests before the next check merge into one round of calls. When disabled the
    // request is dropped, not kept for later, yet the result is still true.
    if (monitor->enabled) monitor->force = 1;
    return true;
}
