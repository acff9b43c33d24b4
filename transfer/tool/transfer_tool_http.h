// The TransferTool's HTTP API frame: the path table in its fixed order (suffix match, the
// first path the request path ends with wins), the web policy of each path, the request
// parameters and the PIN code endpoints. The request threads and replies are the JSON
// services' frame (control/json_frame.h).
//
// Decisions a reader would not guess:
// - get_pin_code and set_pin_code answer the box alone (403 before a parameter is read); the
//   changing paths take POST only and no foreign Origin; the read paths stay open to the LAN.
#pragma once

#include <stdint.h>

#include "control/json_frame.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// The paths in dispatch order.
extern const json_path transfer_tool_paths[];
extern const uint32_t transfer_tool_path_count;

// Reads the parameters (query, else body; 64 KiB) and refuses a "src_ids" of more than
// TRANSFER_TOOL_SRC_IDS_MAX comma-separated ids: false with *status "400" or "413".
pu_bool transfer_tool_read_params(json_request *job, pu_param *out, const char **status);
