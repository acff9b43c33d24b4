// Qualified-name access to DIDL-Lite DOM documents: names resolved through the registry, not
// through the document's own prefixes, and unknown prefixes refused without changes.
#include <gtest/gtest.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_writer.h"
#include "av/pav_xml.h"
#include "av/tests/pav_didl_test_util.h"
#include "util/pu_xml_dom.h"

namespace {

using pav_testing::text_of;

// Exercises reading, editing and round-tripping of DOM documents through qualified names. The
// fixture parses this text afresh for each of its tests, so edits made in one test do not reach
// another. Lookups start from the item or its first child and put their text in a shared buffer,
// which the next read may overwrite. The editing and path tests also serialise the document, to
// check what a later reader would see. The text binds Dublin Core to d instead of dc and carries a
// second id under a foreign namespace, so matching on bare prefixes or local names would give
// wrong answers.
const char k_doc[] =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:d=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\" "
    "xmlns:x=\"urn:other\">"
    "<item id=\"7\" restricted=\"1\" pemra:file=\"/a&amp;b\" x:id=\"other\">"
    "<d:title>one</d:title><upnp:class>object.item</upnp:class><d:title>two</d:title>"
    "<upnp:genre></upnp:genre>"
    "</item></DIDL-Lite>";

// Owns the parsed document and the value buffer; item_ only points into doc_ and must not be used
// after the document is freed.
class PavXml : public ::testing::Test {
protected:
    PavXml() {
        pu_uchar_array_init(&buf_);
        // The minus 1 leaves the terminating NUL of the array out of the parsed length.
        doc_ = pav_xml_parse_memory(k_doc, sizeof k_doc - 1);
        // The first child of the root is the item only because the text has no whitespace between
        // the two tags; a line break there would become a text node.
        item_ = doc_ != nullptr ? xmlDocGetRootElement(doc_)->children : nullptr;
    }
    ~PavXml() override {
        if (doc_ != nullptr) xmlFreeDoc(doc_);
        pu_array_free(&buf_);
    }
    // Serialises the current state of doc_ and copies it into a string before the temporary array
    // is freed.
    std::string dump() {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        pu_xml_dom_doc_dump(doc_, &out, true);
        std::string s = text_of(out);
        pu_array_free(&out);
        return s;
    }

    xmlDoc *doc_ = nullptr;
    xmlNode *item_ = nullptr;
    pu_uchar_array buf_;
};

TEST_F(PavXml, FindsElementsAndReadsValues) {
    ASSERT_NE(item_, nullptr);
    EXPECT_TRUE(pav_xml_element_name_equal(item_, "item"));
    EXPECT_FALSE(pav_xml_element_name_equal(item_, "container"));
    EXPECT_FALSE(pav_xml_element_name_equal(item_, "nope:item"));
    // The find functions take the first of a run of siblings, not the parent, so the search starts
    // at the item's first child.
    xmlNode *first = item_->children;
    xmlNode *t0 = pav_xml_find_element(first, "dc:title");
    // The index counts matches from 0: with titles "one" and "two", index 1 is the second title
    // and index 2 finds nothing.
    xmlNode *t1 = pav_xml_find_element2(first, "dc:title", 1);
    ASSERT_NE(t0, nullptr);
    ASSERT_NE(t1, nullptr);
    EXPECT_NE(t0, t1);
    EXPECT_EQ(pav_xml_find_element2(first, "dc:title", 2), nullptr);
    EXPECT_EQ(pav_xml_find_element(first, "d:title"), nullptr) << "prefixes are the registry's";
    // The same node matches dc:title here, because its namespace is the one registered for dc, yet
    // the name lookup below returns null for it.
    EXPECT_TRUE(pav_xml_element_name_equal(t0, "dc:title"));
    EXPECT_EQ(pav_xml_get_didl_element_name(t0), nullptr)
        << "the document's prefix d is not a registered name";
    // Compares pointers, so the lookup has to return the registry's own constant and not an equal
    // copy.
    EXPECT_EQ(pav_xml_get_didl_element_name(pav_xml_find_element(first, "upnp:class")),
              pav_didl_property_name_upnp_class());
    EXPECT_EQ(pav_xml_get_didl_element_name(item_), pav_didl_element_name_item());

    EXPECT_STREQ(pav_xml_get_element_value2(first, "upnp:class", &buf_), "object.item");
    const char *v = pav_xml_get_element_value(first, "dc:title", &buf_);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(text_of(buf_), "one");
    // An element that is present but empty reads as null, just like the absent album below, so a
    // caller cannot tell the two apart by the value.
    EXPECT_EQ(pav_xml_get_element_value2(first, "upnp:genre", &buf_), nullptr);
    EXPECT_EQ(pav_xml_get_element_value2(first, "upnp:album", &buf_), nullptr);
}

TEST_F(PavXml, ReadsAttributes) {
    // The item also has x:id="other"; an unprefixed name must skip it and give "7".
    EXPECT_STREQ(pav_xml_get_attribute_value2(item_, "id", &buf_), "7");
    // The value comes back decoded: &amp; in the text is a plain & here.
    EXPECT_STREQ(pav_xml_get_attribute_value2(item_, "pemra:file", &buf_), "/a&b");
    // A registered prefix with no such attribute and an unregistered prefix both read as null.
    EXPECT_EQ(pav_xml_get_attribute_value2(item_, "pemra:timestamp", &buf_), nullptr);
    EXPECT_EQ(pav_xml_get_attribute_value2(item_, "bad:file", &buf_), nullptr);
    ASSERT_NE(pav_xml_get_attribute_value(item_, "restricted", &buf_), nullptr);
    EXPECT_EQ(text_of(buf_), "1");

    xmlAttr *file = pav_xml_find_attribute(item_, "pemra:file");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(pav_xml_attribute_name_equal(file, "pemra:file"));
    // The bare local name does not match an attribute that is in a namespace.
    EXPECT_FALSE(pav_xml_attribute_name_equal(file, "file"));
    EXPECT_EQ(pav_xml_get_didl_attribute_name(file), pav_didl_attribute_name_pemra_file());
    xmlAttr *id = pav_xml_find_attribute(item_, "id");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(pav_xml_get_didl_attribute_name(id), pav_didl_attribute_name_id());
    EXPECT_TRUE(pav_xml_attribute_name_equal(id, "id"));
}

TEST_F(PavXml, EditsTheDocument) {
    // Taken before the refused edits, so the comparison after them shows any change, even one made
    // by a call that reported failure.
    const std::string before = dump();
    EXPECT_EQ(pav_xml_add_element(item_, "bad:x", "v"), nullptr);
    EXPECT_FALSE(pav_xml_set_attribute(item_, "bad:x", "v"));
    EXPECT_EQ(pav_xml_set_element(item_, "bad:x", "v", true), nullptr);
    EXPECT_FALSE(pav_xml_remove_element(item_->children, "bad:x"));
    EXPECT_FALSE(pav_xml_remove_attribute(item_, "bad:x"));
    EXPECT_EQ(dump(), before) << "unknown prefixes leave the document alone";

    ASSERT_NE(pav_xml_add_element(item_, "upnp:album", "a & b"), nullptr);
    ASSERT_NE(pav_xml_set_element(item_, "pemra:playCount", "1", false), nullptr);
    // The last argument decides what happens to an existing element: with false the first
    // playCount still reads "1" after this call, with true the next call makes it read "3".
    ASSERT_NE(pav_xml_set_element(item_, "pemra:playCount", "2", false), nullptr);
    EXPECT_STREQ(pav_xml_get_element_value2(item_->children, "pemra:playCount", &buf_), "1");
    ASSERT_NE(pav_xml_set_element(item_, "pemra:playCount", "3", true), nullptr);
    EXPECT_STREQ(pav_xml_get_element_value2(item_->children, "pemra:playCount", &buf_), "3");
    EXPECT_STREQ(pav_xml_get_element_value2(item_->children, "upnp:album", &buf_), "a & b");

    ASSERT_TRUE(pav_xml_set_attribute(item_, "pemra:file", "/c"));
    EXPECT_STREQ(pav_xml_get_attribute_value2(item_, "pemra:file", &buf_), "/c");
    ASSERT_TRUE(pav_xml_remove_attribute(item_, "pemra:file"));
    EXPECT_EQ(pav_xml_get_attribute_value2(item_, "pemra:file", &buf_), nullptr);
    // Removes just the first match, so the second title, "two", becomes the one found.
    ASSERT_TRUE(pav_xml_remove_element(item_->children, "dc:title"));
    EXPECT_STREQ(pav_xml_get_element_value2(item_->children, "dc:title", &buf_), "two");
    EXPECT_FALSE(pav_xml_remove_element(item_->children, "upnp:artist"));

    const std::string after = dump();
    // The value was passed in as raw "a & b"; escaping happens in the library, so callers must not
    // escape it themselves.
    EXPECT_NE(after.find("<upnp:album>a &amp; b</upnp:album>"), std::string::npos) << after;
    // Searches for the document's own prefix d, since that is how the title would be written out.
    EXPECT_EQ(after.find("<d:title>one</d:title>"), std::string::npos) << after;
}

// A path whose bytes are no UTF-8 text (Latin-1, control bytes, the escape characters
// themselves) is set and read as its bytes, and survives serialising the document, the
// DIDL-Lite parser and writer, and a second parse, byte for byte.
TEST_F(PavXml, PathsKeepTheirBytesThroughTheDocumentParserAndWriter) {
    // The cases cover a lone Latin-1 byte and the same letter in UTF-8, control bytes, overlong,
    // impossible and cut-off sequences, and U+FFFE, which XML does not allow. The last one has
    // markup characters plus tab and line ends, which an XML parser turns into spaces in an
    // attribute unless they are written as character references. The | after \x7F ends the hex
    // escape, which would otherwise take in the b.
    const char *paths[] = {"/music/caf\xE9.mp3",     "/music/caf\xC3\xA9.mp3",
                           "/a\x01\x1F\x7F|b",       "/x/\xEF\x9F\xA9 escape",
                           "/bad/\xC0\xAF/\xFF\xFE", "/non/\xEF\xBF\xBE/char",
                           "/cut/\xE2\x82",          "/amp/&<>\"'\t\n\r"};
    for (const char *path : paths) {
        ASSERT_TRUE(pav_xml_set_attribute(item_, "pemra:file", path)) << path;
        EXPECT_STREQ(pav_xml_get_attribute_value2(item_, "pemra:file", &buf_), path);
        ASSERT_NE(pav_xml_get_attribute_value(item_, "pemra:file", &buf_), nullptr);
        EXPECT_EQ(text_of(buf_), path);

        const std::string text = dump();
        // First round trip: the serialised text goes through the DOM parser again, and the copy is
        // freed before the next step.
        xmlDoc *again = pav_xml_parse_memory(text.data(), text.size());
        ASSERT_NE(again, nullptr) << text;
        xmlNode *item = xmlDocGetRootElement(again)->children;
        EXPECT_STREQ(pav_xml_get_attribute_value2(item, "pemra:file", &buf_), path);
        xmlFreeDoc(again);

        pav_testing::object_array objects;
        // Second round trip: the same text goes through the DIDL-Lite parser, its object through
        // the writer, and the result through the parser once more.
        ASSERT_TRUE(objects.parse(text)) << text;
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_STREQ(pav_testing::attr(objects[0], pav_didl_attribute_name_pemra_file()), path);
        pu_uchar_array written;
        pu_uchar_array_init(&written);
        ASSERT_TRUE(pav_didl_object_make_xml(&objects[0], &written));
        pav_testing::object_array reread;
        ASSERT_TRUE(reread.parse(text_of(written))) << text_of(written);
        ASSERT_EQ(reread.size(), 1u);
        EXPECT_STREQ(pav_testing::attr(reread[0], pav_didl_attribute_name_pemra_file()), path);
        pu_array_free(&written);
    }
}

TEST(PavXmlParse, RefusesBrokenDocuments) {
    // The item is never closed, so the end tag does not match and no partial document may be
    // returned.
    const char broken[] = "<DIDL-Lite><item></DIDL-Lite>";
    EXPECT_EQ(pav_xml_parse_memory(broken, sizeof broken - 1), nullptr);
    EXPECT_EQ(pav_xml_parse_memory(nullptr, 0), nullptr);
}

}  // namespace
