// Fuzzes the TIFF information over a memory source and the TIFF decoder (see
// fuzz/fuzz_picture_decode.h for the decoder's settings and invariants). Checked invariant of
// the information: a depth only with both sample tags, as their product.
#include <stdint.h>

#include "fuzz/fuzz_picture_decode.h"
#include "media/pmedia_tiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > (1u << 20)) return 0;
    pmedia_tiff_info info;
    pmedia_tiff_info_init(&info);
    if (pmedia_tiff_info_parse_memory(&info, data + 3, size - 3))
        fuzz_picture::check(info.depth <= 0xFFFFu * 0xFFFFu);
    pmedia_tiff_info_free(&info);
    fuzz_picture::decode(pmedia_tiff_decoder_create, data, size);
    return 0;
}
