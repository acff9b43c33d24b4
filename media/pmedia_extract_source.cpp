// The extract source.
//
// A "file://" path is reduced to its path, cut at its query and percent-decoded on the first
// open; the decoded text then replaces the stored one, so later opens and clones use it. The
// source owns that text (the caller's may not outlive it).
#include "media/pmedia_extract_source.h"

#include <string.h>

#include "media/pmedia_param.h"
#include "util/pu_alloc.h"
#include "util/pu_str.h"

namespace {

// base has to stay the first member: as_extract casts the pmedia_source pointer that callers hold
// straight back to this record.
struct extract_source {
    pmedia_source base;
    pmedia_source *inner;  // memory source over picture
    pmedia_picture picture;
    const pmedia_extractor_list *extractors;
    const pu_param *parameters;
    char *path;
    // Set once extraction and the inner open have both worked, so a failed open leaves it 0 and
    // the next open starts over.
    uint8_t opened;
};

extract_source *as_extract(pmedia_source *s) {
    return reinterpret_cast<extract_source *>(s);
}

pmedia_source *inner(pmedia_source *s) {
    return as_extract(s)->inner;
}

void extract_free(pmedia_source *s) {
    extract_source *e = as_extract(s);
    // The inner source goes first, while the picture bytes it was pointed at still exist.
    e->inner->free(e->inner);
    pmedia_picture_free(&e->picture);
    pu_alloc_free(e->path);
    pu_alloc_free(e);
}

// Replaces a "file://" path by its decoded file path.
pu_bool decode_path(extract_source *e) {
    if (strncmp(e->path, "file://", 7) != 0) return true;
    char *copy = nullptr;
    if (!pu_str_clone(e->path, &copy)) return false;
    pu_uchar_array decoded;
    pu_uchar_array_init(&decoded);
    bool ok = pu_uri_trim_path_prefix(copy);
    if (ok) {
        // Cutting before decoding keeps an escaped question mark in the name: a%3Fb.mp3?x=1 is cut
        // to a%3Fb.mp3 and decodes to a?b.mp3. Without a query the terminator is written over
        // itself.
        copy[strcspn(copy, "?")] = '\0';
        ok = pu_uri_unescape(copy, &decoded);
    }
    char *path = nullptr;
    ok = ok && pu_str_clone(pu_uchar_array_str(&decoded), &path);
    pu_alloc_free(copy);
    pu_array_free(&decoded);
    if (!ok) return false;
    // The old path is given up only after its replacement exists, so a failed decode leaves the
    // source as it was.
    pu_alloc_free(e->path);
    e->path = path;
    return true;
}

pu_bool extract_open(pmedia_source *s) {
    extract_source *e = as_extract(s);
    if (e->opened) return true;
    const char *extension =
        e->parameters ? pu_param_get_value_by_name(e->parameters, pmedia_param_name_file())
                      : nullptr;
    // The type comes from the request's parameter, not from the path's own extension; without a
    // parameter or a supported type the open fails before the file is touched.
    const char *mime = extension ? pmedia_file_extension_to_mime_type(extension) : nullptr;
    if (!mime || !pmedia_extractor_list_is_mime_type_supported(e->extractors, mime)) return false;
    if (!decode_path(e)) return false;
    // A second open cycle extracts again into an emptied picture.
    pmedia_picture_free(&e->picture);
    // The record is made valid again at once because extract_free and the next open free it even
    // when the extraction below fails.
    pmedia_picture_init(&e->picture);
    if (!pmedia_extractor_list_extract(e->extractors, &e->picture, mime, e->path)) return false;
    if (!pmedia_memory_source_set_buffer(e->inner, e->picture.data, e->picture.size) ||
        !e->inner->open(e->inner))
        return false;
    e->opened = 1;
    return true;
}

pu_bool extract_close(pmedia_source *s) {
    extract_source *e = as_extract(s);
    if (!e->opened) return true;
    // Cleared before the inner close, so the next open extracts afresh even if that close fails.
    // The picture stays in memory until then or until the source is freed.
    e->opened = 0;
    return e->inner->close(e->inner);
}

pu_bool extract_read(pmedia_source *s, void *buffer, uint32_t length, uint32_t *count) {
    return inner(s)->read(inner(s), buffer, length, count);
}

pu_bool extract_get_size(pmedia_source *s, uint64_t *size) {
    return inner(s)->get_size(inner(s), size);
}

pu_bool extract_get_position(pmedia_source *s, uint64_t *position) {
    return inner(s)->get_position(inner(s), position);
}

pu_bool extract_get_uri(pmedia_source *s, pu_uri *uri) {
    return inner(s)->get_uri(inner(s), uri);
}

pu_bool extract_reserved(pmedia_source *s, uintptr_t word) {
    return inner(s)->reserved(inner(s), word);
}

pu_bool extract_seek(pmedia_source *s, uint64_t offset, uint64_t *position) {
    return inner(s)->seek(inner(s), offset, position);
}

// The clone begins closed, with an inner source and picture of its own; neither the open state nor
// the read position is carried over.
pu_bool extract_clone(pmedia_source *s, pmedia_source **out) {
    extract_source *e = as_extract(s);
    *out = pmedia_extract_source_create(e->extractors, e->parameters, e->path);
    return *out != nullptr;
}

}  // namespace

const char *pmedia_extract_source_get_type_id(void) {
    return "6b1d2e4a-9c3f-4e8b-a7d5-3f0c8e2b91d6";
}

pmedia_source *pmedia_extract_source_create(const pmedia_extractor_list *extractors,
                                            const pu_param *parameters, const char *path) {
    if (!path) return nullptr;
    extract_source *e = static_cast<extract_source *>(pu_alloc_zero(sizeof(extract_source)));
    if (!e) return nullptr;
    e->inner = pmedia_memory_source_create();
    // The path is cloned only when the inner source exists, so on failure that source is the one
    // thing besides the record to release.
    if (!e->inner || !pu_str_clone(path, &e->path)) {
        if (e->inner) e->inner->free(e->inner);
        pu_alloc_free(e);
        return nullptr;
    }
    e->base = pmedia_source{pmedia_extract_source_get_type_id(),
                            extract_free,
                            extract_open,
                            extract_close,
                            extract_read,
                            extract_get_size,
                            extract_get_position,
                            extract_get_uri,
                            extract_reserved,
                            extract_seek,
                            extract_clone};
    pmedia_picture_init(&e->picture);
    e->extractors = extractors;
    e->parameters = parameters;
    return &e->base;
}
