// A component plug-in for the service adapter's tests: its load_plugin adds the component
// "plugged" to every service of the id it is given.
#include <string.h>

#include "upnp/pupnp_dvc_service_adapter.h"

namespace {

pu_bool component_init(pupnp_dvc_service_instance *) {
    return true;
}
void component_free(pupnp_dvc_service_instance *) {}
pu_bool component_step(pupnp_dvc_service_instance *) {
    return true;
}
const char *component_name() {
    return "plugged";
}

pupnp_function query_interface(const char *name) {
    if (strcmp(name, "pupnp_dvc_service_component_init") == 0) {
        return reinterpret_cast<pupnp_function>(component_init);
    }
    if (strcmp(name, "pupnp_dvc_service_component_free") == 0) {
        return reinterpret_cast<pupnp_function>(component_free);
    }
    if (strcmp(name, "pupnp_dvc_service_component_start") == 0 ||
        strcmp(name, "pupnp_dvc_service_component_stop") == 0) {
        return reinterpret_cast<pupnp_function>(component_step);
    }
    if (strcmp(name, "pupnp_dvc_service_component_get_component_name") == 0) {
        return reinterpret_cast<pupnp_function>(component_name);
    }
    return nullptr;
}

}  // namespace

extern "C" pu_bool load_plugin(pupnp *handle, const char *service_id) {
    return pupnp_dvc_service_adapter_set_component(handle, service_id, query_interface);
}
