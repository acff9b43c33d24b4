// The upload information of joined servers: when a media server joins the transfer tool's
// control point, the getter asks it which DLNA profiles it accepts for upload
// (X_GetDLNAUploadProfiles when its ContentDirectory SCPD lists the action, else the Sink list
// of GetProtocolInfo) and, for an HDLNK recorder ("REC-1.00"), its record destinations; it
// merges the profiles into the device's record and stores profiles and destinations in didb.
// It also hands each joined record to the download-source probe and sets dn_source from its
// outcome.
//
// Decisions a reader would not guess:
// - The control point's devices carry their dvcdsc_device record in user_data (attached by the
//   transfer tool's allow-join handler, freed by its leave handler); a device without one is
//   left alone. Records are read and changed only under the control point's lock (its visit
//   functions), and only the device whose URLs are still the ones asked is changed, so a
//   server that left or joined again meanwhile is never touched by a stale answer.
// - The join handler runs on the stack's task thread and never waits on a peer: it queues the
//   requests for the getter's worker (at most UPLOAD_INFO_GETTER_QUEUE_MAX servers wait, more
//   are refused with a warning), where each request ends by UPLOAD_INFO_GETTER_TIMEOUT_MS and a
//   server's whole turn by UPLOAD_INFO_GETTER_DEADLINE_MS. Requests go to other devices only.
#pragma once

#include "transfer/remote/didb.h"
#include "transfer/remote/dvcdsc_dn_prober.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

#define UPLOAD_INFO_GETTER_USER_AGENT "DLNADOC/1.50,JLABSDOC/1.0"
#define UPLOAD_INFO_GETTER_TIMEOUT_MS 30000u
#define UPLOAD_INFO_GETTER_DEADLINE_MS 90000u
#define UPLOAD_INFO_GETTER_QUEUE_MAX 16u

typedef struct upload_info_getter_worker upload_info_getter_worker;

typedef struct upload_info_getter {
    pupnp *stack;
    pupnp_cp_dvcmgr *manager;
    didb *db;
    pu_str_array headers;  // of every request: the User-Agent
    dvcdsc_dn_prober *prober;
    upload_info_getter_worker *worker;
} upload_info_getter;

// Registers the join handler on the control point; false (nothing registered) on failure.
pu_bool upload_info_getter_init(upload_info_getter *getter, pupnp *stack, pupnp_cp_dvcmgr *manager,
                                didb *db);
// Removes the join handler, drops what still waits and lets the running requests end.
void upload_info_getter_free(upload_info_getter *getter);
// Waits until nothing waits or runs, the probes included (for tests and shutdown ordering).
void upload_info_getter_drain(upload_info_getter *getter);
