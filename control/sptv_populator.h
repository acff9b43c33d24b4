// The broadcast-recording populator: labels the DIDL-Lite items of recordings of Japanese
// broadcasts. An item whose arib:objectType names a pay-TV (SPTV_CS), cable (CATV_*) or ARIB
// (ARIB_*) source gets dlna:dlnaManaged="00000004"; when it carries a parental rating it also
// gets the parental-lock tag pemra:upperTransferableTag ("sptv.cs", "catv.jc", "arib.cs"),
// which the broadcast-recording ContentDirectory component checks on BrowseMetadata.
//
// Decisions a reader would not guess:
// - It runs after the format, DTCP base, common and side-file populators (the MPEG populator
//   writes arib:objectType, a DIDL side file may write upnp:rating) and reads and writes only
//   the root's first item.
// - Kind and rating are read as control/sptv_object.h reads them: an unrated item (no rating,
//   or 0 in any spelling) is not locked; a rating that is not a valid one locks it, since a
//   recording whose rating cannot be read must not be shown to a client without the lock.
// - check_update answers 1 for a stored item only when populate would change it (a lock tag or
//   dlnaManaged it lacks), so a re-crawl of an unchanged recording writes nothing.
// - A lock tag is never removed: a recording once locked stays locked.
#pragma once

#include "metadata/pmetadata_populator.h"

extern "C" pmetadata_populator *pmetadata_sptv_populator_create(void);
// "9907621a-c0bb-46cb-aca5-c28c9cd24a1f".
const char *pmetadata_sptv_populator_get_id(void);
