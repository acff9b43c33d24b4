// Elementary-stream header parsers: values of ffmpeg's streams read through the demultiplexer
// against ffprobe's, and hand-built headers for what no encoder writes (split headers,
// extensions, damaged bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "media/mpeg/pmedia_mpeg_es_private.h"
#include "media/mpeg/tests/pmedia_mpeg_test_support.h"
#include "testing/pu_test_support.h"

namespace {

using pmedia_test::fixture;

// ffprobe's key=value lines for the first stream of the given kind (v or a).
std::map<std::string, std::string> probe(const std::string &path, const char *kind) {
    const std::string out = pu_testing::run_command(
        std::string("ffprobe -v error -select_streams ") + kind +
        ":0 -show_entries stream -of default=nw=1 " + pu_testing::shell_quote(path));
    std::map<std::string, std::string> m;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) m.emplace(line.substr(0, eq), line.substr(eq + 1));
        at = end + 1;
    }
    return m;
}

// Frames per second times 1000 of ffprobe's "num/den", rounded as the stream tables are.
uint32_t probe_rate(const std::string &r) {
    const size_t slash = r.find('/');
    const double num = std::atof(r.substr(0, slash).c_str());
    const double den = slash == std::string::npos ? 1 : std::atof(r.substr(slash + 1).c_str());
    return static_cast<uint32_t>(num * 1000.0 / den);
}

// aspect_ratio_information of MPEG-2 for ffprobe's display aspect ratio.
uint8_t mpeg2_aspect_code(const std::string &dar) {
    if (dar == "4:3") return 2;
    if (dar == "16:9") return 3;
    return 1;
}

TEST(MpegEsVideo, Mpeg2MatchesFfprobe) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    for (const char *name : {"es_mpeg2_ml.ts", "es_mpeg2_hl.ts"}) {
        SCOPED_TRACE(name);
        pmedia_test::demux_run run(fixture(name), parse_es_video_table, parse_es_audio_table);
        ASSERT_TRUE(run.layout);
        EXPECT_EQ(run.status, PMEDIA_MPEG_STATUS_DONE);
        ASSERT_TRUE(run.scan.video_known);
        EXPECT_EQ(pmedia_mpeg_video_stream_type(&run.scan), 0x02);
        pmedia_mpeg2_video_summary s{};
        ASSERT_TRUE(pmedia_mpeg2_video_get_summary(&run.scan.video, &s));
        auto p = probe(fixture(name), "v");
        EXPECT_EQ(std::to_string(s.width), p["width"]);
        EXPECT_EQ(std::to_string(s.height), p["height"]);
        const bool progressive = p["field_order"] == "progressive";
        EXPECT_EQ(s.progressive_sequence, progressive ? 1 : 0);
        EXPECT_EQ(s.frame_rate, probe_rate(p["r_frame_rate"]) * (progressive ? 1 : 2));
        EXPECT_EQ(s.aspect_ratio_information, mpeg2_aspect_code(p["display_aspect_ratio"]));
        ASSERT_EQ(p["profile"], "Main");
        EXPECT_EQ(run.scan.video.video.extension.profile_and_level_indication,
                  0x40 + std::atoi(p["level"].c_str()));
        EXPECT_EQ(run.scan.video.video.extension.chroma_format, 1);
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(pmedia_mpeg_video_aspect_ratio(&run.scan, &w, &h));
        EXPECT_EQ(std::to_string(w) + ":" + std::to_string(h), p["display_aspect_ratio"]);
    }
}

TEST(MpegEsVideo, Mpeg1UnderTheMpeg2TypeIsReadAsMpeg1) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    // ffmpeg's transport streams carry MPEG-1 video under the MPEG-2 type.
    pmedia_test::demux_run run(fixture("es_mpeg1.ts"), parse_es_video_table, parse_es_audio_table);
    ASSERT_TRUE(run.scan.video_known);
    EXPECT_EQ(run.scan.video.stream_type, 0x02);
    EXPECT_EQ(run.status, PMEDIA_MPEG_STATUS_DONE) << "the scan goes on";
    EXPECT_EQ(pmedia_mpeg_video_stream_type(&run.scan), 0x01);
    pmedia_mpeg2_video_summary s{};
    EXPECT_FALSE(pmedia_mpeg2_video_get_summary(&run.scan.video, &s));
    auto p = probe(fixture("es_mpeg1.ts"), "v");
    ASSERT_EQ(p["codec_name"], "mpeg1video");
    const auto &seq = run.scan.video.video.sequence;
    EXPECT_EQ(std::to_string(seq.horizontal_size), p["width"]);
    EXPECT_EQ(std::to_string(seq.vertical_size), p["height"]);
    EXPECT_EQ(pmedia_mpeg2_video_frame_rate(seq.frame_rate_code), probe_rate(p["r_frame_rate"]));
    EXPECT_EQ(seq.aspect_ratio_information, 1) << "square pixels";
}

// Hand-built MPEG-2 headers.
std::vector<uint8_t> sequence_header(uint16_t w, uint16_t h, uint8_t aspect, uint8_t rate) {
    return {0x00,
            0x00,
            0x01,
            0xB3,
            static_cast<uint8_t>(w >> 4),
            static_cast<uint8_t>((w << 4) | (h >> 8)),
            static_cast<uint8_t>(h),
            static_cast<uint8_t>((aspect << 4) | rate),
            0x12,
            0x34,
            0x50,
            0x00};  // bit_rate_value 0x048D1, marker, vbv 0, no matrices
}

std::vector<uint8_t> sequence_extension(uint8_t id, uint8_t profile_level, bool progressive) {
    return {0x00,
            0x00,
            0x01,
            0xB5,
            static_cast<uint8_t>((id << 4) | (profile_level >> 4)),
            static_cast<uint8_t>((profile_level << 4) | (progressive ? 0x08 : 0) | 0x02),
            0x00,
            0x03,
            0x00,
            0x00};  // bit_rate_extension 1, marker
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<uint8_t> kGop = {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x00};
const std::vector<uint8_t> kDisplay = {0x00, 0x00, 0x01, 0xB5, 0x20, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kScalable = {0x00, 0x00, 0x01, 0xB5, 0x50, 0x00};
const std::vector<uint8_t> kQuantMatrix = {0x00, 0x00, 0x01, 0xB5, 0x30, 0x00};

struct es_case {
    const char *name;
    uint16_t stream_type;
    std::vector<uint8_t> bytes;
    int status;
    bool complete;
};

int run_es(pmedia_mpeg_es *es, const std::vector<uint8_t> &bytes, uint32_t *consumed) {
    const pmedia_mpeg_es_parser *row = parse_es_video_table;
    while (row->parse && row->stream_type != es->stream_type) ++row;
    EXPECT_NE(row->parse, nullptr);
    pmedia_mpeg_ts_info *ts = pmedia_mpeg_ts_info_create();
    pmedia_mpeg_scan scan;
    pmedia_mpeg_scan_init(&scan, ts);
    const int status =
        row->parse(&scan, es, bytes.data(), static_cast<uint32_t>(bytes.size()), consumed);
    pmedia_mpeg_scan_free(&scan);
    pmedia_mpeg_ts_info_free(ts);
    return status;
}

TEST(MpegEsVideo, HandBuiltMpeg2Headers) {
    const auto seq = sequence_header(1920, 1080, 3, 4);
    const auto ext = sequence_extension(1, 0x44, false);
    std::vector<uint8_t> nonzero = seq;
    nonzero.push_back(0x07);
    nonzero.insert(nonzero.end(), ext.begin(), ext.end());
    const es_case cases[] = {
        {"header, extension, GOP", 0x02, join({seq, ext, kGop}), 1, true},
        {"display extension passed over", 0x02, join({seq, ext, kDisplay, kGop}), 1, true},
        {"zero stuffing before the extension", 0x02, join({seq, {0, 0}, ext, kGop}), 1, true},
        {"other extension ends the scan", 0x02, join({seq, ext, kQuantMatrix, kGop}), 3, false},
        {"nonzero byte after the header", 0x02, join({nonzero, kGop}), 5, false},
        {"sequence extension id other than 1", 0x02,
         join({seq, sequence_extension(2, 0x44, false), kGop}), 3, false},
        {"scalable extension searches again", 0x02,
         join({seq, ext, kScalable, sequence_header(720, 480, 2, 4),
               sequence_extension(1, 0x48, false), kGop}),
         1, true},
        {"GOP right after the header: MPEG-1", 0x02, join({seq, kGop}), 1, true},
        {"no next start code yet", 0x02, join({seq, ext}), 4, false},
        {"MPEG-1 header", 0x01, seq, 1, true},
        {"no start code", 0x02, {0x00, 0x00, 0x01, 0xB8, 0x12, 0x00, 0x00}, 4, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pmedia_mpeg_es es = pmedia_mpeg_es_make(c.stream_type, c.stream_type, 0x100);
        uint32_t consumed = 0;
        EXPECT_EQ(run_es(&es, c.bytes, &consumed), c.status);
        EXPECT_LE(consumed, c.bytes.size());
        EXPECT_EQ(es.video.complete != 0, c.complete);
    }
    // The scalable extension's search found the second header.
    pmedia_mpeg_es es = pmedia_mpeg_es_make(0x02, 0x02, 0x100);
    uint32_t consumed = 0;
    run_es(&es,
           join({seq, ext, kScalable, sequence_header(720, 480, 2, 4),
                 sequence_extension(1, 0x48, true), kGop}),
           &consumed);
    EXPECT_EQ(es.video.sequence.horizontal_size, 720);
    EXPECT_EQ(es.video.extension.profile_and_level_indication, 0x48);
    pmedia_mpeg2_video_summary s{};
    ASSERT_TRUE(pmedia_mpeg2_video_get_summary(&es, &s));
    EXPECT_EQ(s.frame_rate, 29970u);
    EXPECT_EQ(s.bitrate, uint64_t{0x048D1 | (1u << 18)} * 400u);
}

TEST(MpegEsVideo, SplitHeaderWaitsAndCompleteTakesAll) {
    const auto whole = join(
        {{0x12, 0x34}, sequence_header(720, 576, 2, 3), sequence_extension(1, 0x48, false), kGop});
    // Every cut inside the headers keeps the bytes from the header start.
    for (size_t cut = 3; cut < whole.size() - 4; ++cut) {
        SCOPED_TRACE(cut);
        pmedia_mpeg_es es = pmedia_mpeg_es_make(0x02, 0x02, 0x100);
        uint32_t consumed = 0;
        std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
        ASSERT_EQ(run_es(&es, part, &consumed), PMEDIA_MPEG_STATUS_MORE);
        ASSERT_LE(consumed, 2u);
        std::vector<uint8_t> rest(whole.begin() + consumed, whole.end());
        ASSERT_EQ(run_es(&es, rest, &consumed), PMEDIA_MPEG_STATUS_DONE);
        EXPECT_EQ(es.video.sequence.horizontal_size, 720);
        EXPECT_EQ(es.video.sequence.vertical_size, 576);
        EXPECT_EQ(run_es(&es, {0x47, 0x00}, &consumed), PMEDIA_MPEG_STATUS_DONE);
        EXPECT_EQ(consumed, 2u);
    }
}

const pmedia_mpeg_es *only_audio(const pmedia_test::demux_run &run) {
    EXPECT_EQ(pu_array_count(&run.scan.audio), 1u);
    if (pu_array_count(&run.scan.audio) != 1) return nullptr;
    return static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&run.scan.audio, 0));
}

TEST(MpegEsAudio, Ac3MatchesFfprobe) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    const struct {
        const char *name;
        uint8_t acmod;
        uint8_t lfeon;
    } cases[] = {{"es_ac3_51.ts", 7, 1}, {"es_ac3_20.ts", 2, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pmedia_test::demux_run run(fixture(c.name), parse_es_video_table, parse_es_audio_table);
        const pmedia_mpeg_es *es = only_audio(run);
        ASSERT_NE(es, nullptr);
        EXPECT_EQ(es->stream_type, PMEDIA_MPEG_STREAM_TYPE_AC3);
        const auto &h = es->audio.ac3;
        EXPECT_EQ(h.syncword, 0x0B77);
        EXPECT_EQ(h.acmod, c.acmod);
        EXPECT_EQ(h.lfeon, c.lfeon);
        auto p = probe(fixture(c.name), "a");
        EXPECT_EQ(p["sample_rate"], "48000");
        EXPECT_EQ(h.fscod, 0) << "48000 Hz";
        static constexpr uint32_t kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
        EXPECT_EQ(std::to_string(kChannels[h.acmod] + h.lfeon), p["channels"]);
    }
}

TEST(MpegEsAudio, AdtsLocksAndCompletesAfterTenFrames) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    static constexpr uint32_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    for (const char *name : {"es_aac_20.ts", "es_aac_51.ts"}) {
        SCOPED_TRACE(name);
        pmedia_test::demux_run run(fixture(name), parse_es_video_table, parse_es_audio_table);
        const pmedia_mpeg_es *es = only_audio(run);
        ASSERT_NE(es, nullptr);
        EXPECT_EQ(es->stream_type, 0x0F);
        const auto &h = es->audio.adts;
        ASSERT_NE(h.syncword, 0) << "ffmpeg's ADTS headers lock under 0x0F";
        EXPECT_EQ(h.id, 0) << "ffmpeg writes ID 0";
        EXPECT_EQ(h.profile, 1) << "LC";
        EXPECT_EQ(es->audio.aac_frames, 10u);
        EXPECT_FALSE(es->audio.aac_sbr);
        auto p = probe(fixture(name), "a");
        EXPECT_EQ(std::to_string(pmedia_mpeg_aac_sampling_frequency(h.sampling_frequency_index)),
                  p["sample_rate"]);
        EXPECT_EQ(std::to_string(kChannels[h.channel_configuration]), p["channels"]);
    }
}

TEST(MpegEsAudio, MpegAudioLock) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    {
        // MP3 ends the scan as soon as the headers agree.
        pmedia_test::demux_run run(fixture("es_mp3.ts"), parse_es_video_table,
                                   parse_es_audio_table);
        EXPECT_EQ(run.status, PMEDIA_MPEG_STATUS_STOP);
        const pmedia_mpeg_es *es = only_audio(run);
        ASSERT_NE(es, nullptr);
        EXPECT_EQ(es->audio.mpeg.layer, 1) << "Layer III";
        EXPECT_EQ(es->audio.mpeg.id, 1);
        EXPECT_EQ(es->audio.mpeg.sampling_frequency_index, 0) << "44100 Hz";
        EXPECT_EQ(es->audio.mpeg.bitrate_index, 9) << "128 kbit/s";
    }
    {
        pmedia_test::demux_run run(fixture("es_mp2.ts"), parse_es_video_table,
                                   parse_es_audio_table);
        EXPECT_EQ(run.status, PMEDIA_MPEG_STATUS_DONE) << "Layer II goes on";
        const pmedia_mpeg_es *es = only_audio(run);
        ASSERT_NE(es, nullptr);
        EXPECT_EQ(es->audio.mpeg.layer, 2);
        EXPECT_EQ(es->audio.mpeg.sampling_frequency_index, 1) << "48000 Hz";
        EXPECT_EQ(es->audio.mpeg.bitrate_index, 10) << "192 kbit/s";
        EXPECT_EQ(es->audio.mpeg.mode, 0) << "stereo";
    }
}

// ADTS frames of 64 bytes: protection absent, LC, 48000 Hz, two channels, and first element
// element_id (3 bits) followed by body bits.
std::vector<uint8_t> adts_frame(uint8_t id, uint8_t element_and_bits, uint8_t next) {
    std::vector<uint8_t> f(64, 0);
    const uint32_t len = 64;
    f[0] = 0xFF;
    f[1] = static_cast<uint8_t>(0xF0 | (id << 3) | 0x01);
    f[2] = static_cast<uint8_t>((1u << 6) | (3u << 2));
    f[3] = static_cast<uint8_t>((2u << 6) | (len >> 11));
    f[4] = static_cast<uint8_t>(len >> 3);
    f[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1F);
    f[6] = 0xFC;
    f[7] = element_and_bits;
    f[8] = next;
    return f;
}

TEST(MpegEsAudio, AdtsHandBuilt) {
    struct {
        const char *name;
        uint16_t stream_type;
        uint8_t id;
        bool locks;
    } locks[] = {
        {"ID 1 under 0x0F", 0x0F, 1, true},
        {"ID 0 under 0x0F", 0x0F, 0, true},
        {"ID 0 under 0x11", 0x11, 0, true},
        {"ID 1 under 0x11", 0x11, 1, false},
    };
    for (const auto &c : locks) {
        SCOPED_TRACE(c.name);
        pmedia_mpeg_es es = pmedia_mpeg_es_make(c.stream_type, c.stream_type, 0x101);
        // A fill element: id 6, count 1, extension type 13 (SBR): 110 0001 1101.
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 16; ++i) {
            const auto f = adts_frame(c.id, 0xC3, 0xA0);
            bytes.insert(bytes.end(), f.begin(), f.end());
        }
        const pmedia_mpeg_es_parser *row = parse_es_audio_table;
        while (row->stream_type != c.stream_type) ++row;
        pmedia_mpeg_ts_info *ts = pmedia_mpeg_ts_info_create();
        pmedia_mpeg_scan scan;
        pmedia_mpeg_scan_init(&scan, ts);
        uint32_t at = 0;
        for (int call = 0; call < 40 && at < bytes.size(); ++call) {
            uint32_t consumed = 0;
            const uint32_t n = std::min<uint32_t>(100, static_cast<uint32_t>(bytes.size()) - at);
            std::vector<uint8_t> chunk(bytes.begin() + at, bytes.begin() + at + n);
            row->parse(&scan, &es, chunk.data(), n, &consumed);
            at += consumed > 0 ? consumed : n;
        }
        EXPECT_EQ(es.audio.adts.syncword != 0, c.locks);
        if (c.locks) {
            EXPECT_TRUE(row->is_complete(&scan, &es));
            EXPECT_TRUE(es.audio.aac_sbr);
            EXPECT_TRUE(es.audio.aac_variable_rate);
        }
        pmedia_mpeg_scan_free(&scan);
        pmedia_mpeg_ts_info_free(ts);
    }
}

TEST(MpegEsVideo, AvcMatchesFfprobe) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    const struct {
        const char *name;
        const char *profile;
        uint8_t profile_idc;
    } cases[] = {
        {"es_avc_baseline.ts", "Constrained Baseline", 66},
        {"es_avc_main.ts", "Main", 77},
        {"es_avc_high_1080i.ts", "High", 100},
        {"es_avc_sar.ts", "High", 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pmedia_test::demux_run run(fixture(c.name), parse_es_video_table, parse_es_audio_table);
        EXPECT_EQ(run.status, PMEDIA_MPEG_STATUS_DONE);
        EXPECT_EQ(pmedia_mpeg_video_stream_type(&run.scan), 0x1B);
        pmedia_mpeg_avc_summary s{};
        ASSERT_TRUE(pmedia_mpeg_avc_get_summary(&run.scan, &s));
        auto p = probe(fixture(c.name), "v");
        EXPECT_EQ(p["profile"], c.profile);
        EXPECT_EQ(s.profile_idc, c.profile_idc);
        EXPECT_EQ(std::to_string(run.scan.video.video.avc.level_idc), p["level"]);
        EXPECT_EQ(std::to_string(s.width), p["width"]);
        EXPECT_EQ(std::to_string(s.height), p["height"]);
        const bool progressive = p["field_order"] == "progressive";
        EXPECT_EQ(s.frame_mbs_only_flag, progressive ? 1 : 0);
        EXPECT_EQ(s.frame_rate, probe_rate(p["r_frame_rate"]));
        if (p["sample_aspect_ratio"] != "N/A" && p["sample_aspect_ratio"] != "0:1") {
            EXPECT_EQ(std::to_string(s.sar_width) + ":" + std::to_string(s.sar_height),
                      p["sample_aspect_ratio"]);
        }
    }
}

TEST(MpegEsVideo, AvcLevelIndex) {
    const struct {
        uint8_t profile, level, set3;
        bool known;
        uint32_t index;
    } cases[] = {
        {66, 11, 1, true, 1},   {77, 11, 1, true, 1},   {88, 11, 1, true, 1},
        {100, 11, 1, true, 2},  {66, 11, 0, true, 2},   {100, 9, 0, true, 1},
        {77, 9, 0, false, 0},   {77, 10, 0, true, 0},   {77, 30, 0, true, 8},
        {100, 40, 0, true, 11}, {100, 51, 0, true, 15}, {77, 52, 0, false, 0},
        {110, 40, 0, false, 0},
    };
    for (const auto &c : cases) {
        pmedia_mpeg_avc_sps sps{};
        sps.profile_idc = c.profile;
        sps.level_idc = c.level;
        sps.constraint_set3_flag = c.set3;
        uint32_t index = 99;
        EXPECT_EQ(pmedia_mpeg_avc_level_index(&sps, &index) != 0, c.known)
            << int{c.profile} << " " << int{c.level};
        if (c.known) {
            EXPECT_EQ(index, c.index) << int{c.profile} << " " << int{c.level};
        }
    }
}

TEST(MpegEsDerived, AvcDisplayClass) {
    const struct {
        uint32_t sar_w, sar_h, w, h, expected;
    } cases[] = {
        {4, 3, 1440, 1080, 1},  // DAR 1.777... through the DAR rule
        {1, 1, 1920, 1080, 1}, {1, 1, 640, 480, 2},   {10, 11, 720, 480, 2},
        {40, 33, 720, 480, 1}, {16, 11, 528, 576, 2}, {2, 1, 960, 1080, 1},
        {1, 1, 1920, 1088, 1}, {1, 1, 720, 576, 0},   {0, 0, 1920, 1080, 0},
    };
    for (const auto &c : cases) {
        pmedia_mpeg_avc_summary s{};
        s.sar_width = c.sar_w;
        s.sar_height = c.sar_h;
        s.width = c.w;
        s.height = c.h;
        EXPECT_EQ(pmedia_mpeg_avc_display_class(&s), c.expected) << c.w << "x" << c.h;
    }
}

TEST(MpegEsDerived, ChannelCodesAndComponentTypes) {
    const struct {
        uint8_t mode, center, surround;
        uint32_t code;
    } codes[] = {
        {3, 0, 0, 1},  {2, 0, 0, 2},  {0, 0, 0, 3},  {1, 0, 0, 3}, {0, 0, 2, 4},
        {1, 0, 1, 5},  {0, 1, 2, 6},  {0, 3, 1, 7},  {1, 1, 0, 8}, {0, 1, 3, 9},
        {0, 0, 3, 10}, {2, 0, 3, 11}, {3, 0, 3, 12}, {2, 1, 0, 0}, {0, 2, 0, 0},
    };
    for (const auto &c : codes)
        EXPECT_EQ(pmedia_mpeg_audio_channel_code(c.mode, c.center, c.surround), c.code)
            << int{c.mode} << int{c.center} << int{c.surround};
    const struct {
        uint32_t f, s, b, i, type;
    } types[] = {
        {1, 0, 0, 0, 1}, {2, 0, 0, 0, 3},  {2, 0, 1, 0, 4},  {3, 0, 0, 0, 5},
        {3, 0, 1, 0, 7}, {3, 0, 2, 0, 8},  {3, 0, 2, 1, 9},  {3, 0, 3, 1, 10},
        {3, 0, 1, 1, 6}, {5, 0, 2, 1, 12}, {3, 2, 2, 1, 13}, {4, 4, 4, 4, 1},
    };
    for (const auto &t : types)
        EXPECT_EQ(get_audio_component_type_from_adts_frame_info(t.f, t.s, t.b, t.i), t.type);
}

TEST(MpegEsDerived, AudioStreamType) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    const struct {
        const char *name;
        uint16_t type;
        bool has_rate;
        uint32_t rate;
        uint32_t object_type;
    } cases[] = {
        {"es_mpeg2_hl.ts", 0x81, false, 0, 0},  // no audio stream at all
        {"es_ac3_51.ts", 0x81, true, 48000, 0}, {"es_aac_20.ts", 0x0F, true, 48000, 2},
        {"es_mp2.ts", 0x03, true, 48000, 0},    {"es_mp3.ts", 0x03, true, 44100, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pmedia_test::demux_run run(fixture(c.name), parse_es_video_table, parse_es_audio_table);
        EXPECT_EQ(pmedia_mpeg_audio_stream_type(&run.scan), c.type);
        uint32_t hz = 99;
        EXPECT_EQ(pmedia_mpeg_audio_sampling_rate(&run.scan, &hz) != 0, c.has_rate);
        EXPECT_EQ(hz, c.rate);
        EXPECT_EQ(pmedia_mpeg_aac_object_type(&run.scan), c.object_type);
    }
}

TEST(MpegEsVideo, Mpeg4VisualMatchesFfprobe) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    const struct {
        const char *name;
        const char *profile;
        uint8_t profile_and_level;  // ffprobe's profile and level
    } cases[] = {
        {"es_mpeg4_sp.ts", "Simple Profile", 0x01},
        {"es_mpeg4_asp.ts", "Advanced Simple Profile", 0xF0},
        {"es_mpeg4_xvid.ts", "Advanced Simple Profile", 0xF5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pmedia_test::demux_run run(fixture(c.name), parse_es_video_table, parse_es_audio_table);
        EXPECT_EQ(run.status, PMEDIA_MPEG_STATUS_DONE);
        EXPECT_EQ(pmedia_mpeg_video_stream_type(&run.scan), 0x10);
        const pmedia_mpeg4_visual &m = run.scan.video.video.mpeg4;
        auto p = probe(fixture(c.name), "v");
        EXPECT_EQ(p["profile"], c.profile);
        EXPECT_EQ(m.profile_and_level_indication & 0x0F, std::atoi(p["level"].c_str()));
        EXPECT_EQ(m.profile_and_level_indication & 0xF0, c.profile_and_level & 0xF0);
        EXPECT_EQ(std::to_string(m.vol.video_object_layer_width), p["width"]);
        EXPECT_EQ(std::to_string(m.vol.video_object_layer_height), p["height"]);
        EXPECT_EQ(m.vol.chroma_format, 1);
        const uint32_t increment =
            m.vol.fixed_vop_rate ? m.vol.fixed_vop_time_increment : m.vop_time_increment;
        if (increment) {
            EXPECT_EQ(m.vol.vop_time_increment_resolution * 1000u / increment,
                      probe_rate(p["r_frame_rate"]));
        }
        pmedia_mpeg4_visual_summary s{};
        if (pmedia_mpeg4_visual_get_summary(&run.scan.video, &s)) {
            EXPECT_EQ(std::to_string(s.width), p["width"]);
            EXPECT_EQ(std::to_string(s.par_width) + ":" + std::to_string(s.par_height),
                      p["sample_aspect_ratio"]);
        }
    }
}

TEST(MpegEsVideo, HevcMatchesFfprobe) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    pmedia_test::demux_run run(fixture("es_hevc.ts"), parse_es_video_table, parse_es_audio_table);
    EXPECT_EQ(run.status, PMEDIA_MPEG_STATUS_DONE);
    EXPECT_EQ(pmedia_mpeg_video_stream_type(&run.scan), 0x24);
    const pmedia_mpeg_hevc_sps &h = run.scan.video.video.hevc;
    auto p = probe(fixture("es_hevc.ts"), "v");
    EXPECT_EQ(p["codec_name"], "hevc");
    EXPECT_EQ(std::to_string(h.pic_width_in_luma_samples), p["width"]);
    EXPECT_EQ(std::to_string(h.pic_height_in_luma_samples), p["height"]);
    EXPECT_EQ(h.field_seq_flag, 0);
    uint32_t w = 0, hh = 0;
    ASSERT_TRUE(pmedia_mpeg_video_aspect_ratio(&run.scan, &w, &hh));
    ASSERT_TRUE(h.aspect_ratio_info_present_flag) << "x265 writes its SAR";
    EXPECT_EQ(std::to_string(w) + ":" + std::to_string(hh), p["sample_aspect_ratio"]);
}

TEST(MpegEsAudio, Layer2WalksToTheExtension) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    const struct {
        const char *name;
        uint8_t mode;
        uint8_t protection_bit;
        uint32_t code, component;
    } cases[] = {
        {"es_mp2.ts", 0, 1, 3, 3},
        {"es_mp2_mono.ts", 3, 1, 1, 1},
        {"es_mp2_crc.ts", 0, 0, 3, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pmedia_test::demux_run run(fixture(c.name), parse_es_video_table, parse_es_audio_table);
        const pmedia_mpeg_es *es = only_audio(run);
        ASSERT_NE(es, nullptr);
        const auto &h = es->audio.mpeg;
        auto p = probe(fixture(c.name), "a");
        EXPECT_EQ(h.layer, 2);
        EXPECT_EQ(h.mode == 3 ? "1" : "2", p["channels"]);
        EXPECT_EQ(h.mode, c.mode);
        EXPECT_EQ(h.protection_bit, c.protection_bit);
        EXPECT_EQ(std::to_string(pmedia_mpeg_audio_bitrate(h.id, h.layer, h.bitrate_index) * 1000),
                  p["bit_rate"]);
        EXPECT_EQ(
            std::to_string(pmedia_mpeg_audio_sampling_frequency(h.id, h.sampling_frequency_index)),
            p["sample_rate"]);
        // The encoders fill the frame with audio data: no room for an extension.
        ASSERT_TRUE(es->audio.extension.walked) << "a whole frame was walked";
        EXPECT_FALSE(es->audio.extension.read);
        const pmedia_mpeg_es_parser *row = parse_es_audio_table;
        while (row->stream_type != es->stream_type) ++row;
        EXPECT_TRUE(row->is_complete(&run.scan, es));
        EXPECT_EQ(pmedia_mpeg_audio_channel_code(h.mode, es->audio.extension.center,
                                                 es->audio.extension.surround),
                  c.code);
        uint32_t type = 0;
        ASSERT_TRUE(pmedia_mpeg_audio_component_type(&run.scan, &type));
        EXPECT_EQ(type, c.component);
    }
}

TEST(MpegEsAudio, AacLayoutsAddUpToFfprobesChannels) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    const struct {
        const char *name;
        uint8_t configuration;
        uint32_t component;
    } cases[] = {
        {"es_aac_20.ts", 2, 3},
        {"es_aac_51.ts", 6, 9},
        {"es_aac_71.ts", 7, 12},
        // ffmpeg's program config elements: quad as two channel pairs (front and back), 6.1
        // with the LFE among the back elements; neither is a layout of the ARIB table.
        {"es_aac_quad.ts", 0, 1},
        {"es_aac_61.ts", 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pmedia_test::demux_run run(fixture(c.name), parse_es_video_table, parse_es_audio_table);
        const pmedia_mpeg_es *es = only_audio(run);
        ASSERT_NE(es, nullptr);
        ASSERT_NE(es->audio.adts.syncword, 0);
        EXPECT_EQ(es->audio.adts.channel_configuration, c.configuration);
        auto p = probe(fixture(c.name), "a");
        EXPECT_EQ(std::to_string(pmedia_mpeg_aac_channels(&es->audio)), p["channels"]);
        uint32_t type = 0;
        ASSERT_TRUE(pmedia_mpeg_audio_component_type(&run.scan, &type));
        EXPECT_EQ(type, c.component);
    }
}

}  // namespace
