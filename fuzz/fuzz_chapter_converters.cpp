// Fuzzes the chapter converters with outside chapter lists and tag documents. The first byte
// picks one of the nine; the rest up to the first NUL is the document, and for the tag filter
// the NUL-separated texts after it are the tag id, property filter and type lists.
// Properties: a success that wrote an element is one well-formed document, and a maker's
// list converted into a tag document and back into the same maker's list and again into a
// tag document keeps the list of positions.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "transfer/chapter/chapter_converter.h"
#include "util/pu_array.h"
#include "util/pu_xml_dom.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

using converter = pu_bool (*)(const char *, pu_uchar_array *);

struct maker {
    converter into;  // maker -> tag document
    converter out;   // tag document -> maker
};

const maker kMakers[] = {
    {cc_sony2pemra, cc_pemra2sony},
    {cc_pana2pemra, cc_pemra2pana},
    {cc_toshiba2pemra, cc_pemra2toshiba},
    {cc_sharp2pemra, cc_pemra2sharp},
};

std::string text_of(const pu_uchar_array *a) {
    return std::string(static_cast<const char *>(a->data ? a->data : ""), a->used);
}

// Whether the text holds an element after its declaration.
bool has_element(const std::string &text) {
    const size_t from = text.rfind("<?xml", 0) == 0 ? text.find("?>") : 0;
    return from != std::string::npos && text.find('<', from) != std::string::npos;
}

void check_well_formed(const std::string &text) {
    if (!has_element(text)) return;
    xmlDoc *doc = pu_xml_dom_doc_parse(text.data(), text.size(), nullptr);
    check(doc != nullptr);
    xmlFreeDoc(doc);
}

std::vector<std::string> positions(const std::string &tag_document) {
    std::vector<std::string> out;
    const std::string open = "<posTime>", close = "</posTime>";
    for (size_t at = tag_document.find(open); at != std::string::npos;
         at = tag_document.find(open, at + 1)) {
        const size_t start = at + open.size();
        const size_t end = tag_document.find(close, start);
        check(end != std::string::npos);
        out.push_back(tag_document.substr(start, end - start));
    }
    return out;
}

// Converts and returns whether it succeeded; the output in *text.
bool convert(converter c, const std::string &input, std::string *text) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    const bool ok = c(input.c_str(), &out);
    *text = text_of(&out);
    pu_array_free(&out);
    if (ok) check_well_formed(*text);
    return ok;
}

void round_trip(const maker &m, const std::string &input) {
    std::string tags, list, again;
    if (!convert(m.into, input, &tags)) return;
    if (!has_element(tags) || tags.size() > CC_INPUT_MAX_BYTES) return;
    const std::vector<std::string> first = positions(tags);
    check(convert(m.out, tags, &list));
    // A tag document without item or tag list gives a list without element.
    if (!has_element(list)) {
        check(first.empty());
        return;
    }
    if (list.size() > CC_INPUT_MAX_BYTES) return;
    check(convert(m.into, list, &again));
    check(positions(again) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint32_t pick = data[0] % 9u;
    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<char>(data[i]));
        }
    }
    const std::string &document = parts[0];
    if (pick < 4) {
        round_trip(kMakers[pick], document);
    } else if (pick < 8) {
        std::string text;
        convert(kMakers[pick - 4].out, document, &text);
    } else {
        const char *lists[3] = {nullptr, nullptr, nullptr};
        for (size_t i = 1; i < parts.size() && i <= 3; ++i) lists[i - 1] = parts[i].c_str();
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        if (cc_pemra2pemra(document.c_str(), "id", lists[0], lists[1], lists[2], &out))
            check_well_formed(text_of(&out));
        pu_array_free(&out);
    }
    return 0;
}
