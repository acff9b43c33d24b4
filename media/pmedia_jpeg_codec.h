// The JPEG decoder and encoder on libjpeg-turbo (the libjpeg 6.2 interface).
//
// Decisions a reader would not guess:
// - The decoder lets libjpeg reduce a large picture by 1/2, 1/4 or 1/8 in the DCT domain when
//   the target is small, writes the rows through a scanline mapper straight into their
//   oriented place, and only then scales the rest of the way to the target.
// - CMYK and YCCK pictures are decoded as CMYK and turned into RGB by one of two rules: the
//   inverted one when an Adobe APP14 marker is present, the plain one otherwise.
// - The encoder streams through an 8000-byte buffer into its sink and never holds the whole
//   compressed picture; it writes libjpeg's defaults (quality 75, JFIF) with an optional Exif
//   block as APP1 right after the JFIF segment.
#pragma once

#include "media/pmedia_image.h"
#include "media/pmedia_registry.h"

// Extensions jpg and jpeg, MIME type image/jpeg, the profiles JPEG_SM, JPEG_MED, JPEG_LRG,
// JPEG_TN, JPEG_SM_ICO and JPEG_LRG_ICO (any case).
pmedia_image_decoder_factory *pmedia_jpeg_image_decoder_factory_create(void);
pmedia_image_decoder *pmedia_jpeg_image_decoder_create(void);

// Output buffer of the encoder.
#define PMEDIA_JPEG_ENCODER_BUFFER_SIZE 8000u

pmedia_image_encoder *pmedia_jpeg_encoder_create(void);
// Replaces the stored Exif block with a copy of length bytes (none for length 0); false for a
// block longer than one APP1 segment holds (PMEDIA_JPEG_EXIF_MAX_LENGTH).
pu_bool pmedia_jpeg_encoder_set_exif(pmedia_image_encoder *encoder, const uint8_t *data,
                                     uint32_t length);
