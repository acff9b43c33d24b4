// The tag service's document changes: the normalized form, removal by id and SetTags pairs.
#include <gtest/gtest.h>
#include <string.h>

#include <regex>
#include <string>

#include "transfer/tag/tshr_doc.h"
#include "util/pu_array.h"

namespace {

// The XML declaration at the front is 38 characters long. The DTD case below relies on that:
// substr(38) cuts it off so that another declaration and a DOCTYPE can take its place.
const char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<TSHR xmlns=\"urn:schemas-harlok-com:tshr-1-0\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
    "<item id=\"42\"><tagList>";
const char kTail[] = "</tagList></item></TSHR>";

std::string doc(const std::string &tags) {
    return std::string(kHead) + tags + kTail;
}

// A null id leaves the attribute out, while "" writes id="". The uuid test needs both forms.
std::string chapter(const char *id, const char *time) {
    return std::string("<tag type=\"Chapter\"") + (id ? std::string(" id=\"") + id + "\"" : "") +
           "><posTime>" + time + "</posTime><dc:title>t</dc:title></tag>";
}

struct result {
    bool ok;
    std::string code;
    std::string text;
};

result normalize(const std::string &in) {
    pu_uchar_buffer out;
    const char *code = "";
    const bool ok = tshr_doc_normalize(in.data(), in.size(), out.get(), &code);
    // The code is passed on only for a refusal, so an accepted document shows "" whatever the call
    // left in it.
    return {ok, ok ? "" : code, out.str()};
}

// The ids in document order.
std::string ids_of(const std::string &text) {
    // The space after "<tag" keeps <tagList> from matching, and [^>]* stays inside one tag, so it
    // does not matter whether id or type comes first.
    std::string ids;
    std::regex id_re("<tag [^>]*id=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id_re);
         it != std::sregex_iterator(); ++it) {
        ids += (ids.empty() ? "" : ",") + (*it)[1].str();
    }
    return ids;
}

TEST(TshrDoc, NormalizeCases) {
    struct row {
        const char *name;
        std::string input;
        bool ok;
        const char *code;
        const char *ids;  // expected ids in order (ok rows)
    };
    // The codes differ by fault. A Chapter without posTime is dropped and the document accepted,
    // another type without posTime gives 501, and a tag without type gives 852. In the tagList
    // row, 9 is the length of "<tagList>", so the replacement puts <x/> in front of it.
    const row rows[] = {
        {"sorted by posTime",
         doc(chapter("a", "0:10:00") + chapter("b", "0:00:05") + chapter("c", "0:05:00")), true, "",
         "b,c,a"},
        {"equal times keep their order",
         doc(chapter("a", "0:00:05") + chapter("b", "0:00:01") + chapter("c", "0:00:05")), true, "",
         "b,a,c"},
        {"comment and stray element dropped",
         doc("<!-- x -->" + chapter("a", "0:00:01") + "<other/>"), true, "", "a"},
        {"chapter without posTime dropped",
         doc("<tag type=\"Chapter\" id=\"x\"><dc:title>t</dc:title></tag>" +
             chapter("a", "0:00:01")),
         true, "", "a"},
        {"tag without type", doc("<tag id=\"x\"><posTime>0:00:01</posTime></tag>"), false, "852",
         ""},
        {"other type without posTime", doc("<tag type=\"Bookmark\" id=\"x\"/>"), false, "501", ""},
        {"not well-formed", doc("<tag"), false, "852", ""},
        {"wrong root", "<TSHR xmlns=\"urn:other\"><item><tagList/></item></TSHR>", false, "852",
         ""},
        {"tagList not first", doc("").replace(doc("").find("<tagList>"), 9, "<x/><tagList>"), false,
         "852", ""},
        {"DTD refused",
         "<?xml version=\"1.0\"?><!DOCTYPE TSHR [<!ENTITY e \"x\">]>" + doc("").substr(38), false,
         "852", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const result got = normalize(r.input);
        EXPECT_EQ(got.ok, r.ok);
        if (!r.ok) {
            EXPECT_EQ(got.code, r.code);
            // A refused document has no normalized form to look at.
            continue;
        }
        EXPECT_EQ(ids_of(got.text), r.ids);
        EXPECT_NE(got.text.find("<?xml"), std::string::npos);
        EXPECT_NE(got.text.find("id=\"42\""), std::string::npos);  // item keeps its attributes
        // This runs for each accepted row, so none of them may keep the word "other" in its
        // expected output.
        EXPECT_EQ(got.text.find("other"), std::string::npos);
        EXPECT_EQ(got.text.find("<!--"), std::string::npos);
    }
}

// Both ids are made up in lowercase hex, with no "uuid:" prefix. regex_match must cover the whole
// string, so a third id or an empty one fails the test.
TEST(TshrDoc, MissingAndEmptyIdsGetBareUuids) {
    const result got = normalize(doc(chapter(nullptr, "0:00:02") + chapter("", "0:00:01")));
    ASSERT_TRUE(got.ok);
    const std::string ids = ids_of(got.text);
    const std::regex two_uuids(
        "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12},"
        "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(ids, two_uuids)) << ids;
}

TEST(TshrDoc, LimitsRefuseLargeDocuments) {
    std::string many;
    // The <= makes TSHR_DOC_MAX_TAGS + 1 chapters, one more than the limit.
    for (unsigned i = 0; i <= TSHR_DOC_MAX_TAGS; ++i) many += chapter("x", "0:00:01");
    EXPECT_EQ(normalize(doc(many)).code, "852");
    // The filler alone has TSHR_DOC_MAX_BYTES characters, so the head and tail push the document
    // over. A comment would be dropped from the output, so the refusal shows that the limit counts
    // the input.
    const std::string big = doc(std::string("<!--") + std::string(TSHR_DOC_MAX_BYTES, 'x') + "-->");
    EXPECT_EQ(normalize(big).code, "852");
}

result remove(const std::string &stored, const char *ids) {
    pu_uchar_buffer out;
    const char *code = "";
    const bool ok = tshr_doc_remove_tags(stored.data(), stored.size(), ids, out.get(), &code);
    return {ok, ok ? "" : code, out.str()};
}

// Naming an id twice is no error. An id that is not stored gives 850, also when the list is empty.
// A stored text that is no TSHR document, or that has a tag without an id, gives 501.
TEST(TshrDoc, RemoveCases) {
    const std::string stored = doc(chapter("a", "0:00:01") + chapter("b", "0:00:02"));
    EXPECT_EQ(ids_of(remove(stored, "a,a").text), "b");
    EXPECT_EQ(remove(stored, "z").code, "850");
    EXPECT_EQ(remove(doc(""), "a").code, "850");
    EXPECT_EQ(remove("<x/>", "a").code, "501");
    EXPECT_EQ(remove(doc("<tag type=\"Chapter\"><posTime>0:00:01</posTime></tag>"), "a").code,
              "501");
}

result set(const std::string &stored, const char *ids, const char *tags) {
    pu_uchar_buffer out;
    const char *code = "";
    const bool ok = tshr_doc_set_tags(stored.data(), stored.size(), ids, tags, out.get(), &code);
    return {ok, ok ? "" : code, out.str()};
}

TEST(TshrDoc, SetCases) {
    const std::string stored = doc(chapter("a", "0:00:01") + chapter("b", "0:00:02"));
    // Replace, add, remove and pass over in one call; the result is in posTime order.
    const result got = set(stored, "b,c,a,z",
                           "<tag id=\"b\" type=\"Chapter\"><posTime>0:00:09</posTime></tag>,"
                           "<tag id=\"c\" type=\"Chapter\"><posTime>0:00:03</posTime></tag>,,");
    ASSERT_TRUE(got.ok) << got.code;
    EXPECT_EQ(ids_of(got.text), "c,b");
    EXPECT_NE(got.text.find("0:00:09"), std::string::npos);

    // Two ids against a single empty field do not pair up.
    EXPECT_EQ(set(stored, "a,b", "").code, "402");
    EXPECT_FALSE(tshr_doc_pairs_valid("a,b", "<tag id=\"a\"/>"));
    // The element's own id must equal the id it is paired with; q against a is refused.
    EXPECT_EQ(
        set(stored, "a", "<tag id=\"q\" type=\"Chapter\"><posTime>0:00:01</posTime></tag>").code,
        "501");
    EXPECT_EQ(set(stored, "a", "<tag xmlns=\"urn:x\" id=\"a\"/>").code, "501");
    // The pair itself is in order here, but the missing type breaks the document rules, hence 852
    // and not 501.
    EXPECT_EQ(set(stored, "b", "<tag id=\"b\"><posTime>0:00:01</posTime></tag>").code, "852");
    // Two empty lists count as no pairs, and the stored text comes back unchanged.
    const result none = set(stored, "", "");
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.text, stored);
}

}  // namespace
