// The media server's ConnectionManager service: the SOAP stub pmsd_cms_stub, which checks and
// parses the control requests and writes the responses, and the entity pmsd_cms_entity, which
// answers them. Every action runs on the thread that delivered the request (the stub has no
// asynchronous mode). The server offers no connections of its own: one virtual connection 0, an
// empty sink list, and as source list the ContentDirectory entity's SourceProtocolInfo, which
// that entity pushes here whenever it changes.
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// The entity's record, one per service instance.
typedef struct pmsd_cms_entity_record {
    pu_bool (*source_getter)(pupnp_dvc_service_instance *instance, pu_uchar_array *buffer);
    pupnp_dvc_service_instance *source_getter_user;
    pu_uchar_array source_protocol_info;  // the last value set, with its NUL
    uint8_t has_source_protocol_info;
} pmsd_cms_entity_record;

pupnp_function pmsd_cms_entity(const char *name);
pupnp_function pmsd_cms_stub(const char *name);

// Replaces the stored SourceProtocolInfo and events it; the same text again raises no event.
pu_bool pmsd_cms_entity_set_source_protocol_info(pupnp_dvc_service_instance *instance,
                                                 const char *text);

// The stub's names of its actions and state variables.
const char *pmsd_cms_stub_action_name_get_protocol_info(void);
const char *pmsd_cms_stub_action_name_prepare_for_connection(void);
const char *pmsd_cms_stub_action_name_connection_complete(void);
const char *pmsd_cms_stub_action_name_get_current_connection_ids(void);
const char *pmsd_cms_stub_action_name_get_current_connection_info(void);
const char *pmsd_cms_stub_state_variable_name_source_protocol_info(void);
const char *pmsd_cms_stub_state_variable_name_sink_protocol_info(void);
const char *pmsd_cms_stub_state_variable_name_current_connection_ids(void);
