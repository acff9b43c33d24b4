// ARIB STD-B24 (8-unit code) text decoding into UTF-16BE.
//
// Design decisions a reader would not guess:
// - A text starts from the broadcast defaults (G0 JIS-compatible Kanji plane 1, G1
//   alphanumerics, G2 hiragana, G3 katakana, GL = G0, GR = G2); the caller may pass the state
//   in which an earlier part of the same text ended.
// - Mosaic, DRCS, macro and JIS X 0201 sets produce nothing; their bytes are consumed so that
//   the text after them still decodes. Control functions other than the code-set controls and
//   the CSI form are skipped byte by byte, so decoded text has no line breaks.
// - The additional symbols (rows 85, 86 and 90 to 94) become the characters the server's
//   metadata uses for them: a symbol whose Unicode character is one of the server's own keeps
//   it, the others (most marks, rarer ideographs) are private use characters from U+E080 on;
//   cells without a character in the chart give nothing.
#include <errno.h>
#include <string.h>

#include "util/charset/pcu_arib_private.h"

namespace {

// ---- character tables -----------------------------------------------------------------------

constexpr uint16_t kTail[] = {0x30FC, 0x3002, 0x300C, 0x300D, 0x3001, 0x30FB};

// Hiragana 0x21-0x73 are U+3041-U+3093, 0x74-0x76 are unassigned, then the iteration marks
// and the shared punctuation; katakana 0x21-0x76 are U+30A1-U+30F6, then the same.
struct kana_table {
    uint16_t unit[94];
};

constexpr kana_table make_kana(uint16_t first, uint32_t count, uint16_t mark) {
    kana_table t{};
    for (uint32_t i = 0; i < count; i++) t.unit[i] = static_cast<uint16_t>(first + i);
    t.unit[0x77 - 0x21] = mark;
    t.unit[0x78 - 0x21] = static_cast<uint16_t>(mark + 1);
    for (uint32_t i = 0; i < 6; i++) t.unit[0x79 - 0x21 + i] = kTail[i];
    return t;
}

constexpr kana_table arib_hiragana = make_kana(0x3041, 0x73 - 0x21 + 1, 0x309D);
constexpr kana_table arib_katakana = make_kana(0x30A1, 0x76 - 0x21 + 1, 0x30FD);

struct extended_char {
    uint8_t row;
    uint8_t cell;
    uint16_t unit;  // 0: the cell has no character
};

constexpr uint8_t kExtendedRows[] = {85, 86, 90, 91, 92, 93, 94};
constexpr uint32_t kExtendedCount = 7 * 94;

// Every cell of the rows above in row/cell order, made by tools/gen_arib_symbols.py.
constexpr extended_char arib_extended_chars[kExtendedCount] = {
#include "util/charset/pcu_arib_extended_table.inc"
};
static_assert(arib_extended_chars[0].unit == 0xE080 && arib_extended_chars[2].unit == 0x4EFD);
static_assert(arib_extended_chars[kExtendedCount - 1].row == 94 &&
              arib_extended_chars[kExtendedCount - 1].cell == 94);

// The code unit of an additional symbol, or 0 when the cell has none.
uint16_t extended_lookup(uint8_t row, uint8_t cell) {
    if (cell < 1 || cell > 94) return 0;
    for (uint32_t i = 0; i < sizeof kExtendedRows; i++) {
        if (kExtendedRows[i] == row) return arib_extended_chars[i * 94 + cell - 1].unit;
    }
    return 0;
}

// ---- control sequences ----------------------------------------------------------------------

enum control_action { CTRL_NONE, CTRL_GL, CTRL_GR, CTRL_SINGLE_SHIFT, CTRL_DESIGNATE };

constexpr uint8_t kEsc = 0x1B;

// A control sequence: its bytes (a designation ends with any final byte F, not listed), and
// for a designation the bytes per character and kind of the set it designates.
struct control_entry {
    uint8_t length;  // bytes in the sequence, F included
    uint8_t bytes[7];
    uint8_t action;
    uint8_t target;  // G index
    uint8_t set_bytes;
    uint8_t set_kind;
};

constexpr control_entry control_table[26] = {
    {0, {}, CTRL_NONE, 0, 0, 0},
    {1, {0x0F}, CTRL_GL, 0, 0, 0},
    {1, {0x0E}, CTRL_GL, 1, 0, 0},
    {2, {kEsc, 0x6E}, CTRL_GL, 2, 0, 0},
    {2, {kEsc, 0x6F}, CTRL_GL, 3, 0, 0},
    {2, {kEsc, 0x7E}, CTRL_GR, 1, 0, 0},
    {2, {kEsc, 0x7D}, CTRL_GR, 2, 0, 0},
    {2, {kEsc, 0x7C}, CTRL_GR, 3, 0, 0},
    {1, {0x19}, CTRL_SINGLE_SHIFT, 2, 0, 0},
    {1, {0x1D}, CTRL_SINGLE_SHIFT, 3, 0, 0},
    {3, {kEsc, 0x28}, CTRL_DESIGNATE, 0, 1, 0},
    {3, {kEsc, 0x29}, CTRL_DESIGNATE, 1, 1, 0},
    {3, {kEsc, 0x2A}, CTRL_DESIGNATE, 2, 1, 0},
    {3, {kEsc, 0x2B}, CTRL_DESIGNATE, 3, 1, 0},
    {3, {kEsc, 0x24}, CTRL_DESIGNATE, 0, 2, 0},
    {4, {kEsc, 0x24, 0x29}, CTRL_DESIGNATE, 1, 2, 0},
    {4, {kEsc, 0x24, 0x2A}, CTRL_DESIGNATE, 2, 2, 0},
    {4, {kEsc, 0x24, 0x2B}, CTRL_DESIGNATE, 3, 2, 0},
    {4, {kEsc, 0x28, 0x20}, CTRL_DESIGNATE, 0, 1, 1},
    {4, {kEsc, 0x29, 0x20}, CTRL_DESIGNATE, 1, 1, 1},
    {4, {kEsc, 0x2A, 0x20}, CTRL_DESIGNATE, 2, 1, 1},
    {4, {kEsc, 0x2B, 0x20}, CTRL_DESIGNATE, 3, 1, 1},
    {5, {kEsc, 0x24, 0x28, 0x20}, CTRL_DESIGNATE, 0, 2, 1},
    {5, {kEsc, 0x24, 0x29, 0x20}, CTRL_DESIGNATE, 1, 2, 1},
    {5, {kEsc, 0x24, 0x2A, 0x20}, CTRL_DESIGNATE, 2, 2, 1},
    {5, {kEsc, 0x24, 0x2B, 0x20}, CTRL_DESIGNATE, 3, 2, 1},
};

// The longest control sequence at in[0..left), the later one among equally long; 0 for none.
uint32_t match_control(const uint8_t *in, size_t left) {
    uint32_t best = 0;
    for (uint32_t e = 1; e < 26; e++) {
        const control_entry &c = control_table[e];
        if (c.length > left) continue;
        uint32_t fixed = c.action == CTRL_DESIGNATE ? c.length - 1u : c.length;
        if (memcmp(in, c.bytes, fixed) != 0) continue;
        if (best == 0 || c.length >= control_table[best].length) best = e;
    }
    return best;
}

// The set with final byte F, bytes and kind, or the unknown set of that size.
uint32_t find_set(uint8_t final_byte, uint8_t bytes, uint8_t kind) {
    for (uint32_t i = 3; i < PCU_ARIB_CHAR_SET_COUNT; i++) {
        const pcu_arib_char_set_info &s = char_set_info_array[i];
        if (s.final_byte == final_byte && s.bytes == bytes && s.kind == kind) return i;
    }
    return bytes == 2 ? 2 : 1;
}

// Indices of the default designations.
constexpr uint32_t kSetAlphanumeric = 4, kSetHiragana = 5, kSetKatakana = 6, kSetJisPlane1 = 14;

// ---- decoding -------------------------------------------------------------------------------

const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

struct decode_run {
    pcu_arib_decoder *d;
    const uint8_t *in;
    size_t length;
    uint8_t *out;
    size_t out_size;
    size_t produced;
    size_t *ends;
    size_t units;
};

void emit(decode_run &r, uint16_t unit, size_t end) {
    if (r.out_size - r.produced < 2) {
        r.d->overflow = 1;
        return;
    }
    r.out[r.produced++] = static_cast<uint8_t>(unit >> 8);
    r.out[r.produced++] = static_cast<uint8_t>(unit);
    if (r.ends) r.ends[r.units] = end;
    r.units++;
}

// Converts one character through an iconv descriptor in the right mode.
void emit_iconv(decode_run &r, iconv_t cd, const uint8_t *bytes, size_t n, size_t end) {
    char *in = reinterpret_cast<char *>(const_cast<uint8_t *>(bytes));
    size_t in_left = n;
    char *out = reinterpret_cast<char *>(r.out + r.produced);
    size_t out_left = r.out_size - r.produced;
    size_t before = out_left;
    if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1)) {
        // Dropped, unless only the room was missing.
        char trial[16];
        char *t_in = reinterpret_cast<char *>(const_cast<uint8_t *>(bytes));
        size_t t_left = n;
        char *t_out = trial;
        size_t t_room = sizeof(trial);
        if (iconv(cd, &t_in, &t_left, &t_out, &t_room) != static_cast<size_t>(-1)) {
            r.d->overflow = 1;
        }
        return;
    }
    size_t written = before - out_left;
    r.produced += written;
    for (size_t i = 0; i + 1 < written; i += 2) {
        if (r.ends) r.ends[r.units] = end;
        r.units++;
    }
}

// Decodes one character of the set invoked from the given G at in[pos]; returns the position
// after it, or 0 when the set cannot be determined.
size_t decode_char(decode_run &r, uint32_t g, size_t pos, bool gl) {
    const pcu_arib_char_set_info &set = char_set_info_array[r.d->state.g[g]];
    if (set.bytes == 0) return 0;
    uint8_t c1 = r.in[pos] & 0x7F;
    uint8_t c2 = 0;
    size_t end = pos + 1;
    if (set.bytes == 2) {
        if (pos + 1 >= r.length) return r.length;
        uint8_t b2 = r.in[pos + 1];
        end = pos + 2;
        bool ok = gl ? (b2 >= 0x21 && b2 <= 0x7E) : (b2 > 0xA0);
        if (!ok) return end;
        c2 = b2 & 0x7F;
    }
    switch (set.output) {
        case PCU_ARIB_ASCII:
            emit_iconv(r, r.d->ascii, &c1, 1, end);
            break;
        case PCU_ARIB_HIRAGANA:
            if (arib_hiragana.unit[c1 - 0x21]) emit(r, arib_hiragana.unit[c1 - 0x21], end);
            break;
        case PCU_ARIB_KATAKANA:
            if (arib_katakana.unit[c1 - 0x21]) emit(r, arib_katakana.unit[c1 - 0x21], end);
            break;
        case PCU_ARIB_KANJI:
        case PCU_ARIB_JIS: {
            uint8_t row = c1 - 0x20;
            if (set.output == PCU_ARIB_KANJI && (row == 85 || row == 86 || row >= 90)) {
                uint16_t unit = extended_lookup(row, c2 - 0x20);
                if (unit) {
                    emit(r, unit, end);
                    break;
                }
            }
            uint8_t pair[2] = {c1, c2};
            emit_iconv(r, r.d->jis, pair, 2, end);
            break;
        }
        case PCU_ARIB_EXTENDED: {
            uint16_t unit = extended_lookup(c1 - 0x20, c2 - 0x20);
            if (unit) emit(r, unit, end);
            break;
        }
        default:
            break;
    }
    return end;
}

// Decodes the element at in[pos]; returns the position after it, or 0 on failure.
size_t decode_step(decode_run &r, size_t pos) {
    uint8_t b = r.in[pos];
    if (b == 0x20 || b == 0x7F) {
        emit(r, b, pos + 1);
        return pos + 1;
    }
    if (b == 0xA0 || b == 0xFF) return pos + 1;
    if (b >= 0x21 && b <= 0x7E) return decode_char(r, r.d->state.gl, pos, true);
    if (b >= 0xA1 && b <= 0xFE) return decode_char(r, r.d->state.gr, pos, false);
    if (b == 0x0D || b == 0x89 || b == 0x8A) return pos + 1;
    if (b == 0x9B) {
        // CSI with a parameter byte; "0" or "1" take one more, and a space after that another.
        size_t p = pos + 1;
        if (p < r.length) {
            uint8_t c = r.in[p++];
            if ((c == '0' || c == '1') && p < r.length && r.in[p++] == ' ' && p < r.length) p++;
        }
        return p;
    }
    uint32_t e = match_control(r.in + pos, r.length - pos);
    if (e == 0) return pos + 1;
    const control_entry &c = control_table[e];
    size_t next = pos + c.length;
    switch (c.action) {
        case CTRL_GL:
            r.d->state.gl = c.target;
            break;
        case CTRL_GR:
            r.d->state.gr = c.target;
            break;
        case CTRL_SINGLE_SHIFT:
            if (next < r.length && r.in[next] >= 0x21 && r.in[next] <= 0x7E) {
                next = decode_char(r, c.target, next, true);
            }
            break;
        case CTRL_DESIGNATE:
            r.d->state.g[c.target] = find_set(r.in[pos + c.length - 1], c.set_bytes, c.set_kind);
            break;
        default:
            break;
    }
    return next;
}

}  // namespace

const pcu_arib_char_set_info char_set_info_array[PCU_ARIB_CHAR_SET_COUNT] = {
    {0x00, 0, 0, PCU_ARIB_NONE},      // unknown, no set
    {0x00, 1, 0, PCU_ARIB_NONE},      // unknown 1-byte set
    {0x00, 2, 0, PCU_ARIB_NONE},      // unknown 2-byte set
    {0x42, 2, 0, PCU_ARIB_KANJI},     // Kanji
    {0x4A, 1, 0, PCU_ARIB_ASCII},     // alphanumeric
    {0x30, 1, 0, PCU_ARIB_HIRAGANA},  // hiragana
    {0x31, 1, 0, PCU_ARIB_KATAKANA},  // katakana
    {0x32, 1, 0, PCU_ARIB_NONE},      // mosaic A
    {0x33, 1, 0, PCU_ARIB_NONE},      // mosaic B
    {0x34, 1, 0, PCU_ARIB_NONE},      // mosaic C
    {0x35, 1, 0, PCU_ARIB_NONE},      // mosaic D
    {0x36, 1, 0, PCU_ARIB_ASCII},     // proportional alphanumeric
    {0x37, 1, 0, PCU_ARIB_HIRAGANA},  // proportional hiragana
    {0x38, 1, 0, PCU_ARIB_KATAKANA},  // proportional katakana
    {0x39, 2, 0, PCU_ARIB_JIS},       // JIS compatible Kanji plane 1
    {0x3A, 2, 0, PCU_ARIB_NONE},      // JIS compatible Kanji plane 2
    {0x3B, 2, 0, PCU_ARIB_EXTENDED},  // additional symbols
    {0x49, 1, 0, PCU_ARIB_NONE},      // JIS X 0201 katakana
    {0x40, 2, 1, PCU_ARIB_NONE},      // DRCS-0
    {0x41, 1, 1, PCU_ARIB_NONE},      // DRCS-1
    {0x42, 1, 1, PCU_ARIB_NONE},     {0x43, 1, 1, PCU_ARIB_NONE}, {0x44, 1, 1, PCU_ARIB_NONE},
    {0x45, 1, 1, PCU_ARIB_NONE},     {0x46, 1, 1, PCU_ARIB_NONE}, {0x47, 1, 1, PCU_ARIB_NONE},
    {0x48, 1, 1, PCU_ARIB_NONE},     {0x49, 1, 1, PCU_ARIB_NONE}, {0x4A, 1, 1, PCU_ARIB_NONE},
    {0x4B, 1, 1, PCU_ARIB_NONE},     {0x4C, 1, 1, PCU_ARIB_NONE}, {0x4D, 1, 1, PCU_ARIB_NONE},
    {0x4E, 1, 1, PCU_ARIB_NONE},     {0x4F, 1, 1, PCU_ARIB_NONE},  // DRCS-15
    {0x70, 1, 1, PCU_ARIB_NONE},                                   // macro
};

void pcu_arib_state_init(pcu_arib_state *state) {
    *state = {{kSetJisPlane1, kSetAlphanumeric, kSetHiragana, kSetKatakana}, 0, 2};
}

pu_bool pcu_arib_decode(const uint8_t *input, size_t length, pcu_arib_state *state, uint8_t *out,
                        size_t out_size, size_t *produced, size_t *ends) {
    *produced = 0;
    pcu_arib_decoder d = {*state, kNoIconv, kNoIconv, 0};
    d.jis = iconv_open("UTF-16BE", "ISO-2022-JP");
    d.ascii = iconv_open("UTF-16BE", "ISO-2022-JP");
    pu_bool ok = d.jis != kNoIconv && d.ascii != kNoIconv;
    if (ok) {
        // Put the first descriptor into JIS X 0208 mode.
        char esc[] = {kEsc, '$', 'B'};
        char *in = esc;
        size_t in_left = sizeof(esc);
        char sink[8];
        char *o = sink;
        size_t o_left = sizeof(sink);
        ok = iconv(d.jis, &in, &in_left, &o, &o_left) != static_cast<size_t>(-1);
    }
    decode_run r = {&d, input, length, out, out_size, 0, ends, 0};
    size_t pos = 0;
    while (ok && pos < length && r.out_size - r.produced >= 2 && !d.overflow) {
        size_t next = decode_step(r, pos);
        if (next == 0) {
            ok = false;
            break;
        }
        pos = next;
    }
    *produced = r.produced;
    *state = d.state;
    if (d.jis != kNoIconv) iconv_close(d.jis);
    if (d.ascii != kNoIconv) iconv_close(d.ascii);
    return ok;
}
