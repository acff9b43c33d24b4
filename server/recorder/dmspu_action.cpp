// The reader shared by the recorder-facing action codecs (dmspu_action_private.h).
#include "server/recorder/dmspu_action_private.h"
#include "util/http/pu_soap.h"

pu_bool dmspu_action_parse(const char *body, size_t length, pu_param *arguments,
                           const pav_action_spec &spec, bool response, dmspu_action_count count,
                           std::initializer_list<pav_action_target> targets) {
    std::span<const char *const> names = response ? spec.out : spec.in;
    // The loop below indexes names by the position of the target, so both lists must have the same
    // length or it would read past the end of the row.
    if (body == nullptr || arguments == nullptr || targets.size() != names.size()) return false;
    if (response) {
        if (!pu_soap_envelope_parse_response(arguments, body, length)) return false;
    } else {
        if (!pu_soap_envelope_parse_request(arguments, body, length)) return false;
        uint32_t n = pu_soap_param_array_get_length(arguments);
        // Only requests are counted. With least 3, four arguments pass under at_least and fail
        // under exactly.
        if (n < spec.least || (count == dmspu_action_count::exactly && n != spec.least))
            return false;
    }
    size_t i = 0;
    for (const pav_action_target &target : targets) {
        const char *value = pu_soap_param_array_get_value(arguments, names[i++]);
        // Targets before the failing one have already taken their values, so after false a caller
        // must not use the outputs as a set.
        if (value == nullptr || !target.take(value)) return false;
    }
    return true;
}
