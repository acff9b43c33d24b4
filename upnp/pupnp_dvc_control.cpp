// Dispatch of requests to services (see the header).
//
// The SOAP checks come before the action is looked at: a request without SOAPACTION (412), with
// a body that is not declared XML (415), or with a SOAPACTION that does not parse (412) never
// reaches a service. QueryStateVariable counts as such only when sent with the control
// namespace as service type; the same action name under the service's own type is an ordinary
// action. A handler that made its request asynchronous owns it until its completion, also when
// it returns false, so the request is never ended under the thread that still answers it.
#include "upnp/pupnp_dvc_control.h"

#include <string.h>

#include "upnp/pupnp.h"
#include "upnp/pupnp_asyncsvcmgr.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_urn.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_mime.h"
#include "util/http/pu_soap.h"
#include "util/pu_str.h"

namespace {

// The longest namespace token of an M-POST extension declaration that is looked at.
constexpr size_t kMaxNsLength = 8;

template <typename F>
F lookup(const pupnp_dvc_service *service, const char *(*name)(void)) {
    return reinterpret_cast<F>(pupnp_query_interface_get(service->query_interface, name()));
}

// One request being dispatched: its info (context and record) until it is registered with the
// manager, which owns it afterwards.
struct dispatch {
    pupnp_asyncsvcmgr *manager = nullptr;
    pupnp_asyncsvcmgr_info info{};
    bool registered = false;

    dispatch() = default;
    ~dispatch() {
        if (!registered) pupnp_asyncsvcmgr_info_free(&info);
    }
    dispatch(const dispatch &) = delete;
    dispatch &operator=(const dispatch &) = delete;

    // Creates the context; false when that fails.
    bool begin(pupnp_dvc_service *service, pupnp_http_server *connection, const pu_net_task *task,
               pupnp_asyncsvcmgr_release release, void *request) {
        pupnp_impl *state = pupnp_get_impl(service->instance.handle);
        manager = state == nullptr ? nullptr : state->svcmgr.asyncsvcmgr;
        pupnp_asyncsvcmgr_info_init(&info, release);
        info.request = request;
        if (manager == nullptr || request == nullptr) return false;
        info.context = pupnp_dvc_context_create();
        return info.context != nullptr &&
               pupnp_dvc_context_set(info.context, service->instance.handle, connection, task,
                                     false);
    }

    // Hands the info to the manager, which frees it when the request ends.
    bool enroll() {
        registered = pupnp_asyncsvcmgr_set(manager, &info);
        return registered;
    }

    // Ends the request after its handler returned ok.
    pu_bool finish(bool ok, const char **status) {
        if (info.context->async) return true;
        bool removed = pupnp_asyncsvcmgr_remove(manager, info.id);
        if (!ok) return false;
        if (!removed) {
            *status = pu_http_status_internal_server_error();
            return false;
        }
        return true;
    }

    // Ends the request without (further) service work; the server answers the status.
    pu_bool refuse(const char *answer, const char **status) {
        if (registered) pupnp_asyncsvcmgr_remove(manager, info.id);
        *status = answer;
        return false;
    }
};

bool is_xml_content_type(const pu_http_server *server) {
    const char *type = pu_http_header_get_value2(&server->headers, pu_http_header_content_type());
    return type != nullptr && pu_mime_type_major_equal(type, "text") &&
           pu_mime_type_sub_equal(type, "xml");
}

}  // namespace

const char *pupnp_dvc_control_get_soapaction(const pu_http_server *server) {
    const char *name = pu_http_header_soapaction();
    const char *value = pu_http_header_get_value2(&server->headers, name);
    if (value != nullptr || strcmp(server->method, pu_http_method_m_post()) != 0) return value;
    const char *man = pu_http_header_get_value2(&server->headers, pu_http_header_man());
    if (man == nullptr || strstr(man, pu_soap_ns_envelope_noslash()) == nullptr) return nullptr;
    const char *ns = strstr(man, "ns=");
    if (ns == nullptr) return nullptr;
    ns += 3;
    size_t n = 0;
    while (n < kMaxNsLength && ((ns[n] >= '0' && ns[n] <= '9') || (ns[n] >= 'a' && ns[n] <= 'z') ||
                                (ns[n] >= 'A' && ns[n] <= 'Z'))) {
        ++n;
    }
    if (n == 0 || n == kMaxNsLength) return nullptr;
    char prefixed[kMaxNsLength + 16];
    pu_str_copyn0(prefixed, n, ns);
    pu_str_copy0(prefixed + n, "-");
    pu_str_copy0(prefixed + n + 1, name);
    return pu_http_header_get_value2(&server->headers, prefixed);
}

pu_bool pupnp_dvc_control_dispatch_upnp(pupnp_dvc_service *service, pupnp_http_server *connection,
                                        const pu_net_task *task, const char **status) {
    *status = nullptr;
    auto release = [](void *r) {
        pupnp_dvc_service_upnp_control_request_free(
            static_cast<pupnp_dvc_service_upnp_control_request *>(r));
    };
    pupnp_dvc_service_upnp_control_request *request =
        pupnp_dvc_service_upnp_control_request_create();
    dispatch d;
    if (!d.begin(service, connection, task, release, request)) {
        return d.refuse(pu_http_status_internal_server_error(), status);
    }
    const pu_http_server *server = &connection->server;
    const char *soapaction = pupnp_dvc_control_get_soapaction(server);
    if (soapaction == nullptr) return d.refuse(pu_http_status_precondition_failed(), status);
    if (!is_xml_content_type(server)) {
        return d.refuse(pu_http_status_unsupported_media_type(), status);
    }
    if (!pu_soapaction_parse(&request->soapaction, soapaction)) {
        return d.refuse(pu_http_status_precondition_failed(), status);
    }
    if (!pupnp_dvc_service_upnp_control_request_set(request, connection) || !d.enroll()) {
        return d.refuse(pu_http_status_internal_server_error(), status);
    }
    pupnp_dvc_context *context = d.info.context;
    pupnp_dvc_service_upnp_control_function handler;
    if (strcmp(request->action_name, PUPNP_SOAP_QUERY_STATE_VARIABLE) == 0 &&
        pupnp_urn_version_le(request->service_type, PUPNP_SOAP_NS_CONTROL)) {
        handler = lookup<pupnp_dvc_service_upnp_control_function>(
            service, pupnp_dvc_service_interface_name_upnp_query);
    } else {
        if (!pupnp_urn_version_le(request->service_type, service->instance.service->service_type)) {
            return d.refuse(pu_http_status_not_found(), status);
        }
        pupnp_impl *state = pupnp_get_impl(service->instance.handle);
        pupnp_svcmgr_callback_pre_upnp_action_handler(&state->svcmgr, &service->instance, context,
                                                      request);
        handler = lookup<pupnp_dvc_service_upnp_control_function>(
            service, pupnp_dvc_service_interface_name_upnp_action);
    }
    if (handler == nullptr) return d.refuse(pu_http_status_internal_server_error(), status);
    bool ok = handler(&service->instance, context, request);
    return d.finish(ok, status);
}

pu_bool pupnp_dvc_control_dispatch_gena(pupnp_dvc_service *service, pupnp_http_server *connection,
                                        const pu_net_task *task,
                                        pupnp_http_dvc_gena_handler handler, const char **status) {
    *status = nullptr;
    if (handler == nullptr) {
        *status = pu_http_status_not_implemented();
        return false;
    }
    auto release = [](void *r) {
        pupnp_dvc_service_upnp_accept_subscription_request_free(
            static_cast<pupnp_dvc_service_upnp_accept_subscription_request *>(r));
    };
    pupnp_dvc_service_upnp_accept_subscription_request *request =
        pupnp_dvc_service_upnp_accept_subscription_request_create();
    dispatch d;
    if (!d.begin(service, connection, task, release, request) ||
        !pupnp_dvc_service_upnp_accept_subscription_request_set(request, connection) ||
        !d.enroll()) {
        return d.refuse(pu_http_status_internal_server_error(), status);
    }
    const char *answer = nullptr;
    bool ok = handler(service, d.info.context, request, &answer);
    if (!ok && answer != nullptr && !d.info.context->async) return d.refuse(answer, status);
    return d.finish(ok, status);
}

pu_bool pupnp_dvc_control_dispatch_http(pupnp_dvc_service *service, pupnp_http_server *connection,
                                        const pu_net_task *task, const char **status) {
    *status = nullptr;
    auto release = [](void *r) {
        pupnp_dvc_service_http_request_free(static_cast<pupnp_dvc_service_http_request *>(r));
    };
    pupnp_dvc_service_http_request *request = pupnp_dvc_service_http_request_create();
    dispatch d;
    if (!d.begin(service, connection, task, release, request) ||
        !pupnp_dvc_service_http_request_set(request, connection) || !d.enroll()) {
        return d.refuse(pu_http_status_internal_server_error(), status);
    }
    auto handler =
        lookup<pupnp_dvc_service_http_function>(service, pupnp_dvc_service_interface_name_http);
    if (handler == nullptr) return d.refuse(pu_http_status_internal_server_error(), status);
    bool ok = handler(&service->instance, d.info.context, request);
    return d.finish(ok, status);
}
