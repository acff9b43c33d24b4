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
    // The path is shell-quoted because the command runs through a shell; the selector becomes v:0
    // or a:0, and nw=1 drops the section wrappers so that plain key=value lines remain.
    const std::string out = pu_testing::run_command(
        std::string("ffprobe -v error -select_streams ") + kind +
        ":0 -show_entries stream -of default=nw=1 " + pu_testing::shell_quote(path));
    // Only the first '=' splits a line, so a value may hold further ones. emplace keeps the first
    // value when a key comes twice. Empty output gives an empty map, and the tests then read
    // missing keys through operator[] as empty strings.
    std::map<std::string, std::string> m;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        // The last line may lack a newline; it then runs to the end of the output, and end + 1
        // below passes the size and ends the loop.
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
    // Without a slash, substr(0, npos) takes the whole string and the denominator is 1. The cast
    // truncates: "30000/1001" gives 29970.03 and so 29970, and "25/1" gives 25000.
    const size_t slash = r.find('/');
    const double num = std::atof(r.substr(0, slash).c_str());
    const double den = slash == std::string::npos ? 1 : std::atof(r.substr(slash + 1).c_str());
    return static_cast<uint32_t>(num * 1000.0 / den);
}

// aspect_ratio_information of MPEG-2 for ffprobe's display aspect ratio.
uint8_t mpeg2_aspect_code(const std::string &dar) {
    // Any other ratio, a missing one included, falls through to 1, the code for square samples.
    if (dar == "4:3") return 2;
    if (dar == "16:9") return 3;
    return 1;
}

// Each fixture goes through the whole demultiplexer, and the expected values come from ffprobe at
// run time, so the fixtures can be replaced as long as they stay MPEG-2 Main profile under type
// 0x02.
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
        // For interlaced video the summary is expected to count fields, twice ffprobe's frame
        // rate: 30000/1001 becomes 29970 and then 59940. The AVC test compares without this
        // doubling.
        EXPECT_EQ(s.frame_rate, probe_rate(p["r_frame_rate"]) * (progressive ? 1 : 2));
        EXPECT_EQ(s.aspect_ratio_information, mpeg2_aspect_code(p["display_aspect_ratio"]));
        // The 0x40 below is the code of Main profile alone, so another profile has to stop the
        // test here. ffprobe's level is the low nibble: level 8 gives 0x48 (Main level), level 4
        // gives 0x44 (High level).
        ASSERT_EQ(p["profile"], "Main");
        EXPECT_EQ(run.scan.video.video.extension.profile_and_level_indication,
                  0x40 + std::atoi(p["level"].c_str()));
        // chroma_format 1 is 4:2:0.
        EXPECT_EQ(run.scan.video.video.extension.chroma_format, 1);
        uint32_t w = 0, h = 0;
        // For MPEG-2 this call is expected to give the display aspect ratio, since the sequence
        // header codes that one; the HEVC test compares the same call with the sample aspect
        // ratio.
        ASSERT_TRUE(pmedia_mpeg_video_aspect_ratio(&run.scan, &w, &h));
        EXPECT_EQ(std::to_string(w) + ":" + std::to_string(h), p["display_aspect_ratio"]);
    }
}

TEST(MpegEsVideo, Mpeg1UnderTheMpeg2TypeIsReadAsMpeg1) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    // ffmpeg's transport streams carry MPEG-1 video under the MPEG-2 type.
    pmedia_test::demux_run run(fixture("es_mpeg1.ts"), parse_es_video_table, parse_es_audio_table);
    ASSERT_TRUE(run.scan.video_known);
    // The type announced by the stream stays in the elementary stream's record; only
    // pmedia_mpeg_video_stream_type below reports what the headers turned out to be.
    EXPECT_EQ(run.scan.video.stream_type, 0x02);
    EXPECT_EQ(run.status, PMEDIA_MPEG_STATUS_DONE) << "the scan goes on";
    EXPECT_EQ(pmedia_mpeg_video_stream_type(&run.scan), 0x01);
    pmedia_mpeg2_video_summary s{};
    // MPEG-1 has no sequence extension, so no MPEG-2 summary can be had, and the checks below read
    // the sequence header fields directly.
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
    // Width and height are 12 bits each and share the middle byte: 1920x1080 is 0x780 and 0x438,
    // written 78 04 38. The casts drop the high bits that the byte before already carries. Values
    // above 4095 don't fit, and aspect and rate must stay below 16.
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
    // The id and the 8-bit profile and level are not byte aligned, so the latter straddles two
    // bytes: id 1, 0x48 and progressive give 14 8A. In the second byte 0x08 is
    // progressive_sequence and 0x02 is chroma_format 1. The size extension bits are zero, so the
    // header's 12-bit sizes stand.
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

// Taking byte vectors in an initializer list lets the cases mix named headers with literal bytes
// such as {0, 0}.
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A group start code after the headers shows the parser that no further extension follows; without
// it the scan keeps waiting, as the "no next start code yet" case checks.
const std::vector<uint8_t> kGop = {0x00, 0x00, 0x01, 0xB8, 0x00, 0x08, 0x00, 0x00};
// The high nibble after B5 is the extension id, which is what sets these three apart: 2 is the
// sequence display extension, 5 the sequence scalable extension and 3 the quant matrix extension.
const std::vector<uint8_t> kDisplay = {0x00, 0x00, 0x01, 0xB5, 0x20, 0x00, 0x00, 0x00};
const std::vector<uint8_t> kScalable = {0x00, 0x00, 0x01, 0xB5, 0x50, 0x00};
const std::vector<uint8_t> kQuantMatrix = {0x00, 0x00, 0x01, 0xB5, 0x30, 0x00};

// One input handed over in a single call. status is the parser's return value compared as a plain
// number, and complete tells whether the record must be marked complete afterwards.
struct es_case {
    const char *name;
    uint16_t stream_type;
    std::vector<uint8_t> bytes;
    int status;
    bool complete;
};

int run_es(pmedia_mpeg_es *es, const std::vector<uint8_t> &bytes, uint32_t *consumed) {
    // The table ends with a row whose parse is null. es->stream_type must have a row of its own,
    // as the parse function is called through it.
    const pmedia_mpeg_es_parser *row = parse_es_video_table;
    while (row->parse && row->stream_type != es->stream_type) ++row;
    EXPECT_NE(row->parse, nullptr);
    // Each call gets a new, empty scan, so whatever has to survive from one call to the next must
    // be kept in es. The split-header and two-step MPEG-4 tests rely on this.
    pmedia_mpeg_ts_info *ts = pmedia_mpeg_ts_info_create();
    pmedia_mpeg_scan scan;
    pmedia_mpeg_scan_init(&scan, ts);
    const int status =
        row->parse(&scan, es, bytes.data(), static_cast<uint32_t>(bytes.size()), consumed);
    // The scan was set up with ts, so it is released first.
    pmedia_mpeg_scan_free(&scan);
    pmedia_mpeg_ts_info_free(ts);
    return status;
}

TEST(MpegEsVideo, HandBuiltMpeg2Headers) {
    // Aspect code 3 is 16:9 and rate code 4 is 30000/1001; 0x44 is Main profile at High level.
    const auto seq = sequence_header(1920, 1080, 3, 4);
    const auto ext = sequence_extension(1, 0x44, false);
    // Start codes may be preceded by zero stuffing, but not by other bytes. The 0x07 between
    // header and extension is therefore damage, where the {0, 0} of the stuffing case is not.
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
        // A new record for every case, so that a header completed by one case can't make the next
        // one pass.
        pmedia_mpeg_es es = pmedia_mpeg_es_make(c.stream_type, c.stream_type, 0x100);
        uint32_t consumed = 0;
        EXPECT_EQ(run_es(&es, c.bytes, &consumed), c.status);
        // Callers drop this many bytes from their buffer, so a count past the input would corrupt
        // it.
        EXPECT_LE(consumed, c.bytes.size());
        EXPECT_EQ(es.video.complete != 0, c.complete);
    }
    // The scalable extension's search found the second header.
    pmedia_mpeg_es es = pmedia_mpeg_es_make(0x02, 0x02, 0x100);
    uint32_t consumed = 0;
    // The extension is marked progressive here, unlike in the table above, so the frame rate
    // checked below is not doubled.
    run_es(&es,
           join({seq, ext, kScalable, sequence_header(720, 480, 2, 4),
                 sequence_extension(1, 0x48, true), kGop}),
           &consumed);
    // A width of 1920 here would mean that the fields of the first header had been left in place.
    EXPECT_EQ(es.video.sequence.horizontal_size, 720);
    EXPECT_EQ(es.video.extension.profile_and_level_indication, 0x48);
    pmedia_mpeg2_video_summary s{};
    ASSERT_TRUE(pmedia_mpeg2_video_get_summary(&es, &s));
    EXPECT_EQ(s.frame_rate, 29970u);
    // The extension supplies the bits above the header's 18: 0x048D1 is 18641, plus 1 << 18 is
    // 280785, and in units of 400 bit/s that makes 112314000. The 64-bit type keeps large rates
    // from wrapping.
    EXPECT_EQ(s.bitrate, uint64_t{0x048D1 | (1u << 18)} * 400u);
}

TEST(MpegEsVideo, SplitHeaderWaitsAndCompleteTakesAll) {
    // Two stray bytes, then 12 bytes of header, 10 of extension and 8 of group header: 32 in all.
    // The stray bytes make the start of the header differ from the start of the buffer.
    const auto whole = join(
        {{0x12, 0x34}, sequence_header(720, 576, 2, 3), sequence_extension(1, 0x48, false), kGop});
    // Every cut inside the headers keeps the bytes from the header start.
    for (size_t cut = 3; cut < whole.size() - 4; ++cut) {
        SCOPED_TRACE(cut);
        pmedia_mpeg_es es = pmedia_mpeg_es_make(0x02, 0x02, 0x100);
        uint32_t consumed = 0;
        std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
        ASSERT_EQ(run_es(&es, part, &consumed), PMEDIA_MPEG_STATUS_MORE);
        // Only the two stray bytes may be given up. Consuming any byte of an unfinished header
        // would lose it, as the caller doesn't present consumed bytes again.
        ASSERT_LE(consumed, 2u);
        // The second call starts at the first byte not consumed, so the parser sees the kept bytes
        // again together with the new ones, as a caller with a growing buffer would deliver them.
        std::vector<uint8_t> rest(whole.begin() + consumed, whole.end());
        ASSERT_EQ(run_es(&es, rest, &consumed), PMEDIA_MPEG_STATUS_DONE);
        EXPECT_EQ(es.video.sequence.horizontal_size, 720);
        EXPECT_EQ(es.video.sequence.vertical_size, 576);
        // Once complete, the record must take any further bytes whole and still report done;
        // otherwise the caller's buffer would grow without end.
        EXPECT_EQ(run_es(&es, {0x47, 0x00}, &consumed), PMEDIA_MPEG_STATUS_DONE);
        EXPECT_EQ(consumed, 2u);
    }
}

const pmedia_mpeg_es *only_audio(const pmedia_test::demux_run &run) {
    // ASSERT macros can't be used in a function that returns a value, so a wrong count is recorded
    // here and null is returned for the caller to assert on. The callers use the result only while
    // run is alive.
    EXPECT_EQ(pu_array_count(&run.scan.audio), 1u);
    if (pu_array_count(&run.scan.audio) != 1) return nullptr;
    return static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&run.scan.audio, 0));
}

TEST(MpegEsAudio, Ac3MatchesFfprobe) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    const struct {
        const char *name;
        // acmod 7 is three front and two surround channels, acmod 2 is plain stereo; lfeon adds
        // the low-frequency channel.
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
        // Full-range channels by acmod. Code 0 is two independent mono channels, hence 2. The LFE
        // is counted apart: acmod 7 with lfeon 1 gives 5 + 1 = 6.
        static constexpr uint32_t kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
        EXPECT_EQ(std::to_string(kChannels[h.acmod] + h.lfeon), p["channels"]);
    }
}

TEST(MpegEsAudio, AdtsLocksAndCompletesAfterTenFrames) {
    ASSERT_FALSE(pmedia_test::fixture_dir().empty());
    // Indexed by channel_configuration. Most entries equal their index, but 7 means eight
    // channels, and 0 leaves the layout to a program config element, which these two fixtures
    // don't use.
    static constexpr uint32_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    for (const char *name : {"es_aac_20.ts", "es_aac_51.ts"}) {
        SCOPED_TRACE(name);
        pmedia_test::demux_run run(fixture(name), parse_es_video_table, parse_es_audio_table);
        const pmedia_mpeg_es *es = only_audio(run);
        ASSERT_NE(es, nullptr);
        EXPECT_EQ(es->stream_type, 0x0F);
        const auto &h = es->audio.adts;
        // A nonzero syncword is the mark of a locked header; before the lock the other fields have
        // no meaning, hence the assertion.
        ASSERT_NE(h.syncword, 0) << "ffmpeg's ADTS headers lock under 0x0F";
        EXPECT_EQ(h.id, 0) << "ffmpeg writes ID 0";
        // The ADTS profile field is the audio object type minus one, so LC, object type 2, is
        // stored as 1.
        EXPECT_EQ(h.profile, 1) << "LC";
        // Counting ends at ten frames, though the fixtures go on.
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
        // Layer III stops the whole scan, while the Layer II fixture below ends as done.
        EXPECT_EQ(run.status, PMEDIA_MPEG_STATUS_STOP);
        const pmedia_mpeg_es *es = only_audio(run);
        ASSERT_NE(es, nullptr);
        // The layer field holds the coded value, which runs backwards: 1 is Layer III and 2 is
        // Layer II. Bit rate indexes depend on it too, so 9 here and 10 below come from different
        // columns of the standard's table.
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
    // The payload after the given bytes stays zero; the tests look only at the header and the
    // first element.
    std::vector<uint8_t> f(64, 0);
    const uint32_t len = 64;
    f[0] = 0xFF;
    // The last bit says that no CRC follows, so the header is 7 bytes long and the first element
    // starts at f[7]. The ID bit is the one that the lock depends on.
    f[1] = static_cast<uint8_t>(0xF0 | (id << 3) | 0x01);
    // Object type LC as 1, then sampling index 3 for 48000 Hz. The channel configuration straddles
    // the bytes: its top bit, 0, ends this byte and its low two bits open the next.
    f[2] = static_cast<uint8_t>((1u << 6) | (3u << 2));
    // The 13-bit frame length is spread over three bytes: 64 gives 0 in f[3], 8 in f[4] and 0 in
    // the top bits of f[5]. It has to equal the vector's size, or the next sync word isn't where
    // the header says.
    f[3] = static_cast<uint8_t>((2u << 6) | (len >> 11));
    f[4] = static_cast<uint8_t>(len >> 3);
    // The five ones here and the six at the top of f[6] make up the buffer fullness 0x7FF, which
    // marks a variable rate; the test's aac_variable_rate check depends on it.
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
        // Sixteen frames of 64 bytes leave room for both the lock and the count of ten frames.
        // 0xC3 0xA0 holds the eleven bits of the fill element followed by zeros.
        for (int i = 0; i < 16; ++i) {
            const auto f = adts_frame(c.id, 0xC3, 0xA0);
            bytes.insert(bytes.end(), f.begin(), f.end());
        }
        const pmedia_mpeg_es_parser *row = parse_es_audio_table;
        while (row->stream_type != c.stream_type) ++row;
        pmedia_mpeg_ts_info *ts = pmedia_mpeg_ts_info_create();
        pmedia_mpeg_scan scan;
        pmedia_mpeg_scan_init(&scan, ts);
        // es stands outside scan.audio here, which is enough for the parse and is_complete
        // functions called directly through the table row.
        uint32_t at = 0;
        // The limit of 40 calls keeps a parser that consumes very little from looping forever;
        // 1024 bytes in chunks of 100 need 11 calls when each chunk is taken whole.
        for (int call = 0; call < 40 && at < bytes.size(); ++call) {
            uint32_t consumed = 0;
            // 100 is no multiple of the frame size, so frames are cut at chunk ends. The parser
            // has to leave a cut frame unconsumed to see it whole in the next chunk.
            const uint32_t n = std::min<uint32_t>(100, static_cast<uint32_t>(bytes.size()) - at);
            std::vector<uint8_t> chunk(bytes.begin() + at, bytes.begin() + at + n);
            row->parse(&scan, &es, chunk.data(), n, &consumed);
            // With nothing consumed the same chunk would come again unchanged, so the whole chunk
            // is skipped instead.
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
        // The first two profiles are told apart by profile_idc alone here; "Constrained Baseline"
        // is still 66, as the constraint is a separate flag.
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
        // This checks the fixture and not the parser: an encoder setting that changed the profile
        // shows up here first.
        EXPECT_EQ(p["profile"], c.profile);
        EXPECT_EQ(s.profile_idc, c.profile_idc);
        EXPECT_EQ(std::to_string(run.scan.video.video.avc.level_idc), p["level"]);
        EXPECT_EQ(std::to_string(s.width), p["width"]);
        EXPECT_EQ(std::to_string(s.height), p["height"]);
        const bool progressive = p["field_order"] == "progressive";
        // An interlaced stream may code macroblock pairs as fields, so the flag must be 0 for it.
        EXPECT_EQ(s.frame_mbs_only_flag, progressive ? 1 : 0);
        EXPECT_EQ(s.frame_rate, probe_rate(p["r_frame_rate"]));
        // ffprobe prints N/A or 0:1 when the stream gives no sample aspect ratio. The summary's
        // ratio is then left unchecked.
        if (p["sample_aspect_ratio"] != "N/A" && p["sample_aspect_ratio"] != "0:1") {
            EXPECT_EQ(std::to_string(s.sar_width) + ":" + std::to_string(s.sar_height),
                      p["sample_aspect_ratio"]);
        }
    }
}

TEST(MpegEsVideo, AvcLevelIndex) {
    // Level 1b has no code of its own in the older profiles: 66, 77 and 88 write level 11 with
    // constraint_set3_flag, giving index 1 and not 2. Profile 100 writes level 9 instead, so its
    // flag changes nothing. Level 9 in profile 77, level 52 and profile 110 have no index.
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
        // A start value that no level maps to, so an index reported as known but never written
        // fails the comparison.
        uint32_t index = 99;
        // Braced int conversions make the message print numbers; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(pmedia_mpeg_avc_level_index(&sps, &index) != 0, c.known)
            << int{c.profile} << " " << int{c.level};
        if (c.known) {
            EXPECT_EQ(index, c.index) << int{c.profile} << " " << int{c.level};
        }
    }
}

TEST(MpegEsDerived, AvcDisplayClass) {
    // The class follows the display ratio, width times SAR over height: 1 for about 16:9, 2 for
    // about 4:3, 0 for neither. The match has some tolerance: 720x480 at 40:33 is 1.818 and still
    // 1, at 10:11 it is 1.364 and still 2, while square 720x576, at 1.25, is 0. A missing SAR
    // gives 0 too.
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
    // mode is the coded field: 0 stereo, 1 joint stereo, 2 dual channel, 3 mono. Stereo and joint
    // stereo share their codes. Center values 1 and 3 both count as a center channel, but 2 does
    // not. Combinations without a code, such as dual channel with a center, give 0.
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
    // The last row matches no known layout and falls back to 1, the same value that the first row
    // gets by a match, so 1 alone doesn't prove that a layout was recognized.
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
    // Without audio the type falls back to 0x81, which is also the AC-3 type; has_rate is what
    // tells the two apart. object_type is the ADTS profile plus one, 2 for LC, and 0 where the
    // audio isn't AAC.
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
        // 99 shows that the call writes 0 even when it reports no rate.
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
        // The indication packs the profile in the high nibble and the level in the low one, so
        // 0xF5 is compared as level 5 against ffprobe and as 0xF0 against the table.
        EXPECT_EQ(m.profile_and_level_indication & 0x0F, std::atoi(p["level"].c_str()));
        EXPECT_EQ(m.profile_and_level_indication & 0xF0, c.profile_and_level & 0xF0);
        EXPECT_EQ(std::to_string(m.vol.video_object_layer_width), p["width"]);
        EXPECT_EQ(std::to_string(m.vol.video_object_layer_height), p["height"]);
        EXPECT_EQ(m.vol.chroma_format, 1);
        // With a fixed rate the layer header carries the increment; otherwise it has to come from
        // the picture headers. Both count ticks of the layer's time resolution.
        const uint32_t increment =
            m.vol.fixed_vop_rate ? m.vol.fixed_vop_time_increment : m.vop_time_increment;
        // Zero means that no increment was found, and dividing by it must be avoided. A 16-bit
        // resolution times 1000 still fits in 32 bits.
        if (increment) {
            EXPECT_EQ(m.vol.vop_time_increment_resolution * 1000u / increment,
                      probe_rate(p["r_frame_rate"]));
        }
        pmedia_mpeg4_visual_summary s{};
        // The summary may be refused, so its fields are compared only when it is given; the layer
        // fields above are checked in either case.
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
    // These are coded sizes, while ffprobe reports the size after cropping. They agree only as
    // long as the fixture has no conformance window.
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
        // protection_bit is inverted: 0 means that a CRC follows the header and shifts the audio
        // data by 16 bits, which the walk through the frame has to allow for.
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
        // The table gives kbit/s and ffprobe bit/s, hence the factor 1000.
        EXPECT_EQ(std::to_string(pmedia_mpeg_audio_bitrate(h.id, h.layer, h.bitrate_index) * 1000),
                  p["bit_rate"]);
        EXPECT_EQ(
            std::to_string(pmedia_mpeg_audio_sampling_frequency(h.id, h.sampling_frequency_index)),
            p["sample_rate"]);
        // The encoders fill the frame with audio data: no room for an extension.
        ASSERT_TRUE(es->audio.extension.walked) << "a whole frame was walked";
        // With no extension read, center and surround stay 0, so the channel code below rests on
        // the mode alone: 3 for stereo and 1 for mono.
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
        // Configuration 0 means that the layout stands in a program config element in the stream.
        // The channel count then has to come from that element, and it is right even where the
        // component type falls back to 1.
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

// Writes fields most significant bit first, with the Exp-Golomb codes of the parameter sets.
struct bit_writer {
    // bits counts what has been written and bytes holds it; the last byte is partly filled
    // whenever bits is no multiple of 8.
    std::vector<uint8_t> bytes;
    uint32_t bits = 0;

    // Writes the low n bits of value, n being at most 64; higher bits are ignored and n = 0 writes
    // nothing, which ue(0) needs. A new zero byte is added at each byte boundary, so only ones
    // have to be set: put(5, 3) on an empty writer gives 0xA0. Returning the writer lets fields be
    // chained in stream order.
    bit_writer &put(uint64_t value, uint32_t n) {
        for (uint32_t i = n; i-- > 0;) {
            if (bits % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80u >> (bits % 8));
            ++bits;
        }
        return *this;
    }
    bit_writer &ue(uint32_t value) {
        // The code is value + 1 in binary after as many zeros as it has bits below the top one: 3
        // becomes 4, binary 100, with two zeros before it, so 00100; 0 becomes a single 1. The
        // 64-bit sum keeps the largest value from wrapping to 0.
        const uint64_t v = uint64_t{value} + 1;
        uint32_t n = 0;
        while ((v >> n) > 1) ++n;
        return put(0, n).put(v, n + 1);
    }
    // The RBSP stop bit and zero bits to the byte end.
    std::vector<uint8_t> rbsp() {
        // Call it once and last, as it changes the stream. If the data already ends on a byte
        // boundary, a whole byte 0x80 is added.
        put(1, 1);
        while (bits % 8) put(0, 1);
        return bytes;
    }
};

// Inserts emulation-prevention bytes and prefixes a start code.
std::vector<uint8_t> nal(std::initializer_list<uint8_t> header, const std::vector<uint8_t> &rbsp) {
    std::vector<uint8_t> out = {0, 0, 1};
    for (uint8_t b : header) out.push_back(b);
    // After two zeros a byte of 0 to 3 would look like a start code or an escape, so 3 goes in
    // between: 00 00 01 becomes 00 00 03 01. The count restarts after an inserted byte. Header
    // bytes are written as they are and don't count toward the run.
    uint32_t zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The defaults give a valid parameter set; the test pushes one count at a time past its limit.
// Every predicted set holds one picture more than the set before it, so first_set_negatives also
// decides the size of the later ones.
struct hevc_sps_options {
    uint32_t max_sub_layers_minus1 = 0;
    uint32_t short_term_sets = 2;
    uint32_t first_set_negatives = 2;
};

// An HEVC SPS of 1280x720 with two short-term sets, the second predicted from the first, and a
// VUI with an explicit 4:3 SAR and field_seq_flag.
std::vector<uint8_t> hevc_sps(const hevc_sps_options &o = {}) {
    bit_writer w;
    w.put(0, 4).put(o.max_sub_layers_minus1, 3).put(1, 1);
    // The general profile, tier and level, 96 bits in all: Main profile, and 93 is 30 times level
    // 3.1.
    w.put(0, 2).put(0, 1).put(1, 5).put(0x60000000, 32).put(0x9, 4).put(0, 43).put(0, 1).put(93, 8);
    for (uint32_t i = 0; i < o.max_sub_layers_minus1; ++i) w.put(0, 2);
    // With any sub-layers the flag pairs are filled up to eight entries, so this part takes 16
    // bits whatever the count; with none it is absent. Writing one pair too few would shift every
    // field after it.
    if (o.max_sub_layers_minus1 > 0)
        for (uint32_t i = o.max_sub_layers_minus1; i < 8; ++i) w.put(0, 2);
    // Chroma 4:2:0, the size, no conformance window and 8-bit samples. The final 1 says that the
    // buffering values come for every sub-layer, which is why the next line loops over all of
    // them.
    w.ue(0).ue(1).ue(1280).ue(720).put(0, 1).ue(0).ue(0).ue(4).put(1, 1);
    for (uint32_t i = 0; i <= o.max_sub_layers_minus1; ++i) w.ue(4).ue(0).ue(0);
    w.ue(0).ue(2).ue(0).ue(3).ue(0).ue(0);
    w.put(0, 1).put(1, 1).put(1, 1).put(0, 1);  // scaling lists, amp, SAO, PCM
    w.ue(o.short_term_sets);
    for (uint32_t i = 0; i < o.short_term_sets; ++i) {
        if (i == 0) {
            // The first set is always coded explicitly: the count of earlier pictures, no later
            // ones, then for each picture a distance of one and a used flag.
            w.ue(o.first_set_negatives).ue(0);
            for (uint32_t k = 0; k < o.first_set_negatives; ++k) w.ue(0).put(1, 1);
            continue;
        }
        // Predicted from the set before with deltaRps -1: every picture used.
        w.put(1, 1).put(1, 1).ue(0);
        // One flag for each picture of the set before plus one for that set itself. Set 0 has 2
        // pictures by default, so set 1 writes 3 flags and ends with 3 pictures, at distances -1,
        // -2 and -3.
        for (uint32_t k = 0; k <= o.first_set_negatives + i - 1; ++k) w.put(1, 1);
    }
    w.put(0, 1).put(1, 1).put(1, 1);  // long-term pictures, temporal MVP, strong smoothing
    w.put(1, 1);                      // VUI
    // Aspect code 255 means that the ratio follows as two 16-bit numbers.
    w.put(1, 1).put(255, 8).put(4, 16).put(3, 16);
    w.put(0, 1).put(0, 1).put(0, 1).put(0, 1).put(1, 1).put(0, 1);  // ... field_seq_flag 1
    w.put(0, 1).put(0, 1).put(0, 1);  // default window, timing, bitstream restriction
    w.put(0, 1);                      // sps_extension_present_flag
    // 0x42 is NAL unit type 33, a sequence parameter set, shifted left by one.
    return nal({0x42, 0x01}, w.rbsp());
}

int run_video(uint16_t type, pmedia_mpeg_es *es, const std::vector<uint8_t> &bytes) {
    uint32_t consumed = 0;
    (void)type;
    // The parser is picked by es->stream_type. The consumed count is dropped, so a test that calls
    // this twice on one record passes only new data the second time.
    return run_es(es, bytes, &consumed);
}

// An access unit delimiter, NAL unit type 35. Its start code marks the end of the parameter set
// before it.
const std::vector<uint8_t> kAud = {0x00, 0x00, 0x01, 0x46, 0x01, 0x50};

TEST(MpegEsVideo, HevcHandBuiltParameterSets) {
    {
        pmedia_mpeg_es es = pmedia_mpeg_es_make(0x24, 0x24, 0x100);
        EXPECT_EQ(run_video(0x24, &es, join({kAud, hevc_sps(), kAud})), PMEDIA_MPEG_STATUS_DONE);
        const pmedia_mpeg_hevc_sps &h = es.video.hevc;
        ASSERT_TRUE(h.found) << "the predicted set resolves";
        EXPECT_EQ(h.pic_width_in_luma_samples, 1280u);
        EXPECT_EQ(h.pic_height_in_luma_samples, 720u);
        EXPECT_EQ(h.field_seq_flag, 1);
        EXPECT_EQ(h.sar_width, 4);
        EXPECT_EQ(h.sar_height, 3);
    }
    // Out-of-range counts: the SPS is passed over, and a good one after it is read.
    const struct {
        const char *name;
        // Each row lies just past a limit: seven in max_sub_layers_minus1 where 6 is the highest,
        // 65 sets where 64 are allowed, and 17 pictures where 16 are. In the last row the first
        // set of 16 is still valid, and only the predicted one, with 16 + 1, is not.
        hevc_sps_options options;
    } bad[] = {
        {"eight sub-layers", {7, 2, 2}},
        {"65 short-term sets", {0, 65, 2}},
        {"17 pictures in a set", {0, 1, 17}},
        {"a predicted set of 17 pictures", {0, 2, 16}},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        pmedia_mpeg_es es = pmedia_mpeg_es_make(0x24, 0x24, 0x100);
        EXPECT_EQ(run_video(0x24, &es, join({hevc_sps(c.options), kAud})), PMEDIA_MPEG_STATUS_MORE);
        EXPECT_FALSE(es.video.hevc.found);
        // A new record, so that the good parameter set is found behind the bad one within a single
        // call and not with help from the call before.
        es = pmedia_mpeg_es_make(0x24, 0x24, 0x100);
        EXPECT_EQ(run_video(0x24, &es, join({hevc_sps(c.options), hevc_sps(), kAud})),
                  PMEDIA_MPEG_STATUS_DONE);
        EXPECT_TRUE(es.video.hevc.found);
    }
    // 16 pictures in the first set and a predicted one of 16 still parse.
    pmedia_mpeg_es es = pmedia_mpeg_es_make(0x24, 0x24, 0x100);
    // The first set has 15 pictures and the predicted one 15 + 1 = 16, exactly the limit.
    run_video(0x24, &es, join({hevc_sps({0, 2, 15}), kAud}));
    EXPECT_TRUE(es.video.hevc.found);
}

// An MPEG-4 visual object sequence header and a video object layer of 352x288 at a fixed
// 30000/1001 with VBV parameters.
struct vol_options {
    // Type 1 is the simple object type. aspect 1 is square and 15 announces an explicit ratio.
    // resolution counts ticks per second and must stay above 16384 and up to 32768 for the 15-bit
    // increments written below, except where the layer is meant to be rejected.
    uint8_t type = 1;
    uint16_t resolution = 30000;
    bool fixed = true;
    uint8_t aspect = 1;
    uint32_t vbv = 960;  // units of 400 bit/s
    bool scalable = false;
};

std::vector<uint8_t> mpeg4_vos(uint8_t profile_level) {
    return {0x00, 0x00, 0x01, 0xB0, profile_level};
}

std::vector<uint8_t> mpeg4_vol(const vol_options &o = {}) {
    bit_writer w;
    w.put(0x00000120, 32).put(0, 1).put(o.type, 8).put(0, 1).put(o.aspect, 4);
    // The explicit ratio exists in the stream only for code 15; written for another code it would
    // shift all later fields.
    if (o.aspect == 15) w.put(16, 8).put(15, 8);
    w.put(1, 1).put(1, 2).put(1, 1).put(1, 1);  // control parameters: 4:2:0, low delay, VBV
    // The bit rate is 30 bits, split into two halves with a marker bit after each so that no start
    // code can arise. 960 fits in the lower half and means 384000 bit/s.
    w.put(o.vbv >> 15, 15).put(1, 1).put(o.vbv & 0x7FFF, 15).put(1, 1);
    w.put(0, 15).put(1, 1).put(0, 3).put(0, 11).put(1, 1).put(0, 15).put(1, 1);
    w.put(0, 2).put(1, 1).put(o.resolution, 16).put(1, 1).put(o.fixed, 1);
    // The increment takes as many bits as the resolution needs: 30000 needs 15. Together they give
    // 30000 / 1001 pictures per second.
    if (o.fixed) w.put(1001, 15);
    w.put(1, 1).put(352, 13).put(1, 1).put(288, 13).put(1, 1);
    w.put(0, 1).put(1, 1).put(0, 1).put(0, 1).put(0, 1);  // interlaced, obmc, sprite, 8 bit, quant
    w.put(1, 1).put(1, 1).put(0, 1);  // complexity estimation off, resync off, no partitions
    // Zero bits then pad to a byte boundary, since the start code that follows must be byte
    // aligned.
    w.put(o.scalable, 1);
    while (w.bits % 8) w.put(0, 1);
    return w.bytes;
}

// A VOP with vop_time_increment 1001 at resolution 30000 (15 bits).
std::vector<uint8_t> mpeg4_vop() {
    bit_writer w;
    // An intra picture with no whole seconds elapsed, then the increment between two marker bits.
    // Its 15 bits can be read only with the resolution of a layer header parsed earlier.
    w.put(0x000001B6, 32).put(0, 2).put(0, 1).put(1, 1).put(1001, 15).put(1, 1);
    while (w.bits % 8) w.put(0, 1);
    return w.bytes;
}

TEST(MpegEsVideo, Mpeg4HandBuiltLayers) {
    // The start code of a group header ends the layer header before it, so the parser knows that
    // the layer is whole.
    const std::vector<uint8_t> gov = {0x00, 0x00, 0x01, 0xB3, 0x00, 0x10};
    {
        pmedia_mpeg_es es = pmedia_mpeg_es_make(0x10, 0x10, 0x100);
        EXPECT_EQ(run_video(0x10, &es, join({mpeg4_vos(0x03), mpeg4_vol(), gov})),
                  PMEDIA_MPEG_STATUS_DONE);
        pmedia_mpeg4_visual_summary s{};
        ASSERT_TRUE(pmedia_mpeg4_visual_get_summary(&es, &s));
        EXPECT_EQ(s.width, 352u);
        EXPECT_EQ(s.height, 288u);
        EXPECT_EQ(s.frame_rate, 29970u);
        EXPECT_EQ(s.bitrate, 384000u);
        EXPECT_EQ(s.par_width, 1u);
        EXPECT_EQ(s.profile_and_level_indication, 0x03);
    }
    {
        // Without a fixed rate the first VOP's increment gives the rate; extended PAR.
        vol_options o;
        o.fixed = false;
        o.aspect = 15;
        pmedia_mpeg_es es = pmedia_mpeg_es_make(0x10, 0x10, 0x100);
        EXPECT_EQ(run_video(0x10, &es, join({mpeg4_vos(0xF5), mpeg4_vol(o), gov})),
                  PMEDIA_MPEG_STATUS_MORE)
            << "waits for the VOP";
        // Only the picture is sent now, so the resolution, size and pixel ratio must have been
        // kept in es from the first call.
        EXPECT_EQ(run_video(0x10, &es, join({mpeg4_vop(), gov})), PMEDIA_MPEG_STATUS_DONE);
        pmedia_mpeg4_visual_summary s{};
        ASSERT_TRUE(pmedia_mpeg4_visual_get_summary(&es, &s));
        EXPECT_EQ(s.frame_rate, 29970u);
        EXPECT_EQ(s.par_width, 16u);
        EXPECT_EQ(s.par_height, 15u);
    }
    {
        // A zero time resolution: the layer is passed over and the next one read.
        vol_options zero;
        // With no ticks per second neither a rate nor the length of the increment can be worked
        // out.
        zero.resolution = 0;
        pmedia_mpeg_es es = pmedia_mpeg_es_make(0x10, 0x10, 0x100);
        EXPECT_EQ(run_video(0x10, &es, join({mpeg4_vos(0x03), mpeg4_vol(zero), gov})),
                  PMEDIA_MPEG_STATUS_MORE);
        // The sequence header isn't repeated: the second call starts with the layer itself.
        EXPECT_EQ(run_video(0x10, &es, join({mpeg4_vol(), gov})), PMEDIA_MPEG_STATUS_DONE);
    }
    {
        // A scalable layer is kept and the search goes on; Fine Granularity Scalable stops.
        vol_options scalable;
        scalable.scalable = true;
        pmedia_mpeg_es es = pmedia_mpeg_es_make(0x10, 0x10, 0x100);
        EXPECT_EQ(run_video(0x10, &es, join({mpeg4_vos(0x03), mpeg4_vol(scalable), gov})),
                  PMEDIA_MPEG_STATUS_MORE);
        vol_options fgs;
        fgs.type = 18;
        // Type 18 ends the search for good on the same record that was still waiting after the
        // scalable layer, and the record must not be marked complete.
        EXPECT_EQ(run_video(0x10, &es, join({mpeg4_vol(fgs), gov})), PMEDIA_MPEG_STATUS_STOP);
        EXPECT_FALSE(es.video.complete);
    }
    {
        // Studio Profile: its own layer header with a frame rate code.
        bit_writer w;
        w.put(0x00000120, 32).put(0, 1).put(0x0F, 8).put(0, 1).put(0, 2).put(0, 4).put(1, 1);
        w.put(0, 1).put(1, 2).put(10, 4);                                     // 4:2:0, 10 bits
        w.put(1, 1).put(1920, 14).put(1, 1).put(1080, 14).put(1, 1);          // size
        // Here the rate is a code, 4 for 30000/1001, and not a resolution with an increment. The
        // bit rate is split as before: 0 and 20000 make 20000 units of 400 bit/s, or 8 Mbit/s.
        w.put(3, 4).put(4, 4).put(0, 15).put(1, 1).put(20000, 15).put(1, 1);  // 10:11, 29.97
        while (w.bits % 8) w.put(0, 1);
        pmedia_mpeg_es es = pmedia_mpeg_es_make(0x10, 0x10, 0x100);
        // The profile byte 0xE1 has to come first, as it announces the Studio Profile, whose layer
        // header is laid out differently.
        EXPECT_EQ(run_video(0x10, &es, join({mpeg4_vos(0xE1), w.bytes, gov})),
                  PMEDIA_MPEG_STATUS_DONE);
        pmedia_mpeg4_visual_summary s{};
        ASSERT_TRUE(pmedia_mpeg4_visual_get_summary(&es, &s));
        EXPECT_EQ(s.width, 1920u);
        EXPECT_EQ(s.height, 1080u);
        EXPECT_EQ(s.frame_rate, 29970u);
        EXPECT_EQ(s.bitrate, 20000u * 400u);
        EXPECT_EQ(s.par_width, 10u);
    }
}

// A Layer II frame of 192 bytes: MPEG-1, 48000 Hz, 64 kbit/s stereo (table C, 8 subbands)
// without CRC; subband 0 of the left channel carries class 3 samples. The extension header
// follows the audio data.
std::vector<uint8_t> layer2_frame(uint8_t center, uint8_t surround, bool overrun = false) {
    bit_writer w;
    // Sync word, MPEG-1, Layer II, no CRC; then bit rate index 4 and frequency index 1. A frame is
    // 144 * 64000 / 48000 = 192 bytes, the size the padding below fills up to.
    w.put(0xFFFD, 16).put(0x44, 8).put(0x04, 8);  // 64 kbit/s, 48000 Hz, stereo
    // Allocation takes 4 bits in subbands 0 and 1 and 3 bits in the rest, 52 bits for both
    // channels. An overrun frame gives every subband the highest allocation, so its samples would
    // need far more than 192 bytes.
    for (uint32_t sb = 0; sb < 8; ++sb)
        for (uint32_t ch = 0; ch < 2; ++ch)
            w.put(overrun ? (sb < 2 ? 15 : 7) : (sb == 0 && ch == 0 ? 1 : 0), sb < 2 ? 4 : 3);
    if (!overrun) {
        // The value 2 announces a single scale factor for all three parts of the frame. Then come
        // 12 groups of three samples, 5 bits each. With 32 bits of header and 52 of allocation the
        // audio data ends after 152 bits, and the extension starts there, at byte 19.
        w.put(2, 2).put(0x2A, 6);  // one scale factor
        for (int part = 0; part < 12; ++part) w.put(0x15, 5);
        // The extension header opens with center, surround and an LFE bit set to 1, which the test
        // reads back.
        w.put(0, 1).put(center, 2).put(surround, 2).put(1, 1).put(0, 1).put(0, 2).put(0, 3);
        w.put(0, 4).put(0xFFFF, 16).put(0, 2).put(0, 1);
    }
    while (w.bytes.size() < 192) w.put(overrun ? 0xFF : 0, 8);
    return w.bytes;
}

TEST(MpegEsAudio, Layer2HandBuiltExtension) {
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        uint8_t center, surround;
    } cases[] = {
        {"extension after the audio data",
         join({layer2_frame(1, 2), layer2_frame(1, 2), layer2_frame(1, 2), layer2_frame(1, 2),
               layer2_frame(1, 2), layer2_frame(1, 2)}),
         1, 2},
        {"damaged frames passed over",
         join({layer2_frame(0, 0, true), layer2_frame(0, 0, true), layer2_frame(0, 0, true),
               layer2_frame(0, 0, true), layer2_frame(0, 0, true), layer2_frame(0, 0, true),
               layer2_frame(0, 3)}),
         0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pmedia_mpeg_ts_info *ts = pmedia_mpeg_ts_info_create();
        pmedia_mpeg_scan scan;
        pmedia_mpeg_scan_init(&scan, ts);
        const pmedia_mpeg_es audio = pmedia_mpeg_es_make(0x04, 0x04, 0x101);
        // The stream has to be in scan.audio, because the summary calls at the end take only the
        // scan. The parser then works on the array's own element, and nothing is added to the
        // array afterwards that could move it.
        ASSERT_TRUE(pu_array_catn(&scan.audio, &audio, 1));
        auto *es = static_cast<pmedia_mpeg_es *>(pu_array_get_pos(&scan.audio, 0));
        const pmedia_mpeg_es_parser *row = parse_es_audio_table;
        while (row->stream_type != 0x04) ++row;
        // Delivered in packets of 184 bytes, keeping what the parser leaves.
        std::vector<uint8_t> pending;
        int status = PMEDIA_MPEG_STATUS_MORE;
        // 184 bytes is the payload of a transport packet without an adaptation field. Frames are
        // 192 bytes, so each one crosses a packet boundary and the parser must wait for its rest.
        for (size_t at = 0; at < c.bytes.size(); at += 184) {
            pending.insert(pending.end(), c.bytes.begin() + static_cast<long>(at),
                           c.bytes.begin() + static_cast<long>(std::min(at + 184, c.bytes.size())));
            uint32_t consumed = 0;
            status = row->parse(&scan, es, pending.data(), static_cast<uint32_t>(pending.size()),
                                &consumed);
            // Bytes that the parser didn't consume stay at the front and are presented again with
            // the next packet. The loop ignores the status until the end, so calls after
            // completion have to keep reporting done.
            pending.erase(pending.begin(), pending.begin() + consumed);
        }
        EXPECT_EQ(status, PMEDIA_MPEG_STATUS_DONE);
        EXPECT_TRUE(row->is_complete(&scan, es));
        const pmedia_mpeg_audio_extension &e = es->audio.extension;
        ASSERT_TRUE(e.read);
        EXPECT_EQ(e.center, c.center);
        EXPECT_EQ(e.surround, c.surround);
        EXPECT_EQ(e.lfe, 1);
        EXPECT_EQ(pmedia_mpeg_audio_stream_type(&scan), 0x04);
        uint32_t hz = 0;
        EXPECT_TRUE(pmedia_mpeg_audio_sampling_rate(&scan, &hz));
        EXPECT_EQ(hz, 48000u);
        uint32_t type = 0;
        ASSERT_TRUE(pmedia_mpeg_audio_component_type(&scan, &type));
        // (1, 2) is channel code 6, component type 8; (0, 3) is code 10, type 3.
        EXPECT_EQ(type, c.center == 1 ? 8u : 3u);
        pmedia_mpeg_scan_free(&scan);
        pmedia_mpeg_ts_info_free(ts);
    }
}

}  // namespace
