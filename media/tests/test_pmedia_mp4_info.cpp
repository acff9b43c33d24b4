// The MP4 movie walk, sample entries and tags on files of the box writer: the layout flags at
// their limits, track choice, fragments, compressed movies, protected entries, the codec
// configuration records (AudioSpecificConfig, program config element, VOL, avcC, damr, alac),
// the 64-bit duration sums, and the udta/ilst tags.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "media/pmedia_mp4_entry.h"
#include "media/pmedia_mp4_info.h"
#include "media/pmedia_mp4_tag.h"
#include "media/tests/pmedia_mp4_test_support.h"
#include "testing/pu_test_log.h"
#include "util/pu_str.h"

using namespace mp4w;

namespace {

// Fields of (bit count, value), most significant bit first, padded with zero bits.
std::string bits(const std::vector<std::pair<uint32_t, uint32_t>> &fields) {
    // Bits collect in acc until n reaches 8, then go out as one byte. For example {5, 2}, {4, 4},
    // {4, 2}, {3, 0} is 00010 0100 0010 000, which gives the bytes 12 10, the AAC LC stereo
    // configuration used below.
    std::string out;
    uint32_t acc = 0, n = 0;
    for (const auto &[count, value] : fields) {
        // Counts down from count - 1 to 0. The test comes before the decrement, so a count of 0
        // adds nothing and the unsigned index is not used after wrapping.
        for (uint32_t i = count; i-- > 0;) {
            acc = acc << 1 | ((value >> i) & 1);
            if (++n == 8) {
                out += static_cast<char>(acc);
                acc = n = 0;
            }
        }
    }
    // A partial last byte is shifted up so that its bits stay at the top and the padding falls
    // below them.
    if (n) out += static_cast<char>(acc << (8 - n));
    return out;
}

// Builds a "vide" track around a ready sample entry. The defaults describe 10 samples of 1001
// ticks at 30000 ticks a second, which is 29.97 frames a second.
std::string video_track(uint32_t id, bool enabled, const std::string &entry,
                        uint32_t timescale = 30000, pairs stts_pairs = {{10, 1001}}) {
    track_spec t;
    t.id = id;
    t.enabled = enabled;
    t.handler = "vide";
    t.timescale = timescale;
    t.entries = entry;
    t.time_to_sample = std::move(stts_pairs);
    return trak(t);
}

// Leaves the handler and the sample tables at the defaults of track_spec. The time scale is
// separate from the rate inside the entry, so tests can set the two apart.
std::string audio_track(uint32_t id, const std::string &entry = mp4a(), uint32_t timescale = 44100,
                        bool enabled = true) {
    track_spec t;
    t.id = id;
    t.enabled = enabled;
    t.timescale = timescale;
    t.entries = entry;
    return trak(t);
}

// A movie box of exactly size bytes: the children and a free box filling the rest.
std::string moov_of_size(const std::string &children, uint32_t size) {
    // 16 is the 8-byte header of the moov plus that of the free box. size must be at least 16 more
    // than the inner bytes, or the subtraction wraps.
    const std::string inner = mvhd(1000, 5000) + children;
    return box("moov", inner + box("free", std::string(size - 16 - inner.size(), '\0')));
}

std::string mvex() {
    // The trex names track 1 and sample description 1, and leaves the default duration, size and
    // flags at 0, so the durations in these tests come from the fragments themselves.
    return box("mvex", full("trex", 0, 0, be32(1) + be32(1) + be32(0) + be32(0) + be32(0)));
}

// A fragment of track id with count samples of default duration (no per-sample fields), or
// with the given per-sample durations.
std::string moof(uint32_t track_id, uint32_t count, uint32_t default_duration,
                 const std::vector<uint32_t> &durations = {}, uint32_t pad_to = 0) {
    // The run starts with the sample count and a data offset, which flag 0x01 announces. Flag
    // 0x100 adds one 32-bit duration per sample. When durations are given, their number replaces
    // count.
    std::string run;
    uint32_t flags = 0x01;
    run = be32(durations.empty() ? count : static_cast<uint32_t>(durations.size())) + be32(0);
    if (!durations.empty()) {
        flags |= 0x100;
        for (uint32_t d : durations) run += be32(d);
    }
    // Flag 0x08 in the tfhd says that a default sample duration follows the track id.
    const std::string traf =
        box("traf", full("tfhd", 0, 0x08, be32(track_id) + be32(default_duration)) +
                        full("trun", 0, flags, run));
    std::string content = full("mfhd", 0, 0, be32(1)) + traf;
    // As in moov_of_size, 16 covers the two box headers, so the moof comes out at exactly pad_to
    // bytes. A pad_to of 0 means no padding.
    if (pad_to) content += box("free", std::string(pad_to - 16 - content.size(), '\0'));
    return box("moof", content);
}

}  // namespace

TEST(Mp4Walk, AnAacFileWithItsFlags) {
    // The values expected below that are not set here are the defaults of the box writer, so a
    // change to those defaults shows up in this test first.
    parsed p(file(audio_track(1)));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(0, memcmp(p.info.major_brand, "isom", 4));
    EXPECT_STREQ("isomiso2", p.info.compatible_brands);
    EXPECT_EQ(5000u, p.info.duration);
    EXPECT_TRUE(p.info.has_audio);
    EXPECT_EQ(uint32_t{PMEDIA_MP4_AUDIO_MP4A}, p.info.audio_codec);
    EXPECT_EQ(2u, p.info.audio_object_type);
    EXPECT_EQ(44100u, p.info.sample_rate);
    EXPECT_EQ(2u, p.info.channels);
    // Channel configuration 2 is a single channel pair element, which carries both channels, so no
    // single channel element is counted.
    EXPECT_EQ(1u, p.info.channel_pair_elements);
    EXPECT_EQ(0u, p.info.single_channel_elements);
    EXPECT_EQ(128000u, p.info.audio_max_bitrate);
    EXPECT_EQ(96000u, p.info.audio_avg_bitrate);
    EXPECT_EQ(0u, p.info.video_codec);
    EXPECT_TRUE(p.info.layout_ok);
    EXPECT_TRUE(p.info.moov_before_mdat);
    EXPECT_TRUE(p.info.interleave_ok);
    EXPECT_TRUE(p.info.moov_size_ok);
    ASSERT_EQ(1u, pu_array_count(&p.info.tracks));
    const auto *t = static_cast<const pmedia_mp4_track *>(pu_array_get_pos(&p.info.tracks, 0));
    EXPECT_EQ(1u, t->track_id);
    EXPECT_EQ(44100u, t->timescale);
    EXPECT_EQ(0u, pmedia_mp4_info_find_track(&p.info.tracks, 1));
    // The lookup gives an index, not a success flag. An id that is not there gives 1 here, which
    // equals the number of tracks, so the result has to be compared with the count before it is
    // used.
    EXPECT_EQ(1u, pmedia_mp4_info_find_track(&p.info.tracks, 7));
}

TEST(Mp4Walk, LayoutFlagsAtTheirLimits) {
    const std::string a = audio_track(1);
    struct row {
        const char *name;
        std::string bytes;
        bool layout_ok, moov_before_mdat, moov_size_ok;
    };
    // The limit of 1,048,576 is 1024 * 1024 bytes and is itself allowed. The three flags are
    // judged apart: a leading mdat clears only moov_before_mdat and one byte too many clears only
    // moov_size_ok, while a 64-bit moov header clears both layout_ok and moov_size_ok.
    const row rows[] = {
        {"mdat first", ftyp("isom") + mdat() + moov(a), true, false, true},
        {"moov of 1,048,576", ftyp("isom") + moov_of_size(a, 1048576) + mdat(), true, true, true},
        {"moov of 1,048,577", ftyp("isom") + moov_of_size(a, 1048577) + mdat(), true, true, false},
        {"64-bit moov", ftyp("isom") + box64("moov", mvhd(1000, 5000) + a) + mdat(), false, true,
         false},
        {"64-bit mdat", ftyp("isom") + moov(a) + box64("mdat", "xxxx"), true, true, true},
        {"mdat to the end", ftyp("isom") + moov(a) + be32(0) + "mdat" + "xx", true, true, true},
        {"free to the end", ftyp("isom") + moov(a) + mdat() + be32(0) + "free" + "xx", false, true,
         true},
        {"no ftyp", moov(a) + mdat(), false, true, true},
        {"ftyp after moov", moov(a) + ftyp("isom") + mdat(), false, true, true},
        {"no mdat", ftyp("isom") + moov(a), false, true, true},
        {"empty moov beside a full one", ftyp("isom") + moov(a) + box("moov", "") + mdat(), false,
         true, true},
        {"moov without mvhd", ftyp("isom") + box("moov", a) + mdat(), false, true, true},
        {"moov without tracks", ftyp("isom") + moov("") + mdat(), false, true, true},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        parsed p(c.bytes);
        // A bad layout is reported through the flags; the parse itself has to succeed in each row.
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(c.layout_ok, p.info.layout_ok != 0);
        EXPECT_EQ(c.moov_before_mdat, p.info.moov_before_mdat != 0);
        EXPECT_EQ(c.moov_size_ok, p.info.moov_size_ok != 0);
    }
}

TEST(Mp4Walk, FatalFaults) {
    const std::string a = audio_track(1);
    struct row {
        const char *name;
        std::string bytes;
    };
    // In contrast to the layout rows, these make the whole parse fail. The first iods row declares
    // a descriptor of 0x20 = 32 bytes with 2 present. In the next two the URL flag, bit 0x20 of
    // the second byte, is clear, so the profile levels must follow, but the descriptor ends before
    // the audio level or even before the flags are complete.
    const row rows[] = {
        {"no movie box", ftyp("isom") + mdat()},
        {"brands not a multiple of 4", box("ftyp", "isom" + be32(0) + "iso")},
        {"ftyp too short", box("ftyp", "isom")},
        {"mvhd too short", ftyp("isom") + box("moov", full("mvhd", 0, 0, be32(0))) + mdat()},
        {"tkhd too short",
         ftyp("isom") + moov(box("trak", full("tkhd", 0, 1, be32(0) + be32(0)))) + mdat()},
        {"mdhd too short",
         ftyp("isom") + moov(box("trak", tkhd(1, true) + box("mdia", full("mdhd", 0, 0, "")))) +
             mdat()},
        {"drms audio entry", file(audio_track(1, audio_entry("drms", 2, esds(0x40, "\x12\x10"))))},
        {"stts that does not fit", file(audio_track(1) + trak([] {
                                            // The table claims 1000 pairs of 8 bytes each, but
                                            // only 4 bytes follow the count.
                                            track_spec t;
                                            t.id = 2;
                                            t.extra_stbl = full("stts", 0, 0, be32(1000) + be32(1));
                                            return t;
                                        }()))},
        {"iods shorter than its box claims",
         ftyp("isom") + moov(full("iods", 0, 0, std::string("\x10\x20\x00\x4F", 4)) + a) + mdat()},
        {"iods with a clear URL flag and 4 bytes",
         ftyp("isom") +
             moov(full("iods", 0, 0, descriptor(0x10, std::string("\x00\x4F\xFF\xFF", 4))) + a) +
             mdat()},
        {"iods with a clear URL flag and 1 byte",
         ftyp("isom") + moov(full("iods", 0, 0, descriptor(0x10, std::string("\x00", 1))) + a) +
             mdat()},
        {"ilst item without data", file(a + ilst(box("\xA9nam", box("name", "xx"))))},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        parsed p(c.bytes);
        EXPECT_FALSE(p.ok);
    }
}

TEST(Mp4Walk, InitialObjectDescriptorLevels) {
    parsed p(ftyp("isom") +
             moov(full("iods", 0, 0, descriptor(0x10, std::string("\x00\x4F\xFF\xFF\x29\x15", 6))) +
                  audio_track(1)) +
             mdat());
    ASSERT_TRUE(p.ok);
    // After the 2 bytes of id and flags come the object descriptor and scene levels, both 0xFF,
    // and then audio 0x29 and visual 0x15. A descriptor of 6 bytes that stops after the visual
    // level is enough.
    EXPECT_EQ(0x29u, p.info.audio_profile_level);
    EXPECT_EQ(0x15u, p.info.visual_profile_level);
    // With the URL flag the levels are not there.
    parsed url(
        ftyp("isom") +
        moov(full("iods", 0, 0, descriptor(0x10, std::string("\x00\x6F", 2))) + audio_track(1)) +
        mdat());
    // 0x6F is 0x4F with the URL bit 0x20 set, so a descriptor of only 2 bytes is valid here,
    // although one without the levels is fatal when the bit is clear.
    ASSERT_TRUE(url.ok);
    EXPECT_EQ(0u, url.info.audio_profile_level);
}

TEST(Mp4Walk, ChunksUpTo1100MsInterleave) {
    // stts_pairs holds (sample count, duration) and stsc_pairs holds (first chunk, samples per
    // chunk).
    struct row {
        const char *name;
        pairs stts_pairs, stsc_pairs;
        bool ok;
    };
    // A chunk's time is the sum over its samples: 600 + 501 = 1101 is one millisecond too long. In
    // "runs by entries" chunk 1 lasts 3 * 100 and chunk 2 lasts 2 * 600 = 1200, which fails, while
    // 2 * 500 passes. 0xFFFFFFFF samples in chunks of 1000 leave 295 over. In the last row 705
    // samples of 2 join them, giving 295 + 1410 = 1705. In the row before, the chunk stays
    // unfilled at 296 samples and does not clear the flag.
    const row rows[] = {
        {"1100 ms", {{4, 1100}}, {{1, 1}}, true},
        {"1101 ms", {{4, 1101}}, {{1, 1}}, false},
        {"two samples of 550", {{10, 550}}, {{1, 2}}, true},
        {"a chunk across pairs", {{1, 600}, {1, 501}}, {{1, 2}}, false},
        {"runs by entries", {{3, 100}, {2, 600}}, {{1, 3}, {2, 2}}, false},
        {"runs by entries in time", {{3, 100}, {2, 500}}, {{1, 3}, {2, 2}}, true},
        {"entries going down", {{4, 10}}, {{3, 1}, {2, 1}}, false},
        {"no samples per chunk", {{4, 2000}}, {{1, 0}}, true},
        {"huge counts are taken per pair", {{0xFFFFFFFF, 1}, {1, 2000}}, {{1, 1000}}, true},
        {"the chunk across the huge pair", {{0xFFFFFFFF, 1}, {1000, 2}}, {{1, 1000}}, false},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        track_spec t;
        // At 1000 ticks a second the durations in the rows can be read as milliseconds.
        t.timescale = 1000;
        t.time_to_sample = c.stts_pairs;
        t.sample_to_chunk = c.stsc_pairs;
        parsed p(file(trak(t)));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(c.ok, p.info.interleave_ok != 0);
    }
}

TEST(Mp4Walk, TrackChoice) {
    // Two enabled audio tracks: the lower id wins, in any order.
    parsed two(file(audio_track(3, mp4a("\x12\x10", 2)) + audio_track(2, mp4a("\x11\x88", 1))));
    ASSERT_TRUE(two.ok);
    // Bytes 11 88 stand for AAC LC at rate index 3, 48000 Hz, with one channel, and 12 10 for
    // 44100 Hz stereo. The rate therefore tells which track was chosen: id 2, though it comes
    // second in the file.
    EXPECT_EQ(48000u, two.info.sample_rate);
    EXPECT_EQ(1u, two.info.channels);
    EXPECT_TRUE(two.info.layout_ok);
    ASSERT_EQ(2u, pu_array_count(&two.info.tracks));
    // The track list keeps file order: id 3 is at index 0 and id 2 at index 1, whichever track is
    // chosen.
    EXPECT_EQ(1u, pmedia_mp4_info_find_track(&two.info.tracks, 2));
    // A disabled lower video track clears layout_ok; the enabled one is chosen.
    parsed video(file(video_track(1, false, avc1(640, 480)) + video_track(2, true, avc1(320, 240)) +
                      audio_track(3)));
    ASSERT_TRUE(video.ok);
    // The two video tracks differ in size so that the width shows which entry was used.
    EXPECT_EQ(320u, video.info.width);
    EXPECT_FALSE(video.info.layout_ok);
    // A disabled track alone is not chosen.
    parsed off(file(audio_track(1, mp4a(), 44100, false)));
    ASSERT_TRUE(off.ok);
    // The track is still parsed, but its entry does not reach the movie's audio fields.
    EXPECT_FALSE(off.info.has_audio);
    EXPECT_FALSE(off.info.layout_ok);
}

TEST(Mp4Walk, VideoEntries) {
    // avcC: profile, level, constraint flags; frame rate from the time-to-sample deltas.
    parsed avc(file(
        video_track(1, true, avc1(640, 360, box("btrt", be32(0) + be32(900000) + be32(500000)))) +
        audio_track(2)));
    ASSERT_TRUE(avc.ok);
    EXPECT_EQ(uint32_t{PMEDIA_MP4_VIDEO_AVC}, avc.info.video_codec);
    // Profile and level are what avc1() writes by default; the test passes only the size and the
    // extra btrt box.
    EXPECT_EQ(100u, avc.info.video_profile);
    EXPECT_EQ(30u, avc.info.video_level);
    EXPECT_EQ(1u, avc.info.constraint_set1_flag);
    EXPECT_EQ(1u, avc.info.constraint_set3_flag);
    EXPECT_EQ(640u, avc.info.width);
    EXPECT_EQ(360u, avc.info.height);
    // Frame rates are in thousandths: 30000 * 1000 / 1001 is 29970.03, and the fraction is
    // dropped.
    EXPECT_EQ(29970u, avc.info.frame_rate);
    // btrt stores a buffer size, then the maximum and then the average bit rate.
    EXPECT_EQ(900000u, avc.info.video_max_bitrate);
    EXPECT_EQ(500000u, avc.info.video_avg_bitrate);
    EXPECT_TRUE(avc.info.layout_ok);

    // A first parameter set that is not an SPS fails the entry after profile and level.
    parsed pps(
        file(video_track(1, true, visual_entry("avc1", 320, 240, avcc(66, 13, 0x40, 0x68)))));
    // The low 5 bits of 0x68 are 8, the NAL unit type of a picture parameter set; a sequence
    // parameter set has 7. The failed entry does not fail the movie, and the values read before
    // the fault are kept.
    ASSERT_TRUE(pps.ok);
    EXPECT_EQ(66u, pps.info.video_profile);
    EXPECT_EQ(13u, pps.info.video_level);
    EXPECT_EQ(0u, pps.info.constraint_set1_flag);

    // s263 with d263 and bitr.
    parsed h263(file(video_track(1, true,
                                 visual_entry("s263", 176, 144,
                                              box("d263", std::string("ffmp\x00\x0A\x00", 7)) +
                                                  box("bitr", be32(64000) + be32(128000))))));
    ASSERT_TRUE(h263.ok);
    EXPECT_EQ(uint32_t{PMEDIA_MP4_VIDEO_S263}, h263.info.video_codec);
    // d263 holds a 4-byte vendor, a version byte, the level 0x0A = 10 and the profile 0.
    EXPECT_EQ(10u, h263.info.video_level);
    EXPECT_EQ(0u, h263.info.video_profile);
    // bitr stores the average before the maximum, the reverse of btrt, so swapping the two reads
    // would show here.
    EXPECT_EQ(64000u, h263.info.video_avg_bitrate);
    EXPECT_EQ(128000u, h263.info.video_max_bitrate);

    // jpeg clears the track's conformance; other types are kind 10.
    parsed jpeg(file(video_track(1, true, visual_entry("jpeg", 300, 300, "")) + audio_track(2)));
    ASSERT_TRUE(jpeg.ok);
    EXPECT_EQ(uint32_t{PMEDIA_MP4_VIDEO_JPEG}, jpeg.info.video_codec);
    EXPECT_FALSE(jpeg.info.layout_ok);
    parsed other(file(video_track(1, true, visual_entry("hvc1", 300, 300, ""))));
    ASSERT_TRUE(other.ok);
    // An unrecognised sample entry type still counts as video and does not fail the parse.
    EXPECT_EQ(uint32_t{PMEDIA_MP4_VIDEO_OTHER}, other.info.video_codec);
}

TEST(Mp4Walk, Mpeg4VisualConfiguration) {
    // A passed-over sequence level (0xE1), then level 3; a visual object of type video; a VOL
    // of resolution 30000 with a fixed increment of 1001.
    const std::string vol = bits({{1, 0},
                                  {8, 1},
                                  {1, 0},
                                  {4, 1},
                                  {1, 0},
                                  {2, 0},
                                  {1, 1},
                                  {16, 30000},
                                  {1, 1},
                                  {1, 1},
                                  {15, 1001},
                                  {1, 1}});
    // The start codes are B0 for the sequence, B5 for the visual object, 00 for the video object
    // and 20 for the layer. The strings carry explicit lengths because they contain NUL bytes,
    // which would end a plain literal early.
    const std::string config = std::string("\x00\x00\x01\xB0\xE1\x00\x00\x01\xB0\x03", 10) +
                               std::string("\x00\x00\x01\xB5", 4) + bits({{1, 0}, {4, 1}, {1, 0}}) +
                               std::string("\x00\x00\x01\x00\x00\x00\x01\x20", 8) + vol;
    parsed p(file(video_track(1, true, visual_entry("mp4v", 352, 288, esds(0x20, config)), 30000,
                              {{10, 2002}})));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(uint32_t{PMEDIA_MP4_VIDEO_MP4V}, p.info.video_codec);
    EXPECT_EQ(3u, p.info.visual_profile_level);
    EXPECT_EQ(1u, p.info.video_object_type);
    // The rate comes from the layer's 30000 / 1001. The time-to-sample delta of 2002 was chosen to
    // disagree: it would give 14985.
    EXPECT_EQ(29970u, p.info.frame_rate);
    // The configuration carries no size, so this is the width of the sample entry.
    EXPECT_EQ(352u, p.info.width);
    // A sequence without a visual object keeps its level.
    parsed bare(file(video_track(
        1, true,
        visual_entry("mp4v", 352, 288, esds(0x20, std::string("\x00\x00\x01\xB0\x08", 5))))));
    ASSERT_TRUE(bare.ok);
    EXPECT_EQ(8u, bare.info.visual_profile_level);
    EXPECT_EQ(0u, bare.info.video_object_type);
}

TEST(Mp4Walk, AudioSpecificConfigs) {
    // Program config element: one front pair, one back single, one low-frequency element.
    const std::string pce = bits({{5, 2}, {4, 4}, {4, 0}, {1, 0}, {1, 0}, {1, 0},  // ASC, GA
                                  {4, 0}, {2, 1}, {4, 4},                          // PCE head
                                  {4, 1}, {4, 0}, {4, 1}, {2, 1},                  // counts
                                  {3, 0}, {4, 0}, {1, 0}, {1, 0}, {1, 0},          // mixdowns
                                  {1, 1}, {4, 0},                                  // front pair
                                  {1, 0}, {4, 1},                                  // back single
                                  {4, 2}});                                        // lfe
    struct row {
        const char *name;
        std::string config;
        uint32_t object_type, rate;
        uint16_t channels, single, pair, lfe;
    };
    // Configuration 6 is 1 single, 2 pairs and 1 low-frequency element: 1 + 4 + 1 = 6 channels.
    // Rate index 13 names no rate, so the track's 44100 is used, and index 15 means that a 24-bit
    // rate follows. For object types 5 and 29 a second rate comes after the channels: in the SBR
    // row index 6 is the 24000 Hz core and index 3 the 48000 Hz output.
    const row rows[] = {
        {"AAC LC 44.1 kHz stereo", "\x12\x10", 2, 44100, 2, 0, 1, 0},
        {"5.1", "\x11\xB0", 2, 48000, 6, 1, 2, 1},
        {"program config element", pce, 2, 44100, 4, 1, 1, 1},
        {"index 13 takes the time scale", bits({{5, 2}, {4, 13}, {4, 1}, {3, 0}}), 2, 44100, 1, 1,
         0, 0},
        {"explicit rate", bits({{5, 2}, {4, 15}, {24, 12345}, {4, 2}, {3, 0}}), 2, 12345, 2, 0, 1,
         0},
        {"SBR gives the output rate",
         bits({{5, 5}, {4, 6}, {4, 2}, {4, 3}, {5, 2}, {1, 0}, {1, 0}, {1, 0}}), 5, 48000, 2, 0, 1,
         0},
        {"SBR and PS, explicit output rate",
         bits({{5, 29}, {4, 7}, {4, 1}, {4, 15}, {24, 44100}, {5, 2}, {1, 0}, {1, 0}, {1, 0}}), 29,
         44100, 1, 1, 0, 0},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        // The sample entry claims 7 channels, a number that no row expects, so a match proves that
        // the count came from the configuration.
        parsed p(file(audio_track(1, mp4a(c.config, 7))));
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(c.object_type, p.info.audio_object_type);
        EXPECT_EQ(c.rate, p.info.sample_rate);
        EXPECT_EQ(c.channels, p.info.channels);
        EXPECT_EQ(c.single, p.info.single_channel_elements);
        EXPECT_EQ(c.pair, p.info.channel_pair_elements);
        EXPECT_EQ(c.lfe, p.info.lfe_elements);
    }
    // A configuration cut short fails the entry: the sample entry's channels stay.
    parsed cut(file(audio_track(1, mp4a(std::string("\x12", 1), 7))));
    // One byte holds the 5 bits of object type and only 3 of the 4 bits of the rate index. The
    // fault stays inside the entry and the movie still parses.
    ASSERT_TRUE(cut.ok);
    EXPECT_EQ(7u, cut.info.channels);
}

TEST(Mp4Walk, AmrAndAlacEntries) {
    parsed amr(file(audio_track(
        1, audio_entry("samr", 1, box("damr", std::string("ffmp\x00\x81\xFF\x00\x01", 9))), 8000)));
    ASSERT_TRUE(amr.ok);
    EXPECT_EQ(uint32_t{PMEDIA_MP4_AUDIO_SAMR}, amr.info.audio_codec);
    // damr holds a 4-byte vendor and a version byte before the 16-bit mode set, whose two bytes
    // are kept in file order.
    EXPECT_EQ(0x81u, amr.info.amr_mode_set[0]);
    EXPECT_EQ(0xFFu, amr.info.amr_mode_set[1]);
    EXPECT_EQ(8000u, amr.info.sample_rate);
    EXPECT_EQ(1u, amr.info.channels);

    // The cookie is 24 bytes: the frame length, six single bytes, a 16-bit run limit, two zero
    // sizes and the rate. The second of the single bytes, 0x18, is the 24 bits per sample checked
    // below.
    const std::string cookie = be32(4096) + std::string("\x00\x18\x28\x0A\x0E\x02", 6) + be16(255) +
                               be32(0) + be32(0) + be32(44100);
    parsed alac(file(audio_track(1, audio_entry("alac", 2, full("alac", 0, 0, cookie)))));
    ASSERT_TRUE(alac.ok);
    EXPECT_EQ(uint32_t{PMEDIA_MP4_AUDIO_ALAC}, alac.info.audio_codec);
    EXPECT_EQ(5u, alac.info.audio_object_type);
    EXPECT_EQ(24u, alac.info.bits_per_sample);
    // The size must be asserted before the comparison, which reads that many bytes from
    // codec_config. The version and flags of the full box are not part of the stored cookie.
    ASSERT_EQ(cookie.size(), alac.info.codec_config_size);
    EXPECT_EQ(0, memcmp(alac.info.codec_config, cookie.data(), cookie.size()));
    // A cookie longer than 48 bytes is cut to 48.
    parsed longer(
        file(audio_track(1, audio_entry("alac", 2, full("alac", 0, 0, cookie + cookie + cookie)))));
    ASSERT_TRUE(longer.ok);
    // Three cookies are 72 bytes. The surplus is dropped and the entry is still accepted.
    EXPECT_EQ(48u, longer.info.codec_config_size);
}

TEST(Mp4Walk, DurationsInSixtyFourBits) {
    // Unknown (all ones) and time scale 0 give 0; version 1 durations keep 64 bits.
    parsed unknown(ftyp("isom") + box("moov", mvhd(1000, 0xFFFFFFFF) + audio_track(1)) + mdat());
    // A version 0 header has a 32-bit duration, so its all-ones value is 0xFFFFFFFF.
    ASSERT_TRUE(unknown.ok);
    EXPECT_EQ(0u, unknown.info.duration);
    parsed zero(ftyp("isom") + box("moov", mvhd(0, 5000) + audio_track(1)) + mdat());
    ASSERT_TRUE(zero.ok);
    EXPECT_EQ(0u, zero.info.duration);
    parsed wide(ftyp("isom") +
                box("moov", mvhd(90000, 90000ull * 86400 * 400, 1) + audio_track(1)) + mdat());
    ASSERT_TRUE(wide.ok);
    // 400 days are 34,560,000,000 milliseconds, which does not fit in 32 bits; nor does the tick
    // count at 90000 a second.
    EXPECT_EQ(1000ull * 86400 * 400, wide.info.duration);
    // Past 64 bits in milliseconds: held at the largest value.
    parsed huge(ftyp("isom") + box("moov", mvhd(1, UINT64_MAX - 1, 1) + audio_track(1)) + mdat());
    // The input is one below all ones, because all ones would mean unknown and give 0. At 1 tick a
    // second the conversion multiplies by 1000, which no longer fits.
    ASSERT_TRUE(huge.ok);
    EXPECT_EQ(UINT64_MAX, huge.info.duration);
    // A track time scale of 0: no frame rate, no interleaving.
    parsed scale0(file(video_track(1, true, avc1(), 0)));
    ASSERT_TRUE(scale0.ok);
    // Both results need a division by the time scale, so 0 has to be handled before it; the parse
    // itself goes on.
    EXPECT_EQ(0u, scale0.info.frame_rate);
    EXPECT_FALSE(scale0.info.interleave_ok);
}

TEST(Mp4Walk, Fragments) {
    // A track time scale of 1000 makes fragment ticks milliseconds, so the sums below can be added
    // directly to the movie's 5000.
    const std::string head = ftyp("isom") + moov(audio_track(1, mp4a(), 1000) + mvex());
    // 5000 ms of movie, then 10 samples of 100 and 3 flagged durations (0 is the default).
    parsed p(head + moof(1, 10, 100) + mdat() + moof(1, 0, 250, {100, 0, 400}) + mdat());
    ASSERT_TRUE(p.ok);
    // The first fragment adds 10 * 100 = 1000. In the second the 0 is replaced by the default of
    // 250, so it adds 100 + 250 + 400 = 750, for a total of 6750.
    EXPECT_EQ(5000u + 1000u + 750u, p.info.duration);
    EXPECT_TRUE(p.info.layout_ok);
    // Sums past 32 bits: 1000 samples of 0xFFFFFFFF ticks at 1000 ticks a second.
    parsed big(head + moof(1, 1000, 0xFFFFFFFF) + mdat());
    ASSERT_TRUE(big.ok);
    // The ull suffix keeps the expected product in 64 bits. The 1000 samples need no bytes of
    // their own, since the run carries only a count and the default duration applies.
    EXPECT_EQ(5000u + 1000ull * 0xFFFFFFFFull, big.info.duration);
    // A fragment of an unknown track adds nothing.
    parsed unknown(head + moof(9, 10, 100) + mdat());
    ASSERT_TRUE(unknown.ok);
    EXPECT_EQ(5000u, unknown.info.duration);

    struct row {
        const char *name;
        std::string tail;
        bool layout_ok;
    };
    // The limit of 307,200 is 300 * 1024 bytes and is itself allowed. For layout_ok a moof has to
    // be followed by its mdat before the next moof or the end of the file, must contain an mfhd
    // and must use a 32-bit size.
    const row rows[] = {
        {"moof of 307,200", moof(1, 1, 10, {}, 307200) + mdat(), true},
        {"moof of 307,201", moof(1, 1, 10, {}, 307201) + mdat(), false},
        {"two moof without mdat", moof(1, 1, 10) + moof(1, 1, 10) + mdat(), false},
        {"ending in a moof", moof(1, 1, 10) + mdat() + moof(1, 1, 10), false},
        {"moof without mfhd", box("moof", box("traf", full("tfhd", 0, 0, be32(1)))) + mdat(),
         false},
        {"empty moof", box("moof", "") + mdat(), false},
        {"64-bit moof",
         box64("moof", full("mfhd", 0, 0, be32(1)) + box("traf", full("tfhd", 0, 0, be32(1)))) +
             mdat(),
         false},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        // Each tail follows the same valid head, so a cleared flag comes from the fragment alone.
        parsed f(head + c.tail);
        ASSERT_TRUE(f.ok);
        EXPECT_EQ(c.layout_ok, f.info.layout_ok != 0);
    }
    // A run claiming more samples than its box holds fails.
    parsed cut(head +
               box("moof", full("mfhd", 0, 0, be32(1)) +
                               box("traf", full("tfhd", 0, 0, be32(1)) +
                                               full("trun", 0, 0x100, be32(1000000)))) +
               mdat());
    // Flag 0x100 asks for 4 bytes per sample, so 1,000,000 samples would need 4,000,000 bytes, and
    // the box has none after the count. Unlike the layout rows, this fails the parse.
    EXPECT_FALSE(cut.ok);
}

TEST(Mp4Walk, CompressedMovies) {
    // A duration of 1200 at 600 ticks a second is 2000 ms. The track's time scale of 22050 differs
    // from the 44100 in its audio configuration, so the checks below can tell the two apart.
    const std::string movie = moov(audio_track(4, mp4a(), 22050), 600, 1200);
    parsed p(ftyp("qt  ") + box("moov", cmov(movie, static_cast<uint32_t>(movie.size()))) + mdat());
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(2000u, p.info.duration);
    EXPECT_EQ(44100u, p.info.sample_rate);
    // This has to be an assertion: index 0 is read right after it and exists only if the track was
    // found.
    ASSERT_EQ(0u, pmedia_mp4_info_find_track(&p.info.tracks, 4));
    EXPECT_EQ(
        22050u,
        static_cast<const pmedia_mp4_track *>(pu_array_get_pos(&p.info.tracks, 0))->timescale);

    // Too small a declared size: logged and skipped.
    {
        // The capture must exist before the parse, or the messages would be written before
        // anything records them. The block ends the capture before the next case.
        pu_testing::log_capture log;
        parsed small(ftyp("qt  ") + box("moov", cmov(movie, 40)) + mdat());
        // The declared size of 40 is smaller than the inflated movie. A cmov that cannot be used
        // costs its tracks but does not fail the file.
        ASSERT_TRUE(small.ok);
        EXPECT_EQ(0u, pu_array_count(&small.info.tracks));
        EXPECT_TRUE(log.contains("The output buffer is insufficient."));
        EXPECT_TRUE(log.contains("cmov box cannot be parsed."));
    }
    // Over the limit: refused before any allocation.
    parsed huge(ftyp("qt  ") + box("moov", cmov(movie, 0xFFFFFFF0u)) + mdat());
    ASSERT_TRUE(huge.ok);
    EXPECT_EQ(0u, pu_array_count(&huge.info.tracks));
    // Damaged data.
    std::string bad = cmov(movie, static_cast<uint32_t>(movie.size()));
    // Flips bits near the end, in the compressed data, and leaves the box sizes intact, so the
    // damage is first met while inflating.
    bad[bad.size() - 10] ^= 0x5A;
    bad[bad.size() - 20] ^= 0x5A;
    parsed damaged(ftyp("qt  ") + box("moov", bad) + mdat());
    // Only the survival of the parse is checked; how many tracks come out of damaged data is left
    // open.
    ASSERT_TRUE(damaged.ok);
    // A compressed movie inside the inflated one is not followed.
    const std::string nested = box("moov", cmov(movie, static_cast<uint32_t>(movie.size())));
    parsed twice(ftyp("qt  ") + box("moov", cmov(nested, static_cast<uint32_t>(nested.size()))) +
                 mdat());
    ASSERT_TRUE(twice.ok);
    EXPECT_EQ(0u, pu_array_count(&twice.info.tracks));
}

TEST(Mp4Walk, FastModeAndSampleTables) {
    // The second argument turns on fast mode. The entry's width is still read, but the frame rate
    // that needs the time-to-sample table stays 0 and layout_ok is not granted, even though the
    // same kind of file passes in full mode.
    parsed fast(file(video_track(1, true, avc1()) + audio_track(2)), true);
    ASSERT_TRUE(fast.ok);
    EXPECT_FALSE(fast.info.layout_ok);
    EXPECT_EQ(0u, fast.info.frame_rate);
    EXPECT_EQ(320u, fast.info.width);
    // Chunk offsets going down clear conformance.
    track_spec t;
    // The offsets are the only change from the default track, so they alone clear the flag.
    t.chunk_offsets = {100, 50};
    const std::string down = trak(t);
    parsed p(file(down));
    ASSERT_TRUE(p.ok);
    EXPECT_FALSE(p.info.layout_ok);
    // A table of more pairs than kept: conformance cleared, the parse goes on.
    track_spec longer;
    // One pair more than the limit is the smallest table that is too long. The pairs themselves
    // are ordinary, so only their number matters.
    longer.time_to_sample.assign(PMEDIA_MP4_SAMPLE_TABLE_LIMIT + 1, {1, 1024});
    parsed l(file(trak(longer)));
    ASSERT_TRUE(l.ok);
    EXPECT_TRUE(l.info.has_audio);
    EXPECT_FALSE(l.info.layout_ok);
}

TEST(Mp4Tags, UdtaAndIlstItems) {
    // These texts start with a 16-bit length and a 16-bit language. The first claims 200 bytes
    // while the box holds 9, so the title has to be limited to the box. 0x15C7 packs three letters
    // of 5 bits each, 5, 14 and 7, which is "eng".
    const std::string udta_title =
        box("udta", box("\xA9nam", be16(200) + be16(0x15C7) + "Cut Title") +
                        box("\xA9"
                            "ART",
                            be16(6) + be16(0) + "Artist"));
    // The name literals are split after \xA9 where the next letter is a hex digit, as a, b and c
    // are; otherwise the escape would swallow it. Type 1 marks text and type 0 binary values. The
    // order matters for the genre: the two gnre items come after the text one, so they would
    // overwrite it if they were accepted.
    const std::string items =
        data_item(
            "\xA9"
            "alb",
            1, "Album") +
        data_item("aART", 1, "Album Artist") + data_item("\xA9wrt", 1, "Composer") +
        data_item(
            "\xA9"
            "cmt",
            1, "Comment") +
        data_item(
            "\xA9"
            "cpy",
            1, "(c) Someone") +
        data_item("\xA9gen", 1, "Text Genre") + data_item("gnre", 0, be16(0)) +
        data_item("gnre", 0, be16(193)) +
        data_item("trkn", 0, std::string("\x00\x00\x00\x05\x00\x0C\x00\x00", 8)) +
        data_item("xxxx", 1, "ignored");
    parsed p(file(audio_track(1) + udta_title + ilst(items)));
    ASSERT_TRUE(p.ok);
    EXPECT_STREQ("Cut Title", p.info.title);
    EXPECT_STREQ("Artist", p.info.artist);
    EXPECT_STREQ("Album", p.info.album);
    EXPECT_STREQ("Album Artist", p.info.album_artist);
    EXPECT_STREQ("Composer", p.info.composer);
    EXPECT_STREQ("Comment", p.info.comment);
    EXPECT_STREQ("(c) Someone", p.info.copyright);
    EXPECT_STREQ("Text Genre", p.info.genre);  // 0 and 193 change nothing
    // trkn holds 16-bit numbers after 2 leading bytes: 5 is the track and 0x0C = 12 the total.
    EXPECT_EQ(5u, p.info.track_number);

    struct row {
        const char *name;
        std::string value;
        const char *genre;
    };
    // The stored number is the ID3 genre index plus 1: 18 is index 17, Rock, and 1 is index 0,
    // Blues. That leaves 0 free to mean no genre and makes 192 the last valid number. A value of
    // more than two bytes is taken as the name itself, even with the binary type.
    const row genres[] = {
        {"two bytes", be16(18), "Rock"},      {"one byte", "\x01", "Blues"},
        {"the last", be16(192), "Psybient"},  {"past the ID3v1 list", be16(149), "Abstract"},
        {"longer is text", "Jazzy", "Jazzy"},
    };
    for (const row &g : genres) {
        SCOPED_TRACE(g.name);
        parsed q(file(audio_track(1) + ilst(data_item("gnre", 0, g.value))));
        ASSERT_TRUE(q.ok);
        EXPECT_STREQ(g.genre, q.info.genre);
    }
    // The two numbers just outside 1 to 192 have no name, so callers must expect a null pointer.
    EXPECT_EQ(nullptr, pmedia_mp4_genre_name(0));
    EXPECT_EQ(nullptr, pmedia_mp4_genre_name(193));
    // A trkn of another length changes nothing.
    parsed short_trkn(file(audio_track(1) + ilst(data_item("trkn", 0, be32(7)))));
    ASSERT_TRUE(short_trkn.ok);
    // The value is 4 bytes long where the accepted item above has 8, so its 7 is not taken as a
    // track number.
    EXPECT_EQ(0u, short_trkn.info.track_number);
}

TEST(Mp4Tags, TextsBecomeValidUtf8) {
    parsed latin(file(audio_track(1) + ilst(data_item("\xA9nam", 1,
                                                      "Caf\xE9 Ol\xE9 Ma\xF1"
                                                      "ana"))));
    ASSERT_TRUE(latin.ok);
    // Must hold before the checks below, since strlen and strstr need a string.
    ASSERT_NE(nullptr, latin.info.title);
    size_t characters = 0;
    // A lone 0xE9 or 0xF1 byte followed by ASCII is not UTF-8, so the text has to be converted.
    // The test asks only for a valid result that keeps its ASCII part and does not fix how the
    // accented letters come out.
    EXPECT_TRUE(pu_utf8_get_length(latin.info.title, strlen(latin.info.title), &characters));
    EXPECT_NE(nullptr, strstr(latin.info.title, "Caf"));
    parsed utf8(file(audio_track(1) + ilst(data_item("\xA9nam", 1, "Caf\xC3\xA9"))));
    ASSERT_TRUE(utf8.ok);
    // Text that is already valid must pass through byte for byte; converting it again would turn
    // C3 A9 into two characters.
    EXPECT_STREQ("Caf\xC3\xA9", utf8.info.title);
    // A text is cut at its first NUL.
    parsed nul(file(audio_track(1) + ilst(data_item("\xA9nam", 1, std::string("ab\0cd", 5)))));
    // The explicit length of 5 puts the NUL and the two letters after it into the item, so the cut
    // is made by the reader and not by the literal.
    ASSERT_TRUE(nul.ok);
    EXPECT_STREQ("ab", nul.info.title);
}
