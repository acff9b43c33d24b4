// The TransferTool service: its state, init and free, start and stop, the control point's
// handlers, the browser hooks and the service's registration.
#include "transfer/tool/transfer_tool.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <new>

#include "automation/downloader/downloader.h"
#include "av/pav_didl_name.h"
#include "control/json_frame.h"
#include "server/app/digital_media_server.h"
#include "server/cds/cds_entity.h"
#include "server/services/dmspu_upnp.h"
#include "transfer/remote/dvcdsc_device.h"
#include "transfer/remote/record_destination.h"
#include "transfer/tool/transfer_tool_http.h"
#include "transfer/tool/transfer_tool_transfer.h"
#include "transfer/tool/wol.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_ssdp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_svcmgr.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Builds and runs the service around one heap-allocated state. Init opens the databases and
// managers and hands the state to the JSON frame, which later destroys, starts and stops it
// through kBinding. Starting binds the content database and then runs the control point, the
// transfer manager, the reservation manager and the downloader in that order. Devices that the
// control point finds pass allow-join, which hangs a parsed record on the device for the join and
// leave handlers. Other code reaches the service by name through query_interface, including the
// browser hooks. Ready flags and null pointers record how far init came, so one teardown serves
// both failure and normal free.
constexpr const char *kTag = "transfer_tool";
constexpr const char *kMediaServerType = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char *kDocumentType = "urn:schemas-harlok-com:service:document:1";
constexpr const char *kMediaTransportId = "urn:harlok-com:serviceId:HttpMediaTransport";
constexpr const char *kAddHookName = "transfer_tool_interface_name_add_browser_hook";
constexpr const char *kDelHookName = "transfer_tool_interface_name_del_browser_hook";
// The download directory's file: its first line, at most this long.
constexpr size_t kUploadDirLineMax = 4096;

// bind_cds casts an untyped interface function to this type, so the signature has to match what
// the ContentDirectory component exports; the compiler cannot check it.
typedef pcdsrdb *(*get_pcdsrdb_function)(pupnp_dvc_service_instance *);

// Null means either that the instance has no service or that the parameter is absent; require
// turns both into the same failure.
const char *param(pupnp_dvc_service_instance *instance, const char *name) {
    return instance->service == nullptr
               ? nullptr
               : pu_param_get_value_by_name(&instance->service->params, name);
}

// Yields "?" when the address cannot be read, so log lines have text to print. Allow-join also
// uses the result as the lookup key for find_mac.
std::string ip_text(const pu_ip *ip) {
    int family = 0;
    char host[PU_IP_HOST_SIZE];
    uint16_t port = 0;
    return pu_ip_get(ip, &family, host, &port) ? std::string(host) : std::string("?");
}

// Takes a record that was allocated on its own, as allow-join does: the first call releases what
// the record holds, the second the block itself. Elements inside a record array must not come
// here. Null is accepted, so callers need no check.
void free_record(dvcdsc_device *record) {
    if (record == nullptr) return;
    dvcdsc_device_free(record);
    pu_alloc_free(record);
}

// Undoes init, in reverse order, for whatever is ready. The control point goes first of all
// (after its handlers are gone) so nothing it calls can meet a freed part.
void teardown(transfer_tool *t) {
    // A control point that was initialised but never started, as after a failed init, skips the
    // stop.
    if (t->control_point_ready && pupnp_cp_dvcmgr_is_running(&t->control_point)) {
        pupnp_cp_dvcmgr_stop(&t->control_point);
    }
    if (t->uploads_ready) {
        upload_info_getter_drain(&t->uploads);
        upload_info_getter_free(&t->uploads);
        t->uploads_ready = false;
    }
    // Each handler is removed with the same function and argument it was set with, while the
    // control point object still exists.
    if (t->control_point_ready) {
        pupnp_cp_dvcmgr_remove_allow_join_handler2(&t->control_point, transfer_tool_allow_join, t);
        pupnp_cp_dvcmgr_remove_join_handler2(&t->control_point, transfer_tool_on_join, t);
        pupnp_cp_dvcmgr_remove_leave_handler2(&t->control_point, transfer_tool_on_leave, t);
    }
    if (t->downloader_ready) downloader_free();
    t->downloader_ready = false;
    if (t->reservations_ready) move_reservation_manager_free(&t->reservations);
    t->reservations_ready = false;
    // The transfer manager was given the log at init, so it goes before logdb_close below.
    if (t->transfers_ready) transfer_manager_free(&t->transfers);
    t->transfers_ready = false;
    if (t->devices != nullptr) didb_close(t->devices);
    t->devices = nullptr;
    if (t->log != nullptr) logdb_close(t->log);
    t->log = nullptr;
    // The control point's storage outlives its stop: the upload getter and the reservation manager
    // were both given a pointer to it, so it is freed after them.
    if (t->control_point_ready) pupnp_cp_dvcmgr_free(&t->control_point);
    t->control_point_ready = false;
    pu_str_array_free(&t->sync_dirs);
}

// An empty value counts as missing, just like an absent one. On success the pointer refers to the
// service's own parameter text, so a caller that keeps it longer makes a copy, as set_up does for
// the PIN path.
bool require(pupnp_dvc_service_instance *instance, const char *name, const char **value) {
    *value = param(instance, name);
    if (*value == nullptr || **value == '\0') {
        pu_log_ev(kTag, "the service parameter \"%s\" is missing", name);
        return false;
    }
    return true;
}

// An existing directory is success, so repeated starts of the process pass here without creating
// anything.
bool make_data_dir(const char *path) {
    if (pu_file_is_dir(path)) return true;
    if (transfer_manager_make_directories(path)) return true;
    pu_log_ev(kTag, "cannot make the data directory %s", path);
    return false;
}

// Fills the state; false after logging what failed (the caller tears down).
bool set_up(transfer_tool *t, pupnp_dvc_service_instance *instance) {
    const char *logdb_path = nullptr;
    const char *data_dir = nullptr;
    const char *didb_path = nullptr;
    const char *pin_path = nullptr;
    const char *band_path = nullptr;
    // All five paths are read before anything is opened, so a missing one returns with no part to
    // undo. The chain stops at the first missing name, and just that one is logged.
    if (!require(instance, "logdb_path", &logdb_path) ||
        !require(instance, "data_dir_path", &data_dir) ||
        !require(instance, "didb_path", &didb_path) ||
        !require(instance, "pin_code_path", &pin_path) ||
        !require(instance, "dn_band_limit_path", &band_path)) {
        return false;
    }
    // The control point learns of devices through SSDP, so searching and listening are switched on
    // before it is set up.
    pupnp_enable_ssdp_search(t->upnp, true);
    pupnp_enable_ssdp_listener(t->upnp, true);
    if (!pupnp_cp_dvcmgr_init(&t->control_point, t->upnp)) return false;
    // Set directly after the init succeeds and before the handlers are added, so a failed handler
    // registration still gets the control point freed by teardown. The other ready flags below
    // follow the same pattern.
    t->control_point_ready = true;
    if (!pupnp_cp_dvcmgr_set_allow_join_handler(&t->control_point, transfer_tool_allow_join, t) ||
        !pupnp_cp_dvcmgr_set_join_handler(&t->control_point, transfer_tool_on_join, t) ||
        !pupnp_cp_dvcmgr_set_leave_handler(&t->control_point, transfer_tool_on_leave, t)) {
        return false;
    }
    // Allow-join compares against this copy to refuse the own device. Without a UDN it stays empty
    // and matches no device that has a non-empty one.
    if (instance->device != nullptr && instance->device->udn != nullptr) {
        t->udn = instance->device->udn;
    }
    if (!logdb_open(&t->log, logdb_path, nullptr)) {
        pu_log_ev(kTag, "cannot open the transfer log %s", logdb_path);
        return false;
    }
    if (!make_data_dir(data_dir)) return false;
    // Needs the log opened above, as it receives the handle by value.
    if (!transfer_manager_init(&t->transfers, t, t->upnp, t->log)) return false;
    t->transfers_ready = true;
    if (!didb_open(&t->devices, didb_path, nullptr)) {
        pu_log_ev(kTag, "cannot open the device information database %s", didb_path);
        return false;
    }
    // Takes the control point and the data directory, which is why both are prepared earlier.
    if (!move_reservation_manager_init(&t->reservations, t->upnp, &t->control_point, t, data_dir)) {
        return false;
    }
    t->reservations_ready = true;
    transfer_tool_bind_reservation_hooks(t);
    // The wake function gets the state back as an untyped pointer. The lambda captures nothing,
    // which lets it convert to a plain function pointer.
    transfer_tool_set_service_functions(
        t,
        [](void *service, const char *udn) -> pu_bool {
            return transfer_tool_wake_server(static_cast<transfer_tool *>(service), udn);
        },
        wol_send_magic_packet, nullptr);
    // Receives the device database handle, so didb_open has to come first and teardown frees the
    // getter before closing the database.
    if (!upload_info_getter_init(&t->uploads, t->upnp, &t->control_point, t->devices)) {
        return false;
    }
    t->uploads_ready = true;
    if (!transfer_tool_pin_open(&t->pin, pin_path)) return false;
    t->pin_code_path = pin_path;
    // The downloader has no handle: it is started, stopped and freed by functions without
    // arguments, so downloader_ready is the one sign that this state must free it.
    if (!downloader_init(t->upnp, nullptr, band_path)) {
        pu_log_ev(kTag, "cannot create the downloader with the band limits of %s", band_path);
        return false;
    }
    t->downloader_ready = true;
    // These names are registered last, and a failure here fails init like any other step, with the
    // parts above torn down by the caller.
    return pav_didl_register_namespace("sptv", "urn:schemas-skyperfectv-co-jp:elements-1-0/") &&
           pav_didl_register_element_name("sptv:dlmvListInfo", PAV_DIDL_VALUE_TYPE_STRING) &&
           transfer_tool_json_register_names();
}

// The content database of the ContentDirectory entity.
bool bind_cds(transfer_tool *t) {
    pupnp_dvc_service *cds = nullptr;
    pupnp_dvc_service_instance *instance = t->instance;
    if (!dmspu_upnp_get_device_service(instance->handle, instance->device, kCdsType, &cds)) {
        return false;
    }
    // The database is reached in two steps. The service's query interface gives a component
    // getter; that getter, asked with the database name, gives the component's own query interface
    // and instance. The same name then looks up the function that takes this instance and returns
    // the database.
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        cds->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    pupnp_query_interface qi = nullptr;
    pupnp_dvc_service_instance *component = nullptr;
    const char *name = pmsd_cds_entity_interface_name_get_pcdsrdb();
    if (get == nullptr || !get(&cds->instance, name, &qi, &component) || qi == nullptr) {
        pu_log_ev(kTag, "no component of the ContentDirectory hands out the content database");
        return false;
    }
    auto get_db = reinterpret_cast<get_pcdsrdb_function>(pupnp_query_interface_get(qi, name));
    t->cds = get_db != nullptr ? get_db(component) : nullptr;
    if (t->cds == nullptr) {
        pu_log_ev(kTag, "the ContentDirectory has no content database");
        return false;
    }
    // The download directory: the ContentDirectory's "upload_dir_path", else the device's
    // upload directory file.
    const char *dir_file =
        pu_param_get_value_by_name(&cds->instance.service->params, "upload_dir_path");
    // The device's file is a fallback for a ContentDirectory that names none. A file named by the
    // ContentDirectory skips the existence test below, so failing to read it fails the start.
    if (dir_file == nullptr && instance->device != nullptr) {
        dir_file = pu_param_get_value_by_name(&instance->device->params, "upload_dir_conf_path");
        // The device's file exists once an upload directory was chosen; until then downloads
        // have no default directory, as uploads have none.
        struct stat st;
        // Just ENOENT counts as not chosen yet. With another error, such as EACCES on a parent
        // directory, control goes on to the read below, whose failure is reported and stops the
        // start.
        if (dir_file != nullptr && stat(dir_file, &st) != 0 && errno == ENOENT) {
            pu_log_iv(kTag, "no upload directory file %s: downloads need a destination", dir_file);
            return true;
        }
    }
    if (dir_file == nullptr) return true;
    // One byte more than the longest line, for the terminating zero: 4096 characters fit in 4097
    // bytes.
    char line[kUploadDirLineMax + 1];
    if (!pu_file_get_first_line(dir_file, line, sizeof line)) {
        pu_log_ev(kTag, "cannot read the upload directory file %s", dir_file);
        return false;
    }
    // An empty first line is treated like no choice: the start goes on with a warning and no
    // default directory.
    if (line[0] == '\0') {
        pu_log_wv(kTag, "upload_dir is empty: %s", dir_file);
        return true;
    }
    return transfer_manager_set_download_dir(&t->transfers, line);
}

}  // namespace

// Collects the services with the transport's id and takes the first of document type that carries
// an "ake_port"; one without the parameter is passed over. The output is written only on success,
// so a failed call leaves the caller's value as it was.
pu_bool transfer_tool_get_ake_port(pupnp *upnp, uint16_t *out) {
    pu_array infos;
    pu_array_init(&infos, sizeof(pupnp_dvc_service_instance));
    const char *value = nullptr;
    if (pupnp_dvc_get_service_info(upnp, kMediaTransportId, &infos)) {
        const uint32_t n = pu_array_count(&infos);
        for (uint32_t i = 0; i < n && value == nullptr; ++i) {
            auto *info = static_cast<pupnp_dvc_service_instance *>(pu_array_get_pos(&infos, i));
            if (info->service != nullptr && info->service->service_type != nullptr &&
                strcmp(info->service->service_type, kDocumentType) == 0) {
                value = pu_param_get_value_by_name(&info->service->params, "ake_port");
            }
        }
    }
    uint16_t port = 0;
    // The scan has to consume the whole text: "8080" gives 4 of 4 characters and passes, while
    // "8080x" gives 4 of 5 and is refused. The value is parsed before the array is released, so it
    // need not outlive it.
    const bool ok =
        value != nullptr && *value != '\0' && pu_str_scan_uint16(value, &port) == strlen(value);
    pu_array_free(&infos);
    if (!ok) {
        pu_log_ev(kTag, "%s has no readable \"ake_port\"", kMediaTransportId);
        return false;
    }
    *out = port;
    return true;
}

namespace {

// The MAC of the device at ip: the ARP table, else the stack's own interfaces.
bool find_mac(pupnp *upnp, const std::string &ip, uint8_t mac[6]) {
    pu_arp_array arp;
    pu_arp_array_init(&arp);
    bool found = false;
    if (pu_arp_get_list(&arp)) {
        const uint32_t i = pu_arp_array_find_ip(&arp, ip.c_str());
        // The search reports a miss with an index that is not below the count, so this test must
        // come before the element is read. The interface lookup below works the same way.
        if (i < pu_array_count(&arp)) {
            memcpy(mac, static_cast<pu_arp_entry *>(pu_array_get_pos(&arp, i))->mac, 6);
            found = true;
        }
    }
    pu_array_free(&arp);
    if (found) return true;
    pu_netif_array own;
    pu_netif_array_init(&own);
    if (pupnp_get_netif_array(upnp, &own)) {
        const uint32_t i = pu_netif_array_find_ip(&own, ip.c_str());
        if (i < pu_array_count(&own)) {
            memcpy(mac, static_cast<pu_netif *>(pu_array_get_pos(&own, i))->mac, 6);
            found = true;
        }
    }
    pu_array_free(&own);
    return found;
}

// Saves what is known of an uploadable server, so it can be looked up later in the database.
// Errors are only logged, and the device may still join.
void store_device(transfer_tool *t, const dvcdsc_device *record) {
    dms_info_record info{};
    // Either of the two kinds of move support sets the single stored flag.
    const bool move_res = dvcdsc_device_is_sptv_move_res_supported(record) ||
                          dvcdsc_device_is_catv_move_res_supported(record);
    if (dms_info_record_init(&info, record->udn, record->friendly_name, record->mac,
                             record->hdlnkdoc, move_res, record->lc_poweroff)) {
        if (!didb_put_device_info(t->devices, &info)) {
            pu_log_wv(kTag, "cannot store the device information of %s", record->udn);
        }
        dms_info_record_free(&info);
    }
    // Stored apart from the device information and attempted even when that failed, so one failure
    // does not cost the other part.
    if (!didb_put_upload_profiles(t->devices, record->udn, &record->upload_profiles)) {
        pu_log_wv(kTag, "cannot store the upload profiles of %s", record->udn);
    }
}

pupnp_function query_interface(const char *name);
bool start_parts(transfer_tool *t);
void stop_parts(transfer_tool *t);

// The frame calls these with the accessor passed to json_service_init_with, which is the
// transfer_tool. The destroying entry has to run teardown before the delete, because the struct's
// own destructor does not close the databases or free the managers.
const json_binding kBinding = {
    nullptr,
    [](void *a) {
        auto *t = static_cast<transfer_tool *>(a);
        teardown(t);
        delete t;
    },
    [](void *a, pupnp *) -> pu_bool { return start_parts(static_cast<transfer_tool *>(a)); },
    [](void *a) { stop_parts(static_cast<transfer_tool *>(a)); },
};

}  // namespace

namespace {

// Built on the first call rather than at load time, so it does not depend on when the path table
// of the other source file is initialised.
const json_service_def &service_def() {
    static const json_service_def def = {
        kTag,      TRANSFER_TOOL_SERVICE_ID,  transfer_tool_paths, transfer_tool_path_count,
        &kBinding, TRANSFER_TOOL_MAX_REQUESTS};
    return def;
}

}  // namespace

// The instance's private data is the frame's state, not the tool; the tool is the accessor inside
// it. Casting private_data directly to transfer_tool would read the wrong object.
transfer_tool *transfer_tool_of(pupnp_dvc_service_instance *instance) {
    auto *s = instance != nullptr ? static_cast<json_state *>(instance->private_data) : nullptr;
    return s != nullptr ? static_cast<transfer_tool *>(s->accessor) : nullptr;
}

// The tool belongs to this function until the frame accepts it. On failure of set_up or of the
// frame it is torn down and deleted here; after success the frame's binding does that, and nobody
// else may delete it.
pu_bool transfer_tool_init(pupnp_dvc_service_instance *instance) {
    auto *t = new (std::nothrow) transfer_tool;
    if (t == nullptr) return false;
    t->upnp = instance->handle;
    // Has to precede set_up, as teardown frees this array even after the earliest failure.
    pu_str_array_init(&t->sync_dirs);
    if (!set_up(t, instance) || !json_service_init_with(instance, &service_def(), t)) {
        pu_log_ev(kTag, "!!! init");
        teardown(t);
        delete t;
        return false;
    }
    return true;
}

void transfer_tool_free(pupnp_dvc_service_instance *instance) {
    // The frame drains the requests and then destroys the state through the binding.
    json_service_free(instance);
}

namespace {

// Starts the parts in order of dependence and, on failure, stops just those already running. If
// the downloader fails, for example, the reservation manager, the transfer manager and then the
// control point are stopped; if the port is unreadable, the control point alone is.
bool start_parts(transfer_tool *t) {
    pu_log_iv(kTag, "+++ start");
    if (!bind_cds(t)) {
        pu_log_ev(kTag, "!!! start");
        return false;
    }
    bool ok = pupnp_cp_dvcmgr_set_target_device_type(&t->control_point, kMediaServerType) &&
              pupnp_cp_dvcmgr_start(&t->control_point);
    if (!ok) {
        pu_log_ev(kTag, "!!! start: the control point does not start");
        return false;
    }
    ok = transfer_tool_get_ake_port(t->upnp, &t->ake_port);
    if (ok) {
        // The database and the sync directories are handed over before the manager's start. The
        // directories go by pointer, so the array in the state has to stay in place while the
        // manager uses it.
        transfer_manager_set_cds(&t->transfers, t->cds);
        transfer_manager_set_sync_dirs(&t->transfers, &t->sync_dirs);
        ok = transfer_manager_start(&t->transfers);
    }
    // Remembers whether the reservation manager itself started, because ok also turns false when
    // only the downloader fails, and the two cases need different undoing.
    bool reservations = false;
    if (ok) {
        t->sync = static_cast<fs_sync *>(content_directory_service_get_fs_synchronizer());
        transfer_manager_set_sync(&t->transfers, t->sync);
        // Without a synchronizer the reservation manager is not started and the whole start fails.
        reservations =
            t->sync != nullptr && move_reservation_manager_start(&t->reservations, t->cds);
        ok = reservations && downloader_start();
        if (!ok) {
            if (reservations) move_reservation_manager_stop(&t->reservations);
            transfer_manager_stop(&t->transfers);
        }
    }
    if (!ok) {
        pupnp_cp_dvcmgr_stop(&t->control_point);
        pu_log_ev(kTag, "!!! start");
        return false;
    }
    pu_log_iv(kTag, "--- start");
    return true;
}

// The waits are cancelled first, since stopping the reservation manager while its thread still
// waits could block until the wait ends. The downloader and the reservation manager stop before
// the transfer manager, which was already running when they were started.
void stop_parts(transfer_tool *t) {
    pu_log_iv(kTag, "+++ stop");
    // The reservation manager's thread may be waiting for a server to wake.
    transfer_tool_cancel_waits(t);
    downloader_stop();
    move_reservation_manager_stop(&t->reservations);
    if (pupnp_cp_dvcmgr_is_running(&t->control_point)) pupnp_cp_dvcmgr_stop(&t->control_point);
    transfer_manager_stop(&t->transfers);
    pu_log_iv(kTag, "--- stop");
}

}  // namespace

// The stack hands init a record of its own; start and later steps get the service's lasting
// instance, which the parts use from here on.
pu_bool transfer_tool_start(pupnp_dvc_service_instance *instance) {
    transfer_tool *t = transfer_tool_of(instance);
    if (t == nullptr) return false;
    // Must be set before the call below: the frame's start leads to start_parts, and bind_cds
    // reads this field.
    t->instance = instance;
    return json_service_start(instance);
}

pu_bool transfer_tool_stop(pupnp_dvc_service_instance *instance) {
    return json_service_stop(instance);
}

pu_bool transfer_tool_http(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                           pupnp_dvc_service_http_request *request) {
    return json_service_http(instance, context, request);
}

// Needs an initialised service and a real function; otherwise nothing is added and the caller gets
// false.
pu_bool transfer_tool_add_browser_hook(pupnp_dvc_service_instance *instance,
                                       transfer_tool_browser_hook hook, void *data) {
    transfer_tool *t = transfer_tool_of(instance);
    return t != nullptr && hook != nullptr &&
           transfer_tool_browser_hooks_add(&t->hooks, hook, data);
}

// With no state there are no hooks left to remove, so the result is true and callers may unhook
// after the service has gone.
pu_bool transfer_tool_del_browser_hook(pupnp_dvc_service_instance *instance,
                                       transfer_tool_browser_hook hook, void *data) {
    transfer_tool *t = transfer_tool_of(instance);
    return t == nullptr || transfer_tool_browser_hooks_del(&t->hooks, hook, data);
}

// Decides whether a found device may join and, if so, leaves a heap record in device->user_data
// that the device owns until leave. The checks run from cheap to costly: identity, sender address,
// local network, then parsing the description. A refusal leaves user_data as it was.
pu_bool transfer_tool_allow_join(pupnp_cp_dvcmgr *, pupnp_cp_dvcmgr_device *device,
                                 const pupnp_cp_dvcmgr_dvcdsc *description, void *argument) {
    auto *t = static_cast<transfer_tool *>(argument);
    // The null test comes first because comparing a std::string with a null pointer is undefined.
    if (device->udn == nullptr || t->udn == device->udn) return false;
    const std::string sender = ip_text(&device->sender);
    if (pu_ip_is_loopback(&device->sender) || pupnp_peer_is_box(t->upnp, &device->sender)) {
        pu_log_wv(kTag, "refused %s: its sender %s is the box itself", device->udn, sender.c_str());
        return false;
    }
    pu_netif_array netifs;
    pu_netif_array_init(&netifs);
    // The first interface whose network holds the sender. It points into netifs, so that array is
    // kept until the local address has been taken from it.
    const pu_netif *local = nullptr;
    if (pu_netif_get_list3(nullptr, nullptr, &netifs)) {
        const uint32_t n = pu_array_count(&netifs);
        for (uint32_t i = 0; i < n && local == nullptr; ++i) {
            auto *r = static_cast<const pu_netif *>(pu_array_get_pos(&netifs, i));
            if (pu_netif_network_addr_include(r, &device->sender)) local = r;
        }
    }
    pu_array records;
    dvcdsc_device_array_init(&records);
    dvcdsc_device *record = nullptr;
    bool ok = local != nullptr;
    if (!ok) pu_log_iv(kTag, "refused %s: no local network holds %s", device->udn, sender.c_str());
    if (ok) {
        // One description can yield several devices, so the entry is picked by both UDN and type.
        // After a failed parse the index is a dummy 0, and ok keeps it from being used.
        ok = dvcdsc_device_parser_parse(&records, description->body, description->length,
                                        description->location);
        const uint32_t i =
            ok ? dvcdsc_device_array_find(&records, device->udn, device->device_type) : 0;
        ok = ok && i < pu_array_count(&records);
        if (ok) {
            // The match lives in the array that is freed below, so the device gets its own copy.
            record = static_cast<dvcdsc_device *>(pu_alloc_zero(sizeof(dvcdsc_device)));
            ok = record != nullptr &&
                 dvcdsc_device_clone(
                     static_cast<const dvcdsc_device *>(pu_array_get_pos(&records, i)), record);
            if (!ok) {
                pu_alloc_free(record);
                record = nullptr;
            }
        } else {
            pu_log_iv(kTag, "refused %s: its description %s does not describe it", device->udn,
                      description->location != nullptr ? description->location : "");
        }
    }
    if (ok) {
        dvcdsc_device_set_local_address(record, &local->addr);
        dvcdsc_device_set_address(record, &device->sender);
        uint8_t mac[6] = {};
        // With no MAC found the record keeps what the description gave it, instead of being
        // overwritten with the zeros of the local buffer.
        if (find_mac(t->upnp, sender, mac)) dvcdsc_device_set_mac(record, mac);
    }
    // Success and refusal both pass here, so the arrays are released once. Neither local nor an
    // element of records may be used after this.
    pu_array_free(&netifs);
    dvcdsc_device_array_free_object(&records);
    if (!ok) return false;
    // A device refused by another handler after an earlier allow keeps no stale record.
    free_record(static_cast<dvcdsc_device *>(device->user_data));
    device->user_data = record;
    if (record->uploadable) store_device(t, record);
    return true;
}

void transfer_tool_on_join(pupnp_cp_dvcmgr *, const pupnp_cp_dvcmgr_device *device,
                           const pupnp_cp_dvcmgr_dvcdsc *, void *argument) {
    auto *t = static_cast<transfer_tool *>(argument);
    const auto *record = static_cast<const dvcdsc_device *>(device->user_data);
    // Zero-filled with room for the terminator, so a device without a record logs an empty MAC.
    char mac[PU_NETIF_MAC_TEXT_LENGTH + 1] = {};
    if (record != nullptr) pu_netif_mac_fmt(mac, record->mac);
    pu_log_iv(kTag, "JOIN: %s (%s)",
              record != nullptr && record->friendly_name ? record->friendly_name : "", mac);
    // Requests that woke a server and wait for this UDN go on from here. The record is already
    // attached by allow-join at this point.
    transfer_tool_wake_waits(t, device->udn);
}

void transfer_tool_on_leave(pupnp_cp_dvcmgr *, const pupnp_cp_dvcmgr_device *device, void *) {
    auto *record = static_cast<dvcdsc_device *>(device->user_data);
    pu_log_iv(kTag, "LEAVE: %s",
              record != nullptr && record->friendly_name ? record->friendly_name : "");
    // Comes after the log line, which still reads the name from the record.
    free_record(record);
    // The device arrives as const, but its pointer has to be cleared so that later code cannot
    // reach the freed record.
    const_cast<pupnp_cp_dvcmgr_device *>(device)->user_data = nullptr;
}

// A running transfer is tested first, so "475" wins when both conditions hold. When the result is
// true, status is not written.
pu_bool transfer_tool_check_busy(transfer_tool *tool, const char **status) {
    if (transfer_manager_is_running(&tool->transfers)) {
        *status = "475";
        return false;
    }
    if (move_reservation_manager_is_imminent(&tool->reservations)) {
        *status = "476";
        return false;
    }
    return true;
}

// The statuses do not follow the order of the codes: 2 gives "478" and 3 gives "477". Codes
// without a case, such as 4 to 7, end as "400".
const char *transfer_tool_reservation_error_status(uint32_t code) {
    switch (code) {
        case 0:
            return nullptr;
        case 1:
            return "470";
        case 2:
            return "478";
        case 3:
            return "477";
        case 8:
            return "471";
        case 9:
            return "472";
        case 10:
            return "473";
        default:
            return "400";
    }
}

namespace {

// Start and stop are answered here before the frame is asked, so that callers get
// transfer_tool_start, which stores the lasting instance. Names unknown here fall through to the
// frame, which also receives the init function. A caller must cast the result back to the
// function's real type before calling it.
pupnp_function query_interface(const char *name) {
    if (name == nullptr) return nullptr;
    if (strcmp(name, kAddHookName) == 0) {
        return reinterpret_cast<pupnp_function>(transfer_tool_add_browser_hook);
    }
    if (strcmp(name, kDelHookName) == 0) {
        return reinterpret_cast<pupnp_function>(transfer_tool_del_browser_hook);
    }
    if (strcmp(name, pupnp_dvc_service_interface_name_start()) == 0) {
        return reinterpret_cast<pupnp_function>(transfer_tool_start);
    }
    if (strcmp(name, pupnp_dvc_service_interface_name_stop()) == 0) {
        return reinterpret_cast<pupnp_function>(transfer_tool_stop);
    }
    return json_service_query_interface(name, transfer_tool_init);
}

}  // namespace

pupnp_query_interface transfer_tool_get_query_interface(void) {
    return query_interface;
}

pu_bool transfer_tool_register_service(digital_media_server *server) {
    // Static, so the pointer passed to the registration stays valid after this function returns.
    static const pupnp_dvc_service_interface service = {TRANSFER_TOOL_SERVICE_ID, query_interface};
    // A device description without the service is a valid setup: the result is true, so the
    // server's start is not held up by it.
    if (!pupnp_dvc_declares_service(dms_get_device(server), TRANSFER_TOOL_SERVICE_ID)) {
        pu_log_iv(kTag, "no description declares %s; the service is left out",
                  TRANSFER_TOOL_SERVICE_ID);
        return true;
    }
    if (!pupnp_dvc_register_service(dms_get_device(server), &service)) {
        pu_log_ev(kTag, "cannot register %s", TRANSFER_TOOL_SERVICE_ID);
        return false;
    }
    return true;
}
