// What the picture formats share: the common decoder operations and size rules, the scaling
// step at the end of a decode, exact source reads, and the parser, factory and metadata
// plumbing of the formats that keep a clone of any source.
#include <string.h>

#include <memory>

#include "av/pav_didl_name.h"
#include "media/container/pmedia_container_private.h"
#include "media/pmedia_image_private.h"
#include "media/pmedia_image_scaler.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Supplies the state and plumbing that the picture decoders, parsers and factories build on. A
// format's decoder calls pmedia_image_decoder_base_init once, which fills its operation table with
// the format's own functions and the shared setters here. Those setters store the source, target
// size, pixel format and orientation in the common record, and the size queries and the finishing
// step read them back. A decode therefore depends on values set beforehand, and its buffer must
// have been sized for the same target. The cast below works because ops is the record's first
// member, so both pointers share one address.
pmedia_image_decoder_base *as_base(pmedia_image_decoder *d) {
    return reinterpret_cast<pmedia_image_decoder_base *>(d);
}

// A null source is stored as well as reported as false, so it detaches the previous one.
pu_bool base_set_source(pmedia_image_decoder *d, pmedia_source *source) {
    as_base(d)->source = source;
    return source != nullptr;
}

// Refusing a zero in either dimension keeps the two fields both set or both 0.
// pmedia_image_decoder_base_sizes relies on that when it tests the width alone. A refused call
// leaves an earlier target in place.
pu_bool base_set_target_size(pmedia_image_decoder *d, uint32_t width, uint32_t height) {
    if (!width || !height) return false;
    as_base(d)->target_width = width;
    as_base(d)->target_height = height;
    return true;
}

pu_bool base_get_pixel_format(pmedia_image_decoder *d, uint32_t *format) {
    *format = as_base(d)->pixel_format;
    return true;
}

// Formats other than these two are refused because the final scaling step has just two scalers:
// RGB24 goes to one and everything else is treated as ARGB.
pu_bool base_set_pixel_format(pmedia_image_decoder *d, uint32_t format) {
    if (format != PMEDIA_PIXEL_FORMAT_RGB24 && format != PMEDIA_PIXEL_FORMAT_ARGB) return false;
    as_base(d)->pixel_format = format;
    return true;
}

uint32_t base_get_orientation(pmedia_image_decoder *d) {
    return as_base(d)->orientation;
}

// A value outside 1 to 8, such as 0, is refused and the earlier orientation stays.
pu_bool base_set_orientation(pmedia_image_decoder *d, uint32_t orientation) {
    if (orientation < 1 || orientation > 8) return false;
    as_base(d)->orientation = orientation;
    return true;
}

// Deleter for std::unique_ptr, so that memory from pu_alloc goes back through pu_alloc_free on
// every return path.
struct buffer_free {
    void operator()(uint8_t *p) const { pu_alloc_free(p); }
};

// ---- image-decoder factory

struct decoder_factory {
    // Must stay the first member: callers hold a pointer to base, which is cast back to the whole
    // record and also passed to pu_alloc_free.
    pmedia_image_decoder_factory base;
    pu_bool (*is_extension_supported)(const char *extension);
    pu_bool (*is_mime_type_supported)(const char *mime);
    // Kept by pointer and not copied, so the list must outlive the factory.
    const char *const *profiles;
    pmedia_image_decoder *(*create)(void);
};

decoder_factory *as_decoder_factory(pmedia_image_decoder_factory *f) {
    return reinterpret_cast<decoder_factory *>(f);
}

void decoder_factory_free(pmedia_image_decoder_factory *f) {
    pu_alloc_free(f);
}

// The null test comes first, so a format's own predicate is not called with a null extension from
// here.
pu_bool decoder_factory_is_extension_supported(pmedia_image_decoder_factory *f,
                                               const char *extension) {
    return extension && as_decoder_factory(f)->is_extension_supported(extension);
}

pu_bool decoder_factory_is_mime_type_supported(pmedia_image_decoder_factory *f, const char *mime) {
    return mime && as_decoder_factory(f)->is_mime_type_supported(mime);
}

// Walks the list up to its null terminator. A factory without a list claims no profile, and
// neither does a null query.
pu_bool decoder_factory_is_profile_supported(pmedia_image_decoder_factory *f, const char *profile) {
    const char *const *p = as_decoder_factory(f)->profiles;
    if (!profile || !p) return false;
    for (; *p; ++p)
        if (pu_str_case_diff(profile, *p) == 0) return true;
    return false;
}

pmedia_image_decoder *decoder_factory_create_decoder(pmedia_image_decoder_factory *f) {
    return as_decoder_factory(f)->create();
}

}  // namespace

void pmedia_image_decoder_base_init(pmedia_image_decoder_base *decoder,
                                    void (*free)(pmedia_image_decoder *decoder),
                                    pmedia_image_decoder_size_fn get_size,
                                    pmedia_image_decoder_bytes_fn get_buffer_size,
                                    pmedia_image_decoder_bytes_fn get_required_memory,
                                    pmedia_image_decoder_decode_fn decode) {
    // The initializer is positional, so its order must match the members of pmedia_image_decoder.
    // Several entries share a signature, such as get_buffer_size and get_required_memory, and
    // swapping those would still compile.
    decoder->ops = {free,
                    base_set_source,
                    get_size,
                    base_set_target_size,
                    base_get_pixel_format,
                    base_set_pixel_format,
                    get_buffer_size,
                    get_required_memory,
                    base_get_orientation,
                    base_set_orientation,
                    decode};
    // Only the common fields are set here; a format initializes the fields that follow them
    // itself.
    decoder->source = nullptr;
    decoder->pixel_format = PMEDIA_PIXEL_FORMAT_RGB24;
    decoder->orientation = 1;
    decoder->target_width = 0;
    decoder->target_height = 0;
}

uint64_t pmedia_image_bytes(uint64_t w, uint64_t h, uint64_t bpp) {
    // Both factors are below 2^32, so the area cannot wrap; bpp is at most 4.
    const uint64_t area = w * h;
    // Clamping the area before multiplying keeps the result small enough for callers to add
    // several of them. An area within the limit may still give a byte count above it, so callers
    // compare the result with the limit themselves.
    return area > PMEDIA_IMAGE_MEMORY_LIMIT ? PMEDIA_IMAGE_MEMORY_LIMIT + 1 : area * bpp;
}

pu_bool pmedia_image_decoder_base_sizes(const pmedia_image_decoder_base *d, uint32_t width,
                                        uint32_t height, uint32_t bpp, uint64_t overhead,
                                        const char *tag, pmedia_image_sizes *sizes) {
    // This test has to precede the maximum below, which would hide an empty picture: 0x0 with a
    // target of 200x100 would otherwise count as 200x100.
    if (!width || !height) {
        pu_log_wv(tag, "picture without pixels: %ux%u", width, height);
        return false;
    }
    // The maximum is taken per axis, because the buffer holds first the stored picture and then
    // the scaled one. A 400x100 picture with a target of 100x200 gets 400x200 pixels, 240000 bytes
    // at 3 per pixel.
    const uint64_t w = width > d->target_width ? width : d->target_width;
    const uint64_t h = height > d->target_height ? height : d->target_height;
    sizes->buffer = pmedia_image_bytes(w, h, bpp);
    sizes->required = sizes->buffer + overhead;
    // Scaling needs a second buffer of the target size while the first is still alive. In the
    // 400x100 to 100x200 case this adds 60000 bytes, for 300000 plus overhead.
    if (d->target_width && (width != d->target_width || height != d->target_height))
        sizes->required += pmedia_image_bytes(d->target_width, d->target_height, bpp);
    if (sizes->required > PMEDIA_IMAGE_MEMORY_LIMIT) {
        pu_log_wv(tag, "picture too large: %ux%u", width, height);
        return false;
    }
    return true;
}

void pmedia_image_decoder_base_size(const pmedia_image_decoder_base *d, uint32_t width,
                                    uint32_t height, uint32_t *out_width, uint32_t *out_height) {
    // Orientation plays no part in this answer, whereas pmedia_image_decoder_base_finish swaps the
    // sides it reports for transposed pictures.
    const bool target = d->target_width && d->target_height;
    *out_width = target ? d->target_width : width;
    *out_height = target ? d->target_height : height;
}

pu_bool pmedia_image_decoder_base_finish(const pmedia_image_decoder_base *d, uint8_t *buffer,
                                         uint32_t width, uint32_t height, uint32_t *out_width,
                                         uint32_t *out_height) {
    const bool transposed = pmedia_orientation_is_transposed(d->orientation);
    const uint32_t tw = d->target_width;
    const uint32_t th = d->target_height;
    // Compared in the stored frame, before any swap, since width, height and the target all use
    // that frame.
    if (!tw || !th || (tw == width && th == height)) {
        *out_width = transposed ? height : width;
        *out_height = transposed ? width : height;
        return true;
    }
    // The pixels are already rotated, so both sizes are swapped to match them. A stored 400x300
    // picture with orientation 6 and a target of 200x150 lies in the buffer as 300x400 and is
    // scaled to 150x200.
    const uint32_t sw = transposed ? height : width;
    const uint32_t sh = transposed ? width : height;
    const uint32_t dw = transposed ? th : tw;
    const uint32_t dh = transposed ? tw : th;
    const uint32_t bpp = pmedia_pixel_format_bytes_per_pixel(d->pixel_format);
    const uint64_t bytes = pmedia_image_bytes(dw, dh, bpp);
    if (bytes > PMEDIA_IMAGE_MEMORY_LIMIT) return false;
    // The scalers do not allow source and destination to overlap, hence a separate buffer instead
    // of scaling in place.
    std::unique_ptr<uint8_t, buffer_free> scaled(
        static_cast<uint8_t *>(pu_alloc(static_cast<size_t>(bytes))));
    if (!scaled) return false;
    const pu_bool ok = d->pixel_format == PMEDIA_PIXEL_FORMAT_RGB24
                           ? pmedia_image_scaler_scale_rgb24(buffer, sw, sh, scaled.get(), dw, dh)
                           : pmedia_image_scaler_scale_argb(buffer, sw, sh, scaled.get(), dw, dh);
    if (!ok) return false;
    // The copy fits if the buffer was sized by pmedia_image_decoder_base_sizes, whose per-axis
    // maximum covers the target. Swapping the sides does not change the pixel count.
    memcpy(buffer, scaled.get(), static_cast<size_t>(bytes));
    *out_width = dw;
    *out_height = dh;
    return true;
}

pu_bool pmedia_image_source_read(pmedia_source *source, void *buffer, uint32_t length) {
    uint8_t *p = static_cast<uint8_t *>(buffer);
    while (length > 0) {
        uint32_t count = 0;
        // A read of 0 bytes counts as the end, which also stops the loop from spinning. A count
        // above the request is refused because subtracting it would wrap length. After a failure
        // the buffer may be partly filled and the source has moved on.
        if (!source->read(source, p, length, &count) || count == 0 || count > length) return false;
        p += count;
        length -= count;
    }
    return true;
}

pmedia_parser *pmedia_image_parser_create(pmedia_image_parse_fn parse) {
    return pmedia_container_parser_create_for_any_source(parse);
}

pmedia_parser_factory *pmedia_image_parser_factory_create(
    pu_bool (*is_mime_type_supported)(const char *mime),
    pu_bool (*is_extension_supported)(const char *extension), pmedia_parser *(*create)(void)) {
    return pmedia_container_parser_factory_create(is_mime_type_supported, is_extension_supported,
                                                  create);
}

pmedia_format_metadata *pmedia_image_metadata_create(const char *type_id,
                                                     pmedia_format_info_free info_free,
                                                     pmedia_source *source, const char *mime) {
    pmedia_format_metadata *m = pmedia_format_metadata_create(type_id, info_free);
    if (!m) return nullptr;
    pmedia_metadata *md = &m->base;
    // The chain stops at the first step that fails, and the half-built metadata is then released
    // through its own free operation.
    if (!md->set_source(md, source) ||
        !md->set_class(md, pav_didl_class_name_object_item_image_item_photo()) ||
        !md->set_mime_type(md, mime)) {
        md->free(md);
        return nullptr;
    }
    return m;
}

pmedia_image_decoder_factory *pmedia_image_format_decoder_factory_create(
    pu_bool (*is_extension_supported)(const char *extension),
    pu_bool (*is_mime_type_supported)(const char *mime), const char *const *profiles,
    pmedia_image_decoder *(*create)(void)) {
    // Released later by decoder_factory_free, which passes the base pointer straight to
    // pu_alloc_free.
    auto *f = static_cast<decoder_factory *>(pu_alloc_zero(sizeof(decoder_factory)));
    if (!f) return nullptr;
    f->base = {decoder_factory_free, decoder_factory_is_extension_supported,
               decoder_factory_is_mime_type_supported, decoder_factory_is_profile_supported,
               decoder_factory_create_decoder};
    f->is_extension_supported = is_extension_supported;
    f->is_mime_type_supported = is_mime_type_supported;
    f->profiles = profiles;
    f->create = create;
    return &f->base;
}
