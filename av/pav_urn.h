// URIs of the metadata namespaces that DIDL-Lite documents use. Every module names them
// through these getters so that one constant text exists for each; the "noslash" forms exist
// because peers write the DIDL-Lite and upnp namespaces with or without the final "/".
#pragma once

const char *pav_urn_upnp_metadata1_didl_lite(void);
const char *pav_urn_upnp_metadata1_didl_lite_noslash(void);
const char *pav_urn_upnp_metadata1_upnp(void);
const char *pav_urn_upnp_metadata1_upnp_noslash(void);
const char *pav_urn_dc_elements1_1(void);
const char *pav_urn_harlok_metadata1_pemra_didl_lite(void);
const char *pav_urn_arib_elements1(void);
const char *pav_urn_dlna_metadata1(void);
const char *pav_urn_dtcp_metadata1(void);
const char *pav_urn_microsoft_wmpnss1(void);
const char *pav_urn_dlpa_metadata1(void);
const char *pav_urn_jlabs_metadata1(void);
