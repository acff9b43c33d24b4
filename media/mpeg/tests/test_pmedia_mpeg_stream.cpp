// MPEG stream reading: container detection of ffmpeg's five kinds, the lost-sync allowance,
// leading 0xFF bytes, the packet layout (plain, stamped, block container), the packet reader
// across blocks and on a damaged block header, the timestamp kind, and the information
// records' bit functions.
#include <gtest/gtest.h>

#include <string>

#include "media/mpeg/pmedia_mpeg_info.h"
#include "media/mpeg/tests/pmedia_mpeg_test_support.h"
#include "testing/pu_test_support.h"

namespace {

using pmedia_test::fixture;

// The kind starts at 99 so that a call which never writes its result stands out in the comparison.
uint32_t detect(const std::string &name) {
    uint32_t kind = 99;
    EXPECT_TRUE(pmedia_mpeg_detect_container(fixture(name).c_str(), &kind)) << name;
    return kind;
}

TEST(MpegDetect, KindsOfFfmpegStreams) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    const struct {
        const char *name;
        uint32_t kind;
    } cases[] = {
        {"ps1.mpg", PMEDIA_MPEG_CONTAINER_PS1},  {"ps2.vob", PMEDIA_MPEG_CONTAINER_PS2},
        {"ts.ts", PMEDIA_MPEG_CONTAINER_TS},     {"tts.m2ts", PMEDIA_MPEG_CONTAINER_TTS},
        {"es.m2v", PMEDIA_MPEG_CONTAINER_VIDEO},
    };
    for (const auto &c : cases) EXPECT_EQ(detect(c.name), c.kind) << c.name;
}

TEST(MpegDetect, LostSyncAllowance) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    // 51200 bytes allow 51200 / 8192 = 6 misses; larger files 12.
    EXPECT_EQ(detect("zero_sync_6.ts"), PMEDIA_MPEG_CONTAINER_TS);
    EXPECT_EQ(detect("zero_sync_7.ts"), PMEDIA_MPEG_CONTAINER_NONE);
    EXPECT_EQ(detect("zero_big_12.ts"), PMEDIA_MPEG_CONTAINER_TS);
    EXPECT_EQ(detect("zero_big_13.ts"), PMEDIA_MPEG_CONTAINER_NONE);
}

// A file that can be read but is not MPEG is a successful call with kind NONE, and so is an empty
// one. Only a file that cannot be opened makes the call itself fail.
TEST(MpegDetect, NotMpegAndMissingFile) {
    const std::string path = std::string(PU_TEST_BINARY_DIR) + "/mpeg_not_mpeg.bin";
    ASSERT_TRUE(pu_testing::write_file(path, std::string(5000, 'x')));
    uint32_t kind = 7;
    EXPECT_TRUE(pmedia_mpeg_detect_container(path.c_str(), &kind));
    EXPECT_EQ(kind, PMEDIA_MPEG_CONTAINER_NONE);
    ASSERT_TRUE(pu_testing::write_file(path, ""));
    EXPECT_TRUE(pmedia_mpeg_detect_container(path.c_str(), &kind));
    EXPECT_EQ(kind, PMEDIA_MPEG_CONTAINER_NONE);
    EXPECT_FALSE(pmedia_mpeg_detect_container("/nonexistent/x.ts", &kind));
}

// Carries the record out by value after its source is gone. Only the plain number fields of the
// copy are read.
struct layout_result {
    bool ok;
    pmedia_mpeg_ts_info ts;
};

layout_result layout_of(const std::string &name) {
    layout_result r{};
    pmedia_mpeg_ts_source *src = pmedia_mpeg_ts_source_file_create(fixture(name).c_str());
    // The source is used through the function pointers of its base, and the free call at the end
    // releases it the same way.
    pmedia_source *s = &src->base;
    EXPECT_TRUE(s->open(s));
    r.ok = pmedia_mpeg_detect_packet_layout(s, &r.ts);
    s->free(s);
    return r;
}

TEST(MpegDetect, PacketLayouts) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    const struct {
        const char *name;
        bool ok;
        uint32_t packet_size;
        uint32_t header_size;
        int32_t offset;
        uint32_t block;
    } cases[] = {
        {"ts.ts", true, 188, 0, 0, 0},          {"tts.m2ts", true, 192, 4, 0, 0},
        {"bc.m2ts", true, 192, 4, 0, 0},        {"bc_block.bin", true, 192, 4, 14, 1},
        {"ff188.ts", true, 188, 0, 0, 0},       {"ff100.ts", false, 0, 0, 0, 0},
        {"zero_sync_6.ts", true, 188, 0, 0, 0}, {"ps2.vob", false, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        const layout_result r = layout_of(c.name);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        // A file without a layout has no meaningful sizes, so the zeros in its row are
        // placeholders that are not compared.
        if (!c.ok || !r.ok) continue;
        // A stamped packet is 4 header bytes and the usual 188, hence 192. In the block container
        // the first packet starts at byte 14.
        EXPECT_EQ(r.ts.packet_size, c.packet_size) << c.name;
        EXPECT_EQ(r.ts.header_size, c.header_size) << c.name;
        EXPECT_EQ(r.ts.first_packet_offset, c.offset) << c.name;
        EXPECT_EQ(r.ts.block_container, c.block) << c.name;
    }
    // Leading 0xFF bytes never count as misses: both files are transport streams.
    EXPECT_EQ(detect("ff188.ts"), PMEDIA_MPEG_CONTAINER_TS);
    // Container detection accepts this file although layout detection turned it down above, so a
    // transport stream result does not promise a usable packet layout.
    EXPECT_EQ(detect("ff100.ts"), PMEDIA_MPEG_CONTAINER_TS);
}

// The packets of a file as the reader hands them out.
std::string read_packets(const std::string &name, bool *error) {
    pmedia_mpeg_ts_source *src = pmedia_mpeg_ts_source_file_create(fixture(name).c_str());
    pmedia_source *s = &src->base;
    std::string out;
    pmedia_mpeg_ts_info ts{};
    // The order matters: detecting the layout reads from the source, so it is moved back to the
    // start before the reader takes over. If one of the three steps fails, the error flag is left
    // as the caller set it.
    if (s->open(s) && pmedia_mpeg_detect_packet_layout(s, &ts) && s->seek(s, 0, nullptr)) {
        // The reader works in this buffer, which has to stay alive as long as the reader does. The
        // packet buffer has room for the larger of the two packet sizes, 192.
        uint8_t memory[8192];
        pmedia_mpeg_packet_reader r;
        pmedia_mpeg_packet_reader_init(&r, s, memory, sizeof memory, &ts);
        uint8_t packet[192];
        // The loop ends in the same way at the end of the file and on damage, so the error flag
        // has to be read afterwards to tell the two apart.
        while (pmedia_mpeg_packet_reader_read(&r, packet))
            out.append(reinterpret_cast<char *>(packet), ts.packet_size);
        *error = r.error;
        EXPECT_EQ(r.packets * ts.packet_size, out.size());
    }
    s->free(s);
    return out;
}

TEST(MpegReader, BlockContainerGivesThePlainPackets) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    // Starts as true, so a run that never gets as far as reading fails the check below.
    bool error = true;
    const std::string plain = read_packets("bc.m2ts", &error);
    EXPECT_FALSE(error);
    // The packets add up to the whole file, so nothing was skipped at the start or lost at the
    // end.
    EXPECT_EQ(plain, pu_testing::read_file(fixture("bc.m2ts")));
    // Blocks of 2048, 333 and 1000 bytes split packets and carry filler.
    EXPECT_EQ(read_packets("bc_block.bin", &error), plain);
    EXPECT_FALSE(error);
    // A nonzero first header byte in the second block stops the reader with its error flag.
    const std::string cut = read_packets("bc_block_bad.bin", &error);
    EXPECT_TRUE(error);
    // The first block of 2048 bytes holds 2048 / 192 = 10 whole packets, or 1920 bytes. The
    // eleventh continues in the damaged block and is dropped, not handed out in part.
    EXPECT_EQ(cut, plain.substr(0, 2048 / 192 * 192));
}

TEST(MpegReader, TimestampKinds) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    const struct {
        const char *name;
        uint32_t kind;
        bool ok;
    } cases[] = {
        {"ts.ts", PMEDIA_MPEG_TIMESTAMP_NONE, true},
        {"bc.m2ts", PMEDIA_MPEG_TIMESTAMP_ARRIVAL, true},
        {"bc_zero.m2ts", PMEDIA_MPEG_TIMESTAMP_ZERO, true},
        {"bc_block.bin", PMEDIA_MPEG_TIMESTAMP_ARRIVAL, true},
        {"tts.m2ts", PMEDIA_MPEG_TIMESTAMP_ARRIVAL, true},
    };
    for (const auto &c : cases) {
        pmedia_mpeg_ts_source *src = pmedia_mpeg_ts_source_file_create(fixture(c.name).c_str());
        pmedia_source *s = &src->base;
        pmedia_mpeg_ts_info ts{};
        ASSERT_TRUE(s->open(s));
        // Must come first and be fatal, because the timestamp check works on the packet layout
        // stored in the same record.
        ASSERT_TRUE(pmedia_mpeg_detect_packet_layout(s, &ts)) << c.name;
        EXPECT_EQ(pmedia_mpeg_detect_timestamp_kind(s, &ts), c.ok) << c.name;
        EXPECT_EQ(ts.timestamp_kind, c.kind) << c.name;
        // The bit is set for the kind NONE as well, so it says that the kind was determined and
        // not that timestamps exist.
        EXPECT_TRUE(pmedia_mpeg_bit_is_set(ts.presence, PMEDIA_MPEG_BIT_TIMESTAMP_KIND));
        s->free(s);
    }
}

TEST(MpegInfo, RecordsAndBits) {
    uint64_t mask = 0;
    pmedia_mpeg_bit_set(&mask, 0);
    pmedia_mpeg_bit_set(&mask, 41);
    pmedia_mpeg_bit_set(&mask, 63);
    // The mask has 64 bits, numbered 0 to 63, and shifting by 64 would be undefined in C++.
    // Setting such a bit is ignored, and asking for it below gives false.
    pmedia_mpeg_bit_set(&mask, 64);  // out of range: no change
    EXPECT_EQ(mask, (uint64_t{1} << 63) | (uint64_t{1} << 41) | 1u);
    EXPECT_TRUE(pmedia_mpeg_bit_is_set(mask, 41));
    EXPECT_FALSE(pmedia_mpeg_bit_is_set(mask, 40));
    EXPECT_FALSE(pmedia_mpeg_bit_is_set(mask, 64));
    pmedia_mpeg_bit_clear(&mask, 63);
    EXPECT_FALSE(pmedia_mpeg_bit_is_set(mask, 63));

    pmedia_mpeg_info *info = pmedia_mpeg_info_create();
    ASSERT_NE(info, nullptr);
    // This flag tells the free function that the structure itself came from the heap. The stack
    // record further down is zeroed, so there it is 0.
    EXPECT_EQ(info->heap_owned, 1);
    EXPECT_FALSE(pmedia_mpeg_info_has_valid_bitrate(info));
    info->bitrate = 7999;
    // The lowest bitrate that counts as valid is 8000 itself. A fresh record fails as well.
    EXPECT_FALSE(pmedia_mpeg_info_has_valid_bitrate(info));
    info->bitrate = 8000;
    EXPECT_TRUE(pmedia_mpeg_info_has_valid_bitrate(info));
    // The information record owns the TS record attached here, so the one free call below has to
    // release it together with its lists.
    info->ts_info = pmedia_mpeg_ts_info_create();
    ASSERT_NE(info->ts_info, nullptr);
    ASSERT_TRUE(pu_str_array_cato(&info->ts_info->genres, "x"));
    ASSERT_TRUE(pu_uchar_array_cats(&info->ts_info->dlna_profile, "MPEG_TS_HD_60_L2_ISO"));
    pmedia_mpeg_info_free(info);  // the sanitizer build checks that everything went

    pmedia_mpeg_info stack{};
    stack.ts_info = pmedia_mpeg_ts_info_create();
    pmedia_mpeg_info_free(&stack);  // frees the TS record only
    // The pointer is cleared as well as freed, so a stack record is left without a dangling
    // reference.
    EXPECT_EQ(stack.ts_info, nullptr);
}

}  // namespace
