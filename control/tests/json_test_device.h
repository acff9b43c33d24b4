// A device on loopback for the JSON services' tests: scripted stand-ins for ContentDirectory,
// X_DeviceConfiguration, X_MediaTransportManager and, when asked, X_AccessControl (each action
// answers what the script says: output arguments, a UPnP fault or an HTTP status, optionally after
// a delay on a worker thread so that the task thread stays free), and the JSON services registered
// on the same device as in the daemon (the access-control and file-system services when asked).
// Every action the stand-ins receive is recorded with its arguments.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/acj.h"
#include "control/cdsj.h"
#include "control/dcj.h"
#include "control/fsj.h"
#include "control/mtmsj.h"
#include "server/tests/media_server_test_device.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_http.h"
#include "upnp/tests/pupnp_http_test_client.h"
#include "upnp/tests/pupnp_test_files.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/pu_xml.h"

namespace json_test {

// Runs a UPnP device on loopback in which the SOAP services answer from a table while the JSON
// services are the real ones. A test puts replies into g_script, builds a device, sends requests
// with get() and reads take_calls() to see which actions arrived. Each SOAP action passes through
// scripted_action, which records it, copies its reply under the script's mutex and answers at once
// or from a thread. The script is global and the device's destructor clears it, so tests use one
// device at a time.
constexpr const char *kUdn = "uuid:3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
constexpr const char *kCdsId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char *kDcsId = "urn:harlok-com:serviceId:X_DeviceConfiguration";
constexpr const char *kMtmId = "urn:harlok-com:serviceId:X_MediaTransportManager";
constexpr const char *kAcsId = "urn:harlok-com:serviceId:X_AccessControl";

// What one action answers.
struct reply {
    std::vector<std::pair<std::string, std::string>> out;  // output arguments
    std::string fault;                                     // UPnP error code; "": none
    std::string http_status;                               // a bare HTTP status; "": none
    // 0 answers within the action callback; a positive value sleeps that many milliseconds on a
    // thread of its own first.
    int delay_ms = 0;                                      // negative: no answer at all
};

// The mutex guards the three containers, because the test's thread sets and reads them while the
// stack's callbacks look up replies and add calls.
struct script {
    std::mutex mutex;
    std::map<std::string, reply> replies;  // by action name; missing: an empty answer
    std::vector<std::string> calls;        // "Action Name=value&Name=value"
    std::vector<std::thread> workers;

    // The reply stays in place for every later call of the action until it is set again or the
    // device is destroyed; a second set replaces the whole reply, not single fields.
    void set(const std::string &action, reply r) {
        std::lock_guard<std::mutex> guard(mutex);
        replies[action] = std::move(r);
    }
    // Swapping empties the record, so each call returns only the actions received since the one
    // before.
    std::vector<std::string> take_calls() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    void join() {
        // The threads are moved out under the lock and joined without it, so an action arriving
        // meanwhile can still take the mutex and is not held up by a long delay.
        std::vector<std::thread> w;
        {
            std::lock_guard<std::mutex> guard(mutex);
            w.swap(workers);
        }
        for (std::thread &t : w) t.join();
    }
};
inline script g_script;

// Picks one of three answers in a fixed order: a bare HTTP status wins over a fault, and a fault
// wins over output arguments. With both http_status "503" and fault "701" set, only the 503 is
// written.
inline void write_reply(pupnp_dvc_context *context, const std::string &type,
                        const std::string &action, const reply &r) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    if (!r.http_status.empty()) {
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
        pupnp_dvc_service_write_error_response(context, r.http_status.c_str(), nullptr, &headers);
    } else if (!r.fault.empty()) {
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
        pupnp_dvc_service_write_soap_fault(context, r.fault.c_str(), nullptr, &headers, &body);
    } else {
        pu_soap_envelope_start(&body);
        pu_soap_envelope_response_start(&body, type.c_str(), action.c_str());
        for (const auto &arg : r.out)
            pu_xml_element_cat(&body, arg.first.c_str(), arg.second.c_str());
        pu_soap_envelope_response_end(&body, action.c_str());
        pu_soap_envelope_end(&body);
        pupnp_dvc_service_set_common_soap_response_header(context, &headers);
        // Set only after the envelope is closed, since body.used is the final length just then.
        pu_http_header_set_uint32(&headers, "Content-Length", body.used, true);
        pupnp_dvc_service_write_response(context, "200", nullptr, &headers, body.data, body.used);
    }
    pu_array_free(&body);
    pu_str_array_free(&headers);
}

// Records the call, then answers it from the script. A Browse with ObjectID 0 and Filter * is
// recorded as "Browse ObjectID=0&Filter=*"; a body that cannot be parsed leaves the action name
// alone. Returns false for an immediate fault or HTTP status, but true for a delayed one, because
// the result is then written after the return.
inline pu_bool scripted_action(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                               pupnp_dvc_service_upnp_control_request *request) {
    const std::string action = request->action_name;
    const std::string type = request->service_type;
    pu_soap_param_array args;
    pu_str_array_init(&args);
    std::string seen = action;
    if (pu_soap_envelope_parse_request(&args, reinterpret_cast<const char *>(request->body),
                                       request->body_length)) {
        // The list alternates names and values, so four entries give i = 0 and 2. Comparing i + 1
        // skips a trailing name without a value and copes with an empty list.
        for (uint32_t i = 0; i + 1 < pu_array_count(&args.list); i += 2) {
            seen += std::string(i == 0 ? " " : "&") + pu_str_array_get_pos(&args, i) + "=" +
                    pu_str_array_get_pos(&args, i + 1);
        }
    }
    pu_str_array_free(&args);
    // Stays at its defaults when the action has no script, which gives a successful answer without
    // arguments.
    reply r;
    {
        std::lock_guard<std::mutex> guard(g_script.mutex);
        g_script.calls.push_back(seen);
        auto it = g_script.replies.find(action);
        if (it != g_script.replies.end()) r = it->second;
    }
    if (r.delay_ms == 0) {
        write_reply(context, type, action, r);
        return r.fault.empty() && r.http_status.empty();
    }
    // Must come before the thread is started: this function returns before the answer is written,
    // so the request has to stay open beyond the callback.
    if (!pupnp_dvc_context_set_async_mode(context, nullptr)) return false;
    // A negative delay never answers: the stack releases the request when it is freed.
    if (r.delay_ms < 0) return true;
    std::lock_guard<std::mutex> guard(g_script.mutex);
    // Everything is captured by value, because the locals are gone when the thread wakes. The
    // context is only a pointer; the device's destructor joins these threads before it frees the
    // stack.
    g_script.workers.emplace_back([context, type, action, r] {
        std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
        write_reply(context, type, action, r);
        pupnp_dvc_context_async_task_completed(context);
    });
    return true;
}

inline pu_bool step_ok(pupnp_dvc_service_instance *) {
    return true;
}
inline void free_nothing(pupnp_dvc_service_instance *) {}
// Every state variable query gets fault 401. The empty type and action are harmless, as the fault
// branch of write_reply does not use them.
inline pu_bool no_query(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                        pupnp_dvc_service_upnp_control_request *) {
    reply r;
    r.fault = "401";
    write_reply(context, "", "", r);
    return false;
}
inline pu_bool refuse_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                                   pupnp_dvc_service_upnp_accept_subscription_request *) {
    return false;
}

inline pupnp_function scripted_service(const char *name) {
    const std::string n = name;
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    if (n == pupnp_dvc_service_interface_name_init() ||
        n == pupnp_dvc_service_interface_name_start() ||
        n == pupnp_dvc_service_interface_name_stop()) {
        return f(step_ok);
    }
    if (n == pupnp_dvc_service_interface_name_free()) return f(free_nothing);
    if (n == pupnp_dvc_service_interface_name_upnp_action()) return f(scripted_action);
    if (n == pupnp_dvc_service_interface_name_upnp_query()) return f(no_query);
    if (n == pupnp_dvc_service_interface_name_upnp_accept_subscription()) {
        return f(refuse_subscription);
    }
    return nullptr;
}

// The short name builds all three paths: "cds" gives /dev/cds.xml, /dev/cds/control and
// /dev/cds/event.
inline std::string upnp_service(const std::string &type, const std::string &id,
                                const std::string &name) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>" + id +
           "</serviceId><SCPDURL>/dev/" + name + ".xml</SCPDURL><controlURL>/dev/" + name +
           "/control</controlURL><eventSubURL>/dev/" + name + "/event</eventSubURL></service>";
}

// The arguments go into the XML unescaped, so they must hold no markup characters.
inline std::string json_service(const std::string &id, const std::string &url) {
    return "<pemra:X_service><pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
           "</pemra:X_serviceType><pemra:X_serviceId>" +
           id + "</pemra:X_serviceId><pemra:X_url>" + url + "</pemra:X_url></pemra:X_service>";
}

struct options {
    bool with_dcs = true;
    bool ipv6_only = false;
    bool with_acs = false;  // X_AccessControl and its JSON service at /json/acs/
    std::string fs_roots;   // not empty: the file-system service at /json/fs/ with this root file
};

class device {
public:
    explicit device(options o = {}) : ipv6_(o.ipv6_only) {
        // A static initialiser runs once per process, so the HTTP part is installed a single time
        // however many devices the tests build.
        static const bool installed = [] {
            pupnp_http_install();
            return true;
        }();
        (void)installed;
        // The services described here must match those registered below, so each optional one is
        // tested against the same option in both places. Without with_dcs the JSON service for
        // device configuration is still present, but its SOAP counterpart is not.
        std::string services =
            upnp_service("urn:schemas-upnp-org:service:ContentDirectory:1", kCdsId, "cds") +
            upnp_service("urn:schemas-harlok-com:service:X_MediaTransportManager:1", kMtmId, "mtm");
        if (o.with_dcs) {
            services += upnp_service("urn:schemas-harlok-com:service:X_DeviceConfiguration:1",
                                     kDcsId, "dcs");
        }
        services += json_service(CDSJ_SERVICE_ID, "/json/cds/") +
                    json_service(DCJ_SERVICE_ID, "/json/dcs/") +
                    json_service(MTMSJ_SERVICE_ID, "/json/mtms/");
        if (o.with_acs) {
            services +=
                upnp_service("urn:schemas-harlok-com:service:X_AccessControl:1", kAcsId, "acs") +
                json_service(ACJ_SERVICE_ID, "/json/acs/");
        }
        // This service takes a parameter, so its element is written out here: the description
        // carries the path of the root file as root_path_list_path.
        if (!o.fs_roots.empty()) {
            services +=
                "<pemra:X_service><pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
                "</pemra:X_serviceType><pemra:X_serviceId>" +
                std::string(FSJ_SERVICE_ID) +
                "</pemra:X_serviceId><pemra:X_url>/json/fs/</pemra:X_url><pemra:X_paramList>"
                "<pemra:X_param><pemra:X_name>root_path_list_path</pemra:X_name><pemra:X_value>" +
                o.fs_roots +
                "</pemra:X_value></pemra:X_param></pemra:X_paramList></pemra:X_service>";
        }
        const std::string conf = pmsd_test::write_media_server_device(dir_, kUdn, services);
        // Static storage keeps these tables valid after the constructor returns, since
        // registration is given only their addresses.
        static const pupnp_dvc_service_interface cds = {kCdsId, scripted_service};
        static const pupnp_dvc_service_interface dcs = {kDcsId, scripted_service};
        static const pupnp_dvc_service_interface mtm = {kMtmId, scripted_service};
        static const pupnp_dvc_service_interface cdsj = {CDSJ_SERVICE_ID,
                                                         cdsj_get_query_interface()};
        static const pupnp_dvc_service_interface dcj = {DCJ_SERVICE_ID, dcj_get_query_interface()};
        static const pupnp_dvc_service_interface mtmsj = {MTMSJ_SERVICE_ID,
                                                          mtmsj_get_query_interface()};
        static const pupnp_dvc_service_interface acs = {kAcsId, scripted_service};
        static const pupnp_dvc_service_interface acj = {ACJ_SERVICE_ID, acj_get_query_interface()};
        static const pupnp_dvc_service_interface fsj = {FSJ_SERVICE_ID, fsj_get_query_interface()};
        // Kept apart from ok_: when a later step fails, the destructor must still free an
        // initialised handle.
        inited_ = pupnp_init(&handle_, 0, 0);
        // The chain stops at the first failure, and ok() reports the result. The address and HTTP
        // server are set before the description is loaded, the services are registered after it,
        // and the start comes last.
        ok_ = inited_ &&
              (o.ipv6_only ? pupnp_set_ip_version(&handle_, PUPNP_IP_VERSION_V6) &&
                                 pupnp_set_http_listen_address(&handle_, nullptr, "::1")
                           : pupnp_set_http_listen_address(&handle_, "127.0.0.1", nullptr)) &&
              pupnp_dvc_enable_http_server(&handle_, true) &&
              pupnp_dvc_setup(&handle_, conf.c_str()) &&
              pupnp_dvc_register_service(&handle_, &cds) &&
              pupnp_dvc_register_service(&handle_, &mtm) &&
              (!o.with_dcs || pupnp_dvc_register_service(&handle_, &dcs)) &&
              pupnp_dvc_register_service(&handle_, &cdsj) &&
              pupnp_dvc_register_service(&handle_, &dcj) &&
              pupnp_dvc_register_service(&handle_, &mtmsj) &&
              (!o.with_acs || (pupnp_dvc_register_service(&handle_, &acs) &&
                               pupnp_dvc_register_service(&handle_, &acj))) &&
              (o.fs_roots.empty() || pupnp_dvc_register_service(&handle_, &fsj)) && start();
        // Drops actions received during the start, so a test sees only those that follow. Replies
        // are left alone and may therefore be set before the device is built.
        g_script.take_calls();
    }
    // The order matters: the stack is stopped, then the delayed answers are joined while their
    // contexts still exist, and only then is the handle freed, which also releases requests that
    // were never answered.
    ~device() {
        if (inited_) {
            pupnp_stop(&handle_);
            g_script.join();
            pupnp_free(&handle_);
        }
        // Clears the global script so that nothing leaks into the next test; replies for a new
        // device must be set after the old one is gone.
        std::lock_guard<std::mutex> guard(g_script.mutex);
        g_script.replies.clear();
        g_script.calls.clear();
    }
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    // Reads the port again after each start, because url() builds on it and a restart may bring
    // another.
    bool start() { return pupnp_start(&handle_) && pupnp_get_http_port(&handle_, &port_); }
    void stop() { pupnp_stop(&handle_); }
    bool ok() const { return ok_; }
    pupnp *handle() { return &handle_; }
    const pu_testing::scratch_dir &dir() const { return dir_; }
    std::string url(const std::string &path) const {
        return std::string("http://") + (ipv6_ ? "[::1]" : "127.0.0.1") + ":" +
               std::to_string(port_) + path;
    }

    // curl with the arguments against the path, in files of its own (calls may run at once).
    pupnp_test::http_answer get(const std::string &path, const std::string &arguments = "") {
        pu_testing::scratch_dir files;
        // The URL is put in single quotes, so the path must not contain one; the arguments are
        // passed as they are and need their own quoting.
        return pupnp_test::curl(files, arguments + " '" + url(path) + "'");
    }

private:
    pu_testing::scratch_dir dir_;
    pupnp handle_{};
    bool inited_ = false;
    bool ok_ = false;
    bool ipv6_ = false;
    uint16_t port_ = 0;
};

}  // namespace json_test
