// Internals shared by the files of the HTTP module; not for other modules.
#pragma once

#include "util/pu_stream.h"

// The reason phrase of a status code of the status table, or NULL for any other code.
const char *pu_http_status_phrase(const char *status);

// The first buffered byte of an input buffer in either mode; the parsers of this module read
// header lines and chunk framing in place there.
inline const uint8_t *pu_http_input_data(const pu_input_buffer *in) {
    const uint8_t *base = in->mode == PU_INPUT_BUFFER_MODE_IN_PLACE ? in->external : in->buffer;
    return base + in->position;
}
