// The MP4 base populator: files of the ISO media family (audio/mp4, video/mp4, audio/3gpp,
// video/3gpp, video/x-f4v) get their tags, duration, bitrate and stream parameters, and, where
// the layout and the streams fit, one DLNA profile out of the AAC, AMR, MPEG-4 Part 2 and AVC
// profiles of the MP4 container, chosen by a fixed table of limits.
//
// Decisions a reader would not guess:
// - T, the overall bitrate of the profile limits, is the file size over the duration, so a
//   file with a long tail of other boxes counts as a higher bitrate.
// - The stream bitrates of the limits are the average bitrates of the decoder configuration.
// - 3GPP brands (major or compatible, read four characters at a time) rule out every video
//   profile, since those profiles are for the MP4 container only.
#pragma once

#include "media/pmedia_mp4_info.h"
#include "metadata/pmetadata_populator.h"

typedef struct pmetadata_mp4_populator {
    pmetadata_populator head;
    pmetadata_populator_hook_list *post_populate_hooks;  // owned
    uint8_t enable_audio;                                // 1 after create
    uint8_t enable_video;                                // 1 after create
} pmetadata_mp4_populator;

extern "C" pmetadata_populator *pmetadata_mp4_base_populator_create(void);
// "b97df4bd-e92f-4227-9f3f-4385df418716".
const char *pmetadata_mp4_base_populator_get_id(void);
// "pmetadata_mp4_base_populator_parameter_name_enable_audio" and "..._enable_video": a pointer
// to a byte; readable.
const char *pmetadata_mp4_base_populator_parameter_name_enable_audio(void);
const char *pmetadata_mp4_base_populator_parameter_name_enable_video(void);
// The profile of the streams for a file of size bytes, or NULL.
const char *pmetadata_mp4_choose_profile(const pmedia_mp4_info *info, uint64_t size);
