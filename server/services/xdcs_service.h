// The X_DeviceConfiguration service of the media server device: reads and changes the device's
// friendly name, the friendlyName element of its description. Any client may read it; only the
// box itself (127.0.0.1 or an address of one of its interfaces) may change it. An empty name
// stands for the service parameter default_friendly_name. The actions run on the task thread:
// they touch only the description file. Subscriptions are refused and every QueryStateVariable
// is answered with fault 402.
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

#define XDCS_SERVICE_ID "urn:harlok-com:serviceId:X_DeviceConfiguration"
#define XDCS_SERVICE_PARAM_DEFAULT_FRIENDLY_NAME "default_friendly_name"

pupnp_function xdcs_service_query_interface(const char *name);
pupnp_query_interface xdcs_service_get_query_interface(void);

pu_bool xdcs_service_init(pupnp_dvc_service_instance *instance);
void xdcs_service_free(pupnp_dvc_service_instance *instance);
pu_bool xdcs_service_start(pupnp_dvc_service_instance *instance);
pu_bool xdcs_service_stop(pupnp_dvc_service_instance *instance);
pu_bool xdcs_service_upnp_action(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                                 pupnp_dvc_service_upnp_control_request *request);
pu_bool xdcs_service_upnp_query(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                                pupnp_dvc_service_upnp_control_request *request);
pu_bool xdcs_service_accept_subscription(
    pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
    pupnp_dvc_service_upnp_accept_subscription_request *request);
