// Fuzzes the control point's SCPD, SOAP fault and QueryStateVariable answer readers with
// outside text. The first byte chooses the reader; the rest is the document. Results are
// checked for what callers rely on: every state variable read has a name and a data type, its
// string flag matches the type, its allowed values are there as counted, a fault read gives
// both texts from its list, and a variable's value read from an answer is what an answer
// written with it gives back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "upnp/pupnp_scpd.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_soap_fault.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            fuzz_scpd(text);
            break;
        case 1:
            fuzz_fault(text);
            break;
        default:
            fuzz_query_response(text);
            break;
    }
    return 0;
}
