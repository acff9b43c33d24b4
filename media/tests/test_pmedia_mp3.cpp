// The MP3 parser on ffmpeg's MPEG audio files (against ffprobe: duration within two frames,
// bitrate rounded to 1000, old mode's frame count against -count_frames) and on hand-built
// streams (VBRI, Xing, Layer I, garbage, restarts, tiny files), with the frame header decoder,
// the parser, factory, extractor and audio-codec entry and their places in the tables.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "media/pmedia_mp3.h"
#include "media/pmedia_registry.h"
#include "media/tests/pmedia_mp3_test_support.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"

using pmedia_mp3_test::fixture;
using pmedia_mp3_test::fixture_dir;

namespace {

// Ties the information to a scope, so it is released even when a failed ASSERT leaves the test
// early. The constructor's init makes the free valid before a parse and after a failed one.
struct info_holder {
    pmedia_mp3_info info;
    info_holder() { pmedia_mp3_info_init(&info); }
    ~info_holder() { pmedia_mp3_info_free(&info); }
};

// Sets PEMRA_ENABLE_OLD_MP3_PARSER for its lifetime.
struct old_mode {
    // The environment belongs to the whole process, so the mode applies to each parse made while
    // the object lives. The destructor removes the variable; it does not put back an earlier
    // value.
    old_mode() { setenv("PEMRA_ENABLE_OLD_MP3_PARSER", "1", 1); }
    ~old_mode() { unsetenv("PEMRA_ENABLE_OLD_MP3_PARSER"); }
};

// Samples in one frame. The fields hold the codes of the frame header, not the spoken numbers:
// layer 3 is Layer I, 2 is Layer II and 1 is Layer III, and version 3 is MPEG-1.
uint32_t samples(const pmedia_mp3_info &i) {
    if (i.layer == 3) return 384;
    // The condition covers both comparisons: Layer II has 1152 samples in any version, Layer III
    // only in MPEG-1, and Layer III of the lower versions has 576.
    return i.layer == 2 || i.version == 3 ? 1152 : 576;
}

}  // namespace

TEST(Mp3Header, DecodesTheFields) {
    struct row {
        uint8_t bytes[4];
        bool ok;
        // The defaults let the rejected rows end after the ok column; their fields are not
        // compared.
        uint32_t version = 0, layer = 0, bitrate = 0, rate = 0, mode = 0;
        uint8_t protection = 0, padding = 0;
    };
    // The protection column is the inverse of the lowest bit of the second byte: 0xFB ends in 1
    // and gives 0, 0xE2 ends in 0 and gives 1. The rejected rows each spoil one field of an
    // otherwise plausible header.
    const row rows[] = {
        {{0xFF, 0xFB, 0x90, 0x64}, true, 3, 1, 128000, 44100, 1, 0, 0},
        {{0xFF, 0xF3, 0x82, 0xC4}, true, 2, 1, 64000, 22050, 3, 0, 1},
        {{0xFF, 0xE2, 0x18, 0xC0}, true, 0, 1, 8000, 8000, 3, 1, 0},
        {{0xFF, 0xFD, 0xA4, 0x00}, true, 3, 2, 192000, 48000, 0, 0, 0},
        {{0xFF, 0xFF, 0x90, 0x00}, true, 3, 3, 288000, 44100, 0, 0, 0},
        {{0xFF, 0xEB, 0x90, 0x00}, false},  // reserved version
        {{0xFF, 0xF9, 0x90, 0x00}, false},  // layer 0
        {{0xFF, 0xFB, 0x00, 0x00}, false},  // free bitrate
        {{0xFF, 0xFB, 0xF0, 0x00}, false},  // bitrate index 15
        {{0xFF, 0xFB, 0x9C, 0x00}, false},  // sample rate index 3
    };
    for (const row &r : rows) {
        pmedia_mp3_frame_header h{};
        // The byte is converted to int for the message, because a uint8_t would be printed as a
        // character.
        ASSERT_EQ(r.ok, pmedia_mp3_parse_frame_header(&h, r.bytes)) << int(r.bytes[1]);
        if (!r.ok) continue;
        EXPECT_EQ(r.version, h.version);
        EXPECT_EQ(r.layer, h.layer);
        EXPECT_EQ(r.bitrate, h.bitrate);
        EXPECT_EQ(r.rate, h.sample_rate);
        EXPECT_EQ(r.mode, h.channel_mode);
        EXPECT_EQ(r.protection, h.protection);
        EXPECT_EQ(r.padding, h.padding);
    }
}

TEST(Mp3Info, FfmpegFilesEqualFfprobe) {
    // Stops here when the fixtures could not be generated, instead of failing once for each file.
    ASSERT_FALSE(fixture_dir().empty());
    struct row {
        const char *file;
        uint32_t version, layer, rate;
        bool vbr;
    };
    const row rows[] = {
        {"cbr.mp3", 3, 1, 44100, false},    {"cbr_info.mp3", 3, 1, 44100, false},
        {"vbr.mp3", 3, 1, 44100, true},     {"mpeg2.mp3", 2, 1, 22050, false},
        {"mpeg25.mp3", 0, 1, 8000, false},  {"mp2_48.mp2", 3, 2, 48000, false},
        {"mp2_24.mp2", 2, 2, 24000, false}, {"tags_v23.mp3", 3, 1, 44100, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        const std::string path = fixture(r.file);
        info_holder h;
        ASSERT_TRUE(pmedia_mp3_info_parse_file(&h.info, path.c_str()));
        EXPECT_EQ(r.version, h.info.version);
        EXPECT_EQ(r.layer, h.info.layer);
        EXPECT_EQ(r.rate, h.info.sample_rate);
        EXPECT_EQ(r.vbr, h.info.vbr != 0);
        // The tolerance follows the frame length: 1152 samples at 44100 Hz last 26.1 ms, which
        // allows about 52 ms, while 576 samples at 8000 Hz last 72 ms and allow 144 ms.
        const double frame_ms = 1000.0 * samples(h.info) / h.info.sample_rate;
        const double want_ms =
            std::stod(pmedia_mp3_test::ffprobe_format(path, "format=duration")) * 1000;
        EXPECT_NEAR(want_ms, static_cast<double>(h.info.duration_msec), 2 * frame_ms);
        const double bit_rate = std::stod(pmedia_mp3_test::ffprobe_stream(path, "bit_rate"));
        // Rounds ffprobe's figure to the nearest thousand before an exact comparison; a reported
        // 127706, for example, becomes 128000.
        EXPECT_EQ(static_cast<uint32_t>(std::lround(bit_rate / 1000) * 1000), h.info.bitrate);
        EXPECT_LE(h.info.bytes, h.info.file_size);
    }
}

// Without a VBR header a bitrate that varies has the headers of the first 4 MiB walked and the
// rest counted at their mean length: exact for a short file, and for a long one whose bitrate
// changes after the walk the error is measured against the decoded frames.
TEST(Mp3Info, VbrWithoutXingIsCountedByItsFrameHeaders) {
    for (const char *file : {"vbr_noxing.mp3", "vbr_noxing_long.mp3"}) {
        SCOPED_TRACE(file);
        const std::string path = fixture(file);
        // ffprobe fills nb_read_frames only when -count_frames makes it go through the whole
        // stream, so this is the true count and not a value from a header.
        const double frames =
            std::stod(pmedia_mp3_test::ffprobe_stream(path, "nb_read_frames", "-count_frames"));
        info_holder h;
        ASSERT_TRUE(pmedia_mp3_info_parse_file(&h.info, path.c_str()));
        // The flag stays 0 although the bitrate does vary: it reports a VBR header that was used,
        // not a finding of the walk.
        EXPECT_EQ(0, h.info.vbr);
        const double frame_s = static_cast<double>(samples(h.info)) / h.info.sample_rate;
        // The subtraction is done in double, so an estimate below the true count gives a negative
        // error instead of wrapping.
        const double error_s = (h.info.frames - frames) * frame_s;
        printf("%s: %llu frames for %.0f decoded, %+.3f s\n", file,
               static_cast<unsigned long long>(h.info.frames), frames, error_s);
        // Converted to std::string because comparing two char pointers would compare addresses.
        if (std::string(file) == "vbr_noxing.mp3") {
            EXPECT_EQ(frames, h.info.frames);
        } else {
            // Measured: +8.4 s of 300 s (2.8 %) when the bitrate jumps after the sample.
            EXPECT_NEAR(h.info.frames, frames, frames * 0.05);
        }
    }
}

TEST(Mp3Info, OldModeCountsEveryFrameOfVbrWithoutXing) {
    const std::string path = fixture("vbr_noxing.mp3");
    const std::string frames =
        pmedia_mp3_test::ffprobe_stream(path, "nb_read_frames", "-count_frames");
    // Parsed before the variable is set, so this run takes the default path; the order of these
    // declarations matters.
    info_holder estimated;
    ASSERT_TRUE(pmedia_mp3_info_parse_file(&estimated.info, path.c_str()));
    old_mode on;
    info_holder walked;
    ASSERT_TRUE(pmedia_mp3_info_parse_file(&walked.info, path.c_str()));
    EXPECT_EQ(std::stoul(frames), walked.info.frames);
    EXPECT_EQ(0, walked.info.vbr);
    // Old mode on a CBR file agrees with the estimate.
    info_holder cbr_default, cbr_old;
    // Old mode is still on for this parse.
    ASSERT_TRUE(pmedia_mp3_info_parse_file(&cbr_old.info, fixture("cbr.mp3").c_str()));
    // Switches the mode off while its guard is still in scope, so that the next parse is a default
    // one. The guard's own unsetenv then finds nothing to remove, which is no error.
    unsetenv("PEMRA_ENABLE_OLD_MP3_PARSER");
    ASSERT_TRUE(pmedia_mp3_info_parse_file(&cbr_default.info, fixture("cbr.mp3").c_str()));
    EXPECT_NEAR(cbr_default.info.frames, cbr_old.info.frames, 1);
}

TEST(Mp3Info, HandBuiltStreams) {
    struct row {
        const char *file;
        bool ok;
        uint8_t vbr = 0;
        uint32_t frames = 0;
        uint32_t layer = 0;
        uint32_t bitrate = 0;
        // Where it is checked, the offset lies just past the four header bytes of the first frame,
        // so a stream that begins with a frame gives 4 and not 0.
        uint64_t first_frame_offset = 0;  // 0: not checked
    };
    // The figures follow from the frame length, 144 * 128000 / 44100 = 417.96 bytes. In the
    // restart row the third frame begins at 417 + 418 = 835, which gives an offset of 839. In the
    // bitrate_change row 200 frames at a mean of 160 kbit/s hold as many bytes as 200 * 160 / 128
    // = 250 frames at 128 kbit/s. In the APE rows a cover of 102400 bytes would pass for 245 more
    // frames, 345 in all.
    const row rows[] = {
        {"vbri.mp3", true, 1, 100, 1, 128000, 4},
        {"xing.mp3", true, 1, 200, 1, 128000, 4},
        // No byte count: the estimate of ten 417.96-byte frames.
        {"xing_no_bytes.mp3", true, 0, 10, 1, 128000, 4},
        {"xing_frames_quality.mp3", true, 0, 10, 1, 128000, 4},
        {"xing_oversized.mp3", true, 0, 10, 1, 128000, 4},
        // 50 Layer I frames, counted by their headers.
        {"layer1.mp3", true, 0, 50, 3, 128000, 4},
        {"garbage.mp3", true, 0, 20, 1, 128000, 0},
        // Two frames at 44.1 kHz (417 and 418 bytes), then 48 kHz: the run starts at the third.
        {"restart.mp3", true, 0, 30, 1, 128000, 417 + 418 + 4},
        {"tiny3.mp3", true, 0, 3, 1, 8000, 4},
        // Counted at 128 kbit/s from the first frames this would be 250 frames.
        {"bitrate_change.mp3", true, 0, 200, 1, 160000, 4},
        // An APEv2 tag with a 100 KiB cover is no audio (counted, 100 frames would be 345).
        {"ape.mp3", true, 0, 100, 1, 128000, 4},
        {"ape_v1.mp3", true, 0, 100, 1, 128000, 4},
        {"ape_no_header.mp3", true, 0, 100, 1, 128000, 4},
        {"tiny.mp3", false},
        {"v22_compressed.mp3", true, 0, 20, 1, 128000, 0},
        {"short_tag.mp3", false},
        {"missing.mp3", false},
    };
    // Taken before the loop and compared after it, so a descriptor left open by either a
    // successful or a failing parse shows up.
    const int before = pmedia_mp3_test::open_descriptors();
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        info_holder h;
        ASSERT_EQ(r.ok, pmedia_mp3_info_parse_file(&h.info, fixture(r.file).c_str()));
        if (!r.ok) {
            // A failed parse must not leave a partly read tag or picture behind in the
            // information.
            EXPECT_EQ(nullptr, h.info.id3);
            EXPECT_EQ(nullptr, h.info.picture);
            continue;
        }
        EXPECT_EQ(r.vbr, h.info.vbr);
        EXPECT_EQ(r.frames, h.info.frames);
        EXPECT_EQ(r.layer, h.info.layer);
        EXPECT_EQ(r.bitrate, h.info.bitrate);
        if (r.first_frame_offset) {
            EXPECT_EQ(r.first_frame_offset, h.info.first_frame_offset);
        }
        // The duration is the frame count converted to milliseconds and rounded down: 200 frames
        // of 1152 samples at 44100 Hz give 5224. The product is formed in 64 bits so that a large
        // count does not wrap.
        EXPECT_EQ(uint64_t{h.info.frames} * 1000 * samples(h.info) / h.info.sample_rate,
                  h.info.duration_msec);
    }
    EXPECT_EQ(before, pmedia_mp3_test::open_descriptors());
}

// A constant-rate file past 4 GiB (a sparse copy: the frames, then a hole): the audio bytes
// and the frame estimate are counted in 64 bits, not saturated at 2^32 - 1; the walk of the
// frame headers reads no more than its sample of the hole.
TEST(Mp3Info, SizesPastFourGibAreNotSaturated) {
    pu_testing::scratch_dir dir;
    const std::string big = dir.file("big.mp3");
    ASSERT_TRUE(pu_testing::write_file(big, pu_testing::read_file(fixture("cbr.mp3"))));
    // The shift is done on a 64-bit value, since 5 * 2^30 = 5368709120 does not fit in 32 bits.
    constexpr uint64_t kSize = uint64_t{5} << 30;
    // Extending the file this way adds a hole that reads as zeros. A file system that refuses says
    // nothing about the parser, so the test is skipped and not failed.
    if (truncate(big.c_str(), static_cast<off_t>(kSize)) != 0) {
        GTEST_SKIP() << "the file system cannot hold a sparse 5 GiB file";
    }
    info_holder h;
    ASSERT_TRUE(pmedia_mp3_info_parse_file(&h.info, big.c_str()));
    EXPECT_EQ(h.info.file_size, kSize);
    // Nothing comes off the end here: the file ends in zeros, so there is no ID3v1 tag to
    // subtract.
    EXPECT_EQ(h.info.bytes, kSize - h.info.first_frame_offset);
    EXPECT_GT(h.info.bytes, uint64_t{UINT32_MAX});
    // One percent is tight enough to expose saturation. With frames of 417 bytes, 5 GiB hold about
    // 12.9 million, while a size capped at 2^32 - 1 would give about 10.3 million, a fifth less.
    const double frames = static_cast<double>(kSize) / h.info.frame_length;
    EXPECT_NEAR(static_cast<double>(h.info.frames), frames, frames / 100);
}

TEST(Mp3Info, Id3v1TagComesOffTheBytesAndTheTagAndPictureAreRead) {
    info_holder plain, tagged;
    ASSERT_TRUE(pmedia_mp3_info_parse_file(&plain.info, fixture("v1_0.mp3").c_str()));
    EXPECT_EQ(4u, plain.info.first_frame_offset);
    // An ID3v1 tag takes the last 128 bytes of a file, and the 4 is the offset checked just above;
    // neither counts as audio.
    EXPECT_EQ(plain.info.file_size - 128 - 4, plain.info.bytes);
    ASSERT_NE(nullptr, plain.info.id3);
    EXPECT_STREQ("T", plain.info.id3->title);
    // ID3v1 has no field for a picture, so a file with only that tag yields none.
    EXPECT_EQ(nullptr, plain.info.picture);

    ASSERT_TRUE(pmedia_mp3_info_parse_file(&tagged.info, fixture("tags_v23.mp3").c_str()));
    ASSERT_NE(nullptr, tagged.info.id3);
    EXPECT_STREQ("Ein Titel", tagged.info.id3->title);
    ASSERT_NE(nullptr, tagged.info.picture);
    EXPECT_EQ(PMEDIA_IMAGE_TYPE_JPEG, tagged.info.picture->image_type);
    EXPECT_EQ(64u, tagged.info.picture->width);
}

TEST(Mp3Parser, FileSourcesOnlyWithMetadata) {
    pmedia_parser_factory *f = pmedia_mp3_parser_factory_create();
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(f->is_mime_type_supported(f, "audio/mpeg"));
    EXPECT_FALSE(f->is_mime_type_supported(f, "audio/mp4"));
    EXPECT_TRUE(f->is_extension_supported(f, "MP3"));
    // The factory turns this suffix away although pmedia_mp3_info_parse_file reads Layer II files;
    // the limit is in the factory and not in the stream parser.
    EXPECT_FALSE(f->is_extension_supported(f, "mp2"));
    pmedia_parser *p = f->create_parser(f);
    ASSERT_NE(nullptr, p);
    pmedia_source *memory = pmedia_memory_source_create();
    // The refusal comes when the source is set, before any parse. The same memory source is kept
    // for the direct call at the end of the test.
    EXPECT_FALSE(p->set_source(p, memory));
    EXPECT_FALSE(p->set_parameter(p, "anything", "x"));
    const void *value = nullptr;
    EXPECT_FALSE(p->get_parameter(p, "anything", &value));
    pmedia_source *file = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(file, fixture("tags_v24.mp3").c_str()));
    ASSERT_TRUE(p->set_source(p, file));
    pmedia_metadata *md = nullptr;
    ASSERT_TRUE(p->parse(p, &md));
    EXPECT_STREQ(pmedia_mp3_metadata_get_type_id(), md->type_id);
    EXPECT_STREQ("Ein Titel", md->title);
    EXPECT_STREQ("audio/mpeg", md->mime_type);
    EXPECT_STREQ("object.item.audioItem.musicTrack", md->upnp_class);
    pmedia_mp3_info *info = nullptr;
    ASSERT_TRUE(pmedia_mp3_metadata_get_info(md, &info));
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(44100u, info->sample_rate);
    // The metadata belongs to the caller once parse has succeeded.
    md->free(md);

    pmedia_file_source_set_path(file, fixture("tiny.mp3").c_str());
    // The source is handed over again after its path changed, so the result does not depend on
    // whether the parser holds the source itself or a clone.
    ASSERT_TRUE(p->set_source(p, file));
    md = nullptr;
    EXPECT_FALSE(p->parse(p, &md));
    p->free(p);
    f->free(f);

    pu_testing::log_capture log;
    info_holder h;
    // Calls the stream parser directly, since the parser object would already have refused this
    // source. That reaches the second check, which logs its reason.
    EXPECT_FALSE(pmedia_mp3_info_parse(&h.info, memory));
    EXPECT_TRUE(
        log.contains("E: pmedia_mp3_info: currently, the parser supports pmedia_file_source only."))
        << log.all();
    memory->free(memory);
    file->free(file);
}

TEST(Mp3Registry, ExtractorAndAudioCodecEntriesAtTheirPlaces) {
    pmedia_audio_codec_factory *c = pmedia_mp3_audio_codec_factory_create();
    ASSERT_NE(nullptr, c);
    EXPECT_TRUE(c->is_extension_supported(c, "mp3"));
    EXPECT_TRUE(c->is_mime_type_supported(c, "audio/mpeg"));
    EXPECT_TRUE(c->is_profile_supported(c, "MP3"));
    EXPECT_TRUE(c->is_profile_supported(c, "MP3X"));
    EXPECT_FALSE(c->is_profile_supported(c, "AAC_ISO"));
    EXPECT_TRUE(c->is_mime_type_supported_in_mode(c, "audio/mpeg", 1));
    EXPECT_FALSE(c->is_mime_type_supported_in_mode(c, "audio/mpeg", 2));
    // The entry answers questions about support but supplies no decoder, so callers have to expect
    // null.
    EXPECT_EQ(nullptr, c->create_decoder(c));
    c->free(c);

    const pmedia_parser_factory_creator *parsers = nullptr;
    // The size is asserted before the fixed index is used, so a shorter table fails the test
    // instead of being read past its end. An entry inserted ahead of this one shifts the index and
    // has to be followed here.
    ASSERT_GE(pmedia_builtin_parser_factories(&parsers), 5u);
    EXPECT_EQ(&pmedia_mp3_parser_factory_create, parsers[4]);
    const pmedia_extractor_query *extractors = nullptr;
    ASSERT_GE(pmedia_builtin_extractors(&extractors), 2u);
    EXPECT_EQ(pmedia_mp3_extractor_get_query_interface(), extractors[1]);
    const pmedia_audio_codec_factory_creator *codecs = nullptr;
    ASSERT_GE(pmedia_builtin_audio_codec_factories(&codecs), 4u);
    EXPECT_EQ(&pmedia_mp3_audio_codec_factory_create, codecs[3]);
}
