// Fuzzes the DTCP transporter's readers of request headers: the input's lines (split at LF)
// are the header block of a GET. The check must refuse only with 400 or 406, a served block
// must hold no plain Range but one of the whole stream from byte 0 ("bytes=0-", which every
// answer serves anyway) and no play speed without Range.dtcp.com, and a BLKMove.dtcp.com
// value that begins with a hexadecimal digit must give a label.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "transport/dtcp/dtcp_transporter_private.h"
#include "util/http/pu_http_header.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16384) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool plain_range = false;
    size_t at = 0;
    while (at <= input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(at, end - at);
        if (line.find('\0') == std::string::npos && !line.empty()) {
            pu_str_array_cato(&headers, line.c_str());
            if (pu_http_header_name_equal(line.c_str(), "Range") &&
                !pu_http_header_range_is_whole(pu_http_header_get_value(line.c_str())))
                plain_range = true;
        }
        at = end + 1;
    }
    dtcp_transporter_request_headers h;
    const char *refusal = dtcp_transporter_scan_request_headers(&headers, &h);
    if (refusal != nullptr) {
        check(strcmp(refusal, "400") == 0 || strcmp(refusal, "406") == 0);
    } else {
        check(!plain_range);
        check(!h.play_speed || h.range_dtcp != nullptr);
        check(h.range_dtcp == nullptr || strchr(h.range_dtcp, ',') == nullptr);
        check(h.time_seek == nullptr || strchr(h.time_seek, ',') == nullptr);
    }
    const char *value = h.blkmove != nullptr ? h.blkmove : input.c_str();
    uint8_t label = 0;
    const bool read = dtcp_transporter_scan_label(value, &label);
    check(read == (isxdigit(static_cast<unsigned char>(value[0])) != 0));
    pu_str_array_free(&headers);
    return 0;
}
