// The management device: set-up from dm/device_conf.xml, the X_DeviceManager service with the
// media server's start and stop as its listener, and the start thread.
#include "server/app/device_manager.h"

#include <string.h>

#include <string>

#include "server/app/digital_media_server.h"
#include "server/services/xdms_service.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_urn.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Runs the management device, whose service calls back into the media server to start and stop it.
// Initialisation sets up the device from its description file, registers the services and then
// links the listener to this object, so the object and the server must outlive the device.
// Starting happens on a separate thread, which reports failure through an atomic flag. Stopping
// joins that thread before it touches the device, and freeing comes after stopping.
constexpr const char *kTag = "device_manager";
constexpr const char *kConfTag = "dm_conf";
constexpr const char *kManagerType = "urn:harlok.com:device:X_DMSManager:1";

pu_bool server_start(void *user) {
    return digital_media_server_start(static_cast<device_manager *>(user)->server);
}

// The server's stop has no result to pass on, so the service is told that it succeeded.
pu_bool server_stop(void *user) {
    digital_media_server_stop(static_cast<device_manager *>(user)->server);
    return true;
}

// Read by device_manager_init only; set before it by the program.
pu_bool (*g_json_service)(pupnp *handle) = nullptr;

// Replaces what the buffer held. The + 1 copies the terminating zero too, so data can be used as a
// C string: "dm" puts 3 bytes in the buffer.
bool set_text(pu_uchar_array *out, const char *text) {
    pu_array_truncate(out);
    return pu_array_catn(out, text, static_cast<uint32_t>(strlen(text)) + 1);
}

// The X_DeviceManager service's listener and auto-run path.
bool attach_service(device_manager *dm) {
    static const pupnp_dvc_service_interface xdms = {XDMS_SERVICE_ID,
                                                     xdms_service_get_query_interface()};
    if (!pupnp_dvc_register_service(&dm->handle, &xdms)) {
        pu_log_ev(kTag, "cannot register %s", XDMS_SERVICE_ID);
        return false;
    }
    if (g_json_service != nullptr && !g_json_service(&dm->handle)) {
        pu_log_ev(kTag, "cannot register the JSON service of %s", XDMS_SERVICE_ID);
        return false;
    }
    pu_array infos;
    pu_array_init(&infos, sizeof(pupnp_dvc_service_instance));
    pu_uchar_array path;
    pu_uchar_array_init(&path);
    // The service instance can be looked up only once the interface is registered and the device
    // set up. An empty result counts as failure, which guards the access to element 0 below.
    bool ok = pupnp_dvc_get_service_info(&dm->handle, XDMS_SERVICE_ID, &infos) &&
              pu_array_count(&infos) > 0;
    if (ok) {
        auto *service = static_cast<pupnp_dvc_service_instance *>(pu_array_get_pos(&infos, 0));
        // The listener gets dm as its user pointer, which server_start and server_stop cast back
        // to reach the server. The && chain leaves the auto-run path unset if either earlier step
        // fails.
        ok = xdms_service_add_listener(service, server_start, server_stop, dm) &&
             dm_conf_get_auto_run_conf_path(dm, &path) &&
             xdms_service_set_auto_run_path(service, reinterpret_cast<const char *>(path.data));
    }
    pu_array_free(&path);
    pu_array_free(&infos);
    return ok;
}

}  // namespace

void device_manager_provide_json_service(pu_bool (*register_function)(pupnp *handle)) {
    g_json_service = register_function;
}

pu_bool dm_conf_get_device_conf_path(const char *conf_path, pu_uchar_array *out) {
    if (conf_path == nullptr) return false;
    const std::string sep(1, pu_file_separator());
    const std::string path = std::string(conf_path) + sep + "dm" + sep + "device_conf.xml";
    return set_text(out, path.c_str());
}

pu_bool dm_conf_get_auto_run_conf_path(device_manager *dm, pu_uchar_array *out) {
    pu_array *descs = pupnp_dvc_get_desc_array(&dm->handle);
    if (descs != nullptr && pu_array_count(descs) > 0) {
        auto *desc = static_cast<pupnp_dvcdsc *>(pu_array_get_pos(descs, 0));
        for (uint32_t i = 0; i < pu_array_count(&desc->devices); ++i) {
            auto *d = static_cast<pupnp_dvcdsc_device *>(pu_array_get_pos(&desc->devices, i));
            // Accepts the manager type in version 1 or later and skips devices without a type.
            if (d->device_type == nullptr || !pupnp_urn_version_ge(d->device_type, kManagerType)) {
                continue;
            }
            const char *value = pu_param_get_value_by_name(&d->params, "auto_run_conf_path");
            // The first matching device decides: if it lacks the parameter, later devices are not
            // tried and the call fails.
            if (value == nullptr) break;
            pu_log_dv(kConfTag, "%s=%s", "auto_run_conf_path", value);
            return set_text(out, value);
        }
    }
    pu_log_ev(kConfTag, "no %s device with auto_run_conf_path", kManagerType);
    return false;
}

pu_bool device_manager_init(device_manager *dm, digital_media_server *server,
                            const char *conf_path) {
    // Clears thread_started and failed, which the start and stop functions rely on. Calling this
    // on a running device would lose its handle and thread.
    memset(dm, 0, sizeof(*dm));
    dm->server = server;
    if (conf_path == nullptr || !pu_str_clone(conf_path, &dm->conf_path)) return false;
    if (!pupnp_init(&dm->handle, 0, 0)) {
        pu_log_ev(kTag, "cannot create the management device");
        pu_alloc_free(dm->conf_path);
        dm->conf_path = nullptr;
        return false;
    }
    pu_uchar_array path;
    pu_uchar_array_init(&path);
    // The monitor and HTTP server are enabled before the set-up. SSDP is not enabled here, unlike
    // in the media server's dms_device_setup.
    bool ok = pupnp_enable_netif_monitor(&dm->handle, true) &&
              pupnp_dvc_enable_http_server(&dm->handle, true) &&
              dm_conf_get_device_conf_path(conf_path, &path);
    if (ok && !pupnp_dvc_setup(&dm->handle, reinterpret_cast<const char *>(path.data))) {
        pu_log_ev(kTag, "cannot set up the management device from %s",
                  reinterpret_cast<const char *>(path.data));
        ok = false;
    }
    pu_array_free(&path);
    ok = ok && attach_service(dm);
    if (!ok) {
        // Every failure after pupnp_init ends here, so the caller has no device to free after a
        // false result.
        pupnp_free(&dm->handle);
        pu_alloc_free(dm->conf_path);
        dm->conf_path = nullptr;
    }
    return ok;
}

void start_device_manager(void *argument) {
    auto *dm = static_cast<device_manager *>(argument);
    if (!pupnp_start(&dm->handle)) {
        pu_log_e(kTag, "cannot start the management device");
        uint16_t port = 0;
        pupnp_get_http_port(&dm->handle, &port);
        pu_log_ev(kTag, "cannot start the management device (HTTP port %u)",
                  static_cast<unsigned>(port));
        // The release store pairs with the acquire load in device_manager_has_failed, so another
        // thread can poll the flag without a lock.
        __atomic_store_n(&dm->failed, 1, __ATOMIC_RELEASE);
    }
}

pu_bool device_manager_start(device_manager *dm) {
    // thread_started is a plain field, so start and stop are to be called from one thread or under
    // the caller's own lock.
    if (dm->thread_started) return true;
    if (!pu_thread_create(&dm->thread, 0, start_device_manager, dm)) {
        pu_log_ev(kTag, "cannot start the management device's thread");
        return false;
    }
    dm->thread_started = 1;
    return true;
}

pu_bool device_manager_has_failed(const device_manager *dm) {
    return __atomic_load_n(&dm->failed, __ATOMIC_ACQUIRE) != 0;
}

void device_manager_stop(device_manager *dm) {
    if (!dm->thread_started) return;
    // After the join the start attempt has finished and the failed flag is final. Without it,
    // pupnp_stop could run while pupnp_start is still working on the same handle.
    pu_thread_join(&dm->thread);
    // A device that failed to start is not stopped, but the thread is still joined and its flag
    // cleared.
    if (!device_manager_has_failed(dm)) pupnp_stop(&dm->handle);
    dm->thread_started = 0;
}

// Neither joins the thread nor stops the device, so device_manager_stop comes first. The server is
// not owned here; only the pointer is dropped.
void device_manager_free(device_manager *dm) {
    pupnp_free(&dm->handle);
    pu_alloc_free(dm->conf_path);
    dm->conf_path = nullptr;
    dm->server = nullptr;
}
