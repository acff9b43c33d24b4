// The container video populators: Matroska (with WebM), FLV and AVI. Each writes a few
// properties and the item's first res with a protocolInfo without a DLNA profile, the size,
// the duration and the stream attributes the container gives. None takes uploads.
//
// Decisions a reader would not guess:
// - Bitrates come from the file size and the duration (64-bit product before the division).
// - An AVI that goes on in an "AVIX" list gets no duration: its main header counts only the
//   frames of the first list.
// - Audio-only Matroska (audio/x-matroska) contributes no source protocolInfo.
#pragma once

#include "metadata/pmetadata_populator.h"

extern "C" {
pmetadata_populator *pmetadata_matroska_populator_create(void);
pmetadata_populator *pmetadata_flv_populator_create(void);
pmetadata_populator *pmetadata_avi_populator_create(void);
}

// "a918c8b3-9442-4420-91c9-11dc1531a154"
const char *pmetadata_matroska_populator_get_id(void);
// "b03b3b06-74a7-4a16-8482-b7c39d9e8f79"
const char *pmetadata_flv_populator_get_id(void);
// "3251cd4d-d5ec-447b-8055-f8181f4be9f9"
const char *pmetadata_avi_populator_get_id(void);
