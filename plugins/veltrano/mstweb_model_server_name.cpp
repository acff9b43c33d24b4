// The server name (see the header).
#include "plugins/veltrano/mstweb_model_server_name.h"

#include <string.h>

#include "upnp/pupnp_dvc.h"
#include "util/pu_log.h"
#include "util/pu_xml.h"

namespace {

// Reads and changes the friendlyName element of the device description that udn names, through the
// pupnp stack. A rename runs the acceptability check first, so a refused name does not reach the
// stack, and a null handle or udn ends either call before the stack is asked.
constexpr const char *kTag = "mstweb";
constexpr const char *kElement = "friendlyName";

}  // namespace

pu_bool mstweb_model_server_name_get(pupnp *handle, const char *udn, pu_uchar_array *out) {
    if (handle == nullptr || udn == nullptr) return false;
    pu_array_truncate(out);
    if (!pupnp_dvc_read_dvcdsc_element(handle, udn, kElement, out)) {
        pu_log_wv(kTag, "cannot read the friendlyName of %s", udn);
        return false;
    }
    return true;
}

pu_bool mstweb_model_server_name_rename(pupnp *handle, const char *udn, const char *name) {
    if (handle == nullptr || udn == nullptr || !mstweb_model_server_name_is_acceptable(name)) {
        return false;
    }
    if (!pupnp_dvc_write_dvcdsc_element(handle, udn, kElement, name)) {
        pu_log_wv(kTag, "cannot write the friendlyName of %s", udn);
        return false;
    }
    return true;
}

pu_bool mstweb_model_server_name_is_acceptable(const char *name) {
    if (name == nullptr || *name == '\0' || !pu_xml_is_legal_value(name)) return false;
    uint32_t characters = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) {
        if (*p < 0x20 || *p == 0x7F) return false;
        // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (*p == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) return false;
        // UTF-8 continuation bytes (binary 10xxxxxx) are not counted, so the limit is in
        // characters, not bytes: "é" is C3 A9 and counts once, and 64 such letters pass with 128
        // bytes.
        if ((*p & 0xC0) != 0x80 && ++characters > MSTWEB_SERVER_NAME_MAX) return false;
    }
    return true;
}
