// The tag-value edit of a stored recording (see control/sptv_tag_update.h).
#include "control/sptv_tag_update.h"

#include <string.h>

#include <new>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_urn.h"
#include "av/pmsd_didl_check.h"
#include "control/sptv_object.h"
#include "server/cds/cds_entity.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str_array.h"
#include "util/pu_xml_dom.h"

namespace {

// Edits one stored DIDL-Lite recording by pairs of current and new elements and produces the text
// to store. sptv_tag_values_parse turns each comma-separated list into elements, with null for an
// empty part. sptv_tag_update_apply parses the stored text into a document held by the update,
// checks the rating rule and then applies the pairs in order; it returns null on success or an
// error code as text. The remaining public functions work on that document, so apply must run
// first. An error can leave earlier pairs applied, so the document is to be used only after a null
// result.
constexpr const char kTag[] = "cds_component_sptv";
constexpr const char kBadTagValue[] = "600";
constexpr const char kNotAuthorized[] = "401";
constexpr const char kInvalidArgs[] = "402";
constexpr const char kNoSuchObject[] = "701";
constexpr const char kInvalidCurrent[] = "702";
constexpr const char kInvalidNew[] = "703";
constexpr const char kRequired[] = "704";
constexpr const char kReadOnly[] = "705";
constexpr const char kMismatch[] = "706";
constexpr const char kBadMetadata[] = "712";
constexpr const char kDtcpHost[] = "DTCP1HOST=";

// Properties an item may hold several times.
constexpr const char *kMultiValued[] = {
    "res",
    "dc:publisher",
    "dc:contributor",
    "dc:relation",
    "dc:rights",
    "upnp:createClass",
    "upnp:searchClass",
    "upnp:artist",
    "upnp:actor",
    "upnp:author",
    "upnp:producer",
    "upnp:director",
    "upnp:genre",
    "upnp:playlist",
    "upnp:albumArtURI",
    "upnp:scheduledStartTime",
    "upnp:scheduledEndTime",
    "upnp:userAnnotation",
    "arib:longDescription",
    "arib:videoComponentType",
    "arib:audioComponentType",
    "arib:captionInfo",
};
// Attributes a new value may leave empty.
constexpr const char *kMayBeEmpty[] = {"importUri", "dlna:ifoFileURI", "dlna:importIfoFileURI"};

template <size_t N>
bool in(const std::string &name, const char *const (&list)[N]) {
    for (const char *n : list) {
        if (name == n) return true;
    }
    return false;
}

// Names are built from the prefix as written, not from the namespace URI, and every comparison
// below relies on that. An element in a default namespace has no prefix, so res comes out as plain
// "res".
std::string qualified(const xmlNs *ns, const xmlChar *name) {
    std::string out;
    if (ns != nullptr && ns->prefix != nullptr) {
        out = reinterpret_cast<const char *>(ns->prefix);
        out += ':';
    }
    return out + reinterpret_cast<const char *>(name);
}

std::string name_of(const xmlNode *node) {
    return qualified(node->ns, node->name);
}

std::string name_of(const xmlAttr *attr) {
    return qualified(attr->ns, attr->name);
}

std::string value_of(const xmlAttr *attr) {
    // The 1 makes libxml2 replace entity references by their content. The result is an allocated
    // copy that must go back through xmlFree; an attribute without a value ends up as an empty
    // string.
    xmlChar *v = xmlNodeListGetString(attr->doc, attr->children, 1);
    std::string out = v != nullptr ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return out;
}

std::string text_of(const xmlNode *node) {
    // The content of all descendants is joined, so <x>a<y>b</y></x> gives "ab".
    xmlChar *v = xmlNodeGetContent(node);
    std::string out = v != nullptr ? reinterpret_cast<const char *>(v) : "";
    xmlFree(v);
    return out;
}

bool is_pemra(const std::string &name) {
    // compare stops at the end of the name, so a name shorter than six characters simply differs.
    return name.compare(0, 6, "pemra:") == 0;
}

bool element_is_uri(const std::string &name) {
    if (name == "res") return true;
    // The value type is asked for with the vocabulary's own pointer for the name, not with the
    // caller's text. A name without such a pointer counts as no URI.
    const char *interned = pav_didl_get_element_name(name.c_str());
    return interned != nullptr &&
           pav_didl_get_element_value_type(interned) == PAV_DIDL_VALUE_TYPE_URI;
}

bool attribute_is_uri(const std::string &name) {
    const char *interned = pav_didl_get_attribute_name(name.c_str());
    return interned != nullptr &&
           pav_didl_get_attribute_value_type(interned) == PAV_DIDL_VALUE_TYPE_URI;
}

// The given node itself is a candidate. Callers therefore start with the head of a child list and
// go on with child->next, or they would get the same element again.
xmlNode *first_element(xmlNode *node) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) return node;
    }
    return nullptr;
}

// A property as the component handles it: the stored form of a tag-value element.
struct property {
    std::string name, text;
    std::vector<std::pair<std::string, std::string>> attributes;
    // The returned pointer lies in the property's own string and holds only as long as the
    // attributes stay unchanged.
    const char *find(const char *attribute) const {
        for (const auto &a : attributes) {
            if (a.first == attribute) return a.second.c_str();
        }
        return nullptr;
    }
};

std::string stored_url(const std::string &url, const pu_ip *local) {
    if (local == nullptr || url.empty()) return url;
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // The unchanged URL is the fallback when localizing fails or writes nothing.
    std::string result = url;
    if (cds_localize_url(url.c_str(), local, &out) && out.used > 0) {
        result = pu_uchar_array_str(&out);
    }
    pu_array_free(&out);
    return result;
}

// Every DTCP1HOST parameter of the fourth field names the server by its placeholder.
std::string stored_protocol_info(std::string value) {
    // The search resumes one character after the last match, because the replacement itself starts
    // with DTCP1HOST= and would otherwise be found again without end.
    for (size_t at = value.find(kDtcpHost); at != std::string::npos;
         at = value.find(kDtcpHost, at + 1)) {
        const size_t end = value.find_first_of(";", at);
        // Only the part up to the next semicolon goes: "DTCP1HOST=h;DTCP1PORT=80" becomes
        // "DTCP1HOST=[[IP]];DTCP1PORT=80". Without a semicolon the rest of the value is replaced.
        value.replace(at, end == std::string::npos ? std::string::npos : end - at,
                      "DTCP1HOST=[[IP]]");
    }
    return value;
}

// The element of a tag value in its stored form; a client's pemra: attributes are dropped.
property build(const xmlNode *element, const pu_ip *local) {
    property p;
    p.name = name_of(element);
    p.text = text_of(element);
    // Current and new elements both pass through here, so a current element is compared with the
    // stored one after the same rewriting that a new element gets before it is stored.
    if (element_is_uri(p.name)) p.text = stored_url(p.text, local);
    for (const xmlAttr *a = element->properties; a != nullptr; a = a->next) {
        std::string name = name_of(a), value = value_of(a);
        if (is_pemra(name)) continue;
        if (attribute_is_uri(name)) value = stored_url(value, local);
        if (name == "protocolInfo") value = stored_protocol_info(value);
        p.attributes.emplace_back(std::move(name), std::move(value));
    }
    return p;
}

// Same name and text, and the same attributes apart from pemra: ones.
bool equal(const xmlNode *stored, const property &p) {
    if (name_of(stored) != p.name || text_of(stored) != p.text) return false;
    size_t count = 0;
    for (const xmlAttr *a = stored->properties; a != nullptr; a = a->next) {
        const std::string name = name_of(a);
        if (is_pemra(name)) continue;
        const char *want = p.find(name.c_str());
        if (want == nullptr || value_of(a) != want) return false;
        ++count;
    }
    // The loop proves that each stored attribute is in p; the count catches those that only p has.
    // A stored res with protocolInfo and size against a p that adds duration gives 2 against 3, so
    // they differ. The order of the attributes does not matter.
    return count == p.attributes.size();
}

bool valid_new(const property &p) {
    // An empty res passes here but is still refused by empty_uri_part in apply_pair, under another
    // code.
    if (p.text.empty() && p.name != "res") return false;
    for (const auto &a : p.attributes) {
        if (a.second.empty() && !in(a.first, kMayBeEmpty)) return false;
    }
    if (p.name == "res") {
        if (p.find("protocolInfo") == nullptr) return false;
        const char *duration = p.find("duration");
        uint32_t msec = 0;
        return duration == nullptr || pav_didl_duration_scan(duration, &msec) > 0;
    }
    // The length test runs first and keeps the two index reads in range. Longer text passes, so a
    // time may follow the date.
    if (p.name == "dc:date") return p.text.size() >= 10 && p.text[4] == '-' && p.text[7] == '-';
    if (p.name == "desc") return p.find("id") != nullptr && p.find("nameSpace") != nullptr;
    if (p.name == "upnp:createClass" || p.name == "upnp:searchClass") {
        return p.find("includeDerived") != nullptr;
    }
    return true;
}

// An empty URI text or URI attribute, which no stored resource may have.
bool empty_uri_part(const property &p) {
    if (element_is_uri(p.name) && p.text.empty()) return true;
    for (const auto &a : p.attributes) {
        if (a.second.empty() && attribute_is_uri(a.first)) return true;
    }
    return false;
}

bool is_class_property(const std::string &name) {
    return pmsd_didl_is_class_property(name.c_str());
}

// The namespace of a prefix in the stored document, declared on the root when missing.
xmlNs *namespace_for(xmlNode *item, const std::string &qualified_name, std::string *local) {
    const size_t colon = qualified_name.find(':');
    if (colon == std::string::npos) {
        *local = qualified_name;
        // An unprefixed name takes the item's own namespace, so an appended res belongs to the
        // same vocabulary as the item.
        return item->ns;
    }
    const std::string prefix = qualified_name.substr(0, colon);
    *local = qualified_name.substr(colon + 1);
    // The search climbs from the item to the root, so a prefix declared on either is reused.
    xmlNs *ns = xmlSearchNs(item->doc, item, BAD_CAST prefix.c_str());
    if (ns != nullptr) return ns;
    const char *uri = pav_didl_get_namespace_uri(prefix.c_str());
    xmlNode *root = xmlDocGetRootElement(item->doc);
    return uri != nullptr && root != nullptr ? xmlNewNs(root, BAD_CAST uri, BAD_CAST prefix.c_str())
                                             : nullptr;
}

// Appends the property as the item's last child; NULL when it cannot be written.
xmlNode *append(xmlNode *item, const property &p) {
    // A name the DIDL-Lite vocabulary does not know would leave a stored object that no longer
    // reads back.
    if (pav_didl_get_element_name(p.name.c_str()) == nullptr) return nullptr;
    for (const auto &a : p.attributes) {
        if (pav_didl_get_attribute_name(a.first.c_str()) == nullptr) return nullptr;
    }
    std::string local;
    xmlNs *ns = namespace_for(item, p.name, &local);
    // A null namespace is an error only for a prefixed name. An item without a namespace also
    // gives null for an unprefixed one, and the node is then made without any.
    if (ns == nullptr && p.name.find(':') != std::string::npos) return nullptr;
    xmlNode *node = xmlNewDocNode(item->doc, ns, BAD_CAST local.c_str(), nullptr);
    if (node == nullptr) return nullptr;
    // The node is linked before its text and attributes are set. From here on a failure has to
    // unlink it before freeing it, since xmlFreeNode leaves the parent's child list pointing at
    // the freed node.
    bool ok = xmlAddChild(item, node) != nullptr;
    if (ok && !p.text.empty()) ok = pu_xml_dom_element_set_text(node, p.text.c_str());
    for (size_t i = 0; ok && i < p.attributes.size(); ++i) {
        const auto &a = p.attributes[i];
        std::string attribute;
        const bool qualified_name = a.first.find(':') != std::string::npos;
        // In XML an attribute without a prefix is in no namespace, so null is the right value for
        // it and only a prefixed name with a null ans fails.
        xmlNs *ans = qualified_name ? namespace_for(item, a.first, &attribute) : nullptr;
        if (qualified_name && ans == nullptr) {
            ok = false;
        } else if (!qualified_name) {
            ok = xmlSetProp(node, BAD_CAST a.first.c_str(), BAD_CAST a.second.c_str()) != nullptr;
        } else {
            ok = xmlSetNsProp(node, ans, BAD_CAST attribute.c_str(), BAD_CAST a.second.c_str()) !=
                 nullptr;
        }
    }
    if (!ok) {
        xmlUnlinkNode(node);
        xmlFreeNode(node);
        return nullptr;
    }
    return node;
}

xmlNode *find_equal(xmlNode *item, const property &p, const xmlNode *other_than) {
    for (xmlNode *child = first_element(item->children); child != nullptr;
         child = first_element(child->next)) {
        // Among equal children the first one wins, so removing by value takes out one of several
        // duplicates, not all.
        if (child != other_than && equal(child, p)) return child;
    }
    return nullptr;
}

bool has_child(xmlNode *item, const std::string &name) {
    for (xmlNode *child = first_element(item->children); child != nullptr;
         child = first_element(child->next)) {
        if (name_of(child) == name) return true;
    }
    return false;
}

// The pointer is dead afterwards, so a caller must first take what it still needs from the node.
void remove(xmlNode *node) {
    xmlUnlinkNode(node);
    xmlFreeNode(node);
}

// One pair; NULL when it applied.
const char *apply_pair(xmlNode *item, const std::string &cls, const xmlNode *c, const xmlNode *n,
                       const pu_ip *local) {
    // Two empty parts make a pair that changes nothing and succeeds.
    if (c == nullptr && n == nullptr) return nullptr;
    // The server's own properties are not the client's to change.
    if ((c != nullptr && is_pemra(name_of(c))) || (n != nullptr && is_pemra(name_of(n)))) {
        return kReadOnly;
    }
    if (n == nullptr) {
        const property cp = build(c, local);
        // The name is judged before the element is looked for. Removing a required property
        // therefore answers 704 even when the quoted value matches nothing stored.
        if (is_class_property(cp.name)) return kReadOnly;
        if (pmsd_didl_is_required_property(cp.name.c_str(), cls.c_str())) return kRequired;
        xmlNode *found = find_equal(item, cp, nullptr);
        if (found == nullptr) return kInvalidCurrent;
        remove(found);
        return nullptr;
    }
    const property np = build(n, local);
    if (c == nullptr) {
        if (!valid_new(np)) return kBadMetadata;
        if (is_class_property(np.name)) return kReadOnly;
        // A second upnp:genre is appended because the table lists it; a second dc:title is not in
        // the table and gets 712.
        if (has_child(item, np.name) && !in(np.name, kMultiValued)) return kBadMetadata;
        xmlNode *added = append(item, np);
        if (added == nullptr) return kInvalidNew;
        // The element is already part of the item here, so refusing it means taking it out again.
        if (empty_uri_part(np)) {
            remove(added);
            return kInvalidNew;
        }
        return nullptr;
    }
    const property cp = build(c, local);
    // A pair can change a value but not a name; a different name takes one pair that removes and
    // another that adds.
    if (cp.name != np.name) return kInvalidNew;
    if (!valid_new(np)) return kBadMetadata;
    if (is_class_property(np.name)) return kReadOnly;
    xmlNode *found = find_equal(item, cp, nullptr);
    // The stored element must match the quoted one in full, so a client working from an outdated
    // value gets 702 and nothing is overwritten.
    if (found == nullptr || empty_uri_part(np)) return kInvalidCurrent;
    // The new element is added while the old one still stands. A failure then leaves the old one
    // in place, and its attributes can still be copied. The replacement ends up as the last child,
    // not at the old position.
    xmlNode *added = append(item, np);
    if (added == nullptr) return kInvalidNew;
    // The server's attributes of the replaced element stay with the new one.
    for (xmlAttr *a = found->properties; a != nullptr; a = a->next) {
        // The copy cannot clash with an attribute already on the new element, because build has
        // dropped the client's pemra: ones.
        if (is_pemra(name_of(a)) && !pu_xml_dom_element_copy_attr(added, a)) {
            remove(added);
            return kInvalidNew;
        }
    }
    remove(found);
    return nullptr;
}

// The upnp:rating text of the first part that has one.
bool rating_of(const sptv_tag_values &values, size_t from, size_t *at, std::string *text) {
    for (size_t i = from; i < values.elements.size(); ++i) {
        const xmlNode *e = values.elements[i];
        // Null entries are the empty parts of the list. The position found goes back through at,
        // so that the caller can resume behind it.
        if (e != nullptr && name_of(e) == "upnp:rating") {
            *at = i;
            *text = text_of(e);
            return true;
        }
    }
    return false;
}

// Judges both lists as a whole before any pair is applied. The first new rating that differs from
// the first current one decides: pay-TV recordings refuse it, cable ones need parental_lock, and
// the other kinds accept it.
const char *rating_rule(sptv_kind kind, const sptv_tag_values &current, const sptv_tag_values &next,
                        sptv_tag_update *update) {
    size_t at = 0;
    std::string now;
    const bool rated_now = rating_of(current, 0, &at, &now);
    std::string then;
    for (size_t from = 0; rating_of(next, from, &at, &then); from = at + 1) {
        // With "0x0a" as the current rating and "0x0a", "0x0c" as new ones, the first is passed
        // over and the second decides.
        if (rated_now && then == now) continue;
        if (kind == sptv_kind_sptv) return kBadTagValue;
        if (kind == sptv_kind_catv) {
            if (!update->parental_lock) return kNotAuthorized;
            // Set before the pairs run, so it means something only when the whole apply returns
            // null.
            update->catv_rating_changed = true;
        }
        return nullptr;
    }
    // Reached when no new rating differs from the current one. With a current rating this is
    // refused for every kind, so a list that simply drops the rating does not go through.
    return rated_now ? kBadTagValue : nullptr;
}

bool dump(xmlDoc *doc, bool declaration, std::string *out) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    bool ok = pu_xml_dom_doc_dump(doc, &text, !declaration) != nullptr;
    if (ok) {
        // The exception is caught here so that the dump buffer is still freed and callers see a
        // plain false.
        try {
            out->assign(static_cast<const char *>(text.data), text.used);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    pu_array_free(&text);
    return ok;
}

void filter_attributes(xmlNode *element) {
    for (xmlAttr *a = element->properties; a != nullptr;) {
        // The successor is read first, because xmlRemoveProp frees the attribute.
        xmlAttr *next = a->next;
        const std::string name = name_of(a);
        // Both comparisons test a prefix, so any longer name that begins with pemra:file goes as
        // well.
        if (name.compare(0, 17, "pemra:transporter") == 0 ||
            name.compare(0, 10, "pemra:file") == 0 || name == "dlna:dlnaManaged") {
            xmlRemoveProp(a);
        } else if (name == "protocolInfo") {
            std::string value = value_of(a);
            if (value.find("application/x-dtcp1") != std::string::npos) {
                const size_t semicolon = value.find(';');
                const size_t format = value.find("CONTENTFORMAT");
                if (semicolon != std::string::npos) {
                    // Drops the parameters between the first semicolon and CONTENTFORMAT:
                    // "application/x-dtcp1;DTCP1HOST=h;DTCP1PORT=80;CONTENTFORMAT=video/mpeg"
                    // becomes "application/x-dtcp1;CONTENTFORMAT=video/mpeg". Without a
                    // CONTENTFORMAT behind the semicolon the two pieces add up to the old value.
                    value = value.substr(0, semicolon + 1) +
                            (format != std::string::npos && format > semicolon
                                 ? value.substr(format)
                                 : value.substr(semicolon + 1));
                }
                pu_xml_dom_attr_set_value(a, value.c_str());
            }
        }
        a = next;
    }
}

}  // namespace

sptv_tag_values::~sptv_tag_values() {
    // The element pointers lie inside these documents, so they end with them and are not freed on
    // their own.
    for (xmlDoc *d : docs) xmlFreeDoc(d);
}

sptv_tag_update::~sptv_tag_update() {
    if (doc != nullptr) xmlFreeDoc(doc);
}

bool sptv_tag_values_parse(const char *text, sptv_tag_values *out) {
    out->empty = text == nullptr || *text == '\0';
    std::vector<std::string> parts;
    if (!out->empty) {
        pu_str_array list;
        pu_str_array_init(&list);
        const bool split = pu_csv_split(text, &list);
        for (uint32_t i = 0; split && i < pu_array_count(&list.list); ++i) {
            parts.emplace_back(pu_str_array_get_pos(&list, i));
        }
        // The parts were copied into strings above, so the list can go before they are parsed.
        pu_str_array_free(&list);
        if (!split) return false;
    }
    // A text without parts counts as one empty part, so a successful parse leaves at least one
    // entry. The empty flag lets apply tell a missing text from a list.
    if (parts.empty()) parts.emplace_back();
    // A part may use these prefixes without declaring them, so the wrapper supplies the
    // declarations. The string is built on the first call that gets here and then reused.
    static const std::string head =
        std::string("<DIDL-Lite xmlns=\"") + pav_urn_upnp_metadata1_didl_lite() +
        "\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
        "xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\" "
        "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\"><item>";
    for (const std::string &part : parts) {
        if (part.empty()) {
            // The null keeps the positions aligned, since apply pairs the two lists by index.
            out->elements.push_back(nullptr);
            continue;
        }
        if (part[0] != '<') return false;
        const std::string wrapped = head + part + "</item></DIDL-Lite>";
        xmlDoc *doc = pu_xml_dom_doc_parse(wrapped.data(), wrapped.size(), nullptr);
        if (doc == nullptr) return false;
        // Ownership passes to out before the checks, so a document refused below is freed by its
        // destructor.
        out->docs.push_back(doc);
        // The wrapper must hold exactly one item with exactly one element and nothing else.
        xmlNode *root = xmlDocGetRootElement(doc);
        xmlNode *item = root != nullptr ? first_element(root->children) : nullptr;
        // A part such as <a/></item><item><b/> closes the wrapper's item and opens another; it
        // parses well but is caught here by the second item.
        if (item == nullptr || first_element(item->next) != nullptr) return false;
        xmlNode *element = first_element(item->children);
        if (element == nullptr || first_element(element->next) != nullptr) return false;
        for (xmlNode *n = item->children; n != nullptr; n = n->next) {
            // Looks at what first_element skips: a comment, a CDATA section or stray text beside
            // the element refuses the part, while blank text is accepted.
            if (n != element && (n->type != XML_TEXT_NODE || !xmlIsBlankNode(n))) return false;
        }
        out->elements.push_back(element);
    }
    return true;
}

const char *sptv_tag_update_apply(const std::string &stored, const sptv_tag_values &current,
                                  const sptv_tag_values &next, sptv_tag_update *update) {
    if (update->doc != nullptr) xmlFreeDoc(update->doc);
    update->doc = pu_xml_dom_doc_parse(stored.data(), stored.size(), nullptr);
    // Cleared before the first return, so that a reused update never keeps an item of the document
    // just freed.
    update->item = nullptr;
    update->catv_rating_changed = false;
    if (update->doc == nullptr) return kNoSuchObject;
    xmlNode *root = xmlDocGetRootElement(update->doc);
    xmlNode *item = root != nullptr ? first_element(root->children) : nullptr;
    if (item == nullptr) return kNoSuchObject;
    update->item = item;
    // The rating rule comes before the argument checks, so its codes win: an empty current list
    // with a new rating on a pay-TV recording gives 600, not 402.
    const char *code = rating_rule(sptv_object_kind(item), current, next, update);
    if (code != nullptr) return code;
    std::string cls;
    for (xmlNode *child = first_element(item->children); child != nullptr;
         child = first_element(child->next)) {
        if (name_of(child) == "upnp:class") {
            // Needed for the required-property test in apply_pair; it stays empty when the item
            // has no upnp:class.
            cls = text_of(child);
            break;
        }
    }
    if (current.empty) return kInvalidArgs;
    if (current.elements.size() != next.elements.size()) return kMismatch;
    for (size_t i = 0; i < current.elements.size(); ++i) {
        // Each pair sees the document as the earlier ones left it, so a later pair can quote an
        // element that an earlier one added.
        code = apply_pair(item, cls, current.elements[i], next.elements[i], update->local);
        if (code != nullptr) return code;
    }
    return nullptr;
}

bool sptv_tag_update_move_file(sptv_tag_update *update, const std::string &from,
                               const std::string &to) {
    if (update->item == nullptr) return false;
    bool ok = true;
    auto follow = [&](xmlNode *element) {
        for (xmlAttr *a = element->properties; a != nullptr; a = a->next) {
            if (name_of(a) == "pemra:file" && value_of(a) == from) {
                // The call stands before && ok, so the remaining attributes are still updated
                // after one has failed. Only a value equal to the whole old path is changed.
                ok = pu_xml_dom_attr_set_value(a, to.c_str()) && ok;
            }
        }
    };
    // The item and its direct children are covered; deeper elements are not visited.
    follow(update->item);
    for (xmlNode *child = first_element(update->item->children); child != nullptr;
         child = first_element(child->next)) {
        follow(child);
    }
    return ok;
}

bool sptv_tag_update_text(const sptv_tag_update *update, std::string *out) {
    return update->doc != nullptr && dump(update->doc, true, out);
}

bool sptv_tag_update_block(const sptv_tag_update *update, std::string *out) {
    if (update->doc == nullptr || update->item == nullptr) return false;
    // A deep copy is blanked, so the update keeps its ids, URLs and file attributes for
    // sptv_tag_update_text.
    xmlDoc *copy = xmlCopyDoc(update->doc, 1);
    if (copy == nullptr) return false;
    xmlNode *root = xmlDocGetRootElement(copy);
    xmlNode *item = root != nullptr ? first_element(root->children) : nullptr;
    bool ok = item != nullptr;
    if (ok) {
        filter_attributes(item);
        ok = pu_xml_dom_element_set_attr(item, nullptr, "id", "") &&
             pu_xml_dom_element_set_attr(item, nullptr, "parentID", "");
        for (xmlNode *child = first_element(item->children); ok && child != nullptr;
             child = first_element(child->next)) {
            filter_attributes(child);
            // The text is emptied but the element stays, so a res keeps the attributes that
            // filter_attributes left on it.
            if (element_is_uri(name_of(child))) ok = pu_xml_dom_element_set_text(child, "");
        }
    }
    ok = ok && dump(copy, true, out);
    xmlFreeDoc(copy);
    return ok;
}

bool sptv_tag_update_write_block(const sptv_tag_update *update, const std::string &file) {
    std::string block;
    cipher_file_context *context = cipher_file_context_global_get_instance();
    pu_param list;
    pu_str_array_init(&list);
    // The order matters: the block is complete before the file is opened, and the existing
    // parameters are read first so that the write hands back the whole list with one entry
    // replaced. A failing step stops the chain, so a failed read never leads to a write.
    const bool ok = sptv_tag_update_block(update, &block) &&
                    dmspu_cipher_file_read_params(file.c_str(), &list, context) &&
                    pu_param_set(&list, dmspu_cipher_file_param_name_didl_lite(), block.c_str()) &&
                    dmspu_cipher_file_write_params(file.c_str(), &list, context);
    pu_str_array_free(&list);
    if (!ok) {
        pu_log_ev(kTag, "cannot write the metadata block of the protected file %s", file.c_str());
    }
    return ok;
}
