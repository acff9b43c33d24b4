// The plug-in's synchronous SOAP client: the pages change shared folders, file types and client
// access by posting the daemon's own actions to it over the loopback interface, as any control
// point would, after the plug-in's own login, session and CSRF checks. The request and reply
// envelopes are written and read by the daemon's action codecs, which the caller hands in.
//
// Control URLs come from the running device's description (the service's controlURL) on the
// loopback address of the stack's IP version, so a changed control path cannot send the pages
// to a wrong or absent service. One call opens one connection and frees everything before it
// returns; a reply body over UTIL_SOAP_MAX_REPLY_BYTES fails the call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;
typedef struct pu_http_client pu_http_client;

#define UTIL_SOAP_RECEIVE_BUFFER_SIZE 8192u
#define UTIL_SOAP_SEND_BUFFER_SIZE 256
#define UTIL_SOAP_CONNECT_TIMEOUT_MS 30000
#define UTIL_SOAP_WRITE_TIMEOUT_MS 30000
#define UTIL_SOAP_READ_TIMEOUT_MS 90000
#define UTIL_SOAP_READ_PIECE_BYTES 512u
#define UTIL_SOAP_MAX_REPLY_BYTES (16u * 1024u * 1024u)
#define UTIL_SOAP_ERROR_CODE_MAX 16u

#define UTIL_SOAP_CDS_SERVICE_ID "urn:upnp-org:serviceId:ContentDirectory"
#define UTIL_SOAP_ACS_SERVICE_ID "urn:harlok-com:serviceId:X_AccessControl"

// Writes the whole request envelope for the argument.
typedef pu_bool (*util_soap_body_writer)(const void *argument, pu_uchar_array *out);
// Reads the reply envelope and stores its results in the caller's data.
typedef pu_bool (*util_soap_reply_reader)(const char *body, size_t length, void *data);

typedef struct util_soap_action {
    const char *service_type;
    const char *action_name;
    const char *control_url;
    util_soap_body_writer writer;
    util_soap_reply_reader reader;  // NULL: the reply body is not read
} util_soap_action;

pu_bool util_soap_request(const util_soap_action *action, const void *argument, void *data);
// On a SOAP fault the fault's UPnP error code is handed back (the caller frees it with
// pu_alloc_free); it stays NULL when the fault could not be read.
pu_bool util_soap_request2(const util_soap_action *action, const void *argument, void *data,
                           char **error_code);
pu_bool util_soap_post(const util_soap_action *action, const void *argument, void *data,
                       char **error_code);
// Reads the whole reply body in pieces of UTIL_SOAP_READ_PIECE_BYTES, at most
// UTIL_SOAP_MAX_REPLY_BYTES.
pu_bool util_soap_read_body(pu_http_client *client, pu_uchar_array *out);

// The loopback control URL of the service with the id on the stack's devices.
pu_bool util_soap_control_url(pupnp *handle, const char *service_id, std::string *url);

// Test hook: every later lookup gives this URL (NULL ends it), so that the pages can be driven
// against a scripted server without a running device.
void util_soap_set_control_url_override(const char *url);

// The time-outs of every later call (the tests shorten them); 0 restores the default.
void util_soap_set_timeouts(int32_t connect_ms, int32_t write_ms, int32_t read_ms);
