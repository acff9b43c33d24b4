// The X_MediaTransportManager service. The counters are read and written only under the
// service's lock, and one status reads all three together. A counter may go below zero when a
// caller reports more ends than starts; the status only asks whether it is zero.
#include "server/pmtm_service.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "server/pmtm_action.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"

namespace {

// Answers a UPnP control action with a bit mask that tells which of three kinds of activity are
// running. The host obtains the entry points by name through query_interface, and init must
// succeed first, because actions and notifications both reach the counters through the state held
// in private_data. Notifications move one counter up or down; the status action turns the counters
// into the mask. Control requests pass a header check before their body is parsed.
constexpr const char *kTag = "pmtm_service";

struct state {
    pu_mutex lock;
    int32_t running[3];  // kinds 1 to 3
};

// Null for a missing instance and after service_free has run; callers must test the result before
// touching the lock.
state *state_of(pupnp_dvc_service_instance *instance) {
    return instance != nullptr ? static_cast<state *>(instance->private_data) : nullptr;
}

// Erases the signature so that differing functions fit one table; whoever fetches an entry must
// cast it back to its exact type before calling, as the compiler no longer checks this.
template <typename F>
pupnp_function fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

pu_bool service_init(pupnp_dvc_service_instance *instance) {
    auto *s = static_cast<state *>(calloc(1, sizeof(state)));
    if (s == nullptr) return false;
    if (!pu_mutex_create(&s->lock)) {
        free(s);
        return false;
    }
    // Stored only once the lock exists, so a failed init leaves private_data untouched and has
    // already released its memory.
    instance->private_data = s;
    return true;
}

void service_free(pupnp_dvc_service_instance *instance) {
    state *s = state_of(instance);
    if (s == nullptr) return;
    pu_mutex_free(&s->lock);
    free(s);
    instance->private_data = nullptr;
}

pu_bool service_step(pupnp_dvc_service_instance *) {
    return true;
}

pu_bool refuse_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                            pupnp_dvc_service_upnp_accept_subscription_request *) {
    return false;
}

// Every answer closes the connection.
pu_bool write_http_error(pupnp_dvc_context *context, const char *status) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    pupnp_dvc_service_write_error_response2(context, status, nullptr);
    return false;
}

// Always returns false, so a handler can send the fault and leave in one statement.
pu_bool write_fault(pupnp_dvc_context *context, const char *code) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    pupnp_dvc_service_write_soap_fault(context, code, nullptr, &headers, &body);
    pu_array_free(&body);
    pu_str_array_free(&headers);
    return false;
}

// The conditional and ranged requests that a control URL never serves; false when answered.
bool check_headers(pupnp_dvc_context *context, const pu_str_array *headers) {
    // Only the presence of a header counts, not its value. These three go before Range, so a
    // request with both If-Match and Range gets the precondition failure.
    for (const char *name : {"If-Match", "If-None-Match", "If-Unmodified-Since"}) {
        if (pu_http_header_get_value2(headers, name) != nullptr) {
            write_http_error(context, pu_http_status_precondition_failed());
            return false;
        }
    }
    if (pu_http_header_get_value2(headers, "Range") != nullptr) {
        write_http_error(context, pu_http_status_not_acceptable());
        return false;
    }
    return true;
}

// Builds the mask in a local while the lock is held and writes *status only on success. Counters
// of 2, 0 and 1 give STREAMING and DTCP_MOVE; a counter of -1 also sets its bit.
bool read_status(state *s, int16_t *status) {
    if (!pu_mutex_lock(&s->lock)) return false;
    int16_t mask = 0;
    if (s->running[0] != 0) mask |= PMTM_STATUS_STREAMING;
    if (s->running[1] != 0) mask |= PMTM_STATUS_UPLOAD;
    if (s->running[2] != 0) mask |= PMTM_STATUS_DTCP_MOVE;
    pu_mutex_unlock(&s->lock);
    *status = mask;
    return true;
}

pu_bool service_action(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                       pupnp_dvc_service_upnp_control_request *request) {
    if (!check_headers(context, request->headers)) return false;
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    if (request->action_name == nullptr ||
        strcmp(request->action_name, pmtm_action_name_get_status()) != 0) {
        return write_fault(context, pupnp_soap_error_code_invalid_action());
    }
    pu_param params;
    pu_str_array_init(&params);
    // The parsed parameters are not used afterwards; the call serves to reject a malformed body.
    // Freeing them before the result is tested covers both outcomes with one line.
    const bool parsed = pmtm_parse_get_status(reinterpret_cast<const char *>(request->body),
                                              request->body_length, &params);
    pu_str_array_free(&params);
    if (!parsed) return write_fault(context, pupnp_soap_error_code_invalid_args());
    state *s = state_of(instance);
    int16_t status = 0;
    if (s == nullptr || !read_status(s, &status)) {
        return write_fault(context, pupnp_soap_error_code_action_failed());
    }
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_bool ok = pmtm_make_get_status_response(&body, 1, status);
    if (!ok) {
        write_fault(context, pupnp_soap_error_code_out_of_memory());
    } else {
        // The chain stops at the first failure, so the response write is not attempted unless both
        // header steps worked. Content-Length comes from body.used, the same count that is passed
        // on with the bytes.
        ok = pupnp_dvc_service_set_common_soap_response_header(context, &headers) &&
             pu_http_header_set_uint32(&headers, "Content-Length", body.used, true) &&
             pupnp_dvc_service_write_response(context, pu_http_status_ok(), nullptr, &headers,
                                              body.data, body.used);
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    }
    pu_str_array_free(&headers);
    pu_array_free(&body);
    return ok;
}

// No state variable of the service can be queried.
pu_bool service_query(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                      pupnp_dvc_service_upnp_control_request *request) {
    if (!check_headers(context, request->headers)) return false;
    pu_param params;
    pu_str_array_init(&params);
    const bool parsed = pu_soap_envelope_parse_request(
        &params, reinterpret_cast<const char *>(request->body), request->body_length);
    pu_str_array_free(&params);
    // An envelope that fails to parse gets a plain HTTP error, while a well-formed one gets a SOAP
    // fault; false is returned both ways.
    if (!parsed) return write_http_error(context, pu_http_status_bad_request());
    return write_fault(context, pupnp_soap_error_code_invalid_args());
}

pupnp_function query_interface(const char *name) {
    struct entry {
        const char *(*name)(void);
        pupnp_function function;
    };
    // Holds name functions rather than strings, so a look-up calls them in turn until one matches;
    // an unknown name gives null.
    static const entry kTable[] = {
        {pupnp_dvc_service_interface_name_init, fn(service_init)},
        {pupnp_dvc_service_interface_name_free, fn(service_free)},
        {pupnp_dvc_service_interface_name_start, fn(service_step)},
        {pupnp_dvc_service_interface_name_stop, fn(service_step)},
        {pupnp_dvc_service_interface_name_upnp_action, fn(service_action)},
        {pupnp_dvc_service_interface_name_upnp_query, fn(service_query)},
        {pmtm_service_interface_name_notify_status, fn(pmtm_service_notify_status)},
        {pupnp_dvc_service_interface_name_upnp_accept_subscription, fn(refuse_subscription)},
    };
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        if (strcmp(name, e.name()) == 0) return e.function;
    }
    return nullptr;
}

}  // namespace

pupnp_query_interface pmtm_service_get_query_interface(void) {
    return query_interface;
}

const char *pmtm_service_interface_name_notify_status(void) {
    return "pmtm_service_notify_status";
}

pu_bool pmtm_service_notify_status(pupnp_dvc_service_instance *service, int kind, pu_bool started) {
    state *s = state_of(service);
    // The range check must come before the index is formed: kinds 1 to 3 map to slots 0 to 2, and
    // another value would write outside the array.
    if (s == nullptr || kind < PMTM_KIND_STREAMING || kind > PMTM_KIND_DTCP_MOVE) return false;
    if (!pu_mutex_lock(&s->lock)) {
        pu_log_ev(kTag, "notify_status: the lock cannot be taken");
        return false;
    }
    // Two starts and one end leave 1, so the status bit stays set until the last activity ends.
    s->running[kind - 1] += started ? 1 : -1;
    pu_mutex_unlock(&s->lock);
    return true;
}
