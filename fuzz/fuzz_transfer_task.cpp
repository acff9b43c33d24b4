// Fuzzes the transfer manager's reading of a source object: the first byte picks the task's
// direction and res criteria, the rest is the object's DIDL-Lite, which goes through the task
// build, and whose dc:title (when it builds) goes through the download name maker. A built
// task's res_index must name one of the object's res elements; a name that is made must be
// valid UTF-8 within the room, without an invalid file-name character or a leading ".".
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "transfer/manager/transfer_manager.h"
#include "util/pu_file.h"
#include "util/pu_str.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void check_name(const char *title, size_t dir_length) {
    pu_uchar_array name;
    pu_uchar_array_init(&name);
    if (transfer_manager_make_download_name(title, dir_length, &name)) {
        const char *s = pu_uchar_array_str(&name);
        const size_t n = strlen(s);
        size_t characters = 0;
        check(n > 0 && pu_utf8_get_length(s, n, &characters));
        check(n + 10 <= 255 && dir_length + n + 10 <= 4096);
        check(s[0] != '.');
        const char *invalid = pu_file_get_invalid_file_name_chars();
        for (size_t i = 0; i < n; ++i) {
            check(!strchr("\"<>|:*?\\", s[i]));
            check(!invalid || !strchr(invalid, s[i]));
        }
    }
    pu_array_free(&name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    const uint8_t mode = data[0];
    const std::string didl(reinterpret_cast<const char *>(data + 1), size - 1);
    if (didl.find('\0') != std::string::npos) return 0;
    const bool download = mode & 1;
    const uint32_t criteria = (mode >> 1) % 3 + 1;  // 3 is an unknown criteria

    transfer_task task;
    if (transfer_task_init(&task, "id", didl.c_str(),
                           download ? TRANSFER_TYPE_NETWORK : TRANSFER_TYPE_LOCAL,
                           TRANSFER_TYPE_LOCAL, false, false, TRANSFER_STATE_WAITING, criteria)) {
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        check(pav_didl_parser_packed_parse(didl.c_str(), didl.size(), &objects) &&
              pu_array_count(&objects) == 1);
        const auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        if (pav_didl_object_is_derived_from(o, "object.item"))
            check(task.res_index < pav_didl_object_property_array_count(
                                       o->properties, pav_didl_get_element_name("res")));
        pav_didl_object_array_free_object(&objects);
        check(task.title != nullptr);
        for (size_t dir_length : {size_t{1}, size_t{4000}, size_t{4086}})
            check_name(task.title, dir_length);
        transfer_task_free(&task);
    }
    // Titles straight from the input too, whatever the DIDL-Lite.
    check_name(didl.c_str(), mode * 16u);
    return 0;
}
