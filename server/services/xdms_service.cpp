// The X_DeviceManager service: listener runs for Start and Stop, the auto-run file, and the
// SOAP front that checks a request, tells the box from other peers and answers.
#include "server/services/xdms_service.h"

#include <string.h>

#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "server/services/pmsd_soap_service.h"
#include "server/services/xdms_action.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_http_header.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Lets the box itself start and stop the media server by SOAP, by calling registered listeners,
// and keeps the auto-run choice as the presence of a file. Init creates the state on the instance
// and free deletes it; listeners and the file's path are added in between, before start if
// auto-run is to reach them. A request passes the header, version and peer checks, then run_action
// does the work and returns an error code or fills the envelope. Device start and stop and the
// Start and Stop actions share run_start and run_stop, which alone change the running flag.
constexpr const char *kTag = "xdms_service";

// One registration. The user pointer is handed back to both functions and is not owned here, so it
// must stay valid as long as the listener can be called.
struct listener {
    xdms_listener_function start;
    xdms_listener_function stop;
    void *user;
};

struct xdms_state {
    // Not recursive and held while listeners run, so a listener must not call back into this
    // service for the same instance, for example to add another listener.
    std::mutex lock;  // the running flag and the listener runs
    bool running = false;
    std::string auto_run_path;
    // Tells a path that was never set, or was cleared, from one that was given.
    bool has_auto_run_path = false;
    std::vector<listener> listeners;
};

xdms_state *state_of(pupnp_dvc_service_instance *instance) {
    return instance != nullptr ? static_cast<xdms_state *>(instance->private_data) : nullptr;
}

// Runs every start listener; a failure stops the ones before it, last first. Under the lock.
bool run_start(xdms_state *s) {
    // A repeated Start succeeds without calling the listeners again.
    if (s->running) return true;
    for (size_t i = 0; i < s->listeners.size(); ++i) {
        // With three listeners, if number 2 fails, the loop below stops 1 and then 0. The failing
        // one gets no stop call, so it must undo its own partial start. The running flag stays
        // false and a later Start tries all of them again.
        if (!s->listeners[i].start(s->listeners[i].user)) {
            pu_log_ev(kTag, "start listener %u failed", static_cast<unsigned>(i));
            while (i-- > 0) s->listeners[i].stop(s->listeners[i].user);
            return false;
        }
    }
    s->running = true;
    return true;
}

void run_stop(xdms_state *s) {
    if (!s->running) return;
    // Stops in order of registration, unlike the rollback in run_start, which goes backwards.
    // Without a running server this is not reached, so a repeated Stop calls nobody.
    for (const listener &l : s->listeners) l.stop(l.user);
    s->running = false;
}

// Only the success of the status call matters, not what it reports. The file system is asked each
// time, so a file added or removed from elsewhere is noticed. Without a path the answer is false.
bool auto_run_file_exists(const xdms_state *s) {
    pu_file_status status;
    return s->has_auto_run_path && pu_file_get_status(s->auto_run_path.c_str(), &status);
}

pu_bool service_init(pupnp_dvc_service_instance *instance) {
    instance->private_data = new (std::nothrow) xdms_state;
    return instance->private_data != nullptr;
}

// The pointer is cleared after the delete so that state_of gives null and later calls are refused.
void service_free(pupnp_dvc_service_instance *instance) {
    delete state_of(instance);
    instance->private_data = nullptr;
}

// Auto-run: the media server starts with the device when the auto-run file exists.
pu_bool service_start(pupnp_dvc_service_instance *instance) {
    xdms_state *s = state_of(instance);
    if (s == nullptr) return false;
    std::lock_guard<std::mutex> guard(s->lock);
    // A missing file is a normal state, not a failure: start succeeds and the listeners wait for
    // the Start action. Only a listener that fails makes start fail.
    if (!auto_run_file_exists(s)) {
        pu_log_iv(kTag, "no auto-run file: the media server waits for Start");
        return true;
    }
    return run_start(s);
}

pu_bool service_stop(pupnp_dvc_service_instance *instance) {
    xdms_state *s = state_of(instance);
    // Without state nothing can be running, so stop counts as done, whereas start reports failure.
    if (s == nullptr) return true;
    std::lock_guard<std::mutex> guard(s->lock);
    run_stop(s);
    return true;
}

pu_bool accept_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                            pupnp_dvc_service_upnp_accept_subscription_request *) {
    return false;
}

// The number after the last ':' of a service type; 0 when there is none.
uint32_t urn_version(const char *type) {
    // For "urn:schemas-harlok-com:service:X_DeviceManager:1" the last colon is followed by "1":
    // one character is scanned, the string ends there, and the version is 1. For ":1a" the scan
    // ends before the "a", so the result is 0.
    const char *colon = type != nullptr ? strrchr(type, ':') : nullptr;
    uint32_t version = 0;
    if (colon == nullptr) return 0;
    const size_t n = pu_str_scan_uint32(colon + 1, &version);
    return n > 0 && colon[1 + n] == '\0' ? version : 0;
}

// The SOAPACTION's version; 0 when it has none.
uint32_t request_version(const pu_str_array *headers) {
    const char *value = pu_http_header_get_value2(headers, "SOAPACTION");
    pu_soapaction action;
    // Initialised before the header is tested, so the free below is valid even when there was
    // nothing to parse. The version is taken before that free because service_type belongs to the
    // action.
    pu_soapaction_init(&action);
    uint32_t version = 0;
    if (value != nullptr && pu_soapaction_parse(&action, value)) {
        version = urn_version(action.service_type);
    }
    pu_soapaction_free(&action);
    return version;
}

// The box itself (loopback or an address of one of the device's interfaces): the stack's test.
bool is_local(pupnp *handle, const pu_ip *remote) {
    return pupnp_peer_is_box(handle, remote);
}

// One action; the UPnP error code, or NULL with the response envelope in out.
const char *run_action(xdms_state *s, const char *name, const char *body, size_t length,
                       uint32_t version, pu_uchar_array *out) {
    // Holds the parsed arguments of this one request. All branches fall through to the single free
    // below, so none may return early.
    pu_param args;
    pu_str_array_init(&args);
    const char *error = nullptr;
    bool made = false;
    if (strcmp(name, xdms_action_name_start()) == 0) {
        if (!xdms_parse_start(body, length, &args)) {
            error = pupnp_soap_error_code_invalid_args();
        } else {
            // The lock is taken only after the request parsed, and held for the whole run, so a
            // Stop arriving meanwhile waits until every listener has started or been rolled back.
            std::lock_guard<std::mutex> guard(s->lock);
            if (!run_start(s)) error = pupnp_soap_error_code_action_failed();
        }
        // The response is made after the lock is released and only without an error; otherwise
        // made stays false and error decides the answer.
        made = error == nullptr && xdms_make_start_response(out, version);
    } else if (strcmp(name, xdms_action_name_stop()) == 0) {
        if (!xdms_parse_stop(body, length, &args)) {
            error = pupnp_soap_error_code_invalid_args();
        } else {
            // Stopping has no failure result: Stop is answered as done even when nothing was
            // running.
            std::lock_guard<std::mutex> guard(s->lock);
            run_stop(s);
        }
        made = error == nullptr && xdms_make_stop_response(out, version);
    } else if (strcmp(name, xdms_action_name_get_status()) == 0) {
        if (!xdms_parse_get_status(body, length, &args)) {
            error = pupnp_soap_error_code_invalid_args();
        } else {
            // The flag is copied under the lock and the envelope built after it, so the answer is
            // a snapshot that a Start or Stop may already have overtaken.
            bool running = false;
            {
                std::lock_guard<std::mutex> guard(s->lock);
                running = s->running;
            }
            made = xdms_make_get_status_response(out, version, running);
        }
    } else if (strcmp(name, xdms_action_name_set_auto_run()) == 0) {
        pu_bool flag = false;
        if (!xdms_parse_set_auto_run(body, length, &args, &flag)) {
            error = pupnp_soap_error_code_invalid_args();
        } else if (flag) {
            // Turning auto-run on creates the file, or truncates it if it exists, and closes it at
            // once, since only its presence counts. Without a path the choice could not be kept,
            // so the action fails.
            int fd = -1;
            if (!s->has_auto_run_path ||
                !pu_file_open_truncate_private(&fd, s->auto_run_path.c_str())) {
                pu_log_ev(kTag, "cannot create the auto-run file %s", s->auto_run_path.c_str());
                error = pupnp_soap_error_code_action_failed();
            } else {
                pu_file_close(fd);
            }
        } else if (s->has_auto_run_path) {
            pu_file_remove(s->auto_run_path.c_str());
        }
        made = error == nullptr && xdms_make_set_auto_run_response(out, version);
    } else if (strcmp(name, xdms_action_name_get_auto_run()) == 0) {
        if (!xdms_parse_get_auto_run(body, length, &args)) {
            error = pupnp_soap_error_code_invalid_args();
        } else {
            // Answers whether the file exists now, the same test service_start makes, and not
            // whether the server is running.
            made = xdms_make_get_auto_run_response(out, version, auto_run_file_exists(s));
        }
    } else {
        error = pupnp_soap_error_code_invalid_action();
    }
    pu_str_array_free(&args);
    // With no earlier error, the only step left that can fail is the response maker, and it is
    // reported as lack of memory.
    if (error == nullptr && !made) error = pupnp_soap_error_code_out_of_memory();
    return error;
}

pu_bool service_upnp_action(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                            pupnp_dvc_service_upnp_control_request *request) {
    // Set before anything is written, so it applies to the early refusals as well as to the normal
    // answer.
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    xdms_state *s = state_of(instance);
    if (s == nullptr)
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_action_failed());
    if (pmsd_soap_service_refuse_conditions(context, request->headers)) return false;
    const uint32_t version = request_version(request->headers);
    // 0 stands for a missing or unreadable SOAPACTION and for a service type without a number at
    // its end; these get a plain HTTP status instead of a SOAP fault.
    if (version == 0) return pmsd_soap_service_write_http_error(context, "412");
    // The peer is tested before the action name is looked at, so other peers are refused even the
    // two Get actions, with the same fault as for an unknown action.
    if (!is_local(instance->handle, &request->remote)) {
        pu_log_wv(kTag, "%s refused to a peer other than the box",
                  request->action_name != nullptr ? request->action_name : "");
        return pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
    }
    // This function owns the buffer: run_action fills it only on success, and it is freed after
    // the writer has returned, on the fault path too.
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    const char *error = run_action(s, request->action_name != nullptr ? request->action_name : "",
                                   reinterpret_cast<const char *>(request->body),
                                   request->body_length, version, &out);
    const pu_bool ok = error == nullptr ? pmsd_soap_service_write_response(context, &out)
                                        : pmsd_soap_service_write_fault(context, error);
    pu_array_free(&out);
    return ok;
}

// Needs no state and makes no peer test, as no query is answered with a value.
pu_bool service_upnp_query(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                           pupnp_dvc_service_upnp_control_request *request) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    if (pmsd_soap_service_refuse_conditions(context, request->headers)) return false;
    return pmsd_soap_service_refuse_query(context, request);
}

}  // namespace

// The handlers are private to this file and are reached through this table alone. They are stored
// under one function type and must be called through their real signatures.
pupnp_function xdms_service_query_interface(const char *name) {
    static const pmsd_soap_service_interface kTable[] = {
        {pupnp_dvc_service_interface_name_init, pmsd_soap_service_function(service_init)},
        {pupnp_dvc_service_interface_name_free, pmsd_soap_service_function(service_free)},
        {pupnp_dvc_service_interface_name_start, pmsd_soap_service_function(service_start)},
        {pupnp_dvc_service_interface_name_stop, pmsd_soap_service_function(service_stop)},
        {pupnp_dvc_service_interface_name_upnp_action,
         pmsd_soap_service_function(service_upnp_action)},
        {pupnp_dvc_service_interface_name_upnp_query,
         pmsd_soap_service_function(service_upnp_query)},
        {pupnp_dvc_service_interface_name_upnp_accept_subscription,
         pmsd_soap_service_function(accept_subscription)},
    };
    return pmsd_soap_service_find_interface(kTable, std::size(kTable), name);
}

pupnp_query_interface xdms_service_get_query_interface(void) {
    return xdms_service_query_interface;
}

pu_bool xdms_service_add_listener(pupnp_dvc_service_instance *service, xdms_listener_function start,
                                  xdms_listener_function stop, void *user) {
    xdms_state *s = state_of(service);
    if (s == nullptr || start == nullptr || stop == nullptr) return false;
    std::lock_guard<std::mutex> guard(s->lock);
    // The same functions with the same user pointer are kept once, so registering twice still
    // gives one call per start. A different user pointer makes a separate listener.
    for (const listener &l : s->listeners) {
        if (l.start == start && l.stop == stop && l.user == user) return true;
    }
    // Adding only records the listener; it is not started here, even if the server is running.
    s->listeners.push_back({start, stop, user});
    return true;
}

pu_bool xdms_service_set_auto_run_path(pupnp_dvc_service_instance *service, const char *path) {
    xdms_state *s = state_of(service);
    if (s == nullptr) return false;
    std::lock_guard<std::mutex> guard(s->lock);
    // A std::string can't be built from a null pointer, so an empty one is stored and the flag
    // records that there is no path. The string is a copy, so the caller may release its own. A
    // file at the old path is left alone.
    s->has_auto_run_path = path != nullptr;
    s->auto_run_path = path != nullptr ? path : "";
    return true;
}
