// UPnP URNs: classification of device, service and service-id names, type comparison that
// ignores versions, version matching, and the fixed schema URNs the stack writes.
#pragma once

#include "util/pu_types.h"

pu_bool pupnp_urn_is_device(const char *text);
pu_bool pupnp_urn_is_service(const char *text);
pu_bool pupnp_urn_is_service_id(const char *text);
// Same type: the last ":" at the same position and equal texts before it (case matters).
pu_bool pupnp_urn_type_equal(const char *a, const char *b);
// a equals b, or same type with a's version not above (le) / not below (ge) b's; a version
// is a decimal of at least 1.
pu_bool pupnp_urn_version_le(const char *a, const char *b);
pu_bool pupnp_urn_version_ge(const char *a, const char *b);

const char *pupnp_urn_schemas(void);
const char *pupnp_urn_upnp_device1(void);
const char *pupnp_urn_upnp_service1(void);
const char *pupnp_urn_upnp_control1(void);
const char *pupnp_urn_upnp_event1(void);
const char *pupnp_urn_dlna_device1(void);
const char *pupnp_urn_dlpa_device1(void);
const char *pupnp_urn_harlok_device1(void);
const char *pupnp_urn_harlok_service_document1(void);
const char *pupnp_urn_harlok_service_description1(void);
const char *pupnp_urn_harlok_device_conf1(void);
