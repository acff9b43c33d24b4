// The tag and chapter services of the daemon end to end, in a network namespace: the vendor
// actions through SOAP and the chapter list services with curl refuse what they cannot serve
// with their codes (a shared music file stands for an object that is no protected video).
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_process;
using pu_testing::shell_quote;

std::string escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '"') {
            out += "&quot;";
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescape(std::string s) {
    const std::pair<const char *, const char *> kMap[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto &m : kMap) {
        for (size_t at = s.find(m.first); at != std::string::npos; at = s.find(m.first, at + 1)) {
            s.replace(at, strlen(m.first), m.second);
        }
    }
    return s;
}

// The value of the first attribute name="..." after from, or "".
std::string attribute(const std::string &text, const std::string &name, size_t from = 0) {
    const size_t at = text.find(name + "=\"", from);
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 2;
    return text.substr(start, text.find('"', start) - start);
}

class ChapterDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        ASSERT_TRUE(ns.ok()) << ns.error();
        ASSERT_TRUE(conf.ok());
        share = media.file("rec") + "/";
        int status = -1;
        pu_testing::run_command("mkdir -p " + shell_quote(share), &status);
        ASSERT_EQ(status, 0);
        pu_testing::run_command(
            "cp " + shell_quote(conf.file("media/tone_440hz.mp3")) + " " + shell_quote(share),
            &status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(pu_testing::write_file(conf.file("var/shares.list"), share + "\n"));
        daemon = std::make_unique<netns_process>(ns, command(conf));
        ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", daemon.get())) << daemon->output();
        for (int i = 0; i < wait_tries() && folder.empty(); ++i) {
            const std::string body = unescape(browse_children(ns, "127.0.0.1", "FS-Folder").body);
            folder = attribute(body, "<container id");
            if (folder.empty()) folder = attribute(body, "container id");
            if (folder.empty()) usleep(100 * 1000);
        }
        ASSERT_FALSE(folder.empty()) << daemon->output();
    }

    // The id of the first item of the shared folder (bounded wait), or "".
    std::string first_item() {
        for (int i = 0; i < wait_tries(); ++i) {
            const std::string body = unescape(browse_children(ns, "127.0.0.1", folder).body);
            const std::string id = attribute(body, "<item id");
            if (!id.empty()) return id;
            usleep(100 * 1000);
        }
        return "";
    }

    netns ns;
    conf_copy conf;
    pu_testing::scratch_dir media;
    std::string share, folder;
    std::unique_ptr<netns_process> daemon;
};

TEST_F(ChapterDaemon, TagAndToshibaActionsRefuseWhatTheyCannotServe) {
    const std::string audio = first_item();
    ASSERT_FALSE(audio.empty()) << daemon->output();
    struct row {
        const char *name;
        std::string action, arguments, extra;
        int status;
        std::string code;
    };
    const std::string any = "<TagIDs>*</TagIDs><Filter>*</Filter><Type>*</Type>";
    const row rows[] = {
        {"audio item", "X_TShrGetTags", "<ObjectID>" + audio + "</ObjectID>" + any, "", 500, "851"},
        {"audio item create", "X_TShrCreateTags",
         "<ObjectID>" + audio + "</ObjectID><TagList>x</TagList>", "", 500, "851"},
        {"no object", "X_TShrGetTags", "<ObjectID>nope</ObjectID>" + any, "", 500, "701"},
        {"no object remove", "X_TShrRemoveTags", "<ObjectID>nope</ObjectID><TagIDs>a</TagIDs>", "",
         500, "701"},
        {"unpaired before the object", "X_TShrSetTags",
         "<ObjectID>nope</ObjectID><TagIDs>a,b</TagIDs><newTags></newTags>", "", 500, "402"},
        {"missing argument", "X_TShrRemoveTags", "<ObjectID>" + audio + "</ObjectID>", "", 500,
         "402"},
        {"toshiba on audio", "X_Toshiba_GetChapterList", "<ObjectID>" + audio + "</ObjectID>", "",
         500, "501"},
        {"toshiba no object", "X_Toshiba_GetChapterList", "<ObjectID>nope</ObjectID>", "", 500,
         "701"},
        {"If-Match", "X_TShrGetTags", "<ObjectID>" + audio + "</ObjectID>" + any,
         "-H 'If-Match: x'", 412, ""},
        {"Range", "X_TShrGetTags", "<ObjectID>" + audio + "</ObjectID>" + any,
         "-H 'Range: bytes=0-1'", 406, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const answer a = soap(ns, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, r.action,
                              r.arguments, "", r.extra);
        EXPECT_EQ(a.status, r.status) << a.body;
        EXPECT_EQ(error_code(a), r.code) << a.body;
    }
}

TEST_F(ChapterDaemon, ChapterListServicesAnswerHttpAlone) {
    const std::string audio = first_item();
    ASSERT_FALSE(audio.empty());
    const std::string cps = url("127.0.0.1", kServerPort, "/dms/cps/" + audio);
    struct row {
        const char *name;
        std::string url, extra;
        int status;
    };
    const row rows[] = {
        {"HTTP/1.0", cps, "-0", 505},
        {"Range", cps, "-H 'Range: bytes=0-1'", 406},
        {"POST", url("127.0.0.1", kServerPort, "/dms/css/" + audio + ".xml"), "-X POST -d a=b",
         501},
        {"unknown id", url("127.0.0.1", kServerPort, "/dms/cps/nope"), "", 400},
        {"unknown id sharp", url("127.0.0.1", kServerPort, "/dms/css/nope.xml"), "", 400},
        {"trailing slash", url("127.0.0.1", kServerPort, "/dms/css/"), "", 404},
        {"bad escape", url("127.0.0.1", kServerPort, "/dms/cps/a%2"), "", 404},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(request(ns, r.url, r.extra).status, r.status);
    }
}

// A protected recording in the daemon: the share is the upload folder, CreateObject makes a
// DTCP item in it and the stand-in DTCP source posts an ffmpeg-made stream to its importUri,
// so the container, its res and its populated properties are the ones the box makes itself.
class ChapterRecording : public ::testing::Test {
protected:
    static constexpr const char *kInfo =
        "*:*:application/x-dtcp1;CONTENTFORMAT=&quot;video/vnd.dlna.mpeg-tts&quot;:*";

    void SetUp() override {
        PU_REQUIRE_NETNS();
        ASSERT_TRUE(ns.ok()) << ns.error();
        ASSERT_TRUE(conf.ok());
        share = media.file("rec") + "/";
        stream = media.file("upload.ts");
        int status = -1;
        pu_testing::run_command("mkdir -p " + shell_quote(share) +
                                    " && timeout 60 ffmpeg -nostdin -hide_banner -loglevel error "
                                    "-y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v "
                                    "mpeg2video -f mpegts " +
                                    shell_quote(stream),
                                &status);
        ASSERT_EQ(status, 0) << "ffmpeg could not make the stream";
        ASSERT_TRUE(pu_testing::write_file(conf.file("var/shares.list"), share + "\n"));
        ASSERT_TRUE(pu_testing::write_file(conf.file("var/upload_dir.conf"), share));
        ASSERT_TRUE(conf.edit("dms/description.xml", "<dlna:X_DLNADOC>",
                              "<dlna:X_DLNACAP>av-upload</dlna:X_DLNACAP><dlna:X_DLNADOC>"));
        daemon = std::make_unique<netns_process>(ns, command(conf));
        ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", daemon.get())) << daemon->output();
        for (int i = 0; i < wait_tries() && folder.empty(); ++i) {
            folder = attribute(unescape(browse_children(ns, "127.0.0.1", "FS-Folder").body),
                               "<container id");
            if (folder.empty()) usleep(100 * 1000);
        }
        ASSERT_FALSE(folder.empty()) << daemon->output();
        id = upload("recording");
        ASSERT_FALSE(id.empty()) << daemon->output();
    }

    // A new protected recording titled title in the share; its object id, or "".
    std::string upload(const std::string &title) {
        const std::string elements =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"\" parentID=\"" +
            folder + "\" restricted=\"0\"><dc:title>" + title +
            "</dc:title><upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\"" +
            kInfo + "\"/></item></DIDL-Lite>";
        const answer created =
            cds("CreateObject", "<ContainerID>" + folder + "</ContainerID><Elements>" +
                                    escape(elements) + "</Elements>");
        const std::string result = unescape(created.body);
        const std::string object = attribute(result, "<item id");
        const std::string import_uri = attribute(result, "importUri");
        EXPECT_EQ(created.status, 200) << created.body;
        if (object.empty() || import_uri.empty()) return "";
        const std::string report = ns.run(
            "timeout 90 /usr/bin/python3 " + shell_quote(source("../../testing/dtcp_sender.py")) +
            " --flags 0 " + shell_quote(stream) + " " + shell_quote(import_uri));
        EXPECT_NE(report.find("\"status\": 201"), std::string::npos) << report;
        return object;
    }

    answer cds(const std::string &action, const std::string &arguments,
               const std::string &extra = "") {
        return soap(ns, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, action, arguments, "",
                    extra);
    }

    std::string metadata(const std::string &object) {
        return unescape(cds("Browse", "<ObjectID>" + object +
                                          "</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"
                                          "<Filter>*</Filter><StartingIndex>0</StartingIndex>"
                                          "<RequestedCount>0</RequestedCount><SortCriteria>"
                                          "</SortCriteria>")
                            .body);
    }

    netns ns;
    conf_copy conf;
    pu_testing::scratch_dir media;
    std::string share, stream, folder, id;
    std::unique_ptr<netns_process> daemon;
};

// The tag document of a GetTags answer (Type and TagIDs "*"), or "" on a fault.
std::string tag_list(const std::string &body) {
    const size_t start = body.find("<TSHR");
    const size_t end = body.find("</TSHR>");
    if (start == std::string::npos || end == std::string::npos) return "";
    return body.substr(start, end + 7 - start);
}

std::string tshr(const std::string &object, const std::string &tags) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><TSHR "
           "xmlns=\"urn:schemas-harlok-com:tshr-1-0\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item id=\"" +
           object + "\"><tagList>" + tags + "</tagList></item></TSHR>";
}

std::string chapter(const std::string &id, const std::string &time,
                    const std::string &title = "t") {
    return "<tag type=\"Chapter\"" + (id.empty() ? "" : " id=\"" + id + "\"") + "><posTime>" +
           time + "</posTime><dc:title>" + title + "</dc:title></tag>";
}

// The ids of the stored tags in document order, comma-separated.
std::string ids_of(const std::string &doc) {
    std::string ids;
    for (size_t at = doc.find("<tag "); at != std::string::npos; at = doc.find("<tag ", at + 1)) {
        ids += (ids.empty() ? "" : ",") + attribute(doc, "id", at);
    }
    return ids;
}

TEST_F(ChapterRecording, TagsRoundTripOverSoap) {
    auto get = [&]() {
        return tag_list(unescape(cds("X_TShrGetTags", "<ObjectID>" + id +
                                                          "</ObjectID><TagIDs>*</TagIDs>"
                                                          "<Filter>*</Filter><Type>*</Type>")
                                     .body));
    };
    auto call = [&](const std::string &action, const std::string &arguments) {
        return cds(action, "<ObjectID>" + id + "</ObjectID>" + arguments);
    };
    // Nothing stored: the empty document for the object.
    const std::string empty = get();
    EXPECT_EQ(attribute(empty, "<item id"), id) << empty;
    EXPECT_EQ(ids_of(empty), "");

    // Stored sorted by posTime, a tag without id gets a bare UUID, the comment is dropped.
    const std::string list = tshr(id, chapter("c", "0:10:00") + "<!-- note -->" +
                                          chapter("", "0:00:05") + chapter("b", "0:05:00"));
    const answer created = call("X_TShrCreateTags", "<TagList>" + escape(list) + "</TagList>");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string stored = get();
    const std::string uuid = attribute(stored, "id", stored.find("<tag "));
    EXPECT_EQ(uuid.size(), 36u) << stored;
    EXPECT_EQ(uuid.find("uuid:"), std::string::npos);
    EXPECT_EQ(ids_of(stored), uuid + ",b,c") << stored;
    EXPECT_EQ(stored.find("note"), std::string::npos) << stored;

    // Set: c changes, d is added, b is removed (an empty new tag), all in one action.
    const answer set = call("X_TShrSetTags", "<TagIDs>c,d,b</TagIDs><newTags>" +
                                                 escape(chapter("c", "0:00:01", "moved") + "," +
                                                        chapter("d", "0:20:00") + ",") +
                                                 "</newTags>");
    ASSERT_EQ(set.status, 200) << set.body;
    const std::string changed = get();
    EXPECT_EQ(ids_of(changed), "c," + uuid + ",d") << changed;
    EXPECT_NE(changed.find("moved"), std::string::npos) << changed;

    // Refusals leave the document as it was.
    struct row {
        const char *name, *action;
        std::string arguments, code;
    };
    const row rows[] = {
        {"tag without type", "X_TShrCreateTags",
         "<TagList>" + escape(tshr(id, "<tag id=\"x\"><posTime>0:00:01</posTime></tag>")) +
             "</TagList>",
         "852"},
        {"not a document", "X_TShrCreateTags", "<TagList>" + escape("<TSHR") + "</TagList>", "852"},
        {"bookmark without posTime", "X_TShrCreateTags",
         "<TagList>" + escape(tshr(id, "<tag type=\"Bookmark\" id=\"x\"/>")) + "</TagList>", "501"},
        {"remove unknown", "X_TShrRemoveTags", "<TagIDs>zz</TagIDs>", "850"},
        {"unpaired", "X_TShrSetTags",
         "<TagIDs>c,d</TagIDs><newTags>" + escape(chapter("c", "0:00:02")) + "</newTags>", "402"},
        {"id differs", "X_TShrSetTags",
         "<TagIDs>c</TagIDs><newTags>" + escape(chapter("q", "0:00:02")) + "</newTags>", "501"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const answer a = call(r.action, r.arguments);
        EXPECT_EQ(a.status, 500) << a.body;
        EXPECT_EQ(error_code(a), r.code) << a.body;
        EXPECT_EQ(get(), changed);
    }

    // An id listed twice is removed once; the others stay.
    const answer removed = call("X_TShrRemoveTags", "<TagIDs>c,c,d</TagIDs>");
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(ids_of(get()), uuid);
}

}  // namespace
