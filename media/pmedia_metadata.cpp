// The base metadata record, the format metadata record and pictures.
#include "media/pmedia_metadata.h"

#include <string.h>

#include "util/pu_alloc.h"
#include "util/pu_str.h"

namespace {

// Implements metadata records as structs that carry their own operations, plus the pictures that
// go with them. The setters replace owned texts or the cloned source, and base_free releases them.
// A format record embeds two base records and overrides free on the first, so a caller's ordinary
// free call reaches format_free, which releases the information and then uses the second record's
// untouched free for the rest. The heap_owned flag decides whether a base record or picture also
// releases its own memory.
pu_bool replace_text(char **field, const char *text) {
    char *copy = nullptr;
    // The copy is made before the old text is freed, so a failed allocation leaves the field as it
    // was.
    if (!pu_str_clone(text, &copy)) return false;
    pu_alloc_free(*field);
    *field = copy;
    return true;
}

void base_free(pmedia_metadata *m) {
    if (m->source) m->source->free(m->source);
    m->source = nullptr;
    pu_alloc_free(m->mime_type);
    pu_alloc_free(m->upnp_class);
    pu_alloc_free(m->title);
    m->mime_type = m->upnp_class = m->title = nullptr;
    // Must come last, as it releases the memory the fields live in; embedded records have the flag
    // clear and skip it.
    if (m->heap_owned) pu_alloc_free(m);
}

pu_bool base_set_title(pmedia_metadata *m, const char *text) {
    return replace_text(&m->title, text);
}

pu_bool base_set_mime_type(pmedia_metadata *m, const char *text) {
    return replace_text(&m->mime_type, text);
}

pu_bool base_set_class(pmedia_metadata *m, const char *text) {
    return replace_text(&m->upnp_class, text);
}

pu_bool base_set_source(pmedia_metadata *m, pmedia_source *source) {
    // Unlike the texts, the old source goes first, so a failed clone leaves the record with no
    // source.
    if (m->source) m->source->free(m->source);
    m->source = nullptr;
    if (!source) return true;
    pmedia_source *copy = nullptr;
    if (!source->clone(source, &copy)) {
        // A clone that failed half-way is still ours to release.
        if (copy) copy->free(copy);
        return false;
    }
    m->source = copy;
    return true;
}

void format_free(pmedia_metadata *m) {
    pmedia_format_metadata *f = reinterpret_cast<pmedia_format_metadata *>(m);
    pmedia_format_metadata_set_info(f, nullptr);
    // Calling f->base.free here would re-enter format_free, so the base implementation is borrowed
    // from base_impl. Neither call frees f itself, which must outlive both.
    f->base_impl.free(&f->base);
    f->base_impl.free(&f->base_impl);
    pu_alloc_free(f);
}

}  // namespace

void pmedia_metadata_init(pmedia_metadata *metadata) {
    *metadata = pmedia_metadata{nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                base_free,
                                base_set_title,
                                base_set_mime_type,
                                base_set_class,
                                base_set_source,
                                0};
}

pmedia_metadata *pmedia_metadata_create(void) {
    pmedia_metadata *m = static_cast<pmedia_metadata *>(pu_alloc_zero(sizeof(pmedia_metadata)));
    if (!m) return nullptr;
    pmedia_metadata_init(m);
    // Set after the init call, which writes 0 to this flag.
    m->heap_owned = 1;
    return m;
}

pmedia_format_metadata *pmedia_format_metadata_create(const char *type_id,
                                                      pmedia_format_info_free info_free) {
    pmedia_format_metadata *f =
        static_cast<pmedia_format_metadata *>(pu_alloc_zero(sizeof(pmedia_format_metadata)));
    if (!f) return nullptr;
    pmedia_metadata_init(&f->base);
    pmedia_metadata_init(&f->base_impl);
    // Overrides go in after the init call, which would otherwise put base_free back.
    f->base.free = format_free;
    f->base.type_id = type_id;
    f->info_free = info_free;
    return f;
}

void pmedia_format_metadata_set_info(pmedia_format_metadata *metadata, void *info) {
    // Storing the pointer already held frees nothing, so it stays valid.
    if (metadata->info && metadata->info != info && metadata->info_free)
        metadata->info_free(metadata->info);
    metadata->info = info;
}

void *pmedia_format_metadata_get_info(const pmedia_metadata *metadata) {
    if (!metadata) return nullptr;
    // The cast relies on base being the first member and on the record being a format record; a
    // plain one has no info field to read.
    return reinterpret_cast<const pmedia_format_metadata *>(metadata)->info;
}

void pmedia_picture_init(pmedia_picture *picture) {
    *picture = pmedia_picture{};
}

pmedia_picture *pmedia_picture_create(void) {
    pmedia_picture *p = static_cast<pmedia_picture *>(pu_alloc_zero(sizeof(pmedia_picture)));
    if (!p) return nullptr;
    p->heap_owned = 1;
    return p;
}

void pmedia_picture_free(pmedia_picture *picture) {
    if (!picture) return;
    pu_alloc_free(picture->data);
    picture->data = nullptr;
    picture->size = 0;
    if (picture->heap_owned) pu_alloc_free(picture);
}

pu_bool pmedia_picture_copy(pmedia_picture *dst, const pmedia_picture *src, pu_bool copy_data) {
    // Copying onto itself must stop here, because the next step would free the very data to be
    // copied.
    if (dst == src) return true;
    pu_alloc_free(dst->data);
    uint8_t keep = dst->heap_owned;
    *dst = *src;
    dst->heap_owned = keep;
    // The struct assignment also copied src's data pointer; clearing it keeps the two pictures
    // from owning the same bytes.
    dst->data = nullptr;
    // When the data is left out, size still holds src's byte count.
    if (!copy_data || !src->data) return true;
    dst->data = static_cast<uint8_t *>(pu_alloc(src->size));
    if (!dst->data) {
        dst->size = 0;
        return false;
    }
    memcpy(dst->data, src->data, src->size);
    return true;
}
