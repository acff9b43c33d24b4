// Access to parsed XML documents (libxml2 trees): find elements and attributes by local name
// and namespace URI, read their text into caller-owned byte buffers, change them, and parse
// and serialise whole documents.
//
// A namespace URI is the namespace name (href), never the prefix. An element or attribute
// without a namespace matches only a NULL URI, except that pu_xml_dom_attr_equal_name (and so
// pu_xml_dom_find_attr) also lets an unprefixed attribute match the default namespace in scope
// of its element. The siblings of a node are the node itself and the nodes that follow it;
// indexes are 0-based.
//
// Readers copy into the buffer (it is emptied first) and return its data, or NULL when the
// element, attribute or text is missing. The forms ending in _str append a NUL and are NULL
// also for an empty value. No function logs. Documents are used by the thread that owns them.
#pragma once

#include <libxml/tree.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

pu_bool pu_xml_dom_element_equal_name(const xmlNode *node, const char *uri, const char *name);
pu_bool pu_xml_dom_attr_equal_name(const xmlAttr *attr, const char *uri, const char *name);
// The text of the node's children equals text; a node without text matches only "". False for
// a node that belongs to no document.
pu_bool pu_xml_dom_node_text_equal(const xmlNode *node, const char *text);

xmlNode *pu_xml_dom_find_element(xmlNode *node, const char *uri, const char *name);
xmlNode *pu_xml_dom_find_element_nth(xmlNode *node, const char *uri, const char *name, uint32_t n);
xmlNode *pu_xml_dom_node_get_nth(xmlNode *node, uint32_t n);
xmlAttr *pu_xml_dom_attr_get_nth(xmlNode *element, uint32_t n);
xmlAttr *pu_xml_dom_find_attr(xmlNode *element, const char *uri, const char *name);

// The attribute's value; the plain form gives the (empty) buffer data also for an empty value.
const char *pu_xml_dom_attr_get_value(const xmlAttr *attr, pu_uchar_array *buffer);
const char *pu_xml_dom_attr_get_value_str(const xmlAttr *attr, pu_uchar_array *buffer);
// Absent or empty values never match.
pu_bool pu_xml_dom_attr_value_equal(const xmlAttr *attr, const char *text);
// Same number of attributes, and for each attribute of a one of b with the same name and
// namespace and an equal value (empty values are equal).
pu_bool pu_xml_dom_attrs_equal(const xmlNode *a, const xmlNode *b);
// The value of the attribute with that name in that namespace (NULL: without namespace).
const char *pu_xml_dom_element_get_attr(const xmlNode *element, const char *uri, const char *name,
                                        pu_uchar_array *buffer);
const char *pu_xml_dom_element_get_attr_str(const xmlNode *element, const char *uri,
                                            const char *name, pu_uchar_array *buffer);
// The element's text content with entities resolved; NULL also when it is empty.
const char *pu_xml_dom_element_get_text(const xmlNode *element, pu_uchar_array *buffer);
const char *pu_xml_dom_element_get_text_str(const xmlNode *element, pu_uchar_array *buffer);
// The text of the first matching element among the siblings.
const char *pu_xml_dom_find_element_text(xmlNode *node, const char *uri, const char *name,
                                         pu_uchar_array *buffer);
const char *pu_xml_dom_find_element_text_str(xmlNode *node, const char *uri, const char *name,
                                             pu_uchar_array *buffer);
// Same effective namespace (own, else the default one in scope), attributes, name and text.
pu_bool pu_xml_dom_element_equal(const xmlNode *a, const xmlNode *b);

// With a URI its namespace must be declared in scope of the element. Replaces an existing
// attribute of the name (only the one in that namespace when the namespace has a prefix, else
// every attribute of that local name). Values are stored literally.
pu_bool pu_xml_dom_element_set_attr(xmlNode *element, const char *uri, const char *name,
                                    const char *value);
pu_bool pu_xml_dom_attr_set_value(xmlAttr *attr, const char *value);
// Replaces the element's content by the text, taken literally.
pu_bool pu_xml_dom_element_set_text(xmlNode *element, const char *text);
// The first matching child (its text replaced when overwrite is set), or a new last child
// with the text (empty for NULL). With a URI its namespace must be declared in scope.
xmlNode *pu_xml_dom_element_ensure_child(xmlNode *element, const char *uri, const char *name,
                                         const char *text, pu_bool overwrite);
xmlNode *pu_xml_dom_element_add_child(xmlNode *element, const char *uri, const char *name,
                                      const char *text);
// Unlinks the node and frees it with its subtree; always true.
pu_bool pu_xml_dom_node_remove(xmlNode *node);
// Removes the first matching element among the siblings; false when none.
pu_bool pu_xml_dom_remove_element(xmlNode *node, const char *uri, const char *name);
// Remove the n-th sibling / attribute when it exists; true also when it does not.
pu_bool pu_xml_dom_remove_nth_node(xmlNode *node, uint32_t n);
pu_bool pu_xml_dom_remove_nth_attr(xmlNode *element, uint32_t n);
pu_bool pu_xml_dom_attr_remove(xmlAttr *attr);
// False when there is no such attribute, or when a URI's namespace is not in scope.
pu_bool pu_xml_dom_element_remove_attr(xmlNode *element, const char *uri, const char *name);
// Appends a deep copy of node (from any document) as the last child; the copy or NULL.
xmlNode *pu_xml_dom_element_add_copy(xmlNode *element, const xmlNode *node);
// Copies the attribute with its namespace onto the element (pu_xml_dom_element_set_attr).
pu_bool pu_xml_dom_element_copy_attr(xmlNode *element, const xmlAttr *attr);

// Replaces every character that XML 1.0 does not allow in a document (the C0 controls other
// than tab, line feed and carriage return) by a space, in every text and attribute value under
// node. libxml2 writes such a character as a reference ("&#x1;") that no parser accepts.
void pu_xml_dom_clean_text(xmlNode *node);
// Serialises the whole document, indented, into the buffer (no NUL); with skip the first line
// (the XML declaration) and the line breaks after it are left out. Texts are cleaned first
// (pu_xml_dom_clean_text), so the output always parses again. NULL on failure.
const char *pu_xml_dom_doc_dump(xmlDoc *doc, pu_uchar_array *buffer, pu_bool skip);
// Parses a document from memory without a base URL. Blank text nodes are dropped, redundant
// namespace declarations removed, nothing is printed, and neither an external DTD nor an
// external entity is ever loaded (no network access either). NULL for a malformed document
// and for one that declares a DOCTYPE (its entities could expand a small text enormously);
// the caller frees the result with xmlFreeDoc.
xmlDoc *pu_xml_dom_doc_parse(const void *bytes, size_t size, const char *encoding);
// The same with a parser context kept in *parser for the next call (made when *parser is NULL),
// for a caller that reads many documents in a row: the documents share the context's
// dictionary of names, which is given up for a fresh one once it holds many names. Free the
// context with pu_xml_dom_parser_free; one context serves one thread at a time.
xmlDoc *pu_xml_dom_doc_parse_reusing(struct _xmlParserCtxt **parser, const void *bytes, size_t size,
                                     const char *encoding);
void pu_xml_dom_parser_free(struct _xmlParserCtxt **parser);
// The same parse for a tree that is only read and then freed, cheaper on long documents: the
// bytes are read in pieces rather than copied whole first, texts shorter than two pointers are
// kept inside their nodes (so the tree must never be changed), and an element nested deeper
// than max_depth (the root at 1) stops the parse instead of a walk over the finished tree.
// NULL on failure; *too_deep (when given) tells whether the depth was the cause.
xmlDoc *pu_xml_dom_doc_parse_read_only(const void *bytes, size_t size, uint32_t max_depth,
                                       pu_bool *too_deep);
