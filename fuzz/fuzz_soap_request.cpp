// Fuzzes a whole request (request line, headers, SOAP envelope or other body) through the
// stack's HTTP server and its dispatch: one stack without task thread listens on loopback with
// a UPnP test service and a document service; every input is sent by a client socket in pieces
// (the first byte sets their size) while the fuzzer drives the task loop turn by turn; the
// control point's NOTIFY receiver listens too, for one subscription. Whatever the server
// answers must be a sequence of HTTP responses with status codes the stack sends, the
// connection must end within a bounded time once the client has gone, no request may stay
// registered afterwards, and a NOTIFY handed to the control point must fit the checks made.
// Access control refuses paths with "/deny" (answered 403) and a request listener hears of the
// others; a path with "/big" gets a large document that the client reads slowly.
// Signals (libFuzzer's timer among them) may interrupt any socket call, so every call here is
// retried on EINTR.
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "upnp/pupnp.h"
#include "upnp/pupnp_asyncsvcmgr.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/pu_log.h"
#include "util/pu_xml.h"

namespace {

constexpr const char *kServiceId = "urn:test-org:serviceId:Fuzz";
constexpr const char *kDocId = "urn:test-org:serviceId:FuzzDoc";
constexpr int kTurnsAfterClose = 64;
constexpr int kTurnsPerPiece = 2;
// Time after the client's close in which the server must let the connection go; generous, as a
// loaded machine may give the process little of it.
constexpr auto kReleaseTime = std::chrono::seconds(5);
constexpr auto kConnectTime = std::chrono::seconds(5);

void check(bool condition) {
    if (!condition) abort();
}

pupnp g_handle;
uint16_t g_port = 0;

pu_bool step_ok(pupnp_dvc_service_instance *) {
    return true;
}
void free_nothing(pupnp_dvc_service_instance *) {}

bool answer(pupnp_dvc_context *context, const char *type, const char *action, const char *name,
            const char *value) {
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    pu_soap_envelope_start(&body);
    pu_soap_envelope_response_start(&body, type, action);
    pu_xml_element_cat(&body, name, value);
    pu_soap_envelope_response_end(&body, action);
    pu_soap_envelope_end(&body);
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok =
        pupnp_dvc_service_set_common_soap_response_header(context, &headers) &&
        pu_http_header_set_uint32(&headers, "Content-Length", body.used, true) &&
        pupnp_dvc_service_write_response(context, "200", nullptr, &headers, body.data, body.used);
    pu_str_array_free(&headers);
    pu_array_free(&body);
    return ok;
}

pu_bool action(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
               pupnp_dvc_service_upnp_control_request *request) {
    pu_param args;
    pu_str_array_init(&args);
    bool parsed = pu_soap_envelope_parse_request(
        &args, reinterpret_cast<const char *>(request->body), request->body_length);
    const char *text = pu_soap_param_array_get_value(&args, "Text");
    bool ok = false;
    if (parsed && strcmp(request->action_name, "Echo") == 0) {
        ok = answer(context, request->service_type, "Echo", "Result", text);
    } else {
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
        pu_str_array headers;
        pu_str_array_init(&headers);
        pu_uchar_array body;
        pu_uchar_array_init(&body);
        pupnp_dvc_service_write_soap_fault(context, pupnp_soap_error_code_invalid_args(), text,
                                           &headers, &body);
        pu_array_free(&body);
        pu_str_array_free(&headers);
    }
    pu_str_array_free(&args);
    return ok;
}

pu_bool query(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
              pupnp_dvc_service_upnp_control_request *) {
    return answer(context, PUPNP_SOAP_NS_CONTROL, "QueryStateVariable", "return", "1");
}

pu_bool accept_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                            pupnp_dvc_service_upnp_accept_subscription_request *) {
    return false;
}

// A document large enough that the server's output waits for a client that reads slowly.
constexpr size_t kBigDocument = 256 * 1024;

pu_bool doc(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
            pupnp_dvc_service_http_request *request) {
    const char *path = pu_uri_get_path(request->uri);
    std::string text = strstr(path, "/big") != nullptr
                           ? std::string(kBigDocument, 'x')
                           : std::string(request->method) + " " + path + " " +
                                 std::to_string(request->body_length);
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok = pupnp_dvc_service_set_common_response_header(context, &headers) &&
              pu_http_header_set_uint32(&headers, "Content-Length",
                                        static_cast<uint32_t>(text.size()), true) &&
              pupnp_dvc_service_write_response(context, "200", nullptr, &headers, text.data(),
                                               static_cast<uint32_t>(text.size()));
    pu_str_array_free(&headers);
    return ok;
}

pupnp_function common(const std::string &n) {
    if (n == pupnp_dvc_service_interface_name_init() ||
        n == pupnp_dvc_service_interface_name_start() ||
        n == pupnp_dvc_service_interface_name_stop()) {
        return reinterpret_cast<pupnp_function>(step_ok);
    }
    if (n == pupnp_dvc_service_interface_name_free()) {
        return reinterpret_cast<pupnp_function>(free_nothing);
    }
    return nullptr;
}

pupnp_function upnp_qi(const char *name) {
    std::string n = name;
    if (n == pupnp_dvc_service_interface_name_upnp_action()) {
        return reinterpret_cast<pupnp_function>(action);
    }
    if (n == pupnp_dvc_service_interface_name_upnp_query()) {
        return reinterpret_cast<pupnp_function>(query);
    }
    if (n == pupnp_dvc_service_interface_name_upnp_accept_subscription()) {
        return reinterpret_cast<pupnp_function>(accept_subscription);
    }
    return common(n);
}

pupnp_function doc_qi(const char *name) {
    std::string n = name;
    if (n == pupnp_dvc_service_interface_name_http()) return reinterpret_cast<pupnp_function>(doc);
    return common(n);
}

// The control point's side: one subscription whose NOTIFY requests the server hands over after
// its checks. What it hands over must fit the checks it made.
constexpr const char *kSubscription = "uuid:fuzz-subscription";

pu_bool has_subscription(pupnp_impl *, const char *sid) {
    return strcmp(sid, kSubscription) == 0;
}

void event(pupnp_impl *, const pupnp_http_cp_notify *notify) {
    check(notify->sid != nullptr && strcmp(notify->sid, kSubscription) == 0);
    check(notify->result >= 0 && notify->result <= 2 && notify->headers != nullptr);
    if (notify->result == 0) check(notify->body != nullptr && notify->body_length > 0);
    if (notify->result != 2) check(notify->event_url != nullptr);
}

const pupnp_http_cp_gena_ops cp_gena = {nullptr, nullptr,          nullptr, nullptr,
                                        nullptr, has_subscription, event};

// Access control refuses every path that holds "/deny"; what it and the request listener see is
// what the server parsed, and the listener hears only of requests that passed.
struct access_seen {
    int allowed = 0;
    int refused = 0;
    int told = 0;
} g_access;

pu_bool access(pupnp *, pupnp_dvc_service_instance *instance,
               pupnp_dvc_service_common_request *request, void *argument) {
    check(argument == &g_access && instance != nullptr && request->connection != nullptr);
    check(request->method != nullptr && *request->method != '\0' && request->uri != nullptr);
    check(request->headers != nullptr && request->version != nullptr);
    if (strstr(pu_uri_get_path(request->uri), "/deny") != nullptr) {
        ++g_access.refused;
        return false;
    }
    ++g_access.allowed;
    return true;
}

void listen_to(pupnp_http_server_request_event *event) {
    check(event->argument == &g_access && event->request != nullptr);
    check(strstr(pu_uri_get_path(event->request->uri), "/deny") == nullptr);
    ++g_access.told;
}

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

bool setup() {
    char dir[] = "/tmp/fuzz_soap_request.XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    std::string d = dir;
    std::string desc =
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
        "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>"
        "<UDN>uuid:eeeeeeee-0000-0000-0000-00000000000f</UDN><serviceList>"
        "<service><serviceType>urn:schemas-upnp-org:service:TestService:1</serviceType>"
        "<serviceId>" +
        std::string(kServiceId) +
        "</serviceId><SCPDURL>/dev/s.xml</SCPDURL><controlURL>/dev/s/control</controlURL>"
        "<eventSubURL>/dev/s/event</eventSubURL></service>"
        "<pemra:X_service><pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
        "</pemra:X_serviceType><pemra:X_serviceId>" +
        kDocId +
        "</pemra:X_serviceId><pemra:X_url>/doc/</pemra:X_url><pemra:X_paramList><pemra:X_param>"
        "<pemra:X_name>self_body_reading_methods</pemra:X_name><pemra:X_value>PUT</pemra:X_value>"
        "</pemra:X_param></pemra:X_paramList></pemra:X_service></serviceList></device></root>\n";
    std::string conf =
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
        "<desc_list><desc><path>" +
        d +
        "/desc.xml</path><location>/dev/desc.xml</location></desc></desc_list>"
        "<url path=\"/doc/\"><alias>/old/</alias></url></root>";
    bool ok = write_file(d + "/desc.xml", desc) && write_file(d + "/conf.xml", conf);
    if (ok) {
        pupnp_http_install();
        pupnp_http_set_cp_gena_ops(&cp_gena);
        ok = pupnp_init(&g_handle, 0, 0) && pupnp_dvc_enable_http_server(&g_handle, true) &&
             pupnp_http_cp_enable_server(pupnp_get_http(&g_handle), true) &&
             pupnp_set_http_listen_address(&g_handle, "127.0.0.1", nullptr) &&
             pupnp_dvc_setup(&g_handle, (d + "/conf.xml").c_str());
    }
    const pupnp_dvc_service_interface upnp = {kServiceId, upnp_qi};
    const pupnp_dvc_service_interface http = {kDocId, doc_qi};
    ok = ok && pupnp_dvc_register_service(&g_handle, &upnp) &&
         pupnp_dvc_register_service(&g_handle, &http);
    unlink((d + "/desc.xml").c_str());
    unlink((d + "/conf.xml").c_str());
    rmdir(dir);
    pupnp_http_set_max_body_size(&g_handle, 4096);
    ok = ok && pupnp_set_access_control_handler(&g_handle, access, &g_access) &&
         pupnp_set_http_server_request_event_listener(&g_handle, listen_to, &g_access);
    return ok && pupnp_start_nothread(&g_handle) && pupnp_get_http_port(&g_handle, &g_port);
}

void turn() {
    pupnp_taskmgr_process(pupnp_get_taskmgr(&g_handle), 0);
}

// Reads what the server sent so far; false once the server closed.
bool drain(int fd, std::string *out) {
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            if (out->size() < 65536) out->append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Connects without blocking in connect() itself: the stack accepts only when the fuzzer turns
// its loop, so the wait for writability turns it too, up to a deadline.
int connect_client(bool slow) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    check(fd >= 0);
    if (slow) {
        // A small window: the server's output outruns what the client takes.
        int size = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    check(rc == 0 || errno == EINPROGRESS || errno == EINTR);
    const auto deadline = std::chrono::steady_clock::now() + kConnectTime;
    for (;;) {
        pollfd p = {fd, POLLOUT, 0};
        int ready = poll(&p, 1, 10);
        if (ready > 0) break;
        check(ready == 0 || errno == EINTR);
        check(std::chrono::steady_clock::now() < deadline);
        turn();
    }
    int error = 0;
    socklen_t length = sizeof error;
    check(getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
    return fd;
}

ssize_t send_some(int fd, const uint8_t *data, size_t n) {
    ssize_t sent;
    do {
        sent = send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

// The status codes the stack answers with.
bool known_status(int code) {
    static const std::set<int> codes = [] {
        std::set<int> c;
        for (const char *s :
             {pu_http_status_continue(), pu_http_status_ok(), pu_http_status_moved_permanently(),
              pu_http_status_not_modified(), pu_http_status_bad_request(),
              pu_http_status_forbidden(), pu_http_status_not_found(),
              pu_http_status_method_not_allowed(), pu_http_status_not_acceptable(),
              pu_http_status_precondition_failed(), pu_http_status_request_entity_too_large(),
              pu_http_status_unsupported_media_type(),
              pu_http_status_requested_range_not_satisfiable(), pu_http_status_expectation_failed(),
              PUPNP_HTTP_STATUS_HEADER_TOO_LARGE, pu_http_status_internal_server_error(),
              pu_http_status_not_implemented(), pu_http_status_service_unavailable()})
            c.insert(atoi(s));
        return c;
    }();
    return codes.count(code) > 0;
}

// The answer is a run of whole responses, each with a known status; a response without a
// length (closed by the server) or cut by the reader's cap ends the walk.
void check_answer(const std::string &answer) {
    size_t pos = 0;
    while (pos < answer.size()) {
        check(answer.compare(pos, 9, "HTTP/1.1 ") == 0);
        if (answer.size() < pos + 12) return;
        const int code = atoi(answer.substr(pos + 9, 3).c_str());
        check(known_status(code));
        size_t end = answer.find("\r\n\r\n", pos);
        if (end == std::string::npos) return;
        if (code < 200) {
            pos = end + 4;  // an interim answer has no body
            continue;
        }
        std::string head = answer.substr(pos, end - pos);
        for (char &c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        size_t field = head.find("\r\ncontent-length:");
        if (field == std::string::npos) return;
        pos = end + 4 + strtoul(head.c_str() + field + 17, nullptr, 10);
    }
}

// Socket tasks besides the listening socket's.
uint32_t connection_tasks() {
    return pu_array_count(&pupnp_get_taskmgr(&g_handle)->nettaskmgr.net.tasks) - 1;
}

size_t pending_requests() {
    pupnp_asyncsvcmgr *m = pupnp_get_impl(&g_handle)->svcmgr.asyncsvcmgr;
    return pu_array_count(&m->pending);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    signal(SIGPIPE, SIG_IGN);
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    if (!setup()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 64 * 16;
    ++data;
    --size;
    // An input asking for a big document is read slowly, so that the server's output waits.
    const bool slow = memmem(data, size, "/big", 4) != nullptr;
    int fd = connect_client(slow);
    std::string answer;
    g_access = {};
    bool open = true;
    for (size_t off = 0; off < size && open; off += piece) {
        size_t n = size - off < piece ? size - off : piece;
        if (send_some(fd, data + off, n) < 0) break;
        for (int i = 0; i < kTurnsPerPiece; ++i) turn();
        if (!slow) open = drain(fd, &answer);
    }
    shutdown(fd, SHUT_WR);
    const int turns = slow ? kTurnsAfterClose * 4 : kTurnsAfterClose;
    for (int i = 0; i < turns && open; ++i) {
        turn();
        open = drain(fd, &answer);
    }
    close(fd);
    // The server sees the close and lets the connection go.
    const auto deadline = std::chrono::steady_clock::now() + kReleaseTime;
    do {
        turn();
    } while ((connection_tasks() != 0 || pending_requests() != 0) &&
             std::chrono::steady_clock::now() < deadline);
    check_answer(answer);
    check(connection_tasks() == 0);
    check(pending_requests() == 0);
    check(g_access.told <= g_access.allowed);
    if (g_access.refused > 0 && g_access.allowed == 0 && !slow) {
        check(answer.find("HTTP/1.1 403 ") != std::string::npos || answer.size() >= 65536);
    }
    return 0;
}
