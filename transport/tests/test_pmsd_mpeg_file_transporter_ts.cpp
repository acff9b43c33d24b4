// Transport-stream time seek on ffmpeg's streams (188-byte packets at a constant rate, stamped
// and zero-prefixed 192-byte packets, a clock that wraps, a stream without PAT): the returned
// ranges start on packet boundaries, and ffprobe finds in them the video times asked for. Also
// the bitrate estimate, the failures and what the source table sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transport/pmsd_mpeg_file_transporter_ts.h"
#include "transport/tests/pmsd_mpeg_test_support.h"

namespace {

// Milliseconds, the unit of the time ranges; dividing size * 1000 by it gives bytes per second.
constexpr uint32_t k_duration = 90000;

// One stream and how to walk it. packet is the distance between packets; in the 192-byte forms
// four extra bytes come before the 188 of the transport packet.
struct fixture_row {
    const char *file;
    pmsd_mpeg_stream_type type;
    uint32_t packet;
};
// PcrPidAndPcrs picks entries 0 and 3 by index, so new rows belong at the end.
const fixture_row k_fixtures[] = {
    {"cbr.ts", pmsd_mpeg_stream_type_ts_188, 188},
    {"wrap.ts", pmsd_mpeg_stream_type_ts_188, 188},
    {"m2ts.m2ts", pmsd_mpeg_stream_type_ts_192_stamped, 192},
    {"zero.m2ts", pmsd_mpeg_stream_type_ts_192_zero, 192},
};

// Gives 0 when the status cannot be read.
uint64_t file_size(const std::string &path) {
    pu_file_status st{};
    return pu_file_get_status(path.c_str(), &st) ? st.size : 0;
}

// Runs one seek with a fresh file source that has not been opened: the function under test gets
// the path, opens the source and must close it again. That is checked after failed seeks too,
// since a closed source has fd -1. The check is not fatal, so the source is still freed.
bool seek(const std::string &path, pmsd_mpeg_stream_type type, uint32_t bitrate,
          pmsd_time_range *time, pu_http_range *range) {
    pmsd_mpeg_file_transporter_ts_source *source =
        pmsd_mpeg_file_transporter_ts_file_source_create();
    const bool ok =
        pmsd_mpeg_file_transporter_ts_time_seek(type, range, time, bitrate, path.c_str(), source);
    EXPECT_EQ(source->fd, -1) << "the source is left open";
    source->free(source);
    return ok;
}

class PmsdMpegTsTimeSeek : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(pmsd_test::mpeg_fixture_dir().empty()) << "the fixture generator failed";
    }
};

TEST_F(PmsdMpegTsTimeSeek, RangesHoldTheRequestedTimes) {
    pu_testing::scratch_dir dir;
    const uint32_t starts[] = {0, 10000, 30000, 60000};
    for (const fixture_row &f : k_fixtures) {
        const std::string path = pmsd_test::fixture(f.file);
        const uint64_t size = file_size(path);
        const uint32_t bitrate = static_cast<uint32_t>(size * 1000 / k_duration);
        const pmsd_test::pts_span whole = pmsd_test::video_pts_span(path);
        ASSERT_FALSE(std::isnan(whole.first)) << f.file;
        const std::string data = pu_testing::read_file(path);
        for (uint32_t start : starts) {
            // Each start is tried with an open end, where the range must reach the last byte, and
            // with a window of 20 s.
            for (uint32_t end : {k_duration, start + 20000}) {
                SCOPED_TRACE(std::string(f.file) + " " + std::to_string(start) + "-" +
                             std::to_string(end));
                pmsd_time_range time{start, end, k_duration};
                pu_http_range range{0, size, size};
                ASSERT_TRUE(seek(path, f.type, bitrate, &time, &range));
                EXPECT_EQ(range.total, size);
                ASSERT_LE(range.start, size);
                ASSERT_LE(range.length, size - range.start);
                EXPECT_EQ(range.start % f.packet, 0u);
                // Guards the index on the next line. A start equal to the file size would
                // otherwise read past the data.
                ASSERT_LT(range.start + f.packet - 188, data.size());
                // The sync byte 0x47 sits at offset 0 of a 188-byte packet and at offset 4 of a
                // 192-byte one, which is what packet - 188 yields.
                EXPECT_EQ(data[range.start + f.packet - 188], '\x47');
                if (start == 0) {
                    EXPECT_EQ(range.start, 0u);
                    EXPECT_EQ(time.start, 0u);
                }
                if (end == k_duration) {
                    EXPECT_EQ(range.start + range.length, size);
                }
                // Here the reported start may lie on either side of the request, within half a
                // second; it is not tied to a GOP.
                EXPECT_NEAR(time.start, start, 500);
                const std::string piece = dir.file(std::string("cut-") + f.file);
                ASSERT_TRUE(pmsd_test::cut(path, range.start, range.length, piece));
                const pmsd_test::pts_span got = pmsd_test::video_pts_span(piece);
                ASSERT_FALSE(std::isnan(got.first));
                // The reported time alone could be wrong in step with the range, so ffprobe's
                // first video PTS in the cut piece is held against it, relative to the first PTS
                // of the whole stream.
                EXPECT_NEAR(got.first - whole.first, time.start / 1000.0, 0.5);
                if (end != k_duration) {
                    EXPECT_NEAR(got.last - whole.first, time.end / 1000.0, 0.5);
                }
            }
        }
    }
}

TEST_F(PmsdMpegTsTimeSeek, PastTheLastClockServesTheEnd) {
    for (const fixture_row &f : k_fixtures) {
        SCOPED_TRACE(f.file);
        const std::string path = pmsd_test::fixture(f.file);
        const uint64_t size = file_size(path);
        const uint32_t bitrate = static_cast<uint32_t>(size * 1000 / k_duration);
        // The resource claims a longer duration than the stream holds.
        pmsd_time_range time{95000, 100000, 100000};
        pu_http_range range{0, size, size};
        ASSERT_TRUE(seek(path, f.type, bitrate, &time, &range));
        // When no clock value reaches the requested start, the reported start becomes the claimed
        // duration, 100000, not the 95000 asked for.
        EXPECT_EQ(time.start, 100000u);
        // The file size rounded down to whole packets. For a file made of whole packets the range
        // is therefore empty, yet the seek succeeds.
        EXPECT_EQ(range.start, size / f.packet * f.packet);
        EXPECT_EQ(range.start + range.length, size);
    }
}

TEST_F(PmsdMpegTsTimeSeek, StampsWithAWrongBitrate) {
    // 30 % off: the first guess lies about 18 s away, in the neighbouring period of the
    // 39.8 s stamp clock.
    const std::string path = pmsd_test::fixture("m2ts.m2ts");
    const uint64_t size = file_size(path);
    const double real = static_cast<double>(size) * 1000 / k_duration;
    pu_testing::scratch_dir dir;
    const pmsd_test::pts_span whole = pmsd_test::video_pts_span(path);
    // A rate of 0.7 puts the first guess for 60 s near 42 s, and 1.3 puts it near 78 s. By its
    // stamp alone, 60 s looks the same as 60 - 39.8 = 20.2 s, so the search has to work out which
    // period it is in.
    for (double factor : {0.7, 1.3}) {
        SCOPED_TRACE(factor);
        pmsd_time_range time{60000, k_duration, k_duration};
        pu_http_range range{0, size, size};
        ASSERT_TRUE(seek(path, pmsd_mpeg_stream_type_ts_192_stamped,
                         static_cast<uint32_t>(real * factor), &time, &range));
        ASSERT_TRUE(pmsd_test::cut(path, range.start, range.length, dir.file("cut.m2ts")));
        const pmsd_test::pts_span got = pmsd_test::video_pts_span(dir.file("cut.m2ts"));
        // The PTS does not restart with the packet stamps, so landing in the wrong period would
        // show here as an error of about 39.8 s.
        EXPECT_NEAR(got.first - whole.first, 60.0, 0.5);
    }
}

TEST_F(PmsdMpegTsTimeSeek, StampsAroundTheirWrap) {
    // The 30-bit stamps start again every 39.8 s; starts and ends just before and after the
    // first wrap must not be mistaken for times one period away.
    const std::string path = pmsd_test::fixture("m2ts.m2ts");
    const uint64_t size = file_size(path);
    const uint32_t bitrate = static_cast<uint32_t>(size * 1000 / k_duration);
    const std::string data = pu_testing::read_file(path);
    ASSERT_GE(data.size(), 4u);
    // The four bytes before the first packet, read as a big-endian number. The low 30 bits are the
    // arrival stamp; the mask drops the two bits above it. The casts to uint8_t come first because
    // char may be signed, and a byte such as 0x90 would otherwise spread ones into the upper bits.
    const uint32_t first =
        ((uint32_t{uint8_t(data[0])} << 24) | (uint32_t{uint8_t(data[1])} << 16) |
         (uint32_t{uint8_t(data[2])} << 8) | uint8_t(data[3])) &
        0x3FFFFFFF;
    // Ticks left until the stamp reaches 2^30, divided by 27000 ticks per millisecond. A first
    // stamp of 0 would give 39768 ms, and a larger one brings the wrap closer.
    const uint32_t wrap_ms = static_cast<uint32_t>((0x40000000ull - first) / 27000);
    pu_testing::scratch_dir dir;
    const pmsd_test::pts_span whole = pmsd_test::video_pts_span(path);
    // With 2 s windows the first two ranges run across the wrap and the last two begin after it.
    // The subtractions are unsigned, so the wrap must lie at least 300 ms into the stream.
    for (uint32_t start : {wrap_ms - 300, wrap_ms - 20, wrap_ms + 20, wrap_ms + 300}) {
        SCOPED_TRACE(start);
        pmsd_time_range time{start, start + 2000, k_duration};
        pu_http_range range{0, size, size};
        ASSERT_TRUE(seek(path, pmsd_mpeg_stream_type_ts_192_stamped, bitrate, &time, &range));
        // Near the wrap the requested start has to come back unchanged, a stricter demand than the
        // 500 ms allowed in the general test.
        EXPECT_EQ(time.start, start);
        ASSERT_TRUE(pmsd_test::cut(path, range.start, range.length, dir.file("cut.m2ts")));
        const pmsd_test::pts_span got = pmsd_test::video_pts_span(dir.file("cut.m2ts"));
        EXPECT_NEAR(got.first - whole.first, start / 1000.0, 0.5);
        EXPECT_NEAR(got.last - whole.first, (start + 2000) / 1000.0, 0.5);
    }
}

TEST_F(PmsdMpegTsTimeSeek, WithoutPatTheBitrateDecides) {
    const std::string path = pmsd_test::fixture("nopat.ts");
    const uint64_t size = file_size(path);
    // Must exist before the seek, as it collects the messages logged during it.
    pu_testing::log_capture log;
    pmsd_time_range time{30000, k_duration, k_duration};
    pu_http_range range{0, size, size};
    // The rate is a fixed 70000, not derived from the file, so the expected position can only come
    // from this number.
    ASSERT_TRUE(seek(path, pmsd_mpeg_stream_type_ts_188, 70000, &time, &range));
    EXPECT_TRUE(log.contains("I: pmsd_mpeg_file_transporter_ts: time index seek is NOT supported"));
    EXPECT_TRUE(log.contains("no PCR PID; estimating from the bitrate")) << log.all();
    // 70000 bytes/s times 30 s is 2100000, rounded down to a packet boundary: 11170 * 188 =
    // 2099960.
    EXPECT_EQ(range.start, 70000ull * 30 / 188 * 188);
    EXPECT_EQ(range.start + range.length, size);
    EXPECT_EQ(time.start, 30000u);
}

TEST(PmsdMpegTsEstimate, PositionsFromTheBitrate) {
    // A stream of 64 MiB without a single sync byte: only the estimate can answer.
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("blank.ts");
    const uint64_t size = 64ull << 20;
    {
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extending an empty file this way makes it read as zeros without writing 64 MiB.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
    }
    // Both ends are rate times seconds, rounded down to a packet: 10 s to 20 s gives 9999908 and
    // 19999816. An end estimated past the file is replaced by the file size. In the row that
    // starts at 3000 s the estimate of 3000000000 exceeds the 67108864 bytes, so the range starts
    // at 67108856 and holds the last 8 bytes. The reported times are not adjusted for the
    // rounding.
    const struct {
        uint32_t start, end, bitrate;
        pmsd_mpeg_stream_type type;
        uint64_t first, length;
        uint32_t time_start, time_end;
    } rows[] = {
        // (60000000 / 188) * 188
        {60000, 3600000, 1000000, pmsd_mpeg_stream_type_ts_188, 59999824, size - 59999824, 60000,
         3600000},
        {60000, 3600000, 1000000, pmsd_mpeg_stream_type_ts_192_zero, 60000000, size - 60000000,
         60000, 3600000},
        {10000, 20000, 1000000, pmsd_mpeg_stream_type_ts_188, 9999908, 19999816 - 9999908, 10000,
         20000},
        // A start past the end: the duration and the end of the file.
        {3000000, 3500000, 1000000, pmsd_mpeg_stream_type_ts_188, size / 188 * 188,
         size - size / 188 * 188, 3600000, 3500000},
        {3000000, 3010000, 10000, pmsd_mpeg_stream_type_ts_188, 29999912, 100016, 3000000, 3010000},
        {0, 1000, 1000000, pmsd_mpeg_stream_type_ts_188, 0, 999972, 0, 1000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.start);
        // All rows share a duration of 3600000 ms, the value reported as the start when the
        // request lies past the file.
        pmsd_time_range time{r.start, r.end, 3600000};
        pu_http_range range{0, size, size};
        ASSERT_TRUE(seek(path, r.type, r.bitrate, &time, &range));
        EXPECT_EQ(range.start, r.first);
        EXPECT_EQ(range.length, r.length);
        EXPECT_EQ(range.total, size);
        EXPECT_EQ(time.start, r.time_start);
        EXPECT_EQ(time.end, r.time_end);
    }
}

TEST(PmsdMpegTsEstimate, Failures) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("blank.ts");
    // A hundred packets' worth of zeros: no sync byte, so no clock to search by, and the bitrate
    // is the only thing left to go on.
    ASSERT_TRUE(pu_testing::write_file(path, std::string(188 * 100, '\0')));
    pmsd_time_range time{1000, 2000, 3000};
    pu_http_range range{0, 18800, 18800};
    // In turn: a rate of 0, from which no position follows; a file that does not exist; and two
    // stream types that this transport-stream seek refuses.
    EXPECT_FALSE(seek(path, pmsd_mpeg_stream_type_ts_188, 0, &time, &range));
    EXPECT_FALSE(seek(dir.file("missing.ts"), pmsd_mpeg_stream_type_ts_188, 1000, &time, &range));
    EXPECT_FALSE(seek(path, pmsd_mpeg_stream_type_ts_other, 1000, &time, &range));
    EXPECT_FALSE(seek(path, pmsd_mpeg_stream_type_ps_mpeg2, 1000, &time, &range));
    // The four calls share the same structs, so the starts must have survived all of them.
    EXPECT_EQ(time.start, 1000u);
    EXPECT_EQ(range.start, 0u);
}

TEST_F(PmsdMpegTsTimeSeek, PcrPidAndPcrs) {
    // ffmpeg's video PID carries the PCR: 0x100, and 0x1011 in its M2TS mode.
    const struct {
        fixture_row f;
        uint16_t pid;
    } rows[] = {{k_fixtures[0], 0x100}, {k_fixtures[3], 0x1011}};
    for (const auto &[f, expected_pid] : rows) {
        SCOPED_TRACE(f.file);
        pmsd_mpeg_file_transporter_ts_source *s =
            pmsd_mpeg_file_transporter_ts_file_source_create();
        ASSERT_TRUE(s->open(s, pmsd_test::fixture(f.file).c_str()));
        uint16_t pid = 0;
        ASSERT_TRUE(pmsd_mpeg_file_transporter_ts_get_pcr_pid(s, f.packet, &pid));
        EXPECT_EQ(pid, expected_pid);
        // Starts at a value other than 0 so that tell has to write it. Finding the PCR PID reads
        // from the source, and the position must be back at the beginning afterwards.
        uint64_t at = 1;
        ASSERT_TRUE(s->tell(s, &at));
        EXPECT_EQ(at, 0u);
        // Large enough for the longer of the two packet sizes.
        uint8_t buffer[192];
        uint64_t pos = 0, pcr = 0;
        // Preset to true, so a successful search has to clear it.
        pu_bool eod = true;
        ASSERT_TRUE(pmsd_mpeg_file_transporter_ts_find_pcr(s, buffer, f.packet, pid, 1000, &pos,
                                                           &pcr, &eod));
        EXPECT_FALSE(eod);
        EXPECT_EQ(pos % f.packet, 0u);
        EXPECT_GT(pcr, 0u);
        // A budget of 0, or one that the PCR interval exceeds, fails.
        EXPECT_FALSE(
            pmsd_mpeg_file_transporter_ts_find_pcr(s, buffer, f.packet, pid, 0, &pos, &pcr, &eod));
        EXPECT_FALSE(pmsd_mpeg_file_transporter_ts_find_pcr(s, buffer, f.packet, 0x1FFE, 50, &pos,
                                                            &pcr, &eod));
        // Closing and freeing are separate steps, and the source has to be closed while it still
        // exists.
        s->close(s);
        s->free(s);
    }
}

// Calls the file source through its function pointers, each taking the source itself as first
// argument. The order matters: the slots tried before open need no file, while the position checks
// build on one another, from the seek to 4, through the read, to the final 10.
TEST(PmsdMpegTsSource, FileSourceSlots) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("f");
    ASSERT_TRUE(pu_testing::write_file(path, "0123456789"));
    pmsd_mpeg_file_transporter_ts_source *s = pmsd_mpeg_file_transporter_ts_file_source_create();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fd, -1);
    EXPECT_EQ(s->reserved1(s), 0);
    pu_bool flag = true;
    // The return value says that the call worked, the flag carries the answer. It is set to true
    // before each query so that the false must come from the slot.
    EXPECT_TRUE(s->reserved10(s, &flag));
    EXPECT_FALSE(flag);
    flag = true;
    EXPECT_TRUE(s->has_time_index(s, &flag));
    EXPECT_FALSE(flag);
    // A failed open must leave the source usable, since the same one is opened again on the next
    // line.
    EXPECT_FALSE(s->open(s, dir.file("missing").c_str()));
    ASSERT_TRUE(s->open(s, path.c_str()));
    pu_file_status st{};
    ASSERT_TRUE(s->get_status(s, path.c_str(), &st));
    EXPECT_EQ(st.size, 10u);
    uint64_t at = 0;
    ASSERT_TRUE(s->seek(s, 4, &at));
    EXPECT_EQ(at, 4u);
    char buf[8];
    uint32_t n = 0;
    // Eight bytes are requested but only six follow offset 4. A short read counts as success, and
    // n tells how many bytes of buf are valid.
    ASSERT_TRUE(s->read(s, buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), "456789");
    ASSERT_TRUE(s->tell(s, &at));
    EXPECT_EQ(at, 10u);
    pmsd_time_range time{0, 0, 0};
    // Agrees with has_time_index: a plain file has no index to seek by time, so this slot fails
    // even while the file is open.
    EXPECT_FALSE(s->seek_time(s, 10, &time));
    EXPECT_TRUE(s->close(s));
    // The value -1 marks a closed source, and the seek helper above relies on it to detect one
    // left open.
    EXPECT_EQ(s->fd, -1);
    s->free(s);
}

}  // namespace
