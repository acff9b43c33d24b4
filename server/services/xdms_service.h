// The X_DeviceManager service of the management device: Start and Stop of the media server,
// its status, and the auto-run file whose existence makes the management device start the
// media server by itself. It has no eventing, answers no state variable, and takes actions
// only from the box itself (127.0.0.1 or an address of one of the device's interfaces).
//
// The media server is reached through listeners: (start, stop, user) triples run in order on
// start and on stop. A start listener that fails has the stop listeners before it run in
// reverse order, so a failed start leaves nothing running.
//
// A SOAPACTION that names a version the description does not declare never reaches the
// service: the stack finds no service of that type and answers 404, so an action is never
// run for a request whose response could not be written.
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

#define XDMS_SERVICE_ID "urn:harlok-com:serviceId:X_DeviceManager"

typedef pu_bool (*xdms_listener_function)(void *user);

pupnp_query_interface xdms_service_get_query_interface(void);
pupnp_function xdms_service_query_interface(const char *name);

// A triple equal to one present is not added again (true).
pu_bool xdms_service_add_listener(pupnp_dvc_service_instance *service, xdms_listener_function start,
                                  xdms_listener_function stop, void *user);
// Replaces the stored copy of the auto-run file's path.
pu_bool xdms_service_set_auto_run_path(pupnp_dvc_service_instance *service, const char *path);
