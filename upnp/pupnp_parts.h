// The seams through which the parts of the stack that sit on top of the stack object and the
// service manager plug into them: the HTTP server (with the control point's GENA state), SSDP,
// the event managers of UPnP services, the request-dispatch layer (request contexts, responses,
// asynchronous requests) and the built-in description and document services.
//
// The stack object calls these parts at fixed points of its life (init, start, stop, free,
// device setup, service registration), but the parts themselves are built on the stack, so the
// calls go through tables of function pointers that each part installs once, before the first
// stack is created (pupnp_parts_set_*); the tables are read without a lock afterwards. A part
// whose table is not installed is absent: its steps succeed without doing anything, so a stack
// can be built and tested with any subset of parts. A table is kept by pointer and must
// outlive every stack; any slot may be NULL.
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;
typedef struct pupnp_impl pupnp_impl;
typedef struct pupnp_svcmgr pupnp_svcmgr;
typedef struct pupnp_dvc_evtmgr pupnp_dvc_evtmgr;
typedef struct pupnp_asyncsvcmgr pupnp_asyncsvcmgr;

// The HTTP part. init creates the part's state (and the control point's GENA state) and stores
// it in the stack state (state->http, state->gena); free releases both.
typedef struct pupnp_http_part_ops {
    pu_bool (*init)(pupnp_impl *state, uint16_t port);
    void (*free)(pupnp_impl *state);
    pu_bool (*start)(pupnp_impl *state);
    void (*stop)(pupnp_impl *state);
    // The port from the device configuration, before the stack starts.
    void (*set_port)(pupnp_impl *state, uint16_t port);
    // The bound port (known after start when 0 was given).
    pu_bool (*get_port)(pupnp_impl *state, uint16_t *port);
    const char *(*get_server_header_value)(pupnp_impl *state);
    pu_bool (*set_server_header_value)(pupnp_impl *state, const char *value);
} pupnp_http_part_ops;

// The SSDP part, with the device side of SSDP. init stores its state in state->ssdp.
typedef struct pupnp_ssdp_part_ops {
    pu_bool (*init)(pupnp_impl *state, uint16_t port);
    void (*free)(pupnp_impl *state);
    pu_bool (*start)(pupnp_impl *state);
    void (*stop)(pupnp_impl *state);
    // The device side; started only when the stack has a description.
    pu_bool (*dvc_start)(pupnp_impl *state);
    void (*dvc_stop)(pupnp_impl *state);
    void (*set_port)(pupnp_impl *state, uint16_t port);
    void (*set_max_age)(pupnp_impl *state, uint32_t seconds);
    // A description changed while the stack runs: a byebye and then an alive announcement, sent
    // on the calling thread with buffers of its own.
    void (*announce_change)(pupnp_impl *state);
} pupnp_ssdp_part_ops;

// A property-set builder of the message-builder mode of an event manager: empty the buffer,
// write a complete property set, true to send it.
typedef pu_bool (*pupnp_dvc_evtmgr_message_builder)(pu_uchar_array *buffer, void *argument);

// The event manager of each registered UPnP service.
typedef struct pupnp_dvc_evtmgr_ops {
    // Time-out and maximum rate in seconds; 0 asks for the defaults.
    pupnp_dvc_evtmgr *(*create)(pupnp *handle, uint32_t timeout, uint32_t rate);
    void (*free)(pupnp_dvc_evtmgr *manager);
    pu_bool (*start)(pupnp_dvc_evtmgr *manager);
    void (*stop)(pupnp_dvc_evtmgr *manager);
    // The interfaces changed: every subscription is dropped.
    void (*netif_change_handler)(pupnp_dvc_evtmgr *manager);
    pu_bool (*set_state_variable)(pupnp_dvc_evtmgr *manager, const char *name, const char *value);
    pu_bool (*notify_state_variable_changed)(pupnp_dvc_evtmgr *manager);
    // Refused when the manager already holds state variables.
    pu_bool (*set_message_handler)(pupnp_dvc_evtmgr *manager,
                                   pupnp_dvc_evtmgr_message_builder initial_builder,
                                   void *initial_argument,
                                   pupnp_dvc_evtmgr_message_builder change_builder,
                                   void *change_argument);
    // Empty the buffer and write the property-set start / append the property-set end.
    pu_bool (*property_set_start)(pu_uchar_array *buffer);
    pu_bool (*property_set_end)(pu_uchar_array *buffer);
} pupnp_dvc_evtmgr_ops;

// The request-dispatch layer, as far as the service manager and the service adapter need it.
typedef struct pupnp_dvc_request_ops {
    // The asynchronous-request manager kept in the service manager.
    pupnp_asyncsvcmgr *(*asyncsvcmgr_create)(pupnp_svcmgr *svcmgr);
    void (*asyncsvcmgr_free)(pupnp_asyncsvcmgr *manager);
    // Mode 1, 2 or 3: the connection closes after this response.
    pu_bool (*set_persistent_connection)(pupnp_dvc_context *context, int mode);
    // Status 500 with the common SOAP response headers, "Content-Length" and the UPnP fault of
    // the error code; headers and body are the caller's work space.
    pu_bool (*write_soap_fault)(pupnp_dvc_context *context, const char *error_code,
                                pu_str_array *headers, pu_uchar_array *body);
    // An error response with an empty body ("400", "Bad Request").
    pu_bool (*write_error_response)(pupnp_dvc_context *context, const char *status,
                                    const char *reason);
} pupnp_dvc_request_ops;

// The built-in plain HTTP services that every device setup registers.
typedef struct pupnp_builtin_service_ops {
    const pupnp_dvc_service_interface *(*description)(void);
    const pupnp_dvc_service_interface *(*document)(void);
} pupnp_builtin_service_ops;

void pupnp_parts_set_http(const pupnp_http_part_ops *ops);
void pupnp_parts_set_ssdp(const pupnp_ssdp_part_ops *ops);
void pupnp_parts_set_evtmgr(const pupnp_dvc_evtmgr_ops *ops);
void pupnp_parts_set_request(const pupnp_dvc_request_ops *ops);
void pupnp_parts_set_builtin_services(const pupnp_builtin_service_ops *ops);

// The installed tables, or NULL.
const pupnp_http_part_ops *pupnp_parts_get_http(void);
const pupnp_ssdp_part_ops *pupnp_parts_get_ssdp(void);
const pupnp_dvc_evtmgr_ops *pupnp_parts_get_evtmgr(void);
const pupnp_dvc_request_ops *pupnp_parts_get_request(void);
const pupnp_builtin_service_ops *pupnp_parts_get_builtin_services(void);
