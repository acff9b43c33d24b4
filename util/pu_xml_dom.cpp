// Document functions over libxml2 trees.
//
// Text and attribute values are always stored as literal text nodes (xmlNewDocText,
// xmlNewNsProp, xmlSetNsProp) and never through the libxml2 calls that read entity
// references out of the string, so "&amp;" given by a caller stays those five characters.
// The library is initialised on the first parse, with its clean-up registered at exit.
// Parsing uses only NOERROR, NOWARNING, NOBLANKS, NONET and NSCLEAN: without DTDLOAD and NOENT
// libxml2 neither fetches an external DTD nor expands an external entity, so a document can
// make the parser read no file and reach no host. Read-only trees add COMPACT, which changes
// where short texts are stored and nothing of what is loaded.
#include "util/pu_xml_dom.h"

#include <libxml/SAX2.h>
#include <libxml/dict.h>
#include <libxml/parser.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr int parse_options = XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS |
                              XML_PARSE_NONET | XML_PARSE_NSCLEAN;
// Breaks the build when an edit to the list or other library headers change the mask: 0x20 + 0x40
// + 0x100 + 0x800 + 0x2000 = 0x2960.
static_assert(parse_options == 0x2960, "libxml2 parser option bits");

// Every parse function goes through this flag first, so threads whose first parses coincide still
// initialise the library once, and the later ones wait until that is done.
std::once_flag library_once;

// Strings that libxml2 hands out come from its own allocator and must go back through xmlFree, not
// free or delete.
struct xml_free {
    void operator()(xmlChar *s) const { xmlFree(s); }
};
using xml_string = std::unique_ptr<xmlChar, xml_free>;

// Changes the pointer type only: nothing is converted, so the bytes must already be the UTF-8 that
// libxml2 expects. NULL stays NULL, which the lookups with a NULL URI rely on.
const xmlChar *x(const char *s) {
    return reinterpret_cast<const xmlChar *>(s);
}
const char *c(const xmlChar *s) {
    return reinterpret_cast<const char *>(s);
}

// NULL equals nothing here, not even another NULL. Where two missing values must count as equal,
// same_uri is the one to use.
bool str_equal(const xmlChar *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(c(a), b) == 0;
}

bool is_element(const xmlNode *node) {
    return node != nullptr && node->type == XML_ELEMENT_NODE;
}

// Turns "no namespace" into a NULL URI, the form that same_uri compares.
const xmlChar *ns_href(const xmlNs *ns) {
    return ns != nullptr ? ns->href : nullptr;
}

// The first declaration without prefix in scope of the element, or NULL.
xmlNs *default_ns(const xmlNode *element) {
    if (!is_element(element)) return nullptr;
    // The search starts at the element and climbs through its ancestors. The cast is needed
    // because the library call takes a non-const node.
    return xmlSearchNs(element->doc, const_cast<xmlNode *>(element), nullptr);
}

// The in-scope declaration of uri; with a NULL uri the lookup trivially succeeds with NULL.
bool ns_in_scope(xmlNode *element, const char *uri, xmlNs **out) {
    *out = nullptr;
    // The callers go on with a NULL namespace, which creates the element or attribute without one.
    if (uri == nullptr) return true;
    *out = xmlSearchNsByHref(element->doc, element, x(uri));
    // An undeclared URI makes the calling function fail; none of them adds a declaration by
    // itself.
    return *out != nullptr;
}

// Two NULLs are equal and a single NULL differs from any string, even from "". Unlike str_equal,
// this lets two nodes without a namespace match.
bool same_uri(const xmlChar *a, const xmlChar *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return xmlStrEqual(a, b) != 0;
}

// Copies s (which may be NULL) into buffer; see the header for the two result forms.
const char *copy_out(pu_uchar_array *buffer, const xmlChar *s, bool as_str) {
    // Emptied before any test, so a failed lookup cannot leave the value of an earlier call in the
    // buffer.
    pu_array_truncate(buffer);
    if (s == nullptr) return nullptr;
    const size_t length = strlen(c(s));
    // Lengths are 32-bit in the buffer, and one place is kept for the NUL: the longest text
    // accepted is UINT32_MAX - 1 bytes, which makes UINT32_MAX with its terminator.
    if (length > UINT32_MAX - 1) return nullptr;
    if (as_str) {
        if (length == 0) return nullptr;
        if (!pu_uchar_array_catn0(buffer, s, static_cast<uint32_t>(length))) return nullptr;
    } else {
        if (!pu_array_catn(buffer, s, static_cast<uint32_t>(length))) return nullptr;
        // An empty value still gives a non-NULL result, so the buffer needs storage.
        if (pu_array_allocate(buffer, 1) == nullptr) return nullptr;
    }
    return static_cast<const char *>(buffer->data);
}

// Returns a fresh string put together from the text nodes below the attribute, not a pointer into
// the tree, so it survives later changes to the attribute. It may be NULL.
xml_string attr_value(const xmlAttr *attr) {
    return xml_string(xmlNodeGetContent(reinterpret_cast<const xmlNode *>(attr)));
}

// The attribute of element with that local name whose namespace URI is uri (NULL: none).
xmlAttr *attr_by_uri(const xmlNode *element, const xmlChar *uri, const xmlChar *name) {
    if (!is_element(element)) return nullptr;
    for (xmlAttr *a = element->properties; a != nullptr; a = a->next) {
        // Strict matching: an unprefixed attribute has no namespace here and matches only a NULL
        // uri. pu_xml_dom_attr_equal_name is wider and also accepts the default namespace of the
        // element.
        if (xmlStrEqual(a->name, name) && same_uri(ns_href(a->ns), uri)) return a;
    }
    return nullptr;
}

// Missing content counts as empty, so NULL and "" are equal.
bool values_equal(const xmlChar *a, const xmlChar *b) {
    const char *sa = a != nullptr ? c(a) : "";
    const char *sb = b != nullptr ? c(b) : "";
    return strcmp(sa, sb) == 0;
}

// Namespace declarations are not counted, since libxml2 keeps them in a list apart from the
// properties.
uint32_t attr_count(const xmlNode *element) {
    uint32_t n = 0;
    for (const xmlAttr *a = element->properties; a != nullptr; a = a->next) ++n;
    return n;
}

// The child is completed before it is linked, so a failure at any step frees what was made and
// leaves the element as it was.
xmlNode *new_child(xmlNode *element, xmlNs *ns, const char *name, const char *text) {
    // The content argument stays NULL because this call would read entity references out of it;
    // the text is added below as a literal node.
    xmlNode *child = xmlNewDocNode(element->doc, ns, x(name), nullptr);
    if (child == nullptr) return nullptr;
    if (text != nullptr && text[0] != '\0') {
        xmlNode *t = xmlNewDocText(element->doc, x(text));
        if (t == nullptr || xmlAddChild(child, t) == nullptr) {
            // t is NULL when its creation failed; xmlFreeNode ignores NULL, so one path serves
            // both failures.
            xmlFreeNode(t);
            xmlFreeNode(child);
            return nullptr;
        }
    }
    if (xmlAddChild(element, child) == nullptr) {
        xmlFreeNode(child);
        return nullptr;
    }
    return child;
}

// No document we read declares a DTD; its entities would expand whenever a text is read.
xmlDoc *without_dtd(xmlDoc *doc) {
    // libxml2 records a DOCTYPE as the internal subset, so its mere presence refuses the document,
    // whether or not it declares entities. The function takes over doc: after a refusal it is
    // already freed, and the caller just passes on the result.
    if (doc != nullptr && doc->intSubset != nullptr) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

// The input of a read-only parse, handed to libxml2 piece by piece.
struct memory_reader {
    // The next unread byte; it moves forward in step with left, and the bytes themselves stay the
    // caller's.
    const char *at;
    size_t left;
    uint32_t max_depth;
    // Set by bounded_element_start during the parse and read once the parse is over, to tell
    // excessive depth from other failures.
    bool too_deep;
};

int read_piece(void *context, char *buffer, int length) {
    auto *r = static_cast<memory_reader *>(context);
    // With 10000 bytes left and requests of 4000, the calls return 4000, 4000, 2000 and then 0,
    // which libxml2 takes as the end of the input. As n never exceeds length, the cast back to int
    // below loses nothing.
    const size_t n = length <= 0 ? 0 : std::min(r->left, static_cast<size_t>(length));
    memcpy(buffer, r->at, n);
    r->at += n;
    r->left -= n;
    return static_cast<int>(n);
}

// libxml2's own element start, once the open elements (nodeNr) leave room for one more level.
void bounded_element_start(void *context, const xmlChar *name, const xmlChar *prefix,
                           const xmlChar *uri, int namespaces, const xmlChar **declarations,
                           int attributes, int defaulted, const xmlChar **values) {
    auto *parser = static_cast<xmlParserCtxt *>(context);
    // Put there by pu_xml_dom_doc_parse_read_only; the context pointer itself is the parser, so
    // the reader has to travel in this field.
    auto *r = static_cast<memory_reader *>(parser->_private);
    // nodeNr counts the elements already open. With max_depth 2 the root arrives at 0 and its
    // child at 1, both accepted, while a grandchild arrives at 2 and stops the parse. A max_depth
    // of 0 refuses even the root. The test for a negative count keeps the cast from turning it
    // into a huge depth.
    if (r != nullptr && parser->nodeNr >= 0 &&
        static_cast<uint32_t>(parser->nodeNr) >= r->max_depth) {
        r->too_deep = true;
        xmlStopParser(parser);
        return;
    }
    // The library's handler builds the node and pushes it on the parser's stack, which is what
    // makes nodeNr grow. Without this call there would be neither a tree nor a working depth
    // count.
    xmlSAX2StartElementNs(context, name, prefix, uri, namespaces, declarations, attributes,
                          defaulted, values);
}

// Names a reused parser context's dictionary may hold before it is replaced.
constexpr int reused_dictionary_names = 4096;

void init_library() {
    xmlInitParser();
    // The clean-up releases state shared by the whole library, so it waits for the end of the
    // process instead of following a single parse.
    atexit(xmlCleanupParser);
}

}  // namespace

pu_bool pu_xml_dom_element_equal_name(const xmlNode *node, const char *uri, const char *name) {
    // A NULL name never matches, since str_equal refuses NULL.
    if (!is_element(node) || !str_equal(node->name, name)) return false;
    if (node->ns == nullptr) return uri == nullptr;
    return uri != nullptr && str_equal(node->ns->href, uri);
}

pu_bool pu_xml_dom_attr_equal_name(const xmlAttr *attr, const char *uri, const char *name) {
    if (attr == nullptr || attr->type != XML_ATTRIBUTE_NODE || !str_equal(attr->name, name)) {
        return false;
    }
    if (attr->ns != nullptr) return uri != nullptr && str_equal(attr->ns->href, uri);
    if (uri == nullptr) return true;
    // In <a xmlns="urn:x" k="1"> the attribute k has no namespace of its own, so it matches a NULL
    // uri above and "urn:x" here.
    const xmlNs *def = default_ns(attr->parent);
    return def != nullptr && str_equal(def->href, uri);
}

pu_bool pu_xml_dom_node_text_equal(const xmlNode *node, const char *text) {
    if (node == nullptr || node->doc == nullptr) return false;
    // Joins only the text directly in the child list, with entity references replaced (the 1);
    // text inside child elements is not included, unlike xmlNodeGetContent. Without children the
    // result is NULL, which the next test treats as "".
    xml_string s(xmlNodeListGetString(node->doc, node->children, 1));
    const char *want = text != nullptr ? text : "";
    if (s == nullptr) return want[0] == '\0';
    return strcmp(c(s.get()), want) == 0;
}

xmlNode *pu_xml_dom_find_element(xmlNode *node, const char *uri, const char *name) {
    return pu_xml_dom_find_element_nth(node, uri, name, 0);
}

// n counts matching elements only: among the siblings a, b, a the name "a" with n = 1 gives the
// third node. The search does not descend, so callers pass element->children to look inside an
// element.
xmlNode *pu_xml_dom_find_element_nth(xmlNode *node, const char *uri, const char *name, uint32_t n) {
    for (; node != nullptr; node = node->next) {
        if (!pu_xml_dom_element_equal_name(node, uri, name)) continue;
        if (n == 0) return node;
        --n;
    }
    return nullptr;
}

// Counts every kind of node, so text and comments take up indexes too, unlike in
// pu_xml_dom_find_element_nth. An index past the end gives NULL.
xmlNode *pu_xml_dom_node_get_nth(xmlNode *node, uint32_t n) {
    for (; node != nullptr && n > 0; --n) node = node->next;
    return node;
}

xmlAttr *pu_xml_dom_attr_get_nth(xmlNode *element, uint32_t n) {
    if (!is_element(element)) return nullptr;
    xmlAttr *a = element->properties;
    for (; a != nullptr && n > 0; --n) a = a->next;
    return a;
}

// Uses the wider match that includes the default namespace. If an unprefixed and a prefixed
// attribute both match, the one listed first wins.
xmlAttr *pu_xml_dom_find_attr(xmlNode *element, const char *uri, const char *name) {
    if (!is_element(element)) return nullptr;
    for (xmlAttr *a = element->properties; a != nullptr; a = a->next) {
        if (pu_xml_dom_attr_equal_name(a, uri, name)) return a;
    }
    return nullptr;
}

const char *pu_xml_dom_attr_get_value(const xmlAttr *attr, pu_uchar_array *buffer) {
    // Goes through copy_out even without an attribute, so that the buffer is emptied in this case
    // as well.
    if (attr == nullptr) return copy_out(buffer, nullptr, false);
    // The temporary string lives until the end of the full expression, so copy_out has copied it
    // before it is freed.
    return copy_out(buffer, attr_value(attr).get(), false);
}

const char *pu_xml_dom_attr_get_value_str(const xmlAttr *attr, pu_uchar_array *buffer) {
    if (attr == nullptr) return copy_out(buffer, nullptr, true);
    return copy_out(buffer, attr_value(attr).get(), true);
}

pu_bool pu_xml_dom_attr_value_equal(const xmlAttr *attr, const char *text) {
    if (attr == nullptr || text == nullptr) return false;
    xml_string v = attr_value(attr);
    return v != nullptr && v.get()[0] != '\0' && strcmp(c(v.get()), text) == 0;
}

pu_bool pu_xml_dom_attrs_equal(const xmlNode *a, const xmlNode *b) {
    if (!is_element(a) || !is_element(b)) return false;
    // The order of attributes does not matter. With equal counts a lookup in one direction is
    // enough, because XML allows an element no two attributes of the same name and namespace.
    if (attr_count(a) != attr_count(b)) return false;
    for (const xmlAttr *pa = a->properties; pa != nullptr; pa = pa->next) {
        const xmlAttr *pb = attr_by_uri(b, ns_href(pa->ns), pa->name);
        if (pb == nullptr) return false;
        if (!values_equal(attr_value(pa).get(), attr_value(pb).get())) return false;
    }
    return true;
}

const char *pu_xml_dom_element_get_attr(const xmlNode *element, const char *uri, const char *name,
                                        pu_uchar_array *buffer) {
    return pu_xml_dom_attr_get_value(attr_by_uri(element, x(uri), x(name)), buffer);
}

const char *pu_xml_dom_element_get_attr_str(const xmlNode *element, const char *uri,
                                            const char *name, pu_uchar_array *buffer) {
    return pu_xml_dom_attr_get_value_str(attr_by_uri(element, x(uri), x(name)), buffer);
}

const char *pu_xml_dom_element_get_text(const xmlNode *element, pu_uchar_array *buffer) {
    if (!is_element(element)) return copy_out(buffer, nullptr, false);
    // Collects the text of all descendants in document order: <a>x<b>y</b></a> gives "xy".
    xml_string s(xmlNodeGetContent(element));
    // copy_out returns non-NULL for an empty string in its plain form, so an empty element must be
    // turned into NULL here. The _str form needs no such test because copy_out does it.
    if (s != nullptr && s.get()[0] == '\0') return copy_out(buffer, nullptr, false);
    return copy_out(buffer, s.get(), false);
}

const char *pu_xml_dom_element_get_text_str(const xmlNode *element, pu_uchar_array *buffer) {
    if (!is_element(element)) return copy_out(buffer, nullptr, true);
    xml_string s(xmlNodeGetContent(element));
    return copy_out(buffer, s.get(), true);
}

const char *pu_xml_dom_find_element_text(xmlNode *node, const char *uri, const char *name,
                                         pu_uchar_array *buffer) {
    // When no element is found, NULL is passed on; the reader then empties the buffer and returns
    // NULL.
    return pu_xml_dom_element_get_text(pu_xml_dom_find_element(node, uri, name), buffer);
}

const char *pu_xml_dom_find_element_text_str(xmlNode *node, const char *uri, const char *name,
                                             pu_uchar_array *buffer) {
    return pu_xml_dom_element_get_text_str(pu_xml_dom_find_element(node, uri, name), buffer);
}

pu_bool pu_xml_dom_element_equal(const xmlNode *a, const xmlNode *b) {
    if (!is_element(a) || !is_element(b)) return false;
    // An element without its own namespace is judged by the default one in scope, so a node
    // created with no namespace under xmlns="urn:x" equals one parsed into "urn:x".
    const xmlChar *ua = a->ns != nullptr ? a->ns->href : ns_href(default_ns(a));
    const xmlChar *ub = b->ns != nullptr ? b->ns->href : ns_href(default_ns(b));
    if (!same_uri(ua, ub)) return false;
    if (!pu_xml_dom_attrs_equal(a, b) || !xmlStrEqual(a->name, b->name)) return false;
    // Compares the joined text of both subtrees; the child elements themselves are not compared.
    xml_string ta(xmlNodeGetContent(a));
    xml_string tb(xmlNodeGetContent(b));
    return values_equal(ta.get(), tb.get());
}

pu_bool pu_xml_dom_element_set_attr(xmlNode *element, const char *uri, const char *name,
                                    const char *value) {
    if (!is_element(element) || name == nullptr) return false;
    xmlNs *ns = nullptr;
    if (!ns_in_scope(element, uri, &ns)) return false;
    // False both without a namespace and for one declared as the default; in these cases the loop
    // goes by local name alone.
    const bool prefixed = ns != nullptr && ns->prefix != nullptr;
    for (xmlAttr *a = element->properties; a != nullptr;) {
        // Fetched first, because xmlRemoveProp frees the attribute and its next pointer with it.
        xmlAttr *next = a->next;
        // Take an element with k and p:k, where p is bound to urn:p. Setting k in urn:p removes
        // only p:k, while setting k with a NULL uri removes both.
        if (str_equal(a->name, name) &&
            (!prefixed || (a->ns != nullptr && xmlStrEqual(a->ns->href, ns->href)))) {
            xmlRemoveProp(a);
        }
        a = next;
    }
    // xmlNewNsProp adds an attribute without looking for an existing one, hence the removal before
    // it. If it fails, the old value is already gone.
    return xmlNewNsProp(element, ns, x(name), x(value != nullptr ? value : "")) != nullptr;
}

pu_bool pu_xml_dom_attr_set_value(xmlAttr *attr, const char *value) {
    if (attr == nullptr || !is_element(attr->parent)) return false;
    // The attribute is found again by its name and namespace on its parent, so one that is not
    // attached to an element cannot be set.
    return xmlSetNsProp(attr->parent, attr->ns, attr->name, x(value != nullptr ? value : "")) !=
           nullptr;
}

pu_bool pu_xml_dom_element_set_text(xmlNode *element, const char *text) {
    if (!is_element(element)) return false;
    // Frees all present children, elements included, so pointers to them become invalid. The text
    // argument must not point into that old content, as it is read only afterwards.
    xmlNodeSetContent(element, nullptr);
    if (text == nullptr || text[0] == '\0') return true;
    xmlNode *t = xmlNewDocText(element->doc, x(text));
    if (t == nullptr) return false;
    if (xmlAddChild(element, t) == nullptr) {
        xmlFreeNode(t);
        return false;
    }
    return true;
}

xmlNode *pu_xml_dom_element_ensure_child(xmlNode *element, const char *uri, const char *name,
                                         const char *text, pu_bool overwrite) {
    if (!is_element(element) || name == nullptr) return nullptr;
    xmlNs *ns = nullptr;
    if (!ns_in_scope(element, uri, &ns)) return nullptr;
    xmlNode *child = pu_xml_dom_find_element(element->children, uri, name);
    // A new child gets the text whatever overwrite says; the flag concerns only a child that
    // already exists.
    if (child == nullptr) return new_child(element, ns, name, text);
    // NULL here means that the text could not be set; the child itself stays in the tree.
    if (overwrite && !pu_xml_dom_element_set_text(child, text)) return nullptr;
    return child;
}

xmlNode *pu_xml_dom_element_add_child(xmlNode *element, const char *uri, const char *name,
                                      const char *text) {
    if (!is_element(element) || name == nullptr) return nullptr;
    xmlNs *ns = nullptr;
    if (!ns_in_scope(element, uri, &ns)) return nullptr;
    return new_child(element, ns, name, text);
}

pu_bool pu_xml_dom_node_remove(xmlNode *node) {
    if (node == nullptr) return true;
    // xmlFreeNode does not detach the node, so without the unlinking its parent and siblings would
    // keep pointers to freed memory. A caller that walks siblings must take the next pointer
    // before the call.
    xmlUnlinkNode(node);
    xmlFreeNode(node);
    return true;
}

pu_bool pu_xml_dom_remove_element(xmlNode *node, const char *uri, const char *name) {
    xmlNode *found = pu_xml_dom_find_element(node, uri, name);
    if (found == nullptr) return false;
    return pu_xml_dom_node_remove(found);
}

pu_bool pu_xml_dom_remove_nth_node(xmlNode *node, uint32_t n) {
    return pu_xml_dom_node_remove(pu_xml_dom_node_get_nth(node, n));
}

pu_bool pu_xml_dom_remove_nth_attr(xmlNode *element, uint32_t n) {
    return pu_xml_dom_attr_remove(pu_xml_dom_attr_get_nth(element, n));
}

pu_bool pu_xml_dom_attr_remove(xmlAttr *attr) {
    if (attr != nullptr) xmlRemoveProp(attr);
    return true;
}

pu_bool pu_xml_dom_element_remove_attr(xmlNode *element, const char *uri, const char *name) {
    if (!is_element(element)) return false;
    xmlNs *ns = nullptr;
    if (!ns_in_scope(element, uri, &ns)) return false;
    // The wider match applies here: a URI that is the element's default namespace also removes an
    // unprefixed attribute of that name.
    xmlAttr *a = pu_xml_dom_find_attr(element, uri, name);
    if (a == nullptr) return false;
    xmlRemoveProp(a);
    return true;
}

xmlNode *pu_xml_dom_element_add_copy(xmlNode *element, const xmlNode *node) {
    if (!is_element(element) || node == nullptr) return nullptr;
    // The 1 asks for a recursive copy including attributes and namespaces. The copy is made for
    // the target's document, so the source may be freed independently.
    xmlNode *copy = xmlDocCopyNode(const_cast<xmlNode *>(node), element->doc, 1);
    if (copy == nullptr) return nullptr;
    // Adding a text node after another text node merges the two and frees the copy. The returned
    // node is therefore the one to use, and copy must not be touched after a success.
    xmlNode *added = xmlAddChild(element, copy);
    if (added == nullptr) xmlFreeNode(copy);
    return added;
}

pu_bool pu_xml_dom_element_copy_attr(xmlNode *element, const xmlAttr *attr) {
    if (attr == nullptr) return false;
    xml_string value = attr_value(attr);
    if (value == nullptr) return false;
    // Only the URI is carried over, not the prefix; the target must have its own declaration of
    // that URI in scope, possibly under another prefix.
    const char *uri = attr->ns != nullptr ? c(attr->ns->href) : nullptr;
    return pu_xml_dom_element_set_attr(element, uri, c(attr->name), c(value.get()));
}

namespace {

// Takes an unsigned byte so that UTF-8 bytes from 0x80 up, negative in a signed char, are not
// mistaken for controls.
bool is_forbidden_control(unsigned char ch) {
    return ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r';
}

// One text, comment or CDATA node: its content rewritten only when it holds a forbidden
// control (single bytes, never part of a UTF-8 sequence).
void clean_node_content(xmlNode *node) {
    if (node->content == nullptr) return;
    const char *text = c(node->content);
    size_t at = 0;
    while (text[at] != '\0' && !is_forbidden_control(static_cast<unsigned char>(text[at]))) ++at;
    // The usual text without such a control leaves here, with neither a copy nor a write to the
    // tree.
    if (text[at] == '\0') return;
    std::string cleaned = text;
    for (char &ch : cleaned) {
        // One byte replaces one byte, so the length stays the same: "a", 0x01, "b" becomes "a b".
        if (is_forbidden_control(static_cast<unsigned char>(ch))) ch = ' ';
    }
    // The content may be owned by the parser's dictionary: replaced, never written in place.
    xmlNodeSetContent(node, reinterpret_cast<const xmlChar *>(cleaned.c_str()));
}

}  // namespace

void pu_xml_dom_clean_text(xmlNode *node) {
    if (node == nullptr) return;
    // An iterative walk: a deep document must not exhaust the stack.
    for (xmlNode *n = node; n != nullptr;) {
        if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE ||
            n->type == XML_COMMENT_NODE) {
            clean_node_content(n);
        } else if (n->type == XML_ELEMENT_NODE) {
            // Attributes are not among an element's children, so the walk would miss them; their
            // values sit in text nodes of their own.
            for (xmlAttr *a = n->properties; a != nullptr; a = a->next) {
                for (xmlNode *t = a->children; t != nullptr; t = t->next) clean_node_content(t);
            }
        }
        // The children of an entity reference belong to the entity's declaration, not to this
        // place in the tree, so the walk does not enter them.
        if (n->children != nullptr && n->type != XML_ENTITY_REF_NODE) {
            n = n->children;
            continue;
        }
        while (n != nullptr && n != node && n->next == nullptr) n = n->parent;
        // The climb above stops at the starting node, so its siblings are never visited. For a
        // holding b (with child c) and d, the walk goes a, b, c, climbs to b, takes d, climbs to a
        // and ends.
        if (n == nullptr || n == node) break;
        n = n->next;
    }
}

const char *pu_xml_dom_doc_dump(xmlDoc *doc, pu_uchar_array *buffer, pu_bool skip) {
    pu_array_truncate(buffer);
    if (doc == nullptr) return nullptr;
    // A document begins with the same fields as a node, so the walk can start from it. The
    // cleaning rewrites the tree itself, so a dump can change the document.
    pu_xml_dom_clean_text(reinterpret_cast<xmlNode *>(doc));
    xmlChar *mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(doc, &mem, &size, 1);
    // Takes ownership before the checks, so that each return below frees the serialised text.
    xml_string owner(mem);
    if (mem == nullptr || size < 0) return nullptr;
    const char *start = c(mem);
    const char *end = start + size;
    if (skip) {
        // For the declaration line followed by <a/>, the output starts at <a/>. If there is no
        // line feed at all, start moves to end and the result is empty.
        const char *nl = static_cast<const char *>(memchr(start, '\n', end - start));
        start = nl != nullptr ? nl + 1 : end;
        while (start < end && (*start == '\r' || *start == '\n')) ++start;
    }
    if (!pu_array_catn(buffer, start, static_cast<uint32_t>(end - start))) return nullptr;
    // Makes sure there is storage even when nothing was appended, so an empty output is not
    // mistaken for a failure.
    if (pu_array_allocate(buffer, 1) == nullptr) return nullptr;
    return static_cast<const char *>(buffer->data);
}

xmlDoc *pu_xml_dom_doc_parse(const void *bytes, size_t size, const char *encoding) {
    std::call_once(library_once, init_library);
    // libxml2 takes the size as an int; a larger value would be changed by the cast below, so it
    // is refused.
    if (bytes == nullptr || size == 0 || size > INT_MAX) return nullptr;
    xmlDoc *doc = xmlReadMemory(static_cast<const char *>(bytes), static_cast<int>(size), nullptr,
                                encoding, parse_options);
    return without_dtd(doc);
}

xmlDoc *pu_xml_dom_doc_parse_reusing(xmlParserCtxt **parser, const void *bytes, size_t size,
                                     const char *encoding) {
    std::call_once(library_once, init_library);
    if (bytes == nullptr || size == 0 || size > INT_MAX) return nullptr;
    // Made on the first call and kept in *parser even when the document turns out malformed, so
    // the caller has to free it in either case.
    if (*parser == nullptr) *parser = xmlNewParserCtxt();
    if (*parser == nullptr) return nullptr;
    xmlDoc *doc = xmlCtxtReadMemory(*parser, static_cast<const char *>(bytes),
                                    static_cast<int>(size), nullptr, encoding, parse_options);
    // Every distinct name read stays in the shared dictionary; documents of many odd names
    // must not make it grow without end (each document keeps the dictionary it was read with).
    if ((*parser)->dict != nullptr && xmlDictSize((*parser)->dict) > reused_dictionary_names)
        pu_xml_dom_parser_free(parser);
    return without_dtd(doc);
}

xmlDoc *pu_xml_dom_doc_parse_read_only(const void *bytes, size_t size, uint32_t max_depth,
                                       pu_bool *too_deep) {
    std::call_once(library_once, init_library);
    if (too_deep != nullptr) *too_deep = false;
    if (bytes == nullptr || size == 0 || size > INT_MAX) return nullptr;
    xmlParserCtxt *parser = xmlNewParserCtxt();
    if (parser == nullptr || parser->sax == nullptr) {
        if (parser != nullptr) xmlFreeParserCtxt(parser);
        return nullptr;
    }
    // Lives on this stack frame, which is enough because the parser that points to it is freed
    // before the function returns.
    memory_reader reader{static_cast<const char *>(bytes), size, max_depth, false};
    // The handler and _private must both be in place before reading starts, since the root element
    // already passes through the depth check.
    parser->sax->startElementNs = bounded_element_start;
    parser->_private = &reader;
    // The reader is passed here for read_piece, in addition to _private for the element handler.
    // There is no close callback, as the memory belongs to the caller.
    xmlDoc *doc = xmlCtxtReadIO(parser, read_piece, nullptr, &reader, nullptr, nullptr,
                                parse_options | XML_PARSE_COMPACT);
    // Frees the context only; the document it produced is separate and stays valid.
    xmlFreeParserCtxt(parser);
    if (too_deep != nullptr) *too_deep = reader.too_deep;
    // A tree cut off at the depth limit is incomplete, so it is freed rather than returned if
    // libxml2 still delivered one.
    if (reader.too_deep && doc != nullptr) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    return without_dtd(doc);
}

void pu_xml_dom_parser_free(xmlParserCtxt **parser) {
    // The pointer is reset afterwards, so a second call does nothing and
    // pu_xml_dom_doc_parse_reusing makes a new context on its next call.
    if (*parser != nullptr) xmlFreeParserCtxt(*parser);
    *parser = nullptr;
}
