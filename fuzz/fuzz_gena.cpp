// Fuzzes what eventing reads from other devices. The first byte chooses the reader, the rest
// is the input: a NOTIFY body read as a property set (whose pairs must come in whole pairs and
// survive being written and read again), or a SUBSCRIBE/UNSUBSCRIBE header block (one header
// line per input line) read as the device side does, with the CALLBACK then taken apart into
// its URLs.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "upnp/pupnp_dvc_evtmgr.h"
#include "upnp/pupnp_gena.h"
#include "upnp/pupnp_http_server.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_xml.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void fuzz_property_set(const std::string &text) {
    pu_str_array pairs, again;
    pu_str_array_init(&pairs);
    pu_str_array_init(&again);
    bool ok =
        pupnp_gena_property_set_parse(&pairs, text.data(), static_cast<uint32_t>(text.size()));
    uint32_t count = pu_array_count(&pairs.list);
    check(count % 2 == 0);
    if (!ok) check(count == 0);
    pu_uchar_array written;
    pu_uchar_array_init(&written);
    bool writable = pupnp_gena_property_set_start(&written);
    for (uint32_t i = 0; writable && i < count; i += 2) {
        const char *name = pu_str_array_get_pos(&pairs, i);
        const char *value = pu_str_array_get_pos(&pairs, i + 1);
        check(name != nullptr && *name != '\0' && value != nullptr);
        // Raw CRs read back as line feeds, so such values cannot make the round trip.
        writable = pu_xml_is_legal_value(value) && strchr(value, '\r') == nullptr &&
                   pupnp_gena_add_property(&written, name, value);
    }
    if (ok && writable && pupnp_gena_property_set_end(&written)) {
        check(pupnp_gena_property_set_parse(&again, written.data, written.used));
        check(pu_str_array_diff(&pairs, &again) == 0);
    }
    pu_array_free(&written);
    pu_str_array_free(&again);
    pu_str_array_free(&pairs);
}

void fuzz_subscribe_headers(const std::string &text) {
    pupnp_http_server connection{};
    pu_str_array_init(&connection.server.headers);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        pu_str_array_caton(&connection.server.headers, text.data() + pos,
                           static_cast<uint32_t>(end - pos));
        pos = end + 1;
    }
    pu_bool renewal = false;
    const char *sid = nullptr, *callback = nullptr, *status = nullptr;
    if (pupnp_http_server_dvc_gena_read_subscribe_request_header(&connection, &renewal, &sid,
                                                                 &callback, &status)) {
        check(renewal ? sid != nullptr && callback == nullptr
                      : callback != nullptr && strchr(callback, '<') != nullptr);
        if (!renewal) {
            pupnp_dvc_evtmgr_sub_info record;
            if (pupnp_dvc_evtmgr_sub_info_init(&record, callback, 300)) {
                uint32_t urls = pu_array_count(&record.callback_urls.list);
                check(urls >= 1 && urls <= PUPNP_GENA_MAX_CALLBACK_URLS);
                check(strncmp(record.sid, PUPNP_GENA_SID_PREFIX, 5) == 0 &&
                      strlen(record.sid) == PUPNP_GENA_SID_SIZE - 1);
                pupnp_dvc_evtmgr_sub_info_free(&record);
            }
        }
    } else {
        check(status != nullptr);
    }
    status = nullptr;
    if (!pupnp_http_server_dvc_gena_read_unsubscribe_request_header(&connection, &sid, &status))
        check(status != nullptr);
    else
        check(sid != nullptr);
    pu_str_array_free(&connection.server.headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        fuzz_property_set(text);
    else
        fuzz_subscribe_headers(text);
    return 0;
}
