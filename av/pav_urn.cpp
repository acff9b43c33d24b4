// Metadata namespace URIs. Each text is one named array, so a getter returns the same pointer on
// every call and callers may compare URIs by pointer as well as by bytes.
#include "av/pav_urn.h"

namespace {
const char k_upnp_metadata1_didl_lite[] = "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/";
const char k_upnp_metadata1_didl_lite_noslash[] = "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite";
const char k_upnp_metadata1_upnp[] = "urn:schemas-upnp-org:metadata-1-0/upnp/";
const char k_upnp_metadata1_upnp_noslash[] = "urn:schemas-upnp-org:metadata-1-0/upnp";
const char k_dc_elements1_1[] = "http://purl.org/dc/elements/1.1/";
const char k_harlok_metadata1_pemra_didl_lite[] =
    "urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/";
const char k_arib_elements1[] = "urn:schemas-arib-or-jp:elements-1-0/";
const char k_dlna_metadata1[] = "urn:schemas-dlna-org:metadata-1-0/";
const char k_dtcp_metadata1[] = "urn:schemas-dtcp-com:metadata-1-0/";
const char k_microsoft_wmpnss1[] = "urn:schemas-microsoft-com:WMPNSS-1-0/";
const char k_dlpa_metadata1[] = "urn:schemas-dlpa-jp:metadata-1-0/";
const char k_jlabs_metadata1[] = "urn:schemas-jlabs-or-jp:metadata-1-0/";
}  // namespace

const char *pav_urn_upnp_metadata1_didl_lite(void) {
    return k_upnp_metadata1_didl_lite;
}
const char *pav_urn_upnp_metadata1_didl_lite_noslash(void) {
    return k_upnp_metadata1_didl_lite_noslash;
}
const char *pav_urn_upnp_metadata1_upnp(void) {
    return k_upnp_metadata1_upnp;
}
const char *pav_urn_upnp_metadata1_upnp_noslash(void) {
    return k_upnp_metadata1_upnp_noslash;
}
const char *pav_urn_dc_elements1_1(void) {
    return k_dc_elements1_1;
}
const char *pav_urn_harlok_metadata1_pemra_didl_lite(void) {
    return k_harlok_metadata1_pemra_didl_lite;
}
const char *pav_urn_arib_elements1(void) {
    return k_arib_elements1;
}
const char *pav_urn_dlna_metadata1(void) {
    return k_dlna_metadata1;
}
const char *pav_urn_dtcp_metadata1(void) {
    return k_dtcp_metadata1;
}
const char *pav_urn_microsoft_wmpnss1(void) {
    return k_microsoft_wmpnss1;
}
const char *pav_urn_dlpa_metadata1(void) {
    return k_dlpa_metadata1;
}
const char *pav_urn_jlabs_metadata1(void) {
    return k_jlabs_metadata1;
}
