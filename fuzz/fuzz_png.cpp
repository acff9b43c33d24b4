// Fuzzes the PNG chunk walk over a memory source and the PNG decoder (see
// fuzz/fuzz_picture_decode.h for the decoder's settings and invariants). Checked invariants of
// the walk: a depth of at most three 8-bit bit depths, at most the kept number of keywords.
#include <stdint.h>

#include "fuzz/fuzz_picture_decode.h"
#include "media/pmedia_png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > (1u << 20)) return 0;
    pmedia_png_info info;
    pmedia_png_info_init(&info);
    if (pmedia_png_info_parse_memory(&info, data + 3, size - 3)) {
        fuzz_picture::check(info.depth <= 3 * 255);
        fuzz_picture::check(pu_param_length(&info.text) <= PMEDIA_PNG_MAX_KEYWORDS);
    }
    pmedia_png_info_free(&info);
    fuzz_picture::decode(pmedia_png_image_decoder_create, data, size);
    return 0;
}
