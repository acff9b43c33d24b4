// Fuzzes the DOM parser that reads outside documents (descriptions of other devices, stored and
// received DIDL-Lite handled as trees) and the accessors its callers use. Properties: a parsed
// document is written by the dumper into a text that parses again; from the second round on,
// parsing and dumping give the same text and equal trees (elements, attributes and texts as the
// accessors compare and read them), lookups by name find elements with their texts, and an
// added copy and attribute removed again leave the same text.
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
        for (uint32_t i = 0;; ++i) {
            xmlAttr *attr = pu_xml_dom_attr_get_nth(a, i);
            if (attr == nullptr) break;
            const char *value = pu_xml_dom_attr_get_value_str(attr, &x);
            check(value == nullptr || *value != '\0');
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
        }
        pu_array_free(&x);
        pu_array_free(&y);
        compare(a->children, b->children, budget);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    xmlInitParser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    xmlDoc *doc = pu_xml_dom_doc_parse(data, size, nullptr);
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
        xmlNode *copy = pu_xml_dom_element_add_copy(root, xmlDocGetRootElement(again));
        check(copy != nullptr);
        check(pu_xml_dom_node_remove(copy));
        check(!pu_xml_dom_element_remove_attr(root, nullptr, "x-fuzz"));
        check(pu_xml_dom_element_set_attr(root, nullptr, "x-fuzz", "a&<\"b"));
        const char *value = pu_xml_dom_element_get_attr_str(root, nullptr, "x-fuzz", &edited);
        check(value != nullptr && strcmp(value, "a&<\"b") == 0);
        check(pu_xml_dom_element_remove_attr(root, nullptr, "x-fuzz"));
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
