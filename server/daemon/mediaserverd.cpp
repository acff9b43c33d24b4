// mediaserverd: the media server daemon's program entry. It hands the server the platform
// service rows of the libraries above it before the server's first start.
#include "automation/downloader/eds_service.h"
#include "server/app/dms_main.h"
#include "server/app/dms_service_register.h"

int main(int argc, char **argv) {
    dms_service_register_provide("eds_register_service", eds_register_service);
    return dms_main(argc, argv);
}
