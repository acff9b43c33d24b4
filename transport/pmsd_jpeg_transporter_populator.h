// The JPEG transporter populator: gives pictures the scaled JPEG resources that DLNA players
// expect, gives cover art a JPEG thumbnail, and gives the small picture resource of another
// kind of object a JPEG_TN resource (or relabels it JPEG_SM -> JPEG_TN). Every element it adds
// carries pemra:populator "jpeg_transporter" and pemra:transporter "jpeg"; its URL ends in the
// object id, "_J" and an index, and the extension "jpg".
//
// Decisions a reader would not guess:
// - A picture gets one variant per box of a fixed ladder (1920x1080, 1024x768, 1280x720,
//   768x576, 640x480, 320x240, 160x160), ordered by width, largest first. A box that equals
//   the picture in one side without cutting the other is dropped when the picture already
//   carries the profile that size earns.
// - The picture's own size is added as well (up to 4096x4096) unless it already is a DLNA
//   JPEG: baseline, with DLNA-compatible chroma sampling.
// - A picture with a zero side (resolution "0x0") gets no variant at all.
// - With a heap limit, a size whose decode would need more than the limit is skipped with a
//   warning; one whose need cannot be computed is skipped silently.
// - The size of cover art comes from the decoder of its file's format, so a PNG cover gets its
//   thumbnail as a JPEG cover does.
#pragma once

#include "metadata/pmetadata_populator.h"

// NULL when memory runs out.
pmetadata_populator *pmsd_jpeg_transporter_populator_create(void);
// "b7b6c3ca-5874-4cf5-85e3-74137aca9787".
const char *pmsd_jpeg_transporter_populator_get_id(void);
// The parameter that holds the image decoder selector: set_parameter's value points to a
// pmedia_image_decoder_factory_list * (borrowed); get_parameter gives a pointer to the stored
// one.
const char *pmsd_jpeg_populator_parameter_name_image_decoder_selector(void);
// The heap limit in bytes (value points to a uint32_t; 0: no limit).
const char *pmsd_jpeg_populator_parameter_name_limit_used_heap_size(void);
