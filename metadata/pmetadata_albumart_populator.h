// The album-art populator: gives music tracks and folders the cover picture that media
// players leave beside them (Folder.jpg, AlbumArtSmall.jpg, the WMA collection's
// AlbumArt_{ID}_Large.jpg and _Small.jpg) as upnp:albumArtURI properties served by the file
// transporter, with the picture's DLNA JPEG profile, and keeps them up to date when the picture
// appears, disappears, moves or changes.
//
// Decisions a reader would not guess:
// - The populator finds its own properties again by their URL suffix "A..." (the external
//   copy) and by a text that is the file URI of their pemra:file (the internal copy), so that
//   re-population replaces both and copies never pile up.
// - Pictures are side files (metadata/pmetadata_side_file.h): a link out of the folder is no
//   picture, and a collection id that is not a GUID's text never enters a file name.
// - Only the picture's headers are read (its size and frame type), never its pixels.
#pragma once

#include "metadata/pmetadata_populator.h"

extern "C" pmetadata_populator *pmetadata_albumart_populator_create(void);
// "3132d001-8ecb-4d17-b0d4-3135ceea3508".
const char *pmetadata_albumart_populator_get_id(void);
// "pmetadata_albumart_populator_hook_type_post_add_albumart": fired after each property
// added; the argument points to a variable holding the new upnp:albumArtURI element.
const char *pmetadata_albumart_populator_get_hook_type(void);
// The DLNA profile of a picture of that size as album art: JPEG_TN, JPEG_SM, JPEG_MED,
// JPEG_LRG, or NULL above 4096 x 4096.
const char *pmetadata_albumart_profile(uint32_t width, uint32_t height, pu_bool progressive);
