// Helpers of the format populator tests: item documents, the first res's attributes, the
// DLNA.ORG_PN of a protocolInfo, and xmllint as the independent reader of a finished item.
#pragma once

#include <libxml/tree.h>

#include <string>

#include "av/pav_xml.h"
#include "metadata/pmetadata_didl.h"
#include "testing/pu_test_support.h"
#include "util/pu_array.h"
#include "util/pu_xml_dom.h"

namespace populate_test {

inline std::string dump(xmlDoc *doc) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    std::string out;
    if (pu_xml_dom_doc_dump(doc, &text, false) != nullptr) {
        out.assign(static_cast<const char *>(text.data), text.used);
    }
    pu_array_free(&text);
    return out;
}

inline xmlNode *item_of(xmlDoc *doc) {
    xmlNode *root = xmlDocGetRootElement(doc);
    return root != nullptr ? pav_xml_find_element(root->children, "item") : nullptr;
}

// The attribute of the n-th res (from 0), or "(none)".
inline std::string res_attr(xmlDoc *doc, const char *name, uint32_t n = 0) {
    xmlNode *item = item_of(doc);
    xmlNode *res = item != nullptr ? pav_xml_find_element2(item->children, "res", n) : nullptr;
    if (res == nullptr) return "(no res)";
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    const char *text = pav_xml_get_attribute_value2(res, name, &value);
    std::string out = text != nullptr ? text : "(none)";
    pu_array_free(&value);
    return out;
}

inline uint32_t res_count(xmlDoc *doc) {
    uint32_t n = 0;
    xmlNode *item = item_of(doc);
    for (xmlNode *r = item ? pav_xml_find_element(item->children, "res") : nullptr; r != nullptr;
         r = pav_xml_find_element(r->next, "res")) {
        ++n;
    }
    return n;
}

// The text of the n-th element of that name under the item, or "(none)".
inline std::string element(xmlDoc *doc, const char *name, uint32_t n = 0) {
    xmlNode *item = item_of(doc);
    xmlNode *e = item != nullptr ? pav_xml_find_element2(item->children, name, n) : nullptr;
    if (e == nullptr) return "(none)";
    xmlChar *text = xmlNodeGetContent(e);
    std::string out = text != nullptr ? reinterpret_cast<const char *>(text) : "";
    xmlFree(text);
    return out;
}

// The DLNA.ORG_PN value, or "-" when there is none.
inline std::string pn_of(const std::string &protocol_info) {
    const std::string key = "DLNA.ORG_PN=";
    const size_t at = protocol_info.find(key);
    if (at == std::string::npos) return "-";
    const size_t end = protocol_info.find(';', at);
    return protocol_info.substr(
        at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// xmllint's value of an XPath expression over the document (trailing line feeds removed).
inline std::string xpath(const pu_testing::scratch_dir &dir, xmlDoc *doc, const std::string &expr) {
    const std::string path = dir.file("xpath.xml");
    pu_testing::write_file(path, dump(doc));
    std::string out = pu_testing::run_command("xmllint --xpath " + pu_testing::shell_quote(expr) +
                                              " " + path + " 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

inline bool well_formed(const pu_testing::scratch_dir &dir, xmlDoc *doc) {
    const std::string path = dir.file("lint.xml");
    pu_testing::write_file(path, dump(doc));
    int status = -1;
    pu_testing::run_command("xmllint --noout " + path + " 2>&1", &status);
    return status == 0;
}

}  // namespace populate_test
