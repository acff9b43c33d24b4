// The automatic downloader's JSON paths for the administration front end: filters and their
// conditions, tasks, items, settings, and the sources and destinations a task may name. The
// control services' frame (control/json_frame.h) runs each request on a thread of its own,
// counts them, and applies the web policy: every path is open to the LAN; the changing ones
// take only POST and no foreign Origin.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>

#include "control/json_frame.h"

#define ADS_HTTP_MAX_REQUESTS 16u
// Ids in one list parameter, bytes of one parameter value.
#define ADS_HTTP_MAX_LIST_IDS 1000u
#define ADS_HTTP_MAX_VALUE_BYTES 4096u

extern const json_path ads_http_paths[];
extern const uint32_t ads_http_path_count;

// Appends "name":"value" with the value escaped as a JSON string.
void ads_json_append_string(std::string *out, const char *name, std::string_view value);
// As ads_json_append_string after the ARIB additional symbols became their text forms.
void ads_json_append_text(std::string *out, const char *name, std::string_view value);
void ads_json_append_uint(std::string *out, const char *name, uint64_t value);
void ads_json_append_bool(std::string *out, const char *name, bool value);
