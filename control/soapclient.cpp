// The SOAP client classes of both families. The families share every step through the
// functions of the anonymous namespaces; their classes only hold the members, and the recorder
// family adds its extra request headers.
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

// Runs SOAP calls over HTTP and finds the control URL of a service on the device's own stack.
// Constructing a requester prepares its buffers, fixed headers and client; request() then has the
// action write its body, posts it, collects the answer and lets the action parse it. What the
// action parsed stays in the action, while HTTP status, error code and description stay in the
// requester. The accessors look up the URL in start() and keep it with a flag that tells whether
// the service was found.
constexpr const char *kTag = "soapclient";

// Null text is copied as an empty string. out starts as null, so a failed copy that stores nothing
// is returned as null, which set_up checks for in the URL. The owners release the copy with
// pu_alloc_free.
char *clone(const char *text) {
    char *out = nullptr;
    pu_str_clone(text != nullptr ? text : "", &out);
    return out;
}

// The members a requester of either family hands to the exchange.
struct exchange {
    // The pointers borrow the requester's members, so results written through them remain after
    // the exchange, which lives for one run.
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

// True needs a successful HTTP status and a body that the action could parse. On false, status is
// empty if the call ended before the request was attempted, and error_code is null unless a fault
// was read from a 500 answer.
bool run(const exchange &x, const char *service_type, const char *action_name,
         const std::function<bool(pu_uchar_array &)> &make,
         const std::function<bool(const char *, size_t)> &parse) {
    // Cleared before the first step that can fail, so the outcome of an earlier request is not
    // taken for that of this one.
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
    // The client gets the body as a char pointer without a length, so the NUL appended here marks
    // its end.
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
    // A read of zero bytes ends the body. A failed read fails the call instead, so an answer that
    // broke off is not parsed.
    for (;;) {
        uint32_t got = 0;
        if (!pu_http_client_read_body(x.client, piece, sizeof piece, x.receive_timeout, &got)) {
            pu_log_wv(kTag, "the answer to %s broke off after %u bytes", action_name,
                      pu_array_count(x.response_body));
            return false;
        }
        if (got == 0) break;
        // Tested before appending, so the collected body stays within the limit; an answer of
        // exactly that size passes and one more byte fails.
        if (pu_array_count(x.response_body) + got > SOAPCLIENT_MAX_RESPONSE_BYTES) {
            pu_log_wv(kTag, "the answer to %s is over %u bytes; the call fails", action_name,
                      SOAPCLIENT_MAX_RESPONSE_BYTES);
            return false;
        }
        if (!pu_array_catn(x.response_body, piece, got)) return false;
    }
    const char *body = reinterpret_cast<const char *>(x.response_body->data);
    const size_t length = pu_array_count(x.response_body);
    // No NUL is appended to the collected bytes, so a parser must go by length. When data is null
    // it gets an empty string instead.
    if (pu_http_status_is_successful(x.status)) return parse(body != nullptr ? body : "", length);
    // UPnP errors travel as a SOAP fault in an HTTP 500 answer, so another status, such as 503,
    // leaves error_code null. The call fails either way; the fault only tells why.
    if (strcmp(x.status, pu_http_status_internal_server_error()) == 0 && body != nullptr) {
        pupnp_soap_parse_error_response(body, length, x.fault, x.error_code, x.error_description);
    }
    pu_log_dv(kTag, "%s answered %s (UPnP error %s)", action_name, x.status,
              *x.error_code != nullptr ? *x.error_code : "none");
    return false;
}

// A failed lookup leaves the earlier control_url in place, so available must be tested before the
// URL is used. started is set either way.
void find_service(pupnp *handle, const char *service_id, std::string *control_url, bool *available,
                  bool *started) {
    std::string url;
    *available = soapclient_find_control_url(handle, service_id, &url);
    if (*available) *control_url = url;
    *started = true;
}

}  // namespace

// Looks only at the first device of each description, and the first service with the id decides.
// *url is written on success alone.
pu_bool soapclient_find_control_url(pupnp *handle, const char *service_id, std::string *url) {
    pu_array *descs = pupnp_dvc_get_desc_array(handle);
    if (descs == nullptr || service_id == nullptr) return false;
    for (uint32_t d = 0; d < pu_array_count(descs); ++d) {
        auto *desc = static_cast<pupnp_dvcdsc *>(pu_array_get_pos(descs, d));
        // Position 0 is read next, so a description without devices is skipped.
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
            // IPv4 is preferred when both versions are on. An IPv6 address needs brackets, since
            // its colons would otherwise run into the port. Port 8080 and path /ctl end the URL in
            // :8080/ctl; no slash is added between them.
            const std::string host = (versions & PUPNP_IP_VERSION_V4) != 0
                                         ? std::string(pu_ip_str_loopback4())
                                         : "[" + std::string(pu_ip_str_loopback6()) + "]";
            *url = "http://" + host + ":" + std::to_string(port) + s->upnp_control_url_path;
            return true;
        }
    }
    return false;
}

namespace {

// The steps every requester shares, on the members both families have.
template <class R>
bool construct(R &r) {
    // What destruct releases is initialised before anything can fail, so a requester that never
    // became ready can still be destroyed. The client is zeroed for the same reason.
    pu_str_array_init(&r.request_headers);
    pu_uchar_array_init(&r.request_body);
    pu_str_array_init(&r.response_headers);
    pu_uchar_array_init(&r.response_body);
    pu_str_array_init(&r.fault);
    memset(&r.client, 0, sizeof r.client);
    // Both pointers are tested before the service is read; a null one leaves the requester not
    // ready.
    return r.service != nullptr && r.action != nullptr &&
           set_up(&r.client, &r.request_headers, r.receive_buffer_size, r.send_buffer_size,
                  r.service->control_url);
}

// The service and the action are not released here: they belong to the caller and must outlive the
// requests.
template <class R>
void destruct(R &r) {
    pu_http_client_free(&r.client);
    pu_str_array_free(&r.request_headers);
    pu_array_free(&r.request_body);
    pu_str_array_free(&r.response_headers);
    pu_array_free(&r.response_body);
    pu_str_array_free(&r.fault);
}

template <class R>
bool run_requester(R &r, const pu_param *extra_headers) {
    // Filled by position, so the order must follow exchange. Neighbours share types, as the three
    // timeouts do, and a swap would still compile.
    const exchange x = {&r.client,
                        &r.request_headers,
                        &r.request_body,
                        &r.response_headers,
                        &r.response_body,
                        &r.fault,
                        r.status,
                        &r.error_code,
                        &r.error_description,
                        extra_headers,
                        r.connect_timeout,
                        r.send_timeout,
                        r.receive_timeout};
    return run(
        x, r.service->service_type, r.action->name,
        [&r](pu_uchar_array &body) { return r.action->make_request_body(body) != 0; },
        [&r](const char *body, size_t length) {
            return r.action->parse_response_body(body, length) != 0;
        });
}

}  // namespace

namespace pemra::dms::soapclient {

iservice::iservice(const char *url, const char *type)
    : control_url(clone(url)), service_type(clone(type)) {}
iservice::~iservice() {
    pu_alloc_free(control_url);
    pu_alloc_free(service_type);
}

iaction::iaction(const char *action_name) : name(clone(action_name)) {
    pu_str_array_init(&values);
}
iaction::~iaction() {
    pu_alloc_free(name);
    pu_str_array_free(&values);
}

// The buffer sizes are read during construction, so changing them later does not reach the client;
// the timeouts are read at each request.
requester::requester(iservice *s, iaction *a) : service(s), action(a) {
    ready_ = construct(*this);
}
requester::~requester() {
    destruct(*this);
}
pu_bool requester::request() {
    return ready_ && run_requester(*this, nullptr);
}
void requester::cancel() {
    // A client whose set-up failed is left alone.
    if (ready_) pu_http_client_cancel(&client);
}

}  // namespace pemra::dms::soapclient

namespace pemra::dms::util {

svcaccessor::svcaccessor(const char *id) : service_id(id != nullptr ? id : "") {}
pu_bool svcaccessor::start(pupnp *handle) {
    // The return value does not tell whether the service was found; available does.
    find_service(handle, service_id.c_str(), &control_url, &available, &started);
    return true;
}
void svcaccessor::stop() {
    started = false;
    available = false;
}

}  // namespace pemra::dms::util

namespace pemra::dmsp::soapclient {

iservice::iservice(const char *url, const char *type)
    : control_url(clone(url)), service_type(clone(type)) {}
iservice::~iservice() {
    pu_alloc_free(control_url);
    pu_alloc_free(service_type);
}

iaction::iaction(const char *action_name) : name(clone(action_name)) {
    pu_str_array_init(&values);
}
iaction::~iaction() {
    pu_alloc_free(name);
    pu_str_array_free(&values);
}

requester::requester(iservice *s, iaction *a) : service(s), action(a) {
    pu_str_array_init(&extra_request_headers);
    ready_ = construct(*this);
}
requester::~requester() {
    destruct(*this);
    pu_str_array_free(&extra_request_headers);
}
pu_bool requester::request() {
    // The extra headers are not emptied after a call, so they go out again with the next request
    // of this object.
    return ready_ && run_requester(*this, &extra_request_headers);
}
void requester::cancel() {
    if (ready_) pu_http_client_cancel(&client);
}

}  // namespace pemra::dmsp::soapclient

namespace pemra::dmsp::util {

svcaccessor::svcaccessor(const char *id) : service_id(id != nullptr ? id : "") {}
pu_bool svcaccessor::start(pupnp *handle) {
    find_service(handle, service_id.c_str(), &control_url, &available, &started);
    return true;
}
// control_url keeps its text; the cleared flags are what mark it as no longer usable.
void svcaccessor::stop() {
    started = false;
    available = false;
}

}  // namespace pemra::dmsp::util
