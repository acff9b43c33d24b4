// The X_DeviceConfiguration service (see xdcs_service.h).
#include "server/services/xdcs_service.h"

#include <string.h>

#include <iterator>
#include <new>

#include "server/services/pmsd_soap_service.h"
#include "server/services/xdcs_action.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_soap.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/pu_log.h"
#include "util/pu_param.h"

namespace {

// Answers SOAP control requests that read or change the friendlyName element of the device
// description. Init hangs an xdcs_state on the instance, the action handler reuses its buffers for
// each request, and free deletes it. An action passes the header checks first; reading is then
// open to any peer, while everything else must come from the box. Both actions load the current
// name from the description, so no cached copy can go stale. Since the buffers are shared without
// a lock, the actions of one instance must not run at the same time.
constexpr const char *kTag = "xdcs_service";
constexpr const char *kFriendlyNameElement = "friendlyName";

// Working buffers that live from init to free. They belong to the instance, so a result built in
// them is valid only until the next action overwrites it.
struct xdcs_state {
    xdcs_state() {
        pu_netif_array_init(&netifs);
        pu_str_array_init(&args);
        pu_uchar_array_init(&body);
        pu_uchar_array_init(&name);
    }
    ~xdcs_state() {
        pu_array_free(&netifs);
        pu_str_array_free(&args);
        pu_array_free(&body);
        pu_array_free(&name);
    }
    // A copy would hold the same arrays and its destructor would free them a second time, so
    // copying is ruled out.
    xdcs_state(const xdcs_state &) = delete;
    xdcs_state &operator=(const xdcs_state &) = delete;

    pu_netif_array netifs;  // refreshed per action
    pu_param args;
    // Kept apart from name because the response maker empties body before it writes, and the name
    // it is given must survive that.
    pu_uchar_array body;
    pu_uchar_array name;  // the current friendly name
};

// Null both for a null instance and for one that has no state, so callers need a single test.
xdcs_state *state_of(pupnp_dvc_service_instance *instance) {
    return instance == nullptr ? nullptr : static_cast<xdcs_state *>(instance->private_data);
}

// Conditional and ranged requests, and requests without a usable SOAPACTION, are answered with
// a plain HTTP status; false then.
bool check_request(pupnp_dvc_context *context, const pu_str_array *headers, uint32_t *version) {
    // Conditions are tested before the version, so a request failing both gets the answer for its
    // conditions. On either refusal the answer has been written already, and the caller must not
    // write another.
    if (pmsd_soap_service_refuse_conditions(context, headers)) return false;
    if (pmsd_soap_service_soapaction_version(headers, version)) return true;
    pmsd_soap_service_write_http_error(context, "412");
    return false;
}

// The box itself (loopback or an address of one of the device's interfaces): the stack's test.
bool is_local(xdcs_state *, pupnp *handle, const pu_ip *peer) {
    return pupnp_peer_is_box(handle, peer);
}

// A null result means the instance has no device; read_friendly_name turns that into a failure
// before the description is touched.
const char *device_udn(pupnp_dvc_service_instance *instance) {
    return instance->device != nullptr ? instance->device->udn : nullptr;
}

bool read_friendly_name(xdcs_state *s, pupnp_dvc_service_instance *instance) {
    const char *udn = device_udn(instance);
    // The buffer still holds the name from the previous action. It is emptied before the test of
    // the device id, so a failure leaves no old name behind.
    pu_array_truncate(&s->name);
    return udn != nullptr &&
           pupnp_dvc_read_dvcdsc_element(instance->handle, udn, kFriendlyNameElement, &s->name);
}

}  // namespace

pu_bool xdcs_service_init(pupnp_dvc_service_instance *instance) {
    if (instance == nullptr) return false;
    // The non-throwing form turns a failed allocation into a null pointer, which init reports as
    // false and leaves private_data as it was.
    auto *s = new (std::nothrow) xdcs_state;
    if (s == nullptr) return false;
    instance->private_data = s;
    return true;
}

void xdcs_service_free(pupnp_dvc_service_instance *instance) {
    // Deleting null does nothing, so this also serves an instance whose init failed with
    // private_data null. Clearing the pointer makes later actions and queries return false instead
    // of using freed state.
    delete state_of(instance);
    if (instance != nullptr) instance->private_data = nullptr;
}

// Nothing runs between actions, so start and stop have no work; the state is made in init and
// released in free.
pu_bool xdcs_service_start(pupnp_dvc_service_instance *) {
    return true;
}

pu_bool xdcs_service_stop(pupnp_dvc_service_instance *) {
    return true;
}

pu_bool xdcs_service_upnp_action(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                                 pupnp_dvc_service_upnp_control_request *request) {
    xdcs_state *s = state_of(instance);
    if (s == nullptr || request == nullptr) return false;
    uint32_t version = 0;
    if (!check_request(context, request->headers, &version)) return false;
    // A missing action name becomes an empty string so that strcmp can take it; it matches neither
    // action and ends in the invalid-action fault.
    const char *action = request->action_name != nullptr ? request->action_name : "";
    const char *body = reinterpret_cast<const char *>(request->body);
    const size_t length = request->body_length;
    // Reading is handled before the peer test, which is what keeps it open to every client.
    if (strcmp(action, xdcs_action_name_get_friendly_name()) == 0) {
        if (!xdcs_parse_get_friendly_name(body, length, &s->args)) {
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_args());
        }
        if (!read_friendly_name(s, instance)) {
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_action_failed());
        }
        // The name goes from the description into s->name and from there into the envelope in
        // s->body, written in the version the client asked for.
        if (!xdcs_make_get_friendly_name_response(&s->body, version, pu_uchar_array_str(&s->name)))
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_out_of_memory());
        return pmsd_soap_service_write_response(context, &s->body);
    }
    // From here on the peer must be the box. Another peer gets the same fault for SetFriendlyName
    // as for an unknown action, and its body is not parsed.
    if (!is_local(s, instance->handle, &request->remote)) {
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
    }
    if (strcmp(action, xdcs_action_name_set_friendly_name()) != 0) {
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
    }
    // After parsing, wanted points into s->args, so that list must stay unchanged until the name
    // has been compared and written.
    const char *wanted = nullptr;
    if (!xdcs_parse_set_friendly_name(body, length, &s->args, &wanted)) {
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_args());
    }
    // The current name is needed for the comparison below; if it can't be read, nothing is
    // written.
    if (!read_friendly_name(s, instance)) {
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_action_failed());
    }
    // An empty request selects the configured default. The pointer then moves from s->args to the
    // service's own parameters, and without a service or that parameter the action fails with the
    // description unchanged.
    if (*wanted == '\0') {
        wanted = instance->service == nullptr
                     ? nullptr
                     : pu_param_get_value_by_name(&instance->service->params,
                                                  XDCS_SERVICE_PARAM_DEFAULT_FRIENDLY_NAME);
        if (wanted == nullptr) {
            pu_log_ev(kTag, "%s is not specified.", XDCS_SERVICE_PARAM_DEFAULT_FRIENDLY_NAME);
            return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_action_failed());
        }
    }
    // Writes only when the name differs: with "TV" stored, a request for "TV" skips the write and
    // still succeeds, while "Den" rewrites the element. The comparison is by byte, so a change of
    // case counts as a new name.
    if (strcmp(wanted, pu_uchar_array_str(&s->name)) != 0 &&
        !pupnp_dvc_write_dvcdsc_element(instance->handle, device_udn(instance),
                                        kFriendlyNameElement, wanted)) {
        pu_log_e(kTag, "Failed to write the friendly name.");
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_action_failed());
    }
    if (!xdcs_make_set_friendly_name_response(&s->body, version)) {
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_out_of_memory());
    }
    return pmsd_soap_service_write_response(context, &s->body);
}

pu_bool xdcs_service_upnp_query(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                                pupnp_dvc_service_upnp_control_request *request) {
    // The state isn't used for the answer; the test only refuses queries on an instance that has
    // not been initialised or was freed.
    if (state_of(instance) == nullptr || request == nullptr) return false;
    return pmsd_soap_service_refuse_query(context, request);
}

pu_bool xdcs_service_accept_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                                         pupnp_dvc_service_upnp_accept_subscription_request *) {
    return false;
}

// Maps the interface names to the functions above. They have different signatures and are stored
// as one function type, so each must be converted back to its own type before it is called. A new
// entry point needs a row here to be found.
pupnp_function xdcs_service_query_interface(const char *name) {
    static const pmsd_soap_service_interface kTable[] = {
        {pupnp_dvc_service_interface_name_init, pmsd_soap_service_function(xdcs_service_init)},
        {pupnp_dvc_service_interface_name_free, pmsd_soap_service_function(xdcs_service_free)},
        {pupnp_dvc_service_interface_name_start, pmsd_soap_service_function(xdcs_service_start)},
        {pupnp_dvc_service_interface_name_stop, pmsd_soap_service_function(xdcs_service_stop)},
        {pupnp_dvc_service_interface_name_upnp_action,
         pmsd_soap_service_function(xdcs_service_upnp_action)},
        {pupnp_dvc_service_interface_name_upnp_query,
         pmsd_soap_service_function(xdcs_service_upnp_query)},
        {pupnp_dvc_service_interface_name_upnp_accept_subscription,
         pmsd_soap_service_function(xdcs_service_accept_subscription)},
    };
    return pmsd_soap_service_find_interface(kTable, std::size(kTable), name);
}

pupnp_query_interface xdcs_service_get_query_interface(void) {
    return xdcs_service_query_interface;
}
