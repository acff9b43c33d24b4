// The EventDelegater: a UPnP service without actions that subscribes once to each producer of
// transfer events (the downloader, then the DTCP transporter) and passes every event on,
// unchanged and synchronously, to the handlers registered with it. Users find the service by
// its id and ask its query interface for the two handler functions; the service handle they
// pass is the service's own state, its handler map.
//
// Handlers may be added before start; they hear events only between start and stop. Stop does
// not empty the map. Delivery holds the producer's map lock, then the delegater's: a handler
// must be quick and must not add or remove handlers of either map.
#pragma once

#include "transport/dtcp/transfer_event.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

#define EDS_SERVICE_ID "urn:harlok-com:serviceId:EventDelegater"

typedef struct digital_media_server digital_media_server;

typedef bool (*eds_add_event_handler_function)(void *service,
                                               pemra::dmsp::util::transfer_event_handler handler,
                                               void *user);
typedef bool (*eds_del_event_handler_function)(void *service,
                                               pemra::dmsp::util::transfer_event_handler handler);

// Registers the service on the media server's device. A device whose descriptions do not
// declare the service has none: logged, and true, so that the server still starts.
pu_bool eds_register_service(digital_media_server *server);
pupnp_query_interface eds_get_query_interface(void);
pupnp_function eds_service_query_interface(const char *name);

const char *eds_interface_name_add_event_handler(
    void);  // "eds_event_interface_name_add_event_handler"
const char *eds_interface_name_del_event_handler(
    void);  // "eds_event_interface_name_del_event_handler"

// The service functions (the handles of the two last are the map: instance->private_data).
pu_bool eds_service_init(pupnp_dvc_service_instance *instance);
void eds_service_free(pupnp_dvc_service_instance *instance);
pu_bool eds_service_start(pupnp_dvc_service_instance *instance);
pu_bool eds_service_stop(pupnp_dvc_service_instance *instance);
pu_bool eds_service_http(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                         pupnp_dvc_service_http_request *request);
bool eds_add_event_handler(void *service, pemra::dmsp::util::transfer_event_handler handler,
                           void *user);
bool eds_del_event_handler(void *service, pemra::dmsp::util::transfer_event_handler handler);

namespace pemra::dmsp::eds {

class delegater {
public:
    // The receivers subscribed to the two producers; user is the map.
    static void dn_move_in_on_event(const util::transfer_event &event, void *user);
    static void dtcp_transporter_on_event(const util::transfer_event &event, void *user);
};

}  // namespace pemra::dmsp::eds
