// UPnP URN rules. Classification looks only at the text right after the domain; version
// matching is decided on the text after the last ":" only, and a last part that is not an
// unsigned decimal of at least 1 never matches another text: versions start at 1, and a peer's
// type of version 0 would name no version of the service that answers it.
#include "upnp/pupnp_urn.h"

#include <string.h>

namespace {

// True when text is "urn:<domain><kind>..." with kind such as ":device:".
bool urn_kind(const char *text, const char *kind) {
    if (text == nullptr || strncmp(text, "urn:", 4) != 0) return false;
    const char *after_domain = strchr(text + 4, ':');
    return after_domain != nullptr && strncmp(after_domain, kind, strlen(kind)) == 0;
}

// Parses the unsigned decimal after the last ":"; false when there is none or it is 0.
bool urn_version(const char *text, unsigned long long *version) {
    const char *colon = strrchr(text, ':');
    if (colon == nullptr || colon[1] == '\0') return false;
    unsigned long long v = 0;
    for (const char *p = colon + 1; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *version = v;
    return v != 0;
}

template <typename Cmp>
bool version_match(const char *a, const char *b, Cmp ok) {
    if (a == nullptr || b == nullptr) return false;
    if (strcmp(a, b) == 0) return true;
    unsigned long long va, vb;
    if (!pupnp_urn_type_equal(a, b) || !urn_version(a, &va) || !urn_version(b, &vb)) return false;
    return ok(va, vb);
}

}  // namespace

pu_bool pupnp_urn_is_device(const char *text) {
    return urn_kind(text, ":device:");
}
pu_bool pupnp_urn_is_service(const char *text) {
    return urn_kind(text, ":service:");
}
pu_bool pupnp_urn_is_service_id(const char *text) {
    return urn_kind(text, ":serviceId:");
}

pu_bool pupnp_urn_type_equal(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return false;
    const char *ca = strrchr(a, ':');
    const char *cb = strrchr(b, ':');
    if (ca == nullptr || cb == nullptr || ca - a != cb - b) return false;
    return strncmp(a, b, static_cast<size_t>(ca - a)) == 0;
}

pu_bool pupnp_urn_version_le(const char *a, const char *b) {
    return version_match(a, b, [](unsigned long long x, unsigned long long y) { return x <= y; });
}

pu_bool pupnp_urn_version_ge(const char *a, const char *b) {
    return version_match(a, b, [](unsigned long long x, unsigned long long y) { return x >= y; });
}

const char *pupnp_urn_schemas(void) {
    return "urn:schemas-upnp-org";
}
const char *pupnp_urn_upnp_device1(void) {
    return "urn:schemas-upnp-org:device-1-0";
}
const char *pupnp_urn_upnp_service1(void) {
    return "urn:schemas-upnp-org:service-1-0";
}
const char *pupnp_urn_upnp_control1(void) {
    return "urn:schemas-upnp-org:control-1-0";
}
const char *pupnp_urn_upnp_event1(void) {
    return "urn:schemas-upnp-org:event-1-0";
}
const char *pupnp_urn_dlna_device1(void) {
    return "urn:schemas-dlna-org:device-1-0";
}
const char *pupnp_urn_dlpa_device1(void) {
    return "urn:schemas-dlpa-jp:device-1-0";
}
const char *pupnp_urn_harlok_device1(void) {
    return "urn:schemas-harlok-com:device-1-0";
}
const char *pupnp_urn_harlok_service_document1(void) {
    return "urn:schemas-harlok-com:service:document:1";
}
const char *pupnp_urn_harlok_service_description1(void) {
    return "urn:schemas-harlok-com:service:description:1";
}
const char *pupnp_urn_harlok_device_conf1(void) {
    return "urn:schemas-harlok-com:device_conf-1-0";
}
