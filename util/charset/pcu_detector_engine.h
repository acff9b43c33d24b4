// The statistical character-set detection engine behind pcu_detector: a composite detector
// that feeds the same bytes to one prober per candidate character set and, when the data
// ends, reports the most confident one. This header is its handle-based entry layer; the
// classes are in pcu_detector_engine_private.h.
//
// Every entry returns 0 on success, -2 for a missing handle and -1 for other failures. The
// engine keeps no shared mutable state (its tables are constant), so handles on different
// threads are independent; one handle belongs to one thread at a time.
#pragma once

#include "util/pu_types.h"

// Language filter bits: which groups of probers a detector creates.
#define PCU_DETECTOR_FILTER_CHINESE_SIMPLIFIED 1u
#define PCU_DETECTOR_FILTER_CHINESE_TRADITIONAL 2u
#define PCU_DETECTOR_FILTER_JAPANESE 4u
#define PCU_DETECTOR_FILTER_KOREAN 8u
#define PCU_DETECTOR_FILTER_NON_CJK 16u
#define PCU_DETECTOR_FILTER_ALL 31u

class DllDetector;

// A new detector with all language filter bits; -1 when handle is NULL or memory runs out.
int dll_detector_create(DllDetector **handle);
int dll_detector_destroy(DllDetector *handle);
// Feeds bytes; -1 when a prober could not be created.
int dll_detector_handle_data(DllDetector *handle, const char *bytes, uint32_t length);
// The filter used by probers created afterwards (they are created when data first needs them).
int dll_detector_set_filter(DllDetector *handle, uint32_t bits);
// Weight of the probers whose character-set name equals name (every prober when NULL).
int dll_detector_set_weight(DllDetector *handle, const char *name, float weight);
// Ends the data; the answer is reported now.
int dll_detector_data_end(DllDetector *handle);
int dll_detector_reset(DllDetector *handle);
// The reported name; with none, "ASCII" for pure ASCII input (buffer of at least 6 bytes)
// and an empty text otherwise. -1 when buffer is NULL or too small.
int dll_detector_get_charset(DllDetector *handle, char *buffer, uint32_t size);
