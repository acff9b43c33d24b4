// The WM populators of Windows Media (ASF) files. The WM populator turns the ASF header's
// attributes into DIDL-Lite properties, writes the desc blocks that players of that platform
// read (artists, authors, user rating) and gives the first res a DLNA WMA or WMV profile chosen
// from codec, resolution and bitrates. The WM internal-resource populator runs last and
// withdraws the plain copy of a content-protected file from clients.
//
// Decisions a reader would not guess:
// - A video without audio has audio class 0 (no WMV profile) but keeps its resolution,
//   duration and size; only a failing video getter fails populate.
// - WM/TrackNumber and WM/Track also count when written as decimal strings, as common
//   encoders write them.
// - desc children are DOM elements with escaped text, so a tag text never becomes markup.
#pragma once

#include "metadata/pmetadata_populator.h"

typedef struct pmetadata_wm_populator {
    pmetadata_populator head;
    pmetadata_populator_hook_list *post_populate_hooks;  // owned
} pmetadata_wm_populator;

extern "C" pmetadata_populator *pmetadata_wm_populator_create(void);
// "637b9094-dd87-4490-b38e-d9c8f63bb89e".
const char *pmetadata_wm_populator_get_id(void);
extern "C" pmetadata_populator *pmetadata_wm_internal_resource_populator_create(void);
// "900aa1a9-fa31-4ea3-8b55-994ef2665a92".
const char *pmetadata_wm_internal_resource_populator_get_id(void);
