// The file types page's checks and the default file-type file without a server: the accepted
// and refused extensions and MIME types, the file's text, and the reset's parser (pairs kept in
// step, other roots and elements skipped, a long text or an element inside a text ending the
// collection).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/veltrano/mstweb_page_mimetype.h"

namespace {

// Two parallel lists: entry i of ext belongs to entry i of mime. The constructor and destructor
// tie the arrays to the scope, so a failed ASSERT, which returns early, still frees them.
struct lists {
    pu_str_array ext, mime;
    lists() {
        pu_str_array_init(&ext);
        pu_str_array_init(&mime);
    }
    ~lists() {
        pu_str_array_free(&ext);
        pu_str_array_free(&mime);
    }
    // Counts by ext alone and reads mime at the same position, so it relies on both having the
    // same length. Two pairs come out as "a&b=x/<y>,wav=audio/wav", and empty lists as an empty
    // string.
    std::string joined() const {
        std::string out;
        for (uint32_t i = 0; i < pu_array_count(&ext.list); ++i) {
            if (!out.empty()) out += ",";
            out +=
                std::string(pu_str_array_get_pos(&ext, i)) + "=" + pu_str_array_get_pos(&mime, i);
        }
        return out;
    }
};

TEST(MstwebMimetype, Checks) {
    struct row {
        const char *text;
        bool extension_ok, mimetype_ok;
    };
    // No text passes both checks: an extension may not contain a slash, and a MIME type needs
    // exactly one with something before it. Nothing has to follow the slash, so "video/" passes. A
    // semicolon is accepted after the slash, as in "text/plain; charset=utf-8", but not before it,
    // and a comma or control character is refused in either part.
    for (const row &r : std::vector<row>{
             {"mp4", true, false},
             {"MP4", true, false},
             {".mp4", false, false},
             {"a/b", false, true},
             {"m*v", false, false},
             {"", false, false},
             {"a,b", false, false},
             {"a\rb", false, false},
             {"video/mp4", false, true},
             {"video", true, false},
             {"/mp4", false, false},
             {"video/mp4/x", false, false},
             {"vi;deo/mp4", false, false},
             {"text/plain; charset=utf-8", false, true},
             {"video/", false, true},
             {"video/a,b", false, false},
             {"video/a\x01", false, false},
         }) {
        EXPECT_EQ(mstweb_model_mimetype_check_extention(r.text), r.extension_ok) << r.text;
        EXPECT_EQ(mstweb_model_mimetype_check_mimetype(r.text), r.mimetype_ok) << r.text;
    }
    EXPECT_FALSE(mstweb_model_mimetype_check_extention(nullptr));
    EXPECT_FALSE(mstweb_model_mimetype_check_mimetype(nullptr));
}

// The values contain characters that XML reserves, so the test shows that they are escaped on
// writing and come back unchanged on reading.
TEST(MstwebMimetype, DefaultFileIsWrittenAndReadBack) {
    lists in;
    for (const char *p : {"a&b", "wav"}) pu_str_array_cato(&in.ext, p);
    for (const char *p : {"x/<y>", "audio/wav"}) pu_str_array_cato(&in.mime, p);
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    ASSERT_TRUE(mstweb_model_mimetype_make_default_filetype(&in.ext, &in.mime, &text));
    const std::string written(reinterpret_cast<const char *>(text.data), pu_array_count(&text));
    // Compares the whole text, so the tabs, line ends and pair order are part of what is fixed
    // here.
    EXPECT_EQ(written,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<default_filetype_list>\n"
              "\t<filetype>\n\t\t<extention>a&amp;b</extention>\n\t\t<mimetype>x/&lt;y&gt;"
              "</mimetype>\n\t</filetype>\n"
              "\t<filetype>\n\t\t<extention>wav</extention>\n\t\t<mimetype>audio/wav</mimetype>\n"
              "\t</filetype>\n</default_filetype_list>\n");
    lists out;
    ASSERT_TRUE(mstweb_model_mimetype_parse_default_filetype(
        written.data(), static_cast<uint32_t>(written.size()), &out.ext, &out.mime));
    EXPECT_EQ(out.joined(), "a&b=x/<y>,wav=audio/wav");
    pu_array_free(&text);
}

TEST(MstwebMimetype, ParserRules) {
    // Longer than the parser accepts for one text.
    const std::string long_text(256, 'x');
    struct row {
        std::string file, pairs;
    };
    // An extension without a MIME type gives no pair, and the order of the two inside a filetype
    // does not matter. A foreign root gives nothing, while unknown elements are passed over and
    // later pairs still count. An element inside a text or an overlong text stops the collection
    // for good: in the fourth row the sound "c" pair after the bad one is lost as well, and "a"
    // stays.
    for (const row &r : std::vector<row>{
             {"<default_filetype_list><filetype><extention>a</extention></filetype>"
              "<filetype><mimetype>x/b</mimetype><extention>b</extention></filetype>"
              "</default_filetype_list>",
              "b=x/b"},
             {"<other><filetype><extention>a</extention><mimetype>x/a</mimetype></filetype>"
              "</other>",
              ""},
             {"<default_filetype_list><x><extention>a</extention><mimetype>x/a</mimetype></x>"
              "<filetype><note>n</note><extention>c</extention><mimetype>x/c</mimetype>"
              "</filetype></default_filetype_list>",
              "c=x/c"},
             {"<default_filetype_list><filetype><extention>a</extention><mimetype>x/a</mimetype>"
              "</filetype><filetype><extention>b<i/></extention><mimetype>x/b</mimetype>"
              "</filetype><filetype><extention>c</extention><mimetype>x/c</mimetype></filetype>"
              "</default_filetype_list>",
              "a=x/a"},
             {"<default_filetype_list><filetype><extention>a</extention><mimetype>x/a</mimetype>"
              "</filetype><filetype><extention>" +
                  long_text +
                  "</extention><mimetype>x/b</mimetype></filetype>"
                  "</default_filetype_list>",
              "a=x/a"},
             // No final call: a file cut short keeps what was whole.
             {"<default_filetype_list><filetype><extention>a</extention><mimetype>x/a</mimetype>"
              "</filetype><filetype><extention>b",
              "a=x/a"},
         }) {
        // Fresh lists for each row, so that pairs from one file cannot show up in the next. The
        // parser returns true even when it collects nothing or stops early.
        lists out;
        ASSERT_TRUE(mstweb_model_mimetype_parse_default_filetype(
            r.file.data(), static_cast<uint32_t>(r.file.size()), &out.ext, &out.mime))
            << r.file;
        EXPECT_EQ(out.joined(), r.pairs) << r.file;
    }
    lists bad;
    // A closing tag that does not match is an error in the XML itself and makes the call fail,
    // unlike a file that merely ends too soon.
    const std::string broken = "<default_filetype_list></other>";
    EXPECT_FALSE(mstweb_model_mimetype_parse_default_filetype(
        broken.data(), static_cast<uint32_t>(broken.size()), &bad.ext, &bad.mime));
}

}  // namespace
