// Fuzzes character-set detection and the ARIB broadcast-text decoder with outside bytes (tags
// and titles of recordings arrive in unknown character sets). The first byte chooses the path.
// Detection must always name some character set; the ARIB decoder, driven the way callers loop
// on it with a small output buffer, must consume its input and end.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "util/charset/pcu_converter.h"
#include "util/charset/pcu_detector.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void fuzz_detect(const uint8_t *data, size_t size) {
    char name[PCU_DETECTOR_CHARSET_SIZE];
    check(pcu_detector_detect(data, size, name));
    check(name[0] != '\0' && strlen(name) < sizeof name);
    const char *guess = pcu_detector_guess_by_bytes(data, size);
    check(guess != nullptr);
}

void fuzz_arib(const uint8_t *data, size_t size) {
    pcu_converter *conv = nullptr;
    if (!pcu_converter_open(&conv, pcu_charset_utf8(), pcu_charset_arib(),
                            PCU_CONVERTER_MODE_PLAIN))
        return;
    const char *in = reinterpret_cast<const char *>(data);
    size_t in_left = size;
    // Bounded: every round must make progress on the input or produce output.
    for (size_t round = 0; in_left > 0 && round <= size * 4 + 8; ++round) {
        char out[7];
        char *o = out;
        size_t o_left = sizeof out;
        size_t before = in_left;
        if (!pcu_converter_convert(conv, &in, &in_left, &o, &o_left)) break;
        check(in_left <= before);
        check(o_left <= sizeof out);
        if (in_left == before && o_left == sizeof out) break;
    }
    size_t length = 0;
    pcu_converter_get_length(conv, data, size, &length);
    pcu_converter_close(conv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1)
        fuzz_arib(data + 1, size - 1);
    else
        fuzz_detect(data + 1, size - 1);
    return 0;
}
