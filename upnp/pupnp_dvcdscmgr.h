// The description manager of a stack: the loaded device descriptions, and reading and writing
// single elements of them in their files. The in-memory descriptions are loaded once, before
// the stack starts, and stay until the stack is freed; the files change afterwards only through
// the rewriter, which the in-memory model does not follow.
#pragma once

#include "upnp/pupnp_dvcdsc.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

typedef struct pupnp_impl pupnp_impl;

// The entry every description gets for the built-in description service.
#define PUPNP_DVCDSC_DESCRIPTION_SERVICE_ID "urn:harlok-com:serviceId:description"
#define PUPNP_DVCDSC_DESC_PATH_PARAM "desc_path"

typedef struct pupnp_dvcdscmgr {
    pupnp_impl *state;
    pu_array descs;  // pupnp_dvcdsc
} pupnp_dvcdscmgr;

// Visitors return false to stop the walk.
typedef pu_bool (*pupnp_dvcdscmgr_service_visitor)(pupnp_dvcdsc_service *service,
                                                   pupnp_dvcdsc *desc, pupnp_dvcdsc_device *device,
                                                   void *argument);
typedef pu_bool (*pupnp_dvcdscmgr_device_visitor)(pupnp_dvcdsc_device *device, pupnp_dvcdsc *desc,
                                                  void *argument);

pu_bool pupnp_dvcdscmgr_init(pupnp_dvcdscmgr *manager, pupnp_impl *state);
void pupnp_dvcdscmgr_free(pupnp_dvcdscmgr *manager);
pu_bool pupnp_dvcdscmgr_start(pupnp_dvcdscmgr *manager);
pu_bool pupnp_dvcdscmgr_stop(pupnp_dvcdscmgr *manager);
// Loads the description, adds the description-service entry to its first device and appends
// it; any failure leaves the manager as it was.
pu_bool pupnp_dvcdscmgr_register_dvcdsc(pupnp_dvcdscmgr *manager, const char *location,
                                        const char *path, const pu_param *placeholders);
void pupnp_dvcdscmgr_clear_dvcdsc_array(pupnp_dvcdscmgr *manager);
// visitor(entry, description, device, argument) for every entry of every device of every
// description, in order; false when a visitor stopped the walk.
pu_bool pupnp_dvcdscmgr_visit_service_desc(pupnp_dvcdscmgr *manager,
                                           pupnp_dvcdscmgr_service_visitor visitor, void *argument);
pu_bool pupnp_dvcdscmgr_visit_device_desc(pupnp_dvcdscmgr *manager,
                                          pupnp_dvcdscmgr_device_visitor visitor, void *argument);
// The element of the device with the UDN, in whichever description file the device lives.
pu_bool pupnp_dvcdscmgr_write_element(pupnp_dvcdscmgr *manager, const char *udn, const char *name,
                                      const char *value);
// Its text, with "[[HOST_NAME]]" replaced, NUL-terminated in out.
pu_bool pupnp_dvcdscmgr_read_element(pupnp_dvcdscmgr *manager, const char *udn, const char *name,
                                     pu_uchar_array *out);
