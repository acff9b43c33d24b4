// The frame of the JSON control services: HTTP-only services that turn a request with form
// parameters into SOAP actions on the device's own services and answer a small JSON document.
// One copy of these routines serves every JSON service; a service gives its table of paths
// (json_service_def) and its accessor.
//
// Every request runs on a detached thread of its own. The frame counts the requests in flight:
// at most JSON_FRAME_MAX_REQUESTS (or the service's own count) run at once and the rest get 503,
// and stop cancels the SOAP calls in flight and waits for every request before the accessor goes,
// so no thread uses what stop and free release; requests after stop get 503 as well.
//
// The web policy lives here, for every service alike:
// - a box-only path answers 403 to any peer that is not the box itself (pupnp_peer_is_box),
//   before parameters are read: the SOAP actions behind these paths answer only the box, and a
//   relay over loopback must not hand the LAN what those actions refuse it;
// - a changing path takes only POST (405 otherwise) and answers 403 to an Origin header that is
//   present and not the box's own;
// - "Access-Control-Allow-Origin" is never "*": only an Origin that is the box's own (http://,
//   an address of the box or its host name, the stack's HTTP port) is echoed, with
//   "Vary: Origin"; other replies carry none;
// - OPTIONS runs no path and answers 204.
//
// The stack stops its HTTP part before its services, so the requests are drained in the
// services' stop_before step, while their connections still exist.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;

// Requests of one service that may run at once; parameter text accepted.
#define JSON_FRAME_MAX_REQUESTS 8u
#define JSON_FRAME_MAX_PARAMS_BYTES (64u * 1024u)
// Longest Origin header considered at all; longer ones are foreign.
#define JSON_FRAME_MAX_ORIGIN_BYTES 512u

typedef struct json_request json_request;

// A handler writes the whole reply and returns true, or returns false and sets *status to the
// status of the error reply (NULL: none is written).
typedef pu_bool (*json_handler)(json_request *job, const char **status);

typedef struct json_path {
    const char *path;  // the end of the request path that selects the handler
    uint8_t box_only;  // only the box itself may use it
    uint8_t changing;  // POST only, no foreign Origin
    json_handler handler;
} json_path;

// How the frame builds, starts and stops a service's accessor.
typedef struct json_binding {
    void *(*create)(const char *service_id);
    void (*destroy)(void *accessor);
    pu_bool (*start)(void *accessor, pupnp *handle);
    void (*stop)(void *accessor);
} json_binding;

typedef struct json_service_def {
    const char *tag;         // the service's log tag
    const char *service_id;  // the service the accessor binds (the SOAP peer)
    const json_path *paths;  // tried in order on the end of the request path
    uint32_t path_count;
    const json_binding *binding;
    uint32_t max_requests = 0;  // requests that may run at once; 0: JSON_FRAME_MAX_REQUESTS
} json_service_def;

// The binding of an accessor class that is built from its service id.
template <class Accessor>
const json_binding *json_binding_of() {
    static const json_binding binding = {
        [](const char *id) -> void * { return new (std::nothrow) Accessor(id); },
        [](void *a) { delete static_cast<Accessor *>(a); },
        [](void *a, pupnp *h) -> pu_bool { return static_cast<Accessor *>(a)->start(h); },
        [](void *a) { static_cast<Accessor *>(a)->stop(); },
    };
    return &binding;
}

// A SOAP call in flight, which stop cancels.
struct json_call {
    void *requester;
    void (*cancel)(void *requester);
};

// The service record's user-data word.
struct json_state {
    const json_service_def *def = nullptr;
    void *accessor = nullptr;
    std::mutex mutex;
    std::condition_variable idle;
    uint32_t running = 0;  // requests between http and their thread's end
    bool open = false;     // between start and stop
    std::vector<json_call> calls;
};

// The job of one request thread.
struct json_request {
    pupnp_dvc_service_instance *service;
    pupnp_dvc_context *context;
    pupnp_dvc_service_http_request *request;
    json_state *state;
    std::string origin;  // the box's own Origin, echoed; empty: none
    bool replied;        // a status line went out: no error reply may follow it
};

// The service operations, called by each service's own query-interface functions.
pu_bool json_service_init(pupnp_dvc_service_instance *instance, const json_service_def *def);
// As json_service_init with an accessor the service made itself from its instance (its
// parameters and stack); on success the frame owns it and destroys it through the binding.
pu_bool json_service_init_with(pupnp_dvc_service_instance *instance, const json_service_def *def,
                               void *accessor);
void json_service_free(pupnp_dvc_service_instance *instance);
pu_bool json_service_start(pupnp_dvc_service_instance *instance);
// Before the stack's HTTP part stops, the requests in flight are cancelled and waited for;
// stop does the same and then stops the accessor.
pu_bool json_service_stop_before(pupnp_dvc_service_instance *instance);
pu_bool json_service_stop(pupnp_dvc_service_instance *instance);
pu_bool json_service_http(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                          pupnp_dvc_service_http_request *request);

// The frame's operations under the stack's interface names, with the service's own init.
pupnp_function json_service_query_interface(const char *name, pupnp_dvc_service_step_function init);

// The service's accessor.
template <class Accessor>
Accessor *json_accessor(json_request *job) {
    return static_cast<Accessor *>(job->state->accessor);
}

// Reads the request parameters: the URI query, else the body; an empty text or a pair without
// "=" is unreadable. False with *status (may be NULL) "400", or "413" when the text is over
// JSON_FRAME_MAX_PARAMS_BYTES.
pu_bool json_read_params(const pupnp_dvc_service_http_request *request, pu_param *out,
                         const char **status);
// A 200 reply with the JSON body (none and no Content-Length when empty); the body goes out
// only for GET and POST. True when all of it was written and flushed. A service that names its
// character set gives its own Content-Type.
pu_bool json_write_response(json_request *job, std::string_view body,
                            const char *content_type = nullptr);
// As json_write_response with a status of the service's own (a JSON error body, say).
pu_bool json_write_status_response(json_request *job, const char *status, std::string_view body,
                                   const char *content_type = nullptr);
// An error reply (the stack's short HTML body) with the origin headers.
pu_bool json_write_error_response(json_request *job, const char *status);

// Appends text as a JSON string: in double quotes, with `"`, `\` and every byte below 0x20
// escaped (\n, \r, \t, or \u00XX); other bytes pass unchanged.
void json_write_string(std::string *out, std::string_view text);

// Whether the Origin header value is one of the box's own origins.
pu_bool json_origin_is_box(pupnp *handle, const char *origin);

// Registers a SOAP call for cancellation while it runs; false (503) once stop has begun.
class json_call_scope {
public:
    json_call_scope(json_request *job, void *requester, void (*cancel)(void *requester));
    ~json_call_scope();
    json_call_scope(const json_call_scope &) = delete;
    json_call_scope &operator=(const json_call_scope &) = delete;
    bool admitted() const { return admitted_; }

private:
    json_state *state_;
    void *requester_;
    bool admitted_ = false;
};
