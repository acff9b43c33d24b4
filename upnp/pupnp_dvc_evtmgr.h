// GENA eventing on the device side: the event manager that every registered UPnP service has,
// holding the subscriptions of control points, answering SUBSCRIBE, renewal and UNSUBSCRIBE,
// and sending NOTIFY messages with property sets: an initial event (SEQ 0) to each new
// subscriber and change events, at most one per maximum rate, to all subscribers.
//
// A service either lets its manager hold its evented state variables (state-variable mode: it
// sets values, the manager sends what changed) or writes the property sets itself through two
// message builders (message-builder mode); the first use chooses the mode for good.
//
// A subscription's CALLBACK may only name the subscriber itself: every URL must be http with a
// numeric host that is the address the SUBSCRIBE came from, or lies on the subnet of the
// interface it came in on without being the box itself; anything else is refused with 412, so
// that the box cannot be made to send events at third parties or at its own services. The
// subscriptions of a service are bounded, and one whose deliveries keep failing is dropped. SIDs
// are "uuid:" and a random (version 4) UUID from the kernel's strong source.
//
// Threads: state variables may be set from any thread; the manager's mutex guards the
// variables and the subscriptions. Requests, the notification task and the delivery outcomes
// run on the stack's task thread.
#pragma once

#include "upnp/pupnp_dvc_service.h"
#include "upnp/pupnp_gena.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_http_client.h"
#include "upnp/pupnp_parts.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;
typedef struct pupnp_http_server pupnp_http_server;

// Modes of a manager.
enum {
    PUPNP_DVC_EVTMGR_MODE_UNUSED = 0,
    PUPNP_DVC_EVTMGR_MODE_STATE_VARIABLES = 1,
    PUPNP_DVC_EVTMGR_MODE_MESSAGE_BUILDERS = 2,
};

// One subscription.
typedef struct pupnp_dvc_evtmgr_sub_info {
    pu_str_array callback_urls;  // in the order of the CALLBACK header
    char sid[PUPNP_GENA_SID_SIZE];
    uint32_t seq;            // of the last event sent; 0 for the initial event
    int64_t expiry;          // seconds of the stack's task clock; 0 would mean never
    uint32_t failures;       // deliveries failed in a row
    uint64_t initial_after;  // monotonic msec from which the initial event goes; 0: sent
} pupnp_dvc_evtmgr_sub_info;

typedef struct pupnp_dvc_evtmgr {
    pupnp *handle;
    uint32_t timeout;    // subscription time-out, seconds
    uint32_t rate;       // maximum event rate, seconds
    int64_t last_event;  // when the last change event was sent, task clock seconds
    pu_mutex mutex;
    uint32_t task_id;        // the notification task; 0 when none
    pu_array subscriptions;  // pupnp_dvc_evtmgr_sub_info
    uint32_t mode;           // PUPNP_DVC_EVTMGR_MODE_*
    // State-variable mode.
    pu_param values;   // current values of the evented variables
    pu_param pending;  // changes waiting for the next event
    // Message-builder mode.
    uint8_t changed;
    pupnp_dvc_evtmgr_message_builder initial_builder;
    void *initial_argument;
    pupnp_dvc_evtmgr_message_builder change_builder;
    void *change_argument;
    pu_uchar_array event;  // property-set work space of the task thread
} pupnp_dvc_evtmgr;

// Installs the event managers and the SUBSCRIBE/UNSUBSCRIBE handler into the stack's part
// tables; once, before the first stack is made (after pupnp_http_install).
void pupnp_dvc_evtmgr_install(void);
// The table installed by pupnp_dvc_evtmgr_install.
const pupnp_dvc_evtmgr_ops *pupnp_dvc_evtmgr_get_ops(void);

// Service forms, for the UPnP service of the instance (found by its service id and its
// device's UDN).
pu_bool pupnp_dvc_service_evtmgr_set_state_variable(pupnp_dvc_service_instance *instance,
                                                    const char *name, const char *value);
pu_bool pupnp_dvc_service_evtmgr_notify_state_variable_changed(
    pupnp_dvc_service_instance *instance);
pu_bool pupnp_dvc_service_evtmgr_set_message_handler(
    pupnp_dvc_service_instance *instance, pupnp_dvc_evtmgr_message_builder initial_builder,
    void *initial_argument, pupnp_dvc_evtmgr_message_builder change_builder, void *change_argument);

// Time-out and rate 0 give the defaults of pupnp_gena.h.
pu_bool pupnp_dvc_evtmgr_init(pupnp_dvc_evtmgr *manager, pupnp *handle, uint32_t timeout,
                              uint32_t rate);
void pupnp_dvc_evtmgr_free(pupnp_dvc_evtmgr *manager);
// Registers / removes the notification task (due at once, then every second).
pu_bool pupnp_dvc_evtmgr_start(pupnp_dvc_evtmgr *manager);
void pupnp_dvc_evtmgr_stop(pupnp_dvc_evtmgr *manager);
// Both values as they are, without defaults.
void pupnp_dvc_evtmgr_setup(pupnp_dvc_evtmgr *manager, uint32_t timeout, uint32_t rate);
// State-variable mode: the first value of a name makes it evented without an event; a later
// one waits as pending and makes the notification task due at once. Refused in
// message-builder mode.
pu_bool pupnp_dvc_evtmgr_set_state_variable(pupnp_dvc_evtmgr *manager, const char *name,
                                            const char *value);
// Message-builder mode only: a change event is to be built at the next chance.
pu_bool pupnp_dvc_evtmgr_notify_state_variable_changed(pupnp_dvc_evtmgr *manager);
// Refused when the state-variable mode is in use.
pu_bool pupnp_dvc_evtmgr_set_message_handler(pupnp_dvc_evtmgr *manager,
                                             pupnp_dvc_evtmgr_message_builder initial_builder,
                                             void *initial_argument,
                                             pupnp_dvc_evtmgr_message_builder change_builder,
                                             void *change_argument);

// The requests, on the task thread. Each answers on the connection and returns true, or
// returns false with the status for the HTTP server to answer in *status (NULL when the
// connection is only to be closed). subscribe checks the CALLBACK against the connection's
// addresses and answers; the notification task sends the initial event shortly after.
pu_bool pupnp_dvc_evtmgr_subscribe(pupnp_dvc_evtmgr *manager, const char *callback,
                                   pupnp_http_server *connection, const char **status);
pu_bool pupnp_dvc_evtmgr_renewal(pupnp_dvc_evtmgr *manager, const char *sid,
                                 pupnp_http_server *connection, const char **status);
pu_bool pupnp_dvc_evtmgr_unsubscribe(pupnp_dvc_evtmgr *manager, const char *sid,
                                     pupnp_http_server *connection, const char **status);
// The interfaces changed: every subscription is dropped.
void pupnp_dvc_evtmgr_netif_change_handler(pupnp_dvc_evtmgr *manager);
// The SUBSCRIBE/UNSUBSCRIBE handler that the HTTP server calls for a UPnP service.
pu_bool pupnp_dvc_evtmgr_http_handler(pupnp_dvc_service *service, pupnp_dvc_context *context,
                                      pupnp_dvc_service_upnp_accept_subscription_request *request,
                                      const char **status);

// Subscription records. init makes the SID and takes every text between "<" and the next ">"
// of the CALLBACK value as a URL (at least one); expiry is now plus the time-out.
pu_bool pupnp_dvc_evtmgr_sub_info_init(pupnp_dvc_evtmgr_sub_info *record, const char *callback,
                                       uint32_t timeout);
void pupnp_dvc_evtmgr_sub_info_free(pupnp_dvc_evtmgr_sub_info *record);
// Index of the record with the SID / whose first callback URL is url; the count when none.
uint32_t pupnp_dvc_evtmgr_sub_info_array_find_sid(const pu_array *records, const char *sid);
uint32_t pupnp_dvc_evtmgr_sub_info_array_find_callback(const pu_array *records, const char *url);
// Release the records from position n on and shorten the array / all of them / all of them
// and the array / the one at n.
pu_bool pupnp_dvc_evtmgr_sub_info_array_truncate_length_object(pu_array *records, uint32_t n);
pu_bool pupnp_dvc_evtmgr_sub_info_array_truncate_object(pu_array *records);
void pupnp_dvc_evtmgr_sub_info_array_free_object(pu_array *records);
pu_bool pupnp_dvc_evtmgr_sub_info_array_remove_object(pu_array *records, uint32_t n);

// Reading a SUBSCRIBE's headers: a renewal (SID) or a new subscription (CALLBACK, NT); the
// out-parameters point into the connection's headers. False with *status 400 or 412.
pu_bool pupnp_http_server_dvc_gena_read_subscribe_request_header(pupnp_http_server *connection,
                                                                 pu_bool *renewal, const char **sid,
                                                                 const char **callback,
                                                                 const char **status);
pu_bool pupnp_http_server_dvc_gena_read_unsubscribe_request_header(pupnp_http_server *connection,
                                                                   const char **sid,
                                                                   const char **status);
// 200 with the common response headers ("Connection: close"), SID and TIMEOUT (subscribe) and
// "Content-Length: 0", flushed; headers is work space.
pu_bool pupnp_http_server_dvc_gena_write_subscribe_response(pupnp_http_server *connection,
                                                            const char *sid, uint32_t timeout,
                                                            pu_str_array *headers);
pu_bool pupnp_http_server_dvc_gena_write_unsubscribe_response(pupnp_http_server *connection,
                                                              pu_str_array *headers);

// One NOTIFY to url with the property set as body; false when the stack is not running or the
// request cannot be issued (it is then released and completion never called).
pu_bool pupnp_http_client_dvc_gena_notify_event(pupnp *handle, const char *url, const char *sid,
                                                uint32_t seq, const void *body, uint32_t length,
                                                int32_t timeout,
                                                pupnp_http_client_callback completion,
                                                void *argument, int32_t *id);
