// The default-upload-device action codec (see control/phdrl_upload_device_action.h).
#include "control/phdrl_upload_device_action.h"

#include "av/pav_urn.h"
#include "util/http/pu_soap.h"
#include "util/pu_xml.h"

namespace {

// Writes and reads four SOAP messages, a request and a response for each of the two actions,
// through the shared helpers make and parse. The public functions choose the action name, the
// direction and whether Device travels: set carries it in the request, get in the response. The
// helpers take a null device to mean a message without an argument, so the functions that need one
// test the pointer before they call.
constexpr const char kSet[] = "X_SetDefaultUploadDevice";
constexpr const char kGet[] = "X_GetDefaultUploadDevice";
constexpr const char kDevice[] = "Device";

// The envelope of action (or its response) with one optional argument.
pu_bool make(pu_uchar_array *buffer, const char *action, bool response, const char *device) {
    if (buffer == nullptr) return false;
    const char *type = pav_urn_cds(1);
    // The chain writes the parts in order and stops at the first failure, so a false result can
    // leave a partial envelope in the buffer. The last two calls append a NUL and take it out of
    // the count again, which leaves the text usable as a C string.
    const bool ok = pu_soap_envelope_start(buffer) &&
                    (response ? pu_soap_envelope_response_start(buffer, type, action)
                              : pu_soap_envelope_request_start(buffer, type, action)) &&
                    (device == nullptr || pu_xml_element_cat(buffer, kDevice, device)) &&
                    (response ? pu_soap_envelope_response_end(buffer, action)
                              : pu_soap_envelope_request_end(buffer, action)) &&
                    pu_soap_envelope_end(buffer) && pu_uchar_array_cat0(buffer) &&
                    pu_uchar_array_remove0(buffer);
    return ok;
}

pu_bool parse(const char *body, size_t length, pu_param *arguments, bool response,
              const char **device) {
    if (body == nullptr || arguments == nullptr) return false;
    const bool parsed = response ? pu_soap_envelope_parse_response(arguments, body, length)
                                 : pu_soap_envelope_parse_request(arguments, body, length);
    if (!parsed) return false;
    // For a message without an argument, an envelope that parses in the right direction is enough.
    if (device == nullptr) return true;
    *device = pu_soap_param_array_get_value(arguments, kDevice);
    // An envelope can parse and still fail here: without a Device element *device is null.
    return *device != nullptr;
}

}  // namespace

const char *phdrl_action_name_x_set_default_upload_device(void) {
    return kSet;
}
const char *phdrl_action_name_x_get_default_upload_device(void) {
    return kGet;
}

pu_bool phdrl_make_x_set_default_upload_device(pu_uchar_array *buffer, const char *device) {
    // Without this test a null device would produce a request that has no Device element, and
    // report success.
    return device != nullptr && make(buffer, kSet, false, device);
}
pu_bool phdrl_parse_x_set_default_upload_device(const char *body, size_t length,
                                                pu_param *arguments, const char **device) {
    // A null out pointer would make parse skip the check for Device, so it is refused first.
    return device != nullptr && parse(body, length, arguments, false, device);
}
pu_bool phdrl_make_x_set_default_upload_device_response(pu_uchar_array *buffer) {
    return make(buffer, kSet, true, nullptr);
}
pu_bool phdrl_parse_x_set_default_upload_device_response(const char *body, size_t length,
                                                         pu_param *arguments) {
    return parse(body, length, arguments, true, nullptr);
}

pu_bool phdrl_make_x_get_default_upload_device(pu_uchar_array *buffer) {
    return make(buffer, kGet, false, nullptr);
}
pu_bool phdrl_parse_x_get_default_upload_device(const char *body, size_t length,
                                                pu_param *arguments) {
    return parse(body, length, arguments, false, nullptr);
}
pu_bool phdrl_make_x_get_default_upload_device_response(pu_uchar_array *buffer,
                                                        const char *device) {
    return device != nullptr && make(buffer, kGet, true, device);
}
pu_bool phdrl_parse_x_get_default_upload_device_response(const char *body, size_t length,
                                                         pu_param *arguments, const char **device) {
    return device != nullptr && parse(body, length, arguments, true, device);
}
