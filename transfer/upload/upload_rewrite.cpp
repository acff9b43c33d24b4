// The rewrite of a local item's DIDL-Lite into the Elements of an upload (see upload_rewrite.h).
#include "transfer/upload/upload_rewrite.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/pmedia_param.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_xml_dom.h"

namespace {

constexpr const char *kTag = "transfer_manager";
constexpr const char *kXsrsUri = "urn:schemas-xsrs-org:metadata-1-0/x_srs/";
constexpr const char *kMoveUri = "urn:schemas-toshiba-co-jp:movemetadata-1-0/";
// The prefixes whose registered namespaces the rules below name.
constexpr const char *kKnownPrefixes[] = {"pemra", "xsrs", "av",   "shp",  "dlpa", "jlabs",
                                          "pxn",   "dlna", "upnp", "arib", "dtcp", "move"};
// The colon belongs to the match: "av:" does not catch a longer prefix that merely begins with av.
constexpr const char *kDroppedElements[] = {"pemra:", "xsrs:", "av:", "shp:", "dlpa:", "jlabs:"};
// pemra is missing here because the functions below test for it themselves, without the colon.
constexpr const char *kDroppedAttributes[] = {"pxn:", "dlpa:", "jlabs:"};

const char *c(const xmlChar *s) {
    return reinterpret_cast<const char *>(s);
}

// A string shorter than the prefix compares unequal, so it needs no length check.
bool begins(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// The names a node goes by: with the prefix registered for its namespace, and with the
// document's own prefix (equal when they agree).
struct names {
    // Both are kept because either can give a name away. A document that binds x to the pemra
    // namespace has own "x:file" and canonical "pemra:file"; one that uses the prefix pemra for
    // some other namespace is still caught by own.
    std::string canonical, own;
    bool any_begins(const char *prefix) const {
        return begins(canonical, prefix) || begins(own, prefix);
    }
    bool is(const char *name) const { return canonical == name || own == name; }
};

// Starts from the bare local name, adds the document's prefix, and then replaces that by the
// registered prefix if the URI is known. A node without a namespace, such as the attribute id,
// keeps its bare name in both forms.
names name_of(const xmlNs *ns, const xmlChar *local) {
    names n;
    const std::string l = c(local);
    n.canonical = n.own = l;
    if (!ns) return n;
    if (ns->prefix) n.own = std::string(c(ns->prefix)) + ":" + l;
    n.canonical = n.own;
    if (ns->href) {
        for (const char *p : kKnownPrefixes) {
            // A prefix that nobody has registered gives no URI and is passed over.
            const char *uri = pav_didl_get_namespace_uri(p);
            if (uri && strcmp(uri, c(ns->href)) == 0) {
                n.canonical = std::string(p) + ":" + l;
                break;
            }
        }
    }
    // The DIDL-Lite namespace itself has no prefix in the rules.
    const char *didl = pav_didl_get_namespace_uri("");
    // Comes last so that it overrides the prefix: an item written as "d:item" is still "item" to
    // the rules, while own stays "d:item".
    if (ns->href && didl && strcmp(didl, c(ns->href)) == 0) n.canonical = l;
    return n;
}

// The content includes the text of all descendants, so an element whose children hold text is not
// blank. Only spaces and tabs count as blank; a newline counts as text. The string from libxml2 is
// a copy the caller must free.
bool blank(const xmlNode *node) {
    xmlChar *text = xmlNodeGetContent(node);
    bool empty = true;
    for (const xmlChar *p = text; p && *p && empty; ++p) empty = *p == ' ' || *p == '\t';
    xmlFree(text);
    return empty;
}

std::string text_of(const xmlNode *node) {
    xmlChar *text = xmlNodeGetContent(node);
    std::string out = text ? c(text) : "";
    xmlFree(text);
    return out;
}

// "USB" followed by anything up to the next ')' or space reads as "USB".
std::string without_port(const std::string &s) {
    // In "Drama (USB1)" USB begins at 7 and the search from 10 finds ')' at 11, which gives "Drama
    // (USB)". With no ')' or space behind it, the rest of the string is dropped. Only the first
    // "USB" is treated.
    const size_t usb = s.find("USB");
    if (usb == std::string::npos) return s;
    const size_t end = s.find_first_of(") ", usb + 3);
    return s.substr(0, usb + 3) + (end == std::string::npos ? "" : s.substr(end));
}

// Declares the namespace of prefix on the element unless it is in scope there already, so that
// names of it can be added.
bool declare(xmlNode *element, const char *prefix) {
    // A prefix that is not registered makes this fail, and with it the whole rewrite.
    const char *uri = pav_didl_get_namespace_uri(prefix);
    if (!uri) return false;
    const auto *href = reinterpret_cast<const xmlChar *>(uri);
    // A new declaration hangs on the element, which owns it from then on.
    return xmlSearchNsByHref(element->doc, element, href) ||
           xmlNewNs(element, href, reinterpret_cast<const xmlChar *>(prefix));
}

// Turns "http-get:*:video/mp4:*" into "*:*:video/mp4:DLNA.ORG_CI=0". Protocol and network are
// replaced, the content format is kept, and of the fourth field at most the two profile names
// survive. When text cannot be parsed, out is left untouched and false is returned.
bool rebuild_protocol_info(const char *text, std::string *out) {
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    pav_dlna_params params;
    pav_dlna_params_init(&params);
    bool ok = pav_protocol_info_parse(&info, text);
    if (ok) {
        *out = "*:*:";
        // The getter returns the format without its escapes, so a colon inside it needs its
        // backslash back, or it would end the field early.
        for (const char *p = pav_protocol_info_get_content_format(&info); *p; ++p) {
            if (*p == ':') *out += '\\';
            *out += *p;
        }
        *out += ":";
        const char *fourth = pav_protocol_info_get_additional_info(&info);
        // Points into params, which is why params is freed only after the text has been put
        // together. A fourth field that does not parse is no error and counts as having no
        // profile.
        const char *pn = nullptr;
        if (fourth && pav_dlna_params_parse(&params, fourth))
            pn = pu_param_get_value_by_name(pav_dlna_params_get_param(&params), pav_dlna_org_pn());
        if (pn && *pn) {
            *out += std::string("DLNA.ORG_PN=") + pn + ";DLNA.ORG_CI=0";
            const char *arib =
                pu_param_get_value_by_name(pav_dlna_params_get_param(&params), "ARIB.OR.JP_PN");
            // Compares the five characters of "DTCP_", so the ARIB profile goes along with
            // protected formats alone.
            if (strncmp(pn, "DTCP_", 5) == 0 && arib) *out += std::string(";ARIB.OR.JP_PN=") + arib;
        } else {
            *out += "DLNA.ORG_CI=0";
        }
    }
    // Both structures were initialised before the parse, so they can be freed on either outcome.
    pav_dlna_params_free(&params);
    pav_protocol_info_free(&info);
    return ok;
}

// Whether an attribute is private to this box (or its peers' own extensions) and leaves.
bool private_attribute(const names &n) {
    if (n.any_begins("pemra") || n.is("dlna:dlnaManaged")) return true;
    for (const char *prefix : kDroppedAttributes)
        if (n.any_begins(prefix)) return true;
    return false;
}

// Private attributes leave every element below node too, however deep it lies.
void drop_private_attributes(xmlNode *node) {
    // Walks the siblings from node on and goes down into each. rewrite() passes the children of an
    // element here, because rewrite_attributes has already dealt with the element itself.
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        // Collected first and removed afterwards: removing an attribute inside the loop would take
        // away the next pointer the loop still needs.
        std::vector<xmlAttr *> dropped;
        for (xmlAttr *a = node->properties; a; a = a->next)
            if (private_attribute(name_of(a->ns, a->name))) dropped.push_back(a);
        for (xmlAttr *a : dropped) pu_xml_dom_attr_remove(a);
        drop_private_attributes(node->children);
    }
}

// Applied to the root, the item and each child that stays. The first matching rule decides. On
// false the tree may be half changed, so the caller must throw the document away.
bool rewrite_attributes(xmlNode *element, bool is_item, bool is_res,
                        const upload_rewrite_params *p) {
    std::vector<xmlAttr *> dropped;
    for (xmlAttr *a = element->properties; a; a = a->next) {
        const names n = name_of(a->ns, a->name);
        if (n.any_begins("pemra") || n.is("dlna:dlnaManaged")) {
            dropped.push_back(a);
        } else if (n.is("id") || n.is("parentID")) {
            // Only the item's ids are emptied; on other elements id and parentID stay as they are.
            if (is_item && !pu_xml_dom_attr_set_value(a, "")) return false;
        } else if (n.is("restricted")) {
            if (!pu_xml_dom_attr_set_value(a, "0")) return false;
        } else if (n.is("protocolInfo")) {
            // libxml2 takes an attribute here through a node pointer and returns a copy of its
            // value.
            xmlChar *value = xmlNodeGetContent(reinterpret_cast<xmlNode *>(a));
            std::string rebuilt;
            const bool ok = value && rebuild_protocol_info(c(value), &rebuilt);
            xmlFree(value);
            // One unreadable protocolInfo ends the whole rewrite, since a receiver could not tell
            // what it is being sent.
            if (!ok) {
                pu_log_wv(kTag, "unreadable protocolInfo in the item to upload");
                return false;
            }
            if (!pu_xml_dom_attr_set_value(a, rebuilt.c_str())) return false;
        } else {
            for (const char *prefix : kDroppedAttributes)
                if (n.any_begins(prefix)) {
                    dropped.push_back(a);
                    break;
                }
        }
    }
    for (xmlAttr *a : dropped) pu_xml_dom_attr_remove(a);
    if (!is_res) return true;
    // The text was the local URL. rewrite() has tested it with blank() before this call, since
    // after it every res would look empty.
    if (!pu_xml_dom_element_set_text(element, "")) return false;
    // Without protection nothing is added. Otherwise the dtcp namespace has to be in scope before
    // an attribute of that name is set.
    return !p->protected_res ||
           (declare(element, "dtcp") &&
            pav_xml_set_attribute(element, "dtcp:uploadInfo",
                                  p->move ? UPLOAD_REWRITE_INFO_MOVE : UPLOAD_REWRITE_INFO_COPY));
}

// Gathers the declarations as pointers, because nodes in libxml2 refer to the declaration object
// itself. Nodes without a namespace add null entries, which match no declaration.
void collect_used(const xmlNode *node, std::vector<const xmlNs *> *used) {
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        used->push_back(node->ns);
        for (const xmlAttr *a = node->properties; a; a = a->next) used->push_back(a->ns);
        collect_used(node->children, used);
    }
}

// Drops the namespace declarations of the root and the item that nothing uses any more, so
// that the names of what was removed do not travel on as declarations.
void drop_unused_namespaces(xmlNode *root, xmlNode *item) {
    // Reads the tree as it is now, so nodes must have been added or removed before the call. A
    // declaration freed while a node still points to it would leave that pointer dangling.
    std::vector<const xmlNs *> used;
    collect_used(root, &used);
    for (xmlNode *element : {root, item}) {
        // Points at whichever link leads to the current declaration, so the first one is taken out
        // in the same way as a later one.
        xmlNs **link = &element->nsDef;
        while (*link) {
            xmlNs *ns = *link;
            if (std::find(used.begin(), used.end(), ns) != used.end()) {
                link = &ns->next;
                continue;
            }
            *link = ns->next;
            ns->next = nullptr;
            xmlFreeNs(ns);
        }
    }
}

// Decides over the item's children first and changes the tree's structure afterwards: marks are
// appended, dropped nodes removed, the res moved to the end, and unused declarations cleared last.
// It returns false as soon as a step fails, with the document in an undefined state between old
// and new.
bool rewrite(xmlDoc *doc, const upload_rewrite_params *p) {
    xmlNode *root = doc ? xmlDocGetRootElement(doc) : nullptr;
    xmlNode *item = root ? root->children : nullptr;
    while (item && item->type != XML_ELEMENT_NODE) item = item->next;
    // Only the first element under the root is looked at, so a container there is refused even if
    // an item follows.
    if (!item || name_of(item->ns, item->name).canonical != "item") return false;
    // Private attributes leave the root as well as the item and its children.
    if (!rewrite_attributes(root, false, false, p)) return false;
    if (!rewrite_attributes(item, true, false, p)) return false;
    // Worked out once for all albums. Without a display name it is empty and the album rule below
    // is skipped.
    const std::string album_match = p->display_name ? without_port(p->display_name) : std::string();
    // Nodes wait here until the loops are over, because the loops read next from the node they are
    // at.
    std::vector<xmlNode *> dropped;
    xmlNode *kept_res = nullptr;
    uint32_t res_seen = 0;
    bool long_description_seen = false;
    for (xmlNode *child = item->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        const names n = name_of(child->ns, child->name);
        bool drop = false;
        if (n.canonical == "res") {
            // A res counts for the index whatever its text.
            const bool chosen = res_seen++ == p->res_index;
            // A chosen res without a URL is dropped like the others. kept_res then stays null and
            // the rewrite is refused below.
            drop = !chosen || blank(child);
            if (!drop) kept_res = child;
        } else if (blank(child)) {
            drop = true;
        } else {
            for (const char *prefix : kDroppedElements) drop = drop || n.any_begins(prefix);
            if (!drop && n.is("arib:longDescription")) {
                // The first one with text is kept and later ones go. Blank ones were caught above
                // and do not count as the first.
                drop = long_description_seen;
                long_description_seen = true;
            }
            if (!drop && n.is("upnp:album") && p->display_name)
                drop = without_port(text_of(child)) == album_match;
        }
        if (drop) {
            // A dropped child skips rewrite_attributes, so an unreadable protocolInfo in a res
            // that was not chosen does no harm.
            dropped.push_back(child);
        } else if (!rewrite_attributes(child, false, child == kept_res, p)) {
            return false;
        } else {
            drop_private_attributes(child->children);
        }
    }
    // One object is uploaded: whatever else the root holds beside the item stays behind.
    for (xmlNode *other = item->next; other; other = other->next)
        if (other->type == XML_ELEMENT_NODE) dropped.push_back(other);
    if (!kept_res) {
        pu_log_wv(kTag, "the item to upload has no res %u with a URL", p->res_index);
        return false;
    }
    // Both marks are appended before the res is moved, otherwise the res would not be the last
    // element.
    if (p->power_off && !(declare(item, "move") && pav_xml_add_element(item, "move:X_move_support",
                                                                       UPLOAD_REWRITE_POWER_OFF)))
        return false;
    if (p->schedule_id &&
        !(declare(item, "xsrs") && pav_xml_add_element(item, "xsrs:reservationID", p->schedule_id)))
        return false;
    for (xmlNode *node : dropped) pu_xml_dom_node_remove(node);
    // Unlinking takes the res out of the tree without freeing it, and xmlAddChild then puts it
    // behind the marks.
    xmlUnlinkNode(kept_res);
    if (!xmlAddChild(item, kept_res)) return false;
    // Has to follow the removals: while dropped nodes are still in the tree, their namespaces
    // count as used.
    drop_unused_namespaces(root, item);
    return true;
}

}  // namespace

// Must have succeeded before a rewrite that sets a power-off or reservation mark, because
// declare() finds no URI for "move" or "xsrs" otherwise. It stops at the first registration that
// fails.
pu_bool upload_rewrite_register(void) {
    return pav_didl_register_namespace("move", kMoveUri) &&
           pav_didl_register_element_name("move:X_move_support", 6) &&
           pav_didl_register_namespace("xsrs", kXsrsUri) &&
           pav_didl_register_element_name("xsrs:reservationID", 6);
}

pu_bool upload_rewrite_didl(const char *didl, size_t length, const upload_rewrite_params *params,
                            pu_uchar_array *out) {
    // Emptied at the start so that nothing of an earlier result remains, whichever way this ends.
    // A null or overlong text yields no document and takes the same failure path as a parse error.
    pu_array_truncate(out);
    xmlDoc *doc =
        didl && length <= UPLOAD_REWRITE_TEXT_MAX ? pav_xml_parse_memory(didl, length) : nullptr;
    // The terminating zero lets the bytes be read as a C string and counts as an element of the
    // array.
    bool ok = doc && rewrite(doc, params) && pu_xml_dom_doc_dump(doc, out, false) &&
              pu_uchar_array_cat0(out);
    if (doc) xmlFreeDoc(doc);
    if (!ok) {
        // The dump may have written part of the text before it failed, so the output is emptied
        // once more.
        pu_array_truncate(out);
        pu_log_ev(kTag, "Failed to remake xml.");
    }
    return ok;
}

pu_bool upload_rewrite_display_name(const char *path, pu_uchar_array *out) {
    return pmedia_path_make_display_name(path, out, 2);
}
