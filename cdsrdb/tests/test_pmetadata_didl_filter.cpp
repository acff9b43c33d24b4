// The result filter on one DIDL-Lite object: the Filter with names, attributes, "*" and the
// empty text, the additional filter, res filters and masks, the protocolInfo mask, text
// condensing, escaping, and refused input; every output is checked by xmllint as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdsrdb/pmetadata_didl_filter.h"
#include "testing/pu_test_support.h"
#include "util/pu_xml.h"

namespace {

const std::string &input() {
    static const std::string text =
        pu_testing::read_file(std::string(PU_TEST_FIXTURE_DIR) + "/pmetadata_didl_filter/item.xml");
    return text;
}

const std::string root =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">\r\n";
const std::string end = "</item>\r\n</DIDL-Lite>\r\n";
const std::string item_all =
    "<item id=\"1\" parentID=\"0\" restricted=\"1\" refID=\"9\" searchable=\"a&amp;b\">\r\n";
const std::string item_kept = "<item id=\"1\" parentID=\"0\" restricted=\"1\">\r\n";
const std::string title = "<dc:title>Blue \n  Train  </dc:title>\r\n";
const std::string creator = "<dc:creator>J &lt;&amp;&gt; C</dc:creator>\r\n";
const std::string klass = "<upnp:class>object.item.audioItem</upnp:class>\r\n";
const std::string res_http =
    "<res protocolInfo=\"http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM\" "
    "size=\"10\" duration=\"0:01:00\">http://h/1.wav</res>\r\n";
const std::string res_file = "<res protocolInfo=\"internal:*:audio/mpeg:*\">file:///x</res>\r\n";
const std::string desc =
    "<desc id=\"d\" nameSpace=\"urn:x\"><x:a xmlns:x=\"urn:x\">v</x:a>\r\n"
    "</desc>\r\n";

struct setting {
    const char *filter;
    const char *additional;
    std::vector<const char *> res_filters;
    std::vector<const char *> res_masks;
    const char *protocol_info_mask;
};

// The filtered text, or "fails".
std::string filtered(const setting &s, const std::string &text = input()) {
    pmetadata_didl_filter f;
    EXPECT_TRUE(pmetadata_didl_filter_init(&f));
    EXPECT_TRUE(pmetadata_didl_filter_set_filter(&f, s.filter));
    EXPECT_TRUE(pmetadata_didl_filter_set_additional_filter(&f, s.additional));
    for (const char *r : s.res_filters)
        EXPECT_TRUE(pmetadata_didl_filter_add_res_filter_string(&f, r));
    for (const char *m : s.res_masks) EXPECT_TRUE(pmetadata_didl_filter_add_res_mask_string(&f, m));
    if (s.protocol_info_mask) {
        pu_str_array mask;
        pu_str_array_init(&mask);
        EXPECT_TRUE(pu_str_array_cato(&mask, s.protocol_info_mask));
        EXPECT_TRUE(pmetadata_didl_filter_set_protocol_info_mask(&f, &mask));
        pu_str_array_free(&mask);
    }
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    std::string result = "fails";
    if (pmetadata_didl_filter_apply(&f, text.c_str(), &out)) {
        pu_uchar_array_cat0(&out);
        result = pu_uchar_array_str(&out);
    }
    pu_array_free(&out);
    pmetadata_didl_filter_free(&f);
    return result;
}

bool well_formed(const std::string &text) {
    pu_testing::scratch_dir dir;
    const std::string file = dir.file("out.xml");
    if (!pu_testing::write_file(file, text)) return false;
    int status = -1;
    pu_testing::run_command("xmllint --noout " + file + " 2>&1", &status);
    return status == 0;
}

TEST(DidlFilter, FilterTable) {
    const struct {
        setting s;
        std::string out;
    } cases[] = {
        // Nothing to remove: the text comes back as it is.
        {{"*", nullptr, {}, {}, nullptr}, input()},
        {{nullptr, nullptr, {}, {}, nullptr}, input()},
        // The same through the parser: the output is rewritten without indentation.
        {{"*", nullptr, {"file:"}, {}, nullptr},
         root + item_all + title + creator + klass + res_http + desc + end},
        {{"dc:creator,res@size", nullptr, {"file:"}, {}, nullptr},
         root + item_kept + title + creator + klass +
             "<res protocolInfo=\"http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM\" "
             "size=\"10\">http://h/1.wav</res>\r\n" +
             end},
        // The empty Filter keeps only what always stays.
        {{"", nullptr, {}, {}, nullptr}, root + item_kept + title + klass + end},
        {{"@refID", nullptr, {}, {}, nullptr},
         root + "<item id=\"1\" parentID=\"0\" restricted=\"1\" refID=\"9\">\r\n" + title + klass +
             end},
        {{"item@searchable,desc", nullptr, {}, {}, nullptr},
         root + "<item id=\"1\" parentID=\"0\" restricted=\"1\" searchable=\"a&amp;b\">\r\n" +
             title + klass +
             "<desc nameSpace=\"urn:x\"><x:a xmlns:x=\"urn:x\">v</x:a>\r\n</desc>\r\n" + end},
        {{"*", "dc:creator,res@size,item@searchable,desc", {}, {}, nullptr},
         root + "<item id=\"1\" parentID=\"0\" restricted=\"1\" refID=\"9\">\r\n" + title + klass +
             "<res protocolInfo=\"http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM\" "
             "duration=\"0:01:00\">http://h/1.wav</res>\r\n" +
             res_file + end},
        // A res mask keeps res whose URL holds it; with several, all of them.
        {{"*", nullptr, {}, {"http://"}, nullptr},
         root + item_all + title + creator + klass + res_http + desc + end},
        {{"*", nullptr, {}, {"http://", "2.wav"}, nullptr},
         root + item_all + title + creator + klass + desc + end},
        {{"*", nullptr, {"h/1", "nothing"}, {}, nullptr},
         root + item_all + title + creator + klass + res_file + desc + end},
        // The mask removes a later parameter with its ";", the first one leaves a ";".
        {{"*", nullptr, {"file:"}, {}, "rate="},
         root + item_all + title + creator + klass +
             "<res protocolInfo=\"http-get:*:audio/L16;channels=2:DLNA.ORG_PN=LPCM\" size=\"10\" "
             "duration=\"0:01:00\">http://h/1.wav</res>\r\n" +
             desc + end},
        {{"*", nullptr, {"file:"}, {}, "audio/L16"},
         root + item_all + title + creator + klass +
             "<res protocolInfo=\"http-get:*:;rate=44100;channels=2:DLNA.ORG_PN=LPCM\" size=\"10\" "
             "duration=\"0:01:00\">http://h/1.wav</res>\r\n" +
             desc + end},
        // A hidden object goes with all its properties.
        {{"*", "item", {}, {}, nullptr}, root + "</DIDL-Lite>\r\n"},
    };
    for (const auto &c : cases) {
        const std::string out = filtered(c.s);
        EXPECT_EQ(out, c.out) << "Filter " << (c.s.filter ? c.s.filter : "NULL") << " / "
                              << (c.s.additional ? c.s.additional : "NULL");
        EXPECT_TRUE(well_formed(out)) << out;
    }
}

// A res may hold child elements (a client's CreateObject or a scanner can store such a text):
// the element is cut or kept as a whole by the text of the res itself, before and after its
// children, and the rest of the document stays.
TEST(DidlFilter, ElementsInsideRes) {
    const std::string head =
        "<DIDL-Lite><item id=\"1\"><dc:title>T</dc:title>"
        "<res protocolInfo=\"http-get:*:a:*\">";
    const std::string tail = "</res><dc:creator>C</dc:creator></item></DIDL-Lite>";
    const std::string out_head = "<DIDL-Lite>\r\n<item id=\"1\">\r\n<dc:title>T</dc:title>\r\n";
    const std::string out_res = "<res protocolInfo=\"http-get:*:a:*\">";
    const std::string out_tail = "<dc:creator>C</dc:creator>\r\n</item>\r\n</DIDL-Lite>\r\n";
    const struct {
        std::string res;  // between the res tags
        const char *res_filter;
        const char *res_mask;
        std::string out;
    } cases[] = {
        // Text before and after the child both stay.
        {"http://h/<x a=\"1\">y</x>1.mp3", "file:", nullptr,
         out_head + out_res + "http://h/<x a=\"1\">y</x>\r\n1.mp3</res>\r\n" + out_tail},
        {"http://h/ <x>y <z/> w</x> 1.mp3", "file:", nullptr,
         out_head + out_res + "http://h/ <x>y <z></z>\r\nw</x>\r\n1.mp3</res>\r\n" + out_tail},
        // A res filtered out by its own text goes as a whole and nothing else does.
        {"file:///a<x>y</x>.mp3", "file:", nullptr, out_head + out_tail},
        {"file:///a<x/>", "file:", nullptr, out_head + out_tail},
        // Its URL is its own text joined around the children, without their text.
        {"http://h/<x>y</x>2.wav", nullptr, "h/y2.wav", out_head + out_tail},
        {"http://h/<x>y</x>2.wav", nullptr, "2.wav",
         out_head + out_res + "http://h/<x>y</x>\r\n2.wav</res>\r\n" + out_tail},
        {"http://h/<x>file:</x>2.wav", "file:", nullptr,
         out_head + out_res + "http://h/<x>file:</x>\r\n2.wav</res>\r\n" + out_tail},
    };
    for (const auto &c : cases) {
        setting s = {"dc:creator,res", nullptr, {}, {}, nullptr};
        if (c.res_filter) s.res_filters.push_back(c.res_filter);
        if (c.res_mask) s.res_masks.push_back(c.res_mask);
        const std::string out = filtered(s, head + c.res + tail);
        EXPECT_EQ(out, c.out) << c.res;
        EXPECT_TRUE(well_formed(out)) << out;
    }
}

TEST(DidlFilter, CondensedCharactersBecomeOneBlank) {
    const setting parse_all = {"dc:title", nullptr, {"file:"}, {}, nullptr};
    ASSERT_TRUE(pu_xml_parser_config_set_condensed_characters(" \n"));
    const std::string out = filtered(parse_all);
    ASSERT_TRUE(pu_xml_parser_config_set_condensed_characters(""));
    EXPECT_NE(out.find("<dc:title>Blue Train</dc:title>\r\n"), std::string::npos) << out;
    EXPECT_NE(filtered(parse_all).find(title), std::string::npos);
}

TEST(DidlFilter, RefusedInput) {
    const setting parse_all = {"*", nullptr, {"file:"}, {}, nullptr};
    EXPECT_EQ(filtered(parse_all, "<DIDL-Lite><item id=\"1\"></DIDL-Lite>"), "fails");
    EXPECT_EQ(filtered(parse_all, ""), "fails");
    EXPECT_EQ(filtered(parse_all, "<DIDL-Lite><item id=\"1\"/></DIDL-Lite><x/>"), "fails");
    // A protocolInfo that cannot be parsed fails only while a mask applies.
    const std::string bad =
        "<DIDL-Lite><item id=\"1\"><res protocolInfo=\"a:b\">x</res></item></DIDL-Lite>";
    EXPECT_EQ(filtered({"*", nullptr, {}, {}, "rate="}, bad), "fails");
    EXPECT_NE(filtered(parse_all, bad), "fails");
    // A value that needs no mask change keeps its four fields escaped again.
    const std::string escaped =
        "<DIDL-Lite><item id=\"1\"><res protocolInfo=\"http-get:*:a\\:b;x=1:*\">u</res></item>"
        "</DIDL-Lite>";
    EXPECT_NE(filtered({"*", nullptr, {}, {}, "x="}, escaped)
                  .find("<res protocolInfo=\"http-get:*:a\\:b:*\">u</res>"),
              std::string::npos);
}

// The filter reads the plain XML the database stores with a scan of its own and leaves the
// rest to expat: for every text, and under settings that rewrite every part, the result (or
// the failure) is the same as expat's to the byte. The texts hold what the scan takes and
// what it must leave to expat, well-formed or not.
TEST(DidlFilter, OwnScanGivesExpatsResult) {
    const std::string open =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"u\">";
    const std::string close = "</DIDL-Lite>";
    const std::string item = "<item id=\"1\" parentID=\"0\" restricted=\"1\">";
    const std::string res = "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;x=1\" ";
    const std::vector<std::string> objects = {
        // As the writer stores them: indented, several objects, empty and nested elements.
        input(),
        "\r\n" + item + "\n  <dc:title>T</dc:title>\n  <upnp:class>object.item</upnp:class>\n" +
            res + "size=\"1\">http://[[IP]]:[[PORT]]/a.mp3</res>\n</item>\r\n" +
            "<container id=\"c\" parentID=\"0\" searchable=\"1\"><dc:title/>"
            "<upnp:class>object.container</upnp:class></container>\r\n",
        item +
            "<dc:title>A &amp; B &lt;&gt; &quot;&apos; &#65;&#x42;&#x63; &#233;&#x1F600;</dc:title>"
            "<res protocolInfo='a:b:c:d' size = '1' x=\"&quot;&#10;&#13;&#9;\">u</res></item>",
        // Line ends and blanks: CRLF and CR become LF in text and blanks in attribute values.
        item +
            "<dc:title>a\r\nb\rc\n\td  </dc:title><res protocolInfo=\"a:b:c:d\" "
            "x=\"1\r\n2\r3\t4\n5\">"
            "\r\n u \r\n</res></item>",
        item +
            "<dc:title>caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5 \xef\xbf\xbd ] ]] > '\"</dc:title>"
            "<upnp:artist role=\"\xc3\xa9\">\xe4\xb8\xad</upnp:artist></item>",
        // Markup the scan leaves to expat.
        item + "<!-- note --><dc:title><![CDATA[<a> & b]]></dc:title><?pi x?></item>",
        item + "<dc:t\xc3\xa9>x</dc:t\xc3\xa9></item>",
        item + "<dc:title>&#X41;</dc:title></item>",
        // Malformed: each fails with expat as well.
        item + "<dc:title>&nbsp;</dc:title></item>",
        item + "<dc:title>&#0;</dc:title></item>",
        item + "<dc:title>&#xD800;</dc:title></item>",
        item + "<dc:title>&#1114112;</dc:title></item>",
        item + "<dc:title>a ]]> b</dc:title></item>",
        item + "<dc:title>bad \xc3\x28 utf-8</dc:title></item>",
        item + "<dc:title>overlong \xc0\xaf \xe0\x80\xaf</dc:title></item>",
        item + "<dc:title>surrogate \xed\xa0\x80</dc:title></item>",
        item + "<dc:title>nonchar \xef\xbf\xbe</dc:title></item>",
        item + "<dc:title>control \x01</dc:title></item>",
        item + "<dc:title a=\"1\" a=\"2\">t</dc:title></item>",
        item + "<dc:title a=\"1\"b=\"2\">t</dc:title></item>",
        item + "<dc:title a=\"<\">t</dc:title></item>",
        item + "<dc:title a=1>t</dc:title></item>",
        item + "<dc:title>t</dc:titl></item>",
        item + "<dc:title>t</item>",
        item + "<dc:title/ >",
        item + "</item></item>",
    };
    std::string deep = item;
    for (int i = 0; i < 70; ++i) deep += "<d>";
    for (int i = 0; i < 70; ++i) deep += "</d>";
    std::string wide = item + "<res protocolInfo=\"a:b:c:d\"";
    for (int i = 0; i < 40; ++i)
        wide += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    std::vector<std::string> texts;
    for (const auto &o : objects) texts.push_back(o == input() ? o : open + o + close);
    texts.push_back(open + deep + "</item>" + close);
    texts.push_back(open + wide + ">u</res></item>" + close);
    // Around the document: a declaration, a byte-order mark, blanks, junk, nothing.
    const std::string one = open + item + "<dc:title>t</dc:title></item>" + close;
    for (const std::string &t :
         {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + one, "\xef\xbb\xbf" + one,
          " \r\n\t" + one + " \r\n", one + "x", one + "<!-- c -->", one + one,
          std::string("<DIDL-Lite/>"), std::string("<DIDL-Lite>"), std::string(" "),
          std::string("<DIDL-Lite><item/></DIDL-Lite"), open + item + "<dc:title>t"})
        texts.push_back(t);

    const setting settings[] = {
        {"*", nullptr, {"file:"}, {}, nullptr},
        {"", nullptr, {}, {}, nullptr},
        {"dc:creator,res@size,@searchable", "item@restricted", {}, {"http://"}, "x="},
        {"*", "item", {}, {}, nullptr},
    };
    for (const char *condensed : {"", " \n", " x"}) {
        ASSERT_TRUE(pu_xml_parser_config_set_condensed_characters(condensed));
        for (const auto &s : settings) {
            pmetadata_didl_filter f;
            pmetadata_didl_filter_init(&f);
            ASSERT_TRUE(pmetadata_didl_filter_set_filter(&f, s.filter));
            ASSERT_TRUE(pmetadata_didl_filter_set_additional_filter(&f, s.additional));
            for (const char *r : s.res_filters)
                ASSERT_TRUE(pmetadata_didl_filter_add_res_filter_string(&f, r));
            for (const char *m : s.res_masks)
                ASSERT_TRUE(pmetadata_didl_filter_add_res_mask_string(&f, m));
            if (s.protocol_info_mask) {
                pu_str_array mask;
                pu_str_array_init(&mask);
                ASSERT_TRUE(pu_str_array_cato(&mask, s.protocol_info_mask));
                ASSERT_TRUE(pmetadata_didl_filter_set_protocol_info_mask(&f, &mask));
                pu_str_array_free(&mask);
            }
            for (const auto &t : texts) {
                pu_uchar_array own;
                pu_uchar_array expat;
                pu_uchar_array_init(&own);
                pu_uchar_array_init(&expat);
                // Appended after what out already holds, as the result builder uses it.
                pu_uchar_array_cats(&own, "before");
                pu_uchar_array_cats(&expat, "before");
                const bool own_ok = pmetadata_didl_filter_apply(&f, t.c_str(), &own);
                const bool expat_ok = pmetadata_didl_filter_apply_with_expat(&f, t.c_str(), &expat);
                EXPECT_EQ(own_ok, expat_ok) << t << "\n  condensed \"" << condensed << "\"";
                if (own_ok && expat_ok) {
                    EXPECT_EQ(std::string(static_cast<const char *>(own.data), own.used),
                              std::string(static_cast<const char *>(expat.data), expat.used))
                        << t << "\n  condensed \"" << condensed << "\"";
                }
                pu_array_free(&own);
                pu_array_free(&expat);
            }
            pmetadata_didl_filter_free(&f);
        }
    }
    ASSERT_TRUE(pu_xml_parser_config_set_condensed_characters(""));
}

}  // namespace
