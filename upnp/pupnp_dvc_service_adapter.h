// The service adapter: a general-purpose UPnP service that hosts components, independently
// written (and possibly independently loaded) pieces that each answer part of the service's
// actions, state variables, subscriptions and events. A module registers the adapter's query
// interface under a service id like any service and then adds components to every service of
// that id; the service's parameters "component_order" (comma-separated component names) and
// "plugin_dir" (a directory of component plug-ins, ending with "/") shape it.
//
// Actions and queries go to the first component, in component order, that claims them; events
// are the concatenation of what every component appends to one property set.
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;

// The entry point of a component plug-in.
typedef pu_bool (*pupnp_component_plugin_load_function)(pupnp *handle, const char *service_id);

typedef struct pupnp_dvc_service_adapter_component {
    pupnp_query_interface query_interface;
    pupnp_dvc_service_instance instance;  // the hosting service's, with the component's data
    char *name;                           // owned copy
} pupnp_dvc_service_adapter_component;

// The adapter's private data.
typedef struct pupnp_dvc_service_adapter {
    pu_array components;  // pupnp_dvc_service_adapter_component
    pu_str_array component_order;
    pu_ptr_array plugins;  // pu_dlib handles of component plug-ins
    uint8_t plugins_loaded;
    pu_str_array fault_headers;  // work space of fault responses
    pu_uchar_array fault_body;
    pu_param query_params;  // a parsed QueryStateVariable
} pupnp_dvc_service_adapter;

pupnp_query_interface pupnp_dvc_service_adapter_get_query_interface(void);
// Adds a component to every registered service with the id; false at the first failure
// (components added to earlier services stay).
pu_bool pupnp_dvc_service_adapter_set_component(pupnp *handle, const char *service_id,
                                                pupnp_query_interface component);
// The first service with the id builds its events from its components.
pu_bool pupnp_dvc_service_adapter_enable_event_message_handler(pupnp *handle,
                                                               const char *service_id);

pupnp_dvc_service_adapter *pupnp_dvc_service_adapter_create(void);
void pupnp_dvc_service_adapter_free(pupnp_dvc_service_adapter *adapter);

// Component records.
// Checks the component's interfaces, copies the hosting instance, calls the component's init
// and copies its name.
pu_bool pupnp_dvc_service_adapter_component_init(pupnp_dvc_service_adapter_component *component,
                                                 pupnp_query_interface query_interface,
                                                 const pupnp_dvc_service_instance *instance);
pu_bool pupnp_dvc_service_adapter_component_start(pupnp_dvc_service_adapter_component *component);
void pupnp_dvc_service_adapter_component_stop(pupnp_dvc_service_adapter_component *component);
// The component's free, then the record's own storage.
void pupnp_dvc_service_adapter_component_free(pupnp_dvc_service_adapter_component *component);
// A component without the interface counts as having appended nothing, successfully.
pu_bool pupnp_dvc_service_adapter_component_append_initial_event_message(
    pupnp_dvc_service_adapter_component *component, pu_uchar_array *buffer);
pu_bool pupnp_dvc_service_adapter_component_append_event_message(
    pupnp_dvc_service_adapter_component *component, pu_uchar_array *buffer);

// Component arrays.
// The index of the first component with the name; the count when none.
uint32_t pupnp_dvc_service_adapter_component_array_find_name(const pu_array *components,
                                                             const char *name);
// The components named in order first, in its sequence (the first component of each name),
// then the others in their previous order.
pu_bool pupnp_dvc_service_adapter_component_array_sort(pu_array *components,
                                                       const pu_str_array *order);
// These free the removed records.
pu_bool pupnp_dvc_service_adapter_component_array_truncate_length_object(pu_array *components,
                                                                         uint32_t count);
pu_bool pupnp_dvc_service_adapter_component_array_truncate_object(pu_array *components);
void pupnp_dvc_service_adapter_component_array_free_object(pu_array *components);
pu_bool pupnp_dvc_service_adapter_component_array_remove_object(pu_array *components,
                                                                uint32_t index);
