// The SOAP client classes through which the JSON control services call the device's own UPnP
// services over the loopback interface. Two families carry the same design: pemra::dmsp (the
// recorder-facing services) and pemra::dms (the media server and management device). In each:
//
// - util::svcaccessor binds one service of the local device by its service id; start looks it
//   up in the device's description and builds the loopback control URL ("http://127.0.0.1:port"
//   or "http://[::1]:port" when the stack runs IPv6 only, then the control path);
// - soapclient::iservice holds a control URL and a service type;
// - soapclient::iaction is one action: its name, a request writer and a response parser;
// - soapclient::requester posts one action to one service and parses the answer; a 500's SOAP
//   fault is kept in error_code and error_description.
//
// A requester belongs to the thread that built it; cancel() may be called from another thread
// and makes the exchange in progress (or the next one) fail. A reply body over
// SOAPCLIENT_MAX_RESPONSE_BYTES fails the call, so a peer cannot make a request thread grow
// without bound.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "util/http/pu_http.h"
#include "util/http/pu_http_client.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;

// Sizes and time-outs of every requester.
#define SOAPCLIENT_RECEIVE_BUFFER_SIZE 8192u
#define SOAPCLIENT_SEND_BUFFER_SIZE 256
#define SOAPCLIENT_CONNECT_TIMEOUT_MS 10000
#define SOAPCLIENT_SEND_TIMEOUT_MS 10000
#define SOAPCLIENT_RECEIVE_TIMEOUT_MS 30000
#define SOAPCLIENT_READ_PIECE_BYTES 512u
#define SOAPCLIENT_MAX_RESPONSE_BYTES (16u * 1024u * 1024u)
#define SOAPCLIENT_USER_AGENT "UPnP/1.0 DLNADOC/1.50"

// The loopback control URL of the first service with the id in the stack's descriptions
// (root devices, description order); false when there is none.
pu_bool soapclient_find_control_url(pupnp *handle, const char *service_id, std::string *url);

namespace pemra::dms {

namespace soapclient {

class iservice {
public:
    iservice(const char *control_url, const char *service_type);
    virtual ~iservice();
    iservice(const iservice &) = delete;
    iservice &operator=(const iservice &) = delete;

    char *control_url = nullptr;
    char *service_type = nullptr;
};

class iaction {
public:
    explicit iaction(const char *action_name);
    virtual ~iaction();
    iaction(const iaction &) = delete;
    iaction &operator=(const iaction &) = delete;
    // Appends the SOAP request body.
    virtual pu_bool make_request_body(pu_uchar_array &body) = 0;
    // Fills the result members from the response body.
    virtual pu_bool parse_response_body(const char *body, size_t length) = 0;

    char *name = nullptr;
    pu_str_array values;  // the parsed response, which result members point into
};

class irequester {
public:
    virtual ~irequester() = default;
    virtual pu_bool request() = 0;
    virtual void cancel() = 0;
};

class requester : public irequester {
public:
    requester(iservice *service, iaction *action);
    ~requester() override;
    requester(const requester &) = delete;
    requester &operator=(const requester &) = delete;
    pu_bool request() override;
    void cancel() override;

    char status[PU_HTTP_CLIENT_STATUS_SIZE] = {0};
    const char *error_code = nullptr;
    const char *error_description = nullptr;
    iservice *service;
    iaction *action;
    uint32_t receive_buffer_size = SOAPCLIENT_RECEIVE_BUFFER_SIZE;
    int32_t send_buffer_size = SOAPCLIENT_SEND_BUFFER_SIZE;
    int32_t connect_timeout = SOAPCLIENT_CONNECT_TIMEOUT_MS;
    int32_t send_timeout = SOAPCLIENT_SEND_TIMEOUT_MS;
    int32_t receive_timeout = SOAPCLIENT_RECEIVE_TIMEOUT_MS;
    pu_http_client client;
    pu_str_array request_headers;
    pu_uchar_array request_body;
    pu_str_array response_headers;
    pu_uchar_array response_body;
    pu_param fault;

private:
    bool ready_ = false;  // the client and the headers were set up
};

}  // namespace soapclient

namespace util {

class svcaccessor {
public:
    explicit svcaccessor(const char *service_id);
    virtual ~svcaccessor() = default;
    svcaccessor(const svcaccessor &) = delete;
    svcaccessor &operator=(const svcaccessor &) = delete;
    virtual pu_bool start(pupnp *handle);
    virtual void stop();

    std::string service_id;
    std::string control_url;
    bool started = false;
    bool available = false;
};

}  // namespace util

}  // namespace pemra::dms

namespace pemra::dmsp {

namespace soapclient {

class iservice {
public:
    iservice(const char *control_url, const char *service_type);
    virtual ~iservice();
    iservice(const iservice &) = delete;
    iservice &operator=(const iservice &) = delete;

    char *control_url = nullptr;
    char *service_type = nullptr;
};

class iaction {
public:
    explicit iaction(const char *action_name);
    virtual ~iaction();
    iaction(const iaction &) = delete;
    iaction &operator=(const iaction &) = delete;
    virtual pu_bool make_request_body(pu_uchar_array &body) = 0;
    virtual pu_bool parse_response_body(const char *body, size_t length) = 0;

    char *name = nullptr;
    pu_str_array values;
};

class irequester {
public:
    virtual ~irequester() = default;
    virtual pu_bool request() = 0;
    virtual void cancel() = 0;
};

class requester : public irequester {
public:
    requester(iservice *service, iaction *action);
    ~requester() override;
    requester(const requester &) = delete;
    requester &operator=(const requester &) = delete;
    pu_bool request() override;
    void cancel() override;

    char status[PU_HTTP_CLIENT_STATUS_SIZE] = {0};
    const char *error_code = nullptr;
    const char *error_description = nullptr;
    iservice *service;
    iaction *action;
    uint32_t receive_buffer_size = SOAPCLIENT_RECEIVE_BUFFER_SIZE;
    int32_t send_buffer_size = SOAPCLIENT_SEND_BUFFER_SIZE;
    int32_t connect_timeout = SOAPCLIENT_CONNECT_TIMEOUT_MS;
    int32_t send_timeout = SOAPCLIENT_SEND_TIMEOUT_MS;
    int32_t receive_timeout = SOAPCLIENT_RECEIVE_TIMEOUT_MS;
    pu_http_client client;
    pu_str_array request_headers;
    pu_uchar_array request_body;
    pu_str_array response_headers;
    pu_uchar_array response_body;
    pu_param fault;
    // Added to the request headers of every request (name, value, ...).
    pu_param extra_request_headers;

private:
    bool ready_ = false;
};

}  // namespace soapclient

namespace util {

class svcaccessor {
public:
    explicit svcaccessor(const char *service_id);
    virtual ~svcaccessor() = default;
    svcaccessor(const svcaccessor &) = delete;
    svcaccessor &operator=(const svcaccessor &) = delete;
    virtual pu_bool start(pupnp *handle);
    virtual void stop();

    std::string service_id;
    std::string control_url;
    bool started = false;
    bool available = false;
};

}  // namespace util

}  // namespace pemra::dmsp
