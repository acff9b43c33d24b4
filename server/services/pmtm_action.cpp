// The X_MediaTransportManager codecs on the AV vocabulary's action machinery.
#include "server/services/pmtm_action.h"

#include "server/recorder/dmspu_action_private.h"

namespace {

// Builds and parses the GetStatus envelopes by describing the action once in a static spec and
// handing it to the shared action functions, with a flag that selects the request (false) or the
// response (true).
constexpr const char *kNone[] = {""};
// A C++ array cannot have zero elements, so the empty argument list is a span of length 0 over a
// one-element array.
constexpr std::span<const char *const> kEmpty(kNone, 0);
constexpr const char *kStatus[] = {"Status"};

const pav_action_spec k_get_status = {"GetStatus", kEmpty, 0, kStatus};

}  // namespace

const char *pmtm_urn(uint32_t version) {
    return version == 1 ? "urn:schemas-harlok-com:service:X_MediaTransportManager:1" : nullptr;
}

const char *pmtm_state_variable_name_a_arg_type_status(void) {
    return "A_ARG_TYPE_Status";
}

const char *pmtm_action_name_get_status(void) {
    return k_get_status.name;
}

pu_bool pmtm_make_get_status(pu_uchar_array *body, uint32_t version) {
    return pav_action_make(body, pmtm_urn(version), k_get_status, false, {}) != nullptr;
}

pu_bool pmtm_parse_get_status(const char *body, size_t length, pu_param *params) {
    return dmspu_action_parse(body, length, params, k_get_status, false,
                              dmspu_action_count::at_least, {});
}

pu_bool pmtm_make_get_status_response(pu_uchar_array *body, uint32_t version, int16_t status) {
    return pav_action_make(body, pmtm_urn(version), k_get_status, true,
                           {static_cast<int32_t>(status)}) != nullptr;
}

pu_bool pmtm_parse_get_status_response(const char *body, size_t length, pu_param *params,
                                       int16_t *status) {
    int32_t value = 0;
    // The null check comes first, so nothing is parsed without a place for the result. The value
    // is read as 32 bits and then range-checked, so 32768 is refused instead of wrapping to
    // -32768, and the caller's status changes only on success.
    if (status == nullptr ||
        !dmspu_action_parse(body, length, params, k_get_status, true, dmspu_action_count::at_least,
                            {&value}) ||
        value < INT16_MIN || value > INT16_MAX) {
        return false;
    }
    *status = static_cast<int16_t>(value);
    return true;
}
