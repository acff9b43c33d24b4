// The MPEG populator: MPEG program streams, video elementary streams and transport streams
// (among them recordings of Japanese digital broadcasts) become a video item whose first res
// carries a protocolInfo with the DLNA profile of the stream, and bitrate, duration,
// resolution, size and scan attributes; the broadcast programme information of a transport
// stream (title, genres, channel, descriptions, component types) becomes the item's
// properties. Program-stream profiles are chosen here, transport-stream profiles by the parser.
//
// Decisions a reader would not guess:
// - Transport-stream texts never pass the common populator, so each is made legal XML here
//   (control characters become spaces, bytes that are not UTF-8 U+FFFD).
// - The profile name MPEG_TS_JP_T is not published: clients take it for no profile at all.
// - The lists name MPEG_PS_NTSC_XAC3 and MPEG_PS_PAL_XAC3, which the rule never assigns.
#pragma once

#include "metadata/pmetadata_populator.h"

typedef struct pmetadata_mpeg_populator {
    pmetadata_populator head;
    pmetadata_populator_hook_list *post_populate_hooks;  // owned
} pmetadata_mpeg_populator;

extern "C" pmetadata_populator *pmetadata_mpeg_populator_create(void);
// "978ae228-ce72-432c-a4f0-31a43d6f5f23".
const char *pmetadata_mpeg_populator_get_id(void);
