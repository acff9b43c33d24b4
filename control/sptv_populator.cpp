// The broadcast-recording populator (see control/sptv_populator.h).
#include "control/sptv_populator.h"

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_xml.h"
#include "control/sptv_object.h"
#include "metadata/pmetadata_format_support.h"
#include "metadata/pmetadata_side_file.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"

namespace {

// Builds a metadata populator that marks broadcast recordings as managed and, depending on their
// rating, with a lock tag. The create function fills the function table in the head of a
// sptv_populator, and callers work through those pointers: is_target filters the source,
// check_update decides whether a stored document needs work, and populate writes to it. The last
// two both take their decision from wanted, so what one asks for is what the other writes. The
// only state of its own is the list of post-populate hooks, which destroy releases.
const char kTag[] = "pmetadata_sptv_populator";
const char kId[] = "9907621a-c0bb-46cb-aca5-c28c9cd24a1f";
const char kManagedName[] = "dlna:dlnaManaged";
const char kManaged[] = "00000004";

struct sptv_populator {
    // Must stay the first member: self casts the address of the head back to the whole struct.
    pmetadata_populator head;
    pmetadata_populator_hook_list *post_populate_hooks;  // owned
};

sptv_populator *self(pmetadata_populator *populator) {
    return reinterpret_cast<sptv_populator *>(populator);
}

// What populate writes on an item: the lock tag (NULL: none) and whether it is managed.
struct wanted_labels {
    const char *tag;
    bool managed;
};

wanted_labels wanted(xmlNode *item) {
    const sptv_kind kind = sptv_object_kind(item);
    const char *tag = sptv_kind_lock_tag(kind);
    // managed follows from the kind alone, while the tag also needs a rating other than unrated. A
    // terrestrial recording rated "0x0" gives {nullptr, true}, managed but not locked.
    wanted_labels w = {nullptr, tag != nullptr};
    if (tag != nullptr && sptv_object_rating(item) != sptv_rating_unrated) w.tag = tag;
    return w;
}

xmlNode *first_item(xmlDoc *doc) {
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr) return nullptr;
    return pav_xml_find_element(root->children, "item");
}

bool text_is(xmlNode *item, const char *name, const char *text) {
    xmlNode *element = pav_xml_find_element(item->children, name);
    if (element == nullptr) return false;
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    const char *value = pav_xml_get_element_value2(element, name, &buffer);
    // A missing element, a null value and a different text all give false, which check_update
    // takes as a label still to be written.
    const bool same = value != nullptr && strcmp(value, text) == 0;
    pu_array_free(&buffer);
    return same;
}

bool attribute_is(xmlNode *item, const char *name, const char *text) {
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    const char *value = pav_xml_get_attribute_value2(item, name, &buffer);
    const bool same = value != nullptr && strcmp(value, text) == 0;
    pu_array_free(&buffer);
    return same;
}

pu_bool is_target(pmetadata_populator *, pmedia_source *source, const char *mime_type, xmlDoc *) {
    if (mime_type == nullptr) return false;
    const char *path = pmetadata_side_file_source_path(source);
    struct stat st;
    // A path that stat cannot reach is no target. stat follows symbolic links, so a link to a
    // directory is refused like the directory itself.
    return path != nullptr && stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

int32_t check_update(pmetadata_populator *, pmedia_source *, const char *, xmlDoc *doc,
                     int32_t existing) {
    if (doc == nullptr) return pmetadata_check_update_update;
    xmlNode *item = first_item(doc);
    // Asking for an update would be pointless here, because populate fails on a document without
    // an item.
    if (item == nullptr) return pmetadata_check_update_none;
    // A zero forces the update before labels are compared, even for an item that already has them.
    if (existing == 0) return pmetadata_check_update_update;
    const wanted_labels w = wanted(item);
    const char *tag_name = pav_didl_property_name_pemra_upper_transferable_tag();
    if (w.tag != nullptr && !text_is(item, tag_name, w.tag)) return pmetadata_check_update_update;
    if (w.managed && !attribute_is(item, kManagedName, kManaged)) {
        return pmetadata_check_update_update;
    }
    return pmetadata_check_update_none;
}

pu_bool populate(pmetadata_populator *, pmedia_metadata *, xmlDoc *doc) {
    xmlNode *item = first_item(doc);
    if (item == nullptr) return false;
    const wanted_labels w = wanted(item);
    if (w.tag != nullptr &&
        !pmetadata_set_text_element(item, pav_didl_property_name_pemra_upper_transferable_tag(),
                                    w.tag, false)) {
        pu_log_wv(kTag, "cannot set the parental-lock tag %s on a recording", w.tag);
        return false;
    }
    // No tag can be lost by returning here, since wanted never gives a tag without setting
    // managed.
    if (!w.managed) return true;
    // The tag is already in the document at this point, so a false from here does not mean that
    // the document is unchanged.
    if (!pav_xml_set_attribute(item, kManagedName, kManaged)) {
        pu_log_w(kTag, "cannot set dlna:dlnaManaged on a recording");
        return false;
    }
    return true;
}

// It contributes no protocolInfo or upload profile, and that is no failure.
pu_bool add_nothing(pmetadata_populator *, const char *, pu_str_array *) {
    return true;
}

pu_bool add_hook(pmetadata_populator *populator, const char *hook_type,
                 pmetadata_populator_hook hook, void *user) {
    pmetadata_populator_hook_list *list = self(populator)->post_populate_hooks;
    // A hook type other than post-populate returns false and leaves the list untouched.
    return pmetadata_is_post_populate(hook_type) && list->add(list, hook, user);
}

pu_bool remove_hook(pmetadata_populator *populator, const char *hook_type,
                    pmetadata_populator_hook hook, void *user) {
    pmetadata_populator_hook_list *list = self(populator)->post_populate_hooks;
    return pmetadata_is_post_populate(hook_type) && list->remove(list, hook, user);
}

void destroy(pmetadata_populator *populator) {
    sptv_populator *p = self(populator);
    // The list is null when the create function calls destroy after failing to make it.
    if (p->post_populate_hooks != nullptr) {
        pmetadata_populator_hook_list_destroy(p->post_populate_hooks);
    }
    pu_alloc_free(p);
}

}  // namespace

pmetadata_populator *pmetadata_sptv_populator_create(void) {
    auto *p = static_cast<sptv_populator *>(pu_alloc_zero(sizeof(sptv_populator)));
    if (p == nullptr) {
        pu_log_e(kTag, "out of memory for the broadcast-recording populator");
        return nullptr;
    }
    // The quiet head answers false for MIME types and parameters.
    pmetadata_side_file_head_init(&p->head, kId);
    // These assignments must follow the initialisation of the head, whose defaults they replace.
    p->head.get_protocol_info_list = add_nothing;
    p->head.get_upload_profile_list = add_nothing;
    p->head.external_resource_enabled = 1;
    p->head.internal_resource_enabled = 0;
    p->head.destroy = destroy;
    p->head.is_target = is_target;
    p->head.check_update = check_update;
    p->head.populate = populate;
    p->head.add_hook = add_hook;
    p->head.remove_hook = remove_hook;
    p->post_populate_hooks = pmetadata_populator_hook_list_create();
    if (p->post_populate_hooks == nullptr) {
        pu_log_e(kTag, "out of memory for the broadcast-recording populator's hooks");
        destroy(&p->head);
        return nullptr;
    }
    // The head is the start of the allocation; releasing it through its destroy pointer also
    // releases the hook list.
    return &p->head;
}

const char *pmetadata_sptv_populator_get_id(void) {
    return kId;
}
