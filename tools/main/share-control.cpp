// share-control: the program (see tools/share_control.h).
#include "tools/share_control.h"

int main(int argc, char **argv) {
    return share_control_main(argc, argv);
}
