// The EventDelegater service: its query interface, its handler map as the service state, and
// the two receivers it subscribes to the downloader and the DTCP transporter. Registration
// leaves the service out when no loaded description declares it, as the daemon's own
// description does not yet.
#include "automation/downloader/eds_service.h"

#include <string.h>

#include <iterator>
#include <new>

#include "automation/downloader/downloader.h"
#include "automation/downloader/transfer_event_handler_map.h"
#include "server/app/digital_media_server.h"
#include "server/services/pmsd_soap_service.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_svcmgr.h"
#include "util/pu_log.h"

using pemra::dmsp::util::transfer_event;
using pemra::dmsp::util::transfer_event_handler;
using pemra::dmsp::util::transfer_event_handler_map;

namespace {

constexpr const char *kTag = "eds";

// The service handle is the bare map pointer, so the cast holds only for the value
// eds_service_init put into private_data.
transfer_event_handler_map *map_of(void *service) {
    return static_cast<transfer_event_handler_map *>(service);
}

// Common tail of both receivers. It runs on the thread of the producer that published the event;
// progress events, which repeat during a transfer, go through unlogged.
void deliver(const transfer_event &event, void *user) {
    if (event.status != pemra::dmsp::util::transfer_event_status_progress)
        pu_log_dv(kTag, "delegater:on_event: type:%x, status:%x", event.type, event.status);
    if (user != nullptr) map_of(user)->deliver(event);
}

}  // namespace

const char *eds_interface_name_add_event_handler(void) {
    return "eds_event_interface_name_add_event_handler";
}

const char *eds_interface_name_del_event_handler(void) {
    return "eds_event_interface_name_del_event_handler";
}

// Creates the empty handler map, which the instance owns until eds_service_free. Allocation does
// not throw: lack of memory is logged and refuses the service.
pu_bool eds_service_init(pupnp_dvc_service_instance *instance) {
    if (instance == nullptr) return false;
    auto *map = new (std::nothrow) transfer_event_handler_map;
    if (map == nullptr) {
        pu_log_e(kTag, "!!! eds_service_init");
        return false;
    }
    // From here on the map can take handlers, even though no producer is subscribed yet.
    instance->private_data = map;
    return true;
}

// Belongs after eds_service_stop, because both producers were given the raw map pointer as their
// user value. Clearing the field makes a second free harmless and a later start return false.
void eds_service_free(pupnp_dvc_service_instance *instance) {
    if (instance == nullptr) return;
    delete map_of(instance->private_data);
    instance->private_data = nullptr;
}

// Connects the map to both producers, the downloader first. Needs the map from eds_service_init,
// and returns false without one.
pu_bool eds_service_start(pupnp_dvc_service_instance *instance) {
    if (instance == nullptr || instance->private_data == nullptr) return false;
    void *map = instance->private_data;
    if (!downloader_add_event_handler(pemra::dmsp::eds::delegater::dn_move_in_on_event, map)) {
        pu_log_w(kTag, "eds_service_start: the downloader refused the subscription");
        return false;
    }
    if (!dtcp_transporter_add_event_handler(pemra::dmsp::eds::delegater::dtcp_transporter_on_event,
                                            map)) {
        pu_log_w(kTag, "eds_service_start: the DTCP transporter refused the subscription");
        return false;
    }
    return true;
}

// Unsubscribes in the reverse order of start. Removal goes by receiver function alone, so the
// instance is not needed, and the results are ignored: stop returns true even when nothing was
// subscribed.
pu_bool eds_service_stop(pupnp_dvc_service_instance *instance) {
    (void)instance;
    dtcp_transporter_remove_event_handler(pemra::dmsp::eds::delegater::dtcp_transporter_on_event);
    downloader_del_event_handler(pemra::dmsp::eds::delegater::dn_move_in_on_event);
    return true;
}

// With no actions to offer, the service answers every request with false.
pu_bool eds_service_http(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                         pupnp_dvc_service_http_request *) {
    return false;
}

// A null service is refused here, before the map is touched; otherwise the map's own answer is
// passed on.
bool eds_add_event_handler(void *service, transfer_event_handler handler, void *user) {
    return service != nullptr && map_of(service)->add(handler, user);
}

bool eds_del_event_handler(void *service, transfer_event_handler handler) {
    return service != nullptr && map_of(service)->del(handler);
}

// The first five entries are the service's life cycle and request functions, the last two are what
// users of the events ask for. Names are given as functions returning the string, not as strings.
pupnp_function eds_service_query_interface(const char *name) {
    static const pmsd_soap_service_interface kTable[] = {
        {pupnp_dvc_service_interface_name_init, pmsd_soap_service_function(eds_service_init)},
        {pupnp_dvc_service_interface_name_free, pmsd_soap_service_function(eds_service_free)},
        {pupnp_dvc_service_interface_name_start, pmsd_soap_service_function(eds_service_start)},
        {pupnp_dvc_service_interface_name_stop, pmsd_soap_service_function(eds_service_stop)},
        {pupnp_dvc_service_interface_name_http, pmsd_soap_service_function(eds_service_http)},
        {eds_interface_name_add_event_handler, pmsd_soap_service_function(eds_add_event_handler)},
        {eds_interface_name_del_event_handler, pmsd_soap_service_function(eds_del_event_handler)},
    };
    return pmsd_soap_service_find_interface(kTable, std::size(kTable), name);
}

pupnp_query_interface eds_get_query_interface(void) {
    return eds_service_query_interface;
}

// Returns false only when the device declares the service and its registration is refused.
pu_bool eds_register_service(digital_media_server *server) {
    pupnp *device = dms_get_device(server);
    if (!pupnp_dvc_declares_service(device, EDS_SERVICE_ID)) {
        pu_log_iv(kTag, "no description declares %s; the service is left out", EDS_SERVICE_ID);
        return true;
    }
    // Static, so the address handed to the registration stays valid after this function returns.
    static const pupnp_dvc_service_interface service = {EDS_SERVICE_ID,
                                                        eds_service_query_interface};
    if (!pupnp_dvc_register_service(device, &service)) {
        pu_log_ev(kTag, "cannot register %s", EDS_SERVICE_ID);
        return false;
    }
    return true;
}

namespace pemra::dmsp::eds {

// Does the same as the receiver below, but each producer has its own function, which
// eds_service_stop names when it unsubscribes.
void delegater::dn_move_in_on_event(const util::transfer_event &event, void *user) {
    deliver(event, user);
}

void delegater::dtcp_transporter_on_event(const util::transfer_event &event, void *user) {
    deliver(event, user);
}

}  // namespace pemra::dmsp::eds
