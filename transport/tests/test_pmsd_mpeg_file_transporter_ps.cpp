// Program-stream time seek on ffmpeg's MPEG-1 and MPEG-2 program streams: ranges start at pack
// headers, at the GOP at or before the requested time, and ffprobe finds the reported times in
// them. Also the PES time stamps of both syntaxes, a rate far above the file's average, ends
// past the last picture, and a stream whose time stamps start again half-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

#include "testing/pu_test_support.h"
#include "transport/pmsd_mpeg_file_transporter_ps.h"
#include "transport/tests/pmsd_mpeg_test_support.h"
#include "util/pu_file.h"

namespace {

using namespace std::string_literals;

// Milliseconds, as in every time passed to the seek below: 90 s. The number happens to equal the
// tick rate of a PTS, but no time stamp is computed from it here.
constexpr uint32_t k_duration = 90000;

// The five bytes of a time stamp with the given four-bit prefix.
std::string pts_bytes(uint8_t prefix, uint64_t v) {
    // The 33 bits are split 3, 8, 7, 8 and 7, with a marker bit of 1 closing the first, third and
    // last byte. For prefix 2 and 90000 (0x15F90) the bytes are 21 00 05 BF 21.
    const uint8_t b[5] = {
        static_cast<uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 1),
        static_cast<uint8_t>(v >> 22),
        static_cast<uint8_t>(((v >> 14) & 0xFE) | 1),
        static_cast<uint8_t>(v >> 7),
        static_cast<uint8_t>(((v << 1) & 0xFE) | 1),
    };
    // The explicit length keeps zero bytes, such as the second one for 90000, from ending the
    // string.
    return std::string(reinterpret_cast<const char *>(b), 5);
}

TEST(PmsdMpegPes, TimeStamps) {
    // Bit 32 is set, so a parser that keeps only 32 bits of the time stamp fails these rows.
    const uint64_t v = 0x1ABCDEF01ull;
    // Each row holds the bytes that follow a packet's length field. A complete header without a
    // time stamp gives true and PMSD_MPEG_PTS_NONE, one that ends too early gives false and the
    // same value. The s suffix matters: without it "\x80\x00\x00" would shrink to one byte. The
    // MPEG-1 row with prefix 3 carries no DTS bytes, so the PTS must be returned without reading
    // on to them.
    const struct {
        const char *name;
        std::string bytes;
        bool ok;
        uint64_t pts;
    } rows[] = {
        {"MPEG-2 PTS", "\x80\x80\x05"s + pts_bytes(2, v), true, v},
        {"MPEG-2 PTS and DTS", "\x81\xc0\x0a"s + pts_bytes(3, v) + pts_bytes(1, 7), true, v},
        {"MPEG-2 none", "\x80\x00\x00"s, true, PMSD_MPEG_PTS_NONE},
        {"MPEG-2 cut short", "\x80\x80\x05\x21\x00\x01"s, false, PMSD_MPEG_PTS_NONE},
        {"MPEG-2 no flags byte", "\x80"s, false, PMSD_MPEG_PTS_NONE},
        {"MPEG-1 PTS", pts_bytes(2, 90000), true, 90000},
        {"MPEG-1 stuffing, buffer, PTS and DTS", "\xff\xff\x60\x2e"s + pts_bytes(3, v), true, v},
        {"MPEG-1 none", "\xff\x0f"s, true, PMSD_MPEG_PTS_NONE},
        {"MPEG-1 only stuffing", "\xff\xff\xff"s, false, PMSD_MPEG_PTS_NONE},
        {"MPEG-1 cut short", "\xff\x21\x00"s, false, PMSD_MPEG_PTS_NONE},
        {"empty", "", false, PMSD_MPEG_PTS_NONE},
    };
    for (const auto &r : rows) {
        // The output is compared in the failing rows too, so the function has to write it even
        // when it returns false.
        uint64_t pts = 0;
        EXPECT_EQ(pmsd_mpeg_pes_get_pts(reinterpret_cast<const uint8_t *>(r.bytes.data()),
                                        r.bytes.size(), &pts),
                  r.ok)
            << r.name;
        EXPECT_EQ(pts, r.pts) << r.name;
    }
}

// Returns the bytes this process has requested through read calls so far, cached data included.
// The counter covers the whole process, so two calls measure a search only if nothing else reads
// in between. Without the entry the result is 0.
uint64_t rchar() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Holds a descriptor for one scope. If the open or the status call fails, size stays 0, which is
// what a test can assert on before it divides or seeks.
struct opened {
    int fd = -1;
    uint64_t size = 0;
    explicit opened(const std::string &path) {
        pu_file_status st{};
        if (pu_file_open_read(&fd, path.c_str()) && pu_file_get_fstatus(fd, &st)) size = st.size;
    }
    ~opened() { pu_file_close(fd); }
};

class PmsdMpegPsTimeSeek : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing generator shows
        // up once per test and not as a string of seek errors.
        ASSERT_FALSE(pmsd_test::mpeg_fixture_dir().empty()) << "the fixture generator failed";
    }
};

TEST_F(PmsdMpegPsTimeSeek, RangesStartAtGopsBeforeTheRequest) {
    pu_testing::scratch_dir dir;
    for (const char *name : {"mpeg1.mpg", "mpeg2.vob"}) {
        const std::string path = pmsd_test::fixture(name);
        opened f(path);
        ASSERT_GT(f.size, 0u);
        // The whole file in memory lets the returned offsets be compared with the bytes found
        // there.
        const std::string data = pu_testing::read_file(path);
        // The first video PTS of a stream need not be 0, so times in a cut piece are compared as
        // differences from whole.first.
        const pmsd_test::pts_span whole = pmsd_test::video_pts_span(path);
        // Bytes per second, although the name says bits: a file of 9,000,000 bytes gives 100,000.
        const uint32_t bitrate = static_cast<uint32_t>(f.size * 1000 / k_duration);
        for (uint32_t start : {0u, 10000u, 30000u, 60000u, 61234u}) {
            for (uint32_t end : {k_duration, start + 20000}) {
                SCOPED_TRACE(std::string(name) + " " + std::to_string(start) + "-" +
                             std::to_string(end));
                pmsd_time_range time{start, end, k_duration};
                pu_http_range range{0, f.size, f.size};
                ASSERT_TRUE(
                    pmsd_mpeg_file_transporter_ps_time_seek(&range, &time, bitrate, f.fd, f.size));
                EXPECT_EQ(range.total, f.size);
                // These two checks are fatal because substr throws when its offset lies past the
                // end. The start is tested first, so the subtraction in the second cannot wrap.
                ASSERT_LE(range.start, f.size);
                ASSERT_LE(range.length, f.size - range.start);
                EXPECT_EQ(data.substr(range.start, 4), "\0\0\x01\xba"s);
                // The start may only move back, to the GOP that holds the requested time, and by
                // no more than half a second. Were it later, the unsigned difference below would
                // wrap to a huge value and fail as well.
                EXPECT_LE(time.start, start);
                EXPECT_LE(start - time.start, 500u);
                if (start == 0) {
                    EXPECT_EQ(range.start, 0u);
                }
                if (end == k_duration) {
                    EXPECT_EQ(range.start + range.length, f.size);
                } else {
                    // The end moves the other way, forward to a picture at or after the requested
                    // time, and the first byte left out begins the next pack.
                    EXPECT_GE(time.end, end);
                    EXPECT_EQ(data.substr(range.start + range.length, 4), "\0\0\x01\xba"s);
                }
                const std::string piece = dir.file(std::string("cut-") + name);
                ASSERT_TRUE(pmsd_test::cut(path, range.start, range.length, piece));
                const pmsd_test::pts_span got = pmsd_test::video_pts_span(piece);
                ASSERT_FALSE(std::isnan(got.first));
                // time.start is in milliseconds from the beginning of the stream, ffprobe's values
                // are in seconds, hence the division.
                EXPECT_NEAR(got.first - whole.first, time.start / 1000.0, 0.5);
                if (end != k_duration) {
                    EXPECT_NEAR(got.last - whole.first, time.end / 1000.0, 0.5);
                }
            }
        }
    }
}

TEST_F(PmsdMpegPsTimeSeek, RateAboveTheAverageIsLimited) {
    const std::string path = pmsd_test::fixture("mpeg2.vob");
    opened f(path);
    const uint32_t bitrate = static_cast<uint32_t>(f.size * 1000 / k_duration);
    pmsd_time_range fair{30000, 50000, k_duration}, high{30000, 50000, k_duration};
    pu_http_range a{0, f.size, f.size}, b{0, f.size, f.size};
    ASSERT_TRUE(pmsd_mpeg_file_transporter_ps_time_seek(&a, &fair, bitrate, f.fd, f.size));
    // At the true rate 30 s of 90 s lies at a third of the file. A hundredfold rate would place it
    // about 33 file lengths in, so the search must bound its guess to reach the same GOP. Only the
    // starts are compared.
    ASSERT_TRUE(pmsd_mpeg_file_transporter_ps_time_seek(&b, &high, bitrate * 100, f.fd, f.size));
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(fair.start, high.start);
}

TEST_F(PmsdMpegPsTimeSeek, EndPastTheLastPicture) {
    const std::string path = pmsd_test::fixture("mpeg2.vob");
    opened f(path);
    const std::string data = pu_testing::read_file(path);
    const uint32_t bitrate = static_cast<uint32_t>(f.size * 1000 / k_duration);
    // The resource claims a longer duration than the stream holds.
    pmsd_time_range time{30000, 95000, 100000};
    pu_http_range range{0, f.size, f.size};
    ASSERT_TRUE(pmsd_mpeg_file_transporter_ps_time_seek(&range, &time, bitrate, f.fd, f.size));
    EXPECT_EQ(time.end, 95000u);
    const uint64_t end = range.start + range.length;
    // With no picture at or after 95 s, the range has to run up to the first pack header within
    // the last 4096 bytes, or to the end of the file if none begins there.
    const size_t tail = data.find("\0\0\x01\xba"s, f.size - 4096);
    EXPECT_EQ(end, tail == std::string::npos ? f.size : tail);
}

TEST_F(PmsdMpegPsTimeSeek, TimeStampsThatStartAgain) {
    // Two recordings one after the other: every search must end, and within its budget.
    const std::string path = pmsd_test::fixture("twice.vob");
    opened f(path);
    const std::string data = pu_testing::read_file(path);
    const uint32_t bitrate = static_cast<uint32_t>(f.size * 1000 / k_duration);
    // The starts lie on both sides of the half-way point. One time stamp can occur in both halves,
    // so the test checks bounds and pack alignment, not which occurrence was found.
    for (uint32_t start : {10000u, 40000u, 50000u, 60000u, 80000u}) {
        SCOPED_TRACE(start);
        pmsd_time_range time{start, start + 5000, k_duration};
        pu_http_range range{0, f.size, f.size};
        // Taken after the file has been loaded, so the difference covers the seek plus the few
        // bytes of reading the counter itself.
        const uint64_t before = rchar();
        ASSERT_TRUE(pmsd_mpeg_file_transporter_ps_time_seek(&range, &time, bitrate, f.fd, f.size));
        EXPECT_LE(rchar() - before, 3ull * PMSD_MPEG_PS_SEARCH_MAX_BYTES);
        ASSERT_LE(range.start, f.size);
        ASSERT_LE(range.length, f.size - range.start);
        // A start equal to the file size is accepted here, and then there is no header to look at.
        if (range.start < f.size) {
            EXPECT_EQ(data.substr(range.start, 4), "\0\0\x01\xba"s);
        }
        EXPECT_LE(time.start, start);
    }
}

TEST(PmsdMpegPsFailures, NoVideoOrNoFile) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("audio.mpg");
    // A pack header and audio packets only.
    std::string data = "\0\0\x01\xba\x44\0\x04\0\x04\x01\x01\x89\xc3\xf8"s;
    // Each packet is 14 bytes: start code, a length of 8, three header bytes and a five-byte PTS,
    // with no payload. There are valid time stamps in the file, but none belongs to video.
    for (int i = 0; i < 50; ++i) data += "\0\0\x01\xc0\0\x08\x80\x80\x05"s + pts_bytes(2, 9000);
    ASSERT_TRUE(pu_testing::write_file(path, data));
    opened f(path);
    pmsd_time_range time{1000, 2000, 3000};
    pu_http_range range{0, f.size, f.size};
    EXPECT_FALSE(pmsd_mpeg_file_transporter_ps_time_seek(&range, &time, 1000, f.fd, f.size));
    EXPECT_FALSE(pmsd_mpeg_file_transporter_ps_time_seek(&range, &time, 1000, -1, f.size));
    // Both failed calls shared these structs, and their starts must still be what the caller
    // passed in.
    EXPECT_EQ(range.start, 0u);
    EXPECT_EQ(time.start, 1000u);
}

}  // namespace
