// msd_uploader: puts one local recording onto another media server the DLNA way. CreateObject
// makes the item on the destination (under "DLNA.ORG_AnyContainer", or the container the
// recorder names for a record destination); the answer's importUri (and, for a recording with
// an IFO companion, its import URI) then receives the content: by HTTP POST for plain content,
// or through the DTCP exporter of the media transport for protected content. The stages reach
// the status handler, the bytes sent the progress handler.
//
// Decisions a reader would not guess:
// - The import URIs must name the host of the destination's control URL; any other host ends
//   the upload with status 2 before a connection is made. The POST client reaches other
//   devices only (remote-only) and never follows a redirect.
// - A TTS destination that answers CreateObject with the SOAP error "720" is busy: the same
//   request is sent again every MSD_UPLOADER_RETRY_SEC seconds, at most MSD_UPLOADER_RETRY_MAX
//   times.
// - Handlers run on the stack's task thread (CreateObject) or on the uploader's sending thread,
//   never with the uploader's lock held; busy is cleared only after the ending status has been
//   reported, so msd_uploader_wait returns after the handler has seen it.
// - The uploader never removes what it created on the destination.
#pragma once

#include <stdint.h>

#include "av/pav_dlna.h"
#include "transfer/remote/tshr_manager.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "util/http/pu_http_client.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

#define MSD_UPLOADER_USER_AGENT "DLNADOC/1.50 JLABSDOC/1.0"
#define MSD_UPLOADER_ANY_CONTAINER "DLNA.ORG_AnyContainer"
#define MSD_UPLOADER_SOAP_TIMEOUT_MS 30000
#define MSD_UPLOADER_CONNECT_TIMEOUT_MS 30000
#define MSD_UPLOADER_IO_TIMEOUT_MS 30000
#define MSD_UPLOADER_RETRY_SEC 3
#define MSD_UPLOADER_RETRY_MAX 60u
// What the POST reads and writes at a time; progress is told after each piece.
#define MSD_UPLOADER_POST_PIECE (256u * 1024u)
#define MSD_UPLOADER_INPUT_SIZE 1024u
#define MSD_UPLOADER_BUSY_ERROR "720"
// BytesPerSec of a DTCP export: above MSD_UPLOADER_BYTES_PER_SEC_MIN, cut to the maximum.
#define MSD_UPLOADER_BYTES_PER_SEC_MIN 191u
#define MSD_UPLOADER_BYTES_PER_SEC_MAX 4194304u
// Longest SOAP error code kept in a status (longer ones are cut).
#define MSD_UPLOADER_ERROR_CODE_SIZE 16u

enum {
    MSD_UPLOAD_CREATED = 1,
    MSD_UPLOAD_CREATE_FAILED = 2,
    MSD_UPLOAD_COMPANION_POSTED = 3,
    MSD_UPLOAD_DONE = 4,
    MSD_UPLOAD_CANCELLED = 5,
    MSD_UPLOAD_FAILED = 6,
};

typedef struct msd_upload_status {
    uint32_t status;  // MSD_UPLOAD_*
    pu_bool final;    // the upload has ended
    uint32_t transport_error;
    // The HTTP status of the last answer read, or the DTCP exporter's detail; "" when none.
    char http_status[PU_HTTP_CLIENT_STATUS_SIZE];
    char soap_error_code[MSD_UPLOADER_ERROR_CODE_SIZE];  // of a failed CreateObject; "" when none
} msd_upload_status;

typedef void (*msd_uploader_status_handler)(const msd_upload_status *status, void *user);
typedef void (*msd_uploader_progress_handler)(uint64_t done, uint64_t total, void *user);

typedef struct msd_uploader {
    pu_mutex lock;
    pu_cond cond;  // signalled when an upload ends
    pu_bool busy;
    pu_bool cancel;
    int32_t soap_id;  // the pending CreateObject; 0 when none
    pupnp *upnp;
    pupnp_cp_dvcmgr *control_point;
    pu_http_client http;
    // Destination.
    char *udn;
    char *control_url;
    char *dest_id;
    pu_bool tts;
    pu_str_array request_headers;
    pu_str_array response_headers;
    // Source.
    char *container_id;
    char *source_id;
    char *elements;
    char *content_path;
    char *companion_path;
    char *import_uri;
    char *companion_import_uri;
    char *created_id;
    uint32_t retry_task;  // the armed retry timer; 0 when none
    uint32_t retries;
    uint16_t ake_port;
    uint32_t bytes_per_sec;
    pu_mutex export_lock;
    pu_cond export_cond;
    pav_protocol_info protocol_info;  // of the chosen res
    int export_id;                    // 0 when no export runs
    uint32_t export_status;
    char export_detail[PU_HTTP_CLIENT_STATUS_SIZE];
    tshr_manager *tracker;
    msd_uploader_status_handler status_handler;
    msd_uploader_progress_handler progress_handler;
    void *user;
} msd_uploader;

pu_bool msd_uploader_init(msd_uploader *u, pupnp *upnp, pupnp_cp_dvcmgr *control_point);
// Cancels a running upload and waits for its end first.
void msd_uploader_free(msd_uploader *u);
// dest_id NULL or "": the destination's any-container.
pu_bool msd_uploader_set_destination(msd_uploader *u, const char *udn, const char *control_url,
                                     const char *dest_id, pu_bool tts);
// source_didl must hold exactly one object (its id is kept); companion NULL or an existing file.
pu_bool msd_uploader_set_source(msd_uploader *u, const char *source_didl, const char *elements,
                                const char *content_path, const char *companion_path);
// True when CreateObject was sent.
pu_bool msd_uploader_start(msd_uploader *u, msd_uploader_status_handler status,
                           msd_uploader_progress_handler progress, void *user);
void msd_uploader_wait(msd_uploader *u);
void msd_uploader_cancel(msd_uploader *u);
void msd_uploader_set_ake_port(msd_uploader *u, uint16_t port);
void msd_uploader_set_tshr_manager(msd_uploader *u, tshr_manager *tracker);

// BytesPerSec of a DTCP export from the res's dlna:cleartextSize and duration texts (NULL when
// absent): size x 1000 / duration in 64 bits, cut to the maximum; the maximum when either text
// is missing or unreadable, the duration is zero or the value is not above the minimum.
uint32_t msd_uploader_bytes_per_sec(const char *cleartext_size, const char *duration);
