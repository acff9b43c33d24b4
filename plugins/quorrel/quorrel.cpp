// The recorder-link plug-in's entry: the daemon loads the library from the ContentDirectory's
// plugin_dir at the service's first start and calls load_plugin, which adds the SOAP front of
// the recorder-link actions and then the "hdrl" component to the ContentDirectory.
//
// A daemon that already has an "hdrl" component (its own recorder-link entity with its stub)
// keeps it: two components of one name would answer the same actions and events, so the
// plug-in then adds nothing.
#include <string.h>

#include "control/hdrl_stub.h"
#include "plugins/quorrel/hdrl_component.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "upnp/pupnp_svcmgr.h"
#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "hdrl";
constexpr const char kCdsId[] = "urn:upnp-org:serviceId:ContentDirectory";
constexpr const char kComponentName[] = "hdrl";

// Whether a ContentDirectory hosted by the service adapter already has the component.
bool has_component(pupnp *handle) {
    pu_array *services = pupnp_dvc_get_service_array(handle);
    const uint32_t n = services != nullptr ? pu_array_count(services) : 0;
    const pupnp_query_interface adapter = pupnp_dvc_service_adapter_get_query_interface();
    for (uint32_t i = 0; i < n; ++i) {
        auto *s = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
        if (s->service_id == nullptr || strcmp(s->service_id, kCdsId) != 0 ||
            s->query_interface != adapter || s->instance.private_data == nullptr) {
            continue;
        }
        auto *a = static_cast<pupnp_dvc_service_adapter *>(s->instance.private_data);
        if (pupnp_dvc_service_adapter_component_array_find_name(&a->components, kComponentName) <
            pu_array_count(&a->components)) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) pu_bool load_plugin(pupnp *handle, const char *) {
    pu_log_iv(kTag, "Load hdrl library.");
    if (has_component(handle)) {
        pu_log_iv(kTag, "%s already has an \"%s\" component; the plug-in adds none", kCdsId,
                  kComponentName);
        return true;
    }
    pu_bool ok =
        pupnp_dvc_service_adapter_set_component(handle, kCdsId, hdrl_stub_get_query_interface());
    if (ok)
        ok =
            pupnp_dvc_service_adapter_set_component(handle, kCdsId, hdrl_component_query_interface);
    if (!ok) pu_log_ev(kTag, "cannot add the recorder-link components to %s", kCdsId);
    return ok;
}
