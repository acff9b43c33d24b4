// Header lists: reading, finding, parsing and adding header lines, and byte ranges.
//
// Lines are read straight out of the input buffer's memory: a line is parsed only once it is
// buffered whole with its CR LF, so a peer that trickles a header byte by byte costs nothing
// but waiting. A header line that cannot fit the buffer is refused rather than cut: cutting it
// would let the peer choose where the "next" line begins.
#include "util/http/pu_http_header.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "util/http/pu_http.h"
#include "util/http/pu_http_date.h"
#include "util/http/pu_http_private.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kSoapMan = "man: \"http://schemas.xmlsoap.org/soap/envelope/\"; ns=01";
constexpr const char *kSoapManPrefix = "01-";
constexpr size_t kNumberRoom = 40;

// The buffered bytes of an input buffer in either mode.
const uint8_t *buffered(const pu_input_buffer *in, uint32_t *available) {
    *available = pu_input_buffer_available(in);
    return pu_http_input_data(in);
}

pu_bool find_line(pu_input_buffer *in, uint32_t *available, uint32_t *line_length) {
    uint32_t n;
    const uint8_t *p = buffered(in, &n);
    *available = n;
    *line_length = n;
    for (uint32_t i = 0; n >= 2 && i + 1 < n; ++i) {
        const void *cr = memchr(p + i, '\r', n - 1 - i);
        if (cr == nullptr) break;
        i = static_cast<uint32_t>(static_cast<const uint8_t *>(cr) - p);
        if (p[i + 1] == '\n') {
            *line_length = i;
            break;
        }
    }
    return true;
}

// A token character of a field name.
bool is_tchar(uint8_t c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != '\0' && memchr("!#$%&'*+-.^_`|~", c, 15) != nullptr;
}

// The field name of a line (the bytes before its ":") is a non-empty token. A name with white
// space or another separator in it is read as a different header by some readers and as no
// header by others, which is how a framing header is hidden from one of them.
bool valid_field_name(const uint8_t *line, uint32_t length) {
    const void *colon = memchr(line, ':', length);
    if (colon == nullptr) return true;  // no header at all: dropped
    const auto *end = static_cast<const uint8_t *>(colon);
    if (end == line) return false;
    return std::all_of(line, end, is_tchar);
}

bool has_crlf(std::string_view s) {
    return s.find_first_of("\r\n") != s.npos;
}

// Adds the pending line of the scratch to the list when it holds ":"; empties the scratch.
bool finish_pending(pu_str_array *headers, pu_uchar_array *scratch) {
    if (scratch->used == 0) return true;
    bool ok = true;
    if (memchr(scratch->data, ':', scratch->used) != nullptr)
        ok = pu_str_array_caton(headers, scratch->data, scratch->used);
    pu_array_truncate(scratch);
    return ok;
}

// The loop of both readers. from_socket: a buffer without a line end waits for more input
// (or is refused when full); otherwise the message has simply ended.
pu_bool read_lines(pu_str_array *headers, pu_input_buffer *in, pu_uchar_array *scratch,
                   pu_bool *done, bool from_socket) {
    *done = false;
    if (scratch->failed) return false;
    for (;;) {
        uint32_t available, length;
        find_line(in, &available, &length);
        if (length == available) {
            if (!from_socket) return true;
            return available < pu_input_buffer_length(in);
        }
        const uint8_t *line = pu_http_input_data(in);
        if (line[0] != ' ' && line[0] != '\t' && !finish_pending(headers, scratch)) return false;
        if (length == 0) {
            pu_input_buffer_skip(in, 2);
            *done = true;
            return true;
        }
        if (static_cast<uint64_t>(headers->pool.used) + scratch->used + length >
            PU_HTTP_HEADER_BLOCK_MAX)
            return false;
        // A NUL would split the stored line in two; a bare CR or LF is a line end to some
        // other reader, and the value may be copied into a message of ours.
        if (memchr(line, '\0', length) || memchr(line, '\r', length) || memchr(line, '\n', length))
            return false;
        if (from_socket && line[0] != ' ' && line[0] != '\t' && !valid_field_name(line, length))
            return false;
        if (!pu_array_catn(scratch, line, length)) return false;
        pu_input_buffer_skip(in, static_cast<uint64_t>(length) + 2);
    }
}

// Builds "name: value" into a line buffer of PU_HTTP_HEADER_LINE_MAX bytes.
bool build_line(char *line, std::string_view name, std::string_view value) {
    if (name.size() + 2 + value.size() + 1 > PU_HTTP_HEADER_LINE_MAX) return false;
    if (has_crlf(name) || has_crlf(value)) return false;
    memcpy(line, name.data(), name.size());
    memcpy(line + name.size(), ": ", 2);
    memcpy(line + name.size() + 2, value.data(), value.size());
    line[name.size() + 2 + value.size()] = '\0';
    return true;
}

pu_bool add_line(pu_str_array *headers, const char *name, const char *line, pu_bool replace) {
    if (replace) pu_http_header_remove(headers, name);
    return pu_str_array_cato(headers, line);
}

pu_bool set_number(pu_str_array *headers, const char *name, const char *digits, size_t n,
                   pu_bool replace) {
    if (name == nullptr || pu_str_len(name) + 2 + kNumberRoom > PU_HTTP_HEADER_LINE_MAX)
        return false;
    char line[PU_HTTP_HEADER_LINE_MAX];
    if (!build_line(line, name, std::string_view(digits, n))) return false;
    return add_line(headers, name, line, replace);
}

pu_bool cat_number(pu_uchar_array *text, uint64_t number) {
    char digits[24];
    size_t n = pu_str_fmt_uint64(digits, number);
    return pu_array_catn(text, digits, static_cast<uint32_t>(n));
}

bool skip_spaces(std::string_view &s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return !s.empty();
}

// The value of a header line without the white space around it.
std::string_view trimmed_value(const char *line) {
    std::string_view v(pu_http_header_get_value(line));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Leading decimal digits of s as a number (no overflow); false when there is none.
bool take_number(std::string_view &s, uint64_t *value) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0 || n > 20) return false;
    char digits[21];
    memcpy(digits, s.data(), n);
    digits[n] = '\0';
    if (pu_str_scan_uint64(digits, value) != n) return false;
    s.remove_prefix(n);
    return true;
}

// The one range of a Range value into *range; NULL on success, else the status to answer.
const char *parse_byte_range(std::string_view s, uint64_t total, pu_http_range *range) {
    const char *malformed = pu_http_status_bad_request();
    const char *unsatisfiable = pu_http_status_requested_range_not_satisfiable();
    if (s.size() < 5 || pu_str_case_diffn(s.data(), 5, "bytes") != 0) return malformed;
    s.remove_prefix(5);
    if (!skip_spaces(s) || s.front() != '=') return malformed;
    s.remove_prefix(1);
    if (!skip_spaces(s)) return malformed;
    uint64_t first = 0, last = 0;
    if (s.front() == '-') {
        s.remove_prefix(1);
        skip_spaces(s);
        if (!take_number(s, &last) || !s.empty()) return malformed;
        if (last == 0) return unsatisfiable;
        if (last > total) last = total;
        range->start = total - last;
        range->length = last;
        return nullptr;
    }
    if (!take_number(s, &first) || !skip_spaces(s) || s.front() != '-') return malformed;
    s.remove_prefix(1);
    bool open_end = !skip_spaces(s);
    if (!open_end) {
        // Characters after the last number, such as a second range, are not served.
        if (!take_number(s, &last) || !s.empty()) return malformed;
        if (last < first) return malformed;
    }
    // A first byte past the end cannot be served whatever the last byte says.
    if (first >= total) return unsatisfiable;
    if (open_end || last >= total) last = total - 1;
    range->start = first;
    range->length = last - first + 1;
    return nullptr;
}

}  // namespace

pu_bool pu_http_find_line_socket(pu_input_buffer *in, uint32_t *available, uint32_t *line_length) {
    return find_line(in, available, line_length);
}

pu_bool pu_http_find_line_str(pu_input_buffer *in, uint32_t *available, uint32_t *line_length) {
    return find_line(in, available, line_length);
}

pu_bool pu_http_header_read_socket(pu_str_array *headers, pu_input_buffer *in,
                                   pu_uchar_array *scratch, pu_bool *done) {
    return read_lines(headers, in, scratch, done, true);
}

pu_bool pu_http_header_read_str(pu_str_array *headers, pu_input_buffer *in,
                                pu_uchar_array *scratch) {
    pu_str_array_truncate(headers);
    pu_array_truncate(scratch);
    pu_bool done;
    return read_lines(headers, in, scratch, &done, false);
}

pu_bool pu_http_header_name_equal(const char *line, const char *name) {
    if (line == nullptr || name == nullptr) return false;
    size_t n = pu_str_len(name);
    if (pu_str_case_diffn(line, n, name) != 0 || pu_str_len(line) < n) return false;
    const char *p = line + n;
    while (*p == ' ') ++p;
    return *p == ':';
}

uint32_t pu_http_header_find(const pu_str_array *headers, const char *name) {
    uint32_t n = pu_array_count(&headers->list);
    for (uint32_t i = 0; i < n; ++i)
        if (pu_http_header_name_equal(pu_str_array_get_pos(headers, i), name)) return i;
    return n;
}

const char *pu_http_header_get_value(const char *line) {
    if (line == nullptr) return nullptr;
    const char *colon = strchr(line, ':');
    if (colon == nullptr) return nullptr;
    return colon + 1 + pu_str_skip_space(colon + 1);
}

const char *pu_http_header_get_value2(const pu_str_array *headers, const char *name) {
    if (headers == nullptr) return nullptr;
    uint32_t i = pu_http_header_find(headers, name);
    if (i == pu_array_count(&headers->list)) return nullptr;
    return pu_http_header_get_value(pu_str_array_get_pos(headers, i));
}

void pu_http_header_remove(pu_str_array *headers, const char *name) {
    uint32_t i = pu_http_header_find(headers, name);
    if (i < pu_array_count(&headers->list)) pu_str_array_remove(headers, i);
}

pu_bool pu_http_header_get_max_age(const char *value, uint32_t *seconds) {
    if (value == nullptr || pu_str_case_diffn(value, 7, "max-age") != 0) return false;
    std::string_view s(value + 7);
    if (!skip_spaces(s) || s.front() != '=') return false;
    s.remove_prefix(1);
    skip_spaces(s);
    uint32_t v;
    if (s.empty() || pu_str_scan_uint32(s.data(), &v) == 0) return false;
    *seconds = v;
    return true;
}

pu_bool pu_http_header_get_timeout(const char *value, int32_t *seconds) {
    if (value == nullptr || pu_str_case_diffn(value, 7, "Second-") != 0) return false;
    std::string_view rest(value + 7);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    if (rest.size() == 8 && pu_str_case_diffn(rest.data(), 8, "infinite") == 0) {
        *seconds = -1;
        return true;
    }
    // Only digits: no sign, nothing after them.
    uint64_t v = 0;
    if (!take_number(rest, &v) || !rest.empty() || v > INT32_MAX) return false;
    *seconds = static_cast<int32_t>(v);
    return true;
}

pu_bool pu_http_header_parse_range(const char *value, uint64_t total, pu_http_range *range,
                                   const char **status) {
    range->start = 0;
    range->length = total;
    range->total = total;
    if (total == 0) return true;
    const char *fail = parse_byte_range(value ? value : "", total, range);
    if (fail == nullptr) return true;
    if (fail == pu_http_status_bad_request()) {
        range->start = 0;
        range->length = total;
    }
    if (status) *status = fail;
    return false;
}

pu_bool pu_http_header_range_is_whole(const char *value) {
    // Against a resource of unknown, unbounded size only "from 0 to the end" covers it all.
    // A suffix ("bytes=-N") names the last bytes, never the whole.
    constexpr uint64_t unbounded = UINT64_MAX;
    pu_http_range range{};
    const char *equals = value != nullptr ? strchr(value, '=') : nullptr;
    if (equals == nullptr) return false;
    const char *first = equals + 1;
    while (*first == ' ' || *first == '\t') ++first;
    return *first >= '0' && *first <= '9' &&
           pu_http_header_parse_range(value, unbounded, &range, nullptr) && range.start == 0 &&
           range.length == unbounded;
}

pu_bool pu_http_header_set_str(pu_str_array *headers, const char *name, const char *value,
                               pu_bool replace) {
    if (name == nullptr || value == nullptr) return false;
    char line[PU_HTTP_HEADER_LINE_MAX];
    if (!build_line(line, name, value)) return false;
    return add_line(headers, name, line, replace);
}

pu_bool pu_http_header_set_uint32(pu_str_array *headers, const char *name, uint32_t number,
                                  pu_bool replace) {
    char digits[16];
    size_t n = pu_str_fmt_uint32(digits, number);
    return set_number(headers, name, digits, n, replace);
}

pu_bool pu_http_header_set_uint64(pu_str_array *headers, const char *name, uint64_t number,
                                  pu_bool replace) {
    char digits[24];
    size_t n = pu_str_fmt_uint64(digits, number);
    return set_number(headers, name, digits, n, replace);
}

pu_bool pu_http_header_set_rfc1123_date(pu_str_array *headers, const char *name, int32_t time,
                                        pu_bool replace) {
    char date[PU_RFC1123_DATE_SIZE];
    pu_rfc1123_date_fmt(date, time);
    return pu_http_header_set_str(headers, name, date, replace);
}

pu_bool pu_http_header_set_timeout(pu_str_array *headers, int32_t seconds, pu_bool replace) {
    char value[24] = "Second-";
    if (seconds < 0) {
        pu_str_copy(value + 7, "infinite");
    } else {
        value[7 + pu_str_fmt_int32(value + 7, seconds)] = '\0';
    }
    return pu_http_header_set_str(headers, pu_http_header_timeout(), value, replace);
}

pu_bool pu_http_header_set_content_type_xml(pu_str_array *headers, pu_bool replace) {
    return pu_http_header_set_str(headers, pu_http_header_content_type(),
                                  "text/xml; charset=\"utf-8\"", replace);
}

pu_bool pu_http_header_set_content_type_html(pu_str_array *headers, pu_bool replace) {
    return pu_http_header_set_str(headers, pu_http_header_content_type(), "text/html", replace);
}

pu_bool pu_http_header_set_common_response_header(pu_str_array *headers, const char *server,
                                                  pu_bool keep_alive) {
    if (server != nullptr &&
        !pu_http_header_set_str(headers, pu_http_header_server(), server, true))
        return false;
    if (!pu_http_header_set_rfc1123_date(headers, pu_http_header_date(), pu_time_sec(nullptr),
                                         true))
        return false;
    return keep_alive || pu_http_header_set_str(headers, pu_http_header_connection(),
                                                PU_HTTP_CONNECTION_CLOSE, true);
}

pu_bool pu_http_header_set_common_soap_response_header(pu_str_array *headers, const char *server,
                                                       pu_bool keep_alive) {
    return pu_http_header_set_common_response_header(headers, server, keep_alive) &&
           pu_http_header_set_str(headers, pu_http_header_ext(), "", true) &&
           pu_http_header_set_content_type_xml(headers, true);
}

pu_bool pu_http_header_set_soap_man(pu_str_array *headers) {
    uint32_t i = pu_http_header_find(headers, pu_http_header_soapaction());
    if (i == pu_array_count(&headers->list)) return false;
    const char *action = pu_str_array_get_pos(headers, i);
    size_t n = pu_str_len(action);
    if (n + 4 > PU_HTTP_HEADER_LINE_MAX) return false;
    char line[PU_HTTP_HEADER_LINE_MAX];
    memcpy(line, kSoapManPrefix, 3);
    memcpy(line + 3, action, n + 1);
    if (!pu_str_array_cato(headers, kSoapMan) || !pu_str_array_cato(headers, line)) return false;
    return pu_str_array_remove(headers, i);
}

pu_bool pu_http_header_range_init(pu_uchar_array *text) {
    pu_array_truncate(text);
    return pu_uchar_array_cats(text, "range: bytes=");
}

pu_bool pu_http_header_content_range_init(pu_uchar_array *text) {
    pu_array_truncate(text);
    return pu_uchar_array_cats(text, "content-range: bytes ");
}

pu_bool pu_http_header_range_start_pos(pu_uchar_array *text, uint64_t position) {
    return cat_number(text, position) && pu_uchar_array_cato(text, '-');
}

pu_bool pu_http_header_range_end_pos(pu_uchar_array *text, uint64_t position) {
    bool ends_with_dash = text->used > 0 && pu_uchar_array_get_end(text) == '-';
    if (!ends_with_dash && !pu_uchar_array_cato(text, '-')) return false;
    return cat_number(text, position);
}

pu_bool pu_http_header_range_length(pu_uchar_array *text, uint64_t length) {
    return pu_uchar_array_cato(text, '/') && cat_number(text, length);
}

pu_bool pu_http_header_range_unknown_length(pu_uchar_array *text) {
    return pu_uchar_array_cats(text, "/*");
}

int pu_http_body_framing(const pu_str_array *headers, uint64_t *length) {
    *length = 0;
    const char *te_name = pu_http_header_transfer_encoding();
    const char *cl_name = pu_http_header_content_length();
    const size_t te_len = pu_str_len(te_name), cl_len = pu_str_len(cl_name);
    const char *te = nullptr;
    const char *cl = nullptr;
    uint32_t te_count = 0;
    uint32_t n = pu_array_count(&headers->list);
    for (uint32_t i = 0; i < n; ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        bool is_te = pu_http_header_name_equal(line, te_name);
        bool is_cl = !is_te && pu_http_header_name_equal(line, cl_name);
        if (!is_te && !is_cl) continue;
        if (line[is_te ? te_len : cl_len] != ':') return PU_HTTP_FRAMING_INVALID;
        std::string_view value = trimmed_value(line);
        if (is_te) {
            const size_t n = pu_str_len(PU_HTTP_CODING_CHUNKED);
            if (++te_count > 1 || value.size() != n ||
                pu_str_case_diffn(value.data(), n, PU_HTTP_CODING_CHUNKED) != 0)
                return PU_HTTP_FRAMING_INVALID;
            te = line;
            continue;
        }
        uint64_t v;
        std::string_view digits = value;
        if (!take_number(digits, &v) || !digits.empty()) return PU_HTTP_FRAMING_INVALID;
        if (cl != nullptr && v != *length) return PU_HTTP_FRAMING_INVALID;
        cl = line;
        *length = v;
    }
    if (te) {
        *length = 0;
        return PU_HTTP_FRAMING_CHUNKED;
    }
    return cl ? PU_HTTP_FRAMING_SIZED : PU_HTTP_FRAMING_NONE;
}
