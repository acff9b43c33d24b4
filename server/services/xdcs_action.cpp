// The X_DeviceConfiguration action codecs on the AV vocabulary's action machinery.
#include "server/services/xdcs_action.h"

#include "av/pav_cds_action_private.h"

namespace {

// Builds and reads the SOAP envelopes for reading and setting the friendly name. Each action has
// one spec naming its request and response arguments; every maker and parser passes that spec,
// with a flag choosing the request or response side, through make or parse to the shared
// pav_action functions. Nothing here keeps state, so the calls have no required order.
constexpr const char *kNone[] = {""};
// C++ has no zero-length arrays, so a one-element array backs a span of length 0; its element lies
// outside the span.
constexpr std::span<const char *const> kEmpty(kNone, 0);
constexpr const char *kFriendlyName[] = {"FriendlyName"};

// The second member lists the request's arguments and the last the response's, so the friendly
// name is an output here and an input in the spec below.
const pav_action_spec k_get_friendly_name = {"GetFriendlyName", kEmpty, 0, kFriendlyName};
const pav_action_spec k_set_friendly_name = {"SetFriendlyName", kFriendlyName, 1, kEmpty};

// The values must follow the order of the names on the chosen side of the spec. A version without
// a service type ends in false.
pu_bool make(pu_uchar_array *body, uint32_t version, const pav_action_spec &spec, bool response,
             std::initializer_list<pav_action_value> values) {
    return pav_action_make(body, xdcs_urn(version), spec, response, values) != nullptr;
}

pu_bool parse(const char *body, size_t length, pu_param *params, const pav_action_spec &spec,
              bool response, std::initializer_list<pav_action_target> targets) {
    // A request without a body fails here like a malformed one, which the service answers with the
    // invalid-arguments fault.
    if (body == nullptr) return false;
    return pav_action_parse(body, length, params, spec, response, targets);
}

}  // namespace

const char *xdcs_urn(uint32_t version) {
    return version == 1 ? "urn:schemas-harlok-com:service:X_DeviceConfiguration:1" : nullptr;
}

const char *xdcs_state_variable_name_friendly_name(void) {
    return "A_ARG_TYPE_FriendlyName";
}

// The name comes from the spec, so the service's dispatch and the envelopes share one string.
const char *xdcs_action_name_get_friendly_name(void) {
    return k_get_friendly_name.name;
}
pu_bool xdcs_make_get_friendly_name(pu_uchar_array *body, uint32_t version) {
    return make(body, version, k_get_friendly_name, false, {});
}
pu_bool xdcs_parse_get_friendly_name(const char *body, size_t length, pu_param *params) {
    return parse(body, length, params, k_get_friendly_name, false, {});
}
pu_bool xdcs_make_get_friendly_name_response(pu_uchar_array *body, uint32_t version,
                                             const char *friendly_name) {
    return make(body, version, k_get_friendly_name, true, {friendly_name});
}
pu_bool xdcs_parse_get_friendly_name_response(const char *body, size_t length, pu_param *params,
                                              const char **friendly_name) {
    return parse(body, length, params, k_get_friendly_name, true, {friendly_name});
}

const char *xdcs_action_name_set_friendly_name(void) {
    return k_set_friendly_name.name;
}
pu_bool xdcs_make_set_friendly_name(pu_uchar_array *body, uint32_t version,
                                    const char *friendly_name) {
    return make(body, version, k_set_friendly_name, false, {friendly_name});
}
pu_bool xdcs_parse_set_friendly_name(const char *body, size_t length, pu_param *params,
                                     const char **friendly_name) {
    return parse(body, length, params, k_set_friendly_name, false, {friendly_name});
}
pu_bool xdcs_make_set_friendly_name_response(pu_uchar_array *body, uint32_t version) {
    return make(body, version, k_set_friendly_name, true, {});
}
pu_bool xdcs_parse_set_friendly_name_response(const char *body, size_t length, pu_param *params) {
    return parse(body, length, params, k_set_friendly_name, true, {});
}
