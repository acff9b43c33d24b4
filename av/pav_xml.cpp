// Qualified-name access to DIDL-Lite DOM documents: each operation resolves its name to a
// namespace URI and a local name, then hands them to the DOM layer of util/pu_xml_dom.h.
#include "av/pav_xml.h"

#include <string.h>

#include "av/pav_didl_name.h"
#include "av/pav_urn.h"
#include "util/pu_str.h"
#include "util/pu_xml_dom.h"

namespace {

constexpr size_t k_max_prefix = 128;

// A qualified name split into its namespace URI and local name.
struct resolved_name {
    const char *uri;
    const char *local;
    bool prefixed;
};

bool resolve(const char *name, resolved_name *out) {
    if (name == nullptr) return false;
    size_t colon = pu_str_chr(name, ':');
    if (name[colon] == '\0') {
        *out = {pav_urn_upnp_metadata1_didl_lite(), name, false};
        return true;
    }
    if (colon >= k_max_prefix) return false;
    char prefix[k_max_prefix];
    memcpy(prefix, name, colon);
    prefix[colon] = '\0';
    const char *uri = pav_didl_get_namespace_uri(prefix);
    if (uri == nullptr) return false;
    *out = {uri, name + colon + 1, true};
    return true;
}

// An unprefixed name matches any attribute of that local name; a prefixed one needs the
// namespace as well.
xmlAttr *find_attribute_for_reading(xmlNode *element, const char *name) {
    resolved_name r;
    if (element == nullptr || !resolve(name, &r)) return nullptr;
    if (r.prefixed) return pu_xml_dom_find_attr(element, r.uri, r.local);
    if (element->type != XML_ELEMENT_NODE) return nullptr;
    for (xmlAttr *a = element->properties; a != nullptr; a = a->next) {
        if (a->name != nullptr && strcmp(reinterpret_cast<const char *>(a->name), r.local) == 0)
            return a;
    }
    return nullptr;
}

// prefix ":" local, or local alone, looked up with the given registry lookup.
const char *didl_name(const xmlNs *ns, const xmlChar *local, const char *(*lookup)(const char *)) {
    if (local == nullptr) return nullptr;
    const char *l = reinterpret_cast<const char *>(local);
    if (ns == nullptr || ns->prefix == nullptr) return lookup(l);
    pu_uchar_array q;
    pu_uchar_array_init(&q);
    pu_uchar_array_cats(&q, reinterpret_cast<const char *>(ns->prefix));
    pu_uchar_array_cato(&q, ':');
    pu_uchar_array_cats0(&q, l);
    const char *name = q.failed ? nullptr : lookup(pu_uchar_array_str(&q));
    pu_array_free(&q);
    return name;
}

}  // namespace

pu_bool pav_xml_element_name_equal(const xmlNode *node, const char *name) {
    resolved_name r;
    return resolve(name, &r) && pu_xml_dom_element_equal_name(node, r.uri, r.local);
}

pu_bool pav_xml_attribute_name_equal(const xmlAttr *attr, const char *name) {
    resolved_name r;
    return resolve(name, &r) && pu_xml_dom_attr_equal_name(attr, r.uri, r.local);
}

xmlNode *pav_xml_find_element(xmlNode *node, const char *name) {
    return pav_xml_find_element2(node, name, 0);
}

xmlNode *pav_xml_find_element2(xmlNode *node, const char *name, uint32_t n) {
    resolved_name r;
    return resolve(name, &r) ? pu_xml_dom_find_element_nth(node, r.uri, r.local, n) : nullptr;
}

xmlAttr *pav_xml_find_attribute(xmlNode *element, const char *name) {
    resolved_name r;
    return resolve(name, &r) ? pu_xml_dom_find_attr(element, r.uri, r.local) : nullptr;
}

const char *pav_xml_get_element_value(xmlNode *node, const char *name, pu_uchar_array *buffer) {
    resolved_name r;
    return resolve(name, &r) ? pu_xml_dom_find_element_text(node, r.uri, r.local, buffer) : nullptr;
}

const char *pav_xml_get_element_value2(xmlNode *node, const char *name, pu_uchar_array *buffer) {
    resolved_name r;
    return resolve(name, &r) ? pu_xml_dom_find_element_text_str(node, r.uri, r.local, buffer)
                             : nullptr;
}

const char *pav_xml_get_attribute_value(xmlNode *element, const char *name,
                                        pu_uchar_array *buffer) {
    xmlAttr *a = find_attribute_for_reading(element, name);
    return a != nullptr ? pu_xml_dom_attr_get_value(a, buffer) : nullptr;
}

const char *pav_xml_get_attribute_value2(xmlNode *element, const char *name,
                                         pu_uchar_array *buffer) {
    xmlAttr *a = find_attribute_for_reading(element, name);
    return a != nullptr ? pu_xml_dom_attr_get_value_str(a, buffer) : nullptr;
}

const char *pav_xml_get_didl_attribute_name(const xmlAttr *attr) {
    if (attr == nullptr) return nullptr;
    return didl_name(attr->ns, attr->name, pav_didl_get_attribute_name);
}

const char *pav_xml_get_didl_element_name(const xmlNode *element) {
    if (element == nullptr || element->type != XML_ELEMENT_NODE) return nullptr;
    return didl_name(element->ns, element->name, pav_didl_get_element_name);
}

xmlNode *pav_xml_add_element(xmlNode *parent, const char *name, const char *text) {
    resolved_name r;
    return resolve(name, &r) ? pu_xml_dom_element_add_child(parent, r.uri, r.local, text) : nullptr;
}

xmlNode *pav_xml_set_element(xmlNode *parent, const char *name, const char *text,
                             pu_bool overwrite) {
    resolved_name r;
    return resolve(name, &r)
               ? pu_xml_dom_element_ensure_child(parent, r.uri, r.local, text, overwrite)
               : nullptr;
}

pu_bool pav_xml_set_attribute(xmlNode *element, const char *name, const char *value) {
    resolved_name r;
    return resolve(name, &r) && pu_xml_dom_element_set_attr(element, r.uri, r.local, value);
}

pu_bool pav_xml_remove_attribute(xmlNode *element, const char *name) {
    resolved_name r;
    return resolve(name, &r) && pu_xml_dom_element_remove_attr(element, r.uri, r.local);
}

pu_bool pav_xml_remove_element(xmlNode *node, const char *name) {
    resolved_name r;
    return resolve(name, &r) && pu_xml_dom_remove_element(node, r.uri, r.local);
}

xmlDoc *pav_xml_parse_memory(const char *text, size_t length) {
    if (text == nullptr) return nullptr;
    return pu_xml_dom_doc_parse(text, length, "UTF-8");
}
