// AV device, service and metadata-namespace URNs as shared constants. Versioned getters return
// NULL for a version they do not know; every getter returns the same pointer on every call.
#pragma once

#include "util/pu_types.h"

const char *pav_urn_msd(int version);
const char *pav_urn_mrd(int version);
const char *pav_urn_cds(int version);
const char *pav_urn_cms(int version);
const char *pav_urn_avt(int version);
const char *pav_urn_rcs(int version);
const char *pav_urn_srs(int version);
const char *pav_urn_printer(int version);
const char *pav_urn_print_enhanced(int version);

const char *pav_urn_upnp_av_av(void);
const char *pav_urn_upnp_av_cds_event(void);
const char *pav_urn_upnp_av_srs(void);
const char *pav_urn_upnp_av_srs_event(void);
const char *pav_urn_upnp_metadata1_didl_lite(void);
const char *pav_urn_upnp_metadata1_didl_lite_noslash(void);
const char *pav_urn_upnp_metadata1_upnp(void);
const char *pav_urn_upnp_metadata1_upnp_noslash(void);
const char *pav_urn_upnp_metadata1_upnp_avt(void);
const char *pav_urn_upnp_metadata1_upnp_rcs(void);
const char *pav_urn_dc_elements1_1(void);
const char *pav_urn_harlok_metadata1_pemra_didl_lite(void);
const char *pav_urn_arib_elements1(void);
const char *pav_urn_dlna_metadata1(void);
const char *pav_urn_dtcp_metadata1(void);
const char *pav_urn_microsoft_wmpnss1(void);
const char *pav_urn_dlpa_metadata1(void);
const char *pav_urn_jlabs_metadata1(void);
