// The X_DeviceConfiguration service (see xdcs_service.h).
#include "server/xdcs_service.h"

#include <string.h>

#include <initializer_list>
#include <new>

#include "server/xdcs_action.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/pu_log.h"
#include "util/pu_param.h"

namespace {

// Lets clients read the device's friendly name and lets the box itself change it; the name lives
// in the device description, not here. The host finds the entry points by name through the query
// interface, and init hangs an xdcs_state on the instance for the other calls to use. An action
// passes the header checks, then its body is parsed, the description is read or written, and a
// response or a SOAP fault goes out. State variable queries and subscriptions are turned down.
constexpr const char *kTag = "xdcs_service";
constexpr const char *kFriendlyNameElement = "friendlyName";

// Drops the signature so that functions of different types fit in one table. A caller must cast
// back to the exact type before calling.
template <typename F>
pupnp_function fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

// Working buffers kept for the life of the instance and overwritten by each request. Nothing here
// locks them, so two requests on one instance must not run at the same time.
struct xdcs_state {
    xdcs_state() {
        pu_netif_array_init(&netifs);
        pu_str_array_init(&args);
        pu_str_array_init(&headers);
        pu_uchar_array_init(&body);
        pu_uchar_array_init(&name);
    }
    ~xdcs_state() {
        pu_array_free(&netifs);
        pu_str_array_free(&args);
        pu_str_array_free(&headers);
        pu_array_free(&body);
        pu_array_free(&name);
    }
    // The destructor frees the arrays, so a copy would free the same memory twice.
    xdcs_state(const xdcs_state &) = delete;
    xdcs_state &operator=(const xdcs_state &) = delete;

    pu_netif_array netifs;  // refreshed per action
    pu_param args;
    pu_str_array headers;
    pu_uchar_array body;
    pu_uchar_array name;  // the current friendly name
};

// Gives null for a missing instance and also before init or after free, so callers must test the
// result.
xdcs_state *state_of(pupnp_dvc_service_instance *instance) {
    return instance == nullptr ? nullptr : static_cast<xdcs_state *>(instance->private_data);
}

void write_http_error(pupnp_dvc_context *context, const char *status) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    pupnp_dvc_service_write_error_response2(context, status, nullptr);
}

// Returns false in every case, so an action can answer and leave with one return statement. It
// reuses the headers and body of the state, and whatever they held is lost.
pu_bool write_fault(xdcs_state *s, pupnp_dvc_context *context, const char *code) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    pupnp_dvc_service_write_soap_fault(context, code, PUPNP_SOAP_DEFAULT_ERROR_DESCRIPTION,
                                       &s->headers, &s->body);
    return false;
}

pu_bool write_body(xdcs_state *s, pupnp_dvc_context *context) {
    // The list may still hold the headers of an earlier answer, which must not be sent again.
    pu_str_array_truncate(&s->headers);
    return pupnp_dvc_service_set_common_soap_response_header(context, &s->headers) &&
           pu_http_header_set_uint32(&s->headers, "Content-Length", s->body.used, true) &&
           pupnp_dvc_service_write_response(context, "200", nullptr, &s->headers, s->body.data,
                                            s->body.used);
}

// Conditional and ranged requests, and requests without a usable SOAPACTION, are answered with
// a plain HTTP status; false then.
bool check_request(pupnp_dvc_context *context, const pu_str_array *headers, uint32_t *version) {
    // The header search yields an index, and one below the count means found. Without a header
    // list n is 0, so nothing can count as present.
    const uint32_t n = headers == nullptr ? 0 : pu_array_count(&headers->list);
    for (const char *h : {"If-Match", "If-None-Match", "If-Unmodified-Since"}) {
        if (pu_http_header_find(headers, h) < n) {
            write_http_error(context, "412");
            return false;
        }
    }
    if (pu_http_header_find(headers, "Range") < n) {
        write_http_error(context, "406");
        return false;
    }
    if (version == nullptr) return true;
    const char *value = pu_http_header_get_value2(headers, "SOAPACTION");
    pu_soapaction action;
    pu_soapaction_init(&action);
    // The colon is required here because the version is read from just after the last one; without
    // it strrchr would return null.
    bool ok = value != nullptr && pu_soapaction_parse(&action, value) &&
              action.service_type != nullptr && strchr(action.service_type, ':') != nullptr;
    if (ok) {
        uint32_t v = 0;
        // Reads the digits after the last colon: a type ending in ":1" gives 1, and one with no
        // digits there gives 0. The bound is tested before each digit, so the value stops at
        // 999999 at most and cannot overflow.
        for (const char *p = strrchr(action.service_type, ':') + 1;
             *p >= '0' && *p <= '9' && v < 100000; ++p) {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
        }
        *version = v;
    }
    pu_soapaction_free(&action);
    if (!ok) write_http_error(context, "412");
    return ok;
}

// 127.0.0.1 or an address of one of the device's interfaces.
bool is_local(xdcs_state *s, pupnp *handle, const pu_ip *peer) {
    int family = 0;
    char host[PU_IP_HOST_SIZE];
    uint16_t port = 0;
    if (!pu_ip_get(peer, &family, host, &port)) return false;
    if (strcmp(host, pu_ip_str_loopback4()) == 0) return true;
    return pupnp_get_netif_array(handle, &s->netifs) &&
           pu_netif_array_find_ip(&s->netifs, host) < pu_array_count(&s->netifs);
}

const char *device_udn(pupnp_dvc_service_instance *instance) {
    return instance->device != nullptr ? instance->device->udn : nullptr;
}

bool read_friendly_name(xdcs_state *s, pupnp_dvc_service_instance *instance) {
    const char *udn = device_udn(instance);
    // Emptied first, so a device without a UDN does not leave the name from an earlier request
    // behind.
    pu_array_truncate(&s->name);
    return udn != nullptr &&
           pupnp_dvc_read_dvcdsc_element(instance->handle, udn, kFriendlyNameElement, &s->name);
}

}  // namespace

pu_bool xdcs_service_init(pupnp_dvc_service_instance *instance) {
    if (instance == nullptr) return false;
    // With nothrow a failed allocation gives null, which init reports as false instead of throwing
    // into its caller.
    auto *s = new (std::nothrow) xdcs_state;
    if (s == nullptr) return false;
    instance->private_data = s;
    return true;
}

void xdcs_service_free(pupnp_dvc_service_instance *instance) {
    delete state_of(instance);
    // Clearing the pointer makes a second free do nothing and lets later calls see that the state
    // is gone.
    if (instance != nullptr) instance->private_data = nullptr;
}

// Requests are served straight from the state made by init, so there is nothing to start or to
// stop.
pu_bool xdcs_service_start(pupnp_dvc_service_instance *) {
    return true;
}

pu_bool xdcs_service_stop(pupnp_dvc_service_instance *) {
    return true;
}

// Answers one action and returns true only if a normal response was written. False covers both a
// refusal that has already been answered and a missing state or request, where nothing is sent.
pu_bool xdcs_service_upnp_action(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                                 pupnp_dvc_service_upnp_control_request *request) {
    xdcs_state *s = state_of(instance);
    if (s == nullptr || request == nullptr) return false;
    uint32_t version = 0;
    // The headers come before the action name, so a conditional request gets its 412 whatever
    // action it asks for.
    if (!check_request(context, request->headers, &version)) return false;
    const char *action = request->action_name != nullptr ? request->action_name : "";
    const char *body = reinterpret_cast<const char *>(request->body);
    const size_t length = request->body_length;
    // Handled ahead of the address check, which is what opens reading to any client.
    if (strcmp(action, xdcs_action_name_get_friendly_name()) == 0) {
        if (!xdcs_parse_get_friendly_name(body, length, &s->args)) {
            return write_fault(s, context, pupnp_soap_error_code_invalid_args());
        }
        if (!read_friendly_name(s, instance)) {
            return write_fault(s, context, pupnp_soap_error_code_action_failed());
        }
        if (!xdcs_make_get_friendly_name_response(&s->body, version, pu_uchar_array_str(&s->name)))
            return write_fault(s, context, pupnp_soap_error_code_out_of_memory());
        return write_body(s, context);
    }
    // From here on the caller must be local. A remote one gets the same fault as for an unknown
    // action, whether or not the action exists.
    if (!is_local(s, instance->handle, &request->remote)) {
        return write_fault(s, context, pupnp_soap_error_code_invalid_action());
    }
    if (strcmp(action, xdcs_action_name_set_friendly_name()) != 0) {
        return write_fault(s, context, pupnp_soap_error_code_invalid_action());
    }
    const char *wanted = nullptr;
    if (!xdcs_parse_set_friendly_name(body, length, &s->args, &wanted)) {
        return write_fault(s, context, pupnp_soap_error_code_invalid_args());
    }
    // The current name is needed for the comparison below, so a description that cannot be read
    // stops the change as well.
    if (!read_friendly_name(s, instance)) {
        return write_fault(s, context, pupnp_soap_error_code_action_failed());
    }
    // An empty name asks for the configured default, for instance "Media Box". If there is no
    // service entry or no such parameter, the action fails and the name stays as it was.
    if (*wanted == '\0') {
        wanted = instance->service == nullptr
                     ? nullptr
                     : pu_param_get_value_by_name(&instance->service->params,
                                                  XDCS_SERVICE_PARAM_DEFAULT_FRIENDLY_NAME);
        if (wanted == nullptr) {
            pu_log_ev(kTag, "%s is not specified.", XDCS_SERVICE_PARAM_DEFAULT_FRIENDLY_NAME);
            return write_fault(s, context, pupnp_soap_error_code_action_failed());
        }
    }
    // The file is written only if the name differs byte for byte, so setting "Box" over "Box"
    // succeeds without touching it, while "box" is a change.
    if (strcmp(wanted, pu_uchar_array_str(&s->name)) != 0 &&
        !pupnp_dvc_write_dvcdsc_element(instance->handle, device_udn(instance),
                                        kFriendlyNameElement, wanted)) {
        pu_log_e(kTag, "Failed to write the friendly name.");
        return write_fault(s, context, pupnp_soap_error_code_action_failed());
    }
    // The new name is already written at this point, so a fault here does not undo the change.
    if (!xdcs_make_set_friendly_name_response(&s->body, version)) {
        return write_fault(s, context, pupnp_soap_error_code_out_of_memory());
    }
    return write_body(s, context);
}

// No state variable can be read this way. A body that parses gets the invalid-arguments fault
// whichever variable it names, and one that does not gets a plain 400.
pu_bool xdcs_service_upnp_query(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                                pupnp_dvc_service_upnp_control_request *request) {
    xdcs_state *s = state_of(instance);
    if (s == nullptr || request == nullptr) return false;
    if (!pu_soap_envelope_parse_request(&s->args, reinterpret_cast<const char *>(request->body),
                                        request->body_length)) {
        write_http_error(context, "400");
        return false;
    }
    return write_fault(s, context, pupnp_soap_error_code_invalid_args());
}

// Refuses every subscription without looking at it and writes no answer itself.
pu_bool xdcs_service_accept_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                                         pupnp_dvc_service_upnp_accept_subscription_request *) {
    return false;
}

pupnp_function xdcs_service_query_interface(const char *name) {
    struct entry {
        const char *(*name)(void);
        pupnp_function function;
    };
    // Holds the functions that return the interface names, not the strings, so each name is
    // fetched when it is compared.
    static const entry kTable[] = {
        {pupnp_dvc_service_interface_name_init, fn(xdcs_service_init)},
        {pupnp_dvc_service_interface_name_free, fn(xdcs_service_free)},
        {pupnp_dvc_service_interface_name_start, fn(xdcs_service_start)},
        {pupnp_dvc_service_interface_name_stop, fn(xdcs_service_stop)},
        {pupnp_dvc_service_interface_name_upnp_action, fn(xdcs_service_upnp_action)},
        {pupnp_dvc_service_interface_name_upnp_query, fn(xdcs_service_upnp_query)},
        {pupnp_dvc_service_interface_name_upnp_accept_subscription,
         fn(xdcs_service_accept_subscription)},
    };
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        if (strcmp(name, e.name()) == 0) return e.function;
    }
    // A null or unknown name gives null, so the caller must check before using the pointer.
    return nullptr;
}

pupnp_query_interface xdcs_service_get_query_interface(void) {
    return xdcs_service_query_interface;
}
