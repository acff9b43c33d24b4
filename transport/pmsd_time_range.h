// The time span of a DLNA time-seek request ("timeseekrange.dlna.org"), in milliseconds from
// the start of the recording. The transporters that turn it into a byte range may move start
// and end to the times they actually found.
#pragma once

#include "util/pu_types.h"

typedef struct pmsd_time_range {
    uint32_t start;     // ms
    uint32_t end;       // ms; equal to the duration when the request named no end
    uint32_t duration;  // ms
} pmsd_time_range;
