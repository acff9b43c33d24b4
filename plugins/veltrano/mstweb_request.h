// The form fields of a controller request: the query of a GET or the body of a POST, split
// into decoded names and values with bounds, and the log line of each pair with its secrets
// masked. One parser serves the request thread, the tests and the fuzz target.
#pragma once

#include <stdint.h>

#include "util/pu_str_array.h"
#include "util/pu_types.h"

#define MSTWEB_REQUEST_MAX (64u * 1024u)  // bytes of a query or body
#define MSTWEB_REQUEST_PAIRS_MAX 256u
#define MSTWEB_REQUEST_VALUE_MAX 4096u  // bytes of a decoded name or value

typedef enum mstweb_request_result {
    MSTWEB_REQUEST_OK = 0,
    MSTWEB_REQUEST_TOO_LARGE = 1,  // answered 413
    MSTWEB_REQUEST_BAD = 2,        // answered 400
} mstweb_request_result;

// Splits the form text (length bytes, not NUL-terminated) into names and values; an empty text
// gives empty lists. Every name and value must be text an XML reply may carry (UTF-8 without
// control characters), so that whatever a reply repeats stays well-formed.
mstweb_request_result mstweb_request_parse_query(const char *text, uint32_t length,
                                                 pu_str_array *names, pu_str_array *values);
// The field carries a secret (a password, the session id or the CSRF token).
pu_bool mstweb_request_is_secret(const char *name);
// Logs "## %u: (%s=%s)" per pair at info level, with "***" for the value of a secret.
void mstweb_request_log_query(const pu_str_array *names, const pu_str_array *values);
