// The contract between the stack and the modules that implement a device's services and the
// components hosted by the service adapter.
//
// The stack knows a service only by its service id and one query-interface function that maps
// interface-name strings (whole-string comparison) to the functions implementing them, or to
// NULL for a name the module does not implement. The getters below return those names; the
// typedefs give the signature that the function returned for each name must have, so that a
// caller casts the generic pupnp_function it receives to the matching type.
//
// The request records are filled by the stack's HTTP server from the connection and point into
// it; they are valid until the request ends. The request context is opaque here: it belongs to
// the request-dispatch layer.
#pragma once

#include "util/http/pu_soap.h"
#include "util/http/pu_uri.h"
#include "util/net/pu_ip.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;
typedef struct pupnp_dvcdsc pupnp_dvcdsc;
typedef struct pupnp_dvcdsc_device pupnp_dvcdsc_device;
typedef struct pupnp_dvcdsc_service pupnp_dvcdsc_service;
// One request's context (dispatch layer) and one connection of the stack's HTTP server.
typedef struct pupnp_dvc_context pupnp_dvc_context;
typedef struct pupnp_http_server pupnp_http_server;

// What a query-interface function hands out: cast it to the type of the interface asked for.
typedef void (*pupnp_function)(void);
typedef pupnp_function (*pupnp_query_interface)(const char *name);

// The record every service function receives.
typedef struct pupnp_dvc_service_instance {
    pupnp *handle;                  // the stack the service runs in
    pupnp_dvcdsc *desc;             // the description that declares the service
    pupnp_dvcdsc_device *device;    // the device of that description
    pupnp_dvcdsc_service *service;  // the description's entry: type, id, kind, paths, parameters
    void *private_data;             // the module's own data; NULL until its init sets it
} pupnp_dvc_service_instance;

// What a module registers. The service id is not copied: it must outlive the registration.
typedef struct pupnp_dvc_service_interface {
    const char *service_id;
    pupnp_query_interface query_interface;
} pupnp_dvc_service_interface;

// A plain HTTP request for a service.
typedef struct pupnp_dvc_service_http_request {
    pupnp_http_server *connection;
    pu_ip remote;  // the peer's address
    const char *method;
    const pu_uri *uri;
    const char *version;          // "HTTP/1.1", "HTTP/1.0"
    const pu_str_array *headers;  // name, value, name, value ...
    const uint8_t *body;
    uint32_t body_length;
} pupnp_dvc_service_http_request;

// A GENA SUBSCRIBE handed to a service for acceptance.
typedef struct pupnp_dvc_service_upnp_accept_subscription_request {
    pupnp_http_server *connection;
    pu_ip remote;
    const char *method;
    const pu_uri *uri;
    const char *version;
    const pu_str_array *headers;
    const uint8_t *body;
    uint32_t body_length;
} pupnp_dvc_service_upnp_accept_subscription_request;

// A SOAP control request: the HTTP fields, then the SOAPACTION's service type and action name,
// which point into the parsed SOAPACTION the record owns.
typedef struct pupnp_dvc_service_upnp_control_request {
    pupnp_http_server *connection;
    pu_ip remote;
    const char *method;
    const pu_uri *uri;
    const char *version;
    const pu_str_array *headers;
    const uint8_t *body;
    uint32_t body_length;
    const char *service_type;
    const char *action_name;
    pu_soapaction soapaction;
} pupnp_dvc_service_upnp_control_request;

// What access-control handlers and request listeners see: the HTTP fields and the MAC
// addresses of both ends as text (each may be NULL).
typedef struct pupnp_dvc_service_common_request {
    pupnp_http_server *connection;
    pu_ip remote;
    const char *method;
    const pu_uri *uri;
    const char *version;
    const pu_str_array *headers;
    const uint8_t *body;
    uint32_t body_length;
    const char *local_mac;
    const char *remote_mac;
} pupnp_dvc_service_common_request;

// Signatures of the service interfaces. Lifecycle steps take the instance; the results of the
// stop steps are ignored, a false init or start step fails the registration or the start.
typedef pu_bool (*pupnp_dvc_service_step_function)(pupnp_dvc_service_instance *instance);
typedef void (*pupnp_dvc_service_free_function)(pupnp_dvc_service_instance *instance);
// True: handled (the response is written or pending).
typedef pu_bool (*pupnp_dvc_service_http_function)(pupnp_dvc_service_instance *instance,
                                                   pupnp_dvc_context *context,
                                                   pupnp_dvc_service_http_request *request);
typedef pu_bool (*pupnp_dvc_service_upnp_control_function)(
    pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
    pupnp_dvc_service_upnp_control_request *request);
// True: the subscription is accepted.
typedef pu_bool (*pupnp_dvc_service_upnp_accept_subscription_function)(
    pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
    pupnp_dvc_service_upnp_accept_subscription_request *request);
// By component name / by an interface name the component answers; true when found.
typedef pu_bool (*pupnp_dvc_service_get_component_function)(
    pupnp_dvc_service_instance *instance, const char *key, pupnp_query_interface *query_interface,
    pupnp_dvc_service_instance **component_instance);

// Signatures of the component interfaces; a component's instance is a copy of the hosting
// service's instance whose private-data word belongs to the component.
typedef pu_bool (*pupnp_dvc_service_component_step_function)(
    pupnp_dvc_service_instance *component_instance);
typedef void (*pupnp_dvc_service_component_free_function)(
    pupnp_dvc_service_instance *component_instance);
typedef const char *(*pupnp_dvc_service_component_get_component_name_function)(void);
// Appends to the property set being built; false ends the build without an event.
typedef pu_bool (*pupnp_dvc_service_component_append_event_message_function)(
    pupnp_dvc_service_instance *component_instance, pu_uchar_array *buffer);
typedef pu_bool (*pupnp_dvc_service_component_stub_upnp_is_action_supported_function)(
    pupnp_dvc_service_instance *component_instance, const char *action_name,
    pupnp_dvc_service_upnp_control_request *request);
typedef pu_bool (*pupnp_dvc_service_component_stub_upnp_is_state_variable_supported_function)(
    pupnp_dvc_service_instance *component_instance, const char *variable_name);
typedef pu_bool (*pupnp_dvc_service_component_stub_upnp_control_function)(
    pupnp_dvc_service_instance *component_instance, pupnp_dvc_context *context,
    pupnp_dvc_service_upnp_control_request *request);
typedef pu_bool (*pupnp_dvc_service_component_entity_upnp_accept_subscription_function)(
    pupnp_dvc_service_instance *component_instance, pupnp_dvc_context *context,
    pupnp_dvc_service_upnp_accept_subscription_request *request);

// Interface names of services.
const char *pupnp_dvc_service_interface_name_init(void);
const char *pupnp_dvc_service_interface_name_start_before(void);
const char *pupnp_dvc_service_interface_name_start(void);
const char *pupnp_dvc_service_interface_name_start_after(void);
const char *pupnp_dvc_service_interface_name_stop_before(void);
const char *pupnp_dvc_service_interface_name_stop(void);
const char *pupnp_dvc_service_interface_name_stop_after(void);
const char *pupnp_dvc_service_interface_name_free(void);
const char *pupnp_dvc_service_interface_name_http(void);
const char *pupnp_dvc_service_interface_name_upnp_action(void);
const char *pupnp_dvc_service_interface_name_upnp_query(void);
const char *pupnp_dvc_service_interface_name_upnp_accept_subscription(void);
const char *pupnp_dvc_service_interface_name_get_component(void);
const char *pupnp_dvc_service_interface_name_get_component2(void);

// Interface names of components.
const char *pupnp_dvc_service_component_interface_name_init(void);
const char *pupnp_dvc_service_component_interface_name_start(void);
const char *pupnp_dvc_service_component_interface_name_stop(void);
const char *pupnp_dvc_service_component_interface_name_free(void);
const char *pupnp_dvc_service_component_interface_name_get_component_name(void);
const char *pupnp_dvc_service_component_interface_name_append_initial_event_message(void);
const char *pupnp_dvc_service_component_interface_name_append_event_message(void);
const char *pupnp_dvc_service_component_stub_interface_name_upnp_is_action_supported(void);
const char *pupnp_dvc_service_component_stub_interface_name_upnp_action(void);
const char *pupnp_dvc_service_component_stub_interface_name_upnp_is_state_variable_supported(void);
const char *pupnp_dvc_service_component_stub_interface_name_upnp_query(void);
const char *pupnp_dvc_service_component_entity_interface_name_upnp_accept_subscription(void);
const char *pupnp_dvc_service_component_entity_interface_name_upnp_accept_control_request(void);
const char *pupnp_dvc_service_component_entity_interface_name_upnp_get_state_variable(void);

// The function a query interface gives for the name, or NULL (also for a NULL query interface).
pupnp_function pupnp_query_interface_get(pupnp_query_interface query_interface, const char *name);
