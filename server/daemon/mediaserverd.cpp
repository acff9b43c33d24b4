// mediaserverd: the media server daemon's program entry. It links the libraries above the
// server and hands their services to it before the media server's first start: the platform
// rows of the media server device and the management device's JSON service.
#include "automation/downloader/eds_service.h"
#include "automation/rms_service.h"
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

int main(int argc, char **argv) {
    const bool provided =
        dms_service_register_provide("fsj_register_service", fsj_register_service) &&
        dms_service_register_provide("cdsj_register_service", cdsj_register_service) &&
        dms_service_register_provide("acj_register_service", acj_register_service) &&
        dms_service_register_provide("dcj_register_service", dcj_register_service) &&
        dms_service_register_provide("mtmsj_register_service", mtmsj_register_service) &&
        dms_service_register_provide("eds_register_service", eds_register_service) &&
        dms_service_register_provide("rms_register_service", rms_register_service) &&
        dms_service_register_provide("hdrl_register_service", hdrl_register_service);
    if (!provided) return 1;
    device_manager_provide_json_service(dmj_register_service);
    return dms_main(argc, argv);
}
