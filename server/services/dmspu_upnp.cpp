// Service lookup in the server's own UPnP stack.
#include "server/services/dmspu_upnp.h"

#include "util/pu_array.h"
#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "dmspu_upnp";

// The entry of the type (same or higher version) in the device's list, or NULL.
const pupnp_dvcdsc_service *listed(const pupnp_dvcdsc_device *device, const char *service_type) {
    const uint32_t i =
        pupnp_dvcdsc_service_array_find_service_type_ge(&device->services, service_type);
    // The search reports a miss as an index at or past the count, so this test has to come before
    // the element is fetched; it also covers an empty list.
    if (i >= pu_array_count(&device->services)) return nullptr;
    return static_cast<const pupnp_dvcdsc_service *>(pu_array_get_pos(&device->services, i));
}

}  // namespace

pupnp_dvc_service *dmspu_upnp_get_service(pupnp *stack, const char *service_id, const char *udn) {
    pu_array *services = pupnp_dvc_get_service_array(stack);
    // A stack without a service array gives the same NULL as an unknown id, so callers need only
    // one test.
    if (services == nullptr) return nullptr;
    const uint32_t i = pupnp_dvc_service_array_find(services, service_id, udn);
    if (i >= pu_array_count(services)) return nullptr;
    return static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
}

pu_bool dmspu_upnp_find_service_by_type(pupnp *stack, const char *service_type,
                                        const char *service_id, pupnp_dvc_service **entry) {
    const pu_array *descs = pupnp_dvc_get_desc_array(stack);
    if (descs == nullptr || service_type == nullptr) return false;
    for (uint32_t d = 0; d < pu_array_count(descs); ++d) {
        const auto *desc = static_cast<const pupnp_dvcdsc *>(pu_array_get_pos(descs, d));
        for (uint32_t v = 0; v < pu_array_count(&desc->devices); ++v) {
            const auto *device =
                static_cast<const pupnp_dvcdsc_device *>(pu_array_get_pos(&desc->devices, v));
            // Listing the type is enough to choose the device: with version 1 asked for, an entry
            // of version 2 matches too. The service id plays no part in this choice.
            if (listed(device, service_type) == nullptr) continue;
            *entry = dmspu_upnp_get_service(stack, service_id, device->udn);
            // The walk ends here even when the lookup gave NULL. A false return can therefore
            // leave *entry overwritten with NULL.
            return *entry != nullptr;
        }
    }
    return false;
}

pu_bool dmspu_upnp_get_device_service(pupnp *stack, const pupnp_dvcdsc_device *device,
                                      const char *service_type, pupnp_dvc_service **entry) {
    const pupnp_dvcdsc_service *service =
        device != nullptr && service_type != nullptr ? listed(device, service_type) : nullptr;
    // A NULL device, a NULL type and an unlisted type all end here with *entry untouched. The log
    // arguments replace NULL by an empty string because %s needs one.
    if (service == nullptr) {
        pu_log_ev(kTag, "%s is not found in device(%s)", service_type ? service_type : "",
                  device != nullptr && device->udn != nullptr ? device->udn : "");
        return false;
    }
    *entry = dmspu_upnp_get_service(stack, service->service_id, device->udn);
    return *entry != nullptr;
}
