// The automatic downloader service: a service of the daemon's own device that watches the
// media servers on the network, finds new recordings in the containers its tasks name and
// downloads them, one at a time, into local storage. This file holds the frame around the
// parts (automation/ads_*.h): its configuration keys, the object that owns every part, the
// order in which start binds the other services and starts the monitors and the order in which
// stop undoes it, the download hook, and the query interface through which the stack drives
// it. The JSON paths live in automation/ads_http.cpp and run on the control services' frame
// (control/json_frame.h), which counts the request threads, refuses new ones once stop has
// begun and waits for the rest before the parts go.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "automation/ads_filter.h"
#include "automation/ads_rdb.h"
#include "automation/ads_reservation_exec.h"
#include "automation/ads_reservation_holder.h"
#include "automation/ads_reservationmgr.h"
#include "automation/ads_source.h"
#include "automation/ads_sourcetype.h"
#include "automation/ads_taskmgr.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "upnp/pupnp_cp_evtmgr.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_mutex.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

#define ADS_SERVICE_ID "urn:harlok-com:serviceId:AutoDownloader"
#define ADS_MEDIA_SERVER_TYPE "urn:schemas-upnp-org:device:MediaServer:1"

typedef struct digital_media_server digital_media_server;

pu_bool ads_register_service(digital_media_server *server);
pupnp_query_interface ads_service_get_query_interface(void);
pupnp_function ads_service_query_interface(const char *name);

extern "C" {
pu_bool ads_service_init(pupnp_dvc_service_instance *instance);
void ads_service_free(pupnp_dvc_service_instance *instance);
pu_bool ads_service_start_before(pupnp_dvc_service_instance *instance);
pu_bool ads_service_start(pupnp_dvc_service_instance *instance);
pu_bool ads_service_stop(pupnp_dvc_service_instance *instance);
pu_bool ads_service_stop_after(pupnp_dvc_service_instance *instance);
pu_bool ads_service_add_download_hook(pupnp_dvc_service_instance *instance,
                                      pemra::dmsp::ads::download_hook hook, void *user);
pu_bool ads_service_remove_download_hook(pupnp_dvc_service_instance *instance,
                                         pemra::dmsp::ads::download_hook hook);
}

namespace pemra::dmsp::ads {

// The service's parameters with their defaults.
struct service_config {
    std::string db_path;
    std::string setting_path;
    uint32_t max_task_count = 8;
    uint32_t min_sync_period_sec = 300;
    uint32_t max_log_count = 10000;
    uint32_t load_average_threshold_for_start = 20;
    uint32_t load_average_threshold_for_stop = 60;
    bool manual_download = false;
};

// Reads the parameters over the defaults and logs the values; false when a path is missing
// or a present number is not an unsigned 32-bit decimal.
bool read_service_config(const pu_param *params, service_config *out);
// A strict unsigned 32-bit decimal: digits only, no sign, no overflow.
bool parse_uint32(const char *text, uint32_t *out);

// Listeners of new task rows, ordered by the function's address; a function added twice keeps
// the later user value. Called in order until one returns false.
class task_listener_list {
public:
    typedef bool (*listener)(const rdb::task *row, void *user);
    task_listener_list();
    ~task_listener_list();
    task_listener_list(const task_listener_list &) = delete;
    task_listener_list &operator=(const task_listener_list &) = delete;
    void add(listener l, void *user);
    void remove(listener l);
    void notify(const rdb::task &row);
    size_t size();

private:
    pu_mutex mutex_;
    std::map<listener, void *> listeners_;
};

// One object of a browse reply.
struct browse_object {
    std::string id, upnp_class, title;
};

// What a paged browse gathered; on failure the HTTP status and the UPnP error code of the
// Browse that failed (each empty when there was none).
struct browse_result {
    uint32_t number_returned = 0;
    uint32_t total_matches = 0;
    uint32_t update_id = 0;
    std::vector<browse_object> objects;
    std::string http_status;
    std::string error_code;
};

// A record destination of the own server as the destination list shows it: the directory is
// its upload directory (or its absolute root); the container id is the recorder link's.
struct record_destination {
    std::string id, name, container_id, directory;
};

// Pages of one browse, objects of one browse reply.
constexpr uint32_t browse_max_pages = 1000;
constexpr uint32_t browse_max_objects = 100000;

class service {
public:
    // Throws std::runtime_error when the settings file cannot be parsed or the database
    // cannot be opened.
    service(pupnp *handle, pupnp_dvcdsc_device *device, const service_config &config);
    ~service();
    service(const service &) = delete;
    service &operator=(const service &) = delete;

    bool start_before();
    bool start();
    void stop();
    void stop_after();

    // The own listener of new task rows: hands the row to the task manager.
    static bool on_task_created(const rdb::task *row, void *self);
    // The source manager's copy of a joined source (the reservation manager's lookup).
    std::unique_ptr<source_device> copy_source(const std::string &udn);

    // Browses a container page by page until it is read whole: on the joined source with the
    // UDN, or with none on the own ContentDirectory. Fails with *changed set when the
    // container's UpdateID changed between two pages; *status becomes "493" when the own
    // ContentDirectory is missing and is left alone otherwise. go_on (may be empty) is asked
    // before every page: false ends the browse as failed.
    bool browse(const char *udn, const std::string &object_id, const std::string &browse_flag,
                uint32_t starting_index, uint32_t requested_count, browse_result *out,
                const char **status, bool *changed, const std::function<bool()> &go_on = nullptr);
    // The container of a record destination: its own when it is the root or a folder or
    // category container, else the one folder container whose file is its directory.
    bool destination_container(const record_destination &d, std::string *container_id);

    void set_download_hook(download_hook hook, void *user);
    void clear_download_hook(download_hook hook);

    bool running() const { return started_; }

    pupnp *handle;
    pupnp_dvcdsc_device *device;
    service_config config;
    std::unique_ptr<sourcetypemgr> types;
    pupnp_cp_dvcmgr cp_devices{};
    pupnp_cp_evtmgr cp_events{};
    transfertool transfer_tool;
    xsrs scheduled_recordings;
    browser own_cds;
    std::unique_ptr<rdb::database> db;
    std::unique_ptr<sourcemgr> sources;
    std::unique_ptr<dvcmgr> devices;
    filter_listener_list filter_listeners;
    std::unique_ptr<filter_rdb> filters;
    task_listener_list task_listeners;
    recdstaccessor recdst;
    // The own server's record destinations; empty when its recorder link hands none out.
    std::function<bool(std::vector<record_destination> *out)> record_destinations;
    // The UDNs of the joined sources, in order; under the source manager's mutex.
    std::set<std::string> joined_udns;
    std::unique_ptr<reservationmgr> reservations;
    std::unique_ptr<taskmgr> tasks;

    // Test hooks: a start step that fails (5 to 9; 0: none).
    uint32_t fail_start_step = 0;

private:
    static void on_source_joined(dvcmgr *, const pupnp_cp_dvcmgr_device *device,
                                 const source_device &record, void *self);
    static void on_source_left(dvcmgr *, const pupnp_cp_dvcmgr_device *device, void *self);
    void undo_start(uint32_t reached);
    bool bind_resource_monitor();
    void find_loopback_services();
    // The record destinations of the own ContentDirectory; slots it lacks stay empty.
    void bind_record_destinations();

    bool cp_devices_ready_ = false;
    bool cp_events_ready_ = false;
    bool attached_ = false;
    bool started_ = false;
    bool scheduled_ = false;
};

}  // namespace pemra::dmsp::ads
