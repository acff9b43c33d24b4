// Device descriptions: the in-memory model of one UPnP device description file (its devices,
// nested ones included, and their service entries), the parser that loads it, placeholder
// substitution, reading one element of a device straight from the file, and the rewriter that
// changes single elements in the file.
//
// Descriptions are ordinary UPnP device descriptions extended by elements of the vendor
// namespace: X_service declares a plain HTTP service (kind 1) beside the UPnP services
// (kind 2), X_paramList gives a device or a service its parameters, X_descPath names the SCPD
// file of a UPnP service. Element texts are trimmed, runs of white space become one space, and
// placeholders ("[[IP]]", "[[HOST_NAME]]", configured keys) are replaced by their values.
//
// The strings of a service entry are gathered in a build buffer while the entry is built and
// then packed into one block (pupnp_dvcdsc_service_pack), so one release frees them all; the
// string fields are NULL until the entry is packed.
//
// The file-level operations (read an element, rewrite) read the document without namespace
// processing and match element names as written ("friendlyName", "dlna:X_DLNACAP"). Rewrites of
// description files are serialised by one process-wide lock and go through a temporary file in
// the same directory that replaces the file only when the whole rewrite succeeded.
#pragma once

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

enum {
    PUPNP_DVCDSC_SERVICE_TYPE_HTTP = 1,  // X_service: a plain HTTP service
    PUPNP_DVCDSC_SERVICE_TYPE_UPNP = 2,  // service: a UPnP service
};

// Slots of the build buffer, in field order.
enum {
    PUPNP_DVCDSC_SERVICE_STR_SERVICE_TYPE = 0,
    PUPNP_DVCDSC_SERVICE_STR_SERVICE_ID,
    PUPNP_DVCDSC_SERVICE_STR_HTTP_URL_PATH,
    PUPNP_DVCDSC_SERVICE_STR_CONTROL_URL_PATH,
    PUPNP_DVCDSC_SERVICE_STR_EVENT_SUB_URL_PATH,
    PUPNP_DVCDSC_SERVICE_STR_SCPD_URL_PATH,
    PUPNP_DVCDSC_SERVICE_STR_COUNT,
};

// One service entry of a device.
typedef struct pupnp_dvcdsc_service {
    const char *service_type;  // a service URN
    const char *service_id;    // a service-id URN
    pu_param params;           // from the entry's X_paramList
    uint32_t type;             // PUPNP_DVCDSC_SERVICE_TYPE_*
    // Kind 1: the HTTP URL path (ends with "/"); kind 2: the SCPD file from X_descPath, or NULL.
    const char *http_url_path;
    const char *upnp_control_url_path;
    const char *upnp_event_sub_url_path;
    const char *upnp_scpd_url_path;
    pu_uchar_array build;                                // the strings while the entry is built
    char *packed;                                        // the strings once packed
    uint32_t build_pos[PUPNP_DVCDSC_SERVICE_STR_COUNT];  // offset + 1 in build; 0: not set
} pupnp_dvcdsc_service;

typedef struct pupnp_dvcdsc_device {
    char *udn;          // "uuid:..." or NULL
    char *device_type;  // a device URN
    uint8_t ipv6;       // the device's X_DLNACAP mentions "IPv6"
    pu_array services;  // pupnp_dvcdsc_service, in document order
    pu_param params;    // from the device's X_paramList
} pupnp_dvcdsc_device;

// One loaded description.
typedef struct pupnp_dvcdsc {
    char *location;       // the URL path it is served under; begins with "/"
    char *path;           // the file
    char *url_base_path;  // the directory of the location, or of URLBase; ends with "/"
    pu_array devices;     // pupnp_dvcdsc_device, in document order, the root device first
} pupnp_dvcdsc;

// Service entries.
void pupnp_dvcdsc_service_init(pupnp_dvcdsc_service *service);
void pupnp_dvcdsc_service_free(pupnp_dvcdsc_service *service);
pu_bool pupnp_dvcdsc_service_set_service_type(pupnp_dvcdsc_service *service, const char *text);
pu_bool pupnp_dvcdsc_service_set_service_id(pupnp_dvcdsc_service *service, const char *text);
pu_bool pupnp_dvcdsc_service_set_type(pupnp_dvcdsc_service *service, uint32_t type);
pu_bool pupnp_dvcdsc_service_set_http_url_path(pupnp_dvcdsc_service *service, const char *text);
pu_bool pupnp_dvcdsc_service_set_upnp_control_url_path(pupnp_dvcdsc_service *service,
                                                       const char *text);
pu_bool pupnp_dvcdsc_service_set_upnp_event_sub_url_path(pupnp_dvcdsc_service *service,
                                                         const char *text);
pu_bool pupnp_dvcdsc_service_set_upnp_scpd_url_path(pupnp_dvcdsc_service *service,
                                                    const char *text);
// The same field as the HTTP URL path (UPnP entries have no HTTP URL path).
pu_bool pupnp_dvcdsc_service_set_desc_path(pupnp_dvcdsc_service *service, const char *text);
// Copies the built strings into one block and points the fields at it.
pu_bool pupnp_dvcdsc_service_pack(pupnp_dvcdsc_service *service);

// Entry arrays: the index of the first match, the count when none.
uint32_t pupnp_dvcdsc_service_array_find_service_type(const pu_array *services, const char *urn);
// Same type, the entry's version not above / not below the URN's.
uint32_t pupnp_dvcdsc_service_array_find_service_type_le(const pu_array *services, const char *urn);
uint32_t pupnp_dvcdsc_service_array_find_service_type_ge(const pu_array *services, const char *urn);
// Kind 1: the HTTP URL path; kind 2: the event-subscription or the control URL path.
uint32_t pupnp_dvcdsc_service_array_find_url_path(const pu_array *services, const char *path);
// These release the removed entries.
pu_bool pupnp_dvcdsc_service_array_truncate_length_object(pu_array *services, uint32_t count);
pu_bool pupnp_dvcdsc_service_array_truncate_object(pu_array *services);
void pupnp_dvcdsc_service_array_free_object(pu_array *services);
pu_bool pupnp_dvcdsc_service_array_remove_object(pu_array *services, uint32_t index);

// Devices.
void pupnp_dvcdsc_device_init(pupnp_dvcdsc_device *device);
void pupnp_dvcdsc_device_free(pupnp_dvcdsc_device *device);
// Refused when already set.
pu_bool pupnp_dvcdsc_device_set_udn(pupnp_dvcdsc_device *device, const char *udn);
pu_bool pupnp_dvcdsc_device_set_device_type(pupnp_dvcdsc_device *device, const char *type);
uint32_t pupnp_dvcdsc_device_array_find_udn(const pu_array *devices, const char *udn);
pu_bool pupnp_dvcdsc_device_array_truncate_length_object(pu_array *devices, uint32_t count);
pu_bool pupnp_dvcdsc_device_array_truncate_object(pu_array *devices);
void pupnp_dvcdsc_device_array_free_object(pu_array *devices);
pu_bool pupnp_dvcdsc_device_array_remove_object(pu_array *devices, uint32_t index);

// Descriptions.
void pupnp_dvcdsc_init(pupnp_dvcdsc *desc);
void pupnp_dvcdsc_free(pupnp_dvcdsc *desc);
pu_bool pupnp_dvcdsc_set_url_base_path(pupnp_dvcdsc *desc, const char *path);
// Refused unless the location begins with "/".
pu_bool pupnp_dvcdsc_set_location(pupnp_dvcdsc *desc, const char *location);
pu_bool pupnp_dvcdsc_set_path(pupnp_dvcdsc *desc, const char *path);
// Loads the file; when a device has no UDN, the file's UDNs are rewritten (a new "uuid:" for
// each missing or malformed one) and the file is loaded again. False for an invalid
// description, and when a device still has no UDN.
pu_bool pupnp_dvcdsc_parse(pupnp_dvcdsc *desc, const char *location, const char *path,
                           const pu_param *placeholders);
// Empties the list, then "[[IP]]" and "[[IP2]]" (bracketed when it holds ":") for the address
// when one is given, then "[[HOST_NAME]]". False (list emptied) when the host name is unknown.
pu_bool pupnp_dvcdsc_set_translate_param(const char *address, pu_param *list);
// The system host name as a new string (pu_alloc_free), or NULL.
char *pupnp_dvcdsc_get_hostname(void);

// The XML reading of a description file (location and path already set).
pu_bool pupnp_dvcdsc_parser_parse(pupnp_dvcdsc *desc, const pu_param *placeholders);
// Left to right; at each position the first key of the list that starts there is replaced by
// its value. out is emptied first and ends with a NUL.
pu_bool pupnp_dvcdsc_parser_translate_placeholders(const char *text, pu_uchar_array *out,
                                                   const pu_param *list);
// The text (trimmed, placeholders replaced; NUL-terminated in out) of the first element named
// name that follows the UDN element equal to udn within the same device (nested devices are
// not searched). False when the file has none.
pu_bool pupnp_dvcdsc_parser_get_element(const char *path, const char *udn, const char *name,
                                        pu_uchar_array *out, const pu_param *list);

// Rewrites the file with a new "uuid:" UDN for each UDN element that is empty or lacks the
// prefix. False when the file has no UDN element or cannot be rewritten.
pu_bool pupnp_dvcdsc_rewriter_rewrite_udn(const char *path);
// The same, and every element named name of the device whose UDN is udn, after its UDN element,
// gets the value as its text. False, with the file untouched, when no such element was found.
pu_bool pupnp_dvcdsc_rewriter_rewrite_element(const char *path, const char *udn, const char *name,
                                              const char *value);

// Description arrays.
// The first description that has a device with the UDN; the count when none.
uint32_t pupnp_dvcdsc_array_find_udn(const pu_array *descs, const char *udn);
pu_bool pupnp_dvcdsc_array_truncate_length_object(pu_array *descs, uint32_t count);
pu_bool pupnp_dvcdsc_array_truncate_object(pu_array *descs);
void pupnp_dvcdsc_array_free_object(pu_array *descs);
pu_bool pupnp_dvcdsc_array_remove_object(pu_array *descs, uint32_t index);
