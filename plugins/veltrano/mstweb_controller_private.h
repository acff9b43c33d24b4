// What the page modules of the controller share with it: templates filled with texts, the
// page's html element and the check that a changing action came by POST with the session's
// CSRF token.
#pragma once

#include <stdint.h>

#include "plugins/veltrano/mstweb_controller.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// A growing byte buffer that frees itself.
struct mstweb_buffer {
    pu_uchar_array a;
    mstweb_buffer() { pu_uchar_array_init(&a); }
    ~mstweb_buffer() { pu_array_free(&a); }
    mstweb_buffer(const mstweb_buffer &) = delete;
    mstweb_buffer &operator=(const mstweb_buffer &) = delete;
    // The bytes as a C string; the NUL stays behind the counted bytes.
    const char *str() {
        pu_uchar_array_cat0(&a);
        pu_uchar_array_remove0(&a);
        return pu_uchar_array_str(&a);
    }
};

// The template with markers[i] replaced by the text texts[i], and extra_markers[i] by
// extra_values[i].
pu_bool mstweb_controller_read_template(const char *name, const char *const *markers,
                                        const int *texts, uint32_t n,
                                        const char *const *extra_markers,
                                        const char *const *extra_values, uint32_t extra,
                                        pu_uchar_array *out);
// The html element of a page: the page escaped, or COMMON_FAILED when it was not built.
pu_bool mstweb_controller_append_html(pu_uchar_array *body, pu_uchar_array *page, bool built);
// POST and the session's CSRF token; logs a refusal with the peer.
pu_bool mstweb_controller_change_allowed(mstweb_controller *c);

// The three-digit number of row i (i modulo 1000, zero-padded) and its NUL.
void mstweb_view_row_number(uint32_t i, char out[4]);
