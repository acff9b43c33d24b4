// The file transporter's populator (see transport/pmsd_file_transporter_populator.h).
#include "transport/pmsd_file_transporter_populator.h"

#include <string.h>
#include <sys/stat.h>

#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "metadata/pmetadata_format_support.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_param.h"

namespace {

const char kTag[] = "pmsd_file_transporter_populator";
const char kId[] = "68fee546-3650-4d53-8a42-be5ca56ea99f";
const char kTransporterAttribute[] = "pemra:transporter";
const char kTransporterName[] = "file";

// The cast is valid because head is the first member of pmsd_file_transporter_populator, so both
// pointers share one address. Moving head would break every callback below.
pmsd_file_transporter_populator *self(pmetadata_populator *p) {
    return reinterpret_cast<pmsd_file_transporter_populator *>(p);
}

// A readable protocolInfo whose fourth field has no DLNA.ORG_CI, or DLNA.ORG_CI=0.
bool is_unconverted(xmlNode *res) {
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    const char *text = pav_xml_get_attribute_value2(res, "protocolInfo", &value);
    // The tests run left to right, so info is read only after a successful parse; a missing
    // attribute or unreadable text gives false. The answer is kept in a bool so that info and
    // value are released on every path.
    const bool unconverted = text != nullptr && pav_protocol_info_parse(&info, text) &&
                             pav_dlna_is_unconverted(pav_protocol_info_get_additional_info(&info));
    pav_protocol_info_free(&info);
    pu_array_free(&value);
    return unconverted;
}

bool is_claimable(xmlNode *element) {
    // Any value blocks the claim, "file" included, so a second pass over a marked document finds
    // nothing left to do.
    if (pav_xml_find_attribute(element, kTransporterAttribute) != nullptr) return false;
    // Album art is accepted by element name alone; the conversion test applies only to res.
    if (pav_xml_element_name_equal(element, "upnp:albumArtURI")) return true;
    return pav_xml_element_name_equal(element, "res") && is_unconverted(element);
}

enum class claim { none, claimed, failed };

// Marks the unclaimed resources of the document's item, in document order; stops at the first
// attribute that cannot be set.
claim claim_resources(xmlDoc *doc) {
    // Take an item with a res carrying DLNA.ORG_CI=1, a res without that flag and a
    // upnp:albumArtURI. The first is skipped, the other two are marked and the result is claimed;
    // a second call returns none. Only direct children of the item are looked at.
    xmlNode *item = pmetadata_find_item(doc);
    if (item == nullptr) return claim::none;
    claim result = claim::none;
    for (xmlNode *child = item->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || !is_claimable(child)) continue;
        if (!pav_xml_set_attribute(child, kTransporterAttribute, kTransporterName)) {
            pu_log_w(kTag, "cannot claim a resource for the file transporter");
            // Marks set earlier in the loop stay in the document. A later pass skips them and
            // tries again from the element that failed.
            return claim::failed;
        }
        result = claim::claimed;
    }
    return result;
}

void destroy(pmetadata_populator *populator) {
    pmsd_file_transporter_populator *p = self(populator);
    if (p->post_populate_hooks != nullptr) p->post_populate_hooks->destroy(p->post_populate_hooks);
    pu_alloc_free(p);
}

// The MIME type only has to be present; its value is not looked at. stat follows symbolic links,
// so a link to a regular file qualifies, while a directory or a missing path does not.
pu_bool is_target(pmetadata_populator *, pmedia_source *source, const char *mime_type, xmlDoc *) {
    if (mime_type == nullptr || source == nullptr || source->type_id == nullptr ||
        strcmp(source->type_id, pmedia_file_source_get_type_id()) != 0) {
        return false;
    }
    const char *path = pmedia_file_source_get_path(source);
    struct stat st;
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int32_t check_update(pmetadata_populator *, pmedia_source *, const char *, xmlDoc *doc, int32_t) {
    // The check does the marking itself, so it changes doc. A failed claim also asks for an
    // update; none means there is no item or nothing left to claim.
    return claim_resources(doc) == claim::none ? pmetadata_check_update_none
                                               : pmetadata_check_update_update;
}

pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    pmsd_file_transporter_populator *p = self(populator);
    const bool claimed = claim_resources(doc) != claim::failed;
    // The hooks run after the claim, so they see the new attributes. Both results are stored
    // before they are combined, because a direct && would skip the hooks when the claim fails.
    const bool hooked =
        p->post_populate_hooks->invoke(p->post_populate_hooks, populator, metadata, doc, nullptr);
    return claimed && hooked;
}

bool is_post_populate(const char *hook_type) {
    return hook_type != nullptr &&
           strcmp(hook_type, pmetadata_populator_hook_type_post_populate()) == 0;
}

pu_bool add_hook(pmetadata_populator *populator, const char *hook_type,
                 pmetadata_populator_hook hook, void *user) {
    pmsd_file_transporter_populator *p = self(populator);
    // Another hook type, or NULL, returns false before the list is touched.
    return is_post_populate(hook_type) &&
           p->post_populate_hooks->add(p->post_populate_hooks, hook, user);
}

pu_bool remove_hook(pmetadata_populator *populator, const char *hook_type,
                    pmetadata_populator_hook hook, void *user) {
    pmsd_file_transporter_populator *p = self(populator);
    return is_post_populate(hook_type) &&
           p->post_populate_hooks->remove(p->post_populate_hooks, hook, user);
}

pu_bool no_mime_type(pmetadata_populator *, const char *) {
    return false;
}

pu_bool no_list(pmetadata_populator *, const char *, pu_str_array *) {
    return false;
}

pu_bool no_set_parameter(pmetadata_populator *, const char *, const void *) {
    return false;
}

pu_bool no_get_parameter(pmetadata_populator *, const char *, const void **) {
    return false;
}

}  // namespace

pmetadata_populator *pmsd_file_transporter_populator_create(void) {
    // The zeroed memory leaves post_populate_hooks NULL until the list is created, which destroy
    // relies on.
    auto *p = static_cast<pmsd_file_transporter_populator *>(
        pu_alloc_zero(sizeof(pmsd_file_transporter_populator)));
    if (p == nullptr) {
        pu_log_e(kTag, "out of memory for the file transporter populator");
        return nullptr;
    }
    pmetadata_populator_head_init(&p->head, kId);
    p->head.destroy = destroy;
    p->head.is_target = is_target;
    p->head.check_update = check_update;
    p->head.populate = populate;
    p->head.add_hook = add_hook;
    p->head.remove_hook = remove_hook;
    p->head.is_mime_type_supported = no_mime_type;
    p->head.get_protocol_info_list = no_list;
    p->head.is_upload_mime_type_supported = no_mime_type;
    p->head.get_upload_profile_list = no_list;
    p->head.set_parameter = no_set_parameter;
    p->head.get_parameter = no_get_parameter;
    p->post_populate_hooks = pmetadata_populator_hook_list_create();
    if (p->post_populate_hooks == nullptr) {
        pu_log_e(kTag, "out of memory for the file transporter populator's hooks");
        // destroy copes with the missing list and frees the half-built object.
        destroy(&p->head);
        return nullptr;
    }
    return &p->head;
}

const char *pmsd_file_transporter_populator_get_id(void) {
    return kId;
}
