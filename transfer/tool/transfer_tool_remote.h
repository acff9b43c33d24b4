// The TransferTool's paths about other servers: the lists of servers to upload to
// ("/api/dms_list") and to download from ("/api/dn_dms_list"), one server's recording
// destinations ("/api/rec_dest_list"), forgetting a server ("/api/remove_dms"), a new search
// ("/api/send_m_search"), the box's host name ("/api/get_host_name") and browsing another
// server's ContentDirectory ("/api/dn_browse").
//
// Decisions a reader would not guess:
// - The own device is never listed, neither as a joined server nor from didb.
// - A joined server is listed from its record; a server only didb remembers is listed as
//   "alive": false when its upload profiles are stored, else not at all.
// - Entries after the first are preceded by a bare "," (no line break), and the dn_browse tail
//   has no line break between the numberReturned value and "}": the web interface's parser
//   was written against these exact bytes.
// - The parental-lock header switches of dn_browse are read from the environment once per
//   process, on first use.
// - Peer texts (names, titles, destination names) go through the JSON escaping; peer answers
//   are bounded by the SOAP client.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "control/json_frame.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct transfer_tool transfer_tool;

#define TRANSFER_TOOL_LIST_UPLOAD 0u    // "/api/dms_list"
#define TRANSFER_TOOL_LIST_DOWNLOAD 1u  // "/api/dn_dms_list"

// The state of transfer_tool_write_server_json over the joined servers.
struct transfer_tool_server_list {
    pu_bool first = true;
    pu_bool failed = false;
    pu_uchar_array *text = nullptr;
    std::string own_udn;
    std::vector<std::string> written;
    uint32_t mode = TRANSFER_TOOL_LIST_UPLOAD;
};

// The state of transfer_tool_find_cds_url.
struct transfer_tool_cds_url {
    std::string udn;  // sought
    pu_bool found = false;
    std::string control_url;
};

// Control-point visitors (run under the control point's lock; they only copy data out).
// Writes one joined server as a list entry.
pu_bool transfer_tool_write_server_json(const pupnp_cp_dvcmgr_device *device, void *argument);
// Appends the UDN of every joined server to a pu_str_array.
pu_bool transfer_tool_collect_udn(const pupnp_cp_dvcmgr_device *device, void *argument);
// Copies the ContentDirectory control URL of the joined server with the UDN.
pu_bool transfer_tool_find_cds_url(const pupnp_cp_dvcmgr_device *device, void *argument);

// The replies, built into text (appended to); false on a failure (the reply is then 500).
pu_bool transfer_tool_build_server_list(transfer_tool *tool, uint32_t mode, pu_uchar_array *text);
pu_bool transfer_tool_build_rec_dest_list(transfer_tool *tool, const char *udn,
                                          pu_uchar_array *text);
pu_bool transfer_tool_build_host_name(pu_uchar_array *text);
// Forgets the server: the control point lets it leave, didb drops its keys.
pu_bool transfer_tool_remove_server(transfer_tool *tool, const char *udn);

// The extra request headers of dn_browse's Browse requests (each with an empty value), by the
// switches read once per process.
pu_bool transfer_tool_dn_browse_headers(pu_str_array *headers);
// dn_browse with its parameters; false with *status "400" (bad parameters) or "500".
pu_bool transfer_tool_build_dn_browse(transfer_tool *tool, const pu_param *params,
                                      pu_uchar_array *text, const char **status);

// The path table's handlers.
pu_bool transfer_tool_http_dms_list(json_request *job, const char **status);
pu_bool transfer_tool_http_dn_dms_list(json_request *job, const char **status);
pu_bool transfer_tool_http_rec_dest_list(json_request *job, const char **status);
pu_bool transfer_tool_http_remove_dms(json_request *job, const char **status);
pu_bool transfer_tool_http_send_m_search(json_request *job, const char **status);
pu_bool transfer_tool_http_get_host_name(json_request *job, const char **status);
pu_bool transfer_tool_http_dn_browse(json_request *job, const char **status);
