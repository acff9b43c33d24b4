// The broadcast-recording content component (see control/cds_component_sptv.h).
//
// The shared state is filled by init and start, before actions arrive, and only read by the
// handlers, which keep their work on the stack; the database's transactions isolate them.
#include "control/cds_component_sptv.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "av/pav_cds_action.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "av/pav_urn.h"
#include "av/pav_xml.h"
#include "control/hdrl_entity.h"
#include "control/hdrl_record_destination.h"
#include "control/phdrl_upload_device_action.h"
#include "control/sptv_object.h"
#include "control/sptv_tag_update.h"
#include "crawler/pcrawler_fs_cds.h"
#include "server/app/digital_media_server.h"
#include "server/category/pmsd_cds_rdb.h"
#include "server/cds/cds_entity.h"
#include "server/recorder/dmspu_cdsrdb.h"
#include "server/recorder/phdrl_cds_action.h"
#include "server/services/dmspu_upnp.h"
#include "server/sync/fs_sync.h"
#include "upnp/pupnp_boolean.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_http_header.h"
#include "util/pu_log.h"
#include "util/pu_xml_dom.h"

namespace {

constexpr const char kTag[] = "cds_component_sptv";
constexpr const char kName[] = "service_component_cds_sptv";
constexpr const char kCdsId[] = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char kCdsType[] = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char kSharedFolders[] = "FS-Folder";
constexpr const char kLockTag[] = "pemra:upperTransferableTag";
constexpr const char kPemraUri[] = "urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/";
constexpr const char kDashSrs[] = "urn:schemas-xsrs-org:metadata-1-0/x-srs/";
constexpr const char kUnderscoreSrs[] = "urn:schemas-xsrs-org:metadata-1-0/x_srs/";
constexpr const char kManaged[] = "00000004";

// These types must match the signatures of the functions behind the names asked for in sptv_start.
// The query interface returns a plain function pointer that is cast to them, so the compiler
// cannot notice a mismatch and a call through a wrong type is undefined behaviour.
typedef pu_bool (*browse_function)(pupnp_dvc_service_instance *, const cds_request *, const char *,
                                   const char *, const char *, uint32_t, uint32_t, const char *,
                                   cds_result_begin_function, cds_result_chunk_function,
                                   cds_result_end_function, void *);
typedef pu_bool (*create_function)(pupnp_dvc_service_instance *, const cds_request *, const char *,
                                   const char *, pu_uchar_array *, pu_uchar_array *, const char **,
                                   pu_uchar_array *);
typedef pu_bool (*update_function)(pupnp_dvc_service_instance *, const cds_request *, const char *,
                                   const char *, const char *, const char **, pu_uchar_array *);
typedef pcdsrdb *(*get_pcdsrdb_function)(pupnp_dvc_service_instance *);
typedef pu_bool (*container_id_function)(pupnp_dvc_service_instance *, const char *, const char *,
                                         pu_uchar_array *, const char **, pu_uchar_array *);
typedef pu_bool (*default_device_function)(pupnp_dvc_service_instance *, pu_uchar_array *,
                                           const char **, pu_uchar_array *);

// The members come from two components and must not be mixed. browse, search, create_object and
// update_object are called with entity as their instance, while the four functions below hdrl are
// called with hdrl.
struct shared_state {
    pcdsrdb *db;
    pupnp_dvc_service_instance *entity;
    browse_function browse;
    browse_function search;
    create_function create_object;
    update_function update_object;
    pupnp_dvc_service_instance *hdrl;
    container_id_function get_record_container_id;
    default_device_function get_default_upload_device;
    hdrl_entity_record_destination_array_function get_current_destinations;
    hdrl_entity_record_destination_array_free_function free_destinations;
};

// One state serves all instances of the component. sptv_init points private_data at it, and the
// count below tells when it must start afresh.
shared_state g_state;
uint32_t g_instances = 0;

// Erases the type of a handler so that it fits the name table. Whoever looks it up must cast it
// back to its real type before calling it.
template <typename F>
pupnp_function fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

// Gives null both for a null instance and for one whose private_data sptv_free has cleared, so the
// handlers test the result before they use it.
shared_state *state_of(pupnp_dvc_service_instance *instance) {
    return instance != nullptr ? static_cast<shared_state *>(instance->private_data) : nullptr;
}

// Owns a pu_uchar_array for the length of a scope.
struct buffer {
    pu_uchar_array b;
    buffer() { pu_uchar_array_init(&b); }
    ~buffer() { pu_array_free(&b); }
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    // Appends a NUL and takes it out of the count again, so used keeps the length of the bytes
    // alone. The pointer belongs to the buffer and ends with its scope. An empty buffer, or one
    // that cannot be terminated, reads as "".
    const char *text() {
        return b.used > 0 && pu_uchar_array_cat0(&b) && pu_uchar_array_remove0(&b)
                   ? static_cast<const char *>(b.data)
                   : "";
    }
};

// Owns an array of parsed DIDL-Lite objects.
struct objects {
    pu_array a;
    objects() { pu_array_init(&a, sizeof(pav_didl_object)); }
    ~objects() { pav_didl_object_array_free_object(&a); }
    objects(const objects &) = delete;
    objects &operator=(const objects &) = delete;
    uint32_t count() const { return pu_array_count(&a); }
    pav_didl_object *at(uint32_t i) {
        return static_cast<pav_didl_object *>(pu_array_get_pos(&a, i));
    }
};

const char *attribute(const pav_didl_object *o, const char *name) {
    return pav_didl_object_attribute_array_get_value(o->attributes, name);
}

// Looks at occurrence 0 of the property and gives null when the object has none, which callers
// take as "not stated".
const char *first_property(const pav_didl_object *o, const char *name) {
    const pav_didl_object_property *p = pav_didl_object_property_array_find(o->properties, name, 0);
    return p != nullptr ? p->value : nullptr;
}

// The look-up yields an index, and only an index below the number of headers is a hit. The
// header's presence is what counts, as its value is not read.
bool has_header(const cds_request *request, const char *name) {
    return request != nullptr && request->headers != nullptr &&
           pu_http_header_find(request->headers, name) < pu_array_count(&request->headers->list);
}

// --- Life cycle ------------------------------------------------------------------------------

pu_bool sptv_init(pupnp_dvc_service_instance *instance) {
    if (instance == nullptr) return false;
    // The first instance resets the whole state and later ones join it as it is. Resetting for
    // each instance would wipe the handlers that an earlier sptv_start has filled in.
    if (g_instances++ == 0) g_state = shared_state{};
    instance->private_data = &g_state;
    return true;
}

// Detaches the instance but leaves the shared state alone, because other instances may still use
// it. It is reset when the count has fallen to 0 and sptv_init runs again.
void sptv_free(pupnp_dvc_service_instance *instance) {
    if (g_instances > 0) --g_instances;
    if (instance != nullptr) instance->private_data = nullptr;
}

pu_bool sptv_stop(pupnp_dvc_service_instance *) {
    return true;
}

const char *sptv_component_name() {
    return kName;
}

// The component of the service that answers interface, its context and its function for name.
template <typename F>
bool find(pupnp_dvc_service_get_component_function get, pupnp_dvc_service *cds,
          const char *interface, const char *name, pupnp_dvc_service_instance **context, F *out) {
    // The outputs are written only once a component has answered. A component that answers but has
    // no function for the name still gives false, with *out null.
    pupnp_query_interface qi = nullptr;
    pupnp_dvc_service_instance *component = nullptr;
    if (!get(&cds->instance, interface, &qi, &component) || qi == nullptr) return false;
    *context = component;
    *out = reinterpret_cast<F>(pupnp_query_interface_get(qi, name));
    return *out != nullptr;
}

// Collects what the handlers need in two steps: the ContentDirectory entity with its database and
// action handlers, then the recorder-link entity with its four functions. The first thing not
// found is kept in missing, which skips the later steps and ends up in the one log line at the
// end.
pu_bool sptv_start(pupnp_dvc_service_instance *instance) {
    shared_state *s = state_of(instance);
    if (s == nullptr) return false;
    pupnp_dvc_service *cds = nullptr;
    if (!dmspu_upnp_get_device_service(instance->handle, instance->device, kCdsType, &cds)) {
        return false;
    }
    // The service itself is asked for the function that hands out its components. Without it
    // neither of the two entities can be reached.
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        cds->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    if (get == nullptr) {
        pu_log_ev(kTag, "%s does not hand out its components", kCdsId);
        return false;
    }
    // The same name serves twice: as the interface that picks out the entity and as the function
    // in it that returns the database.
    const char *db_name = pmsd_cds_entity_interface_name_get_pcdsrdb();
    get_pcdsrdb_function get_db = nullptr;
    pupnp_dvc_service_instance *entity = nullptr;
    const char *missing = nullptr;
    if (!find(get, cds, db_name, db_name, &entity, &get_db))
        missing = "the ContentDirectory entity";
    // Each handler is asked of the entity itself: the first answer of the service for "Browse"
    // would be this component.
    pupnp_query_interface entity_qi = nullptr;
    pupnp_dvc_service_instance *same = nullptr;
    // find() keeps the query interface to itself, so it is fetched again here. The component must
    // be the same one as before, or the handlers would be called with an instance they do not
    // belong to.
    if (missing == nullptr &&
        (!get(&cds->instance, db_name, &entity_qi, &same) || same != entity)) {
        missing = "the ContentDirectory entity";
    }
    if (missing == nullptr) {
        s->entity = entity;
        s->db = get_db(entity);
        s->browse =
            reinterpret_cast<browse_function>(pupnp_query_interface_get(entity_qi, "Browse"));
        s->search =
            reinterpret_cast<browse_function>(pupnp_query_interface_get(entity_qi, "Search"));
        s->create_object =
            reinterpret_cast<create_function>(pupnp_query_interface_get(entity_qi, "CreateObject"));
        s->update_object =
            reinterpret_cast<update_function>(pupnp_query_interface_get(entity_qi, "UpdateObject"));
        // All five are required at start. Of these, the database is used by the handlers without a
        // further check in most of their paths, so a start without it must fail here.
        if (s->db == nullptr || s->browse == nullptr || s->search == nullptr ||
            s->create_object == nullptr || s->update_object == nullptr) {
            missing = "the entity's database or action handlers";
        }
    }
    const char *current = hdrl_entity_interface_name_get_current_record_destination_array();
    pupnp_query_interface hdrl_qi = nullptr;
    // The instance goes straight into the shared state, since each of the four functions fetched
    // below takes it as its first argument.
    if (missing == nullptr &&
        (!get(&cds->instance, current, &hdrl_qi, &s->hdrl) || hdrl_qi == nullptr)) {
        missing = "the recorder-link entity";
    }
    if (missing == nullptr) {
        s->get_record_container_id =
            reinterpret_cast<container_id_function>(pupnp_query_interface_get(
                hdrl_qi, phdrl_cds_action_name_x_hd_lnk_get_record_container_id()));
        s->get_default_upload_device = reinterpret_cast<default_device_function>(
            pupnp_query_interface_get(hdrl_qi, phdrl_action_name_x_get_default_upload_device()));
        s->get_current_destinations =
            reinterpret_cast<hdrl_entity_record_destination_array_function>(
                pupnp_query_interface_get(hdrl_qi, current));
        // The array that get_current_destinations fills is released by the same component, so this
        // function is as necessary as the one that fills it.
        s->free_destinations = reinterpret_cast<hdrl_entity_record_destination_array_free_function>(
            pupnp_query_interface_get(
                hdrl_qi, hdrl_entity_interface_name_record_destination_array_free_object()));
        if (s->get_record_container_id == nullptr || s->get_default_upload_device == nullptr ||
            s->get_current_destinations == nullptr || s->free_destinations == nullptr) {
            missing = "the recorder-link entity's handlers";
        }
    }
    if (missing != nullptr) {
        pu_log_ev(kTag, "%s is missing on %s; the component cannot start", missing, kCdsId);
        return false;
    }
    return true;
}

// --- Browse and Search -----------------------------------------------------------------------

bool refuse(const char *object_id, cds_result_begin_function begin, void *user, const char *why) {
    pu_log_dv(kTag, "BrowseMetadata of %s is refused: %s", object_id != nullptr ? object_id : "",
              why);
    const cds_result_status status = {1, pav_cds_error_code_no_such_object(), nullptr};
    if (begin != nullptr) begin(&status, user);
    return false;
}

// Stands in front of the entity's Browse. For BrowseMetadata it first reads the object itself to
// find its lock tag, then either refuses or hands the unchanged request to the entity, which
// produces the answer. The metadata read here is used for the decision and never sent.
pu_bool sptv_browse(pupnp_dvc_service_instance *instance, const cds_request *request,
                    const char *object_id, const char *browse_flag, const char *filter,
                    uint32_t starting_index, uint32_t requested_count, const char *sort_criteria,
                    cds_result_begin_function begin, cds_result_chunk_function chunk,
                    cds_result_end_function end, void *user) {
    shared_state *s = state_of(instance);
    if (s == nullptr || s->browse == nullptr) return refuse(object_id, begin, user, "not started");
    // The request goes on with the caller's own callbacks, so the entity's result reaches the
    // client without being copied here.
    auto pass = [&]() {
        return s->browse(s->entity, request, object_id, browse_flag, filter, starting_index,
                         requested_count, sort_criteria, begin, chunk, end, user);
    };
    // Only BrowseMetadata is checked. A missing flag or a different one goes to the entity, which
    // deals with it.
    if (browse_flag == nullptr || strcmp(browse_flag, "BrowseMetadata") != 0) return pass();
    const bool parental_lock = has_header(request, "X-ParentalLock");
    const bool jlabs = has_header(request, "X_JLABS_PLR");
    const bool ppl = has_header(request, "PEMRA-PPL");
    if (object_id == nullptr) return refuse(object_id, begin, user, "no object id");
    pcdsrdb *db = s->db;
    // The check has a connection of its own, which is freed before the entity is called. The two
    // parameters set on it therefore do not touch the connection that answers the client.
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    if (c == nullptr) return refuse(object_id, begin, user, "no database connection");
    buffer result;
    uint32_t update_id = 0;
    bool read = false;
    // The tag is read whatever the client may see: the database's own rating filter would hide
    // the very recordings whose lock is checked here.
    if (pcdsrdb_set_connection_parameter(db, c, "disable-sptv-rating", "0") &&
        pcdsrdb_set_connection_parameter(db, c, "disable-catv-rating", "0") &&
        pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ)) {
        read = pcdsrdb_browse_metadata(db, c, nullptr, nullptr, object_id, "*", nullptr, &result.b,
                                       &update_id);
        // Nothing was written, so a rollback is enough to end the read transaction, whether the
        // browse succeeded or not.
        pcdsrdb_rollback(db, c);
    }
    pcdsrdb_free_connection(db, c);
    if (!read) return refuse(object_id, begin, user, "its metadata cannot be read");
    // The database's result ends in one or two NULs.
    size_t length = result.b.used;
    // The trailing NULs are cut off before parsing because the parser is given an explicit length.
    // An empty result leaves the length at 0 without reading any byte.
    const char *bytes = static_cast<const char *>(result.b.data);
    while (length > 0 && bytes[length - 1] == '\0') --length;
    objects parsed;
    if (!pav_didl_parser_packed_parse(bytes, length, &parsed.a) || parsed.count() == 0) {
        return refuse(object_id, begin, user, "its metadata cannot be parsed");
    }
    const char *tag =
        first_property(parsed.at(0), pav_didl_property_name_pemra_upper_transferable_tag());
    // An object without the tag has no lock, so the request passes whatever headers it has.
    if (tag == nullptr) return pass();
    // Starts as refused, so a tag with a value not listed below stays locked even for a client
    // that sends all three headers.
    bool allowed = false;
    // Which headers open a recording depends on its tag. With X_JLABS_PLR alone, "catv.jc" and
    // "arib.cs" are allowed but "sptv.cs" is refused; with X-ParentalLock alone, "sptv.cs" and
    // "arib.cs" are allowed but "catv.jc" is refused. PEMRA-PPL opens all three.
    if (strcmp(tag, "sptv.cs") == 0) {
        allowed = parental_lock || ppl;
    } else if (strcmp(tag, "catv.jc") == 0) {
        allowed = jlabs || ppl;
    } else if (strcmp(tag, "arib.cs") == 0) {
        allowed = parental_lock || jlabs || ppl;
    }
    if (!allowed) return refuse(object_id, begin, user, "its parental lock is not announced");
    return pass();
}

// Forwards the search as it came, with the entity as the instance. The one thing decided here is
// the refusal before the component has started.
pu_bool sptv_search(pupnp_dvc_service_instance *instance, const cds_request *request,
                    const char *container_id, const char *search_criteria, const char *filter,
                    uint32_t starting_index, uint32_t requested_count, const char *sort_criteria,
                    cds_result_begin_function begin, cds_result_chunk_function chunk,
                    cds_result_end_function end, void *user) {
    shared_state *s = state_of(instance);
    if (s == nullptr || s->search == nullptr) {
        return refuse(container_id, begin, user, "not started");
    }
    return s->search(s->entity, request, container_id, search_criteria, filter, starting_index,
                     requested_count, sort_criteria, begin, chunk, end, user);
}

// --- CreateObject ----------------------------------------------------------------------------

bool starts_with(const char *text, const char *prefix) {
    return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

// Folder containers are stored and searched with a trailing slash on their path, so both uses go
// through this function. "/m/rec" becomes "/m/rec/", a path that already ends in a slash is kept,
// and an empty one becomes "/".
std::string with_slash(const std::string &path) {
    return !path.empty() && path.back() == '/' ? path : path + "/";
}

// Whether path lies at or below root, on whole path components.
bool below_root(const std::string &path, const char *root) {
    const size_t n = root != nullptr ? strlen(root) : 0;
    if (n == 0 || path.compare(0, n, root) != 0) return false;
    return root[n - 1] == '/' || path.size() == n || path[n] == '/';
}

// The search criterion for containers whose folder is dir, its quotes and backslashes escaped.
std::string folder_criteria(const std::string &dir) {
    std::string c = "container@pemra:file = \"";
    for (char ch : dir) {
        if (ch == '"' || ch == '\\') c += '\\';
        c += ch;
    }
    return c + "\"";
}

// The id of the one container of the folder; "" when there is none or more than one.
std::string find_folder_container(pcdsrdb *db, const std::string &dir) {
    // Only the containers under the shared-folder root are searched. Two hits count as none,
    // because there would be no telling which one the upload belongs to.
    objects found;
    if (!dmspu_cdsrdb_search(db, kSharedFolders, folder_criteria(with_slash(dir)).c_str(),
                             &found.a) ||
        found.count() != 1) {
        return "";
    }
    const char *id = attribute(found.at(0), pav_didl_attribute_name_id());
    return id != nullptr ? id : "";
}

// Compares the paths after symbolic links and ".." have been resolved, so a link inside the root
// that leads out of it does not pass. Both paths must exist, as realpath fails otherwise and the
// answer is then false.
bool resolved_inside(const std::string &path, const std::string &root) {
    char real_path[PATH_MAX], real_root[PATH_MAX];
    if (realpath(path.c_str(), real_path) == nullptr ||
        realpath(root.c_str(), real_root) == nullptr) {
        return false;
    }
    return below_root(real_path, real_root);
}

// Makes the folder (one component below parent_dir, both inside root) with mode 0777 and its
// container below parent_id in one write transaction; the new container's id or "".
std::string make_folder(shared_state *s, const std::string &root, const std::string &parent_dir,
                        const std::string &folder, const std::string &parent_id) {
    // Relies on folder being parent_dir, a slash and one more component, as destination_container
    // builds it. With parent_dir "/m/rec" (6 characters) and folder "/m/rec/up", the text from
    // position 7 is "up".
    const std::string base = folder.substr(parent_dir.size() + 1);
    // The new name must be a single real component: "." and ".." would name an existing directory,
    // and a slash would reach deeper. The folder itself may not exist yet, so it is its parent
    // that is resolved against the root.
    if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos ||
        !resolved_inside(parent_dir, root)) {
        pu_log_wv(kTag, "the upload folder %s is not a folder below the destination root %s",
                  folder.c_str(), root.c_str());
        return "";
    }
    // The crawler is what turns a folder into a container. It is looked up before anything is
    // made, so that no folder is left on disk without a way to register it.
    auto *sync = static_cast<fs_sync *>(content_directory_service_get_fs_synchronizer());
    pcrawler_fs *crawler = sync != nullptr ? fs_sync_get_crawler(sync) : nullptr;
    if (crawler == nullptr) {
        pu_log_wv(kTag, "no crawler makes the container of the upload folder %s", folder.c_str());
        return "";
    }
    pcdsrdb *db = s->db;
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    if (c == nullptr) return "";
    std::string id;
    if (pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE)) {
        bool ok = false;
        // The parent is opened once and the folder is made and opened relative to that descriptor,
        // so both steps act on the same directory even if its path changes in between. O_NOFOLLOW
        // refuses a parent whose last component is a symbolic link.
        const int dir_fd =
            open(parent_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A folder that already exists is as good as a new one. This also covers a folder left by
        // an earlier attempt whose database part was rolled back, since the rollback does not
        // remove the directory.
        if (dir_fd >= 0 && (mkdirat(dir_fd, base.c_str(), 0777) == 0 || errno == EEXIST)) {
            // mkdirat applies the process's umask, so the mode given there may lose bits. fchmod
            // sets it exactly, and on the opened descriptor, which cannot be a symbolic link
            // because of O_NOFOLLOW.
            const int fd =
                openat(dir_fd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ok = fd >= 0 && fchmod(fd, 0777) == 0;
            if (!ok) {
                pu_log_ev(kTag, "Cannot change permission of the file: errno=%d, path=%s", errno,
                          folder.c_str());
            }
            if (fd >= 0) close(fd);
        } else {
            pu_log_ev(kTag, "cannot make the upload folder %s: errno=%d", folder.c_str(), errno);
        }
        if (dir_fd >= 0) close(dir_fd);
        buffer new_id, text;
        // The crawler can succeed as a call and still decline the folder, so both its result and
        // this flag are checked before the id is used.
        pu_bool vetoed = false;
        ok = ok &&
             pcrawler_fs_cds_create_container(crawler, db, c, parent_id.c_str(),
                                              with_slash(folder).c_str(), nullptr, &new_id.b,
                                              &text.b, &vetoed) &&
             !vetoed;
        // The id is taken before the commit but counts only after it. If the commit fails it is
        // cleared again, so a caller never gets the id of a container that was not stored.
        if (ok) id = new_id.text();
        if (ok && pcdsrdb_commit(db, c)) {
            pu_log_iv(kTag, "made the upload folder %s as %s", folder.c_str(), id.c_str());
        } else {
            id.clear();
            pcdsrdb_rollback(db, c);
            pu_log_ev(kTag, "the container of the upload folder %s cannot be made", folder.c_str());
        }
    }
    pcdsrdb_free_connection(db, c);
    return id;
}

const hdrl_record_destination *at(const pu_array *a, uint32_t i) {
    return static_cast<const hdrl_record_destination *>(pu_array_get_pos(a, i));
}

// The container to place the upload in, or "" for none.
std::string destination_container(shared_state *s, const char *container_id, bool rated) {
    buffer default_name, description;
    const char *error = nullptr;
    std::string default_device;
    // The default device is optional. When it cannot be read its name stays empty, which only
    // makes the second pass below match nothing.
    if (s->get_default_upload_device(s->hdrl, &default_name.b, &error, &description.b)) {
        default_device = default_name.text();
    }
    std::vector<std::string> folders;
    {
        // The paths are copied into folders, because the attribute texts go away with this scope.
        objects shared;
        if (!dmspu_cdsrdb_browse_children(s->db, kSharedFolders, nullptr, &shared.a)) return "";
        for (uint32_t i = 0; i < shared.count(); ++i) {
            const char *file = attribute(shared.at(i), pav_didl_attribute_name_pemra_file());
            if (file != nullptr) folders.emplace_back(file);
        }
    }
    pu_array current;
    // The array must be initialised before the call, because free_destinations runs on it at the
    // end even when the destinations could not be read.
    hdrl_record_destination_array_init(&current);
    std::string result;
    if (s->get_current_destinations(s->hdrl, &current)) {
        // A destination is usable when it is present, has both an upload folder and a root, and at
        // least one shared folder lies at or below that root. Otherwise no container would lead to
        // the uploaded file.
        auto qualifies = [&](const hdrl_record_destination *d) {
            if (d == nullptr || !d->present || d->upload_dir == nullptr || d->root == nullptr) {
                return false;
            }
            for (const std::string &f : folders) {
                if (below_root(f, d->root)) return true;
            }
            return false;
        };
        const uint32_t n = pu_array_count(&current);
        const hdrl_record_destination *chosen = nullptr;
        // First choice is the destination whose own container is the one the client named. If it
        // does not qualify, the search goes on with the later passes.
        for (uint32_t i = 0; chosen == nullptr && i < n; ++i) {
            const hdrl_record_destination *d = at(&current, i);
            if (d->container_id != nullptr && strcmp(d->container_id, container_id) == 0 &&
                qualifies(d)) {
                chosen = d;
            }
        }
        // Second choice is the default upload device, compared by name. An empty default must not
        // match, hence the test before the comparison.
        for (uint32_t i = 0; chosen == nullptr && i < n; ++i) {
            const hdrl_record_destination *d = at(&current, i);
            if (!default_device.empty() && strcmp(d->name, default_device.c_str()) == 0 &&
                qualifies(d)) {
                chosen = d;
            }
        }
        // Last choice is the first destination in list order that qualifies.
        for (uint32_t i = 0; chosen == nullptr && i < n; ++i) {
            if (qualifies(at(&current, i))) chosen = at(&current, i);
        }
        if (chosen != nullptr) {
            // A destination without a rating folder takes rated recordings into its ordinary
            // upload folder.
            const char *rating_dir = chosen->rating_upload_dir != nullptr
                                         ? chosen->rating_upload_dir
                                         : chosen->upload_dir;
            std::string folder = rated ? rating_dir : chosen->upload_dir;
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            // The trailing slashes were removed above, leaving "/" as it is, so that the last
            // component can be cut off below. find_folder_container adds the slash again for its
            // search.
            result = find_folder_container(s->db, folder);
            const size_t cut = folder.rfind('/');
            // At most one level is made. For "/m/rec/up" the cut is at 6 and the parent is
            // "/m/rec", which must already have a container. A folder directly under "/" has its
            // cut at 0 and is never made.
            if (result.empty() && cut != std::string::npos && cut > 0) {
                const std::string parent_dir = folder.substr(0, cut);
                const std::string parent_id = find_folder_container(s->db, parent_dir);
                if (!parent_id.empty() && below_root(folder, chosen->root)) {
                    result = make_folder(s, chosen->root, parent_dir, folder, parent_id);
                }
            }
        }
    } else {
        pu_log_wv(kTag, "the record destinations cannot be read for an upload into %s",
                  container_id);
    }
    s->free_destinations(s->hdrl, &current);
    return result;
}

// Declares the namespace on the root unless one with its URI is already in scope there.
bool declare(xmlDoc *doc, xmlNode *root, const char *uri, const char *prefix) {
    const auto *href = reinterpret_cast<const xmlChar *>(uri);
    if (xmlSearchNsByHref(doc, root, href) != nullptr) return true;
    // A prefix already bound to another URI is not rebound: another one is chosen.
    std::string name = prefix;
    for (int i = 0;
         xmlSearchNs(doc, root, reinterpret_cast<const xmlChar *>(name.c_str())) != nullptr; ++i) {
        name = std::string(prefix) + std::to_string(i);
    }
    return xmlNewNs(root, href, reinterpret_cast<const xmlChar *>(name.c_str())) != nullptr;
}

// The DIDL-Lite text with the new parent, the lock tag and dlnaManaged; false when it cannot be
// rewritten.
}  // namespace

// Works on a parsed copy and assigns out only when every step has succeeded, so a failure leaves
// the caller's text as it was. An empty parent means that the object keeps its parentID.
pu_bool cds_component_sptv_rewrite(const std::string &elements, const std::string &parent,
                                   sptv_kind kind, pu_bool rated, std::string *out) {
    xmlDoc *doc = pu_xml_dom_doc_parse(elements.data(), elements.size(), nullptr);
    if (doc == nullptr) return false;
    bool ok = false;
    xmlNode *root = xmlDocGetRootElement(doc);
    if (root != nullptr) {
        // Items are looked for before containers, and both only directly below the root.
        xmlNode *object = pav_xml_find_element(root->children, "item");
        if (object == nullptr) object = pav_xml_find_element(root->children, "container");
        // One object is created: Elements of more than one are refused, so that the object
        // rewritten is the one stored.
        uint32_t objects = 0;
        for (xmlNode *n = root->children; n != nullptr; n = n->next) {
            if (n->type == XML_ELEMENT_NODE && (xmlStrcmp(n->name, BAD_CAST "item") == 0 ||
                                                xmlStrcmp(n->name, BAD_CAST "container") == 0)) {
                ++objects;
            }
        }
        if (objects > 1) object = nullptr;
        // The tag and the attribute need their namespaces in scope; a client's elements need
        // not declare them.
        ok = object != nullptr && declare(doc, root, kPemraUri, "pemra") &&
             declare(doc, root, pav_urn_dlna_metadata1(), "dlna");
        // The parentID is replaced, not added: an object without one fails here, and the caller
        // reports bad metadata.
        if (ok && !parent.empty()) {
            ok = pav_xml_find_attribute(object, "parentID") != nullptr &&
                 pav_xml_set_attribute(object, "parentID", parent.c_str());
        }
        // The lock tag needs a rated recording of one of these two kinds. The dlnaManaged
        // attribute below depends on the kind alone, so an unrated recording gets the attribute
        // without the tag.
        const char *tag = rated && (kind == sptv_kind_sptv || kind == sptv_kind_catv)
                              ? sptv_kind_lock_tag(kind)
                              : nullptr;
        if (ok && tag != nullptr) ok = pav_xml_set_element(object, kLockTag, tag, true) != nullptr;
        if (ok && (kind == sptv_kind_sptv || kind == sptv_kind_catv)) {
            ok = pav_xml_set_attribute(object, "dlna:dlnaManaged", kManaged);
        }
        // Initialised before the dump is attempted, so that the free below is valid on the paths
        // where the dump is skipped.
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        ok = ok && pu_xml_dom_doc_dump(doc, &text, false) != nullptr;
        if (ok) {
            // The exception is caught here because the document and the buffer are plain C
            // resources without destructors. If it left the function, neither would be freed.
            try {
                out->assign(static_cast<const char *>(text.data), text.used);
            } catch (const std::bad_alloc &) {
                ok = false;
            }
        }
        pu_array_free(&text);
    }
    xmlFreeDoc(doc);
    return ok;
}

// Writes the lock tag into the stored object, kept across crawls: the file-system component
// keeps no pemra: property of a client's elements, and a received recording is described from
// its body, which need not carry its rating. False when it cannot be written.
bool lock_stored_object(shared_state *s, const char *object_id, const char *tag) {
    pcdsrdb *db = s->db;
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    if (c == nullptr) return false;
    bool ok = false;
    // The object may be filtered by its rating, as in sptv_browse, so both filters are switched
    // off on this connection before the transaction begins.
    if (pcdsrdb_set_connection_parameter(db, c, "disable-sptv-rating", "0") &&
        pcdsrdb_set_connection_parameter(db, c, "disable-catv-rating", "0") &&
        pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE)) {
        buffer text;
        objects read;
        const char *error = nullptr;
        xmlDoc *doc = nullptr;
        if (pmsd_cds_rdb_get_object(db, c, object_id, &text.b, &read.a, &error)) {
            // The stored text may be followed by NULs, so parsing ends at the first NUL or at the
            // end of the buffer, whichever comes first.
            doc = pu_xml_dom_doc_parse(
                text.b.data, strnlen(static_cast<const char *>(text.b.data), text.b.used), nullptr);
        }
        xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
        // Only items are locked. For a container no element is found, the chain below fails at its
        // first test and the transaction is rolled back.
        xmlNode *object = root != nullptr ? pav_xml_find_element(root->children, "item") : nullptr;
        xmlNode *element = nullptr;
        if (object != nullptr && declare(doc, root, kPemraUri, "pemra")) {
            element = pav_xml_set_element(object, kLockTag, tag, true);
        }
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        // Each step runs only if the one before it succeeded, with the commit last. Whatever
        // breaks the chain leads to the rollback, so the stored object is either fully tagged or
        // unchanged.
        ok = element != nullptr &&
             pav_xml_set_attribute(element, "pemra:persistAcrossCrawls", "1") &&
             pu_xml_dom_doc_dump(doc, &out, false) != nullptr &&
             pcdsrdb_update_object(db, c, static_cast<const char *>(out.data), out.used) &&
             pcdsrdb_commit(db, c);
        if (!ok) pcdsrdb_rollback(db, c);
        pu_array_free(&out);
        if (doc != nullptr) xmlFreeDoc(doc);
    }
    pcdsrdb_free_connection(db, c);
    return ok;
}

namespace {

// Whether the parsed elements are one object this component may place (step 2 of the rules).
bool placeable(objects *parsed) {
    if (parsed->count() != 1) return false;
    pav_didl_object *o = parsed->at(0);
    const char *cls = first_property(o, pav_didl_property_name_upnp_class());
    if (cls == nullptr) return false;
    if (pav_didl_class_is_derived_from(cls, "object.container")) return true;
    const pav_didl_object_property *res =
        pav_didl_object_property_array_find(o->properties, pav_didl_element_name_res(), 0);
    const char *protocol = res != nullptr
                               ? pav_didl_object_attribute_array_get_value(
                                     res->attributes, pav_didl_attribute_name_protocol_info())
                               : nullptr;
    if (protocol == nullptr) return false;
    pav_protocol_info info;
    pav_dlna_params params;
    pav_protocol_info_init(&info);
    pav_dlna_params_init(&params);
    // Both structures are initialised before the first parse, so both can be freed even when the
    // second parse never ran.
    const bool ok = pav_protocol_info_parse(&info, protocol) &&
                    pav_dlna_params_parse(&params, pav_protocol_info_get_additional_info(&info));
    pav_dlna_params_free(&params);
    pav_protocol_info_free(&info);
    return ok;
}

// Prepares the upload and lets the entity create it. It normalises a namespace, chooses a
// container, rewrites parentID and tags where needed, calls the entity's CreateObject, and for a
// rated recording then writes the lock tag into the stored object. Success is reported only when
// that last step has worked too.
pu_bool sptv_create_object(pupnp_dvc_service_instance *instance, const cds_request *request,
                           const char *container_id, const char *elements,
                           pu_uchar_array *object_id, pu_uchar_array *result,
                           const char **error_code, pu_uchar_array *description) {
    *error_code = nullptr;
    shared_state *s = state_of(instance);
    if (s == nullptr || s->create_object == nullptr || container_id == nullptr ||
        elements == nullptr) {
        *error_code = pupnp_soap_error_code_out_of_memory();
        return false;
    }
    std::string text, parent, rewritten;
    std::string target = container_id;
    const char *lock_tag = nullptr;
    try {
        text = elements;
        // The two URIs differ in one character and have the same length, so the replacement does
        // not shift the text. The next search starts behind the replaced URI.
        for (size_t at = text.find(kDashSrs); at != std::string::npos;
             at = text.find(kDashSrs, at + sizeof kUnderscoreSrs - 1)) {
            text.replace(at, sizeof kDashSrs - 1, kUnderscoreSrs);
        }
        objects parsed;
        if (pav_didl_parser_packed_parse(text.data(), text.size(), &parsed.a) &&
            placeable(&parsed)) {
            pav_didl_object *o = parsed.at(0);
            const sptv_kind kind =
                sptv_kind_from_text(first_property(o, pav_didl_property_name_arib_object_type()));
            // Ratings are read for these two kinds only. Other kinds stay unrated, so they never
            // get a lock tag and are placed in the ordinary upload folder.
            sptv_rating rating = sptv_rating_unrated;
            if (kind == sptv_kind_sptv || kind == sptv_kind_catv) {
                rating =
                    sptv_rating_from_text(first_property(o, pav_didl_property_name_upnp_rating()));
            }
            const bool rated = rating == sptv_rating_rated;
            if (rated) lock_tag = sptv_kind_lock_tag(kind);
            // Another container is chosen only if the client left the place open. The root "0" and
            // ids such as "FS-12" or "CAT-3" name a real container and are kept, and so is any
            // container when the rating is invalid.
            if (rating != sptv_rating_invalid && strcmp(container_id, "0") != 0 &&
                !starts_with(container_id, "FS-") && !starts_with(container_id, "CAT-")) {
                const std::string found = destination_container(s, container_id, rated);
                // A destination equal to the named container needs no new parent, so parent stays
                // empty and parentID is not touched.
                if (!found.empty() && found != container_id) parent = found;
            }
            // Text that needs no new parent and no tags skips the rewrite, so it reaches the
            // entity without having been parsed and written out again.
            if (!parent.empty() || rated || kind == sptv_kind_sptv || kind == sptv_kind_catv) {
                if (!cds_component_sptv_rewrite(text, parent, kind, rated, &rewritten)) {
                    pu_log_wv(kTag, "the metadata of an upload into %s cannot be rewritten",
                              container_id);
                    *error_code = pav_cds_error_code_bad_metadata();
                    return false;
                }
                text = rewritten;
                // The container argument and the parentID in the text must agree, so target
                // changes together with the rewritten text.
                if (!parent.empty()) target = parent;
            }
        }
    } catch (const std::bad_alloc &) {
        *error_code = pupnp_soap_error_code_out_of_memory();
        return false;
    }
    if (s->create_object(s->entity, request, target.c_str(), text.c_str(), object_id, result,
                         error_code, description)) {
        // Without a lock tag the creation is the whole action. Otherwise the new object's id,
        // which the entity has returned, is needed to find it again.
        if (lock_tag == nullptr) return true;
        pu_uchar_array id_text;
        pu_uchar_array_init(&id_text);
        // The id comes as counted bytes, while the database call takes a C string. A private copy
        // gets the NUL, so the object_id given back to the caller is not altered.
        const bool locked = pu_uchar_array_copyn(&id_text, object_id->data, object_id->used) &&
                            pu_uchar_array_cat0(&id_text) &&
                            lock_stored_object(s, pu_uchar_array_str(&id_text), lock_tag);
        if (!locked) {
            pu_log_ev(kTag, "the upload %s into %s cannot be locked with %s",
                      id_text.used > 0 ? pu_uchar_array_str(&id_text) : "", target.c_str(),
                      lock_tag);
        }
        pu_array_free(&id_text);
        if (locked) return true;
        *error_code = pupnp_soap_error_code_action_failed();
        return false;
    }
    // The entity's own error code goes through unchanged. This one fills in when the entity failed
    // without setting any, so that the caller never sees a failure without a code.
    if (*error_code == nullptr) *error_code = pupnp_soap_error_code_out_of_memory();
    return false;
}

// --- UpdateObject ----------------------------------------------------------------------------

constexpr const char kFailed[] = "501";
constexpr uint32_t kMoveRetryMs = 300;
constexpr uint32_t kMoveTimeoutMs = 10000;
// The highest number that move_into puts into a file name. Counting from the plain name and then
// from 0, it tries at most 65535 names.
constexpr int kMaxNumber = 65533;
constexpr int32_t kLinkProtectedBit = 16;

// The current record destinations for the length of a scope.
struct destinations {
    explicit destinations(shared_state *s) : s_(s) {
        hdrl_record_destination_array_init(&list);
        ok = s->get_current_destinations(s->hdrl, &list);
    }
    ~destinations() { s_->free_destinations(s_->hdrl, &list); }
    destinations(const destinations &) = delete;
    destinations &operator=(const destinations &) = delete;
    pu_array list;
    bool ok = false;

private:
    shared_state *s_;
};

// A write transaction that rolls back unless committed.
struct write_transaction {
    explicit write_transaction(pcdsrdb *db) : db(db) {}
    // Covers the three states it can find: no connection was made, a transaction is still open and
    // is rolled back, or it was committed and only the connection is left to free.
    ~write_transaction() {
        if (c == nullptr) return;
        if (open) pcdsrdb_rollback(db, c);
        pcdsrdb_free_connection(db, c);
    }
    write_transaction(const write_transaction &) = delete;
    write_transaction &operator=(const write_transaction &) = delete;
    // To be called once, before the other uses. If a parameter cannot be set or the transaction
    // does not begin, open stays false and the destructor frees just the connection.
    bool begin() {
        c = pcdsrdb_create_connection(db);
        // Rated recordings are edited whatever the client may see of them.
        open = c != nullptr &&
               pcdsrdb_set_connection_parameter(db, c, "disable-sptv-rating", "0") &&
               pcdsrdb_set_connection_parameter(db, c, "disable-catv-rating", "0") &&
               pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE);
        return open;
    }
    bool commit() {
        // Cleared before the commit, so the destructor does not attempt a rollback afterwards,
        // whatever the commit returns.
        open = false;
        return pcdsrdb_commit(db, c);
    }
    pcdsrdb *db;
    pcdsrdb_connection *c = nullptr;
    bool open = false;
};

// Reads the stored object; NULL, or 701 when the database has no such object, else 501.
const char *read_object(write_transaction *t, const std::string &id, std::string *text,
                        objects *parsed) {
    buffer b;
    uint32_t update_id = 0;
    if (!pcdsrdb_browse_metadata(t->db, t->c, nullptr, nullptr, id.c_str(), "*", nullptr, &b.b,
                                 &update_id)) {
        // The database's last error tells a missing object from other failures, so that the client
        // gets 701 only when the object really is not there.
        return pcdsrdb_get_error(t->db, t->c) == PCDSRDB_ERROR_NO_SUCH_OBJECT
                   ? pav_cds_error_code_no_such_object()
                   : kFailed;
    }
    size_t length = b.b.used;
    const char *bytes = static_cast<const char *>(b.b.data);
    while (length > 0 && bytes[length - 1] == '\0') --length;
    // The text is kept without its trailing NULs, because update() passes it on as the document
    // that the tag changes are applied to.
    text->assign(bytes != nullptr ? bytes : "", length);
    if (!pav_didl_parser_packed_parse(text->data(), text->size(), &parsed->a) ||
        parsed->count() != 1) {
        pu_log_wv(kTag, "the stored metadata of %s is not one object", id.c_str());
        return kFailed;
    }
    return nullptr;
}

// Recordings that a client uploaded carry the persistence flag; the others were found by a
// crawl of the box's own shares, and only the box itself may change them (their tags, and
// with a rating the file's place on disk).
bool network_created(const pav_didl_object *o) {
    // Compared by text: the attribute is not one of the vocabulary's interned names.
    const pav_didl_object_attribute_array *a = o->attributes;
    // The first attribute with this name decides: a value that is not a readable true counts as
    // not set, and later ones are not looked at.
    for (uint32_t i = 0; a != nullptr && i < a->count; ++i) {
        pu_bool set = false;
        if (strcmp(a->attributes[i].name, "pemra:persistAcrossCrawls") == 0) {
            return pupnp_boolean_scan(a->attributes[i].value, &set) && set;
        }
    }
    return false;
}

// A value that cannot be read as a boolean counts as not restricted.
bool is_restricted(const pav_didl_object *o) {
    pu_bool restricted = false;
    return pupnp_boolean_scan(attribute(o, pav_didl_attribute_name_restricted()), &restricted) &&
           restricted;
}

// Whether a res of the object is link-protected (DLNA.ORG_FLAGS bit 16).
bool is_protected(const pav_didl_object *o) {
    bool found = false;
    // Goes through the res properties by index until there are no more or a protected one is
    // found. A res without protocolInfo, or with one that cannot be parsed, is passed over.
    for (uint32_t i = 0; !found; ++i) {
        const pav_didl_object_property *res =
            pav_didl_object_property_array_find(o->properties, pav_didl_element_name_res(), i);
        if (res == nullptr) break;
        const char *protocol = pav_didl_object_attribute_array_get_value(
            res->attributes, pav_didl_attribute_name_protocol_info());
        if (protocol == nullptr) continue;
        pav_protocol_info info;
        pav_dlna_params params;
        pav_protocol_info_init(&info);
        pav_dlna_params_init(&params);
        if (pav_protocol_info_parse(&info, protocol) &&
            pav_dlna_params_parse(&params, pav_protocol_info_get_additional_info(&info))) {
            const char *flags = pu_param_get_value_by_name(pav_dlna_params_get_param(&params),
                                                           pav_dlna_org_flags());
            found = flags != nullptr && pav_dlna_flags_is_set(flags, kLinkProtectedBit);
        }
        pav_dlna_params_free(&params);
        pav_protocol_info_free(&info);
    }
    return found;
}

// The file of the object: its own pemra:file, else its first res's.
std::string file_of(const pav_didl_object *o) {
    const char *file = attribute(o, pav_didl_attribute_name_pemra_file());
    if (file == nullptr) {
        const pav_didl_object_property *res =
            pav_didl_object_property_array_find(o->properties, pav_didl_element_name_res(), 0);
        if (res != nullptr) {
            file = pav_didl_object_attribute_array_get_value(res->attributes,
                                                             pav_didl_attribute_name_pemra_file());
        }
    }
    return file != nullptr ? file : "";
}

// The directory part as text: "/m/a.ts" gives "/m", "/a.ts" gives "/" and "a.ts" gives ".", so the
// result can always be handed to realpath.
std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Compares resolved paths, so two spellings or a link to the same directory are equal. If either
// cannot be resolved the answer is false, and move_rated_file then goes on to attempt the move.
bool same_directory(const std::string &a, const std::string &b) {
    char ra[PATH_MAX], rb[PATH_MAX];
    return realpath(a.c_str(), ra) != nullptr && realpath(b.c_str(), rb) != nullptr &&
           strcmp(ra, rb) == 0;
}

// Uses the monotonic clock, so setting the system time neither shortens nor prolongs the wait in
// move_into. A reading of 2 s and 500000000 ns gives 2500.
uint64_t monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Moves the file into the folder (inside the destination's resolved root, never through a
// symbolic link) under its own name, or the first free numbered one; a name taken meanwhile
// is never replaced. The new path, or "" when it cannot be moved.
std::string move_into(const char *root, const std::string &folder, const std::string &file) {
    // The folder and the file's directory are both resolved, so a link in either path cannot carry
    // the move out of the destination root.
    if (!resolved_inside(folder, root) || !resolved_inside(directory_of(file), root)) {
        pu_log_ev(kTag, "the rating folder %s or the file %s is outside the destination root %s",
                  folder.c_str(), file.c_str(), root);
        return "";
    }
    const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) {
        pu_log_ev(kTag, "cannot open the rating folder %s: errno=%d", folder.c_str(), errno);
        return "";
    }
    // When the path has no slash, rfind gives npos, and adding 1 wraps to 0, so the whole text is
    // the name.
    const std::string leaf = file.substr(file.rfind('/') + 1);
    const size_t dot = leaf.rfind('.');
    const std::string base = dot == std::string::npos ? leaf : leaf.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : leaf.substr(dot);
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    // One deadline covers the whole loop, including all numbered names, so the waiting does not
    // start over with each name.
    const uint64_t deadline = monotonic_ms() + kMoveTimeoutMs;
    std::string moved;
    // The number goes between base and extension, and -1 stands for the name as it is. If "a.ts"
    // is taken, "a0.ts" is tried next, then "a1.ts".
    for (int n = -1; n <= kMaxNumber;) {
        const std::string name = n < 0 ? leaf : base + std::to_string(n) + extension;
        // RENAME_NOREPLACE makes the check for a free name and the move one step, so a file that
        // appears in between is reported as EEXIST and not overwritten. A rename cannot cross file
        // systems; that error ends the loop.
        if (renameat2(AT_FDCWD, file.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) {
            moved = prefix + name;
            break;
        }
        if (errno == EEXIST) {
            ++n;
            continue;
        }
        // A file in use may be released shortly; anything else will not change by waiting.
        if ((errno == EBUSY || errno == ETXTBSY || errno == EINTR) && monotonic_ms() < deadline) {
            // The same name is tried again after 300 ms, as n is not advanced. Once 10 seconds
            // have passed since the start, the error is final.
            usleep(kMoveRetryMs * 1000u);
            continue;
        }
        pu_log_ev(kTag, "cannot move %s into the rating folder %s: errno=%d", file.c_str(),
                  folder.c_str(), errno);
        break;
    }
    close(dir_fd);
    return moved;
}

// Undoes move_into after a failed update. A file that has taken the old name meanwhile is not
// replaced; the recording then stays in the rating folder and the failure is logged.
void move_back(const std::string &moved, const std::string &file) {
    if (renameat2(AT_FDCWD, moved.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) {
        pu_log_ev(kTag, "cannot move %s back to %s after a failed update: errno=%d", moved.c_str(),
                  file.c_str(), errno);
    }
}

// The cable recording's file into the rating folder of the destination it lies in; "" for no
// move, false when it cannot be moved.
bool move_rated_file(destinations *d, const std::string &file, std::string *moved) {
    const uint32_t n = pu_array_count(&d->list);
    for (uint32_t i = 0; i < n; ++i) {
        const hdrl_record_destination *dest = at(&d->list, i);
        // The first destination whose root contains the file decides, and later ones are not
        // considered. A destination without a rating folder, or a file outside all roots, means
        // success with moved left empty.
        if (dest->root == nullptr || !below_root(file, dest->root)) continue;
        if (dest->rating_upload_dir == nullptr || *dest->rating_upload_dir == '\0') return true;
        // A file already in the rating folder stays where it is.
        if (same_directory(directory_of(file), dest->rating_upload_dir)) return true;
        *moved = move_into(dest->root, dest->rating_upload_dir, file);
        return !moved->empty();
    }
    return true;
}

// The action after its first checks; NULL on success, else the error code.
const char *update(shared_state *s, const cds_request *request, std::string id,
                   const char *current_text, const char *next_text, pu_uchar_array *description) {
    destinations d(s);
    if (!d.ok) {
        pu_log_ev(kTag, "the record destinations cannot be read to update %s", id.c_str());
        return kFailed;
    }
    if (description != nullptr) pu_array_truncate(description);
    // Both lists are parsed before the transaction begins, so malformed tag values cost no
    // database work.
    sptv_tag_values current, next;
    if (!sptv_tag_values_parse(current_text, &current) ||
        !sptv_tag_values_parse(next_text, &next)) {
        return "600";
    }
    write_transaction t(s->db);
    if (!t.begin()) return kFailed;
    std::string stored;
    objects read;
    const char *code = read_object(&t, id, &stored, &read);
    if (code != nullptr) return code;
    const char *ref = attribute(read.at(0), pav_didl_attribute_name_ref_id());
    // One step of reference is followed. For an object with refID "FS-12" the id becomes "FS-12",
    // and all later checks and the update apply to that recording, not to the reference.
    if (ref != nullptr && *ref != '\0') {
        id = ref;
        objects referenced;
        code = read_object(&t, id, &stored, &referenced);
        if (code != nullptr) return code;
        // Swapping hands the referenced object to read, which lives until the end, and leaves the
        // old one to be freed with this block. The id was copied before, since ref points into the
        // old object.
        std::swap(read.a, referenced.a);
    }
    // Category objects are restricted too; what is not a reference to a recording is refused
    // as such first.
    if (starts_with(id.c_str(), "CAT-")) return "705";
    const pav_didl_object *object = read.at(0);
    if (is_restricted(object)) return "711";
    // Applies to requests that do not come from an administrative context. A call without a
    // request is not held to this rule.
    if (request != nullptr && !cds_is_admin_context(request->context) && !network_created(object)) {
        pu_log_wv(kTag,
                  "recording %s: made by a crawl, its tags are not changed for a network client",
                  id.c_str());
        return "711";
    }
    const char *parent_id = attribute(object, pav_didl_attribute_name_parent_id());
    // A missing parent, an empty one and "-1" all mean that there is no parent to check.
    if (parent_id != nullptr && *parent_id != '\0' && strcmp(parent_id, "-1") != 0) {
        std::string parent_text;
        objects parent;
        code = read_object(&t, parent_id, &parent_text, &parent);
        // The object itself was found, so a parent that cannot be read is reported as a general
        // failure and not as "no such object".
        if (code != nullptr) return kFailed;
        if (is_restricted(parent.at(0))) return "713";
    }
    // The path and the protection are taken from the object as stored, before the tags change, and
    // they are still needed after the move.
    const std::string file = file_of(object);
    const bool protected_file = is_protected(object);
    sptv_tag_update u;
    u.local = request != nullptr ? &request->local : nullptr;
    u.parental_lock = has_header(request, "X-ParentalLock");
    code = sptv_tag_update_apply(stored, current, next, &u);
    if (code != nullptr) return code;
    // The file moves inside the transaction, so that a failed write or commit moves it back
    // and the stored object never names a file that is not there.
    std::string moved;
    if (u.catv_rating_changed && !file.empty()) {
        if (!move_rated_file(&d, file, &moved)) return kFailed;
        // The update text must name the new path. If it cannot be changed, the file goes back at
        // once, because nothing has been stored yet.
        if (!moved.empty() && !sptv_tag_update_move_file(&u, file, moved)) {
            move_back(moved, file);
            return kFailed;
        }
    }
    // Returns the code it is given, so that a failing step can move the file back and leave in one
    // statement. The file is restored before the transaction's destructor rolls back. When nothing
    // was moved it only passes the code on.
    auto undo = [&](const char *why) {
        if (!moved.empty()) move_back(moved, file);
        return why;
    };
    std::string text;
    if (!sptv_tag_update_text(&u, &text)) return undo(kFailed);
    if (!pcdsrdb_update_object(s->db, t.c, text.data(), text.size())) {
        return undo(cds_connection_error_to_upnp(s->db, t.c));
    }
    // A link-protected recording is written to as well, at the path where the file is now. This
    // comes before the commit, so that a failure still cancels the database change.
    if (protected_file && !sptv_tag_update_write_block(&u, moved.empty() ? file : moved))
        return undo(kFailed);
    // Told inside the transaction, with its connection. A failure here is logged but does not stop
    // the update.
    if (!cds_entity_notify_updated(text.data(), text.size(), t.c)) {
        pu_log_wv(kTag, "the categorizers cannot file the update of %s", id.c_str());
    }
    if (!t.commit()) return undo(kFailed);
    if (!moved.empty())
        pu_log_iv(kTag, "moved %s to %s with its rating", file.c_str(), moved.c_str());
    // Sent only after the commit has succeeded, so no listener hears of a change that was rolled
    // back.
    cds_entity_notify_committed(text.data(), text.size());
    return nullptr;
}

// Sorts out ids that cannot be recordings and turns the outcome of update() into the action's
// result. All failures meet at one place that logs and sets the error code.
pu_bool sptv_update_object(pupnp_dvc_service_instance *instance, const cds_request *request,
                           const char *object_id, const char *current_tag_value,
                           const char *new_tag_value, const char **error_code,
                           pu_uchar_array *description) {
    *error_code = nullptr;
    shared_state *s = state_of(instance);
    const char *code = nullptr;
    // An empty id is an argument error, while an id that starts with neither "FS-" nor "CAT-" is
    // answered as an unknown object without asking the database.
    if (object_id == nullptr || *object_id == '\0') {
        code = pupnp_soap_error_code_invalid_args();
    } else if (!starts_with(object_id, "FS-") && !starts_with(object_id, "CAT-")) {
        code = pav_cds_error_code_no_such_object();
    } else {
        pu_log_dv(kTag,
                  "+action_update_object: object_id=%s, current_tag_value=%s, new_tag_value=%s",
                  object_id, current_tag_value != nullptr ? current_tag_value : "",
                  new_tag_value != nullptr ? new_tag_value : "");
        if (s == nullptr || s->db == nullptr) {
            code = kFailed;
        } else {
            // The action is called through a C function pointer, so running out of memory is
            // turned into an error code here. The destructors in update() have by then released
            // the transaction and the destinations.
            try {
                code = update(s, request, object_id, current_tag_value, new_tag_value, description);
            } catch (const std::bad_alloc &) {
                code = kFailed;
            }
        }
    }
    if (code != nullptr) {
        pu_log_ev(kTag, "!action_update_object: error_code=%s", code);
        *error_code = code;
        return false;
    }
    pu_log_dv(kTag, "-action_update_object");
    return true;
}

}  // namespace

const char *cds_component_sptv_name(void) {
    return kName;
}

// Answers both the life-cycle names and the four actions. An unknown or null name gives null,
// which tells the caller that this component does not offer the function.
pupnp_function cds_component_sptv_query_interface(const char *name) {
    struct entry {
        const char *name;
        pupnp_function function;
    };
    // The names are compared exactly and must stay as they are, since callers look the functions
    // up by this text. Each function must have the signature that its name stands for, because
    // fn() removes the type.
    static const entry kTable[] = {
        {"pupnp_dvc_service_component_init", fn(sptv_init)},
        {"pupnp_dvc_service_component_free", fn(sptv_free)},
        {"pupnp_dvc_service_component_start", fn(sptv_start)},
        {"pupnp_dvc_service_component_stop", fn(sptv_stop)},
        {"pupnp_dvc_service_component_get_component_name", fn(sptv_component_name)},
        {"Browse", fn(sptv_browse)},
        {"Search", fn(sptv_search)},
        {"CreateObject", fn(sptv_create_object)},
        {"UpdateObject", fn(sptv_update_object)},
    };
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        if (strcmp(name, e.name) == 0) return e.function;
    }
    return nullptr;
}

// Adds the component to the ContentDirectory service by its service id. The entity it works with
// is looked up later, in sptv_start, so here only the query interface is handed over.
pu_bool cds_component_sptv_register_service(digital_media_server *server) {
    pupnp *device = dms_get_device(server);
    const bool ok =
        pupnp_dvc_service_adapter_set_component(device, kCdsId, cds_component_sptv_query_interface);
    if (!ok) pu_log_ev(kTag, "cannot add the broadcast-recording component to %s", kCdsId);
    return ok;
}
