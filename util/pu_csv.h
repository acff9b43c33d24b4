// pu_csv: a list of strings stored as one text field. Values are separated by ","; a literal
// comma is written "\," and a literal backslash "\\". There is no quoting, no trimming and no
// separator after the last value. Splitting what pu_csv_make wrote gives the same strings back,
// except that a list of one empty string comes back as no values.
#pragma once

#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// Appends value escaped, then one ","; false when buf has failed.
pu_bool pu_csv_cat(pu_uchar_array *buf, const char *value);
// Removes the last byte (the separator after the last value); true for an empty buffer.
pu_bool pu_csv_end(pu_uchar_array *buf);
// Empties buf and writes the count strings as one field (no NUL is appended).
pu_bool pu_csv_make2(const char *const *values, uint32_t count, pu_uchar_array *buf);
pu_bool pu_csv_make(const pu_str_array *values, pu_uchar_array *buf);
// Empties out and fills it with the unescaped values of text: every unescaped "," ends a value
// (empty ones are kept, "a," gives "a" and ""); a "\" at the very end is dropped. NULL text
// fails; empty text gives no values.
pu_bool pu_csv_split(const char *text, pu_str_array *out);
// The last value of text, still escaped: the text after the last unescaped ","; the whole text
// when there is none; NULL for NULL or empty text.
const char *pu_csv_get_last_value(const char *text);
// Ends text at its last unescaped "," (text without one becomes empty); NULL is ignored.
void pu_csv_remove_last_value(char *text);
