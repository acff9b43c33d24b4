// The built-in description service: serves each loaded device description (at its location)
// and the SCPD files of its UPnP services (at their SCPD URLs), rewritten for the requesting
// client while they stream: placeholders such as "[[IP]]" become the address on which the
// client reached the box, vendor elements are left out unless admitted, and the software code's
// check value is added. Also the facade forms for the filtered names, the software code and
// the substitution hook.
//
// Every answer closes the connection. Conditional requests are refused (412) and so are byte
// ranges (406), since a rewritten body has no stable validators or offsets. Descriptions are
// never held in memory: each request reads the file again in pieces, so an element rewritten
// in the file is served at once.
#pragma once

#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;

// Called before every description body; it may add or change substitutions. False ends the
// response.
typedef pu_bool (*pupnp_dvc_service_desc_substitution_hook)(pupnp_dvc_context *context,
                                                            pupnp_dvc_service_http_request *request,
                                                            pu_param *substitutions,
                                                            void *argument);

const pupnp_dvc_service_interface *pupnp_dvc_service_desc_get_service_interface(void);
const char *pupnp_dvc_service_desc_get_service_id(void);
// Stores the hook in the instance's private data.
pu_bool pupnp_dvc_service_desc_set_substitution_params_set_hook(
    pupnp_dvc_service_instance *instance, pupnp_dvc_service_desc_substitution_hook hook,
    void *argument);
// Streams the rewritten file as the response body (chunked unless the request is HTTP/1.0);
// the status line and headers are written already, and headers are the ones written (their
// Date feeds the software code's check value).
pu_bool pupnp_dvc_service_desc_sender_send(pupnp_dvc_context *context, const char *path,
                                           const pu_param *substitutions,
                                           const pu_str_array *headers);

// Installs the built-in description and document services in the stack's part table; call
// once before the first stack is created.
void pupnp_dvc_service_builtin_install(void);

// Facade forms.
// In the first registered description service; false when there is none.
pu_bool pupnp_dvc_set_dvcdsc_substitution_params_set_hook(
    pupnp *handle, pupnp_dvc_service_desc_substitution_hook hook, void *argument);
// Admits the vendor element or attribute (namespace URI, local name) to the descriptions
// served.
pu_bool pupnp_dvc_set_filtered_name(pupnp *handle, const char *namespace_uri,
                                    const char *local_name);
// Replaces the stack's software code (NULL removes it).
pu_bool pupnp_dvc_set_software_code(pupnp *handle, const char *code);
const char *pupnp_dvc_get_software_code(pupnp *handle);
