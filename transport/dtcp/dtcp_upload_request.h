// The checks a DTCP upload's POST passes before any key exchange: the request path against
// the object's importUri, the request headers (length or chunked coding, Expect, the DTCP
// Content-Type with the sender's AKE address and the content format), the sender's address
// against the connection's peer, copy or move from DTCP.COM_FLAGS and dtcp:uploadInfo, the
// parental rating of a broadcast item and the free space against the reserve.
// Each check gives the HTTP status to answer with, or 0 when the request may go on.
//
// Decisions a reader would not guess:
// - The key exchange is run only against the peer that sent the POST: a dtcp1host naming any
//   other address (an IPv4-mapped IPv6 peer matches its IPv4 form) is refused with 400, so an
//   upload cannot make the box open a key exchange with a third host.
// - A host or content format longer than its field (46 and 256 bytes) is refused, never cut.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#define DTCP_UPLOAD_HOST_SIZE 46u
#define DTCP_UPLOAD_CONTENT_FORMAT_SIZE 256u

typedef struct dtcp_upload_request_state {
    bool chunked;
    bool expect_continue;
    bool has_content_length;
    uint64_t content_length;
    std::string host;  // dtcp1host
    uint16_t port;     // dtcp1port
    std::string content_format;
    bool content_type_valid;
} dtcp_upload_request_state;

// True when the last path segments of the importUri and of the request path are equal.
bool dtcp_upload_import_uri_matches(const char *import_uri, const char *request_path);
// Headers in request order (name, value); http11: the request is HTTP/1.1.
int dtcp_upload_scan_headers(const std::vector<std::pair<std::string, std::string>> &headers,
                             bool http11, dtcp_upload_request_state *state);
// True when host names the peer's address.
bool dtcp_upload_host_is_peer(const std::string &host, const char *peer_address);
// content_features: the contentFeatures.dlna.org value or NULL; upload_info: the res's
// dtcp:uploadInfo or NULL. Sets *move.
int dtcp_upload_transfer_kind(const char *content_features, const char *upload_info, bool *move);
// The parental rating of upnp:rating: "0x" and hexadecimal digits, the low 8 bits.
bool dtcp_upload_scan_rating(const char *text, uint8_t *rating);
// 0 when the file system holds the upload: its available bytes reach the reserve and what
// remains above the reserve reaches the need; else 507.
int dtcp_upload_check_space(uint64_t available, uint64_t reserve, uint64_t need);
// During a copy the disk counts as full once its available bytes are not above the reserve.
bool dtcp_upload_disk_is_full(uint64_t available, uint64_t reserve);
