// The WM file transporter populator: prepares the res elements of ASF files for the "wm_file"
// transporter and announces time seek (DLNA.ORG_OP=11) for them. Every audio res qualifies;
// a WMV res only when the file's ASF header was seen with a Simple Index Object, without which
// video cannot be positioned by time. Every qualifying res is changed, not only the first;
// internal res and res without a protocolInfo are passed over.
#pragma once

#include "metadata/pmetadata_populator.h"

// NULL when memory runs out.
pmetadata_populator *pmsd_wm_file_transporter_populator_create(void);
const char *pmsd_wm_file_transporter_populator_get_id(void);
