// Fuzzes the automatic downloader's filter evaluation: the input begins with a small table of
// conditions (a comb byte, a count byte, then per condition a name byte, an op byte and the
// value and value2 each ended by a line feed) and goes on with one DIDL-Lite item. The table
// becomes one filter of task 1; the item goes through is_target twice, which must agree.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "automation/ads_filter.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// The store with its maps filled by the fuzzer instead of a database.
class fuzz_filter : public pemra::dmsp::ads::filter {
public:
    pemra::dmsp::ads::filter_maps &maps() { return maps_; }
};

bool take_line(const std::string &in, size_t *pos, std::string *out) {
    size_t end = in.find('\n', *pos);
    if (end == std::string::npos) return false;
    *out = in.substr(*pos, end - *pos);
    *pos = end + 1;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > 65536) return 0;
    static const bool names = [] {
        pemra::dmsp::ads::didl_register_filter_names();
        return true;
    }();
    (void)names;
    const std::string input(reinterpret_cast<const char *>(data), size);
    fuzz_filter store;
    pemra::dmsp::ads::filter_maps &m = store.maps();
    m.filters[1] = {"fuzz", static_cast<uint32_t>(input[0] & 3)};
    m.task_filters[1] = {1};
    std::vector<uint32_t> &ids = m.filter_conds[1];
    const uint32_t count = static_cast<uint8_t>(input[1]) % 5;
    size_t pos = 2;
    for (uint32_t i = 0; i < count; ++i) {
        if (pos + 2 > input.size()) return 0;
        pemra::dmsp::ads::cond_entry c;
        c.name = static_cast<uint8_t>(input[pos]) % 14;
        c.op = static_cast<uint8_t>(input[pos + 1]) % 15;
        c.vtype = pemra::dmsp::ads::cond_value_type_of(c.name);
        pos += 2;
        if (!take_line(input, &pos, &c.value) || !take_line(input, &pos, &c.value2)) return 0;
        m.conds[100 + i] = c;
        ids.push_back(100 + i);
    }
    const std::string didl = input.substr(pos);
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    if (pav_didl_parser_packed_parse(didl.data(), didl.size(), &objects) &&
        pu_array_count(&objects) > 0) {
        const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        const pav_didl_object_property *res =
            pav_didl_object_property_array_find(object->properties, pav_didl_element_name_res(), 0);
        const bool first = store.is_target(1, object, res, nullptr);
        check(store.is_target(1, object, res, nullptr) == first);
        if (count == 0) check(first);
    }
    pav_didl_object_array_free_object(&objects);
    return 0;
}
