// The ID3 tag reader on hand-built tags (every version, flag, extended header, encoding and
// edge table of the fixture writer), on tags that ffmpeg and eyeD3 wrote (against ffprobe and
// exiftool), genre resolution, the text conversions and the picture search.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media/pmedia_extract_source.h"
#include "media/pmedia_id3.h"
#include "media/pmedia_mp3.h"
#include "media/tests/pmedia_mp3_test_support.h"
#include "util/pu_alloc.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"

using pmedia_mp3_test::fixture;
using pmedia_mp3_test::fixture_dir;

namespace {

// Feeds tagged fixture files and short byte strings to the ID3 functions and compares the results
// with a table, with literals or with the answers of outside tools. Tests that parse keep the tag
// in a tag_holder: its constructor has to run before an offset is set or a file parsed, and its
// destructor frees the tag, so fields are compared while the holder lives. Picture tests pair init
// and free by hand around each extraction, including the ones that fail. Two helpers turn tag
// fields and picture data into strings that can be compared directly.
struct tag_holder {
    pmedia_id3_tag tag;
    tag_holder() { pmedia_id3_tag_init(&tag); }
    ~tag_holder() { pmedia_id3_tag_free(&tag); }
};

// Gives a field as text, so that rows of the expectation table can name it. A null string becomes
// "-", which keeps it distinct from an empty one, and an unknown name becomes "?" plus the name,
// so a misspelt row shows up as a mismatch. The track is a number and is handled before the string
// lookup.
std::string field(const pmedia_id3_tag &t, const std::string &name) {
    const std::map<std::string, const char *> strings = {
        {"title", t.title}, {"artist", t.artist},   {"genre", t.genre},
        {"album", t.album}, {"comment", t.comment}, {"copyright", t.copyright},
        {"year", t.year},   {"date", t.date},       {"album_artist", t.album_artist}};
    if (name == "track") return std::to_string(t.track);
    auto it = strings.find(name);
    if (it == strings.end()) return "?" + name;
    return it->second ? it->second : "-";
}

// Copies by size, so zero bytes inside the image survive, and the copy stays valid after the
// picture is freed. Null data gives an empty string.
std::string picture_bytes(const pmedia_picture &p) {
    return p.data ? std::string(reinterpret_cast<const char *>(p.data), p.size) : std::string();
}

}  // namespace

// Each row of expect.tsv is file, field name and value, separated by tabs. Rows are grouped by
// file first, so a file is parsed once however many fields are checked.
TEST(Id3Tag, HandBuiltTagsGiveTheWriterExpectations) {
    ASSERT_FALSE(fixture_dir().empty());
    std::ifstream in(fixture("expect.tsv"));
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> cases;
    std::vector<std::string> order;
    for (std::string line; std::getline(in, line);) {
        std::istringstream row(line);
        std::string file, name, value;
        std::getline(row, file, '\t');
        std::getline(row, name, '\t');
        // Reads to the end of the line without a delimiter, so a value may itself contain tabs; a
        // missing value stays empty.
        std::getline(row, value);
        // The map sorts by name, so this list keeps the files in the order in which the table
        // first mentions them.
        if (!cases.count(file)) order.push_back(file);
        cases[file].push_back({name, value});
    }
    // Without this check a missing or empty table would leave nothing to loop over and the test
    // would pass.
    ASSERT_GT(order.size(), 20u);
    for (const std::string &file : order) {
        SCOPED_TRACE(file);
        tag_holder h;
        // The result is kept instead of asserted, because a "parse" row may expect failure. The
        // other rows are compared in either case, which also pins the fields after a failed parse.
        const bool ok = pmedia_id3_tag_parse_file(&h.tag, fixture(file).c_str());
        for (const auto &[name, value] : cases[file]) {
            if (name == "parse") {
                EXPECT_EQ(value == "1", ok);
            } else {
                EXPECT_EQ(value, field(h.tag, name)) << name;
            }
        }
    }
}

TEST(Id3Tag, UnsynchronisedTagIsFlaggedAndRestored) {
    tag_holder h;
    ASSERT_TRUE(pmedia_id3_tag_parse_file(&h.tag, fixture("v23_unsync.mp3").c_str()));
    EXPECT_EQ(1, h.tag.unsynchronised);
    // The expected title begins and ends with U+00FF, which is C3 BF in UTF-8.
    EXPECT_STREQ("\xc3\xbfHidden\xc3\xbf", h.tag.title);
    EXPECT_STREQ("Tag artist", h.tag.artist);
    // Frames unsynchronised one by one in v2.4 are restored without the tag's flag.
    tag_holder v24;
    ASSERT_TRUE(pmedia_id3_tag_parse_file(&v24.tag, fixture("v24_unsync_frames.mp3").c_str()));
    EXPECT_EQ(0, v24.tag.unsynchronised);
    EXPECT_STREQ("\xc3\xbfHidden\xc3\xbf", v24.tag.title);
    EXPECT_STREQ("Artist \xc3\xbf", v24.tag.artist);
}

// Uses ffprobe as the reference, so the expected text is not written down here except for the year
// and date.
TEST(Id3Tag, TagsOfFfmpegAndEyeD3EqualFfprobe) {
    for (const char *file : {"tags_v23.mp3", "tags_v24.mp3", "eyed3.mp3"}) {
        SCOPED_TRACE(file);
        const std::string path = fixture(file);
        tag_holder h;
        ASSERT_TRUE(pmedia_id3_tag_parse_file(&h.tag, path.c_str()));
        for (const char *name :
             {"title", "artist", "album", "genre", "album_artist", "comment", "copyright"}) {
            const std::string want = pmedia_mp3_test::ffprobe_tag(path, name);
            // ffprobe_tag gives an empty string where there is no value, while field() gives "-"
            // for a null string, so the two are aligned before comparing.
            EXPECT_EQ(want.empty() ? "-" : want, field(h.tag, name)) << name;
        }
        const std::string track = pmedia_mp3_test::ffprobe_tag(path, "track");
        // stoul reads the leading digits and stops at the first other character, so an answer such
        // as "3/12" would compare as 3.
        EXPECT_EQ(std::to_string(std::stoul(track)), field(h.tag, "track"));
    }
    tag_holder v23, v24;
    ASSERT_TRUE(pmedia_id3_tag_parse_file(&v23.tag, fixture("tags_v23.mp3").c_str()));
    ASSERT_TRUE(pmedia_id3_tag_parse_file(&v24.tag, fixture("tags_v24.mp3").c_str()));
    EXPECT_STREQ("2020", v23.tag.year);
    EXPECT_STREQ("2021", v24.tag.year);  // from TDRC 2021-05-06
    // Day comes before month: 2021-05-06 gives "06" and then "05".
    EXPECT_STREQ("0605", v24.tag.date);
}

TEST(Id3Tag, FilePositionIsRestoredOnSuccessAndFailure) {
    for (const char *file : {"v22_pic.mp3", "v22_compressed.mp3", "v23_ext12.mp3", "cbr.mp3"}) {
        SCOPED_TRACE(file);
        const int fd = open(fixture(file).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // Starts away from offset 0, so a parser that merely rewound the file would be noticed.
        ASSERT_EQ(77, lseek(fd, 77, SEEK_SET));
        pu_file_status status;
        ASSERT_TRUE(pu_file_get_fstatus(fd, &status));
        tag_holder h;
        // The return value is left unchecked because the list mixes files; what counts here is the
        // descriptor's position afterwards.
        pmedia_id3_tag_parse(&h.tag, fd, &status);
        // Moving by 0 from the current position reports the offset without changing it.
        EXPECT_EQ(77, lseek(fd, 0, SEEK_CUR));
        close(fd);
    }
}

// Puts 1000 filler bytes before a tagged file. The tag parser gets the offset through a setter,
// which must come after init and before the parse, while the picture search takes it as its last
// argument.
TEST(Id3Tag, TagAtAnOffset) {
    const std::string tagged = pu_testing::read_file(fixture("v22_pic.mp3"));
    const std::string path = std::string(PU_TEST_BINARY_DIR) + "/id3_offset.bin";
    ASSERT_TRUE(pu_testing::write_file(path, std::string(1000, 'x') + tagged));
    tag_holder h;
    pmedia_id3_tag_set_offset(&h.tag, 1000);
    ASSERT_TRUE(pmedia_id3_tag_parse_file(&h.tag, path.c_str()));
    EXPECT_STREQ("Title 22", h.tag.title);
    pmedia_picture p;
    pmedia_picture_init(&p);
    EXPECT_TRUE(pmedia_id3_extract_picture(&p, path.c_str(), 1000));
    EXPECT_EQ(pu_testing::read_file(fixture("cover.jpg")), picture_bytes(p));
    pmedia_picture_free(&p);
}

TEST(Id3Genre, Resolution) {
    struct row {
        const char *text;
        bool ok;
        const char *out;
    };
    // The rows cover references by number and by code, a doubled parenthesis that stands for a
    // literal one, unclosed references and references behind other text. A number without a name,
    // such as 148, still succeeds but gives an empty string; "(17)Rock" gives "Rock" once.
    const row rows[] = {
        {"(17)", true, "Rock"},
        {"(17)Rock", true, "Rock"},
        {"(0)", true, "Blues"},
        {"(147)", true, "Synthpop"},
        {"(148)", true, ""},
        {"((foo)", true, "(foo)"},
        {"(RX)", true, "Remix"},
        {"(CR)", true, "Cover"},
        {"(RZ)", false, nullptr},
        {"(CX)", false, nullptr},
        {"Pop (17)", true, "Pop "},
        {"Jazz", true, "Jazz"},
        {"(12x", true, "(x"},
        {"(", true, "("},
        {"(a)", true, "(a)"},
        {"(99999999999)", true, ""},
        {"x(1)", true, "xClassic Rock"},
        {"ab(1)", true, "abClassic Rock"},
        {"abcdef(1)", true, "abcdef"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        // Prefilled so that a call which reports success without writing its result fails the
        // comparison. After a refusal the buffer is not looked at.
        char out[64] = "untouched";
        EXPECT_EQ(r.ok, pmedia_id3_parse_genre(out, r.text, sizeof out));
        if (r.ok) {
            EXPECT_STREQ(r.out, out);
        }
    }
    // The size counts the terminator: "Pop" needs exactly 4 bytes and fits, while "Jazz" and the
    // "Rock" that "(17)" stands for need 5 and are refused.
    char small[4];
    EXPECT_FALSE(pmedia_id3_parse_genre(small, "(17)", sizeof small));
    EXPECT_FALSE(pmedia_id3_parse_genre(small, "Jazz", sizeof small));
    EXPECT_TRUE(pmedia_id3_parse_genre(small, "Pop", sizeof small));
    EXPECT_STREQ("Psychadelic", pmedia_id3_genre_name(67));
    EXPECT_STREQ("JPop", pmedia_id3_genre_name(146));
    // 147 is the last number that the rows above resolve to a name.
    EXPECT_EQ(nullptr, pmedia_id3_genre_name(148));
}

TEST(Id3Convert, Utf16AndTextByEncoding) {
    struct row {
        // Built with an explicit length in the rows that hold zero bytes, since a plain literal
        // would end at the first one.
        std::string bytes;
        int encoding;  // -1: pmedia_id3_convert_utf16
        const char *want;
    };
    // The "Caf\xe9" row is marked as encoding 3, yet a lone E9 is not valid UTF-8; it is expected
    // to be read as Latin-1. Literals are split where the next letter, such as "A" or "e", would
    // otherwise be taken as part of the hex escape.
    const row rows[] = {
        {std::string("\xfe\xff\0A\0B", 6), -1, "AB"},
        {std::string("\xff\xfe"
                     "A\0B\0",
                     6),
         -1, "AB"},
        {std::string("A\0B\0\0\0C\0", 8), -1, "AB"},  // no mark: little-endian, to the zero unit
        {std::string("A\0B", 3), -1, "A"},            // a cut-off unit is not read
        {std::string("\0A\0B", 4), 2, "AB"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         3, "Grüße"},
        {"Caf\xe9 au lait, caf\xe9 noir", 3, "Café au lait, café noir"},
        {"plain", 0, "plain"},
    };
    for (const row &r : rows) {
        char *out = nullptr;
        if (r.encoding < 0) {
            EXPECT_TRUE(pmedia_id3_convert_utf16(r.bytes.data(), r.bytes.size(), &out));
        } else {
            EXPECT_TRUE(pmedia_id3_convert_text(r.bytes.data(), r.bytes.size(), &out,
                                                static_cast<uint32_t>(r.encoding)));
        }
        ASSERT_NE(nullptr, out) << r.want;
        EXPECT_STREQ(r.want, out);
        // The converted string belongs to the caller, so each row releases its own.
        pu_alloc_free(out);
    }
    // The length includes the mark and the terminator: FF FE, "A" and a zero unit make 6 bytes,
    // and the data after them starts at offset 6.
    EXPECT_EQ(6u, pmedia_id3_description_length("\xff\xfe"
                                                "A\0\0\0xx",
                                                8, 1));
    EXPECT_EQ(2u, pmedia_id3_description_length("\0\0\xff\xfe", 4, 1));
    EXPECT_EQ(4u, pmedia_id3_description_length("abc\0d", 5, 0));
    EXPECT_EQ(3u, pmedia_id3_description_length("abc", 3, 0));  // no terminator in the frame
    // The zero bytes at 0 and 2 do not form an aligned zero unit: the units are 00 61 and a lone
    // 00, so the whole size is returned.
    EXPECT_EQ(3u, pmedia_id3_description_length("\0a\0", 3, 2));
}

TEST(Id3Picture, ApicOfEveryTypeAndPic) {
    struct row {
        const char *file;
        const char *cover;
        uint32_t type;
        uint32_t width;
        uint32_t height;
    };
    const row rows[] = {
        {"apic_jpg.mp3", "cover.jpg", PMEDIA_IMAGE_TYPE_JPEG, 64, 48},
        {"apic_png.mp3", "cover.png", PMEDIA_IMAGE_TYPE_PNG, 64, 48},
        {"apic_gif.mp3", "cover.gif", PMEDIA_IMAGE_TYPE_GIF, 32, 24},
        {"apic_bmp.mp3", "cover.bmp", PMEDIA_IMAGE_TYPE_BMP, 20, 10},
        {"apic_utf16.mp3", "cover.png", PMEDIA_IMAGE_TYPE_PNG, 64, 48},
        {"apic_v24.mp3", "cover.jpg", PMEDIA_IMAGE_TYPE_JPEG, 64, 48},
        {"v22_pic.mp3", "cover.jpg", PMEDIA_IMAGE_TYPE_JPEG, 64, 48},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        pmedia_picture p;
        pmedia_picture_init(&p);
        ASSERT_TRUE(pmedia_id3_extract_picture(&p, fixture(r.file).c_str(), 0));
        EXPECT_EQ(r.type, p.image_type);
        EXPECT_EQ(r.width, p.width);
        EXPECT_EQ(r.height, p.height);
        EXPECT_EQ(pu_testing::read_file(fixture(r.cover)), picture_bytes(p));
        // The profile is checked for JPEG covers alone; these are 64x48, within the 160x160 that
        // JPEG_TN allows.
        if (r.type == PMEDIA_IMAGE_TYPE_JPEG) {
            EXPECT_STREQ("JPEG_TN", p.dlna_profile);
        }
        pmedia_picture_free(&p);
    }
    // Counts open descriptors around the failing files, so an error path that forgets to close its
    // file is caught.
    const int before = pmedia_mp3_test::open_descriptors();
    for (const char *file : {"apic_jpg_mime.mp3", "apic_truncated.mp3", "v23_unsync.mp3", "cbr.mp3",
                             "short_tag.mp3", "missing.mp3"}) {
        pmedia_picture p;
        pmedia_picture_init(&p);
        EXPECT_FALSE(pmedia_id3_extract_picture(&p, fixture(file).c_str(), 0)) << file;
        // A picture must still be fit to free after a failed extraction.
        pmedia_picture_free(&p);
    }
    EXPECT_EQ(before, pmedia_mp3_test::open_descriptors());
}

TEST(Id3Picture, CoversOfRealTaggersEqualExiftoolAlsoThroughAnExtractSource) {
    pmedia_extractor_list extractors;
    pmedia_extractor_list_init(&extractors);
    ASSERT_TRUE(pmedia_extractor_list_add(&extractors, pmedia_mp3_extractor_get_query_interface()));
    pu_param params;
    pu_str_array_init(&params);
    ASSERT_TRUE(pu_param_set(&params, "file", "mp3"));
    for (const char *file : {"tags_v23.mp3", "tags_v24.mp3", "eyed3.mp3"}) {
        SCOPED_TRACE(file);
        const std::string path = fixture(file);
        const std::string want = pu_testing::run_command(
            "exiftool -b -Picture " + pu_testing::shell_quote(path) + " 2>/dev/null");
        // Errors of exiftool go to /dev/null, so this is where a missing tool or a file without a
        // cover is noticed.
        ASSERT_GT(want.size(), 100u);
        pmedia_picture p;
        pmedia_picture_init(&p);
        ASSERT_TRUE(pmedia_id3_extract_picture(&p, path.c_str(), 0));
        EXPECT_EQ(want, picture_bytes(p));
        pmedia_picture_free(&p);

        // The same cover is now read through a source that is built from the extractor list and
        // the parameters, and it must give the same bytes.
        pmedia_source *s = pmedia_extract_source_create(&extractors, &params, path.c_str());
        ASSERT_NE(nullptr, s);
        ASSERT_TRUE(s->open(s));
        uint64_t size = 0;
        ASSERT_TRUE(s->get_size(s, &size));
        std::string got(size, '\0');
        uint32_t n = 0;
        ASSERT_TRUE(s->read(s, got.data(), static_cast<uint32_t>(size), &n));
        // A single read has to deliver the whole picture.
        EXPECT_EQ(size, n);
        EXPECT_EQ(want, got);
        s->free(s);
    }
    pu_str_array_free(&params);
    pmedia_extractor_list_clear(&extractors);
}
