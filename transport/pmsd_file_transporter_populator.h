// The file transporter's populator: after the format populators have described a plain file,
// it hands to the file transporter ("file") every resource of the item that delivers the file
// unchanged, by writing pemra:transporter="file" on each res that is not a conversion and on
// each upnp:albumArtURI, unless another transporter has claimed it already. It adds no
// resources, publishes no protocol information or upload profiles and has no parameters.
//
// Decisions a reader would not guess:
// - A res is unconverted when its protocolInfo parses and its fourth field has no DLNA.ORG_CI
//   or DLNA.ORG_CI=0; a res without a readable protocolInfo is left to other transporters.
// - populate still runs its "post_populate" hooks after a failed claim, but then reports the
//   failure, so that an item whose resources could not all be claimed is not taken as done.
#pragma once

#include "metadata/pmetadata_populator.h"

typedef struct pmsd_file_transporter_populator {
    pmetadata_populator head;  // keeps the resource URL base, which this populator never uses
    pmetadata_populator_hook_list *post_populate_hooks;  // owned
} pmsd_file_transporter_populator;

// NULL when the populator or its hook list cannot be allocated.
extern "C" pmetadata_populator *pmsd_file_transporter_populator_create(void);
// "68fee546-3650-4d53-8a42-be5ca56ea99f".
const char *pmsd_file_transporter_populator_get_id(void);
