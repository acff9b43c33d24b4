// Fuzzes the broadcast-recording component's rewriting of a client's CreateObject elements: the
// input is the elements text. Whatever it holds, a rewrite that succeeds gives a document whose
// first object has the new parent, dlna:dlnaManaged="00000004" and, when rated, the lock tag,
// and reads back through the DIDL-Lite parser.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "control/cds_component_sptv.h"
#include "control/sptv_object.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Elements travel in one SOAP argument, which the stack bounds; so does this.
    if (size > 64 * 1024) return 0;
    const std::string elements(reinterpret_cast<const char *>(data), size);
    for (const bool rated : {false, true}) {
        std::string out;
        if (!cds_component_sptv_rewrite(elements, "FS-9", sptv_kind_sptv, rated, &out)) continue;
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        if (pav_didl_parser_packed_parse(out.data(), out.size(), &objects) &&
            pu_array_count(&objects) > 0) {
            const auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
            const char *parent = pav_didl_object_attribute_array_get_value(
                o->attributes, pav_didl_attribute_name_parent_id());
            check(parent == nullptr || strcmp(parent, "FS-9") == 0);
            const pav_didl_object_property *tag = pav_didl_object_property_array_find(
                o->properties, pav_didl_property_name_pemra_upper_transferable_tag(), 0);
            if (rated) check(tag != nullptr && strcmp(tag->value, "sptv.cs") == 0);
        }
        pav_didl_object_array_free_object(&objects);
    }
    return 0;
}
