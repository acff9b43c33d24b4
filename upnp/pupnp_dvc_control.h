// Dispatch of a complete request to the service that serves its path: SOAP control (POST and
// M-POST to a UPnP service, QueryStateVariable included), GENA requests to a UPnP service
// through the eventing hook, and plain HTTP services. Each dispatch registers the request with
// the asynchronous-request manager, builds its context and request record, calls the
// service's handler on the task thread and ends the request unless the handler made it
// asynchronous.
//
// Results: true when the handler answered (or will, asynchronously or streaming); false with
// *status set when the HTTP server is to answer that status and close; false without a status
// when the handler failed after answering, and the connection is to be closed.
#pragma once

#include "upnp/pupnp_http.h"
#include "upnp/pupnp_http_server.h"
#include "upnp/pupnp_svcmgr.h"
#include "util/net/pu_net.h"
#include "util/pu_types.h"

pu_bool pupnp_dvc_control_dispatch_upnp(pupnp_dvc_service *service, pupnp_http_server *connection,
                                        const pu_net_task *task, const char **status);
pu_bool pupnp_dvc_control_dispatch_gena(pupnp_dvc_service *service, pupnp_http_server *connection,
                                        const pu_net_task *task,
                                        pupnp_http_dvc_gena_handler handler, const char **status);
pu_bool pupnp_dvc_control_dispatch_http(pupnp_dvc_service *service, pupnp_http_server *connection,
                                        const pu_net_task *task, const char **status);
// The SOAPACTION value of the request: the SOAPACTION header, or for M-POST the header that the
// MAN extension declaration names ("01-SOAPACTION" for ns=01); NULL when there is none.
const char *pupnp_dvc_control_get_soapaction(const pu_http_server *server);
