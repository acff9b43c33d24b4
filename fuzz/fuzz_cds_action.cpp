// Fuzzes every ContentDirectory and ConnectionManager request and response parser with outside
// SOAP bodies. The first byte chooses the codec, the second the service version; the rest is
// the body. Whatever parses is made again with the matching maker and must parse back to the
// same values, so that a server answering with what it read, or a client forwarding it, never
// changes a value on the way.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <tuple>
#include <utility>

#include "av/pav_cds_action.h"
#include "av/pav_cms_action.h"
#include "util/pu_str_array.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

struct lists {
    lists() {
        pu_str_array_init(&first);
        pu_str_array_init(&second);
        pu_uchar_array_init(&body);
    }
    ~lists() {
        pu_str_array_free(&first);
        pu_str_array_free(&second);
        pu_array_free(&body);
    }
    pu_param first, second;
    pu_uchar_array body;
};

bool same(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}
bool same(uint32_t a, uint32_t b) {
    return a == b;
}
bool same(int32_t a, int32_t b) {
    return a == b;
}

template <typename Tuple, size_t... I>
bool all_same(const Tuple &a, const Tuple &b, std::index_sequence<I...>) {
    return (same(std::get<I>(a), std::get<I>(b)) && ...);
}

// Parse, make again from the values, parse that and compare. T are the argument types of the
// maker; the parser gives them through pointers.
template <typename... T>
void round_trip(const std::string &text, int version,
                pu_bool (*parse)(const char *, size_t, pu_param *, T *...),
                const char *(*make)(pu_uchar_array *, int, T...)) {
    lists l;
    std::tuple<T...> first{}, second{};
    if (!std::apply([&](T &...v) { return parse(text.data(), text.size(), &l.first, &v...); },
                    first))
        return;
    const char *body = std::apply([&](T &...v) { return make(&l.body, version, v...); }, first);
    check(body != nullptr && strlen(body) == l.body.used);
    check(std::apply([&](T &...v) { return parse(body, l.body.used, &l.second, &v...); }, second));
    check(all_same(first, second, std::index_sequence_for<T...>{}));
}

// The byte chooses a version of the service: ContentDirectory has three, ConnectionManager two.
using fuzz_function = void (*)(const std::string &, uint8_t);

#define CODEC(prefix, action, versions)                                                            \
    [](const std::string &text, uint8_t version) {                                                 \
        round_trip(text, 1 + version % versions, prefix##_parse_##action, prefix##_make_##action); \
    }

const fuzz_function codecs[] = {
    CODEC(pav_cds, get_search_capabilities, 3),
    CODEC(pav_cds, get_search_capabilities_response, 3),
    CODEC(pav_cds, get_sort_capabilities, 3),
    CODEC(pav_cds, get_sort_capabilities_response, 3),
    CODEC(pav_cds, get_sort_extension_capabilities, 3),
    CODEC(pav_cds, get_sort_extension_capabilities_response, 3),
    CODEC(pav_cds, get_feature_list, 3),
    CODEC(pav_cds, get_feature_list_response, 3),
    CODEC(pav_cds, get_system_update_id, 3),
    CODEC(pav_cds, get_system_update_id_response, 3),
    CODEC(pav_cds, get_service_reset_token, 3),
    CODEC(pav_cds, get_service_reset_token_response, 3),
    CODEC(pav_cds, browse, 3),
    CODEC(pav_cds, browse_response, 3),
    CODEC(pav_cds, search, 3),
    CODEC(pav_cds, search_response, 3),
    CODEC(pav_cds, create_object, 3),
    CODEC(pav_cds, create_object_response, 3),
    CODEC(pav_cds, destroy_object, 3),
    CODEC(pav_cds, destroy_object_response, 3),
    CODEC(pav_cds, update_object, 3),
    CODEC(pav_cds, update_object_response, 3),
    CODEC(pav_cds, move_object, 3),
    CODEC(pav_cds, move_object_response, 3),
    CODEC(pav_cds, import_resource, 3),
    CODEC(pav_cds, import_resource_response, 3),
    CODEC(pav_cds, export_resource, 3),
    CODEC(pav_cds, export_resource_response, 3),
    CODEC(pav_cds, stop_transfer_resource, 3),
    CODEC(pav_cds, stop_transfer_resource_response, 3),
    CODEC(pav_cds, delete_resource, 3),
    CODEC(pav_cds, delete_resource_response, 3),
    CODEC(pav_cds, get_transfer_progress, 3),
    CODEC(pav_cds, get_transfer_progress_response, 3),
    CODEC(pav_cds, create_reference, 3),
    CODEC(pav_cds, create_reference_response, 3),
    CODEC(pav_cds, free_form_query, 3),
    CODEC(pav_cds, free_form_query_response, 3),
    CODEC(pav_cds, get_free_form_query_capabilities, 3),
    CODEC(pav_cds, get_free_form_query_capabilities_response, 3),
    CODEC(pav_cds, x_get_dlna_upload_profiles, 3),
    CODEC(pav_cds, x_get_dlna_upload_profiles_response, 3),
    CODEC(pav_cms, get_protocol_info, 2),
    CODEC(pav_cms, get_protocol_info_response, 2),
    CODEC(pav_cms, prepare_for_connection, 2),
    CODEC(pav_cms, prepare_for_connection_response, 2),
    CODEC(pav_cms, connection_complete, 2),
    CODEC(pav_cms, connection_complete_response, 2),
    CODEC(pav_cms, get_current_connection_ids, 2),
    CODEC(pav_cms, get_current_connection_ids_response, 2),
    CODEC(pav_cms, get_current_connection_info, 2),
    CODEC(pav_cms, get_current_connection_info_response, 2),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    constexpr size_t count = sizeof codecs / sizeof codecs[0];
    const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
    codecs[data[0] % count](text, data[1]);
    return 0;
}
