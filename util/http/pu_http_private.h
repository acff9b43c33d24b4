// Internals shared by the files of the HTTP module; not for other modules.
#pragma once

#include "util/pu_str_array.h"
#include "util/pu_stream.h"

// The reason phrase of a status code of the status table, or NULL for any other code.
const char *pu_http_status_phrase(const char *status);

// The first buffered byte of an input buffer in either mode; the parsers of this module read
// header lines and chunk framing in place there.
inline const uint8_t *pu_http_input_data(const pu_input_buffer *in) {
    const uint8_t *base = in->mode == PU_INPUT_BUFFER_MODE_IN_PLACE ? in->external : in->buffer;
    return base + in->position;
}

// How the body of a message is framed, from its header block.
enum {
    PU_HTTP_FRAMING_NONE = 0,     // neither Transfer-Encoding nor Content-Length
    PU_HTTP_FRAMING_SIZED = 1,    // Content-Length; *length holds it
    PU_HTTP_FRAMING_CHUNKED = 2,  // Transfer-Encoding: chunked
    PU_HTTP_FRAMING_INVALID = 3,  // refuse the message and close the connection
};
// Transfer-Encoding wins over Content-Length (a server refuses a request with both). Invalid:
// a framing header written with white space before its ":", a Transfer-Encoding other than one
// "chunked", a Content-Length that is not an unsigned decimal (white space may follow), or
// Content-Length lines that disagree. On any of these the end of the body is unknown, and leftover
// bytes must never be read as the next message.
int pu_http_body_framing(const pu_str_array *headers, uint64_t *length);
