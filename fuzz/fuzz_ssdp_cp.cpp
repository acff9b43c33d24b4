// Fuzzes the control point's reader of answers to its searches, datagrams that any host on the
// network may send. An accepted answer must give header lines without line breaks and carry
// every header the answer handlers read without checking.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "upnp/pupnp_cp_private.h"
#include "util/http/pu_http_header.h"
#include "util/pu_str_array.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Answers are read from a NUL-terminated receive buffer of at most 1200 bytes.
    if (size >= 1200) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    if (pupnp_cp::parse_search_response(text.c_str(), static_cast<uint32_t>(text.size()), &headers,
                                        &scratch)) {
        check(strncmp(text.c_str(), "HTTP/", 5) == 0);
        for (uint32_t i = 0; i < pu_array_count(&headers.list); ++i) {
            const char *line = pu_str_array_get_pos(&headers, i);
            check(line != nullptr && strpbrk(line, "\r\n") == nullptr);
        }
        uint32_t max_age = 0;
        check(pu_http_header_get_max_age(pu_http_header_get_value2(&headers, "Cache-Control"),
                                         &max_age));
        for (const char *name : {"Location", "Server", "ST", "USN"}) {
            check(pu_http_header_get_value2(&headers, name) != nullptr);
        }
    }
    pu_str_array_free(&headers);
    pu_array_free(&scratch);
    return 0;
}
