// The AutoRemover's JSON paths for the administration front end: whether removal is available,
// the free-space threshold with its maximum, and the remove-protect flag of recordings, both in
// the content database and in the recordings' container files. The JSON frame of the control
// services (control/json_frame.h) runs the requests and applies the web policy: every path is
// open to the LAN; the three changing ones take only POST and no foreign Origin.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "control/json_frame.h"

// Requests that may run at once, object ids of one request.
#define ARS_HTTP_MAX_REQUESTS 16u
#define ARS_HTTP_MAX_OBJECT_IDS 1000u
// The status of a threshold above its maximum.
#define ARS_HTTP_STATUS_ABOVE_MAX "480"

extern const json_path ars_http_paths[];
extern const uint32_t ars_http_path_count;

// The DIDL-Lite block of a container with bit value 2 of the item's pemra:info set or cleared
// (other bits kept; the element added when missing, the pemra namespace declared on the root
// when it is not). False, with *out untouched, when the text does not parse, has no item or
// holds an info that is not a number.
bool ars_protect_rewrite(std::string_view didl, bool set, std::string *out);

// The body of /items/removeProtect/get for ids and their flags, in that order.
std::string ars_protect_flags_json(const std::vector<std::string> &ids,
                                   const std::vector<bool> &flags);
// {"failedObjectIds":[...]} for the ids whose container file was not updated.
std::string ars_failed_ids_json(const std::vector<std::string> &ids);
