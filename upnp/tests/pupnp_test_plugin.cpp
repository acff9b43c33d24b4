// A service plug-in for the service manager's tests. Its load_plugin registers the service
// "urn:harlok-com:serviceId:PluginTest", whose init marks the instance with the text "plugin".
// Built a second time without its entry point, and it fails on purpose (after registering) when
// PUPNP_TEST_PLUGIN_FAIL is set in the environment.
#include <stdlib.h>
#include <string.h>

#include "upnp/pupnp_svcmgr.h"

namespace {

const char kMark[] = "plugin";

pu_bool service_init(pupnp_dvc_service_instance *instance) {
    instance->private_data = const_cast<char *>(kMark);
    return true;
}
void service_free(pupnp_dvc_service_instance *instance) {
    instance->private_data = nullptr;
}
pu_bool service_step(pupnp_dvc_service_instance *) {
    return true;
}
pu_bool service_http(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                     pupnp_dvc_service_http_request *) {
    return true;
}

pupnp_function query_interface(const char *name) {
    if (strcmp(name, "pupnp_dvc_service_init") == 0) {
        return reinterpret_cast<pupnp_function>(service_init);
    }
    if (strcmp(name, "pupnp_dvc_service_free") == 0) {
        return reinterpret_cast<pupnp_function>(service_free);
    }
    if (strcmp(name, "pupnp_dvc_service_start") == 0 ||
        strcmp(name, "pupnp_dvc_service_stop") == 0) {
        return reinterpret_cast<pupnp_function>(service_step);
    }
    if (strcmp(name, "pupnp_dvc_service_http") == 0) {
        return reinterpret_cast<pupnp_function>(service_http);
    }
    return nullptr;
}

[[maybe_unused]] const pupnp_dvc_service_interface kService = {
    "urn:harlok-com:serviceId:PluginTest", query_interface};

}  // namespace

#ifndef PUPNP_TEST_PLUGIN_NO_ENTRY
extern "C" pu_bool load_plugin(pupnp *handle) {
    pu_bool ok = pupnp_dvc_register_service(handle, &kService);
    return ok && getenv("PUPNP_TEST_PLUGIN_FAIL") == nullptr;
}
#endif
