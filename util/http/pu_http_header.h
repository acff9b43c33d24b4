// HTTP header lists: reading header lines from a buffered stream, finding, parsing and adding
// them, and the byte-range grammar of the Range and Content-Range headers.
//
// A header list is a pu_str_array of whole lines "Name: value" without the line end, in the
// order received or added, so that the spelling and order of a peer's headers are kept and
// writing a header block is a plain copy. Names compare without regard to ASCII case.
//
// Every setter refuses a name or value that holds CR or LF: a value taken from a peer (a
// Location, SID or CALLBACK) can never split a message into two.
#pragma once

#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_stream.h"
#include "util/pu_types.h"

// Result of pu_http_header_parse_range: the bytes to send and the resource's size.
typedef struct pu_http_range {
    uint64_t start;
    uint64_t length;
    uint64_t total;
} pu_http_range;

// The buffered byte count and the index of the first CR LF among the buffered bytes (equal to
// the count when there is none, or when at most one byte is buffered); always true. The first
// form is for a standard (socket or file) input buffer, the second for a string buffer.
pu_bool pu_http_find_line_socket(pu_input_buffer *in, uint32_t *available, uint32_t *line_length);
pu_bool pu_http_find_line_str(pu_input_buffer *in, uint32_t *available, uint32_t *line_length);

// Consumes every complete header line that is buffered, joining folded continuation lines
// (kept with their leading white space) in the scratch; *done is set once the empty line that
// ends the block was consumed. A pending line without ":" is dropped. A line that cannot fit
// the input buffer, a line holding a NUL or a bare CR or LF, a field name (the bytes before
// the ":") that is empty or holds a byte that is not a token character, and a block of more than
// PU_HTTP_HEADER_BLOCK_MAX bytes are refused (false): the connection must then be closed, since
// the rest of such a line is never read as a header.
pu_bool pu_http_header_read_socket(pu_str_array *headers, pu_input_buffer *in,
                                   pu_uchar_array *scratch, pu_bool *done);
// Empties the list and the scratch and reads the header lines of a message held whole in a
// string buffer, up to the empty line or the end of the message (a last line that is not
// followed by another line end is then not added).
pu_bool pu_http_header_read_str(pu_str_array *headers, pu_input_buffer *in,
                                pu_uchar_array *scratch);

// The line begins with name (any case), optionally followed by spaces, then ":".
pu_bool pu_http_header_name_equal(const char *line, const char *name);
// Index of the first line with the name; the line count when none.
uint32_t pu_http_header_find(const pu_str_array *headers, const char *name);
// The text after the first ":" with leading spaces and tabs skipped; NULL without ":".
const char *pu_http_header_get_value(const char *line);
// The value of the first line with the name; NULL when headers is NULL or there is none.
const char *pu_http_header_get_value2(const pu_str_array *headers, const char *name);
// Removes the first line with the name, if any.
void pu_http_header_remove(pu_str_array *headers, const char *name);
// "max-age" (any case), optional spaces, "=", optional spaces, an unsigned 32-bit decimal.
pu_bool pu_http_header_get_max_age(const char *value, uint32_t *seconds);
// "Second-" (any case) and an unsigned decimal of at most INT32_MAX, or exactly "infinite"
// giving -1; only trailing white space may follow.
pu_bool pu_http_header_get_timeout(const char *value, int32_t *seconds);
// Parses a Range value ("bytes=S-E", "bytes=S-", "bytes=-N"; one range only) against a
// resource of total bytes. A total of 0 gives the whole (empty) resource at once. Failure stores
// in *status (when given) the text of pu_http_status_bad_request (malformed; the range is reset
// to the whole resource) or of pu_http_status_requested_range_not_satisfiable (the first byte
// is at or past the end, or a suffix of 0 bytes).
pu_bool pu_http_header_parse_range(const char *value, uint64_t total, pu_http_range *range,
                                   const char **status);
// Whether a Range value asks for the whole resource from its first byte ("bytes=0-", in the
// grammar pu_http_header_parse_range takes): players send it first to learn whether ranges
// work, and a server that serves no ranges answers it with the whole stream.
pu_bool pu_http_header_range_is_whole(const char *value);

// Adding lines. Each returns false when the line would not fit PU_HTTP_HEADER_LINE_MAX, when a
// name or value holds CR or LF, or when the list cannot grow; with replace set, the first line
// of the same name is removed before the new line is appended.
pu_bool pu_http_header_set_str(pu_str_array *headers, const char *name, const char *value,
                               pu_bool replace);
pu_bool pu_http_header_set_uint32(pu_str_array *headers, const char *name, uint32_t number,
                                  pu_bool replace);
pu_bool pu_http_header_set_uint64(pu_str_array *headers, const char *name, uint64_t number,
                                  pu_bool replace);
pu_bool pu_http_header_set_rfc1123_date(pu_str_array *headers, const char *name, int32_t time,
                                        pu_bool replace);
// "TIMEOUT: Second-" and the seconds, or "infinite" when they are negative.
pu_bool pu_http_header_set_timeout(pu_str_array *headers, int32_t seconds, pu_bool replace);
// Content-Type text/xml; charset="utf-8" / text/html.
pu_bool pu_http_header_set_content_type_xml(pu_str_array *headers, pu_bool replace);
pu_bool pu_http_header_set_content_type_html(pu_str_array *headers, pu_bool replace);
// Server (the product text), Date (now) and, unless keep_alive, "Connection: close"; each
// replacing.
pu_bool pu_http_header_set_common_response_header(pu_str_array *headers, const char *server,
                                                  pu_bool keep_alive);
// The common response header, then an empty EXT and the XML content type, replacing.
pu_bool pu_http_header_set_common_soap_response_header(pu_str_array *headers, const char *server,
                                                       pu_bool keep_alive);
// Rewrites the SOAPACTION line for M-POST: adds the "man" line that declares the SOAP envelope
// extension as ns 01, adds the SOAPACTION line again prefixed "01-" and removes the plain one;
// false when there is no SOAPACTION line or the prefixed line would not fit.
pu_bool pu_http_header_set_soap_man(pu_str_array *headers);

// Building Range and Content-Range lines in a byte buffer (appending, no NUL).
// Empties text and appends "range: bytes=" / "content-range: bytes ".
pu_bool pu_http_header_range_init(pu_uchar_array *text);
pu_bool pu_http_header_content_range_init(pu_uchar_array *text);
// The decimal position and "-".
pu_bool pu_http_header_range_start_pos(pu_uchar_array *text, uint64_t position);
// "-" unless the text already ends with "-", then the decimal position.
pu_bool pu_http_header_range_end_pos(pu_uchar_array *text, uint64_t position);
// "/" and the decimal length / "/*".
pu_bool pu_http_header_range_length(pu_uchar_array *text, uint64_t length);
pu_bool pu_http_header_range_unknown_length(pu_uchar_array *text);
