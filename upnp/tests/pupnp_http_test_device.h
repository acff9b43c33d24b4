// The small device that the HTTP server tests serve: two versions of a UPnP test service
// (Echo, asynchronous actions, faults, QueryStateVariable), a document service (texts, a large
// body, streaming answers) with PUT bodies left to it, a service of another HTTP type, an
// access-control handler that refuses paths with "/deny" and notes the peers' MACs, stand-ins
// for the eventing hooks, and the stack start with all of it on chosen listening addresses.
#pragma once

#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_test_support.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_soap.h"
#include "upnp/tests/pupnp_test_files.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/net/pu_ip.h"
#include "util/pu_xml.h"

namespace pupnp_http_test {

// Provides a complete device for exercising the HTTP server, with handlers whose behaviour a test
// can predict and observe. start_stack() writes the description and configuration, registers the
// four services and starts the stack; from then on requests reach the action, query and document
// handlers through the two functions that look handlers up by name. What those handlers see goes
// into the observed object behind g_seen, which a test has to set before starting the stack and
// keep alive while handlers can run. Control point notifications are noted separately in g_notify.
constexpr const char *kTestId = "urn:test-org:serviceId:Test";
constexpr const char *kTest2Id = "urn:test-org:serviceId:Test2";
constexpr const char *kDocId = "urn:test-org:serviceId:Doc";
constexpr const char *kOtherId = "urn:test-org:serviceId:Other";
constexpr const char *kType1 = "urn:schemas-upnp-org:service:TestService:1";
constexpr const char *kType2 = "urn:schemas-upnp-org:service:TestService:2";
constexpr uint32_t kBigBody = 4u << 20;

// What the services and handlers saw, shared with the test thread.
struct observed {
    // Guards calls, the MAC fields and workers. The counter is atomic and may be read without it.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> calls;
    std::atomic<int> pre_actions{0};
    std::string remote_mac;
    std::string local_mac;
    bool remote_unknown = false;
    // Nothing here joins these threads; the test has to, because destroying a joinable std::thread
    // ends the program.
    std::vector<std::thread> workers;

    // Takes the mutex itself, so a caller must not hold it already; waiters are woken at each new
    // entry.
    void record(const std::string &call) {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(call);
        cond.notify_all();
    }
    bool seen(const std::string &call) {
        std::lock_guard<std::mutex> guard(mutex);
        for (const auto &c : calls) {
            if (c == call) return true;
        }
        return false;
    }
    size_t count(const std::string &call) {
        std::lock_guard<std::mutex> guard(mutex);
        size_t n = 0;
        for (const auto &c : calls) n += c == call;
        return n;
    }
    bool wait_seen(const std::string &call, int msec) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is tried before the first wait, so a call recorded earlier is found at
        // once. It runs with the mutex held and therefore searches calls directly; seen() would
        // lock a second time.
        return cond.wait_for(lock, std::chrono::milliseconds(msec), [&] {
            for (const auto &c : calls) {
                if (c == call) return true;
            }
            return false;
        });
    }
};

inline observed *g_seen = nullptr;

// The text goes in unescaped, so a caller who wants a well-formed request has to escape & and <
// beforehand.
inline std::string soap_body(const char *type, const char *action, const std::string &text) {
    return std::string(
               "<?xml version=\"1.0\"?>\r\n<s:Envelope "
               "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
               "<s:Body><u:") +
           action + " xmlns:u=\"" + type + "\"><Text>" + text + "</Text></u:" + action +
           "></s:Body></s:Envelope>\r\n";
}

// A SOAP answer with one argument.
inline bool write_answer(pupnp_dvc_context *context, const char *type, const char *action,
                         const char *name, const char *value) {
    // The envelope is built in full first, because Content-Length needs its size in bytes.
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    pu_soap_envelope_start(&body);
    pu_soap_envelope_response_start(&body, type, action);
    pu_xml_element_cat(&body, name, value);
    pu_soap_envelope_response_end(&body, action);
    pu_soap_envelope_end(&body);
    pu_str_array headers;
    pu_str_array_init(&headers);
    // The chain stops at the first failure, yet both arrays are freed on either path.
    bool ok =
        pupnp_dvc_service_set_common_soap_response_header(context, &headers) &&
        pu_http_header_set_uint32(&headers, "Content-Length", body.used, true) &&
        pupnp_dvc_service_write_response(context, "200", nullptr, &headers, body.data, body.used);
    pu_str_array_free(&headers);
    pu_array_free(&body);
    return ok;
}

inline bool write_text(pupnp_dvc_context *context, const std::string &text) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok = pupnp_dvc_service_set_common_response_header(context, &headers) &&
              pu_http_header_set_str(&headers, "Content-Type", "text/plain", true) &&
              pu_http_header_set_uint32(&headers, "Content-Length",
                                        static_cast<uint32_t>(text.size()), true) &&
              pupnp_dvc_service_write_response(context, "200", nullptr, &headers, text.data(),
                                               static_cast<uint32_t>(text.size()));
    pu_str_array_free(&headers);
    return ok;
}

inline pu_bool step_ok(pupnp_dvc_service_instance *) {
    return true;
}
inline void free_nothing(pupnp_dvc_service_instance *) {}

// Hands the request to a worker that answers after delay_ms.
inline void answer_later(pupnp_dvc_context *context, const char *type, int delay_ms) {
    // A copy, because the worker runs on after the request handler has returned and the request's
    // strings need not last that long.
    std::string service_type = type;
    std::lock_guard<std::mutex> guard(g_seen->mutex);
    g_seen->workers.emplace_back([context, service_type, delay_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        write_answer(context, service_type.c_str(), "Async", "Result", "from-worker");
        // Completion is reported last, since the worker must not use the context once it has been
        // given back.
        pupnp_dvc_context_async_task_completed(context);
    });
}

// A SOAP fault with the code; the connection closes afterwards.
inline bool write_fault(pupnp_dvc_context *context, const char *code) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    bool ok = pupnp_dvc_service_write_soap_fault(context, code, nullptr, &headers, &body);
    pu_array_free(&body);
    pu_str_array_free(&headers);
    return ok;
}

inline pu_bool test_action(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                           pupnp_dvc_service_upnp_control_request *request) {
    std::string action = request->action_name;
    g_seen->record("action:" + action);
    if (action == "Echo") {
        pu_param args;
        pu_str_array_init(&args);
        bool parsed = pu_soap_envelope_parse_request(
            &args, reinterpret_cast<const char *>(request->body), request->body_length);
        const char *text = pu_soap_param_array_get_value(&args, "Text");
        // A missing Text argument is answered with an empty Result, while a body that cannot be
        // parsed gets a fault.
        bool ok = parsed ? write_answer(context, request->service_type, "Echo", "Result",
                                        text == nullptr ? "" : text)
                         : write_fault(context, pupnp_soap_error_code_invalid_args());
        // text was looked up in args, so args may go only after the answer is written.
        pu_str_array_free(&args);
        return ok;
    }
    if (action == "Async" || action == "AsyncFail") {
        uint32_t id = 0;
        // The context has to be in asynchronous mode before the worker exists; otherwise the
        // worker could report completion of a request not yet marked.
        if (!pupnp_dvc_context_set_async_mode(context, &id)) return false;
        // Async reports success at once and is answered about 100 ms later. AsyncFail reports
        // failure at once, while its worker still goes on to write its answer after about 300 ms.
        answer_later(context, request->service_type, action == "Async" ? 100 : 300);
        // A handler that gives up after handing the request to its worker.
        return action == "Async";
    }
    // An unknown action gets its fault here, and false is returned whether or not that write
    // worked.
    write_fault(context, pupnp_soap_error_code_invalid_action());
    return false;
}

inline pu_bool test_query(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                          pupnp_dvc_service_upnp_control_request *) {
    g_seen->record("query");
    return write_answer(context, PUPNP_SOAP_NS_CONTROL, "QueryStateVariable", "return", "42");
}

inline pu_bool test_accept(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                           pupnp_dvc_service_upnp_accept_subscription_request *) {
    return false;
}

inline pupnp_function upnp_query_interface(const char *name) {
    std::string n = name;
    // init, start and stop share one signature and so one function; free returns nothing and needs
    // its own.
    if (n == pupnp_dvc_service_interface_name_init() ||
        n == pupnp_dvc_service_interface_name_start() ||
        n == pupnp_dvc_service_interface_name_stop()) {
        return reinterpret_cast<pupnp_function>(step_ok);
    }
    if (n == pupnp_dvc_service_interface_name_free()) {
        return reinterpret_cast<pupnp_function>(free_nothing);
    }
    if (n == pupnp_dvc_service_interface_name_upnp_action()) {
        return reinterpret_cast<pupnp_function>(test_action);
    }
    if (n == pupnp_dvc_service_interface_name_upnp_query()) {
        return reinterpret_cast<pupnp_function>(test_query);
    }
    if (n == pupnp_dvc_service_interface_name_upnp_accept_subscription()) {
        return reinterpret_cast<pupnp_function>(test_accept);
    }
    return nullptr;
}

// A streaming answer of five chunks, or of chunks without end.
struct stream_state {
    int next = 0;
    bool endless = false;
};

inline pu_bool stream_step(pupnp_dvc_context *context, pupnp_dvc_service_http_request *,
                           void *argument, pu_bool *done) {
    auto *state = static_cast<stream_state *>(argument);
    // This branch never sets done, so the answer goes on until a write or flush fails, as when the
    // client leaves.
    if (state->endless) {
        std::string chunk(1024, 'e');
        return pupnp_dvc_service_write_chunk(context, chunk.data(),
                                             static_cast<uint32_t>(chunk.size())) &&
               pupnp_dvc_service_flush_output(context);
    }
    // The post-increment gives "chunk0\n" to "chunk4\n"; with the fifth, next is 5, and the
    // end-of-stream marker follows in the same step.
    std::string chunk = "chunk" + std::to_string(state->next++) + "\n";
    bool ok =
        pupnp_dvc_service_write_chunk(context, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (state->next == 5) {
        ok = ok && pupnp_dvc_service_write_chunk_eos(context);
        *done = true;
    }
    return ok && pupnp_dvc_service_flush_output(context);
}

inline void stream_end(pupnp_dvc_context *, pupnp_dvc_service_http_request *, void *argument) {
    // Frees the state that doc_http allocated; the recorded "stream-end" lets a test wait for that
    // moment.
    delete static_cast<stream_state *>(argument);
    g_seen->record("stream-end");
}

inline pu_bool doc_http(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                        pupnp_dvc_service_http_request *request) {
    std::string path = pu_uri_get_path(request->uri);
    std::string query = pu_uri_get_query(request->uri);
    if (path == "/doc/stream" || path == "/doc/endless") {
        pu_str_array headers;
        pu_str_array_init(&headers);
        pupnp_dvc_service_set_common_response_header(context, &headers);
        pu_http_header_set_str(&headers, "Transfer-Encoding", "chunked", true);
        // Status line and headers go out before the handler is set, so the step function writes
        // chunks and nothing else.
        bool ok = pupnp_dvc_service_write_status_line(context, "200", nullptr) &&
                  pupnp_dvc_service_write_header(context, &headers) &&
                  pupnp_dvc_service_flush_output(context);
        pu_str_array_free(&headers);
        auto *state = new stream_state;
        state->endless = path == "/doc/endless";
        int32_t timeout = state->endless ? 300 : 5000;
        // Ownership of state passes to the stream once a handler is set, and stream_end deletes
        // it. When the headers failed, the handler is not tried, and state is deleted here, as it
        // also is when setting the handler fails.
        if (!ok || pupnp_dvc_service_http_set_response_handler(context, timeout, stream_step,
                                                               stream_end, state) == nullptr) {
            delete state;
            return false;
        }
        return true;
    }
    if (path == "/doc/big") return write_text(context, std::string(kBigBody, 'x'));
    return write_text(context, "method=" + std::string(request->method) + " path=" + path +
                                   " query=" + query +
                                   " body=" + std::to_string(request->body_length));
}

inline pupnp_function http_query_interface(const char *name) {
    std::string n = name;
    if (n == pupnp_dvc_service_interface_name_http()) {
        return reinterpret_cast<pupnp_function>(doc_http);
    }
    // These names must be caught before the fallback, which would otherwise offer SOAP handlers
    // for a service that has only plain HTTP. The life-cycle names still go through to it.
    if (n == pupnp_dvc_service_interface_name_upnp_action() ||
        n == pupnp_dvc_service_interface_name_upnp_query() ||
        n == pupnp_dvc_service_interface_name_upnp_accept_subscription()) {
        return nullptr;
    }
    return upnp_query_interface(name);
}

inline pu_bool access_handler(pupnp *, pupnp_dvc_service_instance *,
                              pupnp_dvc_service_common_request *request, void *) {
    std::string path = pu_uri_get_path(request->uri);
    {
        // The block ends the lock before the path is examined. Each request overwrites the fields,
        // so they describe the latest one.
        std::lock_guard<std::mutex> guard(g_seen->mutex);
        g_seen->remote_mac = request->remote_mac == nullptr ? "" : request->remote_mac;
        g_seen->remote_unknown = pupnp_http_is_unknown_mac(request->remote_mac);
        g_seen->local_mac = request->local_mac == nullptr ? "" : request->local_mac;
    }
    // True lets the request through. The match is on any part of the path, so "/doc/deny/x" and
    // "/denyall" are both refused.
    return path.find("/deny") == std::string::npos;
}

inline void pre_action(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                       pupnp_dvc_service_upnp_control_request *, void *) {
    std::lock_guard<std::mutex> guard(g_seen->mutex);
    ++g_seen->pre_actions;
}

// The control point's GENA state as the NOTIFY tests stand it in: one known subscription.
struct notify_seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;  // "result:seq"

    // The events once there is one, or none after msec; the handler is told after the answer
    // went out, so a client may see the answer first.
    std::vector<std::string> wait_events(int msec) {
        // The result is a copy made under the lock. Events are not removed, so a later call
        // returns the earlier ones at once as well.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(msec), [this] { return !events.empty(); });
        return events;
    }
};
inline notify_seen g_notify;

inline pu_bool cp_has_subscription(pupnp_impl *, const char *sid) {
    // Only this exact text is a known subscription, so a test picks the outcome by the SID it
    // sends.
    return strcmp(sid, "uuid:known") == 0;
}

inline void cp_event(pupnp_impl *, const pupnp_http_cp_notify *notify) {
    std::lock_guard<std::mutex> guard(g_notify.mutex);
    // Three parts joined by colons: result 0 with seq 5 and event_url "/e" gives "0:5:/e", and
    // result 2 gives "2:-:/e", because seq is left out there.
    g_notify.events.push_back(
        std::to_string(notify->result) + ":" +
        (notify->result == 2 ? std::string("-") : std::to_string(notify->seq)) + ":" +
        notify->event_url);
    g_notify.changed.notify_all();
}

// Positional initialisation: the five null entries keep the last two functions in their places, so
// the order must follow the struct. start_stack() does not install this table.
inline const pupnp_http_cp_gena_ops kCpGena = {
    nullptr, nullptr, nullptr, nullptr, nullptr, cp_has_subscription, cp_event};

// The device side of GENA: SUBSCRIBE is answered, UNSUBSCRIBE refused with 412.
inline pu_bool dvc_gena(pupnp_dvc_service *service, pupnp_dvc_context *context,
                        pupnp_dvc_service_upnp_accept_subscription_request *request,
                        const char **status) {
    g_seen->record(std::string("gena:") + request->method + ":" + service->service_id);
    // Every method but SUBSCRIBE is refused, and status is set only on this path. The literal
    // outlives the call, so the caller may keep the pointer.
    if (strcmp(request->method, "SUBSCRIBE") != 0) {
        *status = "412";
        return false;
    }
    pu_str_array headers;
    pu_str_array_init(&headers);
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
    bool ok = pupnp_dvc_service_set_common_response_header(context, &headers) &&
              pu_http_header_set_str(&headers, "SID", "uuid:new", true) &&
              pu_http_header_set_uint32(&headers, "Content-Length", 0, true) &&
              pupnp_dvc_service_write_response(context, "200", nullptr, &headers, nullptr, 0);
    pu_str_array_free(&headers);
    return ok;
}

inline std::string description() {
    // The service ids come from the same constants that start_stack() registers, so both sides
    // agree. PUT and MKCOL are listed as methods whose body the document service reads itself. The
    // first std::string is needed because two character pointers cannot be added.
    return "<?xml version=\"1.0\"?>\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><device>"
           "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
           "<UDN>uuid:dddddddd-0000-0000-0000-000000000009</UDN><serviceList>"
           "<service><serviceType>" +
           std::string(kType1) + "</serviceType><serviceId>" + kTestId +
           "</serviceId><SCPDURL>/dev/test.xml</SCPDURL><controlURL>/dev/test/control"
           "</controlURL><eventSubURL>/dev/test/event</eventSubURL></service>"
           "<service><serviceType>" +
           kType2 + "</serviceType><serviceId>" + kTest2Id +
           "</serviceId><SCPDURL>/dev/test2.xml</SCPDURL><controlURL>/dev/test2/control"
           "</controlURL><eventSubURL>/dev/test2/event</eventSubURL></service>"
           "<pemra:X_service><pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
           "</pemra:X_serviceType><pemra:X_serviceId>" +
           kDocId +
           "</pemra:X_serviceId><pemra:X_url>/doc/</pemra:X_url><pemra:X_paramList>"
           "<pemra:X_param><pemra:X_name>self_body_reading_methods</pemra:X_name>"
           "<pemra:X_value>PUT,MKCOL</pemra:X_value></pemra:X_param></pemra:X_paramList>"
           "</pemra:X_service>"
           "<pemra:X_service><pemra:X_serviceType>urn:test-org:service:other:1"
           "</pemra:X_serviceType><pemra:X_serviceId>" +
           kOtherId +
           "</pemra:X_serviceId><pemra:X_url>/other</pemra:X_url></pemra:X_service>"
           "</serviceList></device></root>\n";
}

inline bool ipv6_loopback_available() {
    pu_ip ip;
    pu_ip_init(&ip);
    // Set beforehand because the close below also runs when an earlier step of the chain failed
    // and no socket was made.
    pu_socket s = PU_SOCKET_INVALID;
    // Port 0 lets the system choose a free port, so the probe does not collide with a running
    // server.
    bool ok = pu_ip_set(&ip, "::1", 0) && pu_socket_tcp(&s, &ip) && pu_socket_bind(s, &ip);
    pu_socket_close(s);
    return ok;
}

// Builds and starts the test device's stack listening on the addresses; "" or what failed
// (the stack is then freed).
inline std::string start_stack(pupnp *handle, const pu_testing::scratch_dir &dir,
                               const char *listen4, const char *listen6, uint32_t versions,
                               uint16_t *port) {
    // The description is written first, as the configuration refers to it by path.
    pupnp_test::write(dir, "desc.xml", description());
    std::string conf =
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
        "<desc_list><desc><path>" +
        dir.file("desc.xml") +
        "</path><location>/dev/desc.xml</location></desc></desc_list>"
        "<url path=\"/doc/\"><alias>/old/</alias></url></root>";
    // Returns directly: there is no initialised handle yet to stop or free.
    if (!pupnp_init(handle, 0, 0)) return "init";
    // Holds the name of the first step that failed; every later step tests it and is skipped,
    // which keeps the cleanup in one place.
    const char *failed = nullptr;
    if (!pupnp_set_ip_version(handle, versions)) failed = "ip version";
    if (!failed && !pupnp_dvc_enable_http_server(handle, true)) failed = "enable";
    if (!failed && !pupnp_set_http_listen_address(handle, listen4, listen6)) failed = "listen";
    if (!failed && !pupnp_dvc_setup(handle, pupnp_test::write(dir, "conf.xml", conf).c_str())) {
        failed = "setup";
    }
    for (const char *id : {kTestId, kTest2Id}) {
        const pupnp_dvc_service_interface s = {id, upnp_query_interface};
        if (!failed && !pupnp_dvc_register_service(handle, &s)) failed = "register";
    }
    // Both services get the same HTTP handler; they differ in the type the description gives them.
    for (const char *id : {kDocId, kOtherId}) {
        const pupnp_dvc_service_interface s = {id, http_query_interface};
        if (!failed && !pupnp_dvc_register_service(handle, &s)) failed = "register";
    }
    if (!failed && !pupnp_set_access_control_handler(handle, access_handler, nullptr)) {
        failed = "access handler";
    }
    if (!failed && !pupnp_dvc_add_pre_upnp_action_handler(handle, pre_action, nullptr)) {
        failed = "pre-action handler";
    }
    if (!failed && !pupnp_start(handle)) failed = "start";
    if (!failed && (!pupnp_get_http_port(handle, port) || *port == 0)) failed = "port";
    if (failed != nullptr) {
        // Runs after a failure at any step since init, including those before pupnp_start, so stop
        // may be called on a stack that was never started.
        pupnp_stop(handle);
        pupnp_free(handle);
        return failed;
    }
    return "";
}

}  // namespace pupnp_http_test
