// The answers that the media server's small SOAP services (access control, device
// configuration, device manager, media transport manager, the ConnectionManager stub) give
// alike: a plain HTTP status, a SOAP fault, a response envelope, the refusal of conditional and
// ranged requests, a QueryStateVariable for a service without queryable variables, and the
// look-up of a service's interface table. Each service keeps its own order of checks, its own
// SOAPACTION rules where they differ and its own log lines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// One row of a service's interface table: the interface-name function and what it resolves to.
struct pmsd_soap_service_interface {
    const char *(*name)(void);
    pupnp_function function;
};

template <typename F>
pupnp_function pmsd_soap_service_function(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

// The function of the row whose name is name; NULL for NULL or an unknown name.
pupnp_function pmsd_soap_service_find_interface(const pmsd_soap_service_interface *table,
                                                size_t count, const char *name);

// A plain HTTP status; the connection closes after it. Always false, for "answered with an
// error".
pu_bool pmsd_soap_service_write_http_error(pupnp_dvc_context *context, const char *status);

// A SOAP fault (HTTP 500) with the UPnP error code and the default description; the connection
// closes after it. Always false.
pu_bool pmsd_soap_service_write_fault(pupnp_dvc_context *context, const char *code);

// A 200 response carrying the envelope in body; leaves the connection's persistence as the
// service set it.
pu_bool pmsd_soap_service_write_response(pupnp_dvc_context *context, const pu_uchar_array *body);

// Answers a request that carries If-Match, If-None-Match or If-Unmodified-Since with 412 and
// one with Range with 406, which a control URL never serves; true when it answered.
pu_bool pmsd_soap_service_refuse_conditions(pupnp_dvc_context *context,
                                            const pu_str_array *headers);

// The version after the last ':' of the SOAPACTION's service type (its leading digits, 0 for
// none); false without a SOAPACTION that names a service type.
pu_bool pmsd_soap_service_soapaction_version(const pu_str_array *headers, uint32_t *version);

// QueryStateVariable on a service with no queryable variable: 400 for a body that is no SOAP
// envelope, otherwise fault 402. Always false.
pu_bool pmsd_soap_service_refuse_query(pupnp_dvc_context *context,
                                       const pupnp_dvc_service_upnp_control_request *request);
