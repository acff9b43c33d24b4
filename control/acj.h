// X_AccessControlJSON: the administration front end lists, allows and denies client devices.
// Each of the six paths (the last path segment, compared exactly) runs one action of the
// device's X_AccessControl service over loopback through the synchronous SOAP client, one
// action at a time per service. The device lists add what the access-control table does not
// hold: each MAC address's IP address from the ARP table and, for devices without a friendly
// name, a host name that a monitor thread finds by reverse look-up every 5000 ms. The JSON is
// written one member a line, every line ending in CR LF.
//
// Decisions a reader would not guess:
// - Every path is kept to the box itself: X_AccessControl answers only the box, and the lists
//   are the access-control table.
// - The control URL is the one the device description gives X_AccessControl, else the fixed
//   path ACJ_CONTROL_PATH, on loopback of the stack's HTTP port.
// - The monitor's first cycle fetches the lists whatever the PermissionsUpdateID says, so names
//   show after it even on a box whose id is still 0. Addresses are resolved outside the table's
//   lock, at most ACJ_RESOLVE_PER_CYCLE a cycle; the table keeps at most ACJ_MAX_HOSTNAMES
//   addresses (the oldest go), and an address whose name was not found is never tried again.
// - Names are data: the JSON writer escapes them, and a name that is not valid UTF-8 is left
//   out. The front end must escape them for HTML.
#pragma once

#include <stdint.h>

#include "server/recorder/dmspu_soap_client.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_mutex.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_thread.h"
#include "util/pu_types.h"

typedef struct digital_media_server digital_media_server;

#define ACJ_SERVICE_ID "urn:harlok-com:serviceId:X_AccessControlJSON"
#define ACJ_TARGET_SERVICE_ID "urn:harlok-com:serviceId:X_AccessControl"
#define ACJ_CONTROL_PATH "/dms/control/X_AccessControl"
#define ACJ_USER_AGENT "DLNADOC/1.50"
// The monitor's cycle, the addresses it resolves in one cycle and the table's size.
#define ACJ_MONITOR_INTERVAL_MS 5000u
#define ACJ_RESOLVE_PER_CYCLE 32u
#define ACJ_MAX_HOSTNAMES 1024u
// The table's mark for an address whose name was not found.
#define ACJ_UNKNOWN_HOSTNAME "XXXUNKOWNXXX"
// The host buffer of one reverse look-up.
#define ACJ_HOSTNAME_BUFFER_SIZE 1025u

// One X_AccessControl action: the client's descriptor first (its writer and reader get it), then
// the arguments (the caller's strings) and the results (pointers into the client's parameters,
// valid until its next call).
typedef struct acs_soap_action {
    dmspu_soap_action base;
    struct {
        const char *mac_list;
        const char *permission;
        const char *entries;
    } in;
    struct {
        const char *mac_list;
        const char *friendly_name_list;
        const char *device_description_url_list;
        const char *permission;
        uint32_t permissions_update_id;
    } out;
} acs_soap_action;

void acs_soap_action_set_permissions_init(acs_soap_action *action, const char *mac_list,
                                          const char *permission);
void acs_soap_action_remove_entries_init(acs_soap_action *action, const char *entries);
void acs_soap_action_get_allow_list_init(acs_soap_action *action);
void acs_soap_action_get_deny_list_init(acs_soap_action *action);
void acs_soap_action_set_default_permission_init(acs_soap_action *action, const char *permission);
void acs_soap_action_get_default_permission_init(acs_soap_action *action);
void acs_soap_action_get_permissions_update_id_init(acs_soap_action *action);

struct acj_state;

typedef struct hostname_monitor {
    pu_bool running;
    pu_thread thread;
    pu_mutex lock;  // running, exited and the wait
    pu_cond wake;
    struct acj_state *owner;
    pu_str_array mac_list;  // of the last fetched allow and deny lists
    uint32_t update_id;     // the PermissionsUpdateID of that fetch
    pu_bool fetched;        // a fetch succeeded since start
    pu_param hostnames;     // IP address text -> host name
    pu_mutex hostnames_lock;
    pu_bool exited;  // the thread has left its loop
} hostname_monitor;

typedef struct acj_state {
    dmspu_soap_client client;
    pu_mutex client_lock;  // every action holds it for the whole call
    hostname_monitor monitor;
} acj_state;

// The service's query interface, under its service id.
pupnp_query_interface acj_get_query_interface(void);
// Registers the service on the media server device (a row of the platform service table).
pu_bool acj_register_service(digital_media_server *server);
