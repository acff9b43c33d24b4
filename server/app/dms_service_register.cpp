// The two registration tables of the media server device and their walk.
#include "server/app/dms_service_register.h"

#include <string.h>

#include <string>

#include "server/app/digital_media_server.h"
#include "server/cds/cds_entity.h"
#include "server/cds/pmsd_cds_stub.h"
#include "server/services/pacs_service.h"
#include "server/services/pmsd_cms.h"
#include "server/services/pmtm_service.h"
#include "server/services/xdcs_service.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "transport/pmsd_file_transporter.h"
#include "transport/pmsd_jpeg_transporter.h"
#include "transport/pmsd_lpcm_file_transporter.h"
#include "transport/pmsd_lpcm_transporter.h"
#include "transport/pmsd_mp4_transporter.h"
#include "transport/pmsd_mpeg_file_transporter.h"
#include "transport/pmsd_mt_http.h"
#include "transport/pmsd_thumbnail_transporter.h"
#include "transport/pmsd_wm_file_transporter.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "upnp/pupnp_dvc_service_desc.h"
#include "util/pu_log.h"

namespace {

// Registers the services of the media server device by walking two ordered tables and stopping at
// the first row that fails. The last row of the main table runs the platform table, whose rows
// start empty and are filled by name from outside. That table and the transporter slot are state
// of the whole process, not of one server, so they must be filled before the walk starts. The row
// functions take lists, stores and settings from the server object, which therefore has to be set
// up first.
constexpr const char *kTag = "dms_service_register";
constexpr const char *kCdsId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char *kCmsId = "urn:upnp-org:serviceId:ConnectionManager";
constexpr const char *kVendorDeviceNs = "urn:schemas-harlok-com:device-1-0";

// Puts the service on the device first, because the later calls find it there by its id. Stub and
// entity then become two components of the same adapter. The chain stops at the first failing
// step, and the one log line does not tell which step it was.
pu_bool register_content_directory(digital_media_server *server) {
    static const pupnp_dvc_service_interface cds = {
        kCdsId, pupnp_dvc_service_adapter_get_query_interface()};
    pupnp *device = dms_get_device(server);
    const bool ok = pupnp_dvc_register_service(device, &cds) &&
                    pupnp_dvc_service_adapter_set_component(device, kCdsId,
                                                            pmsd_cds_stub_get_query_interface()) &&
                    pupnp_dvc_service_adapter_set_component(
                        device, kCdsId, content_directory_service_get_entity_query_interface()) &&
                    pupnp_dvc_service_adapter_enable_event_message_handler(device, kCdsId) &&
                    pmsd_cds_stub_set_async_mode(true);
    if (!ok) pu_log_ev(kTag, "cannot register %s", kCdsId);
    return ok;
}

// Hands over addresses of members inside the server, so the server must stay in place for as long
// as the ContentDirectory uses them. The synchronizer is passed by its present value and must be
// set before registration. None of these calls reports a result, so this row cannot fail.
pu_bool hand_over_to_content_directory(digital_media_server *server) {
    content_directory_service_set_dms_rdb(&server->rdb);
    content_directory_service_set_fs_synchronizer(server->sync);
    content_directory_service_set_resource_strings(&server->resource_strings);
    content_directory_service_set_upload_dir_manager(&server->upload_dirs);
    return true;
}

pu_bool register_connection_manager(digital_media_server *server) {
    static const pupnp_dvc_service_interface cms = {
        kCmsId, pupnp_dvc_service_adapter_get_query_interface()};
    pupnp *device = dms_get_device(server);
    const bool ok = pupnp_dvc_register_service(device, &cms) &&
                    pupnp_dvc_service_adapter_set_component(device, kCmsId, pmsd_cms_stub) &&
                    pupnp_dvc_service_adapter_set_component(device, kCmsId, pmsd_cms_entity);
    if (!ok) pu_log_ev(kTag, "cannot register %s", kCmsId);
    return ok;
}

// The transporter slot filled from above the server.
constexpr const char *kChapterSony = "chapter_sony";
// Null until a transporter is provided; a null slot is passed over without failing the
// registration.
pmsd_transporter g_chapter_sony = nullptr;

// The HttpMediaTransport service with its transporters in their order, and the cacher when
// the cache is enabled.
pu_bool register_media_transport(digital_media_server *server) {
    static const pupnp_dvc_service_interface transport = {PMSD_MT_HTTP_SERVICE_ID,
                                                          pmsd_mt_http_get_query_interface()};
    // In the order in which the service asks them; chapter_sony, handed in from above the
    // server, comes last.
    const pmsd_transporter transporters[] = {
        pmsd_file_transporter_get_query_interface(),
        pmsd_lpcm_file_transporter_get_query_interface(),
        pmsd_mpeg_file_transporter_get_query_interface(),
        pmsd_wm_file_transporter_get_query_interface(),
        pmsd_mp4_transporter_get_query_interface(),
        pmsd_jpeg_transporter_get_query_interface(),
        pmsd_lpcm_transporter_get_query_interface(),
        pmsd_thumbnail_transporter_get_query_interface(),
        dtcp_transporter_get_query_interface(),
    };
    pupnp *device = dms_get_device(server);
    bool ok = pupnp_dvc_register_service(device, &transport);
    // After a failure the loop still runs to its end, but the short circuit on ok keeps further
    // transporters from being added.
    for (const pmsd_transporter &t : transporters) {
        ok = ok && pmsd_mt_http_add_transporter(device, PMSD_MT_HTTP_SERVICE_ID, t);
    }
    if (g_chapter_sony != nullptr) {
        ok = ok && pmsd_mt_http_add_transporter(device, PMSD_MT_HTTP_SERVICE_ID, g_chapter_sony);
    }
    // Adding a transporter initialises it, which clears its settings.
    ok = ok && pmsd_lpcm_transporter_set_audio_decoder_selector(server->audio_codecs.list);
    // The JPEG and thumbnail transporters share one decoder list. It belongs to the server's
    // registry, which must be built before this point and outlive both transporters' use of it.
    ok = ok && pmsd_jpeg_transporter_set_image_decoder_selector(server->image_decoders.list);
    ok = ok && pmsd_thumbnail_transporter_set_image_decoder_selector(server->image_decoders.list) &&
         pmsd_thumbnail_transporter_set_extractor_list(&server->extractors);
    if (!ok) {
        pu_log_ev(kTag, "cannot register %s", PMSD_MT_HTTP_SERVICE_ID);
        return false;
    }
    // Reached only when everything above succeeded. The enabled flag is read just once here, so
    // the cache store must be set up before registration. The cacher is a member of the server and
    // is passed by address.
    if (server->cache_store.enabled) pmsd_mt_http_set_cacher(&server->cache_store.cacher);
    return true;
}

// A service of its own module, by its id and query interface.
template <const char *id, pupnp_query_interface (*get)()>
pu_bool register_service(digital_media_server *server) {
    // Each instantiation of the template has its own static descriptor, so the services registered
    // this way do not overwrite each other's id or interface.
    static const pupnp_dvc_service_interface service = {id, get()};
    if (!pupnp_dvc_register_service(dms_get_device(server), &service)) {
        pu_log_ev(kTag, "cannot register %s", id);
        return false;
    }
    return true;
}

// Named arrays rather than literals, because a string literal cannot be a template argument, while
// the address of a static array can.
constexpr char kMediaTransportManagerId[] = PMTM_SERVICE_ID;
constexpr char kAccessControlId[] = PACS_SERVICE_ID;
constexpr char kDeviceConfigurationId[] = XDCS_SERVICE_ID;

// In order; rows without a function belong to modules that are not built yet.
const dms_service_registration kServices[] = {
    {"ContentDirectory", register_content_directory},
    {"ContentDirectory settings", hand_over_to_content_directory},
    {"ConnectionManager", register_connection_manager},
    {"X_MediaTransportManager",
     register_service<kMediaTransportManagerId, pmtm_service_get_query_interface>},
    {"HttpMediaTransport", register_media_transport},
    {"X_AccessControl", register_service<kAccessControlId, pacs_service_get_query_interface>},
    {"X_DeviceConfiguration",
     register_service<kDeviceConfigurationId, xdcs_service_get_query_interface>},
    {"platform services", dms_service_register_platform},
};

// The functions come from the libraries above the server (control/, transfer/, automation/),
// which the server must not link: the program that links them all hands each one in through
// dms_service_register_provide before the media server's first initialisation.
dms_service_registration kPlatformServices[] = {
    {"Filesystem (fsj_register_service)", nullptr},
    {"X_ContentDirectoryJSON (cdsj_register_service)", nullptr},
    {"recorder-link components (hdrl_register_service)", nullptr},
    {"TransferTool (transfer_tool_register_service)", nullptr},
    {"X_AccessControlJSON (acj_register_service)", nullptr},
    {"X_DeviceConfigurationJSON (dcj_register_service)", nullptr},
    {"X_MediaTransportManagerJSON (mtmsj_register_service)", nullptr},
    {"EventDelegater (eds_register_service)", nullptr},
    {"tag components (tshr_register_service)", nullptr},
    {"chapter components (chapter_toshiba_register_service)", nullptr},
    {"ChapterPanasonicService (chapter_panasonic_service_register_service)", nullptr},
    {"ChapterSharpService (chapter_sharp_service_register_service)", nullptr},
    {"broadcast-recording component (cds_component_sptv_register_service)", nullptr},
    {"X_ScheduledRecordingExt (xsrs_sptv_register_service)", nullptr},
    {"X_ScheduledRecordingExtJSON (xsrsj_register_service)", nullptr},
    {"ResourceMonitor (rms_register_service)", nullptr},
    {"AutoRemover (ars_register_service)", nullptr},
    {"AutoDownloader (ads_register_service)", nullptr},
};

}  // namespace

const dms_service_registration *dms_service_table(uint32_t *count) {
    *count = sizeof(kServices) / sizeof(kServices[0]);
    // Rows come in registration order, which matters: the settings row, for example, follows the
    // ContentDirectory row it belongs to.
    return kServices;
}

const dms_service_registration *dms_platform_service_table(uint32_t *count) {
    *count = sizeof(kPlatformServices) / sizeof(kPlatformServices[0]);
    // This is the live table and not a copy, so a row filled later through
    // dms_service_register_provide shows up through a pointer fetched earlier.
    return kPlatformServices;
}

pu_bool dms_service_register_provide(const char *function_name,
                                     pu_bool (*register_function)(digital_media_server *)) {
    if (function_name == nullptr || register_function == nullptr) return false;
    // The parentheses force a match on the whole function name. "cdsj_register_service" becomes
    // "(cdsj_register_service)" and finds the second row, whereas a bare "register_service" would
    // otherwise match the very first row.
    const std::string wanted = std::string("(") + function_name + ")";
    for (dms_service_registration &row : kPlatformServices) {
        if (strstr(row.name, wanted.c_str()) != nullptr) {
            // A second call with the same name replaces the earlier function.
            row.register_function = register_function;
            return true;
        }
    }
    pu_log_ev(kTag, "no platform service row is named by %s; it is not registered", function_name);
    return false;
}

pu_bool dms_service_register_provide_transporter(const char *name, pmsd_transporter transporter) {
    // A null name or transporter is refused in the same way as an unknown name, so the slot cannot
    // be emptied again through this call.
    if (name == nullptr || transporter == nullptr || strcmp(name, kChapterSony) != 0) {
        pu_log_ev(kTag, "no transporter slot is named %s", name != nullptr ? name : "");
        return false;
    }
    g_chapter_sony = transporter;
    return true;
}

// Walks the main table in order. A failure inside the platform row also comes back through here,
// so it is logged once for the platform service and once more for the "platform services" row.
pu_bool dms_service_register(digital_media_server *server) {
    for (const dms_service_registration &row : kServices) {
        if (row.register_function == nullptr) {
            pu_log_dv(kTag, "%s is not part of this build", row.name);
            continue;
        }
        if (!row.register_function(server)) {
            pu_log_ev(kTag, "registration of %s failed", row.name);
            return false;
        }
    }
    return true;
}

pu_bool dms_service_register_platform(digital_media_server *server) {
    uint32_t n = 0;
    for (const dms_service_registration &row : kPlatformServices) {
        // The number is the position in the table, since n also advances for empty rows: 0 is
        // Filesystem and 4 is X_AccessControlJSON, whichever rows are filled. A failing row
        // returns before its "---", so the last "+++" without a partner marks it.
        pu_log_dv(nullptr, "dms_service_register_platform: %u +++", n);
        if (row.register_function != nullptr && !row.register_function(server)) {
            pu_log_ev(kTag, "registration of %s failed", row.name);
            return false;
        }
        pu_log_dv(nullptr, "dms_service_register_platform: %u ---", n);
        ++n;
    }
    pupnp *device = dms_get_device(server);
    // Runs only after the whole platform table has passed. A name that cannot be admitted fails
    // the registration just as a service does.
    for (const char *name : {"softwareCode", "presentationURLType", "CAP"}) {
        if (!pupnp_dvc_set_filtered_name(device, kVendorDeviceNs, name)) {
            pu_log_ev(kTag, "cannot admit the description element %s", name);
            return false;
        }
    }
    return true;
}

// The lookup yields a position, and one equal to the array count or beyond means not found. With
// eight services, 7 is a hit and 8 is a miss. A device without a service array gives false.
pu_bool dms_service_is_registered(digital_media_server *server, const char *service_id) {
    pu_array *services = pupnp_dvc_get_service_array(dms_get_device(server));
    return services != nullptr &&
           pupnp_dvc_service_array_find_service_id(services, service_id) < pu_array_count(services);
}
