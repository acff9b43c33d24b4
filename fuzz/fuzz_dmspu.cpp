// Fuzzes what the recorder-facing modules read of other devices: the conversions between
// broadcast additional symbols and their text forms (titles from other servers and recorders,
// values from JSON requests), and the choice of a res of a remote item's DIDL-Lite. The first
// byte chooses the function and its switches; the rest is the input. Properties: symbols to
// text fails exactly on ill-formed UTF-8 and otherwise writes well-formed UTF-8; text to
// symbols of well-formed UTF-8 writes well-formed UTF-8, and text without any text form in it
// comes out unchanged; a chosen res is the res at the index it reports, below 32.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "server/recorder/dmspu_arib_symbols.h"
#include "server/recorder/dmspu_didl_res.h"
#include "util/pu_str.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

bool well_formed(const void *bytes, size_t length) {
    size_t characters = 0;
    return pu_utf8_get_length(bytes, length, &characters);
}

void choose_res(const char *text, size_t length, uint8_t switches) {
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    pav_didl_parser_packed_parse(text, length, &objects);
    pu_uchar_array profile;
    pu_uchar_array_init(&profile);
    for (uint32_t n = 0; n < pu_array_count(&objects); ++n) {
        const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, n));
        const pav_didl_object_property *res = nullptr;
        uint8_t flag = 0;
        uint32_t index = 99;
        if (dmspu_didl_find_suitable_res(object, &res, &flag, &index, &profile, switches & 2,
                                         switches & 4)) {
            check(index < DMSPU_DIDL_RES_MAX && flag <= 1);
            check(res == pav_didl_object_property_array_find(object->properties,
                                                             pav_didl_element_name_res(), index));
        }
        if (dmspu_didl_get_original_res_profile(object, &res, &flag, &profile,
                                                switches & 8 ? "CATV_X" : nullptr))
            check(res && res->name == pav_didl_element_name_res() && flag <= 1);
    }
    pu_array_free(&profile);
    pav_didl_object_array_free_object(&objects);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t length = size - 1;
    const bool valid = well_formed(text, length);
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    if (data[0] & 0x80) {
        choose_res(text, length, data[0]);
        return 0;
    }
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
