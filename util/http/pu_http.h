// The HTTP vocabulary shared by the server connection, the client, SSDP, GENA and the media
// transport: method and header names, status codes with their class tests, and the limits and
// default time-outs of this HTTP implementation. Names are getters returning constant texts, so
// that no literal method, header or status is scattered through the code.
#pragma once

#include "util/pu_types.h"

// A header line built by the setters, with its terminating NUL, fits in this many bytes.
#define PU_HTTP_HEADER_LINE_MAX 2048u
// A header block read from a peer holds at most this many bytes of header text.
#define PU_HTTP_HEADER_BLOCK_MAX 65536u
// Protocol texts.
#define PU_HTTP_VERSION_PREFIX "HTTP/"
#define PU_HTTP_VERSION_1_0 "HTTP/1.0"
#define PU_HTTP_VERSION_1_1 "HTTP/1.1"
#define PU_HTTP_CONNECTION_CLOSE "close"
#define PU_HTTP_CODING_CHUNKED "chunked"

// Buffers and defaults of the server connection.
#define PU_HTTP_SERVER_INPUT_SIZE 1024u
#define PU_HTTP_SERVER_OUTPUT_SIZE 256u
#define PU_HTTP_SERVER_METHOD_SIZE 32u   // a method has at most 31 characters
#define PU_HTTP_SERVER_VERSION_SIZE 12u  // a version has at most 11 characters
#define PU_HTTP_SERVER_URI_SIZE 1024u    // the URI buffer of the blocking header read
#define PU_HTTP_SERVER_SEND_BUFFER_SIZE 65535u
#define PU_HTTP_SERVER_HEADER_ROOM 384u  // bytes of header text reserved at init

// Buffers and defaults of the client.
#define PU_HTTP_CLIENT_DEFAULT_RECEIVE_SIZE 8192u
#define PU_HTTP_CLIENT_DEFAULT_SEND_SIZE 1024u
#define PU_HTTP_CLIENT_DEFAULT_REDIRECTS 10u
#define PU_HTTP_CLIENT_DEFAULT_SOCKET_BUFFER_SIZE 65535u
#define PU_HTTP_CLIENT_DEFAULT_PORT 80u
#define PU_HTTP_CLIENT_METHOD_MAX 15u  // characters of a method of pu_http_client_request
#define PU_HTTP_CLIENT_STATUS_SIZE 4u  // three digits and a NUL

// Methods.
const char *pu_http_method_delete(void);       // "DELETE"
const char *pu_http_method_get(void);          // "GET"
const char *pu_http_method_head(void);         // "HEAD"
const char *pu_http_method_m_post(void);       // "M-POST"
const char *pu_http_method_m_search(void);     // "M-SEARCH"
const char *pu_http_method_notify(void);       // "NOTIFY"
const char *pu_http_method_options(void);      // "OPTIONS"
const char *pu_http_method_post(void);         // "POST"
const char *pu_http_method_put(void);          // "PUT"
const char *pu_http_method_subscribe(void);    // "SUBSCRIBE"
const char *pu_http_method_trace(void);        // "TRACE"
const char *pu_http_method_unsubscribe(void);  // "UNSUBSCRIBE"

// Header names.
const char *pu_http_header_accept_language(void);      // "Accept-Language"
const char *pu_http_header_accept_ranges(void);        // "Accept-Ranges"
const char *pu_http_header_cache_control(void);        // "Cache-Control"
const char *pu_http_header_connection(void);           // "Connection"
const char *pu_http_header_content_length(void);       // "Content-Length"
const char *pu_http_header_content_range(void);        // "Content-Range"
const char *pu_http_header_content_type(void);         // "Content-Type"
const char *pu_http_header_date(void);                 // "Date"
const char *pu_http_header_etag(void);                 // "Etag"
const char *pu_http_header_expect(void);               // "Expect"
const char *pu_http_header_ext(void);                  // "EXT"
const char *pu_http_header_host(void);                 // "Host"
const char *pu_http_header_if_match(void);             // "If-Match"
const char *pu_http_header_if_none_match(void);        // "If-None-Match"
const char *pu_http_header_if_range(void);             // "If-Range"
const char *pu_http_header_if_unmodified_since(void);  // "If-Unmodified-Since"
const char *pu_http_header_if_modified_since(void);    // "If-Modified-Since"
const char *pu_http_header_last_modified(void);        // "Last-Modified"
const char *pu_http_header_location(void);             // "Location"
const char *pu_http_header_man(void);                  // "MAN"
const char *pu_http_header_mx(void);                   // "MX"
const char *pu_http_header_nt(void);                   // "NT"
const char *pu_http_header_nts(void);                  // "NTS"
const char *pu_http_header_pragma(void);               // "Pragma"
const char *pu_http_header_range(void);                // "Range"
const char *pu_http_header_retry_after(void);          // "Retry-After"
const char *pu_http_header_server(void);               // "Server"
const char *pu_http_header_soapaction(void);           // "SOAPACTION"
const char *pu_http_header_st(void);                   // "ST"
const char *pu_http_header_transfer_encoding(void);    // "Transfer-Encoding"
const char *pu_http_header_usn(void);                  // "USN"
const char *pu_http_header_vary(void);                 // "Vary"
const char *pu_http_header_callback(void);             // "CALLBACK"
const char *pu_http_header_sid(void);                  // "SID"
const char *pu_http_header_timeout(void);              // "TIMEOUT"
const char *pu_http_header_seq(void);                  // "SEQ"
const char *pu_http_header_user_agent(void);           // "User-Agent"
const char *pu_http_header_content_md5(void);          // "Content-MD5"
const char *pu_http_header_content_language(void);     // "Content-Language"
const char *pu_http_header_content_location(void);     // "Content-Location"
const char *pu_http_header_content_encoding(void);     // "Content-Encoding"
const char *pu_http_header_colon_sp(void);             // ": "

// Status codes as three-character texts; pu_http_server_get_reason gives the phrases.
const char *pu_http_status_continue(void);             // "100" Continue
const char *pu_http_status_switching_protocols(void);  // "101" Switching Protocols
const char *pu_http_status_ok(void);                   // "200" OK
const char *pu_http_status_created(void);              // "201" Created
const char *pu_http_status_accepted(void);             // "202" Accepted
const char *pu_http_status_non_authoritative_information(
    void);                                            // "203" Non-Authoritative Information
const char *pu_http_status_no_content(void);          // "204" No Content
const char *pu_http_status_reset_content(void);       // "205" Reset Content
const char *pu_http_status_partial_content(void);     // "206" Partial Content
const char *pu_http_status_multiple_choices(void);    // "300" Multiple Choices
const char *pu_http_status_moved_permanently(void);   // "301" Moved Permanently
const char *pu_http_status_found(void);               // "302" Found
const char *pu_http_status_see_other(void);           // "303" See Other
const char *pu_http_status_not_modified(void);        // "304" Not Modified
const char *pu_http_status_use_proxy(void);           // "305" Use Proxy
const char *pu_http_status_temporary_redirect(void);  // "307" Temporary Redirect
const char *pu_http_status_bad_request(void);         // "400" Bad Request
const char *pu_http_status_unauthorized(void);        // "401" Unauthorized
const char *pu_http_status_payment_required(void);    // "402" Payment Required
const char *pu_http_status_forbidden(void);           // "403" Forbidden
const char *pu_http_status_not_found(void);           // "404" Not Found
const char *pu_http_status_method_not_allowed(void);  // "405" Method Not Allowed
const char *pu_http_status_not_acceptable(void);      // "406" Not Acceptable
const char *pu_http_status_proxy_authentication_required(
    void);                                                  // "407" Proxy Authentication Required
const char *pu_http_status_request_timeout(void);           // "408" Request Timeout
const char *pu_http_status_conflict(void);                  // "409" Conflict
const char *pu_http_status_gone(void);                      // "410" Gone
const char *pu_http_status_length_required(void);           // "411" Length Required
const char *pu_http_status_precondition_failed(void);       // "412" Precondition Failed
const char *pu_http_status_request_entity_too_large(void);  // "413" Request Entity Too Large
const char *pu_http_status_request_uri_too_long(void);      // "414" Request-URI Too Long
const char *pu_http_status_unsupported_media_type(void);    // "415" Unsupported Media Type
const char *pu_http_status_requested_range_not_satisfiable(
    void);                                               // "416" Requested Range Not Satisfiable
const char *pu_http_status_expectation_failed(void);     // "417" Expectation Failed
const char *pu_http_status_internal_server_error(void);  // "500" Internal Server Error
const char *pu_http_status_not_implemented(void);        // "501" Not Implemented
const char *pu_http_status_bad_gateway(void);            // "502" Bad Gateway
const char *pu_http_status_service_unavailable(void);    // "503" Service Unavailable
const char *pu_http_status_gateway_timeout(void);        // "504" Gateway Timeout
const char *pu_http_status_http_version_not_supported(void);  // "505" HTTP Version Not Supported

// Class tests: the first character of the status text is "1" to "5".
pu_bool pu_http_status_is_informational(const char *status);
pu_bool pu_http_status_is_successful(const char *status);
pu_bool pu_http_status_is_redirection(const char *status);
pu_bool pu_http_status_is_client_error(const char *status);
pu_bool pu_http_status_is_server_error(const char *status);
