// The JPEG transporter "jpeg": serves the scaled JPEG variants that the JPEG transporter
// populator gives pictures and cover art. Each variant names its source picture (pemra:file)
// and its size (the res's resolution, or the 160 x 160 thumbnail box for upnp:albumArtURI);
// the source is decoded with the server's image decoders, scaled, encoded as JPEG (a JPEG
// source's Exif orientation is kept) and sent chunked. With the transcoding cache each result
// is stored once as "<tag>.jpg" under the source's path and later answered like a plain file
// (Content-Length, entity tag, conditional requests); without it, or when storing fails, the
// picture goes straight into the response. One picture at a time is produced in the process;
// other requests wait for up to about 15 seconds, then get 503.
//
// The module also holds the sizes of the variants: the DLNA JPEG profile a picture size earns
// and the rule that fits a picture into a box.
//
// Decisions a reader would not guess:
// - Cover art is decoded by the decoder of its file's extension (a PNG cover gets its JPEG
//   thumbnail too); a res by the decoder of the object's original picture res.
// - Range requests and the Streaming transfer mode are refused (406); DLNA time seek, play
//   speed and real-time information give 400.
// - Fitting keeps the aspect ratio with a scale in ten-thousandths and rounds each side to the
//   nearest pixel, so it may enlarge a small picture; a side never becomes 0 (10000 x 1 in a
//   160 x 160 box gives 160 x 1).
// - A picture or a box with a zero side has no fitted size.
#pragma once

#include <stdint.h>

#include "media/pmedia_registry.h"
#include "transport/pmsd_transporter.h"
#include "util/pu_types.h"

// The body buffers: producing into the response, copying a stored result.
#define PMSD_JPEG_TRANSPORTER_REALTIME_BUFFER_SIZE 2048u
#define PMSD_JPEG_TRANSPORTER_CACHED_BUFFER_SIZE 1024u
// The box that cover art is fitted into.
#define PMSD_JPEG_TRANSPORTER_ALBUM_ART_SIDE 160u
// The largest side of a variant.
#define PMSD_JPEG_TRANSPORTER_MAX_SIDE 4096u

pmsd_transporter pmsd_jpeg_transporter_get_query_interface(void);
// The decoders of the source pictures (borrowed; set after the transporter was added, before
// requests arrive).
pu_bool pmsd_jpeg_transporter_set_image_decoder_selector(
    pmedia_image_decoder_factory_list *selector);

// "DLNA.ORG_PN=JPEG_TN" (only when allow_tn), "DLNA.ORG_PN=JPEG_SM", "DLNA.ORG_PN=JPEG_MED",
// "DLNA.ORG_PN=JPEG_LRG", or NULL for a picture larger than 4096 in either side.
const char *pmsd_jpeg_transporter_profile_by_size(uint32_t width, uint32_t height,
                                                  pu_bool allow_tn);

// Fits width x height into box_width x box_height; false when any of the four is 0.
pu_bool pmsd_jpeg_transporter_fit_size(uint32_t width, uint32_t height, uint32_t box_width,
                                       uint32_t box_height, uint32_t *fitted_width,
                                       uint32_t *fitted_height);
