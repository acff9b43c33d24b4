// The readers of what the upload information of a joined server is made from: the Sink list of
// its GetProtocolInfo answer (the DLNA.ORG_PN values it accepts) and its service descriptions
// (whether an action is listed, as X_GetDLNAUploadProfiles or X_p9E_GetContainerIDs).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

// Longest service description read.
#define UPLOAD_INFO_SCPD_MAX 1000000u
// Longest Sink list read, and most profiles taken from it.
#define UPLOAD_INFO_SINK_MAX 1000000u
#define UPLOAD_INFO_PROFILES_MAX 128u

// The DLNA.ORG_PN values of the Sink list in order, up to the first entry whose fourth field
// does not begin with "DLNA.ORG_PN=", joined with commas into out (emptied first,
// NUL-terminated). False when an entry before that is not a protocolInfo, or the list or the
// profiles pass their bounds.
pu_bool upload_info_profiles_from_sink(const char *sink, pu_uchar_array *out);
// True when the service description lists an action of that name (actionList / action / name
// in "urn:schemas-upnp-org:service-1-0"); any failure gives false.
pu_bool upload_info_scpd_has_action(const void *scpd, size_t length, const char *action);
// GETs a service description of another device (no redirect to the box, at most
// UPLOAD_INFO_SCPD_MAX bytes) into out (emptied first), ending by end_ms (monotonic) and each
// step by its own time-out; user_agent may be NULL. False on any failure, with *status the
// HTTP status text (empty without a response).
pu_bool upload_info_fetch_scpd(const char *url, const char *user_agent, uint64_t end_ms,
                               pu_uchar_array *out, char *status);
