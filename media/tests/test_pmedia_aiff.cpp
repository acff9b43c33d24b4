// The AIFF parser on ffmpeg's files (against ffprobe and mediainfo) and hand-built ones (AIFF-C,
// COMM sizes, rates that do not fit, the duration formula, an ID3v1 tag), the 80-bit extended
// numbers, the factory, extractor and codec entry with their places in the tables, and the AIFF
// decoder: its format query and its bytes through the transcoder against ffmpeg's decoding,
// never past the SSND chunk.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "media/pmedia_aiff.h"
#include "media/pmedia_registry.h"
#include "media/tests/pmedia_pcm_test_support.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"

using pmedia_pcm_test::fixture;
using pmedia_pcm_test::fixture_dir;

namespace {

// Holds one parse result and frees it in the destructor, so a failed ASSERT, which returns from
// the test at once, or a parse that answers false still releases what was set up.
struct info_holder {
    pmedia_aiff_info info;
    info_holder() { pmedia_aiff_info_init(&info); }
    ~info_holder() { pmedia_aiff_info_free(&info); }
    bool parse(const std::string &name) {
        return pmedia_aiff_info_parse_file(&info, fixture(name).c_str());
    }
};

TEST(AiffInfo, FfmpegFilesEqualFfprobe) {
    ASSERT_FALSE(fixture_dir().empty());
    struct row {
        const char *file;
        const char *title;
    };
    const row rows[] = {
        {"s16_44_2.aiff", "AIFF Titel"}, {"s24_48_1.aiff", "Tief"}, {"s16_22_1.aiff", nullptr}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        info_holder h;
        ASSERT_TRUE(h.parse(r.file));
        const std::string path = fixture(r.file);
        EXPECT_EQ(pmedia_pcm_test::ffprobe_number(path, "channels"), h.info.channels);
        EXPECT_EQ(pmedia_pcm_test::ffprobe_number(path, "sample_rate"), h.info.sample_rate);
        EXPECT_EQ(pmedia_pcm_test::ffprobe_number(path, "bits_per_sample"), h.info.bits_per_sample);
        // The bit rate is the raw PCM rate without any chunk overhead. For 44100 Hz, 16 bits and 2
        // channels it is 44100 × 16 × 2 = 1411200.
        EXPECT_EQ(h.info.sample_rate * h.info.bits_per_sample * h.info.channels, h.info.bitrate);
        // ffprobe prints seconds as a decimal fraction while the parser keeps whole milliseconds,
        // so a difference of up to one millisecond is accepted as rounding.
        const double seconds = std::stod(pmedia_pcm_test::ffprobe(path, "format=duration"));
        EXPECT_NEAR(seconds * 1000, static_cast<double>(h.info.duration_msec), 1.0);
        EXPECT_EQ(pu_testing::read_file(path).size(), h.info.file_size);
        // mediainfo gives a second opinion in one string, such as "44100|2". The output is trimmed
        // first because the line break that a command prints would break the comparison.
        const std::string mediainfo = pmedia_pcm_test::trim(
            pu_testing::run_command("mediainfo --Inform='Audio;%SamplingRate%|%Channels%' " +
                                    pu_testing::shell_quote(path)));
        EXPECT_EQ(std::to_string(h.info.sample_rate) + "|" + std::to_string(h.info.channels),
                  mediainfo);
        // Only rows with a title look at the tag. The pointer is asserted before the title is
        // read, because a null tag would crash the whole program instead of failing this row.
        if (r.title) {
            EXPECT_GT(h.info.id3_offset, 0u);
            ASSERT_NE(nullptr, h.info.id3);
            EXPECT_STREQ(r.title, h.info.id3->title);
        }
    }
}

TEST(AiffInfo, HandBuiltFiles) {
    ASSERT_FALSE(fixture_dir().empty());
    // Each of these files must be refused, and a refused parse must leave the tag pointer null, so
    // that a caller cannot pick up a half-read tag.
    for (const char *file : {"s16.aifc", "aifc.aiff", "comm38.aiff", "infinite.aiff",
                             "huge_rate.aiff", "no_ssnd.aiff", "missing.aiff"}) {
        info_holder h;
        EXPECT_FALSE(h.parse(file)) << file;
        EXPECT_EQ(nullptr, h.info.id3);
    }
    info_holder second;
    ASSERT_TRUE(second.parse("second.aiff"));
    EXPECT_EQ(1000u, second.info.duration_msec);  // 176408 × 8000 / 16 / 44100 / 2
    // 44100 × 16 × 2, the same formula as for ffmpeg's files. At 176400 bytes a second the 8 bytes
    // above one full second add less than a millisecond, which integer division drops from the
    // duration.
    EXPECT_EQ(1411200u, second.info.bitrate);
    EXPECT_EQ(0u, second.info.id3_offset);
    info_holder v1;
    ASSERT_TRUE(v1.parse("v1.aiff"));
    ASSERT_NE(nullptr, v1.info.id3);
    EXPECT_STREQ("AIFF tail", v1.info.id3->title);
}

// A NAME chunk (put in front of the sound data of ffmpeg's file) names the sound; its text has
// no terminator and may be in a legacy character set.
TEST(AiffInfo, NameChunkIsTheTitle) {
    ASSERT_FALSE(fixture_dir().empty());
    std::string bytes = pu_testing::read_file(fixture("s16_22_1.aiff"));
    const size_t ssnd = bytes.find("SSND");
    ASSERT_NE(ssnd, std::string::npos);
    const std::string text = "Caf\xe9 tune";  // Latin-1, odd length: a pad byte follows
    std::string chunk = "NAME";
    // AIFF sizes are big-endian, so the highest byte goes first: 9 characters give 00 00 00 09.
    // The size counts the text only and leaves out the pad byte.
    for (int shift = 24; shift >= 0; shift -= 8) chunk += static_cast<char>(text.size() >> shift);
    // The one pad byte is right only while the text has an odd length, because chunks start at
    // even offsets. With a text of even length it would shift every chunk that follows.
    chunk += text + '\0';
    // Inserting at the SSND identifier puts the new chunk on a chunk boundary, so the sound data
    // moves back by 4 + 4 + 9 + 1 = 18 bytes and stays whole.
    bytes.insert(ssnd, chunk);
    // The FORM size in bytes 4 to 7 counts everything after itself, hence the file size less 8. It
    // has to be computed after the insertion, or it would be 18 bytes short.
    const uint32_t form = static_cast<uint32_t>(bytes.size() - 8);
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>(form >> (24 - 8 * i));
    pu_testing::scratch_dir dir;
    ASSERT_TRUE(pu_testing::write_file(dir.file("named.aiff"), bytes));
    pmedia_aiff_info info;
    pmedia_aiff_info_init(&info);
    ASSERT_TRUE(pmedia_aiff_info_parse_file(&info, dir.file("named.aiff").c_str()));
    ASSERT_NE(info.name, nullptr);
    // The Latin-1 byte E9 comes back as the two UTF-8 bytes C3 A9, and the text ends after the
    // ninth character although the file stores no terminator for it.
    EXPECT_STREQ(info.name, "Caf\xc3\xa9 tune");
    EXPECT_EQ(info.channels, 1u);
    pmedia_aiff_info_free(&info);
    // Without a NAME chunk there is no name.
    pmedia_aiff_info plain;
    pmedia_aiff_info_init(&plain);
    ASSERT_TRUE(pmedia_aiff_info_parse_file(&plain, fixture("s16_22_1.aiff").c_str()));
    EXPECT_EQ(plain.name, nullptr);
    pmedia_aiff_info_free(&plain);
}

TEST(AiffInfo, ExtendedNumbers) {
    struct row {
        uint8_t bytes[10];
        double value;
    };
    // The first two bytes hold the sign and an exponent biased by 16383, the other eight the
    // mantissa with its leading 1 written out. 0x400E is 16398, so the exponent is 15, and a
    // mantissa starting with 0xAC44 gives 44100. With 0x400D the same mantissa is worth half,
    // 22050, and 0xC0 in front sets the sign.
    const row rows[] = {
        {{0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 44100},
        {{0x40, 0x0E, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}, 48000},
        {{0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, 22050},
        {{0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}, -44100},
        {{0x3F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1}, 1 + std::ldexp(1.0, -63)},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
    };
    // Exact comparison works because each expected value is already a double. 1 + 2^-63 needs more
    // bits than a double has, so it is rounded to 1 on both sides.
    for (const row &r : rows) EXPECT_EQ(r.value, pmedia_aiff_extended_to_double(r.bytes));
    // Infinity has all exponent bits set. This one leaves the leading mantissa bit clear and the
    // negative one below sets it; both forms must be recognised.
    const uint8_t inf[10] = {0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::isinf(pmedia_aiff_extended_to_double(inf)));
    const uint8_t neg_inf[10] = {0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0};
    // isinf says nothing about the sign, so the sign is checked on its own.
    EXPECT_LT(pmedia_aiff_extended_to_double(neg_inf), 0);
    EXPECT_TRUE(std::isinf(pmedia_aiff_extended_to_double(neg_inf)));
}

TEST(AiffParser, MetadataFactoryAndTables) {
    ASSERT_FALSE(fixture_dir().empty());
    pmedia_parser_factory *f = pmedia_aiff_parser_factory_create();
    EXPECT_TRUE(f->is_mime_type_supported(f, "audio/aiff"));
    EXPECT_FALSE(f->is_mime_type_supported(f, "audio/x-aiff"));
    // The mixed case shows that extensions are compared without regard to case, while aifc below
    // is refused even though its name starts like an accepted one.
    for (const char *ext : {"aiff", "AIF", "aif"}) EXPECT_TRUE(f->is_extension_supported(f, ext));
    EXPECT_FALSE(f->is_extension_supported(f, "aifc"));
    pmedia_parser_factory_list *list = pmedia_parser_factory_list_create();
    pmedia_parser_factory_list_add(list, f);
    pmedia_metadata *md = nullptr;
    ASSERT_TRUE(pmedia_parse_file(list, fixture("s16_44_2.aiff").c_str(), "audio/aiff", &md));
    EXPECT_STREQ(pmedia_aiff_metadata_get_type_id(), md->type_id);
    EXPECT_STREQ("audio/aiff", md->mime_type);
    EXPECT_STREQ("object.item.audioItem.musicTrack", md->upnp_class);
    // The same file carries the ID3 title "AIFF Titel", yet md->title stays null: the parser does
    // not copy the tag into the general metadata.
    EXPECT_EQ(nullptr, md->title);
    pmedia_aiff_info *info = nullptr;
    // info is only borrowed from md. The test does not free it and reads it before md->free.
    ASSERT_TRUE(pmedia_aiff_metadata_get_info(md, &info));
    EXPECT_EQ(44100u, info->sample_rate);
    md->free(md);
    EXPECT_FALSE(pmedia_parse_file(list, fixture("s16.aifc").c_str(), "audio/aiff", &md));
    // The list does not take over the factory it was given: the test frees the list first and then
    // the factory itself.
    pmedia_parser_factory_list_free(list);
    f->free(f);
    {
        pu_testing::log_capture log;
        const char bytes[4] = {};
        // The log message shows that the source is refused for its kind and not for its four
        // bytes, which would be too short for an AIFF file anyway.
        pmedia_source *memory = pmedia_memory_source_create();
        pmedia_memory_source_set_buffer(memory, bytes, sizeof bytes);
        info_holder h;
        EXPECT_FALSE(pmedia_aiff_info_parse(&h.info, memory));
        EXPECT_TRUE(log.contains(
            "E: pmedia_aiff_info: currently, the parser supports pmedia_file_source only."));
        memory->free(memory);
    }
    pmedia_extractor_query q = pmedia_aiff_extractor_get_query_interface();
    // The query answers an interface name with an untyped function pointer, so the cast has to
    // name exactly the type that belongs to the name asked for.
    auto supported = reinterpret_cast<pmedia_extractor_is_mime_type_supported>(
        q(pmedia_extractor_interface_name_get_is_mime_type_supported()));
    ASSERT_NE(nullptr, supported);
    EXPECT_TRUE(supported("audio/aiff"));

    pmedia_audio_codec_factory *c = pmedia_aiff_audio_codec_factory_create();
    EXPECT_TRUE(c->is_extension_supported(c, "aif"));
    EXPECT_TRUE(c->is_mime_type_supported_in_mode(c, "audio/aiff", 1));
    EXPECT_FALSE(c->is_profile_supported(c, "LPCM"));
    pmedia_audio_decoder *d = c->create_decoder(c);
    ASSERT_NE(nullptr, d);
    d->free(d);
    c->free(c);

    const pmedia_parser_factory_creator *parsers = nullptr;
    // The count is asserted before the fixed index is read. Entries may be added behind position
    // 5, but putting one in front of it moves the AIFF factory and fails the test.
    ASSERT_GE(pmedia_builtin_parser_factories(&parsers), 6u);
    EXPECT_EQ(&pmedia_aiff_parser_factory_create, parsers[5]);
    const pmedia_extractor_query *extractors = nullptr;
    ASSERT_GE(pmedia_builtin_extractors(&extractors), 3u);
    EXPECT_EQ(pmedia_aiff_extractor_get_query_interface(), extractors[2]);
    const pmedia_audio_codec_factory_creator *codecs = nullptr;
    ASSERT_GE(pmedia_builtin_audio_codec_factories(&codecs), 5u);
    EXPECT_EQ(&pmedia_aiff_audio_codec_factory_create, codecs[4]);
}

// Frees the decoder on each way out of the test, including a failed ASSERT.
struct decoder_holder {
    pmedia_audio_decoder *d = pmedia_aiff_decoder_create();
    ~decoder_holder() { d->free(d); }
};

TEST(AiffDecoder, CheckInputAndBytesLikeFfmpeg) {
    ASSERT_FALSE(fixture_dir().empty());
    const std::pair<const char *, bool> checks[] = {{"s16_44_2.aiff", true},
                                                    {"s24_48_1.aiff", true},
                                                    {"s16_22_1.aiff", false},
                                                    {"s16.aifc", false},
                                                    {"s16_44_2.wav", false}};
    // set_uri succeeds even for files the decoder cannot play; the verdict comes from check_input.
    // The 22050 Hz file is refused here although the info parser above reads it.
    for (const auto &[file, ok] : checks) {
        decoder_holder h;
        ASSERT_TRUE(h.d->set_uri(h.d, fixture(file).c_str()));
        EXPECT_EQ(ok, h.d->check_input(h.d) != 0) << file;
    }
    struct file_row {
        const char *file;
        uint32_t rate, bits, channels, duration_msec;
    };
    for (const file_row &f : {file_row{"s16_44_2.aiff", 44100, 16, 2, 7000},
                              file_row{"s24_48_1.aiff", 48000, 24, 1, 6000}}) {
        SCOPED_TRACE(f.file);
        const std::string path = fixture(f.file);
        // Big-endian raw output is requested because the decoder's bytes are compared unswapped.
        const std::string whole =
            pmedia_pcm_test::ffmpeg_raw(path, f.bits == 16 ? "s16be" : "s24be");
        ASSERT_FALSE(whole.empty());
        // One block is a sample for every channel: 16 / 8 × 2 = 4 bytes for the first file and 24
        // / 8 × 1 = 3 for the second, which makes 176400 and 144000 bytes a second.
        const uint64_t block = f.bits / 8 * f.channels, rate = block * f.rate;
        // The ranges cover an end two seconds past the file's own, an end of 0, which means up to
        // the duration, and a cut inside the file or right at its end.
        for (const auto &[start, end] :
             {std::pair<uint32_t, uint32_t>{0, f.duration_msec + 2000}, {1500, 0}, {1000, 6000}}) {
            SCOPED_TRACE(start);
            pu_testing::scratch_dir dir;
            pmedia_pcm_test::transcode_request q;
            q.rate = f.rate;
            q.bits = f.bits;
            q.channels = f.channels;
            q.duration_msec = f.duration_msec;
            q.start_msec = start;
            q.end_msec = end;
            decoder_holder h;
            ASSERT_TRUE(pmedia_pcm_test::transcode(h.d, path, q, dir.file("out.raw")));
            const uint64_t pos = rate * start / 1000 / block * block;
            // Dividing and multiplying by the block cuts to whole blocks. For 1500 to 0 in the
            // first file this is 5500 × 176400 / 1000 = 970200 bytes. An end past the file gives
            // too large a length, which substr shortens to what is there.
            const uint64_t len =
                ((end ? end : f.duration_msec) - start) * rate / 1000 / block * block;
            const std::string expected = whole.substr(pos, len);
            const std::string got = pu_testing::read_file(dir.file("out.raw"));
            ASSERT_EQ(expected.size(), got.size());
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of samples.
            EXPECT_TRUE(expected == got);
        }
    }
    // The ID3 and application chunks after SSND are not played.
    decoder_holder after;
    pmedia_pcm_test::collected c;
    pmedia_pcm_test::transcode_request q;
    // Ten seconds is far more than the 4000 bytes of sound, so the end of the SSND chunk has to
    // stop the output and not the time limit.
    q.duration_msec = 10000;
    ASSERT_TRUE(pmedia_pcm_test::run_decoder(after.d, fixture("after.aiff"), q, &c));
    EXPECT_EQ(4000u, c.bytes.size());
    EXPECT_EQ(1, c.ends);
    decoder_holder missing;
    pmedia_pcm_test::collected m;
    EXPECT_FALSE(pmedia_pcm_test::run_decoder(missing.d, fixture("missing.aiff"), q, &m));
    // A decoder that fails does not signal an end of stream, so its caller has to go by the return
    // value.
    EXPECT_EQ(0, m.ends);
}

}  // namespace
