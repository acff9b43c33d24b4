// The choice of a resource of a remote item: when a recording is copied or moved from another
// server, its DIDL-Lite object usually offers several res elements (the unconverted broadcast
// stream, converted copies, protected and plain ones). One function finds the unconverted one
// and builds its profile name; the other scores every res by a fixed order of preferences and
// returns the best.
//
// Decisions a reader would not guess:
// - A res whose protocolInfo does not parse still competes on its position, bitrate and
//   resolution (unless only transferable ones count).
// - Bitrate and resolution words saturate at 16 bits and a missing or zero duration gives
//   bitrate 0; values that do not scan count 0.
#pragma once

#include "av/pav_didl_object.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// At most this many res elements are scored.
#define DMSPU_DIDL_RES_MAX 32u

// The first res with a readable protocolInfo whose DLNA.ORG_CI is absent or "0". profile
// (NULL or a NUL-terminated growable string, emptied first) receives its DLNA.ORG_PN, then
// "_RADIO" when the object's upnp:radioBand is "Satellite", then "_CATV" when network_name
// starts with "CATV_". *link_protected is 1 when its DLNA.ORG_FLAGS has bit 16. False when
// no res qualifies or the profile cannot grow.
pu_bool dmspu_didl_get_original_res_profile(const pav_didl_object *object,
                                            const pav_didl_object_property **res,
                                            uint8_t *link_protected, pu_uchar_array *profile,
                                            const char *network_name);
// The res with the highest score (the earlier one on equal scores) and its index among the
// res elements; *is_protected is 1 when its DLNA.ORG_FLAGS has bit 16, 12 or 13; profile
// receives the first of DLNA.ORG_PN, PIONEER.CO.JP_PN, SONY.COM_PN and DTV_MVP_PN it has.
// prefer_small turns the order of every preference round; transferable_only scores only
// protected resources that can be moved (DTCP with an MPEG transport stream inside). False
// when every score is 0 or the profile cannot grow.
pu_bool dmspu_didl_find_suitable_res(const pav_didl_object *object,
                                     const pav_didl_object_property **res, uint8_t *is_protected,
                                     uint32_t *index, pu_uchar_array *profile, uint8_t prefer_small,
                                     uint8_t transferable_only);
