// The ADTS and AC-3 parsers: ffmpeg's streams against ffprobe (8 to 96 kHz, 32 to 320 kbit/s,
// mono to 5.1, a program configuration element, HE-AAC with the SBR data closing each block),
// hand-built frames (short and long frames, a false sync, configuration 7, CRCs, fill and
// program configuration elements, frame lengths that lie), the closing fill element check,
// the AC-3 modes, fscod 3 and late sync words, the header reader, and both
// factories with their places in the built-in table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "media/pmedia_aac.h"
#include "media/pmedia_ac3.h"
#include "media/pmedia_registry.h"
#include "media/tests/pmedia_pcm_test_support.h"

using pmedia_pcm_test::fixture;
using pmedia_pcm_test::fixture_dir;

namespace {

TEST(AacInfo, FfmpegStreamsEqualFfprobe) {
    ASSERT_FALSE(fixture_dir().empty());
    const char *files[] = {"aac_8000_mono_32.aac",     "aac_16000_mono_48.aac",
                           "aac_22050_stereo_64.aac",  "aac_32000_stereo_96.aac",
                           "aac_44100_stereo_128.aac", "aac_48000_stereo_320.aac",
                           "aac_96000_stereo_256.aac", "aac_44100_5.1_320.aac"};
    for (const char *file : files) {
        SCOPED_TRACE(file);
        pmedia_aac_info info;
        pmedia_aac_info_init(&info);
        const std::string path = fixture(file);
        ASSERT_TRUE(pmedia_aac_info_parse_file(&info, path.c_str()));
        EXPECT_EQ(pmedia_pcm_test::ffprobe_number(path, "sample_rate"), info.sample_rate);
        EXPECT_EQ(pmedia_pcm_test::ffprobe_number(path, "channels"), info.channels);
    }
    // Durations and bitrates against the decoded length (ffprobe's packets of 1024 samples),
    // also for a stream far longer than the parse window.
    for (const char *file :
         {"aac_44100_stereo_128.aac", "aac_8000_mono_32.aac", "aac_long_60s.aac"}) {
        SCOPED_TRACE(file);
        pmedia_aac_info info;
        pmedia_aac_info_init(&info);
        const std::string path = fixture(file);
        ASSERT_TRUE(pmedia_aac_info_parse_file(&info, path.c_str()));
        const std::string packets = pu_testing::run_command(
            "ffprobe -v error -count_packets -select_streams a:0 -show_entries "
            "stream=nb_read_packets -of default=nw=1:nk=1 " +
            pu_testing::shell_quote(path));
        const double seconds = atof(packets.c_str()) * 1024 / info.sample_rate;
        ASSERT_GT(seconds, 0);
        EXPECT_NEAR(info.duration_msec / 1000.0, seconds, 0.25);
        const double size = static_cast<double>(pu_testing::read_file(path).size());
        const double rate = size * 8 / seconds;
        EXPECT_NEAR(info.bitrate, rate, rate * 0.12);
    }
    // Four channels go into a program configuration element: configuration 0 gives 0.
    pmedia_aac_info info;
    pmedia_aac_info_init(&info);
    ASSERT_TRUE(pmedia_aac_info_parse_file(&info, fixture("aac_48000_quad_192.aac").c_str()));
    EXPECT_EQ(48000u, info.sample_rate);
    EXPECT_EQ(0u, info.channels);
}

TEST(AacInfo, HandBuiltFrames) {
    ASSERT_FALSE(fixture_dir().empty());
    struct row {
        const char *file;
        bool ok;
        uint32_t rate = 0, channels = 0;
    };
    const row rows[] = {
        {"short_frames.aac", true, 48000, 1},
        {"config7.aac", true, 44100, 8},
        {"long_frames.aac", true, 24000, 2},
        {"two_frames.aac", false},
        {"false_sync.aac", true, 16000, 1},
        {"lying_length.aac", true, 48000, 2},
        {"crc_frames.aac", true, 44100, 2},
        {"pce_short.aac", false},
        {"fill_sbr.aac", true, 44100, 2},        // SBR above a 24 kHz core: the rate is kept
        {"fill_sbr_22050.aac", true, 44100, 2},  // HE-AAC plays at twice its core rate
        {"fill_short.aac", false},
        {"s16_44_2.wav", false},
        {"missing.aac", false},
    };
    for (const row &r : rows) {
        pmedia_aac_info info;
        pmedia_aac_info_init(&info);
        ASSERT_EQ(r.ok, pmedia_aac_info_parse_file(&info, fixture(r.file).c_str()) != 0) << r.file;
        EXPECT_EQ(r.rate, info.sample_rate) << r.file;
        EXPECT_EQ(r.channels, info.channels) << r.file;
    }
    // Twice the rate, twice the samples per block: the duration stays that of the core.
    pmedia_aac_info he, core;
    pmedia_aac_info_init(&he);
    pmedia_aac_info_init(&core);
    ASSERT_TRUE(pmedia_aac_info_parse_file(&he, fixture("fill_sbr_22050.aac").c_str()));
    EXPECT_TRUE(he.sbr);
    EXPECT_EQ(3u * 2048u, he.samples_walked);
    EXPECT_EQ(3u * 12u * 8u * 44100u / (3u * 2048u), he.bitrate);
    ASSERT_TRUE(pmedia_aac_info_parse_file(&core, fixture("short_frames.aac").c_str()));
    EXPECT_FALSE(core.sbr);
    // Nothing past the window is looked at: the same frames behind 64 KiB of zeros fail.
    std::string late(PMEDIA_AAC_WINDOW, '\0');
    late += pu_testing::read_file(fixture("short_frames.aac"));
    pmedia_aac_info info;
    pmedia_aac_info_init(&info);
    EXPECT_FALSE(pmedia_aac_info_parse_bytes(&info, reinterpret_cast<const uint8_t *>(late.data()),
                                             static_cast<uint32_t>(late.size())));
}

// ffmpeg's AAC-LC frames rewritten as HE-AAC encoders lay them out, the SBR fill element
// after the channel elements and right before the end element (ffprobe reads them as
// HE-AAC): the stream is HE-AAC, at twice a core rate of 22050 Hz as ffprobe gives it, and
// its duration stays that of the frames.
TEST(AacInfo, SbrFillClosingEachBlockIsHeAac) {
    ASSERT_FALSE(fixture_dir().empty());
    struct row {
        const char *file, *core;
        uint32_t rate;
    };
    const row rows[] = {
        {"heaac_22050.aac", "aac_22050_stereo_64.aac", 44100},
        // Above a 24 kHz core the rate is kept (ffprobe doubles it).
        {"heaac_44100.aac", "aac_44100_stereo_128.aac", 44100},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        const std::string path = fixture(r.file);
        pmedia_aac_info he, core;
        pmedia_aac_info_init(&he);
        pmedia_aac_info_init(&core);
        ASSERT_TRUE(pmedia_aac_info_parse_file(&he, path.c_str()));
        ASSERT_TRUE(pmedia_aac_info_parse_file(&core, fixture(r.core).c_str()));
        EXPECT_EQ("HE-AAC", pmedia_pcm_test::ffprobe(path, "stream=profile"));
        EXPECT_TRUE(he.sbr);
        EXPECT_FALSE(core.sbr);
        EXPECT_EQ(r.rate, he.sample_rate);
        EXPECT_EQ(2u, he.channels);
        EXPECT_NEAR(he.duration_msec, core.duration_msec, 25);
    }
    EXPECT_EQ(44100u, pmedia_pcm_test::ffprobe_number(fixture("heaac_22050.aac"), "sample_rate"));
}

// The closing fill element of a raw data block: bits written out as an encoder writes them.
TEST(AacBlock, EndsWithSbr) {
    // Bits to bytes, padded with zeros to a byte boundary.
    auto bytes = [](std::string bits) {
        bits.append((8 - bits.size() % 8) % 8, '0');
        std::string out;
        for (size_t i = 0; i < bits.size(); i += 8)
            out += static_cast<char>(std::stoi(bits.substr(i, 8), nullptr, 2));
        return out;
    };
    const std::string channel = "001" + std::string(37, '1');  // a channel element's start
    auto fill = [](const std::string &count, const std::string &type, size_t payload_bytes) {
        return "110" + count + type + std::string(payload_bytes * 8 - 4, '0');
    };
    struct row {
        const char *what;
        std::string bits;
        bool sbr;
    };
    const row rows[] = {
        {"SBR fill, 6 bytes", channel + fill("0110", "1101", 6) + "111", true},
        {"SBR fill with CRC", channel + fill("0011", "1110", 3) + "111", true},
        {"escaped count of 20",
         channel +
             fill("1111"
                  "00000110",
                  "1101", 20) +
             "111",
         true},
        {"fill of another type", channel + fill("0110", "0000", 6) + "111", false},
        {"count one short", channel + fill("0101", "1101", 6) + "111", false},
        {"no end element", channel + fill("0110", "1101", 6) + "101", false},
        {"SBR fill, then a fill",
         channel + fill("0110", "1101", 6) + fill("0010", "0000", 2) + "111", false},
    };
    for (const row &r : rows) {
        const std::string b = bytes(r.bits);
        EXPECT_EQ(r.sbr, pmedia_aac_block_ends_with_sbr(reinterpret_cast<const uint8_t *>(b.data()),
                                                        static_cast<uint32_t>(b.size())) != 0)
            << r.what;
    }
    // A zero byte after the alignment is no end of a block.
    const std::string padded = bytes(channel + fill("0110", "1101", 6) + "111") + '\0';
    EXPECT_FALSE(pmedia_aac_block_ends_with_sbr(reinterpret_cast<const uint8_t *>(padded.data()),
                                                static_cast<uint32_t>(padded.size())));
    EXPECT_FALSE(pmedia_aac_block_ends_with_sbr(nullptr, 0));
}

TEST(AacHeader, FieldsAndCursor) {
    struct row {
        uint8_t bytes[4];
        bool ok;
        uint8_t id = 0, protection_absent = 0, profile = 0, rate_index = 0, config = 0;
        uint32_t advance = 0;
    };
    const row rows[] = {
        {{0xFF, 0xF1, 0x50, 0x80}, true, 0, 1, 1, 4, 2, 3},
        {{0xFF, 0xF8, 0x4C, 0x40}, true, 1, 0, 1, 3, 1, 3},
        {{0xFF, 0xF9, 0xD0, 0x80}, false},  // MPEG-2 with profile 3
        {{0xFF, 0xF3, 0x50, 0x80}, false},  // layer 1
        {{0xFF, 0xF1, 0x70, 0x80}, false},  // rate index 12
        {{0xFF, 0xE1, 0x50, 0x80}, false},  // no sync
        {{0xFF, 0xF1, 0x51, 0xC0}, true, 0, 1, 1, 4, 7, 3},
    };
    for (const row &r : rows) {
        pmedia_aac_adts_header h{};
        const uint8_t *cursor = r.bytes;
        ASSERT_EQ(r.ok, pmedia_aac_parse_adts_header(&h, &cursor, 4) != 0) << int(r.bytes[1]);
        if (!r.ok) continue;
        EXPECT_EQ(r.id, h.id);
        EXPECT_EQ(r.protection_absent, h.protection_absent);
        EXPECT_EQ(r.profile, h.profile);
        EXPECT_EQ(r.rate_index, h.sampling_frequency_index);
        EXPECT_EQ(r.config, h.channel_configuration);
        EXPECT_EQ(r.bytes + r.advance, cursor);
    }
    const uint8_t two[2] = {0xFF, 0xF1};
    const uint8_t *cursor = two;
    pmedia_aac_adts_header h{};
    EXPECT_FALSE(pmedia_aac_parse_adts_header(&h, &cursor, sizeof two));
    EXPECT_EQ(8u, pmedia_aac_channels(7));
    EXPECT_EQ(0u, pmedia_aac_sample_rate(13));
}

TEST(Ac3Info, StreamsAndHandBuiltFrames) {
    ASSERT_FALSE(fixture_dir().empty());
    struct row {
        const char *file;
        bool ok;
        uint32_t rate = 0, channels = 0;
    };
    const row rows[] = {
        {"ac3_48_6.ac3", true, 48000, 5},
        {"ac3_44_2.ac3", true, 44100, 2},
        {"ac3_48_1.ac3", true, 48000, 1},
        {"fscod3.ac3", true, 0, 2},
        {"ac3_7_lfe.ac3", true, 48000, 5},
        {"sync_late.ac3", false},
        {"sync_100.ac3", true, 44100, 1},
        {"no_sync.ac3", false},
        {"missing.ac3", false},
    };
    for (const row &r : rows) {
        pmedia_ac3_info info;
        pmedia_ac3_info_init(&info);
        const std::string path = fixture(r.file);
        ASSERT_EQ(r.ok, pmedia_ac3_info_parse_file(&info, path.c_str()) != 0) << r.file;
        EXPECT_EQ(r.rate, info.sample_rate) << r.file;
        EXPECT_EQ(r.channels, info.channels) << r.file;
        if (std::string(r.file).rfind("ac3_4", 0) == 0) {
            EXPECT_EQ(pmedia_pcm_test::ffprobe_number(path, "sample_rate"), info.sample_rate);
        }
    }
}

TEST(AacAc3Parsers, MetadataFactoriesAndTables) {
    ASSERT_FALSE(fixture_dir().empty());
    pmedia_parser_factory *aac = pmedia_aac_parser_factory_create();
    pmedia_parser_factory *ac3 = pmedia_ac3_parser_factory_create();
    EXPECT_TRUE(aac->is_mime_type_supported(aac, "audio/vnd.dlna.adts"));
    EXPECT_FALSE(aac->is_mime_type_supported(aac, "audio/aac"));
    EXPECT_TRUE(aac->is_extension_supported(aac, "AAC"));
    EXPECT_TRUE(ac3->is_mime_type_supported(ac3, "audio/vnd.dolby.dd-raw"));
    EXPECT_FALSE(ac3->is_mime_type_supported(ac3, "audio/ac3"));
    EXPECT_TRUE(ac3->is_extension_supported(ac3, "Ac3"));
    pmedia_parser_factory_list *list = pmedia_parser_factory_list_create();
    pmedia_parser_factory_list_add(list, aac);
    pmedia_parser_factory_list_add(list, ac3);
    struct row {
        const char *file, *mime, *type_id;
    };
    for (const row &r :
         {row{"aac_44100_stereo_128.aac", "audio/vnd.dlna.adts", pmedia_aac_metadata_get_type_id()},
          row{"ac3_44_2.ac3", "audio/vnd.dolby.dd-raw", pmedia_ac3_metadata_get_type_id()}}) {
        pmedia_metadata *md = nullptr;
        ASSERT_TRUE(pmedia_parse_file(list, fixture(r.file).c_str(), r.mime, &md)) << r.file;
        EXPECT_STREQ(r.type_id, md->type_id);
        EXPECT_STREQ(r.mime, md->mime_type);
        EXPECT_STREQ("object.item.audioItem.musicTrack", md->upnp_class);
        EXPECT_EQ(nullptr, md->title);
        md->free(md);
    }
    pmedia_metadata *md = nullptr;
    EXPECT_FALSE(
        pmedia_parse_file(list, fixture("two_frames.aac").c_str(), "audio/vnd.dlna.adts", &md));
    pmedia_parser_factory_list_free(list);
    aac->free(aac);
    ac3->free(ac3);
    const pmedia_parser_factory_creator *parsers = nullptr;
    const uint32_t n = pmedia_builtin_parser_factories(&parsers);
    ASSERT_GE(n, 2u);
    EXPECT_EQ(&pmedia_aac_parser_factory_create, parsers[n - 2]);
    EXPECT_EQ(&pmedia_ac3_parser_factory_create, parsers[n - 1]);
}

}  // namespace
