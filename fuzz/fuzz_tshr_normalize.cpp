// Fuzzes the tag service's document changes with outside TagList and newTags texts. The
// first byte picks the change: 0 the normalized form of the rest as a TagList, 1 the SetTags
// of the rest split at its first NUL into a TagList (normalized first as CreateTags stores it)
// and newTags (a comma-separated list), with one tag id per entry taken from the new tags.
// Properties: a stored result parses again as the normalized form, unchanged; every tag in it
// has a type and an id; the posTimes ascend.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "transfer/tag/tshr_doc.h"
#include "transfer/tag/tshr_xml.h"
#include "util/pu_array.h"
#include "util/pu_xml_dom.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

std::string text_of(const pu_uchar_array *a) {
    return std::string(pu_uchar_array_str(a));
}

void check_stored(const std::string &stored) {
    xmlDoc *doc = pu_xml_dom_doc_parse(stored.data(), stored.size(), nullptr);
    check(doc != nullptr);
    xmlNode *root = xmlDocGetRootElement(doc);
    xmlNode *item = root != nullptr ? xmlFirstElementChild(root) : nullptr;
    xmlNode *list = item != nullptr ? xmlFirstElementChild(item) : nullptr;
    check(list != nullptr);
    uint32_t last = 0;
    pu_uchar_buffer text;
    for (xmlNode *tag = list->children; tag != nullptr; tag = tag->next) {
        check(tag->type == XML_ELEMENT_NODE);
        xmlChar *type = xmlGetNoNsProp(tag, reinterpret_cast<const xmlChar *>("type"));
        xmlChar *id = xmlGetNoNsProp(tag, reinterpret_cast<const xmlChar *>("id"));
        check(type != nullptr && type[0] != 0 && id != nullptr && id[0] != 0);
        xmlFree(type);
        xmlFree(id);
        xmlNode *pos = pu_xml_dom_find_element(tag->children, ptshrsc_cds_urn_tshr(),
                                               ptshrsc_cds_element_name_pos_time());
        const char *t = pos != nullptr ? pu_xml_dom_element_get_text_str(pos, text.get()) : nullptr;
        uint32_t msec = 0;
        check(t != nullptr && tshr_xml_scan_pos_time(t, &msec));
        check(msec >= last);
        last = msec;
    }
    xmlFreeDoc(doc);
    // Normalizing a stored document changes nothing.
    pu_uchar_buffer again;
    const char *code = nullptr;
    check(tshr_doc_normalize(stored.data(), stored.size(), again.get(), &code));
    check(text_of(again.get()) == stored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string first = input.substr(0, input.find('\0'));
    pu_uchar_buffer stored;
    const char *code = nullptr;
    if (!tshr_doc_normalize(first.data(), first.size(), stored.get(), &code)) {
        check(code != nullptr);
        return 0;
    }
    const std::string text = text_of(stored.get());
    check_stored(text);
    if (data[0] % 2 == 0 || first.size() == input.size()) return 0;
    const std::string tags = input.substr(first.size() + 1);
    // One id per entry: the id attribute of each new tag, or a fixed one.
    std::string ids;
    size_t at = 0;
    do {
        const size_t end = tags.find(',', at);
        const std::string entry = tags.substr(at, end == std::string::npos ? end : end - at);
        const size_t id = entry.find("id=\"");
        const std::string one =
            id == std::string::npos ? "x" : entry.substr(id + 4, entry.find('"', id + 4) - id - 4);
        ids += (ids.empty() ? "" : ",") + (one.find(',') == std::string::npos ? one : "x");
        at = end == std::string::npos ? end : end + 1;
    } while (at != std::string::npos);
    pu_uchar_buffer changed;
    if (tshr_doc_set_tags(text.data(), text.size(), ids.c_str(), tags.c_str(), changed.get(),
                          &code)) {
        const std::string result = text_of(changed.get());
        if (result != text) check_stored(result);
    }
    return 0;
}
