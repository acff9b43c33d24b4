// DIDL-Lite documents in DOM form (libxml2) addressed by qualified names such as "upnp:class".
//
// A name without ":" stands for the DIDL-Lite default namespace; a prefixed name is resolved
// through the namespace registry (av/pav_didl_name.h), so the document's own prefixes do not
// matter. An unknown prefix fails the operation (false or NULL) without touching the document.
// Reading an unprefixed attribute matches by name alone, whatever its namespace. The siblings
// of a node are the node itself and the nodes that follow it.
#pragma once

#include <libxml/tree.h>
#include <stddef.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

pu_bool pav_xml_element_name_equal(const xmlNode *node, const char *name);
pu_bool pav_xml_attribute_name_equal(const xmlAttr *attr, const char *name);

// The first / n-th (from 0) matching element among the node and its following siblings.
xmlNode *pav_xml_find_element(xmlNode *node, const char *name);
xmlNode *pav_xml_find_element2(xmlNode *node, const char *name, uint32_t n);
xmlAttr *pav_xml_find_attribute(xmlNode *element, const char *name);

// The text of the first matching sibling element copied into the buffer: the buffer's data
// (no NUL), or NULL when absent; the 2 form is NUL-terminated and NULL also when empty.
const char *pav_xml_get_element_value(xmlNode *node, const char *name, pu_uchar_array *buffer);
const char *pav_xml_get_element_value2(xmlNode *node, const char *name, pu_uchar_array *buffer);
// An attribute's value copied into the buffer, in the same two forms.
const char *pav_xml_get_attribute_value(xmlNode *element, const char *name, pu_uchar_array *buffer);
const char *pav_xml_get_attribute_value2(xmlNode *element, const char *name,
                                         pu_uchar_array *buffer);

// The interned name of a node, built from the document's own prefix and the local name.
const char *pav_xml_get_didl_attribute_name(const xmlAttr *attr);
const char *pav_xml_get_didl_element_name(const xmlNode *element);

// A new last child with the text (escaped by the DOM layer).
xmlNode *pav_xml_add_element(xmlNode *parent, const char *name, const char *text);
// The first matching child, its text replaced when overwrite is set; created when missing.
xmlNode *pav_xml_set_element(xmlNode *parent, const char *name, const char *text,
                             pu_bool overwrite);
pu_bool pav_xml_set_attribute(xmlNode *element, const char *name, const char *value);
pu_bool pav_xml_remove_attribute(xmlNode *element, const char *name);
// Removes the first matching element among the node and its following siblings.
pu_bool pav_xml_remove_element(xmlNode *node, const char *name);

// Parses a UTF-8 document from memory; the caller frees it with xmlFreeDoc.
xmlDoc *pav_xml_parse_memory(const char *text, size_t length);
