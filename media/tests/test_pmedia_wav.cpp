// The WAV parser on ffmpeg's, Python's and mutagen's files (against ffprobe) and on hand-built
// chunk layouts ("fmt " sizes, extensible formats, INFO texts in Shift_JIS and UTF-16, a list
// too large to read, odd chunks, ID3 chunks and ID3v1 tags, a cut data chunk), the factory,
// extractor and codec entry with their places in the tables, and the WAV decoder: its format
// query, positions and debug lines, and its bytes through the transcoder against ffmpeg's
// big-endian decoding, with failing callbacks, missing and shrinking files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "media/pmedia_registry.h"
#include "media/pmedia_wav.h"
#include "media/pmedia_wm.h"
#include "media/tests/pmedia_pcm_test_support.h"
#include "testing/pu_test_log.h"

using pmedia_pcm_test::fixture;
using pmedia_pcm_test::fixture_dir;
using pmedia_pcm_test::text;

namespace {

// Pairs the init and free of the WAV information, so that it is released even after a failed parse
// or an early return. Pointers taken from info are good only while the holder lives.
struct info_holder {
    pmedia_wav_info info;
    info_holder() { pmedia_wav_info_init(&info); }
    ~info_holder() { pmedia_wav_info_free(&info); }
    bool parse(const std::string &name) {
        return pmedia_wav_info_parse_file(&info, fixture(name).c_str());
    }
};

TEST(WavInfo, FfmpegFilesEqualFfprobe) {
    // Stops at once when the fixtures could not be provided, so the test does not report a failure
    // for each file.
    ASSERT_FALSE(fixture_dir().empty());
    struct row {
        const char *file;
        uint16_t format_tag;
    };
    // 1 is plain PCM and 0xFFFE the extensible format. The tag is expected as the file stores it,
    // not replaced by the format named inside the extension.
    const row rows[] = {{"s16_44_2.wav", 1}, {"s16_48_1.wav", 1}, {"s24_48_2.wav", 0xFFFE},
                        {"s24_44_1.wav", 1}, {"s16_22_2.wav", 1}, {"id3.wav", 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        info_holder h;
        ASSERT_TRUE(h.parse(r.file));
        const std::string path = fixture(r.file);
        EXPECT_EQ(r.format_tag, h.info.format_tag);
        EXPECT_EQ(pmedia_pcm_test::ffprobe_number(path, "channels"), h.info.channels);
        EXPECT_EQ(pmedia_pcm_test::ffprobe_number(path, "sample_rate"), h.info.sample_rate);
        EXPECT_EQ(pmedia_pcm_test::ffprobe_number(path, "bits_per_sample"), h.info.bits_per_sample);
        // Bytes of one frame, a sample for each channel: 2 channels * 16 bits / 8 = 4. The 64-bit
        // type keeps the products below from overflowing.
        const uint64_t block = uint64_t{h.info.channels} * h.info.bits_per_sample / 8;
        // ffprobe counts the duration in frames here, so frames times the frame size is the data
        // size. In the same way 44100 frames a second of 4 bytes give a byte rate of 176400.
        EXPECT_EQ(pmedia_pcm_test::ffprobe_number(path, "duration_ts") * block, h.info.data_size);
        EXPECT_EQ(h.info.sample_rate * block, h.info.byte_rate);
    }
    info_holder h;
    ASSERT_TRUE(h.parse("s16_44_2.wav"));
    const std::string path = fixture("s16_44_2.wav");
    // The values point into h.info, so h has to outlive this table.
    const std::pair<const char *, char *> tags[] = {
        {"title", h.info.title}, {"artist", h.info.artist},   {"genre", h.info.genre},
        {"album", h.info.album}, {"comment", h.info.comment}, {"copyright", h.info.copyright}};
    for (const auto &[name, value] : tags)
        EXPECT_EQ(pmedia_pcm_test::ffprobe(path, std::string("format_tags=") + name), text(value))
            << name;
    // A second tool checks the texts in one call. The single quotes keep the shell from taking the
    // bars in the template for pipes.
    const std::string mediainfo = pmedia_pcm_test::trim(pu_testing::run_command(
        "mediainfo --Inform='General;%Title%|%Genre%|%Comment%|%Copyright%' " +
        pu_testing::shell_quote(path)));
    EXPECT_EQ(mediainfo, text(h.info.title) + "|" + text(h.info.genre) + "|" +
                             text(h.info.comment) + "|" + text(h.info.copyright));
}

TEST(WavInfo, HandBuiltChunkLayouts) {
    ASSERT_FALSE(fixture_dir().empty());
    // A row that names no text keeps "-", which is what text() has to return for a field the file
    // does not fill. The remaining members are looked at only when ok is true.
    struct row {
        const char *file;
        bool ok;
        uint16_t bits = 0;
        const char *title = "-";
        const char *artist = "-";
        const char *genre = "-";
        uint32_t data_size = 1764;
    };
    // Some rows fix a choice rather than a layout. fmt14.wav is accepted with 0 bits, a list too
    // large to read costs its title but not the artist after it, and of two titles the second
    // wins. For cut.wav the size is the 4000 bytes the file really holds, the number the decoder
    // delivers further down.
    const row rows[] = {
        {"fmt12.wav", false},
        {"fmt13.wav", false},
        {"fmt14.wav", true, 0},
        {"fmt16.wav", true, 16},
        {"fmt18.wav", true, 16},
        {"no_data.wav", false},
        {"no_fmt.wav", false},
        {"ext32.wav", true, 24},
        {"ext_short.wav", false},
        {"sjis.wav", true, 16, "日本語の題名", "歌手"},
        {"utf16.wav", true, 16, "、あ"},
        {"biglist.wav", true, 16, "-", "After"},
        {"odd.wav", true, 16, "Odd"},
        {"odd_nopad.wav", false},
        {"two_inam.wav", true, 16, "Second"},
        {"info_edges.wav", true, 16, "Kept"},
        {"cut.wav", true, 16, "-", "-", "-", 4000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        info_holder h;
        ASSERT_EQ(r.ok, h.parse(r.file));
        if (!r.ok) {
            // After a refused file no ID3 tag may be left in the information, so callers cannot
            // take a partial result for a good one.
            EXPECT_EQ(nullptr, h.info.id3);
            continue;
        }
        EXPECT_EQ(r.bits, h.info.bits_per_sample);
        EXPECT_EQ(r.title, text(h.info.title));
        EXPECT_EQ(r.artist, text(h.info.artist));
        EXPECT_EQ(r.genre, text(h.info.genre));
        EXPECT_EQ(r.data_size, h.info.data_size);
    }
}

TEST(WavInfo, InfoTextConversion) {
    // Starts as null and is passed again to each conversion without being freed in between, so the
    // function has to deal with the earlier string itself.
    char *out = nullptr;
    const uint8_t latin[] = {'a', 'b', 'c', 0};
    // The length counts the closing zero, as INFO texts in a file do: four bytes give the three
    // letters.
    ASSERT_TRUE(pmedia_wav_convert_info_text(&out, 4, latin));
    EXPECT_STREQ("abc", out);
    // The last byte is dropped whatever it is.
    ASSERT_TRUE(pmedia_wav_convert_info_text(&out, 3, latin));
    // With length 3 the dropped byte is the letter c, not a zero.
    EXPECT_STREQ("ab", out);
    // Valid UTF-8 is taken as it is, whatever the detector would guess.
    const std::string umlaut = "Der Künstler";
    // The added 1 covers the zero that c_str supplies. Without it the last letter of the name
    // would be dropped.
    ASSERT_TRUE(pmedia_wav_convert_info_text(&out, static_cast<uint32_t>(umlaut.size() + 1),
                                             reinterpret_cast<const uint8_t *>(umlaut.c_str())));
    EXPECT_EQ(umlaut, out);
    char *kept = out;
    // With length 0 there is not even a byte to drop, so the call fails. It must leave out alone,
    // since the caller still has to free the earlier string.
    EXPECT_FALSE(pmedia_wav_convert_info_text(&out, 0, latin));
    EXPECT_EQ(kept, out);
    pu_alloc_free(out);
}

TEST(WavInfo, Id3ChunkTagAndPicture) {
    ASSERT_FALSE(fixture_dir().empty());
    info_holder h;
    ASSERT_TRUE(h.parse("id3.wav"));
    // An offset above 0 says that an ID3 chunk was found; 0 stands for none, as the file with just
    // a tag at its end shows below.
    EXPECT_GT(h.info.id3_offset, 0u);
    ASSERT_NE(nullptr, h.info.id3);
    EXPECT_STREQ("Mutagen Titel", h.info.id3->title);
    EXPECT_STREQ("Mutagen Künstler", h.info.id3->artist);
    ASSERT_NE(nullptr, h.info.picture);
    // The enumerator is widened to the type of the field so that both sides compare as the same
    // unsigned type.
    EXPECT_EQ(uint32_t{PMEDIA_IMAGE_TYPE_PNG}, h.info.picture->image_type);
    EXPECT_EQ(40u, h.info.picture->width);
    EXPECT_EQ(30u, h.info.picture->height);
    const std::string png = pu_testing::read_file(fixture("cover.png"));
    // Has to stop the test on a mismatch, because memcmp below reads png.size() bytes from both
    // buffers.
    ASSERT_EQ(png.size(), h.info.picture->size);
    EXPECT_EQ(0, memcmp(png.data(), h.info.picture->data, png.size()));

    // The extractor is reached through a single query function that takes an interface name and
    // returns an untyped function pointer. Each result must be cast to the type that belongs to
    // its name, as a wrong pair would compile too.
    pmedia_extractor_query q = pmedia_wav_extractor_get_query_interface();
    auto supported = reinterpret_cast<pmedia_extractor_is_mime_type_supported>(
        q(pmedia_extractor_interface_name_get_is_mime_type_supported()));
    auto extract = reinterpret_cast<pmedia_extractor_extract>(
        q(pmedia_extractor_interface_name_get_extract()));
    ASSERT_TRUE(supported && extract);
    EXPECT_TRUE(supported("audio/wav"));
    EXPECT_FALSE(supported("audio/x-wav"));
    pmedia_picture picture;
    pmedia_picture_init(&picture);
    ASSERT_TRUE(extract(&picture, fixture("id3.wav").c_str()));
    EXPECT_EQ(png.size(), picture.size);
    // A file without a picture makes extract fail. The same picture object is used for both calls
    // and freed once after them.
    EXPECT_FALSE(extract(&picture, fixture("s16_44_2.wav").c_str()));
    pmedia_picture_free(&picture);

    // Without an ID3 chunk the ID3v1 tag at the end still counts.
    info_holder v1;
    ASSERT_TRUE(v1.parse("v1.wav"));
    // An ID3v1 tag sits in the last 128 bytes of the file and is not a chunk, so there is no chunk
    // offset to report. Its fixed fields have no room for a picture either.
    EXPECT_EQ(0u, v1.info.id3_offset);
    ASSERT_NE(nullptr, v1.info.id3);
    EXPECT_STREQ("Tail title", v1.info.id3->title);
    EXPECT_EQ(nullptr, v1.info.picture);
}

TEST(WavParser, MetadataFactoryAndTables) {
    ASSERT_FALSE(fixture_dir().empty());
    pmedia_parser_factory *f = pmedia_wav_parser_factory_create();
    EXPECT_TRUE(f->is_mime_type_supported(f, "audio/wav"));
    // Case and anything after the semicolon are ignored, but the type itself has to match: near
    // relatives such as audio/x-wav are refused.
    EXPECT_TRUE(f->is_mime_type_supported(f, "audio/WAV;codecs=1"));
    EXPECT_FALSE(f->is_mime_type_supported(f, "audio/x-wav"));
    EXPECT_FALSE(f->is_mime_type_supported(f, "audio/wave"));
    EXPECT_TRUE(f->is_extension_supported(f, "WAV"));
    EXPECT_FALSE(f->is_extension_supported(f, "wave"));
    pmedia_parser_factory_list *list = pmedia_parser_factory_list_create();
    // The list does not take over the factory: both are freed below, the list first.
    pmedia_parser_factory_list_add(list, f);
    pmedia_metadata *md = nullptr;
    ASSERT_TRUE(pmedia_parse_file(list, fixture("s16_44_2.wav").c_str(), "audio/wav", &md));
    EXPECT_STREQ(pmedia_wav_metadata_get_type_id(), md->type_id);
    EXPECT_STREQ("audio/wav", md->mime_type);
    EXPECT_STREQ("object.item.audioItem.musicTrack", md->upnp_class);
    // The generic title stays null even though the file has one; "Ein Titel" is found through the
    // WAV information.
    EXPECT_EQ(nullptr, md->title);
    pmedia_wav_info *info = nullptr;
    // Borrowed from the metadata, so it must not be used after md->free.
    ASSERT_TRUE(pmedia_wav_metadata_get_info(md, &info));
    EXPECT_STREQ("Ein Titel", info->title);
    md->free(md);
    pmedia_parser_factory_list_free(list);
    f->free(f);

    pmedia_parser *p = pmedia_wav_parser_create();
    const char bytes[4] = {};
    pmedia_source *memory = pmedia_memory_source_create();
    pmedia_memory_source_set_buffer(memory, bytes, sizeof bytes);
    // The WAV parser needs a file source. It refuses the memory source already in set_source,
    // before any byte is looked at.
    EXPECT_FALSE(p->set_source(p, memory));
    EXPECT_FALSE(p->get_parameter(p, "x", nullptr));
    p->free(p);
    {
        // The block limits how long the log is captured. Calling the information parser directly
        // with the same memory source must fail too, and say why.
        pu_testing::log_capture log;
        info_holder h;
        EXPECT_FALSE(pmedia_wav_info_parse(&h.info, memory));
        EXPECT_TRUE(log.contains(
            "E: pmedia_wav_info: currently, the parser supports pmedia_file_source only."));
    }
    memory->free(memory);

    pmedia_audio_codec_factory *c = pmedia_wav_audio_codec_factory_create();
    EXPECT_TRUE(c->is_extension_supported(c, "wav"));
    EXPECT_TRUE(c->is_mime_type_supported(c, "audio/wav"));
    EXPECT_FALSE(c->is_profile_supported(c, "LPCM"));
    // Mode 1 is the one mode the codec offers; the decoder test below finds the same.
    EXPECT_TRUE(c->is_mime_type_supported_in_mode(c, "audio/wav", 1));
    EXPECT_FALSE(c->is_mime_type_supported_in_mode(c, "audio/wav", 2));
    pmedia_audio_decoder *d = c->create_decoder(c);
    ASSERT_NE(nullptr, d);
    d->free(d);
    c->free(c);

    const pmedia_parser_factory_creator *parsers = nullptr;
    const uint32_t np = pmedia_builtin_parser_factories(&parsers);
    // When the factory is not in the table, std::find returns the end and wav equals np. The next
    // check then fails before parsers[wav + 1] is read, and it also makes sure that a following
    // entry exists.
    const uint32_t wav = static_cast<uint32_t>(
        std::find(parsers, parsers + np, &pmedia_wav_parser_factory_create) - parsers);
    ASSERT_LT(wav + 1, np);
    // The WAV factory must stand directly before the WM one. Its absolute index is left open, so
    // entries can be added in front.
    EXPECT_EQ(&pmedia_wm_parser_factory_create, parsers[wav + 1]);
    const pmedia_extractor_query *extractors = nullptr;
    // The size is checked first because the next line reads index 3. The codec table is handled
    // the same way.
    ASSERT_GE(pmedia_builtin_extractors(&extractors), 4u);
    EXPECT_EQ(pmedia_wav_extractor_get_query_interface(), extractors[3]);
    const pmedia_audio_codec_factory_creator *codecs = nullptr;
    ASSERT_GE(pmedia_builtin_audio_codec_factories(&codecs), 3u);
    // The placeholder stays at index 0 and the working WAV codec at index 2, so a new codec must
    // not be put in front of either.
    EXPECT_EQ(&pmedia_wav_audio_codec_placeholder_create, codecs[0]);
    EXPECT_EQ(&pmedia_wav_audio_codec_factory_create, codecs[2]);
}

// Creates a decoder for one run and frees it at the end of the scope.
struct decoder_holder {
    pmedia_audio_decoder *d = pmedia_wav_decoder_create();
    ~decoder_holder() { d->free(d); }
};

TEST(WavDecoder, CheckInputIsTheFormatQuery) {
    ASSERT_FALSE(fixture_dir().empty());
    const std::pair<const char *, bool> rows[] = {
        {"s16_44_2.wav", true},  {"s16_48_1.wav", true},  {"s24_44_1.wav", true},
        {"s24_48_2.wav", false}, {"s16_22_2.wav", false}, {"ext32.wav", false},
        {"fmt14.wav", false},    {"missing.wav", false},  {"s16_44_2.aiff", false}};
    for (const auto &[file, ok] : rows) {
        decoder_holder h;
        // set_uri succeeds even for a missing file or another format; the file is judged in
        // check_input.
        ASSERT_TRUE(h.d->set_uri(h.d, fixture(file).c_str()));
        // The comparison with 0 turns the library's pu_bool into a bool, so it compares cleanly
        // with ok.
        EXPECT_EQ(ok, h.d->check_input(h.d) != 0) << file;
    }
    decoder_holder h;
    EXPECT_FALSE(h.d->check_input(h.d));  // no path
    EXPECT_TRUE(h.d->is_mode_supported(h.d, 1));
    EXPECT_FALSE(h.d->set_mode(h.d, 2));
    // Sample sizes are in bytes. 3, for 24 bits, is accepted, while 0, 1 and 4 are refused.
    for (uint32_t size : {0u, 1u, 4u}) EXPECT_FALSE(h.d->set_sample_size_byte(h.d, size));
    EXPECT_TRUE(h.d->set_sample_size_byte(h.d, 3));
}

// The bytes of a decode through the transcoder against slices of ffmpeg's decoding.
TEST(WavDecoder, TranscodesLikeFfmpeg) {
    ASSERT_FALSE(fixture_dir().empty());
    struct file_row {
        const char *file;
        uint32_t rate, bits, channels, duration_msec;
    };
    const file_row files[] = {{"s16_44_2.wav", 44100, 16, 2, 8000},
                              {"s16_48_1.wav", 48000, 16, 1, 3000},
                              {"s24_44_1.wav", 44100, 24, 1, 6000}};
    for (const file_row &f : files) {
        SCOPED_TRACE(f.file);
        const std::string path = fixture(f.file);
        // The reference is ffmpeg's decoding of the whole file with the high byte first, the order
        // the decoder has to deliver. It is made once per file and sliced for each range.
        const std::string whole =
            pmedia_pcm_test::ffmpeg_raw(path, f.bits == 16 ? "s16be" : "s24be");
        ASSERT_FALSE(whole.empty());
        // For 16-bit stereo at 44100 a block is 16 / 8 * 2 = 4 bytes and the rate 4 * 44100 =
        // 176400 bytes a second.
        const uint64_t block = f.bits / 8 * f.channels, rate = block * f.rate;
        struct range {
            uint32_t start, end;
        };
        // The whole file with a duration that is too long, from 1500 ms, and 5 s from 1 s.
        for (const range &g :
             {range{0, f.duration_msec + 2000}, range{1500, 0}, range{1000, 6000}}) {
            SCOPED_TRACE(g.start);
            pu_testing::scratch_dir dir;
            pmedia_pcm_test::transcode_request q;
            q.rate = f.rate;
            q.bits = f.bits;
            q.channels = f.channels;
            q.duration_msec = f.duration_msec;
            q.start_msec = g.start;
            q.end_msec = g.end;
            decoder_holder h;
            ASSERT_TRUE(pmedia_pcm_test::transcode(h.d, path, q, dir.file("out.raw")));
            // Dividing and multiplying by block rounds down to a whole frame, so a slice cannot
            // start in the middle of a sample or at the wrong channel. 1500 ms at 176400 bytes a
            // second is offset 264600.
            const uint64_t pos = rate * g.start / 1000 / block * block;
            // An end of 0 means up to the duration.
            const uint32_t end = g.end ? g.end : f.duration_msec;
            const uint64_t len = (end - g.start) * rate / 1000 / block * block;
            // substr stops at the end of the data. In the first range the end lies 2000 ms after
            // the stated duration, so len is larger than the file and the decoder must stop at the
            // real end as well.
            const std::string expected = whole.substr(pos, len);
            const std::string got = pu_testing::read_file(dir.file("out.raw"));
            // The sizes are compared first and the contents as a plain bool, so a failure does not
            // print megabytes of samples.
            ASSERT_EQ(expected.size(), got.size());
            EXPECT_TRUE(expected == got);
        }
    }
}

TEST(WavDecoder, PositionsAndDebugLines) {
    ASSERT_FALSE(fixture_dir().empty());
    pu_testing::log_capture log;
    decoder_holder h;
    pmedia_pcm_test::collected c;
    pmedia_pcm_test::transcode_request q;
    q.duration_msec = 8000;
    q.start_msec = 1500;
    ASSERT_TRUE(pmedia_pcm_test::run_decoder(h.d, fixture("s16_44_2.wav"), q, &c));
    EXPECT_EQ(1, c.ends);
    // Eight seconds are 1411200 bytes. Without the 264600 skipped by the start of 1500 ms, 1146600
    // remain, the same two numbers the log lines below carry.
    EXPECT_EQ(176400u * 8 - 264600, c.bytes.size());
    for (const char *line :
         {"sample_size_byte : 2", "num_channels     : 2", "sample_frequency : 44100",
          "start_time_msec  : 1500", "end_time_msec    : 0", "duration_msec    : 8000",
          "x:pos            : 264600", "x:len            : 1146600"})
        EXPECT_TRUE(log.contains(line)) << line;

    // Chunks after the data are not played, whatever the duration claims.
    decoder_holder after;
    pmedia_pcm_test::collected a;
    // The request is reused, so the start has to be set back to 0 before the next run.
    q.start_msec = 0;
    q.duration_msec = 60000;
    ASSERT_TRUE(pmedia_pcm_test::run_decoder(after.d, fixture("after.wav"), q, &a));
    // One second of 16-bit stereo. The 60000 ms claimed would be 10584000 bytes, so the size of
    // the data chunk has to win over the duration.
    EXPECT_EQ(176400u, a.bytes.size());
    // A cut data chunk delivers what the file holds.
    decoder_holder cut;
    pmedia_pcm_test::collected k;
    ASSERT_TRUE(pmedia_pcm_test::run_decoder(cut.d, fixture("cut.wav"), q, &k));
    EXPECT_EQ(4000u, k.bytes.size());
    // A start beyond the data delivers nothing but the end of the stream.
    decoder_holder beyond;
    pmedia_pcm_test::collected b;
    // 50000 ms is byte 8820000, far behind the 176400 bytes of the file. The run still succeeds
    // and reports its end exactly once.
    q.start_msec = 50000;
    ASSERT_TRUE(pmedia_pcm_test::run_decoder(beyond.d, fixture("after.wav"), q, &b));
    EXPECT_EQ(0u, b.bytes.size());
    EXPECT_EQ(1, b.ends);
}

// Output callback that cuts the file when the first block arrives. user points to the path, which
// is emptied afterwards so that the cut happens once. It returns true in all cases, so a failed
// run must come from the decoder and not from a refusal here.
pu_bool shrink_file(const void *data, uint32_t length, void *user) {
    auto *path = static_cast<std::string *>(user);
    if (data && length && !path->empty()) {
        // The file holds about 1.4 million bytes of samples, so at 100000 most of what the decoder
        // still expects is gone.
        EXPECT_EQ(0, truncate(path->c_str(), 100000));
        path->clear();
    }
    return true;
}

TEST(WavDecoder, FailuresEndTheStreamOnceWithoutHanging) {
    ASSERT_FALSE(fixture_dir().empty());
    pmedia_pcm_test::transcode_request q;
    q.duration_msec = 8000;
    // The callback refuses its third block.
    decoder_holder refused;
    pmedia_pcm_test::collected c;
    // Two blocks are accepted and the third refused. calls must stay at 3, so no block may follow
    // the refusal, yet the end of the stream is still reported, and just once.
    c.fail_at_call = 3;
    EXPECT_FALSE(pmedia_pcm_test::run_decoder(refused.d, fixture("s16_44_2.wav"), q, &c));
    EXPECT_EQ(3, c.calls);
    EXPECT_EQ(1, c.ends);
    // A missing file fails before the pump: no end of stream.
    decoder_holder missing;
    pmedia_pcm_test::collected m;
    EXPECT_FALSE(pmedia_pcm_test::run_decoder(missing.d, fixture("missing.wav"), q, &m));
    EXPECT_EQ(0, m.ends);
    // Samples that cannot be streamed.
    decoder_holder bits;
    pmedia_pcm_test::collected b;
    // This is the file whose header gives 0 bits per sample: the information parser accepts it,
    // the decoder must not.
    EXPECT_FALSE(pmedia_pcm_test::run_decoder(bits.d, fixture("fmt14.wav"), q, &b));
    EXPECT_EQ(0, b.ends);
    // The file shrinks under the decoder.
    pu_testing::scratch_dir dir;
    std::string copy = dir.file("copy.wav");
    // Works on a copy, because the callback truncates the file and the fixture is needed by other
    // tests.
    ASSERT_TRUE(pu_testing::write_file(copy, pu_testing::read_file(fixture("s16_44_2.wav"))));
    decoder_holder shrink;
    ASSERT_TRUE(shrink.d->set_uri(shrink.d, copy.c_str()));
    // The decoder is set up by hand here, with the values of s16_44_2.wav, so that shrink_file can
    // be its callback.
    shrink.d->set_duration_msec(shrink.d, 8000);
    shrink.d->set_num_channels(shrink.d, 2);
    shrink.d->set_sample_frequency(shrink.d, 44100);
    // A separate string, since the callback clears the one it is given. It has to live until run
    // returns.
    std::string target = copy;
    shrink.d->set_output_callback(shrink.d, shrink_file, &target);
    EXPECT_FALSE(shrink.d->run(shrink.d));

    // Through the transcoder: a sink that fails and a missing file.
    struct failing_sink {
        // Must stay the first member: write gets a pointer to base and casts it back to the whole
        // struct to reach the counter.
        pmedia_sink base;
        int writes = 0;
    } sink{};
    sink.base.set_user_word = [](pmedia_sink *, uintptr_t) {};
    // Does nothing, because the sink is a local variable. The lambdas capture nothing, which is
    // what lets them be stored as plain function pointers.
    sink.base.free = [](pmedia_sink *) {};
    sink.base.write = [](pmedia_sink *s, const void *, uint32_t, uint32_t *written) -> pu_bool {
        *written = 0;
        // The first call counts to 1 and succeeds, although it reports 0 bytes written; the second
        // counts to 2 and fails. The transcoder has to pass that failure on.
        return ++reinterpret_cast<failing_sink *>(s)->writes < 2;
    };
    sink.base.flush = [](pmedia_sink *) -> pu_bool { return true; };
    decoder_holder to_sink;
    // The output path is empty because the sink passed last takes the data instead of a file.
    EXPECT_FALSE(pmedia_pcm_test::transcode(to_sink.d, fixture("s16_44_2.wav"), q, "", &sink.base));
    decoder_holder to_missing;
    EXPECT_FALSE(
        pmedia_pcm_test::transcode(to_missing.d, fixture("missing.wav"), q, dir.file("o.raw")));
}

}  // namespace
