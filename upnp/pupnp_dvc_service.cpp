// Interface names of services and components. The names are the vocabulary shared with every
// module that implements a service, so each lives here once.
#include "upnp/pupnp_dvc_service.h"

// Gives each service and component interface one fixed text name, and turns such a name into a
// function through a module's query function. A caller takes a name from one of the getters and
// hands it to pupnp_query_interface_get together with the query function. The getters keep no
// state and return string literals, so the results stay valid for the whole run and must not be
// freed or written to. Each text is the getter's own name without "interface_name_":
// pupnp_dvc_service_interface_name_init gives "pupnp_dvc_service_init".
const char *pupnp_dvc_service_interface_name_init(void) {
    return "pupnp_dvc_service_init";
}
const char *pupnp_dvc_service_interface_name_start_before(void) {
    return "pupnp_dvc_service_start_before";
}
// This text is also the beginning of the start_before and start_after names, so a lookup has to
// compare whole strings, not prefixes.
const char *pupnp_dvc_service_interface_name_start(void) {
    return "pupnp_dvc_service_start";
}
const char *pupnp_dvc_service_interface_name_start_after(void) {
    return "pupnp_dvc_service_start_after";
}
const char *pupnp_dvc_service_interface_name_stop_before(void) {
    return "pupnp_dvc_service_stop_before";
}
const char *pupnp_dvc_service_interface_name_stop(void) {
    return "pupnp_dvc_service_stop";
}
const char *pupnp_dvc_service_interface_name_stop_after(void) {
    return "pupnp_dvc_service_stop_after";
}
const char *pupnp_dvc_service_interface_name_free(void) {
    return "pupnp_dvc_service_free";
}
const char *pupnp_dvc_service_interface_name_http(void) {
    return "pupnp_dvc_service_http";
}
const char *pupnp_dvc_service_interface_name_upnp_action(void) {
    return "pupnp_dvc_service_upnp_action";
}
const char *pupnp_dvc_service_interface_name_upnp_query(void) {
    return "pupnp_dvc_service_upnp_query";
}
const char *pupnp_dvc_service_interface_name_upnp_accept_subscription(void) {
    return "pupnp_dvc_service_upnp_accept_subscription";
}
const char *pupnp_dvc_service_interface_name_get_component(void) {
    return "pupnp_dvc_service_get_component";
}
// Differs from the get_component name only by the final "2"; the two are separate keys.
const char *pupnp_dvc_service_interface_name_get_component2(void) {
    return "pupnp_dvc_service_get_component2";
}
const char *pupnp_dvc_service_component_interface_name_init(void) {
    return "pupnp_dvc_service_component_init";
}
const char *pupnp_dvc_service_component_interface_name_start(void) {
    return "pupnp_dvc_service_component_start";
}
const char *pupnp_dvc_service_component_interface_name_stop(void) {
    return "pupnp_dvc_service_component_stop";
}
const char *pupnp_dvc_service_component_interface_name_free(void) {
    return "pupnp_dvc_service_component_free";
}
const char *pupnp_dvc_service_component_interface_name_get_component_name(void) {
    return "pupnp_dvc_service_component_get_component_name";
}
// Differs from the change-event name below only by "initial_". Both getters have the same type, so
// the compiler cannot notice if they are swapped.
const char *pupnp_dvc_service_component_interface_name_append_initial_event_message(void) {
    return "pupnp_dvc_service_component_append_initial_event_message";
}
const char *pupnp_dvc_service_component_interface_name_append_event_message(void) {
    return "pupnp_dvc_service_component_append_event_message";
}
// The "stub_" part keeps these keys apart from the service's own: upnp_action exists as
// "pupnp_dvc_service_upnp_action" and as "pupnp_dvc_service_component_stub_upnp_action".
const char *pupnp_dvc_service_component_stub_interface_name_upnp_is_action_supported(void) {
    return "pupnp_dvc_service_component_stub_upnp_is_action_supported";
}
const char *pupnp_dvc_service_component_stub_interface_name_upnp_action(void) {
    return "pupnp_dvc_service_component_stub_upnp_action";
}
const char *pupnp_dvc_service_component_stub_interface_name_upnp_is_state_variable_supported(void) {
    return "pupnp_dvc_service_component_stub_upnp_is_state_variable_supported";
}
const char *pupnp_dvc_service_component_stub_interface_name_upnp_query(void) {
    return "pupnp_dvc_service_component_stub_upnp_query";
}
const char *pupnp_dvc_service_component_entity_interface_name_upnp_accept_subscription(void) {
    return "pupnp_dvc_service_component_entity_upnp_accept_subscription";
}
const char *pupnp_dvc_service_component_entity_interface_name_upnp_accept_control_request(void) {
    return "pupnp_dvc_service_component_entity_upnp_accept_control_request";
}
const char *pupnp_dvc_service_component_entity_interface_name_upnp_get_state_variable(void) {
    return "pupnp_dvc_service_component_entity_upnp_get_state_variable";
}

// A null query function counts as offering no interface and gives nullptr. Otherwise the name goes
// through unchecked and the answer comes back unchanged, so a caller cannot tell a missing query
// function from one that answered null, and must test the result before calling it.
pupnp_function pupnp_query_interface_get(pupnp_query_interface query_interface, const char *name) {
    return query_interface == nullptr ? nullptr : query_interface(name);
}
