// Fuzzes the downloader's reading of a remote item: the first line is the resource URL, the
// rest the item's DIDL-Lite. The size estimate and the transfer mode must not crash; the
// DIDL-Lite stored in the container must re-parse as the one item of the input, with every
// res it keeps naming the URL, or the rewrite must fail.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "automation/downloader/downloader_private.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "util/pu_array.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// The number of top-level objects, or -1 when the text does not parse.
int parse(const std::string &text, pu_array *objects) {
    if (!pav_didl_parser_packed_parse2(text.data(), text.size(), true, objects)) return -1;
    return static_cast<int>(pu_array_count(objects));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    if (input.find('\0') != std::string::npos) return 0;
    const size_t end = input.find('\n');
    if (end == std::string::npos) return 0;
    const std::string url = input.substr(0, end);
    const std::string didl = input.substr(end + 1);

    uint64_t estimate = 0;
    downloader_estimate_size(didl.c_str(), url.c_str(), &estimate);
    int32_t mode = 0;
    if (downloader_transfer_mode(didl.c_str(), url.c_str(), &mode)) check(mode >= 1 && mode <= 3);

    pu_array before, after;
    pu_array_init(&before, sizeof(pav_didl_object));
    pu_array_init(&after, sizeof(pav_didl_object));
    std::string out;
    if (parse(didl, &before) == 1 &&
        static_cast<pav_didl_object *>(pu_array_get_pos(&before, 0))->name ==
            pav_didl_element_name_item() &&
        downloader_rewrite_didl(didl.c_str(), url.c_str(), &out)) {
        check(parse(out, &after) == 1);
        const pav_didl_object *item = static_cast<pav_didl_object *>(pu_array_get_pos(&after, 0));
        check(item->name == pav_didl_element_name_item());
        for (uint32_t i = 0;; ++i) {
            const pav_didl_object_property *res = pav_didl_object_property_array_find(
                item->properties, pav_didl_element_name_res(), i);
            if (res == nullptr) break;
            check(res->value != nullptr && url == res->value);
        }
    }
    pav_didl_object_array_free_object(&before);
    pav_didl_object_array_free_object(&after);
    pu_array_free(&before);
    pu_array_free(&after);
    return 0;
}
