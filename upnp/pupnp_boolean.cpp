// The UPnP boolean: a fixed table of the six accepted spellings.
#include "upnp/pupnp_boolean.h"

#include <string.h>

pu_bool pupnp_boolean_scan(const char *text, pu_bool *value) {
    static const struct {
        const char *text;
        bool value;
    } k_spellings[] = {{"1", true},  {"true", true},   {"yes", true},
                       {"0", false}, {"false", false}, {"no", false}};
    // Checked first because strcmp needs two real strings.
    if (text == nullptr || value == nullptr) return false;
    for (const auto &s : k_spellings) {
        // The whole text must be equal, so "true " or an empty text matches no row and ends in the
        // false below.
        if (strcmp(text, s.text) == 0) {
            *value = s.value;
            return true;
        }
    }
    return false;
}
