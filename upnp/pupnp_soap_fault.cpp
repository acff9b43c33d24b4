// SOAP fault reading for the control point (see pupnp_soap_fault.h).
//
// Event-driven like the other readers: depth 1 is the Envelope, then Body and Fault in the
// envelope namespace, "detail" in no namespace (a detail in some namespace is not the one
// SOAP 1.1 defines and is not followed), UPnPError and its two fields in the UPnP control
// namespace. Everything else at those levels is skipped with its content; markup inside one of
// the two fields makes the fault unreadable.
#include "upnp/pupnp_soap_fault.h"

#include <string.h>

#include "upnp/pupnp_scpd_xml_private.h"
#include "upnp/pupnp_urn.h"
#include "util/http/pu_soap.h"
#include "util/pu_xml_expat.h"

namespace {

constexpr const char *kErrorCode = "errorCode";
constexpr const char *kErrorDescription = "errorDescription";

enum {
    kDepthEnvelope = 1,
    kDepthBody = 2,
    kDepthFault = 3,
    kDepthDetail = 4,
    kDepthUpnpError = 5,
    kDepthField = 6,
};

struct fault_reader {
    XML_Parser parser = nullptr;
    pu_param *arguments = nullptr;
    bool failed = false;
    int depth = 0;
    int skip_depth = 0;           // depth of the element being skipped; 0 when none
    const char *field = nullptr;  // the field being read
    pupnp_scpd_xml_text text;
};

void fail(fault_reader *r) {
    r->failed = true;
    XML_StopParser(r->parser, XML_FALSE);
}

bool is_soap(const char *name, const char *local) {
    return pupnp_scpd_xml_name_is(name, pu_soap_ns_envelope(), local) ||
           pupnp_scpd_xml_name_is(name, pu_soap_ns_envelope_noslash(), local);
}

void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **) {
    auto *r = static_cast<fault_reader *>(user);
    ++r->depth;
    if (r->failed || r->skip_depth != 0) return;
    const char *control = pupnp_urn_upnp_control1();
    bool follow = false;
    switch (r->depth) {
        case kDepthEnvelope:
            if (!is_soap(name, "Envelope")) fail(r);
            return;
        case kDepthBody:
            follow = is_soap(name, "Body");
            break;
        case kDepthFault:
            follow = is_soap(name, "Fault");
            break;
        case kDepthDetail:
            follow = pupnp_scpd_xml_name_is(name, nullptr, "detail");
            break;
        case kDepthUpnpError:
            follow = pupnp_scpd_xml_name_is(name, control, "UPnPError");
            break;
        case kDepthField:
            if (pupnp_scpd_xml_name_is(name, control, kErrorCode)) {
                r->field = kErrorCode;
            } else if (pupnp_scpd_xml_name_is(name, control, kErrorDescription)) {
                r->field = kErrorDescription;
            }
            follow = r->field != nullptr;
            if (follow) r->text.reset();
            break;
        default:
            // Only markup inside a field reaches this depth.
            fail(r);
            return;
    }
    if (!follow) r->skip_depth = r->depth;
}

void XMLCALL on_end(void *user, const XML_Char *) {
    auto *r = static_cast<fault_reader *>(user);
    if (r->failed) return;
    if (r->skip_depth != 0) {
        if (r->depth == r->skip_depth) r->skip_depth = 0;
    } else if (r->depth == kDepthField && r->field != nullptr) {
        uint32_t length = 0;
        const char *text = r->text.finish(&length);
        if (text == nullptr || !pu_str_array_cato(r->arguments, r->field) ||
            !pu_str_array_caton(r->arguments, text, length))
            fail(r);
        r->field = nullptr;
    }
    --r->depth;
}

void XMLCALL on_text(void *user, const XML_Char *chars, int length) {
    auto *r = static_cast<fault_reader *>(user);
    if (r->skip_depth == 0 && r->field != nullptr && r->depth == kDepthField)
        r->text.add(chars, length);
}

}  // namespace

pu_bool pupnp_soap_parse_error_response(const char *body, size_t length, pu_param *arguments,
                                        const char **error_code, const char **error_description) {
    *error_code = nullptr;
    *error_description = nullptr;
    pu_str_array_truncate(arguments);
    if (body == nullptr) return false;
    fault_reader r;
    r.parser = pu_xml_expat_create(nullptr, kPupnpScpdXmlNsSeparator);
    if (r.parser == nullptr) return false;
    r.arguments = arguments;
    XML_SetUserData(r.parser, &r);
    XML_SetElementHandler(r.parser, on_start, on_end);
    XML_SetCharacterDataHandler(r.parser, on_text);
    bool ok = pupnp_scpd_xml_feed(r.parser, body, length) && !r.failed;
    XML_ParserFree(r.parser);
    if (!ok) return false;
    const char *code = pu_param_get_value_by_name(arguments, kErrorCode);
    const char *description = pu_param_get_value_by_name(arguments, kErrorDescription);
    if (code == nullptr || description == nullptr) return false;
    *error_code = code;
    *error_description = description;
    return true;
}
