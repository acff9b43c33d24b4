// Answers shared by the media server's small SOAP services (see pmsd_soap_service.h).
#include "server/services/pmsd_soap_service.h"

#include <string.h>

#include <initializer_list>

#include "upnp/pupnp_soap.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/pu_param.h"

// Gives the small SOAP services one way to refuse, fault or answer a control request and to
// resolve an interface name. The two error writers return false so that a handler can return their
// result directly, while the condition check returns true once it has answered, after which its
// caller must write nothing more. Header lists and buffers made here belong to the function that
// made them and are freed before it returns.
pupnp_function pmsd_soap_service_find_interface(const pmsd_soap_service_interface *table,
                                                size_t count, const char *name) {
    if (table == nullptr || name == nullptr) return nullptr;
    // Names are compared by content and the first matching row wins, so a second row with the same
    // name would not be reached.
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(name, table[i].name()) == 0) return table[i].function;
    }
    return nullptr;
}

pu_bool pmsd_soap_service_write_http_error(pupnp_dvc_context *context, const char *status) {
    // The persistence is chosen before the response is written, so that it is in place when the
    // stack sends the answer.
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    pupnp_dvc_service_write_error_response2(context, status, nullptr);
    return false;
}

pu_bool pmsd_soap_service_write_fault(pupnp_dvc_context *context, const char *code) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    pupnp_dvc_service_write_soap_fault(context, code, PUPNP_SOAP_DEFAULT_ERROR_DESCRIPTION,
                                       &headers, &body);
    pu_array_free(&body);
    pu_str_array_free(&headers);
    return false;
}

pu_bool pmsd_soap_service_write_response(pupnp_dvc_context *context, const pu_uchar_array *body) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    // The chain stops at the first failure, so nothing is written unless both header steps worked.
    // The announced length and the bytes sent both come from body->used and therefore agree.
    const bool ok =
        pupnp_dvc_service_set_common_soap_response_header(context, &headers) &&
        pu_http_header_set_uint32(&headers, pu_http_header_content_length(), body->used, true) &&
        pupnp_dvc_service_write_response(context, pu_http_status_ok(), nullptr, &headers,
                                         body->data, body->used);
    pu_str_array_free(&headers);
    return ok;
}

pu_bool pmsd_soap_service_refuse_conditions(pupnp_dvc_context *context,
                                            const pu_str_array *headers) {
    // A header counts as present when its index is below n. Without a header list n is 0, no index
    // can be below it, and the request passes.
    const uint32_t n = headers == nullptr ? 0 : pu_array_count(&headers->list);
    for (const char *name : {pu_http_header_if_match(), pu_http_header_if_none_match(),
                             pu_http_header_if_unmodified_since()}) {
        if (pu_http_header_find(headers, name) < n) {
            pmsd_soap_service_write_http_error(context, pu_http_status_precondition_failed());
            return true;
        }
    }
    // Tested after the preconditions, so a request with both If-Match and Range is answered with
    // 412.
    if (pu_http_header_find(headers, pu_http_header_range()) < n) {
        pmsd_soap_service_write_http_error(context, pu_http_status_not_acceptable());
        return true;
    }
    return false;
}

pu_bool pmsd_soap_service_soapaction_version(const pu_str_array *headers, uint32_t *version) {
    const char *value = pu_http_header_get_value2(headers, pu_http_header_soapaction());
    pu_soapaction action;
    pu_soapaction_init(&action);
    // The test for ':' guarantees that strrchr below finds one; without it the + 1 would be
    // applied to a null pointer.
    const bool ok = value != nullptr && pu_soapaction_parse(&action, value) &&
                    action.service_type != nullptr && strchr(action.service_type, ':') != nullptr;
    if (ok) {
        uint32_t v = 0;
        // Stops at the first character that is no digit, so a type ending in ":12a" gives 12. The
        // bound on v keeps the result at 999999 or less, far from overflow.
        for (const char *p = strrchr(action.service_type, ':') + 1;
             *p >= '0' && *p <= '9' && v < 100000; ++p) {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
        }
        *version = v;
    }
    pu_soapaction_free(&action);
    return ok;
}

pu_bool pmsd_soap_service_refuse_query(pupnp_dvc_context *context,
                                       const pupnp_dvc_service_upnp_control_request *request) {
    pu_param args;
    pu_str_array_init(&args);
    const bool parsed = pu_soap_envelope_parse_request(
        &args, reinterpret_cast<const char *>(request->body), request->body_length);
    // The arguments are not used; parsing only decides between the 400 and the fault.
    pu_str_array_free(&args);
    if (!parsed) return pmsd_soap_service_write_http_error(context, pu_http_status_bad_request());
    return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_args());
}
