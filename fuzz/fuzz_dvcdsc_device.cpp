// Fuzzes the readers of what other servers send the transfer tool: device descriptions, the
// RecordDestinations and RecordDestinationInfo documents, GetProtocolInfo Sink lists and
// service descriptions. The first byte picks the reader, the rest is the input.
// Properties: every accepted device record has a udn, a friendly name and cds and cms services
// whose URLs name the Location's host; destinations stay within their bound; profiles taken
// from a Sink list are the DLNA.ORG_PN values of its entries.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "transfer/remote/dvcdsc_device.h"
#include "transfer/remote/hdrl_query.h"
#include "transfer/remote/upload_info.h"
#include "util/http/pu_uri.h"

namespace {

const char *kLocation = "http://192.168.1.10:9000/desc.xml";

void check(bool condition) {
    if (!condition) abort();
}

bool on_location_host(const char *url) {
    pu_uri uri;
    pu_uri_init(&uri);
    const bool ok = url && pu_uri_parse(&uri, url) && pu_uri_get_host(&uri) &&
                    strcmp(pu_uri_get_host(&uri), "192.168.1.10") == 0;
    pu_uri_free(&uri);
    return ok;
}

void check_service(const dvcdsc_service *s) {
    check(!dvcdsc_service_is_empty(s));
    check(on_location_host(s->scpd_url) && on_location_host(s->control_url) &&
          on_location_host(s->event_sub_url));
}

void descriptions(const std::string &text) {
    pu_array devices;
    dvcdsc_device_array_init(&devices);
    if (dvcdsc_device_parser_parse(&devices, text.data(), text.size(), kLocation)) {
        const uint32_t n = pu_array_count(&devices);
        check(n <= DVCDSC_DEVICE_MAX);
        for (uint32_t i = 0; i < n; ++i) {
            const auto *d = static_cast<const dvcdsc_device *>(pu_array_get_pos(&devices, i));
            check(d->udn && *d->udn && strlen(d->udn) <= DVCDSC_UDN_MAX);
            check(d->friendly_name && *d->friendly_name);
            check_service(&d->cds);
            check_service(&d->cms);
            if (!dvcdsc_service_is_empty(&d->xsrs)) check_service(&d->xsrs);
            check(pu_array_count(&d->upload_profiles.list) <= DVCDSC_LIST_MAX);
        }
    } else {
        check(pu_array_count(&devices) == 0);
    }
    dvcdsc_device_array_free_object(&devices);
}

void destinations(const std::string &text) {
    pu_array pairs;
    record_destination_pair_array_init(&pairs);
    if (hdrl_parse_record_destinations(text.c_str(), &pairs)) {
        const uint32_t n = pu_array_count(&pairs);
        check(n <= HDRL_QUERY_DESTINATIONS_MAX);
        for (uint32_t i = 0; i < n; ++i) {
            const auto *p =
                static_cast<const record_destination_pair *>(pu_array_get_pos(&pairs, i));
            check(p->name && p->dest_id);
        }
    } else {
        check(pu_array_count(&pairs) == 0);
    }
    record_destination_pair_array_free(&pairs);
    hdrl_destination_info info;
    if (!hdrl_parse_record_destination_info(text.c_str(), &info))
        check(!info.recordable && !info.available_capacity_known && !info.total_capacity_known);
}

void sinks(const std::string &text) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    const bool ok = upload_info_profiles_from_sink(text.c_str(), &out);
    check(out.data && static_cast<const char *>(out.data)[out.used - 1] == '\0');
    if (ok && text.find('\\') == std::string::npos) {
        // Every profile is one of the values the list named (as written: a backslash escape
        // in the list changes the text a value is read from).
        const std::string profiles(static_cast<const char *>(out.data));
        size_t start = 0;
        while (!profiles.empty() && start <= profiles.size()) {
            size_t comma = profiles.find(',', start);
            if (comma == std::string::npos) comma = profiles.size();
            check(text.find("DLNA.ORG_PN=" + profiles.substr(start, comma - start)) !=
                  std::string::npos);
            start = comma + 1;
        }
    }
    pu_array_free(&out);
    upload_info_scpd_has_action(text.data(), text.size(), "X_GetDLNAUploadProfiles");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            descriptions(text);
            break;
        case 1:
            text = text.substr(0, text.find('\0'));
            destinations(text);
            break;
        default:
            text = text.substr(0, text.find('\0'));
            sinks(text);
            break;
    }
    return 0;
}
