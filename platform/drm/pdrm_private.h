// What the files of the DRM stand-in share: the log tag and the failure injection lookup.
#pragma once

#include <stdint.h>

#define PDRM_TAG "pdrm"

// The code injected for the next call of the named function (counting that call down), or
// 0 when none is armed.
uint32_t pdrm_injected_failure(const char *call);
