// Qualified-name access to DIDL-Lite DOM documents: each operation resolves its name to a
// namespace URI and a local name, then hands them to the DOM layer of util/pu_xml_dom.h.
#include "av/pav_xml.h"

#include <string.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_urn.h"
#include "util/pu_array.h"
#include "util/pu_str.h"
#include "util/pu_xml_dom.h"

namespace {

// Finds, reads, changes and removes DOM nodes for callers that know them by names such as
// "dc:title". Most operations are a name split followed by one DOM call, and a name that cannot be
// resolved ends the operation before that call. Attribute reads take a looser lookup for
// unprefixed names, and the pemra file attribute is converted between path bytes and XML text on
// its way in and out. The reverse direction builds a name from a node and looks it up in the
// registry. Text that is read lives in the caller's buffer.
constexpr size_t k_max_prefix = 128;

// A qualified name split into its namespace URI and local name.
struct resolved_name {
    const char *uri;
    const char *local;
    bool prefixed;
};

// Splits at the first colon: "upnp:class" has it at index 4, so the prefix is "upnp" and local
// points at name + 5. The local part is not copied, so the result is valid only as long as name
// is. On failure out is left unset.
bool resolve(const char *name, resolved_name *out) {
    if (name == nullptr) return false;
    size_t colon = pu_str_chr(name, ':');
    if (name[colon] == '\0') {
        *out = {pav_urn_upnp_metadata1_didl_lite(), name, false};
        return true;
    }
    // The prefix needs room for its NUL, so 127 characters is the longest that fits; a longer one
    // fails instead of being cut, which could match another prefix.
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
    // The properties field is only meaningful on element nodes, so the type must be checked before
    // the walk.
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
    // A default namespace has no prefix in libxml2, so such a node is looked up by its local name
    // alone.
    if (ns == nullptr || ns->prefix == nullptr) return lookup(l);
    pu_uchar_array q;
    pu_uchar_array_init(&q);
    pu_uchar_array_cats(&q, reinterpret_cast<const char *>(ns->prefix));
    pu_uchar_array_cato(&q, ':');
    pu_uchar_array_cats0(&q, l);
    // The failed flag is tested once, after all three appends. The array is freed before
    // returning, so lookup must return a string of its own and not a pointer into q.
    const char *name = q.failed ? nullptr : lookup(pu_uchar_array_str(&q));
    pu_array_free(&q);
    return name;
}

// pemra:file holds a path, which the document keeps in the form of pu_path_to_xml_text: the
// accessors below hand the caller the path's own bytes and take them.
bool is_file_attribute(const xmlAttr *a) {
    // Tests the attribute that was found, not the name asked for, so an unprefixed read of "file"
    // is converted too when it lands on the pemra attribute.
    return a->name != nullptr && strcmp(reinterpret_cast<const char *>(a->name), "file") == 0 &&
           a->ns != nullptr && a->ns->href != nullptr &&
           strcmp(reinterpret_cast<const char *>(a->ns->href),
                  pav_urn_harlok_metadata1_pemra_didl_lite()) == 0;
}

bool is_file_name(const resolved_name &r) {
    return r.prefixed && strcmp(r.local, "file") == 0 &&
           strcmp(r.uri, pav_urn_harlok_metadata1_pemra_didl_lite()) == 0;
}

// The value of a pemra:file attribute read into buffer, turned back into the path's bytes.
const char *file_value(const char *text, pu_uchar_array *buffer, bool as_str) {
    if (text == nullptr) return nullptr;
    // The stored text is copied out first because the buffer is emptied and refilled below. Its
    // length comes from the buffer, as the plain form has no NUL to stop at.
    const std::string stored(text, buffer->used);
    pu_uchar_array path;
    pu_uchar_array_init(&path);
    const char *out = nullptr;
    if (pu_path_from_xml_text(stored.c_str(), &path)) {
        // The decoded path ends in a NUL that used counts, so "/a" has used 3 and length 2.
        const uint32_t length = path.used - 1;
        // Reached only after a successful decode; without it the path would be appended behind the
        // stored text. If decoding fails, the result is NULL.
        pu_array_truncate(buffer);
        if (as_str ? pu_uchar_array_catn0(buffer, path.data, length)
                   : pu_array_catn(buffer, path.data, length) &&
                         pu_array_allocate(buffer, 1) != nullptr) {
            out = static_cast<const char *>(buffer->data);
        }
    }
    pu_array_free(&path);
    return out;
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

// The search begins at node itself, so to look inside a parent pass its first child, unlike the
// add and set functions, which take the parent.
xmlNode *pav_xml_find_element2(xmlNode *node, const char *name, uint32_t n) {
    resolved_name r;
    return resolve(name, &r) ? pu_xml_dom_find_element_nth(node, r.uri, r.local, n) : nullptr;
}

// An unprefixed name is looked up here with the DIDL-Lite namespace, whereas the value getters
// match it by local name alone, so the two can disagree on the same name.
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
    if (a == nullptr) return nullptr;
    const char *text = pu_xml_dom_attr_get_value(a, buffer);
    return is_file_attribute(a) ? file_value(text, buffer, false) : text;
}

const char *pav_xml_get_attribute_value2(xmlNode *element, const char *name,
                                         pu_uchar_array *buffer) {
    xmlAttr *a = find_attribute_for_reading(element, name);
    if (a == nullptr) return nullptr;
    const char *text = pu_xml_dom_attr_get_value_str(a, buffer);
    return is_file_attribute(a) ? file_value(text, buffer, true) : text;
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
    if (!resolve(name, &r)) return false;
    // Only the prefixed pemra name is converted, and only when the value is not already acceptable
    // as XML text; other values, NULL included, go to the DOM call as given.
    if (value != nullptr && is_file_name(r) && !pu_path_is_xml_text(value)) {
        pu_uchar_array stored;
        pu_uchar_array_init(&stored);
        const bool ok =
            pu_path_to_xml_text(value, &stored) &&
            pu_xml_dom_element_set_attr(element, r.uri, r.local, pu_uchar_array_str(&stored));
        // Freed whether the conversion or the DOM call failed or both succeeded.
        pu_array_free(&stored);
        return ok;
    }
    return pu_xml_dom_element_set_attr(element, r.uri, r.local, value);
}

pu_bool pav_xml_remove_attribute(xmlNode *element, const char *name) {
    resolved_name r;
    return resolve(name, &r) && pu_xml_dom_element_remove_attr(element, r.uri, r.local);
}

// The node passed in may itself be the match, so a caller walking a list should fetch the next
// sibling before the call.
pu_bool pav_xml_remove_element(xmlNode *node, const char *name) {
    resolved_name r;
    return resolve(name, &r) && pu_xml_dom_remove_element(node, r.uri, r.local);
}

xmlDoc *pav_xml_parse_memory(const char *text, size_t length) {
    if (text == nullptr) return nullptr;
    return pu_xml_dom_doc_parse(text, length, "UTF-8");
}
