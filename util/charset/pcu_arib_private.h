// The ARIB STD-B24 (8-unit code) text decoder behind ARIB converters: the graphic sets G0 to
// G3 with their designations and invocations, the control sequences that change them, and the
// character tables. Text is decoded into UTF-16BE; Kanji and alphanumerics go through iconv's
// ISO-2022-JP decoder, kana and the additional symbols through the tables here.
#pragma once

#include <iconv.h>

#include "util/pu_types.h"

// One graphic set: its final byte, bytes per character, kind and what its characters become.
enum pcu_arib_output {
    PCU_ARIB_NONE,      // nothing
    PCU_ARIB_KANJI,     // additional symbol for rows 85, 86, 90-94, else JIS X 0208
    PCU_ARIB_ASCII,     // ASCII through iconv
    PCU_ARIB_HIRAGANA,  // arib_hiragana
    PCU_ARIB_KATAKANA,  // arib_katakana
    PCU_ARIB_JIS,       // JIS X 0208 through iconv
    PCU_ARIB_EXTENDED,  // arib_extended_chars only
};

struct pcu_arib_char_set_info {
    uint8_t final_byte;
    uint8_t bytes;  // 1 or 2; 0 for the "none" entry
    uint8_t kind;   // 0 graphic set, 1 DRCS
    uint8_t output;
};

#define PCU_ARIB_CHAR_SET_COUNT 35
extern const pcu_arib_char_set_info char_set_info_array[PCU_ARIB_CHAR_SET_COUNT];

// Designations and invocations: what a text continued later needs from the part before.
struct pcu_arib_state {
    uint32_t g[4];  // designations G0 to G3: indices into char_set_info_array
    uint32_t gl;    // the G invoked into GL (0 to 3)
    uint32_t gr;    // the G invoked into GR
};

struct pcu_arib_decoder {
    pcu_arib_state state;
    iconv_t jis;       // ISO-2022-JP to UTF-16BE, in JIS X 0208 mode
    iconv_t ascii;     // the same pair in ASCII mode
    uint8_t overflow;  // the output area was too small
};

// The broadcast defaults: G0 JIS compatible Kanji plane 1, G1 alphanumerics, G2 hiragana,
// G3 katakana, GL = G0, GR = G2.
void pcu_arib_state_init(pcu_arib_state *state);

// Decodes length bytes of ARIB text, starting from *state, into UTF-16BE at out (room for
// out_size bytes; four bytes per input byte always suffice); *state is left as the text leaves
// it. *produced gets the bytes written. When ends is given, ends[i] receives the input offset
// just after the character that produced UTF-16 unit i. False when the iconv descriptors
// cannot be opened or a character's set is unknown.
pu_bool pcu_arib_decode(const uint8_t *input, size_t length, pcu_arib_state *state, uint8_t *out,
                        size_t out_size, size_t *produced, size_t *ends);
