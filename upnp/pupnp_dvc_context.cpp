// Request contexts, request records, response writers and the asynchronous and streaming modes
// (see the header).
//
// Decisions a reader would not guess:
// - Asynchronous completion is two-sided: the loop must have let go of the socket (the task
//   change to removal is told on the task thread) and the action's thread must have called the
//   completion. The completion task looks at the released flag every second until both hold,
//   and only then frees the context and the connection, so neither side can free what the
//   other still uses. A request without a queued completion when the stack is freed (never
//   completed, or completed while the stopping loop refused new tasks) has its connection freed
//   with the manager; one with a queued completion leaves it to the completion's release, so
//   that every connection is freed exactly once.
// - A streaming step is called only when the output kept from earlier writes is out, so a slow
//   reader holds back the producer instead of growing the kept output.
#include "upnp/pupnp_dvc_context.h"

#include "upnp/pupnp.h"
#include "upnp/pupnp_asyncsvcmgr.h"
#include "upnp/pupnp_http_private.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kTag = "pupnp_dvc_service";
// Seconds between two looks of the completion task at the released flag.
constexpr int32_t kReleaseRecheckSec = 1;

pupnp_impl *state_of(pupnp_dvc_context *context) {
    return context == nullptr ? nullptr : pupnp_get_impl(context->handle);
}

pu_http_server *server_of(pupnp_dvc_context *context) {
    return context == nullptr || context->connection == nullptr ? nullptr
                                                                : &context->connection->server;
}

pupnp_asyncsvcmgr *asyncsvcmgr_of(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state == nullptr ? nullptr : state->svcmgr.asyncsvcmgr;
}

pupnp_nettaskmgr *nettaskmgr_of(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state == nullptr ? nullptr : pupnp_taskmgr_get_nettaskmgr(&state->taskmgr);
}

const char *server_value(pupnp_dvc_context *context) {
    const char *value =
        context == nullptr ? nullptr : pupnp_get_server_header_value(context->handle);
    return value == nullptr ? "" : value;
}

uint64_t deadline_after(int32_t msec) {
    if (msec < 0) return 0;
    uint64_t now = 0;
    pu_time_monotonic_msec(&now);
    return now + static_cast<uint64_t>(msec);
}

template <typename T>
T *create_zeroed() {
    return static_cast<T *>(pu_alloc_zero(sizeof(T)));
}

// The fields that every request record shares, in the same order.
template <typename T>
void fill_http_fields(T *request, pupnp_http_server *connection) {
    static const uint8_t kEmpty[1] = {0};
    pu_http_server *server = &connection->server;
    request->connection = connection;
    pu_ip_copy(&request->remote, &server->remote_ip);
    request->method = pu_http_server_get_method(server);
    request->uri = pu_http_server_get_uri(server);
    request->version = pu_http_server_get_version(server);
    request->headers = pu_http_server_get_header(server);
    request->body = connection->body.data != nullptr
                        ? static_cast<const uint8_t *>(connection->body.data)
                        : kEmpty;
    request->body_length = connection->body.used;
}

// Socket-task callback while the connection belongs to another thread: the loop tells the
// removal once it no longer watches the socket.
pu_bool released_callback(pu_net_task *task) {
    pupnp_dvc_context *context = static_cast<pupnp_dvc_context *>(task->argument);
    if (task->kind == PU_NET_TASK_REMOVE) context->released = 1;
    return true;
}

// What the completion task of an asynchronous request needs. The release does not read the
// context: when the stack is freed with the task still queued, the manager has freed the
// context already (and is gone), and only the connection is left to finish.
struct completion {
    pupnp *handle;
    pupnp_dvc_context *context;  // read by the callback only, while the request is pending
    uint32_t request_id;
    pupnp_http_server *connection;
};

void completion_callback(int64_t now, int64_t *next, void *argument) {
    auto *c = static_cast<completion *>(argument);
    if (!c->context->released) {
        *next = now + kReleaseRecheckSec;
        return;
    }
    // The task ends; its release runs in the next round, which this wake brings forward.
    pupnp_nettaskmgr *net = nettaskmgr_of(c->handle);
    if (net != nullptr) pupnp_nettaskmgr_cancel(net);
}

void completion_release(void *argument) {
    auto *c = static_cast<completion *>(argument);
    pupnp_asyncsvcmgr *manager = asyncsvcmgr_of(c->handle);
    if (manager != nullptr) pupnp_asyncsvcmgr_remove(manager, c->request_id);
    if (c->connection != nullptr && c->connection->completion != nullptr) {
        c->connection->completion(c->connection);
    }
    pu_alloc_free(c);
}

// --- Streaming responses ----------------------------------------------------------------------

pu_bool stream_callback(pu_net_task *task);

bool stream_renew(pupnp_dvc_service_http_response_handler *record, const pu_net_task *task) {
    pupnp_nettaskmgr *net = nettaskmgr_of(record->handle);
    return net != nullptr &&
           pupnp_nettaskmgr_modify_net_task(net, PU_NET_TASK_WRITE, deadline_after(record->timeout),
                                            task->id, stream_callback, record);
}

pu_bool stream_callback(pu_net_task *task) {
    auto *record = static_cast<pupnp_dvc_service_http_response_handler *>(task->argument);
    auto *connection = static_cast<pupnp_http_server *>(record->connection_argument);
    pupnp_dvc_context context;
    pu_byte_zero(&context, sizeof(context));
    context.handle = record->handle;
    context.connection = connection;
    context.task = *task;
    pupnp_dvc_service_http_request request;
    pupnp_dvc_service_http_request_set(&request, connection);

    if (task->kind == PU_NET_TASK_REMOVE) {
        record->end(&context, &request, record->argument);
        pu_alloc_free(record);
        pu_log_dv(kTag, "response_handler[NET_TASK_STATE_END]: task_id=%d", task->id);
        if (connection->completion != nullptr) connection->completion(connection);
        return true;
    }
    bool writable =
        (task->status & PU_POLL_STATUS_WRITABLE) != 0 && (task->status & PU_POLL_STATUS_ERROR) == 0;
    if (task->kind == PU_NET_TASK_WRITE && writable) {
        pu_bool empty = false;
        if (pupnp_http_server_send_pending(connection, false, &empty)) {
            if (!empty) {
                stream_renew(record, task);
                return true;
            }
            pu_bool done = false;
            if (record->step(&context, &request, record->argument, &done)) {
                if (!done) {
                    stream_renew(record, task);
                    return true;
                }
                bool keep = pupnp_http_server_can_keep_alive(connection);
                if (!pupnp_http_server_give_back(connection, keep)) {
                    pu_log_ev(kTag,
                              "cannot give the connection back to the HTTP server after a request");
                    return true;
                }
                record->end(&context, &request, record->argument);
                pu_alloc_free(record);
                pupnp_http_server_reset(connection);
                if (keep) pupnp_http_server_resume(connection);
                return true;
            }
        }
    }
    if (!pupnp_http_server_abort(connection)) {
        pu_log_ev(kTag, "cannot abort the connection of a failed request");
        return true;
    }
    record->end(&context, &request, record->argument);
    pu_alloc_free(record);
    return true;
}

// --- The table for the service manager and the service adapter --------------------------------

pupnp_asyncsvcmgr *ops_asyncsvcmgr_create(pupnp_svcmgr *svcmgr) {
    auto *manager = create_zeroed<pupnp_asyncsvcmgr>();
    if (manager == nullptr) return nullptr;
    if (!pupnp_asyncsvcmgr_init(manager, svcmgr)) {
        pu_alloc_free(manager);
        return nullptr;
    }
    return manager;
}

void ops_asyncsvcmgr_free(pupnp_asyncsvcmgr *manager) {
    if (manager == nullptr) return;
    // The stack is being freed: no request thread runs any more and no completion can be
    // queued, so the connections that no completion owns are finished here.
    uint32_t n = pu_array_count(&manager->pending);
    for (uint32_t i = 0; i < n; ++i) {
        auto *info = static_cast<pupnp_asyncsvcmgr_info *>(pu_array_get_pos(&manager->pending, i));
        pupnp_dvc_context *context = info->context;
        if (context == nullptr || !context->async || context->completing) continue;
        pupnp_http_server *connection = context->connection;
        context->connection = nullptr;
        if (connection != nullptr && connection->completion != nullptr) {
            connection->completion(connection);
        }
    }
    pupnp_asyncsvcmgr_free(manager);
    pu_alloc_free(manager);
}

pu_bool ops_write_soap_fault(pupnp_dvc_context *context, const char *code, pu_str_array *headers,
                             pu_uchar_array *body) {
    return pupnp_dvc_service_write_soap_fault(context, code, nullptr, headers, body);
}

// An error status with an empty body.
pu_bool ops_write_error_response(pupnp_dvc_context *context, const char *status,
                                 const char *reason) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok = pupnp_dvc_service_set_common_response_header(context, &headers) &&
              pu_http_header_set_uint32(&headers, pu_http_header_content_length(), 0, true) &&
              pupnp_dvc_service_write_response(context, status, reason, &headers, nullptr, 0);
    pu_str_array_free(&headers);
    return ok;
}

const pupnp_dvc_request_ops kRequestOps = {
    ops_asyncsvcmgr_create, ops_asyncsvcmgr_free,     pupnp_dvc_context_set_persistent_connection,
    ops_write_soap_fault,   ops_write_error_response,
};

}  // namespace

// --- Contexts ---------------------------------------------------------------------------------

pupnp_dvc_context *pupnp_dvc_context_create(void) {
    return create_zeroed<pupnp_dvc_context>();
}

void pupnp_dvc_context_free(pupnp_dvc_context *context) {
    pu_alloc_free(context);
}

pu_bool pupnp_dvc_context_set(pupnp_dvc_context *context, pupnp *handle,
                              pupnp_http_server *connection, const pu_net_task *task,
                              pu_bool async) {
    pupnp_asyncsvcmgr *manager = asyncsvcmgr_of(handle);
    uint32_t id = 0;
    if (context == nullptr || manager == nullptr || !pupnp_asyncsvcmgr_generate_id(manager, &id)) {
        return false;
    }
    context->handle = handle;
    context->async = async ? 1 : 0;
    if (task != nullptr) {
        context->task = *task;
    } else {
        pu_byte_zero(&context->task, sizeof(context->task));
    }
    context->connection = connection;
    context->request_id = id;
    context->released = 0;
    context->completing = 0;
    return true;
}

pu_http_server *pupnp_dvc_context_get_http_server(pupnp_dvc_context *context) {
    return server_of(context);
}

pupnp *pupnp_dvc_context_get_pupnp(pupnp_dvc_context *context) {
    return context == nullptr ? nullptr : context->handle;
}

pu_bool pupnp_dvc_context_set_persistent_connection(pupnp_dvc_context *context, int mode) {
    pu_http_server *server = server_of(context);
    if (server == nullptr) return false;
    if (mode != PUPNP_DVC_CONTEXT_CLOSE && mode != PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR &&
        mode != PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT) {
        return false;
    }
    server->persistent = 0;
    return true;
}

pu_bool pupnp_dvc_context_is_persistent_connection(pupnp_dvc_context *context) {
    pu_http_server *server = server_of(context);
    return server != nullptr && server->persistent != 0;
}

pu_bool pupnp_dvc_context_set_async_mode(pupnp_dvc_context *context, uint32_t *request_id) {
    if (context == nullptr || context->connection == nullptr) return false;
    if (!context->async) {
        pupnp_nettaskmgr *net = nettaskmgr_of(context->handle);
        if (net == nullptr || context->task.id == 0) return false;
        // The socket goes out of the loop without being closed; the removal is told to the
        // context, not to the connection, so the HTTP server leaves the connection alone.
        if (!pupnp_nettaskmgr_modify_net_task(net, PU_NET_TASK_REMOVE, 0, context->task.id,
                                              released_callback, context)) {
            return false;
        }
        context->async = 1;
        pupnp_http_server_set_async_mode(context->connection);
        // The connection closes after an asynchronous answer; its headers say so.
        context->connection->server.persistent = 0;
    }
    if (request_id != nullptr) *request_id = context->request_id;
    return true;
}

pu_bool pupnp_dvc_context_async_task_completed(pupnp_dvc_context *context) {
    if (context == nullptr || !context->async) return false;
    pupnp_impl *state = state_of(context);
    if (state == nullptr) return false;
    pu_http_server_flush_output(&context->connection->server);
    pupnp_http_server_send_pending(context->connection, true, nullptr);
    auto *record = create_zeroed<completion>();
    if (record == nullptr) {
        pu_log_ev(kTag, "cannot complete asynchronous request %u", context->request_id);
        return false;
    }
    record->handle = context->handle;
    record->context = context;
    record->request_id = context->request_id;
    record->connection = context->connection;
    pu_scheduled_task task;
    pu_scheduled_task_init(&task, completion_callback, record, completion_release);
    pupnp_schedtaskmgr *sched = pupnp_taskmgr_get_schedtaskmgr(&state->taskmgr);
    // Marked before the task is queued: its release may run on the task thread at once.
    context->completing = 1;
    if (!pupnp_schedtaskmgr_register_scheduled_task(sched, &task, nullptr)) {
        // The connection stays with the request until the stack is freed.
        context->completing = 0;
        pu_log_ev(kTag, "cannot complete asynchronous request %u", record->request_id);
        pu_alloc_free(record);
        return false;
    }
    // The task is due now; wake the loop so that it runs in this turn, not after the wait.
    pupnp_nettaskmgr_cancel(pupnp_taskmgr_get_nettaskmgr(&state->taskmgr));
    return true;
}

void pupnp_dvc_context_continue_response(pupnp_dvc_context *context) {
    if (context != nullptr && context->connection != nullptr) {
        pupnp_http_server_continue_response(context->connection);
    }
}

// --- Request records --------------------------------------------------------------------------

pupnp_dvc_service_http_request *pupnp_dvc_service_http_request_create(void) {
    return create_zeroed<pupnp_dvc_service_http_request>();
}

void pupnp_dvc_service_http_request_free(pupnp_dvc_service_http_request *request) {
    pu_alloc_free(request);
}

pupnp_dvc_service_upnp_control_request *pupnp_dvc_service_upnp_control_request_create(void) {
    auto *request = create_zeroed<pupnp_dvc_service_upnp_control_request>();
    if (request != nullptr) pu_soapaction_init(&request->soapaction);
    return request;
}

void pupnp_dvc_service_upnp_control_request_free(pupnp_dvc_service_upnp_control_request *request) {
    if (request == nullptr) return;
    pu_soapaction_free(&request->soapaction);
    pu_alloc_free(request);
}

pupnp_dvc_service_upnp_accept_subscription_request *
pupnp_dvc_service_upnp_accept_subscription_request_create(void) {
    return create_zeroed<pupnp_dvc_service_upnp_accept_subscription_request>();
}

void pupnp_dvc_service_upnp_accept_subscription_request_free(
    pupnp_dvc_service_upnp_accept_subscription_request *request) {
    pu_alloc_free(request);
}

pu_bool pupnp_dvc_service_http_request_set(pupnp_dvc_service_http_request *request,
                                           pupnp_http_server *connection) {
    if (request == nullptr || connection == nullptr) return false;
    fill_http_fields(request, connection);
    return true;
}

pu_bool pupnp_dvc_service_upnp_control_request_set(pupnp_dvc_service_upnp_control_request *request,
                                                   pupnp_http_server *connection) {
    if (request == nullptr || connection == nullptr) return false;
    fill_http_fields(request, connection);
    request->service_type = request->soapaction.service_type;
    request->action_name = request->soapaction.action_name;
    return true;
}

pu_bool pupnp_dvc_service_upnp_accept_subscription_request_set(
    pupnp_dvc_service_upnp_accept_subscription_request *request, pupnp_http_server *connection) {
    if (request == nullptr || connection == nullptr) return false;
    fill_http_fields(request, connection);
    return true;
}

pu_bool pupnp_dvc_service_common_request_set(pupnp_dvc_service_common_request *request,
                                             pupnp_http_server *connection, const char *local_mac,
                                             const char *remote_mac) {
    if (request == nullptr || connection == nullptr) return false;
    fill_http_fields(request, connection);
    request->local_mac = local_mac;
    request->remote_mac = remote_mac;
    return true;
}

// --- Response writers -------------------------------------------------------------------------

pu_bool pupnp_dvc_service_set_common_response_header(pupnp_dvc_context *context,
                                                     pu_str_array *headers) {
    return context != nullptr && headers != nullptr &&
           pu_http_header_set_common_response_header(
               headers, server_value(context), pupnp_dvc_context_is_persistent_connection(context));
}

pu_bool pupnp_dvc_service_set_common_soap_response_header(pupnp_dvc_context *context,
                                                          pu_str_array *headers) {
    return context != nullptr && headers != nullptr &&
           pu_http_header_set_common_soap_response_header(
               headers, server_value(context), pupnp_dvc_context_is_persistent_connection(context));
}

pu_bool pupnp_dvc_service_write_status_line(pupnp_dvc_context *context, const char *status,
                                            const char *reason) {
    pu_http_server *server = server_of(context);
    return server != nullptr && pu_http_server_write_status_line(server, status, reason);
}

pu_bool pupnp_dvc_service_write_header(pupnp_dvc_context *context, const pu_str_array *headers) {
    pu_http_server *server = server_of(context);
    return server != nullptr && pu_http_server_write_header(server, headers);
}

pu_bool pupnp_dvc_service_write(pupnp_dvc_context *context, const void *data, uint32_t length) {
    pu_http_server *server = server_of(context);
    return server != nullptr && pu_http_server_write(server, data, length);
}

pu_bool pupnp_dvc_service_write_chunk(pupnp_dvc_context *context, const void *data,
                                      uint32_t length) {
    pu_http_server *server = server_of(context);
    return server != nullptr && pu_http_server_write_chunk(server, data, length);
}

pu_bool pupnp_dvc_service_write_chunk_eos(pupnp_dvc_context *context) {
    pu_http_server *server = server_of(context);
    return server != nullptr && pu_http_server_write_chunk_eos(server);
}

pu_bool pupnp_dvc_service_flush_output(pupnp_dvc_context *context) {
    pu_http_server *server = server_of(context);
    return server != nullptr && pu_http_server_flush_output(server);
}

pu_bool pupnp_dvc_service_send_file(pupnp_dvc_context *context, int fd, int64_t offset,
                                    int64_t length, int64_t *sent) {
    pu_http_server *server = server_of(context);
    if (sent != nullptr) *sent = 0;
    if (server == nullptr || sent == nullptr) return false;
    // The file's bytes go straight to the socket, so everything written before them goes out
    // first.
    if (!pu_http_server_flush_output(server) ||
        !pupnp_http_server_send_pending(context->connection, true, nullptr)) {
        return false;
    }
    return pu_http_server_send_file(server, fd, offset, length, sent);
}

pu_bool pupnp_dvc_service_send_file_nonblock(pupnp_dvc_context *context, int fd, int64_t offset,
                                             int64_t length, int64_t *sent) {
    pu_http_server *server = server_of(context);
    if (sent != nullptr) *sent = 0;
    if (server == nullptr || sent == nullptr) return false;
    pu_bool empty = false;
    if (!pu_http_server_flush_output(server) ||
        !pupnp_http_server_send_pending(context->connection, false, &empty)) {
        return false;
    }
    if (!empty) return true;
    return pu_http_server_send_file_nonblock(server, fd, offset, length, sent);
}

pu_bool pupnp_dvc_service_write_response(pupnp_dvc_context *context, const char *status,
                                         const char *reason, const pu_str_array *headers,
                                         const void *body, uint32_t length) {
    return pupnp_dvc_service_write_status_line(context, status, reason) &&
           pupnp_dvc_service_write_header(context, headers) &&
           (length == 0 || pupnp_dvc_service_write(context, body, length)) &&
           pupnp_dvc_service_flush_output(context);
}

pu_bool pupnp_dvc_service_write_error_response(pupnp_dvc_context *context, const char *status,
                                               const char *reason, pu_str_array *headers) {
    pu_http_server *server = server_of(context);
    return server != nullptr && headers != nullptr &&
           pu_http_server_write_error_response(server, status, reason, headers,
                                               server_value(context), server->persistent != 0);
}

pu_bool pupnp_dvc_service_write_error_response2(pupnp_dvc_context *context, const char *status,
                                                const char *reason) {
    // A list of its own, not the stack's scratch list: an asynchronous request answers from
    // its own thread.
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_bool ok = pupnp_dvc_service_write_error_response(context, status, reason, &headers);
    pu_str_array_free(&headers);
    return ok;
}

pu_bool pupnp_dvc_service_write_soap_fault(pupnp_dvc_context *context, const char *code,
                                           const char *description, pu_str_array *headers,
                                           pu_uchar_array *body) {
    if (context == nullptr || headers == nullptr || body == nullptr) return false;
    return pupnp_soap_make_error_response(body, code, description) &&
           pupnp_dvc_service_set_common_soap_response_header(context, headers) &&
           pu_http_header_set_uint32(headers, pu_http_header_content_length(), body->used, true) &&
           pupnp_dvc_service_write_response(context, pu_http_status_internal_server_error(),
                                            nullptr, headers, body->data, body->used);
}

pupnp_dvc_service_http_response_handler *pupnp_dvc_service_http_set_response_handler(
    pupnp_dvc_context *context, int32_t timeout, pupnp_dvc_service_http_response_step step,
    pupnp_dvc_service_http_response_end end, void *argument) {
    if (context == nullptr || context->connection == nullptr || step == nullptr || end == nullptr ||
        context->task.id == 0) {
        return nullptr;
    }
    pupnp_nettaskmgr *net = nettaskmgr_of(context->handle);
    auto *record = create_zeroed<pupnp_dvc_service_http_response_handler>();
    if (net == nullptr || record == nullptr) {
        pu_alloc_free(record);
        return nullptr;
    }
    record->handle = context->handle;
    record->connection_callback = pupnp_http_server_request_handler;
    record->connection_argument = context->connection;
    record->step = step;
    record->argument = argument;
    record->end = end;
    record->timeout = timeout;
    if (!pupnp_nettaskmgr_modify_net_task(net, PU_NET_TASK_WRITE, deadline_after(timeout),
                                          context->task.id, stream_callback, record)) {
        pu_alloc_free(record);
        return nullptr;
    }
    pupnp_dvc_context_continue_response(context);
    return record;
}

const pupnp_dvc_request_ops *pupnp_dvc_context_get_request_ops(void) {
    return &kRequestOps;
}
