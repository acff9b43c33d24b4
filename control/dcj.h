// X_DeviceConfigurationJSON: the media server device's friendly name for the administration
// front end: read, set and reset (an empty name, which X_DeviceConfiguration replaces by its
// default). Reading stays open to the LAN as GetFriendlyName is; setting and resetting are kept
// to the box itself, as SetFriendlyName is.
#pragma once

#include "control/json_soap.h"
#include "control/soapclient.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

typedef struct digital_media_server digital_media_server;

#define DCJ_SERVICE_ID "urn:harlok-com:serviceId:X_DeviceConfigurationJSON"
#define DCJ_TARGET_SERVICE_ID "urn:harlok-com:serviceId:X_DeviceConfiguration"

namespace pemra::dms::soapclient {

class xdcs : public iservice {
public:
    using iservice::iservice;
    ~xdcs() override = default;
};

class xdcs_getfriendlyname : public iaction {
public:
    xdcs_getfriendlyname();
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *friendly_name = nullptr;
};

class xdcs_setfriendlyname : public iaction {
public:
    explicit xdcs_setfriendlyname(const char *friendly_name);
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    const char *friendly_name;
};

}  // namespace pemra::dms::soapclient

namespace pemra::dms::dcs {

class dcsaccessor : public json_service_accessor<util::svcaccessor, soapclient::xdcs> {
public:
    explicit dcsaccessor(const char *service_id);
};

}  // namespace pemra::dms::dcs

// Registers the service on the media server device (a row of the platform service table).
// The service's query interface, under its service id.
pupnp_query_interface dcj_get_query_interface(void);
pu_bool dcj_register_service(digital_media_server *server);
