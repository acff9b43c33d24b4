// mediaserverd: the media server daemon's program entry. The services of the libraries above
// the server are handed to its platform service table before the media server first starts.
#include "control/hdrl_entity.h"
#include "server/app/dms_main.h"
#include "server/app/dms_service_register.h"

int main(int argc, char **argv) {
    if (!dms_service_register_provide("hdrl_register_service", hdrl_register_service)) return 1;
    return dms_main(argc, argv);
}
