// The album-art populator.
#include "metadata/pmetadata_albumart_populator.h"

#include <string.h>

#include <string>

#include "av/pav_didl_object.h"
#include "av/pav_xml.h"
#include "media/pmedia_jpeg_info.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_format_support.h"
#include "metadata/pmetadata_resource_url.h"
#include "metadata/pmetadata_side_file.h"
#include "util/http/pu_uri.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml_dom.h"

namespace {

// Finds the cover picture that belongs to a media file or folder and records it in the object's
// DIDL-Lite XML as upnp:albumArtURI properties. The create function wires three callbacks into one
// populator: is_target decides whether an object is worth handling, check_update compares the
// stored pemra:file and pemra:timestamp with the disk, and populate removes the earlier properties
// and writes new ones. All three rely on find_picture, so they agree on which picture belongs to a
// path. The attributes that add_property writes are read back by is_internal_copy and
// check_update, so writer and readers must change together.
const char kTag[] = "pmetadata_albumart_populator";
const char kId[] = "3132d001-8ecb-4d17-b0d4-3135ceea3508";
const char kHookType[] = "pmetadata_albumart_populator_hook_type_post_add_albumart";
const char kAlbumArt[] = "upnp:albumArtURI";
const char kFolder[] = "Folder.jpg";
const char kSmall[] = "AlbumArtSmall.jpg";

using albumart_populator = pmetadata_side_file_hooked;

// Undoes the &p->head that the create function returns. The cast holds only while head is the
// first member of the struct.
albumart_populator *self(pmetadata_populator *p) {
    return reinterpret_cast<albumart_populator *>(p);
}

// A source freed on scope exit.
class source_holder {
public:
    explicit source_holder(pmedia_source *s) : s_(s) {}
    ~source_holder() {
        // The null check lets the holder take the result of a failed create directly.
        if (s_ != nullptr) s_->free(s_);
    }
    // A copy would free the same source twice.
    source_holder(const source_holder &) = delete;
    source_holder &operator=(const source_holder &) = delete;
    pmedia_source *get() const { return s_; }

private:
    pmedia_source *s_;
};

bool is_wanted_class(const char *upnp_class) {
    return pav_didl_class_is_derived_from(upnp_class, "object.container") ||
           pav_didl_class_is_derived_from(upnp_class, "object.item.audioItem");
}

// The picture for the media file or folder at path, searched in the players' order.
bool find_picture(const char *path, const char *mime_type, std::string *picture) {
    // No path counts as no picture, which populate treats as a normal outcome.
    if (path == nullptr || *path == '\0') return false;
    static const char *const kPlain[] = {kFolder, kSmall};
    // Anything that is not a regular file is taken as a folder and searched itself; for a file,
    // the folder holding it is searched.
    if (!pu_file_is_file(path)) return pmetadata_side_file_find(path, kPlain, 2, picture);
    const std::string dir = pmetadata_side_file_directory(path);
    if (mime_type != nullptr && pmetadata_side_file_subtype_is(mime_type, "x-ms-wma")) {
        std::string id;
        if (pmetadata_side_file_wm_collection_id(path, &id)) {
            const std::string large = "AlbumArt_{" + id + "}_Large.jpg";
            const std::string small = "AlbumArt_{" + id + "}_Small.jpg";
            // With a collection id X the order is AlbumArt_{X}_Large.jpg, AlbumArt_{X}_Small.jpg,
            // then AlbumArtSmall.jpg. Folder.jpg comes last, through the final search below.
            const char *const names[] = {large.c_str(), small.c_str(), kSmall};
            if (pmetadata_side_file_find(dir, names, 3, picture)) return true;
        } else {
            // Without an id, a WMA file still prefers AlbumArtSmall.jpg to Folder.jpg, the reverse
            // of the order for other files.
            static const char *const kOnlySmall[] = {kSmall};
            if (pmetadata_side_file_find(dir, kOnlySmall, 1, picture)) return true;
        }
    }
    return pmetadata_side_file_find(dir, kPlain, 2, picture);
}

std::string attribute_of(xmlNode *element, const char *name, bool *present) {
    pu_uchar_buffer value;
    // A missing attribute and an empty one both give an empty string; only present tells them
    // apart.
    const char *text = pav_xml_get_attribute_value(element, name, value.get());
    *present = text != nullptr;
    return text != nullptr ? std::string(text, value.get()->used) : std::string();
}

std::string text_of(xmlNode *element) {
    pu_uchar_buffer text;
    const char *t = pu_xml_dom_element_get_text_str(element, text.get());
    return t != nullptr ? t : "";
}

// An external copy: its URL's suffix starts with "A".
bool is_external_copy(xmlNode *element) {
    // The "A1" suffix that populate puts in the URL is what matches here. Any other suffix
    // starting with A matches too, and remove_own deletes on that basis.
    pu_uchar_buffer suffix;
    const std::string url = text_of(element);
    return !url.empty() && pmetadata_get_resource_suffix_from_url(url.c_str(), suffix.get()) &&
           suffix.str() != nullptr && suffix.str()[0] == 'A';
}

// An internal copy: served by the file transporter, its text the file URI of its pemra:file.
bool is_internal_copy(xmlNode *element) {
    bool has_file = false, has_transporter = false;
    const std::string file = attribute_of(element, "pemra:file", &has_file);
    const std::string transporter = attribute_of(element, "pemra:transporter", &has_transporter);
    pu_uchar_buffer uri;
    return has_file && transporter == "file" && pu_uri_path_to_file_uri(file.c_str(), uri.get()) &&
           text_of(element) == uri.str();
}

bool is_own(xmlNode *element) {
    return is_external_copy(element) || is_internal_copy(element);
}

// Takes the node to start from, so callers pass e->next to go on after a match; null marks the end
// of the siblings.
xmlNode *next_album_art(xmlNode *node) {
    return node != nullptr ? pav_xml_find_element(node, kAlbumArt) : nullptr;
}

xmlNode *first_own(xmlNode *object) {
    for (xmlNode *e = next_album_art(object->children); e != nullptr; e = next_album_art(e->next)) {
        if (is_own(e)) return e;
    }
    return nullptr;
}

void remove_own(xmlNode *object) {
    xmlNode *e = next_album_art(object->children);
    while (e != nullptr) {
        // The successor is looked up before the removal, because e must not be used once it has
        // been removed.
        xmlNode *next = next_album_art(e->next);
        if (is_own(e)) pu_xml_dom_node_remove(e);
        e = next;
    }
}

// Width and height from the picture's headers.
bool read_jpeg(const std::string &picture, pmedia_jpeg_info *info) {
    // The holder releases the source on both the failing and the successful return. The caller
    // initialises info beforehand and frees it afterwards, whatever the result.
    source_holder source(pmedia_buffered_file_source_create());
    if (source.get() == nullptr ||
        !pmedia_buffered_file_source_set_path(source.get(), picture.c_str()) ||
        !pmedia_jpeg_info_parse(info, source.get(), false) || info->width == 0 ||
        info->height == 0) {
        pu_log_wv(kTag, "%s is not a JPEG picture", picture.c_str());
        return false;
    }
    return true;
}

// Appends one property and runs the hooks on it; a property that cannot be completed is removed.
bool add_property(albumart_populator *p, pmedia_metadata *metadata, xmlDoc *doc, xmlNode *object,
                  const char *text, const std::string &picture, const std::string &stamp,
                  const char *profile) {
    xmlNode *element = pav_xml_add_element(object, kAlbumArt, text);
    if (element == nullptr) return false;
    // A null profile only leaves out dlna:profileID; it is no error.
    if (!pav_xml_set_attribute(element, "pemra:file", picture.c_str()) ||
        !pav_xml_set_attribute(element, "pemra:timestamp", stamp.c_str()) ||
        !pav_xml_set_attribute(element, "pemra:transporter", "file") ||
        (profile != nullptr && !pav_xml_set_attribute(element, "dlna:profileID", profile))) {
        pu_xml_dom_node_remove(element);
        pu_log_e(kTag, "cannot write an album-art property");
        return false;
    }
    // The hooks' result becomes this function's, so a hook that returns false makes populate fail.
    return p->post_add_hooks->invoke(p->post_add_hooks, &p->head, metadata, doc, &element);
}

pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    albumart_populator *p = self(populator);
    xmlNode *object = pmetadata_side_file_object(doc, true);
    if (object == nullptr || metadata == nullptr) return false;
    // Done before the search, so that a picture that has disappeared leaves no stale property
    // behind.
    remove_own(object);
    std::string picture;
    if (!find_picture(pmetadata_side_file_source_path(metadata->source), metadata->mime_type,
                      &picture)) {
        // Finding no picture is not a failure: the old properties are gone and the post-populate
        // hooks still run.
        return p->post_populate_hooks->invoke(p->post_populate_hooks, populator, metadata, doc,
                                              nullptr);
    }
    pmedia_jpeg_info info;
    pmedia_jpeg_info_init(&info);
    const bool parsed = read_jpeg(picture, &info);
    const char *profile =
        parsed ? pmetadata_albumart_profile(info.width, info.height, info.progressive) : nullptr;
    // Freed before the checks below, so every path releases it. The profile stays valid, since it
    // is a string literal and not part of info.
    pmedia_jpeg_info_free(&info);
    int64_t mtime = 0;
    pu_uchar_buffer id;
    if (!parsed || !pmetadata_side_file_status(picture, &mtime) ||
        pav_xml_get_attribute_value2(object, "id", id.get()) == nullptr) {
        return false;
    }
    const std::string stamp = pmetadata_side_file_time_text(mtime);
    // The two flags are independent. With both set, the external copy is added before the internal
    // one, and both carry the same picture, timestamp and profile.
    if (p->head.external_resource_enabled) {
        pu_uchar_buffer url;
        if (!pmetadata_make_resource_url(p->head.resource_url_base, id.str(), "A1", "jpg",
                                         url.get()) ||
            !add_property(p, metadata, doc, object, url.str(), picture, stamp, profile)) {
            return false;
        }
    }
    if (p->head.internal_resource_enabled) {
        pu_uchar_buffer uri;
        if (!pu_uri_path_to_file_uri(picture.c_str(), uri.get()) ||
            !add_property(p, metadata, doc, object, uri.str(), picture, stamp, profile)) {
            return false;
        }
    }
    return p->post_populate_hooks->invoke(p->post_populate_hooks, populator, metadata, doc,
                                          nullptr);
}

pu_bool is_target(pmetadata_populator *, pmedia_source *source, const char *mime_type,
                  xmlDoc *doc) {
    const char *path = pmetadata_side_file_source_path(source);
    xmlNode *object = pmetadata_side_file_object(doc, true);
    if (path == nullptr || object == nullptr) return false;
    pu_uchar_buffer upnp_class;
    const char *text = pav_xml_get_element_value2(object->children, "upnp:class", upnp_class.get());
    if (text != nullptr) {
        if (!is_wanted_class(text)) return false;
        // An object that already has album art is a target even when no picture is found, so that
        // populate gets the chance to remove its properties.
        if (pav_xml_find_element(object->children, kAlbumArt) != nullptr) return true;
    } else if (mime_type == nullptr ||
               !is_wanted_class(pmetadata_get_upnp_class_from_mime_type(mime_type))) {
        return false;
    }
    std::string picture;
    return find_picture(path, mime_type, &picture);
}

int32_t check_update(pmetadata_populator *, pmedia_source *source, const char *mime_type,
                     xmlDoc *doc, int32_t) {
    xmlNode *object = pmetadata_side_file_object(doc, true);
    if (object == nullptr) return pmetadata_check_update_none;
    xmlNode *own = first_own(object);
    std::string stored_file;
    int64_t stored_time = 0;
    if (own != nullptr) {
        bool has_file = false, has_time = false;
        stored_file = attribute_of(own, "pemra:file", &has_file);
        const std::string stamp = attribute_of(own, "pemra:timestamp", &has_time);
        // A property recognised by its URL but lacking either attribute gives nothing to compare
        // with, so it is left as it is.
        if (!has_file || !has_time) return pmetadata_check_update_none;
        // An unreadable timestamp becomes 0, which the comparison below turns into an update.
        if (!pmetadata_side_file_scan_time(stamp.c_str(), &stored_time)) stored_time = 0;
    }
    std::string picture;
    const bool found = find_picture(pmetadata_side_file_source_path(source), mime_type, &picture);
    // Covers a picture that has appeared (found, nothing stored) and one that has disappeared
    // (stored, nothing found).
    if (found != (own != nullptr)) return pmetadata_check_update_update;
    if (!found) return pmetadata_check_update_none;
    int64_t mtime = 0;
    // Any difference in time counts, also an older one: a cover restored from a backup with an
    // earlier modification time is written again. A different path counts even when the times are
    // equal.
    if (picture != stored_file || stored_time == 0 ||
        !pmetadata_side_file_status(picture, &mtime) || mtime != stored_time) {
        return pmetadata_check_update_update;
    }
    return pmetadata_check_update_none;
}

}  // namespace

pmetadata_populator *pmetadata_albumart_populator_create(void) {
    albumart_populator *p =
        pmetadata_side_file_hooked_create(kId, kHookType, kTag, "album-art populator");
    if (p == nullptr) return nullptr;
    // The shared create call supplies the ids and hook lists; only these three callbacks make it
    // the album-art populator.
    p->head.is_target = is_target;
    p->head.check_update = check_update;
    p->head.populate = populate;
    return &p->head;
}

const char *pmetadata_albumart_populator_get_id(void) {
    return kId;
}

const char *pmetadata_albumart_populator_get_hook_type(void) {
    return kHookType;
}

const char *pmetadata_albumart_profile(uint32_t width, uint32_t height, pu_bool progressive) {
    // The limits are tested from the smallest up, and both sides must fit. 160 x 160 gives
    // JPEG_TN, or JPEG_SM if progressive; 500 x 500 exceeds the height of 480 and gives JPEG_MED;
    // 1024 x 769 gives JPEG_LRG; 4097 x 100 gives null.
    if (width <= 160 && height <= 160) return progressive ? "JPEG_SM" : "JPEG_TN";
    if (width <= 640 && height <= 480) return "JPEG_SM";
    if (width <= 1024 && height <= 768) return "JPEG_MED";
    if (width <= 4096 && height <= 4096) return "JPEG_LRG";
    return nullptr;
}
