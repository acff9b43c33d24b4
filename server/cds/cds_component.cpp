// The content-component manager and the plug-in loader.
//
// Decisions a reader would not guess:
// - A plug-in load that fails anywhere undoes the whole start's loading (staged components
//   freed, libraries closed) and leaves the loaded flag clear, so the next start tries the
//   folder again; only a load that went through to the end is not repeated.
// - Files of the plug-in folder pass the same check as the UPnP stack's plug-ins (regular,
//   "*.so", not writable by group or others, owned by root or the daemon's user), made on the
//   opened file, which is the one loaded; a folder that others may write loads nothing. The
//   folder and the entry name are joined with a separator whether or not the setting ends
//   with one.
#include "server/cds/cds_component.h"

#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "util/pu_alloc.h"
#include "util/pu_dlib.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

const char kTag[] = "cds_component";
// Looked up in the service's own parameter list by load_plugins, so the folder is a per-service
// setting and not a global one.
const char kPluginDirParameter[] = "cds_component_plugin_dir";

// These texts are the contract with the components: a component's query interface is asked for a
// function by exactly this string. If a text changes here, a component that still answers to the
// old one loses the operation, and for a required operation it is refused at registration.
const char kStart[] = "pmsd_cds_component_start";
const char kStop[] = "pmsd_cds_component_stop";
const char kFree[] = "pmsd_cds_component_free";
const char kAcceptObjectId[] = "pmsd_cds_component_accept_object_id";
const char kAcceptCreateObject[] = "pmsd_cds_component_accept_create_object";
const char kCreateObject[] = "pmsd_cds_component_create_object";
const char kDestroyObject[] = "pmsd_cds_component_destroy_object";
const char kUpdateObject[] = "pmsd_cds_component_update_object";
const char kCreateReference[] = "pmsd_cds_component_create_reference";
const char kGetContainerDirPath[] = "pmsd_cds_component_get_container_dir_path";
const char kSetDefaultCdsrdbMask[] = "pmsd_cds_component_set_default_cdsrdb_mask";
// Unlike the names above, these two are resolved as exported symbols of the library, before there
// is any query interface to ask.
const char kPluginGetQueryInterface[] = "pmsd_cds_component_plugin_get_query_interface";
const char kPluginCreateInstance[] = "pmsd_cds_component_plugin_create_instance";

// Null means that the component doesn't offer the operation. The cast is unchecked, so F must be
// the typedef that belongs to the name; a mismatched pair compiles and then calls the function
// with the wrong signature.
template <typename F>
F lookup(pupnp_query_interface qif, const char *name) {
    return reinterpret_cast<F>(pupnp_query_interface_get(qif, name));
}

// The list is flat, two slots to a component: 6 entries are 3 components, and component 1 has its
// query interface in slot 2 and its instance in slot 3. Appends and truncations must keep the
// length even, or every later pair is read shifted by one.
uint32_t pair_count(const pu_ptr_array *list) {
    return pu_array_count(list) / 2;
}
pupnp_query_interface pair_qif(const pu_ptr_array *list, uint32_t i) {
    return reinterpret_cast<pupnp_query_interface>(pu_ptr_array_get_pos(list, 2 * i));
}
void *pair_instance(const pu_ptr_array *list, uint32_t i) {
    return pu_ptr_array_get_pos(list, 2 * i + 1);
}

// Returned by value and kept in a local of the caller, so a component may use the handle only
// during the call. Without a context the service is null, and the components see that null.
cds_component_handle make_handle(void *instance, pupnp_dvc_service_instance *context) {
    return cds_component_handle{instance, context != nullptr ? context->service : nullptr};
}

// The missing-function case is real here: register_plugin also calls this for a component that
// registration refused, perhaps because it has no free operation.
void free_component(pupnp_query_interface qif, void *instance,
                    pupnp_dvc_service_instance *context) {
    auto fn = lookup<cds_component_free_function>(qif, kFree);
    if (fn == nullptr) return;
    cds_component_handle handle = make_handle(instance, context);
    fn(&handle);
}

// Undoes the plug-in loading of one start.
void drop_staged(cds_component_manager *manager, pupnp_dvc_service_instance *context,
                 uint32_t libraries_before) {
    // Components go before their libraries, because the free function and the instance's code live
    // in the library that is closed below.
    for (uint32_t i = 0; i < pair_count(&manager->staging); ++i) {
        free_component(pair_qif(&manager->staging, i), pair_instance(&manager->staging, i),
                       context);
    }
    pu_array_truncate(&manager->staging);
    for (uint32_t i = libraries_before; i < pu_array_count(&manager->libraries); ++i) {
        pu_dlib_free(pu_ptr_array_get_pos(&manager->libraries, i));
    }
    // Only this start's handles are dropped: with libraries_before 1 and 3 entries, slots 1 and 2
    // are closed and the length returns to 1.
    pu_array_truncate_length(&manager->libraries, libraries_before);
}

// Loads the library open on fd (checked already), so that the file examined is the one run.
bool register_plugin(cds_component_manager *manager, pupnp_dvc_service_instance *context,
                     pcdsrdb *db, const char *path, int fd) {
    pu_dlib library = nullptr;
    // The descriptor stays the caller's: load_plugins closes it whether or not this succeeds.
    if (!pu_dlib_load_fd(&library, fd, path)) {
        pu_log_ev(kTag, "cannot load the component plug-in %s", path);
        return false;
    }
    auto get_qif = reinterpret_cast<cds_component_plugin_get_query_interface_function>(
        pu_dlib_name(library, kPluginGetQueryInterface));
    auto create = reinterpret_cast<cds_component_plugin_create_instance_function>(
        pu_dlib_name(library, kPluginCreateInstance));
    // Both symbols are required. When both are missing, the message names only the query-interface
    // one.
    if (get_qif == nullptr || create == nullptr) {
        pu_log_ev(kTag, "the component plug-in %s has no %s", path,
                  get_qif == nullptr ? kPluginGetQueryInterface : kPluginCreateInstance);
        pu_dlib_free(library);
        return false;
    }
    pupnp_query_interface qif = get_qif();
    void *instance =
        qif != nullptr ? create(context != nullptr ? context->handle : nullptr, db) : nullptr;
    // Covers a null query interface as well as a failed create. No instance exists in either case,
    // so closing the library is the whole cleanup.
    if (instance == nullptr) {
        pu_dlib_free(library);
        return false;
    }
    // Length before this plug-in's pair, so that a failure further down can take back exactly that
    // pair and leave the plug-ins staged earlier.
    uint32_t staged = pu_array_count(&manager->staging);
    if (!cds_component_register(&manager->staging, qif, instance, manager->default_mask)) {
        // Registration appended nothing, so the instance still belongs to this function. It is
        // freed while the library is open, since its free function is code in there.
        free_component(qif, instance, context);
        pu_dlib_free(library);
        return false;
    }
    // The library is recorded last. Without a record nobody would close it later, so a failed
    // append withdraws the pair, frees the instance and closes the library, in that order.
    if (!pu_ptr_array_cato(&manager->libraries, library)) {
        pu_array_truncate_length(&manager->staging, staged);
        free_component(qif, instance, context);
        pu_dlib_free(library);
        return false;
    }
    return true;
}

// The folder and the entry name with exactly one separator between them.
bool join_path(pu_uchar_array *out, const char *dir, const char *name) {
    // The caller reuses one buffer for the whole folder, so the previous entry's path must go
    // first.
    pu_array_truncate(out);
    pu_uchar_array_cats(out, dir);
    // "/opt/parts" and "/opt/parts/" both give "/opt/parts/a.so" for the entry "a.so".
    if (!pu_str_end(dir, "/")) pu_uchar_array_cats(out, "/");
    pu_uchar_array_cats(out, name);
    return pu_uchar_array_cat0(out);
}

// Works in two phases: each plug-in is first registered in staging, and the pairs move to
// components only when the whole folder has loaded. A failure midway therefore never shows in the
// list that the other operations walk.
bool load_plugins(cds_component_manager *manager, pupnp_dvc_service_instance *context,
                  pcdsrdb *db) {
    const char *dir_path =
        context != nullptr && context->service != nullptr
            ? pu_param_get_value_by_name(&context->service->params, kPluginDirParameter)
            : nullptr;
    // No context, no service, an unset parameter and an empty one all mean that there are no
    // plug-ins. That counts as a finished load, so a folder configured later is not picked up by
    // another start of the same manager.
    if (dir_path == nullptr || dir_path[0] == '\0') {
        pu_log_iv(kTag, "no plugin dir");
        manager->plugins_loaded = 1;
        return true;
    }
    // A folder that others may write is refused as a whole (logged); nothing is loaded.
    pu_bool refused = false;
    pu_dir dir = pu_dlib_plugin_dir_open(dir_path, kTag, &refused);
    if (dir == nullptr) {
        if (!refused) pu_log_iv(kTag, "plugin dir doesn't exist: %s", dir_path);
        manager->plugins_loaded = 1;
        return true;
    }
    // Marks where this start's libraries begin, for drop_staged.
    const uint32_t libraries_before = pu_array_count(&manager->libraries);
    pu_uchar_array path;
    pu_uchar_array_init(&path);
    bool ok = true;
    // The first plug-in that cannot be registered ends the loop, and the whole load with it.
    for (const char *name = pu_dir_read(dir); ok && name != nullptr; name = pu_dir_read(dir)) {
        // Skips the entries "." and ".." along with hidden files.
        if (name[0] == '.') continue;
        if (!join_path(&path, dir_path, name)) {
            ok = false;
            break;
        }
        const char *file = pu_uchar_array_str(&path);
        const int fd = pu_dlib_plugin_file_open(file, kTag);
        // A file that fails the check is passed over and the load goes on, whereas a file that
        // passes it but cannot be registered fails the start.
        if (fd < 0) continue;
        const bool registered = register_plugin(manager, context, db, file, fd);
        close(fd);
        if (!registered) {
            pu_log_ev(kTag, "the component plug-in %s is not registered", file);
            ok = false;
        }
    }
    pu_array_free(&path);
    if (ok) {
        const uint32_t components_before = pu_array_count(&manager->components);
        // Copies slot by slot, not pair by pair, so a failed append can leave a query interface
        // without its instance. Cutting back to components_before removes such a half pair
        // together with the whole ones.
        for (uint32_t i = 0; ok && i < pu_array_count(&manager->staging); ++i) {
            ok =
                pu_ptr_array_cato(&manager->components, pu_ptr_array_get_pos(&manager->staging, i));
        }
        // The staged components are freed below; none of them may stay listed.
        if (!ok) pu_array_truncate_length(&manager->components, components_before);
    }
    if (!ok) {
        drop_staged(manager, context, libraries_before);
        pu_dir_close(dir);
        return false;
    }
    // Only the list is emptied. The components now belong to manager->components and must not be
    // freed here.
    pu_array_truncate(&manager->staging);
    if (!pu_dir_close(dir)) return false;
    manager->plugins_loaded = 1;
    return true;
}

}  // namespace

const char *cds_component_error_code_busy(void) {
    return "busy";
}

// The accessors below hand out the same constants that the manager looks up, so a component that
// builds its table from them cannot differ in spelling.
const char *pmsd_cds_component_interface_name_start(void) {
    return kStart;
}
const char *pmsd_cds_component_interface_name_stop(void) {
    return kStop;
}
const char *pmsd_cds_component_interface_name_free(void) {
    return kFree;
}
const char *pmsd_cds_component_interface_name_accept_object_id(void) {
    return kAcceptObjectId;
}
const char *pmsd_cds_component_interface_name_accept_create_object(void) {
    return kAcceptCreateObject;
}
const char *pmsd_cds_component_interface_name_create_object(void) {
    return kCreateObject;
}
const char *pmsd_cds_component_interface_name_destroy_object(void) {
    return kDestroyObject;
}
const char *pmsd_cds_component_interface_name_update_object(void) {
    return kUpdateObject;
}
const char *pmsd_cds_component_interface_name_create_reference(void) {
    return kCreateReference;
}
const char *pmsd_cds_component_interface_name_get_container_dir_path(void) {
    return kGetContainerDirPath;
}
const char *pmsd_cds_component_interface_name_set_default_cdsrdb_mask(void) {
    return kSetDefaultCdsrdbMask;
}
const char *pmsd_cds_component_plugin_interface_name_get_query_interface(void) {
    return kPluginGetQueryInterface;
}
const char *pmsd_cds_component_plugin_interface_name_create_instance(void) {
    return kPluginCreateInstance;
}

// Must run before any other manager call. Zeroing leaves the mask null and the loaded flag clear,
// which makes the first start look for plug-ins.
pu_bool cds_component_manager_init(cds_component_manager *manager) {
    pu_byte_zero(manager, sizeof(*manager));
    pu_ptr_array_init(&manager->components);
    pu_ptr_array_init(&manager->staging);
    pu_ptr_array_init(&manager->libraries);
    return true;
}

// Call this before adding components and before the first start: the mask is handed over once, at
// registration, and a later change doesn't reach components already registered.
pu_bool cds_component_manager_set_default_cdsrdb_mask(cds_component_manager *manager,
                                                      const char *mask) {
    pu_alloc_free(manager->default_mask);
    return pu_str_clone(mask, &manager->default_mask);
}

// Serves both lists: staging for plug-ins, components for those added directly. On failure the
// instance remains the caller's to free.
pu_bool cds_component_register(pu_ptr_array *list, pupnp_query_interface query_interface,
                               void *instance, const char *mask) {
    // This check is what lets start, stop and the action operations call these functions without
    // testing for null.
    for (const char *name : {kStart, kStop, kFree, kAcceptObjectId}) {
        if (pupnp_query_interface_get(query_interface, name) == nullptr) {
            pu_log_ev(kTag, "a content component without the operation %s is refused", name);
            return false;
        }
    }
    auto set_mask = lookup<cds_component_set_default_cdsrdb_mask_function>(query_interface,
                                                                           kSetDefaultCdsrdbMask);
    // The mask operation is optional, but a component that has it and reports failure is refused.
    // The mask is null when none was set. It takes the bare instance, since no service context
    // exists at this point.
    if (set_mask != nullptr && !set_mask(instance, mask)) return false;
    if (!pu_ptr_array_cato(list, reinterpret_cast<void *>(query_interface))) return false;
    if (!pu_ptr_array_cato(list, instance)) {
        // Takes back the query interface just appended, so that the list keeps its even length.
        pu_array_remove_end(list);
        return false;
    }
    return true;
}

// Appends straight to the live list. Since the first component that accepts an id wins, one added
// before the first start takes precedence over every plug-in.
pu_bool cds_component_manager_add(cds_component_manager *manager,
                                  pupnp_query_interface query_interface, void *instance) {
    return cds_component_register(&manager->components, query_interface, instance,
                                  manager->default_mask);
}

pu_bool cds_component_manager_start(cds_component_manager *manager,
                                    pupnp_dvc_service_instance *context, pcdsrdb *db) {
    // Plug-ins are loaded before anything is started, so they start in the same pass as the
    // others, and a failed load returns with no component started.
    if (!manager->plugins_loaded && !load_plugins(manager, context, db)) return false;
    const uint32_t n = pair_count(&manager->components);
    for (uint32_t i = 0; i < n; ++i) {
        pupnp_query_interface qif = pair_qif(&manager->components, i);
        cds_component_handle handle = make_handle(pair_instance(&manager->components, i), context);
        if (lookup<cds_component_start_function>(qif, kStart)(&handle)) continue;
        // Stops the ones already started, newest first: if component 3 fails, 2, 1 and 0 are
        // stopped; if component 0 fails, the body never runs. The failing component gets no stop
        // call and has to clean up its own start. All stay registered, so a retry starts them
        // again without loading.
        for (uint32_t j = i; j-- > 0;) {
            cds_component_handle earlier =
                make_handle(pair_instance(&manager->components, j), context);
            lookup<cds_component_stop_function>(pair_qif(&manager->components, j), kStop)(&earlier);
        }
        return false;
    }
    return true;
}

// Runs in registration order and keeps components and libraries in place, so a start may follow.
// It doesn't track which components are running: each registered one is called.
void cds_component_manager_stop(cds_component_manager *manager,
                                pupnp_dvc_service_instance *context) {
    for (uint32_t i = 0; i < pair_count(&manager->components); ++i) {
        cds_component_handle handle = make_handle(pair_instance(&manager->components, i), context);
        lookup<cds_component_stop_function>(pair_qif(&manager->components, i), kStop)(&handle);
    }
}

// Doesn't stop anything, so running components need cds_component_manager_stop first. The loaded
// flag is left as it was; a manager that is to be used again needs init.
void cds_component_manager_free(cds_component_manager *manager,
                                pupnp_dvc_service_instance *context) {
    for (uint32_t i = 0; i < pair_count(&manager->components); ++i) {
        free_component(pair_qif(&manager->components, i), pair_instance(&manager->components, i),
                       context);
    }
    // Only after every component is freed, because the plug-ins' free functions are code in these
    // libraries.
    for (uint32_t i = 0; i < pu_array_count(&manager->libraries); ++i) {
        pu_dlib_free(pu_ptr_array_get_pos(&manager->libraries, i));
    }
    pu_alloc_free(manager->default_mask);
    manager->default_mask = nullptr;
    pu_array_free(&manager->components);
    pu_array_free(&manager->staging);
    pu_array_free(&manager->libraries);
}

// The first component that has the operation and accepts the request decides the outcome. If it
// fails, no later one is tried, and the caller sees false with *handled false; true with *handled
// false means that nobody took the call.
pu_bool cds_component_manager_create_object(cds_component_manager *manager,
                                            pupnp_dvc_service_instance *context,
                                            pupnp_dvc_context *request, const char *container_id,
                                            const char *elements, pu_uchar_array *object_id,
                                            pu_uchar_array *result, pu_bool *handled,
                                            const char **error_code, pu_array *scratch) {
    *handled = false;
    for (uint32_t i = 0; i < pair_count(&manager->components); ++i) {
        pupnp_query_interface qif = pair_qif(&manager->components, i);
        auto create = lookup<cds_component_create_object_function>(qif, kCreateObject);
        // A component without this operation is passed over before it is asked about the id, so it
        // cannot block a later one that could do the work.
        if (create == nullptr) continue;
        cds_component_handle handle = make_handle(pair_instance(&manager->components, i), context);
        if (!lookup<cds_component_accept_object_id_function>(qif, kAcceptObjectId)(&handle,
                                                                                   container_id)) {
            continue;
        }
        // An optional second question that also sees the request and the elements. Without it,
        // accepting the container id is enough; a refusal passes the call on to the next
        // component.
        auto accept = lookup<cds_component_accept_create_object_function>(qif, kAcceptCreateObject);
        if (accept != nullptr && !accept(&handle, request, container_id, elements)) continue;
        pu_bool ok = create(&handle, request, container_id, elements, object_id, result, error_code,
                            scratch);
        *handled = ok;
        return ok;
    }
    // No taker: object_id, result and error_code have not been touched by this function or by any
    // create operation.
    return true;
}

// Chosen as in create_object, but by the id of the object itself and without a second question.
pu_bool cds_component_manager_destroy_object(cds_component_manager *manager,
                                             pupnp_dvc_service_instance *context,
                                             pupnp_dvc_context *request, const char *object_id,
                                             pu_bool *handled, const char **error_code,
                                             pu_array *scratch) {
    *handled = false;
    for (uint32_t i = 0; i < pair_count(&manager->components); ++i) {
        pupnp_query_interface qif = pair_qif(&manager->components, i);
        auto destroy = lookup<cds_component_destroy_object_function>(qif, kDestroyObject);
        // Even the component that would claim the id is skipped when it cannot destroy, so such a
        // call can end as not handled.
        if (destroy == nullptr) continue;
        cds_component_handle handle = make_handle(pair_instance(&manager->components, i), context);
        if (!lookup<cds_component_accept_object_id_function>(qif, kAcceptObjectId)(&handle,
                                                                                   object_id)) {
            continue;
        }
        pu_bool ok = destroy(&handle, request, object_id, error_code, scratch);
        *handled = ok;
        return ok;
    }
    return true;
}

// Same selection as destroy_object. The current and new tag values go to the component unread;
// nothing is compared or parsed here.
pu_bool cds_component_manager_update_object(cds_component_manager *manager,
                                            pupnp_dvc_service_instance *context,
                                            pupnp_dvc_context *request, const char *object_id,
                                            const char *current_tag_value,
                                            const char *new_tag_value, pu_bool *handled,
                                            const char **error_code, pu_array *scratch) {
    *handled = false;
    for (uint32_t i = 0; i < pair_count(&manager->components); ++i) {
        pupnp_query_interface qif = pair_qif(&manager->components, i);
        auto update = lookup<cds_component_update_object_function>(qif, kUpdateObject);
        if (update == nullptr) continue;
        cds_component_handle handle = make_handle(pair_instance(&manager->components, i), context);
        if (!lookup<cds_component_accept_object_id_function>(qif, kAcceptObjectId)(&handle,
                                                                                   object_id)) {
            continue;
        }
        pu_bool ok = update(&handle, request, object_id, current_tag_value, new_tag_value,
                            error_code, scratch);
        *handled = ok;
        return ok;
    }
    return true;
}

pu_bool cds_component_manager_get_container_dir_path(cds_component_manager *manager,
                                                     pupnp_dvc_service_instance *context,
                                                     const char *container_id,
                                                     pu_uchar_array *path) {
    // Done before the search, so that no path from an earlier call survives when nobody answers.
    pu_array_truncate(path);
    for (uint32_t i = 0; i < pair_count(&manager->components); ++i) {
        pupnp_query_interface qif = pair_qif(&manager->components, i);
        auto get = lookup<cds_component_get_container_dir_path_function>(qif, kGetContainerDirPath);
        if (get == nullptr) continue;
        cds_component_handle handle = make_handle(pair_instance(&manager->components, i), context);
        if (!lookup<cds_component_accept_object_id_function>(qif, kAcceptObjectId)(&handle,
                                                                                   container_id)) {
            continue;
        }
        // The first component that accepts the id has the last word, even when it returns false.
        // The caller cannot tell that from finding no component, as both give false.
        return get(&handle, container_id, path);
    }
    return false;
}
