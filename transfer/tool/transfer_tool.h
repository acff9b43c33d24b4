// The TransferTool service: a UPnP service of the media server device without SOAP actions
// whose HTTP paths answer the web interface's JSON requests (frame in transfer_tool_http.cpp).
// It runs its own control point that tracks the network's media servers, keeps the device
// information and transfer log databases, holds the PIN code and age limit, and owns the
// transfer manager, the move reservation manager and the process's downloader.
//
// Decisions a reader would not guess:
// - The request threads, their count (TRANSFER_TOOL_MAX_REQUESTS, then 503), the web policy
//   and the drain before stop come from the JSON services' frame (control/json_frame.h); the
//   service is that frame's accessor.
// - Free stops the control point and drains the upload information getter before anything its
//   handlers use goes; a device's record lives from allow-join to leave.
// - Allow-join refuses a sender that is the box itself (loopback or one of its addresses): the
//   box is never its own peer.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb.h"
#include "server/sync/fs_sync.h"
#include "transfer/manager/logdb.h"
#include "transfer/manager/transfer_manager.h"
#include "transfer/remote/didb.h"
#include "transfer/remote/upload_info_getter.h"
#include "transfer/tool/move_reservation_manager.h"
#include "transfer/tool/transfer_tool_json.h"
#include "transfer/tool/transfer_tool_pin.h"
#include "transfer/tool/wol.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct digital_media_server digital_media_server;

#define TRANSFER_TOOL_SERVICE_ID "urn:harlok-com:serviceId:TransferTool"
#define TRANSFER_TOOL_MAX_REQUESTS 16u
// Source ids one request may name.
#define TRANSFER_TOOL_SRC_IDS_MAX 1000u

typedef struct transfer_tool {
    pupnp_dvc_service_instance *instance = nullptr;
    pupnp *upnp = nullptr;
    pcdsrdb *cds = nullptr;  // bound at start
    fs_sync *sync = nullptr;
    pupnp_cp_dvcmgr control_point{};
    bool control_point_ready = false;
    transfer_manager transfers{};
    bool transfers_ready = false;
    move_reservation_manager reservations;
    bool reservations_ready = false;
    logdb *log = nullptr;
    didb *devices = nullptr;
    upload_info_getter uploads{};
    bool uploads_ready = false;
    bool downloader_ready = false;
    std::string udn;  // the own device's
    std::string pin_code_path;
    transfer_tool_pin pin;
    std::recursive_mutex lock;
    std::condition_variable_any awaited_joined;
    std::vector<transfer_tool_wait *> waits;  // the requests waiting for a server to join
    transfer_tool_browser_hooks hooks;
    pu_str_array sync_dirs{};
    uint16_t ake_port = 0;
} transfer_tool;

pupnp_query_interface transfer_tool_get_query_interface(void);
pu_bool transfer_tool_register_service(digital_media_server *server);

pu_bool transfer_tool_init(pupnp_dvc_service_instance *instance);
void transfer_tool_free(pupnp_dvc_service_instance *instance);
pu_bool transfer_tool_start(pupnp_dvc_service_instance *instance);
pu_bool transfer_tool_stop(pupnp_dvc_service_instance *instance);
pu_bool transfer_tool_http(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                           pupnp_dvc_service_http_request *request);
pu_bool transfer_tool_add_browser_hook(pupnp_dvc_service_instance *instance,
                                       transfer_tool_browser_hook hook, void *data);
pu_bool transfer_tool_del_browser_hook(pupnp_dvc_service_instance *instance,
                                       transfer_tool_browser_hook hook, void *data);

// The service's state behind its instance (NULL before init).
transfer_tool *transfer_tool_of(pupnp_dvc_service_instance *instance);

// Control-point handlers.
pu_bool transfer_tool_allow_join(pupnp_cp_dvcmgr *manager, pupnp_cp_dvcmgr_device *device,
                                 const pupnp_cp_dvcmgr_dvcdsc *description, void *argument);
void transfer_tool_on_join(pupnp_cp_dvcmgr *manager, const pupnp_cp_dvcmgr_device *device,
                           const pupnp_cp_dvcmgr_dvcdsc *description, void *argument);
void transfer_tool_on_leave(pupnp_cp_dvcmgr *manager, const pupnp_cp_dvcmgr_device *device,
                            void *argument);

// Before an operation that changes data: false with *status "475" while a transfer runs or
// "476" while a scheduled move is about to start.
pu_bool transfer_tool_check_busy(transfer_tool *tool, const char **status);
// The "ake_port" of the stack's HttpMediaTransport (a document service); false when absent or
// not a 16-bit number.
pu_bool transfer_tool_get_ake_port(pupnp *upnp, uint16_t *port);
// The HTTP status of a move reservation manager result code (0: NULL).
const char *transfer_tool_reservation_error_status(uint32_t code);
