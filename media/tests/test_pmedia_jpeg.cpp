// Tests of the JPEG family's registry entries: the parser and its factory, the thumbnail
// extractor, the decoder (DCT reduction, byte-for-byte agreement with djpeg, orientation,
// CMYK, truncated files, sizes and limits), the encoder (its segments as exiftool and
// ImageMagick read them, failing sinks) and the image transcoder over both.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "media/pmedia_image_transcoder.h"
#include "media/pmedia_jpeg.h"
#include "media/pmedia_jpeg_codec.h"
#include "media/pmedia_jpeg_private.h"
#include "media/pmedia_registry.h"
#include "media/tests/pmedia_image_test_support.h"
#include "util/pu_alloc.h"

namespace {

using pmedia_test::fixture;
using pmedia_test::picture;

// Drives the JPEG parser, extractor, decoder, encoder and transcoder through their function
// tables, mostly on fixture files opened by the source helper here. Two helpers carry the work:
// parse() returns metadata that the caller frees, and the decoder struct ties a decoder to its
// source and returns the pixels as a picture. Decoded pictures then serve as input for the encoder
// tests and as references for one another, next to djpeg, ImageMagick and plain libjpeg. Objects
// are freed by the test that made them, users before the things they use.
pmedia_source *file_source(const std::string &path) {
    pmedia_source *s = pmedia_file_source_create();
    EXPECT_TRUE(pmedia_file_source_set_path(s, path.c_str()));
    return s;
}

// ---- parser, factory, extractor

pmedia_metadata *parse(pmedia_parser *parser, const std::string &path) {
    pmedia_source *s = file_source(path);
    pmedia_metadata *m = nullptr;
    EXPECT_TRUE(parser->set_source(parser, s));
    // Freed before parse() runs, so the parser must not depend on the caller's source once
    // set_source has returned. The decoder struct below differs: it keeps its source until the
    // decoder is gone.
    s->free(s);
    // A failed parse gives null. Otherwise the metadata belongs to the caller, who frees it with
    // its own free.
    if (!parser->parse(parser, &m)) return nullptr;
    return m;
}

TEST(JpegParser, MimeTypeTitleAndClassFromTheFile) {
    pu_testing::scratch_dir dir;
    // The type follows the extension whatever its case, and a name without an extension falls back
    // to image/jpeg. The title is the file name without its extension.
    struct {
        const char *name;
        const char *mime;
        const char *title;
    } cases[] = {{"photo.JPS", "image/x-jps", "photo"},
                 {"photo", "image/jpeg", "photo"},
                 {"mpo.mpo", "image/mpo", "mpo"},
                 {"sm420.jpg", "image/jpeg", "sm420"}};
    for (const auto &c : cases) {
        pmedia_parser *parser = pmedia_jpeg_parser_create();
        pmedia_metadata *m = parse(parser, fixture(c.name));
        ASSERT_NE(nullptr, m) << c.name;
        EXPECT_STREQ(pmedia_jpeg_metadata_get_type_id(), m->type_id);
        EXPECT_STREQ(c.mime, m->mime_type);
        EXPECT_STREQ(c.title, m->title);
        EXPECT_STREQ("object.item.imageItem.photo", m->upnp_class);
        pmedia_jpeg_info *info = nullptr;
        // info belongs to the metadata: it is read before m is freed and is not released on its
        // own.
        ASSERT_TRUE(pmedia_jpeg_metadata_get_info(m, &info));
        EXPECT_EQ(640u, info->width);
        EXPECT_EQ(nullptr, info->thumbnail);
        m->free(m);
        parser->free(parser);
    }
    pmedia_parser *parser = pmedia_jpeg_parser_create();
    ASSERT_TRUE(pu_testing::write_file(dir.file("bad.jpg"), "not a picture"));
    EXPECT_EQ(nullptr, parse(parser, dir.file("bad.jpg")));
    parser->free(parser);
}

TEST(JpegParser, FactoryPassesThumbnailExtraction) {
    pmedia_parser_factory *f = pmedia_jpeg_parser_factory_create();
    for (const char *mime : {"image/jpeg", "image/mpo", "image/x-jps", "IMAGE/JPEG"})
        EXPECT_TRUE(f->is_mime_type_supported(f, mime)) << mime;
    EXPECT_FALSE(f->is_mime_type_supported(f, "image/png"));
    for (const char *ext : {"jpg", "JPEG", "mpo", "Jps"})
        EXPECT_TRUE(f->is_extension_supported(f, ext)) << ext;
    EXPECT_FALSE(f->is_extension_supported(f, "jpe"));
    for (bool on : {false, true}) {
        // The setting is made on the factory before create_parser, and the parser created next has
        // to carry it.
        pmedia_jpeg_parser_factory_set_extract_thumbnail(f, on);
        pmedia_parser *p = f->create_parser(f);
        ASSERT_NE(nullptr, p);
        const void *value = nullptr;
        ASSERT_TRUE(p->get_parameter(p, "pmedia_jpeg_parser_parameter_extract_thumbnail", &value));
        // The parameter comes back as an untyped pointer to a single byte, where nonzero means on.
        EXPECT_EQ(on, *static_cast<const uint8_t *>(value) != 0);
        EXPECT_FALSE(p->get_parameter(p, "other", &value));
        pmedia_metadata *m = parse(p, fixture("exif.jpg"));
        ASSERT_NE(nullptr, m);
        pmedia_jpeg_info *info = nullptr;
        pmedia_jpeg_metadata_get_info(m, &info);
        // The switch affects the thumbnail alone; the orientation is read from the EXIF data in
        // both rounds.
        EXPECT_EQ(on, info->thumbnail != nullptr);
        EXPECT_EQ(6u, info->orientation);
        m->free(m);
        p->free(p);
    }
    f->free(f);
}

TEST(JpegExtractor, ClaimsImageJpegOnlyAndGivesTheThumbnail) {
    // The query function hands out entry points by name as a generic function pointer, which has
    // to be cast back to its real type before the call. An unknown name gives null.
    pmedia_extractor_query q = pmedia_jpeg_extractor_get_query_interface();
    auto supported = reinterpret_cast<pmedia_extractor_is_mime_type_supported>(
        q(pmedia_extractor_interface_name_get_is_mime_type_supported()));
    auto extract = reinterpret_cast<pmedia_extractor_extract>(
        q(pmedia_extractor_interface_name_get_extract()));
    ASSERT_TRUE(supported && extract);
    EXPECT_EQ(nullptr, q("other"));
    EXPECT_TRUE(supported("image/jpeg"));
    // Narrower than the parser, which accepts the MPO and JPS types too.
    EXPECT_FALSE(supported("image/mpo"));
    EXPECT_FALSE(supported("image/x-jps"));
    pmedia_picture *picture = pmedia_picture_create();
    ASSERT_TRUE(extract(picture, fixture("exif.jpg").c_str()));
    EXPECT_EQ(pu_testing::read_file(fixture("thumb.jpg")),
              std::string(reinterpret_cast<char *>(picture->data), picture->size));
    // The picture came from pmedia_picture_create, and extracting into it must leave this mark
    // set, since pmedia_picture_free also serves pictures that live on the stack.
    EXPECT_EQ(1u, picture->heap_owned);
    // Reuses the filled picture for a file that yields no thumbnail: the call fails, and the
    // picture can still be freed afterwards.
    EXPECT_FALSE(extract(picture, fixture("sm420.jpg").c_str()));
    pmedia_picture_free(picture);
}

TEST(JpegRegistry, BuiltInTablesHoldTheJpegEntries) {
    const pmedia_extractor_query *extractors = nullptr;
    ASSERT_GE(pmedia_builtin_extractors(&extractors), 1u);
    EXPECT_EQ(pmedia_jpeg_extractor_get_query_interface(), extractors[0]);
    const pmedia_image_decoder_factory_creator *decoders = nullptr;
    const uint32_t n = pmedia_builtin_image_decoder_factories(&decoders);
    pmedia_image_decoder_factory_list *list = pmedia_image_decoder_factory_list_create();
    std::vector<pmedia_image_decoder_factory *> made;
    // Starts at n, one past the last index, so the check after the loop fails if the JPEG factory
    // is not in the table.
    size_t jpeg = n;
    for (uint32_t i = 0; i < n; ++i) {
        if (decoders[i] == pmedia_jpeg_image_decoder_factory_create) jpeg = i;
        made.push_back(decoders[i]());
        pmedia_image_decoder_factory_list_add(list, made.back());
    }
    ASSERT_LT(jpeg, made.size());
    EXPECT_TRUE(pmedia_image_decoder_factory_list_is_mime_type_supported(list, "image/jpeg"));
    // The decoder factories take image/jpeg and the JPG extension but not the MPO and JPS forms
    // that the parser factory accepts.
    EXPECT_FALSE(pmedia_image_decoder_factory_list_is_mime_type_supported(list, "image/mpo"));
    EXPECT_TRUE(pmedia_image_decoder_factory_list_is_extension_supported(list, "JPG"));
    EXPECT_FALSE(pmedia_image_decoder_factory_list_is_extension_supported(list, "jps"));
    for (const char *pn :
         {"JPEG_SM", "jpeg_med", "JPEG_LRG", "JPEG_TN", "JPEG_SM_ICO", "JPEG_LRG_ICO"})
        EXPECT_TRUE(made[jpeg]->is_profile_supported(made[jpeg], pn)) << pn;
    EXPECT_FALSE(made[jpeg]->is_profile_supported(made[jpeg], "PNG_LRG"));
    pmedia_image_decoder *d = pmedia_image_decoder_factory_list_create_decoder(list, "image/jpeg");
    ASSERT_NE(nullptr, d);
    d->free(d);
    // Freeing the list does not free the factories in it, so they are released one by one below,
    // after the list that refers to them.
    pmedia_image_decoder_factory_list_free(list);
    for (auto *f : made) f->free(f);
}

// ---- decoder

struct decoder {
    pmedia_image_decoder *d = pmedia_jpeg_image_decoder_create();
    pmedia_source *s = nullptr;
    // Both members are initialised by the time the body connects them. The decoder keeps using s
    // afterwards, which is why the struct holds on to it.
    explicit decoder(const std::string &path) : s(file_source(path)) { d->set_source(d, s); }
    ~decoder() {
        // The decoder goes first because it still refers to the source.
        d->free(d);
        s->free(s);
    }
    // A copy would free the same decoder and source a second time.
    decoder(const decoder &) = delete;
    decoder &operator=(const decoder &) = delete;
    // Decodes into a buffer of get_buffer_size bytes; width 0 on failure.
    picture decode() {
        picture p;
        uint64_t size = 0;
        // Also fails for sources that cannot be read and for sizes over the limit, and the empty
        // picture is then returned.
        if (!d->get_buffer_size(d, &size)) return p;
        std::vector<uint8_t> buffer(size);
        uint32_t w = 0, h = 0;
        if (!d->decode(d, buffer.data(), size, &w, &h)) return p;
        uint32_t format = 0;
        d->get_pixel_format(d, &format);
        const uint32_t bpp = pmedia_pixel_format_bytes_per_pixel(format);
        p.width = w;
        p.height = h;
        // The buffer can be larger than the result, as it also has to hold the picture before
        // scaling. For photo4000.jpg at 160x120 it has 562500 bytes, of which the first 57600 are
        // the picture.
        p.rgb.assign(buffer.begin(), buffer.begin() + static_cast<size_t>(w) * h * bpp);
        return p;
    }
};

TEST(JpegDecoder, ReductionBufferAndRequiredMemory) {
    // The rw values below equal the target width times 256 divided by the picture width, rounded
    // down: for square.jpg, 1000 wide, 600 gives 153, 400 gives 102 and 250 gives 64. In each
    // reducing case the reduced picture is no smaller than the target. The required memory is the
    // buffer plus one copy of the target if a scaling step follows: 562500 + 57600 = 620100 in the
    // first case.
    struct {
        const char *name;
        uint32_t tw, th;
        uint64_t buffer, required;
    } cases[] = {
        // 1/8: 500x375 then scaled to 160x120.
        {"photo4000.jpg", 160, 120, 500 * 375 * 3, 620100},
        // 1/8 lands on the target: no scaling copy.
        {"photo4000.jpg", 500, 375, 500 * 375 * 3, 500 * 375 * 3},
        // rw 153: no reduction.
        {"square.jpg", 600, 600, 1000 * 1000 * 3, 1000 * 1000 * 3 + 600 * 600 * 3},
        // rw 102: 1/2.
        {"square.jpg", 400, 400, 500 * 500 * 3, 500 * 500 * 3 + 400 * 400 * 3},
        // rw 64: 1/4.
        {"square.jpg", 250, 250, 250 * 250 * 3, 250 * 250 * 3},
        // Enlarging: the buffer holds the target.
        {"sm420.jpg", 800, 500, 800 * 500 * 3, 800 * 500 * 3 + 800 * 500 * 3},
        {"sm420.jpg", 0, 0, 640 * 480 * 3, 640 * 480 * 3},
    };
    for (const auto &c : cases) {
        decoder dec(fixture(c.name));
        // A width of 0 in the table means that no target is set, because set_target_size refuses
        // zeros; the picture then keeps its own 640x480.
        if (c.tw) {
            ASSERT_TRUE(dec.d->set_target_size(dec.d, c.tw, c.th));
        }
        uint64_t buffer = 0, required = 0;
        ASSERT_TRUE(dec.d->get_buffer_size(dec.d, &buffer)) << c.name;
        ASSERT_TRUE(dec.d->get_required_memory(dec.d, &required));
        EXPECT_EQ(c.buffer, buffer) << c.name << " " << c.tw;
        EXPECT_EQ(c.required, required) << c.name << " " << c.tw;
        const picture p = dec.decode();
        EXPECT_EQ(c.tw ? c.tw : 640u, p.width) << c.name << " " << c.tw;
        EXPECT_EQ(c.th ? c.th : 480u, p.height);
    }
}

TEST(JpegDecoder, EighthScaleEqualsDjpegByteForByte) {
    pu_testing::scratch_dir dir;
    int status = 0;
    // The fast DCT and the switched-off smoothing have to match the decoder's own settings, or the
    // bytes would differ.
    pu_testing::run_command("djpeg -dct fast -nosmooth -scale 1/8 -ppm -outfile " +
                                pu_testing::shell_quote(dir.file("want.ppm")) + " " +
                                pu_testing::shell_quote(fixture("photo4000.jpg")),
                            &status);
    // Stops here if djpeg is missing or fails, before its output is read.
    ASSERT_EQ(0, status);
    const picture want = pmedia_test::read_ppm(dir.file("want.ppm"));
    ASSERT_EQ(500u, want.width);
    decoder dec(fixture("photo4000.jpg"));
    // Exactly one eighth of the picture, so the scaler does not run and the comparison sees
    // libjpeg's reduction alone.
    ASSERT_TRUE(dec.d->set_target_size(dec.d, 500, 375));
    const picture got = dec.decode();
    ASSERT_EQ(500u, got.width);
    ASSERT_EQ(375u, got.height);
    EXPECT_TRUE(want.rgb == got.rgb);
}

TEST(JpegDecoder, SmallTargetIsCloseToImageMagicksResize) {
    pu_testing::scratch_dir dir;
    const picture want =
        pmedia_test::convert(fixture("photo4000.jpg"), "-resize '160x120!'", dir.file("w.ppm"));
    ASSERT_EQ(160u, want.width);
    decoder dec(fixture("photo4000.jpg"));
    ASSERT_TRUE(dec.d->set_target_size(dec.d, 160, 120));
    const picture got = dec.decode();
    ASSERT_EQ(160u, got.width);
    // The decoder reduces by DCT first and scales the rest, whereas ImageMagick uses its own
    // filter, so closeness is asked for and not equality.
    EXPECT_GT(pmedia_test::psnr(want.rgb, got.rgb), 30.0);
}

TEST(JpegDecoder, OrientationIsAppliedAndTheTargetReadInTheStoredFrame) {
    pu_testing::scratch_dir dir;
    const picture plain = decoder(fixture("sm420.jpg")).decode();
    ASSERT_EQ(640u, plain.width);
    ASSERT_TRUE(pmedia_test::write_ppm(dir.file("plain.ppm"), plain));
    // The reference is the decoder's own unrotated output turned by ImageMagick, so a difference
    // can only come from the rotation.
    const picture rotated =
        pmedia_test::convert(dir.file("plain.ppm"), "-rotate 90", dir.file("rotated.ppm"));
    decoder dec(fixture("sm420.jpg"));
    // The default is 1, upright; values outside 1 to 8 are refused.
    EXPECT_EQ(1u, dec.d->get_orientation(dec.d));
    EXPECT_FALSE(dec.d->set_orientation(dec.d, 0));
    EXPECT_FALSE(dec.d->set_orientation(dec.d, 9));
    ASSERT_TRUE(dec.d->set_orientation(dec.d, 6));
    const picture six = dec.decode();
    EXPECT_EQ(480u, six.width);
    EXPECT_EQ(640u, six.height);
    EXPECT_TRUE(rotated.rgb == six.rgb);

    // The target is given for the picture as stored, before rotation: get_size answers 100 wide,
    // while the decoded picture is 50x100. The same decoder is used again here, so a second decode
    // must work as well.
    ASSERT_TRUE(dec.d->set_target_size(dec.d, 100, 50));
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(dec.d->get_size(dec.d, &w, &h));
    EXPECT_EQ(100u, w);
    const picture small = dec.decode();
    EXPECT_EQ(50u, small.width);
    EXPECT_EQ(100u, small.height);
}

TEST(JpegDecoder, ArgbPutsOpaqueAlphaFirst) {
    const picture rgb = decoder(fixture("sm420.jpg")).decode();
    decoder dec(fixture("sm420.jpg"));
    // A refused format leaves the old one in place, as the query that follows shows: it is still
    // 1.
    EXPECT_FALSE(dec.d->set_pixel_format(dec.d, 3));
    uint32_t format = 0;
    dec.d->get_pixel_format(dec.d, &format);
    EXPECT_EQ(1u, format);
    ASSERT_TRUE(dec.d->set_pixel_format(dec.d, PMEDIA_PIXEL_FORMAT_ARGB));
    const picture argb = dec.decode();
    ASSERT_EQ(640u * 480 * 4, argb.rgb.size());
    // Samples one pixel in 997. The step is not a multiple of the row length, so the samples move
    // across the columns.
    for (size_t i = 0; i < 640 * 480; i += 997) {
        EXPECT_EQ(255, argb.rgb[i * 4]);
        // The three colour bytes follow the alpha byte in the same order as in RGB24.
        EXPECT_EQ(0, memcmp(&argb.rgb[i * 4 + 1], &rgb.rgb[i * 3], 3));
    }
}

TEST(JpegDecoder, CmykWithTheAdobeMarkerIsCloseToItsRgbTwin) {
    const picture rgb = decoder(fixture("rgb.jpg")).decode();
    const picture cmyk = decoder(fixture("cmyk.jpg")).decode();
    ASSERT_EQ(640u, cmyk.width);
    // Each file is a separate lossy encoding, so the bound is a PSNR and not equality.
    EXPECT_GT(pmedia_test::psnr(rgb.rgb, cmyk.rgb), 28.0);
}

// The CMYK bytes libjpeg gives for path with the decoder's settings.
std::vector<uint8_t> raw_cmyk(const std::string &path) {
    // libjpeg reads from this string while it decodes, so the string has to stay alive until the
    // end of the function.
    const std::string data = pu_testing::read_file(path);
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    // The standard error handler ends the process on a fatal error, so this helper suits readable
    // files only.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    jpeg_read_header(&cinfo, TRUE);
    // jpeg_read_header fills in defaults, so the settings come after it, and they must be in place
    // before jpeg_start_decompress.
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.do_block_smoothing = FALSE;
    cinfo.out_color_space = JCS_CMYK;
    jpeg_start_decompress(&cinfo);
    std::vector<uint8_t> out(static_cast<size_t>(cinfo.output_width) * cinfo.output_height * 4);
    // jpeg_read_scanlines advances output_scanline, which both ends the loop and picks the next
    // row's address. All rows have to be read before jpeg_finish_decompress.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &out[static_cast<size_t>(cinfo.output_scanline) * cinfo.output_width * 4];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

TEST(JpegDecoder, BothCmykRulesByteForByte) {
    pu_testing::scratch_dir dir;
    // The same picture without its Adobe APP14 segment is read by the plain rule.
    const std::string data = pu_testing::read_file(fixture("cmyk.jpg"));
    // Keeps the two bytes of the start marker; the loop then walks the segments that follow it.
    std::string stripped = data.substr(0, 2);
    size_t at = 2;
    while (at + 4 <= data.size()) {
        const uint16_t marker =
            (static_cast<uint8_t>(data[at]) << 8) | static_cast<uint8_t>(data[at + 1]);
        // The stored length counts its own two bytes but not the marker, so a whole segment takes
        // 2 + length bytes.
        const size_t length =
            (static_cast<uint8_t>(data[at + 2]) << 8) | static_cast<uint8_t>(data[at + 3]);
        // Compressed data follows the start of scan and is not divided into segments with lengths,
        // so the walk stops and the rest is copied unchanged below.
        if (marker == 0xFFDA) break;
        if (marker != 0xFFEE) stripped += data.substr(at, 2 + length);
        at += 2 + length;
    }
    // Proves that a segment was dropped; otherwise both rounds would test the same file.
    ASSERT_LT(stripped.size(), data.size());
    stripped += data.substr(at);
    ASSERT_TRUE(pu_testing::write_file(dir.file("plain.jpg"), stripped));
    for (bool adobe : {true, false}) {
        const std::string path = adobe ? fixture("cmyk.jpg") : dir.file("plain.jpg");
        const std::vector<uint8_t> cmyk = raw_cmyk(path);
        const picture got = decoder(path).decode();
        ASSERT_EQ(cmyk.size() / 4 * 3, got.rgb.size());
        // Counts mismatches, so a failure prints one number instead of one message for each byte.
        size_t differ = 0;
        for (size_t p = 0; p < cmyk.size() / 4; ++p) {
            const uint32_t k = cmyk[p * 4 + 3];
            for (size_t c = 0; c < 3; ++c) {
                const uint32_t v = cmyk[p * 4 + c];
                // x is the ink that remains after black is mixed in, and the colour is 255 - x.
                // With k = 200 and v = 100, the Adobe rule gives 55 + (200 * 155 >> 8) = 55 + 121
                // = 176, so the output is 79; the plain rule gives 200 + (100 * 55 >> 8) = 200 +
                // 21 = 221, so the output is 34.
                const uint32_t x =
                    adobe ? 255 - k + ((k * (255 - v)) >> 8) : k + ((v * (255 - k)) >> 8);
                differ += got.rgb[p * 3 + c] != 255 - std::min(255u, x);
            }
        }
        EXPECT_EQ(0u, differ) << (adobe ? "Adobe" : "plain");
    }
}

TEST(JpegDecoder, SizesOptionsAndLimits) {
    decoder dec(fixture("sm420.jpg"));
    EXPECT_FALSE(dec.d->set_target_size(dec.d, 0, 100));
    EXPECT_FALSE(dec.d->set_target_size(dec.d, 100, 0));
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(dec.d->get_size(dec.d, &w, &h));
    EXPECT_EQ(640u, w);
    EXPECT_EQ(480u, h);
    // decode checks the size of the buffer it is given.
    std::vector<uint8_t> small(640 * 480 * 3 - 1);
    EXPECT_FALSE(dec.d->decode(dec.d, small.data(), small.size(), &w, &h));
    // A frame header claiming 65000 x 65000 is refused before anything is allocated.
    decoder huge(fixture("huge.jpg"));
    uint64_t bytes = 0;
    EXPECT_FALSE(huge.d->get_buffer_size(huge.d, &bytes));
    EXPECT_FALSE(huge.d->get_required_memory(huge.d, &bytes));
    EXPECT_EQ(0u, huge.decode().width);
    // Targets whose byte counts would wrap in 64 bits are refused too.
    decoder wide(fixture("sm420.jpg"));
    ASSERT_TRUE(wide.d->set_target_size(wide.d, 0xFFFFFFFFu, 0xFFFFFFFFu));
    // Setting such a target succeeds; the refusal comes with the first question about memory.
    EXPECT_FALSE(wide.d->get_buffer_size(wide.d, &bytes));
    EXPECT_FALSE(wide.d->get_required_memory(wide.d, &bytes));
    // With a small target the same header needs little memory.
    ASSERT_TRUE(huge.d->set_target_size(huge.d, 100, 100));
    EXPECT_TRUE(huge.d->get_required_memory(huge.d, &bytes));
}

TEST(JpegDecoder, TruncatedFilesDecodeWithoutHarm) {
    pu_testing::scratch_dir dir;
    for (const char *name : {"sm420.jpg", "prog.jpg", "cmyk.jpg"}) {
        const std::string data = pu_testing::read_file(fixture(name));
        // The cuts leave the first 700 bytes, a third, a half, and all but the last 3 bytes, so
        // the data ends at very different stages of reading.
        for (size_t cut : {size_t{700}, data.size() / 3, data.size() / 2, data.size() - 3}) {
            ASSERT_TRUE(pu_testing::write_file(dir.file("cut.jpg"), data.substr(0, cut)));
            decoder dec(dir.file("cut.jpg"));
            // The result is ignored, since either outcome is accepted for a cut file.
            dec.d->set_target_size(dec.d, 100, 80);
            const picture p = dec.decode();
            // A width of 0 means the decode failed. If it succeeded, the picture must have the
            // size asked for, even though data was missing.
            if (p.width) {
                EXPECT_EQ(100u, p.width) << name << " " << cut;
            }
        }
    }
    // Setting the path of a missing file succeeds, as file_source expects; the failure shows up in
    // decode.
    decoder missing(dir.file("none.jpg"));
    EXPECT_EQ(0u, missing.decode().width);
}

// ---- encoder

TEST(JpegEncoder, WritesJfifThenTheExifBlockAndToolsReadIt) {
    pu_testing::scratch_dir dir;
    const picture src = decoder(fixture("sm420.jpg")).decode();
    pmedia_image_encoder *e = pmedia_jpeg_encoder_create();
    pmedia_jpeg_info info;
    pmedia_jpeg_info_init(&info);
    info.orientation = 6;
    uint8_t *block = nullptr;
    uint32_t length = 0;
    // The block is allocated for the caller, who frees it once the output has been compared with
    // it.
    ASSERT_TRUE(pmedia_jpeg_exif_build(&info, &block, &length));
    ASSERT_TRUE(pmedia_jpeg_encoder_set_exif(e, block, length));
    std::vector<uint8_t> too_long(PMEDIA_JPEG_EXIF_MAX_LENGTH + 1);
    // One byte over the maximum is refused, and the block set before stays in force, as the
    // comparison with the output shows.
    EXPECT_FALSE(pmedia_jpeg_encoder_set_exif(e, too_long.data(), too_long.size()));
    pmedia_test::memory_sink sink;
    ASSERT_TRUE(e->set_sink(e, sink.sink()));
    ASSERT_TRUE(e->encode(e, src.rgb.data(), src.width, src.height));
    EXPECT_EQ(sink.data.size(), e->get_size(e));
    EXPECT_EQ(1, sink.flushes);
    const std::string &out = sink.data;
    // Makes sure the offsets used below lie inside the output.
    ASSERT_GT(out.size(), 20u + length);
    EXPECT_EQ("\xFF\xD8\xFF\xE0", out.substr(0, 4));
    EXPECT_EQ(std::string("JFIF\0", 5), out.substr(6, 5));
    // The length at offset 4 counts itself, so the next segment starts at 4 plus that length; with
    // the usual 16 bytes of a JFIF segment that is 20.
    const size_t app1 = 4 + ((static_cast<uint8_t>(out[4]) << 8) | static_cast<uint8_t>(out[5]));
    EXPECT_EQ("\xFF\xE1", out.substr(app1, 2));
    // The segment length is the block plus the two bytes of the length field.
    EXPECT_EQ(length + 2,
              (static_cast<uint8_t>(out[app1 + 2]) << 8) | static_cast<uint8_t>(out[app1 + 3]));
    EXPECT_EQ(0, memcmp(out.data() + app1 + 4, block, length));
    pu_alloc_free(block);
    ASSERT_TRUE(pu_testing::write_file(dir.file("out.jpg"), out));
    // Orientation, both resolutions and the unit come on separate lines, which paste joins with
    // spaces. The expected text has 9 characters, so substr cuts off the final newline.
    EXPECT_EQ("6 72 72 2", pu_testing::run_command(
                               "exiftool -n -s3 -EXIF:Orientation -EXIF:XResolution "
                               "-EXIF:YResolution -EXIF:ResolutionUnit " +
                               pu_testing::shell_quote(dir.file("out.jpg")) + " | paste -sd' '")
                               .substr(0, 9));
    // identify estimates the quality from the quantisation tables, so this pins the encoder's
    // default without calling a setter.
    EXPECT_EQ("75", pu_testing::run_command("identify -format %Q " +
                                            pu_testing::shell_quote(dir.file("out.jpg"))));
    const picture back = decoder(dir.file("out.jpg")).decode();
    EXPECT_GT(pmedia_test::psnr(src.rgb, back.rgb), 30.0);
    e->free(e);
}

TEST(JpegEncoder, ArgbInputAndFailingSinks) {
    const picture src = decoder(fixture("sm420.jpg")).decode();
    std::vector<uint8_t> argb;
    for (size_t i = 0; i < src.rgb.size(); i += 3) {
        // An alpha that is neither 0 nor 255. The output must equal that of the RGB24 input, so
        // the encoder has to ignore it.
        argb.push_back(17);
        argb.insert(argb.end(), src.rgb.begin() + i, src.rgb.begin() + i + 3);
    }
    pmedia_image_encoder *e = pmedia_jpeg_encoder_create();
    EXPECT_FALSE(e->set_pixel_format(e, 0));
    ASSERT_TRUE(e->set_pixel_format(e, PMEDIA_PIXEL_FORMAT_ARGB));
    pmedia_test::memory_sink rgb_sink, argb_sink;
    ASSERT_TRUE(e->set_sink(e, argb_sink.sink()));
    ASSERT_TRUE(e->encode(e, argb.data(), src.width, src.height));
    // Format and sink may be changed between two encodes on the same encoder.
    e->set_pixel_format(e, PMEDIA_PIXEL_FORMAT_RGB24);
    e->set_sink(e, rgb_sink.sink());
    ASSERT_TRUE(e->encode(e, src.rgb.data(), src.width, src.height));
    EXPECT_EQ(rgb_sink.data, argb_sink.data);

    pmedia_test::memory_sink refusing;
    refusing.fail_write = true;
    e->set_sink(e, refusing.sink());
    EXPECT_FALSE(e->encode(e, src.rgb.data(), src.width, src.height));
    pmedia_test::memory_sink no_flush;
    // All bytes are accepted here and the flush alone fails; that must fail the encode too.
    no_flush.fail_flush = true;
    e->set_sink(e, no_flush.sink());
    EXPECT_FALSE(e->encode(e, src.rgb.data(), src.width, src.height));
    EXPECT_FALSE(e->encode(e, src.rgb.data(), 0, 10));
    e->free(e);
}

// ---- transcoder

TEST(ImageTranscoder, PhotoToThumbnailSize) {
    pu_testing::scratch_dir dir;
    pmedia_image_decoder *d = pmedia_jpeg_image_decoder_create();
    pmedia_image_encoder *e = pmedia_jpeg_encoder_create();
    pmedia_source *s = file_source(fixture("photo4000.jpg"));
    pmedia_sink *sink = pmedia_file_sink_create(dir.file("t.jpg").c_str());
    ASSERT_NE(nullptr, sink);
    pmedia_image_transcoder *t = pmedia_image_transcoder_create();
    uint64_t bytes = 0;
    // Nothing has been connected yet, so there is no decoder to ask and the call has to fail.
    EXPECT_FALSE(pmedia_image_transcoder_get_required_memory(t, &bytes));
    pmedia_image_transcoder_set_decoder(t, d);
    pmedia_image_transcoder_set_encoder(t, e);
    pmedia_image_transcoder_set_source(t, s);
    pmedia_image_transcoder_set_sink(t, sink);
    pmedia_image_transcoder_set_width(t, 160);
    pmedia_image_transcoder_set_height(t, 120);
    ASSERT_TRUE(pmedia_image_transcoder_get_required_memory(t, &bytes));
    // The same figure as the decoder gives for this file and target: 500x375 and 160x120 pixels at
    // 3 bytes each.
    EXPECT_EQ(620100u, bytes);
    ASSERT_TRUE(pmedia_image_transcoder_transcode(t));
    // Freed before the file is read back, so that the output is complete on disk.
    sink->free(sink);
    const std::string out = pu_testing::read_file(dir.file("t.jpg"));
    // The transcoder still reports the size after the sink is gone.
    EXPECT_EQ(out.size(), pmedia_image_transcoder_get_output_size(t));
    EXPECT_EQ("160x120", pu_testing::run_command("identify -format %wx%h " +
                                                 pu_testing::shell_quote(dir.file("t.jpg"))));
    // A picture that fails to decode fails the transcode.
    pmedia_source *bad = file_source(dir.file("none.jpg"));
    pmedia_image_transcoder_set_source(t, bad);
    EXPECT_FALSE(pmedia_image_transcoder_transcode(t));
    EXPECT_FALSE(pmedia_image_transcoder_get_required_memory(t, &bytes));
    // A failed query also resets the result, which held 620100 from the earlier call.
    EXPECT_EQ(0u, bytes);
    // The transcoder does not own what was set on it, so it goes first and the sources, encoder
    // and decoder are freed separately.
    pmedia_image_transcoder_free(t);
    bad->free(bad);
    s->free(s);
    e->free(e);
    d->free(d);
}

}  // namespace
