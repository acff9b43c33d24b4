// The SOAP stub shape of the tag actions and of the toshiba chapter action: a component of the
// ContentDirectory service adapter that checks the request, parses the arguments with the
// action codec, calls the operation that a component of the service hands out under the
// action name (resolved at the first start) and writes the response or the fault.
//
// Init, start and stop are counted; the last stop returns once no request is in progress,
// polling every 200 ms without holding the stub's lock, so the requests can end. Requests run
// to their end on the thread that hands them over. Checks in order: If-Match, If-None-Match or
// If-Unmodified-Since 412, Range 406; a SOAPACTION without a service type 412; an action the
// stub does not serve or nobody answers UPnP 401, arguments the codec refuses 402, the
// operation's code when it fails, a response that cannot be built 603. QueryStateVariable is
// answered 404 after the header checks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// One action: its name and the step that parses the request, calls the operation and writes
// the response envelope into body; NULL on success, else the UPnP error code.
struct tshr_soap_stub_action_row {
    const char *(*name)(void);
    const char *(*run)(pupnp_function operation, pupnp_dvc_service_instance *component,
                       const pupnp_dvc_service_upnp_control_request *control, int version,
                       pu_uchar_array *body);
};

// The state of one stub kind (process-wide); name is its component name and log tag.
struct tshr_soap_stub_state;
tshr_soap_stub_state *tshr_soap_stub_state_create(const char *name,
                                                  const tshr_soap_stub_action_row *actions,
                                                  size_t count);
// The requests in progress.
uint32_t tshr_soap_stub_running(const tshr_soap_stub_state *state);

// The component functions on a state.
pu_bool tshr_soap_stub_init(tshr_soap_stub_state *s, pupnp_dvc_service_instance *instance);
void tshr_soap_stub_free(tshr_soap_stub_state *s);
pu_bool tshr_soap_stub_start(tshr_soap_stub_state *s, pupnp_dvc_service_instance *instance);
pu_bool tshr_soap_stub_stop(tshr_soap_stub_state *s);
pu_bool tshr_soap_stub_action(tshr_soap_stub_state *s, pupnp_dvc_context *context,
                              pupnp_dvc_service_upnp_control_request *control);
pu_bool tshr_soap_stub_query(tshr_soap_stub_state *s, pupnp_dvc_context *context,
                             pupnp_dvc_service_upnp_control_request *control);
pu_bool tshr_soap_stub_is_action_supported(const tshr_soap_stub_state *s, const char *action);

// The query interface of the stub whose state get() returns: the stack calls component
// functions with the instance only, so each kind binds its state here.
template <tshr_soap_stub_state *(*get)(), const char *(*component_name)()>
pupnp_function tshr_soap_stub_query_interface(const char *name) {
    using i = pupnp_dvc_service_instance;
    using c = pupnp_dvc_context;
    using r = pupnp_dvc_service_upnp_control_request;
    struct entry {
        const char *(*name)(void);
        pupnp_function function;
    };
    auto f = [](auto p) { return reinterpret_cast<pupnp_function>(p); };
    static const entry kTable[] = {
        {pupnp_dvc_service_component_interface_name_init,
         f(+[](i *in) -> pu_bool { return tshr_soap_stub_init(get(), in); })},
        {pupnp_dvc_service_component_interface_name_free,
         f(+[](i *) { tshr_soap_stub_free(get()); })},
        {pupnp_dvc_service_component_interface_name_start,
         f(+[](i *in) -> pu_bool { return tshr_soap_stub_start(get(), in); })},
        {pupnp_dvc_service_component_interface_name_stop,
         f(+[](i *) -> pu_bool { return tshr_soap_stub_stop(get()); })},
        {pupnp_dvc_service_component_stub_interface_name_upnp_action,
         f(+[](i *, c *cx, r *rq) -> pu_bool { return tshr_soap_stub_action(get(), cx, rq); })},
        {pupnp_dvc_service_component_stub_interface_name_upnp_query,
         f(+[](i *, c *cx, r *rq) -> pu_bool { return tshr_soap_stub_query(get(), cx, rq); })},
        {pupnp_dvc_service_component_stub_interface_name_upnp_is_action_supported,
         f(+[](i *, const char *a, r *) -> pu_bool {
             return tshr_soap_stub_is_action_supported(get(), a);
         })},
        {pupnp_dvc_service_component_stub_interface_name_upnp_is_state_variable_supported,
         f(+[](i *, const char *) -> pu_bool { return false; })},
        {pupnp_dvc_service_component_interface_name_get_component_name, f(component_name)},
    };
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        if (strcmp(name, e.name()) == 0) return e.function;
    }
    return nullptr;
}
