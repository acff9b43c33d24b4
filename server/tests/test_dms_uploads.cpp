// Uploads and playback through the media server object as the daemon builds it, in a child
// process inside a namespace of its own (the server's state is process-wide): a folder shared
// and crawled through the server's synchroniser, CreateObject over SOAP, a sized and a chunked POST
// of an MP3 larger than the stack's body buffer into the importUri through the HttpMediaTransport
// service and the file transporter, the stored files and objects, a POST over a stored file
// refused, and the GUPnP control point playing a byte range of the upload with the DLNA
// headers checked against the item's protocolInfo. A second child uploads into a shared folder
// on a small file system and is answered "507" for both framings.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/app/digital_media_server.h"
#include "server/app/dms_main.h"
#include "server/app/dms_service_register.h"
#include "server/tests/mediaserverd_test_daemon.h"
#include "transport/pmsd_mt_http.h"
#include "util/pu_str_array.h"

namespace {

using mediaserverd_test::conf_copy;
using pu_testing::shell_quote;

constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char *kControl = "http://127.0.0.1:50002/dms/content_directory/control";
// The profile name after DLNA.ORG_PN= has to be among those start_with_share() allows for uploads,
// which is "MP3" alone.
constexpr const char *kMp3 = "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3";

// The status is 0 when curl got no HTTP response, so a comparison with an expected status then
// fails like any wrong answer.
struct answer {
    int status = 0;
    std::string head;
    std::string body;
};

// curl inside the child's namespace: the status, the response head and the body.
answer curl(const pu_testing::scratch_dir &dir, const std::string &arguments,
            const std::string &prefix = "") {
    // Each request writes to files with a new number, so a request that fails before any response
    // cannot pick up the head or body of an earlier one.
    static int counter = 0;
    const std::string n = std::to_string(++counter);
    const std::string head = dir.file("head" + n), body = dir.file("body" + n);
    // The head and body go to files, which leaves the status code as the only thing on standard
    // output. The prefix stands before curl so that the whole command can run in another host's
    // namespace.
    const std::string code =
        pu_testing::run_command(prefix + "curl -s --max-time 30 -D " + shell_quote(head) + " -o " +
                                shell_quote(body) + " -w '%{http_code}' " + arguments);
    answer a;
    a.status = atoi(code.c_str());
    a.head = pu_testing::read_file(head);
    a.body = pu_testing::read_file(body);
    return a;
}

// DIDL-Lite fragments travel as text inside a SOAP argument, so their markup must be escaped once:
// "<dc:title>" becomes "&lt;dc:title&gt;".
std::string xml_escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

std::string xml_unescape(std::string text) {
    // "&amp;" comes last so that exactly one level of escaping is removed: "&amp;lt;" becomes
    // "&lt;". With "&amp;" first it would go on to become "<", and a title holding markup would
    // look like an element.
    const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto &[from, to] : entities) {
        // The search goes on one character after the replacement, so "&amp;amp;" becomes "&amp;"
        // and the new ampersand is not read again.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            text.replace(at, strlen(from), to);
        }
    }
    return text;
}

// The value of the first attribute of that name in the text ("" when there is none).
std::string attribute(const std::string &text, const std::string &name) {
    // The space before the name and the equals sign after it keep a name from matching as part of
    // a longer one. As the first match in the text wins, callers that want a certain element pass
    // the text starting at that element.
    const std::string key = " " + name + "=\"";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return text.substr(start, text.find('"', start) - start);
}

// Who sends a request: the box itself (loopback, optionally with "x-access-mode: admin") or
// another host (curl run in its namespace, to the server's address on the link).
struct sender {
    std::string prefix;   // "" on the box, "ip netns exec <host> " for another host
    std::string control;  // the control URL as that sender reaches it
    std::string headers;  // extra curl options
};

// The envelope goes through one file that each call overwrites, so requests have to be made one
// after another. Without a sender the request comes from the box over loopback and without the
// admin header.
answer soap(const pu_testing::scratch_dir &dir, const std::string &action,
            const std::string &arguments, const sender &from = {"", kControl, ""}) {
    const std::string body = mediaserverd_test::envelope(kCdsType, action, arguments);
    const std::string file = dir.file("envelope.xml");
    pu_testing::write_file(file, body);
    return curl(dir,
                "-X POST -H 'Content-Type: text/xml; charset=\"utf-8\"' -H 'SOAPACTION: \"" +
                    std::string(kCdsType) + "#" + action + "\"' " + from.headers +
                    " --data-binary @" + shell_quote(file) + " " + from.control,
                from.prefix);
}

// The unescaped DIDL-Lite Result of a Browse.
std::string browse(const pu_testing::scratch_dir &dir, const std::string &id, const char *flag) {
    // A RequestedCount of 0 asks for all children. The status is not looked at: a failed Browse
    // returns its fault text, in which the callers do not find the object they search for.
    const answer a = soap(dir, "Browse",
                          "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag +
                              "</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>"
                              "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>");
    return xml_unescape(a.body);
}

// The id and the import URI may be used only when error is empty.
struct created {
    std::string error;  // "" on success
    std::string id;
    std::string import_uri;
};

created create_object(const pu_testing::scratch_dir &dir, const std::string &parent,
                      const std::string &title, const sender &from = {"", kControl, ""}) {
    // The empty item id leaves the choice of id to the server. The res element has a protocolInfo
    // but no URL, and the server answers with an importUri attribute that names where to POST the
    // content.
    const std::string elements =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"\" parentID=\"" +
        parent + "\" restricted=\"0\"><dc:title>" + title +
        "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class><res "
        "protocolInfo=\"" +
        kMp3 + "\"/></item></DIDL-Lite>";
    const answer a = soap(dir, "CreateObject",
                          "<ContainerID>" + parent + "</ContainerID><Elements>" +
                              xml_escape(elements) + "</Elements>",
                          from);
    created c;
    const std::string body = xml_unescape(a.body);
    // 10 is the length of "<ObjectID>", and the next line cuts at the following "<":
    // "<ObjectID>ab</ObjectID>" gives "ab".
    c.id = body.substr(body.find("<ObjectID>") + 10);
    c.id = c.id.substr(0, c.id.find('<'));
    c.import_uri = attribute(body, "importUri");
    // A 200 answer without an importUri counts as a failure too, since the caller would have
    // nowhere to send the file.
    if (a.status != 200 || c.import_uri.empty()) c.error = "CreateObject: " + a.body;
    return c;
}

// Starts the server on the configuration copy, shares the folder through its synchroniser and
// lets the component take MP3 uploads; the shared folder's container id into *share_id.
std::string start_with_share(digital_media_server *server, const conf_copy &conf,
                             const pu_testing::scratch_dir &dir, const std::string &share,
                             std::string *share_id) {
    // The working directory belongs to the whole process, which is one reason why this function is
    // called inside a child. It returns "" on success, otherwise text that tells which step
    // failed.
    if (!conf.share_nothing() || chdir(conf.path().c_str()) != 0) return "chdir";
    dms_install_stack_parts();
    if (!digital_media_server_create(server, conf.path().c_str())) return "create";
    if (!digital_media_server_start(server)) return "start";
    if (!dms_service_is_registered(server, PMSD_MT_HTTP_SERVICE_ID)) return "no media transport";
    fs_sync *sync = server->sync;
    // Stays null when the synchroniser is missing or when sharing worked and only the crawl
    // request failed. The message below then ends after "share: ".
    const char *code = nullptr;
    if (sync == nullptr ||
        !sync->ops.share_folder(sync, share.c_str(), false, FS_SYNC_MEDIA_CLASS_ALL, &code) ||
        !sync->ops.sync_directory(sync, share.c_str())) {
        return std::string("share: ") + (code != nullptr ? code : "");
    }
    // The container appears some time after the crawl was requested, so the folder list is asked
    // for every 100 ms until it shows one or the tries run out. The first container under
    // FS-Folder is taken as the share, so nothing else may be shared at this point.
    for (int i = 0; i < mediaserverd_test::wait_tries() && share_id->empty(); ++i) {
        const std::string children = browse(dir, "FS-Folder", "BrowseDirectChildren");
        const size_t at = children.find("<container id=\"");
        // The text is cut at the container first, because attribute() would otherwise return the
        // first id anywhere in the answer.
        if (at != std::string::npos) *share_id = attribute(children.substr(at), "id");
        if (share_id->empty()) usleep(100000);
    }
    if (share_id->empty()) return "the shared folder's container never came";
    if (server->component_fs == nullptr ||
        !pmsd_cds_component_fs_set_upload_profiles(server->component_fs, "MP3")) {
        return "upload profiles";
    }
    return "";
}

// An MP3 of about 1 MB, past the stack's 500000-byte body buffer.
std::string make_mp3(const pu_testing::scratch_dir &dir) {
    // 64 seconds at 128 kbit/s are 64 * 16000 = 1,024,000 bytes. That is over the 500,000 bytes of
    // the body buffer and also over the 262,144 bytes of the small file system, so a shorter tone
    // could make either test lose its point.
    const std::string path = dir.file("long.mp3");
    int status = -1;
    pu_testing::run_command(
        "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=64 -ac 1 "
        "-ar 44100 -b:a 128k -bitexact -y " +
            shell_quote(path) + " 2>&1",
        &status);
    // The exit status decides, so an ffmpeg that is missing or fails gives "" and the tests stop
    // at their assertion.
    return status == 0 ? path : "";
}

// The example configuration made upload-capable.
bool make_upload_capable(const conf_copy &conf) {
    // The text searched for is put back at the end of the replacement, so the new element lands
    // directly before the first one that was there.
    return conf.edit("dms/description.xml", "<dlna:X_DLNADOC>",
                     "<dlna:X_DLNACAP>audio-upload,av-upload,image-upload</dlna:X_DLNACAP>"
                     "<dlna:X_DLNADOC>");
}

off_t size_of(const std::string &path) {
    struct stat st {};
    // -1 stands for a file that cannot be examined, so a size check such as the one against 500000
    // fails on it.
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(DmsUploads, CreateObjectThenSizedAndChunkedPostsThenRangedPlayback) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    ASSERT_TRUE(make_upload_capable(conf));
    pu_testing::scratch_dir dir;
    const std::string mp3 = make_mp3(dir);
    ASSERT_FALSE(mp3.empty()) << "ffmpeg cannot make the MP3";
    const off_t mp3_size = size_of(mp3);
    ASSERT_GT(mp3_size, 500000);
    // The slash at the end matters: file names are appended to this string directly, as in share +
    // "tone.mp3".
    const std::string share = dir.file("share") + "/";
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    // Empty when the Python bindings are missing. The uploads are still tested then, and only the
    // playback part is skipped.
    const std::string python = pu_testing::gi_python("GUPnP 1.6 GUPnPAV 1.0");
    std::string gupnp;  // the control point's JSON line

    // The child reports through the returned string: "" is success, other text is the first
    // problem. Variables it changes are its own copies, so nothing else it sets reaches the
    // assertions below.
    const std::string result = ns.in_child(
        [&]() -> std::string {
            digital_media_server server;
            std::string share_id;
            // From here on a step runs only while error is empty. The first failure is thus the
            // one reported, and control still reaches the stop and free at the end.
            std::string error = start_with_share(&server, conf, dir, share, &share_id);
            struct expected {
                const char *title;
                const char *framing;  // curl options
                const char *stored;   // file name in the share
            };
            // With no extra option curl sends a Content-Length, and with the header it sends
            // chunks without a total size. The second title has a space, so the stored name and
            // the shell quoting are tried with one as well.
            const expected uploads[] = {
                {"tone", "", "tone.mp3"},
                {"tone chunked", "-H 'Transfer-Encoding: chunked'", "tone chunked.mp3"},
            };
            std::string first_id, first_uri, first_res;
            for (const expected &u : uploads) {
                if (!error.empty()) break;
                const created c = create_object(dir, share_id, u.title);
                if (!c.error.empty()) {
                    error = c.error;
                    break;
                }
                // Checked before the POST, because a URL elsewhere would take the upload past the
                // HttpMediaTransport service that this test is about.
                if (c.import_uri.find("/MediaTransport/") == std::string::npos) {
                    error = "importUri outside the media transport: " + c.import_uri;
                    break;
                }
                const answer posted =
                    curl(dir, "-X POST -H 'Content-Type: audio/mpeg' " + std::string(u.framing) +
                                  " --data-binary @" + shell_quote(mp3) + " " +
                                  shell_quote(c.import_uri));
                const std::string stored = share + u.stored;
                struct stat st {};
                // 201 is the answer for a newly created resource. The file is then compared by
                // size and by content, so a cut or padded body is noticed with either framing.
                if (posted.status != 201) {
                    error = std::string(u.title) + ": POST answered " +
                            std::to_string(posted.status) + "\n" + posted.head;
                } else if (stat(stored.c_str(), &st) != 0 || st.st_size != mp3_size ||
                           pu_testing::read_file(stored) != pu_testing::read_file(mp3)) {
                    error = std::string(u.title) + ": not stored whole as " + stored;
                } else if ((st.st_mode & 07777) != 0644) {
                    // The mask leaves the permission bits without the file type. The message shows
                    // them in decimal: the expected 0644 would read 420, and a private 0600 reads
                    // 384.
                    error = std::string(u.title) + ": stored with mode " +
                            std::to_string(st.st_mode & 07777);
                }
                // Read again after the POST, so this is the item as registered with its content:
                // the MP3 profile, a resource URL that contains its own id, and the title from
                // CreateObject.
                const std::string item = browse(dir, c.id, "BrowseMetadata");
                if (error.empty() &&
                    (attribute(item, "protocolInfo").find("audio/mpeg:DLNA.ORG_PN=MP3") ==
                         std::string::npos ||
                     item.find("/MediaTransport/" + c.id) == std::string::npos ||
                     item.find(">" + std::string(u.title) + "</dc:title>") == std::string::npos)) {
                    error = std::string(u.title) + ": the registered item is wrong: " + item;
                }
                // Only the first upload is kept, since the refused POSTs and the playback below
                // all work on tone.mp3.
                if (first_id.empty()) {
                    first_id = c.id;
                    first_uri = c.import_uri;
                    const size_t res = item.find("<res protocolInfo=\"http-get:");
                    // If no such res element exists, res is npos, and a search from there finds
                    // nothing either. Otherwise the URL is the text between this ">" and the next
                    // "</res>", hence the start at text + 1 and the length reduced by one.
                    const size_t text = item.find('>', res);
                    if (res != std::string::npos && text != std::string::npos) {
                        first_res = item.substr(text + 1, item.find("</res>", text) - text - 1);
                    }
                }
            }
            // A POST over the stored file is refused and leaves file and item: its importUri
            // no longer names an upload target, and the component refuses its resource URL
            // (the item is no target waiting for its POST).
            struct refusal {
                std::string url;
                int status;
            };
            const refusal refusals[] = {{first_uri, 404}, {first_res, 500}};
            const std::string other = dir.file("other.bin");
            // These 1000 bytes differ from the MP3 in both length and content, so even a partial
            // overwrite would show in the comparison.
            pu_testing::write_file(other, std::string(1000, 'x'));
            for (const refusal &r : refusals) {
                if (!error.empty()) break;
                // An empty URL also ends as an error, because curl then reports none of the
                // expected statuses.
                const answer again =
                    curl(dir, "-X POST -H 'Content-Type: audio/mpeg' --data-binary @" +
                                  shell_quote(other) + " " + shell_quote(r.url));
                if (again.status != r.status) {
                    error = "POST over the stored file at " + r.url + " answered " +
                            std::to_string(again.status);
                } else if (pu_testing::read_file(share + "tone.mp3") !=
                           pu_testing::read_file(mp3)) {
                    error = "the stored file was changed";
                } else if (browse(dir, first_id, "BrowseMetadata").find("<item id=\"" + first_id) ==
                           std::string::npos) {
                    error = "the stored item is gone";
                }
            }
            if (error.empty() && !python.empty()) {
                // Both ends of the range count, so 100 to 1099 are 1099 - 100 + 1 = 1000 bytes,
                // the body_length expected further down. The timeout ends a control point that
                // hangs, so that the server can still be stopped.
                gupnp =
                    pu_testing::run_command("timeout 60 " + python + " " +
                                            mediaserverd_test::source("dms_gupnp_ranged_get.py") +
                                            " lo 30 " + shell_quote(first_id) + " 100 1099 " +
                                            shell_quote(share + "tone.mp3") + " 2>&1");
                // The parent cannot see the child's gupnp variable, so the output is passed on
                // through a file in the scratch folder, which both processes can reach.
                pu_testing::write_file(dir.file("gupnp.json"), gupnp);
            }
            digital_media_server_stop(&server);
            digital_media_server_free(&server);
            return error;
        },
        120000 * pu_testing::emulation_slowdown());
    ASSERT_EQ(result, "");

    // Comes after the assertion on result, so a failed upload is reported as a failure even where
    // the playback part has to be skipped.
    if (python.empty()) GTEST_SKIP() << "GUPnP and GUPnP-AV for Python are missing";
    gupnp = pu_testing::read_file(dir.file("gupnp.json"));
    const std::string size = std::to_string(mp3_size);
    // The fields are compared as text and not as parsed JSON, so the script must keep writing one
    // space after each colon.
    for (const std::string &field :
         {std::string("\"status\": 206"), "\"content_range\": \"bytes 100-1099/" + size + "\"",
          std::string("\"content_type\": \"audio/mpeg\""),
          std::string("\"transfer_mode\": \"Streaming\""), std::string("\"same_profile\": true"),
          std::string("\"same_operation\": true"), std::string("\"same_flags\": true"),
          std::string("\"same_mime\": true"), std::string("\"body_length\": 1000"),
          std::string("\"body_matches\": true")}) {
        EXPECT_NE(gupnp.find(field), std::string::npos) << field << "\n" << gupnp;
    }
}

TEST(DmsUploads, SmallFileSystemAnswers507ForBothFramings) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    ASSERT_TRUE(make_upload_capable(conf));
    pu_testing::scratch_dir dir;
    const std::string mp3 = make_mp3(dir);
    ASSERT_FALSE(mp3.empty()) << "ffmpeg cannot make the MP3";
    const std::string share = dir.file("small") + "/";
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);

    // The child first takes a mount namespace of its own and makes every mount in it private, and
    // only then mounts the tmpfs. In the other order, or with shared mounts, the small file system
    // could also appear outside the child.
    const std::string result = ns.in_child(
        [&]() -> std::string {
            // A file system of 256 KiB, seen by this child alone.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", share.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
                // The child cannot skip the test itself, so the prefix tells the parent that this
                // machine does not permit the setup.
                return "SKIP: no mount namespace with a tmpfs here";
            }
            digital_media_server server;
            std::string share_id;
            std::string error = start_with_share(&server, conf, dir, share, &share_id);
            // The 1,024,000 bytes cannot fit into 262,144 with either framing. A Content-Length
            // announces that before the body arrives, while a chunked body has no announced size,
            // so the two can run out of space at different points.
            for (const char *framing : {"", "-H 'Transfer-Encoding: chunked'"}) {
                if (!error.empty()) break;
                const created c = create_object(dir, share_id, "big");
                if (!c.error.empty()) {
                    error = c.error;
                    break;
                }
                const answer posted =
                    curl(dir, "-X POST -H 'Content-Type: audio/mpeg' " + std::string(framing) +
                                  " --data-binary @" + shell_quote(mp3) + " " +
                                  shell_quote(c.import_uri));
                if (posted.status != 507) {
                    error = std::string("framing '") + framing + "' answered " +
                            std::to_string(posted.status);
                }
            }
            // Nothing of the refused uploads is left in the folder.
            if (error.empty()) {
                // Run inside the child, as only it sees the tmpfs. The folder itself is left out
                // by -mindepth 1, and find rounds sizes up to whole KiB, so "+1k" lists files of
                // more than 1024 bytes.
                const std::string left = pu_testing::run_command("find " + shell_quote(share) +
                                                                 " -mindepth 1 -size +1k");
                if (!left.empty()) error = "left in the folder: " + left;
            }
            digital_media_server_stop(&server);
            digital_media_server_free(&server);
            return error;
        },
        120000 * pu_testing::emulation_slowdown());
    // "SKIP: " has 6 characters, so what follows it is the reason shown.
    if (result.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << result.substr(6);
    EXPECT_EQ(result, "");
}

// The UPnP error code of a failed action, "200" for success, else the HTTP status.
std::string outcome(const answer &a) {
    if (a.status == 200) return "200";
    // A refused UPnP action carries its own code in the fault body, which says more than the HTTP
    // status. 11 is the length of "<errorCode>": a body with "<errorCode>711</errorCode>" gives
    // "711", and a 404 without one gives "HTTP 404".
    const size_t at = a.body.find("<errorCode>");
    if (at == std::string::npos) return "HTTP " + std::to_string(a.status);
    return a.body.substr(at + 11, a.body.find('<', at + 11) - at - 11);
}

std::string child_id(const std::string &children, const std::string &tag,
                     const std::string &title) {
    // Each object is cut out from its opening to its closing tag, so that the title and the id
    // come from the same object.
    for (size_t at = children.find("<" + tag + " id=\""); at != std::string::npos;
         at = children.find("<" + tag + " id=\"", at + 1)) {
        const size_t end = children.find("</" + tag + ">", at);
        const std::string object = children.substr(at, end - at);
        // The ">" before the title makes the whole title count: "song" does not match an object
        // called "my song".
        if (object.find(">" + title + "</dc:title>") != std::string::npos) {
            return attribute(object, "id");
        }
    }
    return "";
}

std::string update_title(const pu_testing::scratch_dir &dir, const std::string &id,
                         const std::string &from_title, const std::string &to_title,
                         const sender &from) {
    // UpdateObject takes the present value along with the new one, so from_title has to be the
    // title the object has at that moment. Both are sent as escaped fragments, and the result is
    // "200" or the error code.
    return outcome(soap(dir, "UpdateObject",
                        "<ObjectID>" + id + "</ObjectID><CurrentTagValue>" +
                            xml_escape("<dc:title>" + from_title + "</dc:title>") +
                            "</CurrentTagValue><NewTagValue>" +
                            xml_escape("<dc:title>" + to_title + "</dc:title>") + "</NewTagValue>",
                        from));
}

std::string destroy(const pu_testing::scratch_dir &dir, const std::string &id, const sender &from) {
    return outcome(soap(dir, "DestroyObject", "<ObjectID>" + id + "</ObjectID>", from));
}

// With uploads on, another host on the LAN changes only what clients created: the crawled
// files and folders of a share answer 711 and stay on disk, an uploaded file is edited and
// deleted, and the box itself (with "x-access-mode: admin") may change and delete the rest.
TEST(DmsUploads, OtherHostsChangeOnlyWhatClientsCreated) {
    PU_REQUIRE_NETNS();
    PU_REQUIRE_MULTICAST_IF();
    // Namespace a runs the server and b plays the other host, with a link between them.
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    ASSERT_TRUE(make_upload_capable(conf));
    pu_testing::scratch_dir dir;
    const std::string mp3 = make_mp3(dir);
    ASSERT_FALSE(mp3.empty()) << "ffmpeg cannot make the MP3";
    const std::string share = dir.file("share") + "/";
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((share + "sub").c_str(), 0755), 0);
    // The file inside sub gives a wrongly accepted DestroyObject on the folder something to
    // delete, which the disk check would then notice.
    const std::string song = share + "song.mp3", inner = share + "sub/inner.mp3";
    // Both files are written before the server starts, so their objects come from the crawl and
    // not from a client.
    ASSERT_TRUE(pu_testing::write_file(song, pu_testing::read_file(mp3)));
    ASSERT_TRUE(pu_testing::write_file(inner, pu_testing::read_file(mp3)));
    // Loopback in b does not lead to the server, so this sender uses the address that a has on the
    // link.
    const sender other = {"ip netns exec " + net.b.name() + " ",
                          "http://" + net.link.ip4_a + ":50002/dms/content_directory/control", ""};
    const sender box = {"", kControl, "-H 'x-access-mode: admin'"};

    const std::string result = net.a.in_child(
        [&]() -> std::string {
            digital_media_server server;
            std::string share_id;
            std::string error = start_with_share(&server, conf, dir, share, &share_id);
            std::string song_id, sub_id, children;
            // start_with_share() waits only for the share's own container. The song and the
            // subfolder can be listed later, so the loop goes on until both have an id.
            for (int i = 0; error.empty() && i < mediaserverd_test::wait_tries() &&
                            (song_id.empty() || sub_id.empty());
                 ++i) {
                children = browse(dir, share_id, "BrowseDirectChildren");
                song_id = child_id(children, "item", "song");
                sub_id = child_id(children, "container", "sub");
                if (song_id.empty() || sub_id.empty()) usleep(100000);
            }
            if (error.empty() && (song_id.empty() || sub_id.empty())) {
                error = "the crawl never listed song and sub: " + children;
            }
            // The request is an argument of the call, so it is sent even when an earlier step has
            // already failed. Only the first mismatch is kept, and any later ones that follow from
            // it are not reported.
            auto check = [&](const std::string &what, const std::string &got,
                             const std::string &want) {
                if (error.empty() && got != want) error = what + ": " + got + ", not " + want;
            };
            // What a crawl made offers other hosts neither destroying nor editing.
            if (error.empty()) {
                // browse() asks as the box, but here the answer given to the other host matters,
                // so the request is written out with that sender.
                const std::string seen =
                    xml_unescape(soap(dir, "Browse",
                                      "<ObjectID>" + share_id +
                                          "</ObjectID><BrowseFlag>BrowseDirectChildren"
                                          "</BrowseFlag><Filter>*</Filter><StartingIndex>0"
                                          "</StartingIndex><RequestedCount>0</RequestedCount>"
                                          "<SortCriteria></SortCriteria>",
                                      other)
                                     .body);
                const size_t item = seen.find("<item id=\"" + song_id + "\"");
                const size_t folder = seen.find("<container id=\"" + sub_id + "\"");
                // "missing" tells an object that was not listed from one that is listed without
                // the attribute, for which attribute() returns "".
                check("the crawled item's dlnaManaged",
                      item == std::string::npos ? "missing"
                                                : attribute(seen.substr(item), "dlna:dlnaManaged"),
                      "00000000");
                check("the crawled folder's dlnaManaged",
                      folder == std::string::npos
                          ? "missing"
                          : attribute(seen.substr(folder), "dlna:dlnaManaged"),
                      "0000000b");
            }
            check("UpdateObject of a crawled item from another host",
                  update_title(dir, song_id, "song", "renamed", other), "711");
            check("DestroyObject of a crawled item from another host", destroy(dir, song_id, other),
                  "711");
            check("DestroyObject of a crawled folder from another host",
                  destroy(dir, sub_id, other), "711");
            check("DestroyObject of the share's folder from another host",
                  destroy(dir, share_id, other), "711");
            // The admin header does not open everything: the share's own folder is refused to the
            // box as well, with a different code than other hosts get.
            check("DestroyObject of the share's folder from the box", destroy(dir, share_id, box),
                  "713");
            // These checks come before the box deletes anything, so both files must still be
            // there. Finding inner also shows that its folder was kept.
            if (error.empty() &&
                (!pu_testing::file_exists(song) || !pu_testing::file_exists(inner))) {
                error = "a refused destroy changed the disk";
            }
            if (error.empty() && browse(dir, song_id, "BrowseMetadata").find(">song</dc:title>") ==
                                     std::string::npos) {
                error = "a refused update changed the title";
            }
            // What the other host uploaded is its own.
            created up;
            // Nothing is created after an earlier failure, as the upload relies on a valid
            // share_id.
            if (error.empty()) {
                up = create_object(dir, share_id, "up", other);
                if (!up.error.empty()) error = up.error;
            }
            if (error.empty()) {
                // The POST runs in the other host's namespace too, so the importUri it was given
                // has to be reachable from there.
                const answer posted = curl(dir,
                                           "-X POST -H 'Content-Type: audio/mpeg' --data-binary @" +
                                               shell_quote(mp3) + " " + shell_quote(up.import_uri),
                                           other.prefix);
                if (posted.status != 201) {
                    error = "the upload answered " + std::to_string(posted.status);
                }
            }
            check("UpdateObject of the upload from another host",
                  update_title(dir, up.id, "up", "mine", other), "200");
            check("DestroyObject of the upload from another host", destroy(dir, up.id, other),
                  "200");
            // The stored name comes from the title used at creation, as "tone" gave tone.mp3 in
            // the first test, so up.mp3 is the file to look for although the title is now "mine".
            if (error.empty() && pu_testing::file_exists(share + "up.mp3")) {
                error = "the destroyed upload is still on disk";
            }
            // The box itself changes the crawled objects.
            check("UpdateObject of a crawled item from the box",
                  update_title(dir, song_id, "song", "renamed", box), "200");
            check("DestroyObject of a crawled item from the box", destroy(dir, song_id, box),
                  "200");
            check("DestroyObject of a crawled folder from the box", destroy(dir, sub_id, box),
                  "200");
            // The box's changes come last because they remove the objects that the refusals above
            // needed. The folder's deletion has to take the file inside it along.
            if (error.empty() &&
                (pu_testing::file_exists(song) || pu_testing::file_exists(inner))) {
                error = "the box's destroys left the files";
            }
            digital_media_server_stop(&server);
            digital_media_server_free(&server);
            return error;
        },
        120000 * pu_testing::emulation_slowdown());
    EXPECT_EQ(result, "");
    // Everything the server wrote under var/ (databases, their journals, lists, settings) is
    // its owner's alone, while the upload above kept the mode a shared file has. The templates
    // (*.bak) come with the installation.
    const std::string wider =
        pu_testing::run_command("find " + shell_quote(conf.file("var")) +
                                " -type f ! -name .gitignore ! -name '*.bak' ! -perm 0600 "
                                "-printf '%m %p\\n'");
    EXPECT_EQ(wider, "");
    // An empty or absent var folder would satisfy the check above without proving anything, so at
    // least one file must be there.
    EXPECT_NE(pu_testing::run_command("find " + shell_quote(conf.file("var")) + " -type f"), "");
}

}  // namespace
