// A content-component plug-in for the manager's tests: it claims the ids beginning with "P-"
// and destroys them successfully. Built a second time without its create_instance symbol.
#include <stdlib.h>
#include <string.h>

#include "server/cds/cds_component.h"

namespace {

// Hands out the component's operations as pointers of one generic function type: a host takes the
// lookup function from pmsd_cds_component_plugin_get_query_interface, asks it by operation name,
// and must cast the result back to the operation's own type before calling it.
pu_bool start(cds_component_handle *) {
    return true;
}
void stop(cds_component_handle *) {}
void free_instance(cds_component_handle *handle) {
    free(handle->instance);
}
// Two characters are compared, so "P-7" and a bare "P-" are accepted, while "P" fails at its
// terminating zero.
pu_bool accept_object_id(cds_component_handle *, const char *id) {
    return strncmp(id, "P-", 2) == 0;
}
pu_bool destroy_object(cds_component_handle *, pupnp_dvc_context *, const char *,
                       const char **error_code, pu_array *) {
    *error_code = nullptr;
    return true;
}

pupnp_function query_interface(const char *name) {
    if (strcmp(name, pmsd_cds_component_interface_name_start()) == 0) {
        return reinterpret_cast<pupnp_function>(start);
    }
    if (strcmp(name, pmsd_cds_component_interface_name_stop()) == 0) {
        return reinterpret_cast<pupnp_function>(stop);
    }
    if (strcmp(name, pmsd_cds_component_interface_name_free()) == 0) {
        return reinterpret_cast<pupnp_function>(free_instance);
    }
    if (strcmp(name, pmsd_cds_component_interface_name_accept_object_id()) == 0) {
        return reinterpret_cast<pupnp_function>(accept_object_id);
    }
    if (strcmp(name, pmsd_cds_component_interface_name_destroy_object()) == 0) {
        return reinterpret_cast<pupnp_function>(destroy_object);
    }
    return nullptr;
}

}  // namespace

extern "C" pupnp_query_interface pmsd_cds_component_plugin_get_query_interface(void) {
    return query_interface;
}

#ifndef CDS_TEST_PLUGIN_NO_CREATE
// No operation here uses the instance's content, so one byte is enough; it comes from malloc
// because free_instance passes the instance to free.
extern "C" void *pmsd_cds_component_plugin_create_instance(pupnp *, pcdsrdb *) {
    return malloc(1);
}
#endif
