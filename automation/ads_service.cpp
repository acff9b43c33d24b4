// The automatic downloader service: configuration, the object that owns the parts, start and
// its undo, stop, and the query interface. The JSON paths are in automation/ads_http.cpp.
#include "automation/ads_service.h"

#include <string.h>

#include <new>
#include <stdexcept>

#include "automation/ads_http.h"
#include "automation/rms_service.h"
#include "control/hdrl_entity.h"
#include "control/hdrl_record_destination.h"
#include "control/json_frame.h"
#include "server/app/digital_media_server.h"
#include "server/cds/cds_entity.h"
#include "server/services/dmspu_upnp.h"
#include "server/services/pmtm_action.h"
#include "server/services/pmtm_service.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_boolean.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_svcmgr.h"
#include "upnp/pupnp_taskmgr.h"
#include "util/net/pu_ip.h"
#include "util/pu_array.h"
#include "util/pu_log.h"

namespace {

// Builds and runs the downloader as one service object, which the UPnP stack drives through C
// entry points that it looks up by name. Init reads the parameters, and the object's constructor
// then opens the source types and the database and wires the managers together by reference.
// start_before sets up the control point, start brings the parts up in numbered steps, and
// stop_after frees the control point. A failed step hands its number to undo_start, which stop
// uses as well. Device joins and leaves flow into the source manager, whose mutex also guards
// joined_udns.
constexpr const char *kTag = "ads";
constexpr const char *kDocumentType = "urn:schemas-harlok-com:service:document:1";
constexpr const char *kTransferToolId = "urn:harlok-com:serviceId:TransferTool";
constexpr const char *kXsrsId = "urn:xsrs-org:serviceId:X_ScheduledRecordingExt";
// The id finds the service in the device description and the type below finds the running service
// object, so both are needed for the same ContentDirectory.
constexpr const char *kCdsId = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";

// A macro and not a function, because __LINE__ has to expand where the step failed. The file name
// in the log is a fixed text; the number counts lines of this source file.
#define ADS_STEP_FAILED() pu_log_wv(kTag, "%s:%u", "ads.cc", static_cast<unsigned>(__LINE__))

}  // namespace

namespace pemra::dmsp::ads {

// Accepts decimal digits only: no sign, blank or hex prefix, though leading zeros pass. NULL, an
// empty text and values above 4294967295 give false, and *out is written only on success.
bool parse_uint32(const char *text, uint32_t *out) {
    if (text == nullptr || *text == '\0') return false;
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Tested after each digit, so v is at most 4294967295 before the next multiplication and
        // the 64-bit sum cannot wrap, however long the text is. "4294967296" reaches 429496729 *
        // 10 + 6 at its last digit and is refused there.
        if (v > UINT32_MAX) return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Works on a local copy that is moved to *out only at the end, so a failed read leaves the
// caller's configuration as it was. Both paths must be present and non-empty.
bool read_service_config(const pu_param *params, service_config *out) {
    service_config c;
    const char *db_path = pu_param_get_value_by_name(params, "db_path");
    const char *setting_path = pu_param_get_value_by_name(params, "setting_path");
    if (db_path == nullptr || *db_path == '\0') {
        pu_log_ev(kTag, "service_init: the parameter db_path is missing");
        ADS_STEP_FAILED();
        return false;
    }
    if (setting_path == nullptr || *setting_path == '\0') {
        pu_log_ev(kTag, "service_init: the parameter setting_path is missing");
        ADS_STEP_FAILED();
        return false;
    }
    c.db_path = db_path;
    c.setting_path = setting_path;
    struct numeric {
        const char *key;
        uint32_t *value;
    };
    // Each row points at the field of c that it fills; a further numeric setting needs a row here
    // besides its field.
    const numeric keys[] = {
        {"max_task_count", &c.max_task_count},
        {"min_sync_period_sec", &c.min_sync_period_sec},
        {"max_log_count", &c.max_log_count},
        {"load_average_threshold_for_start", &c.load_average_threshold_for_start},
        {"load_average_threshold_for_stop", &c.load_average_threshold_for_stop},
    };
    for (const numeric &k : keys) {
        const char *v = pu_param_get_value_by_name(params, k.key);
        // A missing number keeps its default, while one that is present but unreadable fails the
        // init. An empty value counts as unreadable.
        if (v != nullptr && !parse_uint32(v, k.value)) {
            pu_log_ev(kTag, "service_init: the parameter %s is not an unsigned number: %s", k.key,
                      v);
            ADS_STEP_FAILED();
            return false;
        }
    }
    const char *manual = pu_param_get_value_by_name(params, "manual_download");
    pu_bool flag = false;
    // More lenient than the numbers: a flag that cannot be scanned leaves the default in place and
    // the init goes on.
    if (manual != nullptr && pupnp_boolean_scan(manual, &flag)) c.manual_download = flag;
    pu_log_dv(kTag, "service_init: db_path:%s", c.db_path.c_str());
    pu_log_dv(kTag, "service_init: setting_path:%s", c.setting_path.c_str());
    pu_log_dv(kTag, "service_init: max_task_count:%u", c.max_task_count);
    pu_log_dv(kTag, "service_init: min_sync_period_sec:%u", c.min_sync_period_sec);
    pu_log_dv(kTag, "service_init: max_log_count:%u", c.max_log_count);
    pu_log_dv(kTag, "service_init: load_average_threshold_for_start:%u",
              c.load_average_threshold_for_start);
    pu_log_dv(kTag, "service_init: load_average_threshold_for_stop:%u",
              c.load_average_threshold_for_stop);
    pu_log_dv(kTag, "service_init: manual_dowload:%d", c.manual_download ? 1 : 0);
    *out = std::move(c);
    return true;
}

// ---- the task-created listeners

task_listener_list::task_listener_list() {
    pu_mutex_create(&mutex_);
}

task_listener_list::~task_listener_list() {
    pu_mutex_free(&mutex_);
}

void task_listener_list::add(listener l, void *user) {
    pu_mutex_guard g(&mutex_);
    // The function pointer is the key. Adding the same listener again replaces its user pointer
    // instead of having it called twice, and two objects cannot be registered through one
    // function.
    listeners_[l] = user;
}

void task_listener_list::remove(listener l) {
    pu_mutex_guard g(&mutex_);
    listeners_.erase(l);
}

// The mutex is held during the calls, so a remove() on another thread waits for a running round
// and its listener is not called afterwards. A listener must not add or remove entries itself: it
// would change the map being walked or wait for a lock that its own thread holds.
void task_listener_list::notify(const rdb::task &row) {
    pu_mutex_guard g(&mutex_);
    for (const auto &entry : listeners_) {
        // A listener that returns false ends the round; the remaining ones are not told about this
        // row.
        if (!entry.first(&row, entry.second)) break;
    }
}

size_t task_listener_list::size() {
    pu_mutex_guard g(&mutex_);
    return listeners_.size();
}

// ---- the service object

service::service(pupnp *handle, pupnp_dvcdsc_device *device, const service_config &config)
    : handle(handle), device(device), config(config) {
    // The source types and the database are indispensable, so a failure of either throws, and
    // ads_service_init turns that into false. The destructor does not run for an object whose
    // constructor threw; only the members built so far are destroyed.
    types = sourcetypemgr::read_file(config.setting_path.c_str());
    if (!types) {
        pu_log_ev(kTag, "fail to parse %s", config.setting_path.c_str());
        ADS_STEP_FAILED();
        throw std::runtime_error("the source types cannot be read");
    }
    db = rdb::database::open(config.db_path);
    if (!db) {
        pu_log_ev(kTag, "cannot open the database %s", config.db_path.c_str());
        ADS_STEP_FAILED();
        throw std::runtime_error("the database cannot be opened");
    }
    sources = std::make_unique<sourcemgr>(*db);
    if (handle != nullptr) {
        pupnp_schedtaskmgr *scheduler = pupnp_taskmgr_get_schedtaskmgr(pupnp_get_taskmgr(handle));
        // The periodic monitoring is optional: construction goes on without it, and scheduled_
        // tells the destructor whether there is something to unregister.
        scheduled_ = scheduler != nullptr && sources->register_monitor(scheduler);
        if (!scheduled_) ADS_STEP_FAILED();
    }
    filters = std::make_unique<filter_rdb>(*db, filter_listeners);
    reservationmgr::settings settings;
    settings.max_log_count = config.max_log_count;
    settings.load_average_threshold_for_start = config.load_average_threshold_for_start;
    settings.load_average_threshold_for_stop = config.load_average_threshold_for_stop;
    settings.manual_download = config.manual_download;
    // The manager keeps references to the database, the types and the filters and is given
    // pointers to own_cds and recdst, so all of these have to outlive it. Sources reach it only as
    // copies, through the lambda.
    reservations = std::make_unique<reservationmgr>(
        *db, [this](const std::string &udn) { return copy_source(udn); }, *types, *filters,
        &own_cds, &recdst, settings);
    // The addresses of the two members are stored here, which is why undo_start() resets these
    // objects in place.
    reservations->holders.push_back(&transfer_tool);
    reservations->holders.push_back(&scheduled_recordings);
    tasks = std::make_unique<taskmgr>(*db, &cp_events, *sources, config.min_sync_period_sec);
    const char *udn = device != nullptr && device->udn != nullptr ? device->udn : "";
    devices = std::make_unique<dvcmgr>(&cp_devices, udn, *types);
    // The device manager borrows the source manager's jobs and gets pointers to it with the
    // handlers below, so it has to be destroyed before the source manager.
    devices->set_probe_worker(&sources->jobs());
    devices->add_leave_handler(sourcemgr::leave_handler, sources.get());
    devices->add_join_handler(sourcemgr::join_handler, sources.get());
    devices->add_allow_join_handler(sourcemgr::allow_join_handler, sources.get());
    // After the source manager's own: a source it took is in its map by then.
    devices->add_join_handler(on_source_joined, this);
    devices->add_leave_handler(on_source_left, this);
    // Items that were being downloaded when the daemon stopped wait again.
    try {
        // No execution can exist yet, because the monitor thread starts only in start(); a row in
        // state 2 is therefore a leftover. A database error is logged and the service is built all
        // the same.
        std::unique_ptr<rdb::connection> c = db->open_connection();
        if (c && c->begin_write()) {
            if (c->exec("UPDATE reservation SET state = 1 WHERE state = 2")) {
                c->commit();
            } else {
                c->rollback();
            }
        }
    } catch (const rdb::error &) {
        ADS_STEP_FAILED();
    }
}

service::~service() {
    // The order follows the references. The threads and the control point end first, then each
    // manager goes before what it refers to: tasks and reservations before filters and sources,
    // devices before the sources their handlers point at, and the database last.
    stop();
    stop_after();
    if (tasks) tasks->destroy_tasks();
    tasks.reset();
    reservations.reset();
    if (scheduled_) sources->unregister_monitor();
    devices.reset();
    filters.reset();
    sources.reset();
    db.reset();
}

// The caller owns the copy and can go on using it after the mutex is released, even when the
// source leaves in the meantime. NULL means that the source manager does not know the UDN.
std::unique_ptr<source_device> service::copy_source(const std::string &udn) {
    if (!sources) return nullptr;
    pu_mutex_guard g(sources->mutex());
    source_device *s = sources->find(udn);
    return s != nullptr ? s->copy() : nullptr;
}

void service::on_source_joined(dvcmgr *, const pupnp_cp_dvcmgr_device *device,
                               const source_device &, void *self) {
    auto *s = static_cast<service *>(self);
    pu_mutex_guard g(s->sources->mutex());
    // A device can join without being taken as a source, hence the look into the map: only UDNs
    // found there are recorded.
    if (s->sources->find(device->udn) != nullptr) s->joined_udns.insert(device->udn);
}

void service::on_source_left(dvcmgr *, const pupnp_cp_dvcmgr_device *device, void *self) {
    auto *s = static_cast<service *>(self);
    pu_mutex_guard g(s->sources->mutex());
    s->joined_udns.erase(device->udn);
}

bool service::on_task_created(const rdb::task *row, void *self) {
    auto *s = static_cast<service *>(self);
    return taskmgr::on_task_created(row, s->tasks.get());
}

// There is room for one hook; a second call replaces the first one together with its user pointer.
void service::set_download_hook(download_hook hook, void *user) {
    download_context &c = reservations->context();
    c.hook = hook;
    c.hook_user = user;
}

void service::clear_download_hook(download_hook hook) {
    download_context &c = reservations->context();
    // Only the hook that is set can be cleared. A caller whose hook has been replaced meanwhile
    // leaves the newer one in place.
    if (c.hook != hook) return;
    c.hook = nullptr;
    c.hook_user = nullptr;
}

// Each failure takes back the earlier steps in reverse, and the three flags are set together once
// all has worked. A second call then returns at once, so start() may follow whether or not the
// stack ran this step.
bool service::start_before() {
    if (cp_devices_ready_) return true;
    if (!pupnp_cp_dvcmgr_init(&cp_devices, handle)) {
        ADS_STEP_FAILED();
        return false;
    }
    if (!pupnp_cp_evtmgr_init(&cp_events, handle)) {
        ADS_STEP_FAILED();
        pupnp_cp_dvcmgr_free(&cp_devices);
        return false;
    }
    if (!pupnp_cp_dvcmgr_set_target_device_type(&cp_devices, ADS_MEDIA_SERVER_TYPE) ||
        !devices->attach()) {
        ADS_STEP_FAILED();
        // Reached after a failed attach and also when the device type was refused and attach was
        // never called.
        devices->detach();
        pupnp_cp_evtmgr_free(&cp_events);
        pupnp_cp_dvcmgr_free(&cp_devices);
        return false;
    }
    cp_devices_ready_ = cp_events_ready_ = attached_ = true;
    return true;
}

// Looks up the load function through the resource monitor's query interface. Unlike the
// MediaTransportManager's notifier it is mandatory: false fails step 6 of start().
bool service::bind_resource_monitor() {
    pupnp_dvc_service *rms = nullptr;
    if (!dmspu_upnp_find_service_by_type(handle, kDocumentType, RMS_SERVICE_ID, &rms) ||
        rms == nullptr || rms->query_interface == nullptr) {
        return false;
    }
    auto get = reinterpret_cast<rms_get_load_average_function>(
        rms->query_interface(rms_interface_name_get_load_average()));
    if (get == nullptr) return false;
    // The load function gets the service's private data as its context and not the instance. The
    // pointer is read once, at this moment, and undo_start() drops it again.
    reservations->resource_monitor.context = rms->instance.private_data;
    reservations->resource_monitor.get_load_average = get;
    return true;
}

namespace {

// Returns the base without a trailing slash, since path_or_root() supplies the leading one. An
// empty result means that the IP version or the port could not be read, and the services then
// count as not found.
std::string loopback_base(pupnp *handle) {
    uint32_t flags = 0;
    uint16_t port = 0;
    if (!pupnp_get_ip_version(handle, &flags) || !pupnp_get_http_port(handle, &port)) return "";
    // IPv4 wins when its bit is set. An IPv6 address needs the brackets, because its own colons
    // would otherwise run into the one before the port.
    const std::string host = (flags & 1u) != 0 ? std::string(pu_ip_str_loopback4())
                                               : "[" + std::string(pu_ip_str_loopback6()) + "]";
    return "http://" + host + ":" + std::to_string(port);
}

// Looks at the first description only and returns the first service with this id. The result
// points into the description, so callers take the path from it at once and do not keep it.
const pupnp_dvcdsc_service *find_first_desc_service(pupnp *handle, const char *service_id) {
    pu_array *descs = pupnp_dvc_get_desc_array(handle);
    if (descs == nullptr || pu_array_count(descs) == 0) return nullptr;
    auto *desc = static_cast<pupnp_dvcdsc *>(pu_array_get_pos(descs, 0));
    for (uint32_t j = 0; j < pu_array_count(&desc->devices); ++j) {
        auto *dev = static_cast<pupnp_dvcdsc_device *>(pu_array_get_pos(&desc->devices, j));
        for (uint32_t k = 0; k < pu_array_count(&dev->services); ++k) {
            auto *e = static_cast<pupnp_dvcdsc_service *>(pu_array_get_pos(&dev->services, k));
            if (e->service_id != nullptr && strcmp(e->service_id, service_id) == 0) return e;
        }
    }
    return nullptr;
}

// Makes a path that can follow the base: "ctl" and "/ctl" both give "/ctl", while NULL or an empty
// path gives "/".
std::string path_or_root(const char *path) {
    if (path == nullptr || *path == '\0') return "/";
    return path[0] == '/' ? std::string(path) : "/" + std::string(path);
}

}  // namespace

// Builds the URLs by which the server reaches its own services over HTTP. searched is set even
// when nothing was found, so a fruitless search is not repeated before undo_start() clears it; the
// transfer tool is looked up on each call.
void service::find_loopback_services() {
    const std::string base = loopback_base(handle);
    const pupnp_dvcdsc_service *tt = find_first_desc_service(handle, kTransferToolId);
    transfer_tool.searched = true;
    // Both the service and a base URL are needed; if either is missing, the URL stays empty.
    transfer_tool.found = tt != nullptr && !base.empty();
    transfer_tool.base_url = transfer_tool.found ? base + path_or_root(tt->http_url_path) : "";
    if (!scheduled_recordings.searched) {
        const pupnp_dvcdsc_service *x = find_first_desc_service(handle, kXsrsId);
        scheduled_recordings.searched = true;
        scheduled_recordings.found = x != nullptr && !base.empty();
        scheduled_recordings.control_url =
            scheduled_recordings.found ? base + path_or_root(x->upnp_control_url_path) : "";
        if (x == nullptr) pu_log_dv(kTag, "xsrs not found.");
    }
    if (!own_cds.searched) {
        const pupnp_dvcdsc_service *cds = find_first_desc_service(handle, kCdsId);
        own_cds.searched = true;
        own_cds.found = cds != nullptr && !base.empty();
        own_cds.control_url = own_cds.found ? base + path_or_root(cds->upnp_control_url_path) : "";
    }
}

// reached is the step that start() was working on, counted as begun even when it failed. start()
// passes 5 to 9, and stop() passes 9 for the full undo. What is tied to no step is reset in either
// case, so that the next start() searches and binds it anew.
void service::undo_start(uint32_t reached) {
    // start() sets the number to 9 before it adds this listener, so a failed filter load removes
    // it too.
    if (reached >= 9) filter_listeners.remove(filter_rdb::on_update);
    transfer_tool = transfertool();
    scheduled_recordings = xsrs();
    own_cds.control_url.clear();
    own_cds.searched = own_cds.found = false;
    reservations->stop();
    reservations->resource_monitor = resourcemonitor_binding();
    if (reached >= 5) {
        pupnp_cp_evtmgr_stop(&cp_events);
        // Belongs together with the is_running test in start(): a device manager left running here
        // is not started a second time there.
        if (pupnp_cp_dvcmgr_is_running(&cp_devices) && !pupnp_is_running(handle)) {
            pupnp_cp_dvcmgr_stop(&cp_devices);
        }
        sources->clear();
        // joined_udns has no lock of its own; the join and leave handlers change it under this
        // mutex as well.
        pu_mutex_guard g(sources->mutex());
        joined_udns.clear();
    }
    reservations->mtm = mtmaccessor();
    tasks->stop();
    // Added first in start() and therefore removed last, after the task manager has stopped.
    task_listeners.remove(on_task_created);
}

namespace {

typedef pu_bool (*container_dir_path_function)(pupnp_dvc_service_instance *instance,
                                               const char *object_id, pu_uchar_array *path);

// What the own ContentDirectory's recorder-link entity and its entity hand out.
struct recdst_functions {
    // Each function is called with the component beside it as its first argument. The three names
    // are resolved separately and may lead to different components, so the pairs must not be
    // mixed.
    pupnp_dvc_service_instance *destinations_component = nullptr;
    hdrl_entity_record_destination_array_function get_current = nullptr;
    pupnp_dvc_service_instance *free_component = nullptr;
    hdrl_entity_record_destination_array_free_function free_array = nullptr;
    pupnp_dvc_service_instance *dir_component = nullptr;
    container_dir_path_function container_dir = nullptr;
};

// The directory of a record destination: its upload directory, else an absolute root.
bool destination_directory(const hdrl_record_destination *d, std::string *out) {
    // Relative paths do not count: with the upload directory "in" and the root "/mnt/rec" the
    // result is "/mnt/rec". A root that contains "[ID]" is refused. False leaves *out untouched.
    if (d->upload_dir != nullptr && d->upload_dir[0] == '/') {
        *out = d->upload_dir;
        return true;
    }
    if (d->root != nullptr && d->root[0] == '/' && strstr(d->root, "[ID]") == nullptr) {
        *out = d->root;
        return true;
    }
    return false;
}

}  // namespace

void service::bind_record_destinations() {
    // Cleared first, so the early returns below leave the functions empty instead of bound to an
    // earlier start. Whatever cannot be resolved here does not fail start().
    recdst.container_dir = nullptr;
    recdst.destination_roots = nullptr;
    record_destinations = nullptr;
    pupnp_dvc_service *cds = nullptr;
    if (device == nullptr || !dmspu_upnp_get_device_service(handle, device, kCdsType, &cds) ||
        cds == nullptr || cds->query_interface == nullptr) {
        return;
    }
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(
        cds->query_interface(pupnp_dvc_service_interface_name_get_component2()));
    if (get == nullptr) return;
    // Uses the name twice: the component getter finds the component that offers it together with
    // that component's query interface, which then yields the function itself. If the first lookup
    // fails, the result is a null function pointer.
    auto resolve = [&](const char *name, pupnp_dvc_service_instance **component) {
        pupnp_query_interface qi = nullptr;
        if (!get(&cds->instance, name, &qi, component) || qi == nullptr) return pupnp_function();
        return qi(name);
    };
    recdst_functions f;
    f.get_current = reinterpret_cast<hdrl_entity_record_destination_array_function>(
        resolve(hdrl_entity_interface_name_get_current_record_destination_array(),
                &f.destinations_component));
    f.free_array = reinterpret_cast<hdrl_entity_record_destination_array_free_function>(resolve(
        hdrl_entity_interface_name_record_destination_array_free_object(), &f.free_component));
    f.container_dir = reinterpret_cast<container_dir_path_function>(
        resolve(pmsd_cds_entity_interface_name_get_container_dir_path(), &f.dir_component));
    // A task may download into a record destination or into any folder the server shares.
    const bool with_destinations = f.get_current != nullptr && f.free_array != nullptr;
    // f is captured by value because it is a local that ends with this function, while own_cds is
    // reached through this. Directories are appended, and the result is true when at least one of
    // the two places could be read.
    recdst.destination_roots = [this, f, with_destinations](std::vector<std::string> *dirs) {
        bool ok = false;
        if (with_destinations) {
            pu_array array;
            pu_array_init(&array, sizeof(hdrl_record_destination));
            ok = f.get_current(f.destinations_component, &array);
            for (uint32_t i = 0; ok && i < pu_array_count(&array); ++i) {
                std::string dir;
                if (destination_directory(
                        static_cast<const hdrl_record_destination *>(pu_array_get_pos(&array, i)),
                        &dir)) {
                    dirs->push_back(dir);
                }
            }
            // Runs also when get_current failed, which is why the array is initialised before that
            // call. The directories have been copied into strings by now.
            f.free_array(f.free_component, &array);
        }
        const bool shared = own_cds.shared_folders(dirs);
        return ok || shared;
    };
    if (f.get_current != nullptr && f.free_array != nullptr) {
        record_destinations = [f](std::vector<record_destination> *out) {
            pu_array array;
            pu_array_init(&array, sizeof(hdrl_record_destination));
            const bool ok = f.get_current(f.destinations_component, &array);
            for (uint32_t i = 0; ok && i < pu_array_count(&array); ++i) {
                const auto *d =
                    static_cast<const hdrl_record_destination *>(pu_array_get_pos(&array, i));
                record_destination r;
                // The texts may be NULL, from which a std::string must not be built. The copies
                // are needed as well, because the array is freed before the list is returned.
                r.id = d->dest_id != nullptr ? d->dest_id : "";
                r.name = d->name != nullptr ? d->name : "";
                r.container_id = d->container_id != nullptr ? d->container_id : "";
                // The result is ignored on purpose: a destination without a usable directory is
                // still listed, with an empty one, whereas destination_roots passes over it.
                destination_directory(d, &r.directory);
                out->push_back(std::move(r));
            }
            f.free_array(f.free_component, &array);
            return ok;
        };
    }
    if (f.container_dir != nullptr) {
        recdst.container_dir = [f](const char *object_id, std::string *dir) {
            pu_uchar_array path;
            pu_uchar_array_init(&path);
            // A true answer is not enough. The buffer must hold something, and the last test also
            // refuses a path whose text turns out empty, such as a lone terminator.
            const bool ok = f.container_dir(f.dir_component, object_id, &path) && path.used > 0;
            if (ok) dir->assign(pu_uchar_array_str(&path));
            pu_array_free(&path);
            return ok && !dir->empty();
        };
    }
}

// A failure of the task manager is handled on the spot; from step 5 on, step names the work in
// hand, and ok keeps the later steps from running. started_ is set last, so after a failed start
// stop() does nothing and start() can be tried again.
bool service::start() {
    if (started_) return true;
    if (!cp_devices_ready_ && !start_before()) return false;
    pu_log_iv(kTag, "+++ ads_service_start");
    task_listeners.add(on_task_created, this);
    if (!tasks->start()) {
        ADS_STEP_FAILED();
        task_listeners.remove(on_task_created);
        return false;
    }
    pupnp_dvc_service *mtm = nullptr;
    pmtm_service_notify_status_function notify = nullptr;
    if (device != nullptr && dmspu_upnp_get_device_service(handle, device, pmtm_urn(1), &mtm) &&
        mtm != nullptr && mtm->query_interface != nullptr) {
        notify = reinterpret_cast<pmtm_service_notify_status_function>(
            mtm->query_interface(pmtm_service_interface_name_notify_status()));
    }
    // The notifier is optional, and the start goes on without it. A notify that was found implies
    // that mtm is set, so its instance can be taken here.
    if (notify != nullptr) {
        reservations->mtm.context = &mtm->instance;
        reservations->mtm.notify = notify;
    } else {
        pu_log_wv(kTag, "mtmaccessor: Failed to access MediaTransportManager");
    }
    // A fail_start_step of 5, 6, 7 or 9 makes that step fail without the call behind the test,
    // which drives undo_start() from there. 8 has no effect, as that step has no result to fail
    // on.
    uint32_t step = 5;
    // The device manager stops only once the stack has stopped: a stop and start while the
    // stack runs finds it still searching.
    bool ok = fail_start_step != 5 && pupnp_cp_evtmgr_start(&cp_events) &&
              (pupnp_cp_dvcmgr_is_running(&cp_devices) || pupnp_cp_dvcmgr_start(&cp_devices));
    if (ok) {
        step = 6;
        // Has to come before the reservation manager's start, because its monitor thread reads the
        // load through this binding.
        ok = fail_start_step != 6 && bind_resource_monitor();
    }
    if (ok) {
        step = 7;
        ok = fail_start_step != 7 && reservations->start();
    }
    if (ok) {
        step = 8;
        find_loopback_services();
        step = 9;
        filter_listeners.add(filter_rdb::on_update, filters.get());
        ok = fail_start_step != 9 && filters->load();
    }
    if (!ok) {
        ADS_STEP_FAILED();
        undo_start(step);
        pu_log_ev(kTag, "!!! ads_service_start");
        return false;
    }
    bind_record_destinations();
    started_ = true;
    pu_log_iv(kTag, "--- ads_service_start");
    return true;
}

// The control point stays initialised, so start() may follow directly; stop_after() frees it.
// Without a completed start there is nothing to undo, as start() cleans up its own failures.
void service::stop() {
    if (!started_) return;
    pu_log_iv(kTag, "+++ ads_service_stop");
    recdst.container_dir = nullptr;
    recdst.destination_roots = nullptr;
    record_destinations = nullptr;
    undo_start(9);
    started_ = false;
    pu_log_iv(kTag, "--- ads_service_stop");
}

// The flags let this run as the stack's step and once more from the destructor. Detaching comes
// first because it needs the device manager that is freed below. With the flags cleared, a later
// start() runs start_before() again.
void service::stop_after() {
    if (attached_) devices->detach();
    attached_ = false;
    if (cp_events_ready_) pupnp_cp_evtmgr_free(&cp_events);
    if (cp_devices_ready_) pupnp_cp_dvcmgr_free(&cp_devices);
    cp_events_ready_ = cp_devices_ready_ = false;
}

}  // namespace pemra::dmsp::ads

// ---- the service steps

using pemra::dmsp::ads::service;

namespace {

// The instance's private data is the frame's json_state, and the service sits in its accessor. A
// missing link gives NULL, which the entry points have to test.
service *service_of(pupnp_dvc_service_instance *instance) {
    auto *s = instance != nullptr ? static_cast<json_state *>(instance->private_data) : nullptr;
    return s != nullptr ? static_cast<service *>(s->accessor) : nullptr;
}

// The first entry stays empty because ads_service_init builds the service and hands it over
// finished. The others cast the void pointer straight back, so the pointer handed to the frame
// must be a service.
const json_binding kBinding = {
    nullptr,
    [](void *a) { delete static_cast<service *>(a); },
    [](void *a, pupnp *) -> pu_bool { return static_cast<service *>(a)->start(); },
    [](void *a) { static_cast<service *>(a)->stop(); },
};

// Static, so that the address given to the frame stays valid after the call.
const json_service_def &service_def() {
    static const json_service_def def = {kTag,           ADS_SERVICE_ID,
                                         ads_http_paths, ads_http_path_count,
                                         &kBinding,      ADS_HTTP_MAX_REQUESTS};
    return def;
}

}  // namespace

extern "C" pu_bool ads_service_init(pupnp_dvc_service_instance *instance) {
    if (instance == nullptr || instance->service == nullptr) return false;
    pemra::dmsp::ads::service_config config;
    if (!pemra::dmsp::ads::read_service_config(&instance->service->params, &config)) return false;
    service *s = nullptr;
    try {
        // The constructor throws when a required part is missing, and an exception must not travel
        // on into the stack that called this C entry.
        s = new service(instance->handle, instance->device, config);
    } catch (const std::exception &e) {
        pu_log_ev(kTag, "!!! ads_service_init: %s", e.what());
        return false;
    }
    // The frame takes the service over only when this succeeds; until then it belongs to this
    // function, which deletes it on failure.
    if (!json_service_init_with(instance, &service_def(), s)) {
        ADS_STEP_FAILED();
        delete s;
        return false;
    }
    return true;
}

extern "C" void ads_service_free(pupnp_dvc_service_instance *instance) {
    json_service_free(instance);
}

extern "C" pu_bool ads_service_start_before(pupnp_dvc_service_instance *instance) {
    service *s = service_of(instance);
    return s != nullptr && s->start_before();
}

extern "C" pu_bool ads_service_start(pupnp_dvc_service_instance *instance) {
    service *s = service_of(instance);
    if (s == nullptr) return false;
    // A service that already runs is not handed to the frame again. Otherwise the start goes
    // through the frame, which gets service::start() from kBinding.
    if (s->running()) return true;
    return json_service_start(instance);
}

extern "C" pu_bool ads_service_stop(pupnp_dvc_service_instance *instance) {
    return json_service_stop(instance);
}

extern "C" pu_bool ads_service_stop_after(pupnp_dvc_service_instance *instance) {
    // Calls the service directly, as kBinding has no entry for this step.
    service *s = service_of(instance);
    if (s != nullptr) s->stop_after();
    return true;
}

extern "C" pu_bool ads_service_add_download_hook(pupnp_dvc_service_instance *instance,
                                                 pemra::dmsp::ads::download_hook hook, void *user) {
    // The answer is true even without a service, so it does not tell whether the hook was stored.
    service *s = service_of(instance);
    if (s != nullptr) s->set_download_hook(hook, user);
    return true;
}

extern "C" pu_bool ads_service_remove_download_hook(pupnp_dvc_service_instance *instance,
                                                    pemra::dmsp::ads::download_hook hook) {
    service *s = service_of(instance);
    if (s != nullptr) s->clear_download_hook(hook);
    return true;
}

// Returns NULL for NULL or an unknown name. The entries have different signatures and share one
// pointer type here, so the caller has to cast the result back to the signature that belongs to
// the name before calling it.
pupnp_function ads_service_query_interface(const char *name) {
    if (name == nullptr) return nullptr;
    struct row {
        const char *name;
        pupnp_function f;
    };
    const row table[] = {
        {pupnp_dvc_service_interface_name_init(),
         reinterpret_cast<pupnp_function>(ads_service_init)},
        {pupnp_dvc_service_interface_name_free(),
         reinterpret_cast<pupnp_function>(ads_service_free)},
        {pupnp_dvc_service_interface_name_start_before(),
         reinterpret_cast<pupnp_function>(ads_service_start_before)},
        {pupnp_dvc_service_interface_name_start(),
         reinterpret_cast<pupnp_function>(ads_service_start)},
        {pupnp_dvc_service_interface_name_stop(),
         reinterpret_cast<pupnp_function>(ads_service_stop)},
        {pupnp_dvc_service_interface_name_stop_after(),
         reinterpret_cast<pupnp_function>(ads_service_stop_after)},
        {"ads_add_download_hook", reinterpret_cast<pupnp_function>(ads_service_add_download_hook)},
        {"ads_remove_download_hook",
         reinterpret_cast<pupnp_function>(ads_service_remove_download_hook)},
    };
    for (const row &r : table) {
        if (strcmp(name, r.name) == 0) return r.f;
    }
    // The HTTP entry and the drain before the stack's HTTP part stops are the frame's.
    if (strcmp(name, pupnp_dvc_service_interface_name_http()) == 0 ||
        strcmp(name, pupnp_dvc_service_interface_name_stop_before()) == 0) {
        return json_service_query_interface(name, ads_service_init);
    }
    return nullptr;
}

pupnp_query_interface ads_service_get_query_interface(void) {
    return ads_service_query_interface;
}

pu_bool ads_register_service(digital_media_server *server) {
    pupnp *device = dms_get_device(server);
    // A server that does not declare the service is no error: true is returned, and only a refused
    // registration gives false.
    if (!pupnp_dvc_declares_service(device, ADS_SERVICE_ID)) {
        pu_log_iv(kTag, "no description declares %s; the service is left out", ADS_SERVICE_ID);
        return true;
    }
    // Static because only its address is handed over, and that has to stay valid after this
    // function returns.
    static const pupnp_dvc_service_interface service_interface = {ADS_SERVICE_ID,
                                                                  ads_service_query_interface};
    if (!pupnp_dvc_register_service(device, &service_interface)) {
        pu_log_ev(kTag, "cannot register %s", ADS_SERVICE_ID);
        return false;
    }
    return true;
}
