// Fuzzes the text functions of the recorder-facing modules with outside text: the conversions
// between broadcast additional symbols and their text forms (titles from other servers and
// recorders, values from JSON requests). The first byte chooses the function; the rest is the
// text. Properties: symbols to text fails exactly on ill-formed UTF-8 and otherwise writes
// well-formed UTF-8; text to symbols of well-formed UTF-8 writes well-formed UTF-8, and text
// without any text form in it comes out unchanged.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "server/dmspu_arib_symbols.h"
#include "util/pu_str.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

bool well_formed(const void *bytes, size_t length) {
    size_t characters = 0;
    return pu_utf8_get_length(bytes, length, &characters);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t length = size - 1;
    const bool valid = well_formed(text, length);
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    if (data[0] & 1) {
        const bool ok = dmspu_arib_symbols_to_text(text, length, &out);
        check(ok == valid);
        if (ok) check(well_formed(out.data, pu_array_bytes(&out)));
    } else {
        check(dmspu_arib_text_to_symbols(text, length, &out));
        if (valid) check(well_formed(out.data, pu_array_bytes(&out)));
        bool has_text_form = false;
        for (const dmspu_arib_symbol &row : dmspu_arib_symbol_table) {
            if (row.text && memmem(text, length, row.text, strlen(row.text))) has_text_form = true;
        }
        if (!has_text_form)
            check(pu_array_bytes(&out) == length &&
                  (length == 0 || memcmp(out.data, text, length) == 0));
    }
    pu_array_free(&out);
    return 0;
}
