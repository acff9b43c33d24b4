// The thumbnail side-file populator.
#include "metadata/pmetadata_thm_populator.h"

#include <string.h>

#include <string>
#include <vector>

#include "av/pav_didl_object.h"
#include "av/pav_xml.h"
#include "media/pmedia_jpeg.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_image_populators.h"
#include "metadata/pmetadata_resource_url.h"
#include "metadata/pmetadata_side_file.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_xml_dom.h"

namespace {

// Keeps the thumbnail res elements of a video item in step with a picture lying beside the video.
// The target test and the update check use the same search as the populate step, so they agree on
// which picture counts. Populating removes the res marked by an earlier run, builds new ones on a
// temporary item with private populators, stamps them with the picture's path and time, and copies
// them into the real item. Those stamps are what a later update check compares with the disk.
const char kTag[] = "pmetadata_thm_populator";
const char kId[] = "50f4a300-11b4-451c-9d07-df8450585a69";
const char kHookType[] = "pmetadata_thm_populator_hook_type_post_add_thumbnail_res";
const char kPopulatorName[] = "thm";
// Classes derived from this one qualify, whether the class is read from the item or worked out
// from the MIME type.
const char kVideo[] = "object.item.videoItem";
// The last name tried for WMV. It holds no id, so one such picture serves all the WMV files in its
// folder.
const char kSmall[] = "AlbumArtSmall.jpg";

using thm_populator = pmetadata_side_file_hooked;

thm_populator *self(pmetadata_populator *p) {
    return reinterpret_cast<thm_populator *>(p);
}

// What one thumbnail run owns: the thumbnail's metadata, the private populators and the
// temporary document, freed on every path.
struct run_state {
    pmedia_metadata *metadata = nullptr;
    pmetadata_populator *jpeg = nullptr;
    pmetadata_populator *common = nullptr;
    xmlDoc *doc = nullptr;
    run_state() = default;
    run_state(const run_state &) = delete;
    run_state &operator=(const run_state &) = delete;
    // The temporary document goes last, after the populators that worked on it.
    ~run_state() {
        release_populators();
        if (doc != nullptr) xmlFreeDoc(doc);
    }
    void release_populators() {
        if (jpeg != nullptr) jpeg->destroy(jpeg);
        if (common != nullptr) common->destroy(common);
        if (metadata != nullptr) metadata->free(metadata);
        // Cleared because add_thumbnail releases these early and the destructor then calls this
        // again; stale pointers would be freed twice.
        jpeg = common = nullptr;
        metadata = nullptr;
    }
};

// failed means the video itself is not a readable path and leaves the item alone, while none means
// the video is there without a picture, so res from an earlier run are out of date.
enum class search_result { failed, none, found };

// Cameras' names first, then for WMV the album pictures of media players.
search_result find_thumbnail(const char *path, const char *mime_type, std::string *thumbnail) {
    if (path == nullptr || !pu_file_is_file(path)) return search_result::failed;
    const std::string video = path;
    const size_t dot = video.rfind('.');
    const size_t slash = video.rfind('/');
    // A "." in a folder's name belongs to no thumbnail of this file.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return search_result::none;
    }
    // The stem keeps its dot: /media/clip.mpg gives the stem "/media/clip.", the folder "/media/"
    // and the name part "clip.", so the candidates are clip.thm, clip.THM and clip.Thm.
    const std::string stem = video.substr(0, dot + 1);
    const std::string dir = pmetadata_side_file_directory(video);
    const std::string stem_name = stem.substr(dir.size());
    const std::string lower = stem_name + "thm", upper = stem_name + "THM",
                      title = stem_name + "Thm";
    // The array points into the three strings above, which must stay alive and unchanged until the
    // search returns.
    const char *const cameras[] = {lower.c_str(), upper.c_str(), title.c_str()};
    if (pmetadata_side_file_find(dir, cameras, 3, thumbnail)) return search_result::found;
    if (mime_type == nullptr || !pmetadata_side_file_subtype_is(mime_type, "x-ms-wmv"))
        return search_result::none;
    std::string id;
    // A file without a usable id is no error here: the search moves on to the name that needs
    // none.
    if (pmetadata_side_file_wm_collection_id(path, &id)) {
        const std::string large = "AlbumArt_{" + id + "}_Large.jpg";
        const std::string small = "AlbumArt_{" + id + "}_Small.jpg";
        // The large picture is preferred to the small one.
        const char *const names[] = {large.c_str(), small.c_str()};
        if (pmetadata_side_file_find(dir, names, 2, thumbnail)) return search_result::found;
    }
    static const char *const kOnlySmall[] = {kSmall};
    return pmetadata_side_file_find(dir, kOnlySmall, 1, thumbnail) ? search_result::found
                                                                   : search_result::none;
}

// Copies the value out by the buffer's length, since the buffer ends with this call. An absent
// attribute and an empty one both give "", and *present tells them apart.
std::string attribute_of(xmlNode *element, const char *name, bool *present) {
    pu_uchar_buffer value;
    const char *text = pav_xml_get_attribute_value(element, name, value.get());
    *present = text != nullptr;
    return text != nullptr ? std::string(text, value.get()->used) : std::string();
}

// The mark is what separates res written here from those of other populators, which must be
// neither removed nor compared.
bool is_own_res(xmlNode *res) {
    bool present = false;
    return attribute_of(res, "pemra:populator", &present) == kPopulatorName && present;
}

// The search starts at the given node itself, so a caller that wants the following res passes
// r->next. A null node ends the walk.
xmlNode *next_res(xmlNode *node) {
    return node != nullptr ? pav_xml_find_element(node, "res") : nullptr;
}

xmlNode *first_own_res(xmlNode *item) {
    for (xmlNode *r = next_res(item->children); r != nullptr; r = next_res(r->next)) {
        if (is_own_res(r)) return r;
    }
    return nullptr;
}

void remove_own_res(xmlNode *item) {
    xmlNode *r = next_res(item->children);
    while (r != nullptr) {
        // The next res is found before r is removed, because r's links are of no use once it has
        // left the tree.
        xmlNode *next = next_res(r->next);
        if (is_own_res(r)) pu_xml_dom_node_remove(r);
        r = next;
    }
}

bool parse_thumbnail(const std::string &thumbnail, pmedia_metadata **metadata) {
    pmedia_source *source = pmedia_file_source_create();
    pmedia_parser *parser = pmedia_jpeg_parser_create();
    // The chain stops at the first failure, so a source or parser that could not be created is not
    // used.
    const bool ok = source != nullptr && parser != nullptr &&
                    pmedia_file_source_set_path(source, thumbnail.c_str()) &&
                    parser->set_source(parser, source) && parser->parse(parser, metadata);
    // The parser goes first because it was given the source and may still refer to it.
    if (parser != nullptr) parser->free(parser);
    if (source != nullptr) source->free(source);
    if (!ok) {
        *metadata = nullptr;
        pu_log_wv(kTag, "%s is not a JPEG picture", thumbnail.c_str());
    }
    return ok;
}

// Steps of the private populators on the temporary item; false at the first that fails.
bool build_resources(thm_populator *p, run_state &run, const char *id) {
    run.doc = pmetadata_didl_create_item(id, "TEMP_PARENT_ID", nullptr, run.metadata->mime_type);
    run.jpeg = pmetadata_jpeg_base_populator_create();
    run.common = pmetadata_common_populator_create();
    if (run.doc == nullptr || run.jpeg == nullptr || run.common == nullptr ||
        !run.common->set_parameter(run.common, pmetadata_common_populator_parameter_name_filter(),
                                   "*")) {
        pu_log_e(kTag, "cannot set up the thumbnail's populators");
        return false;
    }
    for (pmetadata_populator *q : {run.jpeg, run.common}) {
        q->set_resource_url_base(q, p->head.resource_url_base);
        q->set_external_resource_enabled(q, p->head.external_resource_enabled != 0);
        q->set_internal_resource_enabled(q, p->head.internal_resource_enabled != 0);
    }
    for (pmetadata_populator *q : {run.jpeg, run.common}) {
        if (!q->is_target(q, run.metadata->source, run.metadata->mime_type, run.doc) ||
            !q->populate(q, run.metadata, run.doc)) {
            return false;
        }
    }
    return true;
}

// Marks every res of the temporary item as the thumbnail's and gives external copies their URL.
bool mark_resources(thm_populator *p, xmlDoc *doc, const char *id, const std::string &thumbnail,
                    const std::string &stamp) {
    xmlNode *item = pmetadata_side_file_object(doc, false);
    if (item == nullptr) return false;
    uint32_t index = 0;
    // The index moves on for a skipped res too, so a suffix is the position among all res. With an
    // internal res in second place, the external ones around it get T0 and T2.
    for (xmlNode *r = next_res(item->children); r != nullptr; r = next_res(r->next), ++index) {
        if (!pav_xml_set_attribute(r, "pemra:file", thumbnail.c_str()) ||
            !pav_xml_set_attribute(r, "pemra:timestamp", stamp.c_str()) ||
            !pav_xml_set_attribute(r, "pemra:populator", kPopulatorName)) {
            return false;
        }
        bool present = false;
        const std::string info = attribute_of(r, "protocolInfo", &present);
        // A match at position 0 is a prefix test. Such a res keeps the text the populators gave
        // it, as all do when external resources are off; the three marks above are set regardless.
        if (!p->head.external_resource_enabled || info.rfind("internal:", 0) == 0) continue;
        pu_uchar_buffer url;
        const std::string suffix = "T" + std::to_string(index);
        if (!pmetadata_make_resource_url(p->head.resource_url_base, id, suffix.c_str(), "jpg",
                                         url.get()) ||
            !pu_xml_dom_element_set_text(r, url.str())) {
            return false;
        }
    }
    return true;
}

// A copy of the res at the end of the item, in the item's own namespaces.
xmlNode *copy_res(xmlNode *item, xmlNode *res) {
    pu_uchar_buffer text;
    xmlNode *copy =
        pav_xml_add_element(item, "res", pu_xml_dom_element_get_text_str(res, text.get()));
    if (copy == nullptr) return nullptr;
    for (xmlAttr *a = res->properties; a != nullptr; a = a->next) {
        if (!pu_xml_dom_element_copy_attr(copy, a)) {
            pu_xml_dom_node_remove(copy);
            return nullptr;
        }
    }
    return copy;
}

// Parses the picture, builds and marks res on a temporary item, then copies them over. If a copy
// or a hook fails, the res already copied stay in the item; remove_own_res clears them when
// populate next gets that far.
bool add_thumbnail(thm_populator *p, pmedia_metadata *metadata, xmlDoc *doc, xmlNode *item,
                   const std::string &thumbnail) {
    pu_uchar_buffer id;
    // The id is needed before anything is built, because the temporary item and the external URLs
    // are made from it.
    if (pav_xml_get_attribute_value2(item, "id", id.get()) == nullptr) return false;
    run_state run;
    if (!parse_thumbnail(thumbnail, &run.metadata)) return false;
    int64_t mtime = 0;
    // The status check supplies the time for the stamp and refuses a picture that vanished or
    // stopped being a side file while the res were being built.
    if (!build_resources(p, run, id.str()) || !pmetadata_side_file_status(thumbnail, &mtime) ||
        !mark_resources(p, run.doc, id.str(), thumbnail, pmetadata_side_file_time_text(mtime))) {
        return false;
    }
    // The res are finished, so the picture's metadata and the private populators can go before the
    // hooks run. The document must stay, since the nodes collected next belong to it.
    run.release_populators();
    std::vector<xmlNode *> resources;
    // mark_resources has already succeeded on this document, so it has an item and the result can
    // be used without a null test.
    for (xmlNode *r = next_res(pmetadata_side_file_object(run.doc, false)->children); r != nullptr;
         r = next_res(r->next)) {
        resources.push_back(r);
    }
    for (xmlNode *r : resources) {
        xmlNode *copy = copy_res(item, r);
        if (copy == nullptr ||
            !p->post_add_hooks->invoke(p->post_add_hooks, &p->head, metadata, doc, &copy)) {
            return false;
        }
    }
    return true;
}

pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    thm_populator *p = self(populator);
    xmlNode *item = pmetadata_side_file_object(doc, false);
    if (item == nullptr || metadata == nullptr) return false;
    std::string thumbnail;
    const search_result found = find_thumbnail(pmetadata_side_file_source_path(metadata->source),
                                               metadata->mime_type, &thumbnail);
    // Leaves before anything is removed, so a video that cannot be reached for the moment keeps
    // its thumbnail res.
    if (found == search_result::failed) return false;
    // Removal happens even when no picture was found: that is how the res of a deleted thumbnail
    // disappear. It also keeps a second run from adding duplicates.
    remove_own_res(item);
    if (found == search_result::found && !add_thumbnail(p, metadata, doc, item, thumbnail)) {
        return false;
    }
    return p->post_populate_hooks->invoke(p->post_populate_hooks, populator, metadata, doc,
                                          nullptr);
}

pu_bool is_target(pmetadata_populator *, pmedia_source *source, const char *mime_type,
                  xmlDoc *doc) {
    const char *path = pmetadata_side_file_source_path(source);
    xmlNode *item = pmetadata_side_file_object(doc, false);
    if (path == nullptr || item == nullptr) return false;
    pu_uchar_buffer upnp_class;
    const char *text = pav_xml_get_element_value2(item->children, "upnp:class", upnp_class.get());
    std::string thumbnail;
    // An item without a class yet is judged by its MIME type, and then needs a picture on disk.
    if (text == nullptr) {
        return mime_type != nullptr &&
               pav_didl_class_is_derived_from(pmetadata_get_upnp_class_from_mime_type(mime_type),
                                              kVideo) &&
               find_thumbnail(path, mime_type, &thumbnail) == search_result::found;
    }
    if (!pav_didl_class_is_derived_from(text, kVideo)) return false;
    // Marked res are reason enough without a picture, because populate must still run to remove
    // them. Testing them first also spares the disk search.
    return first_own_res(item) != nullptr ||
           find_thumbnail(path, mime_type, &thumbnail) == search_result::found;
}

int32_t check_update(pmetadata_populator *, pmedia_source *source, const char *mime_type,
                     xmlDoc *doc, int32_t) {
    std::string thumbnail;
    const search_result found =
        find_thumbnail(pmetadata_side_file_source_path(source), mime_type, &thumbnail);
    xmlNode *item = pmetadata_side_file_object(doc, false);
    if (found == search_result::failed || item == nullptr) return pmetadata_check_update_none;
    xmlNode *own = first_own_res(item);
    // A picture without marked res has to be added, and marked res without a picture have to be
    // removed. Past this line, both exist or neither does.
    if ((found == search_result::found) != (own != nullptr)) return pmetadata_check_update_update;
    if (own == nullptr) return pmetadata_check_update_none;
    bool has_file = false, has_time = false;
    const std::string stored_file = attribute_of(own, "pemra:file", &has_file);
    const std::string stamp = attribute_of(own, "pemra:timestamp", &has_time);
    int64_t stored_time = 0, mtime = 0;
    // Looking at the first marked res is enough, since one run stamps them all alike. A missing
    // file mark reads as "" and differs from any picture found; a missing time reads as "" and
    // fails the scan. A stored 1700000000 against a file time of 1700000050 asks for an update,
    // and a stored 0 counts as no time at all.
    if (stored_file != thumbnail || !pmetadata_side_file_status(thumbnail, &mtime) ||
        !pmetadata_side_file_scan_time(stamp.c_str(), &stored_time) || stored_time == 0 ||
        stored_time != mtime) {
        return pmetadata_check_update_update;
    }
    return pmetadata_check_update_none;
}

}  // namespace

pmetadata_populator *pmetadata_thm_populator_create(void) {
    // The shared create function has set the hook and destroy entries, so what remains is the
    // three operations particular to thumbnails.
    thm_populator *p =
        pmetadata_side_file_hooked_create(kId, kHookType, kTag, "thumbnail populator");
    if (p == nullptr) return nullptr;
    p->head.is_target = is_target;
    p->head.check_update = check_update;
    p->head.populate = populate;
    return &p->head;
}

const char *pmetadata_thm_populator_get_id(void) {
    return kId;
}

const char *pmetadata_thm_populator_get_hook_type(void) {
    return kHookType;
}
