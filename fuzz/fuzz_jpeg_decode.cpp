// Fuzzes the JPEG decoder over a memory source. The first three bytes choose the orientation
// and pixel format, and the target width and height (0: none); the rest is the picture.
// Pictures that would need more than 16 MiB are not decoded. Checked invariants: the reported
// size equals get_size (swapped for orientations 5 to 8) and fits the buffer.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "media/pmedia_jpeg_codec.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

const uint64_t kMaxMemory = 16u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > (1u << 20)) return 0;
    const uint32_t orientation = 1 + (data[0] & 7);
    const uint32_t format = data[0] & 8 ? PMEDIA_PIXEL_FORMAT_ARGB : PMEDIA_PIXEL_FORMAT_RGB24;
    const uint32_t tw = data[1];
    const uint32_t th = data[2];
    pmedia_source *s = pmedia_memory_source_create();
    pmedia_image_decoder *d = pmedia_jpeg_image_decoder_create();
    if (!s || !d) abort();
    pmedia_memory_source_set_buffer(s, data + 3, size - 3);
    d->set_source(d, s);
    check(d->set_orientation(d, orientation));
    check(d->set_pixel_format(d, format));
    if (tw && th) check(d->set_target_size(d, tw, th));
    uint64_t required = 0;
    uint64_t buffer_size = 0;
    uint32_t w = 0, h = 0;
    if (d->get_required_memory(d, &required) && required <= kMaxMemory &&
        d->get_buffer_size(d, &buffer_size) && buffer_size <= required && d->get_size(d, &w, &h)) {
        std::vector<uint8_t> buffer(buffer_size);
        uint32_t ow = 0, oh = 0;
        if (d->decode(d, buffer.data(), buffer_size, &ow, &oh)) {
            const bool swap = pmedia_orientation_is_transposed(orientation);
            check(ow == (swap ? h : w) && oh == (swap ? w : h));
            check(static_cast<uint64_t>(ow) * oh * pmedia_pixel_format_bytes_per_pixel(format) <=
                  buffer_size);
        }
    }
    d->free(d);
    s->free(s);
    return 0;
}
