// The daemon's program for the recorder-link plug-in's tests: the same libraries and services
// as mediaserverd, but without the built-in recorder-link components, so the plug-in loaded
// from the ContentDirectory's plugin_dir is the one that answers.
#include "automation/downloader/eds_service.h"
#include "control/acj.h"
#include "control/cdsj.h"
#include "control/dcj.h"
#include "control/dmj.h"
#include "control/fsj.h"
#include "control/hdrl_entity.h"
#include "control/mtmsj.h"
#include "server/app/device_manager.h"
#include "server/app/dms_main.h"
#include "server/app/dms_service_register.h"
#include "transfer/tool/transfer_tool.h"

int main(int argc, char **argv) {
    // Not registered, but linked like the daemon's, so the program exports what the plug-in
    // calls (the recorder-link stub among it) just as mediaserverd does.
    pu_bool (*volatile linked)(digital_media_server *) = hdrl_register_service;
    (void)linked;
    const bool provided =
        dms_service_register_provide("fsj_register_service", fsj_register_service) &&
        dms_service_register_provide("cdsj_register_service", cdsj_register_service) &&
        dms_service_register_provide("acj_register_service", acj_register_service) &&
        dms_service_register_provide("dcj_register_service", dcj_register_service) &&
        dms_service_register_provide("mtmsj_register_service", mtmsj_register_service) &&
        dms_service_register_provide("eds_register_service", eds_register_service) &&
        // The EventDelegater binds the downloader, which the TransferTool brings up.
        dms_service_register_provide("transfer_tool_register_service",
                                     transfer_tool_register_service);
    if (!provided) return 1;
    device_manager_provide_json_service(dmj_register_service);
    return dms_main(argc, argv);
}
