// Fuzzes both picture scalers on sizes up to 64. The first five bytes give the source and
// destination sizes and the pixel format; with the format byte's second bit set the source is
// uniform in the sixth byte's value and the destination must stay uniform (never lighter, at
// most 1 darker); otherwise the remaining bytes fill the source.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "media/pmedia_image_scaler.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    const uint32_t sw = 1 + data[0] % 64, sh = 1 + data[1] % 64;
    const uint32_t dw = 1 + data[2] % 64, dh = 1 + data[3] % 64;
    const bool argb = data[4] & 1;
    const bool uniform = data[4] & 2;
    const uint8_t value = data[5];
    const uint32_t bpp = argb ? 4 : 3;
    std::vector<uint8_t> src(static_cast<size_t>(sw) * sh * bpp, value);
    if (!uniform)
        for (size_t i = 0; i < src.size() && 6 + i < size; ++i) src[i] = data[6 + i];
    std::vector<uint8_t> dst(static_cast<size_t>(dw) * dh * bpp);
    const pu_bool ok =
        argb ? pmedia_image_scaler_scale_argb(src.data(), sw, sh, dst.data(), dw, dh)
             : pmedia_image_scaler_scale_rgb24(src.data(), sw, sh, dst.data(), dw, dh);
    check(ok);
    if (uniform)
        for (uint8_t b : dst) check(b <= value && b + 1 >= value);
    return 0;
}
