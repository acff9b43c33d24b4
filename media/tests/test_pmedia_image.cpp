// Tests of the scanline mapper against ImageMagick's own rotations and mirrors, and of the two
// scalers: their paths, exact corners, uniform pictures at extreme ratios, zero sizes, and
// PSNR bounds against ImageMagick's box and triangle filters.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "media/pmedia_image.h"
#include "media/pmedia_image_scaler.h"
#include "media/tests/pmedia_image_test_support.h"

namespace {

using pmedia_test::picture;

// Checks where the scanline mapper puts each byte of a picture and what the RGB24 and ARGB scalers
// make of one. Mapper tests take the 4x2 picture built here, run it through map() in one of three
// row orders and compare the buffer with ImageMagick's output or with single pixels. Scaler tests
// call the functions directly on generated pixels, except for the last, which reads a fixture and
// asks for a minimum PSNR because the filters are not identical.
picture small_picture() {
    picture p;
    p.width = 4;
    p.height = 2;
    for (uint32_t i = 0; i < 8; ++i) {
        // The red values run from 10 to 220 in steps of 30, so no two pixels are alike and a
        // misplaced one cannot go unnoticed. None of the three formulas leaves the range of a byte
        // for i up to 7.
        p.rgb.push_back(static_cast<uint8_t>(i * 30 + 10));
        p.rgb.push_back(static_cast<uint8_t>(200 - i * 20));
        p.rgb.push_back(static_cast<uint8_t>(i * 7 + 3));
    }
    return p;
}

// The orders in which a decoder may hand over rows: top row first, last row first with the mapper
// told so, or by explicit row number. For one orientation they must all give the same buffer.
enum class feed { next_rows, next_rows_bottom_up, row_calls_backwards };

// Runs the mapper over p's rows in the given order and returns the buffer.
std::vector<uint8_t> map(const picture &p, uint32_t orientation, feed how) {
    // Transposing swaps width and height but keeps the number of bytes, so one size serves all
    // orientations.
    std::vector<uint8_t> out(p.rgb.size(), 0);
    pmedia_scanline_mapper m;
    EXPECT_TRUE(pmedia_scanline_mapper_init(&m, orientation, PMEDIA_PIXEL_FORMAT_RGB24, p.width,
                                            p.height, out.data()));
    // Has to be set before the first row is asked for, because the loop below feeds the last
    // source row first.
    if (how == feed::next_rows_bottom_up) pmedia_scanline_mapper_set_bottom_up(&m, true);
    const uint32_t stride = p.width * 3;
    for (uint32_t i = 0; i < p.height; ++i) {
        uint32_t source_row = i;
        uint8_t **dst = nullptr;
        if (how == feed::row_calls_backwards) {
            source_row = p.height - 1 - i;
            dst = pmedia_scanline_mapper_row(&m, source_row);
        } else {
            if (how == feed::next_rows_bottom_up) source_row = p.height - 1 - i;
            dst = pmedia_scanline_mapper_next_row(&m);
        }
        EXPECT_NE(nullptr, dst);
        if (!dst) break;
        // dst holds one destination pointer for each byte of the source row, so the copy needs no
        // knowledge of the orientation.
        for (uint32_t b = 0; b < stride; ++b) *dst[b] = p.rgb[source_row * stride + b];
    }
    // After explicit row calls this would not hold: asking for row r makes r + 1 the next one, and
    // the backward loop ends with row 0.
    if (how != feed::row_calls_backwards) {
        EXPECT_EQ(nullptr, pmedia_scanline_mapper_next_row(&m));
    }
    pmedia_scanline_mapper_deinit(&m);
    return out;
}

TEST(ScanlineMapper, EveryOrientationAndRowOrderMatchesImageMagick) {
    pu_testing::scratch_dir dir;
    const picture p = small_picture();
    ASSERT_TRUE(pmedia_test::write_ppm(dir.file("in.ppm"), p));
    // Indexed by orientation minus 1, in the order of the EXIF values: 6, for example, is "-rotate
    // 90".
    const char *ops[] = {"",           "-flop",      "-rotate 180", "-flip",
                         "-transpose", "-rotate 90", "-transverse", "-rotate 270"};
    for (uint32_t o = 1; o <= 8; ++o) {
        const picture want =
            pmedia_test::convert(dir.file("in.ppm"), ops[o - 1], dir.file("want.ppm"));
        // Orientations 5 to 8 swap the sides, so the 4x2 picture becomes 2 wide.
        ASSERT_EQ(pmedia_orientation_is_transposed(o) ? 2u : 4u, want.width) << o;
        for (feed how : {feed::next_rows, feed::next_rows_bottom_up, feed::row_calls_backwards})
            EXPECT_EQ(want.rgb, map(p, o, how))
                << "orientation " << o << " feed " << static_cast<int>(how);
    }
}

// Fixes one case without an outside tool. Source pixel (0,1) is the fifth of the picture, so it
// starts at byte 4 * 3 = 12.
TEST(ScanlineMapper, OrientationSixPutsTheFirstColumnBottomToTopInTheFirstRow) {
    const picture p = small_picture();
    const std::vector<uint8_t> out = map(p, 6, feed::next_rows);
    // Destination is 2 wide: its first row is source (0,1) then (0,0).
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 3, p.rgb.begin() + 12));
    EXPECT_TRUE(std::equal(out.begin() + 3, out.begin() + 6, p.rgb.begin()));
}

TEST(ScanlineMapper, RefusesBadArgumentsAndEndsAtTheHeight) {
    uint8_t buffer[4 * 2 * 4];
    pmedia_scanline_mapper m;
    // Orientations run from 1 to 8, so 0 and 9 are the nearest values outside; a format of 0 and a
    // width of 0 are refused as well.
    EXPECT_FALSE(pmedia_scanline_mapper_init(&m, 0, 1, 4, 2, buffer));
    EXPECT_FALSE(pmedia_scanline_mapper_init(&m, 9, 1, 4, 2, buffer));
    EXPECT_FALSE(pmedia_scanline_mapper_init(&m, 1, 0, 4, 2, buffer));
    EXPECT_FALSE(pmedia_scanline_mapper_init(&m, 1, 1, 0, 2, buffer));
    ASSERT_TRUE(pmedia_scanline_mapper_init(&m, 1, PMEDIA_PIXEL_FORMAT_ARGB, 4, 2, buffer));
    EXPECT_EQ(4u, m.bytes_per_pixel);
    // Rows count from 0, so the height itself is already out of range.
    EXPECT_EQ(nullptr, pmedia_scanline_mapper_row(&m, 2));
    uint8_t **row = pmedia_scanline_mapper_row(&m, 1);
    ASSERT_NE(nullptr, row);
    // Row 1 starts after 4 pixels of 4 bytes, at byte 16, and its last byte is 31, the end of the
    // 32-byte buffer.
    EXPECT_EQ(buffer + 16, row[0]);
    EXPECT_EQ(buffer + 31, row[15]);
    // Asking for row 1 moved the position to 2, the height, so next_row has nothing left to give.
    EXPECT_EQ(2u, pmedia_scanline_mapper_get_row(&m));
    EXPECT_EQ(nullptr, pmedia_scanline_mapper_next_row(&m));
    pmedia_scanline_mapper_deinit(&m);
}

TEST(PixelFormat, BytesPerPixel) {
    EXPECT_EQ(3u, pmedia_pixel_format_bytes_per_pixel(1));
    EXPECT_EQ(4u, pmedia_pixel_format_bytes_per_pixel(2));
    // An unknown format has a size of 0, and an orientation outside 1 to 8 counts as not
    // transposed.
    EXPECT_EQ(0u, pmedia_pixel_format_bytes_per_pixel(3));
    EXPECT_FALSE(pmedia_orientation_is_transposed(4));
    EXPECT_TRUE(pmedia_orientation_is_transposed(5));
    EXPECT_TRUE(pmedia_orientation_is_transposed(8));
    EXPECT_FALSE(pmedia_orientation_is_transposed(9));
}

std::vector<uint8_t> uniform(uint32_t w, uint32_t h, uint32_t bpp, uint8_t v) {
    // Widening the first factor makes the whole product 64 bits wide where size_t is.
    return std::vector<uint8_t>(static_cast<size_t>(w) * h * bpp, v);
}

// Averaging or interpolating equal values may lose at most 1 to rounding and must never exceed the
// input.
TEST(ImageScaler, UniformPicturesStayUniformAtAnyRatio) {
    struct {
        uint32_t sw, sh, dw, dh;
        uint8_t v;
    } cases[] = {
        {3, 3, 2, 2, 200},    {2000, 10, 2, 1, 200}, {1000, 1, 1, 1, 77},
        {37, 37, 1, 1, 255},  {130, 3, 1, 3, 255},   {100, 100, 50, 200, 13},
        {300, 2, 1, 600, 99}, {2, 2, 4, 4, 255},     {5, 3, 17, 9, 128},
    };
    for (const auto &c : cases) {
        for (uint32_t bpp : {3u, 4u}) {
            const std::vector<uint8_t> src = uniform(c.sw, c.sh, bpp, c.v);
            // Prefilled with 1, which is too far below each tested value to pass, so a byte left
            // unwritten is found.
            std::vector<uint8_t> dst(static_cast<size_t>(c.dw) * c.dh * bpp, 1);
            ASSERT_TRUE(bpp == 3 ? pmedia_image_scaler_scale_rgb24(src.data(), c.sw, c.sh,
                                                                   dst.data(), c.dw, c.dh)
                                 : pmedia_image_scaler_scale_argb(src.data(), c.sw, c.sh,
                                                                  dst.data(), c.dw, c.dh));
            for (uint8_t b : dst) {
                EXPECT_LE(b, c.v) << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh;
                // The sum is an int, so 255 + 1 gives 256 and does not wrap to 0.
                EXPECT_GE(b + 1, c.v) << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh;
            }
        }
    }
}

TEST(ImageScaler, ZeroSizesFailOnBothPaths) {
    uint8_t src[12] = {};
    uint8_t dst[48] = {};
    EXPECT_FALSE(pmedia_image_scaler_scale_rgb24(src, 2, 2, dst, 0, 1));
    EXPECT_FALSE(pmedia_image_scaler_scale_rgb24(src, 2, 2, dst, 1, 0));
    // Targets of 4x4 enlarge, while those above with a zero side do not, so a zero size is met in
    // both directions.
    EXPECT_FALSE(pmedia_image_scaler_scale_rgb24(src, 0, 2, dst, 4, 4));
    EXPECT_FALSE(pmedia_image_scaler_scale_argb(src, 2, 0, dst, 4, 4));
    EXPECT_FALSE(pmedia_image_scaler_scale_argb(src, 1, 1, dst, 0, 0));
    // Sizes beyond the memory limit fail before anything is read or written, also when their
    // byte counts would wrap in 64 bits.
    EXPECT_FALSE(pmedia_image_scaler_scale_argb(src, 2, 2, dst, 0xFFFFFFFFu, 0xFFFFFFFFu));
    // 65536 x 16384 x 3 bytes are 3 GiB. The source size is refused even though the target is a
    // single pixel.
    EXPECT_FALSE(pmedia_image_scaler_scale_rgb24(src, 1u << 16, 1u << 14, dst, 1, 1));
}

TEST(ImageScaler, NarrowerButTallerTakesTheAreaPath) {
    // Row r of the source holds the value r: the area path repeats whole rows when the height
    // doubles, where interpolation would mix neighbouring rows.
    std::vector<uint8_t> src(100 * 100 * 3);
    for (uint32_t r = 0; r < 100; ++r)
        std::fill(src.begin() + r * 300, src.begin() + (r + 1) * 300, static_cast<uint8_t>(r));
    std::vector<uint8_t> dst(50 * 200 * 3);
    ASSERT_TRUE(pmedia_image_scaler_scale_rgb24(src.data(), 100, 100, dst.data(), 50, 200));
    // A target row has 150 bytes and 75 lies in its middle. Rows 6 and 7 both hold 3, the value of
    // source row 3.
    for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(i / 2, dst[i * 150 + 75]) << i;
}

TEST(ImageScaler, EnlargingKeepsTheCorners) {
    const uint8_t src[12] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 200, 210, 220};
    uint8_t dst[4 * 4 * 3];
    ASSERT_TRUE(pmedia_image_scaler_scale_rgb24(src, 2, 2, dst, 4, 4));
    // With 12 bytes to a target row, the corner pixels start at 0, 9, 36 and 45; in the 2x2 source
    // they start at 0, 3, 6 and 9.
    EXPECT_EQ(0, memcmp(dst, src, 3));
    EXPECT_EQ(0, memcmp(dst + 9, src + 3, 3));
    EXPECT_EQ(0, memcmp(dst + 36, src + 6, 3));
    EXPECT_EQ(0, memcmp(dst + 45, src + 9, 3));
}

TEST(ImageScaler, CloseToImageMagicksBoxAndTriangleFilters) {
    pu_testing::scratch_dir dir;
    const std::string base = pmedia_test::fixture("base.ppm");
    const picture src = pmedia_test::read_ppm(base);
    ASSERT_EQ(640u, src.width);
    struct {
        uint32_t w, h;
        const char *filter;
        // Lowest accepted PSNR in dB, set for each size and filter.
        double bound;
    } cases[] = {
        {160, 120, "Box", 38},       {213, 160, "Box", 30},      {64, 48, "Box", 33},
        {1280, 960, "Triangle", 30}, {800, 600, "Triangle", 28},
    };
    for (const auto &c : cases) {
        // The "!" makes ImageMagick use exactly this size; otherwise it would keep the aspect
        // ratio and could return other dimensions.
        const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h) + "!";
        const picture want = pmedia_test::convert(
            base, std::string("-filter ") + c.filter + " -resize " + size, dir.file("want.ppm"));
        ASSERT_EQ(c.w, want.width);
        std::vector<uint8_t> got(static_cast<size_t>(c.w) * c.h * 3);
        ASSERT_TRUE(pmedia_image_scaler_scale_rgb24(src.rgb.data(), src.width, src.height,
                                                    got.data(), c.w, c.h));
        EXPECT_GT(pmedia_test::psnr(want.rgb, got), c.bound) << size << " " << c.filter;
    }
}

}  // namespace
