// The downloader: copies or moves one protected resource of a remote media server (a
// recorder) into a local container file. It runs the DTCP-IP key exchange with the recorder
// through the DRM library, fetches the resource by HTTP and hands the stream to a DRM sink
// that stores it re-protected; a move also commits, so that the recorder gives its copy up.
// The item's DIDL-Lite (and its chapter tags, when a getter gives some) go into the
// container's parameter block, and the file is renamed from its temporary name
// (".dmsp-<uuid>.dtcp" beside the destination) to the destination, never over an existing
// file: on a clash "-1" ... "-9999" is tried in front of ".dtcp".
//
// One downloader per process, from downloader_init to downloader_free. Downloads block their
// caller for the whole transfer; several may run at once and share one band limiter, whose
// byte rate comes from the band-limit file: entry i while i other DTCP transfers run (known
// through the EventDelegater), 100000 B/s beyond the table.
//
// Each call publishes one start and one end event (type 2) on the caller's thread, and
// progress events from its writer thread, to the downloader's handler list.
//
// Cancelling: downloader_cancel stops the downloader_download2 downloads that run when it is
// called (status 3); the DTCP transport task manager stops its own task's download (status 3);
// downloader_cancel_request stops the download of that options record (status 4).
#pragma once

#include <stdint.h>

#include "automation/downloader/chapter_getter.h"
#include "platform/drm/pdrm.h"
#include "transport/dtcp/transfer_event.h"
#include "upnp/pupnp.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"

typedef enum downloader_status {
    downloader_status_completed = 2,
    downloader_status_cancelled = 3,
    downloader_status_failed = 4,
} downloader_status;

// detail is always NULL.
typedef void (*downloader_status_callback)(downloader_status status, const unsigned char *detail,
                                           void *user);
typedef void (*downloader_progress_callback)(uint64_t done, uint64_t total, void *user);

typedef struct downloader_request {
    uint8_t move;                                    // nonzero: a DTCP move instead of a copy
    downloader_status_callback status_callback;      // may be NULL
    downloader_progress_callback progress_callback;  // may be NULL
    void *user;
    const char *destination;      // UTF-8 path
    const char *didl_lite;        // a DIDL-Lite document holding the one source item
    uint64_t size;                // expected bytes; 0: estimated from the item's res
    const pu_str_array *headers;  // extra request headers (name, value, ...), or NULL
} downloader_request;

// Owned by the caller for the whole call.
typedef struct downloader_options {
    uint8_t cancel;          // set by downloader_cancel_request
    chapter_getter *getter;  // or NULL
} downloader_options;

// Creates the downloader and loads the band-limit file; false (nothing created) without a
// path or for a file that cannot be read or parsed. True without change once created.
bool downloader_init(pupnp *upnp, void *value, const char *band_limit_path);
// Byte rate of entry 0, then the subscription to the EventDelegater; false when the
// delegater or its functions are missing or refuse.
bool downloader_start(void);
// Forgets the delegater's binding.
void downloader_stop(void);
void downloader_free(void);

bool downloader_download(downloader_options *options, const char *host, uint16_t port,
                         const char *url, downloader_request request);
bool downloader_download2(const char *host, uint16_t port, const char *url, uint8_t move,
                          downloader_status_callback status_callback,
                          downloader_progress_callback progress_callback, void *user,
                          const char *destination, const char *didl_lite, uint64_t size,
                          const pu_str_array *headers, chapter_getter *getter);
bool downloader_download_with_options(downloader_options *options, const char *host, uint16_t port,
                                      const char *url, uint8_t move,
                                      downloader_status_callback status_callback,
                                      downloader_progress_callback progress_callback, void *user,
                                      const char *destination, const char *didl_lite, uint64_t size,
                                      const pu_str_array *headers);
void downloader_cancel(void);
void downloader_cancel_request(downloader_options *options);
// Every later download runs its key exchange on this engine, and registers no transport task.
void downloader_set_dtcp(pdtcp_engine *dtcp);

bool downloader_add_event_handler(pemra::dmsp::util::transfer_event_handler handler, void *user);
bool downloader_del_event_handler(pemra::dmsp::util::transfer_event_handler handler);

// The first line of the file as comma-separated unsigned decimal byte rates, appended to
// table; false when the file cannot be opened or read or an item is not a number (items
// before it stay).
bool downloader_load_band_limit(const char *path, pu_uint32_array *table);

namespace pemra::dmsp::downloader {

class impl {
public:
    // The band limiter's handler of other transfers' events; user is the singleton.
    static void on_event(const pemra::dmsp::util::transfer_event &event, void *user);
};

}  // namespace pemra::dmsp::downloader
