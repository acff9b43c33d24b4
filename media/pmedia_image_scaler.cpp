// Area-average shrinking and bilinear enlarging of packed pictures.
//
// Shrinking gives each destination pixel the average of the source area it covers, measured
// exactly in integer units (1/dw of a source column, 1/dh of a source row): every covered
// source pixel adds its value times the covered width times the covered height, and the sum is
// divided by the whole area (64-bit), rounding down. A uniform picture stays uniform at any
// ratio; a factor made of two truncated per-axis divisions would darken it and reach 0 beyond
// 256:1.
//
// Enlarging steps through the source in 16.16 fixed point with 8-bit weights whose products
// sum to 65536; the last destination column and row sit on the last source column and row,
// so the corners are reproduced exactly.
#include "media/pmedia_image_scaler.h"

#include "media/pmedia_image.h"
#include "util/pu_log.h"

namespace {

const char kTag[] = "pmedia";

template <uint32_t B>
void scale_down(const uint8_t *src, uint32_t sw, uint32_t sh, uint8_t *dst, uint32_t dw,
                uint32_t dh) {
    // Destination row i covers [i x sh, (i + 1) x sh) and source row r covers [r x dh,
    // (r + 1) x dh), both in 1/dh of a source row; columns likewise in 1/dw.
    const uint64_t stride = static_cast<uint64_t>(sw) * B;
    const uint64_t area = static_cast<uint64_t>(sw) * sh;
    for (uint32_t i = 0; i < dh; ++i) {
        const uint64_t y0 = static_cast<uint64_t>(i) * sh;
        const uint64_t y1 = y0 + sh;
        for (uint32_t j = 0; j < dw; ++j) {
            const uint64_t x0 = static_cast<uint64_t>(j) * sw;
            const uint64_t x1 = x0 + sw;
            uint64_t sum[B] = {};
            for (uint64_t r = y0 / dh; r < sh && r * dh < y1; ++r) {
                const uint64_t top = r * dh > y0 ? r * dh : y0;
                const uint64_t bottom = (r + 1) * dh < y1 ? (r + 1) * dh : y1;
                const uint64_t wy = bottom - top;
                const uint8_t *row = src + r * stride;
                for (uint64_t c = x0 / dw; c < sw && c * dw < x1; ++c) {
                    const uint64_t left = c * dw > x0 ? c * dw : x0;
                    const uint64_t right = (c + 1) * dw < x1 ? (c + 1) * dw : x1;
                    const uint64_t w = (right - left) * wy;
                    const uint8_t *p = row + c * B;
                    for (uint32_t k = 0; k < B; ++k) sum[k] += p[k] * w;
                }
            }
            uint8_t *out = dst + (static_cast<uint64_t>(i) * dw + j) * B;
            for (uint32_t k = 0; k < B; ++k) out[k] = static_cast<uint8_t>(sum[k] / area);
        }
    }
}

// Source coordinate in 16.16 of destination index i, pinned to the last source index.
inline uint64_t coordinate(uint32_t i, uint64_t step, uint32_t d, uint32_t s) {
    return i + 1 == d ? static_cast<uint64_t>(s - 1) << 16 : i * step;
}

template <uint32_t B>
void scale_up(const uint8_t *src, uint32_t sw, uint32_t sh, uint8_t *dst, uint32_t dw,
              uint32_t dh) {
    const uint64_t stride = static_cast<uint64_t>(sw) * B;
    const uint64_t x_step = static_cast<uint64_t>(sw) * 65536 / dw;
    const uint64_t y_step = static_cast<uint64_t>(sh) * 65536 / dh;
    for (uint32_t i = 0; i < dh; ++i) {
        const uint64_t y = coordinate(i, y_step, dh, sh);
        const uint64_t n = y >> 16;
        const uint32_t wy0 = n + 1 >= sh ? 256 : static_cast<uint32_t>((65536 - (y & 0xFFFF)) >> 8);
        const uint32_t wy1 = 256 - wy0;
        const uint8_t *row0 = src + n * stride;
        const uint8_t *row1 = wy1 ? row0 + stride : row0;
        for (uint32_t j = 0; j < dw; ++j) {
            const uint64_t x = coordinate(j, x_step, dw, sw);
            const uint64_t m = x >> 16;
            const uint32_t wx0 =
                m + 1 >= sw ? 256 : static_cast<uint32_t>((65536 - (x & 0xFFFF)) >> 8);
            const uint32_t wx1 = 256 - wx0;
            const uint64_t o0 = m * B;
            const uint64_t o1 = wx1 ? o0 + B : o0;
            uint8_t *out = dst + (static_cast<uint64_t>(i) * dw + j) * B;
            for (uint32_t k = 0; k < B; ++k) {
                const uint32_t sum = row0[o0 + k] * wx0 * wy0 + row0[o1 + k] * wx1 * wy0 +
                                     row1[o0 + k] * wx0 * wy1 + row1[o1 + k] * wx1 * wy1;
                out[k] = sum > 0xFEFFFF ? 255 : static_cast<uint8_t>(sum >> 16);
            }
        }
    }
}

template <uint32_t B>
pu_bool scale(const char *name, const uint8_t *src, uint32_t sw, uint32_t sh, uint8_t *dst,
              uint32_t dw, uint32_t dh) {
    if (!src || !dst || sw == 0 || sh == 0 || dw == 0 || dh == 0) return false;
    // Both pictures are held in memory; the bound also keeps every sum below 2^64.
    if (static_cast<uint64_t>(sw) * sh > PMEDIA_IMAGE_MEMORY_LIMIT / B ||
        static_cast<uint64_t>(dw) * dh > PMEDIA_IMAGE_MEMORY_LIMIT / B)
        return false;
    if (dw < sw || dh < sh) {
        pu_log_dv(kTag,
                  "scale_down_%s: dw:%u dh:%u dstx:%u dsty:%u dstw:%u dsth:%u sw:%u sh:%u "
                  "srcx:%u srcy:%u srcw:%u srch:%u",
                  name, dw, dh, 0u, 0u, dw, dh, sw, sh, 0u, 0u, sw, sh);
        scale_down<B>(src, sw, sh, dst, dw, dh);
    } else {
        pu_log_dv(kTag,
                  "scale_up_%s(%s): dw:%u dh:%u dstx:%u dsty:%u dstw:%u dsth:%u sw:%u sh:%u "
                  "srcx:%u srcy:%u srcw:%u srch:%u",
                  name, "smoothing", dw, dh, 0u, 0u, dw, dh, sw, sh, 0u, 0u, sw, sh);
        scale_up<B>(src, sw, sh, dst, dw, dh);
    }
    return true;
}

}  // namespace

pu_bool pmedia_image_scaler_scale_rgb24(const uint8_t *source, uint32_t source_width,
                                        uint32_t source_height, uint8_t *destination,
                                        uint32_t destination_width, uint32_t destination_height) {
    return scale<3>("rgb24", source, source_width, source_height, destination, destination_width,
                    destination_height);
}

pu_bool pmedia_image_scaler_scale_argb(const uint8_t *source, uint32_t source_width,
                                       uint32_t source_height, uint8_t *destination,
                                       uint32_t destination_width, uint32_t destination_height) {
    return scale<4>("argb", source, source_width, source_height, destination, destination_width,
                    destination_height);
}
