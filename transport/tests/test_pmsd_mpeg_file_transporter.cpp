// The MPEG file transporter behind the HttpMediaTransport service on loopback, driven by curl
// and raw requests: the header rules and their statuses, time seek on a 600 s recording (the
// answer line, the body against the file's own bytes and ffprobe), the side file, the
// conditional answers and the post-transport events.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <regex>
#include <string>

#include "transport/pmsd_mpeg_file_transporter.h"
#include "transport/tests/mt_http_device.h"
#include "transport/tests/pmsd_mpeg_test_support.h"
#include "util/http/pu_http_date.h"

namespace {

using pmsd_mt_test::device;

constexpr const char *kFlags = "DLNA.ORG_FLAGS=01700000000000000000000000000000";
constexpr int32_t kMtime = 1300000000;

// op is the two-digit DLNA.ORG_OP value: the first digit announces time seek, the second byte
// ranges. "11" offers both and "01" only ranges, which is why 2.ts refuses a time seek.
std::string features(const char *op) {
    return std::string("DLNA.ORG_PN=MPEG_TS_SD_EU_ISO;DLNA.ORG_OP=") + op + ";" + kFlags;
}

// Serves one 600 s recording under three names that differ in what the res announces, so a
// different status for the same request comes from the announcement and not from the file. Only
// 1.ts is linked to the side file.
struct recording : ::testing::Test {
    device d;
    std::string path;
    std::string data;
    std::string side;

    void SetUp() override {
        path = pmsd_test::fixture("rec600.ts");
        data = pu_testing::read_file(path);
        side = pu_testing::read_file(path + ".ifo");
        ASSERT_FALSE(data.empty()) << "the MPEG fixtures could not be made";
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(pmsd_mt_http_add_transporter(d.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                                 pmsd_mpeg_file_transporter_get_query_interface()));
        ASSERT_TRUE(d.start());
        // The res bitrate counts bytes per second, so it is the file size over 600 s: 45,000,000
        // bytes would give 75000. 3.ts gets no bitrate and with that no time seek, although its OP
        // is 11.
        const std::string bitrate = std::to_string(data.size() / 600);
        add("1.ts", "1.ifo", path, features("11"), " bitrate=\"" + bitrate + "\"");
        add("2.ts", "", path, features("01"), " bitrate=\"" + bitrate + "\"");
        add("3.ts", "", path, features("11"), "");
    }

    // An object whose res is served under segment (and its side file under ifo).
    void add(const std::string &segment, const std::string &ifo, const std::string &file,
             const std::string &fourth, const std::string &attributes) {
        // The res text has to be the URL the client asks for, because the res is matched by it: an
        // item whose res names another URL is answered 500 in refuses_what_it_cannot_find_or_read.
        std::string res = "<res protocolInfo=\"http-get:*:video/mpeg:" + fourth +
                          "\" duration=\"0:10:00.000\"" + attributes +
                          " pemra:transporter=\"mpeg_file\"";
        if (!ifo.empty()) res += " dlna:ifoFileURI=\"" + d.url(ifo) + "\"";
        res += ">" + d.url(segment) + "</res>";
        // The id is the segment up to its dot, so "1.ts" becomes item "1". The path sits on the
        // item as pemra:file, which serves when the res has no pemra:file of its own.
        const std::string item = "<item id=\"" + segment.substr(0, segment.find('.')) +
                                 "\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + file +
                                 "\"><dc:title>t</dc:title><upnp:class>object.item</upnp:class>" +
                                 res + "</item>";
        d.add(segment, item, "mpeg_file");
        if (!ifo.empty()) d.add(ifo, item, "mpeg_file");
    }

    std::string headers(std::initializer_list<std::string> lines) {
        std::string args;
        // Each line becomes its own -H, so a header given twice goes out twice, as the duplicate
        // cases need. Values are put in single quotes for the shell and must not contain one.
        for (const std::string &l : lines) args += " -H '" + l + "'";
        return args;
    }
};

TEST_F(recording, answers_each_header_rule_with_its_status) {
    // The rows also fix which rule wins. A Range beside a time seek or a play speed takes over and
    // gives a plain 206. Interactive with a time seek is 400, a contradiction within the request,
    // though Interactive alone is 406. An unreadable time is 400, but a readable one that cannot
    // be met is 416: 0:11:00 is 660 s in a recording of 600 s.
    const struct {
        const char *name;
        const char *segment;
        std::initializer_list<std::string> lines;
        int status;
        bool seek_line;  // the answer carries timeseekrange.dlna.org
    } cases[] = {
        {"two ranges", "1.ts", {"Range: bytes=0-99,200-299"}, 400, false},
        {"two Range headers", "1.ts", {"Range: bytes=0-9", "Range: bytes=10-19"}, 400, false},
        {"two time seeks",
         "1.ts",
         {"TimeSeekRange.dlna.org: npt=1-", "TimeSeekRange.dlna.org: npt=2-"},
         400,
         false},
        {"time seek with Range",
         "1.ts",
         {"TimeSeekRange.dlna.org: npt=10-", "Range: bytes=0-99"},
         206,
         false},
        {"play speed alone", "1.ts", {"PlaySpeed.dlna.org: speed=2"}, 406, false},
        {"play speed with Range",
         "1.ts",
         {"PlaySpeed.dlna.org: speed=2", "Range: bytes=0-99"},
         206,
         false},
        {"Interactive with time seek",
         "1.ts",
         {"transferMode.dlna.org: Interactive", "TimeSeekRange.dlna.org: npt=10-"},
         400,
         false},
        {"Background with real-time info",
         "1.ts",
         {"transferMode.dlna.org: Background", "realTimeInfo.dlna.org: DLNA.ORG_TLAG=*"},
         400,
         false},
        {"mode Streamed", "1.ts", {"transferMode.dlna.org: Streamed"}, 406, false},
        {"mode Interactive refused by the flags",
         "1.ts",
         {"transferMode.dlna.org: Interactive"},
         406,
         false},
        {"OP 01", "2.ts", {"TimeSeekRange.dlna.org: npt=10-"}, 406, false},
        {"no bitrate", "3.ts", {"TimeSeekRange.dlna.org: npt=10-"}, 406, false},
        {"unreadable time", "1.ts", {"TimeSeekRange.dlna.org: npt=ten-"}, 400, false},
        {"end before start", "1.ts", {"TimeSeekRange.dlna.org: npt=10-5"}, 416, false},
        {"start at the duration", "1.ts", {"TimeSeekRange.dlna.org: npt=600-"}, 416, false},
        {"start past the duration", "1.ts", {"TimeSeekRange.dlna.org: npt=0:11:00-"}, 416, false},
        {"byte range past the end", "1.ts", {"Range: bytes=99999999999-"}, 416, false},
        {"time seek", "1.ts", {"TimeSeekRange.dlna.org: npt=10-"}, 200, true},
        {"plain", "1.ts", {}, 200, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto a = d.get(c.segment, headers(c.lines) + " -o /dev/null");
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.has_header("timeseekrange.dlna.org"), c.seek_line);
        // Each 206 row asks for bytes=0-99, so one expected Content-Range serves them; a row with
        // another range would need its own. A time seek is answered 200 without Content-Range,
        // even though it sends only part of the file.
        if (c.status == 206) {
            EXPECT_EQ(a.header("content-range"), "bytes 0-99/" + std::to_string(data.size()));
        }
        if (c.status == 200) {
            EXPECT_FALSE(a.has_header("content-range"));
        }
    }
    const std::string post =
        d.raw("POST /MediaTransport/1.ts HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.compare(0, 12, "HTTP/1.1 501"), 0) << post.substr(0, 40);
}

// The answer line "npt=S-E/600 bytes=A-B/size", or false.
bool seek_line(const std::string &line, double *start, double *end, uint64_t *first, uint64_t *last,
               uint64_t *total) {
    std::smatch m;
    // Compiled once, on the first call. regex_match needs the whole line, so a missing bytes part
    // or a duration other than 600 fails. "npt=9.8-600/600 bytes=188000-999999/1000000" gives
    // start 9.8, end 600, first 188000, last 999999 and total 1000000.
    static const std::regex kLine(
        R"(npt=([0-9.]+)-([0-9.]+)/600 bytes=([0-9]+)-([0-9]+)/([0-9]+))");
    if (!std::regex_match(line, m, kLine)) return false;
    *start = std::stod(m[1]);
    *end = std::stod(m[2]);
    *first = std::stoull(m[3]);
    *last = std::stoull(m[4]);
    *total = std::stoull(m[5]);
    return true;
}

TEST_F(recording, a_time_seek_answers_the_sought_bytes_of_the_file) {
    // The answered start may lie before the time asked for, by up to 1 s or 1.5 s here, but not
    // after it, apart from 0.001 s for rounding. In the second row 0:11:40 is 700 s, past the end
    // of the recording, so the end answered is 600.
    const struct {
        const char *value;
        double from, to;  // where the found start must lie
        double end;       // the end time answered
    } cases[] = {
        {"npt=10-", 9.0, 10.001, 600},
        {"npt=0:05:00-0:11:40", 299.0, 300.001, 600},
        {"npt=120.5-130", 119.0, 120.501, 130},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        auto a = d.get("1.ts", headers({std::string("TimeSeekRange.dlna.org: ") + c.value}));
        ASSERT_EQ(a.status, 200);
        double start = 0, end = 0;
        uint64_t first = 0, last = 0, total = 0;
        const std::string line = a.header("timeseekrange.dlna.org");
        ASSERT_TRUE(seek_line(line, &start, &end, &first, &last, &total)) << line;
        EXPECT_GE(start, c.from);
        EXPECT_LE(start, c.to);
        EXPECT_NEAR(end, c.end, 1.0);
        EXPECT_EQ(total, data.size());
        // These two bounds must hold before the subtraction and the substr below: with first above
        // last the unsigned length would wrap, and a first past the end would make substr throw.
        ASSERT_LE(first, last);
        ASSERT_LT(last, data.size());
        EXPECT_EQ(a.header("Content-Length"), std::to_string(last - first + 1));
        EXPECT_FALSE(a.has_header("content-range"));
        // Compared with == inside EXPECT_TRUE, so a mismatch does not print two large binary
        // bodies. The range also has to start on a multiple of 188, the transport stream packet
        // size, or the body would begin in the middle of a packet.
        EXPECT_TRUE(a.body == data.substr(first, last - first + 1));
        EXPECT_EQ(first % 188, 0u);
        EXPECT_EQ(a.header("contentfeatures.dlna.org"), features("11"));
        EXPECT_EQ(a.header("Vary"), "timeseekrange.dlna.org");
        EXPECT_EQ(a.header("Pragma"), "no-cache,ifoFileURI.dlna.org=\"" + d.url("1.ifo") + "\"");
        // ffprobe reads the cut as a transport stream whose first picture is near the start.
        const auto span = pmsd_test::video_pts_span(d.dir().file("curl.body"));
        EXPECT_FALSE(std::isnan(span.first));
    }
}

TEST_F(recording, head_answers_the_headers_of_get_without_a_body) {
    const std::string seek = headers({"TimeSeekRange.dlna.org: npt=10-"});
    auto get = d.get("1.ts", seek);
    auto head = d.get("1.ts", seek + " -I");
    EXPECT_EQ(head.status, 200);
    // curl -I writes the head where the body would go; none of the stream follows it.
    ASSERT_GE(get.body.size(), 188u);
    // The first 188 bytes of the GET body serve as the search key. The size check before it
    // matters: an empty key would match at position 0 and say nothing about the stream.
    EXPECT_EQ(head.body.find(get.body.substr(0, 188)), std::string::npos);
    for (const char *name : {"timeseekrange.dlna.org", "Content-Length", "Content-Type", "Etag",
                             "contentfeatures.dlna.org", "Pragma", "transferMode.dlna.org"}) {
        EXPECT_EQ(head.header(name), get.header(name)) << name;
    }
    auto plain = d.get("1.ts", "-I");
    EXPECT_EQ(plain.header("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(plain.header("Pragma"), "ifoFileURI.dlna.org=\"" + d.url("1.ifo") + "\"");
}

TEST_F(recording, the_side_file_is_served_byte_for_byte_and_never_sought) {
    auto a = d.get("1.ifo");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(a.body == side);
    EXPECT_FALSE(a.has_header("contentfeatures.dlna.org"));
    EXPECT_FALSE(a.has_header("Pragma"));
    // Both ends of a byte range count, so 256-511 is 256 bytes. The time seek after it is refused
    // with 406 although the same item announces OP 11 for the stream.
    auto part = d.get("1.ifo", headers({"Range: bytes=256-511"}));
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == side.substr(256, 256));
    EXPECT_EQ(d.get("1.ifo", headers({"TimeSeekRange.dlna.org: npt=1-"})).status, 406);
}

TEST(mpeg_file_transporter, refuses_what_it_cannot_find_or_read) {
    device d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(pmsd_mt_http_add_transporter(d.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                             pmsd_mpeg_file_transporter_get_query_interface()));
    ASSERT_TRUE(d.start());
    const std::string file = d.dir().file("r.ts");
    // 1880 is ten times 188, but no packet starts with the sync byte 0x47, so the file can be
    // opened and yet not be read as a transport stream.
    pu_testing::write_file(file, std::string(1880, 'x'));
    auto item = [&](const std::string &res, const std::string &object_file) {
        return "<item id=\"9\" parentID=\"0\" restricted=\"1\"" + object_file +
               "><dc:title>t</dc:title><upnp:class>object.item.videoItem</upnp:class>" + res +
               "</item>";
    };
    const std::string good_info = "protocolInfo=\"http-get:*:video/mpeg:" + features("11") + "\"";
    const std::string at = " pemra:file=\"" + file + "\"";
    // Items that cannot be used give 500, not a 4xx, and a bad duration fails even a plain GET. In
    // "not a stream" the res is complete (1880 bytes over 60 s is 31 bytes per second), so the
    // time seek fails on the file's contents and not on the announcement. In the last row the
    // item's path cannot be served, so the 200 shows that the res's pemra:file was used.
    const struct {
        const char *name;
        std::string didl_item;
        const char *seek;  // a time-seek value, or NULL
        int status;
    } cases[] = {
        {"no matching res", item("<res " + good_info + ">" + d.url("other.ts") + "</res>", at),
         nullptr, 500},
        {"no path", item("<res " + good_info + ">" + d.url("9.ts") + "</res>", ""), nullptr, 500},
        {"missing file",
         item("<res " + good_info + ">" + d.url("9.ts") + "</res>",
              " pemra:file=\"/nonexistent/x.ts\""),
         nullptr, 500},
        {"no protocolInfo", item("<res>" + d.url("9.ts") + "</res>", at), nullptr, 500},
        {"bad duration",
         item("<res " + good_info + " duration=\"soon\">" + d.url("9.ts") + "</res>", at), nullptr,
         500},
        {"not a stream",
         item("<res " + good_info + " duration=\"0:01:00\" bitrate=\"31\">" + d.url("9.ts") +
                  "</res>",
              at),
         "npt=1-", 500},
        {"the res's own path wins",
         item("<res " + good_info + " pemra:file=\"" + file + "\">" + d.url("9.ts") + "</res>",
              " pemra:file=\"/nonexistent\""),
         nullptr, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round registers 9.ts again, so the new item has to replace the one before it for
        // the row's status to mean anything.
        d.add("9.ts", c.didl_item, "mpeg_file");
        const std::string args =
            c.seek != nullptr ? std::string("-H 'TimeSeekRange.dlna.org: ") + c.seek + "'" : "";
        EXPECT_EQ(d.get("9.ts", args).status, c.status);
    }
    d.add("9.ts", "<notdidl", "mpeg_file");
    EXPECT_EQ(d.get("9.ts").status, 500);
}

// One small file modified at kMtime for the conditional headers.
TEST(mpeg_file_transporter, answers_conditional_requests_as_the_file_transporter) {
    device d;
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(pmsd_mt_http_add_transporter(d.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                             pmsd_mpeg_file_transporter_get_query_interface()));
    ASSERT_TRUE(d.start());
    const std::string file = d.dir().file("c.ts");
    pu_testing::write_file(file, std::string(1000, 'G'));
    utimbuf t{kMtime, kMtime};
    ASSERT_EQ(utime(file.c_str(), &t), 0);
    d.add("5.ts",
          "<item id=\"5\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + file +
              "\"><dc:title>t</dc:title><upnp:class>object.item.videoItem</upnp:class><res "
              "protocolInfo=\"http-get:*:video/mpeg:" +
              features("01") + "\">" + d.url("5.ts") + "</res></item>",
          "mpeg_file");
    // HTTP dates count whole seconds, so one second either side of kMtime is the closest miss. At
    // kMtime itself the file counts as unmodified: If-Modified-Since gives 304 and
    // If-Unmodified-Since lets the request through.
    char before[PU_RFC1123_DATE_SIZE], at[PU_RFC1123_DATE_SIZE], after[PU_RFC1123_DATE_SIZE];
    pu_rfc1123_date_fmt(before, kMtime - 1);
    pu_rfc1123_date_fmt(at, kMtime);
    pu_rfc1123_date_fmt(after, kMtime + 1);
    // The tag is the modification time and the size in bytes joined by a dash, in quotes: the
    // kMtime set with utime and the 1000 bytes written above. Changing either means changing this
    // string.
    const std::string etag = "\"1300000000-1000\"";
    const struct {
        std::string line;
        int status;
    } cases[] = {
        {"If-None-Match: " + etag, 304},
        {"If-None-Match: W/" + etag, 304},
        {"If-None-Match: *", 304},
        {"If-None-Match: \"1-1\"", 200},
        {"If-Match: \"1-1\"", 412},
        {"If-Match: " + etag, 200},
        {std::string("If-Modified-Since: ") + before, 200},
        {std::string("If-Modified-Since: ") + at, 304},
        {std::string("If-Modified-Since: ") + after, 304},
        {std::string("If-Unmodified-Since: ") + before, 412},
        {std::string("If-Unmodified-Since: ") + at, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto a = d.get("5.ts", "-H '" + c.line + "'");
        EXPECT_EQ(a.status, c.status);
        // A 304 still names the tag, so a client can match it to its copy, but it has neither a
        // body nor a length. The 412 answer is expected without a tag.
        EXPECT_EQ(a.header("Etag"), c.status == 412 ? "" : etag);
        if (c.status == 304) {
            EXPECT_TRUE(a.body.empty());
            EXPECT_FALSE(a.has_header("Content-Length"));
        }
    }
    auto ranged = d.get("5.ts", "-H 'Range: bytes=10-19' -H 'If-Range: " + std::string(at) + "'");
    EXPECT_EQ(ranged.status, 206);
    auto whole = d.get("5.ts", "-H 'Range: bytes=10-19' -H 'If-Range: " + etag + "'");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), 1000u);
    EXPECT_FALSE(whole.has_header("content-range"));
}

// Reads the first bytes of a GET with a small receive buffer and closes: the body cannot end.
void read_a_little_and_close(uint16_t port, const std::string &path) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A small receive buffer, set before connect so that it bounds the advertised window, keeps
    // the kernel from taking in the whole recording; the server still has bytes to send when the
    // socket closes.
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // recv gives up after 5 s and returns -1, so a server that stops sending ends the loop below
    // instead of hanging the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Some of the body has arrived once more than the head was read.
    char buffer[4096];
    size_t received = 0;
    // The count is set well above the size of the answer's head, so reaching it means body bytes
    // came. recv returns at most 4096 bytes at a time, so at least five calls are needed; 100
    // bounds the loop if the data comes in small pieces.
    for (int i = 0; i < 100 && received < 20000; ++i) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received += static_cast<size_t>(n);
    }
    EXPECT_GE(received, 20000u);
    close(fd);
}

TEST_F(recording, reports_only_complete_bodies_as_complete) {
    EXPECT_EQ(d.get("1.ts", headers({"TimeSeekRange.dlna.org: npt=10-5"})).status, 416);
    EXPECT_EQ(d.get("1.ts", "-I").status, 200);
    EXPECT_EQ(d.get("1.ts", headers({"Range: bytes=0-9999"})).status, 206);
    // The requests are made one after another and their end events are checked in that order. The
    // list keeps its earlier entries: the later wait asks for four and looks at index 3.
    auto ends = d.wait_ends(3);
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[0].status, "416");
    // An error answer counts as aborted with no bytes, a HEAD as complete with no bytes. The
    // ranged request is reported with status "200" although curl saw 206, and bytes counts the
    // body sent: 0 to 9999 makes 10000.
    EXPECT_TRUE(ends[0].aborted);
    EXPECT_EQ(ends[0].bytes, 0u);
    EXPECT_EQ(ends[1].status, "200");
    EXPECT_FALSE(ends[1].aborted);
    EXPECT_EQ(ends[1].bytes, 0u);
    EXPECT_EQ(ends[2].status, "200");
    EXPECT_FALSE(ends[2].aborted);
    EXPECT_EQ(ends[2].bytes, 10000u);

    read_a_little_and_close(d.port(), "/MediaTransport/1.ts");
    ends = d.wait_ends(4);
    ASSERT_EQ(ends.size(), 4u);
    EXPECT_EQ(ends[3].status, "200");
    EXPECT_TRUE(ends[3].aborted);
    EXPECT_GT(ends[3].bytes, 0u);
    EXPECT_LT(ends[3].bytes, data.size());
}

}  // namespace
