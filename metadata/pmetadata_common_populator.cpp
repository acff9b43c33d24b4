// The common populator.
#include "metadata/pmetadata_common_populator.h"

#include <string.h>

#include <string>
#include <vector>

#include "av/pav_didl_object.h"
#include "av/pav_xml.h"
#include "media/pmedia_param.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_format_support.h"
#include "metadata/pmetadata_protocol_info.h"
#include "metadata/pmetadata_resource_url.h"
#include "util/http/pu_uri.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml_dom.h"

namespace {

// Finishes the DIDL-Lite item of a local media file once it holds at least one res. populate fills
// in missing title, class, date, restriction and file path, completes the res elements, replaces
// them with external and internal copies, tidies the values, then runs the property filter and the
// hooks. Any failing step ends populate with false, and the changes already made to the document
// stay in it. check_update and check_stored_object compare a stored item with the file, so they
// depend on the timestamp and size written here. The restricted flag, filter and hook list live in
// the populator object and carry over from one item to the next.
const char kTag[] = "pmetadata_common_populator";
const char kId[] = "b69d3dc2-bae9-4831-9d7d-1f8832196c2d";
const char kParameterRestricted[] = "pmetadata_common_populator_parameter_name_restricted";
const char kParameterFilter[] = "pmetadata_common_populator_parameter_name_filter";
const char kImageFlags[] = "00f00000000000000000000000000000";
const char kAudioVideoFlags[] = "01700000000000000000000000000000";
const char kDlnaManagedItem[] = "00000014";

// The cast works only while head sits at the very start of pmetadata_common_populator, because
// create hands out &p->head and every callback gets that pointer back.
pmetadata_common_populator *self(pmetadata_populator *p) {
    return reinterpret_cast<pmetadata_common_populator *>(p);
}

// Null, empty and whitespace-only strings all count as no text; pu_str_skip_space gives the index
// of the first character that is not a space.
bool has_text(const char *text) {
    return text != nullptr && text[pu_str_skip_space(text)] != '\0';
}

bool is_file_source(const pmedia_source *source) {
    return source != nullptr && source->type_id != nullptr &&
           strcmp(source->type_id, pmedia_file_source_get_type_id()) == 0;
}

// Looks only among the direct children of the root, and gives null for a null document, an empty
// document or one without an item, so populate needs just one test.
xmlNode *find_item(xmlDoc *doc) {
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    return root != nullptr ? pav_xml_find_element(root->children, "item") : nullptr;
}

// Starts with the node it is given, so a walk must continue from c->next. Text and comment nodes
// between elements are stepped over, and null ends the walk.
xmlNode *first_element(xmlNode *node) {
    while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
    return node;
}

// Picks the flags by class family: object.item.audioItem.musicTrack gets the audio and video
// value, object.item.imageItem.photo the image value. A null class or one outside these families
// gives null, which is handed on to the normalisation as it is.
const char *default_flags(const char *upnp_class) {
    if (upnp_class == nullptr) return nullptr;
    if (pav_didl_class_is_derived_from(upnp_class, "object.item.imageItem")) return kImageFlags;
    if (pav_didl_class_is_derived_from(upnp_class, "object.item.audioItem") ||
        pav_didl_class_is_derived_from(upnp_class, "object.item.videoItem")) {
        return kAudioVideoFlags;
    }
    return nullptr;
}

// Tries the sources in order: a dc:title that already has text, the metadata's title, a title made
// from the file name, and last the fixed unknown title. A blank dc:title counts as missing and is
// replaced.
bool set_title(xmlNode *item, const pmedia_metadata *metadata, const char *path) {
    pu_uchar_buffer text;
    xmlNode *title = pav_xml_find_element(item->children, "dc:title");
    if (title != nullptr && has_text(pu_xml_dom_element_get_text_str(title, text.get()))) {
        return true;
    }
    const char *chosen = pmetadata_unknown_title();
    // Declared outside the branches because chosen may point into this buffer until the title has
    // been written.
    pu_uchar_buffer name;
    if (has_text(metadata->title)) {
        chosen = metadata->title;
    } else if (pmedia_path_get_title(path, text.get()) && has_text(text.str()) &&
               pu_utf8_from_name(text.str(), name.get())) {
        // A name in another encoding (Latin-1 from an older system) still gives a readable title.
        chosen = name.str();
    }
    return pav_xml_set_element(item, "dc:title", chosen, true) != nullptr;
}

// An existing dc:date wins, so a date taken from the media itself is not overwritten; otherwise
// the file's modification time stands in. A file whose status cannot be read fails the item.
bool set_date(xmlNode *item, const char *path) {
    if (pav_xml_find_element(item->children, "dc:date") != nullptr) return true;
    pu_file_status status;
    pu_uchar_buffer date;
    return pu_file_get_status(path, &status) && pmedia_date_to_string(status.mtime, date.get()) &&
           pav_xml_add_element(item, "dc:date", date.str()) != nullptr;
}

// Keeps the two attributes consistent: a restricted item has restricted="1" and no
// dlna:dlnaManaged, an unrestricted one has "0" and a dlna:dlnaManaged. A managed value already
// present on an unrestricted item is kept rather than reset to the default.
bool set_restricted(xmlNode *item, bool restricted) {
    if (!pav_xml_set_attribute(item, "restricted", restricted ? "1" : "0")) return false;
    const bool managed = pav_xml_find_attribute(item, "dlna:dlnaManaged") != nullptr;
    if (restricted) return !managed || pav_xml_remove_attribute(item, "dlna:dlnaManaged");
    return managed || pav_xml_set_attribute(item, "dlna:dlnaManaged", kDlnaManagedItem);
}

// Step 7 for one res: its size, the item's timestamp and the normalised protocolInfo.
bool complete_res(xmlNode *item, xmlNode *res, const char *path, const char *flags) {
    // Either attribute means the size is already described, so the file's size is added only when
    // both are absent.
    if (pav_xml_find_attribute(res, "size") == nullptr &&
        pav_xml_find_attribute(res, "dlna:cleartextSize") == nullptr) {
        pu_file_status status;
        char size[24];
        if (!pu_file_get_status(path, &status)) return false;
        // The formatter returns the number of digits, and the terminator is written here. The
        // largest 64-bit value has 20 digits, so 24 bytes leave room for it.
        size[pu_str_fmt_uint64(size, status.size)] = '\0';
        if (!pav_xml_set_attribute(res, "size", size)) return false;
    }
    if (!pmetadata_item_set_timestamp(item, path)) return false;
    pu_uchar_buffer scratch;
    // A res without protocolInfo is accepted unchanged; only one that is present must normalise
    // successfully.
    return pav_xml_find_attribute(res, "protocolInfo") == nullptr ||
           pmetadata_res_normalize_protocol_info(res, "http-get", "01", "0", flags, scratch.get());
}

// With internal set, pemra:timestamp and dlna:ifoFileURI are left out; internal_copy writes its
// own dlna:ifoFileURI based on the file URI.
bool copy_attributes(xmlNode *to, xmlNode *from, bool internal) {
    for (xmlAttr *a = from->properties; a != nullptr; a = a->next) {
        if (internal && (pav_xml_attribute_name_equal(a, "pemra:timestamp") ||
                         pav_xml_attribute_name_equal(a, "dlna:ifoFileURI"))) {
            continue;
        }
        if (!pu_xml_dom_element_copy_attr(to, a)) return false;
    }
    return true;
}

// Adds a res for clients outside, with all attributes of the original. A res that has its own text
// keeps it as the address; otherwise one is built from the base URL, the item's id, a suffix and
// the file's extension. On failure the half-built copy is removed again.
bool external_copy(pmetadata_common_populator *p, xmlNode *item, xmlNode *res, uint32_t index,
                   const char *path) {
    xmlNode *copy = pav_xml_add_element(item, "res", nullptr);
    if (copy == nullptr) return false;
    pu_uchar_buffer text;
    bool ok = copy_attributes(copy, res, false);
    const char *own = pu_xml_dom_element_get_text_str(res, text.get());
    if (ok && own != nullptr) {
        ok = pu_xml_dom_element_set_text(copy, own);
    } else if (ok) {
        pu_uchar_buffer id;
        pu_uchar_buffer url;
        // The index is the position among the original res elements, so the first gets "C0" and
        // the second "C1", which keeps the URLs of one item apart.
        const std::string suffix = "C" + std::to_string(index);
        const char *extension = pu_file_get_suffix(path);
        // A generated URL needs the item's id, so an item without one fails here. A file without
        // an extension passes null instead of an empty string.
        ok = pav_xml_get_attribute_value2(item, "id", id.get()) != nullptr &&
             pmetadata_make_resource_url(p->head.resource_url_base, id.str(), suffix.c_str(),
                                         *extension != '\0' ? extension : nullptr, url.get()) &&
             pu_xml_dom_element_set_text(copy, url.str());
    }
    if (!ok) pu_xml_dom_node_remove(copy);
    return ok;
}

// Adds a res whose text is the file URI, whatever text the original had, and whose protocolInfo,
// if there is one, is turned into its internal form. As in external_copy, a failed copy is taken
// out again.
bool internal_copy(xmlNode *item, xmlNode *res, const char *file_uri) {
    xmlNode *copy = pav_xml_add_element(item, "res", nullptr);
    if (copy == nullptr) return false;
    bool ok = copy_attributes(copy, res, true);
    xmlAttr *info = ok ? pav_xml_find_attribute(copy, "protocolInfo") : nullptr;
    if (info != nullptr) {
        pu_uchar_buffer value;
        pu_uchar_buffer internal;
        ok = pu_xml_dom_attr_get_value_str(info, value.get()) != nullptr &&
             pmetadata_protocol_info_make_internal(value.str(), internal.get()) &&
             pu_xml_dom_attr_set_value(info, internal.str());
    }
    ok = ok && pu_xml_dom_element_set_text(copy, file_uri);
    if (ok && pav_xml_find_attribute(res, "dlna:ifoFileURI") != nullptr) {
        const std::string ifo = std::string(file_uri) + ".ifo";
        ok = pav_xml_set_attribute(copy, "dlna:ifoFileURI", ifo.c_str());
    }
    if (!ok) pu_xml_dom_node_remove(copy);
    return ok;
}

// Null counts as blank. Only the four XML whitespace characters are skipped, so a no-break space
// is still text.
bool is_blank_text(const xmlChar *text) {
    for (const xmlChar *c = text; c != nullptr && *c != '\0'; ++c) {
        if (*c != '\r' && *c != '\n' && *c != '\t' && *c != ' ') return false;
    }
    return true;
}

// Drops child elements without visible text, even if they carry attributes; desc is exempt.
// xmlNodeGetContent includes the text of nested elements, so a parent with a filled child stays.
void remove_empty_properties(xmlNode *item) {
    // Nodes are collected first and removed afterwards, because removing one during the walk would
    // destroy the next pointer the loop still needs.
    std::vector<xmlNode *> removed;
    for (xmlNode *c = first_element(item->children); c != nullptr; c = first_element(c->next)) {
        if (pav_xml_element_name_equal(c, "desc")) continue;
        xmlChar *text = xmlNodeGetContent(c);
        if (is_blank_text(text)) removed.push_back(c);
        // xmlNodeGetContent returns an allocated copy that the caller has to free.
        xmlFree(text);
    }
    for (xmlNode *c : removed) pu_xml_dom_node_remove(c);
}

// Covers the attributes and direct text of the item's child elements; the item's own attributes
// and text nested deeper are not touched. pmetadata_clean_text returns true when it replaced
// something, and only then is the value written back.
bool clean_values(xmlNode *item) {
    std::string cleaned;
    pu_uchar_buffer value;
    for (xmlNode *c = first_element(item->children); c != nullptr; c = first_element(c->next)) {
        for (xmlAttr *a = c->properties; a != nullptr; a = a->next) {
            const char *text = pu_xml_dom_attr_get_value(a, value.get());
            if (text == nullptr || !pu_uchar_array_cat0(value.get())) return false;
            if (pmetadata_clean_text(value.str(), &cleaned)) {
                pu_log_dv(kTag, "replaced characters in attribute %s", a->name);
                if (!pu_xml_dom_attr_set_value(a, cleaned.c_str())) return false;
            }
        }
        // The check comes after the attribute loop, so a desc has its attributes cleaned while its
        // content stays as it is.
        if (pav_xml_element_name_equal(c, "desc")) continue;
        for (xmlNode *t = c->children; t != nullptr; t = t->next) {
            if (t->type != XML_TEXT_NODE && t->type != XML_CDATA_SECTION_NODE) continue;
            if (t->content == nullptr) continue;
            if (pmetadata_clean_text(reinterpret_cast<const char *>(t->content), &cleaned)) {
                pu_log_dv(kTag, "replaced characters in %s", c->name);
                // On a text or CDATA node libxml2 stores the string literally; on an element node
                // it would parse entity references, and a bare ampersand would be misread.
                xmlNodeSetContent(t, reinterpret_cast<const xmlChar *>(cleaned.c_str()));
            }
        }
    }
    return true;
}

// Puts dc:title ahead of its siblings, the order the DIDL-Lite schema expects. xmlAddPrevSibling
// unlinks the node from its old place, so no duplicate arises. An item without a title passes
// unchanged.
bool title_first(xmlNode *item) {
    xmlNode *first = first_element(item->children);
    if (first == nullptr || pav_xml_element_name_equal(first, "dc:title")) return true;
    xmlNode *title = pav_xml_find_element(first, "dc:title");
    return title == nullptr || xmlAddPrevSibling(first, title) != nullptr;
}

// Needs a non-null metadata with a file source, and a document whose item has at least one res;
// lacking the res or the file path, it returns false before changing anything.
pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    pmetadata_common_populator *p = self(populator);
    xmlNode *item = find_item(doc);
    if (item == nullptr) return false;
    // The originals are gathered before any copy is added, since copies are res elements too and a
    // live search would find them as well.
    std::vector<xmlNode *> resources;
    for (xmlNode *r = pav_xml_find_element(item->children, "res"); r != nullptr;
         r = pav_xml_find_element(r->next, "res")) {
        resources.push_back(r);
    }
    if (resources.empty()) return false;
    const char *path =
        is_file_source(metadata->source) ? pmedia_file_source_get_path(metadata->source) : nullptr;
    if (path == nullptr) return false;
    if (!set_title(item, metadata, path)) return false;
    if (metadata->upnp_class != nullptr &&
        pav_xml_find_element(item->children, "upnp:class") == nullptr &&
        pav_xml_add_element(item, "upnp:class", metadata->upnp_class) == nullptr) {
        return false;
    }
    if (!set_date(item, path) || !set_restricted(item, p->restricted != 0) ||
        !pav_xml_set_attribute(item, "pemra:file", path)) {
        return false;
    }
    // A null class leaves upnp:class unset above and gives null flags here.
    const char *flags = default_flags(metadata->upnp_class);
    // Completion comes before copying, so both copies inherit the size and the normalised
    // protocolInfo.
    for (xmlNode *r : resources) {
        if (!complete_res(item, r, path, flags)) return false;
    }
    pu_uchar_buffer file_uri;
    if (p->head.internal_resource_enabled &&
        !(pu_uri_path_to_file_uri(path, file_uri.get()) && pu_uchar_array_cat0(file_uri.get()))) {
        return false;
    }
    // Each original gives way to up to two copies and is removed only after they have been read
    // from it. Two originals with both switches on end as four res elements; with both switches
    // off the item keeps none.
    for (uint32_t i = 0; i < resources.size(); ++i) {
        if (p->head.external_resource_enabled && !external_copy(p, item, resources[i], i, path)) {
            return false;
        }
        if (p->head.internal_resource_enabled &&
            !internal_copy(item, resources[i], file_uri.str())) {
            return false;
        }
        pu_xml_dom_node_remove(resources[i]);
    }
    remove_empty_properties(item);
    if (!clean_values(item) || !title_first(item)) return false;
    // The filter runs on the finished document and the hooks run after it, so hooks see the
    // filtered result and what they add is not filtered. The hooks' result becomes that of
    // populate.
    if (!p->property_filter->apply(p->property_filter, doc)) return false;
    return p->post_populate_hooks->invoke(p->post_populate_hooks, populator, metadata, doc,
                                          nullptr);
}

// Accepts any non-null MIME type, but only for a file source whose path is an existing file; the
// document plays no part.
pu_bool is_target(pmetadata_populator *, pmedia_source *source, const char *mime_type, xmlDoc *) {
    if (mime_type == nullptr || !is_file_source(source)) return false;
    const char *path = pmedia_file_source_get_path(source);
    return path != nullptr && pu_file_is_file(path);
}

// With existing 0 the answer is update, and the file is not looked at. Otherwise the first element
// under the root is compared, whatever its name; a document without one, or a changed timestamp or
// size, asks for a reparse.
int32_t check_update(pmetadata_populator *, pmedia_source *source, const char *, xmlDoc *doc,
                     int32_t existing) {
    if (existing == 0) return pmetadata_check_update_update;
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    xmlNode *object = root != nullptr ? first_element(root->children) : nullptr;
    if (object == nullptr) return pmetadata_check_update_reparse;
    const char *path = is_file_source(source) ? pmedia_file_source_get_path(source) : nullptr;
    if (pmetadata_item_timestamp_changed(path, object) ||
        pmetadata_item_size_changed(path, object)) {
        return pmetadata_check_update_reparse;
    }
    return pmetadata_check_update_none;
}

// is_target and check_update (existing 1) in one: a single status of the file serves the
// target test and both comparisons.
int32_t check_stored_object(pmetadata_populator *, pmedia_source *source, const char *mime_type,
                            const pav_didl_object *object) {
    if (mime_type == nullptr || !is_file_source(source)) return pmetadata_check_update_none;
    const char *path = pmedia_file_source_get_path(source);
    pu_file_status status;
    // A missing file or a directory is no target, so it yields none even when there is no stored
    // object; the order of these tests matters.
    if (path == nullptr || !pu_file_get_status(path, &status) || status.is_dir) {
        return pmetadata_check_update_none;
    }
    if (object == nullptr) return pmetadata_check_update_reparse;
    return pmetadata_object_timestamp_or_size_changed(object, &status)
               ? pmetadata_check_update_reparse
               : pmetadata_check_update_none;
}

// Both members are tested for null because create also calls this on a populator whose hook list
// or filter could not be made.
void destroy(pmetadata_populator *populator) {
    pmetadata_common_populator *p = self(populator);
    if (p->post_populate_hooks != nullptr) p->post_populate_hooks->destroy(p->post_populate_hooks);
    if (p->property_filter != nullptr) p->property_filter->destroy(p->property_filter);
    pu_alloc_free(p);
}

// Only the post-populate type is known here; a null or different type is refused and the list
// stays unchanged.
pu_bool add_hook(pmetadata_populator *populator, const char *hook_type,
                 pmetadata_populator_hook hook, void *user) {
    pmetadata_common_populator *p = self(populator);
    if (hook_type == nullptr ||
        strcmp(hook_type, pmetadata_populator_hook_type_post_populate()) != 0) {
        return false;
    }
    return p->post_populate_hooks->add(p->post_populate_hooks, hook, user);
}

pu_bool remove_hook(pmetadata_populator *populator, const char *hook_type,
                    pmetadata_populator_hook hook, void *user) {
    pmetadata_common_populator *p = self(populator);
    if (hook_type == nullptr ||
        strcmp(hook_type, pmetadata_populator_hook_type_post_populate()) != 0) {
        return false;
    }
    return p->post_populate_hooks->remove(p->post_populate_hooks, hook, user);
}

// Says true even for a null type; is_target is the one that turns null away.
pu_bool is_mime_type_supported(pmetadata_populator *, const char *) {
    return true;
}

// Rewrites the list in place. Each entry is removed and its normalised form inserted at the same
// index, so count and order stay the same. When an entry fails, the ones before it have already
// been rewritten.
pu_bool get_protocol_info_list(pmetadata_populator *, const char *mime_type, pu_str_array *list) {
    const char *flags = default_flags(pmetadata_get_upnp_class_from_mime_type(mime_type));
    pu_uchar_buffer normalized;
    const uint32_t count = pu_array_count(&list->list);
    for (uint32_t i = 0; i < count; ++i) {
        if (!pmetadata_protocol_info_normalize(pu_str_array_get_pos(list, i), "http-get", "01", "0",
                                               flags, normalized.get()) ||
            !pu_str_array_remove(list, i) || !pu_str_array_inserto(list, normalized.str(), i)) {
            return false;
        }
    }
    return true;
}

pu_bool no_upload_mime_type(pmetadata_populator *, const char *) {
    return false;
}

pu_bool no_upload_profiles(pmetadata_populator *, const char *, pu_str_array *) {
    return false;
}

// The name decides how value is read: one byte for restricted, a C string for the filter. A byte
// above 1 is refused and the old setting kept. Changes affect later populate calls, not items
// already written.
pu_bool set_parameter(pmetadata_populator *populator, const char *name, const void *value) {
    pmetadata_common_populator *p = self(populator);
    if (name == nullptr || value == nullptr) return false;
    if (strcmp(name, kParameterRestricted) == 0) {
        const uint8_t byte = *static_cast<const uint8_t *>(value);
        if (byte > 1) return false;
        p->restricted = byte;
        return true;
    }
    if (strcmp(name, kParameterFilter) == 0) {
        return p->property_filter->set_filter(p->property_filter, static_cast<const char *>(value));
    }
    return false;
}

// Only restricted can be read back. The caller receives a pointer into the populator, which shows
// later changes and is valid only until destroy; on false, out is not written.
pu_bool get_parameter(pmetadata_populator *populator, const char *name, const void **out) {
    if (name == nullptr || strcmp(name, kParameterRestricted) != 0) return false;
    *out = &self(populator)->restricted;
    return true;
}

}  // namespace

pmetadata_populator *pmetadata_common_populator_create(void) {
    // Zeroed memory matters: destroy relies on members not yet created being null.
    auto *p = static_cast<pmetadata_common_populator *>(
        pu_alloc_zero(sizeof(pmetadata_common_populator)));
    if (p == nullptr) {
        pu_log_e(kTag, "out of memory for the common populator");
        return nullptr;
    }
    pmetadata_populator_head_init(&p->head, kId);
    p->head.destroy = destroy;
    p->head.is_target = is_target;
    p->head.check_update = check_update;
    p->head.check_stored_object = check_stored_object;
    p->head.populate = populate;
    p->head.add_hook = add_hook;
    p->head.remove_hook = remove_hook;
    p->head.is_mime_type_supported = is_mime_type_supported;
    p->head.get_protocol_info_list = get_protocol_info_list;
    p->head.is_upload_mime_type_supported = no_upload_mime_type;
    p->head.get_upload_profile_list = no_upload_profiles;
    p->head.set_parameter = set_parameter;
    p->head.get_parameter = get_parameter;
    // Items are restricted unless set_parameter says otherwise.
    p->restricted = 1;
    p->post_populate_hooks = pmetadata_populator_hook_list_create();
    // The filter is created only if the hook list exists, so the single null test below catches
    // the failure of either.
    p->property_filter = p->post_populate_hooks ? pmetadata_property_filter_create() : nullptr;
    if (p->property_filter == nullptr) {
        destroy(&p->head);
        return nullptr;
    }
    return &p->head;
}

const char *pmetadata_common_populator_get_id(void) {
    return kId;
}

const char *pmetadata_common_populator_parameter_name_restricted(void) {
    return kParameterRestricted;
}

const char *pmetadata_common_populator_parameter_name_filter(void) {
    return kParameterFilter;
}
