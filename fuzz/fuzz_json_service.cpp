// Fuzzes the JSON control services through their frame, end to end over HTTP: one device on
// loopback (with its task thread) carries the ContentDirectory, X_DeviceConfiguration,
// X_MediaTransportManager and X_AccessControl JSON services, whose SOAP peers on the same device
// are stand-ins of this program that answer every action with an empty result or a fault, and
// the file-system service over a scratch root. Each input is one request sent on a connection
// of its own: byte 0 chooses the service (bits 0-2), the method (bits 3-4: GET, POST, OPTIONS,
// PUT) and the Origin (bits 5-7: none, the box's own, the box's own on another port, a foreign
// host, "*", "null", a malformed one); byte 1 whether the stand-ins answer with a fault; the rest
// is the end of the path, then after the first NUL the query, after the second the body.
// Properties: the answer is one well-formed HTTP response (status line, header lines, a body of
// the length it declares) with a status the frame and its handlers may give; OPTIONS answers
// 204; "Access-Control-Allow-Origin" is never "*" and appears only as the echo of the box's own
// Origin, with "Vary: Origin"; a request refused by the frame (403, 404, 405, 413) reaches no
// SOAP action; a 200 with a body that says it is JSON parses as JSON, of valid UTF-8 when the
// request was. Every peer is on loopback, so the box-only rule always passes here.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "control/acj.h"
#include "control/cdsj.h"
#include "control/dcj.h"
#include "control/fsj.h"
#include "control/mtmsj.h"
#include "fuzz/fuzz_json_exchange.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

constexpr const char *kUdn = "uuid:3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e70";
constexpr size_t kMaxInput = 4096;
constexpr auto kAnswerTime = std::chrono::seconds(10);

const char *const kPrefixes[] = {"/json/cds/", "/json/dcs/", "/json/mtms/", "/json/acs/",
                                 "/json/fs/",  "/json/cds/", "/json/dcs/",  "/json/"};
const char *const kMethods[] = {"GET", "POST", "OPTIONS", "PUT"};

pupnp g_handle;
std::string g_dir;
uint16_t g_port = 0;
std::atomic<int> g_calls{0};
std::atomic<bool> g_fault{false};

// ---- the stand-in SOAP services ----

pu_bool stand_in_action(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                        pupnp_dvc_service_upnp_control_request *request) {
    // The access-control JSON service's monitor asks for the update id on its own, between
    // requests; only the actions that requests make are counted.
    if (strcmp(request->action_name, "GetPermissionsUpdateID") != 0) ++g_calls;
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    const bool fault = g_fault.load();
    if (fault) {
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
        pupnp_dvc_service_write_soap_fault(context, "501", nullptr, &headers, &body);
    } else {
        pu_soap_envelope_start(&body);
        pu_soap_envelope_response_start(&body, request->service_type, request->action_name);
        pu_soap_envelope_response_end(&body, request->action_name);
        pu_soap_envelope_end(&body);
        pupnp_dvc_service_set_common_soap_response_header(context, &headers);
        pu_http_header_set_uint32(&headers, "Content-Length", body.used, true);
        pupnp_dvc_service_write_response(context, "200", nullptr, &headers, body.data, body.used);
    }
    pu_array_free(&body);
    pu_str_array_free(&headers);
    return !fault;
}

pu_bool step_ok(pupnp_dvc_service_instance *) {
    return true;
}
void free_nothing(pupnp_dvc_service_instance *) {}
pu_bool no_query(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                 pupnp_dvc_service_upnp_control_request *) {
    return false;
}
pu_bool no_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                        pupnp_dvc_service_upnp_accept_subscription_request *) {
    return false;
}

pupnp_function stand_in(const char *name) {
    const std::string n = name;
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    if (n == pupnp_dvc_service_interface_name_init() ||
        n == pupnp_dvc_service_interface_name_start() ||
        n == pupnp_dvc_service_interface_name_stop()) {
        return f(step_ok);
    }
    if (n == pupnp_dvc_service_interface_name_free()) return f(free_nothing);
    if (n == pupnp_dvc_service_interface_name_upnp_action()) return f(stand_in_action);
    if (n == pupnp_dvc_service_interface_name_upnp_query()) return f(no_query);
    if (n == pupnp_dvc_service_interface_name_upnp_accept_subscription()) {
        return f(no_subscription);
    }
    return nullptr;
}

// ---- the device ----

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

std::string upnp_service(const std::string &type, const std::string &id, const std::string &name) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>" + id +
           "</serviceId><SCPDURL>/dev/" + name + ".xml</SCPDURL><controlURL>/dev/" + name +
           "/control</controlURL><eventSubURL>/dev/" + name + "/event</eventSubURL></service>";
}

std::string json_service(const std::string &id, const std::string &url,
                         const std::string &params = "") {
    return "<pemra:X_service><pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
           "</pemra:X_serviceType><pemra:X_serviceId>" +
           id + "</pemra:X_serviceId><pemra:X_url>" + url + "</pemra:X_url>" + params +
           "</pemra:X_service>";
}

bool setup() {
    char dir[] = "/tmp/fuzz_json_service.XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    g_dir = dir;
    const std::string root = g_dir + "/share";
    if (mkdir(root.c_str(), 0755) != 0 || mkdir((root + "/Music").c_str(), 0755) != 0 ||
        mkdir((root + "/.hidden").c_str(), 0755) != 0 ||
        !write_file(g_dir + "/roots", root + "\n")) {
        return false;
    }
    const std::string services =
        upnp_service("urn:schemas-upnp-org:service:ContentDirectory:1", CDSJ_TARGET_SERVICE_ID,
                     "cds") +
        upnp_service("urn:schemas-harlok-com:service:X_MediaTransportManager:1",
                     MTMSJ_TARGET_SERVICE_ID, "mtm") +
        upnp_service("urn:schemas-harlok-com:service:X_DeviceConfiguration:1",
                     DCJ_TARGET_SERVICE_ID, "dcs") +
        upnp_service("urn:schemas-harlok-com:service:X_AccessControl:1", ACJ_TARGET_SERVICE_ID,
                     "acs") +
        json_service(CDSJ_SERVICE_ID, "/json/cds/") + json_service(DCJ_SERVICE_ID, "/json/dcs/") +
        json_service(MTMSJ_SERVICE_ID, "/json/mtms/") + json_service(ACJ_SERVICE_ID, "/json/acs/") +
        json_service(FSJ_SERVICE_ID, "/json/fs/",
                     "<pemra:X_paramList><pemra:X_param><pemra:X_name>" +
                         std::string(FSJ_PARAM_ROOT_PATH_LIST_PATH) +
                         "</pemra:X_name><pemra:X_value>" + g_dir +
                         "/roots</pemra:X_value></pemra:X_param></pemra:X_paramList>");
    const bool written =
        write_file(g_dir + "/desc.xml",
                   "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
                   "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><device>"
                   "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                   "<friendlyName>fuzz</friendlyName><UDN>" +
                       std::string(kUdn) + "</UDN><serviceList>" + services +
                       "</serviceList></device></root>\n") &&
        write_file(
            g_dir + "/conf.xml",
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
            "<desc_list><desc><path>" +
                g_dir +
                "/desc.xml</path><location>/dev/desc.xml</location></desc></desc_list>"
                "</root>");
    if (!written) return false;
    static const pupnp_dvc_service_interface kInterfaces[] = {
        {CDSJ_TARGET_SERVICE_ID, stand_in},
        {MTMSJ_TARGET_SERVICE_ID, stand_in},
        {DCJ_TARGET_SERVICE_ID, stand_in},
        {ACJ_TARGET_SERVICE_ID, stand_in},
        {CDSJ_SERVICE_ID, cdsj_get_query_interface()},
        {DCJ_SERVICE_ID, dcj_get_query_interface()},
        {MTMSJ_SERVICE_ID, mtmsj_get_query_interface()},
        {ACJ_SERVICE_ID, acj_get_query_interface()},
        {FSJ_SERVICE_ID, fsj_get_query_interface()},
    };
    pupnp_http_install();
    const std::string conf = g_dir + "/conf.xml";
    bool ok = pupnp_init(&g_handle, 0, 0) && pupnp_set_ip_version(&g_handle, PUPNP_IP_VERSION_V4) &&
              pupnp_set_http_listen_address(&g_handle, "127.0.0.1", nullptr) &&
              pupnp_dvc_enable_http_server(&g_handle, true) &&
              pupnp_dvc_setup(&g_handle, conf.c_str());
    for (const auto &i : kInterfaces) ok = ok && pupnp_dvc_register_service(&g_handle, &i);
    return ok && pupnp_start(&g_handle) && pupnp_get_http_port(&g_handle, &g_port);
}

void stop_stack() {
    pupnp_stop(&g_handle);
    pupnp_free(&g_handle);
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
}

// Whether the text is well-formed UTF-8.
bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t n = 0;
        if (!pu_utf8_get_char_length(s.data() + i, s.size() - i, &n) || n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    if (!setup()) abort();
    atexit(stop_stack);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > kMaxInput) return 0;
    const char *prefix = kPrefixes[data[0] & 7];
    const char *method = kMethods[(data[0] >> 3) & 3];
    const std::string own = "http://127.0.0.1:" + std::to_string(g_port);
    const std::string origins[] = {"",
                                   own,
                                   "http://127.0.0.1:" + std::to_string(g_port + 1),
                                   "http://evil.example",
                                   "*",
                                   "null",
                                   "http://[::1",
                                   "HTTP://LOCALHOST:" + std::to_string(g_port)};
    const std::string origin = origins[data[0] >> 5];
    g_fault = (data[1] & 1) != 0;
    std::string_view rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    std::string parts[3];
    for (std::string &p : parts) {
        const size_t end = rest.find('\0');
        p = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    const std::string &tail = parts[0];
    const std::string &query = parts[1];
    const std::string &body = parts[2];
    // The request line and header lines carry no line breaks or spaces of the input.
    if (tail.find_first_of(" \r\n\t") != std::string::npos ||
        query.find_first_of(" \r\n\t#") != std::string::npos) {
        return 0;
    }
    std::string request = std::string(method) + " " + prefix + tail +
                          (query.empty() ? "" : "?" + query) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_port) + "\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    if (!body.empty()) {
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
    }
    request += "Connection: close\r\n\r\n" + body;

    g_calls = 0;
    const std::string answer = fuzz_json::exchange(g_port, request, false, kAnswerTime);
    fuzz_json::response r;
    check(fuzz_json::parse(answer, false, &r));
    // The HTTP statuses, and the services' own for folders and roots (480-484).
    static const std::set<int> kAllowed = {200, 204, 400, 403, 404, 405, 411, 413, 414, 431,
                                           480, 481, 482, 484, 500, 501, 502, 503, 504};
    check(kAllowed.count(r.status) == 1);
    // OPTIONS runs no path: whatever a plain path of a JSON service names, the answer is 204
    // (a request line beyond the server's buffer is refused before it reaches a service).
    if (strcmp(method, "OPTIONS") == 0 && strcmp(prefix, "/json/") != 0 &&
        tail.size() + query.size() <= 200 &&
        tail.find_first_not_of("abcdefghijklmnopqrstuvwxyz_/") == std::string::npos &&
        tail.find("//") == std::string::npos) {
        check(r.status == 204);
    }
    // The origin is echoed only when it is the box's own, and then with Vary.
    check(r.allow_origin_count <= 1 && r.allow_origin != "*");
    if (r.allow_origin_count == 1) {
        check(r.allow_origin == origin && json_origin_is_box(&g_handle, origin.c_str()));
        check(r.vary.find("Origin") != std::string::npos);
    }
    if (r.status == 403 || r.status == 404 || r.status == 405 || r.status == 413) {
        check(g_calls.load() == 0);
    }
    // A change that succeeded answers 200 without a body.
    if (r.status == 200 && !r.body.empty() &&
        r.content_type.compare(0, 16, "application/json") == 0) {
        rapidjson::Document d;
        if (valid_utf8(tail) && valid_utf8(query) && valid_utf8(body)) {
            d.Parse<rapidjson::kParseValidateEncodingFlag>(r.body.c_str(), r.body.size());
        } else {
            d.Parse(r.body.c_str(), r.body.size());
        }
        check(!d.HasParseError());
    }
    return 0;
}
