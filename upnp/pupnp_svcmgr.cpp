// The service manager (see pupnp_svcmgr.h).
//
// Decisions a reader would not guess:
// - A registration is all or nothing: when any declaration of the id fails, the services this
//   call registered are freed again and the call fails with the cause logged, so a caller
//   never runs with half a service.
// - A plug-in whose load_plugin fails may already have registered services; they are freed
//   while its library is still loaded, and only then is the library unloaded.
// - Room for a plug-in's handle is reserved before load_plugin runs, so a plug-in that loaded
//   successfully is never unloaded behind the services it registered.
#include "upnp/pupnp_svcmgr.h"

#include <string.h>
#include <unistd.h>

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_svcmgr_private.h"
#include "upnp/pupnp_urn.h"
#include "util/pu_alloc.h"
#include "util/pu_dlib.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Binds service implementations to the service entries of the device descriptions and drives them
// through their life. Registration walks the descriptions and appends one record per matching
// entry; built-in services and plug-ins take the same way in. The owner then runs start_before,
// start and start_after, and later the stop counterparts, each a pass over the one services array
// in which steps are looked up by name through the service's query interface. UPnP entries also
// carry an event manager, reached through an optional table of operations. Requests find their
// service by URL path, and a flat list of handler and argument pairs runs before UPnP actions.
constexpr const char *kTag = "pupnp_svcmgr";

// The pointer goes into the array's own storage, so it must not be kept across an append, which
// may move the elements, or across a truncation.
pupnp_dvc_service *service_at(const pu_array *services, uint32_t i) {
    return static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
}

// The kind is read from the description entry the record points to, not from the record, so that
// entry must stay in place for as long as the service is registered.
bool is_upnp(const pupnp_dvc_service *service) {
    return service->instance.service->type == PUPNP_DVCDSC_SERVICE_TYPE_UPNP;
}

// The id as the description entry spells it, used for log lines; the record's own service_id comes
// from the implementation, and registration has checked that the two are equal.
const char *entry_id(const pupnp_dvc_service *service) {
    return service->instance.service->service_id;
}

// The query interface hands out untyped pointers, so F must be the exact function type that
// belongs to the name; the compiler cannot check the pairing. A null result means that the service
// does not offer the step.
template <typename F>
F lookup(const pupnp_dvc_service *service, const char *(*name)(void)) {
    return reinterpret_cast<F>(pupnp_query_interface_get(service->query_interface, name()));
}

// absent_result decides what a missing step means: false where the step is required (init, start),
// true where it is optional, such as start_before, so that a service without it counts as having
// passed. The cleanup paths ignore the result.
bool call_step(pupnp_dvc_service *service, const char *(*name)(void), bool absent_result) {
    auto step = lookup<pupnp_dvc_service_step_function>(service, name);
    return step == nullptr ? absent_result : step(&service->instance) != 0;
}

// Accepts null, which is what HTTP services carry, and also UPnP services registered while no
// event manager operations were installed.
void evtmgr_free(pupnp_dvc_evtmgr *manager) {
    const pupnp_dvc_evtmgr_ops *ops = pupnp_parts_get_evtmgr();
    if (manager != nullptr && ops != nullptr && ops->free != nullptr) ops->free(manager);
}

// Having nothing to start counts as success: an HTTP service, a record without an event manager or
// an operations table without start must not make pupnp_svcmgr_start roll back.
bool evtmgr_start(pupnp_dvc_service *service) {
    const pupnp_dvc_evtmgr_ops *ops = pupnp_parts_get_evtmgr();
    if (!is_upnp(service) || service->evtmgr == nullptr || ops == nullptr ||
        ops->start == nullptr) {
        return true;
    }
    return ops->start(service->evtmgr);
}

void evtmgr_stop(pupnp_dvc_service *service) {
    const pupnp_dvc_evtmgr_ops *ops = pupnp_parts_get_evtmgr();
    if (is_upnp(service) && service->evtmgr != nullptr && ops != nullptr && ops->stop != nullptr) {
        ops->stop(service->evtmgr);
    }
}

// free and the event manager of one registered service.
void release_service(pupnp_dvc_service *service) {
    // The service's own free runs first, while its event manager still exists; the manager is
    // released only after the service has finished with it.
    auto fn =
        lookup<pupnp_dvc_service_free_function>(service, pupnp_dvc_service_interface_name_free);
    if (fn != nullptr) fn(&service->instance);
    evtmgr_free(service->evtmgr);
    service->evtmgr = nullptr;
}

// Frees the services from index first on.
void drop_services_from(pupnp_svcmgr *manager, uint32_t first) {
    // The records stay in the array until the last free has returned and are then cut off in one
    // step. When first equals the count there is nothing to release and the array is left
    // untouched.
    uint32_t n = pu_array_count(&manager->services);
    for (uint32_t i = first; i < n; ++i) release_service(service_at(&manager->services, i));
    if (first < n) pu_array_truncate_length(&manager->services, first);
}

// Called by the network interface monitor with the manager as argument, as set up in
// pupnp_svcmgr_start. It passes the change on to the event manager of the UPnP services that have
// one.
void netif_changed(void *argument) {
    pupnp_svcmgr *manager = static_cast<pupnp_svcmgr *>(argument);
    const pupnp_dvc_evtmgr_ops *ops = pupnp_parts_get_evtmgr();
    if (ops == nullptr || ops->netif_change_handler == nullptr) return;
    uint32_t n = pu_array_count(&manager->services);
    for (uint32_t i = 0; i < n; ++i) {
        pupnp_dvc_service *service = service_at(&manager->services, i);
        if (is_upnp(service) && service->evtmgr != nullptr) {
            ops->netif_change_handler(service->evtmgr);
        }
    }
}

// An optional unsigned parameter of a UPnP entry; false (logged) when it does not parse.
bool read_uint32_param(const pupnp_dvcdsc_service *entry, const char *name, uint32_t *out) {
    *out = 0;
    // A missing parameter is not an error: the caller gets true and the value 0, which goes to the
    // event manager's create as it is.
    const char *text = pu_param_get_value_by_name(&entry->params, name);
    if (text == nullptr) return true;
    uint32_t value = 0;
    size_t n = pu_str_scan_uint32(text, &value);
    // The number must fill the whole text. For "1800s" the scan stops after 4 characters, text[4]
    // is 's', and the value is refused; an empty text gives n equal to 0 and is refused too.
    if (n == 0 || text[n] != '\0') {
        pu_log_wv(kTag, "invalid %s param value (%s) in device description", name, text);
        return false;
    }
    *out = value;
    return true;
}

// The first interface the query interface must give for the entry's kind but does not.
const char *missing_interface(pupnp_query_interface qi, uint32_t kind) {
    // The tables hold the functions that return the names, not the names themselves. Checking them
    // before init means that a service lacking a required step is turned away before it has
    // acquired anything that would need undoing.
    static const char *(*const kAlways[])(void) = {
        pupnp_dvc_service_interface_name_init, pupnp_dvc_service_interface_name_free,
        pupnp_dvc_service_interface_name_start, pupnp_dvc_service_interface_name_stop};
    static const char *(*const kHttp[])(void) = {pupnp_dvc_service_interface_name_http};
    static const char *(*const kUpnp[])(void) = {
        pupnp_dvc_service_interface_name_upnp_action, pupnp_dvc_service_interface_name_upnp_query,
        pupnp_dvc_service_interface_name_upnp_accept_subscription};
    for (auto name : kAlways) {
        if (pupnp_query_interface_get(qi, name()) == nullptr) return name();
    }
    // Only the HTTP type takes this branch; an entry of another type has to offer the three UPnP
    // interfaces.
    if (kind == PUPNP_DVCDSC_SERVICE_TYPE_HTTP) {
        for (auto name : kHttp) {
            if (pupnp_query_interface_get(qi, name()) == nullptr) return name();
        }
    } else {
        for (auto name : kUpnp) {
            if (pupnp_query_interface_get(qi, name()) == nullptr) return name();
        }
    }
    return nullptr;
}

// Carries one registration through the description walk. declarations counts the entries with a
// matching id, whether or not they registered, so that an id missing from the descriptions can be
// told apart from one whose setup failed.
struct registration {
    pupnp_svcmgr *manager;
    const pupnp_dvc_service_interface *service;
    uint32_t declarations;
    bool failed;
};

// One declaration of the id: build the record, create the event manager, init, append.
bool register_one(registration *reg, pupnp_dvcdsc *desc, pupnp_dvcdsc_device *device,
                  pupnp_dvcdsc_service *entry) {
    // A service without a query interface is refused here, before missing_interface would have to
    // use the null pointer.
    pupnp_query_interface qi = reg->service->query_interface;
    const char *missing = qi == nullptr ? "query interface" : missing_interface(qi, entry->type);
    if (missing != nullptr) {
        pu_log_ev(kTag, "service %s does not answer %s", entry->service_id, missing);
        return false;
    }
    // Zeroing first leaves evtmgr null for HTTP entries and for UPnP entries when no create
    // operation is installed, which is the state the event manager helpers test for.
    pupnp_dvc_service record;
    pu_byte_zero(&record, sizeof(record));
    record.service_id = reg->service->service_id;
    record.query_interface = qi;
    record.instance.handle = reg->manager->state->handle;
    // The instance keeps pointers into the description, not copies. The services must therefore be
    // dropped before the description they were registered from is freed or replaced.
    record.instance.desc = desc;
    record.instance.device = device;
    record.instance.service = entry;
    if (entry->type == PUPNP_DVCDSC_SERVICE_TYPE_UPNP) {
        uint32_t timeout = 0, rate = 0;
        const pupnp_dvc_evtmgr_ops *ops = pupnp_parts_get_evtmgr();
        bool ok = read_uint32_param(entry, "subscription_timeout", &timeout) &&
                  read_uint32_param(entry, "maximum_rate", &rate);
        // Without a create operation ok stays true and the service registers with no event
        // manager. With one, a null result fails the registration, so a UPnP service is not left
        // silently without eventing.
        if (ok && ops != nullptr && ops->create != nullptr) {
            record.evtmgr = ops->create(record.instance.handle, timeout, rate);
            ok = record.evtmgr != nullptr;
        }
        if (!ok) {
            pu_log_ev(kTag, "Failed to initialized service: %s", entry->service_id);
            return false;
        }
    }
    // init receives the instance inside this local record, and the array later holds a copy at
    // another address, so a service must not keep the pointer it gets here. The record is not in
    // the array yet either, so a lookup by id and UDN during init does not find it. When init
    // fails only the event manager is released; the service's free is not called.
    if (!call_step(&record, pupnp_dvc_service_interface_name_init, false)) {
        evtmgr_free(record.evtmgr);
        pu_log_ev(kTag, "Failed to initialized service: %s", entry->service_id);
        return false;
    }
    // By now init has succeeded, so a failed append needs the full release, including the
    // service's own free, unlike the failure of init above.
    if (!pu_array_catn(&reg->manager->services, &record, 1)) {
        release_service(&record);
        pu_log_ev(kTag, "no memory to register service: %s", entry->service_id);
        return false;
    }
    return true;
}

// Entries with another id, or none, are passed over with true so that the walk goes on. The
// failure is also noted in reg, because pupnp_svcmgr_register_service reads the outcome from there
// and not from the result of the walk.
pu_bool visit_declaration(pupnp_dvcdsc_service *entry, pupnp_dvcdsc *desc,
                          pupnp_dvcdsc_device *device, void *argument) {
    registration *reg = static_cast<registration *>(argument);
    if (entry->service_id == nullptr || strcmp(entry->service_id, reg->service->service_id) != 0) {
        return true;
    }
    ++reg->declarations;
    if (register_one(reg, desc, device, entry)) return true;
    reg->failed = true;
    return false;
}

// Both an absent getter and a getter that returns null mean that the built-in service is not
// provided, which counts as success; only a registration that was tried and failed gives false.
bool register_builtin(pupnp_svcmgr *manager, const pupnp_dvc_service_interface *(*get)(void)) {
    if (get == nullptr) return true;
    const pupnp_dvc_service_interface *service = get();
    return service == nullptr || pupnp_svcmgr_register_service(manager, service);
}

// Plug-in loading of the service manager.
bool load_service_plugin(const char *path, int fd, void *argument) {
    pupnp_svcmgr *manager = static_cast<pupnp_svcmgr *>(argument);
    pu_dlib library = nullptr;
    if (!pu_dlib_load_fd(&library, fd, path)) {
        pu_log_ev(kTag, "Failed to load service plugin library[%s].", path);
        return false;
    }
    // The entry point is looked up by its symbol name and cast without a check of its signature,
    // so a plug-in must export exactly the form named in the warning below.
    auto entry =
        reinterpret_cast<pupnp_plugin_load_function>(pu_dlib_name(library, PUPNP_PLUGIN_ENTRY));
    if (entry == nullptr) {
        pu_log_wv(kTag, "no pu_bool load_plugin(pupnp*) interface in %s", path);
        pu_dlib_free(library);
        return false;
    }
    // The reservation asks for a total capacity of count + 1, not for one more element than is
    // free. It is what allows the append after a successful load to go without a check of its
    // result.
    uint32_t count = pu_array_count(&manager->plugins);
    if (pu_array_allocate(&manager->plugins, count + 1) == nullptr) {
        pu_log_wv(kTag, "cannot keep the service plug-in %s: out of memory; it is not loaded",
                  path);
        pu_dlib_free(library);
        return false;
    }
    // Marks where this plug-in's services begin. If 5 are registered and the plug-in adds 2 before
    // it reports failure, indexes 5 and 6 are released and the first 5 stay.
    uint32_t services_before = pu_array_count(&manager->services);
    if (!entry(manager->state->handle)) {
        pu_log_ev(kTag, "Failed to load plugin[%s]", path);
        drop_services_from(manager, services_before);
        pu_dlib_free(library);
        return false;
    }
    pu_ptr_array_cato(&manager->plugins, library);
    return true;
}

// The path is the SCPD path of a UPnP service of the description. The description service
// sits on the first device only, so the SCPDs of embedded devices are looked up here too.
bool is_scpd_path(const pupnp_dvcdsc *desc, const char *path) {
    for (uint32_t d = 0; d < pu_array_count(&desc->devices); ++d) {
        auto *device =
            static_cast<const pupnp_dvcdsc_device *>(pu_array_get_pos(&desc->devices, d));
        for (uint32_t j = 0; j < pu_array_count(&device->services); ++j) {
            auto *entry =
                static_cast<const pupnp_dvcdsc_service *>(pu_array_get_pos(&device->services, j));
            if (entry->type == PUPNP_DVCDSC_SERVICE_TYPE_UPNP && entry->upnp_scpd_url_path &&
                strcmp(entry->upnp_scpd_url_path, path) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Handlers share a pointer array with their arguments, so they are stored as void pointers; the
// same cast on lookup makes them comparable with the stored value.
void *as_pointer(pupnp_dvc_pre_upnp_action_handler handler) {
    return reinterpret_cast<void *>(handler);
}

}  // namespace

// A null directory, or one that cannot be opened, means there are no plug-ins and gives true. A
// file that cannot be opened is skipped, but the first loader that returns false ends the loop and
// becomes the result, so the remaining files are not tried.
bool pupnp_plugin_dir_load(const char *directory, const char *tag, pupnp_plugin_loader load,
                           void *argument) {
    if (directory == nullptr) return true;
    pu_dir dir = pu_dlib_plugin_dir_open(directory, tag, nullptr);
    if (dir == nullptr) return true;
    pu_uchar_array path;
    pu_uchar_array_init(&path);
    bool ok = true;
    for (const char *name = pu_dir_read(dir); ok && name != nullptr; name = pu_dir_read(dir)) {
        // Skips the "." and ".." entries along with hidden files.
        if (name[0] == '.') continue;
        pu_array_truncate(&path);
        // Directory and file name are joined with nothing between them, so the directory has to
        // end with a slash: "/plugins/" and "a.so" give "/plugins/a.so".
        pu_uchar_array_cats(&path, directory);
        pu_uchar_array_cats(&path, name);
        if (!pu_uchar_array_cat0(&path)) {
            ok = false;
            break;
        }
        const char *file = pu_uchar_array_str(&path);
        int fd = pu_dlib_plugin_file_open(file, tag);
        if (fd < 0) continue;
        // The descriptor is lent to the loader for the call and closed here whatever the outcome,
        // so a loader must neither close it nor keep it.
        ok = load(file, fd, argument);
        close(fd);
    }
    pu_array_free(&path);
    pu_dir_close(dir);
    return ok;
}

pu_bool pupnp_svcmgr_init(pupnp_svcmgr *manager, pupnp_impl *state) {
    // The arrays are set up before the asynchronous part is created, since create is handed the
    // manager. If create fails, the manager is still in a state that pupnp_svcmgr_free can take:
    // empty arrays and a null asyncsvcmgr.
    pu_byte_zero(manager, sizeof(*manager));
    manager->state = state;
    pu_array_init(&manager->services, sizeof(pupnp_dvc_service));
    pu_ptr_array_init(&manager->plugins);
    pu_ptr_array_init(&manager->pre_action_handlers);
    const pupnp_dvc_request_ops *ops = pupnp_parts_get_request();
    if (ops != nullptr && ops->asyncsvcmgr_create != nullptr) {
        manager->asyncsvcmgr = ops->asyncsvcmgr_create(manager);
        if (manager->asyncsvcmgr == nullptr) return false;
    }
    return true;
}

void pupnp_svcmgr_free(pupnp_svcmgr *manager) {
    // Services go first because the free function of a plug-in's service is code inside the
    // plug-in's library; the libraries are unloaded further down, once no record refers to them.
    drop_services_from(manager, 0);
    const pupnp_dvc_request_ops *ops = pupnp_parts_get_request();
    if (manager->asyncsvcmgr != nullptr && ops != nullptr && ops->asyncsvcmgr_free != nullptr) {
        ops->asyncsvcmgr_free(manager->asyncsvcmgr);
    }
    manager->asyncsvcmgr = nullptr;
    for (uint32_t i = 0; i < pu_array_count(&manager->plugins); ++i) {
        pu_dlib_free(pu_ptr_array_get_pos(&manager->plugins, i));
    }
    pu_array_free(&manager->services);
    pu_array_free(&manager->plugins);
    pu_array_free(&manager->pre_action_handlers);
}

// Reserves room in the services array ahead of registration. A count of 0 succeeds even if the
// allocation returns null, as nothing was asked for.
pu_bool pupnp_svcmgr_allocate(pupnp_svcmgr *manager, uint32_t count) {
    return pu_array_allocate(&manager->services, count) != nullptr || count == 0;
}

// Stops at the first service that fails and undoes nothing: services earlier in the array have
// already had their start_before, and cleaning up is left to the caller.
pu_bool pupnp_svcmgr_start_before(pupnp_svcmgr *manager) {
    uint32_t n = pu_array_count(&manager->services);
    for (uint32_t i = 0; i < n; ++i) {
        pupnp_dvc_service *service = service_at(&manager->services, i);
        if (!call_step(service, pupnp_dvc_service_interface_name_start_before, true)) {
            pu_log_ev(kTag, "Failed to start_before service: %s", entry_id(service));
            return false;
        }
    }
    return true;
}

pu_bool pupnp_svcmgr_start(pupnp_svcmgr *manager) {
    pupnp_netif_monitor *monitor = &manager->state->netif_monitor;
    // The handler is in place before the first service starts, so an interface change during the
    // loop is already passed on. Each failure path below has to take it off again.
    if (!pupnp_netif_monitor_set_netif_change_handler(monitor, netif_changed, manager)) {
        return false;
    }
    uint32_t n = pu_array_count(&manager->services);
    for (uint32_t i = 0; i < n; ++i) {
        pupnp_dvc_service *service = service_at(&manager->services, i);
        bool ok = call_step(service, pupnp_dvc_service_interface_name_start, false);
        if (ok && !evtmgr_start(service)) {
            // This service did start and only its event manager failed, so it is stopped here; the
            // rollback below covers just the services before it.
            call_step(service, pupnp_dvc_service_interface_name_stop, true);
            ok = false;
        }
        if (ok) continue;
        pu_log_ev(kTag, "Failed to start service: %s", entry_id(service));
        // Undoes the started services in reverse order. If the service at index 2 fails, the test
        // compares 2 and leaves i at 1, so 1 and then 0 are stopped; a failure at index 0 stops
        // none. The index wraps at the end, which is harmless because the function returns.
        while (i-- > 0) {
            pupnp_dvc_service *started = service_at(&manager->services, i);
            evtmgr_stop(started);
            call_step(started, pupnp_dvc_service_interface_name_stop, true);
        }
        pupnp_netif_monitor_remove_netif_change_handler2(monitor, netif_changed, manager);
        return false;
    }
    return true;
}

// Runs when the services are already started. A failure is reported without stopping any of them,
// so the caller has to run the stop steps.
pu_bool pupnp_svcmgr_start_after(pupnp_svcmgr *manager) {
    uint32_t n = pu_array_count(&manager->services);
    for (uint32_t i = 0; i < n; ++i) {
        pupnp_dvc_service *service = service_at(&manager->services, i);
        if (!call_step(service, pupnp_dvc_service_interface_name_start_after, true)) {
            pu_log_ev(kTag, "Failed to start_after service: %s", entry_id(service));
            return false;
        }
    }
    return true;
}

// Unlike the start passes, the stop passes ignore the result of a step and go on, so that one
// service's failure does not keep the others from being stopped.
pu_bool pupnp_svcmgr_stop_before(pupnp_svcmgr *manager) {
    uint32_t n = pu_array_count(&manager->services);
    for (uint32_t i = 0; i < n; ++i) {
        call_step(service_at(&manager->services, i), pupnp_dvc_service_interface_name_stop_before,
                  true);
    }
    return true;
}

pu_bool pupnp_svcmgr_stop(pupnp_svcmgr *manager) {
    uint32_t n = pu_array_count(&manager->services);
    for (uint32_t i = 0; i < n; ++i) {
        pupnp_dvc_service *service = service_at(&manager->services, i);
        // The event manager stops before its service, the reverse of the order in
        // pupnp_svcmgr_start, so it does not outlast the running service it reports on.
        evtmgr_stop(service);
        call_step(service, pupnp_dvc_service_interface_name_stop, true);
    }
    return true;
}

pu_bool pupnp_svcmgr_stop_after(pupnp_svcmgr *manager) {
    uint32_t n = pu_array_count(&manager->services);
    for (uint32_t i = 0; i < n; ++i) {
        call_step(service_at(&manager->services, i), pupnp_dvc_service_interface_name_stop_after,
                  true);
    }
    return true;
}

pu_bool pupnp_svcmgr_register_service(pupnp_svcmgr *manager,
                                      const pupnp_dvc_service_interface *service) {
    if (service == nullptr || service->service_id == nullptr) return false;
    registration reg = {manager, service, 0, false};
    // The count before the walk is the rollback point. With 3 services present and an id declared
    // on two devices, a failure on the second leaves 4 records, and dropping from index 3 frees
    // the one that had succeeded.
    uint32_t before = pu_array_count(&manager->services);
    pupnp_dvcdscmgr_visit_service_desc(&manager->state->dvcdscmgr, visit_declaration, &reg);
    if (reg.declarations == 0) {
        pu_log_ev(kTag, "serviceId(%s) was not found in descriptions", service->service_id);
        return false;
    }
    if (reg.failed) {
        drop_services_from(manager, before);
        return false;
    }
    return true;
}

// With no table of built-in services installed there is nothing to register, and the call
// succeeds.
pu_bool pupnp_svcmgr_register_http_service_doc(pupnp_svcmgr *manager) {
    const pupnp_builtin_service_ops *ops = pupnp_parts_get_builtin_services();
    return ops == nullptr || register_builtin(manager, ops->document);
}

pu_bool pupnp_svcmgr_register_http_service_desc(pupnp_svcmgr *manager) {
    const pupnp_builtin_service_ops *ops = pupnp_parts_get_builtin_services();
    return ops == nullptr || register_builtin(manager, ops->description);
}

pu_bool pupnp_svcmgr_register_plugin(pupnp_svcmgr *manager, const char *directory) {
    return pupnp_plugin_dir_load(directory, kTag, load_service_plugin, manager);
}

// Plug-in libraries and pre-action handlers are kept, so services can be registered again on the
// same manager afterwards.
void pupnp_svcmgr_clear_services(pupnp_svcmgr *manager) {
    drop_services_from(manager, 0);
}

// The first match in array order wins, so registration order matters where paths overlap.
pupnp_dvc_service *pupnp_svcmgr_get_service_by_url_path(pupnp_svcmgr *manager, const char *path) {
    if (path == nullptr) return nullptr;
    auto same = [path](const char *p) { return p != nullptr && strcmp(p, path) == 0; };
    uint32_t n = pu_array_count(&manager->services);
    for (uint32_t i = 0; i < n; ++i) {
        pupnp_dvc_service *service = service_at(&manager->services, i);
        const pupnp_dvcdsc_service *entry = service->instance.service;
        if (entry->type == PUPNP_DVCDSC_SERVICE_TYPE_UPNP) {
            // A UPnP service answers for its control and event paths only. A request for its SCPD
            // falls through to the description service below.
            if (same(entry->upnp_control_url_path) || same(entry->upnp_event_sub_url_path)) {
                return service;
            }
            continue;
        }
        const char *type = entry->service_type;
        if (type != nullptr && strcmp(type, pupnp_urn_harlok_service_description1()) == 0) {
            if (same(entry->http_url_path) || is_scpd_path(service->instance.desc, path)) {
                return service;
            }
        } else if (type != nullptr && strcmp(type, pupnp_urn_harlok_service_document1()) == 0) {
            const char *prefix = entry->http_url_path;
            // The document service owns a whole subtree: the prefix "/doc/" takes "/doc/a/b.html".
            // Placed early with a short prefix, it hides the paths of services registered after
            // it. An entry without a service type skips this test and needs an exact match.
            if (prefix != nullptr && strncmp(path, prefix, strlen(prefix)) == 0) return service;
        } else if (same(entry->http_url_path)) {
            return service;
        }
    }
    return nullptr;
}

namespace {

// The search returns the array's count when nothing matches, including for a null id or UDN, so
// the bounds test must come before the element is read. HTTP services give null.
pupnp_dvc_evtmgr *find_evtmgr(pupnp_svcmgr *manager, const char *service_id, const char *udn) {
    uint32_t i = pupnp_dvc_service_array_find(&manager->services, service_id, udn);
    if (i >= pu_array_count(&manager->services)) return nullptr;
    pupnp_dvc_service *service = service_at(&manager->services, i);
    return is_upnp(service) ? service->evtmgr : nullptr;
}

}  // namespace

// False covers an unknown service, a service without an event manager and a missing operation as
// well as a refusal by the event manager itself; the two functions that follow work alike.
pu_bool pupnp_svcmgr_evtmgr_set_state_variable(pupnp_svcmgr *manager, const char *service_id,
                                               const char *udn, const char *name,
                                               const char *value) {
    const pupnp_dvc_evtmgr_ops *ops = pupnp_parts_get_evtmgr();
    pupnp_dvc_evtmgr *evtmgr = find_evtmgr(manager, service_id, udn);
    return evtmgr != nullptr && ops != nullptr && ops->set_state_variable != nullptr &&
           ops->set_state_variable(evtmgr, name, value);
}

pu_bool pupnp_svcmgr_evtmgr_notify_state_variable_changed(pupnp_svcmgr *manager,
                                                          const char *service_id, const char *udn) {
    const pupnp_dvc_evtmgr_ops *ops = pupnp_parts_get_evtmgr();
    pupnp_dvc_evtmgr *evtmgr = find_evtmgr(manager, service_id, udn);
    return evtmgr != nullptr && ops != nullptr && ops->notify_state_variable_changed != nullptr &&
           ops->notify_state_variable_changed(evtmgr);
}

pu_bool pupnp_svcmgr_evtmgr_set_message_handler(pupnp_svcmgr *manager, const char *service_id,
                                                const char *udn,
                                                pupnp_dvc_evtmgr_message_builder initial_builder,
                                                void *initial_argument,
                                                pupnp_dvc_evtmgr_message_builder change_builder,
                                                void *change_argument) {
    const pupnp_dvc_evtmgr_ops *ops = pupnp_parts_get_evtmgr();
    pupnp_dvc_evtmgr *evtmgr = find_evtmgr(manager, service_id, udn);
    return evtmgr != nullptr && ops != nullptr && ops->set_message_handler != nullptr &&
           ops->set_message_handler(evtmgr, initial_builder, initial_argument, change_builder,
                                    change_argument);
}

// Replaces the contents of out with one instance per declaration of the id, so out must have been
// set up for elements of that type. No match, or a null id, gives an empty array and true; on lack
// of memory out is emptied, so a partial list is not returned.
pu_bool pupnp_svcmgr_get_service_info(pupnp_svcmgr *manager, const char *service_id,
                                      pu_array *out) {
    pu_array_truncate(out);
    uint32_t n = pu_array_count(&manager->services);
    for (uint32_t i = 0; i < n; ++i) {
        pupnp_dvc_service *service = service_at(&manager->services, i);
        if (service_id == nullptr || strcmp(service->service_id, service_id) != 0) continue;
        if (!pu_array_catn(out, &service->instance, 1)) {
            pu_array_truncate(out);
            return false;
        }
    }
    return true;
}

pu_bool pupnp_svcmgr_add_pre_upnp_action_handler(pupnp_svcmgr *manager,
                                                 pupnp_dvc_pre_upnp_action_handler handler,
                                                 void *argument) {
    if (handler == nullptr) return false;
    pu_ptr_array *pairs = &manager->pre_action_handlers;
    // The list is flat: handlers sit at even indexes, each followed by its argument. Writing i + 1
    // < count keeps the test right for an empty list, where count - 1 would wrap. Adding the same
    // pair twice succeeds and keeps one copy, while the same handler with another argument is a
    // new pair.
    for (uint32_t i = 0; i + 1 < pu_array_count(pairs); i += 2) {
        if (pu_ptr_array_get_pos(pairs, i) == as_pointer(handler) &&
            pu_ptr_array_get_pos(pairs, i + 1) == argument) {
            return true;
        }
    }
    if (!pu_ptr_array_cato(pairs, as_pointer(handler))) return false;
    if (!pu_ptr_array_cato(pairs, argument)) {
        // A handler left without its argument would put later pairs out of step, so that an
        // argument would be called as a function.
        pu_array_remove_end(pairs);
        return false;
    }
    return true;
}

pu_bool pupnp_svcmgr_remove_pre_upnp_action_handler(pupnp_svcmgr *manager,
                                                    pupnp_dvc_pre_upnp_action_handler handler,
                                                    void *argument) {
    pu_ptr_array *pairs = &manager->pre_action_handlers;
    for (uint32_t i = 0; i + 1 < pu_array_count(pairs); i += 2) {
        if (pu_ptr_array_get_pos(pairs, i) == as_pointer(handler) &&
            pu_ptr_array_get_pos(pairs, i + 1) == argument) {
            // The argument at the higher index goes first, which leaves the handler's index valid
            // for the second removal. A pair that is not in the list also gives true.
            return pu_array_remove(pairs, i + 1) && pu_array_remove(pairs, i);
        }
    }
    return true;
}

// Runs the handlers in list order. The list is read live, not from a copy, so a handler must not
// add or remove pairs while it is being called.
void pupnp_svcmgr_callback_pre_upnp_action_handler(
    pupnp_svcmgr *manager, pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
    pupnp_dvc_service_upnp_control_request *request) {
    const pu_ptr_array *pairs = &manager->pre_action_handlers;
    for (uint32_t i = 0; i + 1 < pu_array_count(pairs); i += 2) {
        auto handler =
            reinterpret_cast<pupnp_dvc_pre_upnp_action_handler>(pu_ptr_array_get_pos(pairs, i));
        handler(instance, context, request, pu_ptr_array_get_pos(pairs, i + 1));
    }
}

// Facade forms.

pu_bool pupnp_dvc_register_service(pupnp *handle, const pupnp_dvc_service_interface *service) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state != nullptr && pupnp_svcmgr_register_service(&state->svcmgr, service);
}

// Hands out the manager's own array, not a copy. Registering or clearing services can move or
// release its elements, so callers should not hold on to element pointers across such calls.
pu_array *pupnp_dvc_get_service_array(pupnp *handle) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state == nullptr ? nullptr : &state->svcmgr.services;
}

// Not found is reported as the array's count, so callers compare the result with the count before
// using it. The UDN is compared exactly, including case, and a device without one does not match.
uint32_t pupnp_dvc_service_array_find(const pu_array *services, const char *service_id,
                                      const char *udn) {
    uint32_t n = pu_array_count(services);
    if (service_id == nullptr || udn == nullptr) return n;
    for (uint32_t i = 0; i < n; ++i) {
        const pupnp_dvc_service *service = service_at(services, i);
        const char *device_udn = service->instance.device->udn;
        if (strcmp(service->service_id, service_id) == 0 && device_udn != nullptr &&
            strcmp(device_udn, udn) == 0) {
            return i;
        }
    }
    return n;
}

// An id declared on several devices has several records; this returns the first, and
// pupnp_dvc_service_array_find tells them apart by UDN.
uint32_t pupnp_dvc_service_array_find_service_id(const pu_array *services, const char *service_id) {
    uint32_t n = pu_array_count(services);
    if (service_id == nullptr) return n;
    for (uint32_t i = 0; i < n; ++i) {
        if (strcmp(service_at(services, i)->service_id, service_id) == 0) return i;
    }
    return n;
}

pu_bool pupnp_dvc_get_service_info(pupnp *handle, const char *service_id, pu_array *out) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state != nullptr && out != nullptr &&
           pupnp_svcmgr_get_service_info(&state->svcmgr, service_id, out);
}

pu_bool pupnp_dvc_add_pre_upnp_action_handler(pupnp *handle,
                                              pupnp_dvc_pre_upnp_action_handler handler,
                                              void *argument) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state != nullptr &&
           pupnp_svcmgr_add_pre_upnp_action_handler(&state->svcmgr, handler, argument);
}

pu_bool pupnp_dvc_remove_pre_upnp_action_handler(pupnp *handle,
                                                 pupnp_dvc_pre_upnp_action_handler handler,
                                                 void *argument) {
    pupnp_impl *state = pupnp_get_impl(handle);
    return state != nullptr &&
           pupnp_svcmgr_remove_pre_upnp_action_handler(&state->svcmgr, handler, argument);
}
