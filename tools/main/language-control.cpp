// language-control: the program (see tools/language_control.h).
#include "tools/language_control.h"

int main(int argc, char **argv) {
    return language_control_main(argc, argv);
}
