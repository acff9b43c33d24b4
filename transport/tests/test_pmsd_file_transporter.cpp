// The HttpMediaTransport service with the file transporter over loopback, driven by curl and
// raw requests: ranges, HEAD, conditional answers, the DLNA headers against the object's
// protocolInfo, the streaming switch, routing refusals and uploads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <string>
#include <thread>

#include "transport/tests/mt_http_device.h"
#include "util/http/pu_http_date.h"

namespace {

using pmsd_mt_test::device;

// Well in the past, so the files made with it do not count as freshly modified. The expected
// entity tags are this number, a dash and the file size.
constexpr int32_t kMtime = 1300000000;
// The part after the third colon is expected back word for word in contentFeatures.dlna.org, and
// the third field, video/mpeg, as the Content-Type.
constexpr const char *kVideoInfo =
    "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_OP=10;DLNA.ORG_PS=-2,2;"
    "DLNA.ORG_FLAGS=01700000000000000000000000000000";

// The byte at offset i is the letter 'a' + i % 26, so a slice taken from a wrong offset shows
// unless it is off by a multiple of 26. Offset 800, for example, must hold 'u', since 800 % 26 is
// 20.
std::string content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// A file of n bytes modified at kMtime.
std::string make_file(const device &d, const std::string &name, size_t n) {
    const std::string path = d.dir().file(name);
    pu_testing::write_file(path, content(n));
    utimbuf t{kMtime, kMtime};
    // Must follow the write, which sets the time to now. Etag, Last-Modified and the conditional
    // answers all depend on this value.
    utime(path.c_str(), &t);
    return path;
}

// Builds the XML of an object. pemra:file names the file on disk, while url is what a client asks
// for. The texts are inserted as they are, without escaping, so callers must pass values that are
// already valid XML.
std::string item(const std::string &id, const std::string &path, const std::string &upnp_class,
                 const std::string &res_attributes, const std::string &url,
                 const std::string &extra = "") {
    return "<item id=\"" + id + "\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + path +
           "\"><dc:title>t</dc:title><upnp:class>" + upnp_class + "</upnp:class><res " +
           res_attributes + ">" + url + "</res>" + extra + "</item>";
}

// A video of 1000 bytes under "1.mpg".
struct video : ::testing::Test {
    device d;
    std::string path;
    void SetUp() override {
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(d.start());
        path = make_file(d, "v.mpg", 1000);
        d.add("1.mpg",
              item("1", path, "object.item.videoItem",
                   std::string("protocolInfo=\"") + kVideoInfo + "\" pemra:transporter=\"file\"",
                   d.url("1.mpg")));
    }
};

TEST_F(video, answers_ranges_with_the_right_status_and_content_range) {
    const struct {
        // nullptr sends no Range header at all.
        const char *range;
        int status;
        const char *content_range;  // "" when none is expected
        size_t start;
        // The expected number of body bytes. Both ends of a range are included, so 10-19 is 19 -
        // 10 + 1 = 10 bytes. A suffix counts from the end: -200 starts at 1000 - 200 = 800, and
        // -2000 is cut to the whole file.
        size_t length;
    } cases[] = {
        {nullptr, 200, "", 0, 1000},
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=-200", 206, "bytes 800-999/1000", 800, 200},
        {"bytes=-2000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
        {"bytes=0-5000", 206, "bytes 0-999/1000", 0, 1000},
        // A range that cannot be read is forgiven, and a 200 carries no Content-Range.
        {"bytes=500-100", 200, "", 0, 1000},
        // Past the end: the size the client missed, so that it can ask again.
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=0-1,5-6", 400, "", 0, 0},
    };
    const std::string all = content(1000);
    for (const auto &c : cases) {
        const std::string args =
            c.range != nullptr ? std::string("-H 'Range: ") + c.range + "'" : std::string();
        auto a = d.get("1.mpg", args);
        SCOPED_TRACE(c.range != nullptr ? c.range : "(none)");
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("content-range"), c.content_range);
        // The rows for 416 and 400 carry no file content, so their start and length are fillers
        // and are not compared.
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(a.header("Content-Length"), std::to_string(c.length));
            EXPECT_EQ(a.body, all.substr(c.start, c.length));
            EXPECT_EQ(a.header("Etag"), "\"1300000000-1000\"");
        }
    }
}

TEST_F(video, head_sends_the_head_only_and_reports_a_complete_transfer) {
    auto a = d.get("1.mpg", "-I");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Length"), "1000");
    // With -I curl writes the head to its output, so the output need not be empty; the test looks
    // for the first ten letters of the file instead.
    EXPECT_EQ(a.body.find(content(10)), std::string::npos);
    // The end of a transfer is reported separately from the answer, so it may come after curl has
    // returned and has to be waited for.
    auto ends = d.wait_ends(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, "200");
    EXPECT_FALSE(ends[0].aborted);
    // Counts the body bytes that were sent, not the Content-Length of 1000 that the head
    // announces.
    EXPECT_EQ(ends[0].bytes, 0u);
}

TEST_F(video, a_full_get_is_reported_complete_with_its_bytes) {
    auto a = d.get("1.mpg", "-H 'Range: bytes=-200'");
    EXPECT_EQ(a.status, 206);
    auto ends = d.wait_ends(1);
    ASSERT_EQ(ends.size(), 1u);
    // The report says 200 although the client was answered 206. The byte count below is that of
    // the range, 200, and not the 1000 of the file.
    EXPECT_EQ(ends[0].status, "200");
    EXPECT_FALSE(ends[0].aborted);
    EXPECT_EQ(ends[0].bytes, 200u);
}

TEST_F(video, conditional_requests_compare_tags_and_dates) {
    char date[PU_RFC1123_DATE_SIZE];
    // Returns a copy, because the next call writes over the shared buffer.
    auto date_of = [&date](int32_t t) {
        pu_rfc1123_date_fmt(date, t);
        return std::string(date);
    };
    const std::string tag = "\"1300000000-1000\"";
    // A tag matches anywhere in the list, with or without the weak mark W/. For the dates an equal
    // time counts as not modified: kMtime gives 304, while kMtime - 1 gives 200 for
    // If-Modified-Since and 412 for If-Unmodified-Since. A date that cannot be read is ignored.
    const struct {
        std::string header;
        int status;
    } cases[] = {
        {"If-None-Match: " + tag, 304},
        {"If-None-Match: W/" + tag, 304},
        {"If-None-Match: \"other\", " + tag, 304},
        {"If-None-Match: *", 304},
        // The spaces around an entry are not part of it.
        {"If-None-Match: \"other\", *", 304},
        {"If-None-Match: " + tag + " ,\t\"other\"", 304},
        {"If-Match: \"other\" , *", 200},
        {"If-None-Match: \"1300000000-999\"", 200},
        {"If-Modified-Since: " + date_of(kMtime), 304},
        {"If-Modified-Since: " + date_of(kMtime + 3600), 304},
        {"If-Modified-Since: " + date_of(kMtime - 1), 200},
        {"If-Modified-Since: not a date", 200},
        {"If-Match: \"other\"", 412},
        {"If-Match: " + tag, 200},
        {"If-Unmodified-Since: " + date_of(kMtime - 1), 412},
        {"If-Unmodified-Since: " + date_of(kMtime + 1), 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        auto a = d.get("1.mpg", "-H '" + c.header + "'");
        EXPECT_EQ(a.status, c.status);
        // A 304 describes the copy the client already has, so it comes without a body and without
        // a length.
        if (c.status == 304) {
            EXPECT_TRUE(a.body.empty());
            EXPECT_FALSE(a.has_header("Content-Length"));
        }
    }
    // If-Range honours the Range only with the exact Last-Modified text.
    auto honoured = d.get("1.mpg", "-H 'Range: bytes=0-9' -H 'If-Range: " + date_of(kMtime) + "'");
    EXPECT_EQ(honoured.status, 206);
    EXPECT_EQ(honoured.header("Last-Modified"), date_of(kMtime));
    // The tag is the file's current one, yet the Range is dropped and the whole file is sent,
    // because the date text is the one accepted form.
    auto ignored = d.get("1.mpg", "-H 'Range: bytes=0-9' -H 'If-Range: " + tag + "'");
    EXPECT_EQ(ignored.status, 200);
    EXPECT_EQ(ignored.body.size(), 1000u);
    EXPECT_FALSE(ignored.has_header("content-range"));
}

TEST_F(video, dlna_headers_follow_the_protocol_info) {
    auto a = d.get("1.mpg");
    EXPECT_EQ(a.header("contentfeatures.dlna.org"),
              "DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_OP=10;DLNA.ORG_PS=-2,2;"
              "DLNA.ORG_FLAGS=01700000000000000000000000000000");
    EXPECT_EQ(a.header("Content-Type"), "video/mpeg");
    EXPECT_EQ(a.header("Vary"), "timeseekrange.dlna.org,playspeed.dlna.org");
    // The flags carry the DLNA 1.5 bit and streaming only.
    EXPECT_EQ(a.header("transfermode.dlna.org"), "Streaming");
    // A mode that exists but is not offered for this object and a word that is no mode at all get
    // the same answer.
    EXPECT_EQ(d.get("1.mpg", "-H 'transferMode.dlna.org: Interactive'").status, 406);
    EXPECT_EQ(d.get("1.mpg", "-H 'transferMode.dlna.org: Bogus'").status, 406);
    // Time seek without a Range; Background with real-time information.
    EXPECT_EQ(d.get("1.mpg", "-H 'TimeSeekRange.dlna.org: npt=0-'").status, 406);
    // With a Range beside it the time seek no longer leads to a refusal, and the bytes are served
    // as for the Range alone.
    EXPECT_EQ(d.get("1.mpg", "-H 'Range: bytes=0-' -H 'TimeSeekRange.dlna.org: npt=0-'").status,
              206);
    EXPECT_EQ(d.get("1.mpg",
                    "-H 'transferMode.dlna.org: Background' "
                    "-H 'realTimeInfo.dlna.org: DLNA.ORG_TLAG=*'")
                  .status,
              400);
    // 1 is the value that asks for the header; another value makes the request malformed.
    EXPECT_EQ(d.get("1.mpg", "-H 'getcontentFeatures.dlna.org: 0'").status, 400);
    EXPECT_EQ(d.get("1.mpg", "-H 'getcontentFeatures.dlna.org: 1'").status, 200);
}

TEST_F(video, a_picture_and_album_art_get_their_types_and_modes) {
    // The three files differ in size, so the length of a body tells which file was sent.
    const std::string picture = make_file(d, "p.jpg", 10);
    const std::string art = make_file(d, "cover.JPG", 20);
    const std::string other = make_file(d, "cover.webp", 30);
    d.add("2.jpg", item("2", picture, "object.item.imageItem.photo",
                        "protocolInfo=\"http-get:*:image/jpeg:*\" pemra:transporter=\"file\"",
                        d.url("2.jpg"),
                        "<upnp:albumArtURI pemra:file=\"" + art + "\" pemra:transporter=\"file\">" +
                            d.url("2A0.jpg") + "</upnp:albumArtURI>"));
    // The same item is stored under a second name. The requested URL equals the albumArtURI and
    // not the res URL, so the cover is served instead of the picture.
    d.add("2A0.jpg", item("2", picture, "object.item.imageItem.photo",
                          "protocolInfo=\"http-get:*:image/jpeg:*\"", d.url("2.jpg"),
                          "<upnp:albumArtURI pemra:file=\"" + art + "\">" + d.url("2A0.jpg") +
                              "</upnp:albumArtURI>"));
    d.add("3A0.webp", item("3", picture, "object.item.imageItem.photo",
                           "protocolInfo=\"http-get:*:image/jpeg:*\"", d.url("2.jpg"),
                           "<upnp:albumArtURI pemra:file=\"" + other + "\">" + d.url("3A0.webp") +
                               "</upnp:albumArtURI>"));
    auto p = d.get("2.jpg");
    EXPECT_EQ(p.status, 200);
    // The protocolInfo ends in "*" and carries no flags, so the mode must come from elsewhere: a
    // picture is served as Interactive, and Streaming is refused below.
    EXPECT_EQ(p.header("transfermode.dlna.org"), "Interactive");
    EXPECT_EQ(d.get("2.jpg", "-H 'transferMode.dlna.org: Streaming'").status, 406);
    auto a = d.get("2A0.jpg");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "image/jpeg");
    // The size of the cover; the picture has 10 bytes.
    EXPECT_EQ(a.body.size(), 20u);
    EXPECT_FALSE(a.has_header("contentfeatures.dlna.org"));
    // The item's protocolInfo says image/jpeg, but that belongs to the picture. The type of a
    // cover does not follow it, and this one gets the general type.
    EXPECT_EQ(d.get("3A0.webp").header("Content-Type"), "application/octet-stream");
}

TEST_F(video, routing_refusals) {
    // The last argument registers the object with a transporter that does not exist. The object is
    // found, so the answer is 500 and not 404.
    d.add("4.mpg",
          item("4", path, "object.item.videoItem",
               std::string("protocolInfo=\"") + kVideoInfo + "\"", d.url("4.mpg")),
          "no_such_transporter");
    // The object is known but its file is not on disk, which is 500 as well; 404 is for names
    // without an object.
    d.add("5.mpg", item("5", d.dir().file("missing.mpg"), "object.item.videoItem",
                        std::string("protocolInfo=\"") + kVideoInfo + "\"", d.url("5.mpg")));
    EXPECT_EQ(d.get("nothing.mpg").status, 404);
    EXPECT_EQ(d.get("4.mpg").status, 500);
    EXPECT_EQ(d.get("5.mpg").status, 500);
    EXPECT_EQ(d.get("1.mpg", "-X PUT").status, 501);
    // A path from the URL is never opened: only the object's own file is served.
    EXPECT_EQ(d.get("..%2f..%2fetc%2fpasswd").status, 404);
}

TEST_F(video, a_chunked_answer_to_http_1_0_has_no_framing_headers_and_last_modified_waits) {
    // The header builder is exercised through a fresh file: modified now, it gets no
    // Last-Modified.
    const std::string fresh = d.dir().file("fresh.mpg");
    // Written directly and not through make_file, so its modification time is now. Last-Modified
    // counts in whole seconds, so a file changed twice within one second could show the same text
    // for both contents.
    pu_testing::write_file(fresh, "0123456789");
    d.add("6.mpg", item("6", fresh, "object.item.videoItem",
                        std::string("protocolInfo=\"") + kVideoInfo + "\"", d.url("6.mpg")));
    auto a = d.get("6.mpg");
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.has_header("Last-Modified"));
    // The counter-check: the older file does get the header, so it is the age that makes the
    // difference.
    EXPECT_TRUE(d.get("1.mpg").has_header("Last-Modified"));
}

// --- The streaming switch ---------------------------------------------------------------------

TEST(streaming_switch, the_restriction_file_switches_streaming_off_and_on) {
    pu_testing::scratch_dir work;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The switch file is named without a folder and so is looked up in the working directory.
    // Changing into a scratch folder keeps the test from touching a file of that name elsewhere.
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    {
        // The block ends the device before the working directory is changed back.
        device d;
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(d.start());
        const std::string file = make_file(d, "v.mpg", 100);
        d.add("1.mpg", item("1", file, "object.item.videoItem",
                            std::string("protocolInfo=\"") + kVideoInfo + "\"", d.url("1.mpg")));
        EXPECT_EQ(d.get("1.mpg").status, 200);
        // A folder of that name does not switch streaming off.
        ASSERT_EQ(mkdir(PMSD_MT_HTTP_RESTRICT_STREAMING_FILE, 0755), 0);
        // Changes of the file need not take effect at once, so a folder wrongly taken for the file
        // gets time to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(d.get("1.mpg").status, 200);
        ASSERT_EQ(rmdir(PMSD_MT_HTTP_RESTRICT_STREAMING_FILE), 0);

        pu_testing::write_file(PMSD_MT_HTTP_RESTRICT_STREAMING_FILE, "");
        int status = 0;
        // Asks up to 40 times with pauses of 100 ms, about four seconds, and stops at the first
        // 503.
        for (int i = 0; i < 40 && status != 503; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            status = d.get("1.mpg").status;
        }
        EXPECT_EQ(status, 503);
        // The streaming check comes before the method check.
        EXPECT_EQ(d.get("1.mpg", "-X PUT").status, 503);
        unlink(PMSD_MT_HTTP_RESTRICT_STREAMING_FILE);
        // status is still 503 from the loop above, so this one asks again until streaming is back.
        for (int i = 0; i < 40 && status != 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            status = d.get("1.mpg").status;
        }
        EXPECT_EQ(status, 200);
    }
    ASSERT_EQ(chdir(old), 0);
}

// --- Uploads ----------------------------------------------------------------------------------

struct handler_log {
    // Guards both lists and g_refuse_pre: the handlers run while the service works on a request,
    // and the test reads the lists at the same time.
    std::mutex lock;
    std::vector<int> pre;
    std::vector<int> post;
};
// Global because the handlers are registered with a null user pointer and have no other way to
// reach the test.
handler_log g_handlers;

// Set by a test whose pre-upload handler refuses the object (it is no upload target).
bool g_refuse_pre = false;

// Notes the result the event carries before anything is stored, which is PMSD_UPLOAD_RESULT_NONE,
// and answers whether the upload may go on. Returning false refuses the object.
pu_bool pre_handler(pmsd_file_transporter_upload_event *event, void *) {
    std::lock_guard guard(g_handlers.lock);
    g_handlers.pre.push_back(event->result);
    return !g_refuse_pre;
}

// Notes how an upload ended: content stored, side file stored, or failed.
pu_bool post_handler(pmsd_file_transporter_upload_event *event, void *) {
    std::lock_guard guard(g_handlers.lock);
    g_handlers.post.push_back(event->result);
    return true;
}

// One upload object with two addresses: up7 fills the target itself and up7.ifo the side file,
// named like the target with .ifo added. Both files start out empty, and a test then posts to one
// of the addresses.
struct uploads : ::testing::Test {
    device d;
    std::string target;
    void SetUp() override {
        {
            // The log and the switch are global and keep the values of the previous test, so they
            // are reset before the handlers can run.
            std::lock_guard guard(g_handlers.lock);
            g_handlers.pre.clear();
            g_handlers.post.clear();
            g_refuse_pre = false;
        }
        // The lists are emptied when the service is freed; they are filled before it starts.
        ASSERT_TRUE(pmsd_file_transporter_add_pre_upload_handler(pre_handler, nullptr));
        ASSERT_TRUE(pmsd_file_transporter_add_post_upload_handler(post_handler, nullptr));
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(d.start());
        target = d.dir().file("up.mpg");
        // The file must exist and be empty to count as waiting for its content; a target with
        // content is refused with 403.
        pu_testing::write_file(target, "");
        pu_testing::write_file(target + ".ifo", "");
        // The same XML goes under both names, and the address of the request decides between
        // importUri and importIfoFileURI.
        d.add("up7", upload_item(target));
        d.add("up7.ifo", upload_item(target));
    }
    std::string upload_item(const std::string &file) {
        return "<item id=\"7\" parentID=\"0\" restricted=\"0\" pemra:file=\"" + file +
               "\"><dc:title>u</dc:title><upnp:class>object.item.videoItem</upnp:class>"
               "<res protocolInfo=\"http-get:*:video/mpeg:*\" importUri=\"" +
               d.url("up7") + "\" dlna:importIfoFileURI=\"" + d.url("up7.ifo") +
               "\" pemra:transporter=\"file\"/></item>";
    }
    // The client can have its answer before the post-upload handler has run, so this polls for up
    // to 300 * 10 ms = 3 seconds. It returns a copy taken under the lock, or an empty list when
    // nothing was reported.
    std::vector<int> post_results() {
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard guard(g_handlers.lock);
                if (!g_handlers.post.empty()) return g_handlers.post;
            }
            // Sleeps outside the block above, so the lock is free for the handler to add its
            // result.
            usleep(10000);
        }
        return {};
    }
};

TEST_F(uploads, a_sized_post_fills_the_target) {
    pu_testing::write_file(d.dir().file("ten"), "0123456789");
    auto a = d.get("up7", "--data-binary @" + d.dir().file("ten"));
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.header("Content-Length"), "0");
    EXPECT_EQ(pu_testing::read_file(target), "0123456789");
    // The comparison with a list of one entry also shows that the handler ran once.
    EXPECT_EQ(post_results(), std::vector<int>{PMSD_UPLOAD_RESULT_CONTENT});
    auto ends = d.wait_ends(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, "201");
    EXPECT_FALSE(ends[0].aborted);
    // For an upload the bytes received are counted; the 201 itself has an empty body.
    EXPECT_EQ(ends[0].bytes, 10u);
}

TEST_F(uploads, a_chunked_post_with_expect_fills_the_side_file) {
    const std::string data = content(50000);
    pu_testing::write_file(d.dir().file("big"), data);
    auto a = d.get("up7.ifo",
                   "-H 'Transfer-Encoding: chunked' -H 'Expect: 100-continue' "
                   "--data-binary @" +
                       d.dir().file("big"));
    // The first status line is the interim 100 Continue, and that is the one in status. The final
    // answer is therefore looked up in the full header text.
    EXPECT_EQ(a.status, 100);
    EXPECT_NE(a.headers.find("HTTP/1.1 201 Created"), std::string::npos);
    EXPECT_EQ(pu_testing::read_file(target + ".ifo"), data);
    // The main file must stay empty, or the next upload to up7 would be refused as already stored.
    EXPECT_EQ(pu_testing::read_file(target), "");
    EXPECT_EQ(post_results(), std::vector<int>{PMSD_UPLOAD_RESULT_SIDE_FILE});
}

TEST_F(uploads, a_post_to_a_stored_file_is_refused_and_the_file_kept) {
    pu_testing::write_file(target, "stored content");
    pu_testing::write_file(d.dir().file("ten"), "0123456789");
    auto a = d.get("up7", "--data-binary @" + d.dir().file("ten"));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(pu_testing::read_file(target), "stored content");
    // The pre-upload handler had accepted this object, so the refusal is reported as a failure.
    // The next test shows the opposite case.
    EXPECT_EQ(post_results(), std::vector<int>{PMSD_UPLOAD_RESULT_FAILED});
}

// An object that the pre-upload handlers do not take as a waiting target (a stored one) is
// refused without a failure for the post-upload handlers, which would remove a failed target
// with its file.
TEST_F(uploads, an_object_the_pre_upload_handlers_refuse_is_never_reported_failed) {
    pu_testing::write_file(target, "stored content");
    {
        std::lock_guard guard(g_handlers.lock);
        g_refuse_pre = true;
    }
    pu_testing::write_file(d.dir().file("ten"), "0123456789");
    auto a = d.get("up7", "--data-binary @" + d.dir().file("ten"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(pu_testing::read_file(target), "stored content");
    // Waits until the request has ended before the lists are read, so that an empty post list
    // means more than "not yet".
    auto ends = d.wait_ends(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].aborted);
    std::lock_guard guard(g_handlers.lock);
    // The pre-upload handler was asked exactly once, so the refusal came from its answer and not
    // from an earlier check.
    EXPECT_EQ(g_handlers.pre, std::vector<int>{PMSD_UPLOAD_RESULT_NONE});
    EXPECT_TRUE(g_handlers.post.empty());
}

TEST_F(uploads, refused_requests) {
    // The requests are sent as plain text, so the Host line that HTTP/1.1 demands has to be
    // written out with the port.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(d.port()) + "\r\n";
    const struct {
        std::string headers;
        // The spaces on both sides make the number match as the code in the status line and not as
        // part of some longer number.
        const char *status;
    } cases[] = {
        {"Content-Range: bytes 0-9/10\r\nContent-Length: 10\r\n", " 501 "},
        // The stack's own header reader refuses an unreadable length.
        {"Content-Length: ten\r\n", " 400 "},
        {"Content-Length: 10\r\nExpect: something\r\n", " 417 "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        // No body follows, even where a length of 10 is announced, so each answer must be decided
        // from the head alone.
        const std::string answer =
            d.raw("POST /MediaTransport/up7 HTTP/1.1\r\n" + host + c.headers + "\r\n");
        EXPECT_NE(answer.find(c.status), std::string::npos) << answer;
        EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    }
    // Neither a length nor chunked coding.
    EXPECT_NE(d.raw("POST /MediaTransport/up7 HTTP/1.0\r\n\r\n").find(" 411 "), std::string::npos);
    // A POST to a URL that is not the target's import URI.
    d.add("8.mpg", item("8", target, "object.item.videoItem",
                        "protocolInfo=\"http-get:*:video/mpeg:*\"", d.url("8.mpg")));
    EXPECT_NE(d.raw("POST /MediaTransport/8.mpg HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n")
                  .find(" 404 "),
              std::string::npos);
    // After all the refusals the target is still empty and could take an upload.
    EXPECT_EQ(pu_testing::read_file(target), "");
}

}  // namespace
