// The ContentDirectory write actions: CreateObject, UpdateObject, DestroyObject and
// CreateReference, and the internal destroy operation. Content components get the first say
// while uploads are possible; otherwise each action is one write transaction on its own
// connection, the categorizers hear of the change inside it and the crawler after the commit.
//
// What a network client writes never carries the server's own bookkeeping: every "pemra:"
// attribute and every element named among the internal metadata ids is dropped from created
// objects, and refused in new tag values, so no client chooses the file an object serves.
#include <ctype.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_urn.h"
#include "av/pmsd_didl_check.h"
#include "crawler/pcrawler_fs.h"
#include "crawler/pcrawler_fs_cds_context.h"
#include "metadata/pmetadata_resource_url.h"
#include "server/category/pmsd_cds_rdb.h"
#include "server/cds/cds_entity.h"
#include "server/cds/cds_entity_private.h"
#include "upnp/pupnp_boolean.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_uri.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_xml_dom.h"

namespace {

constexpr const char *kTag = "pmsd_cds_entity";
constexpr const char *kFailed = "501";
constexpr const char *kBadMetadata = "712";

// Owns a byte array for the length of a scope, so the many early returns below need no cleanup.
// Copying is disabled because two owners would free the same storage.
struct buffer {
    buffer() { pu_uchar_array_init(&b); }
    ~buffer() { pu_array_free(&b); }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    // An empty array may have no storage, so it reads as an empty string. Otherwise the content
    // has to be terminated already.
    const char *str() { return b.used == 0 ? "" : pu_uchar_array_str(&b); }
    pu_uchar_array b;
};

// Owns a list of parsed DIDL objects together with what they hold. Pointers taken from first(),
// such as attribute values, last only as long as this holder and its content.
struct objects {
    objects() { pu_array_init(&a, sizeof(pav_didl_object)); }
    ~objects() { pav_didl_object_array_free_object(&a); }
    objects(const objects &) = delete;
    objects &operator=(const objects &) = delete;
    pav_didl_object *first() { return static_cast<pav_didl_object *>(pu_array_get_pos(&a, 0)); }
    pu_array a;
};

// Frees the tree at the end of the scope. Nodes that were unlinked from the tree are no longer
// covered and have to be freed on their own.
struct document {
    ~document() {
        if (doc != nullptr) xmlFreeDoc(doc);
    }
    xmlDoc *doc = nullptr;
};

// A write transaction on a connection of the action's own.
struct transaction {
    // Any return without a commit rolls back here, which is how the actions abandon half-finished
    // work. The connection is released in either case, also when begin failed after creating it.
    ~transaction() {
        if (c == nullptr) return;
        if (open) pcdsrdb_rollback(g_cds.db, c);
        pcdsrdb_free_connection(g_cds.db, c);
    }
    // To be called once per object, since a second call would overwrite the connection held in c.
    // A missing database or connection leaves open false, so nothing is rolled back later.
    bool begin(uint32_t flags = PCDSRDB_WRITE) {
        c = g_cds.db == nullptr ? nullptr : pcdsrdb_create_connection(g_cds.db);
        open = c != nullptr && pcdsrdb_begin_with_flags(g_cds.db, c, flags);
        return open;
    }
    // open is cleared before the attempt, so the destructor only frees the connection afterwards,
    // whether or not the commit succeeded.
    bool commit() {
        open = false;
        return pcdsrdb_commit(g_cds.db, c);
    }
    pcdsrdb_connection *c = nullptr;
    bool open = false;
};

// Unlike its namesake in cds_vendor.cpp, this one stores the code as given, so a null code stays
// null.
bool fail(const char **error_code, const char *code) {
    *error_code = code;
    return false;
}

// "prefix:name" of an element or attribute.
std::string qualified(const xmlNs *ns, const xmlChar *name) {
    // An element with prefix "upnp" and name "class" gives "upnp:class"; one in a default
    // namespace, such as res, gives the bare name. The property tables and the comparisons below
    // expect this form.
    std::string out;
    if (ns != nullptr && ns->prefix != nullptr) {
        out = reinterpret_cast<const char *>(ns->prefix);
        out += ":";
    }
    out += reinterpret_cast<const char *>(name);
    return out;
}
std::string element_name(const xmlNode *node) {
    return qualified(node->ns, node->name);
}
std::string attribute_name(const xmlAttr *attr) {
    return qualified(attr->ns, attr->name);
}
// libxml returns an allocated string, or null for an attribute without content. Both missing and
// empty content come back as an empty string, and the callers treat an empty value as a URL still
// to be assigned.
std::string attribute_value(const xmlAttr *attr) {
    xmlChar *v = xmlNodeListGetString(attr->doc, attr->children, 1);
    std::string out = v != nullptr ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return out;
}
// Collects the text of all descendants with entities resolved, so the result has to go through
// set_text, not straight into xmlNodeSetContent, when it is written back.
std::string text_of(const xmlNode *node) {
    xmlChar *v = xmlNodeGetContent(node);
    std::string out = v != nullptr ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return out;
}
// xmlNodeSetContent expects escaped content, and a bare ampersand, as in the query "x=1&y=2",
// would be read as the start of an entity. Escaping first keeps such URLs whole.
void set_text(xmlNode *node, const std::string &text) {
    xmlChar *escaped = xmlEncodeSpecialChars(node->doc, BAD_CAST text.c_str());
    xmlNodeSetContent(node, escaped);
    xmlFree(escaped);
}
// Compares the qualified name, so "dlna:ifoFileURI" and a plain "ifoFileURI" are different
// attributes. Namespace declarations are not in this list in libxml.
xmlAttr *find_attribute(xmlNode *node, const std::string &name) {
    for (xmlAttr *a = node->properties; a != nullptr; a = a->next) {
        if (attribute_name(a) == name) return a;
    }
    return nullptr;
}
// The value type is looked up by the interned name pointer. A name the DIDL tables do not know has
// none and counts as not a URI; attribute_is_uri works alike.
bool element_is_uri(const std::string &name) {
    const char *interned = pav_didl_get_element_name(name.c_str());
    return interned != nullptr &&
           pav_didl_get_element_value_type(interned) == PAV_DIDL_VALUE_TYPE_URI;
}
bool attribute_is_uri(const std::string &name) {
    const char *interned = pav_didl_get_attribute_name(name.c_str());
    return interned != nullptr &&
           pav_didl_get_attribute_value_type(interned) == PAV_DIDL_VALUE_TYPE_URI;
}
// Whether the element is in the DIDL-Lite namespace: the readers of stored objects and of
// results take only such elements as objects, so anything else would be stored unreadable.
bool in_didl_namespace(const xmlNode *node) {
    if (node == nullptr || node->ns == nullptr || node->ns->href == nullptr) return false;
    const char *uri = reinterpret_cast<const char *>(node->ns->href);
    return strcmp(uri, pav_urn_upnp_metadata1_didl_lite()) == 0 ||
           strcmp(uri, pav_urn_upnp_metadata1_didl_lite_noslash()) == 0;
}

// Starts with the given node itself, so callers pass the first child. Skipping text and comments
// matters because indented XML has white space before its first element.
xmlNode *first_element(xmlNode *node) {
    for (xmlNode *n = node; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE) return n;
    }
    return nullptr;
}

// The internal ids that name whole elements (no "@").
bool is_internal_element(const std::string &name) {
    // The commas around both the list and the name make the search match whole entries: in
    // ",abc,de," a search for ",ab," finds nothing. Ids with an "@" name attributes and are
    // excluded.
    const std::string list = std::string(",") + cds_internal_metadata_ids() + ",";
    return name.find('@') == std::string::npos && list.find("," + name + ",") != std::string::npos;
}

// Drops the server's own attributes and elements from what a client sent.
void strip_internal(xmlNode *element) {
    for (xmlAttr *a = element->properties; a != nullptr;) {
        // The successor is read first because removal frees the attribute; the child loop below
        // does the same for nodes.
        xmlAttr *next = a->next;
        if (a->ns != nullptr && a->ns->prefix != nullptr &&
            strcmp(reinterpret_cast<const char *>(a->ns->prefix), "pemra") == 0) {
            xmlRemoveProp(a);
        }
        a = next;
    }
    for (xmlNode *child = element->children; child != nullptr;) {
        xmlNode *next = child->next;
        if (child->type == XML_ELEMENT_NODE) {
            // An internal element goes with everything inside it; any other is searched in turn,
            // so nested levels are covered. The element first passed in is not tested by name
            // itself, only its attributes and content.
            if (is_internal_element(element_name(child))) {
                xmlUnlinkNode(child);
                xmlFreeNode(child);
            } else {
                strip_internal(child);
            }
        }
        child = next;
    }
}

// Succeeds only for exactly one object, so callers can use first() without testing the count. Text
// with no object or with two is refused.
bool parse_one(const char *text, size_t length, objects *out) {
    return text != nullptr && pav_didl_parser_packed_parse(text, length, &out->a) &&
           pu_array_count(&out->a) == 1;
}

// Draws the number on the caller's connection, so it belongs to the same transaction as the object
// it is used for. Object ids and resource URLs both take their numbers here.
bool next_number(pcdsrdb_connection *c, std::string *out) {
    uint64_t n = 0;
    if (!pcdsrdb_get_next_number(g_cds.db, c, &n)) return false;
    *out = std::to_string(n);
    return true;
}

// Needs the populator manager's base URL and fails without one; the callers then refuse the
// element.
bool make_resource_url(const std::string &object_id, const std::string &number, std::string *out) {
    if (g_cds.populator_manager == nullptr || g_cds.populator_manager->url_base == nullptr) {
        return false;
    }
    buffer url;
    if (!pmetadata_make_resource_url(g_cds.populator_manager->url_base, object_id.c_str(),
                                     number.c_str(), nullptr, &url.b)) {
        return false;
    }
    // The size of the buffer may include a terminator, so the copy ends at the first zero byte or
    // at the size, whichever comes first.
    out->assign(static_cast<const char *>(url.b.data),
                strnlen(static_cast<const char *>(url.b.data), url.b.used));
    return true;
}

// "*" or "http-get" with a given content format becomes "http-get:*:format:fourth".
std::string normalize_protocol_info(const std::string &value) {
    // Only the first three colons split the value, so a fourth field with colons of its own stays
    // whole. With fewer than three colons the value is returned as it came.
    std::vector<std::string> f;
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t at = value.find(':', start);
        if (at == std::string::npos) return value;
        f.push_back(value.substr(start, at - start));
        start = at + 1;
    }
    f.push_back(value.substr(start));
    // "*:*:video/mpeg:*" becomes "http-get:*:video/mpeg:*", while "http-get:*:*:*" is left alone
    // because its format is open. Any second field is replaced by "*" when the rule applies.
    if ((f[0] == "*" || f[0] == "http-get") && !f[2].empty() && f[2] != "*") {
        return "http-get:*:" + f[2] + ":" + f[3];
    }
    return value;
}

// Creation: the resource and URI values of one child element.
bool create_uri_values(xmlNode *node, const std::string &object_id, pcdsrdb_connection *c,
                       const pu_ip *local, pu_str_array *created) {
    const std::string name = element_name(node);
    const bool res = name == "res";
    // Import addresses are refused on creation, whatever their value.
    if (res && (find_attribute(node, "importUri") != nullptr ||
                find_attribute(node, "dlna:importIfoFileURI") != nullptr)) {
        return false;
    }
    const bool has_transporter = find_attribute(node, "pemra:transporter") != nullptr;
    if (res || element_is_uri(name)) {
        const std::string text = text_of(node);
        if (text.empty()) {
            // An empty URI asks the server for a URL, and that is granted only to an element
            // marked with pemra:transporter. The mark is why create_object strips internal
            // attributes after this step and not before.
            if (!has_transporter) return false;
            if (res) {
                xmlAttr *pi = find_attribute(node, "protocolInfo");
                if (pi != nullptr) {
                    xmlSetProp(node, BAD_CAST "protocolInfo",
                               BAD_CAST normalize_protocol_info(attribute_value(pi)).c_str());
                }
            }
            std::string number, url;
            if (!next_number(c, &number) || !make_resource_url(object_id, number, &url)) {
                return false;
            }
            set_text(node, url);
        } else {
            buffer localized;
            // Replaces the receiving host by its placeholder, and writes only when something
            // changed. A URL that cannot be localized stays as sent.
            if (cds_localize_url(text.c_str(), local, &localized.b) && text != localized.str()) {
                set_text(node, localized.str());
            }
        }
    }
    if (!res) return true;
    // Looked up after the step above, so the value collected for the source protocol info is the
    // normalized one.
    xmlAttr *pi = find_attribute(node, "protocolInfo");
    if (pi != nullptr && !pu_str_array_cato(created, attribute_value(pi).c_str())) return false;
    xmlAttr *ifo = find_attribute(node, "dlna:ifoFileURI");
    if (ifo != nullptr) {
        const std::string value = attribute_value(ifo);
        std::string replaced;
        // An empty IFO address draws a number of its own, so its URL differs from the one of the
        // resource. It needs the transporter mark as well, and here a failed localization does
        // refuse the element, unlike for the text above.
        if (value.empty()) {
            std::string number;
            if (!has_transporter || !next_number(c, &number) ||
                !make_resource_url(object_id, number, &replaced)) {
                return false;
            }
        } else {
            buffer localized;
            if (!cds_localize_url(value.c_str(), local, &localized.b)) return false;
            replaced = localized.str();
        }
        if (!pu_xml_dom_attr_set_value(ifo, replaced.c_str())) return false;
    }
    return true;
}

// What the client sent as createClass is thrown away and replaced by the defaults for the class,
// so a client cannot choose what may be created in its container.
bool set_create_classes(xmlNode *object, const std::string &cls) {
    for (xmlNode *child = object->children; child != nullptr;) {
        xmlNode *next = child->next;
        if (child->type == XML_ELEMENT_NODE && element_name(child) == "upnp:createClass") {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        }
        child = next;
    }
    size_t count = 0;
    const char *const *classes = pmsd_didl_default_create_classes(cls.c_str(), &count);
    const std::vector<const char *> entries(classes, classes + count);
    // The new elements need the "upnp" prefix to be declared in scope of the object; without it
    // the creation fails.
    xmlNs *upnp = xmlSearchNs(object->doc, object, BAD_CAST "upnp");
    if (upnp == nullptr) return false;
    for (const char *entry : entries) {
        xmlNode *node = xmlNewTextChild(object, upnp, BAD_CAST "createClass", BAD_CAST entry);
        if (node == nullptr ||
            xmlSetProp(node, BAD_CAST "includeDerived", BAD_CAST "1") == nullptr) {
            return false;
        }
    }
    return true;
}

// Empties the output first, so a buffer that was used before holds only the new text.
bool dump(xmlDoc *doc, pu_uchar_array *out) {
    pu_array_truncate(out);
    return pu_xml_dom_doc_dump(doc, out, true) != nullptr;
}

// The restricted attribute as a boolean; false when it is missing or unreadable.
bool restricted_of(const pav_didl_object *object, pu_bool *restricted) {
    const char *value = pav_didl_object_attribute_array_get_value(
        object->attributes, pav_didl_get_attribute_name("restricted"));
    return pupnp_boolean_scan(value, restricted);
}

const char *object_attribute(const pav_didl_object *object, const char *name) {
    return pav_didl_object_attribute_array_get_value(object->attributes,
                                                     pav_didl_get_attribute_name(name));
}

// Tells the categorizer group of a write inside its transaction.
bool notify_categorizers(const char *text, size_t length, int kind, pcdsrdb_connection *c) {
    // The text is parsed again because the listener takes an object, and what was written exists
    // only as XML. Kind 0 stands for a creation, as create_object passes it, and kind 1 for an
    // update.
    objects parsed;
    if (!parse_one(text, length, &parsed)) return false;
    pcrawler_fs_cds_context context;
    pcrawler_fs_cds_context_init(&context, "NET", kind, parsed.first(), g_cds.db, c, nullptr);
    pmsd_cds_categorizer_group_event_listener listener =
        pmsd_cds_categorizer_group_get_event_listener();
    // A missing listener counts as failure. It runs on the caller's connection, so whatever it
    // writes through it is committed or rolled back with the object.
    return listener != nullptr && listener(&context, nullptr, g_cds.categorizer_group);
}

// Called after the commit, so a full queue or other failure is only logged and cannot undo the
// write.
void notify_crawler(const pav_didl_object *object, int kind) {
    if (g_cds.crawler == nullptr) return;
    const char *path = object_attribute(object, "pemra:file");
    if (path == nullptr) {
        // The file may be named on the object itself or else on its first res element; later ones
        // are not consulted. An object without a file gives the crawler nothing to do.
        const pav_didl_object_property *res = pav_didl_object_property_array_find(
            object->properties, pav_didl_get_element_name("res"), 0);
        if (res != nullptr) {
            path = pav_didl_object_attribute_array_get_value(
                res->attributes, pav_didl_get_attribute_name("pemra:file"));
        }
    }
    if (path == nullptr) return;
    if (!pcrawler_fs_add_event(static_cast<pcrawler_fs *>(g_cds.crawler), path, object, kind)) {
        pu_log_wv(kTag, "cannot queue crawler event %d for %s", kind, path);
    }
}

// Ids with this prefix get their own treatment in destroy_object, which never deletes them
// directly.
bool is_cat_id(const char *id) {
    return id != nullptr && strncmp(id, "CAT-", 4) == 0;
}

bool interfaces_of(pupnp_dvc_service_instance *instance, pu_array *interfaces) {
    return cds_get_interfaces(instance, interfaces);
}

// Zeroed at the start because destroy_object skips filling it when there is no request, yet the
// destructor still frees it.
struct interface_list {
    ~interface_list() { pu_array_free(&a); }
    pu_array a{};
};

bool create_object(pupnp_dvc_service_instance *instance, const cds_request *request,
                   const char *container_id, const char *elements, pu_uchar_array *object_id,
                   pu_uchar_array *result, const char **error_code) {
    // Components are asked before any transaction is opened. Only an answer of success without
    // handled falls through to the database; a failure ends the action even if the component did
    // not claim the object.
    if (g_cds.uploads_possible) {
        pu_bool handled = false;
        pu_array scratch;
        pu_array_init(&scratch, 1);
        const bool ok = cds_component_manager_create_object(
            &g_cds.components, instance, request != nullptr ? request->context : nullptr,
            container_id, elements, object_id, result, &handled, error_code, &scratch);
        pu_array_free(&scratch);
        if (handled || !ok) {
            // A component may fail without naming a code, and 501 fills the gap so that the client
            // still gets one.
            if (!ok && *error_code == nullptr) *error_code = kFailed;
            return ok;
        }
    }
    transaction t;
    if (!t.begin()) return fail(error_code, kFailed);
    buffer container_text;
    objects container;
    // Names its own error code, so the caller's pointer is passed on and must not be overwritten
    // here.
    if (!pmsd_cds_rdb_get_container(g_cds.db, t.c, container_id, &container_text.b, &container.a,
                                    error_code)) {
        return false;
    }
    interface_list interfaces;
    if (!interfaces_of(instance, &interfaces.a)) return fail(error_code, kFailed);
    pu_bool container_restricted = false;
    const bool readable = restricted_of(container.first(), &container_restricted);
    // Without admin rights no object is created past this point; the container only decides the
    // code, 713 when it is restricted and 720 when it is not.
    if (!cds_is_admin_request(request, &interfaces.a)) {
        if (!readable) return fail(error_code, kFailed);
        return fail(error_code, container_restricted ? "713" : "720");
    }
    objects sent;
    // The text is parsed twice: here as a DIDL object for the validity rules, and below as an XML
    // tree that can be edited. The null test has to precede strlen.
    if (elements == nullptr || !parse_one(elements, strlen(elements), &sent) ||
        !pmsd_didl_is_valid_new_object(sent.first())) {
        return fail(error_code, kBadMetadata);
    }
    document d;
    d.doc = pu_xml_dom_doc_parse(elements, strlen(elements), nullptr);
    std::string id;
    // The number is drawn only after the metadata passed its checks. It serves as the object's id
    // and as part of its resource URLs.
    if (d.doc == nullptr || !next_number(t.c, &id)) return fail(error_code, kBadMetadata);
    xmlNode *root = xmlDocGetRootElement(d.doc);
    xmlNode *object = root == nullptr ? nullptr : first_element(root->children);
    const std::string kind = object == nullptr ? "" : element_name(object);
    if ((kind != "item" && kind != "container") || !in_didl_namespace(root) ||
        !in_didl_namespace(object)) {
        return fail(error_code, kBadMetadata);
    }
    // Overwrites any id the client sent.
    xmlSetProp(object, BAD_CAST "id", BAD_CAST id.c_str());
    xmlAttr *parent = find_attribute(object, "parentID");
    xmlAttr *restricted = find_attribute(object, "restricted");
    // Preset to true so that nothing but a readable false gets through. The new object has to name
    // the requested container as its parent and ask to be unrestricted, so restricted="1" gives
    // 712.
    pu_bool new_restricted = true;
    if (parent == nullptr || attribute_value(parent) != container_id || restricted == nullptr ||
        !cds_parse_boolean(attribute_value(restricted).c_str(), &new_restricted) ||
        new_restricted || !readable) {
        return fail(error_code, kBadMetadata);
    }
    // Only after the client's own value was checked does the object take over the restriction of
    // its container.
    if (container_restricted) xmlSetProp(object, BAD_CAST "restricted", BAD_CAST "1");
    pu_str_array created;
    pu_str_array_init(&created);
    std::string cls;
    bool ok = true;
    for (xmlNode *child = object->children; ok && child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        const std::string name = element_name(child);
        // One unknown element refuses the whole object; nothing is dropped silently here. The
        // class has to be one that this container allows.
        if (pav_didl_get_element_name(name.c_str()) == nullptr) {
            ok = false;
        } else if (name == "upnp:class") {
            cls = text_of(child);
            ok = pmsd_didl_is_creatable_class(container.first(), cls.c_str());
        } else {
            ok = create_uri_values(child, id, t.c, request != nullptr ? &request->local : nullptr,
                                   &created);
        }
    }
    // Has to follow the loop, which reads pemra:transporter, and precede the dump, so that what
    // the client marked is not stored.
    strip_internal(object);
    if (ok && kind == "container") ok = set_create_classes(object, cls);
    // The result is what gets stored as well as what the client receives, so both agree on ids and
    // URLs.
    if (ok) ok = pu_uchar_array_copys0(object_id, id.c_str()) && dump(d.doc, result);
    if (!ok) {
        pu_str_array_free(&created);
        return fail(error_code, kBadMetadata);
    }
    // The size passed here is the length of the XML alone, which is why the terminator is added
    // only afterwards.
    if (!pcdsrdb_create_object(g_cds.db, t.c, static_cast<const char *>(result->data),
                               result->used)) {
        pu_str_array_free(&created);
        return fail(error_code, cds_connection_error_to_upnp(g_cds.db, t.c));
    }
    // Appends a terminator and takes it off the count again, so result can be read as a C string
    // while its size still excludes the zero byte.
    if (!pu_uchar_array_cat0(result) || !pu_array_truncate_length(result, result->used - 1)) {
        pu_str_array_free(&created);
        return fail(error_code, kFailed);
    }
    // The outcome is not looked at: a categorizer that reports failure does not stop the creation.
    if (g_cds.auto_categorization && g_cds.categorizer_group != nullptr) {
        notify_categorizers(static_cast<const char *>(result->data), result->used, 0, t.c);
    }
    set_created_protocol_info(&created);
    pu_str_array_free(&created);
    if (!t.commit()) return fail(error_code, kFailed);
    return true;
}

// CSV fragments of a tag value as one DIDL-Lite document of items, one per fragment.
bool tag_value_objects(const char *value, std::vector<std::string> *fragments, document *d) {
    // Null is an error, while an empty text is valid and skips the splitting. Wrapping every
    // fragment in one document with the usual prefixes declared lets fragments be parsed that
    // carry no declarations of their own.
    pu_str_array list;
    pu_str_array_init(&list);
    bool ok = value != nullptr && (value[0] == '\0' || pu_csv_split(value, &list));
    std::string text = std::string(
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
        "xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\" "
        "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">");
    const uint32_t n = ok ? pu_array_count(&list.list) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const std::string f = pu_str_array_get_pos(&list, i);
        if (!f.empty()) {
            size_t at = 0;
            // Requires an opening and a closing tag by looking for these five characters in order,
            // each after the last. Plain text fails at the first, and a self-closing element fails
            // at the second opening bracket.
            for (char want : {'<', '>', '<', '/', '>'}) {
                at = f.find(want, at);
                if (at == std::string::npos) {
                    ok = false;
                    break;
                }
                ++at;
            }
        }
        fragments->push_back(f);
        text += "<item>" + f + "</item>";
    }
    // An empty value counts as one empty fragment, so it can pair with a single fragment on the
    // other side and mean "nothing there".
    if (ok && n == 0) {
        fragments->push_back("");
        text += "<item></item>";
    }
    pu_str_array_free(&list);
    text += "</DIDL-Lite>";
    if (!ok) return false;
    d->doc = pu_xml_dom_doc_parse(text.data(), text.size(), nullptr);
    return d->doc != nullptr;
}

// The element children of the n-th item of a tag-value document.
std::vector<xmlNode *> fragment_elements(document *d, size_t n) {
    // The returned nodes still belong to the document and are valid only while it lives. An empty
    // fragment gives an empty list; text beside the elements is ignored.
    std::vector<xmlNode *> out;
    xmlNode *root = xmlDocGetRootElement(d->doc);
    size_t i = 0;
    for (xmlNode *item = root->children; item != nullptr; item = item->next) {
        if (item->type != XML_ELEMENT_NODE) continue;
        if (i++ != n) continue;
        for (xmlNode *e = item->children; e != nullptr; e = e->next) {
            if (e->type == XML_ELEMENT_NODE) out.push_back(e);
        }
    }
    return out;
}

// The element as a DIDL property for the property checks (values kept alive by the holders).
struct property_view {
    // The property points into this object's own strings, so it has to be used in place and must
    // not outlive or be copied from the view.
    explicit property_view(xmlNode *node) {
        name_text = element_name(node);
        value_text = text_of(node);
        for (xmlAttr *a = node->properties; a != nullptr; a = a->next) {
            names.push_back(attribute_name(a));
            values.push_back(attribute_value(a));
        }
        // A second loop on purpose: taking the pointers while the vectors still grow would leave
        // them dangling, because growth moves the strings.
        for (size_t i = 0; i < names.size(); ++i) {
            const char *interned = pav_didl_get_attribute_name(names[i].c_str());
            attrs.push_back({interned != nullptr ? interned : names[i].c_str(), values[i].c_str()});
        }
        array.count = static_cast<uint32_t>(attrs.size());
        array.attributes = attrs.data();
        const char *interned = pav_didl_get_element_name(name_text.c_str());
        property.name = interned != nullptr ? interned : name_text.c_str();
        property.value = value_text.c_str();
        property.attributes = attrs.empty() ? nullptr : &array;
    }
    std::string name_text, value_text;
    std::vector<std::string> names, values;
    std::vector<pav_didl_object_attribute> attrs;
    pav_didl_object_attribute_array array{};
    pav_didl_object_property property{};
};

// A copy of the element with its URI values localized, for comparison with stored elements.
xmlNode *localized_copy(xmlNode *node, const pu_ip *local) {
    // Stored elements hold placeholders where a client sees the real host and port, so the
    // client's text has to be converted before it can match. The caller frees the copy; the
    // original stays unchanged.
    xmlNode *copy = xmlCopyNode(node, 1);
    if (copy == nullptr) return nullptr;
    const std::string name = element_name(copy);
    if (name == "res" || element_is_uri(name)) {
        buffer l;
        if (cds_localize_url(text_of(copy).c_str(), local, &l.b)) set_text(copy, l.str());
    }
    for (xmlAttr *a = copy->properties; a != nullptr; a = a->next) {
        buffer l;
        if (attribute_is_uri(attribute_name(a)) &&
            cds_localize_url(attribute_value(a).c_str(), local, &l.b)) {
            pu_xml_dom_attr_set_value(a, l.str());
        }
    }
    return copy;
}

// Returns the first equal child, still part of the object's tree, or null when none matches or the
// copy fails. Names are compared first, then the whole elements.
xmlNode *find_matching(xmlNode *object, xmlNode *current, const pu_ip *local) {
    xmlNode *wanted = localized_copy(current, local);
    if (wanted == nullptr) return nullptr;
    xmlNode *found = nullptr;
    for (xmlNode *child = object->children; child != nullptr && found == nullptr;
         child = child->next) {
        if (child->type == XML_ELEMENT_NODE && element_name(child) == element_name(wanted) &&
            pu_xml_dom_element_equal(child, wanted)) {
            found = child;
        }
    }
    xmlFreeNode(wanted);
    return found;
}

// Adds the new element under the object; false (nothing added) when it cannot be.
bool add_update_element(xmlNode *object, xmlNode *element, const std::string &object_id,
                        pcdsrdb_connection *c, const pu_ip *local, pu_str_array *created) {
    // Collects the text and attributes first and creates the node last, so most refusals happen
    // before the tree is touched. The input element stays in its own document and is not moved.
    const std::string name = element_name(element);
    const char *interned = pav_didl_get_element_name(name.c_str());
    if (interned == nullptr) return false;
    const bool res = name == "res";
    const bool uri = res || element_is_uri(name);
    std::string text = text_of(element);
    bool empty_uri = uri && text.empty();
    std::vector<std::pair<std::string, std::string>> attrs;
    for (xmlAttr *a = element->properties; a != nullptr; a = a->next) {
        std::string aname = attribute_name(a);
        std::string value = attribute_value(a);
        if (!value.empty() && attribute_is_uri(aname)) {
            buffer l;
            if (cds_localize_url(value.c_str(), local, &l.b)) value = l.str();
        }
        if (aname == "protocolInfo" && !value.empty()) {
            // Replaces each host given after "DTCP1HOST=", up to the next ";" or ":" or the end,
            // by the placeholder. "DTCP1HOST=abc;X" becomes "DTCP1HOST=[[IP]];X". The search
            // resumes 16 characters on, the length of the replacement, so it does not find the
            // same spot again.
            std::string p = value;
            size_t at = 0;
            while ((at = p.find("DTCP1HOST=", at)) != std::string::npos) {
                const size_t end = p.find_first_of(";:", at);
                p.replace(at, end == std::string::npos ? std::string::npos : end - at,
                          "DTCP1HOST=[[IP]]");
                at += 16;
            }
            value = p;
            if (!pu_str_array_cato(created, value.c_str())) return false;
        }
        // An empty URI attribute counts like an empty text: both ask the server for a URL.
        if (value.empty() && attribute_is_uri(aname)) empty_uri = true;
        attrs.emplace_back(aname, value);
    }
    const bool has_transporter =
        element->properties != nullptr && find_attribute(element, "pemra:transporter") != nullptr;
    // As on creation, only an element with a transporter mark may leave a URL for the server to
    // assign.
    if (uri && empty_uri && !has_transporter) return false;
    if (res) {
        // Each empty URI attribute of a res element draws its own number and so gets its own URL.
        for (auto &a : attrs) {
            if (a.second.empty() && attribute_is_uri(a.first)) {
                std::string number;
                if (!next_number(c, &number) || !make_resource_url(object_id, number, &a.second)) {
                    return false;
                }
            }
        }
    }
    // The protocol info is normalized only when the server will serve the resource itself, that
    // is, when it assigns the URL here.
    if (uri && text.empty()) {
        if (res) {
            for (auto &a : attrs) {
                if (a.first == "protocolInfo") a.second = normalize_protocol_info(a.second);
            }
        }
        std::string number;
        if (!next_number(c, &number) || !make_resource_url(object_id, number, &text)) return false;
    } else if (uri) {
        buffer l;
        if (cds_localize_url(text.c_str(), local, &l.b)) text = l.str();
    }
    const size_t colon = name.find(':');
    xmlNs *ns = nullptr;
    std::string local_name = name;
    if (colon != std::string::npos) {
        // Resolved against the stored object, so a prefix that only the tag value's wrapper
        // declares is refused.
        ns = xmlSearchNs(object->doc, object, BAD_CAST name.substr(0, colon).c_str());
        if (ns == nullptr) return false;
        local_name = name.substr(colon + 1);
    } else {
        // A name without prefix takes the object's own namespace, so a new res element is read as
        // DIDL-Lite like the rest.
        ns = object->ns;
    }
    // xmlNewChild interprets entities in its content just as xmlNodeSetContent does, so the text
    // is escaped first.
    xmlChar *escaped = xmlEncodeSpecialChars(object->doc, BAD_CAST text.c_str());
    xmlNode *node = xmlNewChild(object, ns, BAD_CAST local_name.c_str(), escaped);
    xmlFree(escaped);
    if (node == nullptr) return false;
    for (const auto &a : attrs) {
        const size_t at = a.first.find(':');
        bool ok = true;
        if (at == std::string::npos) {
            ok = xmlSetProp(node, BAD_CAST a.first.c_str(), BAD_CAST a.second.c_str()) != nullptr;
        } else {
            xmlNs *ans = xmlSearchNs(object->doc, object, BAD_CAST a.first.substr(0, at).c_str());
            ok = ans != nullptr && xmlSetNsProp(node, ans, BAD_CAST a.first.substr(at + 1).c_str(),
                                                BAD_CAST a.second.c_str()) != nullptr;
        }
        // Removes the half-built node again, which keeps the promise that a false result leaves
        // nothing added.
        if (!ok) {
            xmlUnlinkNode(node);
            xmlFreeNode(node);
            return false;
        }
    }
    return true;
}

// Looks at direct children only. apply_pair uses it to stop a second value for a property that can
// have just one.
bool has_element(xmlNode *object, const std::string &name) {
    for (xmlNode *child = object->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && element_name(child) == name) return true;
    }
    return false;
}

// A pemra: attribute or an internal element in a client's new tag value.
bool carries_internal(xmlNode *element) {
    // Looks at the element and its own attributes, not at anything nested inside it.
    if (is_internal_element(element_name(element))) return true;
    for (xmlAttr *a = element->properties; a != nullptr; a = a->next) {
        if (a->ns != nullptr && a->ns->prefix != nullptr &&
            strcmp(reinterpret_cast<const char *>(a->ns->prefix), "pemra") == 0) {
            return true;
        }
    }
    return false;
}

// One pair of fragments; nullptr when it applied.
const char *apply_pair(xmlNode *object, const std::string &cls, xmlNode *current, xmlNode *next,
                       const std::string &object_id, pcdsrdb_connection *c, const pu_ip *local,
                       pu_str_array *created, bool from_client) {
    // An empty current side means add, an empty new side means delete, and two elements mean
    // replace. Two empty sides change nothing and succeed.
    if (current == nullptr && next == nullptr) return nullptr;
    if (next != nullptr) {
        property_view view(next);
        if (!pmsd_didl_is_valid_property(&view.property)) return kBadMetadata;
        // Calls from inside the server have no request and may write internal values, such as the
        // file behind a resource.
        if (from_client && carries_internal(next)) return kBadMetadata;
    }
    if (next == nullptr) {
        const std::string name = element_name(current);
        // The class cannot be changed in any of the three cases. On deletion, required properties
        // are refused next, and only then is the element searched for, so a required one gives 704
        // even if the client's value is outdated.
        if (pmsd_didl_is_class_property(name.c_str())) return "705";
        if (pmsd_didl_is_required_property(name.c_str(), cls.c_str())) return "704";
        xmlNode *match = find_matching(object, current, local);
        // 702 tells the client that the value it believes to be current is not stored.
        if (match == nullptr) return "702";
        xmlUnlinkNode(match);
        xmlFreeNode(match);
        return nullptr;
    }
    const std::string name = element_name(next);
    if (pmsd_didl_is_class_property(name.c_str())) return "705";
    if (current == nullptr) {
        if (has_element(object, name) && !pmsd_didl_is_multi_valued_property(name.c_str())) {
            return kBadMetadata;
        }
        return add_update_element(object, next, object_id, c, local, created) ? nullptr : "703";
    }
    // A replacement has to keep the property: a title cannot turn into a genre.
    if (element_name(current) != name) return "703";
    xmlNode *match = find_matching(object, current, local);
    if (match == nullptr) return "702";
    // The old element is gone before the new one is tried. If that fails, the tree is left
    // incomplete, which is harmless only because update_object then returns without storing it.
    // The replacement is appended at the end and does not keep the old position.
    xmlUnlinkNode(match);
    xmlFreeNode(match);
    return add_update_element(object, next, object_id, c, local, created) ? nullptr : "703";
}

bool update_object(pupnp_dvc_service_instance *instance, const cds_request *request,
                   const char *object_id, const char *current_tag_value, const char *new_tag_value,
                   const char **error_code) {
    // Same protocol as in create_object: handled or failed ends the action, anything else goes on
    // to the database.
    if (g_cds.uploads_possible) {
        pu_bool handled = false;
        pu_array scratch;
        pu_array_init(&scratch, 1);
        const bool ok = cds_component_manager_update_object(
            &g_cds.components, instance, request != nullptr ? request->context : nullptr, object_id,
            current_tag_value, new_tag_value, &handled, error_code, &scratch);
        pu_array_free(&scratch);
        if (handled || !ok) {
            if (!ok && *error_code == nullptr) *error_code = kFailed;
            return ok;
        }
    }
    transaction t;
    if (!t.begin()) return fail(error_code, kFailed);
    buffer text;
    objects read;
    if (!pmsd_cds_rdb_get_object(g_cds.db, t.c, object_id, &text.b, &read.a, error_code)) {
        return false;
    }
    // An item that refers to another is not edited itself; the change goes to the item it refers
    // to. From there on the rights, the class and the URLs are those of the target.
    std::string target = object_id;
    const char *ref = object_attribute(read.first(), "refID");
    if (ref != nullptr && strcmp(read.first()->name, "item") == 0) {
        target = ref;
        if (!pmsd_cds_rdb_get_object(g_cds.db, t.c, ref, &text.b, &read.a, error_code)) {
            return false;
        }
    }
    interface_list interfaces;
    if (!interfaces_of(instance, &interfaces.a)) return fail(error_code, kFailed);
    const bool admin = cds_is_admin_request(request, &interfaces.a);
    // Without admin rights three conditions apply in turn: the object is unrestricted, its parent
    // is unrestricted, and the object's dlnaManaged flags, if present, allow it. An attribute that
    // cannot be read gives 501 and is not taken as permission.
    if (!admin) {
        pu_bool restricted = false;
        if (!restricted_of(read.first(), &restricted)) return fail(error_code, kFailed);
        if (restricted) return fail(error_code, "711");
        const char *parent_id = object_attribute(read.first(), "parentID");
        if (parent_id == nullptr) return fail(error_code, kFailed);
        buffer parent_text;
        objects parent;
        if (!pmsd_cds_rdb_get_container(g_cds.db, t.c, parent_id, &parent_text.b, &parent.a,
                                        error_code)) {
            return false;
        }
        pu_bool parent_restricted = false;
        if (!restricted_of(parent.first(), &parent_restricted)) return fail(error_code, kFailed);
        if (parent_restricted) return fail(error_code, "713");
        const char *managed = object_attribute(read.first(), "dlna:dlnaManaged");
        if (managed != nullptr) {
            size_t digits = 0;
            while (isxdigit(static_cast<unsigned char>(managed[digits]))) ++digits;
            // The loop counts every leading hex digit, so both seven and nine digits are refused.
            if (digits != 8) return fail(error_code, kFailed);
            // Only the bit 0x10 is tested: "00000010" passes, while "0000000F" has it clear and
            // gives 720. An object without the attribute skips this test.
            if ((strtoul(std::string(managed, 8).c_str(), nullptr, 16) & 0x10) == 0) {
                return fail(error_code, "720");
            }
        }
    }
    document d;
    d.doc = pu_xml_dom_doc_parse(
        text.b.data, strnlen(static_cast<const char *>(text.b.data), text.b.used), nullptr);
    std::vector<std::string> current_fragments, new_fragments;
    document current_doc, new_doc;
    if (d.doc == nullptr ||
        !tag_value_objects(current_tag_value, &current_fragments, &current_doc) ||
        !tag_value_objects(new_tag_value, &new_fragments, &new_doc)) {
        return fail(error_code, kFailed);
    }
    xmlNode *root = xmlDocGetRootElement(d.doc);
    xmlNode *object = root == nullptr ? nullptr : first_element(root->children);
    if (object == nullptr) return fail(error_code, "701");
    std::string cls;
    // The class is needed to tell which properties are required; an object without one is refused
    // just below.
    for (xmlNode *child = object->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && element_name(child) == "upnp:class") {
            cls = text_of(child);
            break;
        }
    }
    if (cls.empty()) return fail(error_code, kFailed);
    // An empty current value ends here, but an empty new value is accepted: it is one empty
    // fragment and deletes the element that a single current fragment names.
    if (current_tag_value == nullptr || current_tag_value[0] == '\0')
        return fail(error_code, "402");
    // Fragments are matched by position, so two current fragments against one new fragment give
    // 706.
    if (current_fragments.size() != new_fragments.size()) return fail(error_code, "706");
    pu_str_array created;
    pu_str_array_init(&created);
    const pu_ip *local = request != nullptr ? &request->local : nullptr;
    const char *code = nullptr;
    // Pairs are applied to the tree in order, so a later pair sees the effect of an earlier one.
    // The first error stops the loop, and since the database is written only after it, the update
    // takes effect as a whole or not at all.
    for (size_t i = 0; code == nullptr && i < current_fragments.size(); ++i) {
        std::vector<xmlNode *> cur = fragment_elements(&current_doc, i);
        std::vector<xmlNode *> nxt = fragment_elements(&new_doc, i);
        // Each fragment may hold one element at most; two elements in one fragment could not be
        // paired.
        if (cur.size() > 1 || nxt.size() > 1) {
            code = "402";
            break;
        }
        code =
            apply_pair(object, cls, cur.empty() ? nullptr : cur[0], nxt.empty() ? nullptr : nxt[0],
                       target, t.c, local, &created, request != nullptr);
    }
    buffer updated;
    if (code == nullptr && !dump(d.doc, &updated.b)) code = kFailed;
    if (code == nullptr &&
        !pcdsrdb_update_object(g_cds.db, t.c, static_cast<const char *>(updated.b.data),
                               updated.b.used)) {
        // The database's own error is translated while the connection is still open, since it is
        // read from that connection.
        code = cds_connection_error_to_upnp(g_cds.db, t.c);
    }
    if (code != nullptr) {
        pu_str_array_free(&created);
        return fail(error_code, code);
    }
    if (g_cds.auto_categorization && g_cds.categorizer_group != nullptr) {
        notify_categorizers(static_cast<const char *>(updated.b.data), updated.b.used, 1, t.c);
    }
    set_created_protocol_info(&created);
    pu_str_array_free(&created);
    if (!t.commit()) return fail(error_code, kFailed);
    // Parses the updated text because read still holds the object as it was before the change. A
    // parse failure only skips the crawler, as the commit is already done.
    if (g_cds.auto_categorization && g_cds.crawler != nullptr) {
        objects parsed;
        if (parse_one(static_cast<const char *>(updated.b.data), updated.b.used, &parsed)) {
            notify_crawler(parsed.first(), PCRAWLER_FS_EVENT_CHANGED_BY_CRAWLER);
        }
    }
    return true;
}

bool destroy_object(pupnp_dvc_service_instance *instance, const cds_request *request,
                    const char *object_id, const char **error_code) {
    if (g_cds.uploads_possible) {
        // Components are offered the item behind a category entry, not the entry itself, because
        // that is the object a component could know.
        std::string offered = object_id != nullptr ? object_id : "";
        if (is_cat_id(object_id)) {
            // A short read transaction confined to this block, so its connection is released
            // before the component runs and before the write transaction begins.
            transaction r;
            if (!r.begin(PCDSRDB_READ)) return fail(error_code, kFailed);
            buffer text;
            objects read;
            if (!pmsd_cds_rdb_get_object(g_cds.db, r.c, object_id, &text.b, &read.a, error_code)) {
                return false;
            }
            const char *ref = object_attribute(read.first(), "refID");
            if (ref != nullptr && strcmp(read.first()->name, "item") == 0) offered = ref;
        }
        pu_bool handled = false;
        pu_array scratch;
        pu_array_init(&scratch, 1);
        const bool ok = cds_component_manager_destroy_object(
            &g_cds.components, instance, request != nullptr ? request->context : nullptr,
            offered.c_str(), &handled, error_code, &scratch);
        pu_array_free(&scratch);
        if (handled || !ok) {
            if (!ok && *error_code == nullptr) *error_code = kFailed;
            return ok;
        }
    }
    transaction t;
    if (!t.begin()) return fail(error_code, kFailed);
    buffer text;
    objects read;
    if (!pmsd_cds_rdb_get_object(g_cds.db, t.c, object_id, &text.b, &read.a, error_code)) {
        return false;
    }
    pu_bool restricted = false;
    const bool readable = restricted_of(read.first(), &restricted);
    // Category entries that no component handled cannot be deleted. The test precedes the one for
    // admin rights, so it also binds calls from inside the server; restricted only chooses between
    // 711 and 713.
    if (is_cat_id(object_id)) {
        if (!readable) return fail(error_code, kFailed);
        return fail(error_code, restricted ? "711" : "713");
    }
    interface_list interfaces;
    if (request != nullptr && !interfaces_of(instance, &interfaces.a)) {
        return fail(error_code, kFailed);
    }
    // A null request means the server itself and carries full rights; the test comes first so that
    // the interface list, unfilled in that case, is not consulted.
    if (request == nullptr || cds_is_admin_request(request, &interfaces.a)) {
        if (!pcdsrdb_destroy_object(g_cds.db, t.c, object_id)) {
            return fail(error_code, cds_connection_error_to_upnp(g_cds.db, t.c));
        }
        if (!t.commit()) return fail(error_code, kFailed);
        // Uses the copy read before the deletion, the only place where the file path can still be
        // found.
        if (g_cds.auto_categorization) notify_crawler(read.first(), PCRAWLER_FS_EVENT_DESTROYED);
        return true;
    }
    // From here on the action fails in every case, and the remaining lines only pick the code: 711
    // for a restricted object, 713 for a restricted parent, 720 otherwise.
    if (!readable) return fail(error_code, kFailed);
    if (restricted) return fail(error_code, "711");
    const char *parent_id = object_attribute(read.first(), "parentID");
    if (parent_id == nullptr) return fail(error_code, kFailed);
    buffer parent_text;
    objects parent;
    if (!pmsd_cds_rdb_get_container(g_cds.db, t.c, parent_id, &parent_text.b, &parent.a,
                                    error_code)) {
        return false;
    }
    pu_bool parent_restricted = false;
    if (!restricted_of(parent.first(), &parent_restricted)) return fail(error_code, kFailed);
    return fail(error_code, parent_restricted ? "713" : "720");
}

// Lets null texts be logged and turned into std::string, neither of which accepts a null pointer.
const char *safe(const char *text) {
    return text != nullptr ? text : "";
}

}  // namespace

// The comparison is exact, so "TRUE" or " 1" is not accepted. On failure the value is left
// untouched, which is why create_object presets it.
pu_bool cds_parse_boolean(const char *text, pu_bool *value) {
    if (text == nullptr) return false;
    for (const char *t : {"1", "true", "yes"}) {
        if (strcmp(text, t) == 0) {
            *value = true;
            return true;
        }
    }
    for (const char *f : {"0", "false", "no"}) {
        if (strcmp(text, f) == 0) {
            *value = false;
            return true;
        }
    }
    return false;
}

// Turns the address a client used to reach the server into placeholders, so that stored URLs stay
// valid when the address changes. The result reports only whether the output was written: a
// foreign, relative or unparsable URL is copied unchanged, and a null one gives an empty string.
pu_bool cds_localize_url(const char *url, const pu_ip *receiving, pu_uchar_array *out) {
    pu_array_truncate(out);
    int family = 0;
    char host[PU_IP_HOST_SIZE];
    uint16_t port = 0;
    pu_uri uri;
    pu_uri_init(&uri);
    const bool parsed = url != nullptr && receiving != nullptr &&
                        pu_ip_get(receiving, &family, host, &port) && pu_uri_parse(&uri, url);
    // Treats an empty part like a missing one, so later code needs a single null test.
    auto part = [](const char *text) {
        return text != nullptr && text[0] != '\0' ? text : nullptr;
    };
    std::string text;
    // Only an absolute URL names a host that could be the receiving one.
    if (!parsed || part(pu_uri_get_protocol(&uri)) == nullptr ||
        part(pu_uri_get_host(&uri)) == nullptr) {
        text = url != nullptr ? url : "";
    } else {
        const char *protocol = part(pu_uri_get_protocol(&uri));
        const char *h = part(pu_uri_get_host(&uri));
        const char *p = part(pu_uri_get_port(&uri));
        const char *path = part(pu_uri_get_path(&uri));
        const char *query = part(pu_uri_get_query(&uri));
        // A plain text comparison with the receiving address, so a host name that resolves to the
        // same machine does not match.
        const bool replace = h != nullptr && strcmp(h, host) == 0;
        if (protocol != nullptr) text = std::string(protocol) + "://";
        if (replace) {
            text += "[[IP]]";
        } else if (h != nullptr) {
            // A host that contains a colon is an IPv6 address and gets its brackets back, as
            // otherwise its end would run into the port.
            text += strchr(h, ':') != nullptr ? std::string("[") + h + "]" : std::string(h);
        }
        if (p != nullptr) {
            text += ":";
            // The port is replaced only together with the host. For a server reached on port 5000,
            // port 5000 becomes [[PORT]], while 5001 on the same host stays as [[IP]]:5001. A URL
            // without a port gets none.
            text += replace && std::to_string(port) == p ? std::string("[[PORT]]") : std::string(p);
        }
        if (path != nullptr) text += path;
        if (query != nullptr && query[0] != '\0') text += std::string("?") + query;
    }
    pu_uri_free(&uri);
    return pu_uchar_array_copys0(out, text.c_str());
}

// For writers elsewhere in the server: call it with the transaction still open on c. With
// categorization switched off it returns true, so the caller carries on as after a success.
pu_bool cds_entity_notify_updated(const char *didl, size_t length, pcdsrdb_connection *c) {
    if (!g_cds.auto_categorization || g_cds.categorizer_group == nullptr) return true;
    return notify_categorizers(didl, length, 1, c);
}

// The counterpart for after the commit, when the crawler may be told. Text that does not parse to
// one object is passed over in silence.
void cds_entity_notify_committed(const char *didl, size_t length) {
    if (!g_cds.auto_categorization || g_cds.crawler == nullptr) return;
    objects parsed;
    if (parse_one(didl, length, &parsed)) {
        notify_crawler(parsed.first(), PCRAWLER_FS_EVENT_CHANGED_BY_CRAWLER);
    }
}

pu_bool action_create_object(pupnp_dvc_service_instance *instance, const cds_request *request,
                             const char *container_id, const char *elements,
                             pu_uchar_array *object_id, pu_uchar_array *result,
                             const char **error_code, pu_uchar_array *) {
    pu_log_dv(kTag, "+action_create_object: container_id=%s, elements=%s", safe(container_id),
              safe(elements));
    *error_code = nullptr;
    // The id is made non-null here, but elements goes on as it came, because create_object tells a
    // missing value apart and answers 712.
    if (!create_object(instance, request, safe(container_id), elements, object_id, result,
                       error_code)) {
        pu_log_ev(kTag, "CreateObject failed with error %s", safe(*error_code));
        return false;
    }
    pu_log_d(kTag, "-action_create_object");
    return true;
}

pu_bool action_update_object(pupnp_dvc_service_instance *instance, const cds_request *request,
                             const char *object_id, const char *current_tag_value,
                             const char *new_tag_value, const char **error_code, pu_uchar_array *) {
    pu_log_dv(kTag, "+action_update_object: object_id=%s, current_tag_value=%s, new_tag_value=%s",
              safe(object_id), safe(current_tag_value), safe(new_tag_value));
    *error_code = nullptr;
    // Both tag values are passed raw: a null is refused while parsing, whereas an empty new value
    // has a meaning of its own.
    if (!update_object(instance, request, safe(object_id), current_tag_value, new_tag_value,
                       error_code)) {
        pu_log_ev(kTag, "UpdateObject failed with error %s", safe(*error_code));
        return false;
    }
    pu_log_d(kTag, "-action_update_object");
    return true;
}

pu_bool action_destroy_object(pupnp_dvc_service_instance *instance, const cds_request *request,
                              const char *object_id, const char **error_code, pu_uchar_array *) {
    pu_log_dv(kTag, "+action_destroy_object: object_id=%s", safe(object_id));
    *error_code = nullptr;
    if (!destroy_object(instance, request, safe(object_id), error_code)) {
        pu_log_ev(kTag, "DestroyObject failed with error %s", safe(*error_code));
        return false;
    }
    pu_log_d(kTag, "-action_destroy_object");
    return true;
}

// The null request is what gives this internal call its rights in destroy_object, so it must not
// be used on behalf of a network client.
pu_bool pmsd_cds_entity_destroy_object(pupnp_dvc_service_instance *instance, const char *object_id,
                                       const char **error_code) {
    return action_destroy_object(instance, nullptr, object_id, error_code, nullptr);
}

pu_bool action_create_reference(pupnp_dvc_service_instance *instance, const cds_request *request,
                                const char *container_id, const char *object_id,
                                pu_uchar_array *new_id, const char **error_code, pu_uchar_array *) {
    *error_code = nullptr;
    // References are for admins only, and the check precedes the transaction, so a refused request
    // opens no connection.
    interface_list interfaces;
    if (!interfaces_of(instance, &interfaces.a)) return fail(error_code, kFailed);
    if (!cds_is_admin_request(request, &interfaces.a)) return fail(error_code, "401");
    transaction t;
    std::string id;
    // The new id is written out before the reference exists, so new_id may hold a number even when
    // the action fails; it counts only on success.
    if (!t.begin() || !next_number(t.c, &id) || !pu_uchar_array_copys0(new_id, id.c_str())) {
        return fail(error_code, kFailed);
    }
    if (!pcdsrdb_create_reference(g_cds.db, t.c, safe(container_id), safe(object_id), id.c_str(),
                                  true)) {
        return fail(error_code, cds_connection_error_to_upnp(g_cds.db, t.c));
    }
    if (!t.commit()) return fail(error_code, kFailed);
    return true;
}
