// Tests of the TIFF information against exiftool and tiffset's tags, the client stream's
// refusal of offsets past a cut file, the parser, and the decoder against ImageMagick's pixels
// (each compression, tiles, palette, grey, CMYK), orientations and sizes.
#include <gtest/gtest.h>

#include "media/pmedia_tiff.h"
#include "media/tests/pmedia_image_test_support.h"
#include "testing/pu_test_support.h"

namespace {

using pmedia_test::convert_raw;
using pmedia_test::decode_file;
using pmedia_test::max_difference;
using pmedia_test::picture_fixture;

// Holds a fresh decoder and frees it at the end of the scope, also when an ASSERT leaves the test
// early.
struct decoder {
    pmedia_image_decoder *d = pmedia_tiff_decoder_create();
    ~decoder() { d->free(d); }
};

// The constructor initialises the information before any parse, so the destructor can free it
// whether parse succeeded, failed or was not called. It is not meant to be copied, as the strings
// inside would be freed twice.
struct tiff_info {
    pmedia_tiff_info info;
    tiff_info() { pmedia_tiff_info_init(&info); }
    ~tiff_info() { pmedia_tiff_info_free(&info); }
    bool parse(const std::string &name) {
        return pmedia_tiff_info_parse_file(&info, picture_fixture(name).c_str());
    }
};

TEST(TiffInfo, FirstDirectoryAgreesWithExiftool) {
    for (const char *name : {"none.tif", "lzw.tif", "zip.tif", "packbits.tif", "jpeg.tif",
                             "tiled.tif", "pal.tif", "grey.tif", "cmyk.tif", "tags.tif"}) {
        const std::string path = picture_fixture(name);
        tiff_info t;
        ASSERT_TRUE(t.parse(name)) << name;
        // Asks exiftool for one tag of the same file, which keeps the expected values out of the
        // test.
        auto value = [&](const char *key) { return pmedia_test::exiftool_value(path, key); };
        EXPECT_EQ(value("ImageWidth"), std::to_string(t.info.width)) << name;
        EXPECT_EQ(value("ImageHeight"), std::to_string(t.info.height)) << name;
        // std::stoul throws on empty text, so a file added to the list has to carry both
        // SamplesPerPixel and BitsPerSample.
        const uint32_t samples = std::stoul(value("SamplesPerPixel"));
        const uint32_t bits = std::stoul(value("BitsPerSample"));  // the first of them
        // The depth counts the bits of a whole pixel: three samples of 8 bits give 24.
        EXPECT_EQ(samples * bits, t.info.depth) << name;
        // An absent tag is empty text from exiftool but a null pointer in the information, so null
        // is mapped to "" before comparing.
        EXPECT_EQ(value("Copyright"), t.info.copyright ? t.info.copyright : "") << name;
        EXPECT_EQ(value("ImageDescription"),
                  t.info.image_description ? t.info.image_description : "")
            << name;
    }
}

TEST(TiffInfo, TagsSetByTiffset) {
    tiff_info t;
    ASSERT_TRUE(t.parse("tags.tif"));
    EXPECT_STREQ("Test Artist", t.info.artist);
    EXPECT_STREQ("2020:01:02 03:04:05", t.info.date_time);
    // A tag that is not in the file leaves its pointer null; it is not an empty string.
    EXPECT_EQ(nullptr, t.info.copyright);
    EXPECT_EQ(nullptr, t.info.image_description);
    tiff_info plain;
    ASSERT_TRUE(plain.parse("none.tif"));
    EXPECT_EQ(nullptr, plain.info.artist);
}

TEST(TiffInfo, MissingBitsCutFilesAndOtherFormats) {
    tiff_info nobits;
    ASSERT_TRUE(nobits.parse("nobits.tif"));
    EXPECT_EQ(2u, nobits.info.width);
    // A file without the bits entry is still accepted. The depth stays 0, so a caller has to be
    // ready for 0 and must not divide by it.
    EXPECT_EQ(0u, nobits.info.depth);
    for (const char *name : {"cut.tif", "rgb.png", "b24.bmp"}) {
        tiff_info t;
        EXPECT_FALSE(t.parse(name)) << name;
    }
    const std::string data = pu_testing::read_file(picture_fixture("tags.tif"));
    // The second way to get an information object: created on the heap instead of initialised in
    // place. The same free function ends both kinds, as the calls below show.
    pmedia_tiff_info *heap = pmedia_tiff_info_create();
    ASSERT_TRUE(pmedia_tiff_info_parse_memory(heap, data.data(), data.size()));
    EXPECT_STREQ("Test Artist", heap->artist);
    pmedia_tiff_info_free(heap);
    // The directory lies past the end of the cut copy.
    pmedia_tiff_info t;
    pmedia_tiff_info_init(&t);
    // The memory behind the pointer is still complete; just the length says 9220. The parser has
    // to go by the length and must not follow the directory's offset beyond it.
    EXPECT_FALSE(pmedia_tiff_info_parse_memory(&t, data.data(), 9220));
    pmedia_tiff_info_free(&t);
}

TEST(TiffParser, PhotoWithoutTitle) {
    pmedia_parser_factory *f = pmedia_tiff_parser_factory_create();
    // Extensions are given without a dot, and upper case is accepted as well.
    EXPECT_TRUE(f->is_extension_supported(f, "TIF"));
    EXPECT_TRUE(f->is_extension_supported(f, "tiff"));
    EXPECT_TRUE(f->is_mime_type_supported(f, "image/tiff"));
    pmedia_parser *p = f->create_parser(f);
    pmedia_source *s = pmedia_file_source_create();
    pmedia_file_source_set_path(s, picture_fixture("tags.tif").c_str());
    ASSERT_TRUE(p->set_source(p, s));
    // The source is freed before parse runs, so the parser must not depend on the caller's object
    // after set_source returns.
    s->free(s);
    pmedia_metadata *m = nullptr;
    ASSERT_TRUE(p->parse(p, &m));
    EXPECT_STREQ(pmedia_tiff_metadata_get_type_id(), m->type_id);
    EXPECT_STREQ("image/tiff", m->mime_type);
    EXPECT_STREQ("object.item.imageItem.photo", m->upnp_class);
    // The title stays null although the file has tags; the artist is reached through the TIFF
    // information instead.
    EXPECT_EQ(nullptr, m->title);
    pmedia_tiff_info *info = nullptr;
    // The information is reached through the metadata and not freed here. It is last used before
    // m->free.
    ASSERT_TRUE(pmedia_tiff_metadata_get_info(m, &info));
    EXPECT_STREQ("Test Artist", info->artist);
    m->free(m);
    p->free(p);
    f->free(f);
    pmedia_metadata *made = pmedia_tiff_metadata_create();
    // The new information passes to the metadata: the test frees just the metadata afterwards, and
    // a second free of the information would be wrong.
    pmedia_tiff_metadata_set_info(made, pmedia_tiff_info_create());
    made->free(made);
}

TEST(TiffDecoder, PixelsAgreeWithImageMagick) {
    // The tolerance is the largest difference accepted from ImageMagick; 0 asks for identical
    // pixels.
    const struct {
        const char *name;
        int tolerance;
    } cases[] = {{"none.tif", 0},
                 {"lzw.tif", 0},
                 {"zip.tif", 0},
                 {"packbits.tif", 0},
                 {"tiled.tif", 0},
                 // 16-bit colour map entries: libtiff drops the low byte, ImageMagick rounds.
                 {"pal.tif", 1},
                 {"grey.tif", 0},
                 // Both read the same JPEG data; their colour conversions may round apart.
                 {"jpeg.tif", 2},
                 // libtiff's CMYK to RGB rule against ImageMagick's.
                 {"cmyk.tif", 2}};
    for (const auto &c : cases) {
        const std::string path = picture_fixture(c.name);
        decoder d;
        const auto r = decode_file(d.d, path);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_LE(max_difference(r.pixels, convert_raw(path, "rgb")), c.tolerance) << c.name;
        // A second decoder reads the same file in the other pixel format, so nothing set for the
        // first run can affect it.
        decoder e;
        const auto a = decode_file(e.d, path, PMEDIA_PIXEL_FORMAT_ARGB);
        ASSERT_TRUE(a.ok) << c.name;
        // Alpha is the first byte of each four, so the loop looks at offsets 0, 4, 8 and so on.
        // Each must be 255, fully opaque.
        for (size_t i = 0; i < a.pixels.size(); i += 4) ASSERT_EQ(255, a.pixels[i]) << c.name;
    }
}

TEST(TiffDecoder, OrientationsAgreeWithRotation) {
    for (const char *name : {"lzw.tif", "tiled.tif"}) {
        const std::string path = picture_fixture(name);
        // The numbers are orientation values as EXIF defines them: 3 is a half turn, 6 a quarter
        // turn clockwise. Orientation 6 swaps width and height, so a decoder that kept the old row
        // length would put the pixels in the wrong places.
        for (auto c : {std::make_pair(3u, "-rotate 180"), std::make_pair(6u, "-rotate 90")}) {
            decoder d;
            const auto r = decode_file(d.d, path, PMEDIA_PIXEL_FORMAT_RGB24, c.first);
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(convert_raw(path, "rgb", c.second), r.pixels) << name << " " << c.first;
        }
    }
}

TEST(TiffDecoder, SizesAndRequiredMemory) {
    pmedia_source *s = pmedia_file_source_create();
    pmedia_file_source_set_path(s, picture_fixture("hundred.tif").c_str());
    decoder d;
    d.d->set_source(d.d, s);
    uint64_t bytes = 0;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(d.d->get_required_memory(d.d, &bytes));
    // This is the 40000 bytes of the output buffer, which get_buffer_size confirms next, plus
    // 65536.
    EXPECT_EQ(105536u, bytes);
    ASSERT_TRUE(d.d->get_buffer_size(d.d, &bytes));
    EXPECT_EQ(40000u, bytes);
    ASSERT_TRUE(d.d->set_target_size(d.d, 10, 20));
    ASSERT_TRUE(d.d->get_required_memory(d.d, &bytes));
    // With a target size the scaled picture is added: 10 * 20 pixels of 4 bytes are 800. The
    // full-size 40000 stays in the sum.
    EXPECT_EQ(40000u + 800u + 65536u, bytes);
    ASSERT_TRUE(d.d->get_size(d.d, &w, &h));
    EXPECT_EQ(10u, w);
    EXPECT_EQ(20u, h);
    // One byte too small. The buffer must hold the full-size picture even though the result is 10
    // by 20, so decode has to refuse it; with 40000 the same call succeeds.
    std::vector<uint8_t> buffer(39999);
    EXPECT_FALSE(d.d->decode(d.d, buffer.data(), buffer.size(), &w, &h));
    buffer.resize(40000);
    ASSERT_TRUE(d.d->decode(d.d, buffer.data(), buffer.size(), &w, &h));
    EXPECT_EQ(10u, w);
    // The first pixel in the order red, green, blue.
    EXPECT_EQ((std::vector<uint8_t>{0x33, 0x66, 0x99}),
              std::vector<uint8_t>(buffer.begin(), buffer.begin() + 3));
    // The test still owns the source after set_source and frees it here, while the decoder d lives
    // on to the end of the scope. The decoder's free must therefore not need it.
    s->free(s);
    decoder cut;
    EXPECT_FALSE(decode_file(cut.d, picture_fixture("cut.tif")).ok);
    pmedia_image_decoder_factory *f = pmedia_tiff_image_decoder_factory_create();
    EXPECT_TRUE(f->is_extension_supported(f, "tif"));
    EXPECT_TRUE(f->is_mime_type_supported(f, "image/tiff"));
    EXPECT_FALSE(f->is_profile_supported(f, "JPEG_TN"));
    f->free(f);
}

// A strip that starts at the end of the file, once with its byte count missing (libtiff
// estimates one) and once with a count past the end: libtiff would clear more than the strip
// buffer it allocated, so the decoder refuses both before reading pixels.
TEST(TiffDecoder, StripsOutsideTheFileAreRefused) {
    // The length is passed explicitly because the bytes contain zeros; without it the string would
    // end at the first one. Anyone who edits the bytes has to keep the count in step.
    const std::string estimated(
        "\x49\x49\x2a\x00\x0c\x00\x00\x00\x00\x55\xaa\xff\x07\x00\x00\x01\x03\x00\x01\x00"
        "\x00\x00\x02\x00\x00\x00\x01\x01\x03\x00\x01\x00\x00\x00\x02\x00\x00\x00\x06\x01"
        "\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x11\x01\x04\x00\x01\x00\x00\x00\x66\x00"
        "\x00\x00\x15\x01\x03\x00\x01\x00\x00\x00\x01\x00\x00\x00\x16\x01\x03\x00\x01\x00"
        "\x00\x00\x02\x00\x00\x00\x17\x2a\x04\x00\x01\x00\x00\x00\x04\x00\x00\x00\x00\x00"
        "\x00\x00",
        102);
    std::string counted = estimated;
    counted[86] = '\x17';  // the unknown tag 0x2A17 becomes StripByteCounts (0x0117), 4 bytes
    // This file stores numbers low byte first, so the bytes 0x17 0x01 read as 0x0117.
    counted[87] = '\x01';
    pu_testing::scratch_dir dir;
    // Both entries need the same pointer type for the braced list to compile. estimated is const
    // and counted is not, hence the cast.
    for (const std::string *bytes : {&estimated, static_cast<const std::string *>(&counted)}) {
        const std::string path = dir.file("outside.tif");
        ASSERT_TRUE(pu_testing::write_file(path, *bytes));
        decoder d;
        EXPECT_FALSE(decode_file(d.d, path).ok);
    }
}

}  // namespace
