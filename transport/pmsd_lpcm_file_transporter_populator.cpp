// The LPCM file transporter populator on the shared format-populator frame.
#include "transport/pmsd_lpcm_file_transporter_populator.h"

#include "av/pav_xml.h"
#include "media/pmedia_lpcm.h"
#include "metadata/pmetadata_format_populator.h"
#include "transport/pmsd_mpeg_file_transporter_populator.h"

namespace {

// Supplies the LPCM parts of a populator: an id, a tag and a table of functions that the shared
// frame receives on creation. populate edits the item's res in the XML document and then lets the
// frame's finish step conclude, while get_protocol_info_list works on plain strings. Both go
// through the same rewrite with the same kTimeSeek, so the advertised protocolInfo texts and the
// ones written to a res follow one rule.
constexpr const char *kId = "6c2e2a03-7abb-4605-8b4d-b2502cdf9fd7";
constexpr const char *kTag = "pmsd_lpcm_file_transporter_populator";
constexpr const char *kTransporter = "lpcm_file";
constexpr const char *kTimeSeek = "11";

pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    xmlNode *res = item != nullptr ? pav_xml_find_element(item->children, "res") : nullptr;
    if (res == nullptr) return false;
    pu_uchar_array info, rewritten;
    pu_uchar_array_init(&info);
    pu_uchar_array_init(&rewritten);
    const char *protocol_info = pav_xml_get_attribute_value2(res, "protocolInfo", &info);
    const bool ok = protocol_info != nullptr &&
                    pmsd_mpeg_file_transporter_populator_rewrite(protocol_info, kTimeSeek,
                                                                 &rewritten, nullptr) &&
                    pav_xml_set_attribute(res, "protocolInfo", pu_uchar_array_str(&rewritten)) &&
                    pav_xml_set_attribute(res, "pemra:transporter", kTransporter);
    // Success and failure both pass here, because ok carries the outcome instead of early returns
    // that would skip the frees.
    pu_array_free(&info);
    pu_array_free(&rewritten);
    return ok && pmetadata_format_populator_finish(populator, metadata, doc);
}

pu_bool get_protocol_info_list(pmetadata_populator *, const char *, pu_str_array *list) {
    // The copies are collected apart and joined to the list only when every rewrite succeeded. Two
    // strings become four, but if the second cannot be rewritten the list keeps its two.
    const uint32_t n = pu_array_count(&list->list);
    pu_str_array copies;
    pu_str_array_init(&copies);
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    bool ok = true;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char *given = pu_str_array_get_pos(list, i);
        ok = given != nullptr &&
             pmsd_mpeg_file_transporter_populator_rewrite(given, kTimeSeek, &text, nullptr) &&
             pu_str_array_cato(&copies, pu_uchar_array_str(&text));
    }
    ok = ok && pu_str_array_cat(list, &copies);
    pu_str_array_free(&copies);
    pu_array_free(&text);
    return ok;
}

const pmetadata_format_populator_ops kOps = {
    pmedia_lpcm_is_mime_type_supported, populate, get_protocol_info_list, nullptr, nullptr,
};

}  // namespace

pmetadata_populator *pmsd_lpcm_file_transporter_populator_create(void) {
    return pmetadata_format_populator_create(kId, &kOps, kTag);
}

const char *pmsd_lpcm_file_transporter_populator_get_id(void) {
    return kId;
}
