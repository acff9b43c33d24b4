// The UPnP boolean as SOAP arguments, state variables and DIDL-Lite attributes carry it.
// Reading is exact and case-sensitive: peers that send "TRUE" or " 1" are refused rather than
// guessed at.
#pragma once

#include "util/pu_types.h"

// "1", "true", "yes" give true; "0", "false", "no" give false; any other text (and NULL) fails
// and leaves *value untouched.
pu_bool pupnp_boolean_scan(const char *text, pu_bool *value);
