// The X_DeviceManager action codecs on the AV vocabulary's action machinery.
#include "server/services/xdms_action.h"

#include "av/pav_cds_action_private.h"
#include "upnp/pupnp_boolean.h"
#include "upnp/pupnp_soap.h"

namespace {

// Builds and reads the SOAP envelopes of the device manager's actions. One spec per action names
// its arguments, and macros generate the public functions from it, all ending in make, parse or
// parse_boolean. Those three hand the spec to the shared pav_action functions and add the service
// type, the null-body test and the boolean conversion. No state is kept between calls.
constexpr const char *kNone[] = {""};
// The array has one element because C++ allows no empty array; the span's length of 0 keeps that
// element out of use.
constexpr std::span<const char *const> kEmpty(kNone, 0);
constexpr const char *kStatus[] = {"Status"};
constexpr const char *kAutoRun[] = {"AutoRun"};

// The constants are named k_ plus the action's function name, because the macros below paste that
// name together. Renaming one breaks the macros that use it.
const pav_action_spec k_start = {"Start", kEmpty, 0, kEmpty};
const pav_action_spec k_stop = {"Stop", kEmpty, 0, kEmpty};
const pav_action_spec k_get_status = {"GetStatus", kEmpty, 0, kStatus};
const pav_action_spec k_set_auto_run = {"SetAutoRun", kAutoRun, 1, kEmpty};
const pav_action_spec k_get_auto_run = {"GetAutoRun", kEmpty, 0, kAutoRun};

pu_bool make(pu_uchar_array *body, uint32_t version, const pav_action_spec &spec, bool response,
             std::initializer_list<pav_action_value> values) {
    return pav_action_make(body, xdms_urn(version), spec, response, values) != nullptr;
}

// For messages without arguments: no targets are passed, so only success or failure comes back.
pu_bool parse(const char *body, size_t length, pu_param *params, const pav_action_spec &spec,
              bool response) {
    if (body == nullptr) return false;
    return pav_action_parse(body, length, params, spec, response, {});
}

// The one boolean argument of a request or response.
pu_bool parse_boolean(const char *body, size_t length, pu_param *params,
                      const pav_action_spec &spec, bool response, pu_bool *out) {
    const char *text = nullptr;
    if (body == nullptr || !pav_action_parse(body, length, params, spec, response, {&text})) {
        return false;
    }
    // The text is converted into a local first, so the caller's variable keeps its value when the
    // argument is absent or isn't a boolean. A null out still checks the message.
    pu_bool value = false;
    if (text == nullptr || !pupnp_boolean_scan(text, &value)) return false;
    if (out != nullptr) *out = value;
    return true;
}

}  // namespace

const char *xdms_urn(uint32_t version) {
    return version == 1 ? "urn:schemas-harlok-com:service:X_DeviceManager:1" : nullptr;
}

const char *xdms_state_variable_name_status(void) {
    return "A_ARG_TYPE_Status";
}
const char *xdms_state_variable_name_auto_run(void) {
    return "A_ARG_TYPE_AutoRun";
}

// NAME(start) expands to xdms_action_name_start, which returns k_start.name, "Start".
#define NAME(action)                              \
    const char *xdms_action_name_##action(void) { \
        return k_##action.name;                   \
    }
// For requests without arguments; makes the maker and the parser as a pair, both with the response
// flag false.
#define EMPTY_REQUEST(action)                                                        \
    pu_bool xdms_make_##action(pu_uchar_array *body, uint32_t version) {             \
        return make(body, version, k_##action, false, {});                           \
    }                                                                                \
    pu_bool xdms_parse_##action(const char *body, size_t length, pu_param *params) { \
        return parse(body, length, params, k_##action, false);                       \
    }
// The response counterpart: the same spec with the flag true, which selects its response
// arguments.
#define EMPTY_RESPONSE(action)                                                                  \
    pu_bool xdms_make_##action##_response(pu_uchar_array *body, uint32_t version) {             \
        return make(body, version, k_##action, true, {});                                       \
    }                                                                                           \
    pu_bool xdms_parse_##action##_response(const char *body, size_t length, pu_param *params) { \
        return parse(body, length, params, k_##action, true);                                   \
    }
// For responses with one boolean. The flag is formatted to text when written and scanned back when
// read, so get_status and get_auto_run differ only in the spec.
#define BOOLEAN_RESPONSE(action)                                                                  \
    pu_bool xdms_make_##action##_response(pu_uchar_array *body, uint32_t version, pu_bool flag) { \
        return make(body, version, k_##action, true, {pupnp_boolean_fmt(flag)});                  \
    }                                                                                             \
    pu_bool xdms_parse_##action##_response(const char *body, size_t length, pu_param *params,     \
                                           pu_bool *flag) {                                       \
        return parse_boolean(body, length, params, k_##action, true, flag);                       \
    }

// Each action takes NAME, one request form and one response form; together they define the five
// functions the header declares for it.
NAME(start)
EMPTY_REQUEST(start)
EMPTY_RESPONSE(start)

NAME(stop)
EMPTY_REQUEST(stop)
EMPTY_RESPONSE(stop)

NAME(get_status)
EMPTY_REQUEST(get_status)
BOOLEAN_RESPONSE(get_status)

NAME(set_auto_run)
pu_bool xdms_make_set_auto_run(pu_uchar_array *body, uint32_t version, pu_bool auto_run) {
    // Written out by hand because this is the one request with an argument, which EMPTY_REQUEST
    // can't carry.
    return make(body, version, k_set_auto_run, false, {pupnp_boolean_fmt(auto_run)});
}
pu_bool xdms_parse_set_auto_run(const char *body, size_t length, pu_param *params,
                                pu_bool *auto_run) {
    return parse_boolean(body, length, params, k_set_auto_run, false, auto_run);
}
EMPTY_RESPONSE(set_auto_run)

NAME(get_auto_run)
EMPTY_REQUEST(get_auto_run)
BOOLEAN_RESPONSE(get_auto_run)
