// Internals that the modules with embedded pictures share (ID3, FLAC, Ogg Vorbis): sizing a
// picture by the header reader of its format.
#pragma once

#include "media/pmedia_metadata.h"

// Fills picture (image type, width, height, depth, and for JPEG the DLNA profile) from the
// size bytes at data with the header reader of type (PMEDIA_IMAGE_TYPE_*); on success the
// picture takes data (pu_alloc). False when the reader refuses the bytes; data stays the
// caller's then.
pu_bool pmedia_picture_read_header(pmedia_picture *picture, uint32_t type, uint8_t *data,
                                   uint32_t size);
