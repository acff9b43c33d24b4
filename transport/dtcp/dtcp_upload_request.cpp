// The checks of a DTCP upload's POST.
#include "transport/dtcp/dtcp_upload_request.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "util/http/pu_mime.h"
#include "util/pu_log.h"

namespace {

// Judges an upload's POST from its text and numbers alone: nothing is kept between calls, and
// results go back through the caller's pointers. The checks that yield a status return 0 to go on
// or the HTTP status that refuses the request, and the first failure met decides it. The header
// scan produces the host that the peer comparison then needs. Parsing is strict: a number with a
// stray character or a host that is no address literal is refused, not repaired.
const char kTag[] = "dtcp_upload";

// The query is cut off before the last slash is sought, so "/import/42?next=/7" gives "42". A null
// text or a path ending in a slash gives an empty segment.
std::string last_segment(const char *text) {
    std::string s = text != nullptr ? text : "";
    const size_t cut = s.find_first_of("?#");
    if (cut != std::string::npos) s.resize(cut);
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Takes up to 20 digits, the length of the largest 64-bit value. The digit loop comes first
// because strtoull would also accept leading blanks and a sign. On failure *out is left alone.
bool scan_u64(const std::string &text, uint64_t *out) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    // Twenty digits can still overflow: 99999999999999999999 sets errno, which is why it is
    // cleared before the call.
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

std::string unquote(const char *value) {
    std::string s = value;
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// 0, 400 (not the DTCP type or a parameter missing or too long) or 500 (a bad port).
int scan_content_type(const std::string &value, dtcp_upload_request_state *state) {
    const char *type = value.c_str();
    if (!pu_mime_type_major_equal(type, "application") ||
        !pu_mime_type_sub_equal(type, "x-dtcp1")) {
        return 400;
    }
    char host[DTCP_UPLOAD_HOST_SIZE];
    char port[64];
    char format[DTCP_UPLOAD_CONTENT_FORMAT_SIZE];
    if (!pu_mime_type_get_parameter_value(type, "dtcp1host", host, sizeof host) ||
        !pu_mime_type_get_parameter_value(type, "contentformat", format, sizeof format)) {
        return 400;
    }
    if (!pu_mime_type_get_parameter_value(type, "dtcp1port", port, sizeof port)) {
        // Present but far longer than any port: a bad port; absent: a bad type.
        return strcasestr(type, "dtcp1port=") != nullptr ? 500 : 400;
    }
    uint64_t p = 0;
    // 65535 passes and fits the cast below; 65536 or a non-digit ends as 500.
    if (!scan_u64(port, &p) || p > 65535) return 500;
    // The state is filled after the last check, so a refused Content-Type leaves no half-set host
    // or port.
    state->host = unquote(host);
    state->port = static_cast<uint16_t>(p);
    state->content_format = unquote(format);
    state->content_type_valid = true;
    return 0;
}

}  // namespace

bool dtcp_upload_import_uri_matches(const char *import_uri, const char *request_path) {
    if (import_uri == nullptr || request_path == nullptr) return false;
    const std::string mine = last_segment(import_uri);
    // An empty segment must not match, or an importUri ending in a slash would accept any request
    // path that ends in one.
    return !mine.empty() && mine == last_segment(request_path);
}

int dtcp_upload_scan_headers(const std::vector<std::pair<std::string, std::string>> &headers,
                             bool http11, dtcp_upload_request_state *state) {
    *state = dtcp_upload_request_state{};
    if (headers.empty()) return 411;
    // Headers are judged in request order, so of two bad ones the earlier sets the status. Names
    // not listed here are passed over.
    for (const auto &[name, value] : headers) {
        const char *n = name.c_str();
        if (strcasecmp(n, "Content-Range") == 0) return 501;
        if (strcasecmp(n, "Transfer-Encoding") == 0) {
            if (strcasecmp(value.c_str(), "chunked") != 0) return 501;
            state->chunked = true;
        } else if (strcasecmp(n, "Content-Length") == 0) {
            if (!scan_u64(value, &state->content_length)) return 412;
            state->has_content_length = true;
        } else if (strcasecmp(n, "Expect") == 0 && http11) {
            // Reached for HTTP/1.1 alone; in an older request even an unknown expectation is
            // ignored.
            if (strcasecmp(value.c_str(), "100-continue") != 0) return 417;
            state->expect_continue = true;
        } else if (strcasecmp(n, "Content-Type") == 0) {
            const int status = scan_content_type(value, state);
            if (status != 0) return status;
        }
    }
    // Tested after the loop because the headers may come in any order. A missing length is
    // reported before a missing Content-Type.
    if (!state->chunked && !state->has_content_length) return 411;
    return state->content_type_valid ? 0 : 412;
}

// Brings both sides to the one spelling inet_ntop gives, so two ways of writing the same IPv6
// address match. Host names are not resolved and fail.
bool dtcp_upload_host_is_peer(const std::string &host, const char *peer_address) {
    if (peer_address == nullptr) return false;
    auto normal = [](std::string text, std::string *out) {
        if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
            text = text.substr(1, text.size() - 2);
        }
        in_addr v4;
        in6_addr v6;
        char buffer[INET6_ADDRSTRLEN];
        if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
            *out = inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
            return true;
        }
        if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            // The IPv4 address is the last 4 of the 16 bytes, already in network order.
            memcpy(&v4, &v6.s6_addr[12], sizeof v4);
            *out = inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
        } else {
            *out = inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
        }
        return true;
    };
    std::string a;
    std::string b;
    // Both texts must parse, so two equal but unreadable ones do not match.
    return normal(host, &a) && normal(peer_address, &b) && a == b;
}

int dtcp_upload_transfer_kind(const char *content_features, const char *upload_info, bool *move) {
    *move = false;
    std::string flags;
    bool have = false;
    if (content_features != nullptr) {
        // Parameters "NAME=value" separated by ';'; each needs its '='.
        std::string text = content_features;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(';', start);
            if (end == std::string::npos) end = text.size();
            const std::string part = text.substr(start, end - start);
            const size_t eq = part.find('=');
            // Empty parts, as in "A=1;;B=2" or after a closing ';', are let through.
            if (!part.empty() && (eq == std::string::npos || eq == 0)) return 400;
            // Compares the whole name before the '=' and minds its case. If the parameter is
            // repeated, the last value stands.
            if (eq != std::string::npos && part.compare(0, eq, "DTCP.COM_FLAGS") == 0) {
                flags = part.substr(eq + 1);
                have = true;
            }
            start = end + 1;
        }
    }
    // This compares text, not numbers: "c0000000" equals "C0000000", but "0" against "00000000" is
    // refused.
    if (have && upload_info != nullptr && strcasecmp(flags.c_str(), upload_info) != 0) {
        pu_log_ev(kTag,
                  "DTCP.COM_FLAGS isn't equal dtcp:uploadInfo: DTCP.COM_FLAGS=%s, "
                  "dtcp:uploadInfo=%s",
                  flags.c_str(), upload_info);
        return 400;
    }
    if (!have && upload_info != nullptr) {
        flags = upload_info;
        have = true;
    }
    if (!have) return 0;
    // Eight hexadecimal digits are 32 bits, so strtoul below cannot overflow even where long has
    // 32 bits.
    if (flags.empty() || flags.size() > 8) return 400;
    for (char c : flags) {
        if (!isxdigit(static_cast<unsigned char>(c))) return 400;
    }
    const unsigned long bits = strtoul(flags.c_str(), nullptr, 16);
    const bool bit31 = (bits & 0x80000000ul) != 0;
    const bool bit30 = (bits & 0x40000000ul) != 0;
    // Bit 31 clear is a copy whatever bit 30 says: 40000000 is a copy, C0000000 a move, and
    // 80000000 is refused.
    if (!bit31) return 0;
    if (!bit30) return 400;
    *move = true;
    return 0;
}

bool dtcp_upload_scan_rating(const char *text, uint8_t *rating) {
    // The tests run left to right and stop at the first mismatch, so a short text is not read past
    // its terminator.
    if (text == nullptr || text[0] != '0' || text[1] != 'x' || text[2] == '\0') return false;
    uint32_t v = 0;
    for (const char *p = text + 2; *p != '\0'; ++p) {
        if (!isxdigit(static_cast<unsigned char>(*p))) return false;
        const int c = tolower(static_cast<unsigned char>(*p));
        // Masking at each digit keeps the low 8 bits however long the text is: "0x112" goes 0x01,
        // 0x11, 0x12.
        v = ((v << 4) | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10)) & 0xffu;
    }
    *rating = static_cast<uint8_t>(v);
    return true;
}

int dtcp_upload_check_space(uint64_t available, uint64_t reserve, uint64_t need) {
    // The first test keeps the unsigned subtraction from wrapping. With 100 available and 30
    // reserved, a need of 70 fits and 71 gives 507.
    if (available < reserve || available - reserve < need) {
        pu_log_wv(kTag, "free:%llu reserved_size:%llu size:%llu",
                  static_cast<unsigned long long>(available),
                  static_cast<unsigned long long>(reserve), static_cast<unsigned long long>(need));
        return 507;
    }
    return 0;
}

bool dtcp_upload_disk_is_full(uint64_t available, uint64_t reserve) {
    // Equality counts as full here, while the check before the upload still accepts it for a need
    // of 0.
    if (available <= reserve) return true;
    pu_log_wv(kTag, "free:%llu reserved_size:%llu", static_cast<unsigned long long>(available),
              static_cast<unsigned long long>(reserve));
    return false;
}
