// The plug-in's "hdrl" component (see plugins/quorrel/hdrl_component.h).
#include "plugins/quorrel/hdrl_component.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>

#include "av/pav_cds_action.h"
#include "cdsrdb/pcdsrdb.h"
#include "plugins/quorrel/hdrl_record_destination.h"
#include "server/cds/cds_entity.h"
#include "server/recorder/phdrl_cds_action.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_gena.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_svcmgr.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_xml.h"

namespace {

constexpr const char *kTag = "hdrl";
constexpr const char kCdsType[] = "urn:schemas-upnp-org:service:ContentDirectory:1";
// What follows the prefix in a parameter's name becomes the destination's name:
// "hdrl_storage-disk1" configures "disk1".
constexpr const char kStoragePrefix[] = "hdrl_storage-";
constexpr const char kUploadDirPathParam[] = "upload_dir_path";
constexpr const char kAnyContainer[] = "DLNA.ORG_AnyContainer";
constexpr const char kRootId[] = "0";
constexpr const char kNamespace[] = "urn:schemas-hdlnk-org";
constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char kFallbackName[] = "Storage";
constexpr size_t kFirstLineSize = 512;

// The types to which the untyped pointers from the ContentDirectory's query interface are cast
// back. They have to match the functions found there, because the cast checks nothing.
typedef pcdsrdb *(*get_pcdsrdb_function)(pupnp_dvc_service_instance *);
typedef pu_bool (*get_container_dir_path_function)(pupnp_dvc_service_instance *, const char *,
                                                   pu_uchar_array *);

// One per component instance, held in private_data from component_init to component_free. lock
// guards the members while component_start fills them and the actions read or rewrite them. db and
// cds are borrowed and not released here; the records in destinations are owned.
struct state {
    pcdsrdb *db = nullptr;
    get_container_dir_path_function get_container_dir_path = nullptr;
    pupnp_dvc_service_instance *cds = nullptr;  // the ContentDirectory entity's component data
    pu_array destinations;
    std::mutex lock;

    // The array is valid from the beginning, so the destructor also works for an instance that was
    // never started.
    state() { hdrl_record_destination_array_init(&destinations); }
    ~state() { hdrl_record_destination_array_free_object(&destinations); }
    // A copy would release the same records a second time.
    state(const state &) = delete;
    state &operator=(const state &) = delete;
};

// Gives null for a null instance and after component_free, so callers have one pointer to test.
state *of(pupnp_dvc_service_instance *instance) {
    return instance != nullptr ? static_cast<state *>(instance->private_data) : nullptr;
}

hdrl_record_destination *at(const pu_array *array, uint32_t i) {
    return static_cast<hdrl_record_destination *>(pu_array_get_pos(array, i));
}

// Only stores the pointer under a common type. Whoever receives it must cast it back to the
// function's real type before the call, since calling through another type is undefined.
template <typename F>
pupnp_function fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

// Returns false in every case, so a caller can set the code and fail in one expression. error_code
// may be null, and a null code is stored as it is.
bool fail(const char **error_code, const char *code) {
    if (error_code != nullptr) *error_code = code;
    return false;
}

// One "hdrl_storage-" value: the last "path:" and "dtcp_support:" items win.
bool add_storage(state *s, const char *name, const char *value) {
    // "path:/mnt/a,dtcp_support:1" gives the path "/mnt/a" and dtcp 1; items with other prefixes
    // are skipped. path points into items, so the list is freed only after the record has been
    // made.
    pu_str_array items;
    pu_str_array_init(&items);
    bool ok = pu_csv_split(value, &items);
    const char *path = nullptr;
    uint8_t dtcp = 0;
    const uint32_t n = ok ? pu_array_count(&items.list) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char *item = pu_str_array_get_pos(&items, i);
        if (item == nullptr) continue;
        if (strncmp(item, "path:", 5) == 0) {
            path = item + 5;
        } else if (strncmp(item, "dtcp_support:", 13) == 0) {
            // Only the exact text "1" turns support on. "dtcp_support:yes" turns it off, even
            // after an earlier "1".
            dtcp = strcmp(item + 13, "1") == 0 ? 1 : 0;
        }
    }
    if (!ok || path == nullptr) {
        pu_log_ev(kTag, "storage %s has no \"path:\" item: %s", name, value);
        ok = false;
    } else {
        hdrl_record_destination r;
        ok = hdrl_record_destination_init(&r, name, path, dtcp) &&
             hdrl_record_destination_array_add(&s->destinations, &r);
        if (!ok) pu_log_ev(kTag, "storage %s (%s) cannot be kept: out of memory", name, path);
    }
    pu_str_array_free(&items);
    return ok;
}

// Begins with an empty list, so a second start does not add the same storages again. One bad
// storage empties the list and fails the start. Finding no storage is no error: an upload folder
// setting then gives one fallback destination, and without it the list stays empty.
bool load_destinations(state *s, const pu_param *params) {
    hdrl_record_destination_array_truncate_object(&s->destinations);
    const uint32_t n = pu_param_length(params);
    for (uint32_t i = 0; i < n; ++i) {
        const char *name = pu_param_get_name(params, static_cast<int32_t>(i));
        // sizeof counts the NUL, hence the - 1: 13 characters are compared here and skipped below.
        if (name == nullptr || strncmp(name, kStoragePrefix, sizeof kStoragePrefix - 1) != 0) {
            continue;
        }
        const char *value = pu_param_get_value(params, static_cast<int32_t>(i));
        // A missing value is read as empty text, which has no "path:" item and therefore fails the
        // load.
        if (!add_storage(s, name + sizeof kStoragePrefix - 1, value != nullptr ? value : "")) {
            hdrl_record_destination_array_truncate_object(&s->destinations);
            return false;
        }
    }
    if (pu_array_count(&s->destinations) > 0) return true;
    const char *file = pu_param_get_value_by_name(params, kUploadDirPathParam);
    char line[kFirstLineSize];
    // The parameter's value names a file, whose first line must not be empty. The line is only a
    // sign that a folder is set: its text is not kept, and the record gets the default path that
    // directory_of resolves at each use.
    if (file == nullptr || !pu_file_get_first_line(file, line, sizeof line) || line[0] == '\0') {
        return true;
    }
    hdrl_record_destination r;
    return hdrl_record_destination_init(&r, kFallbackName, HDRL_RECORD_DESTINATION_PATH_DEFAULT,
                                        0) &&
           hdrl_record_destination_array_add(&s->destinations, &r);
}

// The directory of a destination: its path, or for "Default" the ContentDirectory's own
// upload folder. NUL-terminated into dir.
bool directory_of(state *s, const hdrl_record_destination *d, pu_uchar_array *dir) {
    // Callers reuse one buffer for several destinations, so the previous directory has to go
    // first.
    pu_array_truncate(dir);
    if (strcmp(d->path, HDRL_RECORD_DESTINATION_PATH_DEFAULT) != 0) {
        return pu_uchar_array_cats0(dir, d->path);
    }
    // The finder is called with the instance that component_start stored beside it. Its text gets
    // a NUL here because the callers read dir as a C string.
    if (s->get_container_dir_path == nullptr ||
        !s->get_container_dir_path(s->cds, kAnyContainer, dir) || !pu_uchar_array_cat0(dir)) {
        pu_log_ev(kTag, "the upload folder of storage %s cannot be found", d->name);
        return false;
    }
    return true;
}

// The container whose folder is dir, or "" when none (or the database cannot be read).
bool container_of(state *s, const char *dir, pu_uchar_array *id) {
    // Returns true on every path. Without a connection, a transaction or a match the id stays
    // empty, so the destination counts as having no container and the request goes on.
    pu_array_truncate(id);
    pcdsrdb_connection *c = pcdsrdb_create_connection(s->db);
    if (c == nullptr) {
        pu_log_wv(kTag, "no database connection to find the container of %s", dir);
        return true;
    }
    // Nothing is written, so the read transaction ends with a rollback whether or not the folder
    // was found.
    if (pcdsrdb_begin_with_flags(s->db, c, PCDSRDB_READ)) {
        if (!pcdsrdb_get_object_id_by_path(s->db, c, kRootId, dir, id)) pu_array_truncate(id);
        pcdsrdb_rollback(s->db, c);
    } else {
        pu_log_wv(kTag, "the database cannot be read to find the container of %s", dir);
    }
    pcdsrdb_free_connection(s->db, c);
    return true;
}

// Rewrites every destination's container id; the caller holds the lock.
bool resolve_container_ids(state *s) {
    // Runs again before each list is given out, because the container that belongs to a folder can
    // change in the database meanwhile.
    const uint32_t n = pu_array_count(&s->destinations);
    if (n == 0) return true;
    pu_uchar_array dir, id;
    pu_uchar_array_init(&dir);
    pu_uchar_array_init(&id);
    bool ok = true;
    for (uint32_t i = 0; ok && i < n; ++i) {
        hdrl_record_destination *d = at(&s->destinations, i);
        // Cleared before the lookup: if the folder has no container now, the id of an earlier run
        // must not remain.
        hdrl_record_destination_reset_container_id(d);
        ok = directory_of(s, d, &dir) && container_of(s, pu_uchar_array_str(&dir), &id);
        // An empty id leaves container_id null, the mark by which the XML list leaves a
        // destination out. Any other id needs its NUL before it is read as a C string.
        if (ok && pu_array_bytes(&id) > 0) {
            ok = pu_uchar_array_cat0(&id) &&
                 hdrl_record_destination_set_container_id(d, pu_uchar_array_str(&id));
        }
    }
    pu_array_free(&dir);
    pu_array_free(&id);
    if (!ok) pu_log_ev(kTag, "the containers of the record destinations cannot be resolved");
    return ok;
}

// --- Component interfaces -------------------------------------------------------------------

pu_bool component_init(pupnp_dvc_service_instance *instance) {
    // Only allocates; the settings and the database are left to component_start. nothrow turns a
    // lack of memory into a false result instead of an exception.
    if (instance == nullptr) return false;
    state *s = new (std::nothrow) state;
    if (s == nullptr) return false;
    instance->private_data = s;
    return true;
}

void component_free(pupnp_dvc_service_instance *instance) {
    // delete accepts null, so an instance whose init failed can pass through here. Clearing
    // private_data makes later calls fail at their null test.
    delete of(instance);
    if (instance != nullptr) instance->private_data = nullptr;
}

pu_bool component_start(pupnp_dvc_service_instance *instance) {
    // Finds this device's running ContentDirectory, takes the database from it, loads the
    // destinations and then takes the upload folder finder. The start fails when any of these
    // steps does.
    state *s = of(instance);
    if (s == nullptr || instance->device == nullptr || instance->service == nullptr) return false;
    const pu_array *described = &instance->device->services;
    const uint32_t k = pupnp_dvcdsc_service_array_find_service_type_ge(described, kCdsType);
    pu_array *running = pupnp_dvc_get_service_array(instance->handle);
    // The array's count stands for "not found". It stays in place when the device describes no
    // ContentDirectory, and the test below relies on it.
    uint32_t found = running != nullptr ? pu_array_count(running) : 0;
    if (k < pu_array_count(described) && running != nullptr) {
        auto *d = static_cast<const pupnp_dvcdsc_service *>(pu_array_get_pos(described, k));
        found = pupnp_dvc_service_array_find(running, d->service_id, instance->device->udn);
    }
    if (running == nullptr || found >= pu_array_count(running)) {
        pu_log_ev(kTag, "%s is not found in device(%s)", kCdsType,
                  instance->device->udn != nullptr ? instance->device->udn : "");
        return false;
    }
    auto *cds = static_cast<pupnp_dvc_service *>(pu_array_get_pos(running, found));
    // A function of another component is reached in two steps: get finds the component that
    // answers a name and gives its query interface and instance, then that query interface gives
    // the function under the same name.
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        cds->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    pupnp_query_interface qi = nullptr;
    pupnp_dvc_service_instance *component = nullptr;
    get_pcdsrdb_function get_db = nullptr;
    if (get != nullptr &&
        get(&cds->instance, pmsd_cds_entity_interface_name_get_pcdsrdb(), &qi, &component)) {
        get_db = reinterpret_cast<get_pcdsrdb_function>(
            pupnp_query_interface_get(qi, pmsd_cds_entity_interface_name_get_pcdsrdb()));
    }
    // Held to the end of the start, so no action sees a new database beside old destinations.
    std::lock_guard<std::mutex> guard(s->lock);
    s->db = get_db != nullptr ? get_db(component) : nullptr;
    if (s->db == nullptr) {
        pu_log_ev(kTag, "no component of %s hands out the content database", cds->service_id);
        return false;
    }
    if (!load_destinations(s, &instance->service->params)) return false;
    // Cleared first, so that a failed lookup cannot leave the pointer of an earlier start in
    // place.
    s->get_container_dir_path = nullptr;
    // get is not null here: without it db would have stayed null and the start would have ended
    // above. The call also fills s->cds, which directory_of passes to the finder.
    if (get(&cds->instance, pmsd_cds_entity_interface_name_get_container_dir_path(), &qi,
            &s->cds)) {
        s->get_container_dir_path = reinterpret_cast<get_container_dir_path_function>(
            pupnp_query_interface_get(qi, pmsd_cds_entity_interface_name_get_container_dir_path()));
    }
    if (s->get_container_dir_path == nullptr) {
        pu_log_ev(kTag, "no component of %s finds the upload folder", cds->service_id);
        return false;
    }
    return true;
}

// Leaves the state as it is: component_free releases it, and another start loads it anew.
pu_bool component_stop(pupnp_dvc_service_instance *) {
    return true;
}

const char *component_name() {
    return "hdrl";
}

pu_bool append_initial_event_message(pupnp_dvc_service_instance *instance,
                                     pu_uchar_array *message) {
    state *s = of(instance);
    if (s == nullptr || message == nullptr) return false;
    pu_uchar_array list;
    pu_uchar_array_init(&list);
    bool ok;
    {
        // One lock covers both resolving and building, so the list carries the ids just looked up.
        // The event itself is filled from the local list after the lock is released.
        std::lock_guard<std::mutex> guard(s->lock);
        ok = resolve_container_ids(s) && hdrl_make_record_destinations_xml(&s->destinations, &list);
    }
    ok = ok &&
         pupnp_gena_add_property(message, phdrl_cds_state_variable_name_x_record_destination_list(),
                                 pu_uchar_array_str(&list));
    pu_array_free(&list);
    if (!ok) pu_log_ev(kTag, "the initial event cannot carry the record destination list");
    return ok;
}

pu_bool get_record_destinations(pupnp_dvc_service_instance *instance, pu_uchar_array *result,
                                const char **error_code, pu_uchar_array *) {
    state *s = of(instance);
    if (s == nullptr || result == nullptr) return fail(error_code, nullptr);
    std::lock_guard<std::mutex> guard(s->lock);
    // A failed lookup sets a null error code, while a failure to build the XML sets the code for a
    // failed action.
    if (!resolve_container_ids(s)) return fail(error_code, nullptr);
    return hdrl_make_record_destinations_xml(&s->destinations, result) ||
           fail(error_code, pupnp_soap_error_code_action_failed());
}

pu_bool get_record_destination_info(pupnp_dvc_service_instance *instance, const char *id,
                                    pu_uchar_array *result, const char **error_code,
                                    pu_uchar_array *) {
    state *s = of(instance);
    if (s == nullptr || result == nullptr) return fail(error_code, nullptr);
    std::lock_guard<std::mutex> guard(s->lock);
    // The directory and the capacity do not depend on a container, so this action skips
    // resolve_container_ids and also answers for destinations that the list leaves out.
    const hdrl_record_destination *d =
        hdrl_record_destination_array_get_by_dest_id(&s->destinations, id);
    if (d == nullptr) {
        pu_log_wv(kTag, "record destination %s is not configured", id != nullptr ? id : "");
        return fail(error_code, pupnp_soap_error_code_argument_value_invalid());
    }
    pu_uchar_array dir;
    pu_uchar_array_init(&dir);
    bool ok = directory_of(s, d, &dir);
    if (ok) {
        pu_file_system_status status{};
        // A folder whose file system cannot be queried is reported with 0 for both capacities
        // instead of an error. status is reset because the failed call may have filled part of it.
        if (!pu_file_get_system_status(pu_uchar_array_str(&dir), &status)) {
            status = pu_file_system_status{};
        }
        ok = hdrl_make_record_destination_info_xml(d->name, status.total, status.available,
                                                   d->dtcp_support, result) ||
             fail(error_code, pav_cds_error_code_cannot_process_the_request());
    } else {
        fail(error_code, nullptr);
    }
    pu_array_free(&dir);
    return ok;
}

pu_bool get_record_container_id(pupnp_dvc_service_instance *instance, const char *id, const char *,
                                pu_uchar_array *result, const char **error_code, pu_uchar_array *) {
    // Answers from the ids stored by the last resolve_container_ids, which the initial event, the
    // list and the array call run; it does no lookup of its own. A destination without a container
    // gets the same error as an unknown one.
    state *s = of(instance);
    if (s == nullptr || result == nullptr) return fail(error_code, nullptr);
    std::lock_guard<std::mutex> guard(s->lock);
    const hdrl_record_destination *d =
        hdrl_record_destination_array_get_by_dest_id(&s->destinations, id);
    if (d == nullptr || d->container_id == nullptr) {
        pu_log_wv(kTag, "no container answers record destination %s", id != nullptr ? id : "");
        return fail(error_code, pav_cds_error_code_cannot_process_the_request());
    }
    return pu_uchar_array_cats0(result, d->container_id) ||
           fail(error_code, pav_cds_error_code_cannot_process_the_request());
}

pu_bool get_record_destination_array(pupnp_dvc_service_instance *instance, pu_array *array) {
    state *s = of(instance);
    if (s == nullptr || array == nullptr) return false;
    // The caller's array must be initialised, and records it already holds are released. After a
    // failure further down it may contain the copies made so far.
    hdrl_record_destination_array_truncate_object(array);
    std::lock_guard<std::mutex> guard(s->lock);
    if (!resolve_container_ids(s)) return false;
    const uint32_t n = pu_array_count(&s->destinations);
    for (uint32_t i = 0; i < n; ++i) {
        hdrl_record_destination copy;
        // Gives out clones, so the caller can use them without the lock while the records here are
        // rewritten.
        if (!hdrl_record_destination_clone(at(&s->destinations, i), &copy) ||
            !hdrl_record_destination_array_add(array, &copy)) {
            return false;
        }
    }
    return true;
}

// The name under which hdrl_component_query_interface hands out get_record_destination_array.
const char *interface_name_get_record_destination_array() {
    return "hdrl_entity_get_record_destination_array";
}

}  // namespace

// Replaces the content of out, which may hold part of the text when the result is false. Without
// any destination that has a container, the root element is written with nothing in it.
pu_bool hdrl_make_record_destinations_xml(const pu_array *destinations, pu_uchar_array *out) {
    if (destinations == nullptr || out == nullptr) return false;
    pu_array_truncate(out);
    bool ok = pu_uchar_array_cats(out, kDeclaration) &&
              pu_xml_element_start(out, "RecordDestinations", false) &&
              pu_xml_ns_cat(out, nullptr, kNamespace) && pu_uchar_array_cats(out, ">");
    const uint32_t n = ok ? pu_array_count(destinations) : 0;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const hdrl_record_destination *d = at(destinations, i);
        if (d->container_id == nullptr) continue;
        // The name is free text from the configuration, so it is XML-encoded; otherwise an
        // ampersand in it would break the document.
        ok = pu_xml_element_start(out, "RecordDestination", false) &&
             pu_xml_attribute_cat(out, "version", "1") &&
             pu_xml_attribute_cat(out, "destID", d->dest_id) && pu_uchar_array_cats(out, ">") &&
             pu_xml_encode_cat(out, d->name) && pu_xml_element_end(out, "RecordDestination");
    }
    // The NUL is appended and then taken off the count, so it stays in memory behind the last
    // byte: out can be read as a C string while its size covers the XML alone.
    return ok && pu_xml_element_end(out, "RecordDestinations") && pu_uchar_array_cat0(out) &&
           pu_uchar_array_remove0(out);
}

pu_bool hdrl_make_record_destination_info_xml(const char *name, uint64_t total, uint64_t available,
                                              uint8_t dtcp_support, pu_uchar_array *out) {
    if (name == nullptr || out == nullptr) return false;
    pu_array_truncate(out);
    // The largest value, 2^64 - 1, has 20 digits, so 24 bytes hold it together with its NUL.
    char total_text[24], available_text[24];
    snprintf(total_text, sizeof total_text, "%" PRIu64, total);
    snprintf(available_text, sizeof available_text, "%" PRIu64, available);
    // The chain stops at the first append that fails. The namespace and the attributes have to
    // come before the ">" that ends the start tag, so the order of the calls is the order of the
    // text.
    return pu_uchar_array_cats(out, kDeclaration) &&
           pu_xml_element_start(out, "RecordDestinationInfo", false) &&
           pu_xml_ns_cat(out, nullptr, kNamespace) && pu_xml_attribute_cat(out, "version", "1") &&
           pu_xml_attribute_cat(out, "allowedTypes", "HDD") &&
           pu_xml_attribute_cat(out, "recordable", "1") &&
           pu_xml_attribute_cat(out, "totalCapacity", total_text) &&
           pu_xml_attribute_cat(out, "availableCapacity", available_text) &&
           pu_xml_attribute_cat(out, "dtcpSupport", dtcp_support ? "1" : "0") &&
           pu_uchar_array_cats(out, ">") && pu_xml_encode_cat(out, name) &&
           pu_xml_element_end(out, "RecordDestinationInfo") && pu_uchar_array_cat0(out) &&
           pu_uchar_array_remove0(out);
}

// Finds a component function by its interface or action name and gives null for a null or unknown
// name. The result must be cast back to the function's own type before it is called.
pupnp_function hdrl_component_query_interface(const char *name) {
    struct entry {
        // A function that returns the name, not the name itself, so the table is filled with
        // addresses and each name is asked for during the search.
        const char *(*name)(void);
        pupnp_function function;
    };
    static const entry kTable[] = {
        {pupnp_dvc_service_component_interface_name_init, fn(component_init)},
        {pupnp_dvc_service_component_interface_name_free, fn(component_free)},
        {pupnp_dvc_service_component_interface_name_start, fn(component_start)},
        {pupnp_dvc_service_component_interface_name_stop, fn(component_stop)},
        {pupnp_dvc_service_component_interface_name_get_component_name, fn(component_name)},
        {pupnp_dvc_service_component_interface_name_append_initial_event_message,
         fn(append_initial_event_message)},
        {phdrl_cds_action_name_x_hd_lnk_get_record_destinations, fn(get_record_destinations)},
        {phdrl_cds_action_name_x_hd_lnk_get_record_destination_info,
         fn(get_record_destination_info)},
        {phdrl_cds_action_name_x_hd_lnk_get_record_container_id, fn(get_record_container_id)},
        {interface_name_get_record_destination_array, fn(get_record_destination_array)},
    };
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        // Compares the text and not the address, so a caller may pass its own copy of a name, such
        // as one taken from a request.
        if (strcmp(name, e.name()) == 0) return e.function;
    }
    return nullptr;
}
