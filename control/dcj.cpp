// X_DeviceConfigurationJSON: the X_DeviceConfiguration action classes and the service's paths.
#include "control/dcj.h"

#include <string>

#include "server/app/digital_media_server.h"
#include "server/services/xdcs_action.h"
#include "upnp/pupnp_dvc.h"
#include "util/http/pu_http.h"
#include "util/pu_log.h"

namespace pemra::dms::soapclient {

namespace {
// Given to both request builders below; the accessor's xdcs_urn(1) names the same version, so keep
// them in step.
constexpr uint32_t kVersion = 1;
}

xdcs_getfriendlyname::xdcs_getfriendlyname() : iaction(xdcs_action_name_get_friendly_name()) {}
pu_bool xdcs_getfriendlyname::make_request_body(pu_uchar_array &body) {
    return xdcs_make_get_friendly_name(&body, kVersion);
}
// friendly_name is set from the reply and is what friendly_name_get tests for NULL before it
// writes any JSON.
pu_bool xdcs_getfriendlyname::parse_response_body(const char *body, size_t length) {
    return xdcs_parse_get_friendly_name_response(body, length, &values, &friendly_name);
}

// Keeps the caller's pointer without copying, so the name has to stay valid until the request body
// has been made.
xdcs_setfriendlyname::xdcs_setfriendlyname(const char *name)
    : iaction(xdcs_action_name_set_friendly_name()), friendly_name(name) {}
pu_bool xdcs_setfriendlyname::make_request_body(pu_uchar_array &body) {
    return xdcs_make_set_friendly_name(&body, kVersion, friendly_name);
}
pu_bool xdcs_setfriendlyname::parse_response_body(const char *body, size_t length) {
    return xdcs_parse_set_friendly_name_response(body, length, &values);
}

}  // namespace pemra::dms::soapclient

namespace pemra::dms::dcs {

dcsaccessor::dcsaccessor(const char *service_id) : json_service_accessor(service_id, xdcs_urn(1)) {}

}  // namespace pemra::dms::dcs

namespace {

using namespace pemra::dms::soapclient;
using pemra::dms::dcs::dcsaccessor;

constexpr const char *kTag = "dcj";

// Both actions pass through here with NULL for the fault, so a UPnP error code is not translated
// into a status of its own as it is for shared folders.
template <class Action>
pu_bool call(json_request *job, Action *action, const char **status) {
    return json_soap_call<requester>(job, json_accessor<dcsaccessor>(job), action, nullptr, status);
}

// A name that could not be read is not answered as an empty one: 500.
pu_bool friendly_name_get(json_request *job, const char **status) {
    *status = pu_http_status_internal_server_error();
    xdcs_getfriendlyname action;
    // An empty but present name passes this test and is answered as {"friendlyName":""}.
    if (!call(job, &action, status) || action.friendly_name == nullptr) return false;
    std::string body = "{\"friendlyName\":";
    json_write_string(&body, action.friendly_name);
    body.push_back('}');
    return json_write_response(job, body);
}

// Shared by the set and reset paths, which differ only in the name they send. The 500 is stored
// first, for failures that bring no status of their own.
pu_bool set_name(json_request *job, const char *name, const char **status) {
    *status = pu_http_status_internal_server_error();
    xdcs_setfriendlyname action(name);
    return call(job, &action, status) && json_write_response(job, "");
}

pu_bool friendly_name_set(json_request *job, const char **status) {
    pu_param params;
    pu_str_array_init(&params);
    // Three outcomes follow: a failed read keeps the status the reader gave, a read without
    // friendlyName becomes 400, and a name that was found goes to set_name.
    bool ok = json_read_params(job->request, &params, status);
    const char *name = ok ? pu_param_get_value_by_name(&params, "friendlyName") : nullptr;
    if (ok && name == nullptr) *status = pu_http_status_bad_request();
    // The name was looked up in params, so the array is freed only after set_name has finished.
    // Leaving earlier would skip the free, hence the single exit.
    ok = name != nullptr && set_name(job, name, status);
    pu_str_array_free(&params);
    return ok;
}

// The query, if any, is not read.
pu_bool friendly_name_reset(json_request *job, const char **status) {
    // Resetting means sending an empty name, so friendly_name/set with an empty friendlyName makes
    // the same call.
    return set_name(job, "", status);
}

// The get row has 0 as its first number, where both changing rows have 1; the second number is
// likewise 1 only for the changing rows.
const json_path kPaths[] = {
    {"friendly_name/get", 0, 0, friendly_name_get},
    {"friendly_name/set", 1, 1, friendly_name_set},
    {"friendly_name/reset", 1, 1, friendly_name_reset},
};

const json_service_def kDef = {kTag, DCJ_TARGET_SERVICE_ID, kPaths,
                               sizeof(kPaths) / sizeof(kPaths[0]), json_binding_of<dcsaccessor>()};

// Reached through query_interface; hands the instance kDef, which leads to the paths above.
pu_bool op_init(pupnp_dvc_service_instance *instance) {
    return json_service_init(instance, &kDef);
}

pupnp_function query_interface(const char *name) {
    return json_service_query_interface(name, op_init);
}

}  // namespace

pupnp_query_interface dcj_get_query_interface(void) {
    return query_interface;
}

pu_bool dcj_register_service(digital_media_server *server) {
    // Static storage keeps the descriptor valid after registration returns.
    static const pupnp_dvc_service_interface service = {DCJ_SERVICE_ID, query_interface};
    if (!pupnp_dvc_register_service(dms_get_device(server), &service)) {
        pu_log_ev(kTag, "cannot register %s", DCJ_SERVICE_ID);
        return false;
    }
    return true;
}
