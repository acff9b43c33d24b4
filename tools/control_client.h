// What the two command-line tools share: the check that a control URL names the box itself
// (they speak only to the daemon on the box, over its loopback address), one HTTP exchange with
// the tools' time-outs, and reading a reply body of bounded size.
#pragma once

#include "util/http/pu_http_client.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// The tools' time-outs (connect, send, response head; each body read) in milliseconds.
#define TOOLS_CONNECT_TIMEOUT_MSEC 10000
#define TOOLS_SEND_TIMEOUT_MSEC 10000
#define TOOLS_READ_TIMEOUT_MSEC 30000
// A reply body larger than this fails the call.
#define TOOLS_MAX_REPLY_BYTES (16u * 1024u * 1024u)
// Bytes asked for per body read.
#define TOOLS_BODY_READ_SIZE 512u

// Sets the URL on the client when it is an http URL whose host is a loopback address literal
// (127.0.0.1 or [::1]); redirects are not followed. False otherwise.
pu_bool tools_set_box_url(pu_http_client *client, const char *url);
// POSTs body with the headers and reads the status into status (4 bytes) and the whole reply
// body into reply (NUL-terminated, not counted); false on a network error, a time-out or a
// body over TOOLS_MAX_REPLY_BYTES.
pu_bool tools_post(pu_http_client *client, const pu_str_array *headers, const char *body,
                   char *status, pu_uchar_array *reply);
// SIGPIPE would end a tool silently when the daemon closes early; the write fails instead.
void tools_ignore_sigpipe(void);
