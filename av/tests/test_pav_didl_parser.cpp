// The DIDL-Lite parser: text handling, dropped names and objects, kept desc blocks, roots and
// failures, chunked input from memory and files, and the packed block with its copy.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_xml.h"
#include "av/tests/pav_didl_test_util.h"
#include "testing/pu_test_support.h"
#include "util/pu_xml.h"

namespace {

using pav_testing::attr;
using pav_testing::didl;
using pav_testing::object_array;
using pav_testing::prop;
using pav_testing::prop_value;

const char *title() {
    return pav_didl_property_name_dc_title();
}
// The parser itself puts this attribute on a desc whose value it kept as XML, and the tests below
// use it to tell such values from plain text.
const char *no_escape() {
    return pav_didl_attribute_name_pemra_no_need_to_escape();
}

// Vendor names that desc blocks carry are registered by the modules that know them.
void register_vendor_names() {
    // Elements with unregistered names are dropped from desc blocks, so tests that expect vendor
    // elements to survive call this before parsing. Several tests do so in one run, which means
    // that registering the same names again has to succeed. A failing ASSERT here returns from
    // this helper only, not from the test that called it.
    ASSERT_TRUE(pav_didl_register_namespace("xv", "urn:vendor"));
    for (const char *n : {"xv:a", "xv:b", "xv:c"})
        ASSERT_TRUE(pav_didl_register_element_name(n, 6));
}

TEST(PavDidlParser, ReadsAnItemWithTrimmedTexts) {
    object_array a;
    ASSERT_TRUE(a.parse(didl(
        "<item id=\"7\" parentID=\"3\" restricted=\"1\">\n"
        "  <dc:title> \r\n\t Two  words &amp; more\n  </dc:title>\n"
        "  <upnp:class>object.item.audioItem.musicTrack</upnp:class>\n"
        "  <upnp:genre/>\n"
        "  <res protocolInfo=\"http-get:*:audio/mpeg:*\" size=\"42\" bogus=\"x\">http://h/a</res>\n"
        "</item>")));
    ASSERT_EQ(a.size(), 1u);
    pav_didl_object &o = a[0];
    EXPECT_EQ(o.name, pav_didl_element_name_item());
    ASSERT_NE(o.attributes, nullptr);
    EXPECT_EQ(o.attributes->count, 3u);
    EXPECT_STREQ(attr(o, pav_didl_attribute_name_id()), "7");
    EXPECT_STREQ(attr(o, pav_didl_attribute_name_parent_id()), "3");
    ASSERT_NE(o.properties, nullptr);
    // The four properties are title, class, genre and res. The line breaks and indentation between
    // the elements produce none.
    ASSERT_EQ(o.properties->count, 4u);
    // Only the outer whitespace is trimmed: the two spaces between "Two" and "words" stay, and the
    // entity arrives decoded.
    EXPECT_EQ(prop_value(o, title()), "Two  words & more");
    EXPECT_EQ(o.properties->properties[1].name, pav_didl_property_name_upnp_class());
    // A property without attributes has a null array rather than an empty one, so readers must
    // test the pointer before they use its count.
    EXPECT_EQ(o.properties->properties[1].attributes, nullptr);
    EXPECT_STREQ(o.properties->properties[2].value, "") << "an empty element has an empty value";
    const pav_didl_object_property *res = prop(o, pav_didl_element_name_res());
    ASSERT_NE(res, nullptr);
    EXPECT_STREQ(res->value, "http://h/a");
    ASSERT_NE(res->attributes, nullptr);
    EXPECT_EQ(res->attributes->count, 2u) << "the unknown attribute is dropped";
    EXPECT_STREQ(
        pav_didl_object_attribute_array_get_value(res->attributes, pav_didl_attribute_name_size()),
        "42");
    // Parsed objects carry the packed free and copy operations, which the general
    // pav_didl_object_free and pav_didl_object_copy depend on.
    EXPECT_EQ(o.free_op, pav_didl_object_free_packed);
    EXPECT_EQ(o.copy_op, pav_didl_object_copy_packed);
}

// With condensed characters configured, each run of them inside a text becomes one space.
TEST(PavDidlParser, CondensesConfiguredCharacters) {
    ASSERT_TRUE(pu_xml_parser_config_set_condensed_characters("\n\t "));
    object_array a;
    const bool ok =
        a.parse(didl("<item><dc:title>\n  one \t\n two&#10;three \n</dc:title></item>"));
    // The setting belongs to no single parser, so it is reset before the result is asserted. If
    // ASSERT_TRUE came first, a failure would leave the test early and keep the setting on for
    // later tests.
    pu_xml_parser_config_set_condensed_characters("");
    ASSERT_TRUE(ok);
    ASSERT_EQ(a.size(), 1u);
    // The outer runs are trimmed away, the mixed run between "one" and "two" becomes one space,
    // and the newline written as a character reference is condensed like a literal one.
    EXPECT_EQ(prop_value(a[0], title()), "one two three");
}

TEST(PavDidlParser, DropsUnknownNamesAndNestedObjects) {
    object_array a;
    ASSERT_TRUE(
        a.parse(didl("<desc id=\"top\" nameSpace=\"urn:x\"><x>1</x></desc>"
                     "<item id=\"1\">"
                     "<upnp:noSuchThing>gone<dc:title>inner</dc:title></upnp:noSuchThing>"
                     "<x:title xmlns:x=\"urn:unknown\">unknown namespace</x:title>"
                     "<dc:title>kept</dc:title>"
                     "<container id=\"nested\"><dc:title>nested</dc:title></container>"
                     "<res><upnp:album>deeper</upnp:album>u</res>"
                     "</item>"
                     "<foo id=\"9\"/>"
                     "<container id=\"2\" childCount=\"3\"><dc:title>c</dc:title></container>")));
    // Only the item and the last container become objects. The top-level desc and the unknown
    // element foo give none, and the container inside the item is dropped whole instead of
    // becoming a third object.
    ASSERT_EQ(a.size(), 2u);
    pav_didl_object &item = a[0];
    // Title and res remain. An unknown element takes its content with it, so neither "inner" nor
    // "nested" turns up as a title of the item.
    ASSERT_EQ(item.properties->count, 2u);
    EXPECT_EQ(prop_value(item, title()), "kept");
    EXPECT_EQ(prop_value(item, pav_didl_element_name_res()), "u")
        << "elements inside a property other than desc are dropped";
    EXPECT_EQ(a[1].name, pav_didl_element_name_container());
    EXPECT_STREQ(attr(a[1], pav_didl_attribute_name_child_count()), "3");
}

// Attributes of an unknown namespace fall back to their local name; a name an element
// already has is not taken twice, so the object can be written back as well-formed XML.
TEST(PavDidlParser, KeepsTheFirstOfRepeatedAttributeNames) {
    register_vendor_names();
    object_array a;
    ASSERT_TRUE(
        a.parse(didl("<item id=\"1\" x:id=\"2\" xmlns:x=\"urn:unknown\">"
                     "<res size=\"1\" x:size=\"2\">r</res>"
                     "<desc id=\"d\" nameSpace=\"urn:v\" x:id=\"e\">"
                     "<xv:a xmlns:xv=\"urn:vendor\" id=\"3\" x:id=\"4\">v</xv:a></desc>"
                     "</item>")));
    ASSERT_EQ(a.size(), 1u);
    // The unknown namespace reduces x:id to id, which the item already has, so the value "2" is
    // ignored and the earlier "1" stays. The res element does the same with its size.
    EXPECT_EQ(a[0].attributes->count, 1u);
    EXPECT_STREQ(attr(a[0], pav_didl_attribute_name_id()), "1");
    EXPECT_EQ(prop(a[0], pav_didl_element_name_res())->attributes->count, 1u);
    const pav_didl_object_property *d = prop(a[0], pav_didl_element_name_desc());
    // The three attributes are id, nameSpace and the mark that the parser adds because the desc
    // holds elements.
    EXPECT_EQ(d->attributes->count, 3u);
    // The rule holds inside kept XML too: x:id is left out because id="3" came first. The
    // namespace declaration is not copied into the value, and the closing tag is followed by a
    // line break.
    EXPECT_STREQ(d->value, "<xv:a id=\"3\">v</xv:a>\r\n");
}

TEST(PavDidlParser, MapsNamespacesByUriNotByPrefix) {
    object_array a;
    // The prefixes differ from the registered ones on purpose, and several of the URIs also lack
    // their final slash. Both variations must still map to the known names.
    ASSERT_TRUE(a.parse(
        "<D:DIDL-Lite xmlns:D=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite\" "
        "xmlns:d=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:u=\"urn:schemas-upnp-org:metadata-1-0/upnp\" "
        "xmlns:j=\"urn:schemas-jlabs-or-jp:metadata-1-0/\" "
        "xmlns:ns=\"urn:schemas-dlna-org:metadata-1-0/\">"
        "<D:item id=\"1\"><d:title>t</d:title><u:class>object.item</u:class>"
        "<D:res j:maxBW=\"100\" ns:profileID=\"JPEG_TN\">r</D:res>"
        "<upnp:class xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/extra\">x</upnp:class>"
        "</D:item></D:DIDL-Lite>"));
    ASSERT_EQ(a.size(), 1u);
    pav_didl_object &o = a[0];
    // The count covers title, class and res. The last upnp:class has the familiar prefix, but its
    // URI merely begins with the known one, so it is not taken.
    ASSERT_EQ(o.properties->count, 3u);
    EXPECT_EQ(prop_value(o, title()), "t");
    EXPECT_EQ(prop_value(o, pav_didl_property_name_upnp_class()), "object.item");
    const pav_didl_object_property *res = prop(o, pav_didl_element_name_res());
    ASSERT_NE(res, nullptr);
    EXPECT_STREQ(pav_didl_object_attribute_array_get_value(res->attributes,
                                                           pav_didl_attribute_name_jlabs_max_bw()),
                 "100");
    EXPECT_STREQ(pav_didl_object_attribute_array_get_value(
                     res->attributes, pav_didl_attribute_name_dlna_profile_id()),
                 "JPEG_TN");
}

TEST(PavDidlParser, KeepsDescBlocksAsRawXml) {
    register_vendor_names();
    object_array a;
    ASSERT_TRUE(a.parse(
        didl("<item id=\"1\">"
             "<desc id=\"d1\" nameSpace=\"urn:vendor\" xmlns:v=\"urn:vendor\">\n"
             "  <v:a dc:bogus=\"1\" id=\"x&amp;y\">one &lt; two </v:a>\n"
             "  <v:unknown>dropped<v:a>also dropped</v:a></v:unknown>\n"
             "  <v:b>mixed<v:c>inner</v:c>tail</v:b>\n"
             "</desc>"
             "<desc id=\"d2\" nameSpace=\"urn:vendor\"> just text </desc>"
             "<desc id=\"d3\"><v:a xmlns:v=\"urn:vendor\">no nameSpace</v:a></desc>"
             "<desc id=\"d4\" nameSpace=\"urn:vendor\" xmlns=\"urn:elsewhere:\"><a>1</a></desc>"
             "<desc id=\"d5\" nameSpace=\"urn:vendor:x\" xmlns=\"urn:vendor:\"><a>2</a></desc>"
             "</item>")));
    ASSERT_EQ(a.size(), 1u);
    pav_didl_object &o = a[0];
    // Three of the five blocks remain: d3 has no nameSpace attribute, and d4 places itself and its
    // child in the namespace urn:elsewhere:. The indexes 0, 1 and 2 used below therefore stand for
    // d1, d2 and d5.
    ASSERT_EQ(pav_didl_object_property_array_count(o.properties, pav_didl_element_name_desc()), 3u);
    const pav_didl_object_property *d1 = prop(o, pav_didl_element_name_desc(), 0);
    // The value is rebuilt rather than copied from the input. The prefix v becomes the registered
    // xv, the unknown attribute and the unknown element with all its content vanish, texts are
    // trimmed, and special characters are escaped again. Mixed content keeps its order, with a
    // line break after each closing tag.
    EXPECT_STREQ(d1->value,
                 "<xv:a id=\"x&amp;y\">one &lt; two</xv:a>\r\n"
                 "<xv:b>mixed<xv:c>inner</xv:c>\r\ntail</xv:b>\r\n");
    ASSERT_NE(d1->attributes, nullptr);
    // These are id, nameSpace and the added mark; the xmlns:v declaration does not count as an
    // attribute.
    EXPECT_EQ(d1->attributes->count, 3u);
    EXPECT_STREQ(pav_didl_object_attribute_array_get_value(d1->attributes, no_escape()), "1");
    EXPECT_STREQ(
        pav_didl_object_attribute_array_get_value(d1->attributes, pav_didl_attribute_name_id()),
        "d1");

    const pav_didl_object_property *d2 = prop(o, pav_didl_element_name_desc(), 1);
    EXPECT_STREQ(d2->value, "just text");
    // A desc with nothing but text holds that text decoded and gets no mark, so the writer has to
    // escape it again.
    EXPECT_EQ(pav_didl_object_attribute_array_get_value(d2->attributes, no_escape()), nullptr);
    // d5's only child has an unknown name: the desc stays, with no content.
    const pav_didl_object_property *d5 = prop(o, pav_didl_element_name_desc(), 2);
    EXPECT_STREQ(
        pav_didl_object_attribute_array_get_value(d5->attributes, pav_didl_attribute_name_id()),
        "d5");
    EXPECT_STREQ(d5->value, "");
}

TEST(PavDidlParser, DropsNoNeedToEscapeFromOutsideInput) {
    register_vendor_names();
    object_array a;
    ASSERT_TRUE(
        a.parse(didl("<item id=\"1\" pemra:noNeedToEscape=\"1\">"
                     "<dc:title pemra:noNeedToEscape=\"1\">&lt;script&gt;</dc:title>"
                     "<desc id=\"d\" nameSpace=\"urn:v\" "
                     "pemra:noNeedToEscape=\"1\">&lt;b&gt;text&lt;/b&gt;</desc>"
                     "<desc id=\"e\" nameSpace=\"urn:v\"><xv:a xmlns:xv=\"urn:vendor\" "
                     "pemra:noNeedToEscape=\"1\">x</xv:a></desc>"
                     "</item>")));
    ASSERT_EQ(a.size(), 1u);
    pav_didl_object &o = a[0];
    // The mark is accepted only from the parser itself. Here it comes with the input and is
    // dropped from the item, the title and the first desc.
    EXPECT_EQ(attr(o, no_escape()), nullptr);
    const pav_didl_object_property *t = prop(o, title());
    // The mark was the only attribute of the title, so after dropping it no array is left at all.
    EXPECT_EQ(t->attributes, nullptr);
    EXPECT_STREQ(t->value, "<script>");
    const pav_didl_object_property *d = prop(o, pav_didl_element_name_desc(), 0);
    // This value looks like markup but was escaped text in the input. With the mark in place, the
    // writer would put it out as real elements.
    EXPECT_STREQ(d->value, "<b>text</b>");
    EXPECT_EQ(pav_didl_object_attribute_array_get_value(d->attributes, no_escape()), nullptr);
    const pav_didl_object_property *e = prop(o, pav_didl_element_name_desc(), 1);
    EXPECT_STREQ(e->value, "<xv:a>x</xv:a>\r\n");
    // The second desc does contain an element, so the parser sets its own mark on the desc, while
    // the mark that came on the inner element is missing from the kept text.
    EXPECT_STREQ(pav_didl_object_attribute_array_get_value(e->attributes, no_escape()), "1");
}

TEST(PavDidlParser, RootsAndFailures) {
    // The last column is the number of objects left in the array, also after a failure: those
    // completed before the error stay, while the unfinished item 2 is not added. Empty input and
    // an unknown root succeed without objects, but an item as the root fails, and so does a prefix
    // that is not bound to a namespace.
    const struct {
        std::string text;
        bool ok;
        uint32_t objects;
    } cases[] = {
        {"", true, 0},
        {"<DIDL-Lite/>", true, 0},
        {"<Foo><item id=\"1\"/></Foo>", true, 0},
        {"<item xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" id=\"1\"/>", false, 0},
        {"<DIDL-Lite><item id=\"1\"/>", false, 1},
        {"<DIDL-Lite><item id=\"1\"/><item id=\"2\"></DIDL-Lite>", false, 1},
        {"<DIDL-Lite><item id=\"1\"/></DIDL-Lite><x/>", false, 1},
        {"not xml", false, 0},
        {"<DIDL-Lite><item id=\"1\"></item></DIDL-Lite>", true, 1},
        {"<DIDL-Lite><item><dc:title>unbound prefix</dc:title></item></DIDL-Lite>", false, 0},
    };
    for (const auto &c : cases) {
        // Each case gets a new array, because parsing appends and the counts would otherwise add
        // up.
        object_array a;
        EXPECT_EQ(a.parse(c.text), c.ok) << c.text;
        EXPECT_EQ(a.size(), c.objects) << c.text;
    }
    // A document without namespaces maps unprefixed names alone.
    object_array a;
    ASSERT_TRUE(a.parse("<DIDL-Lite><item id=\"1\"><res>r</res></item></DIDL-Lite>"));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(prop_value(a[0], pav_didl_element_name_res()), "r");
}

TEST(PavDidlParser, ClearFreesEarlierObjects) {
    object_array a;
    ASSERT_TRUE(a.parse(didl("<item id=\"1\"/><item id=\"2\"/>")));
    ASSERT_TRUE(a.parse(didl("<item id=\"3\"/>")));
    // Without the second argument a parse appends, so 2 and 1 objects make 3. With true the old
    // objects are freed first and only the new one is left.
    ASSERT_EQ(a.size(), 3u);
    ASSERT_TRUE(a.parse(didl("<item id=\"4\"/>"), true));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_STREQ(attr(a[0], pav_didl_attribute_name_id()), "4");
    // Clearing takes place even when the input is empty and adds nothing.
    ASSERT_TRUE(a.parse("", true));
    EXPECT_EQ(a.size(), 0u);
}

// Documents larger than one chunk: many objects and texts that cross chunk borders.
TEST(PavDidlParser, ReadsLargeDocumentsFromMemoryAndFiles) {
    std::string body;
    const int k_items = 400;
    for (int i = 0; i < k_items; ++i) {
        // The padding of 0 to 49 letters varies the length of the items, so that chunk borders
        // fall at different places in the markup.
        body += "<item id=\"" + std::to_string(i) + "\"><dc:title>" + std::string(i % 50, 'a') +
                std::to_string(i) + "</dc:title><res size=\"" + std::to_string(i * 1000) +
                "\">http://h/" + std::to_string(i) + "</res></item>\n";
    }
    const std::string text = didl(body);
    // This guards the purpose of the test: if the items were shortened to 30720 bytes or less in
    // total, it would no longer be sure to cover input of several chunks.
    ASSERT_GT(text.size(), 3u * 10240);

    pu_testing::scratch_dir dir;
    const std::string path = dir.file("big.xml");
    ASSERT_TRUE(pu_testing::write_file(path, text));

    object_array from_memory;
    object_array from_file;
    ASSERT_TRUE(from_memory.parse(text));
    ASSERT_TRUE(pav_didl_parser_packed_parse_file(path.c_str(), from_file.get()));
    ASSERT_EQ(from_memory.size(), static_cast<uint32_t>(k_items));
    ASSERT_EQ(from_file.size(), static_cast<uint32_t>(k_items));
    for (uint32_t i = 0; i < from_memory.size(); ++i) {
        // A piece lost or repeated at a chunk border would show up as a wrong title here, or as a
        // difference between the two sources below.
        EXPECT_EQ(prop_value(from_memory[i], title()),
                  std::string(i % 50, 'a') + std::to_string(i));
        EXPECT_TRUE(pav_didl_object_equal(&from_memory[i], &from_file[i])) << i;
    }
    // The flag decides whether the array is cleared first. With true the count stays at 400, and
    // with false the next call appends another 400.
    ASSERT_TRUE(pav_didl_parser_packed_parse_file2(path.c_str(), true, from_file.get()));
    EXPECT_EQ(from_file.size(), static_cast<uint32_t>(k_items));
    ASSERT_TRUE(pav_didl_parser_packed_parse_file3(path.c_str(), false, from_file.get()));
    EXPECT_EQ(from_file.size(), 2u * k_items);
    EXPECT_FALSE(
        pav_didl_parser_packed_parse_file(dir.file("missing.xml").c_str(), from_file.get()));
}

TEST(PavDidlParser, ParsesALibxml2Document) {
    const std::string text = didl("<item id=\"1\"><dc:title>dom</dc:title></item>");
    xmlDoc *doc = pav_xml_parse_memory(text.data(), text.size());
    ASSERT_NE(doc, nullptr);
    object_array a;
    ASSERT_TRUE(a.parse(didl("<item id=\"old\"/>")));
    ASSERT_TRUE(pav_didl_parser_packed_parse_xml_doc(doc, a.get()));
    // The document is freed before the objects are read, so they must not point into it.
    xmlFreeDoc(doc);
    // The size of 1 shows that this entry point clears the array without being asked: the object
    // with the id "old" is gone.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(prop_value(a[0], title()), "dom");
}

// Tells whether a pointer lies in the block that starts at the object's storage and is total bytes
// long. The address just past the end counts as outside.
bool inside(const void *p, const pav_didl_object &o, uint32_t total) {
    const char *b = static_cast<const char *>(o.storage);
    const char *c = static_cast<const char *>(p);
    return c >= b && c < b + total;
}

TEST(PavDidlPacked, BlockLayoutAndCopy) {
    object_array a;
    ASSERT_TRUE(a.parse(
        didl("<item id=\"1\" restricted=\"0\"><dc:title>T</dc:title>"
             "<res protocolInfo=\"p\" size=\"5\">u1</res><upnp:class>object.item</upnp:class>"
             "<res size=\"6\">u2</res></item>"
             "<item><dc:title>no attributes</dc:title></item>"
             "<item id=\"e\"/>")));
    ASSERT_EQ(a.size(), 3u);
    pav_didl_object &o = a[0];
    // The block begins with seven 32-bit numbers, 28 bytes in all. As the checks below show, the
    // first is the offset of the string pool, the second the size of the whole block, the third
    // the size of the pool, and the other four the sizes of the arrays.
    uint32_t header[7];
    memcpy(header, o.storage, sizeof header);
    // The pool's offset and size are both multiples of the pointer size, so whatever comes
    // directly after the pool is aligned for pointers as well.
    EXPECT_EQ(header[0] % sizeof(void *), 0u);
    EXPECT_GE(header[0], 28u);
    EXPECT_EQ(header[2] % sizeof(void *), 0u);
    // The five attributes are id and restricted on the item, protocolInfo and size on the first
    // res, and size on the second. They need three attribute arrays, since the title and the class
    // have no attributes, and the item has four properties.
    EXPECT_EQ(header[3], 5 * sizeof(pav_didl_object_attribute));
    EXPECT_EQ(header[4], 3 * sizeof(pav_didl_object_attribute_array));
    EXPECT_EQ(header[5], 4 * sizeof(pav_didl_object_property));
    EXPECT_EQ(header[6], sizeof(pav_didl_object_property_array));
    EXPECT_EQ(header[1], header[0] + header[2] + header[3] + header[4] + header[5] + header[6]);
    // The pool ends with padding NULs after its last value.
    const char *pool = static_cast<const char *>(o.storage) + header[0];
    EXPECT_EQ(pool[header[2] - 1], '\0');
    EXPECT_EQ(pool[header[2] - 2], '\0');
    EXPECT_TRUE(inside(o.attributes, o, header[1]));
    EXPECT_TRUE(inside(o.properties, o, header[1]));
    for (uint32_t i = 0; i < o.properties->count; ++i) {
        const pav_didl_object_property &p = o.properties->properties[i];
        EXPECT_TRUE(inside(p.value, o, header[1]));
        if (p.attributes != nullptr) {
            EXPECT_TRUE(inside(p.attributes->attributes, o, header[1]));
        }
    }
    EXPECT_EQ(o.properties->properties[0].attributes, nullptr);
    EXPECT_EQ(o.properties->properties[1].attributes->count, 2u);
    EXPECT_EQ(o.properties->properties[3].attributes->count, 1u);

    pav_didl_object copy;
    pav_didl_object_init(&copy);
    ASSERT_TRUE(pav_didl_object_copy(&o, &copy));
    EXPECT_NE(copy.storage, o.storage);
    EXPECT_TRUE(pav_didl_object_equal(&o, &copy));
    // The original is freed before the copy is read, so a pointer that still led into the old
    // block would be caught. The freed object stays in the array with its operation cleared, and
    // freeing it again does nothing.
    pav_didl_object_free(&o);
    EXPECT_EQ(o.storage, nullptr);
    EXPECT_EQ(o.free_op, nullptr);
    memcpy(header, copy.storage, sizeof header);
    EXPECT_TRUE(inside(copy.attributes, copy, header[1]));
    EXPECT_STREQ(
        pav_didl_object_attribute_array_get_value(copy.attributes, pav_didl_attribute_name_id()),
        "1");
    EXPECT_EQ(prop_value(copy, title()), "T");
    EXPECT_EQ(prop_value(copy, pav_didl_element_name_res(), 1), "u2");
    EXPECT_STREQ(
        pav_didl_object_attribute_array_get_value(
            prop(copy, pav_didl_element_name_res(), 1)->attributes, pav_didl_attribute_name_size()),
        "6");
    // The destination of a copy may be uninitialised. Copying the copy and freeing the source
    // again checks that the operations were carried over and that this block stands on its own
    // too.
    pav_didl_object copy2;
    ASSERT_TRUE(pav_didl_object_copy(&copy, &copy2));
    pav_didl_object_free(&copy);
    EXPECT_EQ(prop_value(copy2, pav_didl_property_name_upnp_class()), "object.item");
    pav_didl_object_free(&copy2);

    // No known attribute: no attribute array, in the copy as well.
    EXPECT_EQ(a[1].attributes, nullptr);
    pav_didl_object copy3;
    ASSERT_TRUE(pav_didl_object_copy(&a[1], &copy3));
    EXPECT_EQ(copy3.attributes, nullptr);
    EXPECT_EQ(prop_value(copy3, title()), "no attributes");
    pav_didl_object_free(&copy3);
    // No property: an empty property array.
    ASSERT_NE(a[2].properties, nullptr);
    EXPECT_EQ(a[2].properties->count, 0u);
    pav_didl_object copy4;
    ASSERT_TRUE(pav_didl_object_copy(&a[2], &copy4));
    EXPECT_EQ(copy4.properties->count, 0u);
    pav_didl_object_free(&copy4);

    pav_didl_object empty;
    pav_didl_object_packed(&empty);
    pav_didl_object dest;
    // An object that was only prepared as packed and never filled by a parse cannot be copied,
    // though it can still be freed.
    EXPECT_FALSE(pav_didl_object_copy(&empty, &dest));
    pav_didl_object_free(&empty);
}

}  // namespace
