// The thumbnail side-file populator: a camera's small JPEG beside a video (clip.THM beside
// clip.mpg), or for WMV files the album picture that media players keep, becomes further res
// elements of the video item, so that clients show it as the video's thumbnail. The res are
// built by a private JPEG base populator and a private common populator on a temporary item
// and then copied, marked pemra:populator "thm", into the video item.
//
// Decisions a reader would not guess:
// - The "." before the thumbnail's extension must lie in the video's file name: a video
//   /media/take.2/clip has no thumbnail (it would otherwise be paired with /media/take.thm).
// - Thumbnails are side files (metadata/pmetadata_side_file.h): a link out of the folder is no
//   thumbnail, and a collection id that is not a GUID's text never enters a file name.
// - The external copy's URL carries the suffix "T" and the res index (T0, T1, ...); the
//   internal copy keeps the thumbnail's file URI and gets the same pemra:timestamp.
#pragma once

#include "metadata/pmetadata_populator.h"

extern "C" pmetadata_populator *pmetadata_thm_populator_create(void);
// "50f4a300-11b4-451c-9d07-df8450585a69".
const char *pmetadata_thm_populator_get_id(void);
// "pmetadata_thm_populator_hook_type_post_add_thumbnail_res": fired after each res added;
// the argument points to a variable holding the new res.
const char *pmetadata_thm_populator_get_hook_type(void);
