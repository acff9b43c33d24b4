// The thumbnailer cache-file populator (see transport/pmsd_thumbnailer_cache_file_populator.h).
#include "transport/pmsd_thumbnailer_cache_file_populator.h"

#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/pmedia_jpeg.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_format_support.h"
#include "metadata/pmetadata_image_populators.h"
#include "metadata/pmetadata_resource_url.h"
#include "transport/pmsd_cacher.h"
#include "transport/pmsd_jpeg_transporter_populator.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_xml_dom.h"

namespace {

// Keeps a video item's thumbnail resources in step with a picture held in the cache. check_update
// reads the DIDL document and check_stored_object reads the parsed object; both compare what the
// item carries with the cached file and report whether populate should run. populate deletes its
// earlier elements, parses the picture, lets other populators describe it on a temporary item and
// copies the suitable resources across. The pemra:populator, pemra:file and pemra:timestamp
// attributes written on each copy are the state that later checks read back, so writer and
// checkers must agree on them. The cacher has to be set beforehand, or no picture is found.
const char kTag[] = "pmsd_thumbnailer_cache_file_populator";
const char kId[] = "b4b6cf39-4540-47bd-84eb-25c2f9a8de3a";
const char kParameterCacher[] = "pmsd_thumbnailer_cache_file_populator_parameter_name_cacher";
const char kPopulatorName[] = "pmsd_thumbnailer_cache_file";
const char kVariant[] = "H0.jpg";
// The trailing semicolon is part of the match in is_taken, so the profile counts only when the
// protocolInfo has a semicolon right after it.
const char kThumbnailProfile[] = "DLNA.ORG_PN=JPEG_TN;";

// head must stay the first member: self casts the public pointer straight back to this struct, and
// that works only while both share one address.
struct populator {
    pmetadata_populator head;
    pmetadata_populator_hook_list *post_populate_hooks;
    pmsd_cacher *cacher;
    // May stay null. build_resources then leaves out the JPEG transporter step, and the temporary
    // item holds just what the first two populators gave it.
    pmedia_image_decoder_factory_list *selector;
};

populator *self(pmetadata_populator *p) {
    return reinterpret_cast<populator *>(p);
}

// Ties a pu_uchar_array to a scope, so early returns free it. Text obtained through str or through
// a getter that fills the array must be copied before the buffer goes out of scope. Copying is
// disabled because two owners would free the same array.
class buffer {
public:
    buffer() { pu_uchar_array_init(&a_); }
    ~buffer() { pu_array_free(&a_); }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    pu_uchar_array *get() { return &a_; }
    const char *str() const { return pu_uchar_array_str(&a_); }

private:
    pu_uchar_array a_;
};

// Fills st as a side effect, which lets cached_picture read the size and modification time without
// a second stat. A null path is simply not a file.
bool regular_file(const char *path, struct stat *st) {
    return path != nullptr && stat(path, st) == 0 && S_ISREG(st->st_mode);
}

// Gives a path only for a file source whose path names an existing regular file; a null source,
// another source type, a directory or a missing file gives null. The callers treat null as
// "nothing to do here".
const char *media_path(const pmedia_source *source) {
    if (source == nullptr || source->type_id == nullptr ||
        strcmp(source->type_id, pmedia_file_source_get_type_id()) != 0) {
        return nullptr;
    }
    const char *path = pmedia_file_source_get_path(source);
    struct stat st;
    return regular_file(path, &st) ? path : nullptr;
}

// Returns a copy because the text lives in a local buffer. A missing attribute comes back as an
// empty string, so callers that must tell that case apart pass present.
std::string attribute(xmlNode *element, const char *name, bool *present = nullptr) {
    buffer value;
    const char *v = pav_xml_get_attribute_value2(element, name, value.get());
    if (present != nullptr) *present = v != nullptr;
    return v != nullptr ? v : "";
}

bool is_res(xmlNode *c) {
    return c->type == XML_ELEMENT_NODE && pav_xml_element_name_equal(c, "res");
}

// Accepts an element of any name, not just res, so populate clears everything that carries this
// populator's mark.
bool is_own(xmlNode *c) {
    return c->type == XML_ELEMENT_NODE && attribute(c, "pemra:populator") == kPopulatorName;
}

xmlNode *first_own_res(xmlNode *item) {
    for (xmlNode *c = item->children; c != nullptr; c = c->next) {
        if (is_res(c) && is_own(c)) return c;
    }
    return nullptr;
}

// The fourth field of a protocolInfo, or "" when it does not parse.
std::string fourth_field(const std::string &protocol_info) {
    std::string out;
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    if (pav_protocol_info_parse(&info, protocol_info.c_str())) {
        const char *fourth = pav_protocol_info_get_additional_info(&info);
        if (fourth != nullptr) out = fourth;
    }
    pav_protocol_info_free(&info);
    return out;
}

// Looks up one parameter in the fourth field: from "DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01" the name
// DLNA.ORG_PN gives "JPEG_TN". An empty field, a bare "*", a parse failure and an absent name all
// give an empty string.
std::string dlna_param(const std::string &fourth, const char *name) {
    std::string out;
    if (fourth.empty() || fourth == "*") return out;
    pav_dlna_params params;
    pav_dlna_params_init(&params);
    if (pav_dlna_params_parse(&params, fourth.c_str())) {
        const char *v = pu_param_get_value_by_name(pav_dlna_params_get_param(&params), name);
        if (v != nullptr) out = v;
    }
    pav_dlna_params_free(&params);
    return out;
}

// A res of the object's own content that already is a DLNA thumbnail.
bool has_internal_thumbnail(xmlNode *item) {
    for (xmlNode *c = item->children; c != nullptr; c = c->next) {
        if (!is_res(c)) continue;
        buffer text;
        const char *t = pu_xml_dom_element_get_text_str(c, text.get());
        if (t == nullptr || strncmp(t, "file:", 5) != 0) continue;
        if (dlna_param(fourth_field(attribute(c, "protocolInfo")), pav_dlna_org_pn()) ==
            "JPEG_TN") {
            return true;
        }
    }
    return false;
}

// The cached picture of the media file when it is there and not empty.
bool cached_picture(const populator *p, const char *path, std::string *cached, int64_t *mtime) {
    if (p->cacher == nullptr || path == nullptr) return false;
    buffer found;
    struct stat st;
    // A cache hit alone is not enough: the file must still exist, be regular and hold at least one
    // byte. The outputs are written only after all three tests pass, so on false the caller's
    // values are unchanged.
    if (!pmsd_cacher_lookup(p->cacher, path, kVariant, found.get()) ||
        !regular_file(found.str(), &st) || st.st_size == 0) {
        return false;
    }
    *cached = found.str();
    *mtime = static_cast<int64_t>(st.st_mtime);
    return true;
}

// What one run owns, freed on every path.
struct run_state {
    pmedia_metadata *metadata = nullptr;
    xmlDoc *doc = nullptr;
    run_state() = default;
    run_state(const run_state &) = delete;
    run_state &operator=(const run_state &) = delete;
    ~run_state() {
        if (metadata != nullptr) metadata->free(metadata);
        if (doc != nullptr) xmlFreeDoc(doc);
    }
};

// On success the metadata belongs to the caller, here a run_state. On failure the pointer is reset
// to null so that the run_state destructor has nothing to free.
bool parse_picture(const std::string &path, pmedia_metadata **metadata) {
    pmedia_source *source = pmedia_file_source_create();
    pmedia_parser *parser = pmedia_jpeg_parser_create();
    const bool ok = source != nullptr && parser != nullptr &&
                    pmedia_file_source_set_path(source, path.c_str()) &&
                    parser->set_source(parser, source) && parser->parse(parser, metadata);
    if (parser != nullptr) parser->free(parser);
    if (source != nullptr) source->free(source);
    if (!ok) {
        *metadata = nullptr;
        pu_log_wv(kTag, "%s is not a JPEG picture", path.c_str());
    }
    return ok;
}

// One temporary populator, set up like this one, run on the temporary item and destroyed.
bool run_one(const populator *p, pmetadata_populator *q, const char *parameter, const void *value,
             run_state &run) {
    if (q == nullptr) return false;
    // The temporary populator takes over the URL base and both resource switches, so it works
    // under the same settings as the populator that started it.
    q->set_resource_url_base(q, p->head.resource_url_base);
    q->set_external_resource_enabled(q, p->head.external_resource_enabled != 0);
    q->set_internal_resource_enabled(q, p->head.internal_resource_enabled != 0);
    pmedia_metadata *md = run.metadata;
    // The chain stops at the first refusal: the parameter must be set before the populator is
    // asked about the item, and populate runs only if both checks agree. The 0 tells check_update
    // that the item is new. Whatever the result, q is destroyed below, so callers can hand over a
    // freshly created one, even a null one.
    const bool ok = (parameter == nullptr || q->set_parameter(q, parameter, value)) &&
                    q->is_target(q, md->source, md->mime_type, run.doc) &&
                    q->check_update(q, md->source, md->mime_type, run.doc, 0) != 0 &&
                    q->populate(q, md, run.doc);
    q->destroy(q);
    return ok;
}

bool build_resources(const populator *p, run_state &run, const char *id) {
    run.doc = pmetadata_didl_create_item(id, "0", nullptr, run.metadata->mime_type);
    if (run.doc == nullptr) return false;
    if (!run_one(p, pmetadata_jpeg_base_populator_create(), nullptr, nullptr, run) ||
        !run_one(p, pmetadata_common_populator_create(),
                 pmetadata_common_populator_parameter_name_filter(), "*", run)) {
        return false;
    }
    // This step passes the address of the selector pointer, not the pointer itself, because
    // set_parameter reads its value as a pointer to a pointer.
    return p->selector == nullptr ||
           run_one(p, pmsd_jpeg_transporter_populator_create(),
                   pmsd_jpeg_populator_parameter_name_image_decoder_selector(), &p->selector, run);
}

// The resources of the temporary item that the video takes: unconverted ones, and converted
// ones only when they are JPEG_TN.
bool is_taken(xmlNode *res, bool *converted) {
    bool present = false;
    const std::string info = attribute(res, "protocolInfo", &present);
    // Without a protocolInfo there is no way to tell whether the resource is converted, so it is
    // not taken.
    if (!present) return false;
    *converted = !pav_dlna_is_unconverted(fourth_field(info).c_str());
    // An unconverted resource is taken whatever its profile. A converted one needs JPEG_TN, so a
    // JPEG_SM reduction, for example, stays behind on the temporary item.
    return !*converted || info.find(kThumbnailProfile) != std::string::npos;
}

// A copy of res at the end of item, in the item's own namespaces.
xmlNode *copy_res(xmlNode *item, xmlNode *res) {
    buffer text;
    xmlNode *copy =
        pav_xml_add_element(item, "res", pu_xml_dom_element_get_text_str(res, text.get()));
    if (copy == nullptr) return nullptr;
    // The attributes are copied one at a time, and if one fails the new element is removed again,
    // so the item never keeps a res with only part of its attributes.
    for (xmlAttr *a = res->properties; a != nullptr; a = a->next) {
        if (!pu_xml_dom_element_copy_attr(copy, a)) {
            pu_xml_dom_node_remove(copy);
            return nullptr;
        }
    }
    return copy;
}

// Counts elements of every name, titles and the like included, and skips text nodes, so whitespace
// in the document does not change the size tags.
uint32_t child_element_count(xmlNode *item) {
    uint32_t n = 0;
    for (xmlNode *c = item->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) ++n;
    }
    return n;
}

bool add_from_cache(const populator *p, xmlNode *item, const std::string &cached, int64_t mtime) {
    buffer id_text;
    // The id goes into the temporary item and into each URL, so an item without one cannot be
    // given resources.
    if (pav_xml_get_attribute_value2(item, "id", id_text.get()) == nullptr) return false;
    const std::string id = id_text.str();
    run_state run;
    if (!parse_picture(cached, &run.metadata) || !build_resources(p, run, id.c_str())) {
        return false;
    }
    xmlNode *temporary = pmetadata_find_item(run.doc);
    if (temporary == nullptr) return false;
    const std::string stamp = std::to_string(mtime);
    // Counted after populate has removed the old elements, so a rerun on an otherwise unchanged
    // item gives the same tags. With 3 child elements left, the first copy becomes H4 and the
    // second H5.
    uint32_t n = child_element_count(item);
    for (xmlNode *r = temporary->children; r != nullptr; r = r->next) {
        bool converted = false;
        if (!is_res(r) || !is_taken(r, &converted)) continue;
        xmlNode *copy = copy_res(item, r);
        if (copy == nullptr) return false;
        ++n;
        buffer url;
        const std::string tag = "H" + std::to_string(n);
        // Replaces what was copied from the temporary item: the text becomes a URL with this
        // item's id and tag, and the attributes tie the copy to the cached file. Only an
        // unconverted copy is switched to the file transporter; a converted one keeps the
        // transporter attribute it was copied with. pemra:file and pemra:timestamp are what
        // check_update compares later.
        const bool ok = pmetadata_make_resource_url(p->head.resource_url_base, id.c_str(),
                                                    tag.c_str(), "jpg", url.get()) &&
                        pu_xml_dom_element_set_text(copy, url.str()) &&
                        pav_xml_set_attribute(copy, "pemra:file", cached.c_str()) &&
                        (converted || pav_xml_set_attribute(copy, "pemra:transporter", "file")) &&
                        pav_xml_set_attribute(copy, "pemra:timestamp", stamp.c_str()) &&
                        pav_xml_set_attribute(copy, "pemra:populator", kPopulatorName);
        if (!ok) {
            // Removes the copy that could not be finished, so no res is left with an incomplete
            // set of the attributes that later checks depend on.
            pu_xml_dom_node_remove(copy);
            pu_log_wv(kTag, "cannot copy a resource of the cached picture %s", cached.c_str());
            return false;
        }
    }
    return true;
}

pu_bool populate(pmetadata_populator *populator_head, pmedia_metadata *metadata, xmlDoc *doc) {
    populator *p = self(populator_head);
    xmlNode *item = pmetadata_find_item(doc);
    const char *path = metadata != nullptr ? media_path(metadata->source) : nullptr;
    if (item == nullptr || path == nullptr) return false;
    for (xmlNode *c = item->children; c != nullptr;) {
        // The next node is read first because c may be removed, after which its links can't be
        // followed.
        xmlNode *next = c->next;
        if (is_own(c)) pu_xml_dom_node_remove(c);
        c = next;
    }
    std::string cached;
    int64_t mtime = 0;
    // An internal thumbnail or a missing cached picture is not an error: the old resources are
    // already gone, nothing replaces them and the hooks still run. Only a failure while building
    // from a picture that was found ends the run early.
    if (!has_internal_thumbnail(item) && cached_picture(p, path, &cached, &mtime) &&
        !add_from_cache(p, item, cached, mtime)) {
        return false;
    }
    return p->post_populate_hooks->invoke(p->post_populate_hooks, populator_head, metadata, doc,
                                          nullptr);
}

pu_bool is_target(pmetadata_populator *, pmedia_source *source, const char *mime_type,
                  xmlDoc *doc) {
    xmlNode *item = pmetadata_find_item(doc);
    if (mime_type == nullptr || media_path(source) == nullptr || item == nullptr) return false;
    // An item that already carries a resource from here stays a target even when it has an
    // internal thumbnail; otherwise check_update would never get to ask for the outdated resource
    // to be removed.
    return first_own_res(item) != nullptr || !has_internal_thumbnail(item);
}

int32_t check_update(pmetadata_populator *populator_head, pmedia_source *source, const char *,
                     xmlDoc *doc, int32_t existing) {
    // A new item is answered without touching the document or the cache; the comparison below
    // makes sense only for an item populated earlier.
    if (existing == 0) return pmetadata_check_update_none;
    const populator *p = self(populator_head);
    xmlNode *item = pmetadata_find_item(doc);
    if (item == nullptr) return pmetadata_check_update_none;
    std::string cached;
    int64_t mtime = 0;
    const bool available =
        !has_internal_thumbnail(item) && cached_picture(p, media_path(source), &cached, &mtime);
    xmlNode *own = first_own_res(item);
    if (own == nullptr) {
        return available ? pmetadata_check_update_update : pmetadata_check_update_none;
    }
    // The item has a resource but its picture is gone or no longer wanted, so an update is
    // requested to let populate delete it.
    if (!available) return pmetadata_check_update_update;
    bool has_file = false;
    bool has_stamp = false;
    const std::string file = attribute(own, "pemra:file", &has_file);
    const std::string stamp = attribute(own, "pemra:timestamp", &has_stamp);
    if (!has_file || !has_stamp) return pmetadata_check_update_none;
    // The time is compared as text and for inequality, not for being newer: a stamp of "1000"
    // against a file time of 1060 or of 940 both ask for an update. A changed cache path does too.
    return file != cached || stamp != std::to_string(mtime) ? pmetadata_check_update_update
                                                            : pmetadata_check_update_none;
}

// The stored object's res of this populator, and whether one of its own content already is a
// DLNA thumbnail: the two things is_target and check_update read from a document, here read
// from the parsed object in one pass.
const pav_didl_object_property *stored_own_res(const pav_didl_object *object, bool *internal) {
    *internal = false;
    const pav_didl_object_property *own = nullptr;
    const pav_didl_object_property_array *props = object->properties;
    const char *res = pav_didl_element_name_res();
    const char *populator_name = pav_didl_attribute_name_pemra_populator();
    const char *protocol_info = pav_didl_attribute_name_protocol_info();
    for (uint32_t i = 0; props != nullptr && i < props->count; ++i) {
        const pav_didl_object_property &r = props->properties[i];
        // Names are compared by address, so this relies on the object using the same name strings
        // that the pav_didl functions return. The populator attribute's value is ordinary text and
        // goes through strcmp.
        if (r.name != res) continue;
        const char *by = pav_didl_object_attribute_array_get_value(r.attributes, populator_name);
        // Keeps the first match, as first_own_res does, but the loop goes on because an internal
        // thumbnail may come later.
        if (own == nullptr && by != nullptr && strcmp(by, kPopulatorName) == 0) own = &r;
        if (*internal || r.value == nullptr || strncmp(r.value, "file:", 5) != 0) continue;
        const char *info = pav_didl_object_attribute_array_get_value(r.attributes, protocol_info);
        *internal =
            dlna_param(fourth_field(info != nullptr ? info : ""), pav_dlna_org_pn()) == "JPEG_TN";
    }
    return own;
}

// is_target and check_update (existing 1) on the stored object, with one status of the media
// file and one look-up in the cache.
int32_t check_stored_object(pmetadata_populator *populator_head, pmedia_source *source,
                            const char *mime_type, const pav_didl_object *object) {
    if (object == nullptr || object->name != pav_didl_element_name_item() || mime_type == nullptr) {
        return pmetadata_check_update_none;
    }
    const char *path = media_path(source);
    if (path == nullptr) return pmetadata_check_update_none;
    bool internal = false;
    const pav_didl_object_property *own = stored_own_res(object, &internal);
    // Matches the case where is_target refuses the item: it has its own thumbnail and nothing from
    // here to clean up.
    if (own == nullptr && internal) return pmetadata_check_update_none;
    std::string cached;
    int64_t mtime = 0;
    // Testing internal first spares the cache look-up when its result could not matter.
    const bool available = !internal && cached_picture(self(populator_head), path, &cached, &mtime);
    if (own == nullptr) {
        return available ? pmetadata_check_update_update : pmetadata_check_update_none;
    }
    if (!available) return pmetadata_check_update_update;
    // An empty value reads as none, as it does from the document.
    const char *file = pav_didl_object_attribute_array_get_value(
        own->attributes, pav_didl_attribute_name_pemra_file());
    const char *stamp = pav_didl_object_attribute_array_get_value(
        own->attributes, pav_didl_attribute_name_pemra_timestamp());
    if (file == nullptr || *file == '\0' || stamp == nullptr || *stamp == '\0') {
        return pmetadata_check_update_none;
    }
    return cached != file || std::to_string(mtime) != stamp ? pmetadata_check_update_update
                                                            : pmetadata_check_update_none;
}

// Both values are pointers to pointers, and only the inner pointer is stored, so the cacher and
// the decoder list must outlive their use here. A null value is refused, but one that points to a
// null pointer is accepted and clears the setting. Unknown names return false.
pu_bool set_parameter(pmetadata_populator *populator_head, const char *name, const void *value) {
    populator *p = self(populator_head);
    if (name == nullptr || value == nullptr) return false;
    if (strcmp(name, kParameterCacher) == 0) {
        p->cacher = *static_cast<pmsd_cacher *const *>(value);
        return true;
    }
    if (strcmp(name, pmsd_jpeg_populator_parameter_name_image_decoder_selector()) == 0) {
        p->selector = *static_cast<pmedia_image_decoder_factory_list *const *>(value);
        return true;
    }
    return false;
}

pu_bool get_parameter(pmetadata_populator *populator_head, const char *name, const void **out) {
    populator *p = self(populator_head);
    if (name == nullptr || out == nullptr || strcmp(name, kParameterCacher) != 0) return false;
    *out = &p->cacher;
    return true;
}

}  // namespace

pmetadata_populator *pmsd_thumbnailer_cache_file_populator_create(void) {
    populator *p =
        pmetadata_hooked_create<populator>(kId, kTag, "thumbnailer cache-file populator");
    if (p == nullptr) return nullptr;
    // These callbacks are installed on top of what pmetadata_hooked_create set up. is_target,
    // check_update and check_stored_object apply the same rules, so a change to one of them has to
    // be carried into the others.
    p->head.is_target = is_target;
    p->head.check_update = check_update;
    p->head.check_stored_object = check_stored_object;
    p->head.populate = populate;
    p->head.set_parameter = set_parameter;
    p->head.get_parameter = get_parameter;
    return &p->head;
}

const char *pmsd_thumbnailer_cache_file_populator_get_id(void) {
    return kId;
}

const char *pmsd_thumbnailer_cache_file_populator_parameter_name_cacher(void) {
    return kParameterCacher;
}
