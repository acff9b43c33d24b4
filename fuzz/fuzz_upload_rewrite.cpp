// Fuzzes the rewrite of a local item into the Elements of an upload: the first byte picks the
// res index and the marks (protected, move, power off, reservation id, display name), the rest
// is the item's DIDL-Lite. A result must parse again as one item with exactly one res, an empty
// id and no pemra: or pxn: attribute (by prefix or by namespace).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_xml.h"
#include "transfer/upload/upload_rewrite.h"
#include "util/pu_log.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

bool private_attribute(const xmlAttr *a) {
    for (const char *prefix : {"pemra", "pxn"}) {
        if (a->ns && a->ns->prefix &&
            strcmp(reinterpret_cast<const char *>(a->ns->prefix), prefix) == 0)
            return true;
        const char *uri = pav_didl_get_namespace_uri(prefix);
        if (a->ns && a->ns->href && uri &&
            strcmp(reinterpret_cast<const char *>(a->ns->href), uri) == 0)
            return true;
    }
    return false;
}

void check_attributes(const xmlNode *node) {
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        for (const xmlAttr *a = node->properties; a; a = a->next) check(!private_attribute(a));
        check_attributes(node->children);
    }
}

void check_result(const char *text) {
    xmlDoc *doc = pav_xml_parse_memory(text, strlen(text));
    check(doc != nullptr);
    xmlNode *root = xmlDocGetRootElement(doc);
    check(root != nullptr);
    xmlNode *item = root->children;
    while (item && item->type != XML_ELEMENT_NODE) item = item->next;
    check(item && strcmp(reinterpret_cast<const char *>(item->name), "item") == 0);
    uint32_t res = 0;
    for (xmlNode *c = item->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE &&
            strcmp(reinterpret_cast<const char *>(c->name), "res") == 0)
            ++res;
    check(res == 1);
    xmlChar *id = xmlGetNoNsProp(item, reinterpret_cast<const xmlChar *>("id"));
    check(!id || !*id);
    xmlFree(id);
    check_attributes(root);
    xmlFreeDoc(doc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    upload_rewrite_register();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    const uint8_t mode = data[0];
    const std::string didl(reinterpret_cast<const char *>(data + 1), size - 1);
    upload_rewrite_params p{};
    p.res_index = mode & 3u;
    p.protected_res = (mode & 4u) != 0;
    p.move = (mode & 8u) != 0;
    p.power_off = (mode & 16u) != 0;
    p.schedule_id = (mode & 32u) ? "SPRL_MOVE_COPY_1" : nullptr;
    p.display_name = (mode & 64u) ? "Drama (USB1)" : nullptr;
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    if (upload_rewrite_didl(didl.data(), didl.size(), &p, &out))
        check_result(pu_uchar_array_str(&out));
    pu_array_free(&out);
    return 0;
}
