// The control point's side of GENA: the subscriptions one stack holds on other devices'
// services. It sends SUBSCRIBE, renewal and UNSUBSCRIBE requests with the stack's asynchronous
// HTTP client, tracks each subscription's SID, time-out and expiry, asks its owner to renew
// half-way through the time-out, checks the sequence of incoming events and hands them to the
// owner. The HTTP server of the stack receives the NOTIFY requests and passes them here through
// the control point's GENA table of pupnp_http.h; pupnp_gena_cp_install puts this module there,
// once, before the first stack is created.
//
// Decisions a reader would not guess:
// - A SUBSCRIBE carries a CALLBACK that names the address the connection really leaves from:
//   the line is rewritten when the connection is made, with the local address of the
//   connected socket and the stack's HTTP port (an IPv6 address in brackets). So one
//   subscription works on whichever interface reaches the device.
// - The control point only asks for renewals (the renewal-due callback); renewing is the
//   owner's decision. A subscription not renewed is dropped once it has expired.
// - Callbacks are told without the mutex held; records are found again by request id or SID
//   when an answer arrives, so an answer for a subscription that is gone is dropped.
// - When the stack stops, every subscription is dropped. Its UNSUBSCRIBE can no longer leave,
//   as the stack has stopped running by then: owners that want the devices told unsubscribe
//   before pupnp_stop (the subscription keeper's stop does).
#pragma once

#include "upnp/pupnp_gena.h"
#include "upnp/pupnp_gena_cp_sub_info.h"
#include "upnp/pupnp_http_client.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;
typedef struct pupnp_impl pupnp_impl;
typedef struct pupnp_gena pupnp_gena_cp;

// The renewal task runs this often, in seconds.
#define PUPNP_GENA_CP_RENEWAL_PERIOD_SEC 5
// Request time-out of the UNSUBSCRIBE requests sent when the control point stops or drops a
// subscription on its own.
#define PUPNP_GENA_CP_UNSUBSCRIBE_TIMEOUT_MSEC 1000

// Results of an event.
enum {
    PUPNP_CP_EVENT_OK = 0,         // accepted in sequence
    PUPNP_CP_EVENT_FAILED = 1,     // empty body, or the answer could not be written
    PUPNP_CP_EVENT_MALFORMED = 2,  // the NOTIFY was refused for its headers
    PUPNP_CP_EVENT_FIRST_SEQ = 3,  // the initial event's SEQ was not 0
    PUPNP_CP_EVENT_MISSED = 4,     // an event is missing: SEQ not the next one
};

// An event of a subscription, valid only during the callback.
struct pupnp_cp_event_info {
    const char *event_url;  // the subscription's event URL
    int32_t result;         // PUPNP_CP_EVENT_*
    const pu_str_array *headers;
    uint32_t seq;
    const uint8_t *body;
    uint32_t length;
};

struct pupnp_gena {
    pupnp_impl *state;
    uint8_t enabled;
    pu_array subscriptions;  // pupnp_gena_cp_sub_info, active
    pu_array pending;        // pupnp_gena_cp_sub_info, waiting for an answer
    pu_mutex mutex;
    uint32_t renewal_task_id;  // 0 when none
};

// Installs this module into the HTTP part's control-point table (see the top of this file).
void pupnp_gena_cp_install(void);

pu_bool pupnp_gena_cp_init(pupnp_gena_cp *gena, pupnp_impl *state);
void pupnp_gena_cp_free(pupnp_gena_cp *gena);
// While the stack runs, switching on registers the renewal task; switching off drops the
// pending requests, unsubscribes every subscription and removes the task.
pu_bool pupnp_gena_cp_enable_gena(pupnp_gena_cp *gena, pu_bool flag);
pu_bool pupnp_gena_cp_start(pupnp_gena_cp *gena);
void pupnp_gena_cp_stop(pupnp_gena_cp *gena);

// A SUBSCRIBE for the event URL; header lines may be NULL; the request id goes to *id.
pu_bool pupnp_gena_cp_subscribe(
    pupnp_gena_cp *gena, const char *event_url, const char *callback_path,
    const pu_str_array *headers, int32_t timeout, int32_t request_timeout,
    pupnp_http_client_callback subscribe_callback, void *subscribe_argument,
    pupnp_gena_cp_renewal_due_callback renewal_due_callback, void *renewal_due_argument,
    pupnp_gena_cp_event_callback event_callback, void *event_argument, int32_t *id);
pu_bool pupnp_gena_cp_subscribe_renewal(pupnp_gena_cp *gena, const char *sid,
                                        const pu_str_array *headers, int32_t request_timeout,
                                        pupnp_http_client_callback callback, void *argument,
                                        int32_t *id);
pu_bool pupnp_gena_cp_unsubscribe(pupnp_gena_cp *gena, const char *event_url,
                                  const pu_str_array *headers, int32_t request_timeout,
                                  pupnp_http_client_callback callback, void *argument, int32_t *id);
// Drops the pending request and the subscription of the URL, unsubscribing without a callback.
void pupnp_gena_cp_remove(pupnp_gena_cp *gena, const char *event_url);

// Stack-level forms.
pupnp_gena_cp *pupnp_gena_cp_get(pupnp *handle);
// Enables the HTTP server's control-point side and this module.
pu_bool pupnp_enable_gena_cp(pupnp *handle, pu_bool flag);
pu_bool pupnp_gena_subscribe(pupnp *handle, const char *event_url, const pu_str_array *headers,
                             int32_t timeout, int32_t request_timeout,
                             pupnp_http_client_callback subscribe_callback,
                             void *subscribe_argument,
                             pupnp_gena_cp_renewal_due_callback renewal_due_callback,
                             void *renewal_due_argument,
                             pupnp_gena_cp_event_callback event_callback, void *event_argument,
                             int32_t *id);
pu_bool pupnp_gena_subscribe_renewal(pupnp *handle, const char *sid, const pu_str_array *headers,
                                     int32_t request_timeout, pupnp_http_client_callback callback,
                                     void *argument, int32_t *id);
pu_bool pupnp_gena_unsubscribe(pupnp *handle, const char *event_url, const pu_str_array *headers,
                               int32_t request_timeout, pupnp_http_client_callback callback,
                               void *argument, int32_t *id);

// The requests, with the client's callback; each fails when the stack is not running. The
// SUBSCRIBE's CALLBACK is completed when the connection is made (see the top of this file).
pu_bool pupnp_http_client_cp_gena_subscribe(pupnp *handle, const char *event_url,
                                            const char *callback_path, const pu_str_array *headers,
                                            int32_t timeout, int32_t request_timeout,
                                            pupnp_http_client_callback callback, void *argument,
                                            int32_t *id);
pu_bool pupnp_http_client_cp_gena_renewal(pupnp *handle, const char *event_url,
                                          const pu_str_array *headers, const char *sid,
                                          int32_t timeout, int32_t request_timeout,
                                          pupnp_http_client_callback callback, void *argument,
                                          int32_t *id);
pu_bool pupnp_http_client_cp_gena_unsubscribe(pupnp *handle, const char *event_url,
                                              const pu_str_array *headers, const char *sid,
                                              int32_t request_timeout,
                                              pupnp_http_client_callback callback, void *argument,
                                              int32_t *id);
