// Fuzzes the automatic downloader's JSON paths end to end over HTTP: one device on loopback
// (with its task thread) carries the AutoDownloader service on a scratch database and the
// committed source-type settings, a ResourceMonitor stand-in that reports an idle box, and a
// ContentDirectory stand-in that hands out one record destination on a scratch folder, answers
// every Browse with one folder container and one item and the Search for the destination's
// folder with that container (or, when the input says so, every action with a fault). No
// datagram leaves this program: the SSDP sockets stay closed and the search hook refuses every
// search the service's device manager starts, so no source ever joins and the paths that need
// one answer their own codes; the own server is reached on loopback. Each input is one request
// sent on a connection of its own: byte 0 chooses the method (bits 0-1: GET, POST, HEAD,
// OPTIONS), the Origin (bits 2-3: none, the box's own, a foreign host, "null") and whether the
// ContentDirectory stand-in faults (bit 4); byte 1 one of the 26 paths; the rest is the query,
// then after the first NUL the body. The database keeps what earlier inputs wrote, so lists read
// back names and values that the fuzzer chose.
// Properties: the answer is one well-formed HTTP response (status line, header lines, a body of
// the length it declares; none for HEAD) with a status the frame and the paths may give; OPTIONS
// answers 204; a changing path answers 405 to any method but POST and 403 to a foreign Origin,
// a read-only path neither; a 200 with a body that says it is JSON parses as JSON of valid UTF-8.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <sqlite3.h>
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
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "automation/ads_http.h"
#include "automation/ads_service.h"
#include "automation/rms_service.h"
#include "av/pav_cds_action.h"
#include "control/hdrl_entity.h"
#include "control/hdrl_record_destination.h"
#include "fuzz/fuzz_json_exchange.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_ssdp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_ssdp.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/pu_array.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

constexpr const char *kUdn = "uuid:7e8f9a0b-1c2d-4e3f-8a4b-5c6d7e8f9a0b";
constexpr const char *kDocumentType = "urn:schemas-harlok-com:service:document:1";
constexpr const char *kCdsId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr size_t kMaxInput = 4096;
constexpr auto kAnswerTime = std::chrono::seconds(20);

const char *const kMethods[] = {"GET", "POST", "HEAD", "OPTIONS"};

pupnp g_handle;
std::string g_dir;
std::string g_record_dir;
uint16_t g_port = 0;
std::atomic<bool> g_fault{false};

// ---- the stand-in ResourceMonitor: an idle box ----

pu_bool load_zero(void *, double *out) {
    *out = 0.0;
    return true;
}
pu_bool step_ok(pupnp_dvc_service_instance *) {
    return true;
}
void free_nothing(pupnp_dvc_service_instance *) {}
pu_bool no_http(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                pupnp_dvc_service_http_request *) {
    return false;
}
pupnp_function rms_stand_in(const char *name) {
    const std::string n = name;
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    if (n == pupnp_dvc_service_interface_name_init() ||
        n == pupnp_dvc_service_interface_name_start() ||
        n == pupnp_dvc_service_interface_name_stop()) {
        return f(step_ok);
    }
    if (n == pupnp_dvc_service_interface_name_free()) return f(free_nothing);
    if (n == pupnp_dvc_service_interface_name_http()) return f(no_http);
    if (n == rms_interface_name_get_load_average()) return f(load_zero);
    return nullptr;
}

// ---- the stand-in own ContentDirectory ----

pu_bool current_destinations(pupnp_dvc_service_instance *, pu_array *array) {
    hdrl_record_destination d{};
    return hdrl_record_destination_init(&d, "1", "HDD", g_record_dir.c_str(), g_record_dir.c_str(),
                                        nullptr, nullptr, 1) &&
           pu_array_catn(array, &d, 1);
}
void free_destinations(pupnp_dvc_service_instance *, pu_array *array) {
    hdrl_record_destination_array_free_object(array);
}
pupnp_function entity(const char *name) {
    const std::string n = name;
    if (n == hdrl_entity_interface_name_get_current_record_destination_array()) {
        return reinterpret_cast<pupnp_function>(current_destinations);
    }
    if (n == hdrl_entity_interface_name_record_destination_array_free_object()) {
        return reinterpret_cast<pupnp_function>(free_destinations);
    }
    return nullptr;
}
pu_bool cds_get_component(pupnp_dvc_service_instance *instance, const char *,
                          pupnp_query_interface *qi, pupnp_dvc_service_instance **component) {
    *qi = entity;
    *component = instance;
    return true;
}

// A browse finds one container and one item, with characters the replies must escape; the
// search for a record destination's folder finds the container alone.
#define FUZZ_DIDL_OPEN                                                   \
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" " \
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "                     \
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
#define FUZZ_DIDL_FOLDER                                                                      \
    "<container id=\"FS-1\" parentID=\"FS-Folder\" restricted=\"1\"><dc:title>Dra&quot;ma\\ " \
    "&#x9;</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>"
const char kBrowseDidl[] = FUZZ_DIDL_OPEN FUZZ_DIDL_FOLDER
    "<item id=\"i1\" parentID=\"FS-Folder\" restricted=\"1\"><dc:title>News</dc:title>"
    "<upnp:class>object.item.videoItem</upnp:class></item></DIDL-Lite>";
const char kSearchDidl[] = FUZZ_DIDL_OPEN FUZZ_DIDL_FOLDER "</DIDL-Lite>";

pu_bool cds_action(pupnp_dvc_service_instance *, pupnp_dvc_context *context,
                   pupnp_dvc_service_upnp_control_request *request) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    const bool browse = strcmp(request->action_name, "Browse") == 0;
    const bool search = strcmp(request->action_name, "Search") == 0;
    const char *text = nullptr;
    if (!g_fault.load() && browse) {
        text = pav_cds_make_browse_response(&body, 1, kBrowseDidl, 2, 2, 1);
    } else if (!g_fault.load() && search) {
        text = pav_cds_make_search_response(&body, 1, kSearchDidl, 1, 1, 1);
    }
    bool ok = text != nullptr;
    if (ok) {
        pupnp_dvc_service_set_common_soap_response_header(context, &headers);
        pu_http_header_set_uint32(&headers, "Content-Length", body.used, true);
        pupnp_dvc_service_write_response(context, "200", nullptr, &headers, body.data, body.used);
    } else {
        pu_array_truncate(&body);
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
        pupnp_dvc_service_write_soap_fault(context, "501", nullptr, &headers, &body);
    }
    pu_array_free(&body);
    pu_str_array_free(&headers);
    return ok;
}
pu_bool no_query(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                 pupnp_dvc_service_upnp_control_request *) {
    return false;
}
pu_bool no_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                        pupnp_dvc_service_upnp_accept_subscription_request *) {
    return false;
}
pupnp_function cds_stand_in(const char *name) {
    const std::string n = name;
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    if (n == pupnp_dvc_service_interface_name_get_component2()) return f(cds_get_component);
    if (n == pupnp_dvc_service_interface_name_upnp_action()) return f(cds_action);
    if (n == pupnp_dvc_service_interface_name_upnp_query()) return f(no_query);
    if (n == pupnp_dvc_service_interface_name_upnp_accept_subscription()) {
        return f(no_subscription);
    }
    return rms_stand_in(name);
}

// No search leaves this program.
pu_bool no_search(pupnp_impl *, const pu_netif *, pu_bool *, void *) {
    return false;
}

// ---- the device ----

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// The database from the committed schema, its backup, and a source with two tasks and two
// items so that the lists have rows from the start.
bool make_database(const std::string &path) {
    std::ifstream in(std::string(PU_SOURCE_DIR) + "/automation/schema/ads.sql");
    std::stringstream schema;
    schema << in.rdbuf();
    if (!in || schema.str().empty()) return false;
    auto run = [](const std::string &file, const std::string &sql) {
        sqlite3 *db = nullptr;
        bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    };
    std::error_code error;
    return run(path, schema.str()) && std::filesystem::copy_file(path, path + ".bak", error) &&
           !error &&
           run(path,
               "INSERT INTO source VALUES (50, 'uuid:rec', 'rec', 'Recorder', 3);"
               "INSERT INTO task (id, src_id, src_container) VALUES (5, 50, 'c1');"
               "INSERT INTO task (id, src_id, src_container) VALUES (6, 50, 'c2');"
               "INSERT INTO reservation (id, task_id, object_id, title, dc_date, duration_msec, "
               "state) VALUES (1, 5, 'i1', 'News \"at\" 7', 100, 60000, 4);"
               "INSERT INTO reservation (id, task_id, object_id, title, dc_date, duration_msec, "
               "state) VALUES (2, 6, 'i2', 'Film', 200, 90000, 5);");
}

std::string param(const std::string &name, const std::string &value) {
    return "<pemra:X_param><pemra:X_name>" + name + "</pemra:X_name><pemra:X_value>" + value +
           "</pemra:X_value></pemra:X_param>";
}

std::string document_service(const std::string &id, const std::string &url,
                             const std::string &params) {
    return std::string("<pemra:X_service><pemra:X_serviceType>") + kDocumentType +
           "</pemra:X_serviceType><pemra:X_serviceId>" + id + "</pemra:X_serviceId><pemra:X_url>" +
           url + "</pemra:X_url>" +
           (params.empty() ? "" : "<pemra:X_paramList>" + params + "</pemra:X_paramList>") +
           "</pemra:X_service>";
}

bool setup() {
    char dir[] = "/tmp/fuzz_ads_api.XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    g_dir = dir;
    g_record_dir = g_dir + "/rec";
    const std::string db = g_dir + "/ads.db";
    if (mkdir(g_record_dir.c_str(), 0755) != 0 || !make_database(db)) return false;
    const std::string services =
        std::string(
            "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1"
            "</serviceType><serviceId>") +
        kCdsId +
        "</serviceId><SCPDURL>/dev/cds.xml</SCPDURL><controlURL>/dev/cds/control</controlURL>"
        "<eventSubURL>/dev/cds/event</eventSubURL></service>" +
        document_service(RMS_SERVICE_ID, "/rms/", "") +
        document_service(
            ADS_SERVICE_ID, "/json/ads/",
            param("db_path", db) + param("setting_path", std::string(PU_SOURCE_DIR) +
                                                             "/conf/settings/ads_settings.xml"));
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
        {RMS_SERVICE_ID, rms_stand_in},
        {kCdsId, cds_stand_in},
        {ADS_SERVICE_ID, ads_service_query_interface},
    };
    // The service's device manager needs the control point's SSDP part; its sockets stay
    // closed (no listener, no search enabled) and the hook refuses the searches it starts.
    pupnp_http_install();
    pupnp_ssdp_part_install();
    pupnp_ssdp_cp_install();
    const std::string conf = g_dir + "/conf.xml";
    bool ok = pupnp_init(&g_handle, 0, 0) && pupnp_set_ip_version(&g_handle, PUPNP_IP_VERSION_V4) &&
              pupnp_set_http_listen_address(&g_handle, "127.0.0.1", nullptr) &&
              pupnp_set_ssdp_pre_search_hook(&g_handle, no_search, nullptr) &&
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    if (!setup()) abort();
    atexit(stop_stack);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > kMaxInput) return 0;
    const char *method = kMethods[data[0] & 3];
    const std::string origins[] = {"", "http://127.0.0.1:" + std::to_string(g_port),
                                   "http://evil.example", "null"};
    const std::string origin = origins[(data[0] >> 2) & 3];
    g_fault = (data[0] & 0x10) != 0;
    const json_path &path = ads_http_paths[data[1] % ads_http_path_count];
    std::string_view rest(reinterpret_cast<const char *>(data) + 2, size - 2);
    const size_t end = rest.find('\0');
    const std::string query(rest.substr(0, end));
    const std::string body(end == std::string_view::npos ? std::string_view()
                                                         : rest.substr(end + 1));
    // The request line carries no line breaks or spaces of the input.
    if (query.find_first_of(" \r\n\t#") != std::string::npos) return 0;
    std::string request = std::string(method) + " /json/ads" + path.path +
                          (query.empty() ? "" : "?" + query) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_port) + "\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    if (!body.empty()) {
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
    }
    request += "Connection: close\r\n\r\n" + body;

    const bool head = strcmp(method, "HEAD") == 0;
    const std::string answer = fuzz_json::exchange(g_port, request, head, kAnswerTime);
    fuzz_json::response r;
    check(fuzz_json::parse(answer, head, &r));
    // The frame's statuses, and the paths' own (477-499).
    static const std::set<int> kFrame = {200, 204, 400, 403, 404, 405, 413, 500, 503};
    check(kFrame.count(r.status) == 1 || (r.status >= 477 && r.status <= 499));
    if (strcmp(method, "OPTIONS") == 0) {
        check(r.status == 204);
        return 0;
    }
    // The web policy: changing paths take only POST and no foreign Origin; the others take
    // every method and Origin.
    const bool foreign = !origin.empty() && origin != origins[1];
    if (path.changing && strcmp(method, "POST") != 0) {
        check(r.status == 405);
    } else if (path.changing && foreign) {
        check(r.status == 403);
    } else {
        check(r.status != 403 && r.status != 405 && r.status != 404);
    }
    if (r.status == 200 && !r.body.empty() &&
        r.content_type.compare(0, 16, "application/json") == 0) {
        rapidjson::Document d;
        d.Parse<rapidjson::kParseValidateEncodingFlag>(r.body.c_str(), r.body.size());
        check(!d.HasParseError());
    }
    return 0;
}
