// The thumbnail transporter populator: publishes the picture embedded in a media file (a
// JPEG's Exif thumbnail, the cover art of MP3, AIFF, WAV, MP4, FLAC, Ogg Vorbis and ASF files)
// as resources of the file's object, served by the thumbnail transporter. A picture gets a
// resource of itself, a JPEG conversion when it is not a JPEG, and JPEG_SM and JPEG_TN
// reductions when it is larger than those profiles. Every element it adds carries
// pemra:populator "pmsd_thumbnail_transporter" and pemra:transporter "thumbnail".
//
// Decisions a reader would not guess:
// - Music objects (MIME major type "audio") get upnp:albumArtURI properties instead of res,
//   and only for JPEG pictures: a PNG cover reaches them through its JPEG conversions alone.
// - Each URL names its picture in a query that the transporter reads back: "thumbnail" (the
//   embedded picture's own format), "file" (the media file's type, which picks the
//   extractor) and "resolution" (the size to serve). The size tags are "I" and an index that
//   starts after the item's existing child elements.
// - The media file's type comes from its MIME type; MP4-family video (video/mp4, video/3gpp)
//   counts as the MP4 type, since its cover lives in the same boxes as an audio file's.
// - A picture with a zero side gets no element.
#pragma once

#include "metadata/pmetadata_populator.h"

// NULL when memory runs out. External resources on, internal ones off.
pmetadata_populator *pmsd_thumbnail_transporter_populator_create(void);
// "2089226c-d794-43ec-b9f3-cbd520bbfce6".
const char *pmsd_thumbnail_transporter_populator_get_id(void);
