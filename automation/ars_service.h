// The AutoRemover: a UPnP service without actions that makes room for incoming protected
// recordings. When an incoming transfer starts, and every 30 seconds while such transfers run,
// it compares the free space of the file system holding the default upload directory with a
// configured threshold and deletes ".dtcp" recordings below that directory, in the content
// database's order, until there is room. It never deletes a recording with the remove-protect
// flag (bit value 2 of pemra:info), one being sent out, or one the TransferTool reserved for an
// upload. It also gives new protected recordings a default remove-protect flag and serves a
// small JSON interface (automation/ars_http.h).
//
// Decisions a reader would not guess:
// - Every candidate the database names is checked on disk before it goes: a regular file (not
//   a symbolic link) with one link, a name ending ".dtcp" that is not hidden, whose real path
//   lies inside the upload directory's real path. A row that points elsewhere is skipped.
// - A free-space reading that fails or makes no sense (total 0, free above total) deletes
//   nothing, and three deletions in a row that free nothing end the run: the reading does not
//   follow the deletions, so going on would only empty the folder.
// - The reserved list is refreshed before a run when it is older than 30 seconds. When a
//   TransferTool exists but its list cannot be read, the run deletes nothing: a reserved
//   recording must not be lost because the list was out of reach.
// - The settings files are written through "<file>.tmp" and a rename, so a crash leaves the
//   old value or the new one; their one-value formats stay those of existing boxes.
// - The outside world (free space, the TransferTool's GET, the upload directory) is reached
//   through hooks, which tests replace to reach exact edges without filling a disk.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cdsrdb/pcdsrdb.h"
#include "metadata/pmetadata_populator.h"
#include "metadata/pmetadata_populator_manager.h"
#include "transport/dtcp/transfer_event.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

#define ARS_SERVICE_ID "urn:harlok-com:serviceId:AutoRemover"
#define ARS_TRANSFER_TOOL_SERVICE_ID "urn:harlok-com:serviceId:TransferTool"
// The remove-protect flag in an object's info number.
#define ARS_REMOVE_PROTECT_BIT 2u
// Candidates fetched from the database at a time.
#define ARS_PAGE_SIZE 100u
// Bytes counted for a running task whose done bytes reached its total.
#define ARS_TASK_DEFAULT_NEED 100000000ull
// Consecutive deletions that free nothing before a run gives up.
#define ARS_MAX_FRUITLESS_DELETIONS 3u
// The settings files' first line is read with a buffer of this size.
#define ARS_SETTINGS_LINE_MAX 40u

typedef struct digital_media_server digital_media_server;

pu_bool ars_register_service(digital_media_server *server);
pupnp_function ars_service_query_interface(const char *name);

pu_bool ars_service_init(pupnp_dvc_service_instance *instance);
void ars_service_free(pupnp_dvc_service_instance *instance);
pu_bool ars_service_start(pupnp_dvc_service_instance *instance);
pu_bool ars_service_stop(pupnp_dvc_service_instance *instance);

namespace pemra::dmsp::util {

// The TransferTool's loopback client: a GET of an API path below the service's URL, the body
// appended to *body; true on a 2xx answer. The daemon binds it once at start-up
// (ars_set_transfertool_client); until then a found TransferTool counts as unreadable.
using transfertool_get_function =
    std::function<bool(const std::string &url, const char *api_path, std::string *body)>;

}  // namespace pemra::dmsp::util

void ars_set_transfertool_client(pemra::dmsp::util::transfertool_get_function get);

namespace pemra::dmsp::ars {

// Whether a flag file's first line means on: anything but "0", "false", "no" or "off" (letter
// case ignored).
bool settings_flag_value(const char *line);
// The first line of a settings file (at most ARS_SETTINGS_LINE_MAX - 1 bytes).
bool settings_read_line(const std::string &path, std::string *line);
// A strict unsigned 64-bit decimal: digits only, no sign, no overflow.
bool settings_parse_uint64(const std::string &text, uint64_t *out);
// Replaces the whole file by text through "<path>.tmp" and a rename.
bool settings_write(const std::string &path, const std::string &text);

// The GLOB pattern of the recordings below dir: the directory with "*", "?" and "[" taken
// literally, one "/", then "*.dtcp".
std::string removable_pattern(const std::string &dir);
// Whether the file at path may be deleted as a recording of the upload directory (the checks
// listed above); why not goes to *reason.
bool removable_on_disk(const std::string &path, const std::string &upload_dir, uint64_t *size,
                       std::string *reason);
// Declares the pemra namespace on a DIDL-Lite root that does not declare it yet, so that
// pemra:info can be written; false when the prefix is taken by another namespace there.
bool declare_pemra_namespace(xmlNode *root);
// The number of an object's pemra:info text (0 when absent): false when it is not a number.
bool info_number(const char *text, uint64_t *out);

// What the remover reaches outside itself.
struct hooks {
    // Total and free bytes of the file system that holds path.
    std::function<bool(const char *path, uint64_t *total, uint64_t *free)> fs_status;
    // The default upload directory (with or without a trailing "/").
    std::function<bool(std::string *dir)> upload_dir;
    // The TransferTool's GET; empty: a found TransferTool cannot be read.
    util::transfertool_get_function transfertool_get;
};

// A running incoming transfer.
class task {
public:
    task(uint32_t type, uint64_t total) : type(type), total(total) {}
    virtual ~task() = default;
    uint32_t type;
    uint64_t total;
    uint64_t done = 0;
};

class service {
public:
    service(std::string availability_path, std::string default_protect_path,
            std::string threshold_path, std::string ratio_path);
    ~service();
    service(const service &) = delete;
    service &operator=(const service &) = delete;

    // Reads the availability file; false when it cannot be read.
    bool init();

    // Settings.
    bool availability();
    // Writes "yes" or "no" when the value differs; false when the file cannot be written.
    bool set_availability(bool on);
    bool read_threshold(uint64_t *out);
    // total size / 100 x ratio of the upload directory's file system.
    bool max_threshold(uint64_t *out);
    enum class set_result { ok, above_max, failed };
    set_result set_threshold(uint64_t value);
    // Lowers a threshold above the maximum in its file.
    bool clamp_threshold();
    bool read_default_protect();
    bool default_protect();

    // The EventDelegater's handler (user: the service).
    static void on_event(const util::transfer_event &event, void *user);
    // The monitor thread's body and one of its cycles.
    static void monitor(service *s);
    void monitor_cycle();
    // Refills the reserved list from the TransferTool; false (list empty) when it was found and
    // cannot be read. Called with the remover mutex held.
    bool get_reserved_object_ids();

    // The needed bytes of the running tasks.
    uint64_t needed_from_tasks();
    // A removal run for the needed bytes (0: the running tasks' needs), under the remover mutex.
    void remove(uint64_t needed);
    // Copies of the lists, for logs and tests.
    std::vector<std::string> in_use();
    size_t task_count();
    std::vector<std::string> reserved();

    void start_monitor();
    void stop_monitor();
    bool running() { return running_; }

    hooks hook;
    // Bindings made at start; the database operations table may be NULL until then.
    pcdsrdb *db = nullptr;
    pmetadata_populator_manager *populator_manager = nullptr;
    pupnp_dvc_service_instance *instance = nullptr;
    bool transfertool_searched = false;
    bool transfertool_found = false;
    std::string transfertool_url;
    void *eds_service = nullptr;
    void *eds_del = nullptr;  // eds_del_event_handler_function
    bool hook_installed = false;

private:
    // Steps of a removal run with the remover mutex held.
    void run_locked(uint64_t needed);
    bool refresh_reserved_if_stale();
    bool need_remove(const std::string &dir, uint64_t threshold, uint64_t needed, uint64_t *free,
                     bool *need);
    bool fetch_page(const std::string &pattern, uint32_t offset, const pu_str_array *excluded,
                    pu_str_array *paths);

    std::string availability_path_, default_protect_path_, threshold_path_, ratio_path_;
    bool availability_ = false;
    bool default_protect_ = false;
    std::mutex settings_mutex_;  // the two flags

    std::atomic<bool> running_{false};
    std::mutex monitor_mutex_;
    std::condition_variable monitor_cv_;
    std::thread monitor_thread_;

    std::mutex tasks_mutex_;
    std::vector<task *> tasks_;
    std::mutex in_use_mutex_;
    std::vector<std::string> in_use_;

    std::mutex remover_mutex_;
    std::vector<std::string> reserved_;
    bool reserved_fresh_ = false;
    std::chrono::steady_clock::time_point reserved_at_;
};

namespace remover {
// A removal run for the needed bytes (0: the running tasks' needs).
void remove(service *s, uint64_t needed);
}  // namespace remover

namespace populator {
int32_t prepare_populator_visitor(pmetadata_populator *populator, void *user);
int32_t clear_populator_visitor(pmetadata_populator *populator, void *user);
// Gives a new application/x-dtcp1 item the default remove-protect flag (user: the service).
pu_bool post_common_populator_populate(pmetadata_populator *populator, pmedia_metadata *metadata,
                                       xmlDoc *doc, void *argument, void *user);
// The same on an item document with the flag given.
bool apply_default_protect(xmlDoc *doc, bool protect);
}  // namespace populator

}  // namespace pemra::dmsp::ars
