// The plug-in's files: the parameter file's markers, the settings files (what is skipped, the
// write at once through ".tmp"), the text files (an unknown name fails the load), marker
// substitution, chunked elements and the sorting of string lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "plugins/veltrano/mstweb_util.h"
#include "testing/pu_test_support.h"
#include "util/pu_alloc.h"

namespace {

// Counts by the names and reads both lists at the same position, so it needs lists of equal
// length.
std::vector<std::pair<std::string, std::string>> pairs(const pu_str_array &names,
                                                       const pu_str_array &values) {
    std::vector<std::pair<std::string, std::string>> out;
    for (uint32_t i = 0; i < pu_array_count(&names.list); ++i) {
        out.emplace_back(pu_str_array_get_pos(&names, i), pu_str_array_get_pos(&values, i));
    }
    return out;
}

// Frees both lists when the scope ends, also when an ASSERT leaves the test early.
struct lists {
    pu_str_array names, values;
    lists() {
        pu_str_array_init(&names);
        pu_str_array_init(&values);
    }
    ~lists() {
        pu_str_array_free(&names);
        pu_str_array_free(&values);
    }
};

// Takes the length from the array's count, so the bytes need no nul at their end.
std::string str(const pu_uchar_array &a) {
    return std::string(reinterpret_cast<const char *>(a.data), pu_array_count(&a));
}

TEST(MstwebUtil, ParameterValuesHaveHomeAndSeparatorReplaced) {
    // The comment element, the loose text "ignored" and the extra element are there to be passed
    // over: one pair has to come out.
    const std::string xml =
        "<?xml version='1.0'?><parameter_list><comment><id>x</id></comment>"
        "<parameter>ignored<id>HTML_RESOURCE_DIR</id><value>[[HOME]]html[[SEPARATOR]]</value>"
        "<extra>1</extra></parameter></parameter_list>";
    lists l;
    // The first argument picks the kind of file: 0 is the parameter file with its markers, 1 the
    // text file.
    ASSERT_TRUE(
        mstweb_util_xml_load_bytes(0, "/srv/web/", xml.data(), xml.size(), &l.names, &l.values));
    ASSERT_EQ(pairs(l.names, l.values).size(), 1u);
    // [[HOME]] becomes "/srv/web/" with its own slash, then "html" follows, and [[SEPARATOR]]
    // gives the last "/".
    EXPECT_EQ(pairs(l.names, l.values)[0].second, "/srv/web/html/");
}

TEST(MstwebUtil, MalformedOrUnknownXmlFailsTheLoad) {
    // In order: a wrong root element, a name that is not known, a parameter without an id, one
    // with two ids and no value, a document that breaks off, and an unknown name in a text file.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "<other><parameter><id>MS_CONFIG_DIR</id><value>x</value></parameter></other>"},
        {0,
         "<parameter_list><parameter><id>NO_SUCH</id><value>x</value></parameter>"
         "</parameter_list>"},
        {0, "<parameter_list><parameter><value>x</value></parameter></parameter_list>"},
        {0,
         "<parameter_list><parameter><id>MS_CONFIG_DIR</id><id>MS_CONFIG_DIR</id>"
         "</parameter></parameter_list>"},
        {0, "<parameter_list><parameter><id>MS_CONFIG_DIR</id>"},
        {1, "<text_list><text><id>NOT_A_TEXT</id><value>x</value></text></text_list>"},
    };
    for (const auto &c : cases) {
        lists l;
        EXPECT_FALSE(mstweb_util_xml_load_bytes(c.first, "/d/", c.second.data(), c.second.size(),
                                                &l.names, &l.values))
            << c.second;
    }
    const std::string ok =
        "<text_list><text><id>COMMON_APPLY</id><value>A &amp; B</value></text>"
        "</text_list>";
    lists l;
    // The text kind is loaded here without a home directory. The entity is decoded on loading, so
    // the stored value is plain "A & B" and has to be escaped again when it goes into a reply.
    ASSERT_TRUE(mstweb_util_xml_load_bytes(1, nullptr, ok.data(), ok.size(), &l.names, &l.values));
    EXPECT_EQ(pairs(l.names, l.values)[0].second, "A & B");
}

TEST(MstwebUtil, SettingsLinesSkipCommentsBlanksAndEmptyParts) {
    // An empty line ends the reading and is not merely passed over: in the first case the setting
    // after it is lost, and in the second nothing is read. In the third, a leading space, an empty
    // value, an empty name and a missing "=" each drop the line, and the carriage return is cut
    // from "ja". The fourth shows that the last line needs no newline.
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
        cases = {
            {"LANGUAGE=ja\n\nSHOW_SECURITY_DIALOG=true\n", {{"LANGUAGE", "ja"}}},
            {"\nLANGUAGE=ja\n", {}},
            {"#LANGUAGE=en\n LANGUAGE=en\nLANGUAGE=\n=x\nnoequals\nLANGUAGE=ja\r\n",
             {{"LANGUAGE", "ja"}}},
            {"UNKNOWN=1\nSHOW_SECURITY_DIALOG=false", {{"SHOW_SECURITY_DIALOG", "false"}}},
        };
    for (const auto &c : cases) {
        lists l;
        // Lines that are passed over are no error: the call succeeds even when no setting comes
        // out.
        ASSERT_TRUE(mstweb_util_config_parse(c.first.data(), c.first.size(), &l.names, &l.values));
        EXPECT_EQ(pairs(l.names, l.values), c.second) << c.first;
    }
}

TEST(MstwebUtil, MarkersAreReplacedInOnePass) {
    // The null in the markers ends the table. A null among the values does not: it leaves that
    // marker as it stands in the text.
    const char *markers[] = {"[[A]]", "[[B]]", "[[AB]]", nullptr};
    const char *values[] = {"[[B]]", nullptr, "never", nullptr};
    const std::string text = "x[[A]]y[[A]][[B]]z";
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    ASSERT_TRUE(mstweb_util_translate_str(text.data(), text.size(), markers, values, &out));
    // Both [[A]] turn into the text "[[B]]", and the third [[B]] is the marker from the input,
    // kept because its value is null.
    EXPECT_EQ(str(out), "x[[B]]y[[B]][[B]]z");
    pu_array_free(&out);
    // A text made only of markers with empty values gives the empty text.
    const char *empty_values[] = {"", nullptr, "", nullptr};
    const std::string only = "[[A]][[AB]]";
    pu_uchar_array_init(&out);
    EXPECT_TRUE(mstweb_util_translate_str(only.data(), only.size(), markers, empty_values, &out));
    EXPECT_EQ(pu_array_count(&out), 0u);
    pu_array_free(&out);
}

TEST(MstwebUtil, ChunkedElementsCutAtCharacterBoundaries) {
    struct piece_case {
        std::string text;
        std::vector<size_t> sizes;
    };
    // 2046 ASCII bytes, then a 3-byte character that would straddle the 2047-byte cut.
    const std::string jp = "\xe3\x81\x82";
    // 5000 bytes split into 2047, 2047 and 906. In the second case a cut at 2047 would leave one
    // byte of the character behind, so the cut moves back to 2046 and the rest is 3 + 1 = 4 bytes.
    // Exactly 2047 bytes give one piece and no empty second one.
    const std::vector<piece_case> cases = {
        {std::string(5000, 'a'), {2047, 2047, 906}},
        {std::string(2046, 'a') + jp + "b", {2046, 4}},
        {std::string(2047, 'a'), {2047}},
    };
    for (const auto &c : cases) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        ASSERT_TRUE(mstweb_util_append_node2("html_list", "list_item", c.text.c_str(), nullptr,
                                             nullptr, true, &out));
        const std::string xml = str(out);
        std::vector<size_t> sizes;
        // Measures each piece in bytes: the distance between the two tags less 11, the length of
        // "<list_item>". Going on from the closing tag finds the next piece.
        for (size_t at = 0; (at = xml.find("<list_item>", at)) != std::string::npos;) {
            size_t end = xml.find("</list_item>", at);
            sizes.push_back(end - at - 11);
            at = end;
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(xml.compare(0, 11, "<html_list>"), 0);
        pu_array_free(&out);
    }
}

TEST(MstwebUtil, ElementsEscapeTextAndAttributes) {
    const char *names[] = {"k", nullptr};
    const char *values[] = {"a\"<", nullptr};
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // The flag before the output turns escaping of the text on or off: with false, "<raw/>" goes
    // in as markup. The calls append to the same array, and an element with empty text is written
    // in the short form <f/>.
    ASSERT_TRUE(mstweb_util_append_node("e", "<b>&", names, values, true, &out));
    ASSERT_TRUE(mstweb_util_append_node("f", "", nullptr, nullptr, true, &out));
    ASSERT_TRUE(mstweb_util_append_node("g", "<raw/>", nullptr, nullptr, false, &out));
    EXPECT_EQ(str(out), "<e k=\"a&quot;&lt;\">&lt;b&gt;&amp;</e><f/><g><raw/></g>");
    pu_array_free(&out);
}

TEST(MstwebUtil, SortingKeepsEqualKeysInOrderAndMovesValues) {
    lists l;
    for (const auto &p : std::vector<std::pair<const char *, const char *>>{
             {"b", "1"}, {"a", "2"}, {"b", "3"}, {"B", "4"}}) {
        pu_str_array_cato(&l.names, p.first);
        pu_str_array_cato(&l.values, p.second);
    }
    ASSERT_TRUE(mstweb_util_sort_str_array2(&l.names, &l.values));
    // The order is by byte value, so "B" (0x42) comes before "a" (0x61). The two "b" entries keep
    // their order, 1 before 3, and each value moves with its name.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"B", "4"}, {"a", "2"}, {"b", "1"}, {"b", "3"}};
    EXPECT_EQ(pairs(l.names, l.values), want);
}

// The tables of a whole document directory: the settings are read, changed and written at
// once through ".tmp" and a rename; bad values are refused and leave the file alone.
TEST(MstwebUtil, SettingsChangesReachTheFileAtOnce) {
    pu_testing::scratch_dir dir;
    const std::string doc = dir.file("www") + "/";
    ASSERT_EQ(mkdir(dir.file("www").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((doc + "parameter").c_str(), 0755), 0);
    // The values are full paths without markers, so the settings files can lie outside the
    // document directory.
    ASSERT_TRUE(pu_testing::write_file(
        doc + "parameter/parameter.xml",
        "<parameter_list><parameter><id>LANG_CONFIG_PATH</id><value>" + dir.file("lang.conf") +
            "</value></parameter><parameter><id>VIEW_CONFIG_PATH</id><value>" +
            dir.file("view.conf") + "</value></parameter></parameter_list>"));
    ASSERT_TRUE(pu_testing::write_file(dir.file("lang.conf"), "LANGUAGE=en\n"));
    ASSERT_TRUE(pu_testing::write_file(dir.file("view.conf"), "SHOW_SECURITY_DIALOG=true\n"));
    ASSERT_TRUE(mstweb_util_parameter_init(doc.c_str()));
    ASSERT_TRUE(mstweb_util_config_init());
    ASSERT_TRUE(mstweb_util_config_read_lang_conf());
    ASSERT_TRUE(mstweb_util_config_read_view_conf());

    // The caller gets a string of its own and has to release it with pu_alloc_free.
    char *language = mstweb_util_config_get(LANGUAGE);
    ASSERT_NE(language, nullptr);
    EXPECT_STREQ(language, "en");
    pu_alloc_free(language);

    // Each of the two settings goes to its own file, and the file is already changed when the call
    // returns.
    EXPECT_TRUE(mstweb_util_config_set(SHOW_SECURITY_DIALOG, "false"));
    EXPECT_EQ(pu_testing::read_file(dir.file("view.conf")), "SHOW_SECURITY_DIALOG=false\n");
    EXPECT_TRUE(mstweb_util_config_set(LANGUAGE, "ja"));
    EXPECT_EQ(pu_testing::read_file(dir.file("lang.conf")), "LANGUAGE=ja\n");
    // A language is two lower-case letters and nothing else. The list tries upper case, three
    // letters, one letter, a line end in or after the letters, and the empty string.
    for (const char *bad : {"JA", "jpn", "j", "e\n", "ja\r", ""}) {
        EXPECT_FALSE(mstweb_util_config_set(LANGUAGE, bad)) << bad;
    }
    // A line break inside a value would start a second line in the settings file and so set
    // LANGUAGE as well.
    EXPECT_FALSE(mstweb_util_config_set(SHOW_SECURITY_DIALOG, "true\nLANGUAGE=xx"));
    EXPECT_EQ(pu_testing::read_file(dir.file("lang.conf")), "LANGUAGE=ja\n");
    // The temporary file has taken the place of the real one by the rename, so nothing may be left
    // under its name.
    EXPECT_FALSE(pu_testing::file_exists(dir.file("lang.conf.tmp")));

    // After clearing, the table no longer knows the keys, and a set is refused until the files
    // have been read again.
    mstweb_util_config_clear();
    EXPECT_FALSE(mstweb_util_config_set(LANGUAGE, "en")) << "a key that was not read";
    mstweb_util_config_free();
    mstweb_util_parameter_free();
}

}  // namespace
