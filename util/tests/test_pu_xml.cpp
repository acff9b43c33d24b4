// XML writer: exact output of each writer, the legal-value check, and documents written with
// the writers read back by xmllint, an independent parser.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "testing/pu_test_support.h"
#include "util/pu_alloc.h"
#include "util/pu_xml.h"

namespace {

// Each writer test appends to a `buffer`, compares the exact bytes and, in the last writer test,
// has xmllint parse the result from a scratch file. The buffer owns its array from constructor to
// destructor, so a test that leaves early through a failed ASSERT still frees it. The parser
// configuration tests instead share one process-wide setting, and both finish by setting it back
// to empty.
struct buffer {
    pu_uchar_array a;
    buffer() { pu_uchar_array_init(&a); }
    ~buffer() { pu_array_free(&a); }
    // The length has to come from the array, because the writers add no terminating NUL.
    std::string str() const {
        return std::string(static_cast<const char *>(a.data), pu_array_bytes(&a));
    }
};

std::string shell_quote(const std::string &s) {
    std::string out = "'";
    for (char ch : s) {
        // A single quote can't be escaped inside single quotes, so it closes the string, adds an
        // escaped quote and reopens: a'b becomes 'a'\''b'. The XPath expressions below need this
        // for their quoted names.
        if (ch == '\'')
            out += "'\\''";
        else
            out += ch;
    }
    return out + "'";
}

TEST(PuXmlWriter, ElementCatEscapesValueAndEndsWithCrlf) {
    buffer b;
    EXPECT_TRUE(pu_xml_element_cat(&b.a, "title", "Tom & \"Jerry\""));
    EXPECT_EQ(b.str(), "<title>Tom &amp; &quot;Jerry&quot;</title>\r\n");

    // A null value and an empty one both give an element with no content.
    buffer empty;
    EXPECT_TRUE(pu_xml_element_cat(&empty.a, "title", nullptr));
    EXPECT_TRUE(pu_xml_element_cat(&empty.a, "title", ""));
    EXPECT_EQ(empty.str(), "<title></title>\r\n<title></title>\r\n");
}

TEST(PuXmlWriter, EncodeReplacesExactlyTheFiveSpecialCharacters) {
    buffer b;
    EXPECT_TRUE(pu_xml_encode_cat(&b.a, "a&b<c>d\"e'f\tg\xC3\xA9h"));
    EXPECT_EQ(b.str(), "a&amp;b&lt;c&gt;d&quot;e&apos;f\tg\xC3\xA9h");
    // Null succeeds and adds nothing, as the next comparison shows.
    EXPECT_TRUE(pu_xml_encode_cat(&b.a, nullptr));
    EXPECT_TRUE(pu_xml_encode_cat(&b.a, "&&"));
    EXPECT_EQ(b.str(), "a&amp;b&lt;c&gt;d&quot;e&apos;f\tg\xC3\xA9h&amp;&amp;");
    EXPECT_EQ(b.a.used, b.str().size()) << "no terminating NUL";
}

TEST(PuXmlWriter, StartEndAttributesAndNamespaces) {
    buffer b;
    // Passing false leaves the start tag open for namespaces and attributes, so the caller must
    // append the '>' itself.
    EXPECT_TRUE(pu_xml_element_start(&b.a, "DIDL-Lite", false));
    EXPECT_TRUE(pu_xml_ns_cat(&b.a, "", "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"));
    EXPECT_TRUE(pu_xml_ns_cat(&b.a, nullptr, "urn:x"));
    EXPECT_TRUE(pu_xml_ns_cat(&b.a, "dc", "http://purl.org/dc/elements/1.1/"));
    EXPECT_TRUE(pu_xml_attribute_cat(&b.a, "id", "<1>"));
    pu_uchar_array_cato(&b.a, '>');
    EXPECT_TRUE(pu_xml_element_end(&b.a, "DIDL-Lite"));
    EXPECT_EQ(b.str(),
              "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
              " xmlns=\"urn:x\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" id=\"&lt;1&gt;\""
              "></DIDL-Lite>\r\n");
    buffer open;
    EXPECT_TRUE(pu_xml_element_start(&open.a, "res", true));
    EXPECT_EQ(open.str(), "<res>");
}

TEST(PuXmlWriter, FailedBufferIsReportedByEveryWriterButEncode) {
    buffer b;
    // Sets the failure state directly, with no need to exhaust memory. Encoding still returns true
    // here, so its result can't be used to detect a failed buffer.
    pu_array_fail(&b.a);
    EXPECT_TRUE(pu_xml_encode_cat(&b.a, "x"));
    EXPECT_FALSE(pu_xml_element_start(&b.a, "a", true));
    EXPECT_FALSE(pu_xml_element_end(&b.a, "a"));
    EXPECT_FALSE(pu_xml_element_cat(&b.a, "a", "v"));
    EXPECT_FALSE(pu_xml_attribute_cat(&b.a, "a", "v"));
    EXPECT_FALSE(pu_xml_ns_cat(&b.a, "p", "urn:x"));
}

TEST(PuXmlWriter, LegalValues) {
    // The UTF-8 cases sit on both sides of the limits: F4 8F BF BF is U+10FFFF, the last code
    // point, while F4 90 80 80 would be U+110000. E0 A0 80 is U+0800, the smallest value allowed
    // in three bytes.
    struct {
        const char *text;
        bool legal;
    } cases[] = {
        {"", true},
        {"plain text", true},
        {"tab\there", true},
        {"lf\nhere", true},
        {"cr\rhere", true},
        {"ctl\x01here", false},
        {"esc\x1b", false},
        {"\x7f", true},
        {"\xC3\x28", false},
        {"\xE0\xA0\x80", true},
        {"\xF0\x90\x80\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xF4\x90\x80\x80", false},
        {"\xE0\x80\x80", false},   // overlong
        {"\xED\xA0\x80", false},   // surrogate
        {"\xEF\xBF\xBD", true},    // U+FFFD
        {"a\xEF\xBF\xBE", false},  // U+FFFE
        {"\xEF\xBF\xBFz", false},  // U+FFFF
        {"abc\xC2", false},        // cut off at the end
        {"\xE6\x97\xA5\xE6\x9C", false},
        {"\xFF", false},
        {"\x80", false},
    };
    for (const auto &tc : cases) {
        // PrintToString keeps control and malformed bytes readable in a failure message.
        EXPECT_EQ(pu_xml_is_legal_value(tc.text), tc.legal) << testing::PrintToString(tc.text);
    }
    EXPECT_TRUE(pu_xml_is_legal_value(nullptr));
}

TEST(PuXmlWriter, WrittenDocumentIsReadBackByXmllint) {
    const std::string title = "Tom & \"Jerry\" <live> 'at' caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC";
    // Tabs and line breaks would not survive here: the encoder writes a tab unchanged, and an XML
    // parser turns a literal one in an attribute into a space.
    const std::string attr = "a<b>&\"c\"'d'";
    buffer b;
    pu_uchar_array_cats(&b.a, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n");
    pu_xml_element_start(&b.a, "root", false);
    pu_xml_ns_cat(&b.a, nullptr, "urn:example:root");
    pu_xml_ns_cat(&b.a, "dc", "http://purl.org/dc/elements/1.1/");
    pu_xml_attribute_cat(&b.a, "note", attr.c_str());
    pu_uchar_array_cato(&b.a, '>');
    pu_xml_element_cat(&b.a, "dc:title", title.c_str());
    pu_xml_element_cat(&b.a, "empty", nullptr);
    // The results above are not checked one by one; a buffer marked as failed makes this call
    // return false.
    ASSERT_TRUE(pu_xml_element_end(&b.a, "root"));

    pu_testing::scratch_dir dir;
    const std::string path = dir.file("doc.xml");
    ASSERT_TRUE(pu_testing::write_file(path, b.str()));

    // Starting from -1 keeps a status that was never set from passing as success.
    int status = -1;
    pu_testing::run_command("xmllint --noout " + path + " 2>&1", &status);
    ASSERT_EQ(status, 0) << b.str();

    auto xpath = [&](const std::string &expr) {
        int st = -1;
        std::string out = pu_testing::run_command(
            "xmllint --xpath " + shell_quote(expr) + " " + path + " 2>/dev/null", &st);
        // EXPECT rather than ASSERT, since ASSERT returns without a value and this lambda returns
        // a string.
        EXPECT_EQ(st, 0) << expr;
        // Drops only the one newline that ends the output, so any other difference still shows.
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    // An unprefixed name in XPath 1.0 matches only elements in no namespace, so /root would find
    // nothing; local-name() avoids that.
    EXPECT_EQ(xpath("string(/*[local-name()='root']/*[local-name()='title'])"), title);
    EXPECT_EQ(xpath("string(/*[local-name()='root']/@note)"), attr);
    EXPECT_EQ(xpath("namespace-uri(/*[local-name()='root']/*[local-name()='title'])"),
              "http://purl.org/dc/elements/1.1/");
    EXPECT_EQ(xpath("namespace-uri(/*)"), "urn:example:root");
    // not(node()) also rules out whitespace text, so the null value must have produced no content
    // at all.
    EXPECT_EQ(xpath("count(/*/*[local-name()='empty'][not(node())])"), "1");
}

TEST(PuXmlParserConfig, CondensedCharactersAreCopied) {
    EXPECT_STREQ(pu_xml_parser_config_get_condensed_characters(), "");
    char chars[] = " \t\n";
    ASSERT_TRUE(pu_xml_parser_config_set_condensed_characters(chars));
    // Changing the caller's array after the call shows whether the setting kept its own copy or
    // just the pointer.
    chars[0] = 'x';
    EXPECT_STREQ(pu_xml_parser_config_get_condensed_characters(), " \t\n");
    ASSERT_TRUE(pu_xml_parser_config_set_condensed_characters("\r"));
    EXPECT_STREQ(pu_xml_parser_config_get_condensed_characters(), "\r");
    ASSERT_TRUE(pu_xml_parser_config_set_condensed_characters(nullptr));
    EXPECT_STREQ(pu_xml_parser_config_get_condensed_characters(), "");
}

// Readers keep the pointer for a whole parse; setting a new value must not free it under them.
TEST(PuXmlParserConfig, EarlierSetStaysReadableAfterANewSet) {
    ASSERT_TRUE(pu_xml_parser_config_set_condensed_characters(" \n"));
    const char *held = pu_xml_parser_config_get_condensed_characters();
    ASSERT_TRUE(pu_xml_parser_config_set_condensed_characters("\t"));
    // Blocks of the same size, so that a released copy would be reused and overwritten.
    std::vector<char *> blocks;
    for (int i = 0; i < 64; i++) {
        // Three bytes hold " \n" and its NUL, the size of the earlier value. The blocks stay
        // allocated until after the checks, so that each request gets different memory; a reused
        // copy would then read "zz".
        char *b = static_cast<char *>(pu_alloc(3));
        ASSERT_NE(b, nullptr);
        memcpy(b, "zz", 3);
        blocks.push_back(b);
    }
    EXPECT_STREQ(held, " \n");
    EXPECT_STREQ(pu_xml_parser_config_get_condensed_characters(), "\t");
    for (char *b : blocks) pu_alloc_free(b);
    // Restores the empty value that the previous test expects at its start, which matters when
    // tests are repeated or shuffled.
    ASSERT_TRUE(pu_xml_parser_config_set_condensed_characters(""));
}

}  // namespace
