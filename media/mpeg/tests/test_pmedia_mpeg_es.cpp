// Elementary-stream header parsers: values of ffmpeg's streams read through the demultiplexer
// against ffprobe's, and hand-built headers for what no encoder writes (split headers,
// extensions, damaged bytes).
#include <gtest/gtest.h>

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

}  // namespace
