// The SOAP stub of the scheduled-recording extension service X_ScheduledRecordingExt: a
// component of the service adapter that receives the five actions, checks the HTTP request,
// parses the arguments with the action codec (server/recorder/pxsrs_action.h), calls the
// handlers of the component that answers the action names (found at the first start through
// the service's get_component2), and writes the response or the SOAP fault.
//
// Actions run on one worker thread of the stub's own (control/stub_action_queue.h), one at a
// time, with buffers of their own: a handler that waits for the database never stalls the
// stack's task thread. The request headers are checked on the task thread (If-Match,
// If-None-Match, If-Unmodified-Since: HTTP 412; Range: 406), before the envelope is read; at
// most PXSRS_STUB_MAX_WAITING actions wait behind the running one and more are answered with
// HTTP 503. UPnP errors: an unknown action or one without handler 401, arguments the codec
// cannot parse 402, the handler's code when it fails (501 when it named none), a response
// that cannot be built 603; the fault's description is the handler's text, else "Error".
// The service has no state variables: a QueryStateVariable past the header check gets 402.
#pragma once

#include <stdint.h>

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

#define PXSRS_STUB_MAX_WAITING 16

// The handlers the stub calls, as the answering component hands them out under the action
// names. Each gets the component instance found with it, returns true on success and
// otherwise sets *error_code (a UPnP code text); the description buffer starts empty and is
// the fault's description when the handler writes a text into it.
typedef pu_bool (*pxsrs_stub_create_record_schedule_handler)(
    pupnp_dvc_service_instance *component, const char *elements, pu_uchar_array *record_schedule_id,
    pu_uchar_array *result, uint32_t *update_id, const char **error_code,
    pu_uchar_array *description);
typedef pu_bool (*pxsrs_stub_get_conflict_list_handler)(pupnp_dvc_service_instance *component,
                                                        const char *elements,
                                                        pu_uchar_array *result,
                                                        const char **error_code,
                                                        pu_uchar_array *description);
typedef pu_bool (*pxsrs_stub_delete_record_schedule_handler)(pupnp_dvc_service_instance *component,
                                                             const char *record_schedule_id,
                                                             const char **error_code,
                                                             pu_uchar_array *description);
typedef pu_bool (*pxsrs_stub_get_record_schedule_list_handler)(
    pupnp_dvc_service_instance *component, const char *search_criteria, const char *filter,
    uint32_t starting_index, uint32_t requested_count, const char *sort_criteria,
    pu_uchar_array *result, uint32_t *number_returned, uint32_t *total_matches, uint32_t *update_id,
    const char **error_code, pu_uchar_array *description);
typedef pu_bool (*pxsrs_stub_update_record_schedule_handler)(pupnp_dvc_service_instance *component,
                                                             const char *elements,
                                                             pu_uchar_array *result,
                                                             const char **error_code,
                                                             pu_uchar_array *description);

// The stub's query-interface function, for pupnp_dvc_service_adapter_set_component.
pupnp_function pxsrs_stub(const char *name);
pupnp_query_interface pxsrs_stub_get_query_interface(void);
