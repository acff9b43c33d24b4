// Fuzzes the DOM parser that reads outside documents (descriptions of other devices, stored and
// received DIDL-Lite handled as trees) and the accessors its callers use. Properties: a parsed
// document is written by the dumper into a text that parses again; from the second round on,
// parsing and dumping give the same text and equal trees (elements, attributes and texts as the
// accessors compare and read them), the plain and the NUL-terminated readers agree, lookups by
// name find elements and attributes with their texts and values, and edits undone again (an
// attribute set, changed and copied, children ensured, added, given texts and removed, a copy of
// the tree added) leave the same text. The read-only parse of the same bytes gives the same tree
// unless it stopped at its depth limit.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "util/pu_array.h"
#include "util/pu_xml_dom.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// Walks both trees in step, comparing what the accessors read; bounded in elements.
void compare(xmlNode *a, xmlNode *b, uint32_t *budget) {
    for (; a != nullptr && b != nullptr && *budget > 0; a = a->next, b = b->next, --*budget) {
        check(a->type == b->type);
        if (a->type != XML_ELEMENT_NODE) continue;
        check(pu_xml_dom_element_equal(a, b) && pu_xml_dom_attrs_equal(a, b));
        pu_uchar_array x, y;
        pu_uchar_array_init(&x);
        pu_uchar_array_init(&y);
        const char *ta = pu_xml_dom_element_get_text_str(a, &x);
        const char *tb = pu_xml_dom_element_get_text_str(b, &y);
        check((ta == nullptr) == (tb == nullptr));
        if (ta) check(strcmp(ta, tb) == 0);
        // The plain reader gives the same text, without the NUL; a text of text children alone
        // is what the comparison of the children's text holds.
        const char *plain = pu_xml_dom_element_get_text(a, &y);
        check((plain == nullptr) == (ta == nullptr));
        if (ta) check(y.used == strlen(ta) && memcmp(plain, ta, y.used) == 0);
        bool text_only = true;
        for (xmlNode *c = a->children; c != nullptr; c = c->next) {
            text_only =
                text_only && (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE);
        }
        if (text_only) check(pu_xml_dom_node_text_equal(a, ta));
        for (uint32_t i = 0;; ++i) {
            xmlAttr *attr = pu_xml_dom_attr_get_nth(a, i);
            if (attr == nullptr) break;
            const char *value = pu_xml_dom_attr_get_value_str(attr, &x);
            check(value == nullptr || *value != '\0');
            check(pu_xml_dom_attr_value_equal(attr, value) == (value != nullptr));
            const char *raw = pu_xml_dom_attr_get_value(attr, &y);
            check(raw != nullptr && y.used == (value ? strlen(value) : 0));
            // Looked up by its name and namespace, the first such attribute has the same value.
            const char *auri = attr->ns ? reinterpret_cast<const char *>(attr->ns->href) : nullptr;
            const char *aname = reinterpret_cast<const char *>(attr->name);
            xmlAttr *first = pu_xml_dom_find_attr(a, auri, aname);
            check(first != nullptr && pu_xml_dom_attr_equal_name(first, auri, aname));
            if (first == attr) {
                const char *by_name = pu_xml_dom_element_get_attr(a, auri, aname, &y);
                check(by_name != nullptr && y.used == (value ? strlen(value) : 0));
            }
        }
        // The lookups by name that callers use find a matching element with the same text.
        const char *uri = a->ns ? reinterpret_cast<const char *>(a->ns->href) : nullptr;
        const char *name = reinterpret_cast<const char *>(a->name);
        xmlNode *found = pu_xml_dom_find_element(a, uri, name);
        if (found != nullptr) {
            check(pu_xml_dom_element_equal_name(found, uri, name));
            const char *text = pu_xml_dom_find_element_text_str(a, uri, name, &x);
            const char *own = pu_xml_dom_element_get_text_str(found, &y);
            check((text == nullptr) == (own == nullptr) && (!text || strcmp(text, own) == 0));
            const char *plain_text = pu_xml_dom_find_element_text(a, uri, name, &y);
            check((plain_text == nullptr) == (text == nullptr));
        }
        pu_array_free(&x);
        pu_array_free(&y);
        compare(a->children, b->children, budget);
    }
}

// A name that no attribute (of any namespace) or child element of the element has.
std::string unused_name(xmlNode *element) {
    for (int i = 0;; ++i) {
        const std::string name = "x-fuzz" + std::to_string(i);
        bool used = pu_xml_dom_find_element(element->children, nullptr, name.c_str()) != nullptr;
        for (xmlAttr *a = element->properties; a != nullptr && !used; a = a->next) {
            used = strcmp(reinterpret_cast<const char *>(a->name), name.c_str()) == 0;
        }
        if (!used) return name;
    }
}

// Edits of the kinds callers make, each undone again: an attribute set, changed and copied, a
// child ensured, added, given a text and removed.
void edit_and_undo(xmlNode *root, xmlNode *other) {
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    const std::string name = unused_name(root);
    const char *n = name.c_str();
    check(!pu_xml_dom_element_remove_attr(root, nullptr, n));
    check(pu_xml_dom_element_set_attr(root, nullptr, n, "a&<\"b"));
    const char *value = pu_xml_dom_element_get_attr_str(root, nullptr, n, &buffer);
    check(value != nullptr && strcmp(value, "a&<\"b") == 0);
    xmlAttr *attr = pu_xml_dom_find_attr(root, nullptr, n);
    check(attr != nullptr && pu_xml_dom_attr_set_value(attr, "c"));
    check(pu_xml_dom_attr_value_equal(pu_xml_dom_find_attr(root, nullptr, n), "c"));

    xmlNode *ensured = pu_xml_dom_element_ensure_child(root, nullptr, n, "t", false);
    check(ensured != nullptr &&
          pu_xml_dom_element_ensure_child(root, nullptr, n, "u", true) == ensured);
    check(pu_xml_dom_node_text_equal(ensured, "u"));
    check(pu_xml_dom_element_copy_attr(ensured, pu_xml_dom_find_attr(root, nullptr, n)));
    check(pu_xml_dom_attrs_equal(ensured, ensured));
    check(pu_xml_dom_remove_nth_attr(ensured, 0));
    check(pu_xml_dom_attr_get_nth(ensured, 0) == nullptr);
    check(pu_xml_dom_element_set_text(ensured, "&<v>"));
    check(strcmp(pu_xml_dom_element_get_text_str(ensured, &buffer), "&<v>") == 0);
    check(pu_xml_dom_element_set_text(ensured, nullptr) &&
          pu_xml_dom_element_get_text_str(ensured, &buffer) == nullptr);
    check(pu_xml_dom_remove_element(root->children, nullptr, n));
    check(!pu_xml_dom_remove_element(root->children, nullptr, n));

    xmlNode *added = pu_xml_dom_element_add_child(root, nullptr, n, nullptr);
    check(added != nullptr && added->next == nullptr);
    uint32_t index = 0;
    for (xmlNode *c = root->children; c != added; c = c->next) ++index;
    check(pu_xml_dom_node_get_nth(root->children, index) == added);
    check(pu_xml_dom_remove_nth_node(root->children, index));
    check(pu_xml_dom_remove_nth_node(root->children, index + 1));

    xmlNode *copy = pu_xml_dom_element_add_copy(root, other);
    check(copy != nullptr);
    check(pu_xml_dom_node_remove(copy));
    check(pu_xml_dom_attr_remove(pu_xml_dom_find_attr(root, nullptr, n)));
    check(pu_xml_dom_attr_remove(nullptr));
    pu_array_free(&buffer);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    xmlInitParser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    xmlDoc *doc = pu_xml_dom_doc_parse(data, size, nullptr);
    // The read-only parse agrees with the plain one within its depth.
    pu_bool too_deep = false;
    xmlDoc *read_only = pu_xml_dom_doc_parse_read_only(data, size, 32, &too_deep);
    check(read_only == nullptr || !too_deep);
    if (!too_deep) check((read_only == nullptr) == (doc == nullptr));
    if (read_only != nullptr && doc != nullptr) {
        uint32_t budget = 10000;
        compare(xmlDocGetRootElement(doc), xmlDocGetRootElement(read_only), &budget);
    }
    if (read_only != nullptr) xmlFreeDoc(read_only);
    if (doc == nullptr) return 0;
    pu_uchar_array first, second, third;
    pu_uchar_array_init(&first);
    pu_uchar_array_init(&second);
    pu_uchar_array_init(&third);
    if (pu_xml_dom_doc_dump(doc, &first, false) != nullptr) {
        // The dumper's indentation may add blank text that the parser then drops, so the text
        // settles after one round: from there it must stay the same.
        xmlDoc *again = pu_xml_dom_doc_parse(first.data, first.used, nullptr);
        check(again != nullptr);
        check(pu_xml_dom_doc_dump(again, &second, false) != nullptr);
        xmlDoc *third_doc = pu_xml_dom_doc_parse(second.data, second.used, nullptr);
        check(third_doc != nullptr);
        check(pu_xml_dom_doc_dump(third_doc, &third, false) != nullptr);
        check(second.used == third.used && memcmp(second.data, third.data, second.used) == 0);
        uint32_t budget = 10000;
        xmlNode *root = xmlDocGetRootElement(third_doc);
        compare(xmlDocGetRootElement(again), root, &budget);
        // What an edit adds and then removes again leaves the document as it was.
        pu_uchar_array edited;
        pu_uchar_array_init(&edited);
        edit_and_undo(root, xmlDocGetRootElement(again));
        check(pu_xml_dom_doc_dump(third_doc, &edited, false) != nullptr);
        check(edited.used == third.used && memcmp(edited.data, third.data, third.used) == 0);
        pu_array_free(&edited);
        xmlFreeDoc(third_doc);
        xmlFreeDoc(again);
    }
    pu_array_free(&first);
    pu_array_free(&second);
    pu_array_free(&third);
    xmlFreeDoc(doc);
    return 0;
}
