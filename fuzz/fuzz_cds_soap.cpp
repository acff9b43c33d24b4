// Fuzzes the ContentDirectory and ConnectionManager end to end with the control requests any
// host on the LAN may send: a stack listens on 127.0.0.1 only (no SSDP part is installed) with
// both services on the service adapter, the production SOAP stubs in front of the entities, and
// a content database of a few hundred objects (folders of music, video and photo items that are
// not writable, and one writable folder). Each input is sent whole on a new connection, so that
// the SOAPACTION header, the envelope and every argument (ObjectID, BrowseFlag, Filter,
// StartingIndex, RequestedCount, SortCriteria, SearchCriteria, the write actions' Elements and
// TagValues) take the path a peer's would, through the entity to the database and back as
// DIDL-Lite.
// Properties: the connection ends within a bound; the answer is whole responses with allowed
// statuses; every Browse or Search answer parses, its Result as DIDL-Lite with as many objects
// as NumberReturned says, never more than TotalMatches when that is known; whatever the input
// created in the writable folder browses back as well-formed DIDL-Lite, one object for each
// child; every object outside the writable folder (and the root, whose update count follows
// it) stays unchanged, so a refused request changes nothing, unless the request is the box's
// own in admin mode, which may edit what it crawled; and the database passes its integrity
// check. After each input the writable folder is emptied and set back as it was.
#include <ctype.h>
#include <ftw.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "av/pav_cds_action.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "cdsrdb/pcdsrdb.h"
#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "fuzz/fuzz_http_exchange.h"
#include "metadata/pmetadata_populator_manager.h"
#include "metadata/pmetadata_resource_url.h"
#include "server/base/dms_rdb.h"
#include "server/cds/cds_entity.h"
#include "server/cds/pmsd_cds_stub.h"
#include "server/services/pmsd_cms.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_evtmgr.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "upnp/pupnp_http.h"
#include "util/pu_array.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"

namespace {

using fuzz_http::check;

constexpr const char *kCdsId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char *kCmsId = "urn:upnp-org:serviceId:ConnectionManager";
constexpr const char *kUdn = "uuid:0d5c2a4e-7b1f-4c3d-9e8a-30ab4c5d6e7f";

pupnp g_handle;
uint16_t g_port = 0;
// What CreateObject makes the new objects' resource URLs with.
pmetadata_resource_url_base g_url_base;
pmetadata_populator_manager g_populators{};
pcdsrdb *g_db = nullptr;
dms_rdb g_rdb{};
sqlite3 *g_reader = nullptr;  // the harness's own look at the database file
std::string g_snapshot;       // the objects as set up, but the root and the writable folder
int64_t g_root_oid = -1;      // the rows of the root and of the writable folder
int64_t g_writable_oid = -1;
std::string g_writable_didl;  // the writable folder's stored DIDL-Lite as set up

constexpr const char *kDidlStart =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">";
// The writable folder.
constexpr const char *kWritable =
    "<container id=\"W\" parentID=\"0\" restricted=\"0\" searchable=\"1\"><dc:title>Uploads"
    "</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>";
std::vector<std::string> g_files;

std::string read_file(const std::string &path) {
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
    fclose(f);
    return text;
}

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

std::string param(const std::string &name, const std::string &value) {
    return "<pemra:X_param><pemra:X_name>" + name + "</pemra:X_name><pemra:X_value>" + value +
           "</pemra:X_value></pemra:X_param>";
}

// The database's template made from the committed schema, as the server's set-up makes it.
pcdsrdb *open_database(const std::string &path) {
    const std::string script = read_file(PU_SOURCE_DIR "/cdsrdb/schema/cdsrdb_4_2.sql");
    sqlite3 *h = nullptr;
    if (script.empty() || sqlite3_open((path + ".bak").c_str(), &h) != SQLITE_OK) return nullptr;
    const int rc = sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(h);
    if (rc != SQLITE_OK) return nullptr;
    pcdsrdb *db = pcdsrdb_sqlite2_create(path.c_str());
    if (db != nullptr && !pcdsrdb_start(db)) {
        pcdsrdb_free(db);
        return nullptr;
    }
    return db;
}

// The objects: ten folders of twenty items each, of the three kinds and with the properties
// that sorting and searching look at.
std::vector<std::string> objects() {
    std::vector<std::string> all;
    static const char *const kClasses[] = {"object.item.audioItem.musicTrack",
                                           "object.item.videoItem.movie",
                                           "object.item.imageItem.photo"};
    static const char *const kTypes[] = {"audio/mpeg", "video/mpeg", "image/jpeg"};
    for (int c = 0; c < 10; ++c) {
        const std::string folder = "F" + std::to_string(c);
        all.push_back("<container id=\"" + folder + "\" parentID=\"0\" restricted=\"1\" " +
                      "searchable=\"1\"><dc:title>Folder " + std::to_string(c) +
                      "</dc:title><upnp:class>object.container.storageFolder</upnp:class>"
                      "</container>");
        for (int i = 0; i < 20; ++i) {
            const int kind = (c + i) % 3;
            const std::string id = folder + "-" + std::to_string(i);
            all.push_back("<item id=\"" + id + "\" parentID=\"" + folder +
                          "\" restricted=\"1\"><dc:title>Title " + std::to_string(i * 7 % 20) +
                          (i % 4 == 0 ? " &amp; more" : "") + "</dc:title><upnp:class>" +
                          kClasses[kind] + "</upnp:class><dc:date>20" +
                          std::to_string(10 + i % 10) + "-0" + std::to_string(1 + c % 9) + "-1" +
                          std::to_string(i % 10) + "</dc:date><upnp:artist>Artist " +
                          std::to_string(i % 5) + "</upnp:artist><upnp:album>Album " +
                          std::to_string(c % 4) + "</upnp:album><upnp:genre>Genre " +
                          std::to_string(i % 3) + "</upnp:genre><res protocolInfo=\"http-get:*:" +
                          kTypes[kind] + ":*\" size=\"" + std::to_string(1000 + i) +
                          "\">http://127.0.0.1/MediaTransport/" + id + "</res></item>");
        }
    }
    all.push_back(kWritable);
    return all;
}

bool fill_database() {
    pcdsrdb_connection *c = pcdsrdb_create_connection(g_db);
    bool ok = c != nullptr && pcdsrdb_begin_with_flags(g_db, c, PCDSRDB_WRITE);
    for (const std::string &o : objects()) {
        const std::string didl = std::string(kDidlStart) + o + "</DIDL-Lite>";
        ok = ok && pcdsrdb_create_object(g_db, c, didl.data(), didl.size());
    }
    ok = ok && pcdsrdb_commit(g_db, c);
    if (c != nullptr) pcdsrdb_free_connection(g_db, c);
    return ok;
}

// The texts of the first column of the query's rows.
std::vector<std::string> column(const std::string &sql) {
    std::vector<std::string> values;
    sqlite3_stmt *s = nullptr;
    check(sqlite3_prepare_v2(g_reader, sql.c_str(), -1, &s, nullptr) == SQLITE_OK);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const unsigned char *v = sqlite3_column_text(s, 0);
        values.push_back(v != nullptr ? reinterpret_cast<const char *>(v) : "");
    }
    check(rc == SQLITE_DONE);
    sqlite3_finalize(s);
    return values;
}

// The row of the object with the id; -1 when none.
int64_t oid_of(const char *id) {
    sqlite3_stmt *s = nullptr;
    check(sqlite3_prepare_v2(g_reader, "SELECT oid FROM object_cache WHERE object_id = ?", -1, &s,
                             nullptr) == SQLITE_OK);
    check(sqlite3_bind_text(s, 1, id, -1, SQLITE_TRANSIENT) == SQLITE_OK);
    const int64_t oid = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return oid;
}

// The rows of the object and DIDL-Lite tables but those of the root and the writable folder.
std::string snapshot() {
    std::string text;
    const std::string skip = " WHERE oid NOT IN (" + std::to_string(g_root_oid) + "," +
                             std::to_string(g_writable_oid) + ") ORDER BY 1";
    for (const std::string &sql : {"SELECT * FROM object" + skip, "SELECT * FROM didl" + skip}) {
        sqlite3_stmt *s = nullptr;
        check(sqlite3_prepare_v2(g_reader, sql.c_str(), -1, &s, nullptr) == SQLITE_OK);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                const unsigned char *v = sqlite3_column_text(s, i);
                text += v != nullptr ? reinterpret_cast<const char *>(v) : "\x01";
                text += '\x02';
            }
            text += '\n';
        }
        check(rc == SQLITE_DONE);
        sqlite3_finalize(s);
    }
    return text;
}

// The writable folder's stored DIDL-Lite.
std::string writable_didl() {
    const std::vector<std::string> rows =
        column("SELECT didl FROM didl WHERE oid = " + std::to_string(g_writable_oid));
    return rows.empty() ? std::string() : rows[0];
}

// The ids of the writable folder's children.
std::vector<std::string> writable_children() {
    return column(
        "SELECT o.object_id FROM child c JOIN object_cache o ON o.oid = c.oid WHERE c.pid = " +
        std::to_string(g_writable_oid));
}

// Whether some request of the input may carry the admin mode header (the harness's peer is
// the box itself, on loopback); any mention counts.
bool admin_mode(const std::string &input) {
    std::string lower(input);
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower.find("x-access-mode") != std::string::npos;
}

bool integrity_ok() {
    sqlite3_stmt *s = nullptr;
    check(sqlite3_prepare_v2(g_reader, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK);
    const bool ok = sqlite3_step(s) == SQLITE_ROW &&
                    strcmp(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)), "ok") == 0;
    sqlite3_finalize(s);
    return ok;
}

bool setup() {
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/fuzz_cds_soap.XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    const std::string root = dir;
    const std::string db_path = root + "/cds.db";
    g_db = open_database(db_path);
    if (g_db == nullptr || !fill_database()) return false;
    g_rdb = {g_db, g_db, g_db};
    const std::string sort_caps = root + "/sort_caps";
    if (!write_file(sort_caps, "dc:title,dc:date,upnp:album,upnp:artist,upnp:genre\n"))
        return false;
    std::string params;
    for (const char *n :
         {"sync_dir_list_path", "sync_mime_type_list_path", "ignore_pattern_list_path",
          "category_ignore_pattern_list_path", "thumbnailer_path"}) {
        params += param(n, root + "/" + n);
    }
    params += param("usable_sort_caps_path", sort_caps);
    params += param("created_protocol_info_path", root + "/created_protocol_info");
    const std::string services =
        "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
        "<serviceId>" +
        std::string(kCdsId) +
        "</serviceId><SCPDURL>/dev/cds.xml</SCPDURL><controlURL>/dev/cds/control</controlURL>"
        "<eventSubURL>/dev/cds/event</eventSubURL><pemra:X_paramList>" +
        params +
        "</pemra:X_paramList></service><service><serviceType>urn:schemas-upnp-org:service:"
        "ConnectionManager:1</serviceType><serviceId>" +
        kCmsId +
        "</serviceId><SCPDURL>/dev/cms.xml</SCPDURL><controlURL>/dev/cms/control</controlURL>"
        "<eventSubURL>/dev/cms/event</eventSubURL></service>";
    const std::string desc = root + "/desc.xml";
    const std::string conf = root + "/conf.xml";
    bool ok = write_file(desc,
                         "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
                         "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><device>"
                         "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                         "<friendlyName>fuzz</friendlyName><UDN>" +
                             std::string(kUdn) + "</UDN><serviceList>" + services +
                             "</serviceList></device></root>\n") &&
              write_file(
                  conf,
                  "<?xml version=\"1.0\"?>\n<root "
                  "xmlns=\"urn:schemas-harlok-com:device_conf-1-0\"><desc_list><desc><path>" +
                      desc + "</path><location>/dev/desc.xml</location></desc></desc_list></root>");
    pupnp_http_install();
    pupnp_dvc_evtmgr_install();
    static const pupnp_dvc_service_interface cds = {
        kCdsId, pupnp_dvc_service_adapter_get_query_interface()};
    static const pupnp_dvc_service_interface cms = {
        kCmsId, pupnp_dvc_service_adapter_get_query_interface()};
    ok = ok && pupnp_init(&g_handle, 0, 0) &&
         pupnp_set_ip_version(&g_handle, PUPNP_IP_VERSION_V4) &&
         pupnp_set_http_listen_address(&g_handle, "127.0.0.1", nullptr) &&
         pupnp_dvc_enable_http_server(&g_handle, true) &&
         pupnp_dvc_setup(&g_handle, conf.c_str()) && pupnp_dvc_register_service(&g_handle, &cds) &&
         pupnp_dvc_service_adapter_set_component(&g_handle, kCdsId, pmsd_cds_stub) &&
         pupnp_dvc_service_adapter_set_component(
             &g_handle, kCdsId, content_directory_service_get_entity_query_interface()) &&
         pupnp_dvc_service_adapter_enable_event_message_handler(&g_handle, kCdsId) &&
         pupnp_dvc_register_service(&g_handle, &cms) &&
         pupnp_dvc_service_adapter_set_component(&g_handle, kCmsId, pmsd_cms_stub) &&
         pupnp_dvc_service_adapter_set_component(&g_handle, kCmsId, pmsd_cms_entity);
    content_directory_service_set_dms_rdb(&g_rdb);
    ok = ok && pmetadata_resource_url_base_init(&g_url_base) &&
         pmetadata_resource_url_base_set_scheme(&g_url_base, "http") &&
         pmetadata_resource_url_base_set_host_port(&g_url_base, "[[IP]]:[[PORT]]") &&
         pmetadata_resource_url_base_set_path(&g_url_base, "/media/");
    g_populators.url_base = &g_url_base;
    content_directory_service_set_populator_manager(&g_populators);
    ok = ok && pupnp_start(&g_handle) && pupnp_get_http_port(&g_handle, &g_port) && g_port != 0;
    ok = ok &&
         sqlite3_open_v2(db_path.c_str(), &g_reader, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    if (ok) {
        g_root_oid = oid_of("0");
        g_writable_oid = oid_of("W");
        ok = g_root_oid >= 0 && g_writable_oid >= 0;
    }
    if (ok) {
        g_snapshot = snapshot();
        g_writable_didl = writable_didl();
    }
    // What the server made in the folder goes with it when the program ends.
    g_files = {root};
    atexit([] {
        nftw(
            g_files[0].c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
            8, FTW_DEPTH | FTW_PHYS);
    });
    return ok && integrity_ok();
}

// Checks a Browse or Search answer; its NumberReturned, or -1 for another answer.
int64_t check_result(const fuzz_http::response &r) {
    if (r.status != 200 || !r.has_body) return -1;
    const bool browse = r.body.find("BrowseResponse") != std::string::npos;
    const bool search = r.body.find("SearchResponse") != std::string::npos;
    if (!browse && !search) return -1;
    pu_param arguments;
    pu_str_array_init(&arguments);
    const char *result = nullptr;
    uint32_t returned = 0, total = 0, update = 0;
    const bool parsed = (browse ? pav_cds_parse_browse_response : pav_cds_parse_search_response)(
        r.body.data(), r.body.size(), &arguments, &result, &returned, &total, &update);
    check(parsed && result != nullptr);
    pu_array didl;
    pu_array_init(&didl, sizeof(pav_didl_object));
    check(pav_didl_parser_packed_parse(result, strlen(result), &didl));
    check(pu_array_count(&didl) == returned);
    if (total != 0) check(returned <= total);
    pav_didl_object_array_free_object(&didl);
    pu_str_array_free(&arguments);
    return returned;
}

// What the input made in the writable folder browses back, one object for each child.
void check_writable_browses(size_t children) {
    static const char kBody[] =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse "
        "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>W</ObjectID>"
        "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0"
        "</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>"
        "</u:Browse></s:Body></s:Envelope>";
    const std::string request =
        "POST /dev/cds/control HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
        "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
        "Content-Length: " +
        std::to_string(sizeof kBody - 1) + "\r\n\r\n" + kBody;
    const auto responses = fuzz_http::read_responses(fuzz_http::exchange(g_port, request), false);
    check(responses.size() == 1 && check_result(responses[0]) == static_cast<int64_t>(children));
}

// Empties the writable folder and sets it back as it was (made again when the input removed
// it). The harness reads the file through a connection of its own, which sees each step once it
// is committed.
void reset_writable() {
    for (int round = 0; round < 8 && !writable_children().empty(); ++round) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(g_db);
        check(c != nullptr && pcdsrdb_begin_with_flags(g_db, c, PCDSRDB_WRITE));
        for (const std::string &id : writable_children())
            check(pcdsrdb_destroy_object(g_db, c, id.c_str()));
        check(pcdsrdb_commit(g_db, c));
        pcdsrdb_free_connection(g_db, c);
    }
    check(writable_children().empty());
    const std::string didl = std::string(kDidlStart) + kWritable + "</DIDL-Lite>";
    pcdsrdb_connection *c = pcdsrdb_create_connection(g_db);
    check(c != nullptr && pcdsrdb_begin_with_flags(g_db, c, PCDSRDB_WRITE));
    if (oid_of("W") < 0) {
        check(pcdsrdb_create_object(g_db, c, didl.data(), didl.size()));
    } else {
        check(pcdsrdb_update_object(g_db, c, didl.data(), didl.size()));
    }
    check(pcdsrdb_commit(g_db, c));
    pcdsrdb_free_connection(g_db, c);
    g_writable_oid = oid_of("W");
    check(g_writable_oid >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    if (!setup()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::vector<fuzz_http::response> responses = fuzz_http::read_responses(
        fuzz_http::exchange(g_port, input), input.find("HEAD") != std::string::npos);
    for (const auto &r : responses) check_result(r);
    const bool kept = oid_of("W") == g_writable_oid;
    const size_t children = kept ? writable_children().size() : 0;
    if (children != 0) check_writable_browses(children);
    // Most inputs leave the folder alone; setting it back is a write transaction.
    if (!kept || children != 0 || writable_didl() != g_writable_didl) reset_writable();
    // The box itself in admin mode may edit what it crawled: such a change is kept as the new
    // state to compare with; any other request leaves everything outside the folder alone.
    if (admin_mode(input)) {
        g_snapshot = snapshot();
    } else {
        check(snapshot() == g_snapshot);
    }
    check(integrity_ok());
    return 0;
}
