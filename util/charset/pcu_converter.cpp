// Converters over the iconv adapter, and the ARIB path.
//
// Design decisions a reader would not guess:
// - An invalid input byte never ends a conversion: after an iconv stop the same input is tried
//   into a scratch area; when that converts, the caller's output was full and the call returns
//   with input left; when it does not, one input byte is skipped.
// - An ARIB conversion decodes the whole input into UTF-16BE and converts that to UTF-8. It
//   advances the caller's input past every ARIB character whose UTF-8 form fitted into the
//   output, like an iconv conversion does, so that a caller looping until the input is used
//   up (growing the output when it is full) ends. When the output was full, the converter
//   remembers the decoder state at the stop, and a call that goes on from exactly that input
//   position continues the text with it; any other call starts a text afresh.
// - UTF-8 to UTF-8 does not go through iconv: glibc copies that pair without checking that a
//   sequence stands for a code point (five- and six-byte forms and values above U+10FFFF pass),
//   so the converter copies each well-formed sequence itself and skips every other byte, the
//   way invalid input of any other character set is skipped.
#include "util/charset/pcu_converter.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

#include "util/charset/pcu_arib_private.h"
#include "util/charset/pcu_iconv_private.h"
#include "util/pu_alloc.h"

namespace {

constexpr size_t kScratchSize = 256;
const char kArib[] = "ARIB";
const char kUtf8[] = "UTF-8";
const char kUtf16be[] = "UTF-16BE";
const size_t kFailed = static_cast<size_t>(-1);

// Where an ARIB conversion stopped because the output was full: the decoder state at that
// point and the input position, so that a call that goes on from exactly there continues
// the text instead of starting it afresh. Kept in the converter's first work buffer.
struct arib_continuation {
    pcu_arib_state state;
    const char *next;
};

// Decodes ARIB input from *state into a new UTF-16BE buffer of four bytes per input byte;
// ends, when wanted, gets a new array of input offsets per UTF-16 unit. The caller frees both.
pu_bool arib_decode(const void *data, size_t length, pcu_arib_state *state, uint8_t **utf16,
                    size_t *utf16_length, size_t **ends) {
    *utf16 = nullptr;
    if (ends) *ends = nullptr;
    if (length > (SIZE_MAX - 4) / 4) return false;
    size_t size = length * 4 + 4;
    *utf16 = static_cast<uint8_t *>(pu_alloc(size));
    if (ends) *ends = static_cast<size_t *>(pu_alloc((size / 2) * sizeof(size_t)));
    if (*utf16 && (!ends || *ends) &&
        pcu_arib_decode(static_cast<const uint8_t *>(data), length, state, *utf16, size,
                        utf16_length, ends ? *ends : nullptr)) {
        return true;
    }
    pu_alloc_free(*utf16);
    *utf16 = nullptr;
    if (ends) {
        pu_alloc_free(*ends);
        *ends = nullptr;
    }
    return false;
}

pu_bool arib_get_length(const void *data, size_t length, size_t *length_out) {
    pcu_arib_state state;
    pcu_arib_state_init(&state);
    uint8_t *utf16;
    size_t utf16_length;
    if (!arib_decode(data, length, &state, &utf16, &utf16_length, nullptr)) return false;
    pu_bool ok = pcu_get_converted_length(kUtf8, kUtf16be, utf16, utf16_length, length_out);
    pu_alloc_free(utf16);
    return ok;
}

pu_bool arib_convert(pcu_converter *converter, const char **input, size_t *input_left,
                     char **output, size_t *output_left) {
    arib_continuation *saved = static_cast<arib_continuation *>(converter->buffers[0]);
    pcu_arib_state start;
    if (saved && saved->next == *input) {
        start = saved->state;
    } else {
        pcu_arib_state_init(&start);
    }
    pcu_arib_state state = start;
    uint8_t *utf16;
    size_t utf16_length;
    size_t *ends;
    if (!arib_decode(*input, *input_left, &state, &utf16, &utf16_length, &ends)) return false;
    const char *in = reinterpret_cast<const char *>(utf16);
    size_t in_left = utf16_length;
    pu_bool ok = pcu_convert(kUtf8, kUtf16be, &in, &in_left, output, output_left);
    if (ok) {
        size_t consumed = *input_left;
        if (in_left > 0) {
            size_t units_done = (utf16_length - in_left) / 2;
            consumed = units_done > 0 ? ends[units_done - 1] : 0;
            // The state where the next call goes on: decode the consumed part once more.
            state = start;
            size_t produced;
            ok = pcu_arib_decode(reinterpret_cast<const uint8_t *>(*input), consumed, &state, utf16,
                                 utf16_length, &produced, nullptr);
        }
        *input += consumed;
        *input_left -= consumed;
        if (!saved && in_left > 0) {
            saved = static_cast<arib_continuation *>(pu_alloc(sizeof(arib_continuation)));
            converter->buffers[0] = saved;
        }
        if (saved) *saved = {state, in_left > 0 ? *input : nullptr};
    }
    pu_alloc_free(utf16);
    pu_alloc_free(ends);
    return ok;
}

bool is_utf8(const char *name) {
    return strcasecmp(name, kUtf8) == 0 || strcasecmp(name, "UTF8") == 0;
}

// The length of the well-formed UTF-8 sequence at s, of which n bytes are there; 0 when s does
// not begin one (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8_sequence(const unsigned char *s, size_t n) {
    const unsigned c = s[0];
    if (c < 0x80) return 1;
    size_t length;
    unsigned low = 0x80, high = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (n < length || s[1] < low || s[1] > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if ((s[i] & 0xc0) != 0x80) return 0;
    }
    return length;
}

// Copies whole sequences while they fit; invalid bytes are skipped. Returns the bytes that a
// copy without output limit would write when output is NULL.
size_t utf8_copy(const char **input, size_t *input_left, char **output, size_t *output_left) {
    size_t total = 0;
    while (*input_left > 0) {
        size_t length = utf8_sequence(reinterpret_cast<const unsigned char *>(*input), *input_left);
        if (length == 0) {
            ++*input;
            --*input_left;
            continue;
        }
        if (output) {
            if (length > *output_left) break;
            memcpy(*output, *input, length);
            *output += length;
            *output_left -= length;
        }
        total += length;
        *input += length;
        *input_left -= length;
    }
    return total;
}

// Keeps of the bytes iconv wrote to UTF-8 from start to *output only the well-formed sequences:
// glibc writes five- and six-byte forms for UCS-4 values above U+10FFFF, which stand for no
// code point. The room given back is added to *output_left and returned.
size_t keep_valid_utf8(char *start, char **output, size_t *output_left) {
    char *end = *output;
    char *to = start;
    for (char *p = start; p < end;) {
        size_t length =
            utf8_sequence(reinterpret_cast<const unsigned char *>(p), static_cast<size_t>(end - p));
        if (length == 0) {
            ++p;
            while (p < end && (static_cast<unsigned char>(*p) & 0xc0) == 0x80) ++p;
            continue;
        }
        if (to != p) memmove(to, p, length);
        to += length;
        p += length;
    }
    const size_t freed = static_cast<size_t>(end - to);
    *output_left += freed;
    *output = to;
    return freed;
}

}  // namespace

pu_bool pcu_converter_open(pcu_converter **converter, const char *to, const char *from,
                           uint32_t mode) {
    if (!converter) return false;
    *converter = nullptr;
    if (!to || !from || strcmp(to, kArib) == 0) return false;
    pcu_converter *c = static_cast<pcu_converter *>(pu_alloc_zero(sizeof(pcu_converter)));
    if (!c) return false;
    if (strcmp(from, kArib) == 0) {
        if (strcmp(to, kUtf8) != 0) {
            pu_alloc_free(c);
            return false;
        }
        c->arib = 1;
        *converter = c;
        return true;
    }
    if (is_utf8(from) && is_utf8(to)) {
        c->utf8 = 1;
        *converter = c;
        return true;
    }
    const char *suffix = mode == PCU_CONVERTER_MODE_TRANSLIT ? "//TRANSLIT"
                         : mode == PCU_CONVERTER_MODE_IGNORE ? "//IGNORE"
                                                             : "";
    size_t to_length = strlen(to);
    size_t suffix_length = strlen(suffix);
    char *target = static_cast<char *>(pu_alloc(to_length + suffix_length + 1));
    if (!target) {
        pu_alloc_free(c);
        return false;
    }
    memcpy(target, to, to_length);
    memcpy(target + to_length, suffix, suffix_length + 1);
    c->descriptor = pcu_iconv_open(target, from);
    c->to_utf8 = is_utf8(to) ? 1 : 0;
    pu_alloc_free(target);
    if (!c->descriptor) {
        pu_alloc_free(c);
        return false;
    }
    *converter = c;
    return true;
}

void pcu_converter_close(pcu_converter *converter) {
    if (!converter) return;
    if (converter->descriptor) pcu_iconv_close(converter->descriptor);
    pu_alloc_free(converter->buffers[0]);
    pu_alloc_free(converter->buffers[1]);
    pu_alloc_free(converter);
}

pu_bool pcu_converter_get_length(pcu_converter *converter, const void *data, size_t length,
                                 size_t *length_out) {
    if (!converter || !length_out || (!data && length > 0)) return false;
    if (converter->arib) return arib_get_length(data, length, length_out);
    const char *in = static_cast<const char *>(data);
    size_t in_left = length;
    if (converter->utf8) {
        *length_out = utf8_copy(&in, &in_left, nullptr, nullptr);
        return true;
    }
    size_t total = 0;
    char scratch[kScratchSize];
    pcu_iconv_conv(converter->descriptor, nullptr, nullptr, nullptr, nullptr);
    converter->next = nullptr;
    while (in_left > 0) {
        char *out = scratch;
        size_t out_left = sizeof(scratch);
        size_t r = pcu_iconv_conv(converter->descriptor, &in, &in_left, &out, &out_left);
        const bool wrote = out != scratch;
        if (converter->to_utf8) keep_valid_utf8(scratch, &out, &out_left);
        total += sizeof(scratch) - out_left;
        if (r == kFailed && !wrote && in_left > 0) {
            in++;
            in_left--;
        }
    }
    *length_out = total;
    return true;
}

pu_bool pcu_converter_convert(pcu_converter *converter, const char **input, size_t *input_left,
                              char **output, size_t *output_left) {
    if (!converter || !input || !input_left || !output || !output_left) return false;
    if (*input_left > 0 && !*input) return false;
    if (converter->arib) {
        if (*input_left == 0) return true;
        return arib_convert(converter, input, input_left, output, output_left);
    }
    if (converter->utf8) {
        utf8_copy(input, input_left, output, output_left);
        return true;
    }
    // A text converted in pieces keeps its shift state (ISO-2022 sets) from piece to piece.
    if (*input != converter->next || converter->next == nullptr) {
        pcu_iconv_conv(converter->descriptor, nullptr, nullptr, nullptr, nullptr);
    }
    converter->next = nullptr;
    while (*input_left > 0) {
        char *start = *output;
        size_t r = pcu_iconv_conv(converter->descriptor, input, input_left, output, output_left);
        const int error = errno;
        // Room given back by dropped sequences is offered to the next characters first.
        size_t freed = converter->to_utf8 ? keep_valid_utf8(start, output, output_left) : 0;
        if (r != kFailed || freed > 0) continue;
        // Told by errno rather than by converting on: a trial conversion would move the shift
        // state past input that the caller has still to give again.
        if (error == E2BIG) break;  // the caller's output is full
        (*input)++;
        (*input_left)--;
    }
    if (*input_left > 0) converter->next = *input;
    return true;
}

pu_bool pcu_get_converted_length(const char *to, const char *from, const void *data, size_t length,
                                 size_t *length_out) {
    pcu_converter *c;
    if (!pcu_converter_open(&c, to, from, PCU_CONVERTER_MODE_PLAIN)) return false;
    pu_bool ok = pcu_converter_get_length(c, data, length, length_out);
    pcu_converter_close(c);
    return ok;
}

pu_bool pcu_convert(const char *to, const char *from, const char **input, size_t *input_left,
                    char **output, size_t *output_left) {
    pcu_converter *c;
    if (!pcu_converter_open(&c, to, from, PCU_CONVERTER_MODE_PLAIN)) return false;
    pu_bool ok = pcu_converter_convert(c, input, input_left, output, output_left);
    pcu_converter_close(c);
    return ok;
}

const char *pcu_charset_ascii(void) {
    return "ASCII";
}
const char *pcu_charset_iso88591(void) {
    return "ISO-8859-1";
}
const char *pcu_charset_iso88592(void) {
    return "ISO-8859-2";
}
const char *pcu_charset_iso88593(void) {
    return "ISO-8859-3";
}
const char *pcu_charset_iso88594(void) {
    return "ISO-8859-4";
}
const char *pcu_charset_iso88595(void) {
    return "ISO-8859-5";
}
const char *pcu_charset_iso88596(void) {
    return "ISO-8859-6";
}
const char *pcu_charset_iso88597(void) {
    return "ISO-8859-7";
}
const char *pcu_charset_iso88598(void) {
    return "ISO-8859-8";
}
const char *pcu_charset_iso88599(void) {
    return "ISO-8859-9";
}
const char *pcu_charset_iso885910(void) {
    return "ISO-8859-10";
}
const char *pcu_charset_iso885913(void) {
    return "ISO-8859-13";
}
const char *pcu_charset_iso885914(void) {
    return "ISO-8859-14";
}
const char *pcu_charset_iso885915(void) {
    return "ISO-8859-15";
}
const char *pcu_charset_iso885916(void) {
    return "ISO-8859-16";
}
const char *pcu_charset_shiftjis(void) {
    return "SHIFT-JIS";
}
const char *pcu_charset_eucjp(void) {
    return "EUC-JP";
}
const char *pcu_charset_cp932(void) {
    return "CP932";
}
const char *pcu_charset_iso2022jp(void) {
    return "ISO-2022-JP";
}
const char *pcu_charset_arib(void) {
    return kArib;
}
const char *pcu_charset_iso2022cn(void) {
    return "ISO-2022-CN";
}
const char *pcu_charset_big5(void) {
    return "BIG5";
}
const char *pcu_charset_gb18030(void) {
    return "GB18030";
}
const char *pcu_charset_hz(void) {
    return "HZ";
}
const char *pcu_charset_iso2022kr(void) {
    return "ISO-2022-KR";
}
const char *pcu_charset_euckr(void) {
    return "EUC-KR";
}
const char *pcu_charset_utf8(void) {
    return kUtf8;
}
const char *pcu_charset_ucs2(void) {
    return "UCS-2";
}
const char *pcu_charset_ucs2le(void) {
    return "UCS-2LE";
}
const char *pcu_charset_ucs2be(void) {
    return "UCS-2BE";
}
const char *pcu_charset_ucs4(void) {
    return "UCS-4";
}
const char *pcu_charset_ucs4le(void) {
    return "UCS-4LE";
}
const char *pcu_charset_ucs4be(void) {
    return "UCS-4BE";
}
const char *pcu_charset_utf16(void) {
    return "UTF-16";
}
const char *pcu_charset_utf16le(void) {
    return "UTF-16LE";
}
const char *pcu_charset_utf16be(void) {
    return kUtf16be;
}
const char *pcu_charset_utf32(void) {
    return "UTF-32";
}
const char *pcu_charset_utf32le(void) {
    return "UTF-32LE";
}
const char *pcu_charset_utf32be(void) {
    return "UTF-32BE";
}
const char *pcu_charset_utf7(void) {
    return "UTF-7";
}
