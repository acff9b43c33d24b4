// Fuzzes the BMP headers over a memory source and the BMP decoder (see
// fuzz/fuzz_picture_decode.h for the decoder's settings and invariants). Checked invariant of
// the headers: a known header kind, and top-down only for the Windows kinds.
#include <stdint.h>

#include "fuzz/fuzz_picture_decode.h"
#include "media/pmedia_bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > (1u << 20)) return 0;
    pmedia_bmp_info info;
    pmedia_bmp_info_init(&info);
    if (pmedia_bmp_info_parse_memory(&info, data + 3, size - 3)) {
        fuzz_picture::check(info.header_kind >= PMEDIA_BMP_HEADER_OS2_CORE &&
                            info.header_kind <= PMEDIA_BMP_HEADER_V5);
        fuzz_picture::check(!info.top_down || info.header_kind >= PMEDIA_BMP_HEADER_INFO);
    }
    pmedia_bmp_info_free(&info);
    fuzz_picture::decode(pmedia_bmp_decoder_create, data, size);
    return 0;
}
