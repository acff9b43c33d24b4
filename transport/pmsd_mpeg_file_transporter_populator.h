// The MPEG file transporter populator: prepares the first res of every MPEG program-stream or
// transport-stream file for the "mpeg_file" transporter. It labels the res with
// pemra:transporter, decides from the stream itself whether the res announces time seek in its
// DLNA.ORG_OP value, and links the recording's side file (the media path with ".ifo") through
// dlna:ifoFileURI when that file exists.
//
// Decisions a reader would not guess:
// - Time seek is announced ("11") only for a res with a duration and a bitrate whose file the
//   stream-type probe can seek; a Japanese broadcast profile never announces it, and its file
//   is not read. A file that cannot be opened or probed fails the populate.
// - The rewrite keeps DLNA.ORG_PN first and every parameter after DLNA.ORG_OP in its order; a
//   fourth field "*" (no parameters) becomes just the new DLNA.ORG_OP.
// - get_protocol_info_list appends the rewritten copy of every string already in the list.
#pragma once

#include "metadata/pmetadata_populator.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// NULL when memory runs out.
pmetadata_populator *pmsd_mpeg_file_transporter_populator_create(void);
const char *pmsd_mpeg_file_transporter_populator_get_id(void);

// The protocolInfo with its fourth field given DLNA.ORG_OP=op (two digits) in place of any old
// one, right after DLNA.ORG_PN. *japanese (may be NULL) tells whether the DLNA.ORG_PN value is a
// Japanese broadcast profile. False when the text has fewer than four fields or out fails.
pu_bool pmsd_mpeg_file_transporter_populator_rewrite(const char *protocol_info, const char *op,
                                                     pu_uchar_array *out, pu_bool *japanese);
