// AV URN constants: one table per versioned family so that every caller gets the same pointer.
#include "av/pav_urn.h"

#include <iterator>

namespace {

// Supplies UPnP AV device, service and metadata namespace strings from static storage, so callers
// neither allocate nor free them. The versioned getters hand their family's table and the
// requested version to one shared lookup, which does the range check for them all. The namespace
// getters take no argument and return a literal directly, so they have no failure case. Nothing
// here changes at run time, and the getters need no set-up or order of calls.
template <size_t N>
const char *pick(const char *const (&table)[N], int version) {
    // Versions count from 1 and the array from 0, so kMsd with version 3 gives entry 2, while 0
    // and 4 give NULL. The lower bound is tested before the cast because a negative version would
    // become a huge size_t.
    return version >= 1 && static_cast<size_t>(version) <= N ? table[version - 1] : nullptr;
}

// An entry's position is its version minus one, so entries must stay in ascending version order
// without gaps. N is deduced from the array, so an entry added at the end widens the accepted
// range by itself.
const char *const kMsd[] = {"urn:schemas-upnp-org:device:MediaServer:1",
                            "urn:schemas-upnp-org:device:MediaServer:2",
                            "urn:schemas-upnp-org:device:MediaServer:3"};
const char *const kMrd[] = {"urn:schemas-upnp-org:device:MediaRenderer:1",
                            "urn:schemas-upnp-org:device:MediaRenderer:2"};
const char *const kCds[] = {"urn:schemas-upnp-org:service:ContentDirectory:1",
                            "urn:schemas-upnp-org:service:ContentDirectory:2",
                            "urn:schemas-upnp-org:service:ContentDirectory:3"};
const char *const kCms[] = {"urn:schemas-upnp-org:service:ConnectionManager:1",
                            "urn:schemas-upnp-org:service:ConnectionManager:2"};
const char *const kAvt[] = {"urn:schemas-upnp-org:service:AVTransport:1",
                            "urn:schemas-upnp-org:service:AVTransport:2"};
const char *const kRcs[] = {"urn:schemas-upnp-org:service:RenderingControl:1",
                            "urn:schemas-upnp-org:service:RenderingControl:2"};
const char *const kSrs[] = {"urn:schemas-upnp-org:service:ScheduledRecording:1",
                            "urn:schemas-upnp-org:service:ScheduledRecording:2"};
// With a single entry, every version other than 1 gives NULL.
const char *const kPrinter[] = {"urn:schemas-upnp-org:device:Printer:1"};
const char *const kPrintEnhanced[] = {"urn:schemas-upnp-org:service:PrintEnhanced:1"};

}  // namespace

const char *pav_urn_msd(int version) {
    return pick(kMsd, version);
}
const char *pav_urn_mrd(int version) {
    return pick(kMrd, version);
}
const char *pav_urn_cds(int version) {
    return pick(kCds, version);
}
const char *pav_urn_cms(int version) {
    return pick(kCms, version);
}
const char *pav_urn_avt(int version) {
    return pick(kAvt, version);
}
const char *pav_urn_rcs(int version) {
    return pick(kRcs, version);
}
const char *pav_urn_srs(int version) {
    return pick(kSrs, version);
}
const char *pav_urn_printer(int version) {
    return pick(kPrinter, version);
}
const char *pav_urn_print_enhanced(int version) {
    return pick(kPrintEnhanced, version);
}

const char *pav_urn_upnp_av_av(void) {
    return "urn:schemas-upnp-org:av:av";
}
const char *pav_urn_upnp_av_cds_event(void) {
    return "urn:schemas-upnp-org:av:cds-event";
}
const char *pav_urn_upnp_av_srs(void) {
    return "urn:schemas-upnp-org:av:srs";
}
const char *pav_urn_upnp_av_srs_event(void) {
    return "urn:schemas-upnp-org:av:srs-event";
}
const char *pav_urn_upnp_metadata1_didl_lite(void) {
    return "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/";
}
// XML namespace names are compared character by character, so this string and the one with the
// final slash name two different namespaces.
const char *pav_urn_upnp_metadata1_didl_lite_noslash(void) {
    return "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite";
}
const char *pav_urn_upnp_metadata1_upnp(void) {
    return "urn:schemas-upnp-org:metadata-1-0/upnp/";
}
const char *pav_urn_upnp_metadata1_upnp_noslash(void) {
    return "urn:schemas-upnp-org:metadata-1-0/upnp";
}
const char *pav_urn_upnp_metadata1_upnp_avt(void) {
    return "urn:schemas-upnp-org:metadata-1-0/AVT/";
}
const char *pav_urn_upnp_metadata1_upnp_rcs(void) {
    return "urn:schemas-upnp-org:metadata-1-0/RCS/";
}
const char *pav_urn_dc_elements1_1(void) {
    return "http://purl.org/dc/elements/1.1/";
}
// The attribute accessors in av/pav_xml.cpp compare against this string to recognise the file
// attribute whose value needs path conversion, so a change here also changes which attributes are
// converted.
const char *pav_urn_harlok_metadata1_pemra_didl_lite(void) {
    return "urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/";
}
const char *pav_urn_arib_elements1(void) {
    return "urn:schemas-arib-or-jp:elements-1-0/";
}
const char *pav_urn_dlna_metadata1(void) {
    return "urn:schemas-dlna-org:metadata-1-0/";
}
const char *pav_urn_dtcp_metadata1(void) {
    return "urn:schemas-dtcp-com:metadata-1-0/";
}
const char *pav_urn_microsoft_wmpnss1(void) {
    return "urn:schemas-microsoft-com:WMPNSS-1-0/";
}
const char *pav_urn_dlpa_metadata1(void) {
    return "urn:schemas-dlpa-jp:metadata-1-0/";
}
const char *pav_urn_jlabs_metadata1(void) {
    return "urn:schemas-jlabs-or-jp:metadata-1-0/";
}
