// Codecs of the X_DeviceConfiguration service's two actions, its service type and its state
// variable name. Makers empty the body and write the envelope in the service type of the
// version (false for an unknown version or a failed buffer); parsers parse the envelope into the
// parameter list and hand out pointers into it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// "urn:schemas-harlok-com:service:X_DeviceConfiguration:1" for version 1, NULL for any other.
const char *xdcs_urn(uint32_t version);
const char *xdcs_state_variable_name_friendly_name(void);

const char *xdcs_action_name_get_friendly_name(void);
pu_bool xdcs_make_get_friendly_name(pu_uchar_array *body, uint32_t version);
pu_bool xdcs_parse_get_friendly_name(const char *body, size_t length, pu_param *params);
pu_bool xdcs_make_get_friendly_name_response(pu_uchar_array *body, uint32_t version,
                                             const char *friendly_name);
pu_bool xdcs_parse_get_friendly_name_response(const char *body, size_t length, pu_param *params,
                                              const char **friendly_name);

const char *xdcs_action_name_set_friendly_name(void);
pu_bool xdcs_make_set_friendly_name(pu_uchar_array *body, uint32_t version,
                                    const char *friendly_name);
pu_bool xdcs_parse_set_friendly_name(const char *body, size_t length, pu_param *params,
                                     const char **friendly_name);
pu_bool xdcs_make_set_friendly_name_response(pu_uchar_array *body, uint32_t version);
pu_bool xdcs_parse_set_friendly_name_response(const char *body, size_t length, pu_param *params);
