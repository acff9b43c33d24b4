// The DTCP base populator: describes a protected recording (a container file of the
// content-protection library) from the transport-stream information its parser gives and from
// the DIDL-Lite block stored inside the container, and offers the DTCP upload profiles.
//
// Decisions a reader would not guess:
// - The DRM stand-in's parser gives recording metadata without stream information; such
//   metadata is described as a stream with no information present (no broadcast properties,
//   no profile), so a received recording still gets its res and its stored DIDL-Lite.
// - Properties of the stored block are copied with their own namespaces, so a stored object
//   from another recorder keeps prefixes our registry does not know.
#pragma once

#include <stdint.h>

#include <string>

#include "metadata/pmetadata_populator.h"

typedef struct dtcp_base_populator {
    pmetadata_populator head;
    pmetadata_populator_hook_list *post_populate_hooks;  // owned
} dtcp_base_populator;

extern "C" pmetadata_populator *dtcp_base_populator_create(void);
// "6a878c7a-2c63-4739-a62d-22ab9b950694".
const char *dtcp_base_populator_get_id(void);

// The protocolInfo of a received item's res combined with the one stored in its container
// (item, stored, the stream's video stream type); shared with the fuzz target.
std::string dtcp_base_populator_combine_protocol_info(const std::string &item,
                                                      const std::string &stored,
                                                      uint8_t video_stream_type);
