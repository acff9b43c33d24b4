// Fuzzes the media library's readers of client text: the query of a derived-picture URL, the
// resolution parameter, file-source URIs and the path functions. The first byte chooses the
// reader; the rest is the text. Checked invariants: a parsed query holds whole pairs within
// the pair limit and builds back into a query that parses to the same list; a decoded
// file-source path holds no "?".
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "media/pmedia_param.h"
#include "media/pmedia_source.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void fuzz_query(const char *text) {
    pu_param params, again;
    pu_str_array_init(&params);
    pu_str_array_init(&again);
    if (pmedia_param_parse_query(text, &params)) {
        check(pu_array_count(&params.list) % 2 == 0);
        check(pu_param_length(&params) <= PMEDIA_PARAM_QUERY_PAIRS_MAX);
        uint32_t w = 0, h = 0;
        if (!pmedia_param_get_resolution(&params, &w, &h)) check(w == 0 && h == 0);
        // Pairs whose texts need no escaping come back unchanged.
        bool plain = true;
        for (uint32_t i = 0; i < pu_array_count(&params.list); ++i) {
            const char *s = pu_str_array_get_pos(&params, i);
            plain = plain && s && *s && strcspn(s, "&=?#%+ /:[]") == strlen(s);
        }
        if (plain && pu_param_length(&params) > 0) {
            pu_uchar_array q;
            pu_uchar_array_init(&q);
            pu_uchar_array_cats(&q, "/x");
            check(pmedia_param_build_query(&params, &q));
            pu_uchar_array_cat0(&q);
            check(pmedia_param_parse_query(pu_uchar_array_str(&q), &again));
            check(pu_str_array_diff(&params, &again) == 0);
            pu_array_free(&q);
        }
    }
    pu_str_array_free(&params);
    pu_str_array_free(&again);
}

void fuzz_paths(const char *text) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    pmedia_path_get_title(text, &out);
    for (uint32_t count = 0; count < 4; ++count) pmedia_path_make_display_name(text, &out, count);
    pmedia_mime_type_to_file_type(text);
    pmedia_file_extension_to_mime_type(text);
    pmedia_str_is_blank(text);
    pu_array_free(&out);
}

void fuzz_file_uri(const char *text, bool buffered) {
    pmedia_source *s =
        buffered ? pmedia_buffered_file_source_create() : pmedia_file_source_create();
    if (!s) return;
    bool ok = buffered ? pmedia_buffered_file_source_set_uri(s, text)
                       : pmedia_file_source_set_uri(s, text);
    if (ok && !buffered) {
        const char *path = pmedia_file_source_get_path(s);
        check(path && !strchr(path, '?'));
    }
    pu_uri uri;
    pu_uri_init(&uri);
    s->get_uri(s, &uri);
    pu_uri_free(&uri);
    s->free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            fuzz_query(text.c_str());
            break;
        case 1:
            fuzz_paths(text.c_str());
            break;
        default:
            fuzz_file_uri(text.c_str(), data[0] % 4 == 3);
            break;
    }
    return 0;
}
