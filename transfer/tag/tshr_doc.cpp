// The tag service's document changes (see transfer/tag/tshr_doc.h).
#include "transfer/tag/tshr_doc.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "transfer/tag/tshr_xml.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str_array.h"
#include "util/pu_uuid.h"
#include "util/pu_xml_dom.h"

namespace {

// Edits tag documents as libxml2 trees and writes them back as text, with a code string to explain
// a refusal. Normalizing is the central path: find the tagList, drop unusable children, supply
// ids, sort by posTime, dump. Removing tags works on a stored document, whose tagList is searched
// for less strictly. Setting tags applies its pairs one after another to a working copy, and an
// added or changed tag sends that copy through normalizing again. Nothing is kept between calls.
constexpr const char *kTag = "tshr_cds_entity";
constexpr const char *k402 = "402";
constexpr const char *k501 = "501";
constexpr const char *k850 = "850";
constexpr const char *k852 = "852";

// Lets the early returns below free the tree. Nodes belong to their document, so a node pointer is
// valid only while its doc_ptr lives.
struct doc_free {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using doc_ptr = std::unique_ptr<xmlDoc, doc_free>;

doc_ptr parse(const char *text, size_t length) {
    // Empty text is treated like malformed text: both give a null document, and the caller picks
    // the code.
    if (text == nullptr || length == 0) return nullptr;
    return doc_ptr(pu_xml_dom_doc_parse(text, length, nullptr));
}

bool in_tag_ns(const xmlNode *node, const char *name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           pu_xml_dom_element_equal_name(node, ptshrsc_cds_urn_tshr(), name);
}

bool is_tag(const xmlNode *node) {
    return in_tag_ns(node, ptshrsc_cds_element_name_tag());
}

// Skips text and comments, so indentation does not disturb the check of the first child.
xmlNode *first_element(xmlNode *node) {
    return node != nullptr ? xmlFirstElementChild(node) : nullptr;
}

// The tagList of the document whose root, first child and its first child are TSHR, item and
// tagList; NULL otherwise.
xmlNode *strict_tag_list(xmlDoc *doc) {
    // Position counts: an item that has another element before its tagList is refused here, while
    // stored_tag_list would still find the list.
    xmlNode *root = xmlDocGetRootElement(doc);
    if (!in_tag_ns(root, ptshrsc_cds_element_name_tshr())) return nullptr;
    xmlNode *item = first_element(root);
    if (!in_tag_ns(item, "item")) return nullptr;
    xmlNode *list = first_element(item);
    return in_tag_ns(list, ptshrsc_cds_element_name_tag_list()) ? list : nullptr;
}

// The tagList of a stored document: item among the root's children, tagList among the item's.
xmlNode *stored_tag_list(xmlDoc *doc) {
    xmlNode *root = xmlDocGetRootElement(doc);
    if (!in_tag_ns(root, ptshrsc_cds_element_name_tshr())) return nullptr;
    for (xmlNode *item = root->children; item != nullptr; item = item->next) {
        if (!in_tag_ns(item, "item")) continue;
        for (xmlNode *list = item->children; list != nullptr; list = list->next) {
            if (in_tag_ns(list, ptshrsc_cds_element_name_tag_list())) return list;
        }
        // Only the first item is searched; a tagList in a later item is not found.
        return nullptr;
    }
    return nullptr;
}

std::string attribute(const xmlNode *node, const char *name) {
    // libxml2 returns an allocated copy that must be freed with xmlFree. A missing attribute and
    // an empty one both come back as an empty string.
    xmlChar *value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar *>(name));
    if (value == nullptr) return std::string();
    std::string text(reinterpret_cast<const char *>(value));
    xmlFree(value);
    return text;
}

bool has_attribute(const xmlNode *node, const char *name) {
    return xmlHasNsProp(node, reinterpret_cast<const xmlChar *>(name), nullptr) != nullptr;
}

xmlNode *pos_time_of(xmlNode *tag) {
    for (xmlNode *c = tag->children; c != nullptr; c = c->next) {
        if (in_tag_ns(c, ptshrsc_cds_element_name_pos_time())) return c;
    }
    return nullptr;
}

bool set_new_id(xmlNode *tag) {
    uint8_t uuid[PU_UUID_SIZE];
    char text[PU_UUID_TEXT_LENGTH + 1];
    if (!pu_uuid_create(uuid)) return false;
    text[pu_uuid_fmt(text, uuid)] = '\0';
    // xmlSetProp replaces an existing id or adds one, so an empty id attribute does not end up
    // twice.
    return xmlSetProp(tag, reinterpret_cast<const xmlChar *>("id"),
                      reinterpret_cast<const xmlChar *>(text)) != nullptr;
}

bool dump(xmlDoc *doc, pu_uchar_array *out) {
    return pu_xml_dom_doc_dump(doc, out, false) != nullptr && pu_uchar_array_cat0(out);
}

// Always false, so a caller can set the code and return in one statement, or write "dump(...) ||
// fail(...)". A null code is allowed.
bool fail(const char **code, const char *value) {
    if (code != nullptr) *code = value;
    return false;
}

bool split(const char *text, std::vector<std::string> *values) {
    pu_str_array list;
    pu_str_array_init(&list);
    // Null text is split as if it were empty. On a malformed list nothing is added to values.
    const bool ok = pu_csv_split(text != nullptr ? text : "", &list);
    const uint32_t n = ok ? pu_array_count(&list.list) : 0;
    for (uint32_t i = 0; i < n; ++i) values->emplace_back(pu_str_array_get_pos(&list, i));
    pu_str_array_free(&list);
    return ok;
}

// Keeps the valid tags of tagList and gives them ids; false with the code for a tag without
// type or too many tags.
bool clean(xmlNode *list, const char **code) {
    uint32_t tags = 0;
    xmlNode *next = nullptr;
    for (xmlNode *node = list->children; node != nullptr; node = next) {
        // Read before the node may be removed, which would take its next pointer along.
        next = node->next;
        bool valid = false;
        if (is_tag(node)) {
            // Each tag sent is counted, also a chapter that is dropped further down for want of a
            // posTime.
            if (++tags > TSHR_DOC_MAX_TAGS) {
                pu_log_wv(kTag, "a tag document with more than %u tags is refused",
                          TSHR_DOC_MAX_TAGS);
                return fail(code, k852);
            }
            const std::string type = attribute(node, "type");
            // A missing type refuses the whole document, unlike a chapter without posTime, which
            // is merely dropped.
            if (type.empty()) {
                pu_log_w(kTag, "a tag without type was sent");
                return fail(code, k852);
            }
            // Only chapters are tested for a posTime here; a tag of another type without one
            // passes, and sort then refuses the document with 501.
            valid = type != TSHR_XML_TYPE_CHAPTER || pos_time_of(node) != nullptr;
            if (valid && (!has_attribute(node, "id") || attribute(node, "id").empty()) &&
                !set_new_id(node)) {
                return fail(code, k501);
            }
        }
        // Removes whatever is not a tag, the whitespace text between tags included, so that sort
        // afterwards meets tags only.
        if (!valid) {
            pu_log_w(kTag, "Invalid tag element found...");
            pu_xml_dom_node_remove(node);
        }
    }
    return true;
}

// Moves the tags into ascending posTime order, equal times keeping their order.
bool sort(xmlNode *list, const char **code) {
    struct entry {
        uint32_t msec;
        xmlNode *tag;
    };
    // Gathered first and relinked afterwards, because moving a node changes the next pointers the
    // walk follows.
    std::vector<entry> tags;
    pu_uchar_buffer text;
    for (xmlNode *node = list->children; node != nullptr; node = node->next) {
        xmlNode *pos = pos_time_of(node);
        const char *t = pos != nullptr ? pu_xml_dom_element_get_text_str(pos, text.get()) : nullptr;
        uint32_t msec = 0;
        if (t == nullptr || !tshr_xml_scan_pos_time(t, &msec)) {
            pu_log_w(kTag, "a tag without a readable posTime cannot be placed");
            return fail(code, k501);
        }
        tags.push_back({msec, node});
    }
    std::stable_sort(tags.begin(), tags.end(),
                     [](const entry &a, const entry &b) { return a.msec < b.msec; });
    // Each tag is unlinked and appended at the end, so after the last one the children stand in
    // sorted order: times 30, 10, 20 become 10, 20, 30.
    for (const entry &e : tags) {
        xmlUnlinkNode(e.tag);
        xmlAddChild(list, e.tag);
    }
    return true;
}

// Removes the tags whose ids are listed; the code of the failure otherwise.
bool remove_ids(xmlDoc *doc, const std::vector<std::string> &ids, const char **code) {
    xmlNode *list = stored_tag_list(doc);
    if (list == nullptr) return fail(code, k501);
    if (list->children == nullptr) return fail(code, k850);
    // Collected first, so the walk does not step through removed nodes and a tag without id ends
    // the call before anything has been taken out.
    std::vector<xmlNode *> selected;
    for (xmlNode *node = list->children; node != nullptr; node = node->next) {
        if (!is_tag(node)) continue;
        const std::string id = attribute(node, "id");
        if (id.empty()) {
            pu_log_w(kTag, "a stored tag has no id");
            return fail(code, k501);
        }
        // Listed ids that match nothing are ignored as long as one matches: ids a and x on a list
        // of a and b remove a and succeed, x alone gives 850.
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
            pu_log_w(kTag, "Be removed tag element is found...");
            selected.push_back(node);
        }
    }
    if (selected.empty()) return fail(code, k850);
    for (xmlNode *node : selected) pu_xml_dom_node_remove(node);
    return true;
}

// The tag of that id as the set walk finds it: it stops at the first child that is not a tag
// with an id.
xmlNode *find_tag(xmlDoc *doc, const std::string &id) {
    xmlNode *list = doc != nullptr ? stored_tag_list(doc) : nullptr;
    if (list == nullptr) return nullptr;
    for (xmlNode *node = list->children; node != nullptr; node = node->next) {
        // A child that is not a tag and a tag without id both give an empty string here, which
        // ends the search as not found.
        const std::string own = is_tag(node) ? attribute(node, "id") : std::string();
        if (own.empty()) return nullptr;
        if (own == id) return node;
    }
    return nullptr;
}

bool normalize_doc(xmlDoc *doc, pu_uchar_array *out, const char **code) {
    xmlNode *list = strict_tag_list(doc);
    if (list == nullptr) {
        pu_log_w(kTag, "a tag document without TSHR, item and tagList is refused");
        return fail(code, k852);
    }
    // clean has to come first: it removes the nodes sort cannot place and gives ids to tags that
    // lack one. Either sets its own code on failure.
    if (!clean(list, code) || !sort(list, code)) return false;
    return dump(doc, out) || fail(code, k501);
}

}  // namespace

pu_bool tshr_doc_normalize(const char *text, size_t length, pu_uchar_array *out,
                           const char **code) {
    pu_array_truncate(out);
    // The size is checked before parsing, so an oversized document costs no tree.
    if (length > TSHR_DOC_MAX_BYTES) {
        pu_log_wv(kTag, "a tag document of %zu bytes is refused", length);
        return fail(code, k852);
    }
    doc_ptr doc = parse(text, length);
    if (doc == nullptr) {
        pu_log_w(kTag, "a tag document that is not well-formed is refused");
        return fail(code, k852);
    }
    return normalize_doc(doc.get(), out, code);
}

pu_bool tshr_doc_remove_tags(const char *stored, size_t length, const char *tag_ids,
                             pu_uchar_array *out, const char **code) {
    pu_array_truncate(out);
    std::vector<std::string> ids;
    // The ids are split before the stored text is parsed, so a malformed list gives 501 whatever
    // the document holds. The codes for an empty list or no match come from remove_ids.
    if (!split(tag_ids, &ids)) return fail(code, k501);
    doc_ptr doc = parse(stored, length);
    if (doc == nullptr) return fail(code, k501);
    if (!remove_ids(doc.get(), ids, code)) return false;
    return dump(doc.get(), out) || fail(code, k501);
}

// The same pairing test that tshr_doc_set_tags makes first, usable without a stored document. An
// empty entry in new_tags counts, as it stands for a removal; two ids with one new tag are not
// valid.
pu_bool tshr_doc_pairs_valid(const char *tag_ids, const char *new_tags) {
    std::vector<std::string> ids, tags;
    return split(tag_ids, &ids) && split(new_tags, &tags) && ids.size() == tags.size() &&
           ids.size() <= TSHR_DOC_MAX_TAGS;
}

// Each pair does one of three things: an empty new tag removes the tag of that id, a new tag whose
// id is found replaces it, and one whose id is not found is added. The result reaches out only
// after the last pair, so a failure midway returns false with out empty and the earlier pairs'
// changes are discarded.
pu_bool tshr_doc_set_tags(const char *stored, size_t length, const char *tag_ids,
                          const char *new_tags, pu_uchar_array *out, const char **code) {
    pu_array_truncate(out);
    std::vector<std::string> ids, tags;
    if (!split(tag_ids, &ids) || !split(new_tags, &tags) || ids.size() != tags.size() ||
        ids.size() > TSHR_DOC_MAX_TAGS) {
        pu_log_wv(kTag, "%zu tag ids and %zu new tags do not pair", ids.size(), tags.size());
        return fail(code, k402);
    }
    // The working copy. Each pair parses it anew and writes it back, so a later pair sees what the
    // earlier ones did.
    std::string current(stored != nullptr ? stored : "", stored != nullptr ? length : 0);
    pu_uchar_buffer next;
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string &id = ids[i];
        doc_ptr doc = parse(current.data(), current.size());
        xmlNode *found = find_tag(doc.get(), id);
        if (tags[i].empty()) {
            pu_log_wv(kTag, "tagIDs:%s", id.c_str());
            // Removing an id that is not there is no error: the pair is skipped and current stays
            // unchanged. A stored text that cannot be parsed ends here too, since find_tag takes a
            // null document.
            if (found == nullptr) {
                pu_log_w(kTag, "Please input tagIDs or newTags that correspond to new tagIDs...");
                continue;
            }
            if (!remove_ids(doc.get(), {id}, code)) return false;
            if (!dump(doc.get(), next.get())) return fail(code, k501);
            pu_log_w(kTag, "Tag element Removed...");
        } else {
            doc_ptr tag = parse(tags[i].data(), tags[i].size());
            xmlNode *root = tag != nullptr ? xmlDocGetRootElement(tag.get()) : nullptr;
            // The new tag must be written without a namespace and carry exactly the id it is
            // paired with; otherwise the call ends with 501.
            if (root == nullptr || root->ns != nullptr ||
                strcmp(reinterpret_cast<const char *>(root->name), "tag") != 0 ||
                attribute(root, "id") != id) {
                pu_log_wv(kTag, "tagIDs:%s", id.c_str());
                pu_log_w(kTag, "TagIDs and newTags's tag id are not corresponding...");
                return fail(code, k501);
            }
            xmlNode *list = doc != nullptr ? stored_tag_list(doc.get()) : nullptr;
            // A new tag needs a tagList to go into; a stored document without one, or one that
            // could not be parsed, fails here.
            if (list == nullptr) return fail(code, k501);
            // The old tag goes and the copy is appended at the end, so normalizing puts it by its
            // posTime. Of tags A and B with equal times, changing A gives B, A, as the stable sort
            // keeps the order it finds.
            if (found != nullptr) pu_xml_dom_node_remove(found);
            // A deep copy that belongs to doc; root itself stays with the tag document, which
            // frees it at the end of this block.
            xmlNode *copy = xmlDocCopyNode(root, doc.get(), 1);
            if (copy == nullptr || xmlAddChild(list, copy) == nullptr) {
                // Until xmlAddChild succeeds the copy has no parent that would free it;
                // xmlFreeNode accepts null when the copy itself failed.
                xmlFreeNode(copy);
                return fail(code, k501);
            }
            // The new tag is in no namespace; written out it falls into the document's
            // default one, where the normalized form looks for it.
            pu_uchar_buffer joined;
            if (!dump(doc.get(), joined.get())) return fail(code, k501);
            const char *text = joined.str();
            // strlen leaves out the NUL that dump appended, which must not reach the parser. The
            // size and tag limits are applied again here, so the document cannot grow past them by
            // added tags.
            if (!tshr_doc_normalize(text, strlen(text), next.get(), code)) return false;
            pu_log_wv(kTag, "tagIDs:%s", id.c_str());
            pu_log_w(kTag,
                     found != nullptr ? "Tag element Modified..." : "New tag element Added...");
        }
        current.assign(next.str());
    }
    // When every pair was skipped this is the stored text unchanged, without normalizing.
    return pu_uchar_array_copys0(out, current.c_str()) || fail(code, k501);
}
