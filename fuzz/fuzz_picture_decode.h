// What the picture format fuzz programs share: the decode of the input's picture over a memory
// source with the orientation, pixel format and target taken from the input's first three
// bytes (byte 0: orientation 1 + bits 0-2, ARGB when bit 3 is set; bytes 1 and 2: target width
// and height, none when either is 0). Pictures needing more than 16 MiB are not decoded.
// Checked invariants: the reported size equals get_size (swapped for orientations 5 to 8) and
// fits the buffer, and a second decode gives the same bytes.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "media/pmedia_image.h"
#include "media/pmedia_source.h"

namespace fuzz_picture {

inline void check(bool condition) {
    if (!condition) abort();
}

constexpr uint64_t kMaxMemory = 16u << 20;

inline bool decode_once(pmedia_image_decoder *d, uint64_t buffer_size, std::vector<uint8_t> *out,
                        uint32_t *w, uint32_t *h) {
    out->assign(buffer_size, 0);
    return d->decode(d, out->data(), buffer_size, w, h);
}

// data/size: the whole input, its first three bytes the settings.
inline void decode(pmedia_image_decoder *(*create)(void), const uint8_t *data, size_t size) {
    if (size < 3) return;
    const uint32_t orientation = 1 + (data[0] & 7);
    const uint32_t format = data[0] & 8 ? PMEDIA_PIXEL_FORMAT_ARGB : PMEDIA_PIXEL_FORMAT_RGB24;
    const uint32_t tw = data[1];
    const uint32_t th = data[2];
    pmedia_source *s = pmedia_memory_source_create();
    pmedia_image_decoder *d = create();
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
        std::vector<uint8_t> first, second;
        uint32_t ow = 0, oh = 0;
        if (decode_once(d, buffer_size, &first, &ow, &oh)) {
            const bool swap = pmedia_orientation_is_transposed(orientation);
            check(ow == (swap ? h : w) && oh == (swap ? w : h));
            const uint64_t bytes =
                static_cast<uint64_t>(ow) * oh * pmedia_pixel_format_bytes_per_pixel(format);
            check(bytes <= buffer_size);
            uint32_t ow2 = 0, oh2 = 0;
            check(decode_once(d, buffer_size, &second, &ow2, &oh2));
            check(ow2 == ow && oh2 == oh);
            check(std::equal(first.begin(), first.begin() + bytes, second.begin()));
        }
    }
    d->free(d);
    s->free(s);
}

}  // namespace fuzz_picture
