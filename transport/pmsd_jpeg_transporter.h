// Sizes of the JPEG variants the server offers for pictures and cover art: the DLNA JPEG
// profile a picture size earns and the rule that fits a picture into a box.
//
// Decisions a reader would not guess:
// - Fitting keeps the aspect ratio with a scale in ten-thousandths and rounds each side to the
//   nearest pixel, so it may enlarge a small picture; a side never becomes 0 (10000 x 1 in a
//   160 x 160 box gives 160 x 1).
// - A picture or a box with a zero side has no fitted size.
#pragma once

#include <stdint.h>

#include "util/pu_types.h"

// "DLNA.ORG_PN=JPEG_TN" (only when allow_tn), "DLNA.ORG_PN=JPEG_SM", "DLNA.ORG_PN=JPEG_MED",
// "DLNA.ORG_PN=JPEG_LRG", or NULL for a picture larger than 4096 in either side.
const char *pmsd_jpeg_transporter_profile_by_size(uint32_t width, uint32_t height,
                                                  pu_bool allow_tn);

// Fits width x height into box_width x box_height; false when any of the four is 0.
pu_bool pmsd_jpeg_transporter_fit_size(uint32_t width, uint32_t height, uint32_t box_width,
                                       uint32_t box_height, uint32_t *fitted_width,
                                       uint32_t *fitted_height);
