// JPEG metadata, the JPEG parser factory and parser, and the Exif-thumbnail extractor.
#include "media/pmedia_jpeg.h"

#include <string.h>

#include <initializer_list>

#include "av/pav_didl_name.h"
#include "media/pmedia_param.h"
#include "media/pmedia_source_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_str.h"

namespace {

// Builds photo metadata from JPEG sources and pulls embedded thumbnails out of JPEG files. The
// factory carries a thumbnail flag and copies it into each parser it creates. A parser keeps its
// own clone of the source, and its parse combines a class, a MIME type, a title for file sources
// and the parsed JPEG info into one metadata object. The extractor is a separate path: callers
// look up its functions by name, and it parses a file directly, without a parser or metadata.
const char kTypeId[] = "dba1ae6e-b46b-49c7-8997-0cbc5f98c3ad";
const char kExtractThumbnail[] = "pmedia_jpeg_parser_parameter_extract_thumbnail";

// The base comes first so that the generic factory pointer can be cast back to this record.
struct jpeg_factory {
    pmedia_parser_factory base;
    // A single byte, because its address is passed as an untyped parameter value and
    // parser_set_parameter reads it as uint8_t. Changing the type here means changing it there and
    // in jpeg_parser.
    uint8_t extract_thumbnail;
};

struct jpeg_parser {
    pmedia_parser base;
    pmedia_source *source;  // owned clone
    uint8_t extract_thumbnail;
};

jpeg_parser *as_parser(pmedia_parser *p) {
    return reinterpret_cast<jpeg_parser *>(p);
}

// Adapts the typed release function to the untyped callback that the format metadata takes.
void info_free(void *info) {
    pmedia_jpeg_info_free(static_cast<pmedia_jpeg_info *>(info));
}

pu_bool is_jpeg_extension(const char *extension) {
    if (!extension) return false;
    // The comparison ignores case, so "JPG" matches. The extension is compared without a leading
    // dot.
    for (const char *e : {"jpg", "jpeg", "mpo", "jps"})
        if (pu_str_case_diff(extension, e) == 0) return true;
    return false;
}

void factory_free(pmedia_parser_factory *f) {
    pu_alloc_free(f);
}

pu_bool factory_is_mime_type_supported(pmedia_parser_factory *, const char *mime) {
    return pmedia_jpeg_is_mime_type_supported(mime);
}

pu_bool factory_is_extension_supported(pmedia_parser_factory *, const char *extension) {
    return is_jpeg_extension(extension);
}

pmedia_parser *factory_create_parser(pmedia_parser_factory *f) {
    pmedia_parser *p = pmedia_jpeg_parser_create();
    if (!p) return nullptr;
    // The flag is copied by value, so changing the factory afterwards does not affect parsers it
    // has already created.
    if (!p->set_parameter(p, kExtractThumbnail,
                          &reinterpret_cast<jpeg_factory *>(f)->extract_thumbnail)) {
        p->free(p);
        return nullptr;
    }
    return p;
}

void parser_free(pmedia_parser *p) {
    pmedia_source *s = as_parser(p)->source;
    if (s) s->free(s);
    pu_alloc_free(p);
}

pu_bool parser_set_source(pmedia_parser *p, pmedia_source *source) {
    jpeg_parser *jp = as_parser(p);
    if (jp->source) jp->source->free(jp->source);
    // Cleared before cloning, so the freed clone is not left behind in the field. Passing null
    // drops the old source and returns false, after which parse fails until a new source is set.
    jp->source = nullptr;
    return source && source->clone(source, &jp->source);
}

// The value must point to a uint8_t, which is copied during the call. Any other parameter name is
// refused.
pu_bool parser_set_parameter(pmedia_parser *p, const char *name, const void *value) {
    if (!name || !value || strcmp(name, kExtractThumbnail) != 0) return false;
    as_parser(p)->extract_thumbnail = *static_cast<const uint8_t *>(value);
    return true;
}

// Hands out the address of the parser's own field, so the pointer is valid only while the parser
// lives and shows later changes.
pu_bool parser_get_parameter(pmedia_parser *p, const char *name, const void **value) {
    if (!name || strcmp(name, kExtractThumbnail) != 0) return false;
    *value = &as_parser(p)->extract_thumbnail;
    return true;
}

// Anything other than the two stereo extensions falls back to image/jpeg, including extensions
// that have nothing to do with JPEG.
const char *mime_of_extension(const char *extension) {
    if (pu_str_case_diff(extension, "mpo") == 0) return "image/mpo";
    if (pu_str_case_diff(extension, "jps") == 0) return "image/x-jps";
    return "image/jpeg";
}

pu_bool parser_parse(pmedia_parser *p, pmedia_metadata **out) {
    jpeg_parser *jp = as_parser(p);
    if (!jp->source) return false;
    // The path getter is called only after the kind check, since other kinds of source have no
    // file path. Those get image/jpeg and no title.
    const char *path = pmedia_source_is_kind(jp->source, pmedia_file_source_get_type_id())
                           ? pmedia_file_source_get_path(jp->source)
                           : nullptr;
    // The type follows the file name, not the content: "a.MPO" yields image/mpo even if it holds a
    // plain JPEG.
    const char *mime = path ? mime_of_extension(pu_file_get_suffix(path)) : "image/jpeg";
    pmedia_format_metadata *m = pmedia_format_metadata_create(kTypeId, info_free);
    if (!m) return false;
    pmedia_metadata *md = &m->base;
    bool ok = md->set_source(md, jp->source);
    if (ok && path) {
        pu_uchar_array title;
        pu_uchar_array_init(&title);
        ok = pmedia_path_get_title(path, &title) && md->set_title(md, pu_uchar_array_str(&title));
        // Runs whether or not the title was set, so the array is released on both outcomes.
        pu_array_free(&title);
    }
    ok = ok && md->set_class(md, pav_didl_class_name_object_item_image_item_photo()) &&
         md->set_mime_type(md, mime);
    // Left null when an earlier step failed, which lets the single test below catch every failure.
    pmedia_jpeg_info *info = ok ? pmedia_jpeg_info_create() : nullptr;
    // The info is attached before it is parsed, so the failure branch has only the metadata to
    // free.
    if (info) pmedia_format_metadata_set_info(m, info);
    if (!info || !pmedia_jpeg_info_parse(info, jp->source, jp->extract_thumbnail)) {
        md->free(md);
        return false;
    }
    *out = md;
    return true;
}

// ---- extractor

pu_bool extractor_is_mime_type_supported(const char *mime) {
    // Narrower than pmedia_jpeg_is_mime_type_supported: image/mpo and image/x-jps are parsed but
    // not offered for extraction.
    return pu_mime_type_major_equal(mime, "image") && pu_mime_type_sub_equal(mime, "jpeg");
}

pu_bool extractor_extract(pmedia_picture *picture, const char *path) {
    pmedia_source *source = pmedia_file_source_create();
    if (!source) return false;
    pmedia_jpeg_info info;
    // Initialized before the chain below, because the info is freed even when setting the path
    // fails and the parse never runs.
    pmedia_jpeg_info_init(&info);
    // Thumbnail extraction is always on here, whatever a factory was told. A file that parses but
    // has no thumbnail counts as a failure. The copy must happen before the info that holds the
    // thumbnail is freed.
    pu_bool ok = pmedia_file_source_set_path(source, path) &&
                 pmedia_jpeg_info_parse(&info, source, true) && info.thumbnail &&
                 pmedia_picture_copy(picture, info.thumbnail, true);
    pmedia_jpeg_info_free(&info);
    source->free(source);
    return ok;
}

// Both functions are returned as one generic pointer type, so the caller must cast back to the
// signature that belongs to the requested name before calling. An unknown name gives null.
pmedia_extractor_function extractor_query(const char *name) {
    if (!name) return nullptr;
    if (strcmp(name, pmedia_extractor_interface_name_get_is_mime_type_supported()) == 0)
        return reinterpret_cast<pmedia_extractor_function>(extractor_is_mime_type_supported);
    if (strcmp(name, pmedia_extractor_interface_name_get_extract()) == 0)
        return reinterpret_cast<pmedia_extractor_function>(extractor_extract);
    return nullptr;
}

}  // namespace

const char *pmedia_jpeg_metadata_get_type_id(void) {
    return kTypeId;
}

// The untyped info is cast without a check, so the metadata must come from this JPEG parser.
pu_bool pmedia_jpeg_metadata_get_info(pmedia_metadata *metadata, pmedia_jpeg_info **info) {
    *info = static_cast<pmedia_jpeg_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

pu_bool pmedia_jpeg_is_mime_type_supported(const char *mime) {
    return pu_mime_type_major_equal(mime, "image") &&
           (pu_mime_type_sub_equal(mime, "jpeg") || pu_mime_type_sub_equal(mime, "mpo") ||
            pu_mime_type_sub_equal(mime, "x-jps"));
}

pmedia_parser_factory *pmedia_jpeg_parser_factory_create(void) {
    // Zeroed memory leaves thumbnail extraction off until it is switched on.
    jpeg_factory *f = static_cast<jpeg_factory *>(pu_alloc_zero(sizeof(jpeg_factory)));
    if (!f) return nullptr;
    f->base = {factory_free, factory_is_mime_type_supported, factory_is_extension_supported,
               factory_create_parser};
    return &f->base;
}

// Accepts only a factory made by pmedia_jpeg_parser_factory_create, as the cast reaches past the
// generic base.
void pmedia_jpeg_parser_factory_set_extract_thumbnail(pmedia_parser_factory *factory, pu_bool on) {
    reinterpret_cast<jpeg_factory *>(factory)->extract_thumbnail = on ? 1 : 0;
}

// The new parser has no source, and its parse returns false until one is set.
pmedia_parser *pmedia_jpeg_parser_create(void) {
    jpeg_parser *p = static_cast<jpeg_parser *>(pu_alloc_zero(sizeof(jpeg_parser)));
    if (!p) return nullptr;
    p->base = {parser_free, parser_set_source, parser_parse, parser_set_parameter,
               parser_get_parameter};
    return &p->base;
}

pmedia_extractor_query pmedia_jpeg_extractor_get_query_interface(void) {
    return extractor_query;
}
