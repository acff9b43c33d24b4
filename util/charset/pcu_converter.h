// Character-set conversion for the media parsers and populators: converters opened for one
// pair of character sets, the one-shot forms, and the names of the supported character sets.
// Conversion goes through iconv, except that text coded by ARIB STD-B24 (Japanese digital
// broadcasting) is decoded by the system's own decoder into UTF-16BE and then converted to
// UTF-8, and that UTF-8 to UTF-8 is checked and copied without iconv. Conversion never stops at a
// byte that cannot be converted: such bytes are skipped.
//
// A converter belongs to one thread; the one-shot functions use only their own converter.
#pragma once

#include "util/pu_types.h"

struct pcu_iconv;

typedef struct pcu_converter {
    struct pcu_iconv *descriptor;  // the iconv conversion; NULL for an ARIB converter
    uintptr_t reserved;
    uint8_t arib;      // the converter decodes ARIB text (to UTF-8)
    uint8_t utf8;      // UTF-8 to UTF-8: copied sequence by sequence, without iconv
    uint8_t to_utf8;   // iconv writes UTF-8: what it writes is kept to well-formed sequences
    const char *next;  // where the last conversion stopped with input left, else NULL
    void *buffers[2];  // owned work buffers, freed at close
} pcu_converter;

// Conversion modes of pcu_converter_open; other values count as plain.
enum {
    PCU_CONVERTER_MODE_PLAIN = 0,
    PCU_CONVERTER_MODE_TRANSLIT = 1,  // characters without an equivalent are transliterated
    PCU_CONVERTER_MODE_IGNORE = 2,    // characters without an equivalent are dropped
};

// Opens a converter from `from` to `to`. A target of "ARIB" fails; a source of "ARIB" works only
// with the target "UTF-8" (names compared exactly). False (and *converter NULL) for an
// unsupported pair, an unknown character set or memory.
pu_bool pcu_converter_open(pcu_converter **converter, const char *to, const char *from,
                           uint32_t mode);
void pcu_converter_close(pcu_converter *converter);
// The number of bytes the conversion of the data would produce, from the initial shift state;
// a conversion in progress starts again afterwards. True, except when ARIB decoding fails.
pu_bool pcu_converter_get_length(pcu_converter *converter, const void *data, size_t length,
                                 size_t *length_out);
// Converts in the manner of iconv: input and output positions and counts are advanced. The
// shift state is reset first, unless the call goes on where the previous one stopped with input
// left, and the final shift sequence is not written. Stops when the input is consumed or the
// output is full (input left, so that a caller may grow the output and call again); invalid
// bytes are skipped. True, except when ARIB decoding fails.
pu_bool pcu_converter_convert(pcu_converter *converter, const char **input, size_t *input_left,
                              char **output, size_t *output_left);
// One-shot forms: open a plain converter, measure or convert, close.
pu_bool pcu_get_converted_length(const char *to, const char *from, const void *data, size_t length,
                                 size_t *length_out);
pu_bool pcu_convert(const char *to, const char *from, const char **input, size_t *input_left,
                    char **output, size_t *output_left);

// Character-set names.
const char *pcu_charset_ascii(void);
const char *pcu_charset_iso88591(void);
const char *pcu_charset_iso88592(void);
const char *pcu_charset_iso88593(void);
const char *pcu_charset_iso88594(void);
const char *pcu_charset_iso88595(void);
const char *pcu_charset_iso88596(void);
const char *pcu_charset_iso88597(void);
const char *pcu_charset_iso88598(void);
const char *pcu_charset_iso88599(void);
const char *pcu_charset_iso885910(void);
const char *pcu_charset_iso885913(void);
const char *pcu_charset_iso885914(void);
const char *pcu_charset_iso885915(void);
const char *pcu_charset_iso885916(void);
const char *pcu_charset_shiftjis(void);
const char *pcu_charset_eucjp(void);
const char *pcu_charset_cp932(void);
const char *pcu_charset_iso2022jp(void);
const char *pcu_charset_arib(void);
const char *pcu_charset_iso2022cn(void);
const char *pcu_charset_big5(void);
const char *pcu_charset_gb18030(void);
// glibc has no HZ converter: opening a conversion with it fails.
const char *pcu_charset_hz(void);
const char *pcu_charset_iso2022kr(void);
const char *pcu_charset_euckr(void);
const char *pcu_charset_utf8(void);
const char *pcu_charset_ucs2(void);
const char *pcu_charset_ucs2le(void);
const char *pcu_charset_ucs2be(void);
const char *pcu_charset_ucs4(void);
const char *pcu_charset_ucs4le(void);
const char *pcu_charset_ucs4be(void);
const char *pcu_charset_utf16(void);
const char *pcu_charset_utf16le(void);
const char *pcu_charset_utf16be(void);
const char *pcu_charset_utf32(void);
const char *pcu_charset_utf32le(void);
const char *pcu_charset_utf32be(void);
const char *pcu_charset_utf7(void);
