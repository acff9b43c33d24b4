// The audio populators: MP3, AIFF, WAV, Ogg Vorbis, FLAC, AC-3 and ADTS (AAC). Each describes a new
// item from its format's information as a music track: title and tags, the first res with the
// format's protocolInfo (MP3 with its DLNA profile) and the stream attributes. Only MP3 files
// may be uploaded.
//
// Decisions a reader would not guess:
// - An ID3 date (day and month) is written only with a four-character year; a date text or
//   year that cannot be used leaves dc:date out without failing, so the item still gets its
//   duration, rate and channels.
// - MP3 gets a profile only for MPEG-1 (MP3) or MPEG-2 (MP3X) Layer III below or above
//   144 kbit/s, never at exactly that rate; MPEG-2.5 gets none.
#pragma once

#include "metadata/pmetadata_populator.h"

extern "C" {
pmetadata_populator *pmetadata_mp3_populator_create(void);
pmetadata_populator *pmetadata_aiff_populator_create(void);
pmetadata_populator *pmetadata_wav_populator_create(void);
pmetadata_populator *pmetadata_ogg_populator_create(void);
pmetadata_populator *pmetadata_flac_populator_create(void);
pmetadata_populator *pmetadata_ac3_populator_create(void);
pmetadata_populator *pmetadata_adts_populator_create(void);
}

// "f4f068a4-fb1a-44b6-9b12-cbb11c852b5e"
const char *pmetadata_mp3_populator_get_id(void);
// "af00f85d-0bd8-40d0-a8d5-2bb934f9a2bf"
const char *pmetadata_aiff_populator_get_id(void);
// "1e8f88ae-7a8c-4db4-8303-bf97b3895237"
const char *pmetadata_wav_populator_get_id(void);
// "53130afb-a166-430f-9391-1a71ce73aaf8"
const char *pmetadata_ogg_populator_get_id(void);
// "d43be692-7273-41b4-bf81-82cd188f4925"
const char *pmetadata_flac_populator_get_id(void);
// "2f90af9c-0ae8-4ef7-b63b-8886835a95be"
const char *pmetadata_ac3_populator_get_id(void);
// "e9b212ae-c8fe-48ff-b70a-1a743c718613"
const char *pmetadata_adts_populator_get_id(void);
