// Tests of SOAP envelopes: the written text (checked by xmllint as well), the request and
// response parses with their skipping and text rules, and SOAPACTION values.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testing/pu_test_support.h"
#include "util/http/pu_soap.h"
#include "util/pu_xml.h"

namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

struct Parsed {
    bool ok;
    Args args;
};

// Runs one of the two parsers and copies the resulting pairs into a vector before the list is
// freed. The parameter extra lengthens the count given to the parser, so that a caller can include
// the terminating NUL of the string.
Parsed parse(const std::string &text, bool response, size_t extra = 0) {
    pu_param list;
    pu_str_array_init(&list);
    // Puts one old name and value into the list, so a parser that added to the list instead of
    // replacing its contents would show up in the compared arguments.
    pu_str_array_cato(&list, "stale");
    pu_str_array_cato(&list, "entry");
    Parsed p;
    p.ok = response ? pu_soap_envelope_parse_response(&list, text.c_str(), text.size() + extra)
                    : pu_soap_envelope_parse_request(&list, text.c_str(), text.size() + extra);
    for (uint32_t i = 0; i < pu_param_length(&list); ++i)
        p.args.emplace_back(pu_param_get_name(&list, i), pu_param_get_value(&list, i));
    pu_str_array_free(&list);
    return p;
}

// Wraps a body in an envelope that uses the prefix e, so the bodies passed in must use that prefix
// too. The namespace can be replaced to test which ones are accepted.
std::string envelope(const std::string &body,
                     const std::string &ns = "http://schemas.xmlsoap.org/soap/envelope/") {
    return "<?xml version=\"1.0\"?>\n<e:Envelope xmlns:e=\"" + ns +
           "\" e:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">" + body +
           "</e:Envelope>";
}

const char *kBrowse =
    "<e:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
    "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
    "<Filter>*</Filter><SortCriteria></SortCriteria></u:Browse></e:Body>";

// Writes a request and a response, compares the text and parses both back. Starting from "stale",
// and later from the finished request, shows that pu_soap_envelope_start discards what the buffer
// held.
TEST(Soap, WrittenEnvelopeParsesBack) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pu_uchar_array_cats(&text, "stale");
    ASSERT_TRUE(pu_soap_envelope_start(&text));
    ASSERT_TRUE(pu_soap_envelope_request_start(&text, "urn:x:service:Y:1", "Act"));
    pu_xml_element_cat(&text, "A", "1 & <2>");
    // A null value is written as an empty element and comes back as an empty string.
    pu_xml_element_cat(&text, "B", nullptr);
    ASSERT_TRUE(pu_soap_envelope_request_end(&text, "Act"));
    ASSERT_TRUE(pu_soap_envelope_end(&text));
    std::string s(static_cast<const char *>(text.data), text.used);
    EXPECT_EQ(
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"\r\n"
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n<s:Body>\r\n"
        "<u:Act xmlns:u=\"urn:x:service:Y:1\">\r\n<A>1 &amp; &lt;2&gt;</A>\r\n<B></B>\r\n"
        "</u:Act>\r\n</s:Body>\r\n</s:Envelope>\r\n",
        s);
    Parsed p = parse(s, false);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ((Args{{"A", "1 & <2>"}, {"B", ""}}), p.args);

    ASSERT_TRUE(pu_soap_envelope_start(&text));
    ASSERT_TRUE(pu_soap_envelope_response_start(&text, "urn:x:service:Y:1", "Act"));
    pu_xml_element_cat(&text, "Result", "ok");
    ASSERT_TRUE(pu_soap_envelope_response_end(&text, "Act"));
    ASSERT_TRUE(pu_soap_envelope_end(&text));
    s.assign(static_cast<const char *>(text.data), text.used);
    EXPECT_NE(std::string::npos, s.find("<u:ActResponse xmlns:u=\"urn:x:service:Y:1\">\r\n"));
    EXPECT_NE(std::string::npos, s.find("</u:ActResponse>\r\n</s:Body>"));
    p = parse(s, true);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ((Args{{"Result", "ok"}}), p.args);

    pu_testing::scratch_dir dir;
    ASSERT_TRUE(pu_testing::write_file(dir.file("env.xml"), s));
    int status = -1;
    // An independent XML parser judges the text, so a mistake shared by this writer and this
    // reader would still be noticed.
    pu_testing::run_command("xmllint --noout " + dir.file("env.xml") + " 2>&1", &status);
    EXPECT_EQ(0, status);
    pu_array_free(&text);
}

// Checks the verdict for each envelope, and the arguments where it is accepted. Texts are trimmed
// at their ends, text inside nested elements is dropped while that around them is joined ("a" and
// "b" give "ab"), and a Body inside the Header is not mistaken for the real one.
TEST(Soap, RequestParseTable) {
    struct Case {
        const char *name;
        std::string text;
        bool ok;
        Args args;
    };
    const std::string u = "<u:A xmlns:u=\"urn:x\">";
    const Case cases[] = {
        {"browse",
         envelope(kBrowse),
         true,
         {{"ObjectID", "0"},
          {"BrowseFlag", "BrowseDirectChildren"},
          {"Filter", "*"},
          {"SortCriteria", ""}}},
        {"argument given twice",
         envelope("<e:Body>" + u + "<X>1</X><Y>2</Y><X>3</X></u:A></e:Body>"),
         false,
         {}},
        {"namespace without slash",
         envelope("<e:Body>" + u + "<X>1</X></u:A></e:Body>",
                  "http://schemas.xmlsoap.org/soap/envelope"),
         true,
         {{"X", "1"}}},
        {"header skipped",
         envelope("<e:Header><Body><u:A xmlns:u=\"urn:x\"><H>1</H></u:A></Body></e:Header>"
                  "<e:Body>" +
                  u + "<X>2</X></u:A></e:Body>"),
         true,
         {{"X", "2"}}},
        {"white space trimmed",
         envelope("<e:Body>" + u + "<X>   0\n</X><Y>\r\n\ta b \t</Y></u:A></e:Body>"),
         true,
         {{"X", "0"}, {"Y", "a b"}}},
        {"nested elements skipped",
         envelope("<e:Body>" + u + "<X>a<i>skip<j>deep</j></i>b</X></u:A></e:Body>"),
         true,
         {{"X", "ab"}}},
        {"entities and cdata",
         envelope("<e:Body>" + u + "<X>&lt;DIDL&gt;<![CDATA[<x/>]]>&amp;</X></u:A></e:Body>"),
         true,
         {{"X", "<DIDL><x/>&"}}},
        {"namespaced argument keeps its local name",
         envelope("<e:Body>" + u + "<u:X>1</u:X></u:A></e:Body>"),
         true,
         {{"X", "1"}}},
        {"no arguments", envelope("<e:Body>" + u + "</u:A></e:Body>"), true, {}},
        {"wrong root",
         "<Envelope xmlns=\"urn:other\"><Body><u:A xmlns:u=\"urn:x\"><X>1</X></u:A></Body>"
         "</Envelope>",
         false,
         {}},
        {"root without namespace", "<Envelope><Body/></Envelope>", false, {}},
        {"malformed", envelope("<e:Body>" + u + "<X>1</Y></u:A></e:Body>"), false, {}},
        {"truncated", envelope(kBrowse).substr(0, 120), false, {}},
        {"empty", "", false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.text, false);
        EXPECT_EQ(c.ok, p.ok);
        if (c.ok) {
            EXPECT_EQ(c.args, p.args);
        }
    }
}

// A fault is parsed successfully but yields no arguments, so callers cannot tell it from an empty
// response by this result alone.
TEST(Soap, ResponseParse) {
    Parsed p = parse(envelope("<e:Body><e:Fault><faultcode>e:Client</faultcode><detail><UPnPError>"
                              "<errorCode>701</errorCode></UPnPError></detail></e:Fault></e:Body>"),
                     true);
    EXPECT_TRUE(p.ok);
    EXPECT_TRUE(p.args.empty());
    p = parse(envelope("<e:Body><u:BrowseResponse xmlns:u=\"urn:x\"><Result>r</Result>"
                       "<NumberReturned>1</NumberReturned></u:BrowseResponse></e:Body>"),
              true);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ((Args{{"Result", "r"}, {"NumberReturned", "1"}}), p.args);
    // The same body read as a request takes the action element as it is.
    p = parse(envelope("<e:Body><u:Browse xmlns:u=\"urn:x\"><R>1</R></u:Browse></e:Body>"), true);
    // Parsed as a response, the element "Browse" does not count as the action because its name
    // lacks the ending "Response". Its argument is passed over and the parse still succeeds.
    EXPECT_TRUE(p.ok);
    EXPECT_TRUE(p.args.empty());
}

// An XML parser may deliver a long text in several pieces. Trimming must apply to the finished
// value and not to the pieces, or the space at index 2500 could be lost, and the element after the
// long one must start afresh.
TEST(Soap, CountedNulAndLongTextAcrossPieces) {
    std::string big(5000, 'x');
    big[2500] = ' ';
    std::string text = envelope("<e:Body><u:A xmlns:u=\"urn:x\"><Big>" + big +
                                "</Big><After>1</After></u:A></e:Body>");
    Parsed p = parse(text, false, 1);  // the terminating NUL counted in the length
    ASSERT_TRUE(p.ok);
    EXPECT_EQ((Args{{"Big", big}, {"After", "1"}}), p.args);
}

// The document with a DOCTYPE put between its XML declaration and its root.
std::string declared(const std::string &doctype, const std::string &document) {
    // The document must have an XML declaration. Without one, find returns npos, adding 2 wraps
    // round to 1, and the text would be split after its first character.
    size_t root = document.find("?>") + 2;
    return document.substr(0, root) + doctype + document.substr(root);
}

// An envelope never declares a DOCTYPE: entities would let a few hundred bytes expand to an
// argument of megabytes. One argument is bounded as well.
TEST(Soap, DoctypeAndHugeArgumentsAreRefused) {
    const std::string body = "<e:Body><u:A xmlns:u=\"urn:x\"><X>&a;&a;&a;&a;</X></u:A></e:Body>";
    std::string laughs = "<!DOCTYPE e:Envelope [<!ENTITY a0 \"" + std::string(100, 'l') + "\">";
    // Each level repeats the one before ten times: a0 is 100 characters, a1 is 1000 and a5 is
    // 10000000. The body names the last entity four times, so it would grow to 40000000
    // characters.
    for (int i = 1; i < 6; ++i) {
        laughs += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) laughs += "&a" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "<!ENTITY a \"&a5;\">]>";
    const std::string plain = envelope("<e:Body><u:A xmlns:u=\"urn:x\"><X>1</X></u:A></e:Body>");
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"entity expansion", declared(laughs, envelope(body))},
        {"DOCTYPE without entities", declared("<!DOCTYPE e:Envelope>", plain)},
        {"external entity",
         declared("<!DOCTYPE e:Envelope [<!ENTITY a SYSTEM \"file:///etc/passwd\">]>",
                  envelope(body))},
        {"argument over the limit",
         envelope("<e:Body><u:AResponse xmlns:u=\"urn:x\"><X>" +
                  std::string(PU_SOAP_ARGUMENT_MAX + 1, 'x') + "</X></u:AResponse></e:Body>")},
    };
    // Both parsers must refuse. The oversized argument sits in an element ending in "Response"
    // because the response parser would otherwise pass over it and report success.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse(c.text, false).ok);
        EXPECT_FALSE(parse(c.text, true).ok);
    }
    // Exactly the limit is accepted and one character more is refused above, which fixes the
    // boundary.
    Parsed p = parse(envelope("<e:Body><u:A xmlns:u=\"urn:x\"><X>" +
                              std::string(PU_SOAP_ARGUMENT_MAX, 'x') + "</X></u:A></e:Body>"),
                     false);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(PU_SOAP_ARGUMENT_MAX, p.args.at(0).second.size());
    // The same document without its DOCTYPE parses, so it was the declaration that caused the
    // refusal above.
    EXPECT_TRUE(parse(plain, false).ok);
    // A request naming one argument twice; a response may repeat names (its reader decides).
    const std::string twice =
        "<e:Body><u:AResponse xmlns:u=\"urn:x\"><X>1</X><X>2</X></u:AResponse></e:Body>";
    EXPECT_FALSE(parse(envelope(twice), false).ok);
    EXPECT_TRUE(parse(envelope(twice), true).ok);
}

// With these characters set, a run of them inside a text becomes one space, and runs at the ends
// disappear.
TEST(Soap, CondensedCharactersCollapse) {
    ASSERT_TRUE(pu_xml_parser_config_set_condensed_characters("\r\n\t "));
    Parsed p = parse(envelope("<e:Body><u:A xmlns:u=\"urn:x\"><X>\n  one \r\n\t two  \n</X>"
                              "</u:A></e:Body>"),
                     false);
    // The setting is given without a parser object, so it outlasts this parse. It is changed back
    // before the assertions, so that a failing one cannot leave it in force for later tests.
    ASSERT_TRUE(pu_xml_parser_config_set_condensed_characters(""));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ((Args{{"X", "one two"}}), p.args);
}

// The value must be in double quotes with none inside. It is split at the first "#", so "a#b"
// remains whole as an action, and a missing "#" gives an empty action.
TEST(Soap, SoapActionTable) {
    struct Case {
        const char *value;
        bool ok;
        const char *type, *action;
    };
    const Case cases[] = {
        {"\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", true,
         "urn:schemas-upnp-org:service:ContentDirectory:1", "Browse"},
        {"\"urn:x:1\"", true, "urn:x:1", ""},
        {"\"urn:x:1#a#b\"", true, "urn:x:1", "a#b"},
        {"urn:x:1#Browse", false, nullptr, nullptr},
        {"\"urn:x:1#Browse", false, nullptr, nullptr},
        {"\"urn\"x#B\"", false, nullptr, nullptr},
        {"\"\"", false, nullptr, nullptr},
        {"\"#Browse\"", false, "", "Browse"},
        {"\"a\"", true, "a", ""},
    };
    // One object serves all rows, so a parse has to replace what the previous one stored.
    pu_soapaction a;
    pu_soapaction_init(&a);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.ok, pu_soapaction_parse(&a, c.value));
        // Depends on the expected type and not on ok, because the row with an empty service type
        // is refused and still has its parts filled in.
        if (c.type) {
            EXPECT_STREQ(c.type, a.service_type);
            EXPECT_STREQ(c.action, a.action_name);
        }
    }
    pu_soapaction_free(&a);
    EXPECT_EQ(nullptr, a.copy);
}

}  // namespace
