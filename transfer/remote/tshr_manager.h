// The tag-server tracker: which joined media servers exchange tags and chapters, and how. A
// candidate server (a CAP entry beginning "tshr:", or the manufacturer "TOSHIBA") has its
// ContentDirectory SCPD fetched when it joins; a server that lists X_TShrGetTags,
// X_Toshiba_GetChapterList or X_TShrCreateTags gets a record, which its leave removes. The
// transfer manager asks the tracker for an item's chapter getter, the uploader asks it to send
// a recording's tags to a server.
//
// Decisions a reader would not guess:
// - The devices carry their dvcdsc_device record in user_data (see upload_info_getter.h); it is
//   read only under the control point's lock.
// - Every getter made gets the joined server's sender address as its source_address, so an
//   HTTP getter fetches from that server only.
// - An SCPD that arrives after free reaches nothing: the request holds the tracker's shared
//   state, not the tracker. Free removes the join and leave handlers; free the tracker only
//   when the control point can no longer be calling them (its stack stopped, or no device
//   joining meanwhile).
// - Exporting tags fails when the local container's block cannot be read.
#pragma once

#include "automation/downloader/chapter_getter.h"
#include "av/pav_didl_object.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "util/pu_types.h"

#define TSHR_MANAGER_SCPD_TIMEOUT_MS 30000

typedef struct tshr_manager tshr_manager;

tshr_manager *tshr_manager_create(pupnp *stack, pupnp_cp_dvcmgr *manager);
void tshr_manager_free(tshr_manager *tracker);
// *out: the getter for the item of that server (the caller owns it), or NULL when the item has
// no chapters to fetch; false when a getter was due and could not be made.
pu_bool tshr_manager_create_chapter_getter(tshr_manager *tracker, const char *udn,
                                           const pav_didl_object *item, chapter_getter **out);
// Sends the TSHR document of the local container to the server's object by X_TShrCreateTags;
// true also when the server does not take tags or the container carries none.
pu_bool tshr_manager_export_tags(tshr_manager *tracker, const char *udn, const char *object_id,
                                 const char *path);
// Whether the server has a record, and its getter id (NULL: none) and flags (for tests).
pu_bool tshr_manager_get_record(tshr_manager *tracker, const char *udn, const char **getter_id,
                                pu_bool *can_get, pu_bool *can_create);
