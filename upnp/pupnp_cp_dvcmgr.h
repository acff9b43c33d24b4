// The control point's device manager: the list of UPnP devices of chosen types present on the
// network. It listens to SSDP announcements and search answers, fetches each new device's
// description with the stack's asynchronous HTTP client, lets its users decide whether the
// device may join, tells them when a device joins and when it leaves (byebye, expiry of its
// announcement, network change, removal), and lets them walk the joined devices.
//
// Decisions a reader would not guess:
// - A device is known by its sender: its description is fetched only from a Location whose
//   host is the address the announcement or answer came from, and a later announcement or a
//   byebye changes it only when it comes from that address. The one exception is a device
//   known over IPv6 that is heard over IPv4: its IPv6 record is dropped (a joined one leaves,
//   with the leave handlers) and the device is fetched again over IPv4.
// - Fetches under way are bounded (PUPNP_CP_DVCMGR_MAX_PENDING devices; each body by the
//   stack's maximum HTTP body size, and descriptions above PUPNP_CP_DVCMGR_MAX_DESCRIPTION_SIZE
//   are refused), so a flood of announcements costs bounded memory.
// - Announcements are taken only while the manager is started, so no device joins without
//   the expiry task that makes it leave.
// - Handlers are never called with the manager's mutex held, except the visitors of the visit
//   functions. The lists of handlers are read under the mutex and called from a copy.
//
// Life: init (before pupnp_start) -> start (after pupnp_start) -> stop (after pupnp_stop) ->
// free. Free only a stopped manager of a stopped stack: a description fetch under way refers to
// the manager until the stack's task thread has ended it.
#pragma once

#include "upnp/pupnp_http_client.h"
#include "upnp/pupnp_ssdp.h"
#include "util/net/pu_ip.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_scheduler.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;
typedef struct pupnp_impl pupnp_impl;
typedef struct pupnp_cp_dvcmgr pupnp_cp_dvcmgr;

// Search MX after init, in seconds.
#define PUPNP_CP_DVCMGR_DEFAULT_MX 3u
// The expiry task runs this often, in seconds.
#define PUPNP_CP_DVCMGR_EXPIRY_PERIOD_SEC 2
// Description fetches: time-out of each attempt, attempts in all, and the wait before a retry.
#define PUPNP_CP_DVCMGR_REQUEST_TIMEOUT_MSEC 30000
#define PUPNP_CP_DVCMGR_REQUEST_ATTEMPTS 5u
#define PUPNP_CP_DVCMGR_RETRY_WAIT_SEC 1
// Devices whose description is being fetched at one time, and the largest description taken.
#define PUPNP_CP_DVCMGR_MAX_PENDING 16u
#define PUPNP_CP_DVCMGR_MAX_DESCRIPTION_SIZE 262144u

// A device record. The texts are owned by the record.
typedef struct pupnp_cp_dvcmgr_device {
    pu_ip sender;       // the address the announcement or answer came from
    char *location;     // the description URL
    char *udn;          // the USN up to the first "::"
    char *device_type;  // NT of an announcement, ST of a search answer
    int64_t expiry;     // task clock seconds (pu_time_monotonic_sec): the last announcement plus
                        // its max-age
    // Set to NULL by the manager, copied with the record and never read or freed by it: an
    // allow-join handler may set it, and the join and leave handlers of the same user read it.
    void *user_data;
} pupnp_cp_dvcmgr_device;

// The fetched description given to allow-join and join handlers; valid only during the call.
typedef struct pupnp_cp_dvcmgr_dvcdsc {
    const char *location;
    const uint8_t *body;
    uint32_t length;
    const pu_str_array *headers;  // the response's header lines
} pupnp_cp_dvcmgr_dvcdsc;

typedef pu_bool (*pupnp_cp_dvcmgr_allow_join_handler)(pupnp_cp_dvcmgr *manager,
                                                      pupnp_cp_dvcmgr_device *device,
                                                      const pupnp_cp_dvcmgr_dvcdsc *description,
                                                      void *argument);
typedef void (*pupnp_cp_dvcmgr_join_handler)(pupnp_cp_dvcmgr *manager,
                                             const pupnp_cp_dvcmgr_device *device,
                                             const pupnp_cp_dvcmgr_dvcdsc *description,
                                             void *argument);
typedef void (*pupnp_cp_dvcmgr_leave_handler)(pupnp_cp_dvcmgr *manager,
                                              const pupnp_cp_dvcmgr_device *device, void *argument);
// Non-zero when the hook has started a fetch itself (pupnp_cp_dvcmgr_request_dvcdsc).
typedef int (*pupnp_cp_dvcmgr_request_dvcdsc_hook)(pupnp_cp_dvcmgr *manager,
                                                   const pupnp_ssdp_message *message,
                                                   void *argument);
// False drops the device.
typedef pu_bool (*pupnp_cp_dvcmgr_dvcdsc_response_hook)(
    pupnp_cp_dvcmgr *manager, const pupnp_http_client_response_info *response, void *argument);
// Visitors: false ends the visit.
typedef pu_bool (*pupnp_cp_dvcmgr_visitor)(const pupnp_cp_dvcmgr_device *device, void *argument);

struct pupnp_cp_dvcmgr {
    pupnp_impl *state;
    uint8_t started;
    pu_scheduled_task expiry_task;
    uint32_t expiry_task_id;  // 0 while not registered
    uint32_t search_mx;
    pu_mutex mutex;  // guards everything below
    pu_str_array target_types;
    pu_array devices;                  // joined pupnp_cp_dvcmgr_device records
    pu_array pending;                  // the same, description being fetched
    pu_ptr_array allow_join_handlers;  // (function, argument) pairs
    pu_ptr_array join_handlers;
    pu_ptr_array leave_handlers;
    pupnp_cp_dvcmgr_request_dvcdsc_hook request_dvcdsc_hook;
    void *request_dvcdsc_hook_argument;
    pupnp_cp_dvcmgr_dvcdsc_response_hook dvcdsc_response_hook;
    void *dvcdsc_response_hook_argument;
    pu_uchar_array udn;  // scratch for the UDN of a message
    pu_str_array search_headers;
    char *user_agent;  // NULL: none
};

pu_bool pupnp_cp_dvcmgr_init(pupnp_cp_dvcmgr *manager, pupnp *handle);
void pupnp_cp_dvcmgr_free(pupnp_cp_dvcmgr *manager);
// After pupnp_start: registers the expiry task and sends the searches.
pu_bool pupnp_cp_dvcmgr_start(pupnp_cp_dvcmgr *manager);
// After pupnp_stop: removes the expiry task and clears the devices (leave handlers called).
pu_bool pupnp_cp_dvcmgr_stop(pupnp_cp_dvcmgr *manager);
pu_bool pupnp_cp_dvcmgr_is_running(pupnp_cp_dvcmgr *manager);

// "ssdp:all" or a device type URN; a type already present succeeds at once.
pu_bool pupnp_cp_dvcmgr_set_target_device_type(pupnp_cp_dvcmgr *manager, const char *type);
// Removes the type and the devices of that type or a higher version of it (joined ones leave).
pu_bool pupnp_cp_dvcmgr_remove_target_device_type(pupnp_cp_dvcmgr *manager, const char *type);
// One search per target type, with the search headers and the MX.
pu_bool pupnp_cp_dvcmgr_search(pupnp_cp_dvcmgr *manager);
void pupnp_cp_dvcmgr_set_search_mx(pupnp_cp_dvcmgr *manager, uint32_t mx);
pu_bool pupnp_cp_dvcmgr_set_search_headers(pupnp_cp_dvcmgr *manager, const pu_str_array *headers);
pu_bool pupnp_cp_dvcmgr_set_user_agent(pupnp_cp_dvcmgr *manager, const char *text);

// Handler lists: a pair already present is not added twice; the remove forms take every pair
// with the function, the 2 forms the first pair equal to both.
pu_bool pupnp_cp_dvcmgr_set_allow_join_handler(pupnp_cp_dvcmgr *manager,
                                               pupnp_cp_dvcmgr_allow_join_handler handler,
                                               void *argument);
pu_bool pupnp_cp_dvcmgr_set_join_handler(pupnp_cp_dvcmgr *manager,
                                         pupnp_cp_dvcmgr_join_handler handler, void *argument);
pu_bool pupnp_cp_dvcmgr_set_leave_handler(pupnp_cp_dvcmgr *manager,
                                          pupnp_cp_dvcmgr_leave_handler handler, void *argument);
pu_bool pupnp_cp_dvcmgr_remove_allow_join_handler(pupnp_cp_dvcmgr *manager,
                                                  pupnp_cp_dvcmgr_allow_join_handler handler);
pu_bool pupnp_cp_dvcmgr_remove_join_handler(pupnp_cp_dvcmgr *manager,
                                            pupnp_cp_dvcmgr_join_handler handler);
pu_bool pupnp_cp_dvcmgr_remove_leave_handler(pupnp_cp_dvcmgr *manager,
                                             pupnp_cp_dvcmgr_leave_handler handler);
pu_bool pupnp_cp_dvcmgr_remove_allow_join_handler2(pupnp_cp_dvcmgr *manager,
                                                   pupnp_cp_dvcmgr_allow_join_handler handler,
                                                   void *argument);
pu_bool pupnp_cp_dvcmgr_remove_join_handler2(pupnp_cp_dvcmgr *manager,
                                             pupnp_cp_dvcmgr_join_handler handler, void *argument);
pu_bool pupnp_cp_dvcmgr_remove_leave_handler2(pupnp_cp_dvcmgr *manager,
                                              pupnp_cp_dvcmgr_leave_handler handler,
                                              void *argument);
void pupnp_cp_dvcmgr_set_request_dvcdsc_hook(pupnp_cp_dvcmgr *manager,
                                             pupnp_cp_dvcmgr_request_dvcdsc_hook hook,
                                             void *argument);
void pupnp_cp_dvcmgr_set_dvcdsc_response_hook(pupnp_cp_dvcmgr *manager,
                                              pupnp_cp_dvcmgr_dvcdsc_response_hook hook,
                                              void *argument);

// Starts fetching the description of a pending device at the location (extra header lines may
// be NULL); non-zero when the fetch has started.
int pupnp_cp_dvcmgr_request_dvcdsc(pupnp_cp_dvcmgr *manager, const char *location,
                                   const pu_str_array *headers, int32_t timeout);

pu_bool pupnp_cp_dvcmgr_get_device_count(pupnp_cp_dvcmgr *manager, uint32_t *count);
// Joined devices of the type or a higher version of it.
pu_bool pupnp_cp_dvcmgr_get_device_count_by_type(pupnp_cp_dvcmgr *manager, const char *type,
                                                 uint32_t *count);
// Visit the joined devices in list order under the manager's mutex.
pu_bool pupnp_cp_dvcmgr_visit_device(pupnp_cp_dvcmgr *manager, pupnp_cp_dvcmgr_visitor visitor,
                                     void *argument);
pu_bool pupnp_cp_dvcmgr_visit_device_by_type(pupnp_cp_dvcmgr *manager, const char *type,
                                             pupnp_cp_dvcmgr_visitor visitor, void *argument);
pu_bool pupnp_cp_dvcmgr_visit_device_by_udn(pupnp_cp_dvcmgr *manager, const char *udn,
                                            pupnp_cp_dvcmgr_visitor visitor, void *argument);
// Takes the joined device with the UDN out and calls the leave handlers with it; true also
// when no such device is joined.
pu_bool pupnp_cp_dvcmgr_remove_device(pupnp_cp_dvcmgr *manager, const char *udn);
// Drops every pending device and lets every joined one leave (last to first).
pu_bool pupnp_cp_dvcmgr_clear_device(pupnp_cp_dvcmgr *manager);

// Device records.
pu_bool pupnp_cp_dvcmgr_device_copy(pupnp_cp_dvcmgr_device *destination,
                                    const pupnp_cp_dvcmgr_device *source);
void pupnp_cp_dvcmgr_device_free(pupnp_cp_dvcmgr_device *device);
