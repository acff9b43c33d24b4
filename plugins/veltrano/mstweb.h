// The web administration plug-in "veltrano": one HTTP-only service of the media server device,
// "urn:harlok-com:serviceId:MediaServerTool", of the document type, so that the stack hands it
// every request under its URL path. Static files of the pages (pictures, style sheets,
// scripts) come from the document directory and go out without blocking the stack's task
// thread; requests for the service's URL itself carry the page logic and are answered by the
// controller on a thread of their own.
//
// The library exports load_plugin only; it calls the daemon's own utility and stack functions,
// so that one stack acts on the daemon's objects and its logging reaches the daemon's log.
//
// Requests are bounded: a query or body of at most 64 KiB (413), 256 fields, 4 KiB a field
// (400 beyond), and at most 16 controller threads at once (503 beyond). Every reply carries
// "Cache-Control: no-store", "X-Content-Type-Options: nosniff" and "X-Frame-Options: DENY".
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

#define MSTWEB_SERVICE_ID "urn:harlok-com:serviceId:MediaServerTool"
#define MSTWEB_DOC_PATH_PARAM "doc_path"
#define MSTWEB_MIMETYPE_PATH_PARAM "mimetype_path"
#define MSTWEB_MAX_CLIENTS_PARAM "max_num_of_allowed_clients"
#define MSTWEB_SEND_TIMEOUT_MSEC 30000
#define MSTWEB_MIMETYPE_LINE_MAX 128u
#define MSTWEB_CONTROLLER_THREADS_MAX 16u
// How long the service's free waits for running controller threads.
#define MSTWEB_FREE_WAIT_MSEC 10000u

typedef struct pupnp pupnp;
typedef struct pupnp_dvc_context pupnp_dvc_context;

extern "C" __attribute__((visibility("default"))) pu_bool load_plugin(pupnp *handle);

pupnp_query_interface mstweb_get_query_interface(void);
pupnp_function mstweb_query_interface(const char *name);
pu_bool mstweb_service_init(pupnp_dvc_service_instance *instance);
void mstweb_service_free(pupnp_dvc_service_instance *instance);
pu_bool mstweb_service_start(pupnp_dvc_service_instance *instance);
pu_bool mstweb_service_stop(pupnp_dvc_service_instance *instance);
pu_bool mstweb_http_handler(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                            pupnp_dvc_service_http_request *request);
// The controller threads running now.
uint32_t mstweb_controller_thread_count(void);
