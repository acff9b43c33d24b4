// The additional symbols of Japanese digital broadcasting (program marks such as [HV], [字],
// [再]) as the server's metadata holds them: single characters, many in the private use
// area. The JSON services turn them into text forms for their replies and turn text forms
// that come in back into the symbols.
#pragma once

#include <stddef.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct dmspu_arib_symbol {
    const char *symbol;  // one character in UTF-8
    const char *text;    // its text form in UTF-8; NULL when it has none
} dmspu_arib_symbol;

#define DMSPU_ARIB_SYMBOL_COUNT 642u

// The rows in their fixed order: the first match in this order decides both conversions.
extern const dmspu_arib_symbol dmspu_arib_symbol_table[DMSPU_ARIB_SYMBOL_COUNT];

// Empties out and writes text (length bytes) with every symbol replaced by its text form, or
// by "\xe2\x96\xa1" (U+25A1) when it has none. False for ill-formed UTF-8 in text and when out
// could not grow. out is not NUL-terminated.
pu_bool dmspu_arib_symbols_to_text(const char *text, size_t length, pu_uchar_array *out);
// Empties out and writes text with every text form replaced by its symbol; other bytes are
// copied. False when out could not grow. out is not NUL-terminated.
pu_bool dmspu_arib_text_to_symbols(const char *text, size_t length, pu_uchar_array *out);
