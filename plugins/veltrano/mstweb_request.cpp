// Form fields of controller requests (see the header).
#include "plugins/veltrano/mstweb_request.h"

#include <string.h>

#include <string>

#include "util/http/pu_uri.h"
#include "util/pu_log.h"
#include "util/pu_xml.h"

namespace {

// Turns raw form text into two parallel lists, where name i belongs to value i, and logs such
// lists with secret values masked. Parsing runs cheap checks first, then splits, then checks the
// decoded fields; what fails a check leaves both lists empty.
constexpr const char *kTag = "mstweb";
constexpr const char *kSecrets[] = {"mstweb_page_login_password", "password_1", "password_2",
                                    "current_password",           "session_id", "csrf_token"};

// Applied after decoding, so the limit counts decoded bytes; exactly 4096 still pass.
bool legal(const char *text) {
    return strlen(text) <= MSTWEB_REQUEST_VALUE_MAX && pu_xml_is_legal_value(text);
}

}  // namespace

mstweb_request_result mstweb_request_parse_query(const char *text, uint32_t length,
                                                 pu_str_array *names, pu_str_array *values) {
    // Cleared before the first return, so the early refusals leave no old fields either.
    pu_str_array_truncate(names);
    pu_str_array_truncate(values);
    if (length > MSTWEB_REQUEST_MAX) return MSTWEB_REQUEST_TOO_LARGE;
    if (length == 0) return MSTWEB_REQUEST_OK;
    std::string copy(text, length);
    // The parser gets a C string and would stop at a NUL, silently ignoring the rest.
    if (copy.find('\0') != std::string::npos) return MSTWEB_REQUEST_BAD;
    // Counted before splitting, so that a body of many tiny pairs is refused without work.
    uint32_t pairs = 1;
    for (char c : copy) {
        // 255 separators make 256 pairs and pass; one more is refused.
        if (c == '&' && ++pairs > MSTWEB_REQUEST_PAIRS_MAX) return MSTWEB_REQUEST_TOO_LARGE;
    }
    bool ok = pu_uri_parse_query(copy.c_str(), names, values) &&
              pu_array_count(&names->list) == pu_array_count(&values->list);
    for (uint32_t i = 0; ok && i < pu_array_count(&names->list); ++i) {
        ok = legal(pu_str_array_get_pos(names, i)) && legal(pu_str_array_get_pos(values, i));
    }
    if (ok) return MSTWEB_REQUEST_OK;
    // A refused form leaves no fields behind, also when the split stopped half-way.
    pu_str_array_truncate(names);
    pu_str_array_truncate(values);
    return MSTWEB_REQUEST_BAD;
}

pu_bool mstweb_request_is_secret(const char *name) {
    if (name == nullptr) return false;
    for (const char *s : kSecrets) {
        // The match is exact and case-sensitive, so a new secret field must be added to kSecrets
        // under its exact form name.
        if (strcmp(s, name) == 0) return true;
    }
    return false;
}

void mstweb_request_log_query(const pu_str_array *names, const pu_str_array *values) {
    const uint32_t n = pu_array_count(&names->list);
    for (uint32_t i = 0; i < n; ++i) {
        const char *name = pu_str_array_get_pos(names, i);
        const char *value =
            mstweb_request_is_secret(name) ? "***" : pu_str_array_get_pos(values, i);
        pu_log_iv(kTag, "## %u: (%s=%s)", i, name, value);
    }
}
