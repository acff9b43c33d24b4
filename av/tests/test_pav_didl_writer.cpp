// The DIDL-Lite writer: the root with its namespaces, title order, escaping, raw desc blocks,
// and namespaces declared only for the names an object uses.
#include <gtest/gtest.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_writer.h"
#include "av/tests/pav_didl_test_util.h"
#include "util/pu_param.h"

namespace {

using pav_testing::didl;
using pav_testing::object_array;
using pav_testing::text_of;

// The comparisons with this text hold only while no further namespace has been registered in the
// process. The tests that use it therefore stand before the one that registers xw.
const std::string k_all_namespaces =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
    " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\""
    " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
    " xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\""
    " xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\""
    " xmlns:dtcp=\"urn:schemas-dtcp-com:metadata-1-0/\""
    " xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\""
    " xmlns:microsoft=\"urn:schemas-microsoft-com:WMPNSS-1-0/\""
    " xmlns:dlpa=\"urn:schemas-dlpa-jp:metadata-1-0/\""
    " xmlns:jlabs=\"urn:schemas-jlabs-or-jp:metadata-1-0/\">\r\n";

class PavDidlWriter : public ::testing::Test {
protected:
    PavDidlWriter() { pu_uchar_array_init(&out_); }
    ~PavDidlWriter() override { pu_array_free(&out_); }
    pav_didl_object &parse_one(const std::string &body) {
        // The array is cleared on each call, so a reference returned earlier must not be used
        // after the next one. EXPECT is used because a fatal assertion cannot appear in a function
        // that returns a value.
        EXPECT_TRUE(objects_.parse(didl(body), true));
        EXPECT_EQ(objects_.size(), 1u);
        return objects_[0];
    }
    std::string out() const { return text_of(out_); }

    pu_uchar_array out_;
    object_array objects_;
};

TEST_F(PavDidlWriter, RootDeclaresEveryRegisteredNamespace) {
    ASSERT_TRUE(pav_didl_lite_start(&out_));
    EXPECT_EQ(out(), k_all_namespaces);
    ASSERT_TRUE(pav_didl_lite_end(&out_));
    EXPECT_EQ(out(), k_all_namespaces + "</DIDL-Lite>\r\n");

    pu_param list;
    pu_str_array_init(&list);
    pu_param_set(&list, "", "urn:a&b");
    pu_param_set(&list, "x", "urn:\"x\"");
    // The start call replaces what the buffer held, whereas the end call above appends to it. An
    // empty key stands for the default namespace, and the URIs are escaped as attribute values.
    ASSERT_TRUE(pav_didl_lite_start2(&list, &out_));
    EXPECT_EQ(out(), "<DIDL-Lite xmlns=\"urn:a&amp;b\" xmlns:x=\"urn:&quot;x&quot;\">\r\n");
    pu_str_array_free(&list);
}

TEST_F(PavDidlWriter, WritesTitlesFirstAndEscapes) {
    pav_didl_object &o = parse_one(
        "<item id=\"a&amp;&lt;&quot;&apos;\" restricted=\"1\">"
        "<upnp:class>object.item</upnp:class>"
        "<dc:title>first &amp; &lt;one&gt;</dc:title>"
        "<res protocolInfo=\"http-get:*:audio/mpeg:*\" size=\"3\">http://h/a?x=1&amp;y=2</res>"
        "<dc:title>second</dc:title>"
        "<upnp:genre/>"
        "</item>");
    // With false the object is written without the DIDL-Lite root. Titles move to the front in
    // reverse order, so "second" comes before "first", while the other properties keep their
    // sequence.
    ASSERT_TRUE(pav_didl_object_make_xml2(&o, false, &out_));
    EXPECT_EQ(out(),
              "<item id=\"a&amp;&lt;&quot;&apos;\" restricted=\"1\">\r\n"
              "<dc:title>second</dc:title>\r\n"
              "<dc:title>first &amp; &lt;one&gt;</dc:title>\r\n"
              "<upnp:class>object.item</upnp:class>\r\n"
              "<res protocolInfo=\"http-get:*:audio/mpeg:*\" size=\"3\">http://h/a?x=1&amp;y=2"
              "</res>\r\n"
              "<upnp:genre></upnp:genre>\r\n"
              "</item>\r\n");
    ASSERT_TRUE(pav_didl_object_make_xml(&o, &out_));
    // Finding the text at position 0 is a prefix test. The last 23 characters are the 9 of the
    // item's end line and the 14 of the root's.
    EXPECT_EQ(out().rfind(k_all_namespaces + "<item ", 0), 0u);
    EXPECT_EQ(out().substr(out().size() - 23), "</item>\r\n</DIDL-Lite>\r\n");
}

TEST_F(PavDidlWriter, WritesKeptDescUnescapedWithoutItsMark) {
    // The names must be known before the parse, or the vendor element would be dropped from the
    // desc and there would be no kept XML to write.
    ASSERT_TRUE(pav_didl_register_namespace("xw", "urn:writer-vendor"));
    ASSERT_TRUE(pav_didl_register_element_name("xw:v", 6));
    pav_didl_object &o = parse_one(
        "<item id=\"1\"><dc:title>t</dc:title>"
        "<desc id=\"d\" nameSpace=\"urn:writer-vendor\">"
        "<xw:v xmlns:xw=\"urn:writer-vendor\">a &amp; b</xw:v></desc>"
        "<desc id=\"e\" nameSpace=\"urn:writer-vendor\">&lt;i&gt;text&lt;/i&gt;</desc>"
        "</item>");
    ASSERT_TRUE(pav_didl_object_make_xml2(&o, false, &out_));
    // The first desc goes out as it is stored, including the line break inside, and the mark that
    // allows this is not written. The second holds plain text and is escaped.
    EXPECT_EQ(out(),
              "<item id=\"1\">\r\n<dc:title>t</dc:title>\r\n"
              "<desc id=\"d\" nameSpace=\"urn:writer-vendor\"><xw:v>a &amp; b</xw:v>\r\n</desc>\r\n"
              "<desc id=\"e\" nameSpace=\"urn:writer-vendor\">&lt;i&gt;text&lt;/i&gt;</desc>\r\n"
              "</item>\r\n");
    // Declaring only used namespaces still binds the prefixes inside the kept XML.
    ASSERT_TRUE(pav_didl_object_make_xml3(&o, true, true, &out_));
    // The prefix xw occurs only within the value of the desc and in no element or attribute name
    // of the object. Without its declaration the output would have an unbound prefix, and the
    // parse below would fail.
    EXPECT_NE(out().find(" xmlns:xw=\"urn:writer-vendor\""), std::string::npos) << out();
    object_array again;
    ASSERT_TRUE(again.parse(out())) << out();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(pav_didl_object_equal(&o, &again[0]));
}

// The mark is honoured only on desc; on any other property its value is escaped.
TEST_F(PavDidlWriter, IgnoresTheMarkOutsideDesc) {
    pav_didl_object_attribute mark = {pav_didl_attribute_name_pemra_no_need_to_escape(), "1"};
    pav_didl_object_attribute_array marks = {1, &mark};
    pav_didl_object_property props[] = {
        {pav_didl_property_name_dc_title(), "<b>x</b>", &marks},
        {pav_didl_element_name_desc(), "<raw/>", &marks},
        {pav_didl_property_name_dc_creator(), nullptr, nullptr},
    };
    pav_didl_object_property_array pa = {3, props};
    pav_didl_object o;
    // The object is put together from local arrays. Initialising it leaves it without a free
    // operation, so the free call at the end does not touch memory that belongs to the stack.
    pav_didl_object_init(&o);
    o.name = pav_didl_element_name_container();
    o.attributes = &marks;
    o.properties = &pa;
    ASSERT_TRUE(pav_didl_object_make_xml2(&o, false, &out_));
    // The same mark sits on the container, the title and the desc. It is written on none of them,
    // and only the desc is left unescaped. A null value gives an empty element.
    EXPECT_EQ(out(),
              "<container>\r\n<dc:title>&lt;b&gt;x&lt;/b&gt;</dc:title>\r\n"
              "<desc><raw/></desc>\r\n<dc:creator></dc:creator>\r\n</container>\r\n");
    pav_didl_object_free(&o);
    EXPECT_EQ(o.name, pav_didl_element_name_container()) << "no free operation: unchanged";
}

TEST_F(PavDidlWriter, DeclaresOnlyUsedNamespaces) {
    pav_didl_object &o = parse_one(
        "<item id=\"1\"><upnp:class>object.item</upnp:class><dc:title>t</dc:title>"
        "<upnp:genre>g</upnp:genre></item>");
    ASSERT_TRUE(pav_didl_object_make_xml3(&o, true, true, &out_));
    // Declarations follow the order of use in the object, not in the output: upnp precedes dc
    // because the class was read first, although the title is written first.
    EXPECT_EQ(out(),
              "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
              " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\""
              " xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\r\n"
              "<item id=\"1\">\r\n<dc:title>t</dc:title>\r\n"
              "<upnp:class>object.item</upnp:class>\r\n<upnp:genre>g</upnp:genre>\r\n"
              "</item>\r\n</DIDL-Lite>\r\n");

    pav_didl_object &p = parse_one(
        "<item id=\"1\" pemra:file=\"f\"><dc:title>t</dc:title>"
        "<res xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\" dlna:profileID=\"JPEG_TN\" "
        "arib:resolution=\"x\">u</res></item>");
    ASSERT_TRUE(pav_didl_object_make_xml_impl(&p, true, true, &out_));
    // Cutting at the first ">" isolates the root's start tag. Namespaces used by the item's own
    // attributes come first, here pemra, followed by those of its properties and their attributes.
    EXPECT_EQ(out().substr(0, out().find('>') + 1),
              "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
              " xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\""
              " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
              " xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\""
              " xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\">");
    // What was written parses back to the same object.
    object_array again;
    ASSERT_TRUE(again.parse(out()));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(pav_didl_object_equal(&p, &again[0]));
}

// Outside DIDL-Lite that carries the mark gets no unescaped output anywhere.
TEST_F(PavDidlWriter, InjectedMarkStaysEscaped) {
    pav_didl_object &o = parse_one(
        "<item id=\"1\" pemra:noNeedToEscape=\"1\">"
        "<dc:title pemra:noNeedToEscape=\"1\">&lt;/dc:title&gt;&lt;x&gt;</dc:title>"
        "<desc id=\"d\" nameSpace=\"urn:v\" pemra:noNeedToEscape=\"true\">&lt;y/&gt;</desc>"
        "</item>");
    // The parser has already dropped the mark, so nothing tells the writer to leave the desc raw.
    // Otherwise its decoded text "<y/>" would become a real element.
    ASSERT_TRUE(pav_didl_object_make_xml2(&o, false, &out_));
    EXPECT_EQ(out(),
              "<item id=\"1\">\r\n<dc:title>&lt;/dc:title&gt;&lt;x&gt;</dc:title>\r\n"
              "<desc id=\"d\" nameSpace=\"urn:v\">&lt;y/&gt;</desc>\r\n</item>\r\n");
}

TEST_F(PavDidlWriter, RefusesMissingObjects) {
    EXPECT_FALSE(pav_didl_object_make_xml(nullptr, &out_));
    pav_didl_object o;
    pav_didl_object_init(&o);
    // An object that was only initialised has no name and is refused just like null. Neither call
    // leaves anything in the buffer.
    EXPECT_FALSE(pav_didl_object_make_xml(&o, &out_));
    EXPECT_EQ(out(), "");
}

}  // namespace
