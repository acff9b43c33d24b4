// X_DeviceManagerJSON: the X_DeviceManager action classes and the service's two paths.
#include "control/dmj.h"

#include <string.h>

#include <memory>
#include <string>

#include "server/services/xdms_action.h"
#include "upnp/pupnp_dvc.h"
#include "util/http/pu_http.h"
#include "util/pu_log.h"

namespace pemra::dms::soapclient {

namespace {
// The version handed to the three request builders below. The accessor at the end of this group
// passes its own literal 1 to xdms_urn, so a change of version has to be made in both places.
constexpr uint32_t kVersion = 1;
}

xdms_getstatus::xdms_getstatus() : iaction(xdms_action_name_get_status()) {}
pu_bool xdms_getstatus::make_request_body(pu_uchar_array &body) {
    return xdms_make_get_status(&body, kVersion);
}
// The parser writes status through the pointer, so the field means something only after this
// method has returned true. status_get reads it after a successful call for that reason.
pu_bool xdms_getstatus::parse_response_body(const char *body, size_t length) {
    return xdms_parse_get_status_response(body, length, &values, &status);
}

xdms_start::xdms_start() : iaction(xdms_action_name_start()) {}
pu_bool xdms_start::make_request_body(pu_uchar_array &body) {
    return xdms_make_start(&body, kVersion);
}
pu_bool xdms_start::parse_response_body(const char *body, size_t length) {
    return xdms_parse_start_response(body, length, &values);
}

xdms_stop::xdms_stop() : iaction(xdms_action_name_stop()) {}
pu_bool xdms_stop::make_request_body(pu_uchar_array &body) {
    return xdms_make_stop(&body, kVersion);
}
pu_bool xdms_stop::parse_response_body(const char *body, size_t length) {
    return xdms_parse_stop_response(body, length, &values);
}

}  // namespace pemra::dms::soapclient

namespace pemra::dms::dms {

dmsaccessor::dmsaccessor(const char *service_id) : json_service_accessor(service_id, xdms_urn(1)) {}

}  // namespace pemra::dms::dms

namespace {

using namespace pemra::dms::soapclient;
using pemra::dms::dms::dmsaccessor;

constexpr const char *kTag = "dmj";

// Action is deduced from the pointer: the concrete class in status_get, plain iaction in
// status_mod, where the class is picked at run time and the virtual body methods do the rest.
template <class Action>
pu_bool call(json_request *job, Action *action, const char **status) {
    return json_soap_call<requester>(job, json_accessor<dmsaccessor>(job), action, nullptr, status);
}

// Without a status from X_DeviceManager there is nothing true to say: 500.
pu_bool status_get(json_request *job, const char **status) {
    *status = pu_http_status_internal_server_error();
    // status was preset to 500, so a failed call that leaves it alone still answers with an error.
    xdms_getstatus action;
    if (!call(job, &action, status)) return false;
    // A running server gives {"status":"start"}. The two words are the ones status/mod accepts, so
    // a client can send back what it read.
    std::string body = "{\"status\":";
    json_write_string(&body, action.status ? "start" : "stop");
    body.push_back('}');
    return json_write_response(job, body);
}

// The reply goes out only once X_DeviceManager has answered.
pu_bool status_mod(json_request *job, const char **status) {
    pu_param params;
    pu_str_array_init(&params);
    const bool read = json_read_params(job->request, &params, status);
    const char *value = read ? pu_param_get_value_by_name(&params, "status") : nullptr;
    std::unique_ptr<iaction> action;
    // value comes out of params, so it is compared before the array is freed. The match is exact:
    // "Start" picks no action.
    if (value != nullptr && strcmp(value, "start") == 0) {
        action = std::make_unique<xdms_start>();
    } else if (value != nullptr && strcmp(value, "stop") == 0) {
        action = std::make_unique<xdms_stop>();
    }
    pu_str_array_free(&params);
    // Two cases end here. If the parameters did not read, json_read_params has been given status
    // and it is kept; if they read but named no known action, the reply is 400.
    if (action == nullptr) {
        if (read) *status = pu_http_status_bad_request();
        return false;
    }
    *status = pu_http_status_internal_server_error();
    return call(job, action.get(), status) && json_write_response(job, "");
}

const json_path kPaths[] = {
    {"status/get", 1, 0, status_get},
    {"status/mod", 1, 1, status_mod},
};

// The binding names the same accessor class that call() asks json_accessor for; the two have to
// change together.
const json_service_def kDef = {kTag, DMJ_TARGET_SERVICE_ID, kPaths,
                               sizeof(kPaths) / sizeof(kPaths[0]), json_binding_of<dmsaccessor>()};

pu_bool op_init(pupnp_dvc_service_instance *instance) {
    return json_service_init(instance, &kDef);
}

pupnp_function query_interface(const char *name) {
    return json_service_query_interface(name, op_init);
}

}  // namespace

pupnp_query_interface dmj_get_query_interface(void) {
    return query_interface;
}

pu_bool dmj_register_service(pupnp *handle) {
    // Static, so the pointer given to the registration stays valid after this function returns.
    static const pupnp_dvc_service_interface service = {DMJ_SERVICE_ID, query_interface};
    if (!pupnp_dvc_register_service(handle, &service)) {
        pu_log_ev(kTag, "cannot register %s", DMJ_SERVICE_ID);
        return false;
    }
    return true;
}
