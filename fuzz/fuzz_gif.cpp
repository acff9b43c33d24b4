// Fuzzes the GIF screen information over a memory source and the GIF decoder (see
// fuzz/fuzz_picture_decode.h for the decoder's settings and invariants).
#include <stdint.h>

#include "fuzz/fuzz_picture_decode.h"
#include "media/pmedia_gif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > (1u << 20)) return 0;
    pmedia_gif_info info;
    pmedia_gif_info_init(&info);
    if (pmedia_gif_info_parse_memory(&info, data + 3, size - 3))
        fuzz_picture::check(info.width <= 0xFFFF && info.height <= 0xFFFF);
    pmedia_gif_info_free(&info);
    fuzz_picture::decode(pmedia_gif_image_decoder_create, data, size);
    return 0;
}
