// The chapter publishing populators: on protected recordings they add the pointer by which a
// recorder of each maker finds the chapter document of the recording, when the box publishes
// that maker's format (tshr_exportable_chapter_format of the media server's parameters).
//   sony: the element av:chapterInfo with the URL of the chapter_sony transporter
//     (<base><id>_V<child count>.ifo) and pemra:transporter "chapter_sony";
//   panasonic: the attribute pxn:ChapterList on every protected res,
//     <scheme>://<host:port>/dms/cps/<id>;
//   sharp: the element shp:chapterList, <scheme>://<host:port>/dms/css/<id>.xml.
//
// Decisions a reader would not guess:
// - In the panasonic and sharp URLs the object id is percent-encoded (every byte outside
//   A-Za-z0-9-_~), so that ids with "/" or "." reach the services whole; the services decode
//   it (chapter_url_decode_id).
// - Each create registers the namespace and names it writes itself, so the order in which the
//   DIDL-Lite vocabulary is set up does not matter.
#pragma once

#include <string>

#include "metadata/pmetadata_populator.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

pmetadata_populator *chapter_sony_transporter_populator_create(void);
pmetadata_populator *chapter_panasonic_populator_create(void);
pmetadata_populator *chapter_sharp_populator_create(void);
const char *chapter_sony_transporter_populator_get_id(void);
const char *chapter_panasonic_populator_get_id(void);
const char *chapter_sharp_populator_get_id(void);

// Sets the enabled flag when the parameter lists the populator's word; true also without the
// parameter, false when it cannot be split.
pu_bool chapter_sony_transporter_populator_check_enabled(pmetadata_populator *populator,
                                                         const pu_param *params);
pu_bool chapter_panasonic_populator_check_enabled(pmetadata_populator *populator,
                                                  const pu_param *params);
pu_bool chapter_sharp_populator_check_enabled(pmetadata_populator *populator,
                                              const pu_param *params);

// The id written into a chapter service URL, and back; decoding fails on a malformed escape
// or an encoded NUL.
std::string chapter_url_encode_id(const char *id);
bool chapter_url_decode_id(const std::string &text, std::string *id);
