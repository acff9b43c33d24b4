// The two picture scalers: an area average when the destination is narrower or lower than the
// source, bilinear interpolation when it is at least as wide and as high. Both work on packed
// RGB24 or ARGB rows (alpha treated like a colour) in fixed point, produce exactly the size
// asked for (no aspect ratio is kept) and fail on a zero size. Source and destination must not
// overlap. Both fail on a zero size and on a picture larger than PMEDIA_IMAGE_MEMORY_LIMIT.
#pragma once

#include "util/pu_types.h"

pu_bool pmedia_image_scaler_scale_rgb24(const uint8_t *source, uint32_t source_width,
                                        uint32_t source_height, uint8_t *destination,
                                        uint32_t destination_width, uint32_t destination_height);
pu_bool pmedia_image_scaler_scale_argb(const uint8_t *source, uint32_t source_width,
                                       uint32_t source_height, uint8_t *destination,
                                       uint32_t destination_width, uint32_t destination_height);
