// X_DeviceManagerJSON: whether the media server runs, and its start and stop, for the
// administration front end. It lives on the management device beside the X_DeviceManager
// service it calls over loopback, so that it answers while the media server is stopped. Both
// paths are kept to the box itself, as X_DeviceManager's actions are.
#pragma once

#include "control/json_soap.h"
#include "control/soapclient.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;

#define DMJ_SERVICE_ID "urn:harlok-com:serviceId:X_DeviceManagerJSON"
#define DMJ_TARGET_SERVICE_ID "urn:harlok-com:serviceId:X_DeviceManager"

namespace pemra::dms::soapclient {

class xdms : public iservice {
public:
    using iservice::iservice;
    ~xdms() override = default;
};

class xdms_getstatus : public iaction {
public:
    xdms_getstatus();
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
    pu_bool status = false;  // the media server runs
};

class xdms_start : public iaction {
public:
    xdms_start();
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
};

class xdms_stop : public iaction {
public:
    xdms_stop();
    pu_bool make_request_body(pu_uchar_array &body) override;
    pu_bool parse_response_body(const char *body, size_t length) override;
};

}  // namespace pemra::dms::soapclient

namespace pemra::dms::dms {

class dmsaccessor : public json_service_accessor<util::svcaccessor, soapclient::xdms> {
public:
    explicit dmsaccessor(const char *service_id);
};

}  // namespace pemra::dms::dms

// Registers the service on the management device (after its X_DeviceManager).
// The service's query interface, under its service id.
pupnp_query_interface dmj_get_query_interface(void);
pu_bool dmj_register_service(pupnp *handle);
