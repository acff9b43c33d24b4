// Fuzzes the remove-protect rewrite of a recording's DIDL-Lite block: the input is the block.
// When the rewrite sets the flag, the result must parse again with bit value 2 of the item's
// pemra:info set and every other bit as it was; clearing it on that result must give the same
// bits with bit value 2 clear.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "automation/ars_http.h"
#include "automation/ars_service.h"
#include "av/pav_xml.h"
#include "util/pu_log.h"
#include "util/pu_xml_dom.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

xmlNode *first_item(xmlNode *root) {
    if (pav_xml_element_name_equal(root, "item")) return root;
    for (xmlNode *n = root->children; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && pav_xml_element_name_equal(n, "item")) return n;
    }
    return nullptr;
}

// The info number of the block's item: false when the block does not parse or has no item;
// *present tells whether the element exists, *number is 0 without it.
bool read_info(const std::string &text, bool *present, bool *numeric, uint64_t *number) {
    xmlDoc *doc = pu_xml_dom_doc_parse(text.data(), text.size(), nullptr);
    if (doc == nullptr) return false;
    xmlNode *root = xmlDocGetRootElement(doc);
    xmlNode *item = root != nullptr ? first_item(root) : nullptr;
    bool ok = item != nullptr;
    *present = false;
    *numeric = true;
    *number = 0;
    if (ok && item->children != nullptr) {
        xmlNode *info = pav_xml_find_element(item->children, "pemra:info");
        if (info != nullptr) {
            *present = true;
            xmlChar *value = xmlNodeGetContent(info);
            *numeric = pemra::dmsp::ars::info_number(reinterpret_cast<const char *>(value), number);
            xmlFree(value);
        }
    }
    xmlFreeDoc(doc);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    const std::string didl(reinterpret_cast<const char *>(data), size);
    bool present = false, numeric = false;
    uint64_t before = 0;
    const bool readable = read_info(didl, &present, &numeric, &before);
    std::string set;
    if (!ars_protect_rewrite(didl, true, &set)) return 0;
    // A rewrite succeeds only on a block with an item whose info is a number or absent.
    check(readable && numeric);
    uint64_t after = 0;
    check(read_info(set, &present, &numeric, &after));
    check(present && numeric);
    check((after & ARS_REMOVE_PROTECT_BIT) != 0);
    check((after & ~uint64_t(ARS_REMOVE_PROTECT_BIT)) ==
          (before & ~uint64_t(ARS_REMOVE_PROTECT_BIT)));
    std::string cleared;
    check(ars_protect_rewrite(set, false, &cleared));
    uint64_t last = 0;
    check(read_info(cleared, &present, &numeric, &last));
    check(present && numeric);
    check(last == (before & ~uint64_t(ARS_REMOVE_PROTECT_BIT)));
    return 0;
}
