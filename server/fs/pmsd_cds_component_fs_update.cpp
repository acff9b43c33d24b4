// DestroyObject and UpdateObject of the file-system content component, and the deferred
// removal of deleted folders (see the header).
//
// Decisions a reader would not guess:
// - DestroyObject commits the destroy first and then removes the file (or moves the folder
//   aside), so a failed commit never loses a file. A file that cannot be removed, or a folder
//   that cannot be moved aside, fails the action with 715 (the next crawl lists it again); a
//   moved-aside folder whose deletion fails is kept for later.
// - UpdateObject follows CurrentTagValue/NewTagValue pairwise; every changed or added element
//   gets pemra:persistAcrossCrawls="1" so that later crawls leave what the client set. The
//   client may not set the server's own attributes or internal elements.
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_xml.h"
#include "av/pmsd_didl_check.h"
#include "server/category/pmsd_cds_rdb.h"
#include "server/cds/cds_entity.h"
#include "server/fs/pmsd_cds_component_fs.h"
#include "server/fs/pmsd_cds_component_fs_private.h"
#include "upnp/pupnp_boolean.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_uuid.h"
#include "util/pu_xml_dom.h"

using namespace pmsd_fs;

namespace {

bool fail(const char **error_code, const char *code) {
    if (*error_code == nullptr) *error_code = code;
    return false;
}

bool managed_bit(const char *value, unsigned long bit, bool *set) {
    if (value == nullptr || strlen(value) != 8) return false;
    char *end = nullptr;
    const unsigned long bits = strtoul(value, &end, 16);
    if (end == nullptr || *end != '\0') return false;
    *set = (bits & bit) != 0;
    return true;
}

constexpr const char *kReadOnly[] = {
    "upnp:class",
    "upnp:searchClass",
    "upnp:createClass",
    "upnp:writeStatus",
    "upnp:storageTotal",
    "upnp:storageUsed",
    "upnp:storageFree",
    "upnp:storageMaxPartition",
    "upnp:storageMedium",
    "upnp:playbackCount",
    "upnp:srsRecordScheduleID",
    "upnp:srsRecordTaskID",
    "upnp:price",
    "upnp:payPerView",
    "upnp:dateTimeRange",
    "upnp:signalStrength",
    "upnp:signalLocked",
    "upnp:tuned",
    "upnp:containerUpdateID",
    "upnp:objectUpdateID",
    "upnp:totalDeletedChildCount",
    "upnp:foreignMetadata",
};
constexpr const char *kContainerOnly[] = {
    "upnp:searchClass",       "upnp:createClass",
    "upnp:storageTotal",      "upnp:storageUsed",
    "upnp:storageFree",       "upnp:storageMaxPartition",
    "upnp:containerUpdateID", "upnp:totalDeletedChildCount",
};

// Objects a network client created (CreateObject, an upload or an import) carry the object-level
// persistence flag; everything else in the shares was made by a crawl and belongs to the box's
// owner, so only the box itself may change or delete it.
bool network_created(const pav_didl_object *object) {
    const char *flag = attribute_of(object, "pemra:persistAcrossCrawls");
    pu_bool set = false;
    return flag != nullptr && pupnp_boolean_scan(flag, &set) && set;
}

template <size_t N>
bool in(const char *name, const char *const (&list)[N]) {
    for (const char *n : list) {
        if (strcmp(name, n) == 0) return true;
    }
    return false;
}

const char *attr_value(const pav_didl_object_property *p, const char *name) {
    return property_attribute(p, name);
}

bool is_internal(const pav_didl_object_property *p) {
    const std::string list = std::string(",") + cds_internal_metadata_ids() + ",";
    if (list.find(std::string(",") + p->name + ",") != std::string::npos) return true;
    for (uint32_t i = 0; p->attributes != nullptr && i < p->attributes->count; ++i) {
        if (strncmp(p->attributes->attributes[i].name, "pemra:", 6) == 0) return true;
    }
    return false;
}

bool is_valid_new_property(const pav_didl_object_property *p) {
    if (p->value == nullptr || *p->value == '\0') return false;
    for (uint32_t i = 0; p->attributes != nullptr && i < p->attributes->count; ++i) {
        const char *v = p->attributes->attributes[i].value;
        if (v == nullptr || *v == '\0') return false;
    }
    const std::string name = p->name;
    if (name == "dc:date") {
        char normal[64];
        return strlen(p->value) < 40 && pav_didl_date_normalize(p->value, normal);
    }
    if (name == "desc") return attr_value(p, "nameSpace") && attr_value(p, "id");
    if (name == "upnp:genre" && attr_value(p, "extended")) return attr_value(p, "id") != nullptr;
    if (name == "upnp:programID" || name == "upnp:seriesID" || name == "upnp:channelID" ||
        name == "upnp:programCode") {
        return attr_value(p, "type") != nullptr;
    }
    if (name == "upnp:channelGroupName") return attr_value(p, "id") != nullptr;
    if (name == "upnp:deviceUDN") return attr_value(p, "serviceType") && attr_value(p, "serviceId");
    if (name == "upnp:stateVariableCollection") return attr_value(p, "serviceName") != nullptr;
    return true;
}

// One tag fragment parsed as the content of an item.
bool parse_fragment(const std::string &fragment, objects *out) {
    const std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
        "xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\" "
        "xmlns:pemra=\"" +
        std::string(pav_didl_get_namespace_uri("pemra") != nullptr
                        ? pav_didl_get_namespace_uri("pemra")
                        : "") +
        "\"><item id=\"\" parentID=\"\" restricted=\"0\">" + fragment + "</item></DIDL-Lite>";
    return out->parse(didl.data(), didl.size()) && out->count() == 1;
}

uint32_t property_count(const pav_didl_object *o) {
    return o->properties != nullptr ? o->properties->count : 0;
}

// The n-th child element of the object element with the property's name.
xmlNode *nth_named(xmlNode *element, const char *name, uint32_t n) {
    return pav_xml_find_element2(first_child_element(element), name, n);
}

bool attribute_matches(xmlNode *node, const pav_didl_object_property *p) {
    uint32_t equal = 0;
    for (xmlAttr *a = node->properties; a != nullptr; a = a->next) {
        const char *name = pav_xml_get_didl_attribute_name(a);
        if (name == nullptr) return false;
        if (strcmp(name, "pemra:persistAcrossCrawls") == 0) continue;
        const char *v = attr_value(p, name);
        if (v == nullptr || attribute_value(a) != v) return false;
        ++equal;
    }
    const uint32_t count = p->attributes != nullptr ? p->attributes->count : 0;
    return equal == count;
}

xmlNode *find_property(xmlNode *element, const pav_didl_object_property *p) {
    for (uint32_t n = 0;; ++n) {
        xmlNode *node = nth_named(element, p->name, n);
        if (node == nullptr) return nullptr;
        if (text_of(node) == p->value && attribute_matches(node, p)) return node;
    }
}

bool replace_property(xmlNode *node, const pav_didl_object_property *p, bool *changed) {
    bool any = false;
    if (text_of(node) != p->value) {
        if (!pu_xml_dom_element_set_text(node, p->value)) return false;
        any = true;
    }
    for (xmlAttr *a = node->properties; a != nullptr;) {
        xmlAttr *next = a->next;
        const char *name = pav_xml_get_didl_attribute_name(a);
        if (name == nullptr) return false;
        if (strcmp(name, "pemra:persistAcrossCrawls") != 0) {
            const char *v = attr_value(p, name);
            if (v == nullptr) {
                xmlRemoveProp(a);
                any = true;
            } else if (attribute_value(a) != v) {
                if (!pav_xml_set_attribute(node, name, v)) return false;
                any = true;
            }
        }
        a = next;
    }
    for (uint32_t i = 0; p->attributes != nullptr && i < p->attributes->count; ++i) {
        const pav_didl_object_attribute &a = p->attributes->attributes[i];
        if (pav_xml_find_attribute(node, a.name) == nullptr) {
            if (!pav_xml_set_attribute(node, a.name, a.value)) return false;
            any = true;
        }
    }
    if (any) {
        if (!pav_xml_set_attribute(node, "pemra:persistAcrossCrawls", "1")) return false;
        *changed = true;
    }
    return true;
}

bool add_property(xmlNode *element, const pav_didl_object_property *p) {
    xmlNode *node = pav_xml_add_element(element, p->name, p->value);
    if (node == nullptr) return false;
    bool ok = true;
    for (uint32_t i = 0; ok && p->attributes != nullptr && i < p->attributes->count; ++i) {
        ok = pav_xml_set_attribute(node, p->attributes->attributes[i].name,
                                   p->attributes->attributes[i].value);
    }
    ok = ok && pav_xml_set_attribute(node, "pemra:persistAcrossCrawls", "1");
    if (!ok) {
        xmlUnlinkNode(node);
        xmlFreeNode(node);
    }
    return ok;
}

// The one property of a CurrentTagValue or NewTagValue fragment; res is skipped with a
// warning (*skip set).
const char *single_property(objects *parsed, const char *too_many, const char *none,
                            const pav_didl_object_property **out, bool *skip) {
    const pav_didl_object *o = parsed->first();
    const uint32_t n = property_count(o);
    if (n == 0) return none;
    if (n > 1) return too_many;
    *out = &o->properties->properties[0];
    if (strcmp((*out)->name, "res") == 0) {
        pu_log_wv(kTag, "Ignores all <res> elements in a NewTagValue.");
        *skip = true;
    }
    return nullptr;
}

// One CurrentTagValue/NewTagValue pair applied to the object element.
const char *apply_pair(xmlNode *element, bool is_item, const std::string &class_name,
                       const std::string &current, const std::string &next, bool *changed) {
    if (current.empty() && next.empty()) return nullptr;
    objects c, n;
    const pav_didl_object_property *cp = nullptr, *np = nullptr;
    bool skip = false;
    if (!current.empty()) {
        if (!parse_fragment(current, &c)) return kInvalidCurrentTagValue;
        const char *code = single_property(&c, kBadMetadata, kInvalidCurrentTagValue, &cp, &skip);
        if (code != nullptr) return code;
        if (skip) return nullptr;
        xmlNode *node = find_property(element, cp);
        if (node == nullptr) return kInvalidCurrentTagValue;
        if (in(cp->name, kReadOnly)) return kReadOnlyTag;
        if (next.empty()) {
            if (pmsd_didl_is_required_property(cp->name, class_name.c_str())) return kRequiredTag;
            xmlUnlinkNode(node);
            xmlFreeNode(node);
            *changed = true;
            return nullptr;
        }
        if (!parse_fragment(next, &n) || property_count(n.first()) != 1) {
            return kInvalidNewTagValue;
        }
        np = &n.first()->properties->properties[0];
        if (strcmp(np->name, cp->name) != 0 || !is_valid_new_property(np) || is_internal(np)) {
            return kInvalidNewTagValue;
        }
        return replace_property(node, np, changed) ? nullptr : kActionFailed;
    }
    if (!parse_fragment(next, &n)) return kInvalidNewTagValue;
    if (property_count(n.first()) == 0) return nullptr;
    const char *code = single_property(&n, kInvalidNewTagValue, kInvalidNewTagValue, &np, &skip);
    if (code != nullptr) return code;
    if (skip) return nullptr;
    if (in(np->name, kReadOnly)) return kReadOnlyTag;
    const bool exists = nth_named(element, np->name, 0) != nullptr;
    if ((is_item && in(np->name, kContainerOnly)) ||
        (exists && !pmsd_didl_is_multi_valued_property(np->name)) || !is_valid_new_property(np) ||
        is_internal(np)) {
        return kInvalidNewTagValue;
    }
    if (!add_property(element, np)) return kActionFailed;
    *changed = true;
    return nullptr;
}

std::vector<std::string> split_tags(const char *text) {
    std::vector<std::string> out;
    pu_str_array list;
    pu_str_array_init(&list);
    if (text != nullptr && *text != '\0' && pu_csv_split(text, &list)) {
        for (uint32_t i = 0; i < pu_array_count(&list.list); ++i) {
            out.emplace_back(pu_str_array_get_pos(&list, i));
        }
    }
    pu_str_array_free(&list);
    if (out.empty()) out.emplace_back();
    return out;
}

bool remove_tree_impl(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    pu_dir dir = nullptr;
    if (!pu_dir_open(&dir, path.c_str())) {
        pu_log_wv(kTag, "cannot open the folder %s to remove it", path.c_str());
        return false;
    }
    bool failed = false;
    for (const char *name = pu_dir_read(dir); name != nullptr; name = pu_dir_read(dir)) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        const std::string entry = path + name;
        // Symbolic links are removed, never followed.
        struct stat st {};
        if (lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (!remove_tree_impl(entry)) failed = true;
        } else if (!pu_file_remove(entry.c_str())) {
            pu_log_wv(kTag, "cannot remove %s", entry.c_str());
            failed = true;
        }
    }
    pu_dir_close(dir);
    if (failed) return false;
    if (!pu_dir_remove(path.c_str())) {
        pu_log_wv(kTag, "cannot remove the folder %s", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

pu_bool pmsd_cds_component_fs_remove_tree(const char *path) {
    return path != nullptr && *path != '\0' && remove_tree_impl(path);
}

pu_bool pmsd_cds_component_fs_rmdir_mgr_init(pmsd_cds_component_fs_rmdir_mgr *manager) {
    pu_str_array_init(&manager->pending);
    manager->store = nullptr;
    return pu_mutex_create(&manager->lock);
}

void pmsd_cds_component_fs_rmdir_mgr_free(pmsd_cds_component_fs_rmdir_mgr *manager) {
    prdb_free(manager->store);
    manager->store = nullptr;
    pu_str_array_free(&manager->pending);
    pu_mutex_free(&manager->lock);
}

pu_bool pmsd_cds_component_fs_rmdir_mgr_open(pmsd_cds_component_fs_rmdir_mgr *manager,
                                             const char *path) {
    pu_mutex_guard guard(&manager->lock);
    if (manager->store != nullptr) return true;
    manager->store = prdb_sqlite_create2(path, nullptr);
    if (manager->store == nullptr) pu_log_ev(kTag, "cannot open %s", path);
    return manager->store != nullptr;
}

pu_bool pmsd_cds_component_fs_rmdir_mgr_start(pmsd_cds_component_fs_rmdir_mgr *manager) {
    return manager->store != nullptr && pmsd_cds_component_fs_rmdir_mgr_process(manager);
}

void pmsd_cds_component_fs_rmdir_mgr_stop(pmsd_cds_component_fs_rmdir_mgr *manager) {
    if (manager->store != nullptr) pmsd_cds_component_fs_rmdir_mgr_process(manager);
}

pu_bool pmsd_cds_component_fs_rmdir_mgr_process(pmsd_cds_component_fs_rmdir_mgr *manager) {
    pu_mutex_guard guard(&manager->lock);
    if (manager->store == nullptr || !prdb_begin(manager->store)) return false;
    if (pu_array_count(&manager->pending.list) == 0 &&
        !prdb_get_keys(manager->store, &manager->pending)) {
        prdb_rollback(manager->store);
        return false;
    }
    for (uint32_t i = pu_array_count(&manager->pending.list); i-- > 0;) {
        const std::string path = pu_str_array_get_pos(&manager->pending, i);
        if (pu_file_is_dir(path.c_str()) && !pmsd_cds_component_fs_remove_tree(path.c_str())) {
            continue;
        }
        prdb_remove(manager->store, path.c_str());
        pu_str_array_remove(&manager->pending, i);
    }
    if (!prdb_commit(manager->store)) {
        prdb_rollback(manager->store);
        return false;
    }
    return true;
}

pu_bool pmsd_cds_component_fs_rmdir_mgr_remove(pmsd_cds_component_fs_rmdir_mgr *manager,
                                               const char *path) {
    if (manager->store == nullptr || path == nullptr || !pu_file_is_dir(path)) return false;
    uint8_t uuid[PU_UUID_SIZE];
    char text[64];
    if (!pu_uuid_create(uuid)) return false;
    const std::string id(text, pu_uuid_fmt(text, uuid));
    std::string p = path;
    if (!p.empty() && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    const std::string moved =
        (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + ".tmp." + id;
    if (!pu_file_rename(p.c_str(), moved.c_str())) {
        pu_log_ev(kTag, "cannot move %s aside to %s for its removal", p.c_str(), moved.c_str());
        pu_log_ev(kTag, "cannot remove the folder %s", path);
        return false;
    }
    if (pmsd_cds_component_fs_remove_tree(moved.c_str())) return true;
    pu_mutex_guard guard(&manager->lock);
    const bool ok =
        prdb_begin(manager->store) && prdb_set_bool(manager->store, moved.c_str(), true) &&
        pu_str_array_cato(&manager->pending, moved.c_str()) && prdb_commit(manager->store);
    if (!ok) {
        prdb_rollback(manager->store);
        pu_log_ev(kTag, "cannot record %s for removal at the next start", moved.c_str());
    }
    if (ok)
        pu_log_wv(kTag, "the folder %s cannot be removed now; the next start removes it",
                  moved.c_str());
    return true;
}

pu_bool pmsd_cds_component_fs_destroy_object(cds_component_handle *handle,
                                             pupnp_dvc_context *request, const char *object_id,
                                             const char **error_code, pu_array *scratch) {
    auto *component = static_cast<pmsd_cds_component_fs *>(handle->instance);
    if (scratch != nullptr) pu_array_truncate(scratch);
    *error_code = nullptr;
    const char *root =
        component->crawler != nullptr ? pcrawler_fs_get_root_container_id(component->crawler) : "";
    if (strcmp(object_id, root) == 0) return fail(error_code, kRestrictedObject);
    connection c(component->database);
    if (!c.begin(PCDSRDB_WRITE)) return fail(error_code, kActionFailed);
    buffer text;
    objects found;
    if (!pmsd_cds_rdb_get_object(component->database, c.c, object_id, &text.b, &found.a,
                                 error_code)) {
        return fail(error_code, kActionFailed);
    }
    const pav_didl_object *object = found.first();
    pu_bool restricted = true;
    const char *restricted_text = attribute_of(object, "restricted");
    if (restricted_text == nullptr || !pupnp_boolean_scan(restricted_text, &restricted)) {
        pu_log_wv(kTag, "undestroyable object");
        return fail(error_code, kActionFailed);
    }
    if (restricted) return fail(error_code, kRestrictedObject);
    const bool admin = cds_is_admin_context(request);
    if (!admin && !network_created(object)) {
        pu_log_wv(kTag, "undestroyable object %s: made by a crawl, refused to a network client",
                  object_id);
        return fail(error_code, kRestrictedObject);
    }
    const char *managed = attribute_of(object, "dlna:dlnaManaged");
    bool destroyable = false;
    if (!admin && managed != nullptr &&
        (!managed_bit(managed, 0x04, &destroyable) || !destroyable)) {
        pu_log_wv(kTag, "undestroyable object");
        return fail(error_code, kCannotProcessTheRequest);
    }
    const char *parent = attribute_of(object, "parentID");
    if (parent == nullptr) {
        pu_log_wv(kTag, "undestroyable object");
        return fail(error_code, kActionFailed);
    }
    if (strcmp(parent, root) == 0) {
        pu_log_wv(kTag, "undestroyable object");
        return fail(error_code, kRestrictedParentObject);
    }
    if (!pcdsrdb_destroy_object(component->database, c.c, object_id)) {
        return fail(error_code, pmsd_cds_rdb_connection_error_to_upnp(component->database, c.c));
    }
    const char *file = attribute_of(object, "pemra:file");
    if (file == nullptr) return fail(error_code, kActionFailed);
    if (!c.commit()) return fail(error_code, kActionFailed);
    // The files go only once the database no longer lists them; what cannot be removed
    // fails the action, and the next crawl finds it again.
    if (component->crawler != nullptr) {
        pcrawler_fs_add_event(component->crawler, file, object, PCRAWLER_FS_EVENT_DESTROYED);
    }
    if (strcmp(object->name, "item") == 0) {
        if (!pu_file_remove(file) && pu_file_is_file(file)) {
            pu_log_ev(kTag, "cannot remove the file %s of a destroyed item", file);
            return fail(error_code, kSourceResourceAccessDenied);
        }
        if (property_attribute(property_of(object, "res"), "dlna:ifoFileURI") != nullptr) {
            pu_file_remove((std::string(file) + ".ifo").c_str());
        }
    } else if (!pmsd_cds_component_fs_rmdir_mgr_remove(&component->rmdir_mgr, file)) {
        return fail(error_code, kSourceResourceAccessDenied);
    }
    return true;
}

pu_bool pmsd_cds_component_fs_update_object(cds_component_handle *handle,
                                            pupnp_dvc_context *request, const char *object_id,
                                            const char *current_tag_value,
                                            const char *new_tag_value, const char **error_code,
                                            pu_array *scratch) {
    auto *component = static_cast<pmsd_cds_component_fs *>(handle->instance);
    if (scratch != nullptr) pu_array_truncate(scratch);
    *error_code = nullptr;
    connection c(component->database);
    if (!c.begin(PCDSRDB_WRITE)) return fail(error_code, kActionFailed);
    buffer text;
    if (!pcdsrdb_browse_metadata(component->database, c.c, nullptr, nullptr, object_id, "*",
                                 nullptr, &text.b, nullptr)) {
        return fail(error_code,
                    pcdsrdb_get_error(component->database, c.c) == PCDSRDB_ERROR_NO_SUCH_OBJECT
                        ? kNoSuchObject
                        : kActionFailed);
    }
    objects found;
    pu_bool restricted = true;
    const char *restricted_text = nullptr;
    if (!found.parse(static_cast<const char *>(text.b.data),
                     strnlen(static_cast<const char *>(text.b.data), text.b.used)) ||
        found.count() != 1 ||
        (restricted_text = attribute_of(found.first(), "restricted")) == nullptr ||
        !pupnp_boolean_scan(restricted_text, &restricted)) {
        pu_log_wv(kTag, "unupdatable object");
        return fail(error_code, kActionFailed);
    }
    const pav_didl_object *object = found.first();
    const char *root =
        component->crawler != nullptr ? pcrawler_fs_get_root_container_id(component->crawler) : "";
    const char *parent = attribute_of(object, "parentID");
    const char *managed = attribute_of(object, "dlna:dlnaManaged");
    bool updatable = false;
    const bool admin = cds_is_admin_context(request);
    const char *refused =
        restricted                           ? kRestrictedObject
        : !admin && !network_created(object) ? kRestrictedObject
        : parent == nullptr                  ? kActionFailed
        : strcmp(parent, root) == 0          ? kRestrictedParentObject
        : (!admin && managed != nullptr && (!managed_bit(managed, 0x10, &updatable) || !updatable))
            ? kCannotProcessTheRequest
            : nullptr;
    if (refused != nullptr) {
        pu_log_wv(kTag, "unupdatable object");
        return fail(error_code, refused);
    }
    const std::string stored = text.text();
    document d(pav_xml_parse_memory(stored.data(), stored.size()));
    xmlNode *element = object_element(d.doc);
    if (element == nullptr) return fail(error_code, kActionFailed);
    if ((current_tag_value == nullptr || *current_tag_value == '\0') &&
        (new_tag_value == nullptr || *new_tag_value == '\0')) {
        return fail(error_code, kArgumentValueInvalid);
    }
    const std::vector<std::string> current = split_tags(current_tag_value);
    const std::vector<std::string> next = split_tags(new_tag_value);
    if (current.size() != next.size()) return fail(error_code, kParameterMismatch);
    const pav_didl_object_property *cls = property_of(object, "upnp:class");
    if (cls == nullptr || cls->value == nullptr) return fail(error_code, kActionFailed);
    const bool is_item = strcmp(object->name, "item") == 0;
    bool changed = false;
    for (size_t i = 0; i < current.size(); ++i) {
        const char *code = apply_pair(element, is_item, cls->value, current[i], next[i], &changed);
        if (code != nullptr) return fail(error_code, code);
    }
    if (!changed) return fail(error_code, kActionFailed);
    if (!dump(d.doc, &text.b) ||
        !pcdsrdb_update_object(component->database, c.c, static_cast<const char *>(text.b.data),
                               text.b.used) ||
        !c.commit()) {
        return fail(error_code, pmsd_cds_rdb_connection_error_to_upnp(component->database, c.c));
    }
    objects committed;
    const char *file = nullptr;
    if (committed.parse(static_cast<const char *>(text.b.data), text.b.used) &&
        committed.count() == 1 &&
        (file = attribute_of(committed.first(), "pemra:file")) != nullptr &&
        component->crawler != nullptr &&
        pcrawler_fs_add_event(component->crawler, file, committed.first(),
                              PCRAWLER_FS_EVENT_UPDATED)) {
        return true;
    }
    pu_log_wv(kTag, "cannot announce the change of %s to the categorizers", object_id);
    return true;
}
