// The recorder-link entity (see control/hdrl_entity.h).
//
// The entity's state hangs on its component instance. Requests reach it one at a time through
// the stub's worker, but the destination arrays are also asked for by other threads: those
// read only the configured array (unchanged after initialisation) and the database, each on
// its own connection; the default device alone changes and is read and written under the lock.
#include "control/hdrl_entity.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "av/pav_cds_action.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "control/hdrl_record_destination.h"
#include "control/hdrl_stub.h"
#include "control/phdrl_upload_device_action.h"
#include "server/app/digital_media_server.h"
#include "server/base/dms_file.h"
#include "server/cds/cds_entity.h"
#include "server/recorder/dmspu_cdsrdb.h"
#include "server/recorder/phdrl_cds_action.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_gena.h"
#include "upnp/pupnp_soap.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"
#include "util/pu_xml.h"

namespace {

constexpr const char *kTag = "hdrl_entity";
constexpr const char kCdsId[] = "urn:upnp-org:serviceId:ContentDirectory";
// Ends in a colon: what follows in a service type is the version number, which hdrl_entity_start
// reads.
constexpr const char kCdsTypePrefix[] = "urn:schemas-upnp-org:service:ContentDirectory:";
// The rest of the parameter's name is the storage name: "hdrl_storage-USB" configures "USB".
constexpr const char kStoragePrefix[] = "hdrl_storage-";
constexpr const char kDefaultDevicePathParam[] = "default_upload_device_path";
constexpr const char kSharedFolders[] = "FS-Folder";
constexpr const char kAnyContainer[] = "DLNA.ORG_AnyContainer";
constexpr const char kNamespace[] = "urn:schemas-hdlnk-org";
constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char kDefaultName[] = "HDD";
// The default-device file holds one name on its first line.
constexpr size_t kDefaultDeviceMax = 1024;

// These types must match the functions the ContentDirectory component hands out, since the casts
// in hdrl_entity_start cannot check them.
typedef pcdsrdb *(*get_pcdsrdb_function)(pupnp_dvc_service_instance *);
typedef pu_bool (*get_container_dir_path_function)(pupnp_dvc_service_instance *, const char *,
                                                   pu_uchar_array *);

// Made and filled from the service parameters by hdrl_entity_init, connected to the
// ContentDirectory by hdrl_entity_start, deleted by entity_free. The database and the cds instance
// are borrowed: the destructor releases the configured array and nothing else by hand.
struct entity {
    pcdsrdb *db = nullptr;
    std::mutex lock;
    pu_array configured;
    // NULL means no default was chosen or restored; the getter then falls back on the first
    // configured destination.
    const hdrl_record_destination *default_device = nullptr;  // into configured
    std::string default_device_path;                          // empty: none kept
    get_container_dir_path_function get_container_dir_path = nullptr;
    pupnp_dvc_service_instance *cds = nullptr;  // the ContentDirectory entity's component data

    entity() { hdrl_record_destination_array_init(&configured); }
    ~entity() { hdrl_record_destination_array_free_object(&configured); }
    // A copy would free the same array a second time and keep a default_device pointing into the
    // other object's array.
    entity(const entity &) = delete;
    entity &operator=(const entity &) = delete;
};

// NULL also before a successful init and after entity_free, so callers have to test the result.
entity *of(pupnp_dvc_service_instance *instance) {
    return instance != nullptr ? static_cast<entity *>(instance->private_data) : nullptr;
}

// Brings functions of different signatures into one table type. Whoever gets such a pointer must
// cast it back to the function's real type before calling it.
template <typename F>
pupnp_function fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

const hdrl_record_destination *at(const pu_array *a, uint32_t i) {
    return static_cast<const hdrl_record_destination *>(pu_array_get_pos(a, i));
}

bool is_default_root(const char *root) {
    return root != nullptr && strcmp(root, HDRL_RECORD_DESTINATION_ROOT_DEFAULT) == 0;
}

// The marker may stand anywhere in the root. Such a root is a pattern and names no directory until
// current_destination matches it with a shared folder.
bool is_template_root(const char *root) {
    return root != nullptr && strstr(root, HDRL_RECORD_DESTINATION_ROOT_ID) != nullptr;
}

// Lets the log tell a setting that is missing from one that is present but empty.
const char *or_none(const char *text) {
    return text != nullptr ? text : "NONE";
}

// The value after prefix of the first item that has it, or NULL.
const char *item(const pu_str_array *items, const char *prefix) {
    // The comparison starts at the item's first character, so "upload_dir:" does not pick up
    // "rating_upload_dir:/x". The result points into the item, so it is valid only as long as the
    // array is.
    const size_t n = strlen(prefix);
    const uint32_t count = pu_array_count(&items->list);
    for (uint32_t i = 0; i < count; ++i) {
        const char *value = pu_str_array_get_pos(items, i);
        if (value != nullptr && strncmp(value, prefix, n) == 0) return value + n;
    }
    return nullptr;
}

// Reads one storage from comma-separated settings. For example
// "root:/mnt/hdd,upload_dir:/mnt/hdd/rec" gives that root and upload directory and leaves the
// other two NULL. Order does not matter, the first of two equal prefixes counts and unknown items
// are ignored. False makes the whole initialisation fail.
bool configure_storage(entity *e, const char *name, const char *value) {
    pu_str_array items;
    pu_str_array_init(&items);
    bool ok = pu_csv_split(value, &items);
    if (!ok) {
        pu_log_ev(kTag, "storage[%s]: its settings cannot be split: %s", name, value);
    } else {
        const char *root = item(&items, "root:");
        const char *upload = item(&items, "upload_dir:");
        const char *rating = item(&items, "rating_upload_dir:");
        const char *types = item(&items, "allowed_types:");
        pu_log_iv(kTag, "storage[%s]: root=%s upload_dir=%s rating_upload_dir=%s allowed_types=%s",
                  name, root != nullptr ? root : "", or_none(upload), or_none(rating),
                  or_none(types));
        hdrl_record_destination r;
        ok = hdrl_record_destination_init(&r, nullptr, name, root, upload, rating, types, 0) &&
             hdrl_record_destination_array_add(&e->configured, &r);
        if (!ok) pu_log_ev(kTag, "storage[%s] cannot be configured (a root is required)", name);
    }
    // Freed last because root, upload, rating and types all point into the items.
    pu_str_array_free(&items);
    return ok;
}

// Makes the directory when it is none, with mode 0777 set on what this call made, through a
// descriptor that does not follow a symbolic link put in its place.
void ensure_dir(const char *path) {
    // NULL stands for a directory that was not configured. One that exists already keeps its mode.
    if (path == nullptr || pu_file_is_dir(path)) return;
    // Failures here are logged and go no further: the function returns nothing, so initialisation
    // carries on without the directory.
    if (!pu_dir_make(path)) {
        pu_log_ev(kTag, "Cannot make the upload directory: errno=%d, path=%s", errno, path);
        return;
    }
    // fchmod sets the mode regardless of the process umask. If the open fails, fchmod is not
    // tried, so the errno in the log is that of the open.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchmod(fd, 0777) != 0) {
        pu_log_ev(kTag, "Cannot change permission of the file: errno=%d, path=%s", errno, path);
    }
    if (fd >= 0) close(fd);
}

// Restores the default chosen in an earlier run. Whatever goes wrong leaves default_device NULL.
// No lock is taken: hdrl_entity_init calls this before the entity is reachable through its
// instance.
void read_default_device(entity *e) {
    if (e->default_device_path.empty()) return;
    char line[kDefaultDeviceMax + 1];
    if (!pu_file_get_first_line(e->default_device_path.c_str(), line, sizeof line)) return;
    const uint32_t n = pu_array_count(&e->configured);
    for (uint32_t i = 0; i < n; ++i) {
        // Matched by name and not by dest_id, because the name is what
        // hdrl_entity_set_default_upload_device writes to the file.
        if (strcmp(at(&e->configured, i)->name, line) == 0) {
            e->default_device = at(&e->configured, i);
            return;
        }
    }
    // The file is left as it is, so the choice takes effect again if that storage is configured at
    // a later start.
    pu_log_wv(kTag, "the default upload device %s named in %s is not configured", line,
              e->default_device_path.c_str());
}

// The attribute of a DIDL-Lite object, or NULL.
const char *attribute(const pav_didl_object *o, const char *name) {
    // Callers here use or copy the value before they free the array the object belongs to.
    return pav_didl_object_attribute_array_get_value(o->attributes, name);
}

// The search criterion for containers whose folder is dir, its quotes and backslashes escaped.
std::string folder_criteria(const char *dir) {
    // A folder named /a"b/ gives container@pemra:file = "/a\"b/". Unescaped, its quote would end
    // the string early and change the search.
    std::string c = "container@pemra:file = \"";
    for (const char *p = dir; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') c += '\\';
        c += *p;
    }
    return c + "\"";
}

// Whether a shared folder (path ending in "/") lies at or below root, on whole path
// components.
bool below_root(const std::string &folder, const char *root) {
    // With root "/mnt/hdd", the folder "/mnt/hdd/video/" matches and "/mnt/hdd2/" does not, as the
    // character after the root must be a separator. A root that ends in "/" has that boundary
    // already. An empty root matches nothing.
    const size_t n = strlen(root);
    if (n == 0 || folder.compare(0, n, root) != 0) return false;
    return root[n - 1] == '/' || folder.size() == n || folder[n] == '/';
}

// Works out what one configured destination stands for now and adds at most one entry to out. The
// root decides how: the default root asks the ContentDirectory for its folder, a fixed root needs
// a shared folder at or below it, a template root takes its place from a shared folder. Finding
// nothing is not an error: the result is true and out is unchanged. False means that a search,
// copy or append failed.
bool current_destination(entity *e, const hdrl_record_destination *d,
                         const std::vector<std::string> &folders, pu_array *out) {
    hdrl_record_destination made{};
    if (is_default_root(d->root)) {
        pu_uchar_array dir;
        pu_uchar_array_init(&dir);
        bool ok = true;
        // If the look-up gives no folder, ok stays true and the destination is merely absent from
        // out. The terminator is added because the path is used as a C string below.
        if (e->get_container_dir_path(e->cds, kAnyContainer, &dir) && dir.used > 0 &&
            pu_uchar_array_cat0(&dir)) {
            const char *path = pu_uchar_array_str(&dir);
            pu_array found;
            pu_array_init(&found, sizeof(pav_didl_object));
            // Looks among the shared folders for the container that stands for this directory, to
            // learn its object id.
            ok = dmspu_cdsrdb_search(e->db, kSharedFolders, folder_criteria(path).c_str(), &found);
            const char *id = "";
            // The id is used only when the match is unique. With no match or several the
            // destination is still reported, with an empty id.
            if (ok && pu_array_count(&found) == 1) {
                id = attribute(static_cast<const pav_didl_object *>(pu_array_get_pos(&found, 0)),
                               pav_didl_attribute_name_id());
                if (id == nullptr) id = "";
            }
            // The paths and the id are set on a clone: the configured entry is shared with other
            // threads and must not change. found is freed after this, since id points into its
            // objects.
            ok = ok && hdrl_record_destination_clone(d, &made) &&
                 hdrl_record_destination_set_paths(&made, path, nullptr, nullptr) &&
                 hdrl_record_destination_set_container_id(&made, id);
            made.present = 1;
            pav_didl_object_array_free_object(&found);
            ok = ok && hdrl_record_destination_array_add(out, &made);
        }
        pu_array_free(&dir);
        return ok;
    }
    if (!is_template_root(d->root)) {
        // One shared folder on the storage is enough to show that it is there, so the loop ends at
        // the first match. The clone keeps the configured root and directories.
        for (const std::string &f : folders) {
            if (!below_root(f, d->root)) continue;
            if (!hdrl_record_destination_clone(d, &made)) return false;
            made.present = 1;
            return hdrl_record_destination_array_add(out, &made);
        }
        // No shared folder on this storage: it is left out, which
        // hdrl_entity_get_record_destination_info reports as zero capacity.
        return true;
    }
    // The part of the root before the marker. If the root is "/media/" followed by the marker,
    // prefix is "/media/" and a shared folder "/media/disk1/" matches.
    const std::string prefix(d->root, strstr(d->root, HDRL_RECORD_DESTINATION_ROOT_ID));
    for (const std::string &f : folders) {
        // The first matching folder settles the destination; later ones with the same prefix are
        // not looked at. hdrl_record_destination_reroot gets the configured entry as its source
        // and writes to made.
        if (f.compare(0, prefix.size(), prefix) != 0) continue;
        return hdrl_record_destination_reroot(d, f.c_str(), &made) &&
               hdrl_record_destination_array_add(out, &made);
    }
    return true;
}

// Writes the configured destinations, not the current ones, so the list does not depend on which
// storages are there. The action and the initial event both use it and so carry the same text.
pu_bool write_list(pupnp_dvc_service_instance *instance, pu_uchar_array *out) {
    entity *e = of(instance);
    return e != nullptr && hdrl_entity_write_record_destinations(&e->configured, out);
}

// Published in the interface table so that a caller who got an array through it can release the
// array the matching way.
void entity_free_array(pupnp_dvc_service_instance *, pu_array *array) {
    hdrl_record_destination_array_free_object(array);
}

// The pointer is cleared so that a later of() gives NULL instead of a deleted entity.
void entity_free(pupnp_dvc_service_instance *instance) {
    delete of(instance);
    if (instance != nullptr) instance->private_data = nullptr;
}

// Nothing to undo: start opens nothing of its own, and a new start looks up the ContentDirectory
// pointers again.
pu_bool entity_stop(pupnp_dvc_service_instance *) {
    return true;
}

const char *entity_name() {
    return "hdrl";
}

pu_bool append_initial_event(pupnp_dvc_service_instance *instance, pu_uchar_array *buffer) {
    pu_uchar_array list;
    pu_uchar_array_init(&list);
    // The list is built in a buffer of its own because it is a whole XML document that becomes the
    // value of one property.
    const bool ok =
        write_list(instance, &list) &&
        pupnp_gena_add_property(buffer, phdrl_cds_state_variable_name_x_record_destination_list(),
                                pu_uchar_array_str(&list));
    pu_array_free(&list);
    if (!ok) pu_log_ev(kTag, "the initial event cannot carry the record destination list");
    return ok;
}

// Returns false so that it can end an || chain: the error code is set only when everything before
// it has failed.
bool fail(const char **error_code, const char *code) {
    *error_code = code;
    return false;
}

}  // namespace

// Writes the XML list of destinations into out. ok carries the first failure through the loop to
// the end, so after false the buffer may hold a partial document.
pu_bool hdrl_entity_write_record_destinations(const pu_array *destinations, pu_uchar_array *out) {
    bool ok = out != nullptr && destinations != nullptr &&
              pu_uchar_array_copys(out, kDeclaration) &&
              pu_xml_element_start(out, "RecordDestinations", false) &&
              pu_xml_ns_cat(out, nullptr, kNamespace) && pu_uchar_array_cats(out, ">");
    const uint32_t n = ok ? pu_array_count(destinations) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const hdrl_record_destination *d = at(destinations, i);
        // A destination without an upload directory cannot be recorded to and is not shown. The
        // default root is exempt, as its folder comes from the ContentDirectory at run time.
        if (!is_default_root(d->root) && d->upload_dir == nullptr) continue;
        // The name is element text and goes through the XML encoder, so a storage called "A&B"
        // does not break the document.
        ok = pu_xml_element_start(out, "RecordDestination", false) &&
             pu_xml_attribute_cat(out, "version", "1") &&
             pu_xml_attribute_cat(out, "destID", d->dest_id != nullptr ? d->dest_id : "") &&
             pu_uchar_array_cats(out, ">") && pu_xml_encode_cat(out, d->name) &&
             pu_xml_element_end(out, "RecordDestination");
    }
    // Adding the terminator and then taking it off the count leaves a NUL just behind the text:
    // append_initial_event can read it as a C string while the length covers the XML alone.
    return ok && pu_xml_element_end(out, "RecordDestinations") && pu_uchar_array_cat0(out) &&
           pu_uchar_array_remove0(out);
}

pu_bool hdrl_entity_write_record_destination_info(const char *name, const char *allowed_types,
                                                  uint64_t total, uint64_t available,
                                                  pu_uchar_array *out) {
    // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
    char total_text[24], available_text[24];
    snprintf(total_text, sizeof total_text, "%" PRIu64, total);
    snprintf(available_text, sizeof available_text, "%" PRIu64, available);
    // recordable follows from the free space alone: one free byte gives "1", none gives "0".
    // Without configured types the attribute falls back to the constant that also names the
    // built-in storage.
    return out != nullptr && name != nullptr && pu_uchar_array_copys(out, kDeclaration) &&
           pu_xml_element_start(out, "RecordDestinationInfo", false) &&
           pu_xml_ns_cat(out, nullptr, kNamespace) && pu_xml_attribute_cat(out, "version", "1") &&
           pu_xml_attribute_cat(out, "allowedTypes",
                                allowed_types != nullptr ? allowed_types : kDefaultName) &&
           pu_xml_attribute_cat(out, "recordable", available != 0 ? "1" : "0") &&
           pu_xml_attribute_cat(out, "dtcpSupport", "1") &&
           pu_xml_attribute_cat(out, "totalCapacity", total_text) &&
           pu_xml_attribute_cat(out, "availableCapacity", available_text) &&
           pu_uchar_array_cats(out, ">") && pu_xml_encode_cat(out, name) &&
           pu_xml_element_end(out, "RecordDestinationInfo") && pu_uchar_array_cat0(out) &&
           pu_uchar_array_remove0(out);
}

// Builds the entity from the service parameters in a fixed order: destinations, their directories,
// then the stored default, which is looked up among those destinations. The entity is attached to
// the instance at the very end, so a failed initialisation leaves nothing behind there.
pu_bool hdrl_entity_init(pupnp_dvc_service_instance *instance) {
    if (instance == nullptr || instance->service == nullptr) return false;
    entity *e = new (std::nothrow) entity;
    if (e == nullptr) return false;
    const pu_param *params = &instance->service->params;
    const uint32_t n = pu_param_length(params);
    bool ok = true;
    // Parameters with other names are passed over. The first storage that cannot be configured
    // ends the loop and fails the initialisation; the ones before it are released with the entity.
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char *name = pu_param_get_name(params, static_cast<int32_t>(i));
        if (name == nullptr || strncmp(name, kStoragePrefix, sizeof kStoragePrefix - 1) != 0) {
            continue;
        }
        const char *value = pu_param_get_value(params, static_cast<int32_t>(i));
        // A parameter without a value is treated as empty settings, which name no root.
        ok = configure_storage(e, name + sizeof kStoragePrefix - 1, value != nullptr ? value : "");
    }
    // Without any storage parameter there is one built-in destination, "HDD", on the default root.
    // It keeps the list from being empty, and the default device getter relies on having a first
    // entry.
    if (ok && pu_array_count(&e->configured) == 0) {
        hdrl_record_destination r;
        ok = hdrl_record_destination_init(&r, nullptr, kDefaultName,
                                          HDRL_RECORD_DESTINATION_ROOT_DEFAULT, "", nullptr,
                                          nullptr, 1) &&
             hdrl_record_destination_array_add(&e->configured, &r);
    }
    // The instance does not know the entity yet, so entity_free could not release it.
    if (!ok) {
        delete e;
        return false;
    }
    // Directories are made for fixed roots only. A template root has no real path at this point,
    // and a destination without an upload directory has nothing to make.
    const uint32_t count = pu_array_count(&e->configured);
    for (uint32_t i = 0; i < count; ++i) {
        const hdrl_record_destination *d = at(&e->configured, i);
        // "Default" is the server's own upload folder, which the server makes itself.
        if (d->upload_dir == nullptr || is_default_root(d->root) || is_template_root(d->root)) {
            continue;
        }
        ensure_dir(d->upload_dir);
        ensure_dir(d->rating_upload_dir);
    }
    const char *path = pu_param_get_value_by_name(params, kDefaultDevicePathParam);
    // Copying the path may throw when memory runs out; that is turned into the same false as the
    // other failures.
    try {
        if (path != nullptr) e->default_device_path = path;
    } catch (const std::bad_alloc &) {
        delete e;
        return false;
    }
    // Needs the complete configured array, because default_device will point to one of its
    // elements.
    read_default_device(e);
    instance->private_data = e;
    return true;
}

// Connects the entity to the ContentDirectory of its own device: finds the service, asks its
// components for the database, then for the folder look-up. Needs a successful init. Until it has
// succeeded, hdrl_entity_get_current_record_destination_array has to refuse, since it needs both.
pu_bool hdrl_entity_start(pupnp_dvc_service_instance *instance) {
    entity *e = of(instance);
    if (e == nullptr) return false;
    pu_array *services = pupnp_dvc_get_service_array(instance->handle);
    const uint32_t n = services != nullptr ? pu_array_count(services) : 0;
    pupnp_dvc_service *cds = nullptr;
    // Takes the first ContentDirectory that belongs to the same device. The handle may hold
    // services of several devices, and another device's database would be the wrong one.
    for (uint32_t i = 0; i < n && cds == nullptr; ++i) {
        auto *s = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
        const pupnp_dvcdsc_service *d = s->instance.service;
        if (d == nullptr || d->service_type == nullptr || s->instance.device != instance->device ||
            strncmp(d->service_type, kCdsTypePrefix, sizeof kCdsTypePrefix - 1) != 0) {
            continue;
        }
        // The version follows the prefix: a type ending in "ContentDirectory:3" gives 3. Text that
        // is not a number gives 0 and is not accepted.
        if (atoi(d->service_type + sizeof kCdsTypePrefix - 1) >= 1) cds = s;
    }
    if (cds == nullptr) {
        pu_log_ev("dmspu_upnp", "%s is not found in device(%s)", kCdsTypePrefix,
                  instance->device != nullptr && instance->device->udn != nullptr
                      ? instance->device->udn
                      : "");
        return false;
    }
    // May be NULL if the service does not offer the look-up; the condition below tests it before
    // the first call.
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        cds->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    pupnp_query_interface qi = nullptr;
    pupnp_dvc_service_instance *component = nullptr;
    if (get == nullptr ||
        !get(&cds->instance, pmsd_cds_entity_interface_name_get_pcdsrdb(), &qi, &component)) {
        pu_log_ev(kTag, "no component of %s hands out the content database", kCdsId);
        return false;
    }
    // Has to be resolved before the second look-up, which overwrites qi.
    auto get_db = reinterpret_cast<get_pcdsrdb_function>(
        pupnp_query_interface_get(qi, pmsd_cds_entity_interface_name_get_pcdsrdb()));
    // component is needed for this one call. The instance from the second look-up is kept in
    // e->cds, because each later folder look-up has to pass it.
    e->db = get_db != nullptr ? get_db(component) : nullptr;
    if (e->db == nullptr ||
        !get(&cds->instance, pmsd_cds_entity_interface_name_get_container_dir_path(), &qi,
             &e->cds)) {
        pu_log_ev(kTag, "the content database or its folder look-up is missing on %s", kCdsId);
        return false;
    }
    e->get_container_dir_path = reinterpret_cast<get_container_dir_path_function>(
        pupnp_query_interface_get(qi, pmsd_cds_entity_interface_name_get_container_dir_path()));
    return e->get_container_dir_path != nullptr;
}

// Gives the caller clones, so the array can be used and freed without touching the configured one.
// The caller must have initialised it; old content is dropped first. On false it may hold some of
// the copies, which are still the caller's to free.
pu_bool hdrl_entity_get_record_destination_array(pupnp_dvc_service_instance *instance,
                                                 pu_array *array) {
    entity *e = of(instance);
    if (e == nullptr || array == nullptr) return false;
    hdrl_record_destination_array_truncate_object(array);
    const uint32_t n = pu_array_count(&e->configured);
    for (uint32_t i = 0; i < n; ++i) {
        hdrl_record_destination copy;
        if (!hdrl_record_destination_clone(at(&e->configured, i), &copy) ||
            !hdrl_record_destination_array_add(array, &copy)) {
            return false;
        }
    }
    return true;
}

// Resolves the configured destinations against the folders shared at this moment. An entry whose
// storage is not there is missing from the result, so positions do not match those of the
// configured array and callers look entries up by id.
pu_bool hdrl_entity_get_current_record_destination_array(pupnp_dvc_service_instance *instance,
                                                         pu_array *array) {
    entity *e = of(instance);
    if (e == nullptr || array == nullptr) return false;
    hdrl_record_destination_array_truncate_object(array);
    // Not started yet. The array has already been emptied, so the caller does not go on with stale
    // entries.
    if (e->db == nullptr || e->get_container_dir_path == nullptr) return false;
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    // Read once for all destinations, which then see the same set of folders and cost one query
    // between them.
    bool ok = dmspu_cdsrdb_browse_children(e->db, kSharedFolders, nullptr, &objects);
    std::vector<std::string> folders;
    // The paths are copied into strings so that the objects can be freed before the destinations
    // are resolved.
    try {
        const uint32_t n = ok ? pu_array_count(&objects) : 0;
        for (uint32_t i = 0; i < n; ++i) {
            const char *file =
                attribute(static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i)),
                          pav_didl_attribute_name_pemra_file());
            // An object without this attribute names no directory on disk and cannot be matched
            // with a root.
            if (file != nullptr) folders.emplace_back(file);
        }
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    pav_didl_object_array_free_object(&objects);
    if (!ok) {
        pu_log_ev(kTag, "the shared folders cannot be read from %s", kSharedFolders);
        return false;
    }
    const uint32_t n = pu_array_count(&e->configured);
    for (uint32_t i = 0; ok && i < n; ++i) {
        ok = current_destination(e, at(&e->configured, i), folders, array);
    }
    if (!ok) pu_log_ev(kTag, "the current record destinations cannot be resolved");
    return ok;
}

pu_bool hdrl_entity_get_record_destinations(pupnp_dvc_service_instance *instance,
                                            pu_uchar_array *result, const char **error_code,
                                            pu_uchar_array *) {
    return write_list(instance, result) || fail(error_code, pupnp_soap_error_code_action_failed());
}

// Answers the capacity of one destination. An id that is not configured is an invalid argument,
// while a configured storage that is not there now is a normal answer with zero capacity.
pu_bool hdrl_entity_get_record_destination_info(pupnp_dvc_service_instance *instance,
                                                const char *id, pu_uchar_array *result,
                                                const char **error_code, pu_uchar_array *) {
    entity *e = of(instance);
    pu_array current;
    hdrl_record_destination_array_init(&current);
    // Releases the array on each return path below, including the error ones.
    struct guard {
        pu_array *a;
        ~guard() { hdrl_record_destination_array_free_object(a); }
    } release{&current};
    if (e == nullptr || !hdrl_entity_get_current_record_destination_array(instance, &current)) {
        return fail(error_code, pupnp_soap_error_code_action_failed());
    }
    // Name and types are taken from the configured entry, which exists even when the storage does
    // not.
    const hdrl_record_destination *configured =
        hdrl_record_destination_array_get_by_dest_id(&e->configured, id);
    if (configured == nullptr) {
        pu_log_wv(kTag, "record destination %s is not configured", id != nullptr ? id : "");
        return fail(error_code, pupnp_soap_error_code_argument_value_invalid());
    }
    pu_file_system_status status{};
    const hdrl_record_destination *now = hdrl_record_destination_array_get_by_dest_id(&current, id);
    // The file system is asked about the resolved root, since the configured one may still be a
    // pattern or the default marker. The status is cleared on failure, as the call may have filled
    // part of it; the reply then says recordable "0" and both capacities 0.
    if (now == nullptr || !now->present || !pu_file_get_system_status(now->root, &status)) {
        status = pu_file_system_status{};
    }
    return hdrl_entity_write_record_destination_info(configured->name, configured->allowed_types,
                                                     status.total, status.available, result) ||
           fail(error_code, pav_cds_error_code_cannot_process_the_request());
}

// Answers the container a recording for this destination goes to. The unnamed string argument has
// no influence on the result.
pu_bool hdrl_entity_get_record_container_id(pupnp_dvc_service_instance *instance, const char *id,
                                            const char *, pu_uchar_array *result,
                                            const char **error_code, pu_uchar_array *) {
    pu_array current;
    hdrl_record_destination_array_init(&current);
    struct guard {
        pu_array *a;
        ~guard() { hdrl_record_destination_array_free_object(a); }
    } release{&current};
    if (!hdrl_entity_get_current_record_destination_array(instance, &current)) {
        return fail(error_code, pupnp_soap_error_code_action_failed());
    }
    const hdrl_record_destination *d = hdrl_record_destination_array_get_by_dest_id(&current, id);
    const uint32_t n = pu_array_count(&current);
    // If the wanted destination is missing or has no container, the first current destination that
    // has one stands in for it. The loop does not run when the direct match has an id.
    for (uint32_t i = 0; (d == nullptr || d->container_id == nullptr) && i < n; ++i) {
        if (at(&current, i)->container_id != nullptr) d = at(&current, i);
    }
    if (d == nullptr || d->container_id == nullptr) {
        pu_log_wv(kTag, "no container answers record destination %s", id != nullptr ? id : "");
        return fail(error_code, pav_cds_error_code_cannot_process_the_request());
    }
    // result gets its own text here, before the guard frees the array d points into.
    return pu_uchar_array_cats0(result, d->container_id) ||
           fail(error_code, pupnp_soap_error_code_out_of_memory());
}

pu_bool hdrl_entity_set_default_upload_device(pupnp_dvc_service_instance *instance,
                                              const char *device, const char **error_code,
                                              pu_uchar_array *) {
    entity *e = of(instance);
    if (e == nullptr || device == nullptr) {
        return fail(error_code, pav_cds_error_code_cannot_process_the_request());
    }
    // Held over the search, the file write and the assignment, so that two callers cannot leave
    // the file naming one device and default_device pointing to another.
    std::lock_guard<std::mutex> guard(e->lock);
    const hdrl_record_destination *found = nullptr;
    const uint32_t n = pu_array_count(&e->configured);
    // device is a storage name, not a destination id, and must match exactly.
    for (uint32_t i = 0; found == nullptr && i < n; ++i) {
        if (strcmp(at(&e->configured, i)->name, device) == 0) found = at(&e->configured, i);
    }
    if (found == nullptr) {
        pu_log_wv(kTag, "the default upload device %s is not configured", device);
        return fail(error_code, pav_cds_error_code_cannot_process_the_request());
    }
    // The file is replaced whole, so a failed write leaves the old default in place.
    if (!e->default_device_path.empty() &&
        !dms_file_replace(e->default_device_path.c_str(), found->name, strlen(found->name))) {
        pu_log_ev(kTag, "the default upload device %s cannot be written to %s: errno=%d", device,
                  e->default_device_path.c_str(), errno);
        return fail(error_code, pupnp_soap_error_code_action_failed());
    }
    // Set only after the file has been written, so memory does not get ahead of what the next
    // start will read. With no path configured the choice lasts until the entity is freed. found
    // points into the configured array and stays valid that long.
    e->default_device = found;
    return true;
}

// Answers the chosen device, or the first configured one when none was chosen or the stored name
// was unknown. That fallback is not written to the file. The lock covers the read of
// default_device, which the setter may be changing.
pu_bool hdrl_entity_get_default_upload_device(pupnp_dvc_service_instance *instance,
                                              pu_uchar_array *result, const char **error_code,
                                              pu_uchar_array *) {
    entity *e = of(instance);
    if (e == nullptr) return fail(error_code, pav_cds_error_code_cannot_process_the_request());
    std::lock_guard<std::mutex> guard(e->lock);
    const hdrl_record_destination *d = e->default_device;
    if (d == nullptr && pu_array_count(&e->configured) > 0) d = at(&e->configured, 0);
    if (d == nullptr) return fail(error_code, pav_cds_error_code_cannot_process_the_request());
    return pu_uchar_array_cats0(result, d->name) ||
           fail(error_code, pupnp_soap_error_code_out_of_memory());
}

// These three names are the keys under which other code asks hdrl_entity_query_interface for the
// array functions; the table below uses the same functions as its keys.
const char *hdrl_entity_interface_name_get_record_destination_array(void) {
    return "hdrl_entity_get_record_destination_array";
}
const char *hdrl_entity_interface_name_get_current_record_destination_array(void) {
    return "hdrl_entity_get_current_record_destination_array";
}
const char *hdrl_entity_interface_name_record_destination_array_free_object(void) {
    return "hdrl_entity_record_destination_array_free_object";
}

// Maps interface and action names to the functions above. An unknown or NULL name gives NULL,
// which tells the caller that this component does not serve it.
pupnp_function hdrl_entity_query_interface(const char *name) {
    struct entry {
        const char *(*name)(void);
        pupnp_function function;
    };
    // The table holds the functions that return the names, and these are called during the search.
    // A function listed here must have the signature its caller casts to, as fn() has erased the
    // type.
    static const entry kTable[] = {
        {pupnp_dvc_service_component_interface_name_init, fn(hdrl_entity_init)},
        {pupnp_dvc_service_component_interface_name_free, fn(entity_free)},
        {pupnp_dvc_service_component_interface_name_start, fn(hdrl_entity_start)},
        {pupnp_dvc_service_component_interface_name_stop, fn(entity_stop)},
        {pupnp_dvc_service_component_interface_name_get_component_name, fn(entity_name)},
        {pupnp_dvc_service_component_interface_name_append_initial_event_message,
         fn(append_initial_event)},
        {phdrl_cds_action_name_x_hd_lnk_get_record_destinations,
         fn(hdrl_entity_get_record_destinations)},
        {phdrl_cds_action_name_x_hd_lnk_get_record_destination_info,
         fn(hdrl_entity_get_record_destination_info)},
        {phdrl_cds_action_name_x_hd_lnk_get_record_container_id,
         fn(hdrl_entity_get_record_container_id)},
        {phdrl_action_name_x_set_default_upload_device, fn(hdrl_entity_set_default_upload_device)},
        {phdrl_action_name_x_get_default_upload_device, fn(hdrl_entity_get_default_upload_device)},
        {hdrl_entity_interface_name_get_record_destination_array,
         fn(hdrl_entity_get_record_destination_array)},
        {hdrl_entity_interface_name_get_current_record_destination_array,
         fn(hdrl_entity_get_current_record_destination_array)},
        {hdrl_entity_interface_name_record_destination_array_free_object, fn(entity_free_array)},
    };
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        if (strcmp(name, e.name()) == 0) return e.function;
    }
    return nullptr;
}

// Adds the stub and then this entity as components of the ContentDirectory service, so no service
// of its own is registered. If the stub cannot be added, the entity is not tried. The
// ContentDirectory must already be known to the device under kCdsId.
pu_bool hdrl_register_service(digital_media_server *server) {
    pupnp *device = dms_get_device(server);
    const bool ok =
        pupnp_dvc_service_adapter_set_component(device, kCdsId, hdrl_stub_get_query_interface()) &&
        pupnp_dvc_service_adapter_set_component(device, kCdsId, hdrl_entity_query_interface);
    if (!ok) pu_log_ev(kTag, "cannot add the recorder-link components to %s", kCdsId);
    return ok;
}
