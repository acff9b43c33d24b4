// The MP4 transporter populator on the shared format-populator frame.
#include "transport/pmsd_mp4_transporter_populator.h"

#include <string.h>

#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/pmedia_mp4.h"
#include "metadata/pmetadata_format_populator.h"
#include "transport/pmsd_mp4_transporter_stream.h"
#include "util/pu_param.h"

namespace {

// Marks an item's res for the relocating transporter when its source is a file that the virtual
// file can be built from. The shared frame gets populate through kOps. It takes the path from the
// metadata's source, tries the relocation, and then looks among the item's children for the first
// res that qualifies accepts. A file that cannot be relocated ends in success with the document
// unchanged.
constexpr const char *kId = "0fd23893-953e-4a61-8214-a2993126c4d9";
constexpr const char *kTag = "pmsd_mp4_transporter_populator";
constexpr const char *kTransporter = "mp4";

// A res that the relocated file serves.
bool qualifies(const char *text) {
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    pav_dlna_params params;
    pav_dlna_params_init(&params);
    bool ok = false;
    if (text != nullptr && pav_protocol_info_parse(&info, text)) {
        const char *protocol = pav_protocol_info_get_protocol(&info);
        const char *type = pav_protocol_info_get_content_format(&info);
        const char *fourth = pav_protocol_info_get_additional_info(&info);
        if (protocol != nullptr && strcmp(protocol, "internal") != 0 && type != nullptr &&
            pmedia_mp4_is_mime_type_supported(type) && fourth != nullptr &&
            pav_dlna_params_parse(&params, fourth)) {
            const char *ci =
                pu_param_get_value_by_name(pav_dlna_params_get_param(&params), pav_dlna_org_ci());
            ok = ci == nullptr || strcmp(ci, "0") == 0;
        }
    }
    // Both structures are initialised before the first check, so this single exit can free them
    // whichever check failed; ok is still false unless the last one was reached.
    pav_dlna_params_free(&params);
    pav_protocol_info_free(&info);
    return ok;
}

pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    const bool file = metadata->source != nullptr && metadata->source->type_id != nullptr &&
                      strcmp(metadata->source->type_id, pmedia_file_source_get_type_id()) == 0;
    const char *path = file ? pmedia_file_source_get_path(metadata->source) : nullptr;
    if (path == nullptr) return false;
    // True means there is nothing to do, not that a label was set. The test opens the whole
    // virtual file, movie box rewrite included, so it is the costly step here.
    if (!pmsd_mp4_transporter_stream_is_relocatable(path)) return true;
    xmlNode *item = pmetadata_format_find_item(doc);
    if (item == nullptr) return false;
    // One scratch array serves the attribute reads of the whole loop, so it is freed only after
    // the last qualifies call.
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    xmlNode *chosen = nullptr;
    for (xmlNode *n = item->children; chosen == nullptr && n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && n->name != nullptr &&
            strcmp(reinterpret_cast<const char *>(n->name), "res") == 0 &&
            qualifies(pav_xml_get_attribute_value2(n, "protocolInfo", &text))) {
            chosen = n;
        }
    }
    pu_array_free(&text);
    // From here on the file is known to be relocatable, so having no res to label is a failure
    // rather than a quiet success.
    if (chosen == nullptr || !pav_xml_set_attribute(chosen, "pemra:transporter", kTransporter))
        return false;
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

pu_bool no_list(pmetadata_populator *, const char *, pu_str_array *) {
    return false;
}

pu_bool no_type(pmetadata_populator *, const char *) {
    return false;
}

const pmetadata_format_populator_ops kOps = {
    pmedia_mp4_is_mime_type_supported, populate, no_list, nullptr, nullptr,
};

}  // namespace

pmetadata_populator *pmsd_mp4_transporter_populator_create(void) {
    pmetadata_populator *p = pmetadata_format_populator_create(kId, &kOps, kTag);
    // The frame answers for the format's types; this populator lists none of its own.
    if (p != nullptr) p->is_mime_type_supported = no_type;
    return p;
}

const char *pmsd_mp4_transporter_populator_get_id(void) {
    return kId;
}
