// Fuzzes the ContentDirectory and ConnectionManager request and response parsers with outside
// SOAP bodies. The first byte chooses the codec; the rest is the body. Whatever parses is made
// again with the matching maker and must parse back to the same values, so that a server
// answering with what it read, or a client forwarding it, never changes a value on the way.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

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

void same(const char *a, const char *b) {
    check(strcmp(a, b) == 0);
}

void fuzz_browse(const std::string &text) {
    lists l;
    const char *id, *flag, *filter, *sort;
    uint32_t start, count;
    if (!pav_cds_parse_browse(text.data(), text.size(), &l.first, &id, &flag, &filter, &start,
                              &count, &sort))
        return;
    check(pav_cds_make_browse(&l.body, 3, id, flag, filter, start, count, sort) != nullptr);
    const char *id2, *flag2, *filter2, *sort2;
    uint32_t start2, count2;
    check(pav_cds_parse_browse(static_cast<const char *>(l.body.data), l.body.used, &l.second, &id2,
                               &flag2, &filter2, &start2, &count2, &sort2));
    same(id, id2);
    same(flag, flag2);
    same(filter, filter2);
    same(sort, sort2);
    check(start == start2 && count == count2);
}

void fuzz_browse_response(const std::string &text) {
    lists l;
    const char *result;
    uint32_t returned, total, update_id;
    if (!pav_cds_parse_browse_response(text.data(), text.size(), &l.first, &result, &returned,
                                       &total, &update_id))
        return;
    check(pav_cds_make_browse_response(&l.body, 1, result, returned, total, update_id) != nullptr);
    const char *result2;
    uint32_t returned2, total2, update_id2;
    check(pav_cds_parse_browse_response(static_cast<const char *>(l.body.data), l.body.used,
                                        &l.second, &result2, &returned2, &total2, &update_id2));
    same(result, result2);
    check(returned == returned2 && total == total2 && update_id == update_id2);
}

void fuzz_prepare_for_connection(const std::string &text) {
    lists l;
    const char *info, *manager, *direction;
    int32_t peer;
    if (!pav_cms_parse_prepare_for_connection(text.data(), text.size(), &l.first, &info, &manager,
                                              &peer, &direction))
        return;
    check(pav_cms_make_prepare_for_connection(&l.body, 2, info, manager, peer, direction) !=
          nullptr);
    const char *info2, *manager2, *direction2;
    int32_t peer2;
    check(pav_cms_parse_prepare_for_connection(static_cast<const char *>(l.body.data), l.body.used,
                                               &l.second, &info2, &manager2, &peer2, &direction2));
    same(info, info2);
    same(manager, manager2);
    same(direction, direction2);
    check(peer == peer2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            fuzz_browse(text);
            break;
        case 1:
            fuzz_browse_response(text);
            break;
        default:
            fuzz_prepare_for_connection(text);
            break;
    }
    return 0;
}
