// Tests of the PNG chunk walk against exiftool and hand-built chunks (depth rule, tEXt, tIME,
// limits, bad chunks), the parser's title, and the decoder against ImageMagick's pixels
// (colour types, 16 bits, interlacing, alpha over black, orientations, scaling, sizes,
// truncated files).
#include <gtest/gtest.h>
#include <string.h>

#include "media/pmedia_png.h"
#include "media/pmedia_registry.h"
#include "media/tests/pmedia_image_test_support.h"
#include "util/pu_param.h"

namespace {

using pmedia_test::convert_raw;
using pmedia_test::decode_file;
using pmedia_test::max_difference;
using pmedia_test::picture_fixture;

// Ties init and free to scope, so the info is released even when a failing ASSERT leaves the test
// early.
struct png_info {
    pmedia_png_info info;
    png_info() { pmedia_png_info_init(&info); }
    ~png_info() { pmedia_png_info_free(&info); }
    bool parse(const std::string &name) {
        return pmedia_png_info_parse_file(&info, picture_fixture(name).c_str());
    }
};

// Gives the depth the parser should report, from exiftool's bit depth and PNG colour type. Types 2
// and 6 (RGB, RGBA) count three channels and ignore alpha, so 16 bits give 48. Type 3 (palette) is
// 24 however wide its indexes are, and the grey types keep their own bits, alpha again left out.
uint32_t depth_rule(uint32_t bits, uint32_t colour_type) {
    if (colour_type == 2 || colour_type == 6) return 3 * bits;
    if (colour_type == 3) return 24;
    return bits;
}

TEST(PngInfo, SizeAndDepthAgreeWithExiftool) {
    const struct {
        const char *name;
        uint32_t depth;
    } cases[] = {{"rgb.png", 24},    {"rgba.png", 24}, {"rgb16.png", 48},
                 {"rgba16.png", 48}, {"pal.png", 24},  {"grey.png", 8},
                 {"grey1.png", 1},   {"greya.png", 8}, {"rgba_i.png", 24}};
    for (const auto &c : cases) {
        // A fresh object for each picture keeps a date or text entry of one case from showing up
        // in the next.
        png_info p;
        const std::string path = picture_fixture(c.name);
        ASSERT_TRUE(p.parse(c.name)) << c.name;
        EXPECT_EQ(std::to_string(p.info.width), pmedia_test::exiftool_value(path, "ImageWidth"));
        EXPECT_EQ(std::to_string(p.info.height), pmedia_test::exiftool_value(path, "ImageHeight"));
        const uint32_t bits = std::stoul(pmedia_test::exiftool_value(path, "BitDepth"));
        const uint32_t type = std::stoul(pmedia_test::exiftool_value(path, "ColorType"));
        EXPECT_EQ(depth_rule(bits, type), p.info.depth) << c.name;
        // The literal from the table is a second check beside depth_rule, so an error shared by
        // the rule and the parser still shows.
        EXPECT_EQ(c.depth, p.info.depth) << c.name;
        // ImageMagick stamps a tIME chunk, which exiftool reads as ModifyDate.
        std::string date = pmedia_test::exiftool_value(path, "ModifyDate");
        // A picture without a tIME chunk must leave the date null, not an empty string.
        if (date.empty()) {
            EXPECT_EQ(nullptr, p.info.date) << c.name;
            continue;
        }
        // exiftool prints "2009:02:03 04:05:06", 19 characters. The exact length makes the index
        // writes below valid and rejects a value with a time zone suffix; replacing positions 4, 7
        // and 10 then gives "2009-02-03T04:05:06".
        ASSERT_EQ(19u, date.size()) << c.name;
        date[4] = date[7] = '-';
        date[10] = 'T';
        // The next line compares a std::string with a char pointer, which must not be null.
        ASSERT_NE(nullptr, p.info.date);
        EXPECT_EQ(date, p.info.date) << c.name;
    }
}

TEST(PngInfo, TextChunksAndTheFirstTimeChunk) {
    png_info p;
    ASSERT_TRUE(p.parse("title.png"));
    EXPECT_STREQ("2009-02-03T04:05:06", p.info.date);
    EXPECT_STREQ("Holiday", pu_param_get_value_by_name(&p.info.text, "Title"));
    // tEXt is Latin-1: é arrives as UTF-8.
    EXPECT_STREQ("Caf\xc3\xa9", pu_param_get_value_by_name(&p.info.text, "Comment"));
    // A keyword without text and a chunk without keyword are not stored.
    EXPECT_EQ(2u, pu_param_length(&p.info.text));
}

TEST(PngInfo, KeywordCountAndChunkSizeAreBounded) {
    png_info p;
    ASSERT_TRUE(p.parse("keywords.png"));
    // The parse succeeds although the file offers more than is kept. A repeated keyword overwrites
    // its first value (k000), k255 is still stored, and k256 and Big are left out without an
    // error.
    EXPECT_EQ(PMEDIA_PNG_MAX_KEYWORDS, pu_param_length(&p.info.text));
    EXPECT_STREQ("replaced", pu_param_get_value_by_name(&p.info.text, "k000"));
    EXPECT_STREQ("v255", pu_param_get_value_by_name(&p.info.text, "k255"));
    EXPECT_EQ(nullptr, pu_param_get_value_by_name(&p.info.text, "k256"));
    EXPECT_EQ(nullptr, pu_param_get_value_by_name(&p.info.text, "Big"));
}

TEST(PngInfo, BadFilesFail) {
    // cut.png fails here because the info parser needs the whole chunk walk, while a decoder can
    // still report its size, as TruncatedAndOversizedPicturesFail shows.
    for (const char *name : {"badcolour.png", "shortihdr.png", "noend.png", "b24.bmp", "cut.png"}) {
        png_info p;
        EXPECT_FALSE(p.parse(name)) << name;
    }
}

TEST(PngInfo, MemoryFormReadsTheSameAsTheFile) {
    const std::string data = pu_testing::read_file(picture_fixture("title.png"));
    png_info p;
    ASSERT_TRUE(pmedia_png_info_parse_memory(&p.info, data.data(), data.size()));
    EXPECT_EQ(1u, p.info.width);
    EXPECT_STREQ("2009-02-03T04:05:06", p.info.date);
    // pmedia_png_info_free ends both kinds of object: this one from create and the one embedded in
    // png_info.
    pmedia_png_info *heap = pmedia_png_info_create();
    EXPECT_TRUE(pmedia_png_info_parse_memory(heap, data.data(), data.size()));
    // The last 12 bytes of a PNG are its IEND chunk: 4 of length, 4 of type, no data and 4 of CRC.
    // Without them the parse must fail, even into an object already filled by a good parse.
    EXPECT_FALSE(pmedia_png_info_parse_memory(heap, data.data(), data.size() - 12));
    pmedia_png_info_free(heap);
}

// Takes a source through factory and parser to metadata. The caller keeps ownership of the source
// and must free the result, which is null on failure. The parser and factory are gone on return,
// so the metadata has to stand without them.
pmedia_metadata *parse_with(pmedia_source *s) {
    pmedia_parser_factory *f = pmedia_png_parser_factory_create();
    pmedia_parser *parser = f->create_parser(f);
    pmedia_metadata *m = nullptr;
    const void *value = nullptr;
    EXPECT_FALSE(parser->set_parameter(parser, "x", "y"));
    EXPECT_FALSE(parser->get_parameter(parser, "x", &value));
    // If set_source fails, parse is not run. Resetting m covers a parse that fails after touching
    // its output.
    if (!parser->set_source(parser, s) || !parser->parse(parser, &m)) m = nullptr;
    parser->free(parser);
    f->free(f);
    return m;
}

TEST(PngParser, TitleFromTheTextChunkElseTheFileName) {
    const struct {
        const char *name;
        const char *title;
    } cases[] = {{"title.png", "Holiday"}, {"beach.png", "beach"}};
    for (const auto &c : cases) {
        pmedia_source *s = pmedia_file_source_create();
        pmedia_file_source_set_path(s, picture_fixture(c.name).c_str());
        pmedia_metadata *m = parse_with(s);
        // The source goes before the metadata is read, so title, type and info must not depend on
        // the caller's source.
        s->free(s);
        ASSERT_NE(nullptr, m) << c.name;
        EXPECT_STREQ(pmedia_png_metadata_get_type_id(), m->type_id);
        EXPECT_STREQ(c.title, m->title);
        EXPECT_STREQ("image/png", m->mime_type);
        EXPECT_STREQ("object.item.imageItem.photo", m->upnp_class);
        pmedia_png_info *info = nullptr;
        ASSERT_TRUE(pmedia_png_metadata_get_info(m, &info));
        // The first letter tells the cases apart: title.png is 1 pixel wide, beach.png 2.
        EXPECT_EQ(c.name[0] == 't' ? 1u : 2u, info->width);
        m->free(m);
    }
    // A memory source has no name: the title is empty.
    const std::string data = pu_testing::read_file(picture_fixture("beach.png"));
    pmedia_source *s = pmedia_memory_source_create();
    pmedia_memory_source_set_buffer(s, data.data(), data.size());
    pmedia_metadata *m = parse_with(s);
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("", m->title);
    m->free(m);
    s->free(s);
}

TEST(PngParser, FailedParseGivesNoMetadata) {
    pmedia_source *s = pmedia_file_source_create();
    pmedia_file_source_set_path(s, picture_fixture("badcolour.png").c_str());
    EXPECT_EQ(nullptr, parse_with(s));
    s->free(s);
}

TEST(PngFactories, AnswerForPng) {
    pmedia_parser_factory *f = pmedia_png_parser_factory_create();
    // Extensions match without regard to case but as a whole: "apng" ends in "png" and is still
    // refused.
    EXPECT_TRUE(f->is_extension_supported(f, "PNG"));
    EXPECT_FALSE(f->is_extension_supported(f, "apng"));
    EXPECT_TRUE(f->is_mime_type_supported(f, "image/png"));
    EXPECT_FALSE(f->is_mime_type_supported(f, "image/gif"));
    f->free(f);
    pmedia_image_decoder_factory *d = pmedia_png_image_decoder_factory_create();
    EXPECT_TRUE(d->is_extension_supported(d, "png"));
    EXPECT_TRUE(d->is_mime_type_supported(d, "image/png"));
    // Profile names also ignore case, as "png_sm_ico" shows, but PNG_MED below is not on the list.
    for (const char *p : {"PNG_TN", "png_sm_ico", "PNG_LRG_ICO", "PNG_LRG"})
        EXPECT_TRUE(d->is_profile_supported(d, p)) << p;
    EXPECT_FALSE(d->is_profile_supported(d, "PNG_MED"));
    pmedia_image_decoder *decoder = d->create_decoder(d);
    ASSERT_NE(nullptr, decoder);
    // A new decoder already has defaults before it gets a source: RGB24 and orientation 1, the
    // upright one.
    uint32_t format = 0;
    EXPECT_TRUE(decoder->get_pixel_format(decoder, &format));
    EXPECT_EQ(uint32_t(PMEDIA_PIXEL_FORMAT_RGB24), format);
    EXPECT_EQ(1u, decoder->get_orientation(decoder));
    // Bad settings are refused when they are set, not at decode time: an unknown format, a zero
    // width, and an orientation beyond the EXIF range of 1 to 8.
    EXPECT_FALSE(decoder->set_pixel_format(decoder, 3));
    EXPECT_FALSE(decoder->set_target_size(decoder, 0, 10));
    EXPECT_FALSE(decoder->set_orientation(decoder, 9));
    decoder->free(decoder);
    d->free(d);
}

// Owns one decoder and frees it at scope end, also after a failed ASSERT. It must not be copied,
// as both copies would free the same decoder.
struct decoder {
    pmedia_image_decoder *d = pmedia_png_image_decoder_create();
    ~decoder() { d->free(d); }
};

TEST(PngDecoder, PixelsAgreeWithImageMagick) {
    const struct {
        const char *name;
        // Both tolerances are the largest allowed difference of a single byte. Bringing 16 bits
        // down to 8 may round differently by one, and so may blending alpha over black; the other
        // cases must match exactly.
        int tolerance_rgba;  // ARGB against convert's RGBA
        int tolerance_rgb;   // RGB24 against convert's picture over black
    } cases[] = {{"rgb.png", 0, 0},    {"rgba.png", 0, 1},  {"rgb16.png", 1, 1},
                 {"rgba16.png", 1, 1}, {"pal.png", 0, 0},   {"grey.png", 0, 0},
                 {"grey1.png", 0, 0},  {"greya.png", 0, 1}, {"rgba_i.png", 0, 1}};
    for (const auto &c : cases) {
        const std::string path = picture_fixture(c.name);
        decoder argb;
        const auto a = decode_file(argb.d, path, PMEDIA_PIXEL_FORMAT_ARGB);
        ASSERT_TRUE(a.ok) << c.name;
        EXPECT_EQ(64u, a.width);
        EXPECT_EQ(48u, a.height);
        // The decoder puts alpha first and convert puts it last, so the bytes are reordered before
        // comparing.
        EXPECT_LE(max_difference(pmedia_test::argb_to_rgba(a.pixels), convert_raw(path, "rgba")),
                  c.tolerance_rgba)
            << c.name;
        decoder rgb;
        const auto r = decode_file(rgb.d, path);
        ASSERT_TRUE(r.ok) << c.name;
        // Flattening onto black makes ImageMagick blend the alpha in the way the RGB24 output
        // does.
        EXPECT_LE(max_difference(r.pixels, convert_raw(path, "rgb", "-background black -flatten")),
                  c.tolerance_rgb)
            << c.name;
    }
}

// Interlacing changes only the order in which pixels are stored, so the results must be equal byte
// for byte, without a tolerance.
TEST(PngDecoder, InterlacedTwinsDecodeAlike) {
    for (auto pair :
         {std::make_pair("rgba.png", "rgba_i.png"), std::make_pair("pal.png", "pal_i.png")}) {
        decoder a, b;
        const auto plain = decode_file(a.d, picture_fixture(pair.first), PMEDIA_PIXEL_FORMAT_ARGB);
        const auto inter = decode_file(b.d, picture_fixture(pair.second), PMEDIA_PIXEL_FORMAT_ARGB);
        ASSERT_TRUE(plain.ok && inter.ok);
        EXPECT_EQ(plain.pixels, inter.pixels) << pair.second;
    }
}

TEST(PngDecoder, AlphaIsComposedOverBlackInRgb24) {
    decoder d;
    const auto r = decode_file(d.d, picture_fixture("redalpha.png"));
    ASSERT_TRUE(r.ok);
    // Red 255 at alpha 128: 255 * 128 / 256 is 127.5, cut to 127, while an exact division by 255
    // would give 128. That is the step of one allowed for alpha pictures in
    // PixelsAgreeWithImageMagick.
    EXPECT_EQ((std::vector<uint8_t>{127, 0, 0}), r.pixels);
    decoder e;
    const auto a = decode_file(e.d, picture_fixture("redalpha.png"), PMEDIA_PIXEL_FORMAT_ARGB);
    // ARGB keeps the colour unmultiplied: alpha 128 comes first and red stays 255.
    EXPECT_EQ((std::vector<uint8_t>{128, 255, 0, 0}), a.pixels);
    decoder f;
    const auto opaque = decode_file(f.d, picture_fixture("beach.png"));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}), opaque.pixels);
}

TEST(PngDecoder, OrientationsAgreeWithRotation) {
    const std::string path = picture_fixture("rgb.png");
    for (auto c : {std::make_pair(3u, "-rotate 180"), std::make_pair(6u, "-rotate 90")}) {
        decoder d;
        const auto r = decode_file(d.d, path, PMEDIA_PIXEL_FORMAT_RGB24, c.first);
        ASSERT_TRUE(r.ok);
        // Orientation 6 is a quarter turn and swaps the sides, so the 64x48 picture becomes 48
        // wide; orientation 3 keeps 64.
        EXPECT_EQ(c.first == 6 ? 48u : 64u, r.width);
        EXPECT_EQ(convert_raw(path, "rgb", c.second), r.pixels) << c.first;
    }
}

TEST(PngDecoder, SizesAndRequiredMemory) {
    pmedia_source *s = pmedia_file_source_create();
    pmedia_file_source_set_path(s, picture_fixture("hundred.png").c_str());
    decoder d;
    d.d->set_source(d.d, s);
    uint64_t bytes = 0;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(d.d->get_required_memory(d.d, &bytes));
    // The picture takes 100 * 100 * 4 = 40000 bytes, four a pixel although the output is RGB24,
    // and a fixed 65536 is added.
    EXPECT_EQ(40000u + 65536u, bytes);
    ASSERT_TRUE(d.d->set_target_size(d.d, 50, 50));
    ASSERT_TRUE(d.d->get_required_memory(d.d, &bytes));
    // Scaling adds a buffer for the target: 40000 + 65536 + 50 * 50 * 4 = 115536.
    EXPECT_EQ(115536u, bytes);
    ASSERT_TRUE(d.d->get_buffer_size(d.d, &bytes));
    // The caller's buffer must still hold the unscaled picture, although get_size already reports
    // the 50x50 result.
    EXPECT_EQ(40000u, bytes);
    ASSERT_TRUE(d.d->get_size(d.d, &w, &h));
    EXPECT_EQ(50u, w);
    ASSERT_TRUE(d.d->set_target_size(d.d, 200, 10));
    ASSERT_TRUE(d.d->get_buffer_size(d.d, &bytes));
    // Each side counts with the larger of picture and target: width 200 from the target, height
    // 100 from the picture, 80000 bytes in all.
    EXPECT_EQ(200u * 100 * 4, bytes);
    // A rotated picture passes through a second picture-sized buffer.
    ASSERT_TRUE(d.d->set_target_size(d.d, 50, 50));
    ASSERT_TRUE(d.d->set_orientation(d.d, 6));
    ASSERT_TRUE(d.d->get_required_memory(d.d, &bytes));
    EXPECT_EQ(115536u + 40000u, bytes);
    // Buffer too small.
    std::vector<uint8_t> buffer(39999);
    // One byte short of the 40000 that get_buffer_size reported for this target size.
    EXPECT_FALSE(d.d->decode(d.d, buffer.data(), buffer.size(), &w, &h));
    s->free(s);
}

TEST(PngDecoder, ScalesToTheTarget) {
    decoder d;
    const auto r =
        decode_file(d.d, picture_fixture("hundred.png"), PMEDIA_PIXEL_FORMAT_RGB24, 6, 50, 20);
    ASSERT_TRUE(r.ok);
    // The 50x20 target is meant for the picture before rotation; orientation 6 then turns it into
    // 20x50.
    EXPECT_EQ(20u, r.width);
    EXPECT_EQ(50u, r.height);
    for (uint8_t v : r.pixels) ASSERT_NEAR(128, v, 1);
}

TEST(PngDecoder, TruncatedAndOversizedPicturesFail) {
    decoder d;
    EXPECT_FALSE(decode_file(d.d, picture_fixture("cut.png")).ok);
    decoder e;
    EXPECT_FALSE(decode_file(e.d, picture_fixture("huge.png")).ok);
    decoder f;
    EXPECT_FALSE(decode_file(f.d, picture_fixture("badcolour.png")).ok);
    // The header alone is there: its size can be asked.
    pmedia_source *s = pmedia_file_source_create();
    pmedia_file_source_set_path(s, picture_fixture("cut.png").c_str());
    decoder g;
    g.d->set_source(g.d, s);
    uint32_t w = 0, h = 0;
    EXPECT_TRUE(g.d->get_size(g.d, &w, &h));
    EXPECT_EQ(64u, w);
    s->free(s);
}

TEST(PngRegistry, BuiltInTablesHoldPng) {
    const pmedia_image_decoder_factory_creator *decoders = nullptr;
    // The table holds creator functions. They are compared by address and not called, so there is
    // nothing to free, and the position in the table does not matter.
    const uint32_t n = pmedia_builtin_image_decoder_factories(&decoders);
    bool found = false;
    for (uint32_t i = 0; i < n; ++i)
        found |= decoders[i] == pmedia_png_image_decoder_factory_create;
    EXPECT_TRUE(found);
    const pmedia_parser_factory_creator *parsers = nullptr;
    const uint32_t m = pmedia_builtin_parser_factories(&parsers);
    found = false;
    for (uint32_t i = 0; i < m; ++i) found |= parsers[i] == pmedia_png_parser_factory_create;
    EXPECT_TRUE(found);
}

}  // namespace
