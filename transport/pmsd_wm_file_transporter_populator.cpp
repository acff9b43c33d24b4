// The WM file transporter populator on the shared format-populator frame.
#include "transport/pmsd_wm_file_transporter_populator.h"

#include <string.h>
#include <strings.h>

#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/pmedia_wm.h"
#include "media/pmedia_wm_info.h"
#include "metadata/pmetadata_format_populator.h"
#include "metadata/pmetadata_protocol_info.h"
#include "transport/pmsd_mpeg_file_transporter_populator.h"

namespace {

// Given to the frame at creation and returned by get_id, so both report the same id.
constexpr const char *kId = "7bee4e9e-89a8-4620-8771-8928acdb7b2a";
constexpr const char *kTag = "pmsd_wm_file_transporter_populator";
constexpr const char *kTransporter = "wm_file";
constexpr const char *kTimeSeek = "11";

// Compares without regard to case and requires the whole major type, so "audiox/y" is not "audio".
// A null subtype accepts any; otherwise the subtype is compared up to a ";", which leaves
// parameters out.
bool is_type(const char *content_type, const char *major, const char *subtype) {
    const char *slash = strchr(content_type, '/');
    if (slash == nullptr) return false;
    const size_t n = static_cast<size_t>(slash - content_type);
    if (n != strlen(major) || strncasecmp(content_type, major, n) != 0) return false;
    if (subtype == nullptr) return true;
    const size_t s = strcspn(slash + 1, ";");
    return s == strlen(subtype) && strncasecmp(slash + 1, subtype, s) == 0;
}

// -1: the protocolInfo does not parse; 0: passed over; 1: qualifies.
int qualifies(const char *text, bool indexed) {
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    int result = -1;
    if (pav_protocol_info_parse(&info, text)) {
        const char *protocol = pav_protocol_info_get_protocol(&info);
        const char *type = pav_protocol_info_get_content_format(&info);
        result = 0;
        // Protocol and type are checked for null before strcmp and is_type use them. Video needs
        // both the index and the exact WMV subtype, while any audio subtype will do.
        if (protocol != nullptr && strcmp(protocol, "internal") != 0 && type != nullptr &&
            (is_type(type, "audio", nullptr) || (indexed && is_type(type, "video", "x-ms-wmv")))) {
            result = 1;
        }
    }
    pav_protocol_info_free(&info);
    return result;
}

pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    if (item == nullptr) return false;
    const pmedia_wm_info *wm = pmetadata_format_get_info<pmedia_wm_info>(
        metadata, pmedia_wm_metadata_get_type_id(), pmedia_wm_metadata_get_info);
    // Without WM metadata, indexed is false: video res are then passed over, but audio res still
    // qualify.
    const bool indexed = wm != nullptr && wm->has_simple_index != 0;
    pu_uchar_array text, made;
    pu_uchar_array_init(&text);
    pu_uchar_array_init(&made);
    bool ok = true;
    for (xmlNode *n = item->children; ok && n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE || n->name == nullptr ||
            strcmp(reinterpret_cast<const char *>(n->name), "res") != 0) {
            continue;
        }
        const char *info = pav_xml_get_attribute_value2(n, "protocolInfo", &text);
        if (info == nullptr) continue;
        const int q = qualifies(info, indexed);
        // One protocolInfo that does not parse fails the whole item, not just its res; the loop
        // ends and the finishing step is skipped.
        if (q < 0) {
            ok = false;
        } else if (q > 0) {
            // The chain stops at the first failure, so a res is assigned to the transporter only
            // after its new protocolInfo was stored. Res handled earlier in the loop keep their
            // changes in doc even when a later one fails.
            ok = pmetadata_protocol_info_make(info, nullptr, nullptr, kTimeSeek, nullptr, nullptr,
                                              &made) &&
                 pav_xml_set_attribute(n, "protocolInfo", pu_uchar_array_str(&made)) &&
                 pav_xml_set_attribute(n, "pemra:transporter", kTransporter);
        }
    }
    // Both buffers are reused from res to res and freed here once, on success and failure alike,
    // because the loop has no early return.
    pu_array_free(&text);
    pu_array_free(&made);
    return ok && pmetadata_format_populator_finish(populator, metadata, doc);
}

// Keeps the given entries and appends a rewritten, time-seek copy of each: two entries become
// four.
pu_bool get_protocol_info_list(pmetadata_populator *, const char *, pu_str_array *list) {
    const uint32_t n = pu_array_count(&list->list);
    // The copies are gathered apart and appended at the end, so a rewrite that fails midway leaves
    // the caller's list as it was.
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

// The table is passed by address to the frame on creation, so it has static storage and outlives
// the populators.
const pmetadata_format_populator_ops kOps = {
    pmedia_wm_is_mime_type_supported, populate, get_protocol_info_list, nullptr, nullptr,
};

}  // namespace

pmetadata_populator *pmsd_wm_file_transporter_populator_create(void) {
    return pmetadata_format_populator_create(kId, &kOps, kTag);
}

const char *pmsd_wm_file_transporter_populator_get_id(void) {
    return kId;
}
