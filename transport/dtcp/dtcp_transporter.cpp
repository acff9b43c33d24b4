// The DTCP transporter (see dtcp_transporter.h).
#include "transport/dtcp/dtcp_transporter.h"

#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "av/pav_didl_name.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "transport/dtcp/dtcp_result.h"
#include "transport/dtcp/dtcp_transporter_private.h"
#include "transport/dtcp/dtcpbridge.h"
#include "upnp/pupnp_dvc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

// Holds the process-wide state of protected transfers and brings the bridge, the exporter and the
// task manager up and down in a fixed order. The expected sequence is init, then parameters and
// the UPnP object, then start; stop and free undo it. Transfers register through the stream-count
// check, which works only between start and stop, and leave through the task removal. Transfer
// events take a separate path: they are published to a handler map that has its own lock and is
// untouched by init and free.
const char kTag[] = "dtcp_transporter";

using pemra::dmsp::util::transfer_event;
using pemra::dmsp::util::transfer_event_handler;

// Keyed by the handler's address, so the walk follows the addresses' order.
struct event_handlers {
    // Held for a whole publish, so once a removal returns, the removed handler is no longer
    // running and its user pointer may go.
    std::mutex lock;
    std::map<uintptr_t, std::pair<transfer_event_handler, void *>> map;
};

event_handlers &handlers() {
    static event_handlers instance;
    return instance;
}

// Set while this thread runs the handlers.
thread_local bool t_publishing = false;

uintptr_t key_of(transfer_event_handler handler) {
    return reinterpret_cast<uintptr_t>(handler);
}

using upload_handlers = std::vector<std::pair<pmsd_file_transporter_upload_handler, void *>>;

// The module state, one per process.
struct module_state {
    // Apart from the atomic flag, these fields have no lock of their own, so they are to be set
    // while no transfer is running.
    bool initialised = false;
    pupnp *upnp = nullptr;
    uint16_t ake_port = 0;
    std::string private_data_home_path;
    upload_handlers pre_upload;
    upload_handlers post_upload;
    // Atomic because start and stop write it while other threads may be asking whether a transfer
    // can begin.
    std::atomic<bool> transportable{false};
    // Exists only between a successful init and free; NULL otherwise.
    dtcp_transport_task_manager *task_manager = nullptr;
    uint32_t reserved_space_mb = 0;
    dtcp_transporter_exporter exporter;
    pmetadata_populator_manager *populator_manager = nullptr;
    // Set before start, read by the request threads.
    dtcp_transporter_listener pre;
    dtcp_transporter_listener post;
};

module_state g_state;

// The whole text as an unsigned decimal number of the given width.
template <typename T>
bool scan_whole(const char *text, T *out, size_t (*scan)(const char *, T *)) {
    // The scan has to consume the whole text: for "12x" a scan that stops after 2 characters does
    // not match the length 3, so the text is refused. NULL and empty texts are refused as well.
    return text != nullptr && text[0] != '\0' && scan(text, out) == strlen(text);
}

}  // namespace

bool dtcp_transporter_init(void) {
    pu_log_d(kTag, "+++ init");
    if (g_state.initialised) {
        pu_log_e(kTag, "the DTCP transporter is initialised twice");
        return false;
    }
    g_state.upnp = nullptr;
    g_state.ake_port = 0;
    g_state.private_data_home_path.clear();
    g_state.pre_upload.clear();
    g_state.post_upload.clear();
    g_state.transportable = false;
    g_state.reserved_space_mb = 0;
    g_state.pre = {};
    g_state.post = {};
    g_state.populator_manager = nullptr;
    // The exporter is given the publish function, so its events reach the same handlers as the
    // other transfers' events.
    if (!dtcp_transporter_exporter_init(&g_state.exporter, dtcp_transporter_publish_event)) {
        pu_log_e(kTag, "cannot set up the DTCP exporter");
        return false;
    }
    g_state.task_manager = dtcp_transport_task_manager_create();
    // If the manager cannot be created, the bridge is not tried. The clean-up below serves both
    // cases, since freeing a NULL manager does nothing, and it also releases the exporter set up
    // earlier.
    if (g_state.task_manager == nullptr || !pemra::dmsp::dtcp::dtcpbridge::create()) {
        dtcp_transport_task_manager_free(g_state.task_manager);
        g_state.task_manager = nullptr;
        dtcp_transporter_exporter_free(&g_state.exporter);
        pu_log_e(kTag, "cannot set up the DTCP transporter");
        return false;
    }
    // Parsed DIDL-Lite keeps the broadcast profile of recordings.
    pav_didl_register_attribute_name("ARIB.OR.JP_PN", 6);
    g_state.initialised = true;
    pu_log_d(kTag, "--- init");
    return true;
}

// Does not stop anything: stop has to come first, because the task manager is freed here even if
// tasks are still registered. Without a successful init it does nothing, so a second call is
// harmless.
void dtcp_transporter_free(void) {
    if (!g_state.initialised) return;
    dtcp_transport_task_manager_free(g_state.task_manager);
    g_state.task_manager = nullptr;
    pemra::dmsp::dtcp::dtcpbridge::destroy();
    dtcp_transporter_exporter_free(&g_state.exporter);
    g_state.pre_upload.clear();
    g_state.post_upload.clear();
    g_state.private_data_home_path.clear();
    g_state.pre = {};
    g_state.post = {};
    g_state.initialised = false;
}

bool dtcp_transporter_set_parameters(pu_param *parameters) {
    pu_log_d(kTag, "+++ set_parameter");
    const char *max = pu_param_get_value_by_name(parameters, "max_dtcp_stream_count");
    const char *port = pu_param_get_value_by_name(parameters, "ake_port");
    const char *path = pu_param_get_value_by_name(parameters, "private_data_home_path");
    const char *reserved = pu_param_get_value_by_name(parameters, "reserved_space_mb");
    uint32_t max_count = 0, reserved_mb = 0;
    uint16_t ake_port = 0;
    // Everything is checked before anything is stored, so a refused call leaves the earlier
    // settings as they were. Port and path are required, the other two optional. A port of "0" or
    // an empty path passes here but makes start fail.
    if (!g_state.initialised || (max && !scan_whole(max, &max_count, pu_str_scan_uint32)) ||
        !scan_whole(port, &ake_port, pu_str_scan_uint16) || path == nullptr ||
        (reserved && !scan_whole(reserved, &reserved_mb, pu_str_scan_uint32))) {
        pu_log_e(kTag,
                 "the DTCP transporter's parameters are refused: not initialised, or a maximum, "
                 "port, path or reserved size missing or not a number");
        return false;
    }
    // A missing maximum keeps the limit set before, whereas a missing reserved size puts that
    // value back to 0.
    if (max) dtcp_transport_task_manager_set_max(g_state.task_manager, max_count);
    g_state.ake_port = ake_port;
    g_state.private_data_home_path = path;
    g_state.reserved_space_mb = reserved_mb;
    pu_log_d(kTag, "--- set_parameter");
    return true;
}

bool dtcp_transporter_set_upnp(pupnp *upnp) {
    if (upnp == nullptr || pupnp_get_impl(upnp) == nullptr) return false;
    // The first object given stays until the next init; later calls repeat the checks on that one.
    // It is stored before the description is checked, so a call that failed for lack of a
    // description can be made again.
    if (g_state.upnp == nullptr) g_state.upnp = upnp;
    // The bridge and the exporter name the device of the first description.
    pu_array *descs = pupnp_dvc_get_desc_array(g_state.upnp);
    if (descs == nullptr || pu_array_count(descs) == 0 ||
        pu_array_count(&static_cast<pupnp_dvcdsc *>(pu_array_get_pos(descs, 0))->devices) == 0) {
        pu_log_e(kTag, "set_upnp: the device has no description");
        return false;
    }
    return dtcp_transporter_exporter_set_upnp(&g_state.exporter, g_state.upnp);
}

bool dtcp_transporter_start(void) {
    using pemra::dmsp::dtcp::dtcpbridge;
    pu_log_d(kTag, "+++ start");
    if (!g_state.initialised || g_state.ake_port == 0 || g_state.private_data_home_path.empty()) {
        pu_log_e(kTag, "Invalid configuration.");
        pu_log_e(kTag, "the DTCP transporter is not started");
        return false;
    }
    // The bridge takes its settings before it starts, and the task manager opens only once the
    // bridge runs.
    dtcpbridge::set_upnp(g_state.upnp);
    dtcpbridge::set_private_data_home_path(g_state.private_data_home_path.c_str());
    dtcpbridge::set_ake_port(g_state.ake_port);
    if (!dtcpbridge::start()) {
        pu_log_e(kTag, "cannot start the DTCP bridge; the DTCP transporter is not started");
        return false;
    }
    dtcp_transport_task_manager_start(g_state.task_manager);
    dtcp_transporter_exporter_set_ake_port(&g_state.exporter, g_state.ake_port);
    // Raised last, so no transfer is let in before the bridge, the task manager and the exporter's
    // port are ready.
    g_state.transportable = true;
    pu_log_d(kTag, "--- start");
    return true;
}

void dtcp_transporter_stop(void) {
    pu_log_d(kTag, "+++ stop");
    uint64_t begin = 0, end = 0;
    pu_time_monotonic_msec(&begin);
    // Lowered first to keep new transfers out while the running ones are being cancelled.
    g_state.transportable = false;
    if (g_state.initialised) {
        // Blocks until every registered transfer has removed its task. The exporter and the bridge
        // are stopped only afterwards, so they stay up while those transfers wind down.
        dtcp_transport_task_manager_stop(g_state.task_manager);
        dtcp_transporter_exporter_stop(&g_state.exporter);
    }
    pemra::dmsp::dtcp::dtcpbridge::stop();
    pu_time_monotonic_msec(&end);
    pu_log_dv(kTag, "--- stop: %ums", static_cast<unsigned>(end - begin));
}

bool dtcp_transporter_is_transportable(void) {
    return g_state.transportable;
}

bool dtcp_transporter_add_pre_upload_handler(pmsd_file_transporter_upload_handler handler,
                                             void *user) {
    if (handler == nullptr) return false;
    g_state.pre_upload.emplace_back(handler, user);
    return true;
}

bool dtcp_transporter_add_post_upload_handler(pmsd_file_transporter_upload_handler handler,
                                              void *user) {
    if (handler == nullptr) return false;
    g_state.post_upload.emplace_back(handler, user);
    return true;
}

bool dtcp_transporter_run_upload_handlers(bool post, pmsd_file_transporter_upload_event *event) {
    // Handlers run in the order they were added, and the first one that returns false ends the
    // walk, so those after it are not called. With no handlers the result is true.
    for (const auto &[handler, user] : post ? g_state.post_upload : g_state.pre_upload) {
        if (!handler(event, user)) return false;
    }
    return true;
}

uint32_t dtcp_transporter_get_reserved_space_mb(void) {
    return g_state.reserved_space_mb;
}

// Despite its name this registers the task: after true, the caller must pass the task to
// dtcp_transporter_remove_task when the transfer ends, or its place stays taken and stop waits for
// it. The call can block while a cancelled transfer makes room.
bool dtcp_transporter_check_stream_count(dtcp_transport_task *task) {
    if (!g_state.transportable) return false;
    return dtcp_transport_task_manager_add(g_state.task_manager, task) != nullptr;
}

bool dtcp_transporter_remove_task(const dtcp_transport_task *task) {
    if (g_state.task_manager) dtcp_transport_task_manager_remove(g_state.task_manager, task);
    return true;
}

bool dtcp_transporter_add_event_handler(transfer_event_handler handler, void *user) {
    if (handler == nullptr) return false;
    // A handler runs while its own thread holds the map's lock, so locking again here would
    // deadlock. Other threads simply wait until the publish is over.
    if (t_publishing) {
        pu_log_e(kTag, "add_event_handler: refused inside a transfer-event handler");
        return false;
    }
    event_handlers &h = handlers();
    std::lock_guard<std::mutex> guard(h.lock);
    // Adding a handler that is already present replaces its user pointer, so one function is
    // called once per event, with the latest pointer.
    h.map[key_of(handler)] = {handler, user};
    return true;
}

bool dtcp_transporter_remove_event_handler(transfer_event_handler handler, void *) {
    if (t_publishing) {
        pu_log_e(kTag, "remove_event_handler: refused inside a transfer-event handler");
        return false;
    }
    event_handlers &h = handlers();
    std::lock_guard<std::mutex> guard(h.lock);
    h.map.erase(key_of(handler));
    return true;
}

// Runs the handlers on the calling thread with the lock held, so a slow handler delays every other
// publish, add and remove. A handler must not publish an event itself, as the lock cannot be taken
// twice by one thread.
void dtcp_transporter_publish_event(const transfer_event &event) {
    event_handlers &h = handlers();
    std::lock_guard<std::mutex> guard(h.lock);
    t_publishing = true;
    for (const auto &entry : h.map) entry.second.first(event, entry.second.second);
    t_publishing = false;
}

// Gives a multiple of 192 between 130944 and 4194240. For example 1000000 leaves a remainder of 64
// and becomes 999936. The two fixed results are the limits 131072 and 4194304 rounded down in the
// same way, so the size does not jump at either end.
uint32_t dtcp_transporter_pcp_payload_size(uint32_t bytes_per_sec) {
    if (bytes_per_sec < 131072u) {
        pu_log_wv(kTag, "BytesPerSec[%ubytes] is lower than 128KB.", bytes_per_sec);
        return 130944u;
    }
    if (bytes_per_sec > 4194304u) {
        pu_log_wv(kTag, "BytesPerSec[%ubytes] is more than 4MB.", bytes_per_sec);
        return 4194240u;
    }
    return bytes_per_sec - bytes_per_sec % 192u;
}

// Fills both strings in every case and always returns true; a status that cannot be read shows
// only in the log. The three flag texts differ in their fifth digit alone: 0 by default, 2 for
// copyable, 1 for movable.
bool get_additional_info(const char *path, std::string *op, std::string *flags) {
    static const char kDefault[] = "01710000000000000000000000000000";
    static const char kCopyable[] = "01712000000000000000000000000000";
    static const char kMovable[] = "01711000000000000000000000000000";
    *op = "10";
    *flags = kDefault;
    if (path == nullptr) return true;
    cipher_file_cci_status cci = {};
    if (!dtcp_lib_succeeded(
            cipher_file_get_cci_status(path, &cci, cipher_file_context_global_get_instance()))) {
        pu_log_wv(kTag, "get_additional_info: !!! cipher_file_get_cci_status: path[%s]", path);
        *flags = kMovable;
        return true;
    }
    // Content that may still be copied gets the copyable flags whatever its movable field says.
    // That field counts only once no more copies are allowed.
    if (cci.cci == PDRM_CCI_COPY_FREE || cci.cci == PDRM_CCI_COPY_ONE_GENERATION) {
        *flags = kCopyable;
    } else if (cci.cci == PDRM_CCI_NO_MORE_COPIES && cci.movable) {
        *flags = kMovable;
    } else {
        pu_log_wv(kTag,
                  "%s: copy control cci[%u] movable[%u] is neither copyable nor movable; "
                  "the default flags are kept",
                  path, cci.cci, cci.movable);
    }
    return true;
}

dtcp_transporter_exporter *dtcp_transporter_get_exporter(void) {
    return &g_state.exporter;
}

// Only the pointer is kept, and free leaves the manager alone, so the caller must keep it alive
// while it is in use here.
bool dtcp_transporter_set_populator_manager(pmetadata_populator_manager *manager) {
    g_state.populator_manager = manager;
    return true;
}

pmetadata_populator_manager *dtcp_transporter_get_populator_manager(void) {
    return g_state.populator_manager;
}

// There is one listener on each side: a new one replaces the old.
bool dtcp_transporter_set_pre_listener(pmsd_transport_event_listener listener, void *user) {
    g_state.pre = {listener, user};
    return true;
}

bool dtcp_transporter_set_post_listener(pmsd_transport_event_listener listener, void *user) {
    g_state.post = {listener, user};
    return true;
}

// Returns a copy of the function and user pair, so a later change does not reach a caller that
// already fetched it.
dtcp_transporter_listener dtcp_transporter_get_pre_listener(void) {
    return g_state.pre;
}

dtcp_transporter_listener dtcp_transporter_get_post_listener(void) {
    return g_state.post;
}

bool dtcp_transporter_is_waiting(void) {
    // The NULL test covers calls before init and after free, which answer false.
    return g_state.task_manager != nullptr &&
           dtcp_transport_task_manager_is_waiting(g_state.task_manager);
}
