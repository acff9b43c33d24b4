// Reading the UPnP error out of a SOAP fault that another device answered to an action, so
// that callers can report why the action failed.
#pragma once

#include <stddef.h>

#include "util/pu_param.h"
#include "util/pu_types.h"

// Empties arguments and fills it, in document order, with ("errorCode", text) and
// ("errorDescription", text) from the fault's detail/UPnPError; the outputs point into the
// list (NULL on failure). True when the whole body parsed as a SOAP envelope and both texts
// were found; an empty description counts. Nothing is logged.
pu_bool pupnp_soap_parse_error_response(const char *body, size_t length, pu_param *arguments,
                                        const char **error_code, const char **error_description);
