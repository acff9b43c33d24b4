// Tests of the BMP headers against exiftool, the parser, and the decoder against ImageMagick's
// pixels and hand-built files: the five header kinds, palettes, masks, every row reader,
// run-length escapes and their abuse, a gap before the pixels, orientations, sizes and the
// headers that must fail.
#include <gtest/gtest.h>

#include "media/pmedia_bmp.h"
#include "media/tests/pmedia_image_test_support.h"

namespace {

using pmedia_test::convert_raw;
using pmedia_test::decode_file;
using pmedia_test::max_difference;
using pmedia_test::picture_fixture;

// Owns one decoder and frees it at the end of the scope, also when an ASSERT leaves the test
// early. Do not copy it: both copies would free the same pointer.
struct decoder {
    pmedia_image_decoder *d = pmedia_bmp_decoder_create();
    ~decoder() { d->free(d); }
};

// Initialises the info before parsing, so one struct can serve a whole loop of files without
// values left from the last.
bool parse(const char *name, pmedia_bmp_info *info) {
    pmedia_bmp_info_init(info);
    return pmedia_bmp_info_parse_file(info, picture_fixture(name).c_str());
}

TEST(BmpInfo, HeadersAgreeWithExiftool) {
    const struct {
        const char *name;
        uint32_t kind;
    } cases[] = {{"b24.bmp", 3},    {"os2.bmp", 1},    {"v5.bmp", 5},      {"pal8.bmp", 3},
                 {"rle8.bmp", 3},   {"pal4.bmp", 3},   {"mono.bmp", 3},    {"rgb565.bmp", 5},
                 {"rgb555.bmp", 5}, {"wide24.bmp", 3}, {"os2core.bmp", 1}, {"v4.bmp", 4}};
    for (const auto &c : cases) {
        const std::string path = picture_fixture(c.name);
        pmedia_bmp_info info;
        ASSERT_TRUE(parse(c.name, &info)) << c.name;
        EXPECT_EQ(c.kind, info.header_kind) << c.name;
        // exiftool answers in text, so the parsed numbers are turned into strings before the
        // comparison.
        auto value = [&](const char *key) { return pmedia_test::exiftool_value(path, key); };
        EXPECT_EQ(value("ImageWidth"), std::to_string(info.width)) << c.name;
        EXPECT_EQ(value("ImageHeight"), std::to_string(info.height)) << c.name;
        EXPECT_EQ(value("BitDepth"), std::to_string(info.bit_count)) << c.name;
        EXPECT_EQ(value("Planes"), std::to_string(info.planes)) << c.name;
        // The 12-byte core header of kind 1 ends after the bit depth, so it has no compression,
        // colour count or image size to compare.
        if (c.kind >= 3) {
            EXPECT_EQ(value("Compression"), std::to_string(info.compression)) << c.name;
            EXPECT_EQ(value("NumColors"), std::to_string(info.colors_used)) << c.name;
            EXPECT_EQ(value("ImageLength"), std::to_string(info.image_size)) << c.name;
        }
        // From version 4 on the colour masks are fields of the header itself; red and blue are
        // compared here.
        if (c.kind >= 4) {
            EXPECT_EQ(value("RedMask"), std::to_string(info.red_mask)) << c.name;
            EXPECT_EQ(value("BlueMask"), std::to_string(info.blue_mask)) << c.name;
        }
        EXPECT_FALSE(info.top_down);
    }
}

TEST(BmpInfo, SpecialHeaders) {
    pmedia_bmp_info info;
    ASSERT_TRUE(parse("topdown.bmp", &info));
    // A BMP marks rows stored from the top by a negative height. The parser gives the height
    // without its sign and keeps the direction in top_down.
    EXPECT_EQ(2u, info.height);
    EXPECT_TRUE(info.top_down);
    ASSERT_TRUE(parse("os2v2.bmp", &info));
    EXPECT_EQ(uint32_t(PMEDIA_BMP_HEADER_OS2_V2), info.header_kind);
    EXPECT_EQ(4u, info.width);
    EXPECT_EQ(24u, info.bit_count);
    // Here the parser itself has to refuse the file, whereas zero.bmp below passes it and is
    // turned down by the decoder in BadFilesFail.
    for (const char *name : {"heightmin.bmp", "widthneg.bmp", "rgb.png"})
        EXPECT_FALSE(parse(name, &info)) << name;
    ASSERT_TRUE(parse("zero.bmp", &info));
    EXPECT_EQ(0u, info.width);
    const std::string data = pu_testing::read_file(picture_fixture("b24.bmp"));
    pmedia_bmp_info *heap = pmedia_bmp_info_create();
    // 54 bytes are the 14 of the file header and the 40 of the info header, enough without a
    // palette or pixels. With 40 bytes the info header is cut short, so the second call fails.
    ASSERT_TRUE(pmedia_bmp_info_parse_memory(heap, data.data(), 54));
    EXPECT_EQ(64u, heap->width);
    EXPECT_FALSE(pmedia_bmp_info_parse_memory(heap, data.data(), 40));
    pmedia_bmp_info_free(heap);
}

TEST(BmpParser, PhotoWithoutTitle) {
    pmedia_parser_factory *f = pmedia_bmp_parser_factory_create();
    EXPECT_TRUE(f->is_extension_supported(f, "BMP"));
    EXPECT_TRUE(f->is_mime_type_supported(f, "image/bmp"));
    pmedia_parser *p = f->create_parser(f);
    pmedia_source *s = pmedia_file_source_create();
    pmedia_file_source_set_path(s, picture_fixture("pal8.bmp").c_str());
    ASSERT_TRUE(p->set_source(p, s));
    // The test gives up its source before parse() runs, so the parser has to keep what it needs
    // from set_source on.
    s->free(s);
    pmedia_metadata *m = nullptr;
    ASSERT_TRUE(p->parse(p, &m));
    EXPECT_STREQ(pmedia_bmp_metadata_get_type_id(), m->type_id);
    EXPECT_STREQ("image/bmp", m->mime_type);
    EXPECT_STREQ("object.item.imageItem.photo", m->upnp_class);
    // The title stays null instead of being made up from the file name.
    EXPECT_EQ(nullptr, m->title);
    pmedia_bmp_info *info = nullptr;
    // The info is read while the metadata lives and is not freed here: it goes with the metadata.
    ASSERT_TRUE(pmedia_bmp_metadata_get_info(m, &info));
    EXPECT_EQ(8u, info->bit_count);
    m->free(m);
    p->free(p);
    f->free(f);
    pmedia_metadata *made = pmedia_bmp_metadata_create();
    // The created info is handed over: the test frees the metadata alone, and that has to release
    // the info too.
    pmedia_bmp_metadata_set_info(made, pmedia_bmp_info_create());
    made->free(made);
}

// Compares the RGB output of each file with ImageMagick's, then decodes it again as ARGB to check
// the alpha. The tolerance is the largest difference allowed in a single byte.
TEST(BmpDecoder, PixelsAgreeWithImageMagick) {
    const struct {
        const char *name;
        int tolerance;
    } cases[] = {{"b24.bmp", 0},
                 {"os2.bmp", 0},
                 {"v5.bmp", 0},
                 {"pal8.bmp", 0},
                 {"rle8.bmp", 0},
                 {"pal4.bmp", 0},
                 {"mono.bmp", 0},
                 {"wide24.bmp", 0},
                 {"topdown.bmp", 0},
                 {"os2core.bmp", 0},
                 {"os2v2.bmp", 0},
                 // The 5- and 6-bit channels fill only their top bits.
                 {"rgb565.bmp", 7},
                 {"rgb555.bmp", 7}};
    for (const auto &c : cases) {
        const std::string path = picture_fixture(c.name);
        decoder d;
        const auto r = decode_file(d.d, path);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_LE(max_difference(r.pixels, convert_raw(path, "rgb")), c.tolerance) << c.name;
        // A second decoder, so the ARGB pass starts without state from the RGB one.
        decoder e;
        const auto a = decode_file(e.d, path, PMEDIA_PIXEL_FORMAT_ARGB);
        ASSERT_TRUE(a.ok) << c.name;
        // Alpha is the first of the four bytes in ARGB, and it has to be opaque for these files.
        for (size_t i = 0; i < a.pixels.size(); i += 4) ASSERT_EQ(255, a.pixels[i]) << c.name;
    }
}

// Decodes into a buffer filled with 0xAB, so that pixels no code reaches stay visible.
std::vector<uint8_t> decode_marked(const char *name, bool *ok) {
    pmedia_source *s = pmedia_file_source_create();
    pmedia_file_source_set_path(s, picture_fixture(name).c_str());
    decoder d;
    d.d->set_source(d.d, s);
    uint64_t size = 0;
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> buffer;
    *ok = d.d->get_buffer_size(d.d, &size);
    // The buffer takes its size from the decoder, so a failed size query skips decoding and gives
    // back an empty vector with *ok false.
    if (*ok) {
        buffer.assign(size, 0xAB);
        *ok = d.d->decode(d.d, buffer.data(), size, &w, &h);
    }
    s->free(s);
    return buffer;
}

// Entry i of the hand-built palettes as red, green, blue.
std::vector<uint8_t> entry(uint32_t i) {
    // The products wrap at 256: entry 3 is 60, 240, 120, while entry 5 is 100, 144, 200, as 5 * 80
    // = 400 leaves 144. Entry 0 is black.
    return {uint8_t(i * 20 % 256), uint8_t(i * 80 % 256), uint8_t(i * 40 % 256)};
}

// Builds the expected bytes of one row from palette indexes. A negative index stands for a pixel
// the decoder must leave alone and gives the 0xAB fill of decode_marked.
std::vector<uint8_t> row_of(std::initializer_list<int> indexes) {
    std::vector<uint8_t> out;
    for (int i : indexes) {
        const auto e = i < 0 ? std::vector<uint8_t>{0xAB, 0xAB, 0xAB} : entry(uint32_t(i));
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// Joins rows from the top of the picture down with no padding between them, the layout of the
// decoded RGB buffer. The BMP itself stores its bottom row first, so the last list here is what
// the codes write first.
std::vector<uint8_t> rows_of(std::initializer_list<std::initializer_list<int>> rows) {
    std::vector<uint8_t> out;
    for (auto r : rows) {
        const auto v = row_of(r);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

// Checks run-length codes against whole pictures. The palettes are the ones entry() computes, so
// an expected row can be written as indexes.
TEST(BmpDecoder, RunLengthEscapes) {
    bool ok = false;
    // The delta skips the rest of the bottom row and the row above it (entry 0), then three
    // pixels of the next row.
    EXPECT_EQ(
        rows_of({{3, 3, 3, 3, 3, 3}, {0, 0, 0, 2, 2, 2}, {0, 0, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}}),
        decode_marked("rle8delta.bmp", &ok));
    EXPECT_TRUE(ok);
    // In 4-bit run-length data a run alternates the two halves of its byte: 0x56 with a count of 5
    // gives 5 6 5 6 5. The odd width also ends a row in the middle of a byte.
    EXPECT_EQ(rows_of({{5, 6, 5, 6, 5}, {1, 2, 1, 3, 4}}), decode_marked("rle4.bmp", &ok));
    EXPECT_TRUE(ok);
    // Runs longer than the row are clipped, the delta far past the picture is dropped, and the
    // row after the end of bitmap stays unwritten.
    EXPECT_EQ(rows_of({{-1, -1, -1, -1}, {2, 2, 2, 2}, {1, 1, 1, 1}}),
              decode_marked("rle8abuse.bmp", &ok));
    // Codes that run out of bounds are no error: decoding still succeeds, and the untouched top
    // row keeps its 0xAB bytes.
    EXPECT_TRUE(ok);
}

TEST(BmpDecoder, PaletteMasksAndLayout) {
    // Entry 1 is 20, 80, 40; the last two pixels come out black like the first.
    decoder a;
    // Indexes outside a palette of 2 take entry 0.
    EXPECT_EQ(row_of({0, 1, 0, 0}), decode_file(a.d, picture_fixture("index.bmp")).pixels);
    // Taken as bottom-up rows of two pixels in blue, green, red order, the expected numbers run
    // 10, 20, 30 up to 120 in the file. A wrong offset, row order or channel order therefore
    // changes the result.
    decoder b;
    // The pixels start at the file header's offset, past a gap.
    EXPECT_EQ((std::vector<uint8_t>{90, 80, 70, 120, 110, 100, 30, 20, 10, 60, 50, 40}),
              decode_file(b.d, picture_fixture("gap.bmp")).pixels);
    decoder c;
    // A BITMAPV4HEADER with bit fields: the pixels follow the header.
    EXPECT_EQ((std::vector<uint8_t>{9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}),
              decode_file(c.d, picture_fixture("v4.bmp")).pixels);
    // The first pixel is full red, 31 * 8 = 248. The second is full green and blue, 63 * 4 = 252
    // and 31 * 8 = 248, so a mask read from the wrong place shows.
    decoder e;
    // Masks after a BITMAPINFOHEADER: RGB565.
    EXPECT_EQ((std::vector<uint8_t>{248, 0, 0, 0, 252, 248}),
              decode_file(e.d, picture_fixture("rgb565info.bmp")).pixels);
}

TEST(BmpDecoder, BadFilesFail) {
    for (const char *name : {"colors20.bmp", "bigpal.bmp", "pal257.bmp", "palend.bmp", "zero.bmp",
                             "heightmin.bmp", "widthneg.bmp", "cutrow.bmp"}) {
        // A new decoder for each file, so one failure cannot cause the next.
        decoder d;
        EXPECT_FALSE(decode_file(d.d, picture_fixture(name)).ok) << name;
    }
    // A palette of 256 entries is the most a file may carry, also beside true-colour pixels.
    decoder d;
    EXPECT_TRUE(decode_file(d.d, picture_fixture("pal256.bmp")).ok);
}

// Orientation 3 is a half turn and 6 a quarter turn clockwise. The three files cover rows stored
// from the bottom, rows stored from the top and run-length data, whose writing order must not
// disturb the turn.
TEST(BmpDecoder, OrientationsAgreeWithRotation) {
    for (const char *name : {"b24.bmp", "topdown.bmp", "rle8.bmp"}) {
        const std::string path = picture_fixture(name);
        for (auto c : {std::make_pair(3u, "-rotate 180"), std::make_pair(6u, "-rotate 90")}) {
            decoder d;
            const auto r = decode_file(d.d, path, PMEDIA_PIXEL_FORMAT_RGB24, c.first);
            ASSERT_TRUE(r.ok);
            // The match is exact. After the quarter turn width and height swap, so the rows have
            // to be laid out for the new width too.
            EXPECT_EQ(convert_raw(path, "rgb", c.second), r.pixels) << name << " " << c.first;
        }
    }
}

TEST(BmpDecoder, SizesAndScaling) {
    pmedia_source *s = pmedia_file_source_create();
    pmedia_file_source_set_path(s, picture_fixture("b24.bmp").c_str());
    decoder d;
    d.d->set_source(d.d, s);
    uint64_t bytes = 0;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(d.d->get_required_memory(d.d, &bytes));
    EXPECT_EQ(64u * 48 * 3, bytes);
    ASSERT_TRUE(d.d->get_size(d.d, &w, &h));
    EXPECT_EQ(64u, w);
    EXPECT_EQ(48u, h);
    ASSERT_TRUE(d.d->set_target_size(d.d, 32, 24));
    ASSERT_TRUE(d.d->get_required_memory(d.d, &bytes));
    // Scaling needs the full picture and the small one together: 9216 + 2304 = 11520 bytes.
    EXPECT_EQ(64u * 48 * 3 + 32 * 24 * 3, bytes);
    // One byte less than the full picture must be refused, even though the 32 x 24 result would
    // fit easily.
    std::vector<uint8_t> buffer(64 * 48 * 3 - 1);
    EXPECT_FALSE(d.d->decode(d.d, buffer.data(), buffer.size(), &w, &h));
    // The caller's buffer needs the 9216 bytes of the full picture, not the 11520 reported above.
    // The same decoder works again after the refusal, and w and h now give the scaled size.
    buffer.resize(64 * 48 * 3);
    ASSERT_TRUE(d.d->decode(d.d, buffer.data(), buffer.size(), &w, &h));
    EXPECT_EQ(32u, w);
    EXPECT_EQ(24u, h);
    s->free(s);
    pmedia_image_decoder_factory *f = pmedia_bmp_image_decoder_factory_create();
    // Mixed case on purpose: the extension has to match without regard to case.
    EXPECT_TRUE(f->is_extension_supported(f, "Bmp"));
    EXPECT_TRUE(f->is_mime_type_supported(f, "image/bmp"));
    EXPECT_FALSE(f->is_profile_supported(f, "JPEG_TN"));
    f->free(f);
}

}  // namespace
