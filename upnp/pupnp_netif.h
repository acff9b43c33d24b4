// The network-interface monitor of a stack. It keeps the stack's current interface list, checks
// it every 2 seconds on the task thread while enabled, and calls the registered change handlers
// (in registration order) when an address or the up flag of any interface changed, or once on
// demand. The parts of the stack that hold per-interface state (SSDP sockets, subscriptions)
// register handlers here.
//
// The interface list has its own mutex, so a copy of it can be taken from any thread; the
// handler list has another one, held while the handlers run.
#pragma once

#include "util/net/pu_netif.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_types.h"

typedef struct pupnp_impl pupnp_impl;

// Period of the interface check, in seconds.
#define PUPNP_NETIF_CHECK_INTERVAL_SEC 2

// A change handler, called on the task thread as handler(argument).
typedef void (*pupnp_netif_change_handler)(void *argument);

// The interface list holder.
typedef struct pupnp_netif {
    pu_mutex mutex;
    pu_netif_array current;       // the list as last seen
    pu_netif_array fresh;         // the list just read
    uint32_t changed;             // the last check saw a change
    pu_netif_list_filter filter;  // NULL: the process-wide filter
    void *filter_argument;
} pupnp_netif;

typedef struct pupnp_netif_monitor {
    pupnp_impl *state;
    uint32_t enabled;
    uint32_t task_id;       // the periodic check; 0 when none
    pu_ptr_array handlers;  // (function, argument) pairs
    pupnp_netif netif;
    uint8_t force;   // the next check calls the handlers even without a change
    pu_mutex mutex;  // guards the handlers, the task id and the flags
} pupnp_netif_monitor;

pu_bool pupnp_netif_init(pupnp_netif *netif);
void pupnp_netif_free(pupnp_netif *netif);
// Reads the list again (with the filter) and compares it with the current one, position by
// position (address and up flag); a change makes the fresh list current. False when the list
// cannot be read.
pu_bool pupnp_netif_check(pupnp_netif *netif);
// Copies the current list into out (emptied first).
pu_bool pupnp_netif_get_array(pupnp_netif *netif, pu_netif_array *out);
pu_bool pupnp_netif_is_changed(pupnp_netif *netif);
void pupnp_netif_set_list_filter(pupnp_netif *netif, pu_netif_list_filter filter, void *argument);
void pupnp_netif_remove_list_filter(pupnp_netif *netif);

pu_bool pupnp_netif_monitor_init(pupnp_netif_monitor *monitor, pupnp_impl *state);
void pupnp_netif_monitor_free(pupnp_netif_monitor *monitor);
// Checks the interfaces once (failure fails the start); when enabled, queues the periodic check
// due now.
pu_bool pupnp_netif_monitor_start(pupnp_netif_monitor *monitor);
pu_bool pupnp_netif_monitor_stop(pupnp_netif_monitor *monitor);
// A pair already present is not added twice.
pu_bool pupnp_netif_monitor_set_netif_change_handler(pupnp_netif_monitor *monitor,
                                                     pupnp_netif_change_handler handler,
                                                     void *argument);
// Removes every pair with the function.
pu_bool pupnp_netif_monitor_remove_netif_change_handler(pupnp_netif_monitor *monitor,
                                                        pupnp_netif_change_handler handler);
// Removes the first pair equal to both.
pu_bool pupnp_netif_monitor_remove_netif_change_handler2(pupnp_netif_monitor *monitor,
                                                         pupnp_netif_change_handler handler,
                                                         void *argument);
// Stores the flag; while the stack runs, switching on queues the check and switching off
// removes it.
pu_bool pupnp_netif_monitor_enable_netif_monitor(pupnp_netif_monitor *monitor, pu_bool flag);
pu_bool pupnp_netif_monitor_get_netif_array(pupnp_netif_monitor *monitor, pu_netif_array *out);
// When enabled: the next check calls the handlers even without a change.
pu_bool pupnp_netif_monitor_change_state_force(pupnp_netif_monitor *monitor);
