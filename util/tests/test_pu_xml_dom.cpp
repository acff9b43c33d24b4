// XML document access: namespace-aware lookups, reading into buffers, edits that keep values
// literal, copies across documents, dumping, and parsing that never loads outside content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/pu_test_support.h"
#include "util/pu_xml_dom.h"

namespace {

// Parses small documents into libxml2 trees, runs the pu_xml_dom calls on them and compares the
// resulting nodes, buffers and dumped text with fixed expectations. A doc object owns each tree
// and a buffer object owns the bytes that the getters fill, so a test that stops at a failed
// ASSERT still releases both. Edits are checked twice where it matters: on the live tree, and
// again on a second tree parsed from its dump. kDoc is shared by several tests, which rely on the
// order of its attributes and child elements, so adding or moving one shifts the indexes they use.
const char *const kDoc =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<root xmlns=\"urn:r\" xmlns:dc=\"urn:dc\" id=\"7\" dc:kind=\"k\" empty=\"\">\n"
    "  <item n=\"1\">first &amp; one</item>\n"
    "  <dc:title>T</dc:title>\n"
    "  <item n=\"2\"><b>bold</b> tail</item>\n"
    "  <plain xmlns=\"\">no ns</plain>\n"
    "  <item n=\"3\"/>\n"
    "</root>\n";

// Owns one pu_uchar_array for a test's lifetime: the constructor initialises it before a getter
// can write to it, and the destructor frees it.
struct buffer {
    pu_uchar_array a;
    buffer() { pu_uchar_array_init(&a); }
    ~buffer() { pu_array_free(&a); }
    // Takes the length from the array's byte count and not from a terminator, so it also suits the
    // getters without _str in their name. An array with no data yet gives an empty string.
    std::string str() const {
        return a.data ? std::string(static_cast<const char *>(a.data), pu_array_bytes(&a)) : "";
    }
};

struct doc {
    // Null when the parse refused the text, so tests check it before they go through root().
    xmlDoc *d;
    explicit doc(const std::string &text, const char *enc = nullptr)
        : d(pu_xml_dom_doc_parse(text.data(), text.size(), enc)) {}
    // The copy test frees its source tree early and sets d to null, which makes this a no-op
    // instead of a second free.
    ~doc() {
        if (d) xmlFreeDoc(d);
    }
    xmlNode *root() const { return xmlDocGetRootElement(d); }
};

// Returns the tree as text, without the XML declaration unless skip is false. A failed dump gives
// a marker string, so the comparison in the test fails with a readable message. The text is copied
// out of the local buffer before that buffer is freed.
std::string dump(xmlDoc *d, bool skip = true) {
    buffer b;
    if (pu_xml_dom_doc_dump(d, &b.a, skip) == nullptr) return "<dump failed>";
    return b.str();
}

// Checks that lookups compare the local name plus the namespace URI, and that a prefix plays no
// part: root has no prefix but still belongs to urn:r through its default declaration.
TEST(PuXmlDom, ElementsMatchByLocalNameAndNamespaceUri) {
    doc d(kDoc);
    ASSERT_NE(d.d, nullptr);
    xmlNode *root = d.root();
    EXPECT_TRUE(pu_xml_dom_element_equal_name(root, "urn:r", "root"));
    EXPECT_FALSE(pu_xml_dom_element_equal_name(root, nullptr, "root"));
    EXPECT_FALSE(pu_xml_dom_element_equal_name(root, "urn:dc", "root"));

    // This is the first item element and not the line break before it, because the parse drops
    // blank text nodes. The index checks below depend on that.
    xmlNode *first = root->children;
    // A NULL URI never matches an element in a namespace, even the default one.
    EXPECT_EQ(pu_xml_dom_find_element(first, nullptr, "item"), nullptr);
    EXPECT_EQ(pu_xml_dom_find_element(first, "urn:r", "item"), first);
    EXPECT_EQ(pu_xml_dom_find_element(first, "urn:r", "title"), nullptr);
    xmlNode *title = pu_xml_dom_find_element(first, "urn:dc", "title");
    ASSERT_NE(title, nullptr);
    // Its xmlns="" cancels the inherited default namespace, so plain has no namespace: a null URI
    // finds it and urn:r does not.
    xmlNode *plain = pu_xml_dom_find_element(first, nullptr, "plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(pu_xml_dom_find_element(first, "urn:r", "plain"), nullptr);

    // The index is zero-based and counts matches only. The items n=1, n=2 and n=3 are 0, 1 and 2,
    // while title and plain between them are skipped, so index 3 finds nothing.
    xmlNode *item3 = pu_xml_dom_find_element_nth(first, "urn:r", "item", 2);
    ASSERT_NE(item3, nullptr);
    buffer b;
    EXPECT_STREQ(pu_xml_dom_element_get_attr_str(item3, nullptr, "n", &b.a), "3");
    EXPECT_EQ(pu_xml_dom_find_element_nth(first, "urn:r", "item", 3), nullptr);
    // The search covers the node and the siblings after it, not those before.
    EXPECT_EQ(pu_xml_dom_find_element(title, "urn:r", "item"), title->next);

    // Here each sibling counts, whatever its name: title is 1. The root has five children, at 0 to
    // 4, so 5 is just past the end.
    EXPECT_EQ(pu_xml_dom_node_get_nth(first, 0), first);
    EXPECT_EQ(pu_xml_dom_node_get_nth(first, 1), title);
    EXPECT_EQ(pu_xml_dom_node_get_nth(first, 5), nullptr);
}

// Sets two kinds of attribute lookup side by side: pu_xml_dom_find_attr lets an unprefixed
// attribute match its element's default namespace, while pu_xml_dom_element_get_attr_str treats it
// as having no namespace.
TEST(PuXmlDom, AttributesMatchPrefixedAndDefaultNamespace) {
    doc d(kDoc);
    ASSERT_NE(d.d, nullptr);
    xmlNode *root = d.root();
    xmlAttr *id = pu_xml_dom_find_attr(root, nullptr, "id");
    ASSERT_NE(id, nullptr);
    // An unprefixed attribute also matches the default namespace in scope of its element.
    EXPECT_EQ(pu_xml_dom_find_attr(root, "urn:r", "id"), id);
    // The urn:dc namespace is in scope too, but only through a prefix, and id does not carry that
    // prefix. The leniency covers the default namespace alone.
    EXPECT_EQ(pu_xml_dom_find_attr(root, "urn:dc", "id"), nullptr);
    xmlAttr *kind = pu_xml_dom_find_attr(root, "urn:dc", "kind");
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(pu_xml_dom_find_attr(root, nullptr, "kind"), nullptr);
    EXPECT_TRUE(pu_xml_dom_attr_equal_name(kind, "urn:dc", "kind"));
    EXPECT_FALSE(pu_xml_dom_attr_equal_name(kind, "urn:r", "kind"));

    // The order is that of the document: id is 0, kind is 1 and empty is 2, so 3 is past the end.
    // The two xmlns declarations take no index, as libxml2 keeps them apart from the attributes.
    EXPECT_EQ(pu_xml_dom_attr_get_nth(root, 0), id);
    EXPECT_EQ(pu_xml_dom_attr_get_nth(root, 1), kind);
    EXPECT_EQ(pu_xml_dom_attr_get_nth(root, 3), nullptr);

    // One buffer serves the getters below, so each result is compared before the next call reuses
    // it.
    buffer b;
    EXPECT_STREQ(pu_xml_dom_attr_get_value_str(kind, &b.a), "k");
    // The strict lookup by URI: the unprefixed attribute has no namespace.
    EXPECT_STREQ(pu_xml_dom_element_get_attr_str(root, nullptr, "id", &b.a), "7");
    EXPECT_EQ(pu_xml_dom_element_get_attr_str(root, "urn:r", "id", &b.a), nullptr);
    EXPECT_STREQ(pu_xml_dom_element_get_attr_str(root, "urn:dc", "kind", &b.a), "k");
    EXPECT_EQ(pu_xml_dom_element_get_attr_str(root, nullptr, "missing", &b.a), nullptr);

    xmlAttr *empty = pu_xml_dom_find_attr(root, nullptr, "empty");
    ASSERT_NE(empty, nullptr);
    // The _str form gives null for a present but empty value, so by itself it cannot tell empty
    // from missing. The plain form can: a non-null pointer with zero bytes used means empty, and
    // null means missing.
    EXPECT_EQ(pu_xml_dom_attr_get_value_str(empty, &b.a), nullptr);
    const char *plain = pu_xml_dom_attr_get_value(empty, &b.a);
    ASSERT_NE(plain, nullptr) << "the plain form reports a present empty value";
    EXPECT_EQ(b.a.used, 0u);
    EXPECT_EQ(pu_xml_dom_element_get_attr(root, nullptr, "none", &b.a), nullptr);
    const char *raw = pu_xml_dom_element_get_attr(root, nullptr, "id", &b.a);
    ASSERT_NE(raw, nullptr);
    // Compared through the buffer's length and not as a C string, since the plain form is only
    // checked to return a pointer.
    EXPECT_EQ(b.str(), "7");

    EXPECT_TRUE(pu_xml_dom_attr_value_equal(id, "7"));
    EXPECT_FALSE(pu_xml_dom_attr_value_equal(id, "8"));
    // An empty attribute value does not equal "" here, whereas pu_xml_dom_node_text_equal accepts
    // "" for an empty element. Callers cannot swap one rule for the other.
    EXPECT_FALSE(pu_xml_dom_attr_value_equal(empty, ""));
}

// Covers the two ways to look at text: the getters gather it from nested elements as well, while
// pu_xml_dom_node_text_equal looks at the node's direct text children.
TEST(PuXmlDom, TextIsReadWithEntitiesResolved) {
    doc d(kDoc);
    ASSERT_NE(d.d, nullptr);
    xmlNode *first = d.root()->children;
    buffer b;
    EXPECT_STREQ(pu_xml_dom_element_get_text_str(first, &b.a), "first & one");
    EXPECT_STREQ(pu_xml_dom_find_element_text_str(first, "urn:dc", "title", &b.a), "T");
    ASSERT_NE(pu_xml_dom_find_element_text(first, "urn:dc", "title", &b.a), nullptr);
    EXPECT_EQ(b.str(), "T");
    xmlNode *item2 = pu_xml_dom_find_element_nth(first, "urn:r", "item", 1);
    // The b child gives "bold" and the text node after it gives " tail"; the getter joins them in
    // document order.
    EXPECT_STREQ(pu_xml_dom_element_get_text_str(item2, &b.a), "bold tail");
    xmlNode *item3 = pu_xml_dom_find_element_nth(first, "urn:r", "item", 2);
    // For an element without content both forms return null, unlike the attribute getters, where
    // the plain form reports an empty value.
    EXPECT_EQ(pu_xml_dom_element_get_text_str(item3, &b.a), nullptr);
    EXPECT_EQ(pu_xml_dom_element_get_text(item3, &b.a), nullptr);
    EXPECT_EQ(pu_xml_dom_find_element_text_str(first, "urn:x", "item", &b.a), nullptr);

    EXPECT_TRUE(pu_xml_dom_node_text_equal(first, "first & one"));
    EXPECT_FALSE(pu_xml_dom_node_text_equal(first, "first"));
    EXPECT_TRUE(pu_xml_dom_node_text_equal(item3, ""));
    EXPECT_FALSE(pu_xml_dom_node_text_equal(item3, "x"));
    // Only the node's own text children count, not text nested in child elements.
    EXPECT_TRUE(pu_xml_dom_node_text_equal(item2, " tail"));
    // The cast works because libxml2's attribute struct begins with the same fields as its node
    // struct, including type and children, and the value is held as text children.
    EXPECT_TRUE(pu_xml_dom_node_text_equal(
        reinterpret_cast<xmlNode *>(pu_xml_dom_find_attr(d.root(), nullptr, "id")), "7"));
    // This node is empty like item3 but belongs to no document, and the comparison then gives
    // false even for "". Having no owner, it must be freed by hand.
    xmlNode *loose = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("loose"));
    EXPECT_FALSE(pu_xml_dom_node_text_equal(loose, ""));
    xmlFreeNode(loose);
}

// Document a is the reference and each other document changes one thing: b the prefixes and
// attribute order, c the value of p:y, d the text, e the element's namespace, f the namespace of
// y.
TEST(PuXmlDom, ElementAndAttributeComparison) {
    doc a("<r xmlns='urn:r' xmlns:p='urn:p'><e x='1' p:y='2' z=''>t</e></r>");
    doc b("<p:r xmlns:p='urn:r' xmlns:q='urn:p'><p:e q:y='2' x='1' z=''>t</p:e></p:r>");
    doc c("<r xmlns='urn:r' xmlns:p='urn:p'><e x='1' p:y='3' z=''>t</e></r>");
    doc d("<r xmlns='urn:r' xmlns:p='urn:p'><e x='1' p:y='2' z=''>u</e></r>");
    doc e("<r xmlns='urn:other' xmlns:p='urn:p'><e x='1' p:y='2' z=''>t</e></r>");
    doc f("<r xmlns='urn:r' xmlns:p='urn:p'><e x='1' y='2' z=''>t</e></r>");
    // The list holds pointers because copying a doc would leave two destructors freeing one tree.
    for (const doc *x : {&a, &b, &c, &d, &e, &f}) ASSERT_NE(x->d, nullptr);
    xmlNode *ea = a.root()->children;
    EXPECT_TRUE(pu_xml_dom_attrs_equal(ea, b.root()->children));
    EXPECT_TRUE(pu_xml_dom_element_equal(ea, b.root()->children)) << "prefixes do not matter";
    EXPECT_FALSE(pu_xml_dom_attrs_equal(ea, c.root()->children));
    EXPECT_FALSE(pu_xml_dom_element_equal(ea, c.root()->children));
    // The attribute comparison ignores content, so d passes here and fails the element comparison
    // below, where t meets u.
    EXPECT_TRUE(pu_xml_dom_attrs_equal(ea, d.root()->children));
    EXPECT_FALSE(pu_xml_dom_element_equal(ea, d.root()->children)) << "text differs";
    EXPECT_FALSE(pu_xml_dom_element_equal(ea, e.root()->children)) << "namespace differs";
    EXPECT_FALSE(pu_xml_dom_attrs_equal(ea, f.root()->children)) << "y lost its namespace";
    EXPECT_FALSE(pu_xml_dom_element_equal(ea, a.root()));
}

// Follows one root through set, copy and remove, starting with two attributes named a, one plain
// and one in urn:p. The steps build on each other, so their order matters.
TEST(PuXmlDom, SetAttributeKeepsValuesLiteralAndChecksNamespaceScope) {
    doc d("<r xmlns='urn:r' xmlns:p='urn:p' a='1' p:a='2'><e/></r>");
    ASSERT_NE(d.d, nullptr);
    xmlNode *root = d.root();
    buffer b;
    // A namespace must already be declared in the element's scope: the call fails and does not
    // invent a declaration.
    EXPECT_FALSE(pu_xml_dom_element_set_attr(root, "urn:undeclared", "a", "x"));
    // A prefixed namespace replaces only the attribute in that namespace.
    ASSERT_TRUE(pu_xml_dom_element_set_attr(root, "urn:p", "a", "3 & <4>"));
    EXPECT_STREQ(pu_xml_dom_element_get_attr_str(root, "urn:p", "a", &b.a), "3 & <4>");
    EXPECT_STREQ(pu_xml_dom_element_get_attr_str(root, nullptr, "a", &b.a), "1");
    // Without a URI every attribute of that name goes.
    ASSERT_TRUE(pu_xml_dom_element_set_attr(root, nullptr, "a", "&amp;"));
    // The five characters of "&amp;" are stored as given and not read as an entity. Parsing them
    // on the way in would leave a single ampersand.
    EXPECT_STREQ(pu_xml_dom_element_get_attr_str(root, nullptr, "a", &b.a), "&amp;");
    EXPECT_EQ(pu_xml_dom_element_get_attr_str(root, "urn:p", "a", &b.a), nullptr);

    xmlAttr *attr = pu_xml_dom_find_attr(root, nullptr, "a");
    ASSERT_TRUE(pu_xml_dom_attr_set_value(attr, "\"q\""));
    EXPECT_STREQ(pu_xml_dom_attr_get_value_str(attr, &b.a), "\"q\"");

    // The literal values survive a round trip through text.
    std::string text = dump(d.d);
    doc again(text);
    ASSERT_NE(again.d, nullptr) << text;
    EXPECT_STREQ(pu_xml_dom_element_get_attr_str(again.root(), nullptr, "a", &b.a), "\"q\"");

    xmlNode *e = root->children;
    // The element e declares nothing itself; urn:p is found through the declaration on its parent.
    ASSERT_TRUE(pu_xml_dom_element_set_attr(e, "urn:p", "k", "v"));
    xmlAttr *k = pu_xml_dom_find_attr(e, "urn:p", "k");
    ASSERT_NE(k, nullptr);
    ASSERT_TRUE(pu_xml_dom_element_copy_attr(root, k));
    EXPECT_STREQ(pu_xml_dom_element_get_attr_str(root, "urn:p", "k", &b.a), "v");

    EXPECT_FALSE(pu_xml_dom_element_remove_attr(root, "urn:undeclared", "k"));
    // With a null URI, removal looks for an attribute without a namespace, so k in urn:p stays.
    // Setting with a null URI is broader, as shown above, where it also dropped p:a.
    EXPECT_FALSE(pu_xml_dom_element_remove_attr(root, nullptr, "k"));
    EXPECT_TRUE(pu_xml_dom_element_remove_attr(root, "urn:p", "k"));
    EXPECT_EQ(pu_xml_dom_find_attr(root, "urn:p", "k"), nullptr);
    EXPECT_TRUE(pu_xml_dom_attr_remove(pu_xml_dom_find_attr(root, nullptr, "a")));
    // Nothing is left: p:a went when a was set without a URI, and k and a were removed just now.
    // The namespace declarations on root are not in this list.
    EXPECT_EQ(root->properties, nullptr);
}

// Runs text and child edits on one tree, then compares a dump to show the child order and the
// escaping that the edits produce.
TEST(PuXmlDom, TextAndChildrenEdits) {
    doc d("<r xmlns='urn:r' xmlns:p='urn:p'><a>old<b/></a></r>");
    ASSERT_NE(d.d, nullptr);
    xmlNode *root = d.root();
    xmlNode *a = root->children;
    buffer b;
    ASSERT_TRUE(pu_xml_dom_element_set_text(a, "x < y & &amp;"));
    EXPECT_STREQ(pu_xml_dom_element_get_text_str(a, &b.a), "x < y & &amp;");
    // Setting the text replaces the former content, the b element included, and leaves a single
    // child node.
    EXPECT_EQ(a->children, a->last);

    // The child does not exist yet, so it is created at the end of root; null text leaves it
    // empty.
    xmlNode *c = pu_xml_dom_element_ensure_child(root, "urn:p", "c", nullptr, false);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(root->last, c);
    EXPECT_EQ(pu_xml_dom_element_get_text_str(c, &b.a), nullptr);
    // The child now exists, so the same node comes back. The last argument decides whether its
    // text is overwritten: false leaves it empty, and true in the later call writes "new".
    EXPECT_EQ(pu_xml_dom_element_ensure_child(root, "urn:p", "c", "new", false), c);
    EXPECT_EQ(pu_xml_dom_element_get_text_str(c, &b.a), nullptr);
    EXPECT_EQ(pu_xml_dom_element_ensure_child(root, "urn:p", "c", "new", true), c);
    EXPECT_STREQ(pu_xml_dom_element_get_text_str(c, &b.a), "new");
    EXPECT_EQ(pu_xml_dom_element_ensure_child(root, "urn:none", "c", "x", true), nullptr);

    // Adding appends a new element even though a child of that name exists, where
    // pu_xml_dom_element_ensure_child would have returned the existing one.
    xmlNode *a2 = pu_xml_dom_element_add_child(root, "urn:r", "a", "<second>");
    ASSERT_NE(a2, nullptr);
    EXPECT_NE(a2, a);
    EXPECT_EQ(pu_xml_dom_find_element_nth(root->children, "urn:r", "a", 1), a2);
    EXPECT_EQ(pu_xml_dom_element_add_child(root, "urn:none", "a", nullptr), nullptr);

    std::string text = dump(d.d);
    EXPECT_EQ(text,
              "<r xmlns=\"urn:r\" xmlns:p=\"urn:p\">\n"
              "  <a>x &lt; y &amp; &amp;amp;</a>\n"
              "  <p:c>new</p:c>\n"
              "  <a>&lt;second&gt;</a>\n"
              "</r>\n");

    // Removing by index past the end changes nothing.
    EXPECT_TRUE(pu_xml_dom_remove_nth_node(a, 7));
    EXPECT_EQ(dump(d.d), text);
    // Root holds namespace declarations but no attributes, so index 0 is already past the end and
    // the call still reports success.
    EXPECT_TRUE(pu_xml_dom_remove_nth_attr(root, 0));
    // The index counts from the node passed in: a is 0, c is 1 and a2 is 2, so this removes c.
    EXPECT_TRUE(pu_xml_dom_remove_nth_node(a, 1));
    EXPECT_EQ(pu_xml_dom_find_element(root->children, "urn:p", "c"), nullptr);
    // Removal by name reports a missing element as false, in contrast to removal by index.
    EXPECT_FALSE(pu_xml_dom_remove_element(root->children, "urn:p", "c"));
    EXPECT_TRUE(pu_xml_dom_remove_element(root->children, "urn:r", "a"));
    EXPECT_EQ(root->children, a2);
    EXPECT_TRUE(pu_xml_dom_node_remove(a2));
    EXPECT_EQ(root->children, nullptr);
}

// The target declares only urn:d, so the copied title must bring its urn:dc declaration along.
TEST(PuXmlDom, CopyAcrossDocumentsKeepsNamespaces) {
    doc src("<s xmlns:dc='urn:dc' xmlns='urn:s'><dc:title lang='en'>T</dc:title></s>");
    doc dst("<d xmlns='urn:d'/>");
    ASSERT_NE(src.d, nullptr);
    ASSERT_NE(dst.d, nullptr);
    xmlNode *copy = pu_xml_dom_element_add_copy(dst.root(), src.root()->children);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->doc, dst.d);
    xmlFreeDoc(src.d);  // the copy must not depend on the source document
    src.d = nullptr;

    std::string text = dump(dst.d);
    // Parsing the dump again proves that the declaration reached the output: without it, the
    // lookup by urn:dc below would find nothing.
    doc again(text);
    ASSERT_NE(again.d, nullptr) << text;
    xmlNode *title = pu_xml_dom_find_element(again.root()->children, "urn:dc", "title");
    ASSERT_NE(title, nullptr) << text;
    buffer b;
    EXPECT_STREQ(pu_xml_dom_element_get_text_str(title, &b.a), "T");
    EXPECT_STREQ(pu_xml_dom_element_get_attr_str(title, nullptr, "lang", &b.a), "en");
}

// Pins the exact layout: double quotes whatever the source used, two spaces per level and a final
// line break.
TEST(PuXmlDom, DumpWithAndWithoutDeclaration) {
    doc d("<?xml version='1.0'?><a><b>t</b></a>");
    ASSERT_NE(d.d, nullptr);
    std::string full = dump(d.d, false);
    EXPECT_EQ(full, "<?xml version=\"1.0\"?>\n<a>\n  <b>t</b>\n</a>\n");
    EXPECT_EQ(dump(d.d, true), "<a>\n  <b>t</b>\n</a>\n");
    buffer b;
    // Old content is put in first, so a dump that appended would show up as text starting with
    // "stale".
    pu_uchar_array_cats(&b.a, "stale");
    ASSERT_NE(pu_xml_dom_doc_dump(d.d, &b.a, true), nullptr);
    EXPECT_EQ(b.str(), "<a>\n  <b>t</b>\n</a>\n") << "the buffer is replaced";
}

// A control character in a text or an attribute value (a desc that a tag reader filled, a
// title set by code) is written as a space, so the dump parses again; tab, line feed and
// carriage return stay.
TEST(PuXmlDom, DumpCleansControlCharactersSoTheOutputParses) {
    doc d("<a><desc id=\"x\">t</desc><b/></a>");
    ASSERT_NE(d.d, nullptr);
    xmlNode *root = xmlDocGetRootElement(d.d);
    xmlNode *desc = root->children;
    // Each control character becomes one space, so \x1f followed by a tab gives a space and then
    // the tab, as the search below expects.
    ASSERT_TRUE(pu_xml_dom_element_set_text(desc, "one\x01two\x1f\tthree"));
    // The literal is split because a hex escape takes in as many hex digits as follow: written
    // together, \x02b would be one character.
    ASSERT_TRUE(pu_xml_dom_element_set_attr(desc->next, nullptr, "v",
                                            "a\x02"
                                            "b"));
    // Comments need the same cleaning, since a raw \x03 inside one would make the second parse
    // fail. The tree takes ownership of the new node.
    xmlAddChild(desc->next, xmlNewComment(reinterpret_cast<const xmlChar *>("c\x03")));
    const std::string out = dump(d.d, true);
    EXPECT_NE(out.find(">one two \tthree</desc>"), std::string::npos) << out;
    EXPECT_NE(out.find("v=\"a b\""), std::string::npos) << out;
    // Writing the characters as numeric references would not help, as XML 1.0 forbids references
    // to them too.
    EXPECT_EQ(out.find("&#x"), std::string::npos) << out;
    doc again(out);
    EXPECT_NE(again.d, nullptr) << out;
}

// Covers the clean-up done while parsing, the inputs that give no tree, and a caller-supplied
// encoding.
TEST(PuXmlDom, ParseDropsBlanksAndCleansNamespaces) {
    doc d("<a xmlns:p='urn:p'>\n  <p:b xmlns:p='urn:p'>x</p:b>\n  \n</a>");
    ASSERT_NE(d.d, nullptr);
    xmlNode *b = d.root()->children;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->type, XML_ELEMENT_NODE) << "blank text dropped";
    EXPECT_EQ(b->next, nullptr);
    // The inner xmlns:p repeats the binding already on a, so it is dropped and b uses the outer
    // one.
    EXPECT_EQ(b->nsDef, nullptr) << "redundant declaration removed";

    EXPECT_EQ(doc("<a><b></a>").d, nullptr);
    EXPECT_EQ(doc("").d, nullptr);
    EXPECT_EQ(doc("not xml").d, nullptr);
    // The text has no declaration, so the encoding argument is what tells the parser that byte E9
    // is an accented e. The tree holds UTF-8, hence the two bytes C3 A9 below.
    doc latin("<a>caf\xE9</a>", "ISO-8859-1");
    ASSERT_NE(latin.d, nullptr);
    buffer t;
    EXPECT_STREQ(pu_xml_dom_element_get_text_str(latin.root(), &t.a), "caf\xC3\xA9");
}

// A kept parser context reads each document as a fresh parse does, whatever came before it
// (a malformed document, a DOCTYPE, many distinct names that replace its dictionary), and the
// documents stay usable after the context has moved on or is freed.
TEST(PuXmlDom, ReusedParserReadsEachDocumentAsAFreshParse) {
    std::vector<std::string> texts = {
        "<a xmlns:p='urn:p'>\n  <p:b xmlns:p='urn:p'>x &amp; caf\xc3\xa9</p:b>\n</a>",
        "<a><b></a>",
        "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xe9</a>",
        "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
        "<a>bad \xc3\x28</a>",
        kDoc,
    };
    // Each text adds a new element name, n0 to n4999, so the names held by the kept context keep
    // growing.
    for (int i = 0; i < 5000; ++i) texts.push_back("<n" + std::to_string(i) + " a='1'/>");
    texts.push_back("<DIDL-Lite><item id='1'><dc:title>T</dc:title></item></DIDL-Lite>");
    // Starts null, so the first call has to create the context, and later calls go through the
    // same pointer.
    xmlParserCtxt *parser = nullptr;
    std::vector<xmlDoc *> kept;
    for (const auto &text : texts) {
        // Each text runs with a forced encoding and with none. For the text declared as ISO-8859-1
        // the two may disagree, so the fresh parse with the same argument is the yardstick.
        for (const char *encoding : {"UTF-8", static_cast<const char *>(nullptr)}) {
            doc fresh(text, encoding);
            xmlDoc *reused =
                pu_xml_dom_doc_parse_reusing(&parser, text.data(), text.size(), encoding);
            EXPECT_EQ(reused == nullptr, fresh.d == nullptr) << text;
            if (reused && fresh.d) {
                EXPECT_EQ(dump(reused, false), dump(fresh.d, false)) << text;
            }
            // The trees are kept until the end instead of being freed here, so that damage done by
            // a later parse or by freeing the context can show.
            if (reused) kept.push_back(reused);
        }
    }
    // The context goes first and the first tree is dumped afterwards: a tree that still leaned on
    // the context would fail there.
    pu_xml_dom_parser_free(&parser);
    EXPECT_EQ(parser, nullptr);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(dump(kept.front()),
              "<a xmlns:p=\"urn:p\">\n  <p:b>x &amp; caf\xc3\xa9</p:b>\n</a>\n");
    for (xmlDoc *d : kept) xmlFreeDoc(d);
}

// The read-only parse gives the tree a plain parse gives (texts split across the pieces it
// reads, short texts kept in their nodes, a declared encoding, failures alike) and stops at the
// first element deeper than its limit.
TEST(PuXmlDom, ReadOnlyParseReadsTheSameTreeWithinItsDepth) {
    std::string long_doc = "<list xmlns:dc='urn:dc'>";
    for (int i = 0; i < 2000; ++i) {
        // The title's run of x varies from 0 to 39 characters, so that piece boundaries fall at
        // different places in the markup. For i = 45 the time is 0:00:05 and the run has 5.
        long_doc += "<tag id='uuid:" + std::to_string(i) + "' type='Chapter'><t>0:00:0" +
                    std::to_string(i % 10) + "</t><dc:title>caf\xc3\xa9 &amp; " +
                    std::string(static_cast<size_t>(i % 40), 'x') + "</dc:title></tag>";
    }
    long_doc += "</list>";
    const std::vector<std::string> texts = {
        long_doc,
        "<a xmlns:p='urn:p'>\n  <p:b xmlns:p='urn:p'>x &amp; caf\xc3\xa9</p:b>\n</a>",
        "<?xml version='1.0' encoding='ISO-8859-1'?><a>caf\xe9</a>",
        "<a><b></a>",
        "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
        "<a>bad \xc3\x28</a>",
        "not xml",
        kDoc,
    };
    for (const auto &text : texts) {
        doc fresh(text);
        // Starts as true so that the check proves the call clears it, also for texts that fail for
        // other reasons.
        pu_bool too_deep = true;
        xmlDoc *read = pu_xml_dom_doc_parse_read_only(text.data(), text.size(), 32, &too_deep);
        EXPECT_FALSE(too_deep) << text;
        EXPECT_EQ(read == nullptr, fresh.d == nullptr) << text;
        if (read && fresh.d) {
            EXPECT_EQ(dump(read, false), dump(fresh.d, false)) << text;
        }
        if (read) xmlFreeDoc(read);
    }

    // 32 nested elements sit exactly at the limit and parse; with 33 the result is null and the
    // flag is set. The flag is what separates this failure from a malformed document.
    for (const int levels : {32, 33}) {
        std::string nested;
        for (int i = 0; i < levels; ++i) nested += "<a n='" + std::to_string(i) + "'>";
        for (int i = 0; i < levels; ++i) nested += "</a>";
        pu_bool too_deep = false;
        xmlDoc *read = pu_xml_dom_doc_parse_read_only(nested.data(), nested.size(), 32, &too_deep);
        EXPECT_EQ(read != nullptr, levels == 32) << levels;
        EXPECT_EQ(too_deep, levels == 33) << levels;
        if (read) xmlFreeDoc(read);
    }
}

// The target files really exist and hold marker words, so a parser that loaded them would put
// those words into the text or the dump.
TEST(PuXmlDom, ParseNeverLoadsExternalDtdOrEntities) {
    pu_testing::scratch_dir dir;
    const std::string secret = dir.file("secret.txt");
    const std::string dtd = dir.file("ext.dtd");
    ASSERT_TRUE(pu_testing::write_file(secret, "TOP-SECRET"));
    ASSERT_TRUE(pu_testing::write_file(dtd, "<!ENTITY fromdtd \"DTD-WAS-LOADED\">"));

    const std::string entity_doc =
        "<!DOCTYPE a [<!ENTITY ext SYSTEM \"file://" + secret + "\">]>\n<a>&ext;</a>";
    doc e(entity_doc);
    // Either outcome passes here, a refused document or a tree without the marker. The strict
    // refusal is checked by the next test.
    if (e.d != nullptr) {
        buffer b;
        const char *text = pu_xml_dom_element_get_text_str(e.root(), &b.a);
        EXPECT_TRUE(text == nullptr || std::string(text).find("TOP-SECRET") == std::string::npos);
        EXPECT_EQ(dump(e.d).find("TOP-SECRET"), std::string::npos);
    }

    doc withdtd("<!DOCTYPE a SYSTEM \"file://" + dtd + "\">\n<a>&fromdtd;</a>");
    if (withdtd.d != nullptr) {
        EXPECT_EQ(dump(withdtd.d).find("DTD-WAS-LOADED"), std::string::npos);
    }

    // A DTD behind a URL is not fetched (a loopback port that nothing serves); the document is
    // refused for its DOCTYPE.
    doc remote("<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/never.dtd\"><a>x</a>");
    EXPECT_EQ(remote.d, nullptr);
    // An ordinary document still parses after the refused ones, so no failure carries over.
    doc plain("<a>x</a>");
    ASSERT_NE(plain.d, nullptr);
    buffer b;
    EXPECT_STREQ(pu_xml_dom_element_get_text_str(plain.root(), &b.a), "x");
}

// Internal entities would expand wherever a text is read: a DOCTYPE refuses the document.
TEST(PuXmlDom, DocumentWithADoctypeIsRefused) {
    // The second text declares no entities at all: the DOCTYPE alone is enough for refusal.
    for (const std::string &text :
         {std::string("<!DOCTYPE a [<!ENTITY e \"xxxxxxxx\">]><a>&e;&e;&e;</a>"),
          std::string("<?xml version=\"1.0\"?><!DOCTYPE a><a>x</a>")}) {
        SCOPED_TRACE(text);
        doc d(text);
        EXPECT_EQ(d.d, nullptr);
    }
}

}  // namespace
