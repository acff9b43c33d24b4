// Internals that the MP4 walk, the sample-entry readers and the tag and cover readers share:
// big-endian field reads through the box reader and the room left in a box.
#pragma once

#include <stdint.h>
#include <string.h>

#include "media/pmedia_mp4_box.h"
#include "util/pu_pack.h"

namespace pmedia_mp4 {

inline bool u8(pmedia_mp4_box_reader *r, uint8_t *v) {
    return r->read(r, v, 1);
}

inline bool u16(pmedia_mp4_box_reader *r, uint16_t *v) {
    uint8_t b[2];
    if (!r->read(r, b, 2)) return false;
    pu_uint16_unpack_big(b, v);
    return true;
}

inline bool u32(pmedia_mp4_box_reader *r, uint32_t *v) {
    uint8_t b[4];
    if (!r->read(r, b, 4)) return false;
    pu_uint32_unpack_big(b, v);
    return true;
}

inline bool u64(pmedia_mp4_box_reader *r, uint64_t *v) {
    uint8_t b[8];
    if (!r->read(r, b, 8)) return false;
    pu_uint64_unpack_big(b, v);
    return true;
}

// Bytes of box between the reader's position and the box's end (0 past it or on failure).
inline uint64_t room(pmedia_mp4_box_reader *r, const pmedia_mp4_box *box) {
    uint64_t position = 0;
    if (!r->get_position(r, &position) || position > box->end) return 0;
    return box->end - position;
}

inline bool is(const pmedia_mp4_box *box, const char type[5]) {
    return memcmp(box->type, type, 4) == 0;
}

// a + b, held at the largest value instead of wrapping.
inline uint64_t add_held(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// value × 1000 ÷ scale without overflow (held at the largest value); 0 for a scale of 0.
inline uint64_t milliseconds(uint64_t value, uint32_t scale) {
    if (scale == 0) return 0;
    const uint64_t whole = value / scale;
    if (whole > UINT64_MAX / 1000) return UINT64_MAX;
    return add_held(whole * 1000, value % scale * 1000 / scale);
}

}  // namespace pmedia_mp4
