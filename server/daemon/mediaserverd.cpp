// mediaserverd: the media server daemon's program entry.
#include "server/app/dms_main.h"

int main(int argc, char **argv) {
    return dms_main(argc, argv);
}
