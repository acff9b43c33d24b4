// The X_AccessControl service: which client devices of the home network may use the media
// server. Devices are known by MAC address, each allowed or denied in the access-control table
// (pacs_db_sqlite). The service
// - installs an admission handler in the stack's HTTP server: the box itself always passes;
//   other peers are looked up by MAC, unknown ones are entered with the default permission (or
//   deny once the allowed devices would exceed max_allowed_clients), and requests to the
//   services named in service_ids pass only for allowed devices (403 otherwise);
// - runs a control point that records every MediaRenderer and Printer it finds (MAC, friendly
//   name, description URL);
// - answers the X_AccessControl actions for callers on the box itself and events
//   DefaultPermission and PermissionsUpdateID.
//
// Decisions a reader would not guess:
// - The admission and allow-join handlers run on the stack's task thread, which must never wait
//   long. They use a database connection of their own whose busy retries are bounded to a few
//   milliseconds (PACS_SERVICE_TASK_RETRY_*); a connection that stays busy refuses the request
//   (fail closed) rather than hold every other client up.
// - The actions change the table with the full retries of the database, so they run on one
//   action thread of the service in arrival order; the task thread only checks the request and
//   hands it over (asynchronous mode). At most PACS_SERVICE_MAX_QUEUED_ACTIONS wait; beyond
//   that a request is answered with fault 501 at once.
// - A peer whose MAC the stack does not know (pupnp_http_is_unknown_mac) is never looked up or
//   stored: it gets the permission of an unknown device, so it can never pass for a device
//   that was allowed by MAC.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

#define PACS_SERVICE_ID "urn:harlok-com:serviceId:X_AccessControl"

// Service parameters.
#define PACS_SERVICE_PARAM_DB_PATH "db_path"
#define PACS_SERVICE_PARAM_SERVICE_IDS "service_ids"
#define PACS_SERVICE_PARAM_MAX_ALLOWED_CLIENTS "max_allowed_clients"

// Busy retries of the task thread's database connection: a pause and the tries in all.
#define PACS_SERVICE_TASK_RETRY_SLEEP_MSEC 5u
#define PACS_SERVICE_TASK_RETRY_TRIES 4u
// Actions waiting for the action thread.
#define PACS_SERVICE_MAX_QUEUED_ACTIONS 32u

// The query-interface function of the service and the function that returns it.
pupnp_function pacs_service_query_interface(const char *name);
pupnp_query_interface pacs_service_get_query_interface(void);

// The lifecycle steps and handlers the query interface hands out.
pu_bool pacs_service_init(pupnp_dvc_service_instance *instance);
pu_bool pacs_service_start_before(pupnp_dvc_service_instance *instance);
pu_bool pacs_service_start(pupnp_dvc_service_instance *instance);
pu_bool pacs_service_start_after(pupnp_dvc_service_instance *instance);
pu_bool pacs_service_stop(pupnp_dvc_service_instance *instance);
pu_bool pacs_service_stop_after(pupnp_dvc_service_instance *instance);
void pacs_service_free(pupnp_dvc_service_instance *instance);
pu_bool pacs_service_upnp_action(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                                 pupnp_dvc_service_upnp_control_request *request);
pu_bool pacs_service_upnp_query(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                                pupnp_dvc_service_upnp_control_request *request);
pu_bool pacs_service_accept_subscription(
    pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
    pupnp_dvc_service_upnp_accept_subscription_request *request);

// The friendly name of the device (root or embedded) whose UDN is udn in a device
// description. False when the description does not parse or its document element is not the
// device namespace's root; true with an empty name when no device has the UDN.
pu_bool pacs_service_get_friendly_name(const uint8_t *description, size_t length, const char *udn,
                                       pu_uchar_array *name);
