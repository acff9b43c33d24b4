// The stack object (see pupnp.h). The orders of init, start, stop and free are fixed: start
// brings up every part before the task thread that serves them, and a failed start undoes the
// steps it took in reverse order. The stack object logs nothing itself; every part reports its
// own failures.
//
// The running flag is read from other threads (services writing descriptions, the HTTP server
// answering on a stopped stack), so it is accessed atomically.
#include "upnp/pupnp.h"

#include "util/pu_alloc.h"
#include "util/pu_str.h"
#include "util/pu_sys.h"

namespace {

// The acquire load pairs with the release store in set_running: a thread that sees the flag set
// also sees what the starting thread wrote before setting it.
bool running(const pupnp_impl *state) {
    return __atomic_load_n(&state->running, __ATOMIC_ACQUIRE) != 0;
}

void set_running(pupnp_impl *state, bool flag) {
    __atomic_store_n(&state->running, static_cast<uint8_t>(flag ? 1 : 0), __ATOMIC_RELEASE);
}

// Looks only for the digits 6 and 4 anywhere in the value. "6" gives 0x10, "4,6" or "46" gives
// 0x11, and an unset or empty value, or one without a 6, gives IPv4 alone (0x1).
uint32_t ip_version_from_env() {
    const char *value = pu_env_get(PUPNP_IP_VERSION_ENV);
    if (value == nullptr || *value == '\0' || !pu_str_contain(value, '6')) {
        return PUPNP_IP_VERSION_V4;
    }
    uint32_t flags = PUPNP_IP_VERSION_V6;
    if (pu_str_contain(value, '4')) flags |= PUPNP_IP_VERSION_V4;
    return flags;
}

// Asked anew at start and at stop. The two agree on the device side of SSDP only while the list
// does not change between empty and filled on a running stack.
bool has_descriptions(pupnp_impl *state) {
    return pu_array_count(&state->dvcdscmgr.descs) != 0;
}

// The parts of init, each undone in reverse when a later one fails.
enum init_step {
    // The values count up from 0 without gaps because pupnp_init walks them with ++ and unwinds
    // with --. A new part needs a value before INIT_DONE, a case in init_part and in free_part,
    // and an entry in the order list of pupnp_free.
    INIT_SHARED_MEMORY,
    INIT_TASKMGR,
    INIT_HTTP,
    INIT_SSDP,
    INIT_DVCDSCMGR,
    INIT_SVCMGR,
    INIT_NETIF_MONITOR,
    INIT_DONE,
};

// Runs one step for the loop in pupnp_init. An HTTP or SSDP part that is absent, or has no init
// function, counts as success, so a stack can be built without either; a part that is present
// decides by its own result.
bool init_part(pupnp_impl *state, int step, uint16_t port) {
    const pupnp_http_part_ops *http = pupnp_parts_get_http();
    const pupnp_ssdp_part_ops *ssdp = pupnp_parts_get_ssdp();
    switch (step) {
        case INIT_SHARED_MEMORY:
            return pupnp_shared_memory_init(&state->shared_memory, state);
        case INIT_TASKMGR:
            return pupnp_taskmgr_init(&state->taskmgr, state);
        case INIT_HTTP:
            return http == nullptr || http->init == nullptr || http->init(state, port);
        case INIT_SSDP:
            return ssdp == nullptr || ssdp->init == nullptr || ssdp->init(state, port);
        case INIT_DVCDSCMGR:
            return pupnp_dvcdscmgr_init(&state->dvcdscmgr, state);
        case INIT_SVCMGR:
            return pupnp_svcmgr_init(&state->svcmgr, state);
        case INIT_NETIF_MONITOR:
            return pupnp_netif_monitor_init(&state->netif_monitor, state);
        // A step without a case makes the whole init fail instead of being passed over unnoticed.
        default:
            return false;
    }
}

// Counterpart of init_part, used both by the unwinding in pupnp_init and by pupnp_free, which call
// it in different orders. It must be called only for steps whose init succeeded.
void free_part(pupnp_impl *state, int step) {
    const pupnp_http_part_ops *http = pupnp_parts_get_http();
    const pupnp_ssdp_part_ops *ssdp = pupnp_parts_get_ssdp();
    switch (step) {
        case INIT_SHARED_MEMORY:
            pupnp_shared_memory_free(&state->shared_memory);
            break;
        case INIT_TASKMGR:
            pupnp_taskmgr_free(&state->taskmgr);
            break;
        case INIT_HTTP:
            if (http != nullptr && http->free != nullptr) http->free(state);
            break;
        case INIT_SSDP:
            if (ssdp != nullptr && ssdp->free != nullptr) ssdp->free(state);
            break;
        case INIT_DVCDSCMGR:
            pupnp_dvcdscmgr_free(&state->dvcdscmgr);
            break;
        case INIT_SVCMGR:
            pupnp_svcmgr_free(&state->svcmgr);
            break;
        case INIT_NETIF_MONITOR:
            pupnp_netif_monitor_free(&state->netif_monitor);
            break;
        default:
            break;
    }
}

// These lists belong to no init step. pupnp_init sets them up before the first step, so they can
// be freed whichever step fails.
void free_lists(pupnp_impl *state) {
    pu_str_array_free(&state->url_aliases);
    pu_str_array_free(&state->filtered_names);
    pu_str_array_free(&state->placeholders);
}

// The steps of start after the start-before step, each undone in reverse when a later one
// fails.
enum start_step {
    // START_SSDP_DVC is separate from START_SSDP so that a failure to advertise also undoes the
    // SSDP start before it. As with init_step, the values must stay gapless, and a new one also
    // needs its place in the order list of pupnp_stop.
    START_NETIF_MONITOR,
    START_DVCDSCMGR,
    START_HTTP,
    START_SSDP,
    START_SSDP_DVC,
    START_SERVICES,
    START_TASKMGR,
    START_DONE,
};

// Runs one step for the loop in start(). As in init_part, an absent part or a missing function
// counts as success.
bool start_part(pupnp_impl *state, int step) {
    const pupnp_http_part_ops *http = pupnp_parts_get_http();
    const pupnp_ssdp_part_ops *ssdp = pupnp_parts_get_ssdp();
    switch (step) {
        case START_NETIF_MONITOR:
            return pupnp_netif_monitor_start(&state->netif_monitor);
        case START_DVCDSCMGR:
            return pupnp_dvcdscmgr_start(&state->dvcdscmgr);
        case START_HTTP:
            return http == nullptr || http->start == nullptr || http->start(state);
        case START_SSDP:
            return ssdp == nullptr || ssdp->start == nullptr || ssdp->start(state);
        case START_SSDP_DVC:
            // A stack without descriptions is a control point only and does not advertise.
            return !has_descriptions(state) || ssdp == nullptr || ssdp->dvc_start == nullptr ||
                   ssdp->dvc_start(state);
        case START_SERVICES:
            return pupnp_svcmgr_start(&state->svcmgr);
        case START_TASKMGR:
            return pupnp_taskmgr_start(&state->taskmgr);
        default:
            return false;
    }
}

void stop_part(pupnp_impl *state, int step) {
    const pupnp_http_part_ops *http = pupnp_parts_get_http();
    const pupnp_ssdp_part_ops *ssdp = pupnp_parts_get_ssdp();
    switch (step) {
        case START_NETIF_MONITOR:
            pupnp_netif_monitor_stop(&state->netif_monitor);
            break;
        case START_DVCDSCMGR:
            pupnp_dvcdscmgr_stop(&state->dvcdscmgr);
            break;
        case START_HTTP:
            if (http != nullptr && http->stop != nullptr) http->stop(state);
            break;
        case START_SSDP:
            if (ssdp != nullptr && ssdp->stop != nullptr) ssdp->stop(state);
            break;
        case START_SSDP_DVC:
            // Same condition as in start_part, so a control point that never advertised does not
            // run the device-side stop.
            if (has_descriptions(state) && ssdp != nullptr && ssdp->dvc_stop != nullptr) {
                ssdp->dvc_stop(state);
            }
            break;
        case START_SERVICES:
            pupnp_svcmgr_stop(&state->svcmgr);
            break;
        case START_TASKMGR:
            pupnp_taskmgr_stop(&state->taskmgr);
            break;
        default:
            break;
    }
}

// Common body of pupnp_start and pupnp_start_nothread. It runs the services' start-before step,
// raises the running flag, starts the parts in the order of start_step, and ends with the
// services' start-after step once everything is up.
pu_bool start(pupnp *handle, bool thread) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr) return false;
    // On a running stack the thread argument has no effect: asking for a start without a thread
    // does not change one that was started with it.
    if (running(state)) return true;
    if (!pupnp_svcmgr_start_before(&state->svcmgr)) return false;
    pupnp_taskmgr_enable_thread(&state->taskmgr, thread);
    // Raised before the parts start, because code that they bring up may read the flag at once,
    // such as the HTTP server deciding whether the stack is stopped. The failure path below has to
    // take it back.
    set_running(state, true);
    int step = START_NETIF_MONITOR;
    for (; step < START_DONE; ++step) {
        if (!start_part(state, step)) break;
    }
    // The loop below compares first and then decrements, so the failed step itself is not stopped
    // and must clean up after itself. If START_HTTP (2) fails, steps 1 and 0 are stopped; if step
    // 0 fails, none is.
    if (step != START_DONE) {
        while (step-- > START_NETIF_MONITOR) stop_part(state, step);
        // START_TASKMGR is the last step, so it is never among those undone above. This reset is
        // the only call the failure path makes on the task manager.
        pupnp_taskmgr_reset(&state->taskmgr);
        set_running(state, false);
        return false;
    }
    pupnp_svcmgr_start_after(&state->svcmgr);
    return true;
}

}  // namespace

// Gives NULL for a null handle and for one whose init failed or that was freed, which is what the
// public functions test for. It reads handle->impl, so a handle must have been through pupnp_init
// or be zeroed before other calls.
pupnp_impl *pupnp_get_impl(pupnp *handle) {
    return handle == nullptr ? nullptr : handle->impl;
}

// The state is attached to the handle only at the very end. While the parts are being initialised,
// pupnp_get_impl on the handle still gives NULL, so they must work with the state they are passed.
// On failure the handle stays empty and can be given to pupnp_free without effect.
pu_bool pupnp_init(pupnp *handle, uint32_t stack_size, uint16_t http_port) {
    if (handle == nullptr) return false;
    handle->impl = nullptr;
    // Zeroed memory matters here: it leaves the running flag down and the ssdp, http and gena
    // pointers NULL until a part sets them.
    pupnp_impl *state = static_cast<pupnp_impl *>(pu_alloc_zero(sizeof(pupnp_impl)));
    if (state == nullptr) return false;
    pu_str_array_init(&state->url_aliases);
    pu_str_array_init(&state->filtered_names);
    pu_str_array_init(&state->placeholders);
    // The address of the caller's record is kept, not a copy of it, so the record must stay in
    // place until pupnp_free.
    state->handle = handle;
    int step = INIT_SHARED_MEMORY;
    for (; step < INIT_DONE; ++step) {
        if (!init_part(state, step, http_port)) break;
    }
    // Unwinds as start() does: if INIT_SSDP (3) fails, HTTP, the task manager and the shared
    // memory are freed in that order, and the failed part is left to clean up after itself.
    if (step != INIT_DONE) {
        while (step-- > INIT_SHARED_MEMORY) free_part(state, step);
        free_lists(state);
        pu_alloc_free(state);
        return false;
    }
    state->max_body_size = PUPNP_DEFAULT_MAX_BODY_SIZE;
    // Must follow the init steps, since the task manager has to be initialised before it takes a
    // setting.
    pupnp_taskmgr_set_stack_size(&state->taskmgr, stack_size);
    state->ip_version = ip_version_from_env();
    handle->impl = state;
    return true;
}

// Does not stop the stack, so the caller runs pupnp_stop first. A second call on the same handle
// does nothing, because the state pointer has been cleared.
void pupnp_free(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr) return;
    // The services go first: a service's free takes its handlers off the interface monitor
    // (a control point of its own, say), which must still be there.
    static const int kOrder[] = {INIT_SVCMGR, INIT_NETIF_MONITOR, INIT_DVCDSCMGR,    INIT_SSDP,
                                 INIT_HTTP,   INIT_TASKMGR,       INIT_SHARED_MEMORY};
    // The list must hold each init step exactly once; a step left out would never be freed.
    for (int step : kOrder) free_part(state, step);
    free_lists(state);
    pu_alloc_free(state->software_code);
    pu_alloc_free(state);
    // Cleared last, so that while the parts are being freed a service can still reach the stack
    // through its handle, for instance to remove an interface handler.
    handle->impl = nullptr;
}

pu_bool pupnp_start(pupnp *handle) {
    return start(handle, true);
}

// The START_TASKMGR step runs here too; the only difference is the flag handed to the task manager
// beforehand.
pu_bool pupnp_start_nothread(pupnp *handle) {
    return start(handle, false);
}

// Stopping a stopped stack is a success, not an error, but the services' stop-before step has run
// by then. That step must therefore cope with being called on a stack that never started or has
// already stopped.
pu_bool pupnp_stop(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr) return false;
    pupnp_svcmgr_stop_before(&state->svcmgr);
    if (!running(state)) return true;
    // Lowered before the first part stops, so that other threads reading the flag see a stopped
    // stack while its parts are going down.
    set_running(state, false);
    // The device side goes first, so that its byebye messages leave while the sockets are
    // still open; the task manager goes last, after everything it served.
    static const int kOrder[] = {START_SSDP_DVC, START_SSDP,          START_HTTP,   START_DVCDSCMGR,
                                 START_SERVICES, START_NETIF_MONITOR, START_TASKMGR};
    // This is not the reverse of the start order: the task manager starts last and also stops
    // last. The device side of SSDP comes before the description manager, so its check for
    // descriptions is made while that manager is still started.
    for (int step : kOrder) stop_part(state, step);
    pupnp_svcmgr_stop_after(&state->svcmgr);
    return true;
}

// A snapshot only: another thread may start or stop the stack right after the answer.
pu_bool pupnp_is_running(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state != nullptr && running(state);
}

pu_bool pupnp_set_ip_version(pupnp *handle, uint32_t flags) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr || running(state)) return false;
    // At least one of the two bits is required: 0x1, 0x10 and 0x11 pass, 0 and 0x2 do not. The
    // value then replaces the one pupnp_init took from the environment.
    if ((flags & (PUPNP_IP_VERSION_V4 | PUPNP_IP_VERSION_V6)) == 0) return false;
    state->ip_version = flags;
    return true;
}

// Reports the configured flags, running or not, and leaves the output untouched when it returns
// false.
pu_bool pupnp_get_ip_version(pupnp *handle, uint32_t *flags) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr || flags == nullptr) return false;
    *flags = state->ip_version;
    return true;
}

pu_bool pupnp_get_http_port(pupnp *handle, uint16_t *port) {
    pupnp_impl *state = pupnp_get_impl(handle);
    const pupnp_http_part_ops *http = pupnp_parts_get_http();
    if (state == nullptr || port == nullptr || http == nullptr || http->get_port == nullptr) {
        return false;
    }
    return http->get_port(state, port);
}

const char *pupnp_get_server_header_value(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    const pupnp_http_part_ops *http = pupnp_parts_get_http();
    if (state == nullptr || http == nullptr || http->get_server_header_value == nullptr) {
        return nullptr;
    }
    return http->get_server_header_value(state);
}

pu_bool pupnp_set_server_header_value(pupnp *handle, const char *value) {
    pupnp_impl *state = pupnp_get_impl(handle);
    const pupnp_http_part_ops *http = pupnp_parts_get_http();
    // A null value is refused here and does not reach the HTTP part, so it cannot serve to clear
    // the header.
    if (state == nullptr || value == nullptr || http == nullptr ||
        http->set_server_header_value == nullptr) {
        return false;
    }
    return http->set_server_header_value(state, value);
}

// Takes any value, including 0, and works while the stack is running too.
pu_bool pupnp_http_set_max_body_size(pupnp *handle, uint32_t bytes) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr) return false;
    state->max_body_size = bytes;
    return true;
}

// The result points into the state itself: the caller must not free it, nor use it after
// pupnp_free.
pupnp_taskmgr *pupnp_get_taskmgr(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state == nullptr ? nullptr : &state->taskmgr;
}

pu_bool pupnp_http_cancel(pupnp *handle, int32_t request_id) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state != nullptr &&
           pupnp_nettaskmgr_cancel_net_task(&state->taskmgr.nettaskmgr, request_id);
}

// The caller initialises the array beforehand and frees it afterwards, as pupnp_peer_is_box does.
pu_bool pupnp_get_netif_array(pupnp *handle, pu_netif_array *out) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state != nullptr && out != nullptr &&
           pupnp_netif_monitor_get_netif_array(&state->netif_monitor, out);
}

pu_bool pupnp_peer_is_box(pupnp *handle, const pu_ip *peer) {
    if (peer == nullptr) return false;
    // Loopback is answered first and needs no stack: even a handle without state gives true for
    // such a peer.
    if (pu_ip_is_loopback(peer)) return true;
    int family = 0;
    char host[PU_IP_HOST_SIZE];
    uint16_t port = 0;
    // The port is fetched only because the call returns it. The comparison uses the host text
    // alone, so a peer matches whatever port it connects from.
    if (!pu_ip_get(peer, &family, host, &port)) return false;
    pu_netif_array netifs;
    pu_netif_array_init(&netifs);
    // The search returns an index, and one equal to the count means not found, hence the less-than
    // test. With two interfaces, 0 or 1 is a match and 2 is not.
    const bool found = pupnp_get_netif_array(handle, &netifs) &&
                       pu_netif_array_find_ip(&netifs, host) < pu_array_count(&netifs);
    // Reached on both outcomes, because a failed listing only makes found false and does not
    // return early.
    pu_array_free(&netifs);
    return found;
}

pu_bool pupnp_set_netif_change_handler(pupnp *handle, pupnp_netif_change_handler handler,
                                       void *argument) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state != nullptr && handler != nullptr &&
           pupnp_netif_monitor_set_netif_change_handler(&state->netif_monitor, handler, argument);
}

pu_bool pupnp_remove_netif_change_handler(pupnp *handle, pupnp_netif_change_handler handler) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state != nullptr &&
           pupnp_netif_monitor_remove_netif_change_handler(&state->netif_monitor, handler);
}

// Unlike the call above, it also passes the argument on, so the monitor can tell apart
// registrations of one function that differ in it.
pu_bool pupnp_remove_netif_change_handler2(pupnp *handle, pupnp_netif_change_handler handler,
                                           void *argument) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state != nullptr && pupnp_netif_monitor_remove_netif_change_handler2(
                                   &state->netif_monitor, handler, argument);
}

pu_bool pupnp_enable_netif_monitor(pupnp *handle, pu_bool flag) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state != nullptr &&
           pupnp_netif_monitor_enable_netif_monitor(&state->netif_monitor, flag);
}

pu_bool pupnp_change_netif_monitor_state_force(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state != nullptr && pupnp_netif_monitor_change_state_force(&state->netif_monitor);
}

// The filter goes straight to the netif object inside the monitor, and that call reports nothing.
// True therefore means only that the handle has a state.
pu_bool pupnp_set_netif_list_filter(pupnp *handle, pu_netif_list_filter filter, void *argument) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr) return false;
    pupnp_netif_set_list_filter(&state->netif_monitor.netif, filter, argument);
    return true;
}

pu_bool pupnp_remove_netif_list_filter(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    if (state == nullptr) return false;
    pupnp_netif_remove_list_filter(&state->netif_monitor.netif);
    return true;
}
