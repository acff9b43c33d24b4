// X_ScheduledRecordingExtJSON: the recording schedules that TVs booked, for the administration
// front end. Its one path, record_schedule/get, calls X_GetRecordScheduleList of the device's
// X_ScheduledRecordingExt over loopback and answers the list as JSON. Open to the LAN: the SOAP
// action gives TVs on the LAN the same list.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "control/json_soap.h"
#include "control/soapclient.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

typedef struct digital_media_server digital_media_server;

#define XSRSJ_SERVICE_ID "urn:harlok-com:serviceId:X_ScheduledRecordingExtJSON"
#define XSRSJ_TARGET_SERVICE_ID "urn:xsrs-org:serviceId:X_ScheduledRecordingExt"

namespace pemra::dmsp::soapclient {

class xsrs : public iservice {
public:
    using iservice::iservice;
    ~xsrs() override = default;
};

class xsrs_getrecordschedulelist : public iaction {
public:
    xsrs_getrecordschedulelist();
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;

    std::string SearchCriteria;
    std::string Filter;
    uint32_t StartingIndex = 0;
    uint32_t RequestedCount = 0;
    std::string SortCriteria;

    const char *Result = nullptr;  // points into values
    uint32_t NumberReturned = 0;
    uint32_t TotalMatches = 0;
    uint32_t UpdateID = 0;
};

}  // namespace pemra::dmsp::soapclient

namespace pemra::dmsp::sptv {

class xsrsaccessor : public json_service_accessor<util::svcaccessor, soapclient::xsrs> {
public:
    explicit xsrsaccessor(const char *service_id);
};

}  // namespace pemra::dmsp::sptv

// The reply body from a list's Result and the three numbers; false (out unspecified) when the
// Result is not well-formed XML or an item lacks its id, start, duration or channel. Items
// without desiredQualityMode or recordDestinationID give "" there; a title that is absent,
// empty or not UTF-8 is left out.
pu_bool xsrsj_write_schedule_list(const char *result, size_t length, uint32_t total_matches,
                                  uint32_t number_returned, uint32_t update_id, std::string *out);

// The service's query interface, under its service id, and its registration on the media
// server device (a row of the platform service table).
pupnp_query_interface xsrsj_get_query_interface(void);
pu_bool xsrsj_register_service(digital_media_server *server);
