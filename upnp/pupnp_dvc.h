// The device facade through which the media server configures a stack: device setup from the
// device configuration file (descriptions, plug-ins, built-in services), the placeholders of the
// descriptions, and reading and writing single elements of the description files. The service
// forms (registration, service arrays, pre-action handlers) are declared with the service
// manager and come with this header.
//
// The order of calls: enable the interface monitor, the HTTP server and SSDP, pupnp_dvc_setup,
// register the services, pupnp_start.
#pragma once

#include "upnp/pupnp_dvcdscmgr.h"
#include "upnp/pupnp_svcmgr.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;

// Loads the configuration and its descriptions, loads the plug-ins and registers the built-in
// services; a second call after a success is true at once. A failure leaves no description.
pu_bool pupnp_dvc_setup(pupnp *handle, const char *conf_path);
pu_array *pupnp_dvc_get_desc_array(pupnp *handle);
// Whether a loaded description declares a service of that id: services a box's configuration
// leaves out are not registered.
pu_bool pupnp_dvc_declares_service(pupnp *handle, const char *service_id);
// Only before a successful setup.
pu_bool pupnp_dvc_set_dvcdsc_placeholder(pupnp *handle, const char *key, const char *value);
const char *pupnp_dvc_get_dvcdsc_placeholder(pupnp *handle, const char *key);
const pu_param *pupnp_dvc_get_dvcdsc_placeholders(pupnp *handle);
// May run on any thread; only the files are touched. Writing announces the change over SSDP
// when the stack runs.
pu_bool pupnp_dvc_read_dvcdsc_element(pupnp *handle, const char *udn, const char *name,
                                      pu_uchar_array *out);
pu_bool pupnp_dvc_write_dvcdsc_element(pupnp *handle, const char *udn, const char *name,
                                       const char *value);
