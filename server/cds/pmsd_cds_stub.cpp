// The ContentDirectory SOAP stub (see server/cds/pmsd_cds_stub.h).
#include "server/cds/pmsd_cds_stub.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <map>
#include <string>

#include "av/pav_cds_action.h"
#include "av/pav_urn.h"
#include "server/cds/cds_component.h"
#include "server/cds/cds_entity.h"
#include "server/cds/pmsd_cds_action.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_server.h"
#include "util/http/pu_soap.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"
#include "util/pu_thread.h"
#include "util/pu_xml.h"

namespace {

constexpr const char *kTag = "pmsd_cds_stub";

// The resolution list: the state-variable getter, the actions, the request filter.
const char *const kNames[] = {
    "pupnp_dvc_service_component_entity_upnp_get_state_variable",
    "GetSearchCapabilities",
    "GetSortCapabilities",
    "GetServiceResetToken",
    "GetFeatureList",
    "GetSystemUpdateID",
    "Browse",
    "Search",
    "CreateObject",
    "DestroyObject",
    "UpdateObject",
    "ImportResource",
    "ExportResource",
    "StopTransferResource",
    "GetTransferProgress",
    "DeleteResource",
    "CreateReference",
    "X_GetDLNAUploadProfiles",
    "X_ShareFolder",
    "X_UnshareFolder",
    "X_ShareFolder2",
    "X_UnshareFolder2",
    "X_ShareFolder3",
    "X_GetSharedFolderList",
    "X_GetSharedFolderList2",
    "X_SetSharedFolder",
    "X_SetSharedFileTypeList",
    "X_RemoveSharedFileTypeList",
    "X_RemoveSharedFileTypeList2",
    "X_GetSharedFileTypeList",
    "X_ResetSharedFileTypeList",
    "X_SyncDirectory",
    "X_SyncSuspend",
    "X_SyncResume",
    "X_SyncStatus",
    "X_SetLanguage",
    "X_GetLanguage",
    "X_GetDefaultUploadDirectory",
    "X_SetDefaultUploadDirectory",
    "pupnp_dvc_service_component_entity_upnp_accept_control_request",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];
constexpr size_t kGetStateVariable = 0;
constexpr size_t kFilter = kNameCount - 1;

// The actions that only read; every other one may change the database, the shares or the
// settings and counts as a write.
const char *const kReadActions[] = {
    "GetSearchCapabilities",
    "GetSortCapabilities",
    "GetServiceResetToken",
    "GetFeatureList",
    "GetSystemUpdateID",
    "Browse",
    "Search",
    "GetTransferProgress",
    "X_GetDLNAUploadProfiles",
    "X_GetSharedFolderList",
    "X_GetSharedFolderList2",
    "X_GetSharedFileTypeList",
    "X_SyncStatus",
    "X_GetLanguage",
    "X_GetDefaultUploadDirectory",
};

bool is_write_action(const char *name) {
    for (const char *r : kReadActions) {
        if (name != nullptr && strcmp(r, name) == 0) return false;
    }
    return true;
}

const char *const kVariables[] = {"TransferIDs", "SearchCapabilities", "SortCapabilities",
                                  "SystemUpdateID", "ContainerUpdateIDs"};

struct handler {
    pupnp_function function = nullptr;
    pupnp_dvc_service_instance *context = nullptr;
};

struct task;

struct stub_state {
    pupnp *device = nullptr;
    bool async = false;
    uint32_t inits = 0;
    // Read on the task thread, which still serves the connections it took when the stack
    // stops its services on another; a stopped stub takes no more actions.
    std::atomic<uint32_t> starts{0};
    handler handlers[kNameCount];
    pu_mutex lock{};
    uint32_t running = 0;         // action threads alive
    uint32_t running_writes = 0;  // of them, those running a write action
    uint32_t limit = 3;
    bool limit_set = false;
    std::deque<task *> *queued = nullptr;                       // reads, taken before any write
    std::deque<task *> *queued_writes = nullptr;                // writes
    std::map<std::string, uint32_t> *writes_by_peer = nullptr;  // running and queued writes
};
stub_state g_stub;

struct task {
    task() {
        pu_str_array_init(&args);
        pu_str_array_init(&headers);
        for (pu_uchar_array *b : {&body, &description, &out[0], &out[1], &out[2]}) {
            pu_uchar_array_init(b);
        }
    }
    ~task() {
        pu_str_array_free(&args);
        pu_str_array_free(&headers);
        for (pu_uchar_array *b : {&body, &description, &out[0], &out[1], &out[2]}) pu_array_free(b);
    }
    task(const task &) = delete;
    task &operator=(const task &) = delete;

    pupnp_dvc_service_instance *instance = nullptr;
    pupnp_dvc_context *context = nullptr;
    pupnp_dvc_service_upnp_control_request *control = nullptr;
    cds_request request{};
    uint32_t version = 1;
    const char *http_status = nullptr;
    const char *upnp_error = nullptr;
    bool written = false;
    bool write = false;  // a write action, counted for its peer
    std::string peer;    // the peer's address text
    pu_param args;
    pu_str_array headers;
    pu_uchar_array body, description;
    pu_uchar_array out[3];
};

template <typename F>
pupnp_function fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

const char *str(pu_uchar_array *b) {
    if (b->used == 0 || static_cast<const char *>(b->data)[b->used - 1] != '\0') {
        pu_uchar_array_cat0(b);
    }
    return pu_uchar_array_str(b);
}

// ---- writing ----

bool write_body(task *t) {
    pu_str_array_truncate(&t->headers);
    return pupnp_dvc_service_set_common_soap_response_header(t->context, &t->headers) &&
           pu_http_header_set_uint32(&t->headers, "Content-Length", t->body.used, true) &&
           pupnp_dvc_service_write_response(t->context, "200", nullptr, &t->headers, t->body.data,
                                            t->body.used);
}

bool write_fault(task *t) {
    const char *description =
        t->description.used > 0 && str(&t->description)[0] != '\0' ? str(&t->description) : nullptr;
    pu_str_array_truncate(&t->headers);
    return pupnp_dvc_service_write_soap_fault(t->context, t->upnp_error, description, &t->headers,
                                              &t->body);
}

// The error path: an HTTP status or the SOAP fault; a failure without either is a 501 fault
// so that the client always hears of it. A refusal for want of room is 503 with Retry-After,
// which clients retry, rather than a fault they would show as an error.
void write_error(task *t) {
    if (t->written) return;
    t->written = true;
    pupnp_dvc_context_set_persistent_connection(t->context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    if (t->upnp_error != nullptr && strcmp(t->upnp_error, cds_component_error_code_busy()) == 0) {
        t->http_status = pu_http_status_service_unavailable();
    }
    if (t->http_status != nullptr &&
        strcmp(t->http_status, pu_http_status_service_unavailable()) == 0) {
        pu_str_array_truncate(&t->headers);
        if (pu_http_header_set_str(&t->headers, pu_http_header_retry_after(),
                                   PUPNP_HTTP_RETRY_AFTER_TEXT, true)) {
            pupnp_dvc_service_write_error_response(t->context, t->http_status, nullptr,
                                                   &t->headers);
            return;
        }
    }
    if (t->http_status != nullptr) {
        pupnp_dvc_service_write_error_response2(t->context, t->http_status, nullptr);
        return;
    }
    if (t->upnp_error == nullptr) t->upnp_error = pupnp_soap_error_code_action_failed();
    write_fault(t);
}

bool is_http10(const task *t) {
    return t->control->version != nullptr && strcmp(t->control->version, "HTTP/1.0") == 0;
}

bool write_piece(task *t, const pu_uchar_array *piece) {
    if (is_http10(t)) return pupnp_dvc_service_write(t->context, piece->data, piece->used);
    return pupnp_dvc_service_write_chunk(t->context, piece->data, piece->used);
}

pu_bool begin_result(const cds_result_status *status, void *user) {
    task *t = static_cast<task *>(user);
    t->written = true;
    if (status->failed) {
        t->upnp_error = status->error_code != nullptr ? status->error_code
                                                      : pupnp_soap_error_code_action_failed();
        if (status->error_description != nullptr) {
            pu_uchar_array_copys0(&t->description, status->error_description);
        }
        write_fault(t);
        return false;
    }
    pu_str_array_truncate(&t->headers);
    bool ok = pupnp_dvc_service_set_common_soap_response_header(t->context, &t->headers);
    if (ok && !is_http10(t)) ok = pu_str_array_cato(&t->headers, "Transfer-Encoding: chunked");
    ok = ok && pupnp_dvc_service_write_status_line(t->context, "200", nullptr) &&
         pupnp_dvc_service_write_header(t->context, &t->headers);
    ok = ok && pu_soap_envelope_start(&t->body) &&
         pu_soap_envelope_response_start(&t->body, pav_urn_cds(static_cast<int>(t->version)),
                                         t->control->action_name) &&
         pu_xml_element_start(&t->body, "Result", true);
    return ok;
}

// The Result leaves in few, large writes: the encoded text gathers in the body until a piece
// is full; what is left goes out with the end of the envelope.
constexpr uint32_t kResultPieceBytes = 16 * 1024;

pu_bool write_result_chunk(const char *text, void *user) {
    task *t = static_cast<task *>(user);
    if (!pu_xml_encode_cat(&t->body, text)) return false;
    if (t->body.used < kResultPieceBytes) return true;
    const bool ok = write_piece(t, &t->body);
    pu_array_truncate(&t->body);
    return ok;
}

pu_bool end_result(const cds_result_counts *counts, void *user) {
    task *t = static_cast<task *>(user);
    const std::string returned = std::to_string(counts->number_returned);
    const std::string total = std::to_string(counts->total_matches);
    const std::string update = std::to_string(counts->update_id);
    bool ok = pu_xml_element_end(&t->body, "Result") &&
              pu_xml_element_cat(&t->body, "NumberReturned", returned.c_str()) &&
              pu_xml_element_cat(&t->body, "TotalMatches", total.c_str()) &&
              pu_xml_element_cat(&t->body, "UpdateID", update.c_str()) &&
              pu_soap_envelope_response_end(&t->body, t->control->action_name) &&
              pu_soap_envelope_end(&t->body) && write_piece(t, &t->body);
    if (ok && !is_http10(t)) ok = pupnp_dvc_service_write_chunk_eos(t->context);
    return ok && pupnp_dvc_service_flush_output(t->context);
}

// ---- actions ----

// Handler shapes.
typedef pu_bool (*text_out_handler)(pupnp_dvc_service_instance *, const cds_request *,
                                    pu_uchar_array *, const char **, pu_uchar_array *);
typedef pu_bool (*system_update_id_handler)(pupnp_dvc_service_instance *, const cds_request *,
                                            uint32_t *, const char **, pu_uchar_array *);
typedef pu_bool (*result_handler)(pupnp_dvc_service_instance *, const cds_request *, const char *,
                                  const char *, const char *, uint32_t, uint32_t, const char *,
                                  cds_result_begin_function, cds_result_chunk_function,
                                  cds_result_end_function, void *);
typedef pu_bool (*create_object_handler)(pupnp_dvc_service_instance *, const cds_request *,
                                         const char *, const char *, pu_uchar_array *,
                                         pu_uchar_array *, const char **, pu_uchar_array *);
typedef pu_bool (*one_in_handler)(pupnp_dvc_service_instance *, const cds_request *, const char *,
                                  const char **, pu_uchar_array *);
typedef pu_bool (*update_object_handler)(pupnp_dvc_service_instance *, const cds_request *,
                                         const char *, const char *, const char *, const char **,
                                         pu_uchar_array *);
typedef pu_bool (*create_reference_handler)(pupnp_dvc_service_instance *, const cds_request *,
                                            const char *, const char *, pu_uchar_array *,
                                            const char **, pu_uchar_array *);
typedef pu_bool (*one_in_one_out_handler)(pupnp_dvc_service_instance *, const cds_request *,
                                          const char *, pu_uchar_array *, const char **,
                                          pu_uchar_array *);
typedef pu_bool (*no_in_handler)(pupnp_dvc_service_instance *, const cds_request *, const char **,
                                 pu_uchar_array *);
typedef pu_bool (*two_in_handler)(pupnp_dvc_service_instance *, const cds_request *, const char *,
                                  const char *, const char **, pu_uchar_array *);
typedef pu_bool (*two_out_handler)(pupnp_dvc_service_instance *, const cds_request *,
                                   pu_uchar_array *, pu_uchar_array *, const char **,
                                   pu_uchar_array *);
typedef pu_bool (*share_folder3_handler)(pupnp_dvc_service_instance *, const cds_request *,
                                         const char *, pu_bool, uint32_t, const char **,
                                         pu_uchar_array *);
typedef pu_bool (*set_shared_folder_handler)(pupnp_dvc_service_instance *, const cds_request *,
                                             const char *, uint32_t, const char **,
                                             pu_uchar_array *);
typedef pu_bool (*sync_status_handler)(pupnp_dvc_service_instance *, const cds_request *,
                                       pu_uchar_array *, pu_uchar_array *, int32_t *, const char **,
                                       pu_uchar_array *);

enum class outcome { parse_failed, handler_failed, made, make_failed, streamed };

// Runs one action; the response body is in t->body when the outcome is made.
outcome run(task *t, size_t index, const handler &h) {
    const std::string name = kNames[index];
    const char *body = reinterpret_cast<const char *>(t->control->body);
    const size_t length = t->control->body_length;
    const uint32_t v = t->version;
    const int iv = static_cast<int>(v);
    pu_param *a = &t->args;
    const char **e = &t->upnp_error;
    pu_uchar_array *d = &t->description;
    pu_uchar_array *o = t->out;
    pupnp_dvc_service_instance *c = h.context;
    const cds_request *r = &t->request;
    auto made = [](bool ok) { return ok ? outcome::made : outcome::make_failed; };
    auto text_action = [&](auto parse, auto make) {
        if (!parse(body, length, a)) return outcome::parse_failed;
        if (!reinterpret_cast<text_out_handler>(h.function)(c, r, &o[0], e, d)) {
            return outcome::handler_failed;
        }
        return made(make(&t->body, iv, str(&o[0])) != nullptr);
    };
    if (name == "GetSearchCapabilities") {
        return text_action(pav_cds_parse_get_search_capabilities,
                           pav_cds_make_get_search_capabilities_response);
    }
    if (name == "GetSortCapabilities") {
        return text_action(pav_cds_parse_get_sort_capabilities,
                           pav_cds_make_get_sort_capabilities_response);
    }
    if (name == "GetServiceResetToken") {
        return text_action(pav_cds_parse_get_service_reset_token,
                           pav_cds_make_get_service_reset_token_response);
    }
    if (name == "GetFeatureList") {
        return text_action(pav_cds_parse_get_feature_list, pav_cds_make_get_feature_list_response);
    }
    if (name == "GetSystemUpdateID") {
        if (!pav_cds_parse_get_system_update_id(body, length, a)) return outcome::parse_failed;
        uint32_t id = 0;
        if (!reinterpret_cast<system_update_id_handler>(h.function)(c, r, &id, e, d)) {
            return outcome::handler_failed;
        }
        return made(pav_cds_make_get_system_update_id_response(&t->body, iv, id) != nullptr);
    }
    if (name == "Browse" || name == "Search") {
        const char *id = nullptr, *flag = nullptr, *filter = nullptr, *sort = nullptr;
        uint32_t start = 0, count = 0;
        const bool parsed =
            name == "Browse"
                ? pav_cds_parse_browse(body, length, a, &id, &flag, &filter, &start, &count, &sort)
                : pav_cds_parse_search(body, length, a, &id, &flag, &filter, &start, &count, &sort);
        if (!parsed) return outcome::parse_failed;
        const bool ok = reinterpret_cast<result_handler>(h.function)(
            c, r, id, flag, filter, start, count, sort, begin_result, write_result_chunk,
            end_result, t);
        if (!ok) return outcome::handler_failed;
        return t->written ? outcome::streamed : outcome::make_failed;
    }
    if (name == "CreateObject") {
        const char *container = nullptr, *elements = nullptr;
        if (!pav_cds_parse_create_object(body, length, a, &container, &elements)) {
            return outcome::parse_failed;
        }
        if (!reinterpret_cast<create_object_handler>(h.function)(c, r, container, elements, &o[0],
                                                                 &o[1], e, d)) {
            return outcome::handler_failed;
        }
        return made(pav_cds_make_create_object_response(&t->body, iv, str(&o[0]), str(&o[1])) !=
                    nullptr);
    }
    if (name == "DestroyObject") {
        const char *id = nullptr;
        if (!pav_cds_parse_destroy_object(body, length, a, &id)) return outcome::parse_failed;
        if (!reinterpret_cast<one_in_handler>(h.function)(c, r, id, e, d)) {
            return outcome::handler_failed;
        }
        return made(pav_cds_make_destroy_object_response(&t->body, iv) != nullptr);
    }
    if (name == "UpdateObject") {
        const char *id = nullptr, *current = nullptr, *next = nullptr;
        if (!pav_cds_parse_update_object(body, length, a, &id, &current, &next)) {
            return outcome::parse_failed;
        }
        if (!reinterpret_cast<update_object_handler>(h.function)(c, r, id, current, next, e, d)) {
            return outcome::handler_failed;
        }
        return made(pav_cds_make_update_object_response(&t->body, iv) != nullptr);
    }
    if (name == "CreateReference") {
        const char *container = nullptr, *object = nullptr;
        if (!pav_cds_parse_create_reference(body, length, a, &container, &object)) {
            return outcome::parse_failed;
        }
        if (!reinterpret_cast<create_reference_handler>(h.function)(c, r, container, object, &o[0],
                                                                    e, d)) {
            return outcome::handler_failed;
        }
        return made(pav_cds_make_create_reference_response(&t->body, iv, str(&o[0])) != nullptr);
    }
    if (name == "X_GetDLNAUploadProfiles") {
        const char *profiles = nullptr;
        if (!pmsd_cds_parse_x_get_dlna_upload_profiles(body, length, a, &profiles)) {
            return outcome::parse_failed;
        }
        if (!reinterpret_cast<one_in_one_out_handler>(h.function)(c, r, profiles, &o[0], e, d)) {
            return outcome::handler_failed;
        }
        return made(pmsd_cds_make_x_get_dlna_upload_profiles_response(&t->body, v, str(&o[0])));
    }
    auto path_action = [&](auto parse, auto make) {
        const char *path = nullptr;
        if (!parse(body, length, a, &path)) return outcome::parse_failed;
        if (!reinterpret_cast<one_in_handler>(h.function)(c, r, path, e, d)) {
            return outcome::handler_failed;
        }
        return made(make(&t->body, v));
    };
    if (name == "X_ShareFolder") {
        return path_action(pmsd_cds_parse_x_share_folder, pmsd_cds_make_x_share_folder_response);
    }
    if (name == "X_UnshareFolder") {
        return path_action(pmsd_cds_parse_x_unshare_folder,
                           pmsd_cds_make_x_unshare_folder_response);
    }
    if (name == "X_ShareFolder2") {
        return path_action(pmsd_cds_parse_x_share_folder2, pmsd_cds_make_x_share_folder2_response);
    }
    if (name == "X_UnshareFolder2") {
        return path_action(pmsd_cds_parse_x_unshare_folder2,
                           pmsd_cds_make_x_unshare_folder2_response);
    }
    if (name == "X_SyncDirectory") {
        return path_action(pmsd_cds_parse_x_sync_directory,
                           pmsd_cds_make_x_sync_directory_response);
    }
    if (name == "X_SetDefaultUploadDirectory") {
        return path_action(pmsd_cds_parse_x_set_default_upload_directory,
                           pmsd_cds_make_x_set_default_upload_directory_response);
    }
    if (name == "X_SetLanguage") {
        return path_action(pmsd_cds_parse_x_set_language, pmsd_cds_make_x_set_language_response);
    }
    if (name == "X_ShareFolder3") {
        const char *path = nullptr;
        pu_bool persistence = false;
        uint32_t cls = 0;
        if (!pmsd_cds_parse_x_share_folder3(body, length, a, &path, &persistence, &cls)) {
            return outcome::parse_failed;
        }
        if (!reinterpret_cast<share_folder3_handler>(h.function)(c, r, path, persistence, cls, e,
                                                                 d)) {
            return outcome::handler_failed;
        }
        return made(pmsd_cds_make_x_share_folder3_response(&t->body, v));
    }
    if (name == "X_SetSharedFolder") {
        const char *path = nullptr;
        uint32_t cls = 0;
        if (!pmsd_cds_parse_x_set_shared_folder(body, length, a, &path, &cls)) {
            return outcome::parse_failed;
        }
        if (!reinterpret_cast<set_shared_folder_handler>(h.function)(c, r, path, cls, e, d)) {
            return outcome::handler_failed;
        }
        return made(pmsd_cds_make_x_set_shared_folder_response(&t->body, v));
    }
    auto one_out = [&](auto parse, auto make) {
        if (!parse(body, length, a)) return outcome::parse_failed;
        if (!reinterpret_cast<text_out_handler>(h.function)(c, r, &o[0], e, d)) {
            return outcome::handler_failed;
        }
        return made(make(&t->body, v, str(&o[0])));
    };
    if (name == "X_GetSharedFolderList") {
        return one_out(pmsd_cds_parse_x_get_shared_folder_list,
                       pmsd_cds_make_x_get_shared_folder_list_response);
    }
    if (name == "X_GetLanguage") {
        return one_out(pmsd_cds_parse_x_get_language, pmsd_cds_make_x_get_language_response);
    }
    if (name == "X_GetDefaultUploadDirectory") {
        return one_out(pmsd_cds_parse_x_get_default_upload_directory,
                       pmsd_cds_make_x_get_default_upload_directory_response);
    }
    auto two_out = [&](auto parse, auto make) {
        if (!parse(body, length, a)) return outcome::parse_failed;
        if (!reinterpret_cast<two_out_handler>(h.function)(c, r, &o[0], &o[1], e, d)) {
            return outcome::handler_failed;
        }
        return made(make(&t->body, v, str(&o[0]), str(&o[1])));
    };
    if (name == "X_GetSharedFolderList2") {
        return two_out(pmsd_cds_parse_x_get_shared_folder_list2,
                       pmsd_cds_make_x_get_shared_folder_list2_response);
    }
    if (name == "X_GetSharedFileTypeList") {
        return two_out(pmsd_cds_parse_x_get_shared_file_type_list,
                       pmsd_cds_make_x_get_shared_file_type_list_response);
    }
    auto two_in = [&](auto parse, auto make) {
        const char *x = nullptr, *y = nullptr;
        if (!parse(body, length, a, &x, &y)) return outcome::parse_failed;
        if (!reinterpret_cast<two_in_handler>(h.function)(c, r, x, y, e, d)) {
            return outcome::handler_failed;
        }
        return made(make(&t->body, v));
    };
    if (name == "X_SetSharedFileTypeList") {
        return two_in(pmsd_cds_parse_x_set_shared_file_type_list,
                      pmsd_cds_make_x_set_shared_file_type_list_response);
    }
    if (name == "X_RemoveSharedFileTypeList2") {
        return two_in(pmsd_cds_parse_x_remove_shared_file_type_list2,
                      pmsd_cds_make_x_remove_shared_file_type_list2_response);
    }
    if (name == "X_RemoveSharedFileTypeList") {
        return path_action(pmsd_cds_parse_x_remove_shared_file_type_list,
                           pmsd_cds_make_x_remove_shared_file_type_list_response);
    }
    auto empty = [&](auto parse, auto make) {
        if (!parse(body, length, a)) return outcome::parse_failed;
        if (!reinterpret_cast<no_in_handler>(h.function)(c, r, e, d)) {
            return outcome::handler_failed;
        }
        return made(make(&t->body, v));
    };
    if (name == "X_ResetSharedFileTypeList") {
        return empty(pmsd_cds_parse_x_reset_shared_file_type_list,
                     pmsd_cds_make_x_reset_shared_file_type_list_response);
    }
    if (name == "X_SyncSuspend") {
        return empty(pmsd_cds_parse_x_sync_suspend, pmsd_cds_make_x_sync_suspend_response);
    }
    if (name == "X_SyncResume") {
        return empty(pmsd_cds_parse_x_sync_resume, pmsd_cds_make_x_sync_resume_response);
    }
    if (name == "X_SyncStatus") {
        if (!pmsd_cds_parse_x_sync_status(body, length, a)) return outcome::parse_failed;
        int32_t progress = -1;
        if (!reinterpret_cast<sync_status_handler>(h.function)(c, r, &o[0], &o[1], &progress, e,
                                                               d)) {
            return outcome::handler_failed;
        }
        return made(
            pmsd_cds_make_x_sync_status_response(&t->body, v, str(&o[0]), str(&o[1]), progress));
    }
    // The transfer actions have no handler in this server.
    t->upnp_error = pupnp_soap_error_code_invalid_action();
    return outcome::handler_failed;
}

// False when the action failed and nothing was written for it yet.
bool run_action(task *t) {
    const char *name = t->control->action_name != nullptr ? t->control->action_name : "";
    size_t index = kNameCount;
    for (size_t i = kGetStateVariable + 1; i < kFilter; ++i) {
        if (strcmp(kNames[i], name) == 0) index = i;
    }
    if (index == kNameCount || g_stub.handlers[index].function == nullptr) {
        t->upnp_error = pupnp_soap_error_code_invalid_action();
        return false;
    }
    if (!cds_request_set(&t->request, t->context, t->control)) {
        t->upnp_error = pupnp_soap_error_code_action_failed();
        return false;
    }
    switch (run(t, index, g_stub.handlers[index])) {
        case outcome::parse_failed:
            t->upnp_error = pupnp_soap_error_code_invalid_args();
            return false;
        case outcome::handler_failed:
            return t->written;
        case outcome::make_failed:
            if (t->written) return true;
            t->upnp_error = pupnp_soap_error_code_out_of_memory();
            return false;
        case outcome::streamed:
            return true;
        case outcome::made:
            break;
    }
    if (!write_body(t)) {
        t->written = true;
        return true;
    }
    t->written = true;
    return true;
}

// Writes run on all action threads but one, so that a flood of writes, each of which may wait
// long for the database's write lock, never keeps a Browse from a thread.
uint32_t thread_limit() {
    return g_stub.limit == 0 ? 1 : g_stub.limit;
}
uint32_t write_thread_limit() {
    const uint32_t limit = thread_limit();
    return limit > 1 ? limit - 1 : 1;
}

// Under the lock: one write of the peer ended.
void release_peer(const std::string &peer) {
    auto at = g_stub.writes_by_peer->find(peer);
    if (at == g_stub.writes_by_peer->end()) return;
    if (--at->second == 0) g_stub.writes_by_peer->erase(at);
}

// Under the lock: the next queued task for an ending action thread, reads first; NULL when
// none may run now.
task *next_task() {
    task *t = nullptr;
    if (!g_stub.queued->empty()) {
        t = g_stub.queued->front();
        g_stub.queued->pop_front();
    } else if (!g_stub.queued_writes->empty() && g_stub.running_writes < write_thread_limit()) {
        t = g_stub.queued_writes->front();
        g_stub.queued_writes->pop_front();
        ++g_stub.running_writes;
    }
    return t;
}

// The action thread: its task, then queued ones, until none may run.
void action_thread(void *argument) {
    task *t = static_cast<task *>(argument);
    while (t != nullptr) {
        if (!run_action(t)) write_error(t);
        pupnp_dvc_context_async_task_completed(t->context);
        const bool write = t->write;
        const std::string peer = t->peer;
        delete t;
        pu_mutex_lock(&g_stub.lock);
        if (write) {
            --g_stub.running_writes;
            release_peer(peer);
        }
        t = next_task();
        if (t == nullptr) --g_stub.running;
        pu_mutex_unlock(&g_stub.lock);
    }
}

// Common checks; false with t->http_status or t->upnp_error set.
bool check(task *t, bool version) {
    pupnp_dvc_context_set_persistent_connection(t->context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    const handler &filter = g_stub.handlers[kFilter];
    if (filter.function != nullptr &&
        !reinterpret_cast<pu_bool (*)(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                                      pupnp_dvc_service_upnp_control_request *)>(filter.function)(
            t->instance, t->context, t->control)) {
        t->http_status = "403";
        return false;
    }
    const pu_str_array *headers = t->control->headers;
    const uint32_t n = headers == nullptr ? 0 : pu_array_count(&headers->list);
    for (const char *h : {"If-Match", "If-None-Match", "If-Unmodified-Since"}) {
        if (pu_http_header_find(headers, h) < n) {
            t->http_status = "412";
            return false;
        }
    }
    if (pu_http_header_find(headers, "Range") < n) {
        t->http_status = "406";
        return false;
    }
    if (!version) return true;
    const char *value = pu_http_header_get_value2(headers, "SOAPACTION");
    pu_soapaction action;
    pu_soapaction_init(&action);
    bool ok = value != nullptr && pu_soapaction_parse(&action, value) &&
              action.service_type != nullptr && strchr(action.service_type, ':') != nullptr;
    if (ok) {
        const char *digits = strrchr(action.service_type, ':') + 1;
        uint32_t v = 0;
        for (const char *p = digits; *p >= '0' && *p <= '9' && v < 100000; ++p) {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
        }
        t->version = v;
    }
    pu_soapaction_free(&action);
    if (!ok) t->http_status = "412";
    return ok;
}

pu_bool stub_action(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                    pupnp_dvc_service_upnp_control_request *control) {
    if (g_stub.starts == 0) return false;
    task *t = new (std::nothrow) task;
    if (t == nullptr) return false;
    t->instance = instance;
    t->context = context;
    t->control = control;
    if (!check(t, true)) {
        write_error(t);
        delete t;
        return false;
    }
    if (!g_stub.async) {
        const bool ok = run_action(t);
        if (!ok) write_error(t);
        delete t;
        return ok;
    }
    t->write = is_write_action(control->action_name);
    if (t->write) {
        char host[PU_IP_HOST_SIZE] = "";
        int family = 0;
        uint16_t port = 0;
        if (pu_ip_get(&control->remote, &family, host, &port)) t->peer = host;
    }
    pu_mutex_lock(&g_stub.lock);
    if (g_stub.starts == 0) {
        // Stopped since the first check: the stop waits only for the threads it saw.
        pu_mutex_unlock(&g_stub.lock);
        delete t;
        return false;
    }
    const auto peer_writes = g_stub.writes_by_peer->find(t->peer);
    const bool over_peer = t->write && peer_writes != g_stub.writes_by_peer->end() &&
                           peer_writes->second >= PMSD_CDS_STUB_MAX_WRITES_PER_PEER;
    const bool must_wait = g_stub.running >= thread_limit() ||
                           (t->write && g_stub.running_writes >= write_thread_limit());
    const size_t waiting = g_stub.queued->size() + g_stub.queued_writes->size();
    if (over_peer || (must_wait && waiting >= PMSD_CDS_STUB_MAX_QUEUED)) {
        pu_mutex_unlock(&g_stub.lock);
        // Refused before the request turns asynchronous, on this thread like the refusals of
        // the checks: the answer leaves whole before the connection closes.
        pu_log_wv(kTag, "too many actions waiting; %s from %s refused with 503",
                  control->action_name, t->write ? t->peer.c_str() : "a peer");
        t->http_status = pu_http_status_service_unavailable();
        write_error(t);
        delete t;
        return false;
    }
    bool started = false;
    bool queued = false;
    // A started thread may run the task and delete it before this one reads it again: what is
    // needed of it afterwards is taken now.
    const bool write = t->write;
    const std::string peer = t->peer;
    if (pupnp_dvc_context_set_async_mode(context, nullptr)) {
        if (must_wait) {
            (write ? g_stub.queued_writes : g_stub.queued)->push_back(t);
            queued = true;
        } else {
            pu_thread thread;
            pu_thread_init(&thread);
            started = pu_thread_create(&thread, 0, action_thread, t);
            if (started) {
                pu_thread_detach(&thread);
                ++g_stub.running;
                if (write) ++g_stub.running_writes;
            }
        }
        if ((started || queued) && write) ++(*g_stub.writes_by_peer)[peer];
        pu_mutex_unlock(&g_stub.lock);
        if (started || queued) return true;
        // No thread: refuse here and hand the connection back.
        t->http_status = "500";
        write_error(t);
        pupnp_dvc_context_async_task_completed(context);
        delete t;
        return false;
    }
    pu_mutex_unlock(&g_stub.lock);
    t->http_status = "500";
    write_error(t);
    delete t;
    return false;
}

pu_bool stub_query(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                   pupnp_dvc_service_upnp_control_request *control) {
    if (g_stub.starts == 0) return false;
    task t;
    t.instance = instance;
    t.context = context;
    t.control = control;
    bool ok = check(&t, false);
    const handler &h = g_stub.handlers[kGetStateVariable];
    if (ok && h.function == nullptr) {
        t.upnp_error = pupnp_soap_error_code_invalid_action();
        ok = false;
    }
    const char *name = nullptr;
    if (ok) {
        ok = pu_soap_envelope_parse_request(&t.args, reinterpret_cast<const char *>(control->body),
                                            control->body_length) &&
             (name = pu_soap_param_array_get_value(&t.args, "varName")) != nullptr;
        if (!ok) t.upnp_error = pupnp_soap_error_code_invalid_args();
    }
    if (ok) {
        ok = false;
        for (const char *v : kVariables) ok = ok || strcmp(v, name) == 0;
        if (!ok) t.upnp_error = pupnp_soap_error_code_invalid_var();
    }
    if (ok) {
        auto get = reinterpret_cast<pu_bool (*)(pupnp_dvc_service_instance *, const char *,
                                                pu_uchar_array *)>(h.function);
        ok = get(h.context, name, &t.out[0]);
        if (!ok) t.upnp_error = pupnp_soap_error_code_action_failed();
    }
    if (ok) {
        ok =
            pu_soap_envelope_start(&t.body) &&
            pu_soap_envelope_response_start(&t.body, control->service_type, control->action_name) &&
            pu_xml_element_cat(&t.body, "return", str(&t.out[0])) &&
            pu_soap_envelope_response_end(&t.body, control->action_name) &&
            pu_soap_envelope_end(&t.body);
        if (!ok) t.upnp_error = pupnp_soap_error_code_out_of_memory();
    }
    if (ok) return write_body(&t);
    write_error(&t);
    return false;
}

pu_bool stub_init(pupnp_dvc_service_instance *instance) {
    if (g_stub.inits == 0) {
        g_stub.device = instance != nullptr ? instance->handle : nullptr;
        g_stub.starts = 0;
        g_stub.running = 0;
        g_stub.running_writes = 0;
        if (!g_stub.limit_set) g_stub.limit = 3;
        for (handler &h : g_stub.handlers) h = handler{};
        if (!pu_mutex_create(&g_stub.lock)) return false;
        g_stub.queued = new (std::nothrow) std::deque<task *>;
        g_stub.queued_writes = new (std::nothrow) std::deque<task *>;
        g_stub.writes_by_peer = new (std::nothrow) std::map<std::string, uint32_t>;
        if (g_stub.queued == nullptr || g_stub.queued_writes == nullptr ||
            g_stub.writes_by_peer == nullptr) {
            delete g_stub.queued;
            delete g_stub.queued_writes;
            delete g_stub.writes_by_peer;
            g_stub.queued = nullptr;
            g_stub.queued_writes = nullptr;
            g_stub.writes_by_peer = nullptr;
            pu_mutex_free(&g_stub.lock);
            return false;
        }
    }
    ++g_stub.inits;
    return true;
}

void stub_free(pupnp_dvc_service_instance *) {
    if (g_stub.inits == 0 || --g_stub.inits > 0) return;
    pu_mutex_free(&g_stub.lock);
    delete g_stub.queued;
    delete g_stub.queued_writes;
    delete g_stub.writes_by_peer;
    g_stub.queued = nullptr;
    g_stub.queued_writes = nullptr;
    g_stub.writes_by_peer = nullptr;
    g_stub.limit_set = false;
}

pu_bool stub_start(pupnp_dvc_service_instance *instance) {
    if (g_stub.starts == 0) {
        pu_array *services = pupnp_dvc_get_service_array(instance->handle);
        if (services == nullptr || instance->service == nullptr) return false;
        const uint32_t i = pupnp_dvc_service_array_find(
            services, instance->service->service_id,
            instance->device != nullptr ? instance->device->udn : nullptr);
        if (i >= pu_array_count(services)) return false;
        auto *service = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
        auto get =
            reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
                service->query_interface, pupnp_dvc_service_interface_name_get_component2()));
        if (get == nullptr) return false;
        for (size_t n = 0; n < kNameCount; ++n) {
            pupnp_query_interface qi = nullptr;
            pupnp_dvc_service_instance *component = nullptr;
            handler h;
            if (get(&service->instance, kNames[n], &qi, &component)) {
                h.function = pupnp_query_interface_get(qi, kNames[n]);
                h.context = h.function != nullptr ? component : nullptr;
            }
            g_stub.handlers[n] = h;
        }
        if (!g_stub.limit_set) {
            g_stub.limit = content_directory_service_get_maximum_simultaneous_thread();
        }
    }
    ++g_stub.starts;
    return true;
}

// The last stop waits for the action threads and the queue to run out.
pu_bool stub_stop(pupnp_dvc_service_instance *) {
    if (g_stub.starts == 0) return true;
    pu_mutex_lock(&g_stub.lock);
    const bool last = --g_stub.starts == 0;
    pu_mutex_unlock(&g_stub.lock);
    if (!last) return true;
    for (;;) {
        pu_mutex_lock(&g_stub.lock);
        const bool idle = g_stub.running == 0;
        pu_mutex_unlock(&g_stub.lock);
        if (idle) break;
        pu_thread_sleep(10);
    }
    return true;
}

const char *stub_name() {
    return "pmsd_cds_stub";
}

pu_bool is_action_supported(pupnp_dvc_service_instance *, const char *action,
                            pupnp_dvc_service_upnp_control_request *) {
    for (size_t i = kGetStateVariable + 1; i < kFilter; ++i) {
        if (action != nullptr && strcmp(kNames[i], action) == 0) return true;
    }
    return false;
}

pu_bool is_variable_supported(pupnp_dvc_service_instance *, const char *name) {
    for (const char *v : kVariables) {
        if (name != nullptr && strcmp(v, name) == 0) return true;
    }
    return false;
}

}  // namespace

pupnp_function pmsd_cds_stub(const char *name) {
    struct entry {
        const char *name;
        pupnp_function function;
    };
    static const entry kTable[] = {
        {"pupnp_dvc_service_component_init", fn(stub_init)},
        {"pupnp_dvc_service_component_free", fn(stub_free)},
        {"pupnp_dvc_service_component_start", fn(stub_start)},
        {"pupnp_dvc_service_component_stop", fn(stub_stop)},
        {"pupnp_dvc_service_component_stub_upnp_action", fn(stub_action)},
        {"pupnp_dvc_service_component_stub_upnp_query", fn(stub_query)},
        {"pupnp_dvc_service_component_stub_upnp_is_action_supported", fn(is_action_supported)},
        {"pupnp_dvc_service_component_stub_upnp_is_state_variable_supported",
         fn(is_variable_supported)},
        {"pupnp_dvc_service_component_get_component_name", fn(stub_name)},
    };
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        if (strcmp(name, e.name) == 0) return e.function;
    }
    return nullptr;
}

pupnp_query_interface pmsd_cds_stub_get_query_interface(void) {
    return pmsd_cds_stub;
}

pu_bool pmsd_cds_stub_set_async_mode(pu_bool async) {
    if (g_stub.starts > 0) {
        pu_log_e(kTag,
                 "It is necessary to call pmsd_cds_stub_set_async_mode() before device starts.");
        return false;
    }
    g_stub.async = async;
    return true;
}

void pmsd_cds_stub_set_maximum_simultaneous_thread(uint32_t limit) {
    g_stub.limit = limit;
    g_stub.limit_set = true;
}
