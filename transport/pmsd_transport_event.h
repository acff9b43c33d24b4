// The events that the HTTP media transport raises around every transfer, and the listener
// lists of its HttpMediaTransport service. A transporter fires a pre-transport event when it
// starts handling a request, before any answer, and a post-transport event exactly once when
// the request is over; the service hands each to every listener added for it, in the order
// they were added, on the thread that carries the transfer.
//
// The lists are kept per (device, service id) in process-wide storage, so that the media
// server core can add its listeners whatever transporters are registered. Adding and removing
// are refused for a device on which no service has the id. A remove waits until no fan-out of
// that list is running, so a listener is never called after its remove returned; a listener
// must therefore not add or remove listeners itself.
#pragma once

#include <stdint.h>

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

// The service id of the HttpMediaTransport service.
#define PMSD_MT_HTTP_SERVICE_ID "urn:harlok-com:serviceId:HttpMediaTransport"

// Pre-transport record.
typedef struct pmsd_transport_event {
    const char *transporter_name;
    pupnp_dvc_context *context;
    pupnp_dvc_service_http_request *request;  // connection, peer address, method, URI, headers
    const char *didl;                         // the whole DIDL-Lite document of the object
    void *user;                               // the listener's user data, set by the fan-out
} pmsd_transport_event;

// Post-transport record.
typedef struct pmsd_transport_end_event {
    const char *transporter_name;
    pupnp_dvc_context *context;
    pupnp_dvc_service_http_request *request;
    const char *didl;
    const char *status;   // the answer's HTTP status ("200" after a full or header-only answer)
    uint8_t aborted;      // the transfer did not complete
    uint64_t bytes_sent;  // body bytes written
    void *user;
} pmsd_transport_end_event;

// Called with a pmsd_transport_event (pre list) or a pmsd_transport_end_event (post list).
typedef void (*pmsd_transport_event_listener)(void *event);

pu_bool pmsd_mt_http_add_pre_transport_event_listener(pupnp *device, const char *service_id,
                                                      pmsd_transport_event_listener listener,
                                                      void *user);
pu_bool pmsd_mt_http_add_post_transport_event_listener(pupnp *device, const char *service_id,
                                                       pmsd_transport_event_listener listener,
                                                       void *user);
// Remove the first pair equal in both members; true also when there is none.
pu_bool pmsd_mt_http_remove_pre_transport_event_listener(pupnp *device, const char *service_id,
                                                         pmsd_transport_event_listener listener,
                                                         void *user);
pu_bool pmsd_mt_http_remove_post_transport_event_listener(pupnp *device, const char *service_id,
                                                          pmsd_transport_event_listener listener,
                                                          void *user);

// The fan-out that transporters call: for each pair of the list, in order, writes the pair's
// user into the record and calls the listener.
void pmsd_mt_http_fire_pre_transport_event(pupnp *device, const char *service_id,
                                           pmsd_transport_event *event);
void pmsd_mt_http_fire_post_transport_event(pupnp *device, const char *service_id,
                                            pmsd_transport_end_event *event);
