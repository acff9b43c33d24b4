// The LPCM populator: raw linear PCM files (audio/L16 with rate and channels) as DLNA LPCM
// music tracks, with bitrate and duration from the stream parameters and the file size; LPCM
// files may be uploaded.
//
// Decisions a reader would not guess:
// - The bitrate is computed in 64 bits; one of 0 or one beyond 32 bits writes neither bitrate
//   nor duration, and a duration beyond the 32-bit milliseconds of DIDL-Lite is left out.
#pragma once

#include "metadata/pmetadata_populator.h"

extern "C" pmetadata_populator *pmetadata_lpcm_populator_create(void);
// "e465eeec-320d-4736-b097-41a914bcbb47"
const char *pmetadata_lpcm_populator_get_id(void);
