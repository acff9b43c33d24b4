// The chapter converters against hand-written inputs and expected outputs (compared byte for
// byte), their empty documents, their failures and the tag filter's selection rules. Every
// success must also pass xmllint. The program runs with CU_TEST set, so converted tags carry
// the fixed id "uuid:".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transfer/chapter/chapter_converter.h"

namespace {

// Before any id is made: the converters read CU_TEST once.
const bool kFixedIds = setenv("CU_TEST", "1", 1) == 0;

using converter = pu_bool (*)(const char *, pu_uchar_array *);

// GoldenFiles takes its inputs and its expected outputs through here, so an expected file has to
// hold the exact bytes the converter writes, the "\r\n" line ends among them.
std::string fixture(const std::string &name) {
    return pu_testing::read_file(std::string(PU_TEST_FIXTURE_DIR) + "/chapter/" + name);
}

// The verdict is the exit status of xmllint alone. Its messages are folded into the command's
// output and dropped, so callers print the text themselves when this returns false. The scratch
// file lives as long as dir, that is, until the return.
bool well_formed(const std::string &text) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("out.xml");
    if (!pu_testing::write_file(path, text)) return false;
    // Starts as a failure, so that a command which leaves the status unset doesn't count as a
    // well-formed document.
    int status = -1;
    pu_testing::run_command("xmllint --noout " + pu_testing::shell_quote(path) + " 2>&1", &status);
    return status == 0;
}

// The output of a conversion, or nullopt-like failure marked by ok.
struct result {
    // Must be tested before text is used. After a failed conversion text holds whatever the buffer
    // contained then, and run and filter don't check it.
    bool ok;
    std::string text;
};

// Passes input on as it is, null included, which the converters answer with an empty document.
// Well-formedness is checked with EXPECT because gtest's ASSERT macros need a function returning
// void.
result run(converter c, const char *input) {
    pu_uchar_buffer out;
    const bool ok = c(input, out.get());
    // The text is taken by the buffer's used count and not up to a NUL, so surplus bytes at the
    // end would show in a comparison. The "" stands in for a null data pointer, which std::string
    // must not be given.
    result r{ok, std::string(static_cast<const char *>(out.get()->data ? out.get()->data : ""),
                             out.get()->used)};
    if (ok) {
        EXPECT_TRUE(well_formed(r.text)) << r.text;
    }
    return r;
}

// The counterpart of run for cc_pemra2pemra, whose signature doesn't fit converter. The item id
// given here is written to the output, and the three lists may be null as well as empty: the tests
// below pass both.
result filter(const char *input, const char *item_id, const char *ids, const char *properties,
              const char *types) {
    pu_uchar_buffer out;
    const bool ok = cc_pemra2pemra(input, item_id, ids, properties, types, out.get());
    result r{ok, std::string(static_cast<const char *>(out.get()->data ? out.get()->data : ""),
                             out.get()->used)};
    if (ok) {
        EXPECT_TRUE(well_formed(r.text)) << r.text;
    }
    return r;
}

// One conversion by fixture names: input and expected are file names for fixture(), not documents.
struct golden {
    const char *name;
    converter c;
    const char *input;
    const char *expected;
};

TEST(ChapterConverter, GoldenFiles) {
    // Without the fixed id a converted tag would carry a newly made one, and no stored expected
    // file could match it.
    ASSERT_TRUE(kFixedIds);
    // The fixtures are shared between rows. sony.tshr is the expected output of "sony in" and the
    // input of "sony back", and mixed.tshr feeds all four writers, so an edit to either one calls
    // for a look at every row naming it.
    const golden cases[] = {
        {"sony in", cc_sony2pemra, "sony.xml", "sony.tshr"},
        {"sony back", cc_pemra2sony, "sony.tshr", "sony_back.xml"},
        {"panasonic in", cc_pana2pemra, "pana.xml", "pana.tshr"},
        {"toshiba in", cc_toshiba2pemra, "toshiba.xml", "toshiba.tshr"},
        {"sharp in", cc_sharp2pemra, "sharp.xml", "sharp.tshr"},
        {"sony out", cc_pemra2sony, "mixed.tshr", "mixed_sony.xml"},
        {"panasonic out", cc_pemra2pana, "mixed.tshr", "mixed_pana.xml"},
        {"toshiba out", cc_pemra2toshiba, "mixed.tshr", "mixed_toshiba.xml"},
        {"sharp out", cc_pemra2sharp, "mixed.tshr", "mixed_sharp.xml"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = fixture(c.input);
        // Stops here when the fixture gave nothing, so the fault isn't blamed on the converter.
        ASSERT_FALSE(input.empty());
        const result r = run(c.c, input.c_str());
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.text, fixture(c.expected));
    }
}

TEST(ChapterConverter, EmptyDocumentsWithoutInput) {
    // Without input every converter writes this declaration itself. With input that has none,
    // three of the writers leave it out, as DeclarationIsCopiedAsUtf8 checks.
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    const std::string tshr =
        decl +
        "<TSHR xmlns=\"urn:schemas-harlok-com:tshr-1-0\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\r\n"
        "  <item id=\"\">\r\n    <tagList>\r\n    </tagList>\r\n  </item>\r\n</TSHR>\r\n";
    const struct {
        converter c;
        std::string expected;
    } cases[] = {
        {cc_sony2pemra, tshr},
        {cc_pana2pemra, tshr},
        {cc_toshiba2pemra, tshr},
        {cc_sharp2pemra, tshr},
        {cc_pemra2sony, decl + "<contentInfo xmlns=\"urn:schemas-sony-com:av\">\r\n"
                               "</contentInfo>\r\n"},
        {cc_pemra2pana, decl + "<result>\r\n  <errCode>00</errCode>\r\n  <state>0</state>\r\n"
                               "  <chapterList>\r\n  </chapterList>\r\n  <total>0</total>\r\n"
                               "</result>\r\n"},
        {cc_pemra2toshiba, decl +
                               "<ChapterList xmlns=\"urn:schemas-toshiba-co-jp:regzadata-1-0\">\r\n"
                               "</ChapterList>\r\n"},
        {cc_pemra2sharp, decl + "<chapterList total=\"0\">\r\n</chapterList>\r\n"},
    };
    for (const auto &c : cases) {
        // Null and not "" is what asks for the empty document.
        const result r = run(c.c, nullptr);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.text, c.expected);
    }
    // The filter also makes an empty document from null input, but fills in the item id it was
    // given, escaped for an attribute value.
    const result f = filter(nullptr, "a&b", nullptr, nullptr, nullptr);
    ASSERT_TRUE(f.ok);
    std::string with_id = tshr;
    // The 5 is the length of id="", so the empty attribute is swapped whole and a&b is expected as
    // a&amp;b.
    with_id.replace(with_id.find("id=\"\""), 5, "id=\"a&amp;b\"");
    EXPECT_EQ(f.text, with_id);
}

TEST(ChapterConverter, RoundTripKeepsPositions) {
    const std::string sony = fixture("sony.xml");
    const result tag = run(cc_sony2pemra, sony.c_str());
    ASSERT_TRUE(tag.ok);
    // The Sony format counts seconds, the tag document uses h:mm:ss with an optional fraction:
    // 125.5 seconds are 0:02:05.500.
    EXPECT_NE(tag.text.find("<posTime>0:02:05.500</posTime>"), std::string::npos);
    EXPECT_NE(tag.text.find("<dc:title>Tom &amp; Jerry</dc:title>"), std::string::npos);
    // Each row names a vendor's reader, its writer and the two positions as that vendor spells
    // them. The later position is expected first, with index 1 for Sharp and 2 for 0:01:00, so the
    // writers must keep document order and not sort.
    const struct {
        converter into, out;
        const char *first, *second;
    } cases[] = {
        {cc_pana2pemra, cc_pemra2pana, "<timeCode>0:02:05.500</timeCode>",
         "<timeCode>0:01:00</timeCode>"},
        {cc_toshiba2pemra, cc_pemra2toshiba, "name=\"\">0:02:05.500</Chapter>",
         "name=\"\">0:01:00</Chapter>"},
        {cc_sharp2pemra, cc_pemra2sharp, "<chapter index=\"1\">0:02:05.500</chapter>",
         "<chapter index=\"2\">0:01:00</chapter>"},
    };
    for (const auto &c : cases) {
        // Every row starts from the same tag document made from the Sony input. The vendor text
        // produced here is then the input of the way back.
        const result maker = run(c.out, tag.text.c_str());
        ASSERT_TRUE(maker.ok);
        EXPECT_NE(maker.text.find(c.first), std::string::npos) << maker.text;
        EXPECT_NE(maker.text.find(c.second), std::string::npos) << maker.text;
        const result again = run(c.into, maker.text.c_str());
        ASSERT_TRUE(again.ok);
        // The fraction has to survive both directions, and a whole second must not gain one: the
        // closing tag right after 0:01:00 rules out 0:01:00.000.
        EXPECT_NE(again.text.find("<posTime>0:02:05.500</posTime>"), std::string::npos);
        EXPECT_NE(again.text.find("<posTime>0:01:00</posTime>"), std::string::npos);
    }
}

TEST(ChapterConverter, DeclarationIsCopiedAsUtf8) {
    // No declaration in, none out; sharp always writes one.
    const std::string bare = fixture("mixed.tshr");
    for (converter c : {cc_pemra2sony, cc_pemra2pana, cc_pemra2toshiba}) {
        const result r = run(c, bare.c_str());
        ASSERT_TRUE(r.ok);
        // rfind with position 0 can match only at the very start, so it yields 0 for a text that
        // begins with the declaration and npos otherwise.
        EXPECT_NE(r.text.rfind("<?xml", 0), 0u);
    }
    EXPECT_EQ(run(cc_pemra2sharp, bare.c_str()).text.rfind("<?xml", 0), 0u);

    // A Shift_JIS document comes out as UTF-8, labelled so; 0x5c as a trail byte included.
    const std::string title_sjis = "\x94\xd4\x91\x67\x95\x5c";  // 番組表
    // The prolog ends in a bare "\n" here and is expected with "\r\n" below, so the output's
    // declaration is written anew and not copied byte for byte.
    const std::string input =
        "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n"
        "<contentInfo xmlns=\"urn:schemas-sony-com:av\"><content_chapter_info>"
        "<chapter number=\"1\"><chapter_point>1.5</chapter_point><chapter_title>" +
        title_sjis + "</chapter_title></chapter></content_chapter_info></contentInfo>\n";
    const result r = run(cc_sony2pemra, input.c_str());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n", 0), 0u);
    EXPECT_NE(r.text.find("<dc:title>\xe7\x95\xaa\xe7\xb5\x84\xe8\xa1\xa8</dc:title>"),
              std::string::npos);
    // xmllint reads both documents as the same text.
    pu_testing::scratch_dir dir;
    ASSERT_TRUE(pu_testing::write_file(dir.file("in.xml"), input));
    ASSERT_TRUE(pu_testing::write_file(dir.file("out.xml"), r.text));
    // local-name() spares the query a prefix for the document's default namespace. string() takes
    // the first node that matches, and each document has one title.
    const std::string read_in =
        pu_testing::run_command("xmllint --xpath \"string(//*[local-name()='chapter_title'])\" " +
                                pu_testing::shell_quote(dir.file("in.xml")));
    const std::string read_out =
        pu_testing::run_command("xmllint --xpath \"string(//*[local-name()='title'])\" " +
                                pu_testing::shell_quote(dir.file("out.xml")));
    // Two failed queries would both give an empty string and compare equal, so the text read from
    // the input must not be empty.
    EXPECT_FALSE(read_in.empty());
    EXPECT_EQ(read_in, read_out);
}

TEST(ChapterConverter, OnlyChapterTagsConvert) {
    // One chapter, one bookmark, one tag without type: one chapter in every format.
    const std::string mixed = fixture("mixed.tshr");
    // The total has to count the chapters written, not the tags read: three tags go in and 1 comes
    // out.
    EXPECT_NE(run(cc_pemra2pana, mixed.c_str()).text.find("<total>1</total>"), std::string::npos);
    EXPECT_NE(run(cc_pemra2sharp, mixed.c_str()).text.find("total=\"1\""), std::string::npos);
    // The Toshiba list carries no count, so the tags left out are looked for by their positions
    // instead.
    const std::string mark = run(cc_pemra2toshiba, mixed.c_str()).text;
    EXPECT_EQ(mark.find("0:00:10"), std::string::npos);
    EXPECT_EQ(mark.find("0:00:20"), std::string::npos);
}

TEST(ChapterConverter, Failures) {
    std::string deep;
    // 33 levels are one more than the converters accept. The elements are closed properly, so
    // depth is the only reason to refuse them.
    for (int i = 0; i < 33; ++i) deep += "<a>";
    for (int i = 0; i < 33; ++i) deep += "</a>";
    // The spaces alone reach the limit, and the 13 bytes of the two tags take the input past it.
    std::string large = "<TSHR>" + std::string(CC_INPUT_MAX_BYTES, ' ') + "</TSHR>";
    // The entity is declared but never used and the rest is a plain document, so it's the DOCTYPE
    // itself that must be refused.
    const std::string doctype =
        "<!DOCTYPE TSHR [<!ENTITY e \"x\">]><TSHR><item><tagList/></item></TSHR>";
    // Ends inside an open posTime. Each row adds the value, "x" or nothing, and the closing tags,
    // so the documents are well formed and only the position is wrong.
    const std::string tag_head =
        "<TSHR xmlns:dc=\"d\"><item><tagList><tag type=\"Chapter\" id=\"1\"><posTime>";
    // A null log means only the refusal is checked, which is the case for bad values. The refusals
    // for syntax, depth and size must also leave their message in the log. The rows named "tree"
    // give cc_pemra2sharp the same kinds of input that other converters get.
    const struct {
        const char *name;
        converter c;
        std::string input;
        const char *log;
    } cases[] = {
        {"empty toshiba chapter", cc_toshiba2pemra,
         "<ChapterList><Chapter ID=\"1\">0:00:01</Chapter><Chapter ID=\"2\"></Chapter>"
         "</ChapterList>",
         nullptr},
        {"sharp time", cc_sharp2pemra, "<chapterList><chapter>later</chapter></chapterList>",
         nullptr},
        {"panasonic time", cc_pana2pemra,
         "<result><chapterList><item><timeCode>1</timeCode></item></chapterList></result>",
         nullptr},
        {"sony colon", cc_sony2pemra,
         "<contentInfo><content_chapter_info><chapter><chapter_point>1:00:00</chapter_point>"
         "</chapter></content_chapter_info></contentInfo>",
         nullptr},
        {"posTime to sony", cc_pemra2sony, tag_head + "</posTime></tag></tagList></item></TSHR>",
         nullptr},
        {"posTime to panasonic", cc_pemra2pana,
         tag_head + "x</posTime></tag></tagList></item></TSHR>", nullptr},
        {"posTime to toshiba", cc_pemra2toshiba,
         tag_head + "x</posTime></tag></tagList></item></TSHR>", nullptr},
        {"posTime to sharp", cc_pemra2sharp, tag_head + "</posTime></tag></tagList></item></TSHR>",
         nullptr},
        {"malformed", cc_pemra2sony, "<TSHR><item></TSHR>", "parse error"},
        {"malformed tree", cc_pemra2sharp, "<TSHR><item></TSHR>", "parse error"},
        {"doctype", cc_sony2pemra, doctype, "parse error"},
        {"version", cc_toshiba2pemra, "<?xml version=\"1\"?><ChapterList/>", "parse error"},
        {"doctype tree", cc_pemra2sharp, doctype, "parse error"},
        {"deep", cc_pemra2toshiba, deep, "deeper than 32"},
        {"deep tree", cc_pemra2sharp, deep, "deeper than 32"},
        {"large", cc_pana2pemra, large, "more than 1000000 bytes"},
        {"large tree", cc_pemra2sharp, large, "more than 1000000 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, opened before the conversion, so a message left by an
        // earlier row can't satisfy this one.
        pu_testing::log_capture log;
        pu_uchar_buffer out;
        EXPECT_FALSE(c.c(c.input.c_str(), out.get()));
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << log.all();
        }
    }
    // Exactly 32 levels still convert.
    std::string limit = "<TSHR><item><tagList>";
    // TSHR, item and tagList are three levels, and 29 more make exactly 32. One further level
    // would be the "deep" case above.
    for (int i = 0; i < 29; ++i) limit += "<a>";
    for (int i = 0; i < 29; ++i) limit += "</a>";
    limit += "</tagList></item></TSHR>";
    EXPECT_TRUE(run(cc_pemra2toshiba, limit.c_str()).ok);
    EXPECT_TRUE(run(cc_pemra2sharp, limit.c_str()).ok);
    pu_uchar_buffer out;
    // The filter takes more arguments than the table's converters do, so its refusal of a DOCTYPE
    // is checked apart.
    EXPECT_FALSE(cc_pemra2pemra(doctype.c_str(), "1", "", "", "", out.get()));
}

TEST(ChapterConverter, OtherShapesGiveOneRootOrNone) {
    const std::string two_items =
        "<TSHR xmlns:dc=\"d\"><item><tagList><tag type=\"Chapter\"><posTime>0:00:01</posTime>"
        "</tag></tagList></item><item><tagList><tag type=\"Chapter\"><posTime>0:00:02"
        "</posTime></tag></tagList></item></TSHR>";
    // Only the first item's chapter may appear in the output. The Sony row includes the angle
    // brackets so that it compares the whole text of an element, where one second reads 1.000.
    const struct {
        converter c;
        const char *first, *second;
    } once[] = {
        {cc_pemra2sony, ">1.000<", ">2.000<"},
        {cc_pemra2pana, "0:00:01", "0:00:02"},
        {cc_pemra2toshiba, "0:00:01", "0:00:02"},
    };
    for (const auto &c : once) {
        const result r = run(c.c, two_items.c_str());
        ASSERT_TRUE(r.ok);
        EXPECT_NE(r.text.find(c.first), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(c.second), std::string::npos) << r.text;
    }
    // A tag list under an element that is no item, chapters outside their list.
    const struct {
        converter c;
        const char *input;
    } stray[] = {
        {cc_pemra2toshiba,
         "<TSHR><other><tagList><tag type=\"Chapter\"><posTime>0:00:01</posTime></tag>"
         "</tagList></other></TSHR>"},
        {cc_sony2pemra,
         "<contentInfo><chapter><chapter_point>1</chapter_point></chapter>"
         "<x><chapter><chapter_point>2</chapter_point></chapter></x></contentInfo>"},
    };
    for (const auto &c : stray) {
        pu_uchar_buffer out;
        ASSERT_TRUE(c.c(c.input, out.get()));
        // "<tag" matches "<tagList" too, so for the Sony row not even an empty list may be
        // written. "Chapter ID" is the trace a converted tag would leave in the Toshiba output.
        EXPECT_EQ(std::string(out.str(), out.get()->used).find("<tag"), std::string::npos);
        EXPECT_EQ(std::string(out.str(), out.get()->used).find("Chapter ID"), std::string::npos);
    }
    pu_uchar_buffer out;
    // The root is no TSHR, although an item with a matching tag lies below it. The filter reports
    // success and writes no bytes at all, so callers can't take true to mean there is a document.
    ASSERT_TRUE(cc_pemra2pemra("<x><item><tagList><tag id=\"1\"/></tagList></item></x>", "1", "",
                               "", "", out.get()));
    EXPECT_EQ(out.get()->used, 0u);
}

TEST(TagFilter, SelectsTagsAndProperties) {
    const std::string mixed = fixture("mixed.tshr");
    // Empty lists select nothing and "*" selects everything. "tag@color" names the color attribute
    // of the tag element. The last row gives both an id list and a type list and expects the same
    // file as the row without ids, so the type list decides.
    const struct {
        const char *name;
        const char *ids, *properties, *types;
        const char *expected;
    } cases[] = {
        {"empty filter", "", "", "", "filter_none.tshr"},
        {"star filter", "*", "*", "*", "filter_all.tshr"},
        {"one attribute, chapters only", nullptr, "tag@color", "Chapter",
         "filter_color_chapter.tshr"},
        {"type list before id list", "a,b", "tag@color", "Chapter", "filter_color_chapter.tshr"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All rows use one item id, so each expected file holds it in its escaped form.
        const result r = filter(mixed.c_str(), "obj&1", c.ids, c.properties, c.types);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.text, fixture(c.expected));
    }
    // An id with a comma is named with the comma escaped.
    const std::string commas = fixture("comma_ids.tshr");
    // The C++ literal is x\,y after unescaping: one id containing a comma. Without the backslash
    // the list would name two ids, x and y.
    const result r = filter(commas.c_str(), "9", "x\\,y", "", "");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, fixture("comma_ids_selected.tshr"));
    // A child element passes by its name; its own attributes need their names.
    const result note = filter(mixed.c_str(), "1", "a", "note", "");
    ASSERT_TRUE(note.ok);
    EXPECT_NE(note.text.find("        <note>first</note>\r\n"), std::string::npos) << note.text;
    EXPECT_EQ(note.text.find("color"), std::string::npos);
    // Selecting an id that no tag has leaves the list empty.
    EXPECT_EQ(filter(mixed.c_str(), "1", "zz", "", "").text.find("<tag "), std::string::npos);
}

}  // namespace
