// Fuzzes what the media transport manager and its X_MediaTransportManager service read from
// peers: the GetStatus request and response bodies, and the time-seek and Range header values
// of a media GET that decide a playback session. The first byte chooses the target; the rest
// is the body or header value. A status that parses is made again and must parse back the
// same; a session plan never plays longer than the content.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "server/services/media_transport_manager_private.h"
#include "server/services/pmtm_action.h"
#include "util/http/pu_http_header.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

const char kDidl[] =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"v\" parentID=\"0\" "
    "restricted=\"1\"><dc:title>v</dc:title><upnp:class>object.item.videoItem</upnp:class>"
    "<res protocolInfo=\"http-get:*:video/mpeg:*\" duration=\"2:00:00\" size=\"7200000000\">"
    "http://127.0.0.1:8200/MediaServer/v.mpg</res></item></DIDL-Lite>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t which = data[0] % 4;
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    pu_param params;
    pu_str_array_init(&params);
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    if (which == 0) {
        pmtm_parse_get_status(input.data(), input.size(), &params);
    } else if (which == 1) {
        int16_t status = 0;
        if (pmtm_parse_get_status_response(input.data(), input.size(), &params, &status)) {
            int16_t again = ~status;
            check(pmtm_make_get_status_response(&body, 1, status));
            check(pmtm_parse_get_status_response(reinterpret_cast<const char *>(body.data),
                                                 body.used, &params, &again));
            check(again == status);
        }
    } else if (memchr(input.data(), '\r', input.size()) == nullptr &&
               memchr(input.data(), '\n', input.size()) == nullptr &&
               memchr(input.data(), '\0', input.size()) == nullptr) {
        pu_str_array headers;
        pu_str_array_init(&headers);
        const char *name = which == 2 ? "TimeSeekRange.dlna.org" : "Range";
        if (pu_http_header_set_str(&headers, name, input.c_str(), false)) {
            mtm_session_plan plan;
            check(mtm_plan_session("/MediaServer/v.mpg", "", &headers, kDidl, 0, &plan));
            check(plan.duration_sec <= 7200);
            check(plan.skippable ? plan.min_play_sec == 0 : plan.min_play_sec <= 7200);
        }
        pu_str_array_free(&headers);
    }
    pu_array_free(&body);
    pu_str_array_free(&params);
    return 0;
}
