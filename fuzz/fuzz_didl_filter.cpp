// Fuzzes the result filter of Browse and Search with outside settings and stored DIDL-Lite (a
// client's Filter and CreateObject text, a scanner's metadata). The input is six fields split
// at NUL bytes: Filter, additional filter, res filter, res mask, protocolInfo mask and the
// document; an empty field stands for "not set", "-" for a Filter of NULL. Properties: a
// well-formed DIDL-Lite document is filtered without failure (unless a protocolInfo mask meets
// a protocolInfo it cannot read) into a well-formed DIDL-Lite document with as many objects,
// or none when the additional filter hides objects; the filter's own scan of plain XML and
// expat give the same result to the byte, or both fail.
#include <expat.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cdsrdb/pmetadata_didl_filter.h"
#include "util/pu_str_array.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// What a document is made of, as far as the properties need it.
struct shape {
    bool well_formed = false;
    bool didl_root = false;
    int objects = 0;  // item and container elements right below the root
    int depth = 0;
};

void XMLCALL shape_start(void *user, const XML_Char *name, const XML_Char **) {
    auto *s = static_cast<shape *>(user);
    ++s->depth;
    if (s->depth == 1) s->didl_root = strcmp(name, "DIDL-Lite") == 0;
    if (s->depth == 2 && (strcmp(name, "item") == 0 || strcmp(name, "container") == 0))
        ++s->objects;
}

void XMLCALL shape_end(void *user, const XML_Char *) {
    --static_cast<shape *>(user)->depth;
}

shape shape_of(const std::string &text) {
    shape s;
    XML_Parser p = XML_ParserCreate(nullptr);
    check(p != nullptr);
    XML_SetUserData(p, &s);
    XML_SetElementHandler(p, shape_start, shape_end);
    s.well_formed = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 16) return 0;
    std::vector<std::string> fields;
    std::string all(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    while (fields.size() < 5) {
        size_t end = all.find('\0', pos);
        if (end == std::string::npos) break;
        fields.push_back(all.substr(pos, end - pos));
        pos = end + 1;
    }
    if (fields.size() < 5) return 0;
    const std::string document = all.substr(pos, all.find('\0', pos) - pos);

    pmetadata_didl_filter f;
    pmetadata_didl_filter_init(&f);
    check(pmetadata_didl_filter_set_filter(&f, fields[0] == "-" ? nullptr : fields[0].c_str()));
    const bool hides = !fields[1].empty();
    check(pmetadata_didl_filter_set_additional_filter(&f, hides ? fields[1].c_str() : nullptr));
    if (!fields[2].empty())
        check(pmetadata_didl_filter_add_res_filter_string(&f, fields[2].c_str()));
    if (!fields[3].empty()) check(pmetadata_didl_filter_add_res_mask_string(&f, fields[3].c_str()));
    const bool masking = !fields[4].empty();
    if (masking) {
        pu_str_array mask;
        pu_str_array_init(&mask);
        check(pu_str_array_cato(&mask, fields[4].c_str()));
        check(pmetadata_didl_filter_set_protocol_info_mask(&f, &mask));
        pu_str_array_free(&mask);
    }

    pu_uchar_array out;
    pu_uchar_array_init(&out);
    const bool ok = pmetadata_didl_filter_apply(&f, document.c_str(), &out);
    const shape in = shape_of(document);
    if (in.well_formed && in.didl_root) {
        check(ok || masking);
        if (ok) {
            const shape filtered =
                shape_of(std::string(static_cast<const char *>(out.data), out.used));
            check(filtered.well_formed && filtered.didl_root);
            check(filtered.objects == in.objects || (hides && filtered.objects < in.objects));
        }
    }
    pu_uchar_array expat;
    pu_uchar_array_init(&expat);
    const bool expat_ok = pmetadata_didl_filter_apply_with_expat(&f, document.c_str(), &expat);
    check(ok == expat_ok);
    check(!ok || (out.used == expat.used &&
                  (out.used == 0 || memcmp(out.data, expat.data, out.used) == 0)));
    pu_array_free(&expat);
    pu_array_free(&out);
    pmetadata_didl_filter_free(&f);
    return 0;
}
