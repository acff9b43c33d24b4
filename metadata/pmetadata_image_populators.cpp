// The picture populators.
#include "metadata/pmetadata_image_populators.h"

#include <string.h>

#include <string>

#include "media/pmedia_bmp.h"
#include "media/pmedia_gif.h"
#include "media/pmedia_id3.h"
#include "media/pmedia_jpeg.h"
#include "media/pmedia_jpeg_info.h"
#include "media/pmedia_png.h"
#include "media/pmedia_tiff.h"
#include "metadata/pmetadata_format_populator.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"

namespace {

// Describes still pictures as photo items: five formats share one shape, and each has a constant
// table of functions that is handed, with an id and a log tag, to a common populator constructor.
// A populate function finds the item, fetches the parsed info of its own metadata type, writes
// class and texts, then the res attributes, and calls the common finish step last. A false return
// at any step ends the work and leaves what was already written in the document. One size table
// drives both the profile chosen for a picture and the protocolInfo entries offered for JPEG, PNG
// and GIF, so the two stay in agreement.
const char kJpegTag[] = "pmetadata_jpeg_base_populator";
const char kJpegId[] = "a972ad93-795b-4d15-bf39-952f3e5d9d45";
const char kPngId[] = "d074e1fc-879d-4999-a588-1708e8acc2bd";
const char kGifId[] = "88252c57-2080-47db-ad70-a172ce495376";
const char kBmpId[] = "467f5e75-e7ab-4b98-b316-df2815880dce";
const char kTiffId[] = "b4edab01-2e34-4889-ab9a-944891fdad86";
const char kPhoto[] = "object.item.imageItem.photo";
// Upper bound handed to the number writer for attributes that are 32 bits wide; the size attribute
// uses the 64-bit bound instead.
const uint64_t kU32 = PMETADATA_FORMAT_U32_MAX;

// An owned C string freed on scope exit.
class owned_text {
public:
    owned_text() = default;
    ~owned_text() { pu_alloc_free(text_); }
    // Copying is ruled out because two objects holding the same pointer would both free it.
    owned_text(const owned_text &) = delete;
    owned_text &operator=(const owned_text &) = delete;
    // Lets a converter store its allocated result directly. Fill it once per object: a second
    // result would overwrite the first pointer without freeing it.
    char **slot() { return &text_; }
    const char *get() const { return text_; }

private:
    char *text_ = nullptr;
};

bool set_class(xmlNode *item) {
    return pmetadata_format_set_text(item, "upnp:class", kPhoto);
}

// colorDepth, resolution and size of the picture's res.
bool set_picture_attributes(xmlNode *res, uint32_t depth, uint64_t width, uint64_t height,
                            uint64_t size) {
    // The chain stops at the first attribute that cannot be written, and the ones before it stay
    // on the res.
    return pmetadata_format_res_number(res, "colorDepth", depth, kU32) &&
           pmetadata_format_res_resolution(res, width, height) &&
           pmetadata_format_res_number(res, "size", size, PMETADATA_FORMAT_U64_MAX);
}

// JPEG base

// "YYYY:MM:DD HH:MM:SS" as "YYYY-MM-DDTHH:MM:SS"; false when the text does not have that form.
bool exif_date(const char *text, char out[20]) {
    // The bounded length test stops at a terminator within the first 19 bytes, so the loop below
    // never reads past a short text. Anything after the 19th byte is ignored.
    if (text == nullptr || strnlen(text, 19) < 19) return false;
    for (int i = 0; i < 19; ++i) {
        const char c = text[i];
        // Positions 4 and 7 part the date, 10 parts date from time, and 13 and 16 part the time;
        // the other fourteen must be digits. "2021:03:04 10:20:30" comes out as
        // "2021-03-04T10:20:30".
        if (i == 4 || i == 7) {
            out[i] = '-';
        } else if (i == 10) {
            out[i] = 'T';
        } else if (i == 13 || i == 16) {
            out[i] = ':';
        } else if (c >= '0' && c <= '9') {
            out[i] = c;
        } else {
            // At this point out is partly filled and has no terminator, so a caller must not read
            // it after false.
            return false;
        }
    }
    out[19] = '\0';
    return true;
}

// An Exif text in UTF-8 when it is not blank and can be written; a failure only leaves it out.
bool set_exif_text(xmlNode *item, const char *name, const char *text) {
    // A missing or blank text counts as success: nothing is written and the caller goes on with
    // the next field.
    if (text == nullptr || text[pu_str_skip_space(text)] == '\0') return true;
    owned_text utf8;
    // Conversion comes before the legality test, because it is the converted text that goes into
    // the document. Only a failed write, further down, makes this function return false.
    if (!pmedia_id3_convert_detected(text, strlen(text), utf8.slot()) || utf8.get() == nullptr ||
        !pu_xml_is_legal_value(utf8.get())) {
        return true;
    }
    return pmetadata_format_set_text(item, name, utf8.get());
}

// The picture profiles by the largest size each takes; per format the first fitting row wins.
struct picture_profile {
    const char *mime_type;
    const char *name;
    uint32_t max_width;
    uint32_t max_height;
};

// Within one MIME type the rows must run from small to large, since the lookup stops at the first
// fit; with JPEG_LRG in front, the smaller JPEG profiles would not be reached. A new row also adds
// an entry to the protocolInfo list of its type.
constexpr picture_profile kPictureProfiles[] = {
    {"image/jpeg", "JPEG_SM", 640, 480},    {"image/jpeg", "JPEG_MED", 1024, 768},
    {"image/jpeg", "JPEG_LRG", 4096, 4096}, {"image/png", "PNG_TN", 160, 160},
    {"image/png", "PNG_LRG", 4096, 4096},   {"image/gif", "GIF_LRG", 1600, 1200},
};

const char *picture_profile_of(const char *mime_type, uint64_t width, uint64_t height) {
    // An unknown dimension of 0 would pass the upper limits and select the smallest profile, so it
    // is turned away first.
    if (mime_type == nullptr || width == 0 || height == 0) return nullptr;
    for (const picture_profile &p : kPictureProfiles) {
        // For an 800x600 JPEG the first row fails on 800 > 640 and the second fits, giving
        // JPEG_MED. A 5000x3000 one fits no row and gets no profile, as does a type without rows
        // such as image/bmp.
        if (pu_str_case_diff(mime_type, p.mime_type) == 0 && width <= p.max_width &&
            height <= p.max_height) {
            return p.name;
        }
    }
    return nullptr;
}

// The protocolInfo list of a format: the plain entry, then one per profile of the table.
bool append_picture_protocol_infos(pu_str_array *list, const char *mime_type) {
    // The network and protocol fields are wildcards. For image/gif the list becomes
    // "*:*:image/gif:DLNA.ORG_CI=0" followed by "*:*:image/gif:DLNA.ORG_PN=GIF_LRG;DLNA.ORG_CI=0".
    const std::string head = std::string("*:*:") + mime_type + ":";
    if (!pu_str_array_cato(list, (head + "DLNA.ORG_CI=0").c_str())) return false;
    for (const picture_profile &p : kPictureProfiles) {
        // This comparison is exact, unlike the one in the profile lookup, so callers must pass the
        // lower-case spelling used in the table. All of them pass a literal.
        if (strcmp(p.mime_type, mime_type) != 0) continue;
        const std::string entry = head + "DLNA.ORG_PN=" + p.name + ";DLNA.ORG_CI=0";
        if (!pu_str_array_cato(list, entry.c_str())) return false;
    }
    return true;
}

const char *jpeg_profile(const pmedia_jpeg_info *info, const char *mime_type) {
    // The coding flags are settled before the size table is asked, because the table knows only
    // MIME type and dimensions. The MIME type must not be null here; the populate function has
    // checked it.
    if (pu_str_case_diff(mime_type, "image/jpeg") != 0 || !info->dlna_sampling ||
        info->progressive) {
        return nullptr;
    }
    return picture_profile_of("image/jpeg", info->width, info->height);
}

// Differs from the other formats in three ways: it needs a MIME type up front because several
// steps branch on it, it takes the title from the metadata rather than from the picture's own
// info, and it uses the size held in the parsed info instead of asking the source.
pu_bool jpeg_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    pmedia_jpeg_info *info = pmetadata_format_get_info(metadata, pmedia_jpeg_metadata_get_type_id(),
                                                       pmedia_jpeg_metadata_get_info);
    if (item == nullptr || info == nullptr || metadata->mime_type == nullptr) return false;
    const char *mime_type = metadata->mime_type;
    // Tested before the first write, so a rejected picture leaves the item untouched.
    if (pu_str_case_diff(mime_type, "image/mpo") == 0 && !info->mpf) {
        const pmedia_source *source = metadata->source;
        // The path accessor is called only after the type id shows a file source. The path serves
        // the log message alone; for other sources the message ends with an empty name.
        const char *path = source != nullptr && source->type_id != nullptr &&
                                   strcmp(source->type_id, pmedia_file_source_get_type_id()) == 0
                               ? pmedia_file_source_get_path(source)
                               : nullptr;
        pu_log_ev(kJpegTag, "Invalid Multi-Picture Object: %s", path != nullptr ? path : "");
        return false;
    }
    if (!pmetadata_format_set_text(item, "dc:title", metadata->title) || !set_class(item)) {
        return false;
    }
    char date[20];
    // Two outcomes are kept apart: a date that does not parse is skipped and the item goes on
    // without it, while a parsed date that cannot be written ends the populate call.
    if (exif_date(info->date, date) && !pmetadata_format_set_text(item, "dc:date", date)) {
        return false;
    }
    if (!set_exif_text(item, "dc:description", info->description) ||
        !set_exif_text(item, "dc:rights", info->copyright)) {
        return false;
    }
    xmlNode *res = pmetadata_format_set_res(item, mime_type, jpeg_profile(info, mime_type));
    uint64_t width = info->width;
    // Only the reported width is halved: a stored 3840x1080 is written as 1920x1080. The profile
    // call above still sees the stored width, which does not matter because this type gets no
    // profile.
    if (pu_str_case_diff(mime_type, "image/x-jps") == 0) width /= 2;
    if (res == nullptr ||
        !set_picture_attributes(res, info->bits_per_pixel, width, info->height, info->size)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

pu_bool jpeg_protocol_info(pmetadata_populator *, const char *mime_type, pu_str_array *list) {
    // The list is truncated before the MIME type is looked at, so this happens even for a type
    // that is then refused. The other formats' functions below only append.
    if (!pu_str_array_truncate(list) || mime_type == nullptr) return false;
    if (pu_str_case_diff(mime_type, "image/jpeg") == 0) {
        // Passing the literal instead of the caller's text keeps the entries in lower case and
        // satisfies the exact comparison in the list builder, even when the caller wrote
        // "IMAGE/JPEG".
        return append_picture_protocol_infos(list, "image/jpeg");
    }
    if (pu_str_case_diff(mime_type, "image/mpo") == 0) {
        return pu_str_array_cato(list, "*:*:image/mpo:DLNA.ORG_CI=0");
    }
    if (pu_str_case_diff(mime_type, "image/x-jps") == 0) {
        return pu_str_array_cato(list, "*:*:image/x-jps:DLNA.ORG_CI=0");
    }
    return false;
}

pu_bool jpeg_upload(pmetadata_populator *, const char *mime_type) {
    // Narrower than the set of types this populator describes: MPO and JPS pictures can be
    // populated but are not taken as uploads.
    return pu_str_case_diff(mime_type, "image/jpeg") == 0;
}

pu_bool jpeg_upload_profiles(pmetadata_populator *, const char *, pu_str_array *list) {
    // These names repeat the JPEG rows of the profile table by hand; a JPEG row added there has to
    // be added here as well to be offered for upload.
    return pu_str_array_cato(list, "JPEG_SM") && pu_str_array_cato(list, "JPEG_MED") &&
           pu_str_array_cato(list, "JPEG_LRG");
}

// The other members: their texts, then the res from the source's size.

bool picture_res(pmedia_metadata *metadata, xmlNode *item, const char *format, uint32_t depth,
                 uint64_t width, uint64_t height) {
    uint64_t size = 0;
    // The size is read before the res is touched, so a source that cannot report it leaves the
    // item's res as it was.
    if (!pmetadata_format_get_source_size(metadata, &size)) return false;
    xmlNode *res =
        pmetadata_format_set_res(item, format, picture_profile_of(format, width, height));
    return res != nullptr && set_picture_attributes(res, depth, width, height, size);
}

pu_bool png_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    pmedia_png_info *info = pmetadata_format_get_info(metadata, pmedia_png_metadata_get_type_id(),
                                                      pmedia_png_metadata_get_info);
    if (item == nullptr || info == nullptr || !set_class(item)) return false;
    // The title is the one text allowed to be unusable: when it is missing or holds characters XML
    // does not allow, dc:title is passed over and keeps whatever it had.
    const char *title = pu_param_get_value_by_name(&info->text, "Title");
    if (title != nullptr && pu_xml_is_legal_value(title) &&
        !pmetadata_format_set_text(item, "dc:title", title)) {
        return false;
    }
    // The date is a parsed field of the info, whereas the other texts are looked up by keyword
    // among the picture's text entries.
    if (!pmetadata_format_set_text(item, "dc:date", info->date) ||
        !pmetadata_format_set_text(item, "dc:creator",
                                   pu_param_get_value_by_name(&info->text, "Author")) ||
        !pmetadata_format_set_text(item, "dc:description",
                                   pu_param_get_value_by_name(&info->text, "Description")) ||
        !pmetadata_format_set_text(item, "dc:rights",
                                   pu_param_get_value_by_name(&info->text, "Copyright")) ||
        !picture_res(metadata, item, metadata->mime_type, info->depth, info->width, info->height)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

pu_bool gif_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    pmedia_gif_info *info = pmetadata_format_get_info(metadata, pmedia_gif_metadata_get_type_id(),
                                                      pmedia_gif_metadata_get_info);
    // GIF contributes no texts of its own, only the class and the res. Its colour resolution is
    // what ends up as colorDepth.
    if (item == nullptr || info == nullptr || !set_class(item) ||
        !picture_res(metadata, item, metadata->mime_type, info->color_resolution, info->width,
                     info->height)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

pu_bool bmp_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    pmedia_bmp_info *info = pmetadata_format_get_info(metadata, pmedia_bmp_metadata_get_type_id(),
                                                      pmedia_bmp_metadata_get_info);
    // Same order as for GIF, with the bitmap's bit count as the colour depth.
    if (item == nullptr || info == nullptr || !set_class(item) ||
        !picture_res(metadata, item, metadata->mime_type, info->bit_count, info->width,
                     info->height)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

bool set_tiff_text(xmlNode *item, const char *name, const char *text) {
    // The slot stays null when the text needs no conversion, and the original is written then. A
    // converted copy must live until the write below has returned, which the scope of this object
    // ensures.
    owned_text latin1;
    // A failure here makes the whole populate call fail, in contrast to the Exif texts of a JPEG,
    // where an unconvertible text is just left out.
    if (!pmetadata_format_utf8_or_latin1(text, latin1.slot())) return false;
    return pmetadata_format_set_text(item, name, latin1.get() != nullptr ? latin1.get() : text);
}

pu_bool tiff_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    pmedia_tiff_info *info = pmetadata_format_get_info(metadata, pmedia_tiff_metadata_get_type_id(),
                                                       pmedia_tiff_metadata_get_info);
    if (item == nullptr || info == nullptr || !set_class(item) ||
        !set_tiff_text(item, "dc:creator", info->artist) ||
        !set_tiff_text(item, "dc:description", info->image_description) ||
        !set_tiff_text(item, "dc:rights", info->copyright) ||
        !picture_res(metadata, item, "image/tiff", info->depth, info->width, info->height)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

pu_bool png_protocol_info(pmetadata_populator *, const char *, pu_str_array *list) {
    // The MIME argument is ignored: whatever spelling the caller used, the entries name the
    // standard type.
    return append_picture_protocol_infos(list, "image/png");
}
pu_bool gif_protocol_info(pmetadata_populator *, const char *, pu_str_array *list) {
    return append_picture_protocol_infos(list, "image/gif");
}
pu_bool bmp_protocol_info(pmetadata_populator *, const char *, pu_str_array *list) {
    return pu_str_array_cato(list, "*:*:image/bmp:DLNA.ORG_CI=0");
}
pu_bool tiff_protocol_info(pmetadata_populator *, const char *, pu_str_array *list) {
    return pu_str_array_cato(list, "*:*:image/tiff:DLNA.ORG_CI=0");
}

pu_bool png_upload(pmetadata_populator *, const char *mime_type) {
    // The same test fills the first slot of the format's table, so for PNG, GIF and BMP each type
    // that can be described can also be uploaded.
    return pmedia_png_is_mime_type_supported(mime_type);
}
pu_bool gif_upload(pmetadata_populator *, const char *mime_type) {
    return pmedia_gif_is_mime_type_supported(mime_type);
}
pu_bool bmp_upload(pmetadata_populator *, const char *mime_type) {
    return pmedia_bmp_is_mime_type_supported(mime_type);
}
// Uploads of these types are accepted without a DLNA profile.
pu_bool no_profiles(pmetadata_populator *, const char *, pu_str_array *) {
    return true;
}

// The initialisers go by position: MIME test, populate, protocolInfo list, upload test, upload
// profiles. The populators receive a pointer to the table, so it has to be a constant with static
// lifetime.
const pmetadata_format_populator_ops kJpeg = {pmedia_jpeg_is_mime_type_supported, jpeg_populate,
                                              jpeg_protocol_info, jpeg_upload,
                                              jpeg_upload_profiles};
const pmetadata_format_populator_ops kPng = {pmedia_png_is_mime_type_supported, png_populate,
                                             png_protocol_info, png_upload, no_profiles};
const pmetadata_format_populator_ops kGif = {pmedia_gif_is_mime_type_supported, gif_populate,
                                             gif_protocol_info, gif_upload, no_profiles};
const pmetadata_format_populator_ops kBmp = {pmedia_bmp_is_mime_type_supported, bmp_populate,
                                             bmp_protocol_info, bmp_upload, no_profiles};
// Both upload slots are null: TIFF is the only format here without an upload test and a profile
// list.
const pmetadata_format_populator_ops kTiff = {pmedia_tiff_is_mime_type_supported, tiff_populate,
                                              tiff_protocol_info, nullptr, nullptr};

}  // namespace

pmetadata_populator *pmetadata_jpeg_base_populator_create(void) {
    // The id handed over here is the same constant the matching get_id function returns, so a
    // populator can be looked up by it. The tag only names the populator in the log.
    return pmetadata_format_populator_create(kJpegId, &kJpeg, kJpegTag);
}
pmetadata_populator *pmetadata_png_populator_create(void) {
    return pmetadata_format_populator_create(kPngId, &kPng, "pmetadata_png_populator");
}
pmetadata_populator *pmetadata_gif_populator_create(void) {
    return pmetadata_format_populator_create(kGifId, &kGif, "pmetadata_gif_populator");
}
pmetadata_populator *pmetadata_bmp_populator_create(void) {
    return pmetadata_format_populator_create(kBmpId, &kBmp, "pmetadata_bmp_populator");
}
pmetadata_populator *pmetadata_tiff_populator_create(void) {
    return pmetadata_format_populator_create(kTiffId, &kTiff, "pmetadata_tiff_populator");
}

const char *pmetadata_jpeg_base_populator_get_id(void) {
    return kJpegId;
}
const char *pmetadata_png_populator_get_id(void) {
    return kPngId;
}
const char *pmetadata_gif_populator_get_id(void) {
    return kGifId;
}
const char *pmetadata_bmp_populator_get_id(void) {
    return kBmpId;
}
const char *pmetadata_tiff_populator_get_id(void) {
    return kTiffId;
}
