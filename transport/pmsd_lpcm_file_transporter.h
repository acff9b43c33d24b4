// The LPCM file transporter "lpcm_file": serves files of raw 16-bit linear PCM (audio/L16)
// whole, as a byte range or as a DLNA time-seek range computed from the res's byte rate and
// aligned to whole sample frames (the channel count from the content type times two bytes).
// Requests run on the stack's task thread through the seekable-file request frame; the body
// goes out through the file transporter's body sender, so it ends when the file transporter
// stops.
//
// Decisions a reader would not guess:
// - The res served is the first URI-valued property whose value ends in the request's last
//   path segment; when that property is not a res element the request answers 500.
// - A time seek needs a "rate" and a "channels" parameter with a decimal value in the content
//   type; without them, or with 0 channels, it answers 500 while plain GET and Range requests
//   are still served. The rate takes no part in the computation.
// - The start byte is rounded down and the end byte up to whole frames; an end time equal to
//   the duration ends at the file's end. Products are computed in 64 bits.
#pragma once

#include "transport/pmsd_transporter.h"

pmsd_transporter pmsd_lpcm_file_transporter_get_query_interface(void);

// The value after the first place in mime where name (any case) is directly followed by '=',
// or NULL. The name need not begin a parameter: "rate" is found inside "samplerate=".
const char *pmsd_lpcm_file_transporter_get_mime_parameter(const char *mime, const char *name);
