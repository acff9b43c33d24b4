// Fuzzes the scheduled-recording JSON service's writer: the input is the Result of an
// X_GetRecordScheduleList answer, which comes from the SOAP peer. Whenever the writer accepts
// it, the JSON text must parse with RapidJSON (validating UTF-8) as an object whose results
// array has one object per item, each with the members that every item carries.
#include <rapidjson/document.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "control/xsrsj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string body;
    if (!xsrsj_write_schedule_list(reinterpret_cast<const char *>(data), size, 1, 2, 3, &body)) {
        return 0;
    }
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(body.c_str(), body.size());
    if (d.HasParseError() || !d.IsObject() || !d.HasMember("results") || !d["results"].IsArray()) {
        abort();
    }
    for (const auto &item : d["results"].GetArray()) {
        if (!item.IsObject()) abort();
        for (const char *name :
             {"id", "scheduledStartDateTime", "scheduledDuration", "scheduledChannelId",
              "desiredQualityMode", "recordDestinationId"}) {
            if (!item.HasMember(name) || !item[name].IsString()) abort();
        }
    }
    return 0;
}
