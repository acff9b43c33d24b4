// X_MediaTransportManagerJSON: the GetStatus action class and the service's one path.
#include "control/mtmsj.h"

#include <string>

#include "server/app/digital_media_server.h"
#include "server/services/pmtm_action.h"
#include "upnp/pupnp_dvc.h"
#include "util/http/pu_http.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace pemra::dmsp::soapclient {

// Answers a JSON request by making one SOAP call and rewriting its result as a small JSON object.
// kDef ties the path table to the target service and its accessor, and op_init installs it when an
// instance is initialised. The table leads to status_get, which builds the action, has the shared
// requester run it, and then reads the mask that parse_response_body stored in the action.
xmtms_getstatus::xmtms_getstatus() : iaction(pmtm_action_name_get_status()) {}
pu_bool xmtms_getstatus::make_request_body(pu_uchar_array &body) {
    return pmtm_make_get_status(&body, 1);
}
pu_bool xmtms_getstatus::parse_response_body(const char *body, size_t length) {
    return pmtm_parse_get_status_response(body, length, &values, &status);
}

}  // namespace pemra::dmsp::soapclient

namespace pemra::dmsp::mtms {

mtmsaccessor::mtmsaccessor(const char *service_id)
    : json_service_accessor(service_id, pmtm_urn(1)) {}

}  // namespace pemra::dmsp::mtms

namespace {

using namespace pemra::dmsp::soapclient;
using pemra::dmsp::mtms::mtmsaccessor;

constexpr const char *kTag = "mtmsj";

// Without GetStatus there is no mask to answer: 500.
pu_bool status_get(json_request *job, const char **status) {
    *status = pu_http_status_internal_server_error();
    xmtms_getstatus action;
    // *status already holds 500 here, so a call that fails without naming a status of its own
    // still leaves one to answer with.
    if (!json_soap_call<requester>(job, json_accessor<mtmsaccessor>(job), &action, nullptr,
                                   status)) {
        return false;
    }
    // The longest int16_t text, -32768, has six characters, so 16 bytes leave room. A mask of 5 is
    // answered as {"status":5}.
    char number[16];
    const size_t length = pu_str_fmt_int16(number, action.status);
    return json_write_response(job, "{\"status\":" + std::string(number, length) + "}");
}

const json_path kPaths[] = {
    {"status/get", 0, 0, status_get},
};

const json_service_def kDef = {kTag, MTMSJ_TARGET_SERVICE_ID, kPaths,
                               sizeof(kPaths) / sizeof(kPaths[0]), json_binding_of<mtmsaccessor>()};

pu_bool op_init(pupnp_dvc_service_instance *instance) {
    return json_service_init(instance, &kDef);
}

pupnp_function query_interface(const char *name) {
    return json_service_query_interface(name, op_init);
}

}  // namespace

pupnp_query_interface mtmsj_get_query_interface(void) {
    return query_interface;
}

pu_bool mtmsj_register_service(digital_media_server *server) {
    // Static storage keeps the address valid after this function has returned.
    static const pupnp_dvc_service_interface service = {MTMSJ_SERVICE_ID, query_interface};
    if (!pupnp_dvc_register_service(dms_get_device(server), &service)) {
        pu_log_ev(kTag, "cannot register %s", MTMSJ_SERVICE_ID);
        return false;
    }
    return true;
}
