// Fuzzes the control point's SCPD, SOAP fault and QueryStateVariable answer readers with
// outside text. The first byte chooses the reader; the rest is the document. Results are
// checked for what callers rely on: every state variable read has a name and a data type, its
// string flag matches the type, its allowed values are there as counted, a fault read gives
// both texts from its list, and a variable's value read from an answer is what an answer
// written with it gives back. The control point's own requests and faults made from outside
// texts read back as what they were made from.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "upnp/pupnp_scpd.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_soap_fault.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/pu_str_array.h"
#include "util/pu_xml.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void fuzz_scpd(const std::string &text) {
    pupnp_scpd scpd;
    pupnp_scpd_init(&scpd);
    bool ok = pupnp_scpd_parse(&scpd, text.data(), text.size());
    const uint32_t count = pu_array_count(&scpd.state_variables);
    const auto *v = static_cast<const pupnp_scpd_state_variable *>(scpd.state_variables.data);
    for (uint32_t i = 0; i < count; ++i) {
        check(v[i].name != nullptr && v[i].data_type != nullptr && v[i].block != nullptr);
        check((v[i].is_string != 0) == (strcmp(v[i].data_type, "string") == 0));
        if (v[i].is_string) {
            for (uint32_t j = 0; j < v[i].allowed.count; ++j)
                check(v[i].allowed.values[j] != nullptr);
        }
        check(pupnp_scpd_state_variable_array_find_name(&scpd.state_variables, v[i].name) <= i);
    }
    if (ok) check(count > 0 && pu_array_count(&scpd.action_names.list) > 0);
    if (count > 0) check(pupnp_scpd_state_variable_array_remove_object(&scpd.state_variables, 0));
    pupnp_scpd_free(&scpd);
}

void fuzz_fault(const std::string &text) {
    pu_param list;
    pu_str_array_init(&list);
    const char *code = nullptr, *description = nullptr;
    if (pupnp_soap_parse_error_response(text.data(), text.size(), &list, &code, &description)) {
        check(code != nullptr && description != nullptr && pu_param_length(&list) >= 2);
        check(strcmp(code, pu_param_get_value_by_name(&list, "errorCode")) == 0);
    } else {
        check(code == nullptr && description == nullptr);
    }
    pu_str_array_free(&list);
}

void fuzz_query_response(const std::string &text) {
    pu_param list, again;
    pu_str_array_init(&list);
    pu_str_array_init(&again);
    const char *value = nullptr;
    if (pupnp_soap_parse_query_response(text.data(), text.size(), &list, &value)) {
        check(value != nullptr && pu_param_length(&list) >= 1);
        pu_uchar_array body;
        pu_uchar_array_init(&body);
        check(pu_soap_envelope_start(&body) &&
              pu_soap_envelope_response_start(&body, PUPNP_SOAP_NS_CONTROL,
                                              PUPNP_SOAP_QUERY_STATE_VARIABLE) &&
              pu_xml_element_cat(&body, PUPNP_SOAP_QUERY_RETURN, value) &&
              pu_soap_envelope_response_end(&body, PUPNP_SOAP_QUERY_STATE_VARIABLE) &&
              pu_soap_envelope_end(&body));
        const char *value2 = nullptr;
        check(pupnp_soap_parse_query_response(static_cast<const char *>(body.data), body.used,
                                              &again, &value2));
        check(value2 != nullptr && strcmp(value, value2) == 0);
        pu_array_free(&body);
    }
    pu_str_array_free(&again);
    pu_str_array_free(&list);
}

// Texts an XML element carries through unchanged: printable ASCII without blanks at either end
// (the readers trim them).
bool plain(const std::string &text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return text.empty() || (text.front() != ' ' && text.back() != ' ');
}

// Texts that may stand in an XML document once escaped: no control characters but blanks, and
// ASCII only (a byte above it may start an invalid UTF-8 sequence). Nothing escapes the others.
bool xml_text(const std::string &text) {
    for (char c : text) {
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c > 0x7e) return false;
    }
    return true;
}

bool has_line_break(const std::string &text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

// The control point's own messages made from outside texts: a fault with each error code, the
// SOAPACTION and User-Agent headers and a QueryStateVariable request read back as the device
// reads them. The first byte chooses the error code; the rest holds two texts split at a NUL.
void fuzz_control_messages(const std::string &input) {
    if (input.empty()) return;
    static const char *(*const codes[])(void) = {
        pupnp_soap_error_code_invalid_action,
        pupnp_soap_error_code_invalid_args,
        pupnp_soap_error_code_invalid_var,
        pupnp_soap_error_code_action_failed,
        pupnp_soap_error_code_argument_value_invalid,
        pupnp_soap_error_code_argument_value_out_of_range,
        pupnp_soap_error_code_optional_action_not_implemented,
        pupnp_soap_error_code_out_of_memory,
        pupnp_soap_error_code_human_intervention_required,
        pupnp_soap_error_code_string_argument_too_long,
        pupnp_soap_error_code_action_not_authorized,
        pupnp_soap_error_code_signature_failure,
        pupnp_soap_error_code_signature_missing,
        pupnp_soap_error_code_not_encrypted,
        pupnp_soap_error_code_invalid_sequence,
        pupnp_soap_error_code_invalid_control_url,
        pupnp_soap_error_code_no_such_session,
    };
    const char *code = codes[static_cast<uint8_t>(input[0]) % (sizeof codes / sizeof codes[0])]();
    check(strlen(code) == 3 && code[0] >= '4' && code[0] <= '6');
    const std::string rest = input.substr(1);
    const size_t nul = rest.find('\0');
    const std::string a = rest.substr(0, nul);
    const std::string b = nul == std::string::npos ? "" : rest.substr(nul + 1).c_str();

    pu_uchar_array body;
    pu_uchar_array_init(&body);
    pu_param list;
    pu_str_array_init(&list);
    check(pupnp_soap_make_error_response(&body, code, a.empty() ? nullptr : a.c_str()));
    const char *got_code = nullptr, *got_description = nullptr;
    const bool fault = pupnp_soap_parse_error_response(
        static_cast<const char *>(body.data), body.used, &list, &got_code, &got_description);
    if (xml_text(a)) check(fault);
    if (fault) check(strcmp(got_code, code) == 0);
    if (fault && plain(a)) {
        check(got_description == (a.empty() ? PUPNP_SOAP_DEFAULT_ERROR_DESCRIPTION : a));
    }
    pu_str_array_truncate(&list);

    check(pupnp_soap_make_query_request(&body, a.c_str()));
    const bool query =
        pu_soap_envelope_parse_request(&list, static_cast<const char *>(body.data), body.used);
    if (xml_text(a)) check(query);
    const char *name = pu_soap_param_array_get_value(&list, PUPNP_SOAP_QUERY_VAR_NAME);
    if (query) check(name != nullptr);
    if (query && plain(a)) check(name == a);
    pu_str_array_free(&list);
    pu_array_free(&body);

    pu_str_array headers;
    pu_str_array_init(&headers);
    check(pupnp_soap_header_set_content_type(&headers));
    const bool set = pupnp_soap_header_set_soapaction(&headers, a.c_str(), b.c_str());
    if (has_line_break(a) || has_line_break(b)) check(!set);
    if (set) {
        const char *value = pu_http_header_get_value2(&headers, pu_http_header_soapaction());
        check(value != nullptr);
        pu_soapaction action;
        pu_soapaction_init(&action);
        const bool quoted_once = a.find_first_of("\"#") == std::string::npos &&
                                 b.find('"') == std::string::npos && plain(a) && plain(b);
        if (quoted_once && !a.empty()) {
            check(pu_soapaction_parse(&action, value));
            check(action.service_type == a && action.action_name == b);
        }
        pu_soapaction_free(&action);
    } else if (!has_line_break(a) && !has_line_break(b)) {
        check(a.size() + b.size() > PUPNP_SOAP_SOAPACTION_LINE_MAX - 32);
    }
    const bool agent = pupnp_soap_header_set_user_agent(&headers, a.c_str());
    if (agent && plain(a) && !a.empty()) {
        check(pu_http_header_get_value2(&headers, pu_http_header_user_agent()) == a);
    }
    check(strcmp(pupnp_boolean_fmt(a.size() % 2 == 1), a.size() % 2 == 1 ? "1" : "0") == 0);
    check(strcmp(pupnp_soap_soapaction_fragment_query_state_variable(),
                 PUPNP_SOAP_QUERY_STATE_VARIABLE) == 0);
    pu_str_array_free(&headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            fuzz_scpd(text);
            break;
        case 1:
            fuzz_fault(text);
            break;
        case 2:
            fuzz_query_response(text);
            break;
        default:
            fuzz_control_messages(text);
            break;
    }
    return 0;
}
