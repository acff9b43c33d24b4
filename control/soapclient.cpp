// The SOAP client classes of both families. The two families share every step through the
// functions of the anonymous namespace; the classes only hold the members and pick the
// family's extras (the recorder family's extra request headers).
#include "control/soapclient.h"

#include <string.h>

#include <functional>

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_soap_fault.h"
#include "util/http/pu_http_header.h"
#include "util/net/pu_ip.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

constexpr const char *kTag = "soapclient";

char *clone(const char *text) {
    char *out = nullptr;
    pu_str_clone(text != nullptr ? text : "", &out);
    return out;
}

// The members a requester of either family hands to the exchange.
struct exchange {
    pu_http_client *client;
    pu_str_array *request_headers;
    pu_uchar_array *request_body;
    pu_str_array *response_headers;
    pu_uchar_array *response_body;
    pu_param *fault;
    char *status;
    const char **error_code;
    const char **error_description;
    const pu_param *extra_headers;  // NULL: none
    int32_t connect_timeout;
    int32_t send_timeout;
    int32_t receive_timeout;
};

// The client with its fixed headers and the service's URI.
bool set_up(pu_http_client *client, pu_str_array *headers, uint32_t receive_size, int32_t send_size,
            const char *url) {
    if (!pu_http_client_init(client, receive_size, send_size)) return false;
    return pu_http_header_set_str(headers, pu_http_header_connection(), "close", true) &&
           pupnp_soap_header_set_content_type(headers) &&
           pupnp_soap_header_set_user_agent(headers, SOAPCLIENT_USER_AGENT) && url != nullptr &&
           pu_http_client_set_uri(client, url);
}

bool run(const exchange &x, const char *service_type, const char *action_name,
         const std::function<bool(pu_uchar_array &)> &make,
         const std::function<bool(const char *, size_t)> &parse) {
    x.status[0] = '\0';
    *x.error_code = nullptr;
    *x.error_description = nullptr;
    pu_array_truncate(x.request_body);
    if (x.extra_headers != nullptr) {
        for (uint32_t i = 0; i < pu_param_length(x.extra_headers); ++i) {
            const char *name = pu_param_get_name(x.extra_headers, static_cast<int32_t>(i));
            const char *value = pu_param_get_value(x.extra_headers, static_cast<int32_t>(i));
            if (name == nullptr || value == nullptr ||
                !pu_http_header_set_str(x.request_headers, name, value, true)) {
                return false;
            }
        }
    }
    if (!pupnp_soap_header_set_soapaction(x.request_headers, service_type, action_name) ||
        !make(*x.request_body) || !pu_array_catn(x.request_body, "", 1)) {
        pu_log_ev(kTag, "cannot write the %s request", action_name);
        return false;
    }
    if (!pu_http_client_request(x.client, "POST", x.request_headers,
                                reinterpret_cast<const char *>(x.request_body->data), x.status,
                                x.response_headers, x.connect_timeout, x.send_timeout,
                                x.receive_timeout)) {
        pu_log_wv(kTag, "%s to %s failed (error %u)", action_name,
                  pu_uri_get_path(pu_http_client_get_uri(x.client)),
                  pu_http_client_get_last_error(x.client));
        return false;
    }
    pu_array_truncate(x.response_body);
    uint8_t piece[SOAPCLIENT_READ_PIECE_BYTES];
    for (;;) {
        uint32_t got = 0;
        if (!pu_http_client_read_body(x.client, piece, sizeof piece, x.receive_timeout, &got)) {
            pu_log_wv(kTag, "the answer to %s broke off after %u bytes", action_name,
                      pu_array_count(x.response_body));
            return false;
        }
        if (got == 0) break;
        if (pu_array_count(x.response_body) + got > SOAPCLIENT_MAX_RESPONSE_BYTES) {
            pu_log_wv(kTag, "the answer to %s is over %u bytes; the call fails", action_name,
                      SOAPCLIENT_MAX_RESPONSE_BYTES);
            return false;
        }
        if (!pu_array_catn(x.response_body, piece, got)) return false;
    }
    const char *body = reinterpret_cast<const char *>(x.response_body->data);
    const size_t length = pu_array_count(x.response_body);
    if (pu_http_status_is_successful(x.status)) return parse(body != nullptr ? body : "", length);
    if (strcmp(x.status, pu_http_status_internal_server_error()) == 0 && body != nullptr) {
        pupnp_soap_parse_error_response(body, length, x.fault, x.error_code, x.error_description);
    }
    pu_log_dv(kTag, "%s answered %s (UPnP error %s)", action_name, x.status,
              *x.error_code != nullptr ? *x.error_code : "none");
    return false;
}

void find_service(pupnp *handle, const char *service_id, std::string *control_url, bool *available,
                  bool *started) {
    std::string url;
    *available = soapclient_find_control_url(handle, service_id, &url);
    if (*available) *control_url = url;
    *started = true;
}

}  // namespace

pu_bool soapclient_find_control_url(pupnp *handle, const char *service_id, std::string *url) {
    pu_array *descs = pupnp_dvc_get_desc_array(handle);
    if (descs == nullptr || service_id == nullptr) return false;
    for (uint32_t d = 0; d < pu_array_count(descs); ++d) {
        auto *desc = static_cast<pupnp_dvcdsc *>(pu_array_get_pos(descs, d));
        if (pu_array_count(&desc->devices) == 0) continue;
        auto *root = static_cast<pupnp_dvcdsc_device *>(pu_array_get_pos(&desc->devices, 0));
        for (uint32_t i = 0; i < pu_array_count(&root->services); ++i) {
            auto *s = static_cast<pupnp_dvcdsc_service *>(pu_array_get_pos(&root->services, i));
            if (s->service_id == nullptr || strcmp(s->service_id, service_id) != 0) continue;
            if (s->upnp_control_url_path == nullptr) return false;
            uint32_t versions = 0;
            uint16_t port = 0;
            if (!pupnp_get_ip_version(handle, &versions) || !pupnp_get_http_port(handle, &port)) {
                return false;
            }
            const std::string host = (versions & PUPNP_IP_VERSION_V4) != 0
                                         ? std::string(pu_ip_str_loopback4())
                                         : "[" + std::string(pu_ip_str_loopback6()) + "]";
            *url = "http://" + host + ":" + std::to_string(port) + s->upnp_control_url_path;
            return true;
        }
    }
    return false;
}

#define SOAPCLIENT_DEFINE_FAMILY(family, extras)                                           \
    namespace pemra::family::soapclient {                                                  \
    iservice::iservice(const char *url, const char *type)                                  \
        : control_url(clone(url)), service_type(clone(type)) {}                            \
    iservice::~iservice() {                                                                \
        pu_alloc_free(control_url);                                                        \
        pu_alloc_free(service_type);                                                       \
    }                                                                                      \
    iaction::iaction(const char *action_name) : name(clone(action_name)) {                 \
        pu_str_array_init(&values);                                                        \
    }                                                                                      \
    iaction::~iaction() {                                                                  \
        pu_alloc_free(name);                                                               \
        pu_str_array_free(&values);                                                        \
    }                                                                                      \
    requester::requester(iservice *s, iaction *a) : service(s), action(a) {                \
        pu_str_array_init(&request_headers);                                               \
        pu_uchar_array_init(&request_body);                                                \
        pu_str_array_init(&response_headers);                                              \
        pu_uchar_array_init(&response_body);                                               \
        pu_str_array_init(&fault);                                                         \
        extras##_init();                                                                   \
        memset(&client, 0, sizeof client);                                                 \
        ready_ = s != nullptr && a != nullptr &&                                           \
                 set_up(&client, &request_headers, receive_buffer_size, send_buffer_size,  \
                        s->control_url);                                                   \
    }                                                                                      \
    requester::~requester() {                                                              \
        pu_http_client_free(&client);                                                      \
        pu_str_array_free(&request_headers);                                               \
        pu_array_free(&request_body);                                                      \
        pu_str_array_free(&response_headers);                                              \
        pu_array_free(&response_body);                                                     \
        pu_str_array_free(&fault);                                                         \
        extras##_free();                                                                   \
    }                                                                                      \
    pu_bool requester::request() {                                                         \
        if (!ready_) return false;                                                         \
        const exchange x = {&client,                                                       \
                            &request_headers,                                              \
                            &request_body,                                                 \
                            &response_headers,                                             \
                            &response_body,                                                \
                            &fault,                                                        \
                            status,                                                        \
                            &error_code,                                                   \
                            &error_description,                                            \
                            extras##_list(),                                               \
                            connect_timeout,                                               \
                            send_timeout,                                                  \
                            receive_timeout};                                              \
        return run(                                                                        \
            x, service->service_type, action->name,                                        \
            [this](pu_uchar_array &body) { return action->make_request_body(body) != 0; }, \
            [this](const char *body, size_t length) {                                      \
                return action->parse_response_body(body, length) != 0;                     \
            });                                                                            \
    }                                                                                      \
    void requester::cancel() {                                                             \
        if (ready_) pu_http_client_cancel(&client);                                        \
    }                                                                                      \
    }                                                                                      \
    namespace pemra::family::util {                                                        \
    svcaccessor::svcaccessor(const char *id) : service_id(id != nullptr ? id : "") {}      \
    pu_bool svcaccessor::start(pupnp *handle) {                                            \
        find_service(handle, service_id.c_str(), &control_url, &available, &started);      \
        return true;                                                                       \
    }                                                                                      \
    void svcaccessor::stop() {                                                             \
        started = false;                                                                   \
        available = false;                                                                 \
    }                                                                                      \
    }

// The media server family has no extra request headers.
#define dms_extras_init() (void)0
#define dms_extras_free() (void)0
#define dms_extras_list() nullptr
SOAPCLIENT_DEFINE_FAMILY(dms, dms_extras)

#define dmsp_extras_init() pu_str_array_init(&extra_request_headers)
#define dmsp_extras_free() pu_str_array_free(&extra_request_headers)
#define dmsp_extras_list() (&extra_request_headers)
SOAPCLIENT_DEFINE_FAMILY(dmsp, dmsp_extras)
