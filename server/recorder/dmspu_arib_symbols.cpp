// The symbol table and the two conversions between symbols and their text forms.
#include "server/recorder/dmspu_arib_symbols.h"

#include <string.h>

#include "util/pu_str.h"

const dmspu_arib_symbol dmspu_arib_symbol_table[DMSPU_ARIB_SYMBOL_COUNT] = {
#include "server/recorder/dmspu_arib_symbol_table.inc"
};

namespace {

constexpr char kNoTextForm[] = "\xe2\x96\xa1";  // U+25A1 WHITE SQUARE

// The first row whose symbol is the character at c (length bytes), or NULL.
const dmspu_arib_symbol *find_symbol(const char *c, size_t length) {
    for (const dmspu_arib_symbol &row : dmspu_arib_symbol_table) {
        if (strlen(row.symbol) == length && memcmp(row.symbol, c, length) == 0) return &row;
    }
    return nullptr;
}

// The first row with a text form that the bytes at text (left of them) start with, or NULL.
const dmspu_arib_symbol *find_text(const char *text, size_t left) {
    for (const dmspu_arib_symbol &row : dmspu_arib_symbol_table) {
        if (!row.text) continue;
        const size_t n = strlen(row.text);
        if (n <= left && memcmp(row.text, text, n) == 0) return &row;
    }
    return nullptr;
}

bool append(pu_uchar_array *out, const void *bytes, size_t length) {
    return pu_array_catn(out, bytes, static_cast<uint32_t>(length));
}

bool empty(pu_uchar_array *out, size_t length) {
    return length <= UINT32_MAX && pu_array_truncate(out) && !out->failed;
}

}  // namespace

pu_bool dmspu_arib_symbols_to_text(const char *text, size_t length, pu_uchar_array *out) {
    if (!empty(out, length)) return false;
    for (size_t at = 0; at < length;) {
        size_t n = 0;
        if (!pu_utf8_get_char_length(text + at, length - at, &n)) return false;
        const dmspu_arib_symbol *row = n > 1 ? find_symbol(text + at, n) : nullptr;
        const char *with = row ? (row->text ? row->text : kNoTextForm) : nullptr;
        if (!(with ? append(out, with, strlen(with)) : append(out, text + at, n))) return false;
        at += n;
    }
    return !out->failed;
}

pu_bool dmspu_arib_text_to_symbols(const char *text, size_t length, pu_uchar_array *out) {
    if (!empty(out, length)) return false;
    for (size_t at = 0; at < length;) {
        const dmspu_arib_symbol *row = find_text(text + at, length - at);
        if (row) {
            if (!append(out, row->symbol, strlen(row->symbol))) return false;
            at += strlen(row->text);
        } else {
            if (!append(out, text + at, 1)) return false;
            at += 1;
        }
    }
    return !out->failed;
}
