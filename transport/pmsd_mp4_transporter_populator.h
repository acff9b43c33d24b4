// The MP4 transporter populator: labels the res of an MP4 file whose movie box lies after its
// media data with pemra:transporter "mp4", so that the file is served with its movie box in
// front; a file whose movie box already comes first, or that cannot be relocated, is left to
// the plain file transporter (nothing is changed).
//
// Decisions a reader would not guess:
// - Only the first res that qualifies is labelled: a readable protocolInfo of a protocol other
//   than "internal" with an MP4 content type and a readable fourth field whose DLNA.ORG_CI, if
//   any, is "0" (a converted resource is not the file).
// - The populator offers no content types and no protocolInfo list of its own.
#pragma once

#include "metadata/pmetadata_populator.h"

// NULL when memory runs out.
pmetadata_populator *pmsd_mp4_transporter_populator_create(void);
const char *pmsd_mp4_transporter_populator_get_id(void);
