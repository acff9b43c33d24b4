// Finding a service of the server's own UPnP devices in process: by service id and device UDN,
// by service type (the first device offering it in the same or a higher version), or inside
// one device description. The recorder-facing modules reach their sibling services (the media
// transport manager, for one) this way, without going over the network.
#pragma once

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_svcmgr.h"
#include "util/pu_types.h"

// The registered service with the id on the device with the UDN, or NULL.
pupnp_dvc_service *dmspu_upnp_get_service(pupnp *stack, const char *service_id, const char *udn);
// Walks the descriptions and in each its devices (root first); the first device that lists the
// service type in the same or a higher version decides: *entry = its service with the id,
// true when that exists. No such device: false, *entry untouched.
pu_bool dmspu_upnp_find_service_by_type(pupnp *stack, const char *service_type,
                                        const char *service_id, pupnp_dvc_service **entry);
// The service of the type (same or higher version) in the given device: *entry = the
// registered service with that entry's service id on the device; true when it exists. A type
// the device does not list is logged and false.
pu_bool dmspu_upnp_get_device_service(pupnp *stack, const pupnp_dvcdsc_device *device,
                                      const char *service_type, pupnp_dvc_service **entry);
