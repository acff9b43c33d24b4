// The HTTP names and the status table with the reason phrases.
#include "util/http/pu_http.h"

#include "util/http/pu_http_private.h"
#include "util/pu_str.h"

// Defines one getter that returns a string literal. The literal lives as long as the program, so
// callers may keep the pointer and must not free it. The getter name has to match its prototype in
// pu_http.h. Uses take no semicolon, because the expansion is a complete function definition.
#define PU_HTTP_NAME(getter, text) \
    const char *getter(void) {     \
        return text;               \
    }

// Method names are case-sensitive in HTTP, so their spelling here is what a peer must see. Header
// names are not, so a received "ETag" is the same header as the "Etag" below, and comparisons of
// header names have to ignore case. The last getter of the header group returns the separator
// between name and value, not a name.
PU_HTTP_NAME(pu_http_method_delete, "DELETE")
PU_HTTP_NAME(pu_http_method_get, "GET")
PU_HTTP_NAME(pu_http_method_head, "HEAD")
PU_HTTP_NAME(pu_http_method_m_post, "M-POST")
PU_HTTP_NAME(pu_http_method_m_search, "M-SEARCH")
PU_HTTP_NAME(pu_http_method_notify, "NOTIFY")
PU_HTTP_NAME(pu_http_method_options, "OPTIONS")
PU_HTTP_NAME(pu_http_method_post, "POST")
PU_HTTP_NAME(pu_http_method_put, "PUT")
PU_HTTP_NAME(pu_http_method_subscribe, "SUBSCRIBE")
PU_HTTP_NAME(pu_http_method_trace, "TRACE")
PU_HTTP_NAME(pu_http_method_unsubscribe, "UNSUBSCRIBE")

PU_HTTP_NAME(pu_http_header_accept_language, "Accept-Language")
PU_HTTP_NAME(pu_http_header_accept_ranges, "Accept-Ranges")
PU_HTTP_NAME(pu_http_header_cache_control, "Cache-Control")
PU_HTTP_NAME(pu_http_header_connection, "Connection")
PU_HTTP_NAME(pu_http_header_content_length, "Content-Length")
PU_HTTP_NAME(pu_http_header_content_range, "Content-Range")
PU_HTTP_NAME(pu_http_header_content_type, "Content-Type")
PU_HTTP_NAME(pu_http_header_date, "Date")
PU_HTTP_NAME(pu_http_header_etag, "Etag")
PU_HTTP_NAME(pu_http_header_expect, "Expect")
PU_HTTP_NAME(pu_http_header_ext, "EXT")
PU_HTTP_NAME(pu_http_header_host, "Host")
PU_HTTP_NAME(pu_http_header_if_match, "If-Match")
PU_HTTP_NAME(pu_http_header_if_none_match, "If-None-Match")
PU_HTTP_NAME(pu_http_header_if_range, "If-Range")
PU_HTTP_NAME(pu_http_header_if_unmodified_since, "If-Unmodified-Since")
PU_HTTP_NAME(pu_http_header_if_modified_since, "If-Modified-Since")
PU_HTTP_NAME(pu_http_header_last_modified, "Last-Modified")
PU_HTTP_NAME(pu_http_header_location, "Location")
PU_HTTP_NAME(pu_http_header_man, "MAN")
PU_HTTP_NAME(pu_http_header_mx, "MX")
PU_HTTP_NAME(pu_http_header_nt, "NT")
PU_HTTP_NAME(pu_http_header_nts, "NTS")
PU_HTTP_NAME(pu_http_header_pragma, "Pragma")
PU_HTTP_NAME(pu_http_header_retry_after, "Retry-After")
PU_HTTP_NAME(pu_http_header_range, "Range")
PU_HTTP_NAME(pu_http_header_server, "Server")
PU_HTTP_NAME(pu_http_header_soapaction, "SOAPACTION")
PU_HTTP_NAME(pu_http_header_st, "ST")
PU_HTTP_NAME(pu_http_header_transfer_encoding, "Transfer-Encoding")
PU_HTTP_NAME(pu_http_header_usn, "USN")
PU_HTTP_NAME(pu_http_header_vary, "Vary")
PU_HTTP_NAME(pu_http_header_callback, "CALLBACK")
PU_HTTP_NAME(pu_http_header_sid, "SID")
PU_HTTP_NAME(pu_http_header_timeout, "TIMEOUT")
PU_HTTP_NAME(pu_http_header_seq, "SEQ")
PU_HTTP_NAME(pu_http_header_user_agent, "User-Agent")
PU_HTTP_NAME(pu_http_header_content_md5, "Content-MD5")
PU_HTTP_NAME(pu_http_header_content_language, "Content-Language")
PU_HTTP_NAME(pu_http_header_content_location, "Content-Location")
PU_HTTP_NAME(pu_http_header_content_encoding, "Content-Encoding")
PU_HTTP_NAME(pu_http_header_colon_sp, ": ")

PU_HTTP_NAME(pu_http_status_continue, "100")
PU_HTTP_NAME(pu_http_status_switching_protocols, "101")
PU_HTTP_NAME(pu_http_status_ok, "200")
PU_HTTP_NAME(pu_http_status_created, "201")
PU_HTTP_NAME(pu_http_status_accepted, "202")
PU_HTTP_NAME(pu_http_status_non_authoritative_information, "203")
PU_HTTP_NAME(pu_http_status_no_content, "204")
PU_HTTP_NAME(pu_http_status_reset_content, "205")
PU_HTTP_NAME(pu_http_status_partial_content, "206")
PU_HTTP_NAME(pu_http_status_multiple_choices, "300")
PU_HTTP_NAME(pu_http_status_moved_permanently, "301")
PU_HTTP_NAME(pu_http_status_found, "302")
PU_HTTP_NAME(pu_http_status_see_other, "303")
PU_HTTP_NAME(pu_http_status_not_modified, "304")
PU_HTTP_NAME(pu_http_status_use_proxy, "305")
PU_HTTP_NAME(pu_http_status_temporary_redirect, "307")
PU_HTTP_NAME(pu_http_status_bad_request, "400")
PU_HTTP_NAME(pu_http_status_unauthorized, "401")
PU_HTTP_NAME(pu_http_status_payment_required, "402")
PU_HTTP_NAME(pu_http_status_forbidden, "403")
PU_HTTP_NAME(pu_http_status_not_found, "404")
PU_HTTP_NAME(pu_http_status_method_not_allowed, "405")
PU_HTTP_NAME(pu_http_status_not_acceptable, "406")
PU_HTTP_NAME(pu_http_status_proxy_authentication_required, "407")
PU_HTTP_NAME(pu_http_status_request_timeout, "408")
PU_HTTP_NAME(pu_http_status_conflict, "409")
PU_HTTP_NAME(pu_http_status_gone, "410")
PU_HTTP_NAME(pu_http_status_length_required, "411")
PU_HTTP_NAME(pu_http_status_precondition_failed, "412")
PU_HTTP_NAME(pu_http_status_request_entity_too_large, "413")
PU_HTTP_NAME(pu_http_status_request_uri_too_long, "414")
PU_HTTP_NAME(pu_http_status_unsupported_media_type, "415")
PU_HTTP_NAME(pu_http_status_requested_range_not_satisfiable, "416")
PU_HTTP_NAME(pu_http_status_expectation_failed, "417")
PU_HTTP_NAME(pu_http_status_internal_server_error, "500")
PU_HTTP_NAME(pu_http_status_not_implemented, "501")
PU_HTTP_NAME(pu_http_status_bad_gateway, "502")
PU_HTTP_NAME(pu_http_status_service_unavailable, "503")
PU_HTTP_NAME(pu_http_status_gateway_timeout, "504")
PU_HTTP_NAME(pu_http_status_http_version_not_supported, "505")

namespace {

// Both members point to string literals, so an entry owns nothing.
struct status_entry {
    const char *code;
    const char *phrase;
};

// Holds one row for each status getter above, with the same three-digit text. The lookup scans
// from the top, so the ascending order helps the reader but the result does not depend on it. A
// new status needs a prototype, a getter and a row here; without the row it has no phrase.
constexpr status_entry kStatusTable[] = {
    {"100", "Continue"},
    {"101", "Switching Protocols"},
    {"200", "OK"},
    {"201", "Created"},
    {"202", "Accepted"},
    {"203", "Non-Authoritative Information"},
    {"204", "No Content"},
    {"205", "Reset Content"},
    {"206", "Partial Content"},
    {"300", "Multiple Choices"},
    {"301", "Moved Permanently"},
    {"302", "Found"},
    {"303", "See Other"},
    {"304", "Not Modified"},
    {"305", "Use Proxy"},
    {"307", "Temporary Redirect"},
    {"400", "Bad Request"},
    {"401", "Unauthorized"},
    {"402", "Payment Required"},
    {"403", "Forbidden"},
    {"404", "Not Found"},
    {"405", "Method Not Allowed"},
    {"406", "Not Acceptable"},
    {"407", "Proxy Authentication Required"},
    {"408", "Request Timeout"},
    {"409", "Conflict"},
    {"410", "Gone"},
    {"411", "Length Required"},
    {"412", "Precondition Failed"},
    {"413", "Request Entity Too Large"},
    {"414", "Request-URI Too Long"},
    {"415", "Unsupported Media Type"},
    {"416", "Requested Range Not Satisfiable"},
    {"417", "Expectation Failed"},
    {"500", "Internal Server Error"},
    {"501", "Not Implemented"},
    {"502", "Bad Gateway"},
    {"503", "Service Unavailable"},
    {"504", "Gateway Timeout"},
    {"505", "HTTP Version Not Supported"},
};

// The null test comes first and protects the read of status[0]. An empty text is fine too: its
// first character is the terminating NUL, which equals none of the digits passed in.
pu_bool first_is(const char *status, char c) {
    return status != nullptr && status[0] == c;
}

}  // namespace

// Looks the code up by its text, row by row, and returns the constant phrase of the row that
// compares equal: "404" gives "Not Found". Null input and a code without a row both give null, so
// the caller must check the result before printing it. The phrase must not be freed.
const char *pu_http_status_phrase(const char *status) {
    if (status == nullptr) return nullptr;
    for (const status_entry &e : kStatusTable)
        if (pu_str_diff(e.code, status) == 0) return e.phrase;
    return nullptr;
}

// The five class tests look at the first character only and do not check that three digits follow.
// At most one of them is true for a given text, and none is for null, an empty text or "600".
pu_bool pu_http_status_is_informational(const char *status) {
    return first_is(status, '1');
}
// Does not consult the table: "299" counts as successful here although pu_http_status_phrase
// returns null for it.
pu_bool pu_http_status_is_successful(const char *status) {
    return first_is(status, '2');
}
// True for "304" Not Modified as well, so a true result alone does not mean that there is a new
// location to follow.
pu_bool pu_http_status_is_redirection(const char *status) {
    return first_is(status, '3');
}
// Covers unlisted codes such as "499" too, so a caller can handle an unknown code by its class.
pu_bool pu_http_status_is_client_error(const char *status) {
    return first_is(status, '4');
}
// Tells a failure on the server's side from one blamed on the request: "503" is true here and
// false in the client error test.
pu_bool pu_http_status_is_server_error(const char *status) {
    return first_is(status, '5');
}
