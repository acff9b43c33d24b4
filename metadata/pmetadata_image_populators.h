// The picture populators: JPEG base (JPEG, MPO and JPS stereo pictures), PNG, GIF, BMP and
// TIFF. Each writes the photo class, the picture's own texts and the item's first res with
// its protocolInfo, colour depth, resolution and size.
//
// Decisions a reader would not guess:
// - A JPEG gets a DLNA profile (SM, MED, LRG; never TN here) only as image/jpeg with DLNA
//   sampling, not progressive and of known size; MPO and JPS pictures never get one.
// - A JPS picture holds two views side by side: its resolution is half the stored width.
// - An image/mpo file without a multi-picture segment fails with a logged error.
// - TIFF texts that are not UTF-8 are read as ISO-8859-1 (PNG's tEXt chunks already are).
#pragma once

#include "metadata/pmetadata_populator.h"

extern "C" {
pmetadata_populator *pmetadata_jpeg_base_populator_create(void);
pmetadata_populator *pmetadata_png_populator_create(void);
pmetadata_populator *pmetadata_gif_populator_create(void);
pmetadata_populator *pmetadata_bmp_populator_create(void);
pmetadata_populator *pmetadata_tiff_populator_create(void);
}

// "a972ad93-795b-4d15-bf39-952f3e5d9d45"
const char *pmetadata_jpeg_base_populator_get_id(void);
// "d074e1fc-879d-4999-a588-1708e8acc2bd"
const char *pmetadata_png_populator_get_id(void);
// "88252c57-2080-47db-ad70-a172ce495376"
const char *pmetadata_gif_populator_get_id(void);
// "467f5e75-e7ab-4b98-b316-df2815880dce"
const char *pmetadata_bmp_populator_get_id(void);
// "b4edab01-2e34-4889-ab9a-944891fdad86"
const char *pmetadata_tiff_populator_get_id(void);
