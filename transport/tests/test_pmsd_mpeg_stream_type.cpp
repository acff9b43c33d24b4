// The MPEG stream-type probe on hand-built packet files (sync offsets, prefixes, lost syncs
// and stuffing) and on ffmpeg's program and transport streams, and the DLNA.ORG_OP answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/pu_test_support.h"
#include "transport/pmsd_mpeg_stream_type.h"
#include "transport/tests/pmsd_mpeg_test_support.h"

namespace {

using namespace std::string_literals;

// size bytes of 188-byte packets (sync 0x47, zero payload) behind a lead-in, each packet
// optionally behind a 4-byte prefix; the packets listed in broken get `bad` as sync byte.
std::string packets(size_t size, size_t lead_in, bool prefixed, uint8_t first_prefix,
                    const std::vector<size_t> &broken = {}, uint8_t bad = 0x00) {
    // Without prefixes, packet n has its sync byte at lead_in + n * 188. With prefixes it is at
    // lead_in + n * 192 + 4, so the second sync byte of a prefixed file without lead-in is at 196.
    std::string s(lead_in, '\x5a');
    for (size_t n = 0; s.size() < size; ++n) {
        std::string packet(188, '\0');
        packet[0] = '\x47';
        for (size_t b : broken)
            if (b == n) packet[0] = static_cast<char>(bad);
        // The suffix s on the literal matters: as a plain C string, three NULs would append
        // nothing and the packets would stay 188 bytes apart. A nonzero first_prefix goes into the
        // first packet alone.
        if (prefixed) s += std::string(1, static_cast<char>(n == 0 ? first_prefix : 0)) + "\0\0\0"s;
        s += packet;
    }
    // The loop stops at or past size, so this usually cuts the last packet short: 20000 bytes hold
    // 106 whole packets and 72 bytes of the next.
    s.resize(size);
    return s;
}

pmsd_mpeg_stream_type probe(const std::string &path, bool *ok) {
    // When open fails, fd is -1, the && below skips the probe and ok becomes false; the close of
    // -1 then just returns an error.
    const int fd = open(path.c_str(), O_RDONLY);
    pmsd_mpeg_stream_type type = 99;
    // Finding the size leaves the file offset at the end, and the descriptor is passed on like
    // that, so the probe cannot count on starting at byte 0.
    off_t size = lseek(fd, 0, SEEK_END);
    *ok = fd >= 0 &&
          pmsd_mpeg_file_transporter_get_stream_type(fd, static_cast<uint64_t>(size), &type);
    close(fd);
    return type;
}

TEST(PmsdMpegStreamType, HandBuiltPackets) {
    struct row {
        const char *name;
        std::string data;
        pmsd_mpeg_stream_type type;
    };
    // The loss rows come in pairs around a limit: 4 of 5 in 40000 bytes, 12 of 13 in 1 MB. Packet
    // 600 starts at byte 112800, where a thirteenth loss no longer counts. In the program stream
    // rows the byte after 0xBA tells the kind: 0x21 starts with the bits 0010 of MPEG-1, 0x44 with
    // the 01 of MPEG-2, and 0x84 with neither. The low three bits of 0xFA announce the two 0xFF
    // stuffing bytes after it.
    const row rows[] = {
        {"188 at offset 0", packets(20000, 0, false, 0), pmsd_mpeg_stream_type_ts_188},
        {"garbage byte first", packets(20000, 1, false, 0), pmsd_mpeg_stream_type_ts_other},
        {"192 zero prefixes", packets(20000, 0, true, 0), pmsd_mpeg_stream_type_ts_192_zero},
        {"192 stamped prefix", packets(20000, 0, true, 0x12), pmsd_mpeg_stream_type_ts_192_stamped},
        {"0xFF sync is no miss", packets(8000, 0, false, 0, {5}, 0xFF),
         pmsd_mpeg_stream_type_ts_188},
        {"a lost sync in a small file", packets(8000, 0, false, 0, {5}),
         pmsd_mpeg_stream_type_none},
        {"40000 bytes lose 4", packets(40000, 0, false, 0, {3, 20, 40, 60}),
         pmsd_mpeg_stream_type_ts_188},
        {"40000 bytes lose 5", packets(40000, 0, false, 0, {3, 20, 40, 60, 80}),
         pmsd_mpeg_stream_type_none},
        {"1 MB loses 12",
         packets(1000000, 0, false, 0, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23}),
         pmsd_mpeg_stream_type_ts_188},
        {"1 MB loses 13",
         packets(1000000, 0, false, 0, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25}),
         pmsd_mpeg_stream_type_none},
        {"1 MB loses 13 past the window",
         packets(1000000, 0, false, 0, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 600}),
         pmsd_mpeg_stream_type_ts_188},
        {"empty", "", pmsd_mpeg_stream_type_none},
        {"only padding packets of a program stream", "\0\0\x01\xbe\0\x04\xff\xff\xff\xff"s,
         pmsd_mpeg_stream_type_none},
        {"an MPEG-1 pack", "\0\0\x01\xba\x21\0\x01\0\x01\x80\0\x01"s,
         pmsd_mpeg_stream_type_ps_mpeg1},
        {"an MPEG-2 pack with stuffing",
         "\0\0\x01\xba\x44\0\x04\0\x04\x01\x01\x89\xc3\xfa\xff\xff"s,
         pmsd_mpeg_stream_type_ps_mpeg2},
        {"a pack of neither kind", "\0\0\x01\xba\x84\0\x04\0\x04\x01\x01\x89\xc3\xf8"s,
         pmsd_mpeg_stream_type_none},
        {"a packet length past the end",
         "\0\0\x01\xba\x44\0\x04\0\x04\x01\x01\x89\xc3\xf8\0\0\x01\xe0\xff\xff"s,
         pmsd_mpeg_stream_type_ps_mpeg2},
    };
    pu_testing::scratch_dir dir;
    for (const row &r : rows) {
        const std::string path = dir.file("probe");
        ASSERT_TRUE(pu_testing::write_file(path, r.data));
        bool ok = false;
        EXPECT_EQ(probe(path, &ok), r.type) << r.name;
        // Finding no MPEG stream is still a successful probe, so ok is true for the rows that
        // expect none, the empty file included.
        EXPECT_TRUE(ok) << r.name;
    }
}

TEST(PmsdMpegStreamType, FfmpegStreams) {
    // An ASSERT, because without the generated files the rows below would fail one by one and hide
    // the real cause.
    ASSERT_FALSE(pmsd_test::mpeg_fixture_dir().empty()) << "the fixture generator failed";
    const struct {
        const char *file;
        pmsd_mpeg_stream_type type;
    } rows[] = {
        {"mpeg1.mpg", pmsd_mpeg_stream_type_ps_mpeg1},
        {"mpeg2.vob", pmsd_mpeg_stream_type_ps_mpeg2},
        {"cbr.ts", pmsd_mpeg_stream_type_ts_188},
        {"nopat.ts", pmsd_mpeg_stream_type_ts_188},
        {"m2ts.m2ts", pmsd_mpeg_stream_type_ts_192_stamped},
        {"zero.m2ts", pmsd_mpeg_stream_type_ts_192_zero},
    };
    for (const auto &r : rows) {
        bool ok = false;
        EXPECT_EQ(probe(pmsd_test::fixture(r.file), &ok), r.type) << r.file;
        EXPECT_TRUE(ok) << r.file;
    }
}

TEST(PmsdMpegStreamType, StampedPacketsNeedTwoWholePackets) {
    // The sync bytes say 192-byte packets, but the two prefixes cannot be read.
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("short");
    // Two prefixed packets take 384 bytes. The cut to 197 keeps the first packet (0 to 191), the
    // second prefix (192 to 195) and the second sync byte at 196, where the file ends.
    std::string data = packets(383, 0, true, 0);
    ASSERT_TRUE(pu_testing::write_file(path, data.substr(0, 197)));
    // Starts as true so that the false below must come from the probe. The type is ignored, since
    // a failed probe promises none.
    bool ok = true;
    probe(path, &ok);
    EXPECT_FALSE(ok);
}

TEST(PmsdMpegStreamType, OpValue) {
    ASSERT_FALSE(pmsd_test::mpeg_fixture_dir().empty()) << "the fixture generator failed";
    pu_testing::scratch_dir dir;
    const std::string other = dir.file("other.ts");
    // Three bytes of lead-in move the first sync byte off offset 0, as in the garbage byte row
    // above.
    ASSERT_TRUE(pu_testing::write_file(other, packets(20000, 3, false, 0)));
    // The first digit of the answer stands for time seek, the second for byte ranges. Byte ranges
    // are offered in each row; time seek needs a nonzero duration, where even 1 will do, and is
    // refused to the shifted stream in spite of its 90000.
    const struct {
        std::string path;
        uint32_t duration;
        const char *op;
    } rows[] = {
        {pmsd_test::fixture("cbr.ts"), 90000, "11"},
        {pmsd_test::fixture("cbr.ts"), 0, "01"},
        {pmsd_test::fixture("mpeg2.vob"), 1, "11"},
        {pmsd_test::fixture("mpeg1.mpg"), 0, "01"},
        {pmsd_test::fixture("zero.m2ts"), 5, "11"},
        {pmsd_test::fixture("m2ts.m2ts"), 5, "11"},
        {other, 90000, "01"},
    };
    for (const auto &r : rows) {
        const char *op = nullptr;
        ASSERT_TRUE(pmsd_mpeg_file_transporter_get_op_value(r.path.c_str(), r.duration, &op))
            << r.path;
        EXPECT_STREQ(op, r.op) << r.path << " " << r.duration;
    }
    const char *op = nullptr;
    EXPECT_FALSE(pmsd_mpeg_file_transporter_get_op_value(dir.file("missing").c_str(), 1, &op));
}

}  // namespace
