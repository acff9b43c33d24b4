// Fuzzes the control point's SCPD and SOAP fault readers with outside text. The first byte
// chooses the reader; the rest is the document. Results are checked for what callers rely on:
// every state variable read has a name and a data type, its string flag matches the type, its
// allowed values are there as counted, and a fault read gives both texts from its list.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "upnp/pupnp_scpd.h"
#include "upnp/pupnp_soap_fault.h"
#include "util/pu_str_array.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        fuzz_scpd(text);
    else
        fuzz_fault(text);
    return 0;
}
