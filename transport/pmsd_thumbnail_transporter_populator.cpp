// The thumbnail transporter populator (see transport/pmsd_thumbnail_transporter_populator.h).
#include "transport/pmsd_thumbnail_transporter_populator.h"

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "av/pav_xml.h"
#include "media/pmedia_aiff.h"
#include "media/pmedia_flac.h"
#include "media/pmedia_jpeg.h"
#include "media/pmedia_mp3.h"
#include "media/pmedia_mp4.h"
#include "media/pmedia_ogg.h"
#include "media/pmedia_param.h"
#include "media/pmedia_source.h"
#include "media/pmedia_wav.h"
#include "media/pmedia_wm.h"
#include "metadata/pmetadata_format_support.h"
#include "metadata/pmetadata_resource_url.h"
#include "transport/pmsd_jpeg_transporter.h"
#include "util/http/pu_mime.h"
#include "util/http/pu_uri.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_xml_dom.h"

namespace {

// Adds elements for the picture embedded in a media file to the file's item, so that the thumbnail
// transporter can serve it. is_target picks the files, check_update compares a stored modification
// time with the file's, and populate removes the elements of an earlier run, finds the picture in
// the parsed metadata and has add_pictures write the new ones. Attributes tie the runs together:
// add_picture writes pemra:populator, pemra:file and pemra:timestamp, which is_own and
// check_update read back later. The query that element_text puts into an element tells the
// transporter what to make.
const char kTag[] = "pmsd_thumbnail_transporter_populator";
const char kId[] = "2089226c-d794-43ec-b9f3-cbd520bbfce6";
// Marks the elements this populator may remove; with another text here, elements already stored
// would no longer be recognized and would stay beside the new ones.
const char kPopulatorName[] = "pmsd_thumbnail_transporter";
const char kTransporterName[] = "thumbnail";
const char kFlags[] = "DLNA.ORG_FLAGS=00f00000000000000000000000000000";

// head has to stay the first member: self casts a pointer to it back to the whole struct.
struct populator {
    pmetadata_populator head;
    pmetadata_populator_hook_list *post_populate_hooks;
};

populator *self(pmetadata_populator *p) {
    return reinterpret_cast<populator *>(p);
}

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

class params {
public:
    params() { pu_str_array_init(&p_); }
    ~params() { pu_str_array_free(&p_); }
    params(const params &) = delete;
    params &operator=(const params &) = delete;
    pu_param *get() { return &p_; }

private:
    pu_param p_;
};

// stat follows symbolic links, so a link to a regular file counts as one; mtime may be null when
// the kind of file is all that matters.
bool regular_file_mtime(const char *path, int64_t *mtime) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (mtime != nullptr) *mtime = static_cast<int64_t>(st.st_mtime);
    return true;
}

// The path of a plain file source that names a regular file, or NULL.
const char *file_path(const pmedia_source *source) {
    // A source of another type gives NULL, and so does a path that is gone or names a directory.
    if (source == nullptr || source->type_id == nullptr ||
        strcmp(source->type_id, pmedia_file_source_get_type_id()) != 0) {
        return nullptr;
    }
    const char *path = pmedia_file_source_get_path(source);
    return regular_file_mtime(path, nullptr) ? path : nullptr;
}

// The file-type code of the "file" parameter for a media file of this MIME type.
uint32_t file_type(const char *mime) {
    const uint32_t code = pmedia_mime_type_to_file_type(mime);
    if (code != PMEDIA_FILE_TYPE_NONE) return code;
    // Fallback for video types that the lookup above does not know; an audio type it lacks stays
    // PMEDIA_FILE_TYPE_NONE, which keeps is_target from picking the file by its type.
    return mime != nullptr && pu_mime_type_major_equal(mime, "video") &&
                   pmedia_mp4_is_mime_type_supported(mime)
               ? PMEDIA_FILE_TYPE_MP4
               : PMEDIA_FILE_TYPE_NONE;
}

// The embedded picture the parser found, by the metadata's format; NULL for none.
const pmedia_picture *embedded_picture(pmedia_metadata *metadata) {
    if (metadata == nullptr || metadata->type_id == nullptr) return nullptr;
    // Type ids are compared as text, and the getter that belongs to the matching id is asked,
    // since the info structs differ by format. && binds tighter than ?:, so a failed getter or a
    // null info gives NULL.
    const char *type = metadata->type_id;
    if (strcmp(type, pmedia_jpeg_metadata_get_type_id()) == 0) {
        pmedia_jpeg_info *info = nullptr;
        return pmedia_jpeg_metadata_get_info(metadata, &info) && info ? info->thumbnail : nullptr;
    }
    if (strcmp(type, pmedia_mp3_metadata_get_type_id()) == 0) {
        pmedia_mp3_info *info = nullptr;
        return pmedia_mp3_metadata_get_info(metadata, &info) && info ? info->picture : nullptr;
    }
    if (strcmp(type, pmedia_aiff_metadata_get_type_id()) == 0) {
        pmedia_aiff_info *info = nullptr;
        return pmedia_aiff_metadata_get_info(metadata, &info) && info ? info->picture : nullptr;
    }
    if (strcmp(type, pmedia_wav_metadata_get_type_id()) == 0) {
        pmedia_wav_info *info = nullptr;
        return pmedia_wav_metadata_get_info(metadata, &info) && info ? info->picture : nullptr;
    }
    if (strcmp(type, pmedia_mp4_metadata_get_type_id()) == 0) {
        pmedia_mp4_info *info = nullptr;
        return pmedia_mp4_metadata_get_info(metadata, &info) && info ? info->cover : nullptr;
    }
    if (strcmp(type, pmedia_flac_metadata_get_type_id()) == 0) {
        pmedia_flac_info *info = nullptr;
        return pmedia_flac_metadata_get_info(metadata, &info) && info ? info->picture : nullptr;
    }
    if (strcmp(type, pmedia_ogg_metadata_get_type_id()) == 0) {
        pmedia_ogg_info *info = nullptr;
        return pmedia_ogg_metadata_get_info(metadata, &info) && info ? info->picture : nullptr;
    }
    if (strcmp(type, pmedia_wm_metadata_get_type_id()) == 0) {
        pmedia_wm_info *info = nullptr;
        return pmedia_wm_metadata_get_info(metadata, &info) && info ? info->picture : nullptr;
    }
    return nullptr;
}

bool is_own(xmlNode *element) {
    if (element->type != XML_ELEMENT_NODE) return false;
    buffer value;
    const char *v = pav_xml_get_attribute_value2(element, "pemra:populator", value.get());
    return v != nullptr && strcmp(v, kPopulatorName) == 0;
}

xmlNode *first_own(xmlNode *item) {
    for (xmlNode *c = item->children; c != nullptr; c = c->next) {
        if (is_own(c)) return c;
    }
    return nullptr;
}

uint32_t child_element_count(xmlNode *item) {
    uint32_t n = 0;
    for (xmlNode *c = item->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) ++n;
    }
    return n;
}

const char *image_extension(uint32_t image_type) {
    switch (image_type) {
        case PMEDIA_IMAGE_TYPE_JPEG:
            return "jpg";
        case PMEDIA_IMAGE_TYPE_PNG:
            return "png";
        case PMEDIA_IMAGE_TYPE_BMP:
            return "bmp";
        case PMEDIA_IMAGE_TYPE_GIF:
            return "gif";
        default:
            return nullptr;
    }
}

// What every element of one populate shares.
struct context {
    const populator *p;
    xmlNode *item;
    std::string object_id;
    std::string path;  // the media file
    std::string mime;  // the object's MIME type
    std::string timestamp;
    // Points into the parsed metadata, so a context must not outlive the populate call it is built
    // in.
    const pmedia_picture *picture;
};

// One element to add: the picture as type t at w x h, with an optional profile name.
struct addition {
    uint32_t type;
    uint32_t index;
    uint32_t width;
    uint32_t height;
    const char *profile;  // NULL: none
    // True when the transporter will encode the picture, which it does for a JPEG answer even if
    // the embedded picture is one.
    bool converted;
    bool internal;
};

// The element's text: the resource URL (or the file URI) and the picture's query.
bool element_text(const context &c, const addition &a, pu_uchar_array *out) {
    params query;
    // The query carries what produce needs to find and make the picture: the embedded format, the
    // type of the media file and the wanted size. The format is the picture's own, even where the
    // element offers a JPEG.
    if (!pmedia_param_set_thumbnail(query.get(), c.picture->image_type) ||
        !pmedia_param_set_file(query.get(), file_type(c.mime.c_str())) ||
        !pmedia_param_set_resolution(query.get(), a.width, a.height)) {
        return false;
    }
    bool ok = false;
    if (a.internal) {
        ok = pu_uri_path_to_file_uri(c.path.c_str(), out);
    } else {
        const std::string tag = "I" + std::to_string(a.index);
        ok = pmetadata_make_resource_url(c.p->head.resource_url_base, c.object_id.c_str(),
                                         tag.c_str(), image_extension(a.type), out);
    }
    // Both writers end their text with a NUL, which the query goes before.
    if (!ok || !pu_uchar_array_remove0(out)) return false;
    return pmedia_param_build_query(query.get(), out) && pu_uchar_array_cat0(out);
}

bool set_res_attributes(const context &c, const addition &a, xmlNode *res) {
    const char *mime = pmedia_image_type_to_mime_type(a.type);
    if (mime == nullptr) return false;
    // For a JPEG_TN reduction this builds http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1;
    // followed by the flags. An unchanged PNG gets DLNA.ORG_CI=0 and no profile, even if one is
    // passed in.
    std::string info = a.internal ? "internal:127.0.0.1:" : "http-get:*:";
    info += mime;
    info += ':';
    if (a.type == PMEDIA_IMAGE_TYPE_JPEG && a.profile != nullptr) {
        info += std::string("DLNA.ORG_PN=") + a.profile + ';';
    }
    info += a.converted ? "DLNA.ORG_CI=1;" : "DLNA.ORG_CI=0;";
    info += kFlags;
    if (!pav_xml_set_attribute(res, "protocolInfo", info.c_str())) return false;
    if (a.width != 0 && a.height != 0 &&
        !pmetadata_set_resolution_attribute(res, a.width, a.height)) {
        return false;
    }
    return c.picture->depth == 0 ||
           pmetadata_set_uint_attribute(res, "colorDepth", c.picture->depth);
}

// The add-picture operation; a failure removes the half-built element.
bool add_picture(const context &c, const addition &a) {
    const bool music = pu_mime_type_major_equal(c.mime.c_str(), "audio");
    // Skipping counts as success, so a PNG cover of a music file still goes on to its JPEG
    // conversion, which becomes the album art.
    if (music && a.type != PMEDIA_IMAGE_TYPE_JPEG) return true;
    if (a.width == 0 || a.height == 0) return false;
    buffer text;
    if (!element_text(c, a, text.get())) return false;
    xmlNode *element = pav_xml_add_element(c.item, music ? "upnp:albumArtURI" : "res", text.str());
    if (element == nullptr) return false;
    bool ok = music ? (a.profile == nullptr ||
                       pav_xml_set_attribute(element, "dlna:profileID", a.profile))
                    : set_res_attributes(c, a, element);
    // These go on both kinds of element: the populator name lets a later run find and remove the
    // element, and the file and timestamp let check_update tell whether it is out of date.
    ok = ok && pav_xml_set_attribute(element, "pemra:transporter", kTransporterName) &&
         pav_xml_set_attribute(element, "pemra:populator", kPopulatorName) &&
         pav_xml_set_attribute(element, "pemra:file", c.path.c_str()) &&
         pav_xml_set_attribute(element, "pemra:timestamp", c.timestamp.c_str());
    if (!ok) {
        pu_xml_dom_node_remove(element);
        pu_log_wv(kTag, "cannot add the picture %u of %s", a.index, c.path.c_str());
    }
    return ok;
}

// The picture itself, its JPEG conversion and the reductions, then the internal resource.
bool add_pictures(const context &c) {
    const pmedia_picture *pic = c.picture;
    // Taken once, after populate has removed the old elements, so a repeated run on an otherwise
    // unchanged item gives the same numbers. With 3 other elements, a 1000x800 PNG in a video
    // takes 4 for itself, 5 for the JPEG, 6 for JPEG_SM and 7 for JPEG_TN.
    const uint32_t g = child_element_count(c.item);
    uint32_t next = g + 1;
    const pmetadata_populator &head = c.p->head;
    if (head.external_resource_enabled) {
        if (pic->image_type == PMEDIA_IMAGE_TYPE_JPEG) {
            // Marked as converted although it is a JPEG at its own size, because the transporter
            // decodes and encodes for JPEG answers anyway.
            if (!add_picture(c, {PMEDIA_IMAGE_TYPE_JPEG, g + 1, pic->width, pic->height,
                                 pic->dlna_profile, true, false})) {
                return false;
            }
            next = g + 2;
        } else {
            if (!add_picture(c, {pic->image_type, g + 1, pic->width, pic->height, pic->dlna_profile,
                                 false, false}) ||
                !add_picture(c, {PMEDIA_IMAGE_TYPE_JPEG, g + 2, pic->width, pic->height,
                                 pic->dlna_profile, true, false})) {
                return false;
            }
            next = g + 3;
        }
        uint32_t w = 0;
        uint32_t h = 0;
        // Either side over its limit is enough: 500x481 gets a JPEG_SM, 640x480 does not. The size
        // is fitted first, as add_picture needs w and h and next moves on when the fitting worked.
        if ((pic->width > 640 || pic->height > 480) &&
            (!pmsd_jpeg_transporter_fit_size(pic->width, pic->height, 640, 480, &w, &h) ||
             !add_picture(c, {PMEDIA_IMAGE_TYPE_JPEG, next++, w, h, "JPEG_SM", true, false}))) {
            return false;
        }
        if ((pic->width > 160 || pic->height > 160) &&
            (!pmsd_jpeg_transporter_fit_size(pic->width, pic->height, 160, 160, &w, &h) ||
             !add_picture(c, {PMEDIA_IMAGE_TYPE_JPEG, next++, w, h, "JPEG_TN", true, false}))) {
            return false;
        }
    }
    // With external resources off this is the sole addition tried, and next is still g + 1.
    if (head.internal_resource_enabled) {
        const bool jpeg = pic->image_type == PMEDIA_IMAGE_TYPE_JPEG;
        if (!add_picture(c, {pic->image_type, next, pic->width, pic->height, pic->dlna_profile,
                             jpeg, true})) {
            return false;
        }
    }
    return true;
}

pu_bool populate(pmetadata_populator *populator_head, pmedia_metadata *metadata, xmlDoc *doc) {
    populator *p = self(populator_head);
    xmlNode *item = pmetadata_find_item(doc);
    const char *path = metadata != nullptr ? file_path(metadata->source) : nullptr;
    if (item == nullptr || path == nullptr) return false;
    // next is read before the removal, since c cannot be followed once it is out of the tree. This
    // runs before the picture is looked for, so a file that lost its picture loses its elements as
    // well.
    for (xmlNode *c = item->children; c != nullptr;) {
        xmlNode *next = c->next;
        if (is_own(c)) pu_xml_dom_node_remove(c);
        c = next;
    }
    const pmedia_picture *picture = embedded_picture(metadata);
    if (picture != nullptr && picture->image_type != PMEDIA_IMAGE_TYPE_NONE) {
        buffer id;
        int64_t mtime = 0;
        if (pav_xml_get_attribute_value2(item, "id", id.get()) == nullptr ||
            !regular_file_mtime(path, &mtime)) {
            return false;
        }
        const context c{p,
                        item,
                        id.str(),
                        path,
                        metadata->mime_type ? metadata->mime_type : "",
                        std::to_string(mtime),
                        picture};
        if (!add_pictures(c)) return false;
    }
    // The hooks run without a picture too, so they see the item after the old elements have gone;
    // a failure above returns before them.
    return p->post_populate_hooks->invoke(p->post_populate_hooks, populator_head, metadata, doc,
                                          nullptr);
}

pu_bool is_target(pmetadata_populator *, pmedia_source *source, const char *mime_type,
                  xmlDoc *doc) {
    if (mime_type == nullptr || file_path(source) == nullptr) return false;
    xmlNode *item = pmetadata_find_item(doc);
    // An item with elements of this populator stays a target whatever its type, so that populate
    // gets the chance to remove them.
    if (item != nullptr && first_own(item) != nullptr) return true;
    return file_type(mime_type) != PMEDIA_FILE_TYPE_NONE;
}

int32_t check_update(pmetadata_populator *, pmedia_source *, const char *, xmlDoc *doc,
                     int32_t existing) {
    if (existing == 0) return pmetadata_check_update_update;
    xmlNode *item = pmetadata_find_item(doc);
    xmlNode *own = item != nullptr ? first_own(item) : nullptr;
    // A file without an embedded picture ends here, so it is not populated again on account of its
    // missing elements.
    if (own == nullptr) return pmetadata_check_update_none;
    buffer file;
    buffer stamp;
    // The first element stands for the rest, as one populate gives the same path and time to each
    // element it adds.
    const char *path = pav_xml_get_attribute_value2(own, "pemra:file", file.get());
    const char *timestamp = pav_xml_get_attribute_value2(own, "pemra:timestamp", stamp.get());
    int64_t mtime = 0;
    if (path == nullptr || timestamp == nullptr || !regular_file_mtime(path, &mtime)) {
        return pmetadata_check_update_none;
    }
    // Compared as text for inequality, so a file put back with an older time counts as changed
    // too.
    return std::to_string(mtime) != timestamp ? pmetadata_check_update_update
                                              : pmetadata_check_update_none;
}

}  // namespace

pmetadata_populator *pmsd_thumbnail_transporter_populator_create(void) {
    populator *p = pmetadata_hooked_create<populator>(kId, kTag, "thumbnail transporter populator");
    if (p == nullptr) return nullptr;
    // These entries go on top of what pmetadata_hooked_create set up; populate relies on
    // post_populate_hooks, which is not assigned here.
    p->head.is_target = is_target;
    p->head.check_update = check_update;
    p->head.populate = populate;
    return &p->head;
}

const char *pmsd_thumbnail_transporter_populator_get_id(void) {
    return kId;
}
