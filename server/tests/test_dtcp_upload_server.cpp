// A protected recording uploaded to the media server object as the daemon builds it, in a
// child process inside a network namespace of its own (the server's state is process-wide):
// CreateObject over SOAP for a DTCP item in a shared folder, the Python source in testing/
// posting an ffmpeg-made transport stream to the importUri, the stored container compared with
// the stream, and the item browsed back and parsed by GUPnP-AV with its DTCP resource.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/drm/pdrm_cipher_file.h"
#include "server/app/digital_media_server.h"
#include "server/app/dms_main.h"
#include "server/app/dms_service_register.h"
#include "testing/pu_emulation.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "transport/pmsd_mt_http.h"

namespace {

using pu_testing::shell_quote;

// Serves as the namespace of the action element and, joined with the action's name, as the
// SOAPACTION header, so that both name the same service.
constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
// The port is fixed by the copied configuration. The network namespace of the test keeps it from
// clashing with a server already running on the machine.
constexpr const char *kControl = "http://127.0.0.1:50002/dms/content_directory/control";
constexpr const char *kAkePort = "50003";  // the bundled configuration's [[AKE_PORT]]
// The quotes are written as entities because this text is pasted into a double-quoted protocolInfo
// attribute. When the whole item is escaped for the SOAP argument, the ampersand of each entity is
// escaped once more.
constexpr const char *kInfo =
    "*:*:application/x-dtcp1;CONTENTFORMAT=&quot;video/vnd.dlna.mpeg-tts&quot;:"
    "DLNA.ORG_PN=DTCP_MPEG_TS_JP_T";

std::string root() {
    return std::string(PU_TEST_SOURCE_DIR) + "/../..";
}

// A copy of conf/ with the databases' templates, as `make run` makes it, made upload-capable.
bool copy_conf(const std::string &to) {
    // The target must not exist yet: cp would otherwise put the copy inside it, and the paths
    // below would miss.
    const std::string from = root() + "/conf";
    int status = -1;
    // The commands are joined so that the first failure ends up in status. The loop needs its own
    // exit, as a shell loop reports only its last round. Old contents of var are deleted before
    // the templates are made, so no state of a developer's own run gets into the test.
    pu_testing::run_command(
        "cp -a " + shell_quote(from) + " " + shell_quote(to) + " && find " +
            shell_quote(to + "/var") + " -mindepth 1 ! -name .gitignore -delete && sqlite3 " +
            shell_quote(to + "/var/dms_lite.db.bak") + " < " +
            shell_quote(root() + "/cdsrdb/schema/cdsrdb_4_2.sql") + " && sqlite3 " +
            shell_quote(to + "/var/access_control.db.bak") + " < " +
            shell_quote(to + "/dms/access_control.sql") +
            " && for db in cache remove_directory transfer_log device_info; do sqlite3 " +
            shell_quote(to + "/var/") + "$db.db.bak < " +
            shell_quote(root() + "/cdsrdb/kv/prdb_data.sql") + " || exit 1; done && printf " +
            "'0000,0\\0' > " + shell_quote(to + "/var/pin_code.bak"),
        &status);
    // The upload goes to the test's own share, the one folder shared.
    if (status != 0 || !pu_testing::write_file(to + "/var/shares.list", "")) return false;
    const std::string path = to + "/dms/description.xml";
    std::string text = pu_testing::read_file(path);
    // The capability is inserted in front of an element the description already has. If that
    // element is missing the copy fails here, instead of the upload failing later for a less
    // obvious reason.
    const size_t at = text.find("<dlna:X_DLNADOC>");
    if (at == std::string::npos) return false;
    text.insert(at, "<dlna:X_DLNACAP>av-upload</dlna:X_DLNACAP>");
    return pu_testing::write_file(path, text);
}

// Quotes stay as they are, which is enough for element text. The result must not be placed inside
// an attribute.
std::string xml_escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            out += "&amp;";
        } else {
            out += c;
        }
    }
    return out;
}

std::string xml_unescape(std::string text) {
    // The ampersand comes last so that exactly one level of escaping is removed: a doubly escaped
    // less-than sign becomes its entity again and not the bare character.
    const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto &[from, to] : entities) {
        // The search goes on one character after the replacement, so an ampersand just produced is
        // not taken as the start of another entity.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            text.replace(at, strlen(from), to);
        }
    }
    return text;
}

// Returns the first match in the text, so callers cut the text to the element they mean. The
// leading space in the key keeps a name from matching the tail of a longer one. A missing
// attribute gives an empty string.
std::string attribute(const std::string &text, const std::string &name) {
    const std::string key = " " + name + "=\"";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return text.substr(start, text.find('"', start) - start);
}

// A SOAP action of the ContentDirectory; the unescaped answer body.
std::string soap(const pu_testing::scratch_dir &dir, const std::string &action,
                 const std::string &arguments) {
    // The body goes through a file, which spares it from shell quoting. Every call reuses the same
    // file, so calls must follow one another.
    const std::string file = dir.file("envelope.xml");
    pu_testing::write_file(
        file,
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
            action + " xmlns:u=\"" + kCdsType + "\">" + arguments + "</u:" + action +
            "></s:Body></s:Envelope>");
    // The answer carries its DIDL-Lite document as escaped text. Removing one level turns it into
    // markup that the callers can search. If curl gives up after 30 seconds, the callers notice by
    // the tags they do not find.
    return xml_unescape(pu_testing::run_command(
        "curl -s --max-time 30 -X POST -H 'Content-Type: text/xml; charset=\"utf-8\"' "
        "-H 'SOAPACTION: \"" +
        std::string(kCdsType) + "#" + action + "\"' --data-binary @" + shell_quote(file) + " " +
        kControl));
}

std::string browse(const pu_testing::scratch_dir &dir, const std::string &id, const char *flag) {
    return soap(dir, "Browse",
                "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag +
                    "</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
                    "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>");
}

// The DIDL-Lite document of a Browse answer.
std::string result_of(const std::string &answer) {
    const size_t start = answer.find("<DIDL-Lite");
    const size_t end = answer.find("</DIDL-Lite>");
    if (start == std::string::npos || end == std::string::npos) return "";
    // 12 is the length of the closing tag, so the cut includes it.
    return answer.substr(start, end + 12 - start);
}

// The recording's bytes of a container.
std::string payload(const std::string &path) {
    // The header says how long the content is. Cutting to that length leaves out the header and
    // whatever follows the content. The text returned for an unreadable header cannot equal a
    // transport stream, so the comparison fails.
    pdrm_cipher_file_header h{};
    if (!pdrm_cipher_file_read_header(path.c_str(), &h)) return "<not a container>";
    return pu_testing::read_file(path).substr(PDRM_CIPHER_FILE_HEADER_SIZE, h.content_length);
}

// Steps inside the child; "" when every one held.
std::string upload_and_browse(const pu_testing::scratch_dir &dir, const std::string &conf,
                              const std::string &share, const std::string &stream,
                              const std::string &python) {
    // This changes the directory of the whole process, one more reason to run these steps in a
    // child.
    if (chdir(conf.c_str()) != 0) return "chdir";
    dms_install_stack_parts();
    digital_media_server server;
    if (!digital_media_server_create(&server, conf.c_str())) return "create";
    std::string error;
    // From here on a failure is recorded and not returned. Each later step runs only while error
    // is empty, and control always reaches the stop and free at the end.
    if (!digital_media_server_start(&server)) error = "start";
    fs_sync *sync = server.sync;
    const char *code = nullptr;
    // The folder is shared first and then requested, because a request needs a shared folder. The
    // vendor code is filled in by the sharing call, so the message may carry none when the request
    // was what failed.
    if (error.empty() &&
        (sync == nullptr ||
         !sync->ops.share_folder(sync, share.c_str(), false, FS_SYNC_MEDIA_CLASS_ALL, &code) ||
         !sync->ops.sync_directory(sync, share.c_str()))) {
        error = std::string("share: ") + (code != nullptr ? code : "");
    }
    std::string share_id;
    // The container appears only after the crawler has worked through the request, so it is polled
    // for: at most 100 rounds with a pause of 0.1 s, about 10 s plus the time of the calls.
    for (int i = 0; error.empty() && i < 100 && share_id.empty(); ++i) {
        const std::string children = browse(dir, "FS-Folder", "BrowseDirectChildren");
        const size_t at = children.find("<container id=\"");
        // Cutting at the container tag makes attribute() read that container's id and not one from
        // earlier in the answer.
        if (at != std::string::npos) share_id = attribute(children.substr(at), "id");
        if (share_id.empty()) usleep(100000);
    }
    if (error.empty() && share_id.empty()) error = "the shared folder's container never came";
    if (error.empty() &&
        (server.component_fs == nullptr ||
         !pmsd_cds_component_fs_set_upload_profiles(server.component_fs, "DTCP_MPEG_TS_JP_T"))) {
        error = "upload profiles";
    }
    std::string id, import_uri;
    if (error.empty()) {
        // The item has an empty id and a res element without an address. The server has to supply
        // both: the object id and the importUri to post to.
        const std::string elements =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"\" parentID=\"" +
            share_id +
            "\" restricted=\"0\"><dc:title>recording</dc:title><upnp:class>"
            "object.item.videoItem</upnp:class><res protocolInfo=\"" +
            std::string(kInfo) + "\"/></item></DIDL-Lite>";
        const std::string answer = soap(dir, "CreateObject",
                                        "<ContainerID>" + share_id + "</ContainerID><Elements>" +
                                            xml_escape(elements) + "</Elements>");
        const size_t at = answer.find("<ObjectID>");
        // 10 is the length of the opening tag. With the tag at position 100 and the next less-than
        // sign at 112, the id is the 2 characters from 110.
        if (at != std::string::npos)
            id = answer.substr(at + 10, answer.find('<', at + 10) - at - 10);
        import_uri = attribute(answer, "importUri");
        if (id.empty() || import_uri.empty()) error = "CreateObject: " + answer;
    }
    if (error.empty()) {
        // The sender is a separate Python implementation, so the exchange is not checked against
        // the server's own code. Its report must show status 201.
        const std::string report = pu_testing::run_command(
            "timeout 90 /usr/bin/python3 " + shell_quote(root() + "/testing/dtcp_sender.py") +
            " --flags 0 " + shell_quote(stream) + " " + shell_quote(import_uri));
        if (report.find("\"status\": 201") == std::string::npos) error = "POST: " + report;
    }
    std::string stored;
    if (error.empty()) {
        // The share started out empty, so the first file above 1 KiB is the recording; the size
        // test passes over small files. The newline that find prints has to go before the path can
        // be opened.
        stored = pu_testing::run_command("find " + shell_quote(share) +
                                         " -type f -size +1k -print -quit");
        while (!stored.empty() && stored.back() == '\n') stored.pop_back();
        if (stored.empty() || payload(stored) != pu_testing::read_file(stream)) {
            error = "not stored whole: " + stored;
        }
    }
    if (error.empty()) {
        const std::string item = browse(dir, id, "BrowseMetadata");
        // The first resource of the item has to be the DTCP one. Its protocolInfo now carries the
        // host and the key exchange port, which the uploaded protocolInfo did not have.
        const std::string info = attribute(item, "protocolInfo");
        if (info.find("application/x-dtcp1;DTCP1HOST=127.0.0.1;DTCP1PORT=" + std::string(kAkePort) +
                      ";CONTENTFORMAT=") == std::string::npos ||
            info.find("DLNA.ORG_PN=DTCP_MPEG_TS_JP_T") == std::string::npos ||
            item.find("/MediaTransport/" + id) == std::string::npos) {
            error = "the browsed item is wrong: " + item;
        } else if (!python.empty()) {
            // Only a string comes back from the child, so the parsed result is left in the scratch
            // folder for the parent. Error output is included, which lets a failed parse show up
            // in the parent's message.
            pu_testing::write_file(dir.file("item.xml"), result_of(item));
            pu_testing::write_file(
                dir.file("parsed.json"),
                pu_testing::run_command("timeout 30 " + python + " " +
                                        shell_quote(root() + "/testing/didl_resources.py") + " " +
                                        shell_quote(dir.file("item.xml")) + " 2>&1"));
        }
    }
    // Reached after every failure since start as well, so the server is stopped before its memory
    // is released.
    digital_media_server_stop(&server);
    digital_media_server_free(&server);
    return error;
}

TEST(DtcpUploadServer, ACopyIsRegisteredAndBrowsesWithItsDtcpResource) {
    PU_REQUIRE_NETNS();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    pu_testing::scratch_dir dir;
    const std::string conf = dir.file("conf");
    ASSERT_TRUE(copy_conf(conf));
    const std::string stream = dir.file("upload.ts");
    int status = -1;
    // Both sources are generated by ffmpeg, so the test needs no media file of its own. MPEG-2
    // video with MP2 audio in a transport stream suits the MPEG_TS profile announced for the item.
    pu_testing::run_command(
        "timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
        "-c:v mpeg2video -b:v 2000k -c:a mp2 -b:a 128k -f mpegts " +
            shell_quote(stream),
        &status);
    ASSERT_EQ(status, 0) << "ffmpeg could not make the stream";
    // The trailing slash is part of the path from the start, in the form in which the synchroniser
    // lists its folders.
    const std::string share = dir.file("share") + "/";
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    const std::string python = pu_testing::gi_python("GUPnPAV 1.0");

    // The limit grows with the slowdown under emulation, so that a slow machine is not taken for a
    // hung server.
    const std::string result =
        ns.in_child([&]() { return upload_and_browse(dir, conf, share, stream, python); },
                    120000 * pu_testing::emulation_slowdown());
    // Checked before the skip below: without GUPnP-AV the upload, the storage and the browsed text
    // are still tested in full, and only the independent parse is left out.
    ASSERT_EQ(result, "");

    if (python.empty()) GTEST_SKIP() << "GUPnP-AV for Python is missing";
    const std::string parsed = pu_testing::read_file(dir.file("parsed.json"));
    // The report is JSON, so the quotes inside the MIME type appear with a backslash before them,
    // and the expected text has to contain it.
    EXPECT_NE(
        parsed.find("\"mime_type\": \"application/x-dtcp1;DTCP1HOST=127.0.0.1;DTCP1PORT=" +
                    std::string(kAkePort) + ";CONTENTFORMAT=\\\"video/vnd.dlna.mpeg-tts\\\"\""),
        std::string::npos)
        << parsed;
    EXPECT_NE(parsed.find("\"dlna_profile\": \"DTCP_MPEG_TS_JP_T\""), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("\"protocol\": \"http-get\""), std::string::npos) << parsed;
}

}  // namespace
