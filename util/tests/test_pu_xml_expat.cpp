// Tests of the guarded expat parser: a DOCTYPE or an entity declaration stops the parse however
// the document is split, documents without one parse as before, and a parse started from a
// handler of another leaves the outer one guarded.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "util/pu_xml_expat.h"

namespace {

struct counts {
    int elements = 0;
    std::string text;
};

void XMLCALL on_start(void *user, const XML_Char *, const XML_Char **) {
    ++static_cast<counts *>(user)->elements;
}

void XMLCALL on_text(void *user, const XML_Char *s, int len) {
    static_cast<counts *>(user)->text.append(s, static_cast<size_t>(len));
}

// Feeds the document in pieces of the given size; whether it parsed, with what the handlers saw.
bool parse(const std::string &doc, size_t piece, counts *seen, XML_Error *error = nullptr) {
    XML_Parser p = pu_xml_expat_create(nullptr, '|');
    if (p == nullptr) return false;
    XML_SetUserData(p, seen);
    XML_SetElementHandler(p, on_start, nullptr);
    XML_SetCharacterDataHandler(p, on_text);
    bool ok = true;
    for (size_t at = 0; ok && at <= doc.size(); at += piece) {
        size_t n = std::min(piece, doc.size() - at);
        bool last = at + n == doc.size();
        ok = pu_xml_expat_parse(p, doc.data() + at, static_cast<int>(n), last) == XML_STATUS_OK;
        if (last) break;
    }
    if (error != nullptr) *error = XML_GetErrorCode(p);
    XML_ParserFree(p);
    return ok;
}

TEST(PuXmlExpat, DeclarationsStopTheParse) {
    const std::string refused[] = {
        "<!DOCTYPE a [<!ENTITY e \"xxxxxxxxxx\">]><a>&e;&e;&e;&e;</a>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE a><a>x</a>",
        "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a>x</a>",
        "<!DOCTYPE a [<!ENTITY % p \"x\">]><a/>",
    };
    for (const std::string &doc : refused) {
        for (size_t piece : {size_t{1}, size_t{7}, doc.size()}) {
            SCOPED_TRACE(doc + " / " + std::to_string(piece));
            counts seen;
            XML_Error error = XML_ERROR_NONE;
            EXPECT_FALSE(parse(doc, piece, &seen, &error));
            EXPECT_EQ(XML_ERROR_ABORTED, error);
            EXPECT_EQ(0, seen.elements);
            EXPECT_EQ(std::string::npos, seen.text.find("xxxxxxxxxx"));
        }
    }
}

TEST(PuXmlExpat, PlainDocumentsParse) {
    counts seen;
    ASSERT_TRUE(
        parse("<?xml version=\"1.0\"?><a xmlns=\"urn:x\"><b>t&amp;&#65;</b></a>", 3, &seen));
    EXPECT_EQ(2, seen.elements);
    EXPECT_EQ("t&A", seen.text);
}

// A handler that parses a second document with a DOCTYPE while the first is being fed.
void XMLCALL on_nested(void *user, const XML_Char *, const XML_Char **) {
    auto *inner_ok = static_cast<bool *>(user);
    counts seen;
    *inner_ok = parse("<!DOCTYPE b><b/>", 100, &seen);
}

TEST(PuXmlExpat, NestedParsesKeepTheirOwnGuard) {
    XML_Parser p = pu_xml_expat_create(nullptr, 0);
    ASSERT_NE(nullptr, p);
    bool inner_ok = true;
    XML_SetUserData(p, &inner_ok);
    XML_SetElementHandler(p, on_nested, nullptr);
    const std::string first = "<a>";
    ASSERT_EQ(XML_STATUS_OK,
              pu_xml_expat_parse(p, first.data(), static_cast<int>(first.size()), 0));
    EXPECT_FALSE(inner_ok);
    // The outer parse goes on after the inner one was refused.
    const std::string rest = "</a>";
    EXPECT_EQ(XML_STATUS_OK, pu_xml_expat_parse(p, rest.data(), static_cast<int>(rest.size()), 1));
    XML_ParserFree(p);
}

}  // namespace
