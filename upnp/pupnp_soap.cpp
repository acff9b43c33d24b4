// UPnP SOAP utilities (see the header). Everything is appended to caller buffers; the sticky
// failed flag of the arrays is checked once at the end of each message.
#include "upnp/pupnp_soap.h"

#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"

namespace {

bool cats(pu_uchar_array *buffer, const char *text) {
    return pu_uchar_array_cats(buffer, text);
}

}  // namespace

// The result is judged by the array's failed flag alone, so a single append that failed anywhere
// in the sequence makes the whole call return false. The buffer may then hold a partial envelope
// and must not be sent.
pu_bool pupnp_soap_make_error_response(pu_uchar_array *buffer, const char *code,
                                       const char *description) {
    if (buffer == nullptr || code == nullptr) return false;
    // Has to come before the first append, because the description is handed to the XML writer
    // unchecked further down.
    if (description == nullptr) description = PUPNP_SOAP_DEFAULT_ERROR_DESCRIPTION;
    pu_soap_envelope_start(buffer);
    cats(buffer, "<s:Fault>\r\n");
    cats(buffer, "<faultcode>s:Client</faultcode>\r\n");
    cats(buffer, "<faultstring>UPnPError</faultstring>\r\n");
    cats(buffer, "<detail>\r\n");
    cats(buffer, "<UPnPError xmlns=\"" PUPNP_SOAP_NS_CONTROL "\">\r\n");
    pu_xml_element_cat(buffer, "errorCode", code);
    pu_xml_element_cat(buffer, "errorDescription", description);
    cats(buffer, "</UPnPError>\r\n");
    cats(buffer, "</detail>\r\n");
    cats(buffer, "</s:Fault>\r\n");
    pu_soap_envelope_end(buffer);
    return !buffer->failed;
}

// The codes are texts, not numbers, because pupnp_soap_make_error_response takes them as element
// content. The getters return string literals, which live as long as the program, so a caller has
// nothing to free.
const char *pupnp_soap_error_code_invalid_action(void) {
    return "401";
}
const char *pupnp_soap_error_code_invalid_args(void) {
    return "402";
}
const char *pupnp_soap_error_code_invalid_var(void) {
    return "404";
}
const char *pupnp_soap_error_code_action_failed(void) {
    return "501";
}
const char *pupnp_soap_error_code_argument_value_invalid(void) {
    return "600";
}
const char *pupnp_soap_error_code_argument_value_out_of_range(void) {
    return "601";
}
const char *pupnp_soap_error_code_optional_action_not_implemented(void) {
    return "602";
}
const char *pupnp_soap_error_code_out_of_memory(void) {
    return "603";
}
const char *pupnp_soap_error_code_human_intervention_required(void) {
    return "604";
}
const char *pupnp_soap_error_code_string_argument_too_long(void) {
    return "605";
}
const char *pupnp_soap_error_code_action_not_authorized(void) {
    return "606";
}
const char *pupnp_soap_error_code_signature_failure(void) {
    return "607";
}
const char *pupnp_soap_error_code_signature_missing(void) {
    return "608";
}
const char *pupnp_soap_error_code_not_encrypted(void) {
    return "609";
}
const char *pupnp_soap_error_code_invalid_sequence(void) {
    return "610";
}
const char *pupnp_soap_error_code_invalid_control_url(void) {
    return "611";
}
const char *pupnp_soap_error_code_no_such_session(void) {
    return "612";
}

pu_bool pupnp_soap_header_set_content_type(pu_str_array *headers) {
    return pu_http_header_set_content_type_xml(headers, true);
}

// Builds the value in a temporary array and then adds it as one header line. With service type
// urn:schemas-upnp-org:service:AVTransport:1 and action Play the value is
// "urn:schemas-upnp-org:service:AVTransport:1#Play", quotes included.
pu_bool pupnp_soap_header_set_soapaction(pu_str_array *headers, const char *service_type,
                                         const char *action) {
    if (headers == nullptr || service_type == nullptr || action == nullptr) return false;
    const char *name = pu_http_header_soapaction();
    size_t line = pu_str_len(name) + pu_str_len(pu_http_header_colon_sp()) +
                  pu_str_len(service_type) + pu_str_len(action) + 4;
    // Tested before the list is touched, so a refusal for length leaves earlier SOAPACTION lines
    // in place. Failures further down return false with those lines already removed.
    if (line > PUPNP_SOAP_SOAPACTION_LINE_MAX) return false;
    // The find call yields the list's count when the name is absent, so the loop ends once no line
    // of that name remains, however many there were.
    while (pu_http_header_find(headers, name) < pu_array_count(&headers->list)) {
        pu_http_header_remove(headers, name);
    }
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    cats(&value, "\"");
    cats(&value, service_type);
    cats(&value, "#");
    cats(&value, action);
    cats(&value, "\"");
    // The terminator must be in place before the bytes are read as a string; the short circuit
    // keeps an unterminated value from reaching the header list.
    bool ok = pu_uchar_array_cat0(&value) &&
              pu_http_header_set_str(headers, name, pu_uchar_array_str(&value), false);
    pu_array_free(&value);
    return ok;
}

pu_bool pupnp_soap_header_set_user_agent(pu_str_array *headers, const char *text) {
    return pu_http_header_set_str(headers, pu_http_header_user_agent(), text, true);
}

const char *pupnp_soap_soapaction_fragment_query_state_variable(void) {
    return PUPNP_SOAP_QUERY_STATE_VARIABLE;
}

// The order of the calls gives the nesting: the variable name has to be added while the action
// element is open, and that element is closed under the same name it was opened with.
pu_bool pupnp_soap_make_query_request(pu_uchar_array *buffer, const char *variable_name) {
    if (buffer == nullptr || variable_name == nullptr) return false;
    pu_soap_envelope_start(buffer);
    pu_soap_envelope_request_start(buffer, PUPNP_SOAP_NS_CONTROL, PUPNP_SOAP_QUERY_STATE_VARIABLE);
    pu_xml_element_cat(buffer, "u:" PUPNP_SOAP_QUERY_VAR_NAME, variable_name);
    pu_soap_envelope_request_end(buffer, PUPNP_SOAP_QUERY_STATE_VARIABLE);
    pu_soap_envelope_end(buffer);
    return !buffer->failed;
}

// On success the value points into arguments, so it stays usable until that list is changed or
// freed. On failure *value is left as it was, so callers must test the result before they read it.
pu_bool pupnp_soap_parse_query_response(const char *body, size_t length, pu_param *arguments,
                                        const char **value) {
    if (body == nullptr || arguments == nullptr || value == nullptr) return false;
    if (!pu_soap_envelope_parse_response(arguments, body, length)) return false;
    const char *result = pu_soap_param_array_get_value(arguments, PUPNP_SOAP_QUERY_RETURN);
    if (result == nullptr) return false;
    *value = result;
    return true;
}

const char *pupnp_boolean_fmt(pu_bool flag) {
    return flag ? "1" : "0";
}
