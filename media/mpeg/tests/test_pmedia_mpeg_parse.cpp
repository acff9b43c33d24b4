// The MPEG parse end to end: durations against ffprobe's, the hand-built PCR and stamp
// timelines of the duration step, program-stream values, the packet limit from the
// environment (in child processes), the DLNA names and presence masks of whole files, and the
// parser factory reached through pmedia_parse_file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "media/mpeg/pmedia_mpeg.h"
#include "media/mpeg/pmedia_mpeg_es_private.h"
#include "media/mpeg/pmedia_mpeg_ts_private.h"
#include "media/mpeg/pmedia_mpeg_ts_source.h"
#include "media/mpeg/tests/pmedia_mpeg_test_support.h"
#include "testing/pu_emulation.h"

namespace {

using pmedia_test::fixture;

// One parse of a file through a file source.
struct parsed {
    // The initializer runs before the constructor body, so info exists for the destructor to free
    // even when no source could be opened.
    pmedia_mpeg_info *info = pmedia_mpeg_info_create();
    bool ok = false;

    // ok stays false when the source can't be created or refuses the path, as well as when the
    // parse itself fails. The source is freed as soon as the parse returns, so everything the
    // tests read later must live in info alone.
    explicit parsed(const std::string &path, uint8_t fast = 0, uint8_t allow = 0) {
        pmedia_source *s = pmedia_file_source_create();
        if (s && pmedia_file_source_set_path(s, path.c_str()))
            ok = pmedia_mpeg_info_parse(info, s, fast, allow);
        if (s) s->free(s);
    }
    ~parsed() { pmedia_mpeg_info_free(info); }
    // info is owned by exactly one object; a copy would free it a second time.
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;

    const pmedia_mpeg_ts_info *ts() const { return info->ts_info; }
    // Transport streams keep their duration in ts_info, the other containers in info itself, so
    // one call serves both kinds of fixture.
    uint32_t duration() const {
        return info->ts_info ? info->ts_info->duration_ms : info->duration_ms;
    }
    // An empty string means the presence bit is clear or there is no transport stream, which is
    // how the tables below express "no DLNA name". The text is taken by its byte count, without
    // relying on a terminating zero.
    std::string profile() const {
        if (!ts() || !pmedia_mpeg_bit_is_set(ts()->presence, PMEDIA_MPEG_BIT_DLNA_PROFILE))
            return "";
        return std::string(static_cast<const char *>(ts()->dlna_profile.data),
                           pu_array_bytes(&ts()->dlna_profile));
    }
};

// The output options strip the section wrappers and the key, leaving bare seconds such as 10.5,
// which become 10500 ms. Output without a leading number gives 0.
double probe_duration_ms(const std::string &path) {
    const std::string out = pu_testing::run_command(
        "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " +
        pu_testing::shell_quote(path));
    return std::atof(out.c_str()) * 1000.0;
}

// Bytes this process has read so far (rchar of /proc/self/io).
uint64_t bytes_read() {
    // rchar counts the bytes returned by read calls even when the page cache serves them, so a
    // fixture already in memory still shows its full cost. The first snapshot's own small read
    // falls within the measured difference.
    const std::string io = pu_testing::read_file("/proc/self/io");
    const size_t at = io.find("rchar:");
    return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + 6, nullptr, 10);
}

// Gives 0 when the status can't be read.
uint64_t file_size(const std::string &path) {
    pu_file_status st{};
    return pu_file_get_status(path.c_str(), &st) ? st.size : 0;
}

TEST(MpegParse, DurationsMatchFfprobe) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    const struct {
        const char *name;
        bool sampled;  // above 200 000 packets: 20 samples
    } cases[] = {
        {"dur10.ts", false},  {"dur10.m2ts", false}, {"dur10.mpg", false},
        {"dur10.vob", false}, {"long.ts", true},     {"long.m2ts", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        parsed p(fixture(c.name));
        ASSERT_TRUE(p.ok);
        const double want = probe_duration_ms(fixture(c.name));
        EXPECT_NEAR(p.duration(), want, want * 0.01);
        if (p.ts()) {
            // This checks the fixture rather than the parser: the file must lie on the intended
            // side of the threshold, 37 600 000 bytes for 188-byte packets and 38 400 000 for
            // 192-byte ones, or the row would exercise the other path.
            EXPECT_EQ(file_size(fixture(c.name)) > 200000ull * p.ts()->packet_size, c.sampled);
            ASSERT_TRUE(pmedia_mpeg_bit_is_set(p.ts()->presence, PMEDIA_MPEG_BIT_BITRATE));
            // Bytes times 8 bits times 1000 ms per second, over the parser's own duration and not
            // ffprobe's, so the integer division must match exactly. For example, 1 000 000 bytes
            // over 10 000 ms give 800 000 bit/s.
            EXPECT_EQ(p.ts()->bitrate, file_size(fixture(c.name)) * 8000 / p.duration());
        }
    }
}

TEST(MpegParse, HandBuiltTimelines) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    // The 26.5 h is one full turn of the 33-bit PCR base: 8589934592 ticks at 90 kHz are about
    // 95443 s. Taking the restart at a joined recording for a wrap would add nearly that much.
    // Arrival stamps run at 27 MHz, so 15000 ticks are 5/9 ms and 11111 ms correspond to about
    // 20000 packets.
    const struct {
        const char *name;
        uint32_t ms;
    } cases[] = {
        {"dur_plain.ts", 80000},           // 20000 packets of 4 ms
        {"dur_wrap.ts", 80000},            // a true wrap of the PCR
        {"dur_cat.ts", 80000},             // two recordings joined: their sum, not 26.5 h more
        {"dur_jump.ts", 80000},            // a 10 s splice left out
        {"dur_1e_pair.ts", 80000},         // a 0x001E pair splits before a 500 ms step
        {"dur_1e_single.ts", 80500},       // one 0x001E packet does not
        {"dur_stamp_splice.m2ts", 11111},  // 15000 ticks a packet; the 10 s jump left out
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        parsed p(fixture(c.name));
        ASSERT_TRUE(p.ok);
        ASSERT_TRUE(pmedia_mpeg_bit_is_set(p.ts()->presence, PMEDIA_MPEG_BIT_DURATION));
        // Ten milliseconds absorb rounding yet keep 80000 and 80500 apart, the difference that
        // tells the 0x001E pair from the single packet.
        EXPECT_NEAR(p.duration(), c.ms, 10);
    }
}

TEST(MpegParse, ProgramStreams) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    {
        parsed p(fixture("pal_vcd.mpg"));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.info->container, PMEDIA_MPEG_CONTAINER_PS1);
        EXPECT_EQ(p.info->system_kind, 1u);
        EXPECT_EQ(p.info->first_pack_offset, 2324u) << "VCD packs";
        // 1411200 bit/s are 176400 bytes/s, and 176400 / 50 = 3528.
        EXPECT_EQ(p.info->mux_rate, 3528u) << "VCD's 1411200 bit/s in units of 50 bytes";
        ASSERT_EQ(p.info->video_count, 1u);
        EXPECT_EQ(p.info->video[0].width, 352);
        EXPECT_EQ(p.info->video[0].height, 288);
        // Frame rates are held in thousandths, so PAL's 25 frames a second read 25000.
        EXPECT_EQ(p.info->video[0].frame_rate, 25000u);
        EXPECT_EQ(p.info->video[0].bitrate, 1150000u);
        ASSERT_EQ(p.info->audio_count, 1u);
        EXPECT_EQ(p.info->audio[0].kind, 1u);
        EXPECT_EQ(p.info->audio[0].layer_or_bits, 2u);
        EXPECT_EQ(p.info->audio[0].bitrate, 224000u);
        EXPECT_EQ(p.info->audio[0].sampling_rate, 44100u);
        EXPECT_TRUE(pmedia_mpeg_info_has_valid_bitrate(p.info));
    }
    {
        parsed p(fixture("ntsc_dvd.vob"));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.info->container, PMEDIA_MPEG_CONTAINER_PS2);
        EXPECT_EQ(p.info->system_kind, 2u);
        EXPECT_EQ(p.info->first_pack_offset, 2048u) << "DVD packs";
        ASSERT_EQ(p.info->video_count, 1u);
        EXPECT_EQ(p.info->video[0].width, 720);
        EXPECT_EQ(p.info->video[0].height, 480);
        ASSERT_EQ(p.info->audio_count, 1u);
        EXPECT_EQ(p.info->audio[0].kind, 2u) << "AC-3 in private stream 1";
        // The id reported is the substream number inside the private stream's payload, where DVDs
        // number AC-3 tracks from 0x80, and not the 0xBD of the enclosing packets.
        EXPECT_EQ(p.info->audio[0].stream_id, 0x80);
        EXPECT_EQ(p.info->audio[0].bitrate, 448000u);
    }
    {
        // The PTS wraps between the first and the last packet.
        parsed p(fixture("ps_wrap.mpg"));
        ASSERT_TRUE(p.ok);
        // PTS values are 33 bits at 90 kHz, so the difference has to be taken modulo 2^33. A first
        // stamp 450000 ticks before the wrap and a last one 450000 after it would give 900000
        // ticks, or 10 s.
        EXPECT_EQ(p.info->duration_ms, 10000u);
    }
    {
        // 100 s in 710 bytes: the bitrate is not trusted.
        parsed p(fixture("ps_slow.mpg"));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.info->duration_ms, 100000u);
        // 710 bytes are 5680 bits, which over 100 s is about 57 bit/s.
        EXPECT_LT(p.info->bitrate, 8000u);
        EXPECT_FALSE(pmedia_mpeg_info_has_valid_bitrate(p.info));
    }
    {
        // Fast mode: no look at the end, about the first megabyte read.
        const uint64_t before = bytes_read();
        parsed p(fixture("ps_wrap.mpg"), 1);
        const uint64_t read = bytes_read() - before;
        ASSERT_TRUE(p.ok);
        // A full parse of the same file gives 10000 above; without the last PTS there is nothing
        // to subtract from, and the duration stays 0.
        EXPECT_EQ(p.info->duration_ms, 0u);
        EXPECT_LT(read, 1500000u) << "the detection window, then the first 1 000 000 bytes";
        // Keeps the bound above meaningful: a file shorter than 1 500 000 bytes would satisfy it
        // even if read whole.
        EXPECT_GT(file_size(fixture("ps_wrap.mpg")), 2000000u);
    }
    {
        parsed p(fixture("es.m2v"));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(p.info->container, PMEDIA_MPEG_CONTAINER_VIDEO);
        ASSERT_EQ(p.info->video_count, 1u);
        // A bare elementary stream has no packet headers to take an id from.
        EXPECT_EQ(p.info->video[0].stream_id, 0);
        EXPECT_EQ(p.info->video[0].width, 160);
        EXPECT_EQ(p.info->video[0].height, 120);
    }
}

TEST(MpegParse, DlnaNamesAndPresenceMasks) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    const struct {
        const char *name;
        // Handed to the parse as its last argument. name_avc_480_jp.m2ts appears twice, with 0 and
        // with 1, so the change of profile name between the two rows comes from this flag alone.
        uint8_t allow_480_480;
        const char *profile;
        const char *mime;
        uint64_t mask;  // 0: not pinned
    } cases[] = {
        {"name_mpeg_ts_jp.m2ts", 0, "MPEG_TS_JP_T", "video/vnd.dlna.mpeg-tts", 0x3ffa8001080},
        {"name_mpeg_ts_jp.ts", 0, "", "video/mpeg", 0},
        {"name_avc_480_jp.m2ts", 0, "AVC_TS_MP_SD_AAC_LTP_T", "video/vnd.dlna.mpeg-tts", 0},
        {"name_avc_480_jp.m2ts", 1, "AVC_TS_JP_AAC_T", "video/vnd.dlna.mpeg-tts", 0},
        {"name_avc_1080i.ts", 0, "AVC_TS_HD_60_AC3_ISO", "video/mpeg", 0x2cfe8001080},
        {"name_avc_720p_ac3.ts", 0, "AVC_TS_MP_HD_AC3_ISO", "video/mpeg", 0x2ffe8001080},
        {"name_avc_heaac.ts", 0, "AVC_TS_MP_HD_HEAAC_L2_ISO", "video/mpeg", 0},
        {"name_avc_heaac_closing.ts", 0, "AVC_TS_MP_HD_HEAAC_L2_ISO", "video/mpeg", 0},
        // Zero stamps: no suffix, and the MIME type of stamped packets.
        {"name_avc_720p_ac3_zero.m2ts", 0, "AVC_TS_MP_HD_AC3", "video/vnd.dlna.mpeg-tts",
         0x2ffe8001080},
        {"dur10.ts", 0, "", "video/mpeg", 0x2fbe8001080},
        {"bc.m2ts", 0, "", "video/vnd.dlna.mpeg-tts", 0x2d3ec5deffe},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        parsed p(fixture(c.name), 0, c.allow_480_480);
        ASSERT_TRUE(p.ok);
        ASSERT_NE(p.ts(), nullptr);
        EXPECT_EQ(p.profile(), c.profile);
        EXPECT_STREQ(p.ts()->mime_type, c.mime);
        if (c.mask) {
            // The whole mask is compared, so a field newly published or dropped fails here even if
            // no other check looks at it. The message prints the actual mask in hex, the notation
            // of the table.
            EXPECT_EQ(p.ts()->presence, c.mask) << std::hex << p.ts()->presence;
        }
        // Bits that must stay clear in each row, including the rows whose mask isn't pinned.
        for (uint32_t never : {0u, 17u, 21u, 23u, 24u, 25u})
            EXPECT_FALSE(pmedia_mpeg_bit_is_set(p.ts()->presence, never)) << never;
    }
}

// The published audio rate is the one a player outputs: twice the ADTS core rate for HE-AAC
// (an SBR fill element opening or closing every raw data block), the header's rate for the
// others.
TEST(MpegParse, AudioRateIsTheOutputRate) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    // For the two HE-AAC files 48000 is double a 24000 Hz core, so publishing the ADTS header's
    // rate would fail. The AC-3 file states 48000 directly and would fail if doubling were applied
    // to it too.
    const struct {
        const char *name;
        uint32_t rate;
    } cases[] = {{"name_avc_heaac.ts", 48000},
                 {"name_avc_heaac_closing.ts", 48000},
                 {"name_avc_720p_ac3.ts", 48000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        parsed p(fixture(c.name), 0, 0);
        ASSERT_TRUE(p.ok);
        ASSERT_NE(p.ts(), nullptr);
        ASSERT_TRUE(pmedia_mpeg_bit_is_set(p.ts()->presence, PMEDIA_MPEG_BIT_AUDIO_SAMPLING_RATE));
        EXPECT_EQ(p.ts()->audio_sampling_rate, c.rate);
    }
}

// Prints the packet limit of a 188-byte stream of unknown bitrate; run alone in a child
// process by the test below, since the duration is read once per process.
TEST(MpegParseChild, DISABLED_PrintPacketLimit) {
    // Zeroed, so the bitrate's presence bit is clear and the limit must rest on an assumed rate.
    pmedia_mpeg_ts_info ts{};
    ts.packet_size = 188;
    // limit_in_child searches for this exact prefix amid the test runner's own output, so the two
    // must change together.
    std::printf("limit=%llu\n", static_cast<unsigned long long>(pmedia_mpeg_ts_packet_limit(&ts)));
}

// The limit printed by a fresh test process whose environment holds value (NULL: unset).
uint64_t limit_in_child(const char *value) {
    // The unset case removes the variable explicitly, since the child would otherwise inherit one
    // set for this process.
    const std::string env =
        value ? "env PEMRA_MEDIA_MPEG_PRE_REC_DURATION_SEC=" + pu_testing::shell_quote(value) + " "
              : "env -u PEMRA_MEDIA_MPEG_PRE_REC_DURATION_SEC ";
    const std::string out = pu_testing::run_command(
        env + pu_testing::self_command() +
        " --gtest_also_run_disabled_tests --gtest_filter=MpegParseChild.DISABLED_PrintPacketLimit");
    const size_t at = out.find("limit=");
    // A child that printed no limit yields 0, which matches no row of the table.
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 6, nullptr, 10);
}

TEST(MpegParse, PacketLimitFromTheEnvironment) {
    // The values work out to 3 000 000 bytes a second in 188-byte packets: 45 s give 135 000 000 /
    // 188 = 718085, and 10 s give 30 000 000 / 188 = 159574, both rounded down. Zero, a negative
    // number, trailing letters and a number too large for 32 bits all fall back to the 45 s
    // default instead of being clamped or partly read.
    const struct {
        const char *value;
        uint64_t packets;
    } cases[] = {
        {nullptr, 718085}, {"10", 159574}, {"0", 718085},
        {"12abc", 718085}, {"-5", 718085}, {"99999999999", 718085},
    };
    for (const auto &c : cases)
        EXPECT_EQ(limit_in_child(c.value), c.packets) << (c.value ? c.value : "(unset)");
    // With the bitrate known: 45 s of it.
    pmedia_mpeg_ts_info ts{};
    ts.packet_size = 192;
    ts.bitrate = 8000000;
    pmedia_mpeg_bit_set(&ts.presence, PMEDIA_MPEG_BIT_BITRATE);
    // 8 000 000 bit/s are 1 000 000 bytes/s, so the default 45 s come to 45 000 000 / 192 = 234375
    // packets. The duration is asked for rather than written out, so the check also holds when
    // this process runs with the variable set.
    EXPECT_EQ(pmedia_mpeg_ts_packet_limit(&ts),
              1000000ull * pmedia_mpeg_pre_rec_duration_sec() / 192);
}

TEST(MpegParse, TransportStreamSourceWithATimeIndex) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    const std::string path = fixture("dur10.m2ts");
    // A content size of 0 leaves the file's real size in force; any other value replaces it in the
    // bitrate.
    for (const uint64_t content_size : {uint64_t{0}, uint64_t{1000000}}) {
        SCOPED_TRACE(content_size);
        pmedia_mpeg_ts_source *s = pmedia_mpeg_ts_source_file_create(path.c_str());
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->set_time_index_duration(s, 12345, 1));
        ASSERT_TRUE(s->set_content_size(s, content_size));
        pmedia_mpeg_info *info = pmedia_mpeg_info_create();
        ASSERT_TRUE(pmedia_mpeg_info_parse(info, &s->base, 0, 0));
        EXPECT_EQ(info->container, PMEDIA_MPEG_CONTAINER_TTS);
        ASSERT_NE(info->ts_info, nullptr);
        EXPECT_EQ(info->ts_info->duration_ms, 12345u) << "from the index, not sampled";
        const uint64_t size = content_size ? content_size : file_size(path);
        // With the size set to 1 000 000 this is 8 000 000 000 / 12345 = 648035, although the file
        // on disk is unchanged.
        EXPECT_EQ(info->ts_info->bitrate, size * 8000 / 12345);
        EXPECT_EQ(info->ts_info->timestamp_kind, uint32_t{PMEDIA_MPEG_TIMESTAMP_ARRIVAL});
        pmedia_mpeg_info_free(info);
        // The parse doesn't take the source over; the caller frees it through the embedded base.
        s->base.free(&s->base);
    }
    // Other kinds of source are refused.
    const uint8_t bytes[4] = {};
    const uint64_t n = sizeof bytes;
    pmedia_mpeg_ts_source *memory = pmedia_mpeg_ts_source_memory_create(bytes, &n);
    pmedia_mpeg_info *info = pmedia_mpeg_info_create();
    EXPECT_FALSE(pmedia_mpeg_info_parse(info, &memory->base, 0, 0));
    // A refused parse leaves info with the caller, who still has to free it.
    pmedia_mpeg_info_free(info);
    memory->base.free(&memory->base);
}

TEST(MpegParser, FactoryAndParameters) {
    pmedia_parser_factory *f = pmedia_mpeg_parser_factory_create();
    ASSERT_NE(f, nullptr);
    for (const char *mime : {"video/mpeg", "video/mpv", "video/vnd.dlna.mpeg-tts"})
        EXPECT_TRUE(f->is_mime_type_supported(f, mime)) << mime;
    for (const char *mime : {"audio/mpeg", "video/mp4", "video/mp2t"})
        EXPECT_FALSE(f->is_mime_type_supported(f, mime)) << mime;
    // Extensions come without the dot and match in any case. ts and m2ts are refused below
    // although such files parse; the next test reaches them by MIME type.
    for (const char *ext : {"mpg", "TTS", "m2v", "Vob", "mpgv", "mp1v"})
        EXPECT_TRUE(f->is_extension_supported(f, ext)) << ext;
    for (const char *ext : {"ts", "m2ts", "mp4", ""})
        EXPECT_FALSE(f->is_extension_supported(f, ext)) << ext;
    pmedia_parser *p = f->create_parser(f);
    ASSERT_NE(p, nullptr);
    const uint8_t on = 1;
    const void *value = nullptr;
    // Parameters travel as untyped pointers, here to a uint8_t; reading one back yields a pointer
    // to the value, not the value itself.
    EXPECT_TRUE(p->set_parameter(p, pmedia_mpeg_parser_parameter_name_fast(), &on));
    ASSERT_TRUE(p->get_parameter(p, pmedia_mpeg_parser_parameter_name_fast(), &value));
    EXPECT_EQ(*static_cast<const uint8_t *>(value), 1);
    ASSERT_TRUE(p->get_parameter(p, pmedia_mpeg_parser_parameter_name_avc_ts_jp_aac_allow_480_480(),
                                 &value));
    // Never set in this test, so this is the default, and it shows that setting the fast parameter
    // left the other alone.
    EXPECT_EQ(*static_cast<const uint8_t *>(value), 0);
    EXPECT_FALSE(p->set_parameter(p, "pmedia_mpeg_parser_parameter_name_other", &on));
    EXPECT_FALSE(p->get_parameter(p, "pmedia_mpeg_parser_parameter_name_other", &value));
    pmedia_metadata *md = nullptr;
    EXPECT_FALSE(p->parse(p, &md)) << "no source yet";
    pmedia_source *memory = pmedia_memory_source_create();
    EXPECT_FALSE(p->set_source(p, memory)) << "only file sources";
    // A refused source still belongs to the caller.
    memory->free(memory);
    p->free(p);
    f->free(f);
}

TEST(MpegParser, ReachedThroughParseFile) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    pmedia_parser_factory *f = pmedia_mpeg_parser_factory_create();
    pmedia_parser_factory_list *list = pmedia_parser_factory_list_create();
    ASSERT_TRUE(pmedia_parser_factory_list_add(list, f));
    const struct {
        const char *name;
        const char *mime;
        const char *result;
    } cases[] = {
        {"dur10.ts", "video/mpeg", "video/mpeg"},
        // 192-byte packets with zero prefixes: the container's MIME type all the same.
        {"name_avc_720p_ac3_zero.m2ts", "video/vnd.dlna.mpeg-tts", "video/vnd.dlna.mpeg-tts"},
        {"es.m2v", "video/mpv", "video/mpv"},
        {"dur10.vob", "video/mpeg", "video/mpeg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pmedia_metadata *md = nullptr;
        ASSERT_TRUE(pmedia_parse_file(list, fixture(c.name).c_str(), c.mime, &md));
        ASSERT_STREQ(md->type_id, pmedia_mpeg_metadata_get_type_id());
        EXPECT_STREQ(md->mime_type, c.result);
        EXPECT_STREQ(md->upnp_class, "object.item.videoItem");
        pmedia_mpeg_info *info = nullptr;
        ASSERT_TRUE(pmedia_mpeg_metadata_get_info(md, &info));
        // info is reached through md and isn't freed separately, so it has to be read before
        // md->free below.
        ASSERT_NE(info, nullptr);
        if (std::string(c.name) == "name_avc_720p_ac3_zero.m2ts") {
            ASSERT_NE(info->ts_info, nullptr);
            EXPECT_EQ(info->ts_info->timestamp_kind, uint32_t{PMEDIA_MPEG_TIMESTAMP_ZERO});
        }
        md->free(md);
    }
    // Freeing the list doesn't free the factories added to it, hence the separate call for f.
    pmedia_parser_factory_list_free(list);
    f->free(f);
}

TEST(MpegParse, BytesReadStayWithinTheBudget) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    // About 340 MB: six copies of the looped 10 Mbit/s stream.
    const std::string big = std::string(PU_TEST_BINARY_DIR) + "/mpeg_parse_big.ts";
    const std::string part = pu_testing::shell_quote(fixture("long.ts"));
    int status = 0;
    // Each join restarts the clock, so the parse has to sum six recordings, as with dur_cat.ts.
    pu_testing::run_command("cat " + part + " " + part + " " + part + " " + part + " " + part +
                                " " + part + " > " + pu_testing::shell_quote(big),
                            &status);
    ASSERT_EQ(status, 0);
    const uint64_t size = file_size(big);
    // Makes the budget a real restriction: 45 s at 10 Mbit/s are about 299 000 packets, and with
    // the other allowances about 94 MB, under a third of this size.
    ASSERT_GT(size, 300000000u);
    const uint64_t before = bytes_read();
    {
        parsed p(big);
        // Taken right after the parse, before the ffprobe helper adds reads of its own.
        const uint64_t read = bytes_read() - before;
        ASSERT_TRUE(p.ok);
        // Allows 460 ms for each of the six copies.
        EXPECT_NEAR(p.duration(), 6 * probe_duration_ms(fixture("long.ts")), 6 * 460.0);
        const uint64_t n = pmedia_mpeg_ts_packet_limit(p.ts());
        // The scan's packets, the duration step's 20 samples, detection and layout.
        const uint64_t budget = (n + 200000) * 188 + 200000;
        EXPECT_LE(read, budget) << "read " << read << " of " << size;
    }
    std::remove(big.c_str());
}

}  // namespace
