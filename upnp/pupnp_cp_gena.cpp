// The control point's side of GENA (see pupnp_cp_gena.h): subscription records, the SUBSCRIBE,
// renewal and UNSUBSCRIBE requests and their answers, the renewal task, and the event checks
// behind the HTTP server's NOTIFY receiver.
//
// The SUBSCRIBE request runs the stack's asynchronous client with a handler of its own in
// front of the client's: it completes the CALLBACK line once the connection is made (again
// after a reconnect to another address or a redirect target), fails a read whose poll status
// shows an error, and releases the request without telling the callback when its task is
// removed. Since the client's steps hand the task back to the client's own handler, this
// handler takes it over again after every step that leaves the request running.
//
// Lock order: the mutex here is taken after the keeper's and never held while a callback runs.
#include "upnp/pupnp_cp_gena.h"

#include <fcntl.h>

#include <initializer_list>

#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_private.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_taskmgr.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/net/pu_socket.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kTag = "pupnp_gena_cp";
constexpr const char *kClientTag = "pupnp_http_client_cp_gena";

using pupnp_cp::lock;

pupnp *handle_of(const pupnp_gena_cp *gena) {
    return gena->state->handle;
}

// The enabled flag is switched on any thread and read by requests on any other.
bool is_enabled(const pupnp_gena_cp *gena) {
    return __atomic_load_n(&gena->enabled, __ATOMIC_ACQUIRE) != 0;
}

// Gate of the calls that send requests for a caller. It also takes a null gena, so the stack-level
// forms can hand on the result of pupnp_gena_cp_get without checking it first.
bool usable(const pupnp_gena_cp *gena) {
    return gena != nullptr && is_enabled(gena) && pupnp_is_running(handle_of(gena));
}

pupnp_schedtaskmgr *schedtaskmgr(pupnp_gena_cp *gena) {
    return pupnp_taskmgr_get_schedtaskmgr(&gena->state->taskmgr);
}

pupnp_gena_cp_sub_info *sub_at(const pu_array *records, uint32_t i) {
    return static_cast<pupnp_gena_cp_sub_info *>(pu_array_get_pos(records, i));
}

// Records keep the socket-task id of their request as an unsigned number.
uint32_t request_id_of(const pupnp_http_client_response_info *info) {
    return static_cast<uint32_t>(info->id);
}

void records_init(pu_array *records) {
    pu_array_init(records, sizeof(pupnp_gena_cp_sub_info));
}

// Two null texts count as different. An answer without a SID therefore never matches a record
// without one.
bool text_equal(const char *a, const char *b) {
    return a != nullptr && b != nullptr && pu_str_diff(a, b) == 0;
}

// The end of a subscription granted at start for the time-out; 0 for an infinite one.
int64_t expiry_of(int64_t start, int32_t timeout) {
    // A negative timeout stands for an infinite subscription. Its expiry becomes 0, which
    // renewal_task skips, so it is neither renewed nor expired. A start of 1000 with a timeout of
    // 300 gives 1300.
    return timeout < 0 ? 0 : start + timeout;
}

// A 2xx status alone is not enough: without a SID and a TIMEOUT that can be read there is nothing
// to address a renewal to or to compute an expiry from. The timeout is meant for use only when
// this returns true.
bool granted(const pupnp_http_client_response_info *info, int32_t *timeout) {
    return info->result == PUPNP_HTTP_CLIENT_RESULT_OK && info->status != nullptr &&
           pu_http_status_is_successful(info->status) &&
           pu_http_header_get_value2(info->headers, pu_http_header_sid()) != nullptr &&
           pu_http_header_get_timeout(
               pu_http_header_get_value2(info->headers, pu_http_header_timeout()), timeout);
}

// Works on a copy of the info because the result may differ from what the client reported, for
// instance when a 2xx answer lacked its SID. The copy is shallow, so headers and status still
// belong to the request. Call it with the mutex released, since the callback may call back into
// the control point.
void tell(pupnp_http_client_callback callback, void *argument,
          const pupnp_http_client_response_info *info, int32_t result) {
    if (callback == nullptr) return;
    pupnp_http_client_response_info told = *info;
    told.result = result;
    callback(&told, argument);
}

// --- The SUBSCRIBE request --------------------------------------------------------------------

// What the SUBSCRIBE handler needs besides the client's request; the request's argument.
struct subscribe_request {
    // An owned copy, because the CALLBACK value is built on a later step, when the caller's text
    // may be gone. It is empty when the caller gave no path.
    char *path;
    pupnp_http_client_callback callback;
    void *argument;
};

// The client hands its request's argument to the callback, and here that argument is the
// subscribe_request. This unwraps it and passes on the argument the caller gave.
void subscribe_callback(const pupnp_http_client_response_info *info, void *argument) {
    auto *s = static_cast<subscribe_request *>(argument);
    if (s->callback != nullptr) s->callback(info, s->argument);
}

// The release hook of a SUBSCRIBE request. The subscribe_request is reached through the client's
// request, so it has to go first; pupnp_http_client_free comes last.
void subscribe_release(pupnp_http_client *request) {
    auto *s = static_cast<subscribe_request *>(request->argument);
    if (s != nullptr) {
        pu_alloc_free(s->path);
        pu_alloc_free(s);
    }
    pupnp_http_client_free(request);
}

// "<http://" local address ":" HTTP port "/" path ">" for the connected socket.
bool complete_callback(pupnp_http_client *r, pu_socket socket) {
    auto *s = static_cast<subscribe_request *>(r->argument);
    pu_ip local;
    pu_ip_init(&local);
    int family = PU_IP_FAMILY_OTHER;
    char host[PU_IP_HOST_SIZE];
    uint16_t port = 0;
    if (!pu_socket_local(socket, &local) || !pu_ip_get(&local, &family, host, nullptr) ||
        !pupnp_get_http_port(r->state->handle, &port)) {
        return false;
    }
    // Large enough for the longest port, five digits as in 65535, and the terminator.
    char number[8];
    number[pu_str_fmt_uint16(number, port)] = '\0';
    bool v6 = family == PU_IP_FAMILY_IPV6;
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    // The chain stops at the first append that fails, and the header is set only from a complete
    // value. The buffer is freed below on success and failure alike.
    bool ok = pu_uchar_array_cats(&value, "<http://") &&
              (!v6 || pu_uchar_array_cats(&value, "[")) && pu_uchar_array_cats(&value, host) &&
              (!v6 || pu_uchar_array_cats(&value, "]")) && pu_uchar_array_cats(&value, ":") &&
              pu_uchar_array_cats(&value, number) && pu_uchar_array_cats(&value, "/") &&
              pu_uchar_array_cats(&value, s->path) && pu_uchar_array_cats0(&value, ">") &&
              pu_http_header_set_str(&r->headers, pu_http_header_callback(),
                                     pu_uchar_array_str(&value), true);
    pu_array_free(&value);
    return ok;
}

pu_bool subscribe_handler(pu_net_task *task);

// Takes the task back from the client's handler while the request goes on.
void keep_handler(pupnp_http_client *r) {
    // The outcome has already been reported, so there is no further step to take over.
    if (r->callback_called) return;
    uint32_t kind = 0;
    uint64_t deadline = r->deadline;
    switch (r->request_state) {
        case PUPNP_HTTP_CLIENT_STATE_CONNECTING:
            kind = PU_NET_TASK_WRITE;
            break;
        case PUPNP_HTTP_CLIENT_STATE_WRITING:
            kind = PU_NET_TASK_WRITE;
            // Writing runs against a deadline of its own; the other states use the deadline of the
            // whole request.
            deadline = r->write_deadline;
            break;
        case PUPNP_HTTP_CLIENT_STATE_STATUS_LINE:
        case PUPNP_HTTP_CLIENT_STATE_HEADER:
        case PUPNP_HTTP_CLIENT_STATE_BODY:
            kind = PU_NET_TASK_READ;
            break;
        default:
            return;
    }
    pupnp_http_client_change_net_task_state(r, kind, deadline, subscribe_handler, r);
}

// Reports the failure first and asks for removal of the task second. The request is not freed
// here: that happens when the task comes back to subscribe_handler with the REMOVE kind.
void fail(pupnp_http_client *r) {
    pupnp_http_client_callback_response_handler(r, PUPNP_HTTP_CLIENT_RESULT_FAILED);
    pupnp_http_client_change_net_task_state(r, PU_NET_TASK_REMOVE, 0, subscribe_handler, r);
}

pu_bool subscribe_handler(pu_net_task *task) {
    auto *r = static_cast<pupnp_http_client *>(task->argument);
    // issue_subscribe does not store the id in the request, so it is taken from the task on each
    // call, before a step that might need it.
    r->task_id = task->id;
    switch (task->kind) {
        case PU_NET_TASK_REMOVE:
            // Marks the outcome as delivered before the release, so that nothing is reported for a
            // request that is being taken away. After release(r) the request is gone, hence the
            // immediate return.
            r->callback_called = 1;
            r->release(r);
            return true;
        case PU_NET_TASK_WRITE:
            // Applies to the first writable step of a connection, while connected is still clear.
            // The line must be complete before the client's handler below runs, since that handler
            // goes on to send the headers. An error status skips this and is left to the client's
            // handler.
            if ((task->status & PU_POLL_STATUS_ERROR) == 0 &&
                (task->status & PU_POLL_STATUS_WRITABLE) != 0 && !r->connected &&
                !complete_callback(r, task->socket)) {
                pu_log_wv(kClientTag, "cannot complete the CALLBACK: %s", r->url);
                fail(r);
                return true;
            }
            break;
        case PU_NET_TASK_READ:
            if ((task->status & PU_POLL_STATUS_ERROR) != 0) {
                fail(r);
                return true;
            }
            break;
        default:
            break;
    }
    // keep_handler reads r after the client's step, so r has to outlive that step; in this handler
    // it is released only in the REMOVE case above.
    pupnp_http_client_handler(task);
    keep_handler(r);
    return true;
}

// Issues the request as pupnp_http_client_issue does, with the SUBSCRIBE handler on its task:
// the task watches a duplicate of the client's connection (see pupnp_http_client.h).
bool issue_subscribe(pupnp_http_client *r, int32_t timeout, int32_t *id) {
    // A deadline of 0 is kept for a negative timeout. Otherwise the deadline is absolute on the
    // monotonic clock: 30000 asked for at 5000000 gives 5030000.
    r->deadline = 0;
    if (timeout >= 0) {
        pu_time_monotonic_msec(&r->deadline);
        r->deadline += static_cast<uint64_t>(timeout);
    }
    r->connected = 0;
    // Set before the task is registered, because the handler relies on it from its first call.
    r->request_state = PUPNP_HTTP_CLIENT_STATE_CONNECTING;
    if (!pu_http_client_connect_nonblock(&r->client)) return false;
    r->task_socket = fcntl(pu_http_client_get_socket(&r->client), F_DUPFD_CLOEXEC, 0);
    if (r->task_socket == PU_SOCKET_INVALID) return false;
    int32_t task_id = 0;
    if (!pupnp_nettaskmgr_register_net_task(pupnp_taskmgr_get_nettaskmgr(&r->state->taskmgr),
                                            PU_NET_TASK_WRITE, r->deadline, r->task_socket,
                                            subscribe_handler, r, true, &task_id)) {
        return false;
    }
    if (id != nullptr) *id = task_id;
    return true;
}

// A copy of the caller's lines without the ones the request sets itself.
bool request_lines(const pu_str_array *headers, pu_str_array *out) {
    pu_str_array_init(out);
    return headers == nullptr || pu_str_array_copy(out, headers);
}

// --- Answers ----------------------------------------------------------------------------------

void subscribe_answer(const pupnp_http_client_response_info *info, void *argument) {
    auto *gena = static_cast<pupnp_gena_cp *>(argument);
    pupnp_http_client_callback callback = nullptr;
    void *callback_argument = nullptr;
    int32_t result = info->result;
    {
        lock guard(&gena->mutex);
        uint32_t i = pupnp_gena_cp_sub_info_array_find_id(&gena->pending, request_id_of(info));
        if (i >= pu_array_count(&gena->pending)) return;
        pupnp_gena_cp_sub_info *record = sub_at(&gena->pending, i);
        callback = record->subscribe_callback;
        callback_argument = record->subscribe_argument;
        int32_t timeout = 0;
        bool ok = granted(info, &timeout);
        // Frees any earlier SID and clears the pointer before cloning, so a failed clone cannot
        // leave the record pointing at freed text.
        if (ok) {
            pu_alloc_free(record->sid);
            record->sid = nullptr;
            ok = pu_str_clone(pu_http_header_get_value2(info->headers, pu_http_header_sid()),
                              &record->sid);
        }
        if (ok) {
            record->timeout = timeout;
            record->state = PUPNP_GENA_CP_SUB_WAITING_FIRST_EVENT;
            // While a record is pending, its expiry field holds the time the request was made.
            // Asked for at 1000 and granted 300 seconds, the subscription ends at 1300. Counting
            // from the request rather than the answer errs on the early side.
            record->expiry = expiry_of(record->expiry, timeout);
            // Cleared before the copy is made, because renewal_task passes over a subscription
            // whose request id is not 0.
            record->request_id = 0;
            pupnp_gena_cp_sub_info copy;
            // The copy needs strings of its own, since the pending record is removed just below.
            // If the copy cannot be made or stored, the caller is told the subscription failed,
            // even though the answer itself was good.
            ok = pupnp_gena_cp_sub_info_copy(&copy, record);
            if (ok && !pu_array_catn(&gena->subscriptions, &copy, 1)) {
                pupnp_gena_cp_sub_info_free(&copy);
                ok = false;
            }
        }
        if (!ok) result = PUPNP_HTTP_CLIENT_RESULT_FAILED;
        pupnp_gena_cp_sub_info_array_remove_object(&gena->pending, i);
    }
    tell(callback, callback_argument, info, result);
}

// The pending copy made by pupnp_gena_cp_subscribe_renewal supplies the callback, the SID and the
// time of the request; the live record is looked up anew by SID, as it may have been removed
// since. A renewal that fails ends the subscription, so its owner has to subscribe again.
void renewal_answer(const pupnp_http_client_response_info *info, void *argument) {
    auto *gena = static_cast<pupnp_gena_cp *>(argument);
    pupnp_http_client_callback callback = nullptr;
    void *callback_argument = nullptr;
    int32_t result = info->result;
    {
        lock guard(&gena->mutex);
        uint32_t p = pupnp_gena_cp_sub_info_array_find_id(&gena->pending, request_id_of(info));
        if (p >= pu_array_count(&gena->pending)) return;
        const pupnp_gena_cp_sub_info *copy = sub_at(&gena->pending, p);
        callback = copy->renewal_callback;
        callback_argument = copy->renewal_argument;
        uint32_t a = pupnp_gena_cp_sub_info_array_find_sid(&gena->subscriptions, copy->sid);
        bool found = a < pu_array_count(&gena->subscriptions);
        int32_t timeout = 0;
        // The answer must repeat the SID that was renewed. A different SID would belong to another
        // subscription, and the live record's events would no longer be matched.
        bool ok =
            found && granted(info, &timeout) &&
            text_equal(pu_http_header_get_value2(info->headers, pu_http_header_sid()), copy->sid);
        if (ok) {
            pupnp_gena_cp_sub_info *active = sub_at(&gena->subscriptions, a);
            active->timeout = timeout;
            active->expiry = expiry_of(copy->expiry, timeout);
            // An UNSUBSCRIBE sent while the renewal was under way has put its own id here, and
            // unsubscribe_answer finds the record by that id. So the field is cleared only if it
            // still names this renewal.
            if (active->request_id == request_id_of(info)) active->request_id = 0;
            // Lets renewal_task ask again when half of the new time has passed.
            active->renewal_asked = 0;
        } else {
            // A 2xx answer that was not accepted must not look like success to the caller. Other
            // failures keep their own result, so the caller can tell them apart.
            if (result == PUPNP_HTTP_CLIENT_RESULT_OK && info->status != nullptr &&
                pu_http_status_is_successful(info->status)) {
                result = PUPNP_HTTP_CLIENT_RESULT_FAILED;
            }
            // An UNSUBSCRIBE under way keeps its record until its own answer.
            if (found &&
                sub_at(&gena->subscriptions, a)->state != PUPNP_GENA_CP_SUB_UNSUBSCRIBING) {
                pupnp_gena_cp_sub_info_array_remove_object(&gena->subscriptions, a);
            }
        }
        pupnp_gena_cp_sub_info_array_remove_object(&gena->pending, p);
    }
    tell(callback, callback_argument, info, result);
}

// The record goes whatever the server answered, since the caller no longer wants the events. The
// caller still gets the client's own result unchanged.
void unsubscribe_answer(const pupnp_http_client_response_info *info, void *argument) {
    auto *gena = static_cast<pupnp_gena_cp *>(argument);
    pupnp_http_client_callback callback = nullptr;
    void *callback_argument = nullptr;
    {
        lock guard(&gena->mutex);
        uint32_t i =
            pupnp_gena_cp_sub_info_array_find_id(&gena->subscriptions, request_id_of(info));
        if (i >= pu_array_count(&gena->subscriptions)) return;
        const pupnp_gena_cp_sub_info *record = sub_at(&gena->subscriptions, i);
        callback = record->unsubscribe_callback;
        callback_argument = record->unsubscribe_argument;
        pupnp_gena_cp_sub_info_array_remove_object(&gena->subscriptions, i);
    }
    tell(callback, callback_argument, info, info->result);
}

// --- Renewal task and stopping ----------------------------------------------------------------

struct renewal_due {
    char *sid;
    pupnp_gena_cp_renewal_due_callback callback;
    void *argument;
};

// Each subscription passes through two stages: from half of its time on its owner is asked once to
// renew, and if no renewal succeeds it is dropped after its expiry. Owners are collected in due
// under the mutex and told after its release, because the usual reaction,
// pupnp_gena_cp_subscribe_renewal, takes the same mutex.
void renewal_task(int64_t now, int64_t *next, void *argument) {
    auto *gena = static_cast<pupnp_gena_cp *>(argument);
    pu_array due;
    pu_array_init(&due, sizeof(renewal_due));
    {
        lock guard(&gena->mutex);
        // Runs from the end so that removing an entry does not shift the ones still to be visited.
        for (uint32_t i = pu_array_count(&gena->subscriptions); i-- > 0;) {
            pupnp_gena_cp_sub_info *r = sub_at(&gena->subscriptions, i);
            // Skips infinite subscriptions and those with a renewal or UNSUBSCRIBE under way; for
            // the latter the answer decides what becomes of the record, even past its expiry.
            if (r->expiry == 0 || r->request_id != 0) continue;
            // With a timeout of 300 and an expiry of 1300, the renewal is due from 1150 on. The
            // division rounds down, so a timeout of 301 is due 150 seconds before the end.
            if (now < r->expiry - r->timeout / 2) continue;
            if (!r->renewal_asked) {
                // Set even when no callback is registered; such a subscription then runs on until
                // it expires unless someone renews it. Because the flag is checked first, expiry
                // is noticed on a later pass than the one that asked.
                r->renewal_asked = 1;
                renewal_due d = {nullptr, r->renewal_due_callback, r->renewal_due_argument};
                // Once the entry is in due, the array's entry holds the SID copy and the loop
                // below frees it. If the append fails, the copy is freed here.
                if (d.callback != nullptr && r->sid != nullptr && pu_str_clone(r->sid, &d.sid) &&
                    !pu_array_catn(&due, &d, 1)) {
                    pu_alloc_free(d.sid);
                }
            } else if (now > r->expiry) {
                pu_log_iv(kTag, "subscription expired: %s", r->event_url);
                pupnp_gena_cp_sub_info_array_remove_object(&gena->subscriptions, i);
            }
        }
    }
    for (uint32_t i = 0; i < pu_array_count(&due); ++i) {
        auto *d = static_cast<renewal_due *>(pu_array_get_pos(&due, i));
        d->callback(handle_of(gena), d->sid, d->argument);
        pu_alloc_free(d->sid);
    }
    pu_array_free(&due);
    *next = now + PUPNP_GENA_CP_RENEWAL_PERIOD_SEC;
}

// The first run comes one full period from now. The id is stored only after the registration
// succeeded, so 0 in renewal_task_id keeps meaning that there is no task.
bool register_renewal_task(pupnp_gena_cp *gena) {
    pu_scheduled_task task;
    if (!pu_scheduled_task_init(&task, renewal_task, gena, nullptr)) return false;
    pu_scheduled_task_set_time(&task,
                               pu_time_monotonic_sec(nullptr) + PUPNP_GENA_CP_RENEWAL_PERIOD_SEC);
    uint32_t id = 0;
    if (!pupnp_schedtaskmgr_register_scheduled_task(schedtaskmgr(gena), &task, &id)) return false;
    gena->renewal_task_id = id;
    return true;
}

// Does nothing when no task is registered, so it may be called twice.
void remove_renewal_task(pupnp_gena_cp *gena) {
    if (gena->renewal_task_id == 0) return;
    pupnp_schedtaskmgr_remove_scheduled_task(schedtaskmgr(gena), gena->renewal_task_id);
    gena->renewal_task_id = 0;
}

// Sends without a callback: the callers drop the record right afterwards, so there is nobody left
// to tell. Whether the request could be sent is not looked at. A record without a SID has nothing
// to cancel.
void send_unsubscribe(pupnp_gena_cp *gena, const pupnp_gena_cp_sub_info *record) {
    if (record->sid == nullptr) return;
    int32_t id = 0;
    pupnp_http_client_cp_gena_unsubscribe(handle_of(gena), record->event_url, nullptr, record->sid,
                                          PUPNP_GENA_CP_UNSUBSCRIBE_TIMEOUT_MSEC, nullptr, nullptr,
                                          &id);
}

// Drops the pending requests and every subscription, unsubscribing each.
void drop_all(pupnp_gena_cp *gena) {
    lock guard(&gena->mutex);
    pupnp_gena_cp_sub_info_array_truncate_object(&gena->pending);
    for (uint32_t i = 0; i < pu_array_count(&gena->subscriptions); ++i) {
        send_unsubscribe(gena, sub_at(&gena->subscriptions, i));
    }
    pupnp_gena_cp_sub_info_array_truncate_object(&gena->subscriptions);
}

// --- The HTTP part's table --------------------------------------------------------------------

pu_bool ops_init(pupnp_impl *state) {
    auto *gena = static_cast<pupnp_gena_cp *>(pu_alloc_zero(sizeof(pupnp_gena_cp)));
    if (gena == nullptr) return false;
    if (!pupnp_gena_cp_init(gena, state)) {
        pu_alloc_free(gena);
        return false;
    }
    state->gena = gena;
    return true;
}

void ops_free(pupnp_impl *state) {
    if (state->gena == nullptr) return;
    pupnp_gena_cp_free(state->gena);
    pu_alloc_free(state->gena);
    state->gena = nullptr;
}

// A stack without a control point starts successfully, whereas ops_enable reports failure for it:
// there is nothing to start, but also nothing that could be enabled.
pu_bool ops_start(pupnp_impl *state) {
    return state->gena == nullptr || pupnp_gena_cp_start(state->gena);
}

void ops_stop(pupnp_impl *state) {
    if (state->gena != nullptr) pupnp_gena_cp_stop(state->gena);
}

pu_bool ops_enable(pupnp_impl *state, pu_bool flag) {
    return state->gena != nullptr && pupnp_gena_cp_enable_gena(state->gena, flag);
}

// The answer holds only for the moment of the call, since the mutex is released on return.
// ops_event therefore looks the SID up again.
pu_bool ops_has_subscription(pupnp_impl *state, const char *sid) {
    pupnp_gena_cp *gena = state->gena;
    if (gena == nullptr || sid == nullptr) return false;
    lock guard(&gena->mutex);
    return pupnp_gena_cp_sub_info_array_find_sid(&gena->subscriptions, sid) <
           pu_array_count(&gena->subscriptions);
}

// Checks the event's sequence against its subscription and tells the subscription's owner.
void ops_event(pupnp_impl *state, const pupnp_http_cp_notify *notify) {
    pupnp_gena_cp *gena = state->gena;
    if (gena == nullptr || notify == nullptr || notify->sid == nullptr) return;
    pupnp_gena_cp_event_callback callback = nullptr;
    void *argument = nullptr;
    char *url = nullptr;
    int32_t result = notify->result;
    {
        lock guard(&gena->mutex);
        uint32_t i = pupnp_gena_cp_sub_info_array_find_sid(&gena->subscriptions, notify->sid);
        if (i >= pu_array_count(&gena->subscriptions)) return;
        pupnp_gena_cp_sub_info *r = sub_at(&gena->subscriptions, i);
        if (result == PUPNP_CP_EVENT_OK) {
            if (r->state == PUPNP_GENA_CP_SUB_WAITING_FIRST_EVENT) {
                // The initial event carries 0. Any other number leaves the state as it is, so
                // later events are reported as FIRST_SEQ too until a 0 arrives.
                if (notify->seq == 0) {
                    r->state = PUPNP_GENA_CP_SUB_SUBSCRIBED;
                    r->seq = 0;
                } else {
                    result = PUPNP_CP_EVENT_FIRST_SEQ;
                }
            } else if (r->state == PUPNP_GENA_CP_SUB_SUBSCRIBED) {
                // After 4294967295 comes 1: 0 belongs to the initial event only.
                uint32_t expected = r->seq + 1;
                if (expected == 0) expected = 1;
                // The counter moves by one per event, not to the number received. With 5 stored,
                // an event 8 is compared with 6 and reported as MISSED; a following 9 is compared
                // with 7 and is MISSED again. If 7 and 6 merely arrive swapped, both are reported
                // and 8 then matches.
                r->seq = expected;
                if (notify->seq != expected) result = PUPNP_CP_EVENT_MISSED;
            }
        }
        callback = r->event_callback;
        argument = r->event_argument;
        // The URL is copied because the record may be removed as soon as the mutex is released.
        // Headers and body stay those of the notify and are lent to the callback for the length of
        // the call.
        if (callback == nullptr || !pu_str_clone(r->event_url, &url)) return;
    }
    pupnp_cp_event_info event = {url,         result,       notify->headers,
                                 notify->seq, notify->body, notify->body_length};
    callback(&event, argument);
    pu_alloc_free(url);
}

const pupnp_http_cp_gena_ops kOps = {
    ops_init, ops_free, ops_start, ops_stop, ops_enable, ops_has_subscription, ops_event};

// Callbacks are matched by their argument alone, so an owner should pass a pointer that no other
// user shares. The requests themselves go on; the code that would call back checks for null.
void clear_callbacks(pupnp_gena_cp_sub_info *r, const void *argument) {
    if (r->subscribe_argument == argument) r->subscribe_callback = nullptr;
    if (r->renewal_argument == argument) r->renewal_callback = nullptr;
    if (r->unsubscribe_argument == argument) r->unsubscribe_callback = nullptr;
    if (r->renewal_due_argument == argument) r->renewal_due_callback = nullptr;
    if (r->event_argument == argument) r->event_callback = nullptr;
}

}  // namespace

// Covers the pending array as well, because a renewal's copy there carries its own set of
// callbacks.
void pupnp_cp::gena_forget_argument(struct pupnp_gena *gena, const void *argument) {
    if (gena == nullptr) return;
    lock guard(&gena->mutex);
    for (pu_array *records : {&gena->subscriptions, &gena->pending}) {
        for (uint32_t i = 0; i < pu_array_count(records); ++i) {
            clear_callbacks(sub_at(records, i), argument);
        }
    }
}

void pupnp_gena_cp_install(void) {
    pupnp_http_set_cp_gena_ops(&kOps);
}

// --- The control point ------------------------------------------------------------------------

pu_bool pupnp_gena_cp_init(pupnp_gena_cp *gena, pupnp_impl *state) {
    if (gena == nullptr || state == nullptr) return false;
    pu_byte_zero(gena, sizeof(*gena));
    gena->state = state;
    records_init(&gena->subscriptions);
    records_init(&gena->pending);
    return pu_mutex_create(&gena->mutex);
}

// Frees the records without sending anything; the UNSUBSCRIBE requests belong to
// pupnp_gena_cp_stop, which has to run first. The structure itself stays with the caller, as
// ops_free shows.
void pupnp_gena_cp_free(pupnp_gena_cp *gena) {
    if (gena == nullptr) return;
    pupnp_gena_cp_sub_info_array_free_object(&gena->subscriptions);
    pupnp_gena_cp_sub_info_array_free_object(&gena->pending);
    pu_mutex_free(&gena->mutex);
}

// On a running stack the switch takes effect at once; on a stopped one only the flag changes, and
// pupnp_gena_cp_start registers the task later. Setting the present value again succeeds without
// doing anything.
pu_bool pupnp_gena_cp_enable_gena(pupnp_gena_cp *gena, pu_bool flag) {
    if (gena == nullptr) return false;
    bool on = flag != 0;
    if (on == is_enabled(gena)) return true;
    if (pupnp_is_running(handle_of(gena))) {
        if (on) {
            if (!register_renewal_task(gena)) return false;
        } else {
            drop_all(gena);
            remove_renewal_task(gena);
        }
    }
    // Written last, so a renewal task that could not be registered leaves the control point
    // disabled.
    __atomic_store_n(&gena->enabled, static_cast<uint8_t>(on ? 1 : 0), __ATOMIC_RELEASE);
    return true;
}

pu_bool pupnp_gena_cp_start(pupnp_gena_cp *gena) {
    if (gena == nullptr) return false;
    return !is_enabled(gena) || register_renewal_task(gena);
}

// The enabled flag stays set, so the next start registers the renewal task again. The
// subscriptions are gone by then and have to be made anew.
void pupnp_gena_cp_stop(pupnp_gena_cp *gena) {
    if (gena == nullptr || !is_enabled(gena)) return;
    remove_renewal_task(gena);
    drop_all(gena);
}

pu_bool pupnp_gena_cp_subscribe(
    pupnp_gena_cp *gena, const char *event_url, const char *callback_path,
    const pu_str_array *headers, int32_t timeout, int32_t request_timeout,
    pupnp_http_client_callback subscribe_callback, void *subscribe_argument,
    pupnp_gena_cp_renewal_due_callback renewal_due_callback, void *renewal_due_argument,
    pupnp_gena_cp_event_callback event_callback, void *event_argument, int32_t *id) {
    if (!usable(gena) || event_url == nullptr) return false;
    lock guard(&gena->mutex);
    // Pending requests are compared by URL and callback path, established subscriptions by URL
    // alone. A subscription that is being unsubscribed does not block a new one for the same URL.
    if (pupnp_gena_cp_sub_info_array_find(&gena->pending, event_url, callback_path) <
        pu_array_count(&gena->pending)) {
        return false;
    }
    for (uint32_t i = 0; i < pu_array_count(&gena->subscriptions); ++i) {
        const pupnp_gena_cp_sub_info *r = sub_at(&gena->subscriptions, i);
        if (text_equal(r->event_url, event_url) && r->state != PUPNP_GENA_CP_SUB_UNSUBSCRIBING) {
            return false;
        }
    }
    // The last argument, the present time, is the start from which subscribe_answer computes the
    // expiry.
    pupnp_gena_cp_sub_info record;
    if (!pupnp_gena_cp_sub_info_init(&record, event_url, callback_path, subscribe_callback,
                                     subscribe_argument, renewal_due_callback, renewal_due_argument,
                                     event_callback, event_argument,
                                     pu_time_monotonic_sec(nullptr))) {
        return false;
    }
    // From here on the array owns the record's strings, so the later failure path removes the
    // entry instead of freeing the local record.
    if (!pu_array_catn(&gena->pending, &record, 1)) {
        pupnp_gena_cp_sub_info_free(&record);
        return false;
    }
    // The answer is looked up by the request id, under this mutex, so it cannot be handled
    // before the id is stored.
    uint32_t at = pu_array_count(&gena->pending) - 1;
    int32_t request_id = 0;
    if (!pupnp_http_client_cp_gena_subscribe(handle_of(gena), event_url, callback_path, headers,
                                             timeout, request_timeout, subscribe_answer, gena,
                                             &request_id)) {
        pu_log_wv(kTag, "cannot subscribe: %s", event_url);
        pupnp_gena_cp_sub_info_array_remove_object(&gena->pending, at);
        return false;
    }
    sub_at(&gena->pending, at)->request_id = static_cast<uint32_t>(request_id);
    if (id != nullptr) *id = request_id;
    return true;
}

pu_bool pupnp_gena_cp_subscribe_renewal(pupnp_gena_cp *gena, const char *sid,
                                        const pu_str_array *headers, int32_t request_timeout,
                                        pupnp_http_client_callback callback, void *argument,
                                        int32_t *id) {
    if (!usable(gena) || sid == nullptr) return false;
    lock guard(&gena->mutex);
    uint32_t a = pupnp_gena_cp_sub_info_array_find_sid(&gena->subscriptions, sid);
    if (a >= pu_array_count(&gena->subscriptions)) return false;
    pupnp_gena_cp_sub_info *active = sub_at(&gena->subscriptions, a);
    // Stored before the copy is made, because renewal_answer takes the callback from the pending
    // copy and not from the live record.
    active->renewal_callback = callback;
    active->renewal_argument = argument;
    pupnp_gena_cp_sub_info copy;
    if (!pupnp_gena_cp_sub_info_copy(&copy, active)) return false;
    // In the pending copy this field means the time of the request; the live record keeps its real
    // expiry until the renewal is granted.
    copy.expiry = pu_time_monotonic_sec(nullptr);
    copy.request_id = 0;
    if (!pu_array_catn(&gena->pending, &copy, 1)) {
        pupnp_gena_cp_sub_info_free(&copy);
        return false;
    }
    uint32_t at = pu_array_count(&gena->pending) - 1;
    int32_t request_id = 0;
    // Asks for the timeout that was last granted. The pointer active stays valid throughout, since
    // only the pending array changes while the mutex is held. On failure the live record keeps its
    // expiry and runs on towards it.
    if (!pupnp_http_client_cp_gena_renewal(handle_of(gena), active->event_url, headers, sid,
                                           active->timeout, request_timeout, renewal_answer, gena,
                                           &request_id)) {
        pu_log_wv(kTag, "cannot renew: %s", active->event_url);
        pupnp_gena_cp_sub_info_array_remove_object(&gena->pending, at);
        return false;
    }
    sub_at(&gena->pending, at)->request_id = static_cast<uint32_t>(request_id);
    // The id makes renewal_task leave the subscription alone while the renewal is under way. The
    // answer cannot be handled before both ids are stored, as it needs the mutex held here.
    active->request_id = static_cast<uint32_t>(request_id);
    if (id != nullptr) *id = request_id;
    return true;
}

// The record stays until unsubscribe_answer removes it, so the answer still finds its callback.
// Subscriptions already being unsubscribed are passed over, which makes a second call for the same
// URL return false.
pu_bool pupnp_gena_cp_unsubscribe(pupnp_gena_cp *gena, const char *event_url,
                                  const pu_str_array *headers, int32_t request_timeout,
                                  pupnp_http_client_callback callback, void *argument,
                                  int32_t *id) {
    if (!usable(gena) || event_url == nullptr) return false;
    lock guard(&gena->mutex);
    for (uint32_t i = 0; i < pu_array_count(&gena->subscriptions); ++i) {
        pupnp_gena_cp_sub_info *r = sub_at(&gena->subscriptions, i);
        if (!text_equal(r->event_url, event_url) || r->state == PUPNP_GENA_CP_SUB_UNSUBSCRIBING) {
            continue;
        }
        // Kept so that a request that cannot be sent leaves the subscription working as before,
        // including its sequence checks.
        uint32_t before = r->state;
        r->unsubscribe_callback = callback;
        r->unsubscribe_argument = argument;
        r->state = PUPNP_GENA_CP_SUB_UNSUBSCRIBING;
        int32_t request_id = 0;
        if (!pupnp_http_client_cp_gena_unsubscribe(handle_of(gena), event_url, headers, r->sid,
                                                   request_timeout, unsubscribe_answer, gena,
                                                   &request_id)) {
            r->state = before;
            return false;
        }
        // Replaces the id of a renewal that may be under way; renewal_answer compares ids before
        // clearing the field for this reason.
        r->request_id = static_cast<uint32_t>(request_id);
        if (id != nullptr) *id = request_id;
        return true;
    }
    return false;
}

// Unlike pupnp_gena_cp_unsubscribe this waits for nothing and tells nobody: it drops all matching
// records at once, and answers to their requests then find no record. It also works while the
// control point is disabled.
void pupnp_gena_cp_remove(pupnp_gena_cp *gena, const char *event_url) {
    if (gena == nullptr || event_url == nullptr) return;
    lock guard(&gena->mutex);
    for (uint32_t i = pu_array_count(&gena->pending); i-- > 0;) {
        if (text_equal(sub_at(&gena->pending, i)->event_url, event_url)) {
            pupnp_gena_cp_sub_info_array_remove_object(&gena->pending, i);
        }
    }
    for (uint32_t i = pu_array_count(&gena->subscriptions); i-- > 0;) {
        const pupnp_gena_cp_sub_info *r = sub_at(&gena->subscriptions, i);
        if (!text_equal(r->event_url, event_url)) continue;
        // A record in the UNSUBSCRIBING state already has its request out, so a second one is not
        // sent.
        if (r->state != PUPNP_GENA_CP_SUB_UNSUBSCRIBING) send_unsubscribe(gena, r);
        pupnp_gena_cp_sub_info_array_remove_object(&gena->subscriptions, i);
    }
}

// --- Stack-level forms ------------------------------------------------------------------------

pupnp_gena_cp *pupnp_gena_cp_get(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state == nullptr ? nullptr : state->gena;
}

// Switches through the HTTP part rather than setting the flag here; ops_enable in the table is
// that part's way back to the control point. Without a control point the call fails before the
// HTTP part is touched.
pu_bool pupnp_enable_gena_cp(pupnp *handle, pu_bool flag) {
    pupnp_http *http = pupnp_get_http(handle);
    return http != nullptr && pupnp_gena_cp_get(handle) != nullptr &&
           pupnp_http_cp_enable_server(http, flag);
}

// Passes no callback path, so the CALLBACK URL ends right after the slash.
pu_bool pupnp_gena_subscribe(pupnp *handle, const char *event_url, const pu_str_array *headers,
                             int32_t timeout, int32_t request_timeout,
                             pupnp_http_client_callback subscribe_callback,
                             void *subscribe_argument,
                             pupnp_gena_cp_renewal_due_callback renewal_due_callback,
                             void *renewal_due_argument,
                             pupnp_gena_cp_event_callback event_callback, void *event_argument,
                             int32_t *id) {
    return pupnp_gena_cp_subscribe(pupnp_gena_cp_get(handle), event_url, nullptr, headers, timeout,
                                   request_timeout, subscribe_callback, subscribe_argument,
                                   renewal_due_callback, renewal_due_argument, event_callback,
                                   event_argument, id);
}

pu_bool pupnp_gena_subscribe_renewal(pupnp *handle, const char *sid, const pu_str_array *headers,
                                     int32_t request_timeout, pupnp_http_client_callback callback,
                                     void *argument, int32_t *id) {
    return pupnp_gena_cp_subscribe_renewal(pupnp_gena_cp_get(handle), sid, headers, request_timeout,
                                           callback, argument, id);
}

pu_bool pupnp_gena_unsubscribe(pupnp *handle, const char *event_url, const pu_str_array *headers,
                               int32_t request_timeout, pupnp_http_client_callback callback,
                               void *argument, int32_t *id) {
    return pupnp_gena_cp_unsubscribe(pupnp_gena_cp_get(handle), event_url, headers, request_timeout,
                                     callback, argument, id);
}

// --- Requests ---------------------------------------------------------------------------------

pu_bool pupnp_http_client_cp_gena_subscribe(pupnp *handle, const char *event_url,
                                            const char *callback_path, const pu_str_array *headers,
                                            int32_t timeout, int32_t request_timeout,
                                            pupnp_http_client_callback callback, void *argument,
                                            int32_t *id) {
    if (!pupnp_is_running(handle) || event_url == nullptr) return false;
    pu_str_array lines;
    bool ok = request_lines(headers, &lines);
    // Repeated until none is found, since the caller may have given several CALLBACK lines and a
    // leftover would name a second delivery address.
    while (ok &&
           pu_http_header_find(&lines, pu_http_header_callback()) < pu_array_count(&lines.list)) {
        pu_http_header_remove(&lines, pu_http_header_callback());
    }
    // The CALLBACK value is completed once the connection is made.
    ok = ok && pu_http_header_set_str(&lines, pu_http_header_nt(), PUPNP_GENA_NT_EVENT, true) &&
         pu_http_header_set_timeout(&lines, timeout, true) &&
         pu_http_header_set_str(&lines, pu_http_header_callback(), "", true);
    auto *s =
        ok ? static_cast<subscribe_request *>(pu_alloc_zero(sizeof(subscribe_request))) : nullptr;
    // s may be null here, when the lines or the allocation failed; the clone is then not tried.
    if (s == nullptr || !pu_str_clone(callback_path == nullptr ? "" : callback_path, &s->path)) {
        pu_alloc_free(s);
        pu_str_array_free(&lines);
        return false;
    }
    s->callback = callback;
    s->argument = argument;
    pupnp_http_client *r = pupnp_http_client_create(
        handle, subscribe_callback, s, pu_http_method_subscribe(), event_url, &lines, nullptr, 0);
    pu_str_array_free(&lines);
    // No request exists yet that could own s, so both parts are freed by hand. Once the release
    // hook is set below, releasing r frees them too.
    if (r == nullptr) {
        pu_alloc_free(s->path);
        pu_alloc_free(s);
        return false;
    }
    r->release = subscribe_release;
    if (!issue_subscribe(r, request_timeout, id)) {
        r->release(r);
        return false;
    }
    return true;
}

pu_bool pupnp_http_client_cp_gena_renewal(pupnp *handle, const char *event_url,
                                          const pu_str_array *headers, const char *sid,
                                          int32_t timeout, int32_t request_timeout,
                                          pupnp_http_client_callback callback, void *argument,
                                          int32_t *id) {
    // A renewal is a SUBSCRIBE that names its subscription by SID, so NT and CALLBACK are not
    // added. With no CALLBACK to complete, the client's own handler is enough and the request goes
    // the ordinary way.
    if (!pupnp_is_running(handle) || event_url == nullptr || sid == nullptr) return false;
    pu_str_array lines;
    bool ok =
        request_lines(headers, &lines) &&
        pu_http_header_set_str(&lines, pu_http_header_sid(), sid, true) &&
        pu_http_header_set_timeout(&lines, timeout, true) &&
        pupnp_http_client_request(handle, pu_http_method_subscribe(), event_url, nullptr, 0, &lines,
                                  nullptr, 0, request_timeout, callback, argument, id);
    pu_str_array_free(&lines);
    return ok;
}

// The callback may be null, as send_unsubscribe passes it. When the request cannot be issued it is
// released here and false is returned, so the caller has to undo its own state, as
// pupnp_gena_cp_unsubscribe does.
pu_bool pupnp_http_client_cp_gena_unsubscribe(pupnp *handle, const char *event_url,
                                              const pu_str_array *headers, const char *sid,
                                              int32_t request_timeout,
                                              pupnp_http_client_callback callback, void *argument,
                                              int32_t *id) {
    if (!pupnp_is_running(handle) || event_url == nullptr || sid == nullptr) return false;
    pu_str_array lines;
    bool ok = request_lines(headers, &lines) &&
              pu_http_header_set_str(&lines, pu_http_header_sid(), sid, true);
    pupnp_http_client *r =
        ok ? pupnp_http_client_create(handle, callback, argument, pu_http_method_unsubscribe(),
                                      event_url, &lines, nullptr, 0)
           : nullptr;
    pu_str_array_free(&lines);
    if (r == nullptr) return false;
    if (!pupnp_http_client_issue(r, request_timeout, false, id)) {
        r->release(r);
        return false;
    }
    return true;
}
