// transfer_manager: the engine behind the transfer tool's copies, moves and downloads. A
// request prepares a batch (one transfer_task per source object, all going one way); a worker
// thread then runs the tasks one after the other: network to local through the downloader
// (transfer_network_to_local.cpp), local to network through the uploader
// (transfer_local_to_network.cpp), local to local through the file mover. Downloads and uploads
// leave a record in the transfer log; the running transfers are reported to
// X_MediaTransportManager.
//
// Decisions a reader would not guess:
// - A completed move upload removes the local container and its .ifo first and the object
//   after, so that a later synchronisation cannot bring the recording back.
// - A download's res URL and its dtcp1host must name the source server's own address (the
//   sender its control point heard), kept with the batch; anything else fails the task
//   before a connection is made.
// - An unprotected res, or a container, in a download batch is not transferred: the task ends
//   as errorUnsupported (an unprotected res also logs "2").
// - Cancel and stop wait for the worker with the main lock released, so they must not be
//   called with it held.
// - Batches take at most TRANSFER_MANAGER_SOURCES_MAX source ids.
#pragma once

#include <stdint.h>

#include "cdsrdb/pcdsrdb.h"
#include "transfer/manager/file_mover.h"
#include "transfer/manager/logdb.h"
#include "transfer/manager/transfer_task.h"
#include "transfer/remote/tshr_manager.h"
#include "transfer/tool/transfer_tool_sync.h"
#include "transfer/upload/msd_uploader.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_mutex.h"
#include "util/pu_thread.h"

#define TRANSFER_MANAGER_SOURCES_MAX 1000u

// The ContentDirectory's UpdateObject: current and new tag values as CSV texts.
typedef pu_bool (*transfer_manager_metadata_updater)(void *context, const char *object_id,
                                                     const char *current_value,
                                                     const char *new_value);
typedef pu_bool (*transfer_manager_status_notifier)(pupnp_dvc_service_instance *context, int kind,
                                                    pu_bool started);

typedef struct transfer_manager {
    pu_bool started;
    void *service;  // the owning transfer tool
    pcdsrdb *cds;
    logdb *log;
    msd_uploader uploader;
    file_mover mover;
    pu_mutex lock;
    pu_cond end_cond;
    pu_thread thread;
    pu_bool thread_started;  // the handle is still to be joined
    pu_bool running;
    pu_array tasks;  // transfer_task
    transfer_task *current;
    // The batch.
    char *dst_container_id;
    char *dst_dir;
    pu_bool local_move;
    char *server_name;
    char *storage_name;
    char *src_udn;
    char *src_control_url;
    char *src_host;          // the source server's address (downloads)
    char *dst_udn;           // uploads: the destination server
    char *dst_control_url;   // its ContentDirectory control URL
    char *upload_profiles;   // its upload profile list
    char *xsrs_control_url;  // its scheduled-recording control URL; NULL: no schedules
    char *local_address;     // the interface the destination reaches this server on
    uint32_t pause_sec;      // between tasks
    uint32_t batch_tasks;    // TTS batches: the tasks, and the uploads started so far
    uint32_t uploads_started;
    uint64_t transfer_base;  // the current task's transferred when its transfer began
    pu_bool tts;
    pu_bool bdz_move;
    pu_bool power_off;
    pu_bool cancel;
    pupnp *upnp;
    pu_mutex pause_lock;
    pu_cond pause_cond;
    transfer_manager_metadata_updater updater;
    void *updater_context;
    char *download_dir;
    transfer_manager_status_notifier notifier;
    pupnp_dvc_service_instance *notifier_context;
    transfer_tool_sync_target sync;
    tshr_manager *tracker;  // not owned; NULL: no chapters are fetched with downloads
} transfer_manager;

pu_bool transfer_manager_init(transfer_manager *m, void *service, pupnp *upnp, logdb *log);
void transfer_manager_free(transfer_manager *m);
void transfer_manager_set_cds(transfer_manager *m, pcdsrdb *cds);
void transfer_manager_set_metadata_updater(transfer_manager *m,
                                           transfer_manager_metadata_updater updater,
                                           void *context);
// The synchroniser told to re-read the folders that a local copy or move changed.
void transfer_manager_set_sync(transfer_manager *m, fs_sync *sync);
void transfer_manager_set_sync_dirs(transfer_manager *m, const pu_str_array *patterns);
pu_bool transfer_manager_add_same_volume_root(transfer_manager *m, const char *path);
void transfer_manager_clear_top_dirs(transfer_manager *m);
pu_bool transfer_manager_add_top_dir(transfer_manager *m, const char *path);
// Fails without a content database; binds the X_MediaTransportManager notifier once.
pu_bool transfer_manager_start(transfer_manager *m);
void transfer_manager_stop(transfer_manager *m);

// Uploads of local objects to the server dst_udn; schedule_ids (NULL, or one per source id)
// are recorder-side schedules from scheduled moves; xsrs_control_url NULL: no schedules made.
pu_bool transfer_manager_set_task(transfer_manager *m, const char *dst_udn,
                                  const char *dst_upload_profiles, const char *dst_control_url,
                                  const char *dst_container_id, const char *src_ids,
                                  const char *schedule_ids, const char *local_address, pu_bool tts,
                                  const char *xsrs_control_url, uint32_t pause_sec,
                                  uint32_t res_criteria, pu_bool bdz_move);
// Downloads from the server at src_host (its control URL src_control_url); dst_container_id
// NULL or "" stores into the download directory.
pu_bool transfer_manager_set_network_transfer_task_dn(
    transfer_manager *m, const char *src_udn, const char *src_host, const char *src_control_url,
    const char *src_ids, const char *dst_container_id, pu_bool tts, pu_bool dlmv,
    uint32_t res_criteria, pu_bool bdz_move);
pu_bool transfer_manager_set_local_task(transfer_manager *m, const char *dst_container_id,
                                        const char *src_ids, pu_bool move);
pu_bool transfer_manager_set_dst_name(transfer_manager *m, const char *friendly_name);
pu_bool transfer_manager_set_download_dir(transfer_manager *m, const char *path);
// This server's DTCP AKE port, for the uploader.
void transfer_manager_set_ake_port(transfer_manager *m, uint16_t port);
// The tag-server tracker that gives a download the chapter getter of its source server and
// sends an upload's tags to its destination.
void transfer_manager_set_tshr_manager(transfer_manager *m, tshr_manager *tracker);
pu_bool transfer_manager_start_thread(transfer_manager *m, pu_bool power_off);
void transfer_manager_cancel(transfer_manager *m);
// Copies of every task (an array of transfer_task, emptied first).
pu_bool transfer_manager_get_tasks(transfer_manager *m, pu_array *out);
pu_bool transfer_manager_is_running(transfer_manager *m);
// Waits until no batch runs (for callers that started one and want its end).
void transfer_manager_wait(transfer_manager *m);

// dir/name.dtcp, or the first free dir/name-N.dtcp (N from 1 to 9999); false when all are taken.
pu_bool transfer_manager_pick_download_path(const char *dir, const char *name, pu_uchar_array *out);
// Creates a directory and its missing parents; refuses "" and paths of 4096 bytes or more.
pu_bool transfer_manager_make_directories(const char *path);
// The file name (without directory and ".dtcp") a download of title gets under a directory of
// dir_length bytes: whole UTF-8 characters, invalid file-name characters and a leading "."
// as "_", within the room left for "-N.dtcp". False for an empty result or invalid UTF-8.
pu_bool transfer_manager_make_download_name(const char *title, size_t dir_length,
                                            pu_uchar_array *out);
