// LPCM files and the LPCM encoder: the extension table with its MIME types and whole-second
// durations, the factory's keys, refused sources and files, the parser's place in the built-in
// table, and the encoder's length formula and pass-through writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/pmedia_lpcm.h"
#include "media/pmedia_registry.h"
#include "testing/pu_test_support.h"

namespace {

// Frees the metadata through its own free function. The null check is needed because a refused
// parse leaves md null.
struct parsed {
    pmedia_metadata *md = nullptr;
    ~parsed() {
        if (md) md->free(md);
    }
};

// Parses path with the LPCM parser directly.
bool parse_lpcm(const std::string &path, parsed *out) {
    // The chain stops at the first step that fails, so false does not tell which one refused.
    // Parser and source are freed on every path, the parser first because it was handed the
    // source. The metadata is used after both are gone and must stand alone.
    pmedia_source *source = pmedia_file_source_create();
    pmedia_parser *parser = pmedia_lpcm_parser_create();
    bool ok = source && parser && pmedia_file_source_set_path(source, path.c_str()) &&
              parser->set_source(parser, source) && parser->parse(parser, &out->md);
    if (parser) parser->free(parser);
    if (source) source->free(source);
    return ok;
}

TEST(LpcmParser, ExtensionGivesRateChannelsAndWholeSeconds) {
    pu_testing::scratch_dir dir;
    struct row {
        const char *name;
        size_t size;
        const char *mime;
        uint32_t rate;
        uint16_t channels;
        uint64_t duration_ms;
    };
    // Duration is size divided by rate x channels x 2 bytes, cut to whole seconds. 300000 / 176400
    // is 1.7 and gives 1000 ms; 176399 bytes at 88200 a second are one short of two seconds and
    // also give 1000. 95999 bytes at 96000 a second give 0, which is still a successful parse.
    const row rows[] = {
        {"take1.lpcm_48_2", 192000, "audio/L16;rate=48000;channels=2", 48000, 2, 1000},
        {"a.lpcm", 300000, "audio/L16;rate=44100;channels=2", 44100, 2, 1000},
        {"song.PCM", 176400 * 3, "audio/L16;rate=44100;channels=2", 44100, 2, 3000},
        {"b.LPCM_44_1", 88200 * 2 - 1, "audio/L16;rate=44100;channels=1", 44100, 1, 1000},
        {"c.lpcm_48_1", 95999, "audio/L16;rate=48000;channels=1", 48000, 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir.file(r.name);
        // The fill byte is arbitrary, as the expected results follow from name and size alone.
        ASSERT_TRUE(pu_testing::write_file(path, std::string(r.size, '\x11')));
        parsed p;
        ASSERT_TRUE(parse_lpcm(path, &p));
        EXPECT_STREQ(pmedia_lpcm_metadata_get_type_id(), p.md->type_id);
        EXPECT_STREQ(r.mime, p.md->mime_type);
        EXPECT_STREQ("object.item.audioItem.musicTrack", p.md->upnp_class);
        EXPECT_EQ(nullptr, p.md->title);
        pmedia_lpcm_info *info = nullptr;
        ASSERT_TRUE(pmedia_lpcm_metadata_get_info(p.md, &info));
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(r.rate, info->sample_rate);
        EXPECT_EQ(r.channels, info->channels);
        EXPECT_EQ(16u, info->bits_per_sample);
        EXPECT_EQ(r.duration_ms, info->duration_ms);
    }
}

TEST(LpcmParser, RefusesEmptyMissingAndForeignFiles) {
    pu_testing::scratch_dir dir;
    ASSERT_TRUE(pu_testing::write_file(dir.file("empty.lpcm"), ""));
    ASSERT_TRUE(pu_testing::write_file(dir.file("x.wav"), std::string(1000, '\0')));
    ASSERT_TRUE(pu_testing::write_file(dir.file("noext"), std::string(1000, '\0')));
    // This name is a known extension without a dot before it, so it must count as a file with no
    // extension.
    ASSERT_TRUE(pu_testing::write_file(dir.file("lpcm_48_2"), std::string(1000, '\0')));
    for (const char *name : {"empty.lpcm", "x.wav", "noext", "lpcm_48_2", "missing.lpcm"}) {
        parsed p;
        EXPECT_FALSE(parse_lpcm(dir.file(name), &p)) << name;
        // A refusal must leave the output pointer untouched, or the destructor would free
        // something that was never handed over.
        EXPECT_EQ(nullptr, p.md);
    }
    // Only file sources are taken.
    const char data[4] = {0, 0, 0, 0};
    pmedia_source *memory = pmedia_memory_source_create();
    ASSERT_TRUE(pmedia_memory_source_set_buffer(memory, data, sizeof data));
    pmedia_parser *parser = pmedia_lpcm_parser_create();
    EXPECT_FALSE(parser->set_source(parser, memory));
    pmedia_metadata *md = nullptr;
    // After the refused set_source the parser has no source, and parse must report that by
    // returning false.
    EXPECT_FALSE(parser->parse(parser, &md));
    EXPECT_FALSE(parser->set_parameter(parser, "x", nullptr));
    parser->free(parser);
    memory->free(memory);

    pmedia_lpcm_info info;
    pmedia_lpcm_info_init(&info);
    pmedia_source *file = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(file, dir.file("x.wav").c_str()));
    // The read function takes the format from its arguments, so it accepts the same x.wav that the
    // parser turns away by extension.
    EXPECT_TRUE(pmedia_lpcm_info_read(&info, file, 44100, 2, 16));
    // Each round sets one argument to zero: rate, then channels, then bits. Any of them would make
    // the bytes per second zero, leaving nothing to divide the size by.
    for (uint32_t zero = 0; zero < 3; ++zero)
        EXPECT_FALSE(pmedia_lpcm_info_read(&info, file, zero == 0 ? 0 : 44100, zero == 1 ? 0 : 2,
                                           zero == 2 ? 0 : 16));
    file->free(file);
}

TEST(LpcmParser, FactoryKeysAndBuiltInPlace) {
    pmedia_parser_factory *f = pmedia_lpcm_parser_factory_create();
    ASSERT_NE(nullptr, f);
    // Case and anything after the semicolon are ignored, even a rate of 8. The refused audio/L160
    // shows that matching the first characters is not enough.
    for (const char *mime : {"audio/L16", "audio/l16;rate=44100;channels=2", "audio/L16; rate=8"})
        EXPECT_TRUE(f->is_mime_type_supported(f, mime)) << mime;
    for (const char *mime : {"audio/L24", "video/L16", "audio/L160", "audio/wav"})
        EXPECT_FALSE(f->is_mime_type_supported(f, mime)) << mime;
    for (const char *ext : {"lpcm", "LPCM", "lpcm_44_1", "lpcm_48_2", "Lpcm_48_1"})
        EXPECT_TRUE(f->is_extension_supported(f, ext)) << ext;
    // The factory refuses pcm although the parser itself reads song.PCM above. lpcm_44_2 is no key
    // either; plain lpcm stands for 44100 Hz stereo.
    for (const char *ext : {"pcm", "lpcm_44_2", "wav", ""})
        EXPECT_FALSE(f->is_extension_supported(f, ext)) << ext;
    f->free(f);

    const pmedia_parser_factory_creator *parsers = nullptr;
    // Has to be an ASSERT, since index 3 is read next. Factories may be added behind the fourth
    // place, but one inserted before it breaks the test.
    ASSERT_GE(pmedia_builtin_parser_factories(&parsers), 4u);
    EXPECT_EQ(&pmedia_lpcm_parser_factory_create, parsers[3]);

    pu_testing::scratch_dir dir;
    const std::string path = dir.file("t.lpcm_48_2");
    ASSERT_TRUE(pu_testing::write_file(path, std::string(192000 * 2, '\0')));
    pmedia_parser_factory *lpcm = pmedia_lpcm_parser_factory_create();
    pmedia_parser_factory_list *list = pmedia_parser_factory_list_create();
    ASSERT_TRUE(pmedia_parser_factory_list_add(list, lpcm));
    pmedia_metadata *md = nullptr;
    ASSERT_TRUE(pmedia_parse_file(list, path.c_str(), "audio/L16;rate=48000;channels=2", &md));
    EXPECT_STREQ(pmedia_lpcm_metadata_get_type_id(), md->type_id);
    pmedia_lpcm_info *info = nullptr;
    ASSERT_TRUE(pmedia_lpcm_metadata_get_info(md, &info));
    // 384000 bytes at 192000 a second are two seconds. info is read before md is freed, as it was
    // obtained from md.
    EXPECT_EQ(2000u, info->duration_ms);
    md->free(md);
    // The test frees the factory itself after the list, so the list must not free what was added
    // to it.
    pmedia_parser_factory_list_free(list);
    lpcm->free(lpcm);
}

// Shared between test and callback: pieces grows by one with each call, and answer is what the
// callback returns to the encoder.
struct collected {
    std::vector<std::string> pieces;
    bool answer = true;
};

pu_bool collect(const void *data, uint32_t length, void *user) {
    auto *c = static_cast<collected *>(user);
    // Null data is noted as "<end>" whatever the length. The piece is stored before the answer is
    // given, so refused pieces are recorded too.
    c->pieces.push_back(data ? std::string(static_cast<const char *>(data), length) : "<end>");
    return c->answer;
}

TEST(LpcmEncoder, LengthModesAndPassThrough) {
    pmedia_audio_encoder *e = pmedia_lpcm_encoder_create();
    ASSERT_NE(nullptr, e);
    struct row {
        uint32_t a, b, c, d;
        uint64_t length;
    };
    // The expected length is c x d / 1000 rounded down, then multiplied by a and b. 44100 x 1500 /
    // 1000 is 66150, times 4 is 264600. The order matters in the 999 row: 999 / 1000 is already 0,
    // while multiplying first would give 1. The row with 4000000000 needs 64-bit arithmetic.
    const row rows[] = {
        {2, 2, 44100, 1500, 264600},
        {2, 1, 48000, 1000, 96000},
        {3, 2, 48000, 3600000, 1036800000},
        {2, 2, 44100, 4000000000u, 705600000000ull},
        {2, 1, 1, 999, 0},
        {2, 2, 44100, 0, 0},
    };
    for (const row &r : rows) {
        // Starts at 1 so that the rows expecting 0 fail if the call leaves length unwritten.
        uint64_t length = 1;
        ASSERT_TRUE(e->get_length(e, r.a, r.b, r.c, r.d, &length));
        EXPECT_EQ(r.length, length) << r.d;
        // The length does not depend on the encoder object, so null is accepted in its place.
        ASSERT_TRUE(pmedia_lpcm_encoder_get_length(nullptr, r.a, r.b, r.c, r.d, &length));
        EXPECT_EQ(r.length, length);
    }
    EXPECT_TRUE(e->is_mode_supported(e, 1));
    EXPECT_TRUE(e->set_mode(e, 1));
    for (int32_t mode : {0, 2, 3}) {
        EXPECT_FALSE(e->is_mode_supported(e, mode));
        EXPECT_FALSE(e->set_mode(e, mode));
    }
    EXPECT_TRUE(e->write(e, "abc", 3));  // no callback yet
    collected c;
    ASSERT_TRUE(e->set_output_callback(e, collect, &c));
    EXPECT_TRUE(e->write(e, "abcd", 4));
    // write must hand the callback's answer back to its caller. A refusal does not silence the
    // encoder: the following call with null and 0 still reaches the callback.
    c.answer = false;
    EXPECT_FALSE(e->write(e, "ef", 2));
    EXPECT_FALSE(e->write(e, nullptr, 0));
    // "abc" is absent because it was written before a callback was set, and it must not be kept
    // and delivered later.
    EXPECT_EQ((std::vector<std::string>{"abcd", "ef", "<end>"}), c.pieces);
    e->free(e);
}

}  // namespace
