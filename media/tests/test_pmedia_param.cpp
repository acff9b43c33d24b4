// Request parameters and type tables: setters and their refusals, query text built and read
// back, MIME types to file-type codes, extensions and image types to MIME types, titles and
// display names of paths, dates and blank texts.
#include <gtest/gtest.h>

#include <string>

#include "av/pav_didl_format.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_param.h"

namespace {

// The list is initialised and freed as a string array, which is why pu_str_array_diff can compare
// two of them further down.
struct params {
    pu_param p;
    params() { pu_str_array_init(&p); }
    ~params() { pu_str_array_free(&p); }
};

// Puts the prefix into the buffer before building, so the result shows that the query is appended
// and the existing text kept.
std::string query_of(const pu_param *p, const std::string &prefix = "") {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pu_array_catn(&text, prefix.data(), static_cast<uint32_t>(prefix.size()));
    // EXPECT, because ASSERT can't be used in a function that returns a value; the buffer is also
    // still freed after a failure.
    EXPECT_TRUE(pmedia_param_build_query(p, &text));
    // Copies by length, so no terminator is needed. An empty buffer may have no data pointer,
    // hence the fallback to "".
    std::string out(static_cast<const char *>(text.data ? text.data : ""), text.used);
    pu_array_free(&text);
    return out;
}

// Tries the values just outside the valid ranges, 1 to 11 for files and 1 to 4 for images, then
// every value inside them.
TEST(MediaParams, SettersAndRefusals) {
    params p;
    EXPECT_FALSE(pmedia_param_set_file(&p.p, 0));
    EXPECT_FALSE(pmedia_param_set_file(&p.p, 12));
    EXPECT_FALSE(pmedia_param_set_thumbnail(&p.p, 0));
    EXPECT_FALSE(pmedia_param_set_thumbnail(&p.p, 5));
    EXPECT_FALSE(pmedia_param_set_resolution(&p.p, 0, 480));
    EXPECT_FALSE(pmedia_param_set_resolution(&p.p, 640, 0));
    // The refused calls above must not have added anything.
    EXPECT_EQ(0u, pu_param_length(&p.p));
    // Starting from 1 shows that a failed read sets both outputs to zero rather than leaving them
    // alone.
    uint32_t w = 1, h = 1;
    EXPECT_FALSE(pmedia_param_get_resolution(&p.p, &w, &h));
    EXPECT_EQ(0u, w);
    EXPECT_EQ(0u, h);

    // The position is the file-type code minus one, so code 2 is "mp3"; the order must follow the
    // codes.
    const char *extensions[] = {"jpg", "mp3",  "mp4", "wma", "wmv", "flac",
                                "ogg", "aiff", "wav", "dff", "dsf"};
    // All passes use the same list, so setting "file" again must make the new value the one that
    // is read back.
    for (uint32_t code = 1; code <= 11; ++code) {
        ASSERT_TRUE(pmedia_param_set_file(&p.p, code));
        EXPECT_STREQ(extensions[code - 1], pu_param_get_value_by_name(&p.p, "file"));
        // The extension maps back to the code through its MIME type.
        EXPECT_EQ(code, pmedia_mime_type_to_file_type(
                            pmedia_file_extension_to_mime_type(extensions[code - 1])));
    }
    // Ordered by image type in the same way: type 2 is "png".
    const char *pictures[] = {"jpg", "png", "bmp", "gif"};
    for (uint32_t type = 1; type <= 4; ++type) {
        ASSERT_TRUE(pmedia_param_set_thumbnail(&p.p, type));
        EXPECT_STREQ(pictures[type - 1], pu_param_get_value_by_name(&p.p, "thumbnail"));
        EXPECT_STREQ(pmedia_image_type_to_mime_type(type),
                     pmedia_thumbnail_extension_to_mime_type(pictures[type - 1]));
    }
    EXPECT_EQ(nullptr, pmedia_image_type_to_mime_type(0));
    EXPECT_EQ(nullptr, pmedia_image_type_to_mime_type(5));
    // The thumbnail lookup is case-sensitive, so upper case finds nothing.
    EXPECT_EQ(nullptr, pmedia_thumbnail_extension_to_mime_type("JPG"));
    EXPECT_EQ(nullptr, pmedia_file_extension_to_mime_type("png"));

    ASSERT_TRUE(pmedia_param_set_resolution(&p.p, 160, 120));
    ASSERT_TRUE(pmedia_param_get_resolution(&p.p, &w, &h));
    EXPECT_EQ(160u, w);
    EXPECT_EQ(120u, h);
    // Without the 'x' between the numbers the value is refused, and the 160 left in w from the
    // read above goes back to zero.
    ASSERT_TRUE(pu_param_set(&p.p, "resolution", "160by120"));
    EXPECT_FALSE(pmedia_param_get_resolution(&p.p, &w, &h));
    EXPECT_EQ(0u, w);
}

// Builds a query, parses it into a second list and compares the two, then feeds the parser odd and
// broken input.
TEST(MediaParams, QueryRoundTrip) {
    params p;
    // An empty list adds nothing, not even a '?', so the prefix comes back as it was.
    EXPECT_EQ("", query_of(&p.p));
    EXPECT_EQ("/x.jpg", query_of(&p.p, "/x.jpg"));
    ASSERT_TRUE(pmedia_param_set_file(&p.p, PMEDIA_FILE_TYPE_MP3));
    ASSERT_TRUE(pmedia_param_set_thumbnail(&p.p, PMEDIA_IMAGE_TYPE_JPEG));
    ASSERT_TRUE(pmedia_param_set_resolution(&p.p, 160, 160));
    std::string q = query_of(&p.p, "/media/1.mp3");
    // Parameters appear in the order they were set, the first after '?' and the others after '&'.
    EXPECT_EQ("/media/1.mp3?file=mp3&thumbnail=jpg&resolution=160x160", q);

    params back;
    // An old entry in the target proves that parsing replaces the list; a leftover would make the
    // diff nonzero.
    ASSERT_TRUE(pu_param_set(&back.p, "stale", "x"));
    ASSERT_TRUE(pmedia_param_parse_query(("http://10.0.0.1:8200" + q).c_str(), &back.p));
    EXPECT_EQ(0, pu_str_array_diff(&p.p, &back.p));
    ASSERT_TRUE(pmedia_param_parse_query(q.c_str(), &back.p));
    EXPECT_EQ(0, pu_str_array_diff(&p.p, &back.p));

    // A URI without a query gives an empty list; escapes are decoded.
    ASSERT_TRUE(pmedia_param_parse_query("/media/1.mp3", &back.p));
    EXPECT_EQ(0u, pu_param_length(&back.p));
    // %33 is the character '3', and '+' stands for a space.
    ASSERT_TRUE(pmedia_param_parse_query("/a?file=mp%33&x=a+b", &back.p));
    EXPECT_STREQ("mp3", pu_param_get_value_by_name(&back.p, "file"));
    EXPECT_STREQ("a b", pu_param_get_value_by_name(&back.p, "x"));

    // Refusals leave the list empty.
    for (std::string bad : {std::string("/a?novalue"), std::string("http://[::1/x?a=b"),
                            "/a?" + std::string(9000, 'x') + "=1"}) {
        // Filled again on each pass, so an empty list afterwards shows that the failed parse
        // cleared it.
        ASSERT_TRUE(pu_param_set(&back.p, "stale", "x"));
        EXPECT_FALSE(pmedia_param_parse_query(bad.c_str(), &back.p)) << bad.substr(0, 40);
        EXPECT_EQ(0u, pu_param_length(&back.p));
    }
    std::string many = "/a?";
    // Forty short parameters make a text of 232 characters, so it is their number that is refused,
    // not the length. Removing the last '&' keeps an empty final parameter from being the cause.
    for (int i = 0; i < 40; ++i) many += "n" + std::to_string(i) + "=v&";
    many.pop_back();
    EXPECT_FALSE(pmedia_param_parse_query(many.c_str(), &back.p));
    EXPECT_EQ(0u, pu_param_length(&back.p));
}

TEST(MediaParams, MimeTypeToFileType) {
    // Case is ignored and anything from ';' on is dropped. Known types without a file code, such
    // as "image/png", and text without a slash give NONE.
    struct {
        const char *mime;
        uint32_t code;
    } cases[] = {
        {"audio/mpeg", PMEDIA_FILE_TYPE_MP3},
        {"AUDIO/MPEG", PMEDIA_FILE_TYPE_MP3},
        {"audio/mpeg;charset=x", PMEDIA_FILE_TYPE_MP3},
        {"audio/L16", PMEDIA_FILE_TYPE_NONE},
        {"audio/x-ms-wma", PMEDIA_FILE_TYPE_WMA},
        {"audio/x-flac", PMEDIA_FILE_TYPE_FLAC},
        {"audio/ogg", PMEDIA_FILE_TYPE_OGG},
        {"audio/mp4", PMEDIA_FILE_TYPE_MP4},
        {"audio/aiff", PMEDIA_FILE_TYPE_AIFF},
        {"audio/x-dff", PMEDIA_FILE_TYPE_DFF},
        {"audio/wav", PMEDIA_FILE_TYPE_WAV},
        {"audio/x-dsf", PMEDIA_FILE_TYPE_DSF},
        {"image/JPEG", PMEDIA_FILE_TYPE_JPEG},
        {"image/png", PMEDIA_FILE_TYPE_NONE},
        {"video/x-ms-wmv", PMEDIA_FILE_TYPE_WMV},
        {"video/mpeg", PMEDIA_FILE_TYPE_NONE},
        {"audiompeg", PMEDIA_FILE_TYPE_NONE},
        {"", PMEDIA_FILE_TYPE_NONE},
    };
    for (const auto &c : cases) EXPECT_EQ(c.code, pmedia_mime_type_to_file_type(c.mime)) << c.mime;
    EXPECT_EQ(0u, pmedia_mime_type_to_file_type(nullptr));
}

// The title is the last path component up to its last dot, so "song.tar.gz" gives "song.tar" and a
// dot in a directory name has no effect. A path ending in a slash and a name whose sole dot comes
// first give no title.
TEST(MediaPaths, Titles) {
    struct {
        const char *path;
        bool ok;
        const char *title;
    } cases[] = {
        {"/a/b/song.tar.gz", true, "song.tar"}, {"/a/b/README", true, "README"},
        {"/a/b/.profile", false, nullptr},      {"/a/b/", false, nullptr},
        {"plain.mp3", true, "plain"},           {"/a.b/c.", true, "c"},
    };
    for (const auto &c : cases) {
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        // Preset so that a refusal can be seen to leave the caller's buffer alone, while success
        // replaces the text.
        pu_uchar_array_copys0(&text, "untouched");
        EXPECT_EQ(c.ok, pmedia_path_get_title(c.path, &text)) << c.path;
        EXPECT_STREQ(c.ok ? c.title : "untouched", pu_uchar_array_str(&text)) << c.path;
        pu_array_free(&text);
    }
}

// What follows the last slash is dropped; the nearest directory comes first and its parents follow
// in brackets, up to count names in all. A count of 9 on three directories simply gives all three,
// and the empty component in "/data//album/" ends the walk after "album".
TEST(MediaPaths, DisplayNames) {
    struct {
        const char *path;
        uint32_t count;
        bool ok;
        const char *name;
    } cases[] = {
        {"/data/music/album/", 2, true, "album (music)"},
        {"/data/music/album/", 3, true, "album (music) (data)"},
        {"/data/music/album/", 9, true, "album (music) (data)"},
        {"/data/music/album/track.mp3", 2, true, "album (music)"},
        {"/data/music/album/", 1, true, "album"},
        {"/data//album/", 3, true, "album"},
        {"music/album/x", 3, true, "album (music)"},
        {"/data/music/album/", 0, false, ""},
        {"/", 2, false, ""},
        {"//", 2, false, ""},
        {"/a", 2, false, ""},
        {"nodir", 2, false, ""},
    };
    for (const auto &c : cases) {
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        // Unlike the title function, a refusal here empties the buffer: the failing rows expect ""
        // and not "stale".
        pu_uchar_array_copys0(&text, "stale");
        EXPECT_EQ(c.ok, pmedia_path_make_display_name(c.path, &text, c.count)) << c.path;
        EXPECT_STREQ(c.name, pu_uchar_array_str(&text)) << c.path << " " << c.count;
        pu_array_free(&text);
    }
}

// Space, tab and newline count as blank, as do null and the empty string, but a carriage return
// doesn't.
TEST(MediaText, BlankAndDate) {
    EXPECT_TRUE(pmedia_str_is_blank(nullptr));
    EXPECT_TRUE(pmedia_str_is_blank(""));
    EXPECT_TRUE(pmedia_str_is_blank(" \t\n "));
    EXPECT_FALSE(pmedia_str_is_blank("\r"));
    EXPECT_FALSE(pmedia_str_is_blank("  a "));

    pu_uchar_array text;
    pu_uchar_array_init(&text);
    const int32_t t = 1700000000;
    ASSERT_TRUE(pmedia_date_to_string(t, &text));
    // One byte more than the date length, because the formatter's return value is used below as
    // the index of the terminator that the test writes itself.
    char expected[PAV_DIDL_DATE_LENGTH + 1];
    expected[pav_didl_date_fmt(expected, &t)] = '\0';
    EXPECT_STREQ(expected, pu_uchar_array_str(&text));
    int32_t back = 0;
    // Scanning the text back must give the same number, so the conversion loses nothing.
    EXPECT_NE(0u, pav_didl_date_scan(pu_uchar_array_str(&text), &back));
    EXPECT_EQ(t, back);
    pu_array_free(&text);
    EXPECT_STREQ("res@protocolInfo", pmedia_attribute_name_res_protocol_info());
    EXPECT_STREQ("desc@nameSpace", pmedia_attribute_name_desc_name_space());
}

}  // namespace
