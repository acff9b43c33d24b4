// The recorder-link SOAP stub: a component of the ContentDirectory service that receives the
// three X_HDLnk actions (record destinations, one destination's room, the container to record
// into) and the two default-upload-device actions, and hands them to the handlers of the
// component that answers those action names, normally the recorder-link entity
// (control/hdrl_entity.h). The handlers are found at the first start through the service's
// get_component2 and kept for the life of the process.
//
// On the task thread the stub checks the request: If-Match, If-None-Match or
// If-Unmodified-Since give HTTP 412 and Range 406; a SOAPACTION that is missing or names no
// service type with ":" gives HTTP 412; an unknown action or one without handler UPnP 401.
// X_SetDefaultUploadDevice changes the server and is answered only for the box itself
// (127.0.0.1 or an address of its interfaces, the ContentDirectory's own test); other peers
// get 401. The action then runs on a worker thread of the stub's own
// (control/stub_action_queue.h), one at a time, with buffers of its own, so a handler that
// reads the database never stalls the stack; at most HDRL_STUB_MAX_WAITING actions wait
// behind it and more get HTTP 503. On the worker: arguments the codec cannot find give 402,
// a failed handler its code (501 when it named none), a response that cannot be built 603.
// The X_HDLnk responses are written in the ContentDirectory version of the request's
// SOAPACTION, the default-upload-device ones in version 1. A QueryStateVariable past the
// header check gets 402.
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

#define HDRL_STUB_MAX_WAITING 16

// The handlers, as the answering component hands them out under the action names. Each gets
// the component instance found with it, returns true on success and otherwise sets
// *error_code (a UPnP code text); the description buffer starts empty and becomes the fault's
// description when the handler writes a text into it. Result buffers start empty.
typedef pu_bool (*hdrl_stub_get_record_destinations_handler)(pupnp_dvc_service_instance *component,
                                                             pu_uchar_array *result,
                                                             const char **error_code,
                                                             pu_uchar_array *description);
typedef pu_bool (*hdrl_stub_get_record_destination_info_handler)(
    pupnp_dvc_service_instance *component, const char *record_destination_id,
    pu_uchar_array *result, const char **error_code, pu_uchar_array *description);
typedef pu_bool (*hdrl_stub_get_record_container_id_handler)(
    pupnp_dvc_service_instance *component, const char *record_destination_id, const char *elements,
    pu_uchar_array *result, const char **error_code, pu_uchar_array *description);
typedef pu_bool (*hdrl_stub_set_default_upload_device_handler)(
    pupnp_dvc_service_instance *component, const char *device, const char **error_code,
    pu_uchar_array *description);
typedef pu_bool (*hdrl_stub_get_default_upload_device_handler)(
    pupnp_dvc_service_instance *component, pu_uchar_array *result, const char **error_code,
    pu_uchar_array *description);

// The stub's query-interface function, for pupnp_dvc_service_adapter_set_component.
pupnp_function hdrl_stub(const char *name);
pupnp_query_interface hdrl_stub_get_query_interface(void);
