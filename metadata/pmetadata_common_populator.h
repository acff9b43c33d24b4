// The common populator: after the format populators it completes and cleans every item that
// is a plain file (title, class, date, restricted and dlna:dlnaManaged, pemra:file, sizes,
// normalised protocolInfo), replaces each resource by its published copies (an external one
// with an HTTP URL, an internal one with the file's URI), removes empty values and control
// characters, puts dc:title first, applies the property filter and fires "post_populate".
// For the ConnectionManager it normalises the source protocolInfo strings of the populators
// before it.
//
// Decisions a reader would not guess:
// - Text that is not valid UTF-8 is never stored: each invalid byte of an attribute value or
//   of an element's text becomes U+FFFD while control characters become spaces, so an item
//   from a file with broken tags is still written, and well-formed.
// - populate stops at the first failing step and leaves the document as far as it got.
#pragma once

#include "metadata/pmetadata_populator.h"
#include "metadata/pmetadata_property_filter.h"

typedef struct pmetadata_common_populator {
    pmetadata_populator head;
    uint8_t restricted;  // the value of the item's restricted attribute; 1 after create
    pmetadata_property_filter *property_filter;          // owned
    pmetadata_populator_hook_list *post_populate_hooks;  // owned
} pmetadata_common_populator;

extern "C" pmetadata_populator *pmetadata_common_populator_create(void);
// "b69d3dc2-bae9-4831-9d7d-1f8832196c2d".
const char *pmetadata_common_populator_get_id(void);
// "pmetadata_common_populator_parameter_name_restricted": a pointer to a byte, 0 or 1;
// readable.
const char *pmetadata_common_populator_parameter_name_restricted(void);
// "pmetadata_common_populator_parameter_name_filter": a comma-separated list of property
// names; not readable.
const char *pmetadata_common_populator_parameter_name_filter(void);
