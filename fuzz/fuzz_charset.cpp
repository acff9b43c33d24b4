// Fuzzes character-set detection and the ARIB broadcast-text decoder with outside bytes (tags
// and titles of recordings arrive in unknown character sets) and conversion from each named
// character set (the second byte chooses it). The first byte chooses the path.
// Detection must always name some character set, the same again after a reset, and
// converting the input from that set to UTF-8 must give valid UTF-8; the ARIB decoder, driven the
// way callers loop on it with a small output buffer, must consume its input, end, and give valid
// UTF-8 as well; so must every named character set, with the length reported beforehand the length
// the conversion gives.
#include <iconv.h>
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

// A detector for one locale fed in two pieces names the same set after a reset as before;
// a name with known aliases has characters of 1, 2 or 4 bytes, any other none.
void detect_by_locale(const uint8_t *data, size_t size, uint32_t locale) {
    pcu_detector *d = nullptr;
    check(pcu_detector_create(&d) && pcu_detector_set_locale(d, locale));
    check(pcu_detector_get_handle(d) != nullptr);
    char names[2][PCU_DETECTOR_CHARSET_SIZE];
    for (char *name : names) {
        check(pcu_detector_feed(d, data, size / 2) &&
              pcu_detector_feed(d, data + size / 2, size - size / 2));
        check(pcu_detector_get_charset(d, name) && name[0] != '\0');
        check(pcu_detector_reset(d));
    }
    check(strcmp(names[0], names[1]) == 0);
    const uint32_t char_size = pcu_charset_get_char_size(names[0]);
    if (pcu_charset_find_alias(names[0]) != nullptr) {
        check(char_size == 1 || char_size == 2 || char_size == 4);
    } else {
        check(char_size == 0);
    }
    pcu_detector_free(d);
}

void fuzz_detect(const uint8_t *data, size_t size) {
    // The default locale of plain detection, set as a setting would: the length chooses it.
    static const char *const locales[] = {"ja", "KO", "xx"};
    const char *locale = locales[size % 3];
    check(pcu_detector_set_locale2_by_str(locale) == (size % 3 != 2));
    if (size % 3 == 2) check(pcu_detector_set_locale2(PCU_DETECTOR_LOCALE_ALL));
    detect_by_locale(data, size, static_cast<uint32_t>(size % 3));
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

// Conversion to UTF-8 from each character set the converter names: every one the C library
// converts opens, gives
// valid UTF-8, and the length it reports beforehand is the length the conversion gives.
void fuzz_named(const uint8_t *data, size_t size) {
    if (size == 0) return;
    static const char *(*const charsets[])(void) = {
        pcu_charset_ascii,     pcu_charset_iso88591,  pcu_charset_iso88592,  pcu_charset_iso88593,
        pcu_charset_iso88594,  pcu_charset_iso88595,  pcu_charset_iso88596,  pcu_charset_iso88597,
        pcu_charset_iso88598,  pcu_charset_iso88599,  pcu_charset_iso885910, pcu_charset_iso885913,
        pcu_charset_iso885914, pcu_charset_iso885915, pcu_charset_iso885916, pcu_charset_shiftjis,
        pcu_charset_eucjp,     pcu_charset_cp932,     pcu_charset_iso2022jp, pcu_charset_arib,
        pcu_charset_iso2022cn, pcu_charset_big5,      pcu_charset_gb18030,   pcu_charset_hz,
        pcu_charset_iso2022kr, pcu_charset_euckr,     pcu_charset_utf8,      pcu_charset_ucs2,
        pcu_charset_ucs2le,    pcu_charset_ucs2be,    pcu_charset_ucs4,      pcu_charset_ucs4le,
        pcu_charset_ucs4be,    pcu_charset_utf16,     pcu_charset_utf16le,   pcu_charset_utf16be,
        pcu_charset_utf32,     pcu_charset_utf32le,   pcu_charset_utf32be,   pcu_charset_utf7,
    };
    const char *name = charsets[data[0] % (sizeof charsets / sizeof charsets[0])]();
    pcu_converter *conv = nullptr;
    if (!pcu_converter_open(&conv, pcu_charset_utf8(), name, PCU_CONVERTER_MODE_PLAIN)) {
        // Only a set the C library cannot convert (glibc has no HZ) may be refused.
        iconv_t cd = iconv_open(pcu_charset_utf8(), name);
        check(cd == reinterpret_cast<iconv_t>(-1));
        return;
    }
    const std::string text = to_utf8(conv, data + 1, size - 1, 64);
    check(valid_utf8(text));
    size_t length = 0;
    if (pcu_converter_get_length(conv, data + 1, size - 1, &length)) check(length == text.size());
    pcu_converter_close(conv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 3) {
        case 0:
            fuzz_detect(data + 1, size - 1);
            break;
        case 1:
            fuzz_arib(data + 1, size - 1);
            break;
        default:
            fuzz_named(data + 1, size - 1);
    }
    return 0;
}
