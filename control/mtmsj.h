// X_MediaTransportManagerJSON: whether media transfers run, for the administration front end.
// Its one path calls GetStatus of the device's X_MediaTransportManager over loopback and
// answers the bit mask (1 streaming, 2 upload, 4 DTCP move). Open to the LAN, as GetStatus is.
#pragma once

#include <stdint.h>

#include "control/json_soap.h"
#include "control/soapclient.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

typedef struct digital_media_server digital_media_server;

#define MTMSJ_SERVICE_ID "urn:harlok-com:serviceId:X_MediaTransportManagerJSON"
#define MTMSJ_TARGET_SERVICE_ID "urn:harlok-com:serviceId:X_MediaTransportManager"

namespace pemra::dmsp::soapclient {

class xmtms : public iservice {
public:
    using iservice::iservice;
    ~xmtms() override = default;
};

class xmtms_getstatus : public iaction {
public:
    xmtms_getstatus();
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    int16_t status = 0;
};

}  // namespace pemra::dmsp::soapclient

namespace pemra::dmsp::mtms {

class mtmsaccessor : public json_service_accessor<util::svcaccessor, soapclient::xmtms> {
public:
    explicit mtmsaccessor(const char *service_id);
};

}  // namespace pemra::dmsp::mtms

// Registers the service on the media server device (a row of the platform service table).
// The service's query interface, under its service id.
pupnp_query_interface mtmsj_get_query_interface(void);
pu_bool mtmsj_register_service(digital_media_server *server);
