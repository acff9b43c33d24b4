// The management device: a small second UPnP device of the daemon that is never advertised
// (HTTP only) and carries the X_DeviceManager service, through which the box starts and stops
// the media server. Its start runs on a thread of its own: starting the device starts the
// service, which starts the media server at once when the auto-run file exists. A failed
// start sets the failure flag that ends the daemon.
#pragma once

#include <stdint.h>

#include "upnp/pupnp.h"
#include "util/pu_array.h"
#include "util/pu_thread.h"
#include "util/pu_types.h"

typedef struct digital_media_server digital_media_server;

typedef struct device_manager {
    pupnp handle;
    pu_thread thread;
    uint8_t thread_started;
    uint8_t failed;  // written by the start thread, read atomically
    char *conf_path;
    digital_media_server *server;
} device_manager;

pu_bool device_manager_init(device_manager *dm, digital_media_server *server,
                            const char *conf_path);
// Starts the start thread (true at once when it was started already).
pu_bool device_manager_start(device_manager *dm);
// Joins the start thread and stops the device, which stops the media server.
void device_manager_stop(device_manager *dm);
void device_manager_free(device_manager *dm);
// Whether the device failed to start.
pu_bool device_manager_has_failed(const device_manager *dm);
// The start thread's body.
void start_device_manager(void *dm);

// The registration of the management device's JSON service, registered right after
// X_DeviceManager; its failure fails the device's set-up. The program that links the library
// above the server provides it before the first device_manager_init (NULL: none).
void device_manager_provide_json_service(pu_bool (*register_function)(pupnp *handle));

// conf_path "/dm/device_conf.xml".
pu_bool dm_conf_get_device_conf_path(const char *conf_path, pu_uchar_array *out);
// The parameter "auto_run_conf_path" of the first X_DMSManager:1 (or later) device of the
// management device's first description: the auto-run file's path itself.
pu_bool dm_conf_get_auto_run_conf_path(device_manager *dm, pu_uchar_array *out);
