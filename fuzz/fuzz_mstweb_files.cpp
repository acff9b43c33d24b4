// Fuzzes the web administration plug-in's three file loaders with outside bytes: the parameter
// file and the text file (expat, with the marker substitution of the parameter values) and the
// settings file. The first byte picks the loader. A loaded text file names only known texts, a
// settings file gives only known keys with values on one line.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "plugins/veltrano/mstweb_util.h"
#include "util/pu_log.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int kind = data[0] % 3;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const uint32_t length = static_cast<uint32_t>(size - 1);
    pu_str_array names, values;
    pu_str_array_init(&names);
    pu_str_array_init(&values);
    if (kind < 2) {
        if (mstweb_util_xml_load_bytes(kind, "/srv/web/", bytes, length, &names, &values)) {
            check(pu_array_count(&names.list) == pu_array_count(&values.list));
            for (uint32_t i = 0; i < pu_array_count(&names.list); ++i) {
                const char *name = pu_str_array_get_pos(&names, i);
                check(kind == 0 ? mstweb_util_parameter_get_id(name) != MSTWEB_PARAMETER_NONE
                                : mstweb_util_text_get_id(name) != MSTWEB_TEXT_NONE);
            }
        }
    } else if (mstweb_util_config_parse(bytes, length, &names, &values)) {
        for (uint32_t i = 0; i < pu_array_count(&names.list); ++i) {
            check(get_config_id(pu_str_array_get_pos(&names, i)) != MSTWEB_CONFIG_NONE);
            const char *value = pu_str_array_get_pos(&values, i);
            check(*value != '\0' && strpbrk(value, "\r\n") == nullptr);
            check(strlen(value) < MSTWEB_UTIL_CONFIG_LINE_MAX);
        }
    }
    pu_str_array_free(&names);
    pu_str_array_free(&values);
    return 0;
}
