// Fuzzes the automatic downloader's source-type settings: the input up to its first NUL is the
// settings file, the rest a device description whose first device is identified with the
// probes off. An identified id must be the id of a type the manager finds.
#include <libxml/parser.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "automation/ads_sourcetype.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    static const bool probes_off = [] {
        pemra::dmsp::ads::sourcetypecond_exportable::set_probes_enabled(false);
        return true;
    }();
    (void)probes_off;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t split = input.find('\0');
    const std::string settings = input.substr(0, split);
    const std::string description = split == std::string::npos ? "" : input.substr(split + 1);

    auto m =
        pemra::dmsp::ads::sourcetypemgr::read_memory(settings.data(), settings.size(), "fuzz.xml");
    if (!m) return 0;
    for (const auto &t : m->types()) check(m->find(t->get_id()) != nullptr);

    xmlDoc *doc = xmlReadMemory(description.data(), static_cast<int>(description.size()), "d",
                                nullptr, XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NONET);
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    xmlNode *device = root != nullptr ? root->children : nullptr;
    while (device != nullptr && device->type != XML_ELEMENT_NODE) device = device->next;
    pemra::dmsp::ads::device_probe_target target;
    target.device = device;
    target.location = "http://192.0.2.1/desc.xml";
    std::string id;
    m->identify(&id, target);
    check(id.empty() || m->find(id) != nullptr);
    if (doc != nullptr) xmlFreeDoc(doc);
    return 0;
}
