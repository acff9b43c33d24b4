// The service adapter (see the header).
//
// Decisions a reader would not guess:
// - Components are kept by value; a component's instance is copied from the hosting service's
//   instance when it is added, and the component's own data lives in that copy's private-data
//   word, so every call passes the address of the copy held in the array.
// - Component plug-ins are loaded at the first start only (the flag is set before loading, so
//   a failed load is not retried by a later start) and stay loaded until the adapter is freed.
//   A plug-in whose load_plugin fails has the components it added to this adapter freed while
//   its library is still loaded.
// - Answers that need the request-dispatch layer (faults, closing the connection) and event
//   building go through the part tables; without those parts such requests are refused.
#include "upnp/pupnp_dvc_service_adapter.h"

#include <string.h>

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_parts.h"
#include "upnp/pupnp_svcmgr.h"
#include "upnp/pupnp_svcmgr_private.h"
#include "util/http/pu_soap.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_dlib.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// This tag heads the adapter's log lines and is also handed to the plug-in directory loader.
constexpr const char *kTag = "pupnp_dvc_service_adapter";
// This service parameter holds a comma-separated list of component names. adapter_init splits it
// into component_order, and each start sorts by it. When it is absent the list stays empty and
// components keep the order in which they were added.
constexpr const char *kComponentOrderParam = "component_order";
// This service parameter names the directory searched for component plug-ins. If it is absent or
// empty, the service starts with just the components registered through
// pupnp_dvc_service_adapter_set_component.
constexpr const char *kPluginDirParam = "plugin_dir";
// This is the argument of a state-variable query that carries the variable's name. A request
// without it is answered with the same fault as an unknown variable.
constexpr const char *kVarNameArgument = "varName";
// UPnP error codes of the adapter's own answers: no component claims the action / variable.
constexpr const char *kErrorInvalidAction = "401";
constexpr const char *kErrorInvalidVar = "404";
// Connection mode of an error answer: close after the response.
constexpr int kCloseAfterError = 2;

using component = pupnp_dvc_service_adapter_component;

// The pointer leads into the array's own storage, so it must not be kept across an append, a sort
// or a removal. The callers here check the index against the count first.
component *component_at(const pu_array *components, uint32_t i) {
    return static_cast<component *>(pu_array_get_pos(components, i));
}

// The cast holds only between adapter_init and adapter_free. Code that starts from a service
// record instead of an adapter callback must check is_adapter first, because another module's
// private data would be misread here.
pupnp_dvc_service_adapter *adapter_of(pupnp_dvc_service_instance *instance) {
    return static_cast<pupnp_dvc_service_adapter *>(instance->private_data);
}

// F must be the signature the service header gives for that interface name, since nothing checks
// the cast. The result is null when the name is not answered.
template <typename F>
F lookup(pupnp_query_interface qi, const char *(*name)(void)) {
    return reinterpret_cast<F>(pupnp_query_interface_get(qi, name()));
}

// This tests for an interface without needing its function type. component_init uses it to check a
// component before running any of its code.
bool answers(pupnp_query_interface qi, const char *(*name)(void)) {
    return pupnp_query_interface_get(qi, name()) != nullptr;
}

// Without the request part, or without this entry in it, the connection mode stays as it was and
// the caller carries on with its answer.
void close_connection(pupnp_dvc_context *context) {
    const pupnp_dvc_request_ops *ops = pupnp_parts_get_request();
    if (ops != nullptr && ops->set_persistent_connection != nullptr) {
        ops->set_persistent_connection(context, kCloseAfterError);
    }
}

// The adapter lends its own header list and body buffer to the dispatch layer, so both must live
// as long as the adapter does. If the part is missing, nothing is written and the caller still
// returns false.
void write_fault(pupnp_dvc_service_adapter *adapter, pupnp_dvc_context *context, const char *code) {
    const pupnp_dvc_request_ops *ops = pupnp_parts_get_request();
    if (ops == nullptr || ops->write_soap_fault == nullptr) return;
    // Both buffers are reused from one fault to the next, so they are emptied first; otherwise the
    // headers and body of an earlier fault would still be in them.
    pu_str_array_truncate(&adapter->fault_headers);
    pu_array_truncate(&adapter->fault_body);
    ops->write_soap_fault(context, code, &adapter->fault_headers, &adapter->fault_body);
}

// Frees the components from index first on.
void drop_components_from(pupnp_dvc_service_adapter *adapter, uint32_t first) {
    // With first equal to the current count this frees nothing, which is the case when a failed
    // plug-in added no components.
    pupnp_dvc_service_adapter_component_array_truncate_length_object(&adapter->components, first);
}

// --- Component plug-ins ---------------------------------------------------------------------

struct plugin_context {
    // This adapter receives the loaded library handle and is the one rolled back when the plug-in
    // fails.
    pupnp_dvc_service_adapter *adapter;
    // The hosting service's instance supplies the stack handle and the service id that are passed
    // to load_plugin.
    pupnp_dvc_service_instance *instance;
};

// Called for a candidate library with its path and open descriptor. A library is kept only if it
// loads, exports load_plugin, has a slot reserved in the plugins array and its load_plugin returns
// true. Each failure after loading releases the library again before returning.
bool load_component_plugin(const char *path, int fd, void *argument) {
    plugin_context *ctx = static_cast<plugin_context *>(argument);
    pupnp_dvc_service_adapter *adapter = ctx->adapter;
    pu_dlib library = nullptr;
    if (!pu_dlib_load_fd(&library, fd, path)) {
        pu_log_wv(kTag, "failed to load plugin %s", path);
        return false;
    }
    auto entry = reinterpret_cast<pupnp_component_plugin_load_function>(
        pu_dlib_name(library, "load_plugin"));
    if (entry == nullptr) {
        pu_log_wv(kTag, "no pu_bool load_plugin(pupnp*) interface in %s", path);
        pu_dlib_free(library);
        return false;
    }
    uint32_t count = pu_array_count(&adapter->plugins);
    // The slot is reserved before any plug-in code runs. Once load_plugin has succeeded, its
    // components point into the library, so failing to record the handle at that stage would be
    // hard to undo.
    if (pu_array_allocate(&adapter->plugins, count + 1) == nullptr) {
        pu_log_wv(kTag, "cannot keep the component plug-in %s: out of memory; it is not loaded",
                  path);
        pu_dlib_free(library);
        return false;
    }
    // Components are appended, so this count marks where the plug-in's own begin. If there were 2
    // before and load_plugin adds 2 more and then fails, indexes 2 and 3 are dropped and 0 and 1
    // stay.
    uint32_t components_before = pu_array_count(&adapter->components);
    if (!entry(ctx->instance->handle, ctx->instance->service->service_id)) {
        // The components go before the library, because freeing them calls their free functions,
        // whose code lies in that library.
        drop_components_from(adapter, components_before);
        pu_dlib_free(library);
        return false;
    }
    // This append uses the slot reserved above. The handle stays in the array until
    // pupnp_dvc_service_adapter_free unloads it.
    pu_ptr_array_cato(&adapter->plugins, library);
    return true;
}

// --- The adapter's service interfaces -------------------------------------------------------

pu_bool adapter_init(pupnp_dvc_service_instance *instance) {
    pupnp_dvc_service_adapter *adapter = pupnp_dvc_service_adapter_create();
    if (adapter == nullptr) return false;
    const char *order =
        pu_param_get_value_by_name(&instance->service->params, kComponentOrderParam);
    // A missing parameter skips the split and is no error, but a list that cannot be split fails
    // the whole init, and the adapter just created is freed.
    if (order != nullptr && !pu_csv_split(order, &adapter->component_order)) {
        pupnp_dvc_service_adapter_free(adapter);
        return false;
    }
    instance->private_data = adapter;
    return true;
}

// Clearing the pointer makes is_adapter false for this service from here on, so components and
// event handlers are refused instead of reaching freed memory.
void adapter_free(pupnp_dvc_service_instance *instance) {
    pupnp_dvc_service_adapter_free(adapter_of(instance));
    instance->private_data = nullptr;
}

// The order of the steps matters: plug-ins first, because they add components, then the sort, then
// the starts in sorted order. Sorting later would change the order adapter_stop relies on and move
// records whose components are already running.
pu_bool adapter_start(pupnp_dvc_service_instance *instance) {
    pupnp_dvc_service_adapter *adapter = adapter_of(instance);
    if (!adapter->plugins_loaded) {
        adapter->plugins_loaded = 1;
        const char *dir = pu_param_get_value_by_name(&instance->service->params, kPluginDirParam);
        plugin_context ctx = {adapter, instance};
        if (dir != nullptr && *dir != '\0' &&
            !pupnp_plugin_dir_load(dir, kTag, load_component_plugin, &ctx)) {
            return false;
        }
    }
    // The sort runs at every start, not just the first, so components added since the last start
    // also get their place.
    if (!pupnp_dvc_service_adapter_component_array_sort(&adapter->components,
                                                        &adapter->component_order)) {
        return false;
    }
    uint32_t n = pu_array_count(&adapter->components);
    for (uint32_t i = 0; i < n; ++i) {
        if (pupnp_dvc_service_adapter_component_start(component_at(&adapter->components, i))) {
            continue;
        }
        // Undoes a partial start in reverse order. If the component at index 2 fails, the loop
        // stops 1 and then 0; the failing one gets no stop call, so its start has to clean up
        // after itself. A failure at index 0 stops nothing.
        while (i-- > 0) {
            pupnp_dvc_service_adapter_component_stop(component_at(&adapter->components, i));
        }
        return false;
    }
    return true;
}

// Last started, first stopped: a component that runs actions on threads of its own (the
// SOAP stub) drains them in its stop, and those actions call the components started before
// it, which must still be running then.
pu_bool adapter_stop(pupnp_dvc_service_instance *instance) {
    pupnp_dvc_service_adapter *adapter = adapter_of(instance);
    // The index is tested before it is decremented, so an unsigned counter works: three components
    // are visited as 2, 1, 0, and an empty array skips the loop.
    for (uint32_t i = pu_array_count(&adapter->components); i-- > 0;) {
        pupnp_dvc_service_adapter_component_stop(component_at(&adapter->components, i));
    }
    return true;
}

// The first component that claims the action name decides the request, and its result is returned
// even when it is false. Component order therefore settles which one answers when two claim the
// same action. The adapter's own fault is written only when none claims it.
pu_bool adapter_upnp_action(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                            pupnp_dvc_service_upnp_control_request *request) {
    pupnp_dvc_service_adapter *adapter = adapter_of(instance);
    uint32_t n = pu_array_count(&adapter->components);
    for (uint32_t i = 0; i < n; ++i) {
        component *c = component_at(&adapter->components, i);
        auto supported = lookup<pupnp_dvc_service_component_stub_upnp_is_action_supported_function>(
            c->query_interface,
            pupnp_dvc_service_component_stub_interface_name_upnp_is_action_supported);
        // Components without the is-action-supported interface take no part in control and are
        // passed over.
        if (supported == nullptr || !supported(&c->instance, request->action_name, request)) {
            continue;
        }
        // The result needs no null test: component_init refuses a component that answers the
        // is-supported interface but not the action interface.
        auto action = lookup<pupnp_dvc_service_component_stub_upnp_control_function>(
            c->query_interface, pupnp_dvc_service_component_stub_interface_name_upnp_action);
        return action(&c->instance, context, request);
    }
    // The connection mode is set before the fault is written, so that it is already in place when
    // the answer is produced.
    close_connection(context);
    write_fault(adapter, context, kErrorInvalidAction);
    return false;
}

// Works like adapter_upnp_action, but the adapter has to parse the body itself to learn which
// variable is asked for. The component it picks receives the original request, not the parsed
// name.
pu_bool adapter_upnp_query(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                           pupnp_dvc_service_upnp_control_request *request) {
    pupnp_dvc_service_adapter *adapter = adapter_of(instance);
    // The parameters go into a list owned by the adapter, which is reused by later queries.
    if (!pu_soap_envelope_parse_request(&adapter->query_params,
                                        reinterpret_cast<const char *>(request->body),
                                        request->body_length)) {
        // A body that is not a readable SOAP envelope gets a plain HTTP 400 and a closing
        // connection, in contrast to the SOAP faults used once the envelope has been parsed.
        close_connection(context);
        const pupnp_dvc_request_ops *ops = pupnp_parts_get_request();
        if (ops != nullptr && ops->write_error_response != nullptr) {
            ops->write_error_response(context, "400", "Bad Request");
        }
        return false;
    }
    const char *name = pu_soap_param_array_get_value(&adapter->query_params, kVarNameArgument);
    if (name == nullptr) {
        write_fault(adapter, context, kErrorInvalidVar);
        return false;
    }
    uint32_t n = pu_array_count(&adapter->components);
    for (uint32_t i = 0; i < n; ++i) {
        component *c = component_at(&adapter->components, i);
        auto supported =
            lookup<pupnp_dvc_service_component_stub_upnp_is_state_variable_supported_function>(
                c->query_interface,
                pupnp_dvc_service_component_stub_interface_name_upnp_is_state_variable_supported);
        if (supported == nullptr || !supported(&c->instance, name)) continue;
        // As with actions, component_init has made sure that a component able to claim a variable
        // also answers the query interface, so the pointer is called without a test.
        auto query = lookup<pupnp_dvc_service_component_stub_upnp_control_function>(
            c->query_interface, pupnp_dvc_service_component_stub_interface_name_upnp_query);
        return query(&c->instance, context, request);
    }
    write_fault(adapter, context, kErrorInvalidVar);
    return false;
}

// Unlike actions, a refusal here is not final: the components are asked in order until one
// accepts. The result is false when all refuse, when none has the interface, or when there are no
// components.
pu_bool adapter_upnp_accept_subscription(
    pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
    pupnp_dvc_service_upnp_accept_subscription_request *request) {
    pupnp_dvc_service_adapter *adapter = adapter_of(instance);
    uint32_t n = pu_array_count(&adapter->components);
    for (uint32_t i = 0; i < n; ++i) {
        component *c = component_at(&adapter->components, i);
        auto accept = lookup<pupnp_dvc_service_component_entity_upnp_accept_subscription_function>(
            c->query_interface,
            pupnp_dvc_service_component_entity_interface_name_upnp_accept_subscription);
        if (accept != nullptr && accept(&c->instance, context, request)) return true;
    }
    return false;
}

// Looks a component up by its exact name. Either output may be null if the caller does not want
// it, and neither is written when nothing is found. The instance returned lies inside the
// component array, so it must not be kept across an addition or a sort.
pu_bool adapter_get_component(pupnp_dvc_service_instance *instance, const char *name,
                              pupnp_query_interface *query_interface,
                              pupnp_dvc_service_instance **component_instance) {
    pupnp_dvc_service_adapter *adapter = adapter_of(instance);
    uint32_t i = pupnp_dvc_service_adapter_component_array_find_name(&adapter->components, name);
    if (i >= pu_array_count(&adapter->components)) return false;
    component *c = component_at(&adapter->components, i);
    if (query_interface != nullptr) *query_interface = c->query_interface;
    if (component_instance != nullptr) *component_instance = &c->instance;
    return true;
}

// Finds a component by what it can do instead of by name. The first one in component order that
// answers the interface wins, so the component_order parameter can change the result. The outputs
// follow the same rules as in adapter_get_component.
pu_bool adapter_get_component2(pupnp_dvc_service_instance *instance, const char *interface_name,
                               pupnp_query_interface *query_interface,
                               pupnp_dvc_service_instance **component_instance) {
    pupnp_dvc_service_adapter *adapter = adapter_of(instance);
    uint32_t n = pu_array_count(&adapter->components);
    for (uint32_t i = 0; i < n; ++i) {
        component *c = component_at(&adapter->components, i);
        if (pupnp_query_interface_get(c->query_interface, interface_name) == nullptr) continue;
        if (query_interface != nullptr) *query_interface = c->query_interface;
        if (component_instance != nullptr) *component_instance = &c->instance;
        return true;
    }
    return false;
}

// Maps an interface name to the adapter's function for it. Names missing from the table, such as
// the plain HTTP interface and the before and after steps, give null, which tells the stack that
// the adapter does not implement them. A new interface needs a row here and a function whose
// signature matches the header's typedef.
pupnp_function adapter_query_interface(const char *name) {
    struct entry {
        // The row holds the getter and not the string, so the name is fetched at lookup time and
        // compared by content.
        const char *(*name)(void);
        pupnp_function function;
    };
    static const entry kTable[] = {
        {pupnp_dvc_service_interface_name_init, reinterpret_cast<pupnp_function>(adapter_init)},
        {pupnp_dvc_service_interface_name_free, reinterpret_cast<pupnp_function>(adapter_free)},
        {pupnp_dvc_service_interface_name_start, reinterpret_cast<pupnp_function>(adapter_start)},
        {pupnp_dvc_service_interface_name_stop, reinterpret_cast<pupnp_function>(adapter_stop)},
        {pupnp_dvc_service_interface_name_upnp_action,
         reinterpret_cast<pupnp_function>(adapter_upnp_action)},
        {pupnp_dvc_service_interface_name_upnp_query,
         reinterpret_cast<pupnp_function>(adapter_upnp_query)},
        {pupnp_dvc_service_interface_name_upnp_accept_subscription,
         reinterpret_cast<pupnp_function>(adapter_upnp_accept_subscription)},
        {pupnp_dvc_service_interface_name_get_component,
         reinterpret_cast<pupnp_function>(adapter_get_component)},
        {pupnp_dvc_service_interface_name_get_component2,
         reinterpret_cast<pupnp_function>(adapter_get_component2)},
    };
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        if (strcmp(name, e.name()) == 0) return e.function;
    }
    return nullptr;
}

// --- Events ---------------------------------------------------------------------------------

bool build_event(pupnp_dvc_service_adapter *adapter, pu_uchar_array *buffer, bool initial) {
    const pupnp_dvc_evtmgr_ops *ops = pupnp_parts_get_evtmgr();
    if (ops == nullptr || ops->property_set_start == nullptr || ops->property_set_end == nullptr) {
        return false;
    }
    if (!ops->property_set_start(buffer)) return false;
    // The size is taken after the opening has been written, so the opening itself does not count
    // as content. If the opening brings the buffer to 100 bytes and it is still 100 after the
    // loop, there is nothing to send.
    uint32_t start = pu_array_bytes(buffer);
    uint32_t n = pu_array_count(&adapter->components);
    for (uint32_t i = 0; i < n; ++i) {
        component *c = component_at(&adapter->components, i);
        bool ok = initial
                      ? pupnp_dvc_service_adapter_component_append_initial_event_message(c, buffer)
                      : pupnp_dvc_service_adapter_component_append_event_message(c, buffer);
        // One failing component cancels the event for all of them, so a partly filled property set
        // is not sent.
        if (!ok) return false;
    }
    // Nothing appended beyond the start: no event.
    return pu_array_bytes(buffer) != start && ops->property_set_end(buffer);
}

// The argument is the adapter that pupnp_dvc_service_adapter_enable_event_message_handler
// registered along with this function.
pu_bool initial_event_builder(pu_uchar_array *buffer, void *argument) {
    return build_event(static_cast<pupnp_dvc_service_adapter *>(argument), buffer, true);
}

pu_bool change_event_builder(pu_uchar_array *buffer, void *argument) {
    return build_event(static_cast<pupnp_dvc_service_adapter *>(argument), buffer, false);
}

// The comparison of function pointers identifies the module that serves the service, and the
// non-null private data shows that its init has run. Both are needed before adapter_of may be used
// on a service record.
bool is_adapter(const pupnp_dvc_service *service) {
    return service->query_interface == adapter_query_interface &&
           service->instance.private_data != nullptr;
}

}  // namespace

pupnp_query_interface pupnp_dvc_service_adapter_get_query_interface(void) {
    return adapter_query_interface;
}

// Adds the component to every service registered under the id, with a separate record and a
// separate init call for each. The component is initialised here but not started; adapter_start
// does that. The result is false if no service has the id.
pu_bool pupnp_dvc_service_adapter_set_component(pupnp *handle, const char *service_id,
                                                pupnp_query_interface query_interface) {
    pu_array *services = pupnp_dvc_get_service_array(handle);
    if (services == nullptr || service_id == nullptr || query_interface == nullptr) return false;
    uint32_t n = pu_array_count(services);
    bool any = false;
    for (uint32_t i = 0; i < n; ++i) {
        pupnp_dvc_service *service =
            static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
        // The loop goes on after a match, because more than one registered service may carry the
        // same id.
        if (strcmp(service->service_id, service_id) != 0) continue;
        any = true;
        if (!is_adapter(service)) {
            pu_log_ev(kTag, "service %s is not hosted by the adapter", service_id);
            return false;
        }
        component record;
        // The record is built on the stack and then copied into the array, so a component's init
        // must not store the address of the instance it receives. Later calls pass the address of
        // the copy.
        if (!pupnp_dvc_service_adapter_component_init(&record, query_interface,
                                                      &service->instance)) {
            return false;
        }
        pupnp_dvc_service_adapter *adapter = adapter_of(&service->instance);
        if (!pu_array_catn(&adapter->components, &record, 1)) {
            // The array did not take the record, so it still belongs to this function, and the
            // component must be freed here or its private data and name would leak.
            pupnp_dvc_service_adapter_component_free(&record);
            return false;
        }
    }
    if (!any) pu_log_ev(kTag, "serviceId(%s) is not registered", service_id);
    return any;
}

// Connects the adapter to the service's event manager, so that build_event supplies both the first
// event of a subscription and the later change events. It returns false if the id is unknown, the
// service is not hosted by the adapter or has no event manager, or the event part is missing.
pu_bool pupnp_dvc_service_adapter_enable_event_message_handler(pupnp *handle,
                                                               const char *service_id) {
    pu_array *services = pupnp_dvc_get_service_array(handle);
    if (services == nullptr) return false;
    uint32_t i = pupnp_dvc_service_array_find_service_id(services, service_id);
    if (i >= pu_array_count(services)) return false;
    pupnp_dvc_service *service = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
    const pupnp_dvc_evtmgr_ops *ops = pupnp_parts_get_evtmgr();
    if (!is_adapter(service) || service->evtmgr == nullptr || ops == nullptr ||
        ops->set_message_handler == nullptr) {
        return false;
    }
    pupnp_dvc_service_adapter *adapter = adapter_of(&service->instance);
    // The adapter is passed as a bare pointer to both builders, so it must stay alive for as long
    // as the event manager may call them.
    return ops->set_message_handler(service->evtmgr, initial_event_builder, adapter,
                                    change_event_builder, adapter);
}

// The arrays are initialised empty and the load flag is zero from the allocation, so the result
// can be given to pupnp_dvc_service_adapter_free at any time, even before components or plug-ins
// exist. The caller owns it.
pupnp_dvc_service_adapter *pupnp_dvc_service_adapter_create(void) {
    auto *adapter =
        static_cast<pupnp_dvc_service_adapter *>(pu_alloc_zero(sizeof(pupnp_dvc_service_adapter)));
    if (adapter == nullptr) return nullptr;
    pu_array_init(&adapter->components, sizeof(component));
    pu_str_array_init(&adapter->component_order);
    pu_ptr_array_init(&adapter->plugins);
    pu_str_array_init(&adapter->fault_headers);
    pu_uchar_array_init(&adapter->fault_body);
    pu_str_array_init(&adapter->query_params);
    return adapter;
}

// Accepts null. The components are freed without being stopped, so a running service has to go
// through adapter_stop first.
void pupnp_dvc_service_adapter_free(pupnp_dvc_service_adapter *adapter) {
    if (adapter == nullptr) return;
    // Components first: their code may live in the plug-ins.
    pupnp_dvc_service_adapter_component_array_free_object(&adapter->components);
    for (uint32_t i = 0; i < pu_array_count(&adapter->plugins); ++i) {
        pu_dlib_free(pu_ptr_array_get_pos(&adapter->plugins, i));
    }
    pu_array_free(&adapter->plugins);
    pu_str_array_free(&adapter->component_order);
    pu_str_array_free(&adapter->fault_headers);
    pu_array_free(&adapter->fault_body);
    pu_str_array_free(&adapter->query_params);
    pu_alloc_free(adapter);
}

// Checks the component's interfaces first, then runs its init, then copies its name. Until init
// succeeds the record owns nothing, so the early returns have nothing to release. On success the
// record must be ended with pupnp_dvc_service_adapter_component_free.
pu_bool pupnp_dvc_service_adapter_component_init(component *record,
                                                 pupnp_query_interface query_interface,
                                                 const pupnp_dvc_service_instance *instance) {
    pu_byte_zero(record, sizeof(*record));
    static const char *(*const kRequired[])(void) = {
        pupnp_dvc_service_component_interface_name_init,
        pupnp_dvc_service_component_interface_name_start,
        pupnp_dvc_service_component_interface_name_stop,
        pupnp_dvc_service_component_interface_name_free,
        pupnp_dvc_service_component_interface_name_get_component_name};
    // These five interfaces are required of every component. The start, stop and free wrappers
    // still test for null, but here a missing one is reported by name at registration.
    for (auto name : kRequired) {
        if (!answers(query_interface, name)) {
            pu_log_ev(kTag, "component does not answer %s", name());
            return false;
        }
    }
    // Claiming actions without being able to run them is refused, because adapter_upnp_action
    // calls the action function without testing it. The variable and query pair below is checked
    // for the same reason.
    if (answers(query_interface,
                pupnp_dvc_service_component_stub_interface_name_upnp_is_action_supported) &&
        !answers(query_interface, pupnp_dvc_service_component_stub_interface_name_upnp_action)) {
        pu_log_ev(kTag, "component does not answer %s",
                  pupnp_dvc_service_component_stub_interface_name_upnp_action());
        return false;
    }
    if (answers(query_interface,
                pupnp_dvc_service_component_stub_interface_name_upnp_is_state_variable_supported) &&
        !answers(query_interface, pupnp_dvc_service_component_stub_interface_name_upnp_query)) {
        pu_log_ev(kTag, "component does not answer %s",
                  pupnp_dvc_service_component_stub_interface_name_upnp_query());
        return false;
    }
    record->query_interface = query_interface;
    record->instance = *instance;
    // The copied word still points to the hosting adapter. It is cleared so that the component
    // starts with its own empty slot and cannot mistake the adapter for its data.
    record->instance.private_data = nullptr;
    auto init = lookup<pupnp_dvc_service_component_step_function>(
        query_interface, pupnp_dvc_service_component_interface_name_init);
    // After a failed init the component's free function is not called, so init must release
    // whatever it had allocated.
    if (!init(&record->instance)) return false;
    auto get_name = lookup<pupnp_dvc_service_component_get_component_name_function>(
        query_interface, pupnp_dvc_service_component_interface_name_get_component_name);
    const char *name = get_name();
    // The record keeps its own copy of the name, which pupnp_dvc_service_adapter_component_free
    // releases. Since init has already succeeded at this point, a failure has to run the
    // component's free function as well.
    if (name == nullptr || !pu_str_clone(name, &record->name)) {
        auto fn = lookup<pupnp_dvc_service_component_free_function>(
            query_interface, pupnp_dvc_service_component_interface_name_free);
        fn(&record->instance);
        return false;
    }
    return true;
}

pu_bool pupnp_dvc_service_adapter_component_start(component *record) {
    auto start = lookup<pupnp_dvc_service_component_step_function>(
        record->query_interface, pupnp_dvc_service_component_interface_name_start);
    return start != nullptr && start(&record->instance);
}

void pupnp_dvc_service_adapter_component_stop(component *record) {
    auto stop = lookup<pupnp_dvc_service_component_step_function>(
        record->query_interface, pupnp_dvc_service_component_interface_name_stop);
    if (stop != nullptr) stop(&record->instance);
}

// The component's own free function runs first, while the record is intact. Zeroing afterwards
// leaves no stale function or name pointer in the array slot.
void pupnp_dvc_service_adapter_component_free(component *record) {
    auto fn = lookup<pupnp_dvc_service_component_free_function>(
        record->query_interface, pupnp_dvc_service_component_interface_name_free);
    if (fn != nullptr) fn(&record->instance);
    pu_alloc_free(record->name);
    pu_byte_zero(record, sizeof(*record));
}

// A component without this interface counts as successful and adds nothing. Returning false
// instead would make build_event drop the event for all the others.
pu_bool pupnp_dvc_service_adapter_component_append_initial_event_message(component *record,
                                                                         pu_uchar_array *buffer) {
    auto append = lookup<pupnp_dvc_service_component_append_event_message_function>(
        record->query_interface,
        pupnp_dvc_service_component_interface_name_append_initial_event_message);
    return append == nullptr || append(&record->instance, buffer);
}

pu_bool pupnp_dvc_service_adapter_component_append_event_message(component *record,
                                                                 pu_uchar_array *buffer) {
    auto append = lookup<pupnp_dvc_service_component_append_event_message_function>(
        record->query_interface, pupnp_dvc_service_component_interface_name_append_event_message);
    return append == nullptr || append(&record->instance, buffer);
}

// Returns the index of the first component with that name, or the count when there is none or the
// name is null. Callers must compare the result with the count before using it.
uint32_t pupnp_dvc_service_adapter_component_array_find_name(const pu_array *components,
                                                             const char *name) {
    uint32_t n = pu_array_count(components);
    if (name == nullptr) return n;
    for (uint32_t i = 0; i < n; ++i) {
        const char *own = component_at(components, i)->name;
        if (own != nullptr && strcmp(own, name) == 0) return i;
    }
    return n;
}

// Puts the components named in the order list first, in list order, followed by the rest in their
// present order. With components A, B, C and the order "C,A" the result is C, A, B. If memory runs
// out it returns false and leaves the array as it was.
pu_bool pupnp_dvc_service_adapter_component_array_sort(pu_array *components,
                                                       const pu_str_array *order) {
    uint32_t n = pu_array_count(components);
    uint32_t names = pu_array_count(&order->list);
    // With fewer than two components or an empty order list there is nothing to rearrange.
    if (n < 2 || names == 0) return true;
    pu_array sorted;
    pu_array_init(&sorted, sizeof(component));
    pu_uchar_array taken;
    pu_uchar_array_init(&taken);
    bool ok = pu_array_allocate(&sorted, n) != nullptr;
    for (uint32_t i = 0; ok && i < n; ++i) ok = pu_uchar_array_cato(&taken, 0);
    // The pointer is taken after the last append to the flag array, so it stays valid. If an
    // append failed, ok is false and the loops below do not read it.
    uint8_t *flags = static_cast<uint8_t *>(taken.data);
    for (uint32_t k = 0; ok && k < names; ++k) {
        uint32_t i = pupnp_dvc_service_adapter_component_array_find_name(
            components, pu_str_array_get_pos(order, k));
        // Skips names that match no component and names listed twice. Of two components sharing a
        // name only the first can be found here; the other keeps its relative place among the
        // rest.
        if (i >= n || flags[i]) continue;
        flags[i] = 1;
        ok = pu_array_catn(&sorted, component_at(components, i), 1);
    }
    // Together the two loops place each component exactly once, so the sorted array holds n
    // records and the copy back fills the original exactly.
    for (uint32_t i = 0; ok && i < n; ++i) {
        if (!flags[i]) ok = pu_array_catn(&sorted, component_at(components, i), 1);
    }
    if (ok) {
        // The records move; nothing is freed.
        pu_byte_copy(components->data, pu_array_bytes(&sorted), sorted.data);
    }
    // This releases only the temporary storage. The names and private data now belong to the
    // records copied back or, after a failure, to the untouched originals.
    pu_array_free(&sorted);
    pu_array_free(&taken);
    return ok;
}

// Frees the components from index count on and then shortens the array. A count above the present
// length is refused and changes nothing; a count equal to it succeeds without freeing anything.
pu_bool pupnp_dvc_service_adapter_component_array_truncate_length_object(pu_array *components,
                                                                         uint32_t count) {
    uint32_t n = pu_array_count(components);
    if (count > n) return false;
    for (uint32_t i = count; i < n; ++i) {
        pupnp_dvc_service_adapter_component_free(component_at(components, i));
    }
    return pu_array_truncate_length(components, count);
}

pu_bool pupnp_dvc_service_adapter_component_array_truncate_object(pu_array *components) {
    return pupnp_dvc_service_adapter_component_array_truncate_length_object(components, 0);
}

// Ends the components before releasing the storage that holds their records. pu_array_free alone
// would leak their names and skip their free functions.
void pupnp_dvc_service_adapter_component_array_free_object(pu_array *components) {
    pupnp_dvc_service_adapter_component_array_truncate_object(components);
    pu_array_free(components);
}

// Frees one component and closes the gap. The ones behind it move down by one index, so pointers
// to their records and instances are no longer valid. The component is not stopped here.
pu_bool pupnp_dvc_service_adapter_component_array_remove_object(pu_array *components,
                                                                uint32_t index) {
    if (index >= pu_array_count(components)) return false;
    pupnp_dvc_service_adapter_component_free(component_at(components, index));
    return pu_array_remove(components, index);
}
