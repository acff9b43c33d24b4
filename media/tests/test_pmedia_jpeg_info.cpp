// Tests of the JPEG information walk against exiftool's reading of generated pictures (sizes,
// depth, Exif fields, comments, thumbnails, progressive, 4:4:4, MPO, Exif with XMP), of the
// DLNA profile rule and of the Exif block of transcoded pictures, byte for byte.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <sstream>

#include "media/pmedia_jpeg_info.h"
#include "media/pmedia_source.h"
#include "media/tests/pmedia_image_test_support.h"
#include "util/pu_alloc.h"

namespace {

using pmedia_test::fixture;

// exiftool -n -j of path as key -> value text.
std::map<std::string, std::string> exiftool(const std::string &path) {
    // The first \n in the literal reaches python as a real line break, because a for statement
    // cannot follow the imports on one line. The doubled one reaches it as the escape "\n", so
    // line breaks inside a value turn into spaces and each tag stays on one output line.
    const std::string text = pu_testing::run_command(
        "exiftool -n -j " + pu_testing::shell_quote(path) +
        " | python3 -c 'import json,sys\nfor k,v in json.load(sys.stdin)[0].items(): "
        "print(k+\"=\"+str(v).replace(\"\\n\",\" \"))'");
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Splitting at the first '=' keeps a value whole when it holds further '=' signs.
        const size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// Owns one info for the length of a test, so a failed ASSERT still frees it on the way out.
// Copying is deleted because two copies would free the same strings and thumbnail. ok stays false
// until parse_file stores the parser's answer.
struct parsed {
    bool ok = false;
    pmedia_jpeg_info info{};
    parsed() { pmedia_jpeg_info_init(&info); }
    ~parsed() { pmedia_jpeg_info_free(&info); }
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;
};

// Returns void because ASSERT_TRUE needs that, and a failed ASSERT leaves only this helper, not
// the test; callers therefore check ok themselves. The source is freed before the caller looks at
// the info, so what the info holds must not depend on the source.
void parse_file(parsed *p, const std::string &path, bool thumbnail = true) {
    pmedia_source *s = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(s, path.c_str()));
    p->ok = pmedia_jpeg_info_parse(&p->info, s, thumbnail);
    s->free(s);
}

// Turns null into an empty string. An absent field then equals a tag missing from exiftool's map,
// since operator[] gives "" for an unknown key.
std::string text(const char *s) {
    return s ? s : "";
}

TEST(JpegInfo, AgreesWithExiftool) {
    for (const char *name : {"sm420.jpg", "prog.jpg", "med.jpg", "s444.jpg", "gray.jpg", "cmyk.jpg",
                             "exif.jpg", "exif_xmp.jpg", "twocom.jpg", "mpo.mpo"}) {
        SCOPED_TRACE(name);
        const std::string path = fixture(name);
        auto want = exiftool(path);
        // An empty map means the pipeline gave nothing. Without this stop, std::stoi below would
        // throw on the empty ColorComponents.
        ASSERT_FALSE(want.empty());
        parsed p;
        parse_file(&p, path);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(want["ImageWidth"], std::to_string(p.info.width));
        EXPECT_EQ(want["ImageHeight"], std::to_string(p.info.height));
        const int components = std::stoi(want["ColorComponents"]);
        // One component gives 8 bits and three give 24; with four the expected depth stays 24
        // instead of 32.
        EXPECT_EQ(components > 3 ? 24u : components * 8u, p.info.bits_per_pixel);
        // count is asked before operator[], which would insert the key. A picture without the tag
        // must report orientation 0.
        EXPECT_EQ(want.count("Orientation") ? want["Orientation"] : "0",
                  std::to_string(p.info.orientation));
        EXPECT_EQ(want["DateTimeOriginal"], text(p.info.date));
        EXPECT_EQ(want["Copyright"], text(p.info.copyright));
        EXPECT_EQ(want["ImageDescription"], text(p.info.description));
        EXPECT_EQ(want["FileSize"], std::to_string(p.info.size));
        // With -n exiftool prints the number of the coding process; 2 is progressive DCT with
        // Huffman coding.
        EXPECT_EQ(want["EncodingProcess"] == "2", p.info.progressive != 0);
        // The pairs are 4:2:0, 4:2:2 and 4:4:0. The flag is expected only with exactly three
        // components, so grey or four-component pictures go without it whatever their sampling.
        const bool sampling = components == 3 && (want["YCbCrSubSampling"] == "2 2" ||
                                                  want["YCbCrSubSampling"] == "2 1" ||
                                                  want["YCbCrSubSampling"] == "1 2");
        EXPECT_EQ(sampling, p.info.dlna_sampling != 0);
        EXPECT_EQ(std::string(name) == "mpo.mpo", p.info.mpf != 0);
        // Without -b exiftool prints just a placeholder for binary tags, so only presence is
        // compared here; the thumbnail test compares the bytes.
        EXPECT_EQ(want.count("ThumbnailImage") != 0, p.info.thumbnail != nullptr);
    }
}

TEST(JpegInfo, KeepsTheLastCommentBeforeTheScan) {
    parsed p;
    parse_file(&p, fixture("twocom.jpg"));
    ASSERT_TRUE(p.ok);
    // The comment is not among the fields compared with exiftool above, so its text is pinned
    // here.
    EXPECT_EQ("second", text(p.info.comment));
}

TEST(JpegInfo, ThumbnailEqualsExiftoolsAndHasItsOwnProfile) {
    for (const char *name : {"exif.jpg", "exif_xmp.jpg"}) {
        parsed p;
        parse_file(&p, fixture(name));
        ASSERT_TRUE(p.ok);
        ASSERT_NE(nullptr, p.info.thumbnail);
        const std::string want = pu_testing::run_command("exiftool -b -ThumbnailImage " +
                                                         pu_testing::shell_quote(fixture(name)));
        // Must be an ASSERT: the memcmp below reads want.size() bytes from the thumbnail.
        ASSERT_EQ(want.size(), p.info.thumbnail->size);
        EXPECT_EQ(0, memcmp(want.data(), p.info.thumbnail->data, want.size()));
        EXPECT_EQ(160u, p.info.thumbnail->width);
        EXPECT_EQ(120u, p.info.thumbnail->height);
        EXPECT_EQ(24u, p.info.thumbnail->depth);
        EXPECT_EQ(static_cast<uint32_t>(PMEDIA_IMAGE_TYPE_JPEG), p.info.thumbnail->image_type);
        // 160x120 lies within the 160x160 limit of JPEG_TN, so the profile comes from the
        // thumbnail's own size, not from that of the picture around it.
        EXPECT_STREQ("JPEG_TN", p.info.thumbnail->dlna_profile);
    }
    // Switching the thumbnail off must not switch off the rest of the Exif reading: orientation is
    // still 6.
    parsed without;
    parse_file(&without, fixture("exif.jpg"), false);
    ASSERT_TRUE(without.ok);
    EXPECT_EQ(nullptr, without.info.thumbnail);
    EXPECT_EQ(6u, without.info.orientation);
}

TEST(JpegInfo, MemorySourceParsesWithoutExif) {
    const std::string data = pu_testing::read_file(fixture("exif.jpg"));
    pmedia_source *s = pmedia_memory_source_create();
    pmedia_memory_source_set_buffer(s, data.data(), data.size());
    parsed p;
    // A thumbnail is asked for and the same file has one when read by path, yet from memory the
    // Exif fields keep their initial values. Width and size still come from the JPEG data itself.
    EXPECT_TRUE(pmedia_jpeg_info_parse(&p.info, s, true));
    s->free(s);
    EXPECT_EQ(640u, p.info.width);
    EXPECT_EQ(0u, p.info.orientation);
    EXPECT_EQ(nullptr, p.info.date);
    EXPECT_EQ(nullptr, p.info.thumbnail);
    EXPECT_EQ(data.size(), p.info.size);
}

TEST(JpegInfo, ExifFromMemoryGivesTheTags) {
    const std::string data = pu_testing::read_file(fixture("exif.jpg"));
    // Takes the whole JPEG file, not a cut-out Exif block. The caller gets a reference and gives
    // it back with exif_data_unref.
    ExifData *exif = pmedia_jpeg_exif_load_memory(data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_NE(nullptr, exif);
    uint16_t orientation = 0;
    EXPECT_TRUE(pmedia_jpeg_exif_get_short(exif, EXIF_TAG_ORIENTATION, &orientation));
    EXPECT_EQ(6u, orientation);
    // A text entry is no SHORT.
    EXPECT_FALSE(pmedia_jpeg_exif_get_short(exif, EXIF_TAG_COPYRIGHT, &orientation));
    const uint8_t *bytes = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(pmedia_jpeg_exif_get_data(exif, EXIF_TAG_COPYRIGHT, &bytes, &size));
    // Exif text normally counts its closing NUL in the size. strnlen drops it, and stays within
    // size if there is none.
    EXPECT_EQ("Test Owner", std::string(reinterpret_cast<const char *>(bytes),
                                        strnlen(reinterpret_cast<const char *>(bytes), size)));
    EXPECT_FALSE(pmedia_jpeg_exif_get_data(exif, EXIF_TAG_ARTIST, &bytes, &size));
    exif_data_unref(exif);
}

TEST(JpegInfo, RefusesWhatIsNoJpeg) {
    pu_testing::scratch_dir dir;
    std::string data = pu_testing::read_file(fixture("sm420.jpg"));
    std::string bad = data;
    // A JPEG starts with FF D8, so changing the second byte alone must be enough for a refusal.
    bad[1] = static_cast<char>(0xD7);
    ASSERT_TRUE(pu_testing::write_file(dir.file("bad.jpg"), bad));
    parsed p;
    parse_file(&p, dir.file("bad.jpg"));
    EXPECT_FALSE(p.ok);
    // The first 40 bytes keep a valid start, so this refusal has to come from the data ending too
    // early.
    ASSERT_TRUE(pu_testing::write_file(dir.file("cut.jpg"), data.substr(0, 40)));
    parsed cut;
    parse_file(&cut, dir.file("cut.jpg"));
    EXPECT_FALSE(cut.ok);
    parsed missing;
    // Setting the path of a missing file must still succeed, as parse_file asserts it; the failure
    // belongs to the parse.
    parse_file(&missing, dir.file("none.jpg"));
    EXPECT_FALSE(missing.ok);
}

TEST(JpegInfo, ProfileRule) {
    // The limits are inclusive and hold for both sides: 640x480 is JPEG_SM and 641x480 moves up to
    // JPEG_MED, while 1025x10 is JPEG_LRG for its width alone. One row past 4096, a zero width,
    // the progressive flag or a cleared sampling flag each leave no profile.
    struct {
        uint16_t w, h;
        uint8_t sampling, progressive;
        const char *want;
    } cases[] = {
        {160, 160, 1, 0, "JPEG_TN"},    {640, 480, 1, 0, "JPEG_SM"},   {640, 480, 1, 1, nullptr},
        {641, 480, 1, 0, "JPEG_MED"},   {1024, 768, 1, 0, "JPEG_MED"}, {1025, 10, 1, 0, "JPEG_LRG"},
        {4096, 4096, 1, 0, "JPEG_LRG"}, {4096, 4097, 1, 0, nullptr},   {640, 480, 0, 0, nullptr},
        {0, 480, 1, 0, nullptr},
    };
    for (const auto &c : cases) {
        pmedia_jpeg_info info;
        pmedia_jpeg_info_init(&info);
        info.width = c.w;
        info.height = c.h;
        info.dlna_sampling = c.sampling;
        info.progressive = c.progressive;
        EXPECT_EQ(text(c.want), text(pmedia_jpeg_info_get_dlna_profile(&info)))
            << c.w << "x" << c.h;
    }
    // Files: baseline 4:2:0 of each size, and grey-scale without a profile.
    struct {
        const char *name;
        const char *want;
    } files[] = {{"sm420.jpg", "JPEG_SM"}, {"prog.jpg", nullptr}, {"med.jpg", "JPEG_MED"},
                 {"lrg.jpg", "JPEG_LRG"},  {"big.jpg", nullptr},  {"gray.jpg", nullptr},
                 {"s444.jpg", nullptr}};
    // Here the parser fills the fields that the table above sets by hand, so a wrong size or flag
    // from the walk shows up as a wrong profile.
    for (const auto &f : files) {
        parsed p;
        parse_file(&p, fixture(f.name));
        ASSERT_TRUE(p.ok) << f.name;
        EXPECT_EQ(text(f.want), text(pmedia_jpeg_info_get_dlna_profile(&p.info))) << f.name;
    }
}

TEST(JpegInfo, ToPictureCopiesTheBytes) {
    pmedia_jpeg_info info;
    pmedia_jpeg_info_init(&info);
    info.width = 640;
    info.height = 480;
    info.bits_per_pixel = 24;
    info.dlna_sampling = 1;
    info.size = 5;
    pmedia_picture picture;
    pmedia_picture_init(&picture);
    ASSERT_TRUE(pmedia_jpeg_info_to_picture(&info, "abcde", 5, &picture));
    EXPECT_EQ(0, memcmp(picture.data, "abcde", 5));
    EXPECT_EQ(5u, picture.size);
    EXPECT_STREQ("JPEG_SM", picture.dlna_profile);
    // Null bytes are no error: the call succeeds and data becomes null, although picture still
    // held the five bytes of the first call.
    ASSERT_TRUE(pmedia_jpeg_info_to_picture(&info, nullptr, 0, &picture));
    EXPECT_EQ(nullptr, picture.data);
    pmedia_picture_free(&picture);
}

TEST(JpegExifBuild, ByteForByte) {
    pmedia_jpeg_info info;
    pmedia_jpeg_info_init(&info);
    info.orientation = 6;
    uint8_t *data = nullptr;
    uint32_t length = 0;
    ASSERT_TRUE(pmedia_jpeg_exif_build(&info, &data, &length));
    // Offsets inside the block count from the 'I','I' at byte 6. The 8-byte header, the 2-byte
    // count, four entries of 12 and the 4-byte next-IFD field end at 62, where the first 8-byte
    // rational starts; the second follows at 70. With the 6 leading bytes the total is 6 + 62 + 16
    // = 84.
    const uint8_t want6[84] = {
        'E',  'x',  'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,  // header, IFD0 at 8
        4,    0,                                                  // four entries
        0x12, 0x01, 3,   0,   1, 0, 0,   0,   6,  0, 0, 0,        // Orientation 6
        0x1A, 0x01, 5,   0,   1, 0, 0,   0,   62, 0, 0, 0,        // XResolution at 62
        0x1B, 0x01, 5,   0,   1, 0, 0,   0,   70, 0, 0, 0,        // YResolution at 70
        0x28, 0x01, 3,   0,   1, 0, 0,   0,   2,  0, 0, 0,        // ResolutionUnit inches
        0,    0,    0,   0,                                       // no next IFD
        72,   0,    0,   0,   1, 0, 0,   0,   72, 0, 0, 0, 1, 0, 0, 0};
    ASSERT_EQ(84u, length);
    EXPECT_EQ(0, memcmp(want6, data, 84));
    // The caller owns each built block. It is freed here because the second build overwrites the
    // pointer.
    pu_alloc_free(data);

    // Orientation 0 drops its entry, so everything behind it moves up by 12 bytes: the length
    // falls from 84 to 72, the count at byte 14 to 3, and XResolution becomes the first entry at
    // byte 16. Its value offset 50 means byte 6 + 50 = 56 of the block, where the 72 is.
    info.orientation = 0;
    ASSERT_TRUE(pmedia_jpeg_exif_build(&info, &data, &length));
    ASSERT_EQ(72u, length);
    EXPECT_EQ(3, data[14]);
    EXPECT_EQ(0x1A, data[16]);
    EXPECT_EQ(50, data[24]);  // XResolution value at 14 + 12 x 3
    EXPECT_EQ(72, data[56]);
    pu_alloc_free(data);
}

}  // namespace
