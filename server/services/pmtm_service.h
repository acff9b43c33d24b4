// The X_MediaTransportManager service of the media server device: three counters of running
// transfers (streaming GETs, upload POSTs, DTCP moves), raised and lowered in process through
// the extra interface "pmtm_service_notify_status" by the media transport manager and by the
// recorder functions' transfer modules, and the one action GetStatus, which answers them as a
// bit mask. GENA subscriptions are refused and no state variable can be queried.
//
// The service answers its query interface under the stack's service interface names (init,
// free, start, stop, upnp_action, upnp_query, upnp_accept_subscription) and under
// "pmtm_service_notify_status".
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

// The service id under which the service is registered.
#define PMTM_SERVICE_ID "urn:harlok-com:serviceId:X_MediaTransportManager"

// Kinds of transfers.
enum {
    PMTM_KIND_NONE = 0,
    PMTM_KIND_STREAMING = 1,  // GET
    PMTM_KIND_UPLOAD = 2,     // POST
    PMTM_KIND_DTCP_MOVE = 3,  // GET with the DTCP move header
};

// The signature of "pmtm_service_notify_status": adds 1 to the counter of the kind when
// started is true, subtracts 1 when it is false. Kinds other than 1 to 3 change nothing and
// give false, as does a lock that cannot be taken. Safe on any thread.
typedef pu_bool (*pmtm_service_notify_status_function)(pupnp_dvc_service_instance *service,
                                                       int kind, pu_bool started);

pupnp_query_interface pmtm_service_get_query_interface(void);
// "pmtm_service_notify_status".
const char *pmtm_service_interface_name_notify_status(void);
pu_bool pmtm_service_notify_status(pupnp_dvc_service_instance *service, int kind, pu_bool started);
