// Fuzzes the checks of a DTCP upload's POST on what the sender chose: the header lines (the
// first line "1.1" or "1.0" names the version), the sender's dtcp1host against the peer, the
// contentFeatures and dtcp:uploadInfo flags and a broadcast item's rating. An accepted request
// must have a length or chunked coding, a valid Content-Type, a host and content format within
// their fields, and a move only from flags with bits 31 and 30.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "transport/dtcp/dtcp_upload_request.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    if (input.find('\0') != std::string::npos) return 0;
    std::vector<std::string> lines;
    for (size_t at = 0; at <= input.size();) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        lines.push_back(input.substr(at, end - at));
        at = end + 1;
    }
    const bool http11 = lines[0] != "1.0";
    std::vector<std::pair<std::string, std::string>> headers;
    const char *features = nullptr;
    const char *upload_info = nullptr;
    const char *rating = nullptr;
    for (size_t i = 1; i < lines.size() && headers.size() < 64; ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string value = lines[i].substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        headers.emplace_back(lines[i].substr(0, colon), value);
    }
    for (const auto &[name, value] : headers) {
        if (name == "contentFeatures.dlna.org") features = value.c_str();
        if (name == "X-Upload-Info") upload_info = value.c_str();
        if (name == "X-Rating") rating = value.c_str();
    }
    dtcp_upload_request_state state;
    if (dtcp_upload_scan_headers(headers, http11, &state) == 0) {
        check(state.chunked || state.has_content_length);
        check(state.content_type_valid);
        check(state.host.size() < DTCP_UPLOAD_HOST_SIZE);
        check(state.content_format.size() < DTCP_UPLOAD_CONTENT_FORMAT_SIZE);
        dtcp_upload_host_is_peer(state.host, "127.0.0.1");
        dtcp_upload_host_is_peer(state.host, "::ffff:127.0.0.1");
    }
    bool move = false;
    const int kind = dtcp_upload_transfer_kind(features, upload_info, &move);
    check(kind == 0 || kind == 400);
    check(!move || kind == 0);
    uint8_t parental = 0;
    dtcp_upload_scan_rating(rating, &parental);
    return 0;
}
