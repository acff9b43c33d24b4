// The LPCM file transporter populator: prepares the first res of every raw linear-PCM file
// (audio/L16) for the "lpcm_file" transporter. It labels the res with pemra:transporter and
// announces time seek (DLNA.ORG_OP=11) without reading the file: the byte rate alone locates
// any time in such a file.
//
// Decisions a reader would not guess:
// - The protocolInfo rewrite is the MPEG file transporter populator's: DLNA.ORG_PN kept first,
//   an old DLNA.ORG_OP dropped, every other parameter kept in its order, a fourth field "*"
//   becoming just the new DLNA.ORG_OP.
// - get_protocol_info_list appends the rewritten copy of every string already in the list.
#pragma once

#include "metadata/pmetadata_populator.h"

// NULL when memory runs out.
pmetadata_populator *pmsd_lpcm_file_transporter_populator_create(void);
const char *pmsd_lpcm_file_transporter_populator_get_id(void);
