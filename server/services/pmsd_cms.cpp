// The ConnectionManager stub and entity of the media server.
#include "server/services/pmsd_cms.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "av/pav_cms_action.h"
#include "server/services/pmsd_soap_service.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvc_evtmgr.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/pu_log.h"
#include "util/pu_xml.h"

namespace {

constexpr const char *kEntityTag = "pmsd_cms_entity";
// find_cds_service looks this type up in the description of the entity's own device. If it finds
// no match, entity_start fails, so the ConnectionManager entity cannot start without a
// ContentDirectory beside it.
constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";

// Erases the signature so that functions of different types fit one lookup table. The pointer must
// be cast back to its exact type before it is called; a call through another type is undefined
// behaviour, and the compiler cannot warn about it.
template <typename F>
pupnp_function fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

// The types that looked-up functions are cast back to. Each must stay identical to the signature
// of the function registered under the name, for instance get_protocol_info_function to
// get_protocol_info below. The lookup goes through pupnp_function, so a mismatch still compiles.
typedef pu_bool (*source_getter_function)(pupnp_dvc_service_instance *, pu_uchar_array *);
typedef pu_bool (*get_protocol_info_function)(pupnp_dvc_service_instance *,
                                              pupnp_dvc_service_upnp_control_request *,
                                              pu_uchar_array *, pu_uchar_array *, const char **);
typedef pu_bool (*get_current_connection_ids_function)(pupnp_dvc_service_instance *,
                                                       pupnp_dvc_service_upnp_control_request *,
                                                       pu_uchar_array *, const char **);
typedef pu_bool (*get_current_connection_info_function)(pupnp_dvc_service_instance *,
                                                        pupnp_dvc_service_upnp_control_request *,
                                                        int32_t, int32_t *, int32_t *,
                                                        pu_uchar_array *, pu_uchar_array *,
                                                        int32_t *, pu_uchar_array *,
                                                        pu_uchar_array *, const char **);
// The entity's table below has no entry for PrepareForConnection or ConnectionComplete. These two
// types matter only when some other component of the service answers those names.
typedef pu_bool (*prepare_for_connection_function)(pupnp_dvc_service_instance *,
                                                   pupnp_dvc_service_upnp_control_request *,
                                                   const char *, const char *, int32_t,
                                                   const char *, int32_t *, int32_t *, int32_t *,
                                                   const char **);
typedef pu_bool (*connection_complete_function)(pupnp_dvc_service_instance *,
                                                pupnp_dvc_service_upnp_control_request *, int32_t,
                                                const char **);
typedef pu_bool (*get_state_variable_function)(pupnp_dvc_service_instance *, const char *,
                                               pu_uchar_array *);
typedef pu_bool (*accept_control_request_function)(pupnp_dvc_service_instance *,
                                                   pupnp_dvc_context *,
                                                   pupnp_dvc_service_upnp_control_request *);

// ---- entity ----

pmsd_cms_entity_record *record_of(pupnp_dvc_service_instance *instance) {
    // Null before entity_init has succeeded and after entity_free. Most callers use the result
    // unchecked and so rely on running between those two steps.
    return static_cast<pmsd_cms_entity_record *>(instance->private_data);
}

pu_bool entity_init(pupnp_dvc_service_instance *instance) {
    // The zeroed memory matters: source_getter starts as null, which get_protocol_info tests for,
    // and has_source_protocol_info starts as false, which makes the first text count as a change.
    auto *record = static_cast<pmsd_cms_entity_record *>(calloc(1, sizeof(pmsd_cms_entity_record)));
    if (record == nullptr) return false;
    pu_uchar_array_init(&record->source_protocol_info);
    instance->private_data = record;
    return true;
}

// Accepts an instance whose init failed or that was freed before, because private_data is null in
// both cases. The array is released before the record that contains it.
void entity_free(pupnp_dvc_service_instance *instance) {
    pmsd_cms_entity_record *record = record_of(instance);
    if (record == nullptr) return;
    pu_array_free(&record->source_protocol_info);
    free(record);
    instance->private_data = nullptr;
}

// The service of the device whose description entry is the first ContentDirectory.
pupnp_dvc_service *find_cds_service(pupnp_dvc_service_instance *instance) {
    if (instance->device == nullptr) return nullptr;
    const pu_array *described = &instance->device->services;
    // The search reports a miss by an index at or past the end of the array, not by a negative
    // value, hence the comparison with the count. The later search in the running services follows
    // the same convention.
    const uint32_t at = pupnp_dvcdsc_service_array_find_service_type_ge(described, kCdsType);
    if (at >= pu_array_count(described)) {
        pu_log_ev(kEntityTag, "cds service is not found in device(%s)",
                  instance->device->udn != nullptr ? instance->device->udn : "");
        return nullptr;
    }
    // The description entry only tells which service is meant. The running service, which carries
    // the query interface, sits in the handle's own array and is found there by service id
    // together with the device's UDN.
    const auto *entry = static_cast<const pupnp_dvcdsc_service *>(pu_array_get_pos(described, at));
    pu_array *services = pupnp_dvc_get_service_array(instance->handle);
    if (services == nullptr) return nullptr;
    const uint32_t i =
        pupnp_dvc_service_array_find(services, entry->service_id, instance->device->udn);
    if (i >= pu_array_count(services)) return nullptr;
    return static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
}

// The component of the service that answers the name, and its function.
pupnp_function find_component_function(pupnp_dvc_service *service, const char *name,
                                       pupnp_dvc_service_instance **component) {
    // The lookup takes three steps: the service yields its get-component function, that function
    // picks the component answering the name and yields its query interface, and the query
    // interface yields the function. The component's instance goes out through the last parameter
    // and has to be the first argument of later calls. It may be set even when the result is null,
    // if the component was found but does not return a function for the name.
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        service->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    pupnp_query_interface qi = nullptr;
    if (get == nullptr || !get(&service->instance, name, &qi, component)) return nullptr;
    return pupnp_query_interface_get(qi, name);
}

// Connects the entity to the ContentDirectory of the same device and gives the three evented
// variables their first values. The ContentDirectory must already be in the handle's service array
// and able to answer for its source protocol info, otherwise the start fails.
pu_bool entity_start(pupnp_dvc_service_instance *instance) {
    pmsd_cms_entity_record *record = record_of(instance);
    pupnp_dvc_service *cds = find_cds_service(instance);
    if (cds == nullptr) return false;
    record->source_getter = reinterpret_cast<source_getter_function>(find_component_function(
        cds, "pmsd_cds_entity_get_source_protocol_info", &record->source_getter_user));
    if (record->source_getter == nullptr) return false;
    // The getter fills a local array first, so the text in the record stays as it was when the
    // getter fails.
    pu_uchar_array source;
    pu_uchar_array_init(&source);
    bool ok = record->source_getter(record->source_getter_user, &source) &&
              pu_uchar_array_copys0(&record->source_protocol_info, pu_uchar_array_str(&source));
    pu_array_free(&source);
    record->has_source_protocol_info = ok;
    // The chain stops at the first failure and the start then reports false, leaving the remaining
    // variables unset. The empty sink list and the connection list "0" agree with what
    // get_protocol_info and get_current_connection_ids answer, so change them together.
    return ok &&
           pupnp_dvc_service_evtmgr_set_state_variable(
               instance, "SourceProtocolInfo", pu_uchar_array_str(&record->source_protocol_info)) &&
           pupnp_dvc_service_evtmgr_set_state_variable(instance, "SinkProtocolInfo", "") &&
           pupnp_dvc_service_evtmgr_set_state_variable(instance, "CurrentConnectionIDs", "0");
}

// Nothing is undone here: the record keeps its getter and text until entity_free.
pu_bool entity_stop(pupnp_dvc_service_instance *) {
    return true;
}

// Accepts without looking at the request, so this component sets no condition on who may
// subscribe.
pu_bool entity_accept_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                                   pupnp_dvc_service_upnp_accept_subscription_request *) {
    return true;
}

const char *entity_name() {
    return "pmsd_cms_entity";
}

// Asks the ContentDirectory's getter on each call instead of returning the text kept in the
// record. The record's copy serves to detect changes for the evented variable, see
// pmsd_cms_entity_set_source_protocol_info.
pu_bool get_protocol_info(pupnp_dvc_service_instance *instance,
                          pupnp_dvc_service_upnp_control_request *, pu_uchar_array *source,
                          pu_uchar_array *sink, const char **error) {
    pmsd_cms_entity_record *record = record_of(instance);
    // Gives the getter an empty array, the same state it gets from entity_start, whatever the
    // caller's array held before.
    pu_array_truncate(source);
    // The getter is null until entity_start has found it. A request arriving earlier gets the
    // action-failed error instead of a call through a null pointer.
    if (record->source_getter == nullptr ||
        !record->source_getter(record->source_getter_user, source) ||
        !pu_uchar_array_copys0(sink, "")) {
        *error = pupnp_soap_error_code_action_failed();
        return false;
    }
    return true;
}

// Connections are not tracked. The answer is the fixed list "0", and get_current_connection_info
// accepts exactly that id.
pu_bool get_current_connection_ids(pupnp_dvc_service_instance *,
                                   pupnp_dvc_service_upnp_control_request *, pu_uchar_array *ids,
                                   const char **error) {
    if (!pu_uchar_array_copys0(ids, "0")) {
        *error = pupnp_soap_error_code_action_failed();
        return false;
    }
    return true;
}

pu_bool get_current_connection_info(pupnp_dvc_service_instance *,
                                    pupnp_dvc_service_upnp_control_request *, int32_t connection_id,
                                    int32_t *rcs_id, int32_t *av_transport_id,
                                    pu_uchar_array *protocol_info,
                                    pu_uchar_array *peer_connection_manager,
                                    int32_t *peer_connection_id, pu_uchar_array *direction,
                                    pu_uchar_array *status, const char **error) {
    // Id 0 is the one connection that exists. A request for id 5, say, ends here with the
    // invalid-reference error and leaves the output values untouched.
    if (connection_id != 0) {
        *error = pav_cms_error_code_invalid_connection_reference();
        return false;
    }
    *rcs_id = -1;
    *av_transport_id = -1;
    *peer_connection_id = -1;
    // The remaining values are constants as well, so only a failed copy can lead to an error from
    // here on. The arrays may then be partly filled; stub_action sends a fault in that case and
    // does not use them.
    if (!pu_uchar_array_copys0(protocol_info, "") ||
        !pu_uchar_array_copys0(peer_connection_manager, "") ||
        !pu_uchar_array_copys0(direction, "Output") || !pu_uchar_array_copys0(status, "Unknown")) {
        *error = pupnp_soap_error_code_action_failed();
        return false;
    }
    return true;
}

// ---- stub ----

struct stub_state {
    // Stub instances between stub_init and stub_free. The whole state is reset when the count
    // leaves zero.
    uint32_t inits = 0;
    // Successful starts not yet matched by a stop. Components are looked up only while this is
    // zero.
    uint32_t starts = 0;
    template <typename F>
    struct op {
        // Null means that no component offers the operation. For an action or a query the stub
        // then answers with the invalid-action fault; for accept_control_request it skips the
        // check.
        F function = nullptr;
        // Instance of the component that supplied the function, passed as its first argument. It
        // is not the stub's own instance, which the handlers leave unused.
        pupnp_dvc_service_instance *user = nullptr;
    };
    op<get_state_variable_function> get_state_variable;
    op<get_protocol_info_function> get_protocol_info;
    op<prepare_for_connection_function> prepare_for_connection;
    op<connection_complete_function> connection_complete;
    op<get_current_connection_ids_function> get_current_connection_ids;
    op<get_current_connection_info_function> get_current_connection_info;
    op<accept_control_request_function> accept_control_request;
};
// One state for all stub instances in the process. The functions found by the first start serve
// the later ones too, until the start count is back at zero.
stub_state g_stub;

// The order is part of the contract: the name functions at the end of the file return entries by
// fixed index, for example index 3 for GetCurrentConnectionIDs. Append new names rather than
// inserting them.
const char *const kActions[] = {"GetProtocolInfo", "PrepareForConnection", "ConnectionComplete",
                                "GetCurrentConnectionIDs", "GetCurrentConnectionInfo"};
// Indexed by the state variable name functions at the end of the file, so the order must stay.
// stub_query also refuses any variable not listed here.
const char *const kVariables[] = {"SourceProtocolInfo", "SinkProtocolInfo", "CurrentConnectionIDs"};

// Only the first of several instances clears the state. With two instances the count goes 0, 1, 2,
// and the second init keeps the functions a start may have found in between.
pu_bool stub_init(pupnp_dvc_service_instance *) {
    if (g_stub.inits == 0) g_stub = stub_state{};
    ++g_stub.inits;
    return true;
}

void stub_free(pupnp_dvc_service_instance *) {
    // The counter is unsigned, so an unmatched free at zero would wrap to 4294967295 and keep the
    // next init from resetting the state.
    if (g_stub.inits > 0) --g_stub.inits;
}

// Fills one operation from whichever component answers the name. A missing function is no error:
// the operation stays empty and the start goes on, which is how optional actions are left out. F
// must be the true type of the registered function, since the cast hides a mismatch.
template <typename F>
void look_up(pupnp_dvc_service *service, const char *name, stub_state::op<F> *op) {
    op->function = reinterpret_cast<F>(find_component_function(service, name, &op->user));
    // The component lookup can leave an instance behind although it found no function. Clearing it
    // keeps the pair either complete or empty.
    if (op->function == nullptr) op->user = nullptr;
}

// The first start finds the stub's own service among the running ones and collects the functions
// its components offer; later starts only count. A failing start returns before the count is
// raised, so the next attempt does the lookup again.
pu_bool stub_start(pupnp_dvc_service_instance *instance) {
    if (g_stub.starts == 0) {
        pu_array *services = pupnp_dvc_get_service_array(instance->handle);
        if (services == nullptr || instance->service == nullptr) return false;
        // Service ids can repeat across devices, so the UDN is part of the key. An instance
        // without a device searches with a null UDN.
        const uint32_t i = pupnp_dvc_service_array_find(
            services, instance->service->service_id,
            instance->device != nullptr ? instance->device->udn : nullptr);
        if (i >= pu_array_count(services)) return false;
        auto *service = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
        // Without the get-component function each lookup below would quietly come back empty, and
        // the service would start but refuse all its actions. Testing for it here turns that into
        // a failed start.
        if (pupnp_query_interface_get(service->query_interface,
                                      pupnp_dvc_service_interface_name_get_component2()) ==
            nullptr) {
            return false;
        }
        look_up(service,
                pupnp_dvc_service_component_entity_interface_name_upnp_get_state_variable(),
                &g_stub.get_state_variable);
        look_up(service, "GetProtocolInfo", &g_stub.get_protocol_info);
        look_up(service, "PrepareForConnection", &g_stub.prepare_for_connection);
        look_up(service, "ConnectionComplete", &g_stub.connection_complete);
        look_up(service, "GetCurrentConnectionIDs", &g_stub.get_current_connection_ids);
        look_up(service, "GetCurrentConnectionInfo", &g_stub.get_current_connection_info);
        look_up(service,
                pupnp_dvc_service_component_entity_interface_name_upnp_accept_control_request(),
                &g_stub.accept_control_request);
    }
    ++g_stub.starts;
    return true;
}

pu_bool stub_stop(pupnp_dvc_service_instance *) {
    // The functions found stay in place after the last stop. The next start at count zero
    // overwrites each of them, so a restart does not work with the old ones.
    if (g_stub.starts > 0) --g_stub.starts;
    return true;
}

const char *stub_name() {
    return "pmsd_cms_stub";
}

// Compares names only and does not ask whether a component offers the action. PrepareForConnection
// therefore counts as supported here, while stub_action still answers it with the invalid-action
// fault if its function is missing. The action name must not be null.
pu_bool is_action_supported(pupnp_dvc_service_instance *, const char *action,
                            pupnp_dvc_service_upnp_control_request *) {
    for (const char *a : kActions) {
        if (strcmp(a, action) == 0) return true;
    }
    return false;
}

// The match is exact, including case. stub_query calls this with a null instance, so the first
// parameter must remain unused.
pu_bool is_variable_supported(pupnp_dvc_service_instance *, const char *name) {
    for (const char *v : kVariables) {
        if (strcmp(v, name) == 0) return true;
    }
    return false;
}

// Steps every request goes through first; false when the request was answered with an error.
bool check_request(pupnp_dvc_context *context, pupnp_dvc_service_upnp_control_request *request,
                   int *version) {
    // Comes before the checks so that the error answers below are sent under the same connection
    // setting as a normal response.
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    // This check is optional: if no component provides the function, the request simply goes on to
    // the next step.
    if (g_stub.accept_control_request.function != nullptr &&
        !g_stub.accept_control_request.function(g_stub.accept_control_request.user, context,
                                                request)) {
        pmsd_soap_service_write_http_error(context, "403");
        return false;
    }
    const pu_str_array *headers = request->headers;
    // A true result means the answer has already been written, so nothing more may be sent here.
    if (pmsd_soap_service_refuse_conditions(context, headers)) return false;
    // Queries pass no version pointer and end here, without their SOAPACTION header being
    // examined. Only actions need the version, to build the matching response.
    if (version == nullptr) return true;
    const char *value = pu_http_header_get_value2(headers, "SOAPACTION");
    pu_soapaction action;
    pu_soapaction_init(&action);
    bool ok = value != nullptr && pu_soapaction_parse(&action, value) &&
              action.service_type != nullptr && strchr(action.service_type, ':') != nullptr;
    // The version is what follows the last colon of the service type:
    // "urn:schemas-upnp-org:service:ConnectionManager:2" gives "2" and so version 2.
    if (ok) {
        const char *number = strrchr(action.service_type, ':') + 1;
        char *end = nullptr;
        const long v = strtol(number, &end, 10);
        // strtol alone would accept leading blanks, a sign or no digits at all, so the first
        // character must be a digit. The test of the end pointer rejects trailing text such as
        // "2x". A value of 3 parses but is out of range, and the request is answered with 412.
        ok = *number >= '0' && *number <= '9' && *end == '\0' && v >= 1 && v <= 2;
        *version = static_cast<int>(v);
    }
    // Has to come after the number is parsed, because the number points into the service type
    // owned by this structure. It runs for a failed parse too, which is why the structure is
    // initialised before anything else.
    pu_soapaction_free(&action);
    if (!ok) pmsd_soap_service_write_http_error(context, "412");
    return ok;
}

// Working memory of one request. The destructor releases it on each of the many early returns in
// stub_action and stub_query, so those need no cleanup of their own.
struct request_buffers {
    request_buffers() {
        pu_str_array_init(&args);
        // The destructor repeats this list. A new array has to be added in both places, or it is
        // either used uninitialised or leaked.
        for (pu_uchar_array *b : {&body, &a, &b2, &c, &d}) pu_uchar_array_init(b);
    }
    ~request_buffers() {
        pu_str_array_free(&args);
        for (pu_uchar_array *b : {&body, &a, &b2, &c, &d}) pu_array_free(b);
    }
    pu_param args;
    // The body collects the response; the other four take text results in the order an action
    // returns them. GetCurrentConnectionInfo uses all four, GetProtocolInfo two and
    // GetCurrentConnectionIDs one.
    pu_uchar_array body, a, b2, c, d;
};

// Each branch goes the same way: test that a component offers the action, parse the arguments,
// call the component, build the response. Each step has its own fault and ends the request, so
// exactly one answer is written. A false result from check_request means the answer is already
// out.
pu_bool stub_action(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                    pupnp_dvc_service_upnp_control_request *request) {
    int version = 1;
    if (!check_request(context, request, &version)) return false;
    // A missing name becomes an empty string, which matches no branch and ends in the
    // invalid-action fault.
    const std::string action = request->action_name != nullptr ? request->action_name : "";
    const char *body = reinterpret_cast<const char *>(request->body);
    const size_t length = request->body_length;
    request_buffers r;
    const char *error = nullptr;
    // Set by the response builders. If it is still null after the branches, building the response
    // failed and an out-of-memory fault is sent instead.
    const char *made = nullptr;
    if (action == "GetProtocolInfo") {
        // Tested before parsing, so an action that is not offered gets the invalid-action fault
        // even when its arguments are malformed.
        if (g_stub.get_protocol_info.function == nullptr) {
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
        }
        if (!pav_cms_parse_get_protocol_info(body, length, &r.args)) {
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_args());
        }
        if (!g_stub.get_protocol_info.function(g_stub.get_protocol_info.user, request, &r.a, &r.b2,
                                               &error)) {
            // The component may fail without naming an error; the literal code then stands in so
            // that the fault still carries one.
            return pmsd_soap_service_write_fault(context, error != nullptr ? error : "501");
        }
        made = pav_cms_make_get_protocol_info_response(&r.body, version, pu_uchar_array_str(&r.a),
                                                       pu_uchar_array_str(&r.b2));
    } else if (action == "GetCurrentConnectionIDs") {
        if (g_stub.get_current_connection_ids.function == nullptr) {
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
        }
        if (!pav_cms_parse_get_current_connection_ids(body, length, &r.args)) {
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_args());
        }
        if (!g_stub.get_current_connection_ids.function(g_stub.get_current_connection_ids.user,
                                                        request, &r.a, &error)) {
            return pmsd_soap_service_write_fault(context, error != nullptr ? error : "501");
        }
        made = pav_cms_make_get_current_connection_ids_response(&r.body, version,
                                                                pu_uchar_array_str(&r.a));
    } else if (action == "GetCurrentConnectionInfo") {
        if (g_stub.get_current_connection_info.function == nullptr) {
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
        }
        int32_t id = 0, rcs = 0, avt = 0, peer = 0;
        if (!pav_cms_parse_get_current_connection_info(body, length, &r.args, &id)) {
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_args());
        }
        // The rendering control id comes before the transport id here, while PrepareForConnection
        // returns them the other way round. All are int32_t, so a swapped pair compiles and sends
        // wrong values.
        if (!g_stub.get_current_connection_info.function(g_stub.get_current_connection_info.user,
                                                         request, id, &rcs, &avt, &r.a, &r.b2,
                                                         &peer, &r.c, &r.d, &error)) {
            return pmsd_soap_service_write_fault(context, error != nullptr ? error : "501");
        }
        made = pav_cms_make_get_current_connection_info_response(
            &r.body, version, rcs, avt, pu_uchar_array_str(&r.a), pu_uchar_array_str(&r.b2), peer,
            pu_uchar_array_str(&r.c), pu_uchar_array_str(&r.d));
    } else if (action == "PrepareForConnection") {
        if (g_stub.prepare_for_connection.function == nullptr) {
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
        }
        const char *remote = nullptr, *manager = nullptr, *direction = nullptr;
        int32_t peer = 0, id = 0, avt = 0, rcs = 0;
        if (!pav_cms_parse_prepare_for_connection(body, length, &r.args, &remote, &manager, &peer,
                                                  &direction)) {
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_args());
        }
        // The outputs are connection id, transport id, rendering control id, in that order, and
        // the response builder below takes them in the same order.
        if (!g_stub.prepare_for_connection.function(g_stub.prepare_for_connection.user, request,
                                                    remote, manager, peer, direction, &id, &avt,
                                                    &rcs, &error)) {
            return pmsd_soap_service_write_fault(context, error != nullptr ? error : "501");
        }
        made = pav_cms_make_prepare_for_connection_response(&r.body, version, id, avt, rcs);
    } else if (action == "ConnectionComplete") {
        if (g_stub.connection_complete.function == nullptr) {
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
        }
        int32_t id = 0;
        if (!pav_cms_parse_connection_complete(body, length, &r.args, &id)) {
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_args());
        }
        if (!g_stub.connection_complete.function(g_stub.connection_complete.user, request, id,
                                                 &error)) {
            return pmsd_soap_service_write_fault(context, error != nullptr ? error : "501");
        }
        // This action returns no values, so the response depends on the version alone.
        made = pav_cms_make_connection_complete_response(&r.body, version);
    } else {
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
    }
    if (made == nullptr)
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_out_of_memory());
    return pmsd_soap_service_write_response(context, &r.body);
}

// Answers a QueryStateVariable request. The value comes from the component that offers the state
// variable getter, not from the entity's functions in this file, whose table has no such entry.
pu_bool stub_query(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                   pupnp_dvc_service_upnp_control_request *request) {
    if (!check_request(context, request, nullptr)) return false;
    if (g_stub.get_state_variable.function == nullptr) {
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
    }
    request_buffers r;
    if (!pu_soap_envelope_parse_request(&r.args, reinterpret_cast<const char *>(request->body),
                                        request->body_length)) {
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_args());
    }
    // A well-formed envelope without varName is treated like a malformed one: both get the
    // invalid-arguments fault.
    const char *name = pu_soap_param_array_get_value(&r.args, "varName");
    if (name == nullptr)
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_args());
    // Unlisted names are refused before the getter sees them. They get the invalid-variable fault,
    // whereas a listed variable whose value cannot be read gets action-failed.
    if (!is_variable_supported(nullptr, name)) {
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_var());
    }
    if (!g_stub.get_state_variable.function(g_stub.get_state_variable.user, name, &r.a)) {
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_action_failed());
    }
    // The order of the calls is the nesting of the XML, so the value has to be added between the
    // start and the end of the response element. The chain stops at the first failure, and the
    // partly built body is dropped in favour of a fault.
    const bool ok =
        pu_soap_envelope_start(&r.body) &&
        pu_soap_envelope_response_start(&r.body, PUPNP_SOAP_NS_CONTROL, "QueryStateVariable") &&
        pu_xml_element_cat(&r.body, "return", pu_uchar_array_str(&r.a)) &&
        pu_soap_envelope_response_end(&r.body, "QueryStateVariable") &&
        pu_soap_envelope_end(&r.body);
    if (!ok) return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_out_of_memory());
    return pmsd_soap_service_write_response(context, &r.body);
}

}  // namespace

pu_bool pmsd_cms_entity_set_source_protocol_info(pupnp_dvc_service_instance *instance,
                                                 const char *text) {
    // Publishes a new source protocol info. The instance must be the entity's own, since its
    // private data is read as the entity's record; without a record or a text the call fails and
    // changes nothing.
    pmsd_cms_entity_record *record = record_of(instance);
    if (record == nullptr || text == nullptr) return false;
    // An unchanged text succeeds without setting the evented variable again. The flag is tested
    // first so that the first text is stored and published even if it is empty.
    if (record->has_source_protocol_info &&
        strcmp(pu_uchar_array_str(&record->source_protocol_info), text) == 0) {
        return true;
    }
    if (!pu_uchar_array_copys0(&record->source_protocol_info, text)) return false;
    record->has_source_protocol_info = true;
    return pupnp_dvc_service_evtmgr_set_state_variable(instance, "SourceProtocolInfo", text);
}

// Maps a name to an entity function, or null if the name is unknown. The lifecycle names serve the
// device stack; the action names are those stub_start looks up and have to match them letter for
// letter.
pupnp_function pmsd_cms_entity(const char *name) {
    struct entry {
        const char *name;
        pupnp_function function;
    };
    static const entry kTable[] = {
        {"pupnp_dvc_service_component_init", fn(entity_init)},
        {"pupnp_dvc_service_component_free", fn(entity_free)},
        {"pupnp_dvc_service_component_start", fn(entity_start)},
        {"pupnp_dvc_service_component_stop", fn(entity_stop)},
        {"pupnp_dvc_service_component_entity_upnp_accept_subscription",
         fn(entity_accept_subscription)},
        {"pupnp_dvc_service_component_get_component_name", fn(entity_name)},
        {"GetProtocolInfo", fn(get_protocol_info)},
        {"GetCurrentConnectionIDs", fn(get_current_connection_ids)},
        {"GetCurrentConnectionInfo", fn(get_current_connection_info)},
        {"pmsd_cms_entity_set_source_protocol_info", fn(pmsd_cms_entity_set_source_protocol_info)},
    };
    // strcmp must not be given a null pointer, so a null name is answered like an unknown one.
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        if (strcmp(name, e.name) == 0) return e.function;
    }
    return nullptr;
}

// Counterpart of pmsd_cms_entity for the stub. Incoming actions and queries enter through the
// functions in this table, and stub_start connects them to the entity's functions by name.
pupnp_function pmsd_cms_stub(const char *name) {
    struct entry {
        const char *name;
        pupnp_function function;
    };
    static const entry kTable[] = {
        {"pupnp_dvc_service_component_init", fn(stub_init)},
        {"pupnp_dvc_service_component_free", fn(stub_free)},
        {"pupnp_dvc_service_component_start", fn(stub_start)},
        {"pupnp_dvc_service_component_stop", fn(stub_stop)},
        {"pupnp_dvc_service_component_get_component_name", fn(stub_name)},
        {"pupnp_dvc_service_component_stub_upnp_is_action_supported", fn(is_action_supported)},
        {"pupnp_dvc_service_component_stub_upnp_action", fn(stub_action)},
        {"pupnp_dvc_service_component_stub_upnp_is_state_variable_supported",
         fn(is_variable_supported)},
        {"pupnp_dvc_service_component_stub_upnp_query", fn(stub_query)},
    };
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        if (strcmp(name, e.name) == 0) return e.function;
    }
    return nullptr;
}

const char *pmsd_cms_stub_action_name_get_protocol_info(void) {
    // Returns the very string that is_action_supported compares with. The index is tied to the
    // order of kActions.
    return kActions[0];
}
const char *pmsd_cms_stub_action_name_prepare_for_connection(void) {
    return kActions[1];
}
const char *pmsd_cms_stub_action_name_connection_complete(void) {
    return kActions[2];
}
const char *pmsd_cms_stub_action_name_get_current_connection_ids(void) {
    return kActions[3];
}
const char *pmsd_cms_stub_action_name_get_current_connection_info(void) {
    return kActions[4];
}
const char *pmsd_cms_stub_state_variable_name_source_protocol_info(void) {
    // Index into kVariables, tied to its order in the same way as the action names.
    return kVariables[0];
}
const char *pmsd_cms_stub_state_variable_name_sink_protocol_info(void) {
    return kVariables[1];
}
const char *pmsd_cms_stub_state_variable_name_current_connection_ids(void) {
    return kVariables[2];
}
