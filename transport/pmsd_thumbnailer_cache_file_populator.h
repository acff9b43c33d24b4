// The thumbnailer cache-file populator: the external thumbnailer keeps the picture of a video
// in the transcoding cache as the variant "H0.jpg" of the video's path; this populator gives
// the video's item two resources from it, the picture itself (served by the file transporter)
// and its JPEG_TN reduction (served by the JPEG transporter). It builds them by running the
// JPEG base, common and JPEG transporter populators on a temporary item that describes the
// cached picture, then copies them into the video's item with pemra:populator
// "pmsd_thumbnailer_cache_file".
//
// Decisions a reader would not guess:
// - An item that already has an internal JPEG_TN resource (a "file:" res with
//   DLNA.ORG_PN=JPEG_TN) has a thumbnail of its own and gets nothing.
// - An empty cached picture is what the thumbnailer leaves after a failed run: no resources.
// - The copies' size tags are "H" and the item's child-element count after each copy.
#pragma once

#include "metadata/pmetadata_populator.h"

// NULL when memory runs out. External resources on, internal ones off.
pmetadata_populator *pmsd_thumbnailer_cache_file_populator_create(void);
// "b4b6cf39-4540-47bd-84eb-25c2f9a8de3a".
const char *pmsd_thumbnailer_cache_file_populator_get_id(void);
// The cacher (set and get): set_parameter's value points to a pmsd_cacher * (borrowed);
// get_parameter gives a pointer to the stored one. The decoder selector is set with the JPEG
// transporter populator's parameter name (set only).
const char *pmsd_thumbnailer_cache_file_populator_parameter_name_cacher(void);
