// Fuzzes the HttpMediaTransport service end to end with the requests any host on the LAN may
// send for a resource: a stack listens on 127.0.0.1 only (no SSDP part is installed) with the
// service under "/MediaTransport/" with the file and the MPEG file transporters, and a
// ContentDirectory stand-in whose lookup answers from a table of objects (a video with byte
// ranges and time seek allowed, an audio item, an image, a video without ranges, one whose file
// is missing, an upload target with its side file, and an MPEG program stream, the populate
// fuzz program's seed, served with time seek and a side file by the MPEG file transporter). Each
// input is sent whole on a new connection: the path, the method, and every header (Range,
// TimeSeekRange.dlna.org, transferMode.dlna.org, getcontentFeatures.dlna.org, the conditions, the
// body's length or chunks) reach the service's routing, the transporter and the upload receiver as
// they would from a peer. Properties: the connection ends within a bound; the answer is whole
// responses with allowed statuses; a 200 carries one file whole (or, for a time seek, a stretch of
// one) and a 206 the bytes of its Content-Range, whose total is a file's size, and those bytes are
// the file's; an upload writes only its target or side file, and no file of the tree is created,
// removed or changed otherwise. The upload target and its side file are emptied again after each
// input.
#include <dirent.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_http_exchange.h"
#include "transport/pmsd_file_transporter.h"
#include "transport/pmsd_mpeg_file_transporter.h"
#include "transport/pmsd_mt_http.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_http.h"
#include "util/pu_array.h"
#include "util/pu_log.h"

namespace {

using fuzz_http::check;

constexpr const char *kCdsId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char *kUdn = "uuid:2f0c1d7a-5b8e-4c3f-9a61-7e2d4b8c9f10";

pupnp g_handle;
uint16_t g_port = 0;
std::vector<std::string> g_files;
struct object {
    std::string didl;
    const char *transporter;
};
std::map<std::string, object> g_objects;  // last URL segment -> object
std::set<size_t> g_sizes;                 // of the files of the pattern content_at
std::string g_stream;                     // the MPEG program stream served
std::string g_target;                     // the upload target; its side file adds ".ifo"
std::string g_tree;                       // the tree as set up, with the served files

// Byte i of every served file, so that any stretch of any file can be checked.
char content_at(size_t i) {
    return static_cast<char>('a' + i % 26);
}

pu_bool lookup(pupnp_dvc_service_instance *, const char *url_path, const pu_ip *,
               pu_uchar_array *didl, pu_uchar_array *transporter) {
    std::string segment = url_path;
    segment = segment.substr(segment.rfind('/') + 1);
    const auto it = g_objects.find(segment);
    if (it == g_objects.end()) return false;
    return pu_uchar_array_cats(didl, it->second.didl.c_str()) &&
           pu_uchar_array_cats(transporter, it->second.transporter);
}

pupnp_function component(const char *name) {
    if (strcmp(name, PMSD_MT_HTTP_CDS_LOOKUP_NAME) == 0) {
        return reinterpret_cast<pupnp_function>(lookup);
    }
    return nullptr;
}

pu_bool cds_step(pupnp_dvc_service_instance *) {
    return true;
}
void cds_free(pupnp_dvc_service_instance *) {}
pu_bool cds_get_component(pupnp_dvc_service_instance *instance, const char *,
                          pupnp_query_interface *qi, pupnp_dvc_service_instance **out) {
    *qi = component;
    *out = instance;
    return true;
}
pu_bool cds_http(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                 pupnp_dvc_service_http_request *) {
    return false;
}

pupnp_function cds(const char *name) {
    const std::string n = name;
    if (n == pupnp_dvc_service_interface_name_init() ||
        n == pupnp_dvc_service_interface_name_start() ||
        n == pupnp_dvc_service_interface_name_stop()) {
        return reinterpret_cast<pupnp_function>(cds_step);
    }
    if (n == pupnp_dvc_service_interface_name_free()) {
        return reinterpret_cast<pupnp_function>(cds_free);
    }
    if (n == pupnp_dvc_service_interface_name_get_component2()) {
        return reinterpret_cast<pupnp_function>(cds_get_component);
    }
    if (n == pupnp_dvc_service_interface_name_http()) {
        return reinterpret_cast<pupnp_function>(cds_http);
    }
    return nullptr;
}

std::string read_file(const std::string &path) {
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    check(f != nullptr);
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

std::string item(const std::string &id, const std::string &path, const std::string &upnp_class,
                 const std::string &protocol_info, const std::string &segment) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\"><item id=\"" +
           id + "\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + path +
           "\"><dc:title>t</dc:title><upnp:class>" + upnp_class +
           "</upnp:class><res protocolInfo=\"" + protocol_info +
           "\" pemra:transporter=\"file\" duration=\"0:00:10.000\">http://127.0.0.1:" +
           std::to_string(g_port) + "/MediaTransport/" + segment + "</res></item></DIDL-Lite>";
}

// Every name below the folder with, for the files that are not upload targets, their bytes.
std::string tree(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    check(d != nullptr);
    while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string &n : names) {
        const std::string path = dir + "/" + n;
        struct stat st;
        check(lstat(path.c_str(), &st) == 0);
        text += path + "\n";
        if (S_ISDIR(st.st_mode)) {
            text += tree(path);
        } else if (path != g_target && path != g_target + ".ifo") {
            text += read_file(path) + "\n";
        }
    }
    return text;
}

bool setup() {
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/fuzz_media_transport.XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    const std::string root = dir;
    g_files.push_back(root);
    const std::string desc = root + "/desc.xml";
    const std::string conf = root + "/conf.xml";
    // The stack routes a whole path prefix only to a service of the document type.
    const std::string services =
        "<pemra:X_service><pemra:X_serviceType>urn:schemas-upnp-org:service:"
        "ContentDirectory:1</pemra:X_serviceType><pemra:X_serviceId>" +
        std::string(kCdsId) +
        "</pemra:X_serviceId><pemra:X_url>/cds</pemra:X_url></pemra:X_service>"
        "<pemra:X_service><pemra:X_serviceType>urn:schemas-harlok-com:service:document:1"
        "</pemra:X_serviceType><pemra:X_serviceId>" +
        std::string(PMSD_MT_HTTP_SERVICE_ID) +
        "</pemra:X_serviceId><pemra:X_url>/MediaTransport/</pemra:X_url><pemra:X_paramList>"
        "<pemra:X_param><pemra:X_name>self_body_reading_methods</pemra:X_name>"
        "<pemra:X_value>POST</pemra:X_value></pemra:X_param></pemra:X_paramList>"
        "</pemra:X_service>";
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
    g_files.push_back(desc);
    g_files.push_back(conf);
    pupnp_http_install();
    static const pupnp_dvc_service_interface cds_interface = {kCdsId, cds};
    static const pupnp_dvc_service_interface mt = {PMSD_MT_HTTP_SERVICE_ID,
                                                   pmsd_mt_http_get_query_interface()};
    ok =
        ok && pupnp_init(&g_handle, 0, 0) && pupnp_set_ip_version(&g_handle, PUPNP_IP_VERSION_V4) &&
        pupnp_set_http_listen_address(&g_handle, "127.0.0.1", nullptr) &&
        pupnp_dvc_enable_http_server(&g_handle, true) && pupnp_dvc_setup(&g_handle, conf.c_str()) &&
        pupnp_dvc_register_service(&g_handle, &cds_interface) &&
        pupnp_dvc_register_service(&g_handle, &mt) &&
        pmsd_mt_http_add_transporter(&g_handle, PMSD_MT_HTTP_SERVICE_ID,
                                     pmsd_file_transporter_get_query_interface()) &&
        pmsd_mt_http_add_transporter(&g_handle, PMSD_MT_HTTP_SERVICE_ID,
                                     pmsd_mpeg_file_transporter_get_query_interface()) &&
        pupnp_start(&g_handle) && pupnp_get_http_port(&g_handle, &g_port) && g_port != 0;
    const struct {
        const char *segment;
        const char *name;
        size_t size;  // 0: the file does not exist
        const char *upnp_class;
        const char *protocol_info;
    } objects[] = {
        {"1.mpg", "v.mpg", 1000, "object.item.videoItem",
         "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_OP=11;DLNA.ORG_PS=-2,2;"
         "DLNA.ORG_FLAGS=01700000000000000000000000000000"},
        {"2.mp3", "a.mp3", 5000, "object.item.audioItem.musicTrack",
         "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;"
         "DLNA.ORG_FLAGS=01500000000000000000000000000000"},
        {"3.jpg", "p.jpg", 300, "object.item.imageItem.photo",
         "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;"
         "DLNA.ORG_FLAGS=00f00000000000000000000000000000"},
        {"4.mpg", "n.mpg", 70000, "object.item.videoItem", "http-get:*:video/mpeg:*"},
        {"5.mpg", "gone.mpg", 0, "object.item.videoItem", "http-get:*:video/mpeg:*"},
    };
    int id = 1;
    for (const auto &o : objects) {
        const std::string path = root + "/" + o.name;
        if (o.size != 0) {
            std::string text(o.size, '\0');
            for (size_t i = 0; i < o.size; ++i) text[i] = content_at(i);
            ok = ok && write_file(path, text);
            g_files.push_back(path);
            g_sizes.insert(o.size);
        }
        g_objects[o.segment] = {
            item(std::to_string(id++), path, o.upnp_class, o.protocol_info, o.segment), "file"};
    }
    // The upload target waits empty, as one that CreateObject made.
    if (mkdir((root + "/share").c_str(), 0700) != 0) return false;
    g_files.push_back(root + "/share");
    g_target = root + "/share/up.mpg";
    const std::string upload_res =
        "<res protocolInfo=\"http-get:*:video/mpeg:*\" importUri=\"http://127.0.0.1:" +
        std::to_string(g_port) +
        "/MediaTransport/up7\" dlna:importIfoFileURI=\"http://127.0.0.1:" + std::to_string(g_port) +
        "/MediaTransport/up7.ifo\" pemra:transporter=\"file\"/>";
    const std::string upload =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
        "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\"><item id=\"7\" "
        "parentID=\"0\" restricted=\"0\" pemra:file=\"" +
        g_target + "\"><dc:title>u</dc:title><upnp:class>object.item.videoItem</upnp:class>" +
        upload_res + "</item></DIDL-Lite>";
    g_objects["up7"] = {upload, "file"};
    g_objects["up7.ifo"] = {upload, "file"};
    // The stream (the seed without the populate program's first byte, which picks a type) and
    // its side file.
    const std::string seed = read_file(PU_SOURCE_DIR "/fuzz/corpus/populate/ps2.mpg");
    if (seed.size() < 2) return false;
    g_stream = seed.substr(1);
    const std::string stream = root + "/ps.mpg";
    ok = ok && write_file(stream, g_stream) && write_file(stream + ".ifo", "side file");
    g_files.push_back(stream);
    g_files.push_back(stream + ".ifo");
    const std::string base = "http://127.0.0.1:" + std::to_string(g_port) + "/MediaTransport/";
    const std::string mpeg =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
        "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\"><item id=\"8\" "
        "parentID=\"0\" restricted=\"1\" pemra:file=\"" +
        stream +
        "\"><dc:title>s</dc:title><upnp:class>object.item.videoItem</upnp:class>"
        "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_OP=11;"
        "DLNA.ORG_FLAGS=01700000000000000000000000000000\" duration=\"0:00:01.000\" "
        "bitrate=\"12000\" pemra:transporter=\"mpeg_file\" dlna:ifoFileURI=\"" +
        base + "8.ifo\">" + base + "8.mpg</res></item></DIDL-Lite>";
    g_objects["8.mpg"] = {mpeg, "mpeg_file"};
    g_objects["8.ifo"] = {mpeg, "mpeg_file"};
    for (const std::string &f : {g_target, g_target + ".ifo"}) {
        ok = ok && write_file(f, "");
        g_files.push_back(f);
    }
    g_tree = tree(root);
    atexit([] {
        for (auto f = g_files.rbegin(); f != g_files.rend(); ++f) remove(f->c_str());
    });
    return ok;
}

// Whether the body is the stretch of a file from start on.
bool is_content(const std::string &body, size_t start) {
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] != content_at(start + i)) return false;
    }
    return true;
}

// Whether the body is the bytes of a served file at the offset (npos: anywhere in it).
bool is_stretch(const std::string &body, size_t offset, const std::string &file) {
    if (offset == std::string::npos) return file.find(body) != std::string::npos;
    return offset <= file.size() && file.compare(offset, body.size(), body) == 0 &&
           body.size() <= file.size() - offset;
}

void check_body(const fuzz_http::response &r, bool seeks) {
    if (!r.has_body) return;
    static const std::string side = "side file";
    if (r.status == 200) {
        const bool whole = (g_sizes.count(r.body.size()) == 1 && is_content(r.body, 0)) ||
                           r.body == g_stream || r.body == side;
        // A time seek answers 200 with the sought bytes only.
        check(whole || (seeks && is_stretch(r.body, std::string::npos, g_stream)));
    } else if (r.status == 206) {
        const std::string *range = r.header("Content-Range");
        check(range != nullptr);
        unsigned long first = 0, last = 0, total = 0;
        check(sscanf(range->c_str(), "bytes %lu-%lu/%lu", &first, &last, &total) == 3);
        check(first <= last && last < total && r.body.size() == last - first + 1);
        if (total == g_stream.size() && is_stretch(r.body, first, g_stream)) return;
        if (total == side.size() && is_stretch(r.body, first, side)) return;
        check(g_sizes.count(total) == 1 && is_content(r.body, first));
    }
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
    const bool seeks = strcasestr(input.c_str(), "TimeSeekRange") != nullptr;
    for (const auto &r : responses) check_body(r, seeks);
    check(tree(g_files[0]) == g_tree);
    // The targets wait again for the next input.
    for (const std::string &f : {g_target, g_target + ".ifo"}) {
        check(truncate(f.c_str(), 0) == 0);
    }
    return 0;
}
