// The server name: the friendlyName of the media server device, read and changed through the
// stack's description functions, which keep the description file and announce the device
// again when the name changes.
#pragma once

#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;

#define MSTWEB_SERVER_NAME_MAX 64u  // characters

pu_bool mstweb_model_server_name_get(pupnp *handle, const char *udn, pu_uchar_array *out);
pu_bool mstweb_model_server_name_rename(pupnp *handle, const char *udn, const char *name);
// Valid UTF-8 of 1 to 64 characters without control characters.
pu_bool mstweb_model_server_name_is_acceptable(const char *name);
