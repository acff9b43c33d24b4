// The service manager of a stack: the registered services in registration order (which is
// their start order), their lifecycle steps, the lookup of the service that serves a request
// path, service plug-ins, and the handlers called before every UPnP action.
//
// A module registers a service by its id; the id must be declared by a loaded description, and
// every declaration (several devices or descriptions may declare the same id) gives one
// registered service with its own instance and, for a UPnP service, its own event manager.
// Registration, start and stop run on the thread that drives the stack, before and after the
// task thread runs; the service array is not changed while the stack runs and is read without
// a lock.
//
// Plug-ins are shared libraries exporting "load_plugin". Only regular files whose name ends in
// ".so" and that nobody but the daemon's user (or root) may change are loaded; anything else in
// a plug-in directory is skipped with a warning.
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "upnp/pupnp_parts.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;
typedef struct pupnp_impl pupnp_impl;
typedef struct pupnp_dvc_evtmgr pupnp_dvc_evtmgr;
typedef struct pupnp_asyncsvcmgr pupnp_asyncsvcmgr;

// The entry point of a service plug-in.
typedef pu_bool (*pupnp_plugin_load_function)(pupnp *handle);
#define PUPNP_PLUGIN_ENTRY "load_plugin"

// One registered service.
typedef struct pupnp_dvc_service {
    const char *service_id;  // the registering module's string
    pupnp_query_interface query_interface;
    pupnp_dvc_service_instance instance;
    pupnp_dvc_evtmgr *evtmgr;  // UPnP services; NULL when the eventing part is absent
} pupnp_dvc_service;

// Called before every UPnP action dispatch (not before QueryStateVariable); results ignored.
typedef void (*pupnp_dvc_pre_upnp_action_handler)(pupnp_dvc_service_instance *instance,
                                                  pupnp_dvc_context *context,
                                                  pupnp_dvc_service_upnp_control_request *request,
                                                  void *argument);

typedef struct pupnp_svcmgr {
    pupnp_impl *state;
    pu_array services;                 // pupnp_dvc_service
    pu_ptr_array plugins;              // pu_dlib handles of loaded service plug-ins
    pupnp_asyncsvcmgr *asyncsvcmgr;    // NULL when the dispatch layer is absent
    pu_ptr_array pre_action_handlers;  // (function, argument) pairs
} pupnp_svcmgr;

pu_bool pupnp_svcmgr_init(pupnp_svcmgr *manager, pupnp_impl *state);
void pupnp_svcmgr_free(pupnp_svcmgr *manager);
// Room for count services.
pu_bool pupnp_svcmgr_allocate(pupnp_svcmgr *manager, uint32_t count);
pu_bool pupnp_svcmgr_start_before(pupnp_svcmgr *manager);
// Adds the interface-change handler, then starts every service (and its event manager); a
// failure stops the services started before it, last first.
pu_bool pupnp_svcmgr_start(pupnp_svcmgr *manager);
pu_bool pupnp_svcmgr_start_after(pupnp_svcmgr *manager);
pu_bool pupnp_svcmgr_stop_before(pupnp_svcmgr *manager);
pu_bool pupnp_svcmgr_stop(pupnp_svcmgr *manager);
pu_bool pupnp_svcmgr_stop_after(pupnp_svcmgr *manager);
// Registers one service per declaration of its id. False, with nothing registered, when no
// description declares the id or when any declaration fails.
pu_bool pupnp_svcmgr_register_service(pupnp_svcmgr *manager,
                                      const pupnp_dvc_service_interface *service);
// The built-in document and description services (absent ones are skipped).
pu_bool pupnp_svcmgr_register_http_service_doc(pupnp_svcmgr *manager);
pu_bool pupnp_svcmgr_register_http_service_desc(pupnp_svcmgr *manager);
// Loads every plug-in of the directory (a path ending with the separator) and calls its
// load_plugin. A directory that cannot be opened has none; the first failure fails the call.
pu_bool pupnp_svcmgr_register_plugin(pupnp_svcmgr *manager, const char *directory);
// Frees every registered service (and its event manager); used when a device setup fails.
void pupnp_svcmgr_clear_services(pupnp_svcmgr *manager);
// The service that serves the request path, or NULL.
pupnp_dvc_service *pupnp_svcmgr_get_service_by_url_path(pupnp_svcmgr *manager, const char *path);
// Event-manager forms, for the UPnP service with that id on the device with that UDN.
pu_bool pupnp_svcmgr_evtmgr_set_state_variable(pupnp_svcmgr *manager, const char *service_id,
                                               const char *udn, const char *name,
                                               const char *value);
pu_bool pupnp_svcmgr_evtmgr_notify_state_variable_changed(pupnp_svcmgr *manager,
                                                          const char *service_id, const char *udn);
pu_bool pupnp_svcmgr_evtmgr_set_message_handler(pupnp_svcmgr *manager, const char *service_id,
                                                const char *udn,
                                                pupnp_dvc_evtmgr_message_builder initial_builder,
                                                void *initial_argument,
                                                pupnp_dvc_evtmgr_message_builder change_builder,
                                                void *change_argument);
// Empties out (elements: pupnp_dvc_service_instance) and appends the instance of every service
// with the id, in order.
pu_bool pupnp_svcmgr_get_service_info(pupnp_svcmgr *manager, const char *service_id, pu_array *out);
pu_bool pupnp_svcmgr_add_pre_upnp_action_handler(pupnp_svcmgr *manager,
                                                 pupnp_dvc_pre_upnp_action_handler handler,
                                                 void *argument);
pu_bool pupnp_svcmgr_remove_pre_upnp_action_handler(pupnp_svcmgr *manager,
                                                    pupnp_dvc_pre_upnp_action_handler handler,
                                                    void *argument);
void pupnp_svcmgr_callback_pre_upnp_action_handler(pupnp_svcmgr *manager,
                                                   pupnp_dvc_service_instance *instance,
                                                   pupnp_dvc_context *context,
                                                   pupnp_dvc_service_upnp_control_request *request);

// Facade forms.
pu_bool pupnp_dvc_register_service(pupnp *handle, const pupnp_dvc_service_interface *service);
pu_array *pupnp_dvc_get_service_array(pupnp *handle);
// Index of the service with the id on the device with the UDN / with the id; the count when
// none.
uint32_t pupnp_dvc_service_array_find(const pu_array *services, const char *service_id,
                                      const char *udn);
uint32_t pupnp_dvc_service_array_find_service_id(const pu_array *services, const char *service_id);
pu_bool pupnp_dvc_get_service_info(pupnp *handle, const char *service_id, pu_array *out);
pu_bool pupnp_dvc_add_pre_upnp_action_handler(pupnp *handle,
                                              pupnp_dvc_pre_upnp_action_handler handler,
                                              void *argument);
pu_bool pupnp_dvc_remove_pre_upnp_action_handler(pupnp *handle,
                                                 pupnp_dvc_pre_upnp_action_handler handler,
                                                 void *argument);
