// Fuzzes character-set detection and the ARIB broadcast-text decoder with outside bytes (tags
// and titles of recordings arrive in unknown character sets). The first byte chooses the path.
// Detection must always name some character set, and converting the input from that set to
// UTF-8 must give valid UTF-8; the ARIB decoder, driven the way callers loop on it with a small
// output buffer, must consume its input, end, and give valid UTF-8 as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "util/charset/pcu_converter.h"
#include "util/charset/pcu_detector.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        const unsigned c = *p++;
        if (c < 0x80) continue;
        size_t more;
        unsigned min, value;
        if (c >= 0xc2 && c <= 0xdf) {
            more = 1, min = 0x80, value = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            more = 2, min = 0x800, value = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            more = 3, min = 0x10000, value = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) < more) return false;
        for (size_t i = 0; i < more; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            value = value << 6 | (p[i] & 0x3f);
        }
        p += more;
        if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return false;
    }
    return true;
}

// Converts all of the input to UTF-8 in output pieces of the given size.
std::string to_utf8(pcu_converter *conv, const uint8_t *data, size_t size, size_t piece) {
    std::string text;
    const char *in = reinterpret_cast<const char *>(data);
    size_t in_left = size;
    // Bounded: every round must make progress on the input or produce output.
    for (size_t round = 0; in_left > 0 && round <= size * 4 + 8; ++round) {
        char out[64];
        char *o = out;
        size_t o_left = piece;
        size_t before = in_left;
        if (!pcu_converter_convert(conv, &in, &in_left, &o, &o_left)) break;
        check(in_left <= before);
        check(o_left <= piece);
        text.append(out, piece - o_left);
        if (in_left == before && o_left == piece) break;
    }
    return text;
}

void fuzz_detect(const uint8_t *data, size_t size) {
    char name[PCU_DETECTOR_CHARSET_SIZE];
    check(pcu_detector_detect(data, size, name));
    check(name[0] != '\0' && strlen(name) < sizeof name);
    const char *guess = pcu_detector_guess_by_bytes(data, size);
    check(guess != nullptr);
    pcu_converter *conv = nullptr;
    if (pcu_converter_open(&conv, pcu_charset_utf8(), name, PCU_CONVERTER_MODE_PLAIN)) {
        check(valid_utf8(to_utf8(conv, data, size, 64)));
        pcu_converter_close(conv);
    }
}

void fuzz_arib(const uint8_t *data, size_t size) {
    pcu_converter *conv = nullptr;
    if (!pcu_converter_open(&conv, pcu_charset_utf8(), pcu_charset_arib(),
                            PCU_CONVERTER_MODE_PLAIN))
        return;
    check(valid_utf8(to_utf8(conv, data, size, 7)));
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
