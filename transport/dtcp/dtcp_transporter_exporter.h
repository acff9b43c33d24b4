// The DTCP exporter: sends one protected recording of the box to another server's importUri,
// as the DTCP source of an HTTP POST. The item was created there beforehand (CreateObject);
// the export names the box's own AKE address in the Content-Type so that the receiver can run
// the key exchange against the DTCP bridge, waits for the interim 100 answer, and sends the
// container encrypted through a source of the DRM library, one packet per chunk of the
// request body, as a move when the container's copy control allows only a move.
//
// The DTCP transporter embeds the exporter in its module state and hands it out through
// dtcp_transporter_get_exporter. One export runs at a time, on a detached thread; the
// callbacks run on that thread. The thread takes the exporter's mutex only to store and free
// the DRM source and at its end (the record freed, running cleared), so a cancel from another
// thread always reaches the running HTTP client and source. The finish callback runs after
// running was cleared (it may start the next export) and without the mutex held; stop and
// free wait until every export thread has returned, so nothing is freed under one.
#pragma once

#include <stdint.h>

#include <string>

#include "av/pav_dlna.h"
#include "platform/drm/pdrm.h"
#include "transport/dtcp/transfer_event.h"
#include "upnp/pupnp.h"
#include "util/http/pu_http_client.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_str_array.h"

// An export's status: the finish callback gets 2, 3 or 4.
enum {
    dtcp_transporter_export_status_running = 1,
    dtcp_transporter_export_status_done = 2,
    dtcp_transporter_export_status_cancelled = 3,
    dtcp_transporter_export_status_failed = 4,
};

// finish (export id, status, the HTTP status text of the receiver's last answer or "", user)
typedef void (*dtcp_transporter_export_finish_callback)(int export_id, int status,
                                                        const char *http_status, void *user);
// progress (export id, bytes sent, bytes to send, user), after every packet
typedef void (*dtcp_transporter_export_progress_callback)(int export_id, uint64_t done,
                                                          uint64_t total, void *user);

// How the exporter publishes its transfer events (type 5): the DTCP transporter's handlers.
typedef void (*dtcp_transporter_exporter_publisher)(const pemra::dmsp::util::transfer_event &);

struct dtcp_transporter_export {
    int id;
    std::string path;     // the container
    std::string item_id;  // the exported item, the object id of the transfer events
    uint32_t bytes_per_sec;
    std::string content_format;  // the two last fields of the item's protocolInfo
    std::string fourth_field;
    std::string import_uri;
    uint8_t cancel;  // set (atomically) by a cancel, the exporter's stop or the task manager
    int status;      // dtcp_transporter_export_status_*
    dtcp_transporter_export_finish_callback finish;
    dtcp_transporter_export_progress_callback progress;
    void *user;
};

struct dtcp_transporter_exporter {
    uint16_t ake_port;
    pu_mutex mutex;     // guards running, threads, current and source
    pu_cond condition;  // signalled when an export thread ends
    pu_http_client client;
    bool running;  // an export is active; the next may start once it is clear
    int threads;   // export threads that have not returned yet
    int last_id;   // export ids count up from 1
    pupnp *upnp;
    pu_str_array request_headers;  // starts with the User-Agent line
    pu_str_array response_headers;
    pu_uchar_array content_type;
    dtcp_transporter_export *current;
    uint64_t total;
    uint64_t done;
    pdrm_source *source;  // while sending
    dtcp_transporter_exporter_publisher publish;
    bool initialised;
};

// Zeroes the exporter and creates its lists, lock, condition and HTTP client; false (nothing
// left allocated) on failure.
bool dtcp_transporter_exporter_init(dtcp_transporter_exporter *exporter,
                                    dtcp_transporter_exporter_publisher publish);
// Waits like stop, then frees what init made.
void dtcp_transporter_exporter_free(dtcp_transporter_exporter *exporter);
bool dtcp_transporter_exporter_set_upnp(dtcp_transporter_exporter *exporter, pupnp *upnp);
void dtcp_transporter_exporter_set_ake_port(dtcp_transporter_exporter *exporter, uint16_t port);
pupnp *dtcp_transporter_exporter_get_upnp(dtcp_transporter_exporter *exporter);
uint16_t dtcp_transporter_exporter_get_ake_port(dtcp_transporter_exporter *exporter);

// Starts the export of the container at path to import_uri on its own thread and stores its
// id in *export_id. NULL when an export runs, BytesPerSec is below 192 or the thread cannot
// be started; a BytesPerSec above 4194304 is cut to it. The record belongs to the export
// thread: the caller only compares it with NULL.
dtcp_transporter_export *dtcp_transporter_exporter_start_export(
    dtcp_transporter_exporter *exporter, const char *path, const char *item_id,
    const pav_protocol_info *protocol_info, uint32_t bytes_per_sec, const char *import_uri,
    dtcp_transporter_export_finish_callback finish,
    dtcp_transporter_export_progress_callback progress, void *user, int *export_id);
// Cancels the running export when its id is export_id; it then finishes with status 3.
void dtcp_transporter_exporter_cancel_export(dtcp_transporter_exporter *exporter, int export_id);
// Cancels the running export and returns once every export thread has returned (a warning
// every 30 s while one does not).
void dtcp_transporter_exporter_stop(dtcp_transporter_exporter *exporter);

// The Content-Type of an export: the content format up to its first ';', then
// ";DTCP1HOST=" host ";DTCP1PORT=" port ";CONTENTFORMAT=" and the content format's own
// "contentformat" parameter (at most 256 bytes). False when that parameter is missing or
// longer. out is emptied and gets the text with its NUL.
bool dtcp_transporter_exporter_make_content_type(const char *content_format, const char *host,
                                                 uint16_t port, pu_uchar_array *out);
