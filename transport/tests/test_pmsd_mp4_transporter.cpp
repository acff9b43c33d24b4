// The MP4 transporter behind the HttpMediaTransport service on loopback, driven by curl, on
// MP4 files that ffmpeg makes with the movie box last: the served stream against ffprobe's
// box order and ffmpeg's frames, byte ranges as slices of the whole stream, the header rules
// and their statuses, the post events, and a stop during a transfer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "transport/pmsd_mp4_transporter.h"
#include "transport/tests/mt_http_device.h"
#include "transport/tests/pmsd_mp4_test_support.h"

namespace {

using pmsd_mt_test::device;
using namespace pmsd_mp4_test;

// Offers byte ranges through OP=01. The flags let the Streaming request in
// refuses_by_the_header_rules through, in contrast to those of 6.mp4 in the same test.
constexpr const char *kInfo =
    "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;"
    "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";

std::string item(const std::string &id, const std::string &path, const std::string &res,
                 const char *upnp_class = "object.item.videoItem") {
    // pemra:file names the file on disk to be served. A null class leaves the upnp:class element
    // out altogether, which 3.mp4 needs.
    return "<item id=\"" + id + "\" parentID=\"0\" restricted=\"1\" pemra:file=\"" + path +
           "\"><dc:title>t</dc:title>" +
           (upnp_class != nullptr ? std::string("<upnp:class>") + upnp_class + "</upnp:class>"
                                  : std::string()) +
           res + "</item>";
}

template <typename F>
F entry(const char *name) {
    // The lookup returns an untyped function for a name, and nothing checks the cast, so the
    // caller must name the function type that belongs to that entry.
    return reinterpret_cast<F>(pmsd_mp4_transporter_get_query_interface()(name));
}

// Runs a real HTTP service on loopback with one item, 1.mp4. The original file and its relocated
// form are kept in memory as the reference for each answer.
struct mp4 : ::testing::Test {
    device d;
    std::string original, expected;

    void SetUp() override {
        ASSERT_FALSE(fixture_dir().empty()) << "no MP4 fixtures";
        ASSERT_TRUE(d.ok());
        // The transporter is registered before the device starts, so it is there for the first
        // request.
        ASSERT_TRUE(pmsd_mt_http_add_transporter(d.handle(), PMSD_MT_HTTP_SERVICE_ID,
                                                 pmsd_mp4_transporter_get_query_interface()));
        ASSERT_TRUE(d.start());
        original = pu_testing::read_file(fixture("last.mp4"));
        expected = relocated(original);
        // Moving the movie box to the front changes offsets but not the length. That is why the
        // original size can serve as the res size, the Content-Length and the total in
        // Content-Range.
        ASSERT_EQ(expected.size(), original.size());
        add("1.mp4", fixture("last.mp4"), original.size());
    }
    std::string res(const std::string &segment, uint64_t size, const char *info = kInfo) {
        // The size attribute is always written here, so 2.mp4, which must lack it, builds its res
        // by hand.
        return std::string("<res protocolInfo=\"") + info + "\" size=\"" + std::to_string(size) +
               "\">" + d.url(segment) + "</res>";
    }
    void add(const std::string &segment, const std::string &path, uint64_t size) {
        // The item id is the segment up to its first dot, so 1.mp4 becomes item 1. The last
        // argument is the transporter label given to the resource.
        d.add(segment, item(segment.substr(0, segment.find('.')), path, res(segment, size)), "mp4");
    }
};

TEST_F(mp4, serves_the_movie_box_first_with_the_original_frames) {
    const auto a = d.get("1.mp4");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Length"), std::to_string(original.size()));
    EXPECT_EQ(a.header("Content-Type"), "video/mp4");
    EXPECT_TRUE(a.header("Content-Range").empty());
    EXPECT_FALSE(a.header("ETag").empty());
    // A byte-for-byte comparison with the relocated file, which also covers the rewritten chunk
    // offsets.
    ASSERT_EQ(a.body, expected);

    // ffprobe sees the movie box before the media data in the served stream.
    const std::string served = d.dir().file("served.mp4");
    pu_testing::write_file(served, a.body);
    int status = 0;
    // The pattern matches both moov and mdat, and the root parent leaves out nested boxes, so the
    // trace shows just the order of the two at top level.
    const std::string trace =
        pu_testing::run_command("ffprobe -v trace " + pu_testing::shell_quote(served) +
                                    " 2>&1 | grep -o \"type:'m[od][oa][vt]' parent:'root'\"",
                                &status);
    EXPECT_EQ(trace, "type:'moov' parent:'root'\ntype:'mdat' parent:'root'\n");

    // Read from a pipe, which cannot seek back, it gives the original's frames.
    const std::string frames = " -map 0 -c copy -f framemd5 - 2>/dev/null";
    // Framemd5 with stream copy hashes the packets without decoding them, and -map 0 takes in each
    // stream, so a wrong chunk offset shows up as a different hash.
    const std::string from_pipe = pu_testing::run_command(
        "curl -s --max-time 15 '" + d.url("1.mp4") + "' | ffmpeg -nostdin -i pipe:0" + frames,
        &status);
    const std::string from_file = pu_testing::run_command(
        "ffmpeg -nostdin -i " + pu_testing::shell_quote(fixture("last.mp4")) + frames, &status);
    // Error output is discarded, so two failed runs would both be empty and compare equal. Finding
    // the subtitle stream proves that there is real output and that this track is included.
    EXPECT_NE(from_file.find("#media_type 3: subtitle"), std::string::npos) << from_file;
    EXPECT_EQ(from_pipe, from_file);

    // Two GETs have been made, the plain one and the one piped into ffmpeg. The end events are
    // waited for because they can come after the client already has its body.
    const auto ends = d.wait_ends(2);
    ASSERT_GE(ends.size(), 2u);
    EXPECT_EQ(ends[0].status, "200");
    EXPECT_FALSE(ends[0].aborted);
    EXPECT_EQ(ends[0].bytes, original.size());
}

TEST_F(mp4, answers_ranges_as_slices_of_the_whole_stream) {
    // Valid offsets run from 0 to n - 1. The last case asks for n - 10 to n + 100 and must be cut
    // to ten bytes ending at n - 1.
    const uint64_t n = expected.size();
    const struct {
        std::string range;
        uint64_t first;
        uint64_t last;
    } cases[] = {
        {"bytes=0-99", 0, 99},
        {"bytes=100-", 100, n - 1},
        {"bytes=-500", n - 500, n - 1},
        {"bytes=40-5000", 40, 5000},
        {"bytes=" + std::to_string(n - 10) + "-" + std::to_string(n + 100), n - 10, n - 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.range);
        const auto a = d.get("1.mp4", " -H 'Range: " + c.range + "'");
        ASSERT_EQ(a.status, 206);
        EXPECT_EQ(a.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                 std::to_string(c.last) + "/" + std::to_string(n));
        // Both ends of a range are inclusive, hence the + 1: 0-99 is 100 bytes.
        EXPECT_EQ(a.body, expected.substr(c.first, c.last - c.first + 1));
    }
    // A range that starts at n is one past the last byte, so nothing of it can be served.
    EXPECT_EQ(d.get("1.mp4", " -H 'Range: bytes=" + std::to_string(n) + "-'").status, 416);
    // A Range beside a time seek wins; the entity tag makes the conditions.
    EXPECT_EQ(d.get("1.mp4", " -H 'Range: bytes=0-9' -H 'TimeSeekRange.dlna.org: npt=1-'").status,
              206);
    const std::string etag = d.get("1.mp4", " -I").header("ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(d.get("1.mp4", " -H 'If-None-Match: " + etag + "'").status, 304);
    EXPECT_EQ(d.get("1.mp4", " -H 'If-Match: \"1-2\"'").status, 412);
    // An If-Modified-Since that is not a date is ignored, and the file is sent as usual.
    EXPECT_EQ(d.get("1.mp4", " -H 'If-Modified-Since: soon'").status, 200);
}

TEST_F(mp4, refuses_by_the_header_rules) {
    const std::string other = d.dir().file("copy.mp4");
    pu_testing::write_file(other, original);
    d.add("2.mp4",
          item("2", other,
               "<res protocolInfo=\"" + std::string(kInfo) + "\">" + d.url("2.mp4") + "</res>"),
          "mp4");
    // Items 2 to 6 each break one thing: no size, no class, a res with another URL, no file on
    // disk, and flags that do not allow Streaming. The other parts stay valid, so the status
    // points to that one cause.
    d.add("3.mp4", item("3", other, res("3.mp4", original.size()), nullptr), "mp4");
    d.add("4.mp4", item("4", other, res("elsewhere.mp4", original.size())), "mp4");
    d.add("5.mp4", item("5", d.dir().file("missing.mp4"), res("5.mp4", 10)), "mp4");
    d.add("6.mp4",
          item("6", other,
               res("6.mp4", original.size(),
                   "http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
                   "00500000000000000000000000000000")),
          "mp4");
    const struct {
        const char *name;
        const char *segment;
        const char *arguments;
        int status;
    } cases[] = {
        {"Interactive", "1.mp4", " -H 'transferMode.dlna.org: Interactive'", 406},
        {"unknown mode", "1.mp4", " -H 'transferMode.dlna.org: Sometimes'", 406},
        {"Background with real-time info", "1.mp4",
         " -H 'transferMode.dlna.org: Background' -H 'realTimeInfo.dlna.org: DLNA.ORG_TLAG=*'",
         400},
        {"Background alone", "1.mp4", " -H 'transferMode.dlna.org: Background' -I", 200},
        {"last mode counts", "1.mp4",
         " -H 'transferMode.dlna.org: Interactive' -H 'transferMode.dlna.org: Streaming' -I", 200},
        {"time seek without Range", "1.mp4", " -H 'TimeSeekRange.dlna.org: npt=1-'", 406},
        {"play speed without Range", "1.mp4", " -H 'PlaySpeed.dlna.org: speed=2'", 406},
        {"two Range headers", "1.mp4", " -H 'Range: bytes=0-1' -H 'range: bytes=2-3'", 400},
        {"a Range list", "1.mp4", " -H 'Range: bytes=0-1,4-5'", 400},
        {"POST", "1.mp4", " -X POST -d x", 501},
        {"no size", "2.mp4", "", 500},
        {"no class", "3.mp4", "", 500},
        {"no res of the URL", "4.mp4", "", 500},
        {"missing file", "5.mp4", "", 500},
        {"Streaming refused by the flags", "6.mp4", " -H 'transferMode.dlna.org: Streaming'", 406},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(d.get(c.segment, c.arguments).status, c.status);
    }
    const auto head = d.get("1.mp4", " -I");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(original.size()));
    // Curl does not read a body after HEAD, so the answer is taken from a raw connection. The
    // first blank line must be the last four bytes.
    const std::string raw = d.raw(
        "HEAD /MediaTransport/1.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_GT(raw.size(), 4u);
    EXPECT_EQ(raw.find("\r\n\r\n"), raw.size() - 4) << "HEAD answered with a body";
}

// A relocatable file of a 64 MiB sparse media data box.
std::string make_large(const pu_testing::scratch_dir &dir, uint64_t *size) {
    const std::string path = dir.file("large.mp4");
    // The ftyp box takes 16 bytes and the mdat header 8, so the media data starts at 24, the one
    // chunk offset in the table below.
    const std::string head = box("ftyp", "isom" + be32(0)) + be32(8 + (64u << 20)) + "mdat";
    const std::string moov = box("moov", trak(stco({24})));
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Steps back over the mdat header to the start of the box and adds its full length: 24 - 8 + 8
    // + 67108864 = 67108888, the first byte after the media data.
    const off_t moov_at = static_cast<off_t>(head.size() - 8 + 8 + (64u << 20));
    const bool ok =
        fd >= 0 && write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
        pwrite(fd, moov.data(), moov.size(), moov_at) == static_cast<ssize_t>(moov.size());
    if (fd >= 0) close(fd);
    *size = static_cast<uint64_t>(moov_at) + moov.size();
    // An empty path reports the failure, which the caller asserts on.
    return ok ? path : std::string();
}

TEST_F(mp4, stop_ends_a_transfer_in_progress) {
    uint64_t size = 0;
    const std::string path = make_large(d.dir(), &size);
    ASSERT_FALSE(path.empty());
    add("7.mp4", path, size);
    const std::string sink = d.dir().file("large.out");
    // Curl blocks until the transfer ends, so it runs on its own thread while the test calls stop.
    std::thread client([&] {
        int status = 0;
        // At 2 MiB a second the 64 MiB would take about 32 seconds, and curl gives up after 20.
        // The transfer cannot complete by itself before stop is called.
        pu_testing::run_command(
            "curl -s --max-time 20 --limit-rate 2M -o '" + sink + "' '" + d.url("7.mp4") + "'",
            &status);
    });
    // Wait (bounded) until the body is arriving, then stop the transporter under it.
    for (int i = 0; i < 1000 && pu_testing::read_file(sink).size() < 4096; ++i) {
        // At most 1000 waits of 10 ms, about ten seconds, so a transfer that never starts cannot
        // hang the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto started = std::chrono::steady_clock::now();
    entry<pmsd_transporter_stop_function>(pmsd_transporter_interface_name_stop())();
    const auto stopped = std::chrono::steady_clock::now() - started;
    const auto ends = d.wait_ends(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, "200");
    EXPECT_TRUE(ends[0].aborted);
    // Together with the upper limit this shows that the body had begun and was cut off partway.
    EXPECT_GT(ends[0].bytes, 0u);
    EXPECT_LT(ends[0].bytes, size);
    // stop returned once the transfer had ended: well before curl's own limit.
    EXPECT_LT(stopped, std::chrono::seconds(5));
    client.join();
    // While stopped a GET is refused; started again it is served.
    EXPECT_EQ(d.get("1.mp4").status, 500);
    ASSERT_TRUE(entry<pmsd_transporter_start_function>(pmsd_transporter_interface_name_start())());
    // Comparing the body, not just the status, shows that serving works fully again after the
    // restart.
    EXPECT_EQ(d.get("1.mp4").body, expected);
}

}  // namespace
