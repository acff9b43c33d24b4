// The tag and chapter services of the daemon end to end, in a network namespace: the vendor
// actions through SOAP and the chapter list services with curl refuse what they cannot serve
// with their codes (a shared music file stands for an object that is no protected video).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "av/pav_didl_parser.h"
#include "server/tests/mediaserverd_test_daemon.h"
#include "transfer/chapter/chapter_getters.h"
#include "transfer/chapter/chapter_populators.h"
#include "util/pu_array.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_process;
using pu_testing::shell_quote;

// Makes an XML document into the text of a SOAP argument: <a b="c"> becomes &lt;a
// b=&quot;c&quot;&gt;. It works in one pass over the input, so the ampersands it adds aren't
// escaped again. Apostrophes stay as they are.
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

// Undoes one level of escaping, as needed for a document carried as text in a SOAP answer. What
// was escaped twice, such as an ampersand in a title, stays escaped once and the result is still
// XML.
std::string unescape(std::string s) {
    // &amp; has to come last. If it were replaced first, &amp;lt; would turn into &lt; and then
    // into <, losing two levels instead of one.
    const std::pair<const char *, const char *> kMap[] = {{"&lt;", "<"},    {"&gt;", ">"},
                                                          {"&quot;", "\""}, {"&apos;", "'"},
                                                          {"&#13;", "\r"},  {"&amp;", "&"}};
    for (const auto &m : kMap) {
        // The search goes on behind the character just put in, so &amp;amp; becomes &amp; and
        // isn't reduced a second time.
        for (size_t at = s.find(m.first); at != std::string::npos; at = s.find(m.first, at + 1)) {
            s.replace(at, strlen(m.first), m.second);
        }
    }
    return s;
}

// The value of the first attribute name="..." after from, or "".
std::string attribute(const std::string &text, const std::string &name, size_t from = 0) {
    // This is a plain text search, so name may include the start of the element: "<item id" finds
    // the id of an item only, provided id is its first attribute.
    const size_t at = text.find(name + "=\"", from);
    if (at == std::string::npos) return "";
    // The 2 steps over the equals sign and the opening quote.
    const size_t start = at + name.size() + 2;
    return text.substr(start, text.find('"', start) - start);
}

// Runs a daemon in a namespace of its own with one shared folder that holds a single music file.
// SetUp returns once Browse shows the folder. The item inside may take longer, so tests get it
// through first_item().
class ChapterDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        ASSERT_TRUE(ns.ok()) << ns.error();
        ASSERT_TRUE(conf.ok());
        // The trailing slash is part of the share's path and goes into shares.list with it. The
        // same string serves as the target directory of cp.
        share = media.file("rec") + "/";
        int status = -1;
        pu_testing::run_command("mkdir -p " + shell_quote(share), &status);
        ASSERT_EQ(status, 0);
        pu_testing::run_command(
            "cp " + shell_quote(conf.file("media/tone_440hz.mp3")) + " " + shell_quote(share),
            &status);
        ASSERT_EQ(status, 0);
        // The configuration copy has to be complete before the daemon is started on it below.
        ASSERT_TRUE(pu_testing::write_file(conf.file("var/shares.list"), share + "\n"));
        daemon = std::make_unique<netns_process>(ns, command(conf));
        ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", daemon.get())) << daemon->output();
        // An answered description doesn't mean the share is listed yet, so Browse is repeated
        // every 100 ms until a container shows up or the tries run out.
        for (int i = 0; i < wait_tries() && folder.empty(); ++i) {
            const std::string body = unescape(browse_children(ns, "127.0.0.1", "FS-Folder").body);
            folder = attribute(body, "<container id");
            // Takes any "container id" when the text with the opening bracket isn't found.
            if (folder.empty()) folder = attribute(body, "container id");
            if (folder.empty()) usleep(100 * 1000);
        }
        ASSERT_FALSE(folder.empty()) << daemon->output();
    }

    // The id of the first item of the shared folder (bounded wait), or "".
    std::string first_item() {
        // The folder can be listed before its file is, so an answer without an item only means
        // another try. The caller has to check for "" itself.
        for (int i = 0; i < wait_tries(); ++i) {
            const std::string body = unescape(browse_children(ns, "127.0.0.1", folder).body);
            const std::string id = attribute(body, "<item id");
            if (!id.empty()) return id;
            usleep(100 * 1000);
        }
        return "";
    }

    // The daemon uses the namespace, the configuration copy and the media directory. Members are
    // destroyed in reverse order, so daemon must stay last in order to end before them.
    netns ns;
    conf_copy conf;
    pu_testing::scratch_dir media;
    std::string share, folder;
    std::unique_ptr<netns_process> daemon;
};

TEST_F(ChapterDaemon, TagAndToshibaActionsRefuseWhatTheyCannotServe) {
    const std::string audio = first_item();
    ASSERT_FALSE(audio.empty()) << daemon->output();
    // The extra field holds further curl options. An empty code means the answer must carry no
    // UPnP error code, as with the refusals made for a request header.
    struct row {
        const char *name;
        std::string action, arguments, extra;
        int status;
        std::string code;
    };
    // The remaining arguments of X_TShrGetTags, chosen to match everything, so that a refusal can
    // only come from the object or the headers.
    const std::string any = "<TagIDs>*</TagIDs><Filter>*</Filter><Type>*</Type>";
    // The rows also fix the order of the checks. Two TagIDs with an empty newTags don't pair up
    // and give 402 even though the object "nope" doesn't exist, which alone would give 701. The
    // If-Match and Range rows are answered with bare HTTP codes for an action that would otherwise
    // fail with 851.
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
        // Both are EXPECT, so one wrong row doesn't hide the results of the rows after it.
        EXPECT_EQ(a.status, r.status) << a.body;
        EXPECT_EQ(error_code(a), r.code) << a.body;
    }
}

TEST_F(ChapterDaemon, ChapterListServicesAnswerHttpAlone) {
    const std::string audio = first_item();
    ASSERT_FALSE(audio.empty());
    // The id of an object that exists, so that the HTTP/1.0 and Range rows are refused for the
    // request and not for an unknown id.
    const std::string cps = url("127.0.0.1", kServerPort, "/dms/cps/" + audio);
    struct row {
        const char *name;
        std::string url, extra;
        int status;
    };
    // curl's -0 asks with HTTP/1.0. A well-formed path with an unknown id gives 400, while a path
    // that yields no id gives 404: the bare directory, or the escape "%2" that lacks its second
    // digit.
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
    // The quotes are already escaped because the value goes into an attribute. upload() then
    // escapes the whole DIDL-Lite once more for SOAP, so they travel as &amp;quot;.
    static constexpr const char *kInfo =
        "*:*:application/x-dtcp1;CONTENTFORMAT=&quot;video/vnd.dlna.mpeg-tts&quot;:*";

    // The order matters: the stream and all configuration first, then the daemon, then the wait
    // for the folder, and the upload last, since CreateObject needs the folder's id.
    void SetUp() override {
        PU_REQUIRE_NETNS();
        ASSERT_TRUE(net.ok()) << net.error();
        ASSERT_TRUE(conf.ok());
        share = media.file("rec") + "/";
        stream = media.file("upload.ts");
        int status = -1;
        // One second of a test picture as MPEG-2 in a transport stream is enough for the upload.
        // The timeout keeps a hanging ffmpeg from blocking the test.
        pu_testing::run_command("mkdir -p " + shell_quote(share) +
                                    " && timeout 60 ffmpeg -nostdin -hide_banner -loglevel error "
                                    "-y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 -c:v "
                                    "mpeg2video -f mpegts " +
                                    shell_quote(stream),
                                &status);
        ASSERT_EQ(status, 0) << "ffmpeg could not make the stream";
        ASSERT_TRUE(pu_testing::write_file(conf.file("var/shares.list"), share + "\n"));
        ASSERT_TRUE(pu_testing::write_file(conf.file("var/upload_dir.conf"), share));
        // Puts the upload capability in front of the X_DLNADOC element, so that the description
        // announces it.
        ASSERT_TRUE(conf.edit("dms/description.xml", "<dlna:X_DLNADOC>",
                              "<dlna:X_DLNACAP>av-upload</dlna:X_DLNACAP><dlna:X_DLNADOC>"));
        // The media server's list (populators) and the ContentDirectory's (entities).
        const std::string all = "pemra,sony,panasonic,sharp,toshiba</pemra:X_value>";
        // The same list stands in two places, so the edit runs twice: the first pass changes one,
        // and the second finds the one that is left. With the default formats there is nothing to
        // replace and the loop is skipped.
        for (int i = 0; i < 2 && formats() + "</pemra:X_value>" != all; ++i) {
            ASSERT_TRUE(conf.edit("dms/description.xml", all, formats() + "</pemra:X_value>"));
        }
        daemon = std::make_unique<netns_process>(ns, command(conf));
        ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", daemon.get())) << daemon->output();
        // Waits for the share to be listed, since upload() names it as the container of the new
        // item.
        for (int i = 0; i < wait_tries() && folder.empty(); ++i) {
            folder = attribute(unescape(browse_children(ns, "127.0.0.1", "FS-Folder").body),
                               "<container id");
            if (folder.empty()) usleep(100 * 1000);
        }
        ASSERT_FALSE(folder.empty()) << daemon->output();
        // Every test starts with one recording, and its id is what the tests work on.
        id = upload("recording");
        ASSERT_FALSE(id.empty()) << daemon->output();
    }

    // The exported chapter formats the box is configured with.
    virtual std::string formats() const { return "pemra,sony,panasonic,sharp,toshiba"; }

    // A new protected recording titled title in the share; its object id, or "".
    std::string upload(const std::string &title) {
        // The item has an empty id because the server assigns one, and its res has no address
        // because the server answers with an importUri to send the content to. title is inserted
        // as it is and so must not need escaping.
        const std::string elements =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"\" parentID=\"" +
            folder + "\" restricted=\"0\"><dc:title>" + title +
            "</dc:title><upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\"" +
            kInfo + "\"/></item></DIDL-Lite>";
        // The DIDL-Lite is an argument's text, so it's escaped as a whole, including the entities
        // it already holds.
        const answer created =
            cds("CreateObject", "<ContainerID>" + folder + "</ContainerID><Elements>" +
                                    escape(elements) + "</Elements>");
        const std::string result = unescape(created.body);
        const std::string object = attribute(result, "<item id");
        // Read from the unescaped answer. Without an object id or an importUri there is nowhere to
        // send the stream, and the function gives up with "".
        const std::string import_uri = attribute(result, "importUri");
        EXPECT_EQ(created.status, 200) << created.body;
        if (object.empty() || import_uri.empty()) return "";
        // Runs inside the daemon's namespace, where the importUri can be reached. The sender gets
        // 90 seconds before it is stopped.
        const std::string report = ns.run(
            "timeout 90 /usr/bin/python3 " + shell_quote(source("../../testing/dtcp_sender.py")) +
            " --flags 0 " + shell_quote(stream) + " " + shell_quote(import_uri));
        // An upload not answered with 201 marks the test as failed, but the id is still returned
        // and the test goes on with it.
        EXPECT_NE(report.find("\"status\": 201"), std::string::npos) << report;
        return object;
    }

    answer cds(const std::string &action, const std::string &arguments,
               const std::string &extra = "") {
        return soap(ns, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, action, arguments, "",
                    extra);
    }

    // Returns the whole SOAP answer with one level of escaping removed, not just the DIDL-Lite.
    // Callers pick out what they need by text search. The "*" filter asks for the optional
    // properties too, among them the chapter addresses.
    std::string metadata(const std::string &object) {
        return unescape(cds("Browse", "<ObjectID>" + object +
                                          "</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"
                                          "<Filter>*</Filter><StartingIndex>0</StartingIndex>"
                                          "<RequestedCount>0</RequestedCount><SortCriteria>"
                                          "</SortCriteria>")
                            .body);
    }

    // The daemon runs on host a; host b stands for another box on the LAN.
    pu_testing::netns_pair net{24};
    // Short name for the daemon's side of the pair. It is bound to net.a and so has to be declared
    // after net.
    netns &ns = net.a;
    conf_copy conf;
    pu_testing::scratch_dir media;
    std::string share, stream, folder, id;
    std::unique_ptr<netns_process> daemon;
};

// The tag document of a GetTags answer (Type and TagIDs "*"), or "" on a fault.
std::string tag_list(const std::string &body) {
    // Expects a body that has been unescaped. The XML declaration before the root and the SOAP
    // text around it are cut off, so two results can be compared directly.
    const size_t start = body.find("<TSHR");
    const size_t end = body.find("</TSHR>");
    if (start == std::string::npos || end == std::string::npos) return "";
    // The 7 is the length of </TSHR>, which keeps the closing tag in the result.
    return body.substr(start, end + 7 - start);
}

// Both arguments are pasted in unescaped: object must be free of XML's special characters, and
// tags must be finished elements.
std::string tshr(const std::string &object, const std::string &tags) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><TSHR "
           "xmlns=\"urn:schemas-harlok-com:tshr-1-0\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item id=\"" +
           object + "\"><tagList>" + tags + "</tagList></item></TSHR>";
}

// An empty id leaves the attribute out altogether instead of writing id="". That is how a test
// asks the daemon to make an id of its own.
std::string chapter(const std::string &id, const std::string &time,
                    const std::string &title = "t") {
    return "<tag type=\"Chapter\"" + (id.empty() ? "" : " id=\"" + id + "\"") + "><posTime>" +
           time + "</posTime><dc:title>" + title + "</dc:title></tag>";
}

// The ids of the stored tags in document order, comma-separated.
std::string ids_of(const std::string &doc) {
    std::string ids;
    // The space in "<tag " passes over "<tagList>". The id is searched from the start of each tag
    // onwards, so the result is right only when every tag has one, as stored tags do.
    for (size_t at = doc.find("<tag "); at != std::string::npos; at = doc.find("<tag ", at + 1)) {
        ids += (ids.empty() ? "" : ",") + attribute(doc, "id", at);
    }
    return ids;
}

TEST_F(ChapterRecording, TagsRoundTripOverSoap) {
    // Reads the stored document back through the service, so each step below is judged by what a
    // client would get.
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
    // Even with nothing stored the document names the object, so a client gets a valid empty list
    // and not a fault.
    EXPECT_EQ(attribute(empty, "<item id"), id) << empty;
    EXPECT_EQ(ids_of(empty), "");

    // Stored sorted by posTime, a tag without id gets a bare UUID, the comment is dropped.
    const std::string list = tshr(id, chapter("c", "0:10:00") + "<!-- note -->" +
                                          chapter("", "0:00:05") + chapter("b", "0:05:00"));
    const answer created = call("X_TShrCreateTags", "<TagList>" + escape(list) + "</TagList>");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string stored = get();
    // The search starts at the first tag, because the item element before it has an id as well.
    // The tag at 0:00:05 sorts first, and it's the one sent without an id.
    const std::string uuid = attribute(stored, "id", stored.find("<tag "));
    // 36 characters is the length of a UUID in text form. A "uuid:" prefix would make it longer.
    EXPECT_EQ(uuid.size(), 36u) << stored;
    EXPECT_EQ(uuid.find("uuid:"), std::string::npos);
    // By time the tags are the generated one at 0:00:05, b at 0:05:00 and c at 0:10:00.
    EXPECT_EQ(ids_of(stored), uuid + ",b,c") << stored;
    EXPECT_EQ(stored.find("note"), std::string::npos) << stored;

    // Set: c changes, d is added, b is removed (an empty new tag), all in one action.
    const answer set = call("X_TShrSetTags", "<TagIDs>c,d,b</TagIDs><newTags>" +
                                                 escape(chapter("c", "0:00:01", "moved") + "," +
                                                        chapter("d", "0:20:00") + ",") +
                                                 "</newTags>");
    ASSERT_EQ(set.status, 200) << set.body;
    const std::string changed = get();
    // c moved to 0:00:01 and now comes before the generated tag at 0:00:05, while d at 0:20:00
    // goes to the end.
    EXPECT_EQ(ids_of(changed), "c," + uuid + ",d") << changed;
    EXPECT_NE(changed.find("moved"), std::string::npos) << changed;

    // Refusals leave the document as it was.
    struct row {
        // Each row is one bad request against the document that the Set above left behind.
        const char *name, *action;
        std::string arguments, code;
    };
    // The codes tell the reasons apart: 852 for a tag list that can't be accepted as a document,
    // 501 for a bookmark without a position or a new tag whose id isn't the one it is paired with,
    // 850 for an id that isn't stored, and 402 when two ids face a single new tag.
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
        // The whole text is compared and not just the ids, so a change to a time or a title would
        // show as well.
        EXPECT_EQ(get(), changed);
    }

    // An id listed twice is removed once; the others stay.
    const answer removed = call("X_TShrRemoveTags", "<TagIDs>c,c,d</TagIDs>");
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(ids_of(get()), uuid);
}

// A raw HTTP answer from curl (-i --raw): the head and the body as sent.
struct raw_answer {
    // The head keeps the line end of its last header, so has() works for that one too.
    std::string head, body;
    bool has(const std::string &line) const {
        // The line end is part of the search, so a header value with anything after the expected
        // text doesn't match.
        return head.find(line + "\r\n") != std::string::npos;
    }
};

raw_answer fetch(const netns &ns, const std::string &address, const std::string &extra = "") {
    // --raw leaves the chunk sizes in the body and -i puts the head before it, so the tests can
    // look at the framing itself.
    const std::string text =
        ns.run("curl -s -i --raw --max-time 30 " + extra + " " + shell_quote(address));
    const size_t end = text.find("\r\n\r\n");
    // Without the blank line that ends a head, all the output is returned as the head, where the
    // failing check prints it.
    if (end == std::string::npos) return {text, ""};
    // Cuts between the two line ends: the first stays with the head, the second belongs to neither
    // part.
    return {text.substr(0, end + 2), text.substr(end + 4)};
}

// The chunks of a chunked body, or {"<bad>"} when it is not a well-formed one.
std::vector<std::string> chunks_of(const std::string &body) {
    // For example, "3\r\nabc\r\n0\r\n\r\n" gives one chunk "abc". The size line ends at 1, the
    // three bytes start at 3, the next size line starts at 8, and its 0 ends the body.
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos) return {"<bad>"};
        // Sizes are hexadecimal. A line that isn't a number also gives 0, and is then accepted
        // only if the body ends right behind it.
        const size_t size = strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
        // After the last chunk exactly two line ends may follow. Trailer fields, or bytes sent
        // after the end of the body, make it a bad one.
        if (size == 0)
            return body.substr(eol) == "\r\n\r\n" ? out : std::vector<std::string>{"<bad>"};
        // The length is checked first, because compare throws when its position lies beyond the
        // end. The two extra bytes are the line end that must close each chunk.
        if (body.size() < eol + 2 + size + 2 || body.compare(eol + 2 + size, 2, "\r\n") != 0) {
            return {"<bad>"};
        }
        out.push_back(body.substr(eol + 2, size));
        at = eol + 2 + size + 2;
    }
}

// The text of the first element name in the DIDL-Lite, or "".
std::string element_text(const std::string &didl, const std::string &name) {
    // Finds the opening tag with or without attributes, since only the start of the name is
    // compared. The text comes back as it stands in the document, so one that was escaped again,
    // such as a SOAP Result, still has to go through unescape.
    const size_t open = didl.find("<" + name);
    if (open == std::string::npos) return "";
    const size_t start = didl.find('>', open) + 1;
    return didl.substr(start, didl.find("</" + name + ">", start) - start);
}

TEST_F(ChapterRecording, ChapterListsAndTheSonyDocumentAreServed) {
    const std::string item = metadata(id);
    // Every format publishes its address in its own way: Panasonic as an attribute, Sharp and Sony
    // as elements. The addresses are then used as published, so the test follows the path a player
    // would take.
    const std::string cps = attribute(item, "pxn:ChapterList");
    const std::string css = element_text(item, "shp:chapterList");
    const std::string sony = element_text(item, "av:chapterInfo");
    ASSERT_EQ(cps, url("127.0.0.1", kServerPort, "/dms/cps/" + id)) << item;
    ASSERT_EQ(css, url("127.0.0.1", kServerPort, "/dms/css/" + id + ".xml")) << item;
    // The Sony document isn't served from the chapter list paths but as a transport of the item,
    // which is why its headers and refusals are checked separately below.
    ASSERT_NE(sony.find("/MediaTransport/" + id + "_V"), std::string::npos) << item;
    EXPECT_NE(item.find("<av:chapterInfo pemra:transporter=\"chapter_sony\">"), std::string::npos);

    // Nothing stored: the empty lists.
    const raw_answer none = fetch(ns, cps);
    // 15 is the length of the expected status line, so the version, the code and the phrase are
    // all compared.
    EXPECT_EQ(none.head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << none.head;
    const std::vector<std::string> one = chunks_of(none.body);
    // An empty list is still sent as one chunk with a complete document in it, not as an empty
    // body.
    ASSERT_EQ(one.size(), 1u) << none.body;
    EXPECT_NE(one[0].find("<total>0</total>"), std::string::npos) << one[0];
    const raw_answer empty_sony = fetch(ns, sony);
    EXPECT_TRUE(empty_sony.has("Content-Type: text/xml;charset=\"utf-8\"")) << empty_sony.head;
    EXPECT_NE(empty_sony.body.find("<contentInfo"), std::string::npos) << empty_sony.body;
    EXPECT_EQ(empty_sony.body.find("<chapter "), std::string::npos) << empty_sony.body;

    const std::string list = tshr(id, chapter("c", "0:10:00") + chapter("b", "0:05:00"));
    ASSERT_EQ(cds("X_TShrCreateTags",
                  "<ObjectID>" + id + "</ObjectID><TagList>" + escape(list) + "</TagList>")
                  .status,
              200);
    // The address the daemon itself is reached at, as a page served by the box would send it. The
    // foreign origin has the same port and another host, so the host has to make the difference.
    const std::string box = "-H 'Origin: http://127.0.0.1:" + std::to_string(kServerPort) + "'";
    const std::string foreign = "-H 'Origin: http://192.0.2.7:" + std::to_string(kServerPort) + "'";
    struct row {
        // An empty origin means that no Access-Control-Allow-Origin may be sent. The Sharp and
        // Sony rows ask with the box's own origin and still expect none: only the Panasonic list
        // grants it.
        const char *name;
        std::string url, extra, content_type, text, origin;
        bool chunked;
    };
    // The tags were sent with 0:10:00 first, but 0:05:00 is expected at index 1 because the stored
    // document is sorted. Sony gets the same position in seconds, 300.000.
    const row rows[] = {
        {"panasonic from the box", cps, box, "application/octet-stream",
         "<item>\r\n      <index>1</index>\r\n      <timeCode>0:05:00</timeCode>",
         "http://127.0.0.1:" + std::to_string(kServerPort), true},
        {"panasonic from elsewhere", cps, foreign, "application/octet-stream",
         "<timeCode>0:10:00</timeCode>", "", true},
        {"sharp", css, box, "text/xml;charset=\"utf-8\"", "<chapter index=\"1\">0:05:00</chapter>",
         "", true},
        {"sony", sony, box, "text/xml;charset=\"utf-8\"", "<chapter_point>300.000</chapter_point>",
         "", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const raw_answer a = fetch(ns, r.url, r.extra);
        EXPECT_EQ(a.head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << a.head;
        EXPECT_TRUE(a.has("Content-Type: " + r.content_type)) << a.head;
        // For a row without an origin the header has to be absent. For a row with one, both sides
        // are the same lookup, and the value is compared just below.
        EXPECT_EQ(a.head.find("Access-Control-Allow-Origin"),
                  r.origin.empty() ? std::string::npos : a.head.find("Access-Control-Allow-Origin"))
            << a.head;
        if (!r.origin.empty()) {
            EXPECT_TRUE(a.has("Access-Control-Allow-Origin: " + r.origin)) << a.head;
            // The answer depends on who asks, so a cache has to keep it apart by the Origin
            // header.
            EXPECT_TRUE(a.has("Vary: Origin")) << a.head;
        }
        std::string text = a.body;
        if (r.chunked) {
            EXPECT_TRUE(a.has("Transfer-Encoding: chunked")) << a.head;
            // The framing is taken off first, and a list has to arrive whole in a single chunk.
            const std::vector<std::string> chunks = chunks_of(a.body);
            ASSERT_EQ(chunks.size(), 1u) << a.body;
            text = chunks[0];
        } else {
            // The Sony document is sent with its length, which must equal the number of bytes curl
            // received.
            EXPECT_TRUE(a.has("Content-Length: " + std::to_string(a.body.size()))) << a.head;
        }
        EXPECT_NE(text.find(r.text), std::string::npos) << text;
    }

    // The sony transporter: HEAD without a body, PUT 501, Range 406.
    const raw_answer head = fetch(ns, sony, "-I");
    EXPECT_EQ(head.head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head.head;
    EXPECT_TRUE(head.has("Content-Type: text/xml;charset=\"utf-8\"")) << head.head;
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(request(ns, sony, "-X PUT -d x").status, 501);
    EXPECT_EQ(request(ns, sony, "-H 'Range: bytes=0-1'").status, 406);

    // The toshiba list over SOAP is the converted list and nothing after it.
    const answer toshiba = cds("X_Toshiba_GetChapterList", "<ObjectID>" + id + "</ObjectID>");
    ASSERT_EQ(toshiba.status, 200) << toshiba.body;
    // The list is escaped text inside the Result element, so it's cut out first and unescaped
    // afterwards.
    const std::string result = unescape(element_text(toshiba.body, "Result"));
    EXPECT_NE(result.find("0:05:00</Chapter>"), std::string::npos) << result;
    const size_t end = result.find("</ChapterList>");
    ASSERT_NE(end, std::string::npos) << result;
    // The 14 is the length of </ChapterList>. Only line ends may follow it, so a stray byte copied
    // along from behind the document would be found.
    EXPECT_EQ(result.find_first_not_of("\r\n", end + 14), std::string::npos) << result;
    const std::string tags = unescape(element_text(
        cds("X_TShrGetTags",
            "<ObjectID>" + id + "</ObjectID><TagIDs>*</TagIDs><Filter>*</Filter><Type>*</Type>")
            .body,
        "Result"));
    const size_t tshr_end = tags.find("</TSHR>");
    ASSERT_NE(tshr_end, std::string::npos) << tags;
    // The same check for the tag document, where the closing tag is 7 characters long.
    EXPECT_EQ(tags.find_first_not_of("\r\n", tshr_end + 7), std::string::npos) << tags;
}

// Many SetTags on one recording at once, each adding a tag of its own, while the chapter lists
// are fetched: every change is kept, and every list read meanwhile is a whole one (the lists
// and the sony document are served on threads of their own, reading what the actions write).
TEST_F(ChapterRecording, ConcurrentSetTagsLoseNothing) {
    // The first tag sits at 0:00:00, so it stays at the front whatever is added during the test.
    ASSERT_EQ(
        cds("X_TShrCreateTags", "<ObjectID>" + id + "</ObjectID><TagList>" +
                                    escape(tshr(id, chapter("first", "0:00:00"))) + "</TagList>")
            .status,
        200);
    constexpr int kRequests = 24;
    std::string expected = "first", script;
    for (int i = 1; i <= kRequests; ++i) {
        const std::string tag = "t" + std::to_string(i);
        char time[16];
        // Every tag gets a second of its own, from 0:00:01 for t1 to 0:00:24 for t24. The stored
        // document is sorted by time, so the expected order is fixed however the requests overtake
        // each other.
        snprintf(time, sizeof time, "0:%02d:%02d", i / 60, i % 60);
        expected += "," + tag;
        // Each request body goes to a file of its own, so the shell only has to start curl and the
        // requests overlap as much as possible.
        const std::string body = media.file(tag + ".xml");
        ASSERT_TRUE(pu_testing::write_file(
            body, envelope(kCdsType, "X_TShrSetTags",
                           "<ObjectID>" + id + "</ObjectID><TagIDs>" + tag + "</TagIDs><newTags>" +
                               escape(chapter(tag, time)) + "</newTags>")));
        // The "&" at the end puts every curl in the background. Each one prints its HTTP code on a
        // line and nothing else, as its body goes elsewhere.
        script +=
            "curl -s --max-time 60 -o /dev/null -w '%{http_code}\\n' -X POST -H "
            "'Content-Type: text/xml; charset=\"utf-8\"' -H 'SOAPACTION: \"" +
            std::string(kCdsType) + "#X_TShrSetTags\"' --data-binary @" + shell_quote(body) + " " +
            shell_quote(url("127.0.0.1", kServerPort, kCdsControl)) + " & ";
    }
    const std::string item = metadata(id);
    // Must stay in the same order as ends below: entry i % 3 of one belongs to entry i % 3 of the
    // other. With 24 fetches each list is read 8 times.
    const std::string lists[] = {attribute(item, "pxn:ChapterList"),
                                 element_text(item, "shp:chapterList"),
                                 element_text(item, "av:chapterInfo")};
    const char *const ends[] = {"</result>", "</chapterList>", "</contentInfo>"};
    for (int i = 0; i < kRequests; ++i) {
        const std::string out = media.file("list" + std::to_string(i));
        script += "curl -s --max-time 60 -o " + shell_quote(out) + " -w '%{http_code}\\n' " +
                  shell_quote(lists[i % 3]) + " & ";
    }
    // The script starts all 48 requests and then waits, so when run returns every change has been
    // answered and every list file has been written.
    const std::string codes = ns.run(script + "wait");
    EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), 2 * kRequests) << codes;
    // The argument is a set of characters, not a word: the 5 of a 500, for instance, makes the
    // check fail.
    EXPECT_EQ(codes.find_first_not_of("200\n"), std::string::npos) << codes;
    for (int i = 0; i < kRequests; ++i) {
        const std::string got = pu_testing::read_file(media.file("list" + std::to_string(i)));
        // The closing root tag shows that the list was read to its end and not in the middle of a
        // write.
        EXPECT_NE(got.find(ends[i % 3]), std::string::npos) << lists[i % 3] << "\n" << got;
    }
    const std::string stored = tag_list(unescape(
        cds("X_TShrGetTags",
            "<ObjectID>" + id + "</ObjectID><TagIDs>*</TagIDs><Filter>*</Filter><Type>*</Type>")
            .body));
    // A change built on an outdated copy would drop another request's tag, and its name would be
    // missing here.
    EXPECT_EQ(ids_of(stored), expected) << stored;
    // A build with ThreadSanitizer reports data races in the daemon's output, where they count as
    // a failure even if all the results were right.
    EXPECT_EQ(daemon->output().find("ThreadSanitizer"), std::string::npos) << daemon->output();
}

// An object whose id holds "/" and ".": the recording's id is changed in the stopped
// daemon's database, with the chapter URLs its populators write for such an id, and the
// restarted daemon serves the tags and both chapter lists under it.
TEST_F(ChapterRecording, AnIdWithSlashAndDotIsServed) {
    // The tag is stored under the original id and must be found under the new one after the
    // restart.
    ASSERT_EQ(cds("X_TShrCreateTags", "<ObjectID>" + id + "</ObjectID><TagList>" +
                                          escape(tshr(id, chapter("a", "0:01:00"))) + "</TagList>")
                  .status,
              200);
    // The daemon has to be down before its database is edited, and it must have ended with status
    // 0.
    ASSERT_EQ(daemon->stop(), 0) << daemon->output();
    const std::string odd = "FS/1.x";
    // "/" becomes %2F and "." becomes %2E. With the dot encoded too, the only dot in the Sharp
    // list's file name is the one in front of xml.
    const std::string encoded = chapter_url_encode_id(odd.c_str());
    ASSERT_EQ(encoded, "FS%2F1%2Ex");
    // Adds plain quotes without doubling any inside, so it's meant only for values that contain
    // none, like the ids and paths used here.
    auto quoted = [](const std::string &text) { return "'" + text + "'"; };
    // The id and the stored DIDL-Lite change together. The two nested replace calls rewrite the
    // Panasonic and the Sharp address. The second UPDATE covers all rows, but text without those
    // addresses stays as it is.
    const std::string sql =
        "UPDATE object_cache SET object_id = " + quoted(odd) + " WHERE object_id = " + quoted(id) +
        "; UPDATE didl SET didl = replace(replace(didl, " + quoted("/dms/cps/" + id) + ", " +
        quoted("/dms/cps/" + encoded) + "), " + quoted("/dms/css/" + id + ".xml") + ", " +
        quoted("/dms/css/" + encoded + ".xml") + "); SELECT changes();";
    int status = -1;
    const std::string changed = pu_testing::run_command(
        "sqlite3 " + shell_quote(conf.file("var/dms_lite.db")) + " " + shell_quote(sql), &status);
    ASSERT_EQ(status, 0) << changed;
    // The new process is created before the old object is destroyed by the assignment, which works
    // because the old daemon was stopped above.
    daemon = std::make_unique<netns_process>(ns, command(conf));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", daemon.get())) << daemon->output();

    const std::string item = metadata(odd);
    // SOAP uses the id as it is. The encoded form belongs in addresses only.
    ASSERT_EQ(attribute(item, "<item id"), odd) << item << daemon->output();
    const std::string cps = attribute(item, "pxn:ChapterList");
    const std::string css = element_text(item, "shp:chapterList");
    EXPECT_EQ(cps, url("127.0.0.1", kServerPort, "/dms/cps/" + encoded)) << item;
    for (const std::string &list : {cps, css}) {
        SCOPED_TRACE(list);
        const answer a = request(ns, list);
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_NE(a.body.find("0:01:00"), std::string::npos) << a.body;
    }
    // The same shape of id with another last letter. The path is decoded properly and no such
    // object exists, so the answer is 400 and not the 404 of a bad escape.
    EXPECT_EQ(request(ns, url("127.0.0.1", kServerPort, "/dms/cps/FS%2F1%2Ey")).status, 400);
    EXPECT_EQ(request(ns, url("127.0.0.1", kServerPort, "/dms/css/FS%2F1%2Ey.xml")).status, 400);

    const std::string set_tags = "<ObjectID>" + odd + "</ObjectID><TagIDs>b</TagIDs><newTags>" +
                                 escape(chapter("b", "0:00:30")) + "</newTags>";
    EXPECT_EQ(cds("X_TShrSetTags", set_tags).status, 200);
    const std::string stored = tag_list(unescape(
        cds("X_TShrGetTags",
            "<ObjectID>" + odd + "</ObjectID><TagIDs>*</TagIDs><Filter>*</Filter><Type>*</Type>")
            .body));
    // b at 0:00:30 sorts before a at 0:01:00, so the old tag and the new one are in a single
    // document.
    EXPECT_EQ(ids_of(stored), "b,a") << stored;
    EXPECT_EQ(attribute(stored, "<item id"), odd) << stored;
}

// A box that exports only the sony and sharp formats: the populators publish those two, which
// GUPnP-AV reads back from Browse, the tag and toshiba services answer 401 but CreateTags, and
// the published lists are served.
class ChapterRecordingSonySharp : public ChapterRecording {
protected:
    // SetUp runs after construction, so its call of this virtual method reaches the override and
    // both lists in the description are shortened before the daemon starts.
    std::string formats() const override { return "sony,sharp"; }
};

TEST_F(ChapterRecordingSonySharp, OnlyTheListedFormatsArePublished) {
    const std::string answer_body = metadata(id);
    const size_t start = answer_body.find("<DIDL-Lite");
    const size_t end = answer_body.find("</DIDL-Lite>");
    ASSERT_NE(end, std::string::npos) << answer_body;
    // Cuts the DIDL-Lite out of the answer, with 12 being the length of its closing tag, so that
    // it can be given to a parser as a document.
    const std::string didl = answer_body.substr(start, end + 12 - start);
    EXPECT_NE(didl.find("<av:chapterInfo"), std::string::npos) << didl;
    EXPECT_NE(didl.find("<shp:chapterList"), std::string::npos) << didl;
    // The Panasonic format isn't in the list, so its attribute must not be published.
    EXPECT_EQ(didl.find("pxn:ChapterList"), std::string::npos) << didl;
    const std::string python = pu_testing::gi_python("GUPnPAV 1.0");
    // The check with GUPnP-AV is left out when no Python with that library is found. The text
    // searches above and the requests below don't depend on it.
    if (!python.empty()) {
        const std::string file = media.file("browse.xml");
        ASSERT_TRUE(pu_testing::write_file(file, didl));
        const std::string parsed = pu_testing::run_command(
            "timeout 30 " + python + " " + shell_quote(source("didl_object_peer.py")) + " " +
            shell_quote(file) + " 2>&1");
        EXPECT_NE(parsed.find("\"id\": \"" + id + "\""), std::string::npos) << parsed;
        EXPECT_NE(parsed.find("\"class\": \"object.item.videoItem\""), std::string::npos) << parsed;
        EXPECT_NE(parsed.find("application/x-dtcp1"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find("av:chapterInfo"), std::string::npos) << parsed;
        EXPECT_NE(parsed.find("shp:chapterList"), std::string::npos) << parsed;
        EXPECT_EQ(parsed.find("pxn:ChapterList"), std::string::npos) << parsed;
    }

    struct row {
        const char *action;
        std::string arguments;
        int status;
        std::string code;
    };
    const std::string object = "<ObjectID>" + id + "</ObjectID>";
    // X_TShrCreateTags has to succeed although the pemra format isn't exported, and the refusals
    // around it give 401 for an object that exists. The chapter it stores at 0:02:00 is the one
    // looked for in both lists afterwards, so the rows have to run first.
    const row rows[] = {
        {"X_TShrGetTags", object + "<TagIDs>*</TagIDs><Filter>*</Filter><Type>*</Type>", 500,
         "401"},
        {"X_TShrCreateTags",
         object + "<TagList>" + escape(tshr(id, chapter("a", "0:02:00"))) + "</TagList>", 200, ""},
        {"X_TShrRemoveTags", object + "<TagIDs>a</TagIDs>", 500, "401"},
        {"X_TShrSetTags", object + "<TagIDs>a</TagIDs><newTags></newTags>", 500, "401"},
        {"X_Toshiba_GetChapterList", object, 500, "401"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.action);
        const answer a = cds(r.action, r.arguments);
        EXPECT_EQ(a.status, r.status) << a.body;
        EXPECT_EQ(error_code(a), r.code) << a.body;
    }
    const answer sharp = request(ns, element_text(didl, "shp:chapterList"));
    EXPECT_EQ(sharp.status, 200);
    EXPECT_NE(sharp.body.find(">0:02:00</chapter>"), std::string::npos) << sharp.body;
    const answer sony = request(ns, element_text(didl, "av:chapterInfo"));
    EXPECT_EQ(sony.status, 200);
    // 0:02:00 in the Sony unit is 120.000 seconds.
    EXPECT_NE(sony.body.find("<chapter_point>120.000</chapter_point>"), std::string::npos)
        << sony.body;
}

// The five chapter getters of another box (host b) against this daemon, whose recording has
// stored tags: each fetches its format from the daemon's own answers and converts it back.
TEST_F(ChapterRecording, GettersOfAnotherBoxFetchTheChapters) {
    // The bookmark at 0:07:00 lies between the two chapters. Only the getter for the tag document
    // may bring it back.
    const std::string list = tshr(id, chapter("c", "0:10:00") + chapter("b", "0:05:00") +
                                          "<tag type=\"Bookmark\" id=\"m\"><posTime>0:07:00"
                                          "</posTime></tag>");
    ASSERT_EQ(cds("X_TShrCreateTags",
                  "<ObjectID>" + id + "</ObjectID><TagList>" + escape(list) + "</TagList>")
                  .status,
              200);
    // The populators register the makers' names, as in the daemon.
    for (auto create : {chapter_sony_transporter_populator_create,
                        chapter_panasonic_populator_create, chapter_sharp_populator_create}) {
        pmetadata_populator *p = create();
        ASSERT_NE(p, nullptr);
        // Only the act of creating is needed here, so the populator is destroyed at once, before
        // any getter is made.
        p->destroy(p);
    }
    // Host b can't reach the daemon's loopback address, so the address of a on the link between
    // the two is used.
    const std::string control = url(net.link.ip4_a, kServerPort, kCdsControl);
    const answer browsed =
        soap(net.b, control, kCdsType, "Browse",
             "<ObjectID>" + id +
                 "</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter>*</Filter>"
                 "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
                 "<SortCriteria></SortCriteria>");
    const std::string body = unescape(browsed.body);
    const size_t start = body.find("<DIDL-Lite");
    const size_t end = body.find("</DIDL-Lite>");
    ASSERT_NE(end, std::string::npos) << browsed.body;
    const std::string didl = body.substr(start, end + 12 - start);
    ASSERT_NE(didl.find("http://" + net.link.ip4_a + ":" + std::to_string(kServerPort) +
                        "/dms/cps/" + id),
              std::string::npos)
        << didl;
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    ASSERT_TRUE(pav_didl_parser_packed_parse(didl.c_str(), didl.size(), &objects));
    ASSERT_EQ(pu_array_count(&objects), 1u);
    // Points into the array, so objects must not be freed before the last getter has run.
    const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
    struct row {
        const char *name;
        chapter_getter *getter;
        bool bookmark;  // the tag service's Result keeps other types
    };
    // Sony, Panasonic and Sharp are created without an address and are handed the parsed object,
    // which carries theirs. Toshiba and tshr are SOAP actions and need the control address up
    // front.
    const row rows[] = {
        {"sony", chapter_sony_getter_create(), false},
        {"panasonic", chapter_panasonic_getter_create(), false},
        {"sharp", chapter_sharp_getter_create(), false},
        {"toshiba", chapter_toshiba_getter_create(control.c_str()), false},
        {"tshr", chapter_tshr_getter_create(control.c_str()), true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(r.getter, nullptr);
        // Tells the getter which box the object came from. It has to be set before get is called.
        EXPECT_TRUE(pu_ip_set(&r.getter->source_address, net.link.ip4_a.c_str(), 0));
        bool ok = false;
        std::string out;
        // The request has to leave from host b, so get runs on a thread inside that namespace. The
        // result is handed out through ok and out, and the buffer ends with the thread's function.
        EXPECT_TRUE(net.b.in_thread([&] {
            pu_uchar_buffer got;
            ok = r.getter->get(r.getter, object, got.get());
            // A document is its bytes: the getters need not end it with a NUL.
            out.assign(static_cast<const char *>(got.get()->data), got.get()->used);
        }));
        // Each getter is released through its own free once the fetch is over, before the results
        // are judged.
        r.getter->free(r.getter);
        EXPECT_TRUE(ok);
        const size_t first = out.find("0:05:00");
        EXPECT_NE(first, std::string::npos) << out;
        // The chapters must come back in time order and in the tag document's notation, so the
        // Sony getter has to turn 300.000 back into 0:05:00.
        EXPECT_LT(first, out.find("0:10:00")) << out;
        // Checked in both directions: the bookmark has to be there for tshr and must be missing
        // from the four maker formats.
        EXPECT_EQ(out.find("Bookmark") != std::string::npos, r.bookmark) << out;
    }
    pav_didl_object_array_free_object(&objects);
}

}  // namespace
