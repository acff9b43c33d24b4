// The loopback SOAP client (see the header).
//
// The control URL is found by the control services' own lookup (soapclient_find_control_url),
// which the daemon exports; the plug-in reuses it rather than keeping a second copy of the
// rule by which a loopback URL is made.
#include "plugins/veltrano/util_soap.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "control/soapclient.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_soap_fault.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_client.h"
#include "util/http/pu_http_header.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"

namespace {

constexpr const char *kTag = "mstweb";

// Shared by all calls in the process. They are atomic so that a change on one thread can meet a
// running call on another; a call loads each value when it needs it.
std::atomic<int32_t> g_connect_ms{UTIL_SOAP_CONNECT_TIMEOUT_MS};
std::atomic<int32_t> g_write_ms{UTIL_SOAP_WRITE_TIMEOUT_MS};
std::atomic<int32_t> g_read_ms{UTIL_SOAP_READ_TIMEOUT_MS};

// Guards g_override: a string must not be read while another thread assigns to it.
std::mutex g_override_lock;
std::string g_override;  // empty: none

// Owns everything one call allocates, so each early return in util_soap_post releases it. Copying
// is ruled out because two owners would release the same buffers twice.
struct call_state {
    pu_http_client client;
    // Set once pu_http_client_init has succeeded; the destructor frees the client only then, since
    // many calls end before it is set up.
    bool client_ready = false;
    pu_str_array headers;
    pu_str_array reply_headers;
    pu_uchar_array body;
    pu_uchar_array reply;
    call_state() {
        memset(&client, 0, sizeof client);
        pu_str_array_init(&headers);
        pu_str_array_init(&reply_headers);
        pu_uchar_array_init(&body);
        pu_uchar_array_init(&reply);
    }
    ~call_state() {
        if (client_ready) pu_http_client_free(&client);
        pu_str_array_free(&headers);
        pu_str_array_free(&reply_headers);
        pu_array_free(&body);
        pu_array_free(&reply);
    }
    call_state(const call_state &) = delete;
    call_state &operator=(const call_state &) = delete;
};

}  // namespace

void util_soap_set_timeouts(int32_t connect_ms, int32_t write_ms, int32_t read_ms) {
    // Zero or a negative number picks the default, for each value by itself: (0, 500, -1) gives a
    // write limit of 500 ms and the default for the other two.
    g_connect_ms = connect_ms > 0 ? connect_ms : UTIL_SOAP_CONNECT_TIMEOUT_MS;
    g_write_ms = write_ms > 0 ? write_ms : UTIL_SOAP_WRITE_TIMEOUT_MS;
    g_read_ms = read_ms > 0 ? read_ms : UTIL_SOAP_READ_TIMEOUT_MS;
}

void util_soap_set_control_url_override(const char *url) {
    std::lock_guard<std::mutex> hold(g_override_lock);
    // Keeps a copy, so the caller's string may go away afterwards. Null and "" both remove the
    // override.
    g_override = url != nullptr ? url : "";
}

pu_bool util_soap_control_url(pupnp *handle, const char *service_id, std::string *url) {
    {
        // The override wins even without a device handle. The lock is held for this block alone
        // and not during the lookup below.
        std::lock_guard<std::mutex> hold(g_override_lock);
        if (!g_override.empty()) {
            *url = g_override;
            return true;
        }
    }
    if (handle == nullptr || !soapclient_find_control_url(handle, service_id, url)) {
        pu_log_wv(kTag, "no control URL of %s on the running device",
                  service_id != nullptr ? service_id : "");
        return false;
    }
    return true;
}

// Empties out first and then collects the body piece by piece until a read brings 0 bytes, which
// marks its end. The time limit holds for one read and not for the whole body. On failure out may
// hold the part read so far.
pu_bool util_soap_read_body(pu_http_client *client, pu_uchar_array *out) {
    pu_array_truncate(out);
    uint8_t piece[UTIL_SOAP_READ_PIECE_BYTES];
    for (;;) {
        uint32_t got = 0;
        if (!pu_http_client_read_body(client, piece, sizeof piece, g_read_ms.load(), &got)) {
            return false;
        }
        if (got == 0) return true;
        // Tested before the piece is appended, so out does not grow past the limit. A body of
        // exactly the limit passes; one byte more fails the call.
        if (pu_array_count(out) + got > UTIL_SOAP_MAX_REPLY_BYTES) {
            pu_log_wv(kTag, "a SOAP reply is over %u bytes; the call fails",
                      UTIL_SOAP_MAX_REPLY_BYTES);
            return false;
        }
        if (!pu_array_catn(out, piece, got)) return false;
    }
}

// Writes the body, sends it, and then either hands a successful reply to the reader or looks for
// the fault code in an unsuccessful one. The result is true only for a successful status whose
// reply the reader, if there is one, accepted.
pu_bool util_soap_post(const util_soap_action *action, const void *argument, void *data,
                       char **error_code) {
    // Cleared before the first return, so the caller can test and release it whatever happens.
    if (error_code != nullptr) *error_code = nullptr;
    // The reader is not among the required fields, as an action may have no use for its reply.
    if (action == nullptr || action->writer == nullptr || action->control_url == nullptr ||
        action->service_type == nullptr || action->action_name == nullptr) {
        return false;
    }
    call_state s;
    if (!action->writer(argument, &s.body)) {
        pu_log_ev(kTag, "cannot write the %s request", action->action_name);
        return false;
    }
    // Taken before the nul is appended below: a body of 300 bytes is announced as 300 although the
    // array then holds 301.
    const uint32_t length = pu_array_count(&s.body);
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = "";
    bool ok =
        pu_http_header_set_uint32(&s.headers, pu_http_header_content_length(), length, true) &&
        pupnp_soap_header_set_content_type(&s.headers) &&
        pupnp_soap_header_set_soapaction(&s.headers, action->service_type, action->action_name) &&
        pu_array_catn(&s.body, "", 1);
    if (ok) {
        s.client_ready = pu_http_client_init(&s.client, UTIL_SOAP_RECEIVE_BUFFER_SIZE,
                                             UTIL_SOAP_SEND_BUFFER_SIZE);
        ok = s.client_ready && pu_http_client_set_uri(&s.client, action->control_url) &&
             pu_http_client_request(&s.client, pu_http_method_post(), &s.headers,
                                    reinterpret_cast<const char *>(s.body.data), status,
                                    &s.reply_headers, g_connect_ms.load(), g_write_ms.load(),
                                    g_read_ms.load());
    }
    // Reached when the request could not be built or no answer came. An answer with an error
    // status goes on below, so error_code stays null here.
    if (!ok) {
        pu_log_ev(kTag, "%s:%u", "util_soap.c", 60u);
        pu_log_wv(kTag, "%s to %s failed", action->action_name, action->control_url);
        return false;
    }
    if (pu_http_status_is_successful(status)) {
        // Without a reader the status alone decides, and the body is left unread.
        if (action->reader == nullptr) return true;
        if (!util_soap_read_body(&s.client, &s.reply)) {
            pu_log_wv(kTag, "the reply to %s from %s could not be read", action->action_name,
                      action->control_url);
            return false;
        }
        // An empty reply may have no buffer; the reader then gets "" and not a null pointer.
        const char *text = pu_uchar_array_str(&s.reply);
        if (!action->reader(text != nullptr ? text : "", pu_array_count(&s.reply), data)) {
            pu_log_wv(kTag, "the reply to %s from %s was refused", action->action_name,
                      action->control_url);
            return false;
        }
        return true;
    }
    pu_log_wv(kTag, "%s to %s answered %s", action->action_name, action->control_url, status);
    // The body of an unsuccessful answer is read only when the caller asked for the code. The call
    // returns false either way; the code just tells why, as "801" does for a folder that cannot be
    // unshared.
    if (error_code != nullptr && util_soap_read_body(&s.client, &s.reply)) {
        pu_param fault;
        pu_str_array_init(&fault);
        const char *code = nullptr;
        const char *description = nullptr;
        const char *text = pu_uchar_array_str(&s.reply);
        // A body that is no SOAP fault, or a code longer than the limit, leaves error_code null.
        if (text != nullptr &&
            pupnp_soap_parse_error_response(text, pu_array_count(&s.reply), &fault, &code,
                                            &description) &&
            code != nullptr && strlen(code) <= UTIL_SOAP_ERROR_CODE_MAX) {
            // Cloned before fault is released, because the code was taken from the parsed fault
            // and the caller keeps it longer.
            pu_str_clone(code, error_code);
        }
        pu_str_array_free(&fault);
    }
    return false;
}

// For callers that need just success or failure: with no place for a code, the body of a fault is
// not even read.
pu_bool util_soap_request(const util_soap_action *action, const void *argument, void *data) {
    return util_soap_post(action, argument, data, nullptr);
}

// On failure the caller may receive a code here and has to release it with pu_alloc_free.
pu_bool util_soap_request2(const util_soap_action *action, const void *argument, void *data,
                           char **error_code) {
    return util_soap_post(action, argument, data, error_code);
}
