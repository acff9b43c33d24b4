// Fuzzes the building of a source record from a device description, as the automatic
// downloader's allow-join does for a device heard from 192.0.2.1: an accepted record's
// ContentDirectory URLs and every icon it keeps must name that address, and its copy must
// build again with the same URLs.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "automation/ads_source.h"
#include "automation/ads_sourcetype.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

constexpr const char *kSettings =
    "<ads xmlns=\"urn:schemas-harlok-com:ads-1-0\"><sources><source type=\"any\"><format>"
    "<tag ns=\"urn:schemas-upnp-org:device-1-0\" name=\"modelName\" condition=\"any\" value=\"\"/>"
    "</format></source></sources></ads>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 262144) return 0;
    using namespace pemra::dmsp::ads;
    static const std::unique_ptr<sourcetypemgr> types = [] {
        sourcetypecond_exportable::set_probes_enabled(false);
        return sourcetypemgr::read_memory(kSettings, strlen(kSettings), "fuzz.xml");
    }();
    check(types != nullptr);
    dvcmgr manager(nullptr, "uuid:own", *types);

    std::string location = "http://192.0.2.1:8080/d/desc.xml";
    std::string udn = "uuid:5c0e11aa-0000-4000-8000-0000000000b1";
    std::string type = "urn:schemas-upnp-org:device:MediaServer:1";
    pupnp_cp_dvcmgr_device device{};
    pu_ip_init(&device.sender);
    check(pu_ip_set(&device.sender, "192.0.2.1", 0));
    device.location = location.data();
    device.udn = udn.data();
    device.device_type = type.data();
    pupnp_cp_dvcmgr_dvcdsc description{};
    description.location = location.c_str();
    description.body = data;
    description.length = static_cast<uint32_t>(size);
    if (!dvcmgr::allow_join_handler(nullptr, &device, &description, &manager)) {
        check(device.user_data == nullptr);
        return 0;
    }
    auto *record = static_cast<source_device *>(device.user_data);
    check(record != nullptr && record->source_type != nullptr);
    check(url_has_host(record->control_url, device.sender));
    check(url_has_host(record->event_url, device.sender));
    for (const auto &icon : record->icons) check(url_has_host(icon.url, device.sender));
    auto copy = record->copy();
    check(copy != nullptr && copy->control_url == record->control_url &&
          copy->event_url == record->event_url && copy->icons.size() == record->icons.size());
    dvcmgr::leave_handler(nullptr, &device, &manager);
    return 0;
}
