// The uploader to other media servers (see msd_uploader.h): CreateObject with its retries on
// the stack's task thread, then a detached sending thread that posts the companion and the
// content, or hands protected content to the DTCP exporter.
#include "transfer/upload/msd_uploader.h"

#include <fcntl.h>
#include <inttypes.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "av/pav_cds_action.h"
#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_xml.h"
#include "transfer/remote/hdrl_query.h"
#include "transfer/upload/msd_uploader_private.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "upnp/pupnp_http_client.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_soap_fault.h"
#include "upnp/pupnp_taskmgr.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_uri.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"
#include "util/pu_xml_dom.h"

namespace {

constexpr const char *kTag = "msd_uploader";
constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char *kDtcpFormat = "application/x-dtcp1";
constexpr int kThreadPriority = 6;

using guard = pu_mutex_guard;

// Copies before it frees, so a failed copy leaves the old value in place. A NULL value empties the
// field and succeeds.
bool set(char **field, const char *value) {
    char *copy = nullptr;
    if (value && !pu_str_clone(value, &copy)) return false;
    pu_alloc_free(*field);
    *field = copy;
    return true;
}

void clear(char **field) {
    pu_alloc_free(*field);
    *field = nullptr;
}

// Cuts text that is too long and always terminates it; NULL becomes the empty string.
void copy_text(char *out, size_t size, const char *text) {
    snprintf(out, size, "%s", text ? text : "");
}

bool is_dtcp(const msd_uploader *u) {
    const char *format = pav_protocol_info_get_content_format(&u->protocol_info);
    if (!format) return false;
    const size_t n = strlen(kDtcpFormat);
    // The character after the prefix must end the type: "application/x-dtcp1;x=y" matches,
    // "application/x-dtcp10" does not.
    return strncasecmp(format, kDtcpFormat, n) == 0 && (format[n] == '\0' || format[n] == ';');
}

// The host of a URL, lower case; "" when it does not parse.
std::string host_of(const char *url) {
    pu_uri uri;
    pu_uri_init(&uri);
    std::string host;
    if (url && pu_uri_parse(&uri, url) && pu_uri_get_host(&uri)) host = pu_uri_get_host(&uri);
    pu_uri_free(&uri);
    // The cast is needed because tolower is undefined for negative char values. Lower case lets
    // host names be compared as plain text.
    for (char &c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return host;
}

// Runs the status handler on the current thread, and callers release u->lock before they come
// here. The status lives on this stack, so the handler has to copy what it keeps. Busy is still
// set during a final report, so a handler that calls msd_uploader_wait would wait for itself.
void report(msd_uploader *u, uint32_t status, bool final, const char *http_status,
            const char *soap_code, uint32_t transport_error) {
    msd_upload_status s{};
    s.status = status;
    s.final = final;
    s.transport_error = transport_error;
    copy_text(s.http_status, sizeof s.http_status, http_status);
    copy_text(s.soap_error_code, sizeof s.soap_error_code, soap_code);
    if (u->status_handler) u->status_handler(&s, u->user);
}

// The last step of an upload that ends outside sending_thread. Once busy is false a waiting
// msd_uploader_free may go on to destroy the uploader, so callers touch nothing of u after this.
void finish(msd_uploader *u) {
    guard g(&u->lock);
    u->busy = false;
    pu_cond_broadcast(&u->cond);
}

// An ending status of CreateObject (2 or 5); called with the lock held, returns without it.
void end_create(msd_uploader *u, uint32_t status, const char *http_status, const char *soap_code,
                uint32_t transport_error) {
    // Dropping both makes the next upload look its container up afresh and need a new
    // msd_uploader_set_source first.
    clear(&u->container_id);
    clear(&u->elements);
    pu_log_ev(kTag, "CreateObject failed.");
    // Released before the report so that the handler can call functions that take this lock; busy
    // falls only after the handler has returned.
    pu_mutex_unlock(&u->lock);
    report(u, status, true, http_status, soap_code, transport_error);
    finish(u);
}

void on_create_answer(const pupnp_http_client_response_info *info, void *argument);

// Sends CreateObject with the stored ContainerID and Elements; called with the lock held.
bool send_create_object(msd_uploader *u) {
    // Keeps just the User-Agent that msd_uploader_init put first, so the headers of an earlier try
    // do not pile up on a retry.
    pu_str_array_truncate_length(&u->request_headers, 1);
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    int32_t id = 0;
    bool ok = pupnp_soap_header_set_content_type(&u->request_headers) &&
              pupnp_soap_header_set_soapaction(&u->request_headers, kCdsType,
                                               pav_cds_action_name_create_object()) &&
              pav_cds_make_create_object(&body, 1, u->container_id, u->elements) != nullptr &&
              pupnp_http_soap(u->upnp, u->control_url, &u->request_headers, body.data, body.used,
                              MSD_UPLOADER_SOAP_TIMEOUT_MS, on_create_answer, u, &id);
    pu_array_free(&body);
    // Nonzero only while an answer is outstanding, which is how msd_uploader_cancel knows what to
    // cancel. on_create_answer needs the lock held here, so it cannot reset the id before it is
    // stored.
    u->soap_id = ok ? id : 0;
    if (!ok) pu_log_wv(kTag, "cannot send CreateObject to %s", u->control_url);
    return ok;
}

// Timer callback for a CreateObject that met a busy server. It sends again with the same container
// and Elements; each path out releases the lock, either here or through end_create.
void on_retry(int64_t now, int64_t *next, void *argument) {
    auto *u = static_cast<msd_uploader *>(argument);
    *next = now;
    pu_mutex_lock(&u->lock);
    if (u->retry_task == 0) {
        // A cancel took the retry off and ended the upload already.
        pu_mutex_unlock(&u->lock);
        return;
    }
    // Cleared before the sending, so that a cancel from now on goes for the SOAP request and not
    // for a timer that has already fired.
    u->retry_task = 0;
    if (u->cancel) {
        end_create(u, MSD_UPLOAD_CANCELLED, "", "", 0);
        return;
    }
    if (!send_create_object(u)) {
        end_create(u, MSD_UPLOAD_CREATE_FAILED, "", "", 0);
        return;
    }
    pu_mutex_unlock(&u->lock);
}

// Called with the lock held: on_retry takes the same lock first, so it finds the task id already
// stored. A stack without a scheduler gives false, and the caller then ends the upload.
bool arm_retry(msd_uploader *u) {
    pupnp_taskmgr *tasks = pupnp_get_taskmgr(u->upnp);
    pupnp_schedtaskmgr *sched = tasks ? pupnp_taskmgr_get_schedtaskmgr(tasks) : nullptr;
    pu_scheduled_task task{};
    // Monotonic time, so setting the wall clock neither delays nor hastens the retry.
    task.time = pu_time_monotonic_sec(nullptr) + MSD_UPLOADER_RETRY_SEC;
    task.callback = on_retry;
    task.argument = u;
    return sched && pupnp_schedtaskmgr_register_scheduled_task(sched, &task, &u->retry_task);
}

void sending_thread(void *argument);

// Reads ObjectID and the import URIs out of a CreateObject answer; called with the lock held.
bool read_created(msd_uploader *u, const pupnp_http_client_response_info *info) {
    // The answer is unpacked in two stages: the SOAP body gives the object id and a result string,
    // and that string is parsed again as an XML document of its own. Its first element child is
    // the created object, whose res carries the import URIs.
    pu_param args;
    pu_str_array_init(&args);
    const char *object_id = nullptr, *result = nullptr;
    bool ok = pav_cds_parse_create_object_response(reinterpret_cast<const char *>(info->body),
                                                   info->body_length, &args, &object_id, &result);
    xmlDoc *doc = ok && result ? pav_xml_parse_memory(result, strlen(result)) : nullptr;
    xmlNode *root = doc ? xmlDocGetRootElement(doc) : nullptr;
    // White space between elements shows up as text nodes, so the walk goes on to the first real
    // element.
    xmlNode *object = root ? root->children : nullptr;
    while (object && object->type != XML_ELEMENT_NODE) object = object->next;
    xmlNode *res = object ? pav_xml_find_element(object->children, "res") : nullptr;
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    const char *uri = res ? pav_xml_get_attribute_value2(res, "importUri", &value) : nullptr;
    // Copied at once, because the same buffer takes the companion's URI next.
    ok = uri && set(&u->import_uri, uri);
    if (!ok) pu_log_wv(kTag, "the CreateObject answer of %s has no importUri", u->control_url);
    // With a companion file its import URI is required: an answer without one fails the upload
    // before a byte is sent.
    if (ok && u->companion_path) {
        uri = pav_xml_get_attribute_value2(res, "dlna:importIfoFileURI", &value);
        ok = uri && set(&u->companion_import_uri, uri);
        if (!ok)
            pu_log_wv(kTag, "the CreateObject answer of %s has no dlna:importIfoFileURI",
                      u->control_url);
    }
    ok = ok && object_id && set(&u->created_id, object_id);
    // The content goes only to the host the destination's control URL names.
    const std::string host = host_of(u->control_url);
    // Hosts are compared as lower-case text without any name lookup, and ports are not compared: a
    // control URL on port 8080 and an import URI on port 9090 of the same host match. An
    // unparsable control URL gives an empty host and refuses every target. The companion's entry
    // is NULL when there is none.
    for (const char *target : {u->import_uri, u->companion_import_uri}) {
        if (!ok || !target) continue;
        if (host.empty() || host_of(target) != host) {
            pu_log_wv(kTag, "import URI %s does not name the destination %s: not sent", target,
                      u->control_url);
            ok = false;
        }
    }
    pu_array_free(&value);
    if (doc) xmlFreeDoc(doc);
    // Freed only after object_id and result have been used.
    pu_str_array_free(&args);
    return ok;
}

// Sorts the answer in a fixed order: cancelled, transport error, any status but 500, then a SOAP
// fault. Only a 2xx answer with usable import URIs starts the sending thread; a busy fault may arm
// a retry; everything else ends through end_create, which also releases the lock taken here.
void on_create_answer(const pupnp_http_client_response_info *info, void *argument) {
    auto *u = static_cast<msd_uploader *>(argument);
    pu_mutex_lock(&u->lock);
    u->soap_id = 0;
    // The flag is tested as well as the result, because a good answer may already have been on its
    // way when the cancel came; it is then dropped and reported as cancelled.
    if (info->result == PUPNP_HTTP_CLIENT_RESULT_CANCELED || u->cancel) {
        end_create(u, MSD_UPLOAD_CANCELLED, "", "", 0);
        return;
    }
    if (info->result != PUPNP_HTTP_CLIENT_RESULT_OK) {
        pu_log_wv(kTag, "CreateObject to %s failed (transport error %d)", u->control_url,
                  static_cast<int>(info->result));
        // No HTTP answer exists in this case, so the status text stays empty and the client's
        // result number goes out as the transport error.
        end_create(u, MSD_UPLOAD_CREATE_FAILED, "", "", static_cast<uint32_t>(info->result));
        return;
    }
    const char *status = info->status ? info->status : "";
    // SOAP delivers its faults with HTTP status 500, so that status alone goes on to the fault
    // parser below.
    if (strcmp(status, "500") != 0) {
        if (status[0] != '2') {
            pu_log_wv(kTag, "HTTP status: %s", status);
            end_create(u, MSD_UPLOAD_CREATE_FAILED, status, "", 0);
            return;
        }
        if (!read_created(u, info)) {
            pu_log_wv(kTag, "CreateObject answer of %s names no usable object or import URI",
                      u->control_url);
            end_create(u, MSD_UPLOAD_CREATE_FAILED, status, "", 0);
            return;
        }
        pu_log_iv(kTag, "CreateObject succeeded.");
        pu_mutex_unlock(&u->lock);
        // Not final: busy stays set, and the sending thread started next makes the closing report.
        report(u, MSD_UPLOAD_CREATED, false, status, "", 0);
        pu_thread thread;
        pu_thread_init(&thread);
        if (pu_thread_create(&thread, 0, sending_thread, u)) {
            // Nobody joins the thread; its end is seen through busy and the condition variable.
            pu_thread_detach(&thread);
            return;
        }
        pu_log_ev(kTag, "cannot start the sending thread for %s", u->content_path);
        // The thread that would have closed the upload does not exist, so this path makes the
        // final report and clears busy itself.
        report(u, MSD_UPLOAD_FAILED, true, "", "", 0);
        finish(u);
        return;
    }
    pu_param args;
    pu_str_array_init(&args);
    const char *code = nullptr, *description = nullptr;
    pupnp_soap_parse_error_response(reinterpret_cast<const char *>(info->body), info->body_length,
                                    &args, &code, &description);
    // Copied because args is freed on the next line, while the code is still needed for the
    // decision and the reports.
    const std::string error = code ? code : "";
    pu_str_array_free(&args);
    // The busy fault is worth a retry only for a destination set with tts; for others it ends the
    // upload like any other fault.
    if (error == MSD_UPLOADER_BUSY_ERROR && u->tts) {
        // The count starts at 0 and grows with each armed retry, so one upload sends CreateObject
        // at most MSD_UPLOADER_RETRY_MAX + 1 times.
        if (u->retries >= MSD_UPLOADER_RETRY_MAX) {
            pu_log_wv(kTag, "%s stayed busy after %u retries", u->control_url, u->retries);
            end_create(u, MSD_UPLOAD_CREATE_FAILED, status, error.c_str(), 0);
            return;
        }
        if (!arm_retry(u)) {
            pu_log_wv(kTag, "cannot schedule the next CreateObject to busy %s", u->control_url);
            end_create(u, MSD_UPLOAD_CREATE_FAILED, status, error.c_str(), 0);
            return;
        }
        ++u->retries;
        pu_log_iv(kTag, "CreateObject failed. Retry after.");
        // The upload stays busy with no SOAP id and a nonzero retry_task, the state in which
        // msd_uploader_cancel ends it on the spot.
        pu_mutex_unlock(&u->lock);
        return;
    }
    pu_log_wv(kTag, "SOAP error code:%s", error.c_str());
    end_create(u, MSD_UPLOAD_CREATE_FAILED, status, error.c_str(), 0);
}

// One POST of a file; the status (3 or 4, else 5 or 6) with the last HTTP status read.
uint32_t post_local_file(msd_uploader *u, const char *path, const char *uri, bool companion,
                         std::string *http_status) {
    pu_log_dv(kTag, "+++ post_local_file: path=%s importURI=%s", path, uri);
    // Emptied first, so that content which fails before any answer is not reported with the
    // companion's status.
    http_status->clear();
    const uint32_t done_status = companion ? MSD_UPLOAD_COMPANION_POSTED : MSD_UPLOAD_DONE;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    // Only a regular file has a size that can be announced ahead of the body, so directories and
    // pipes are refused.
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) pu_log_wv(kTag, "cannot open %s for the upload", path);
    const uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
    pu_str_array headers;
    pu_str_array_init(&headers);
    const char *format = pav_protocol_info_get_content_format(&u->protocol_info);
    const char *features = pav_protocol_info_get_additional_info(&u->protocol_info);
    // From here on each step runs only while ok holds, and the cleanup at the end runs in every
    // case. A companion goes out as plain octets without content features; the content carries the
    // type and features of its protocolInfo.
    ok = ok && pu_http_header_set_str(&headers, "User-Agent", MSD_UPLOADER_USER_AGENT, true) &&
         pu_http_header_set_str(&headers, "Expect", "100-continue", true) &&
         pav_http_header_set_transfer_mode(&headers, PAV_TRANSFER_MODE_BACKGROUND) &&
         pu_http_header_set_str(&headers, "Content-Type",
                                companion ? "application/octet-stream" : format, true) &&
         (companion ||
          pu_http_header_set_str(&headers, pav_http_header_content_features(), features, true));
    pu_http_client *c = &u->http;
    // Drops a cancel left over from before this upload; one that comes later is seen below.
    pu_http_client_disconnect(c);
    ok = ok && pu_http_client_set_uri(c, uri);
    pu_http_client_set_remote_only(c, true);
    // Redirects are not followed, so the file cannot be led away from the host that read_created
    // checked.
    pu_http_client_set_max_following_redirects(c, 0);
    ok = ok && pu_http_client_connect(c, MSD_UPLOADER_CONNECT_TIMEOUT_MS);
    if (!ok) pu_log_wv(kTag, "cannot connect to %s to post %s", uri, path);
    ok = ok &&
         pu_http_client_write_header2(c, "POST", size, true, &headers, MSD_UPLOADER_IO_TIMEOUT_MS);
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = {0};
    // Waits for the server's word before the body goes out, as the Expect header promised; a
    // server that refuses does so before any content is sent.
    ok = ok &&
         pu_http_client_read_header(c, status, &u->response_headers, MSD_UPLOADER_IO_TIMEOUT_MS);
    if (ok) *http_status = status;
    // Even a 200 fails here, since the body has not been sent yet. The status was stored above, so
    // the final report still shows the refusal.
    if (ok && strcmp(status, "100") != 0) {
        pu_log_wv(kTag, "%s answered %s instead of 100", uri, status);
        ok = false;
    }
    bool cancelled = false;
    std::vector<uint8_t> piece;
    try {
        // Allocated only when the server is ready for the body. Running out of memory becomes a
        // failed upload, so the socket and file below are still closed.
        if (ok) piece.resize(MSD_UPLOADER_POST_PIECE);
    } catch (const std::bad_alloc &) {
        pu_log_wv(kTag, "no memory for a piece of %s", path);
        ok = false;
    }
    uint64_t sent = 0;
    // The cancel flag is read under the lock before each piece. An empty file skips the loop and
    // goes straight to the final answer.
    while (ok && sent < size) {
        {
            guard g(&u->lock);
            cancelled = u->cancel;
        }
        if (cancelled) {
            ok = false;
            break;
        }
        const ssize_t n = read(fd, piece.data(), piece.size());
        // A read of 0 before size bytes are sent means the file became shorter; the announced
        // length cannot be met, so the post fails.
        ok = n > 0 && pu_http_client_write_body(c, piece.data(), static_cast<uint32_t>(n),
                                                MSD_UPLOADER_IO_TIMEOUT_MS);
        if (!ok) break;
        sent += static_cast<uint64_t>(n);
        // Called on the sending thread without the lock after each piece, so a slow handler slows
        // the upload.
        if (u->progress_handler) u->progress_handler(sent, size, u->user);
    }
    if (ok) {
        // The second answer is the verdict on the body. Its status replaces the 100 stored
        // earlier, and only a 2xx counts as success.
        ok =
            pu_http_client_read_header(c, status, &u->response_headers, MSD_UPLOADER_IO_TIMEOUT_MS);
        if (ok) *http_status = status;
        ok = ok && status[0] == '2';
    }
    // A cancel breaks the connection and looks like a transport error here. msd_uploader_cancel
    // sets the flag before it touches the client, so reading it now tells the two apart.
    if (!ok && !cancelled) {
        guard g(&u->lock);
        cancelled = u->cancel;
    }
    const uint32_t error = pu_http_client_get_last_error(c);
    pu_http_client_disconnect(c);
    pu_str_array_free(&headers);
    if (fd >= 0) close(fd);
    if (ok) {
        pu_log_dv(kTag, "--- post_local_file");
        return done_status;
    }
    pu_log_ev(kTag, "!!! post_local_file (%s to %s, HTTP status %s, error %u)", path, uri,
              http_status->empty() ? "none" : http_status->c_str(), error);
    return cancelled ? MSD_UPLOAD_CANCELLED : MSD_UPLOAD_FAILED;
}

// Stores the result before it clears export_id, all under export_lock, so the waiting sending
// thread wakes to a complete result. Any status other than done or cancelled counts as failed.
void on_export_finish(int, int status, const char *http_status, void *user) {
    auto *u = static_cast<msd_uploader *>(user);
    guard g(&u->export_lock);
    switch (status) {
        case dtcp_transporter_export_status_done:
            u->export_status = MSD_UPLOAD_DONE;
            break;
        case dtcp_transporter_export_status_cancelled:
            u->export_status = MSD_UPLOAD_CANCELLED;
            break;
        default:
            u->export_status = MSD_UPLOAD_FAILED;
    }
    copy_text(u->export_detail, sizeof u->export_detail, http_status);
    u->export_id = 0;
    pu_cond_broadcast(&u->export_cond);
}

void export_progress_handler(int, uint64_t done, uint64_t total, void *user) {
    auto *u = static_cast<msd_uploader *>(user);
    if (u->progress_handler) u->progress_handler(done, total, u->user);
}

// Turns the exporter's callbacks into one blocking call: it starts the export, sleeps until
// on_export_finish clears export_id, and returns what that callback stored.
uint32_t post_local_file_by_dtcp(msd_uploader *u, std::string *detail) {
    pu_log_dv(kTag, "+++ post_local_file_by_dtcp: path=%s importURI=%s", u->content_path,
              u->import_uri);
    // The tags go out before the content, under the id the destination gave the new object; if
    // that fails, no content is sent. Without a tracker the step is skipped.
    if (u->tracker &&
        !tshr_manager_export_tags(u->tracker, u->udn, u->created_id, u->content_path)) {
        pu_log_ev(kTag, "!!! post_local_file_by_dtcp (tags of %s not sent)", u->content_path);
        return MSD_UPLOAD_FAILED;
    }
    dtcp_transporter_exporter *exporter = dtcp_transporter_get_exporter();
    guard g(&u->export_lock);
    u->export_status = MSD_UPLOAD_FAILED;
    u->export_detail[0] = '\0';
    u->export_id = -1;  // running until the finish callback clears it
    int id = 0;
    dtcp_transporter_export *started =
        exporter ? dtcp_transporter_exporter_start_export(
                       exporter, u->content_path, u->source_id, &u->protocol_info, u->bytes_per_sec,
                       u->import_uri, on_export_finish, export_progress_handler, u, &id)
                 : nullptr;
    if (!started) {
        u->export_id = 0;
        pu_log_ev(kTag, "Fail to export resource.");
        pu_log_ev(kTag, "!!! post_local_file_by_dtcp (%s)", u->content_path);
        return MSD_UPLOAD_FAILED;
    }
    // The finish callback waits for this lock, so it cannot clear the id before it is stored.
    u->export_id = id;
    // The wait below releases export_lock while it sleeps, which lets the finish callback and
    // msd_uploader_cancel in. The loop repeats the test because a condition variable may wake
    // without cause.
    pu_log_iv(kTag, "Uploading has been started.");
    while (u->export_id != 0) pu_cond_wait(&u->export_cond, &u->export_lock);
    *detail = u->export_detail;
    pu_log_dv(kTag, "--- post_local_file_by_dtcp");
    return u->export_status;
}

// Body of the detached thread that on_create_answer starts. It chooses the route by the content
// format, makes the one final report and gives up the source before it clears busy.
void sending_thread(void *argument) {
    auto *u = static_cast<msd_uploader *>(argument);
    pu_thread self;
    pu_thread_self(&self);
    pu_thread_set_priority(&self, kThreadPriority);
    std::string http_status;
    uint32_t status = MSD_UPLOAD_FAILED;
    // Protected content goes through the exporter alone; this branch does not post the companion.
    if (is_dtcp(u)) {
        status = post_local_file_by_dtcp(u, &http_status);
    } else {
        // Stands for "companion settled", so an upload without one goes straight to the content. A
        // companion that fails or is cancelled leaves another status, and the content is then not
        // posted.
        status = MSD_UPLOAD_COMPANION_POSTED;
        if (u->companion_path) {
            status =
                post_local_file(u, u->companion_path, u->companion_import_uri, true, &http_status);
            if (status == MSD_UPLOAD_COMPANION_POSTED)
                report(u, status, false, http_status.c_str(), "", 0);
        }
        if (status == MSD_UPLOAD_COMPANION_POSTED)
            status = post_local_file(u, u->content_path, u->import_uri, false, &http_status);
    }
    // Sent before busy falls, so whoever waits in msd_uploader_wait finds the handler already
    // finished.
    report(u, status, true, http_status.c_str(), "", 0);
    {
        guard g(&u->lock);
        // The source is used up, while udn, control_url and dest_id stay: another upload to the
        // same destination needs only a new msd_uploader_set_source.
        for (char **s : {&u->source_id, &u->content_path, &u->companion_path, &u->import_uri,
                         &u->companion_import_uri, &u->container_id, &u->elements})
            clear(s);
        // Nothing may use u after this block, because a waiting msd_uploader_free can now destroy
        // it.
        u->busy = false;
        pu_cond_broadcast(&u->cond);
    }
}

// Declares the namespace of prefix on the element unless it is in scope there already.
bool declare(xmlNode *element, const char *prefix) {
    // A prefix without a registered URI fails, which makes the whole preparation fail.
    const char *uri = pav_didl_get_namespace_uri(prefix);
    if (!uri) return false;
    const auto *href = reinterpret_cast<const xmlChar *>(uri);
    return xmlSearchNsByHref(element->doc, element, href) ||
           xmlNewNs(element, href, reinterpret_cast<const xmlChar *>(prefix));
}

// Parses the Elements, sets parentID, picks the res and its protocolInfo, marks the companion
// and computes BytesPerSec; the document written back replaces the Elements.
bool prepare_elements(msd_uploader *u) {
    // Needs container_id to be set already, since it is written into the item; msd_uploader_start
    // therefore looks the container up first.
    xmlDoc *doc = pav_xml_parse_memory(u->elements, strlen(u->elements));
    xmlNode *root = doc ? xmlDocGetRootElement(doc) : nullptr;
    xmlNode *item = root ? pav_xml_find_element(root->children, "item") : nullptr;
    bool ok = item && pav_xml_set_attribute(item, "parentID", u->container_id);
    xmlNode *res = ok ? pav_xml_find_element(item->children, "res") : nullptr;
    // Asking for a second res and finding none proves there is exactly one, so the protocolInfo
    // read below is not a choice among several.
    ok = res && !pav_xml_find_element2(item->children, "res", 1);
    if (!ok) pu_log_wv(kTag, "the Elements for %s need an item with one res", u->control_url);
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    const char *info = ok ? pav_xml_get_attribute_value2(res, "protocolInfo", &value) : nullptr;
    // Reset first, so that nothing of an earlier upload's protocolInfo survives a failed parse;
    // is_dtcp and the POST headers read it later.
    pav_protocol_info_reset(&u->protocol_info);
    ok = info && pav_protocol_info_parse(&u->protocol_info, info);
    if (!ok && res) pu_log_wv(kTag, "the res of the Elements has no usable protocolInfo");
    // The namespace is declared before the attribute that uses its prefix. The empty value
    // announces a companion file, whose import URI read_created then demands from the answer.
    if (ok && u->companion_path)
        ok = declare(res, "dlna") && pav_xml_set_attribute(res, "dlna:ifoFileURI", "");
    // The rate is used only by the DTCP exporter; for other content it keeps the 0 that
    // msd_uploader_start gave it.
    if (ok && is_dtcp(u)) {
        // A second buffer, because both attribute values must exist at the same time during the
        // call.
        pu_uchar_array other;
        pu_uchar_array_init(&other);
        u->bytes_per_sec = msd_uploader_bytes_per_sec(
            pav_xml_get_attribute_value2(res, "dlna:cleartextSize", &value),
            pav_xml_get_attribute_value2(res, "duration", &other));
        pu_array_free(&other);
    }
    const char *text = ok ? pu_xml_dom_doc_dump(doc, &value, true) : nullptr;
    // The dump gets its terminating zero here, since set takes a C string. The old Elements are
    // replaced only when every step before has succeeded.
    ok = text && pu_array_catn(&value, "", 1) && set(&u->elements, pu_uchar_array_str(&value));
    pu_array_free(&value);
    if (doc) xmlFreeDoc(doc);
    return ok;
}

}  // namespace

// Posts one file on the caller's thread, with the protocolInfo and the cancel flag as the uploader
// holds them at that moment.
uint32_t msd_uploader_post_file(msd_uploader *u, const char *path, const char *import_uri,
                                pu_bool companion, std::string *http_status) {
    return post_local_file(u, path, import_uri, companion, http_status);
}

// Bytes per second from a size in bytes and a duration: 900000000 bytes over one hour give
// 900000000 * 1000 / 3600000 = 250000. Missing or unusable values do not fail the upload; they
// give the maximum rate.
uint32_t msd_uploader_bytes_per_sec(const char *cleartext_size, const char *duration) {
    uint32_t msec = 0;
    uint64_t size = 0;
    bool ok = true;
    if (!duration) {
        pu_log_ev(kTag, "res@duration was not found.");
        // Zero milliseconds are refused together with unreadable text, because the duration is the
        // divisor below.
        ok = false;
    } else if (pav_didl_duration_scan(duration, &msec) == 0 || msec == 0) {
        pu_log_ev(kTag, "res@duration value is invalid: %s", duration);
        ok = false;
    } else if (!cleartext_size) {
        pu_log_ev(kTag, "res@dlna:cleartestSize was not found.");
        ok = false;
    } else if (pu_str_scan_uint64(cleartext_size, &size) != strlen(cleartext_size) ||
               !*cleartext_size) {
        // The scan has to use up the whole text: "123x" stops after 3 of 4 characters and is
        // refused, as is an empty value.
        pu_log_ev(kTag, "res@dlna:cleartextSize value is invalid: %s", cleartext_size);
        ok = false;
    }
    if (ok) {
        // size x 1000 in 64 bits; a size so large that it would overflow is too large anyway.
        const uint64_t value = size > UINT64_MAX / 1000 ? UINT64_MAX : size * 1000 / msec;
        // The lower limit itself does not pass: a value equal to it falls through to the maximum.
        // A value above the upper limit is cut to it, and one equal to it is used as it is.
        if (value > MSD_UPLOADER_BYTES_PER_SEC_MIN) {
            uint32_t used = MSD_UPLOADER_BYTES_PER_SEC_MAX;
            if (value > MSD_UPLOADER_BYTES_PER_SEC_MAX)
                pu_log_wv(kTag, "BytesPerSec is too large[%" PRIu64 "]: size=%s, duration=%s",
                          value, cleartext_size, duration);
            else
                used = static_cast<uint32_t>(value);
            pu_log_iv(kTag, "BytesPerSec: %u", used);
            return used;
        }
        pu_log_ev(kTag, "BytesPerSec is invalid[%" PRIu64 "]: size=%s, duration=%s", value,
                  cleartext_size, duration);
    }
    // Every unusable input ends here, so the caller gets a nonzero rate to work with.
    pu_log_ev(kTag, "!get_bytes_per_sec");
    pu_log_iv(kTag, "BytesPerSec: %u [MAX_BYTES_PER_SEC]", MSD_UPLOADER_BYTES_PER_SEC_MAX);
    return MSD_UPLOADER_BYTES_PER_SEC_MAX;
}

pu_bool msd_uploader_init(msd_uploader *u, pupnp *upnp, pupnp_cp_dvcmgr *control_point) {
    // Zeroing makes every string field NULL, which set and clear rely on. It would also lose the
    // strings of an uploader already in use, so this runs once, before anything else.
    memset(u, 0, sizeof *u);
    u->upnp = upnp;
    u->control_point = control_point;
    pu_str_array_init(&u->request_headers);
    pu_str_array_init(&u->response_headers);
    pav_protocol_info_init(&u->protocol_info);
    // The User-Agent has to be the first request header, because send_create_object keeps exactly
    // one when it starts a request.
    bool ok = pu_mutex_create(&u->lock) && pu_cond_create(&u->cond) &&
              pu_mutex_create(&u->export_lock) && pu_cond_create(&u->export_cond) &&
              pu_http_client_init(&u->http, MSD_UPLOADER_INPUT_SIZE, -1) &&
              pupnp_soap_header_set_user_agent(&u->request_headers, MSD_UPLOADER_USER_AGENT) &&
              pav_didl_register_namespace("move", "urn:schemas-toshiba-co-jp:movemetadata-1-0/");
    if (!ok) pu_log_ev(kTag, "cannot initialise the uploader");
    return ok;
}

void msd_uploader_free(msd_uploader *u) {
    // The cancel shortens the wait, and the wait makes sure that no thread or callback of a
    // running upload still uses what is freed below. Calling this from the status handler would
    // never return, since busy is still set there.
    msd_uploader_cancel(u);
    msd_uploader_wait(u);
    pu_http_client_free(&u->http);
    pu_str_array_free(&u->request_headers);
    pu_str_array_free(&u->response_headers);
    pav_protocol_info_free(&u->protocol_info);
    for (char **s : {&u->udn, &u->control_url, &u->dest_id, &u->container_id, &u->source_id,
                     &u->elements, &u->content_path, &u->companion_path, &u->import_uri,
                     &u->companion_import_uri, &u->created_id})
        clear(s);
    pu_cond_free(&u->export_cond);
    pu_mutex_free(&u->export_lock);
    pu_cond_free(&u->cond);
    pu_mutex_free(&u->lock);
}

pu_bool msd_uploader_set_destination(msd_uploader *u, const char *udn, const char *control_url,
                                     const char *dest_id, pu_bool tts) {
    guard g(&u->lock);
    // Refused during an upload, because the sending thread reads these strings without the lock.
    if (u->busy) return false;
    u->tts = tts;
    // An empty destination id is stored as none, which makes msd_uploader_start use the
    // any-container id. A copy that fails leaves the fields before it already changed, so a false
    // result calls for setting the destination again.
    return set(&u->udn, udn) && set(&u->control_url, control_url) &&
           set(&u->dest_id, dest_id && *dest_id ? dest_id : nullptr);
}

pu_bool msd_uploader_set_source(msd_uploader *u, const char *source_didl, const char *elements,
                                const char *content_path, const char *companion_path) {
    guard g(&u->lock);
    if (u->busy || !source_didl || !elements || !content_path) return false;
    struct stat st;
    // The companion is checked now, before the destination is asked to create anything. The
    // content file is first opened when it is sent.
    if (companion_path && (stat(companion_path, &st) != 0 || !S_ISREG(st.st_mode))) {
        pu_log_wv(kTag, "the companion file %s is missing", companion_path);
        return false;
    }
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    // The source must describe exactly one object; its id becomes source_id, which the DTCP
    // exporter receives with the content.
    bool ok = pav_didl_parser_packed_parse(source_didl, strlen(source_didl), &objects) &&
              pu_array_count(&objects) == 1;
    const char *name = pav_didl_get_attribute_name("id");
    const char *id =
        ok && name
            ? pav_didl_object_attribute_array_get_value(
                  static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0))->attributes, name)
            : nullptr;
    // All four are copies, so the caller keeps its own strings. A NULL companion path removes the
    // one of an earlier source.
    ok = id && set(&u->source_id, id) && set(&u->elements, elements) &&
         set(&u->content_path, content_path) && set(&u->companion_path, companion_path);
    // Freed after the copying, as id points into these objects.
    pav_didl_object_array_free_object(&objects);
    if (!ok) pu_log_wv(kTag, "unusable upload source %s", content_path);
    return ok;
}

// Works in a needed order under one lock: reset the state, find the container, write it into the
// Elements, send CreateObject. A true result means only that the request is on its way; the
// outcome arrives through the status handler.
pu_bool msd_uploader_start(msd_uploader *u, msd_uploader_status_handler status,
                           msd_uploader_progress_handler progress, void *user) {
    guard g(&u->lock);
    bool ok = !u->busy && u->control_url && *u->control_url && u->elements && *u->elements &&
              u->content_path && *u->content_path;
    if (!ok) {
        pu_log_wv(kTag, "upload of %s not started: %s",
                  u->content_path ? u->content_path : "(no content)",
                  u->busy ? "another upload runs" : "destination, metadata or content missing");
    }
    if (ok) {
        // What the previous upload left is reset here. The cancel flag matters most, as it is
        // cleared nowhere else and would end the new upload at its first answer.
        u->status_handler = status;
        u->progress_handler = progress;
        u->user = user;
        u->cancel = false;
        u->retries = 0;
        u->bytes_per_sec = 0;
        clear(&u->import_uri);
        clear(&u->companion_import_uri);
        clear(&u->created_id);
    }
    if (ok && !u->container_id) {
        // Without a destination id the server may choose the container; with one, the container is
        // looked up from the id and the Elements, so both must be stored by now.
        if (!u->dest_id) {
            ok = set(&u->container_id, MSD_UPLOADER_ANY_CONTAINER);
        } else {
            pu_uchar_array id;
            pu_uchar_array_init(&id);
            ok = hdrl_get_record_container_id(u->control_url, u->dest_id, u->elements, &id) &&
                 set(&u->container_id, pu_uchar_array_str(&id));
            pu_array_free(&id);
        }
        if (!ok) {
            pu_log_wv(kTag, "no record container of destination %s on %s",
                      u->dest_id ? u->dest_id : "", u->control_url);
        }
    }
    ok = ok && prepare_elements(u);
    if (ok) pu_log_dv(kTag, "CreateObject XML=%s", u->elements);
    // Set before the request goes out, so that the answer, a cancel or a wait finds the upload
    // running.
    if (ok) u->busy = true;
    ok = ok && send_create_object(u);
    if (!ok) {
        u->busy = false;
        pu_log_ev(kTag, "Failed to start upload.");
        clear(&u->container_id);
        clear(&u->elements);
    }
    return ok;
}

void msd_uploader_wait(msd_uploader *u) {
    // Returns at once when nothing runs and says nothing of the result, which only the status
    // handler gets.
    guard g(&u->lock);
    while (u->busy) pu_cond_wait(&u->cond, &u->lock);
}

// An upload can be waiting for its retry, waiting for the CreateObject answer, or sending. The
// first is ended here; for the others this only sets the flag and stops the transports, and their
// own thread reports the end, so follow with msd_uploader_wait when the end matters.
void msd_uploader_cancel(msd_uploader *u) {
    int32_t soap_id = 0;
    pu_mutex_lock(&u->lock);
    if (!u->busy) {
        pu_mutex_unlock(&u->lock);
        return;
    }
    // Set before any transport is stopped, so that whoever sees the broken connection finds the
    // reason already there.
    u->cancel = true;
    soap_id = u->soap_id;
    if (u->retry_task != 0) {
        // A CreateObject waiting for its retry ends now rather than when the timer fires, which
        // a stopped stack would never do.
        pupnp_taskmgr *tasks = pupnp_get_taskmgr(u->upnp);
        pupnp_schedtaskmgr *sched = tasks ? pupnp_taskmgr_get_schedtaskmgr(tasks) : nullptr;
        if (sched) pupnp_schedtaskmgr_remove_scheduled_task(sched, u->retry_task);
        // An on_retry that has already fired and is waiting for the lock sees the 0 and returns
        // without ending the upload a second time.
        u->retry_task = 0;
        // Here the final report runs on the caller's thread, and the lock is released inside.
        end_create(u, MSD_UPLOAD_CANCELLED, "", "", 0);
        return;
    }
    pu_mutex_unlock(&u->lock);
    // Done without the lock, because on_create_answer takes it when it handles the cancelled
    // request.
    if (soap_id) pupnp_http_cancel(u->upnp, soap_id);
    pu_http_client_cancel(&u->http);
    int export_id = 0;
    {
        // Taken only after u->lock was released, so the two locks are not nested. It is released
        // again before the exporter is called, since on_export_finish needs it.
        guard g(&u->export_lock);
        export_id = u->export_id;
    }
    dtcp_transporter_exporter *exporter = dtcp_transporter_get_exporter();
    // Only a started export has an id above 0; 0 means that none runs.
    if (export_id > 0 && exporter) dtcp_transporter_exporter_cancel_export(exporter, export_id);
}

void msd_uploader_set_ake_port(msd_uploader *u, uint16_t port) {
    guard g(&u->lock);
    u->ake_port = port;
}

void msd_uploader_set_tshr_manager(msd_uploader *u, tshr_manager *tracker) {
    guard g(&u->lock);
    // The uploader borrows the tracker and does not free it, so it has to outlive any upload that
    // uses it. NULL switches the sending of tags off.
    u->tracker = tracker;
}
