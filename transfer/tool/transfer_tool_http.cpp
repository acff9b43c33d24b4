// The TransferTool's path table, its parameter reading and the PIN code endpoints.
#include "transfer/tool/transfer_tool_http.h"

#include <string>

#include "transfer/tool/transfer_tool.h"
#include "transfer/tool/transfer_tool_local.h"
#include "transfer/tool/transfer_tool_remote.h"
#include "transfer/tool/transfer_tool_transfer.h"
#include "util/http/pu_http.h"
#include "util/pu_str_array.h"

namespace {

// Maps request paths to handlers and answers the PIN endpoints itself, while the other handlers
// come from the local, remote and transfer sources. The PIN handlers share one course: read the
// parameters, let the PIN store check or change its state, release the parameters, then write the
// answer. The status is set ahead of each step, so a handler that returns false leaves the status
// of the step that failed. The frame behind each request supplies the service state through its
// accessor.
constexpr const char *kCrlf = "\r\n";

// The cast holds because the frame's accessor is the transfer_tool given to it at init.
transfer_tool *tool_of(json_request *job) {
    return json_accessor<transfer_tool>(job);
}

// The answer has an empty body: success alone says that the code matched. A wrong code ends with
// the bad request status.
pu_bool match_pin_code(json_request *job, const char **status) {
    pu_param params;
    pu_str_array_init(&params);
    bool ok = transfer_tool_read_params(job, &params, status);
    *status = pu_http_status_bad_request();
    // The parameters are looked up only after a successful read, and they are freed below on both
    // outcomes, since the value points into them.
    ok = ok &&
         transfer_tool_pin_match(&tool_of(job)->pin, pu_param_get_value_by_name(&params, "code"));
    pu_str_array_free(&params);
    if (!ok) return false;
    *status = pu_http_status_internal_server_error();
    return json_write_response(job, "");
}

// Needs the current code as a parameter and gives back the code and age limit as copies, so the
// parameters can be freed before the text is built.
pu_bool get_pin_code(json_request *job, const char **status) {
    pu_param params;
    pu_str_array_init(&params);
    bool ok = transfer_tool_read_params(job, &params, status);
    *status = pu_http_status_bad_request();
    std::string code;
    uint32_t age = 0;
    ok = ok && transfer_tool_pin_get(&tool_of(job)->pin,
                                     pu_param_get_value_by_name(&params, "code"), &code, &age);
    pu_str_array_free(&params);
    if (!ok) return false;
    *status = pu_http_status_internal_server_error();
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    // Builds an object with "code" and "age_limit" on lines of their own, each ended by CRLF. Any
    // failed append ends the chain, and text.failed is checked as well before the text is sent.
    ok = pu_uchar_array_cats(&text, "{") && pu_uchar_array_cats(&text, kCrlf) &&
         json_cat_string(&text, "code", code) && pu_uchar_array_cats(&text, ",") &&
         pu_uchar_array_cats(&text, kCrlf) && json_cat_uint32(&text, "age_limit", age) &&
         pu_uchar_array_cats(&text, kCrlf) && pu_uchar_array_cats(&text, "}") &&
         pu_uchar_array_cats(&text, kCrlf) && !text.failed;
    // The length is passed along because the array is not closed with a zero byte. The array is
    // freed only after this call, as the view points into it.
    ok = ok && json_write_response(job, std::string_view(static_cast<const char *>(text.data),
                                                         pu_array_count(&text)));
    pu_array_free(&text);
    return ok;
}

pu_bool set_pin_code(json_request *job, const char **status) {
    pu_param params;
    pu_str_array_init(&params);
    transfer_tool *t = tool_of(job);
    bool ok = transfer_tool_read_params(job, &params, status);
    *status = pu_http_status_bad_request();
    // The three values go on as raw text, without a check here; the path tells the store which
    // file belongs to the PIN.
    ok = ok && transfer_tool_pin_set(&t->pin, t->pin_code_path.c_str(),
                                     pu_param_get_value_by_name(&params, "code"),
                                     pu_param_get_value_by_name(&params, "code_new"),
                                     pu_param_get_value_by_name(&params, "age_limit"));
    pu_str_array_free(&params);
    if (!ok) return false;
    *status = pu_http_status_internal_server_error();
    // The new PIN is already set at this point, so a failure to write the answer does not take it
    // back.
    return json_write_response(job, "");
}

}  // namespace

// The order is the dispatch order: "/api/transfer_status" and "/api/remove_dms" are not
// shadowed, as no earlier path is a suffix of theirs.
const json_path transfer_tool_paths[] = {
    {"/api/browse", 0, 0, transfer_tool_browse_handler},
    {"/api/search", 0, 0, transfer_tool_search_handler},
    {"/api/remove", 0, 1, transfer_tool_remove_handler},
    {"/api/dms_list", 0, 0, transfer_tool_http_dms_list},
    {"/api/remove_dms", 0, 1, transfer_tool_http_remove_dms},
    {"/api/rec_dest_list", 0, 0, transfer_tool_http_rec_dest_list},
    {"/api/transfer", 0, 1, transfer_tool_api_transfer},
    {"/api/transfer_status", 0, 0, transfer_tool_api_transfer_status},
    {"/api/cancel_transfer", 0, 1, transfer_tool_api_cancel_transfer},
    {"/api/make_directory", 0, 1, transfer_tool_make_directory_handler},
    {"/api/rename", 0, 1, transfer_tool_rename_handler},
    {"/api/storage_list", 0, 0, transfer_tool_storage_list_handler},
    {"/api/copy", 0, 1, transfer_tool_api_copy},
    {"/api/move", 0, 1, transfer_tool_api_move},
    {"/api/reservation_list", 0, 0, transfer_tool_api_reservation_list},
    {"/api/remove_reservation", 0, 1, transfer_tool_api_remove_reservation},
    {"/api/update_reservation", 0, 1, transfer_tool_api_update_reservation},
    {"/api/log_list", 0, 0, transfer_tool_api_log_list},
    {"/api/clear_log_list", 0, 1, transfer_tool_api_clear_log_list},
    {"/api/match_pin_code", 0, 0, match_pin_code},
    {"/api/set_pin_code", 1, 1, set_pin_code},
    {"/api/get_pin_code", 1, 0, get_pin_code},
    {"/api/get_host_name", 0, 0, transfer_tool_http_get_host_name},
    {"/api/dn_dms_list", 0, 0, transfer_tool_http_dn_dms_list},
    {"/api/dn_browse", 0, 0, transfer_tool_http_dn_browse},
    {"/api/dn_transfer", 0, 1, transfer_tool_api_dn_transfer},
    {"/api/send_m_search", 0, 1, transfer_tool_http_send_m_search},
};
// Derived from the table, so a new row is counted without another edit.
const uint32_t transfer_tool_path_count =
    sizeof(transfer_tool_paths) / sizeof(transfer_tool_paths[0]);

// Reads the parameters and limits how many ids "src_ids" may name; a request without it passes.
// After a false result the output may already hold values, so the caller frees it either way, as
// the handlers above do.
pu_bool transfer_tool_read_params(json_request *job, pu_param *out, const char **status) {
    if (!json_read_params(job->request, out, status)) return false;
    const char *ids = pu_param_get_value_by_name(out, "src_ids");
    if (ids == nullptr) return true;
    // Ids are counted as commas plus one, so "a,b,c" gives 3 and empty entries count too. With a
    // limit of 1000, 999 commas pass and the 1000th raises the count to 1001, which ends the scan
    // with a bad request.
    uint32_t count = 1;
    for (const char *p = ids; *p != '\0'; ++p) {
        if (*p == ',' && ++count > TRANSFER_TOOL_SRC_IDS_MAX) {
            *status = pu_http_status_bad_request();
            return false;
        }
    }
    return true;
}
