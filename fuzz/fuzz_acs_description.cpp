// Fuzzes the friendly-name reader of the access-control service's control point with outside
// device descriptions. The first byte chooses the UDN looked for; the rest is the description.
// A name that is read must be shorter than the description and a well-formed text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "server/services/pacs_service.h"
#include "util/pu_xml.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const char *const kUdns[] = {"uuid:root-1", "uuid:embedded-2", "", nullptr};
    const char *udn = kUdns[data[0] % 4];
    pu_uchar_array name;
    pu_uchar_array_init(&name);
    const bool ok = pacs_service_get_friendly_name(data + 1, size - 1, udn, &name);
    const char *text = pu_uchar_array_str(&name);
    check(ok || *text == '\0');
    check(strlen(text) < size);
    check(pu_xml_is_legal_value(text));
    pu_array_free(&name);
    return 0;
}
