// mediaserverd: the media server daemon's program entry. It links the libraries above the
// server and hands their services to it before the media server's first start: the platform
// rows of the media server device, the populators that live above the server and the management
// device's JSON service.
#include "automation/ads_reservation_holder.h"
#include "automation/ads_service.h"
#include "automation/ars_service.h"
#include "automation/downloader/eds_service.h"
#include "automation/rms_service.h"
#include "control/acj.h"
#include "control/cds_component_sptv.h"
#include "control/cdsj.h"
#include "control/dcj.h"
#include "control/dmj.h"
#include "control/fsj.h"
#include "control/hdrl_entity.h"
#include "control/mtmsj.h"
#include "control/sptv_populator.h"
#include "control/xsrs_sptv.h"
#include "control/xsrsj.h"
#include "server/app/device_manager.h"
#include "server/app/dms_main.h"
#include "server/app/dms_populators.h"
#include "server/app/dms_service_register.h"
#include "transfer/cds/chapter_toshiba.h"
#include "transfer/cds/tshr_cds_entity.h"
#include "transfer/chapter/chapter_list_service.h"
#include "transfer/chapter/chapter_populators.h"
#include "transfer/chapter/chapter_sony_transporter.h"
#include "transfer/tool/transfer_tool.h"

// Fills the server's tables of services, transporters and populators with functions from libraries
// the server does not link itself, then runs it. Each table row pairs a text key with a function,
// and the rows are joined with && so that one refusal makes the whole start fail. Only after both
// groups have succeeded are the JSON service and the reservation client installed, and dms_main
// comes last because it needs all of them in place. The process exit code is 1 on a refused row
// and otherwise whatever dms_main returns.
int main(int argc, char **argv) {
    // The chain stops at the first refused row, so the rows after it are not handed over. The key
    // is plain text that the compiler cannot compare with the function beside it, so a rename must
    // change both.
    const bool provided =
        dms_service_register_provide("fsj_register_service", fsj_register_service) &&
        dms_service_register_provide("cdsj_register_service", cdsj_register_service) &&
        dms_service_register_provide("acj_register_service", acj_register_service) &&
        dms_service_register_provide("dcj_register_service", dcj_register_service) &&
        dms_service_register_provide("mtmsj_register_service", mtmsj_register_service) &&
        dms_service_register_provide("eds_register_service", eds_register_service) &&
        dms_service_register_provide("rms_register_service", rms_register_service) &&
        dms_service_register_provide("ars_register_service", ars_register_service) &&
        dms_service_register_provide("ads_register_service", ads_register_service) &&
        dms_service_register_provide("hdrl_register_service", hdrl_register_service) &&
        dms_service_register_provide("transfer_tool_register_service",
                                     transfer_tool_register_service) &&
        dms_service_register_provide("tshr_register_service", tshr_register_service) &&
        dms_service_register_provide("chapter_toshiba_register_service",
                                     chapter_toshiba_register_service) &&
        dms_service_register_provide("chapter_panasonic_service_register_service",
                                     chapter_panasonic_service_register_service) &&
        dms_service_register_provide("chapter_sharp_service_register_service",
                                     chapter_sharp_service_register_service) &&
        dms_service_register_provide("cds_component_sptv_register_service",
                                     cds_component_sptv_register_service) &&
        dms_service_register_provide("xsrs_sptv_register_service", xsrs_sptv_register_service) &&
        dms_service_register_provide("xsrsj_register_service", xsrsj_register_service);
    // A separate statement, so these rows are still tried when the group above failed. The last
    // row passes nullptr where the other populators pass a check_enabled function.
    const bool chapters =
        dms_service_register_provide_transporter("chapter_sony",
                                                 chapter_sony_transporter_get_query_interface()) &&
        dms_populators_provide("chapter populator for Sony recorders",
                               chapter_sony_transporter_populator_create,
                               chapter_sony_transporter_populator_check_enabled) &&
        dms_populators_provide("chapter populator for Panasonic recorders",
                               chapter_panasonic_populator_create,
                               chapter_panasonic_populator_check_enabled) &&
        dms_populators_provide("chapter populator for Sharp recorders",
                               chapter_sharp_populator_create,
                               chapter_sharp_populator_check_enabled) &&
        dms_populators_provide("broadcast recording", pmetadata_sptv_populator_create, nullptr);
    // Leaves before dms_main, so the server does not run with only part of its tables filled.
    if (!provided || !chapters) return 1;
    device_manager_provide_json_service(dmj_register_service);
    // The AutoRemover spares what the TransferTool has reserved: it reads the reservation list
    // over loopback with the automatic downloader's client of that API.
    ars_set_transfertool_client(
        [](const std::string &url, const char *api_path, std::string *body) {
            // A new client for each call keeps calls independent of each other. Both flags are
            // preset together with base_url, so the client starts as if a search had already ended
            // with this url.
            pemra::dmsp::util::transfertool client;
            client.base_url = url;
            client.searched = true;
            client.found = true;
            // The client's result and the body it fills go straight back to the caller.
            return client.get(api_path, body);
        });
    // The arguments are passed on untouched.
    return dms_main(argc, argv);
}
