// The recorder-link SOAP stub (see control/hdrl_stub.h).
//
// One stub state serves the process: the counts of initialisations and starts, the handlers
// resolved at the first start (kept for the life of the process) and the action worker, made
// at the first start and drained and stopped at the last stop.
#include "control/hdrl_stub.h"

#include <string.h>

#include <atomic>
#include <initializer_list>
#include <new>

#include "control/phdrl_upload_device_action.h"
#include "control/stub_action_queue.h"
#include "server/cds/cds_entity.h"
#include "server/recorder/phdrl_cds_action.h"
#include "server/services/pmsd_soap_service.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_http_header.h"
#include "util/net/pu_netif.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

constexpr const char *kTag = "hdrl_stub";

// The values index action_name and stub_state::handlers, so a new action must go before
// kActionCount. That last value, 5, is both the table size and the "no such action" result.
enum action_index { destinations, info, container, set_default, get_default, kActionCount };

// The default branch serves get_default and would also answer for an index out of range, so
// callers pass only indices below kActionCount.
const char *action_name(size_t i) {
    switch (i) {
        case destinations:
            return phdrl_cds_action_name_x_hd_lnk_get_record_destinations();
        case info:
            return phdrl_cds_action_name_x_hd_lnk_get_record_destination_info();
        case container:
            return phdrl_cds_action_name_x_hd_lnk_get_record_container_id();
        case set_default:
            return phdrl_action_name_x_set_default_upload_device();
        default:
            return phdrl_action_name_x_get_default_upload_device();
    }
}

// Exact, case-sensitive match. A null or unknown name gives kActionCount, which is past the end of
// the handler table, so the result must be compared with it before it is used as an index.
size_t find_action(const char *name) {
    if (name == nullptr) return kActionCount;
    for (size_t i = 0; i < kActionCount; ++i) {
        if (strcmp(action_name(i), name) == 0) return i;
    }
    return kActionCount;
}

// A default-made handler, both pointers null, means that nobody answers the action. The function
// is kept under a generic type and has to be cast back to its own hdrl_stub.h signature before the
// call, as answer() does.
struct handler {
    pupnp_function function = nullptr;
    pupnp_dvc_service_instance *component = nullptr;
};

// The task thread reads starts while the stack stops its services on another thread: the
// connections taken before the stop are still served, and find the stub stopped.
struct stub_state {
    uint32_t inits = 0;
    // Raised only after the handlers and the queue are in place, so a thread that reads a non-zero
    // count also finds both of them set.
    std::atomic<uint32_t> starts{0};
    pupnp *handle = nullptr;
    handler handlers[kActionCount];
    // Created by a start from zero, closed by the last stop, and freed by the last free or by the
    // next start from zero.
    stub_action_queue *queue = nullptr;
};
stub_state g_stub;

// One action with its own buffers.
struct job {
    // Every buffer is initialised here, so the destructor can free them all however far the action
    // got.
    job() {
        pu_str_array_init(&args);
        pu_str_array_init(&headers);
        for (pu_uchar_array *b : {&body, &result, &description}) pu_uchar_array_init(b);
    }
    ~job() {
        pu_str_array_free(&args);
        pu_str_array_free(&headers);
        for (pu_uchar_array *b : {&body, &result, &description}) pu_array_free(b);
    }
    // A copy would share the buffers with its source, and both destructors would free them.
    job(const job &) = delete;
    job &operator=(const job &) = delete;

    // Context and control are borrowed: the destructor leaves them alone, and both must stay valid
    // until the worker has finished with the job.
    pupnp_dvc_context *context = nullptr;
    pupnp_dvc_service_upnp_control_request *control = nullptr;
    size_t action = kActionCount;
    int version = 1;  // of the X_HDLnk responses
    handler h;
    pu_param args;
    pu_str_array headers;
    pu_uchar_array body, result, description;
};

template <typename F>
pupnp_function fn(F f) {
    // A function pointer may be converted to another function type and back, but calling it
    // through the wrong type is undefined, so whoever takes it out must restore the exact
    // signature.
    return reinterpret_cast<pupnp_function>(f);
}

// The buffer as a NUL-terminated text; NULL when it cannot be terminated.
const char *terminated(pu_uchar_array *b) {
    // The test for zero comes first because used - 1 would wrap round on an empty buffer. "ab"
    // with used 2 grows to 3 bytes, "ab" already ending in NUL stays as it is, and an empty buffer
    // becomes the empty text.
    if (b->used == 0 || static_cast<const char *>(b->data)[b->used - 1] != '\0') {
        if (!pu_uchar_array_cat0(b)) return nullptr;
    }
    return pu_uchar_array_str(b);
}

void write_fault(job *j, const char *code) {
    pupnp_dvc_context_set_persistent_connection(j->context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    // An untouched or empty description, or one that cannot be terminated, is passed on as null
    // instead of failing the fault itself.
    const char *text = j->description.used > 0 ? terminated(&j->description) : nullptr;
    const char *description = text != nullptr && text[0] != '\0' ? text : nullptr;
    // answer() may have failed while building the response, so whatever it left in the body is
    // dropped before the fault is built in the same buffers.
    pu_str_array_truncate(&j->headers);
    pu_array_truncate(&j->body);
    pupnp_dvc_service_write_soap_fault(j->context, code, description, &j->headers, &j->body);
}

void write_body(job *j) {
    // Content-Length is taken from body.used, so the body has to be complete before this function
    // runs. A failure is only logged; no fault is tried after a response that may already be
    // partly written.
    pu_str_array_truncate(&j->headers);
    if (!pupnp_dvc_service_set_common_soap_response_header(j->context, &j->headers) ||
        !pu_http_header_set_uint32(&j->headers, "Content-Length", j->body.used, true) ||
        !pupnp_dvc_service_write_response(j->context, "200", nullptr, &j->headers, j->body.data,
                                          j->body.used)) {
        pu_log_wv(kTag, "the answer of %s could not be written", action_name(j->action));
    }
}

// Parses, calls the handler and builds the body; NULL on success, else the UPnP code.
const char *answer(job *j) {
    const char *body = reinterpret_cast<const char *>(j->control->body);
    const size_t length = j->control->body_length;
    // Each handler gets the address of this pointer and may leave it null.
    const char *error = nullptr;
    const char *const invalid_args = pupnp_soap_error_code_invalid_args();
    const char *const no_memory = pupnp_soap_error_code_out_of_memory();
    // Captures error by reference, so it sees the value set by the handler that has just failed.
    // When the handler named no code, the general "action failed" code is used.
    auto failed = [&error]() {
        return error != nullptr ? error : pupnp_soap_error_code_action_failed();
    };
    pupnp_dvc_service_instance *c = j->h.component;
    pu_uchar_array *out = &j->result;
    // Each case runs in the same order: parse the arguments, call the handler, terminate its
    // result, build the response. Invalid arguments return before the handler is called, so a
    // malformed request has no effect on the component.
    switch (j->action) {
        case destinations: {
            if (!phdrl_cds_parse_x_hd_lnk_get_record_destinations(body, length, &j->args)) {
                return invalid_args;
            }
            // The cast must name the signature belonging to this case. The compiler cannot check
            // it, because the table holds all the handlers under one type.
            if (!reinterpret_cast<hdrl_stub_get_record_destinations_handler>(j->h.function)(
                    c, out, &error, &j->description)) {
                return failed();
            }
            // A handler that succeeds without writing anything yields an empty text, not an error;
            // only a buffer that cannot be terminated counts as out of memory.
            const char *list = terminated(out);
            return list != nullptr && phdrl_cds_make_x_hd_lnk_get_record_destinations_response(
                                          &j->body, j->version, list)
                       ? nullptr
                       : no_memory;
        }
        case info: {
            const char *id = nullptr;
            if (!phdrl_cds_parse_x_hd_lnk_get_record_destination_info(body, length, &j->args,
                                                                      &id)) {
                return invalid_args;
            }
            if (!reinterpret_cast<hdrl_stub_get_record_destination_info_handler>(j->h.function)(
                    c, id, out, &error, &j->description)) {
                return failed();
            }
            const char *text = terminated(out);
            return text != nullptr && phdrl_cds_make_x_hd_lnk_get_record_destination_info_response(
                                          &j->body, j->version, text)
                       ? nullptr
                       : no_memory;
        }
        case container: {
            const char *id = nullptr, *elements = nullptr;
            if (!phdrl_cds_parse_x_hd_lnk_get_record_container_id(body, length, &j->args, &id,
                                                                  &elements)) {
                return invalid_args;
            }
            if (!reinterpret_cast<hdrl_stub_get_record_container_id_handler>(j->h.function)(
                    c, id, elements, out, &error, &j->description)) {
                return failed();
            }
            const char *text = terminated(out);
            return text != nullptr && phdrl_cds_make_x_hd_lnk_get_record_container_id_response(
                                          &j->body, j->version, text)
                       ? nullptr
                       : no_memory;
        }
        // The only action without a result buffer: the response carries no value, so success
        // depends on the handler and on building the fixed body. A body that cannot be built is
        // reported as an error although the handler has already succeeded.
        case set_default: {
            const char *device = nullptr;
            if (!phdrl_parse_x_set_default_upload_device(body, length, &j->args, &device)) {
                return invalid_args;
            }
            if (!reinterpret_cast<hdrl_stub_set_default_upload_device_handler>(j->h.function)(
                    c, device, &error, &j->description)) {
                return failed();
            }
            return phdrl_make_x_set_default_upload_device_response(&j->body) ? nullptr : no_memory;
        }
        // Reached for get_default only, since stub_action queues no job whose action is
        // kActionCount.
        default: {
            if (!phdrl_parse_x_get_default_upload_device(body, length, &j->args)) {
                return invalid_args;
            }
            if (!reinterpret_cast<hdrl_stub_get_default_upload_device_handler>(j->h.function)(
                    c, out, &error, &j->description)) {
                return failed();
            }
            const char *device = terminated(out);
            return device != nullptr &&
                           phdrl_make_x_get_default_upload_device_response(&j->body, device)
                       ? nullptr
                       : no_memory;
        }
    }
}

// On the worker.
void run_job(void *argument) {
    job *j = static_cast<job *>(argument);
    // The returned code decides between the two writers, so exactly one of them runs for each job.
    const char *error = answer(j);
    if (error != nullptr) {
        write_fault(j, error);
    } else {
        write_body(j);
    }
}

void release_job(void *argument) {
    // Handed to the queue together with the job, which the queue owns once submit has accepted it.
    delete static_cast<job *>(argument);
}

// Whether the request comes from the box itself, by the ContentDirectory's own test.
bool from_box(pupnp_dvc_service_instance *instance,
              const pupnp_dvc_service_upnp_control_request *control) {
    // Only the peer address and the headers are filled in; the remaining fields stay zero.
    cds_request request{};
    request.remote = control->remote;
    request.headers = control->headers;
    pu_netif_array interfaces;
    pu_netif_array_init(&interfaces);
    // If the instance, its handle or the interface list is missing, the answer is false, so a peer
    // that cannot be checked counts as remote.
    const bool listed = instance != nullptr && instance->handle != nullptr &&
                        pupnp_get_netif_array(instance->handle, &interfaces);
    const bool box = listed && cds_is_local_request(&request, &interfaces);
    pu_array_free(&interfaces);
    return box;
}

pu_bool stub_action(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                    pupnp_dvc_service_upnp_control_request *control) {
    // The count is read before the handlers and the queue are touched, which are only set up once
    // it is non-zero.
    if (g_stub.starts == 0 || context == nullptr || control == nullptr) return false;
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    if (pmsd_soap_service_refuse_conditions(context, control->headers)) return false;
    uint32_t version = 0;
    // Checked before the action name, so a request with an unknown action and no usable SOAPACTION
    // gets 412 and not 401.
    if (!pmsd_soap_service_soapaction_version(control->headers, &version)) {
        pu_log_wv(kTag, "%s without a SOAPACTION naming a service type is refused",
                  control->action_name != nullptr ? control->action_name : "an action");
        return pmsd_soap_service_write_http_error(context, "412");
    }
    const size_t action = find_action(control->action_name);
    // Index kActionCount would read past the table, so an unknown name gets an empty handler and
    // falls into the same refusal as an action nobody answers.
    const handler h = action < kActionCount ? g_stub.handlers[action] : handler{};
    if (h.function == nullptr) {
        pu_log_wv(kTag, "action %s is not answered by this service",
                  control->action_name != nullptr ? control->action_name : "");
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
    }
    // Only the action that changes the server is limited to the box. Other peers get the code of
    // an unknown action, and the check runs before any job is made.
    if (action == set_default && !from_box(instance, control)) {
        pu_log_wv(kTag, "%s from a peer that is not the box itself is refused",
                  action_name(action));
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
    }
    job *j = new (std::nothrow) job;
    if (j == nullptr) {
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_out_of_memory());
    }
    j->context = context;
    j->control = control;
    j->action = action;
    // Keeps the conversion to int in range: version 3 stays 3, while 1000 or 4000000000 becomes 0.
    j->version = static_cast<int>(version < 1000 ? version : 0);
    j->h = h;
    pu_bool full = false;
    // After an accepted submit the job belongs to the queue and may already have run and been
    // deleted, so nothing below may touch j on that path.
    if (stub_action_queue_submit(g_stub.queue, context, j, run_job, release_job, &full)) {
        return true;
    }
    // A refused submit leaves the job with the caller.
    delete j;
    // A full queue is a passing state and gives 503; a refusal for another reason, such as a queue
    // closed by the last stop, gives 500.
    if (full) {
        pu_log_wv(kTag, "%s refused: %u actions wait already", action_name(action),
                  HDRL_STUB_MAX_WAITING);
        return pmsd_soap_service_write_http_error(context, "503");
    }
    return pmsd_soap_service_write_http_error(context, "500");
}

pu_bool stub_query(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                   pupnp_dvc_service_upnp_control_request *control) {
    if (g_stub.starts == 0 || context == nullptr || control == nullptr) return false;
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    if (pmsd_soap_service_refuse_conditions(context, control->headers)) return false;
    // No state variable is offered, as is_variable_supported also says, so every query that gets
    // this far is answered with invalid arguments.
    return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_args());
}

pu_bool stub_init(pupnp_dvc_service_instance *instance) {
    // Only the first of several initialisations resets the shared state; later ones just count, so
    // they cannot disturb a stub already in use.
    if (g_stub.inits == 0) {
        g_stub.starts = 0;
        g_stub.handle = instance != nullptr ? instance->handle : nullptr;
        for (handler &h : g_stub.handlers) h = handler{};
        stub_action_queue_free(g_stub.queue);
        g_stub.queue = nullptr;
    }
    ++g_stub.inits;
    return true;
}

// The queue goes with the last free, once the task thread that submits to it has stopped.
void stub_free(pupnp_dvc_service_instance *) {
    // The zero test keeps an unmatched free from wrapping the unsigned count. After two
    // initialisations the first free takes it from 2 to 1 and returns, and the second reaches 0
    // and releases the queue.
    if (g_stub.inits == 0 || --g_stub.inits > 0) return;
    stub_action_queue_free(g_stub.queue);
    g_stub.queue = nullptr;
}

// The handler of each action name from the component that answers it.
bool resolve_handlers(pupnp_dvc_service_instance *instance) {
    pu_array *services = pupnp_dvc_get_service_array(instance->handle);
    if (services == nullptr || instance->service == nullptr) return false;
    // The stub looks up its own registration by service id and device UDN; an index at or beyond
    // the array's count means not found.
    const uint32_t i =
        pupnp_dvc_service_array_find(services, instance->service->service_id,
                                     instance->device != nullptr ? instance->device->udn : nullptr);
    if (i >= pu_array_count(services)) {
        pu_log_ev(kTag, "the stub's own service %s is not registered",
                  instance->service->service_id);
        return false;
    }
    auto *service = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        service->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    if (get == nullptr) return false;
    // Each name is asked for separately, so different components may answer different actions.
    for (size_t n = 0; n < kActionCount; ++n) {
        pupnp_query_interface qi = nullptr;
        pupnp_dvc_service_instance *component = nullptr;
        handler h;
        if (get(&service->instance, action_name(n), &qi, &component)) {
            h.function = pupnp_query_interface_get(qi, action_name(n));
            // The component is kept only along with a function, so the two are set together or
            // both null.
            h.component = h.function != nullptr ? component : nullptr;
        }
        // A missing handler does not fail the start: the others still work, and this action is
        // refused when it is called.
        if (h.function == nullptr) pu_log_wv(kTag, "no handler answers %s", action_name(n));
        g_stub.handlers[n] = h;
    }
    return true;
}

pu_bool stub_start(pupnp_dvc_service_instance *instance) {
    // Only a start from zero resolves handlers and makes a queue, and one after a full stop does
    // so again. If either step fails the count stays 0 and stub_action keeps turning requests
    // away.
    if (g_stub.starts == 0) {
        if (instance == nullptr || !resolve_handlers(instance)) return false;
        // The last stop closes the queue without freeing it, so the one from an earlier run may
        // still be here.
        stub_action_queue_free(g_stub.queue);
        g_stub.queue = stub_action_queue_create(kTag, HDRL_STUB_MAX_WAITING);
        if (g_stub.queue == nullptr) return false;
    }
    ++g_stub.starts;
    return true;
}

// The last stop answers the actions still waiting and stops the worker; the queue refuses
// what the task thread submits after that.
pu_bool stub_stop(pupnp_dvc_service_instance *) {
    // The count drops to 0 before the queue closes: new requests end at the count check, and one
    // already past it meets a closed queue. The queue is not freed here because such a request may
    // still be using the pointer.
    if (g_stub.starts == 0 || --g_stub.starts > 0) return true;
    stub_action_queue_close(g_stub.queue);
    return true;
}

const char *stub_name() {
    return "hdrl_stub";
}

pu_bool is_action_supported(pupnp_dvc_service_instance *, const char *action,
                            pupnp_dvc_service_upnp_control_request *) {
    // Tells only whether the name is known. An action whose handler was not found still counts as
    // supported here and is refused in stub_action.
    return find_action(action) < kActionCount;
}

pu_bool is_variable_supported(pupnp_dvc_service_instance *, const char *) {
    return false;
}

}  // namespace

pupnp_function hdrl_stub(const char *name) {
    struct entry {
        // The names come from functions, so the table holds the function and each lookup calls it.
        const char *(*name)(void);
        pupnp_function function;
    };
    // The signatures are erased by fn, so the caller must cast each function back to the type that
    // belongs to the name it asked for.
    static const entry kTable[] = {
        {pupnp_dvc_service_component_interface_name_init, fn(stub_init)},
        {pupnp_dvc_service_component_interface_name_free, fn(stub_free)},
        {pupnp_dvc_service_component_interface_name_start, fn(stub_start)},
        {pupnp_dvc_service_component_interface_name_stop, fn(stub_stop)},
        {pupnp_dvc_service_component_stub_interface_name_upnp_action, fn(stub_action)},
        {pupnp_dvc_service_component_stub_interface_name_upnp_query, fn(stub_query)},
        {pupnp_dvc_service_component_stub_interface_name_upnp_is_action_supported,
         fn(is_action_supported)},
        {pupnp_dvc_service_component_stub_interface_name_upnp_is_state_variable_supported,
         fn(is_variable_supported)},
        {pupnp_dvc_service_component_interface_name_get_component_name, fn(stub_name)},
    };
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        if (strcmp(name, e.name()) == 0) return e.function;
    }
    // An interface name outside the table gives null, so callers must test the result before
    // calling it.
    return nullptr;
}

pupnp_query_interface hdrl_stub_get_query_interface(void) {
    return hdrl_stub;
}
