// Tests of the GIF screen information against identify and exiftool, the parser, and the
// decoder against ImageMagick's pixels and hand-built files (animation, overlay, transparency,
// no colour map, images outside the screen, interlacing, orientations, sizes).
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "media/pmedia_gif.h"
#include "media/tests/pmedia_image_test_support.h"

namespace {

using pmedia_test::convert_raw;
using pmedia_test::decode_file;
using pmedia_test::picture_fixture;

// Each decode in these tests gets a fresh decoder, so no pixel format, orientation or size carries
// over from an earlier one. The destructor frees it even when an ASSERT returns early.
struct decoder {
    pmedia_image_decoder *d = pmedia_gif_image_decoder_create();
    ~decoder() { d->free(d); }
};

TEST(GifInfo, ScreenAgreesWithExiftool) {
    for (const char *name : {"pic.gif", "anim.gif", "overlay.gif", "nomap.gif"}) {
        const std::string path = picture_fixture(name);
        pmedia_gif_info info;
        pmedia_gif_info_init(&info);
        ASSERT_TRUE(pmedia_gif_info_parse_file(&info, path.c_str())) << name;
        // exiftool answers with text, so the numbers are turned into strings; an empty answer then
        // shows up as a mismatch instead of an exception.
        EXPECT_EQ(pmedia_test::exiftool_value(path, "ImageWidth"), std::to_string(info.width));
        EXPECT_EQ(pmedia_test::exiftool_value(path, "ImageHeight"), std::to_string(info.height));
        EXPECT_EQ(pmedia_test::exiftool_value(path, "ColorResolutionDepth"),
                  std::to_string(info.color_resolution))
            << name;
        pmedia_gif_info_free(&info);
    }
    // Here the record comes from create instead of init on the stack, and the same free function
    // ends both kinds. The record is also reused after a failed parse, which must not spoil the
    // next one.
    pmedia_gif_info *info = pmedia_gif_info_create();
    const std::string png = pu_testing::read_file(picture_fixture("rgb.png"));
    EXPECT_FALSE(pmedia_gif_info_parse_memory(info, png.data(), png.size()));
    const std::string gif = pu_testing::read_file(picture_fixture("overlay.gif"));
    ASSERT_TRUE(pmedia_gif_info_parse_memory(info, gif.data(), gif.size()));
    EXPECT_EQ(8u, info->width);
    EXPECT_EQ(6u, info->height);
    pmedia_gif_info_free(info);
}

TEST(GifParser, PhotoWithoutTitle) {
    pmedia_parser_factory *f = pmedia_gif_parser_factory_create();
    EXPECT_TRUE(f->is_extension_supported(f, "GIF"));
    EXPECT_TRUE(f->is_mime_type_supported(f, "image/gif"));
    EXPECT_FALSE(f->is_mime_type_supported(f, "image/png"));
    for (auto c : {std::make_pair("pic.gif", true), std::make_pair("rgb.png", false)}) {
        pmedia_parser *p = f->create_parser(f);
        pmedia_source *s = pmedia_file_source_create();
        pmedia_file_source_set_path(s, picture_fixture(c.first).c_str());
        ASSERT_TRUE(p->set_source(p, s));
        // The caller's source is freed before parse runs, so the parser must not rely on the
        // caller keeping it alive.
        s->free(s);
        pmedia_metadata *m = nullptr;
        ASSERT_EQ(c.second, p->parse(p, &m)) << c.first;
        // Skips the checks for the PNG, where the parse returns false and m must still be null.
        if (m) {
            EXPECT_STREQ(pmedia_gif_metadata_get_type_id(), m->type_id);
            EXPECT_STREQ("image/gif", m->mime_type);
            EXPECT_STREQ("object.item.imageItem.photo", m->upnp_class);
            // The title stays null; the parser does not make one up from the file name.
            EXPECT_EQ(nullptr, m->title);
            pmedia_gif_info *info = nullptr;
            // The info belongs to the metadata: it is read before m->free and not freed by itself.
            ASSERT_TRUE(pmedia_gif_metadata_get_info(m, &info));
            EXPECT_EQ(64u, info->width);
            m->free(m);
        }
        p->free(p);
    }
    f->free(f);
    pmedia_image_decoder_factory *d = pmedia_gif_image_decoder_factory_create();
    EXPECT_TRUE(d->is_extension_supported(d, "gif"));
    EXPECT_TRUE(d->is_mime_type_supported(d, "image/gif"));
    EXPECT_FALSE(d->is_profile_supported(d, "PNG_TN"));
    d->free(d);
}

TEST(GifDecoder, PixelsAgreeWithImageMagick) {
    for (const char *name : {"pic.gif", "pic_i.gif"}) {
        decoder d;
        const auto r = decode_file(d.d, picture_fixture(name));
        ASSERT_TRUE(r.ok) << name;
        EXPECT_EQ(convert_raw(picture_fixture(name), "rgb"), r.pixels) << name;
        decoder e;
        const auto a = decode_file(e.d, picture_fixture(name), PMEDIA_PIXEL_FORMAT_ARGB);
        ASSERT_TRUE(a.ok);
        // The decoder puts alpha first in each pixel and ImageMagick puts it last, so the bytes
        // are reordered before the comparison.
        EXPECT_EQ(convert_raw(picture_fixture(name), "rgba"), pmedia_test::argb_to_rgba(a.pixels));
    }
}

TEST(GifDecoder, AnimationGivesItsFirstFrame) {
    decoder d;
    const auto r = decode_file(d.d, picture_fixture("anim.gif"));
    ASSERT_TRUE(r.ok);
    // The suffix [0] makes ImageMagick read the first frame alone; without it the output would
    // hold the pixels of the other frames too.
    EXPECT_EQ(convert_raw(picture_fixture("anim.gif") + "[0]", "rgb"), r.pixels);
}

TEST(GifDecoder, HandBuiltCases) {
    const std::vector<uint8_t> red{255, 0, 0}, green{0, 255, 0};
    // A second image without any application extension is drawn over the first, at its own
    // place (rows from top 3 on).
    decoder a;
    const auto overlay = decode_file(a.d, picture_fixture("overlay.gif"));
    ASSERT_TRUE(overlay.ok);
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            // The second image covers columns 2 to 4 of rows 3 and 4, so 6 of the 48 pixels are
            // green.
            const bool inner = y >= 3 && y < 5 && x >= 2 && x < 5;
            // Rows follow each other without padding, 3 bytes a pixel: x = 2, y = 3 starts at (3 *
            // 8 + 2) * 3 = 78.
            const uint8_t *p = &overlay.pixels[(y * 8 + x) * 3];
            EXPECT_EQ(inner ? green : red, std::vector<uint8_t>(p, p + 3)) << x << "," << y;
        }
    // An image of transparent pixels only leaves the background.
    decoder b;
    const auto transparent =
        decode_file(b.d, picture_fixture("transparent.gif"), PMEDIA_PIXEL_FORMAT_ARGB);
    ASSERT_TRUE(transparent.ok);
    // Steps through whole ARGB pixels; the expected background is opaque red, so its alpha is 255
    // and not 0.
    for (size_t i = 0; i < transparent.pixels.size(); i += 4)
        ASSERT_EQ((std::vector<uint8_t>{255, 0, 0, 255}),
                  std::vector<uint8_t>(&transparent.pixels[i], &transparent.pixels[i] + 4));
    // Without a colour map an index is its grey; 255 reaches the colour count and becomes 0.
    decoder c;
    const auto nomap = decode_file(c.d, picture_fixture("nomap.gif"));
    ASSERT_TRUE(nomap.ok);
    // The first 12 bytes are four RGB pixels, made from the indexes 0, 100, 200 and 255.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 100, 100, 100, 200, 200, 200, 0, 0, 0}),
              std::vector<uint8_t>(nomap.pixels.begin(), nomap.pixels.begin() + 12));
    // An image wider than the screen fails.
    decoder e;
    EXPECT_FALSE(decode_file(e.d, picture_fixture("widegif.gif")).ok);
}

TEST(GifDecoder, OrientationsAgreeWithRotation) {
    const std::string path = picture_fixture("pic.gif");
    // These are the EXIF orientation numbers: 3 is a half turn and 6 a quarter turn clockwise, the
    // direction in which ImageMagick rotates for a positive angle.
    for (auto c : {std::make_pair(3u, "-rotate 180"), std::make_pair(6u, "-rotate 90")}) {
        decoder d;
        const auto r = decode_file(d.d, path, PMEDIA_PIXEL_FORMAT_RGB24, c.first);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(convert_raw(path, "rgb", c.second), r.pixels) << c.first;
    }
    decoder d;
    const auto r = decode_file(d.d, picture_fixture("pic_i.gif"), PMEDIA_PIXEL_FORMAT_RGB24, 6);
    ASSERT_TRUE(r.ok);
    // Compared with the rotated pic.gif, not pic_i.gif: both hold the same picture, so the row
    // order in the file must not show after the turn.
    EXPECT_EQ(convert_raw(path, "rgb", "-rotate 90"), r.pixels);
    // A second image placed below the top lands rotated too: 180 degrees reverses the pixels.
    decoder e, f;
    const auto plain = decode_file(e.d, picture_fixture("overlay.gif"), PMEDIA_PIXEL_FORMAT_ARGB);
    const auto turned =
        decode_file(f.d, picture_fixture("overlay.gif"), PMEDIA_PIXEL_FORMAT_ARGB, 3);
    ASSERT_TRUE(plain.ok && turned.ok);
    // One uint32_t holds one 4-byte pixel, so the reversal moves whole pixels and keeps the bytes
    // inside them in order. On the 8 x 6 screen pixel i lands at 47 - i: the green one at x = 2, y
    // = 3 is number 26 and moves to 21, which is x = 5, y = 2.
    std::vector<uint32_t> a(plain.pixels.size() / 4), b(a.size());
    memcpy(a.data(), plain.pixels.data(), plain.pixels.size());
    memcpy(b.data(), turned.pixels.data(), turned.pixels.size());
    std::reverse(b.begin(), b.end());
    EXPECT_EQ(a, b);
}

TEST(GifDecoder, SizesAndRequiredMemory) {
    pmedia_source *s = pmedia_file_source_create();
    pmedia_file_source_set_path(s, picture_fixture("hundred.gif").c_str());
    decoder d;
    d.d->set_source(d.d, s);
    uint64_t bytes = 0;
    ASSERT_TRUE(d.d->get_required_memory(d.d, &bytes));
    // This is 100 * 100 * 3 = 30000 bytes for the RGB24 pixels plus a fixed 32768.
    EXPECT_EQ(62768u, bytes);
    ASSERT_TRUE(d.d->set_pixel_format(d.d, PMEDIA_PIXEL_FORMAT_ARGB));
    ASSERT_TRUE(d.d->set_target_size(d.d, 50, 50));
    ASSERT_TRUE(d.d->get_required_memory(d.d, &bytes));
    // With ARGB the full picture takes 100 * 100 * 4 = 40000 bytes. The smaller target adds 50 *
    // 50 * 4 = 10000, and the fixed part stays.
    EXPECT_EQ(40000u + 10000u + 32768u, bytes);
    uint32_t w = 0, h = 0;
    // One byte short of the full-size picture. The buffer must hold 40000 bytes even though the 50
    // x 50 result needs just 10000, so a caller may not size it by the target.
    std::vector<uint8_t> buffer(39999);
    EXPECT_FALSE(d.d->decode(d.d, buffer.data(), buffer.size(), &w, &h));
    buffer.resize(40000);
    ASSERT_TRUE(d.d->decode(d.d, buffer.data(), buffer.size(), &w, &h));
    EXPECT_EQ(50u, w);
    // Pins the byte order in memory: alpha, red, green, blue.
    EXPECT_EQ((std::vector<uint8_t>{255, 0x33, 0x66, 0x99}),
              std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4));
    s->free(s);
}

}  // namespace
