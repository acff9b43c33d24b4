// The media transport manager: it watches every HTTP media transfer of the media server
// through the pre- and post-transport events of the HttpMediaTransport service, keeps a
// playback session per transfer that may count as a play, and raises the object's
// pemra:playCount and sets its pemra:lastPlayTime when a session turns out to be a real play.
// Once play counts have changed and no session has existed for two minutes it asks the
// file-system synchroniser for a synchronisation run. It also reports every transfer start
// and end to the X_MediaTransportManager service.
//
// A scheduled task on the device's task thread decides every 5 s which finished sessions
// count; it never touches the database. The play counts are written by the manager's own
// writer thread, each read and write of one object in one write transaction, in the order the
// plays were counted. The writer runs from start to stop; stop lets it write what was already
// counted before it ends.
#pragma once

#include <stdint.h>

#include "cdsrdb/pcdsrdb.h"
#include "server/sync/fs_sync.h"
#include "server/services/pmtm_service.h"
#include "server/services/session_manager.h"
#include "upnp/pupnp.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_str_array.h"
#include "util/pu_thread.h"
#include "util/pu_types.h"

typedef struct media_transport_manager {
    pupnp *device;                   // not owned
    pcdsrdb *db;                     // not owned
    pcdsrdb_connection *connection;  // from start to stop
    fs_sync *synchronizer;           // not owned; may be NULL
    // The X_MediaTransportManager service's notifier, resolved at the first start that finds
    // the service and kept across stops and starts.
    pmtm_service_notify_status_function notifier;
    pupnp_dvc_service_instance *notifier_context;
    uint32_t task_id;
    uint8_t task_registered;
    uint8_t listening;
    pu_uchar_array last_object_id;  // the object counted last; "" at creation
    pu_mutex lock;                  // last_object_id, the connection and the update
    session_manager sessions;
    // The writer: object ids waiting for their play count, under queue_lock, which is never
    // held while the database is used; need_sync is kept under it too.
    pu_mutex queue_lock;
    pu_cond queue_cond;
    pu_str_array queue;
    uint8_t need_sync;
    uint8_t writer_stop;
    uint8_t writer_running;
    pu_thread writer;
} media_transport_manager;

pu_bool media_transport_manager_init(media_transport_manager *manager, pupnp *device, pcdsrdb *db,
                                     fs_sync *synchronizer);
void media_transport_manager_free(media_transport_manager *manager);
// Creates the connection (option word 1), starts the writer, registers the task, resolves the
// notifier and adds both transport listeners on the device's HttpMediaTransport service.
pu_bool media_transport_manager_start(media_transport_manager *manager);
// Removes both listeners and the task, lets the writer finish and frees the connection; the
// sessions stay.
void media_transport_manager_stop(media_transport_manager *manager);
