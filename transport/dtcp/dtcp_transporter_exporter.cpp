// The DTCP exporter (see dtcp_transporter_exporter.h).
//
// An export goes: task registered with the task manager, POST head with Expect 100-continue
// and the box's AKE address, the interim 100 (for a move it names the exchange-key label),
// the container through a DRM source one packet per chunk, the final answer, which decides.
// The receiver runs its key exchange while we wait for the 100, so that wait outlasts its
// own (25 s).
#include "transport/dtcp/dtcp_transporter_exporter.h"

#include <string.h>

#include <new>

#include "platform/drm/pdrm_cipher_file.h"
#include "transport/dtcp/dtcp_result.h"
#include "transport/dtcp/dtcp_transport_task.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "transport/dtcp/dtcp_transporter_private.h"
#include "transport/dtcp/dtcpbridge.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_mime.h"
#include "util/net/pu_socket.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"

namespace {

const char kTag[] = "dtcp_exporter";
const char kUserAgent[] = "DLNADOC/1.50,JLABSDOC/1.0";

constexpr uint32_t kReceiveSize = 1024;
constexpr int32_t kSendSize = 8192;
// The accepted range of BytesPerSec: start_export refuses a smaller rate and cuts a larger one to
// the maximum.
constexpr uint32_t kMinBytesPerSec = 192;
constexpr uint32_t kMaxBytesPerSec = 4194304;
constexpr int32_t kConnectTimeoutMsec = 30000;
// Writing the head and each packet, reading the 100 (the receiver's key exchange takes up to
// 25 s before it) and the final answer.
constexpr int32_t kIoTimeoutMsec = 30000;
// Longer than a full wait for a packet write plus a full wait for the final answer (30 s + 30 s),
// the two places where the receiver can hold up the source.
constexpr uint32_t kUnusableTimeoutMsec = 75000;
// The length of one wait in stop, not a limit on stop: after each time-out it logs a warning and
// waits again.
constexpr uint32_t kStopWaitMsec = 30000;
// The contentformat parameter's value, without its NUL.
constexpr size_t kContentFormatMax = 256;
// SCHED_BATCH.
constexpr int kBatchPolicy = 3;
constexpr int kLowPriority = 6;

using pemra::dmsp::dtcp::dtcpbridge;
using pemra::dmsp::util::transfer_event;

// An atomic read, since the flag is set by other threads while the export thread polls it without
// the mutex.
bool is_cancelled(const dtcp_transporter_export *x) {
    return __atomic_load_n(&x->cancel, __ATOMIC_SEQ_CST) != 0;
}

void set_cancelled(dtcp_transporter_export *x) {
    __atomic_store_n(&x->cancel, 1, __ATOMIC_SEQ_CST);
}

// The state of one run of the export thread.
struct run {
    // Lives on the export thread's stack. The task in it is registered by address, so it has to be
    // removed from the task manager before export_thread returns.
    dtcp_transporter_exporter *e;
    dtcp_transporter_export *x;
    dtcp_transport_task task{};
    // These three flags record how far export_resource got, so that export_thread undoes just the
    // steps that were done, whichever step failed.
    bool task_ready = false;
    bool registered = false;
    bool started_event = false;
    std::string http_status;  // of the receiver's last answer
};

// The event borrows item_id from the export record and does not copy it, so this has to run before
// export_thread deletes the record. Total and done are those of the moment of the call.
void publish(run *r, uint32_t status) {
    const transfer_event event = {pemra::dmsp::util::transfer_event_type_export,
                                  status,
                                  r->x->item_id.c_str(),
                                  nullptr,
                                  r->e->total,
                                  r->e->done};
    if (r->e->publish != nullptr) r->e->publish(event);
}

// The one warning of a failed export: the item, the importer and the step.
bool fail_at(const dtcp_transporter_export *x, const char *what) {
    pu_log_wv(kTag, "export of %s to %s failed: cannot %s", x->item_id.c_str(),
              x->import_uri.c_str(), what);
    // The result is false so that a failing step can log and return in one statement, or be
    // chained as "succeeded || fail_at(...)".
    return false;
}

// The source's packets: each one chunk of the request body; length 0 ends the body.
int write_packet(const uint8_t *data, size_t length, void *user) {
    // Called by pdrm_source_send_data on the export thread; 1 asks for the next packet, 0 makes
    // the sending fail. A status set here survives, because export_thread chooses one itself just
    // when the status is still running.
    auto *r = static_cast<run *>(user);
    dtcp_transporter_export *x = r->x;
    // Looked at before the transportable state, so that an export which was cancelled while the
    // transporter stops is reported as cancelled and not as failed.
    if (is_cancelled(x)) {
        pu_log_i(kTag, "Export was cancelled.");
        x->status = dtcp_transporter_export_status_cancelled;
        return 0;
    }
    if (!dtcp_transporter_is_transportable()) {
        x->status = dtcp_transporter_export_status_failed;
        pu_log_w(kTag, "Transporter is not transportable.");
        return 0;
    }
    // The chunk length is 32 bits wide; a larger size_t would be cut by the cast and announce a
    // wrong chunk, so it is refused before anything is written.
    if (length > UINT32_MAX ||
        !pu_http_client_write_chunk_body(&r->e->client, data, static_cast<uint32_t>(length),
                                         kIoTimeoutMsec)) {
        pu_log_e(kTag, "Cannot to send packetized data.");
        return 0;
    }
    // Counted after the write succeeded, so progress reports no packet that did not go out. The
    // closing call with length 0 adds nothing but still calls progress, with done unchanged.
    r->e->done += length;
    if (x->progress != nullptr) x->progress(x->id, r->e->done, r->e->total, x->user);
    return 1;
}

// After the last packet: the receiver's final answer decides.
int read_final_answer(void *user) {
    auto *r = static_cast<run *>(user);
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = "";
    if (!pu_http_client_read_header(&r->e->client, status, &r->e->response_headers,
                                    kIoTimeoutMsec)) {
        pu_log_e(kTag, "Cannot to read the final answer.");
        return 0;
    }
    // Replaces the status of the interim 100, so the finish callback gets the final one, also when
    // that is an error.
    r->http_status = status;
    pu_log_dv(kTag, "HTTP status: %s", status);
    return pu_http_status_is_successful(status) ? 1 : 0;
}

void free_source(dtcp_transporter_exporter *e) {
    // Freed and cleared in one locked step: a cancel from another thread finds either a live
    // source or NULL, never a freed one.
    pu_mutex_guard guard(&e->mutex);
    if (e->source != nullptr) pdrm_source_free(e->source);
    e->source = nullptr;
}

// Steps up to the encrypted body; false when the export failed (logged).
bool export_resource(run *r) {
    // Does not clean up after itself except for the DRM source: the registered task, the
    // connection and the events are left to export_thread, which reads the flags in run. Early
    // returns are therefore allowed anywhere before the source is made.
    dtcp_transporter_exporter *e = r->e;
    dtcp_transporter_export *x = r->x;
    pu_http_client *client = &e->client;
    if (!dtcp_transport_task_init(&r->task, dtcp_transport_task_type_export, 0,
                                  pu_http_client_get_poll(client), nullptr, nullptr, nullptr)) {
        return fail_at(x, "set up the transfer task");
    }
    r->task_ready = true;
    // The task shares the cancel byte of the export record, so a cancel by the task manager and
    // one by cancel_export look the same to is_cancelled. The record has to outlive the
    // registration for this reason.
    dtcp_transport_task_set_cancel_flag(&r->task, &x->cancel);
    if (!dtcpbridge::is_started() || dtcpbridge::get_handle() == nullptr ||
        dtcpbridge::get_listen_handle() == nullptr) {
        pu_log_e(kTag, "The DTCP bridge is not started.");
        return fail_at(x, "start without the DTCP bridge");
    }

    cipher_file_status st{};
    if (!dtcp_lib_succeeded(cipher_file_get_status(x->path.c_str(), &st,
                                                   cipher_file_context_global_get_instance()))) {
        pu_log_e(kTag, "Failed to get cipher file status.");
        return false;
    }
    cipher_file_cci_status cci{};
    // A move needs both: no more copies allowed, and movable set. When the copy-control state
    // cannot be read, move is false and the ordinary source is used below.
    const bool move = dtcp_lib_succeeded(cipher_file_get_cci_status(
                          x->path.c_str(), &cci, cipher_file_context_global_get_instance())) &&
                      cci.cci == PDRM_CCI_NO_MORE_COPIES && cci.movable != 0;
    e->total = st.content_length;
    e->done = 0;

    // A cancel that came before this export's connection is still seen.
    pu_http_client_disconnect(client);
    // The flag belongs to the record and not to the client, so it is checked after the old
    // connection was dropped and before a new one is opened.
    if (is_cancelled(x)) return fail_at(x, "go on: it was cancelled");
    if (!pu_http_client_set_uri(client, x->import_uri.c_str()))
        return fail_at(x, "use the import URI");
    if (!pu_http_client_connect(client, kConnectTimeoutMsec))
        return fail_at(x, "connect to the importer");
    if (!dtcp_transporter_check_stream_count(&r->task))
        return fail_at(x, "start another stream: too many run");
    // Set only after the task manager took the task; an export refused by the stream limit must
    // not be removed from it later.
    r->registered = true;

    pu_ip local;
    pu_ip_init(&local);
    char host[PU_IP_HOST_SIZE] = "";
    // Read from the connected socket, so it is the address of the interface that reaches this
    // importer; on a box with several interfaces another one might be unreachable for the key
    // exchange. This is why the head is built after connecting.
    if (!pu_socket_local(pu_http_client_get_socket(client), &local) ||
        !pu_ip_get(&local, nullptr, host, nullptr)) {
        return fail_at(x, "read the local address of the connection");
    }
    pu_str_array *headers = &e->request_headers;
    // The list is reused by each export. Cutting it to one entry keeps the User-Agent line that
    // init put first and drops the headers of the export before.
    if (!pu_str_array_truncate_length(headers, 1) ||
        !pu_http_header_set_str(headers, pu_http_header_expect(), "100-continue", true) ||
        !pav_http_header_set_transfer_mode(headers, PAV_TRANSFER_MODE_BACKGROUND) ||
        !pu_http_header_set_str(headers, pu_http_header_transfer_encoding(), PU_HTTP_CODING_CHUNKED,
                                true) ||
        !pu_http_header_set_str(headers, pu_http_header_connection(), PU_HTTP_CONNECTION_CLOSE,
                                true)) {
        return fail_at(x, "build the request headers");
    }
    if (!dtcp_transporter_exporter_make_content_type(x->content_format.c_str(), host, e->ake_port,
                                                     &e->content_type)) {
        pu_log_ev(kTag, "No usable contentformat in %s", x->content_format.c_str());
        return fail_at(x, "tell the content type");
    }
    // The array can be passed as a C string because make_content_type ended it with a NUL.
    if (!pu_http_header_set_str(headers, pu_http_header_content_type(),
                                pu_uchar_array_str(&e->content_type), true) ||
        !pu_http_header_set_str(headers, pav_http_header_content_features(),
                                x->fourth_field.c_str(), true) ||
        !pu_http_client_write_header(client, pu_http_method_post(), 0, headers, kIoTimeoutMsec)) {
        return fail_at(x, "send the request header");
    }

    char status[PU_HTTP_CLIENT_STATUS_SIZE] = "";
    if (!pu_http_client_read_header(client, status, &e->response_headers, kIoTimeoutMsec))
        return fail_at(x, "read the importer's answer");
    r->http_status = status;
    // Anything but the interim 100 ends the export here, even a success status, since the body has
    // not been sent yet. The status was stored before, so the finish callback still gets it.
    if (strcmp(status, pu_http_status_continue()) != 0) {
        pu_log_ev(kTag, "HTTP status: %s (expect 100 continue)", status);
        return false;
    }

    const uint32_t payload = dtcp_transporter_pcp_payload_size(x->bytes_per_sec);
    pu_log_dv(kTag, "BytesPerSec[%ubytes], PCPPayloadSize[%ubytes].", x->bytes_per_sec, payload);
    // Published only once the importer agreed to take the body. The flag makes export_thread
    // publish the matching ended event; an export that fails earlier publishes neither.
    publish(r, pemra::dmsp::util::transfer_event_status_started);
    r->started_event = true;

    pdrm_source *source = nullptr;
    if (move) {
        // Has to be read now: the header list still holds the 100 answer, and read_final_answer
        // fills the same list again.
        const char *label_text = pu_http_header_get_value2(
            &e->response_headers, pdtcp_util_http_header_blkmove_dtcp_com());
        uint8_t label = 0;
        if (label_text == nullptr) {
            pu_log_e(kTag, "blkmove.dtcp.com header doesn't exists.");
            return false;
        }
        if (!dtcp_transporter_scan_label(label_text, &label)) {
            pu_log_ev(kTag, "Invalid kxm_label: %s", label_text);
            return false;
        }
        const uint32_t code = pdrm_source_create_mv(dtcpbridge::get_listen_handle(),
                                                    x->path.c_str(), label, payload, &source);
        if (!dtcp_pdrm_succeeded(code)) {
            pu_log_ev(kTag, "pdrm_source_create_mv error (0x%x)", code);
            return false;
        }
    } else {
        const uint32_t code =
            pdrm_source_create(dtcpbridge::get_listen_handle(), x->path.c_str(), payload, &source);
        if (!dtcp_pdrm_succeeded(code)) {
            pu_log_ev(kTag, "pdrm_source_create error (0x%x)", code);
            return false;
        }
    }
    {
        // Storing the source and testing the flag under one lock leaves no gap for cancel_export,
        // which sets the flag and looks at the source under the same lock. If it came first, the
        // flag is seen here; if it comes later, it finds the source.
        pu_mutex_guard guard(&e->mutex);
        e->source = source;
        // A cancel or stop that came while the source was made reaches it now.
        if (is_cancelled(x)) pdrm_source_cancel(source);
    }
    // The whole container from offset 0; its length is the one that was also taken as the total
    // for progress.
    const pdrm_content_range range = {0, st.content_length, st.content_length};
    uint32_t code = pdrm_source_set_content_range(source, &range);
    bool ok = dtcp_pdrm_succeeded(code) || fail_at(x, "set the content range");
    if (ok) {
        code = pdrm_source_set_unusable_timeout(source, kUnusableTimeoutMsec);
        ok = dtcp_pdrm_succeeded(code) || fail_at(x, "set the time-out of the encrypted stream");
    }
    if (ok) {
        // Blocks until the transfer ended: write_packet runs for the packets and read_final_answer
        // after the last one, both with r as their user. The mutex is not held, otherwise no
        // cancel could get through to the source.
        code = pdrm_source_send_data(source, write_packet, read_final_answer, r);
        if (!dtcp_pdrm_succeeded(code)) {
            pu_log_wv(kTag, "export of %s to %s failed: cannot send the encrypted body (0x%x)",
                      x->item_id.c_str(), x->import_uri.c_str(), code);
            ok = false;
        }
    }
    // Reached on success and on each failure since the source was stored; no return lies in
    // between, so the source is not leaked.
    free_source(e);
    return ok;
}

void export_thread(void *argument) {
    auto *e = static_cast<dtcp_transporter_exporter *>(argument);
    run r;
    r.e = e;
    dtcp_transporter_export *x = nullptr;
    {
        // start_export holds this mutex until it returns, so the thread waits here until the
        // record is complete and the caller's export id is stored. No callback can thus run before
        // the id is known.
        pu_mutex_guard guard(&e->mutex);
        x = e->current;
    }
    r.x = x;
    // Copied now because the record is deleted before the finish callback is called.
    const int id = x->id;
    const dtcp_transporter_export_finish_callback finish = x->finish;
    void *user = x->user;

    pu_thread self;
    pu_thread_self(&self);
    // Sending should give way to other work. NPTL threads get the batch policy, others a low
    // priority; a failure is logged and the export goes on at normal priority.
    if (pu_thread_is_nptl() ? !pu_thread_set_policy(&self, kBatchPolicy)
                            : !pu_thread_set_priority(&self, kLowPriority)) {
        pu_log_w(kTag, "Failed to drop thread priority.");
    }
    pu_log_d(kTag, "+++ export_resource");
    x->status = dtcp_transporter_export_status_running;

    const bool ok = export_resource(&r);
    // Order matters: the task leaves the manager before it is freed, and both happen before the
    // record with the shared cancel byte is deleted.
    if (r.registered) dtcp_transporter_remove_task(&r.task);
    if (r.task_ready) dtcp_transport_task_free(&r.task);
    // Success wins over a late cancel: if the flag is set after the importer's final success
    // answer, the export still ends as done.
    if (ok) x->status = dtcp_transporter_export_status_done;
    pu_http_client_disconnect(&e->client);
    if (r.started_event) publish(&r, pemra::dmsp::util::transfer_event_status_ended);
    // No step has set an end status yet, so the flag decides. Example: a cancel during connect
    // makes the connect fail, export_resource returns false with status 1, the flag is set, and
    // the status becomes 3; without the flag it becomes 4.
    if (x->status == dtcp_transporter_export_status_running) {
        x->status = is_cancelled(x) ? dtcp_transporter_export_status_cancelled
                                    : dtcp_transporter_export_status_failed;
    }
    if (ok) {
        pu_log_d(kTag, "--- export_resource");
    } else {
        pu_log_ev(kTag, "the export of %s to %s failed", x->item_id.c_str(), x->import_uri.c_str());
    }
    const int status = x->status;
    {
        // The record goes and current and running are cleared in one locked step, so cancel_export
        // and stop cannot reach a deleted record.
        pu_mutex_guard guard(&e->mutex);
        delete x;
        e->current = nullptr;
        e->running = false;
    }
    // This thread still counts in threads, so stop waits for the callback too. The callback must
    // therefore not call stop or free itself: it would wait for its own thread. If it starts the
    // next export, threads is 2 for a moment.
    if (finish != nullptr) finish(id, status, r.http_status.c_str(), user);
    pu_mutex_guard guard(&e->mutex);
    // The last use of the exporter by this thread; when the count reaches 0, a waiting stop
    // returns and free may destroy the exporter.
    --e->threads;
    pu_cond_broadcast(&e->condition);
}

}  // namespace

bool dtcp_transporter_exporter_init(dtcp_transporter_exporter *exporter,
                                    dtcp_transporter_exporter_publisher publish) {
    if (exporter == nullptr) return false;
    *exporter = dtcp_transporter_exporter{};
    dtcp_transporter_exporter *e = exporter;
    pu_str_array_init(&e->request_headers);
    pu_str_array_init(&e->response_headers);
    pu_uchar_array_init(&e->content_type);
    // Each of these is true only if the one before it succeeded, so on failure the cleanup below
    // frees exactly what was created, in reverse order.
    const bool mutex = pu_mutex_create(&e->mutex);
    const bool condition = mutex && pu_cond_create(&e->condition);
    const bool client = condition && pu_http_client_init(&e->client, kReceiveSize, kSendSize);
    if (!client || !pupnp_soap_header_set_user_agent(&e->request_headers, kUserAgent)) {
        if (client) pu_http_client_free(&e->client);
        if (condition) pu_cond_free(&e->condition);
        if (mutex) pu_mutex_free(&e->mutex);
        pu_str_array_free(&e->request_headers);
        pu_str_array_free(&e->response_headers);
        pu_array_free(&e->content_type);
        pu_log_e(kTag, "init failed");
        return false;
    }
    e->publish = publish;
    // Set last: until then the other functions return at once and do not touch a lock that may not
    // exist.
    e->initialised = true;
    return true;
}

void dtcp_transporter_exporter_free(dtcp_transporter_exporter *exporter) {
    if (exporter == nullptr || !exporter->initialised) return;
    // Has to come before initialised is cleared, since stop does nothing on an exporter that is
    // not initialised and the export thread would then lose its client and mutex. A second free
    // returns at the check above.
    dtcp_transporter_exporter_stop(exporter);
    dtcp_transporter_exporter *e = exporter;
    e->initialised = false;
    pu_http_client_free(&e->client);
    pu_cond_free(&e->condition);
    pu_mutex_free(&e->mutex);
    pu_str_array_free(&e->request_headers);
    pu_str_array_free(&e->response_headers);
    pu_array_free(&e->content_type);
}

bool dtcp_transporter_exporter_set_upnp(dtcp_transporter_exporter *exporter, pupnp *upnp) {
    if (exporter == nullptr || !exporter->initialised) return false;
    pu_mutex_guard guard(&exporter->mutex);
    // Only the pointer is kept; free does not release the stack.
    exporter->upnp = upnp;
    return true;
}

void dtcp_transporter_exporter_set_ake_port(dtcp_transporter_exporter *exporter, uint16_t port) {
    if (exporter == nullptr || !exporter->initialised) return;
    pu_mutex_guard guard(&exporter->mutex);
    exporter->ake_port = port;
}

pupnp *dtcp_transporter_exporter_get_upnp(dtcp_transporter_exporter *exporter) {
    if (exporter == nullptr || !exporter->initialised) return nullptr;
    pu_mutex_guard guard(&exporter->mutex);
    return exporter->upnp;
}

uint16_t dtcp_transporter_exporter_get_ake_port(dtcp_transporter_exporter *exporter) {
    if (exporter == nullptr || !exporter->initialised) return 0;
    pu_mutex_guard guard(&exporter->mutex);
    return exporter->ake_port;
}

dtcp_transporter_export *dtcp_transporter_exporter_start_export(
    dtcp_transporter_exporter *exporter, const char *path, const char *item_id,
    const pav_protocol_info *protocol_info, uint32_t bytes_per_sec, const char *import_uri,
    dtcp_transporter_export_finish_callback finish,
    dtcp_transporter_export_progress_callback progress, void *user, int *export_id) {
    if (exporter == nullptr || !exporter->initialised || path == nullptr || item_id == nullptr ||
        protocol_info == nullptr || import_uri == nullptr || export_id == nullptr) {
        pu_log_e(kTag, "start_export: missing argument");
        return nullptr;
    }
    dtcp_transporter_exporter *e = exporter;
    pu_mutex_guard guard(&e->mutex);
    // Tests running and not threads, so that a finish callback can start the next export while its
    // own thread has not returned yet.
    if (e->running) {
        pu_log_e(kTag, "start_export: an export runs already");
        return nullptr;
    }
    // Example: 191 is refused, 192 passes unchanged, 5000000 is logged and becomes 4194304.
    if (bytes_per_sec < kMinBytesPerSec) {
        pu_log_ev(kTag, "BytesPerSec is invalid[%u]", bytes_per_sec);
        return nullptr;
    }
    if (bytes_per_sec > kMaxBytesPerSec) {
        pu_log_wv(kTag, "BytesPerSec is too large[%u]", bytes_per_sec);
        bytes_per_sec = kMaxBytesPerSec;
    }
    auto *x = new (std::nothrow) dtcp_transporter_export{};
    if (x == nullptr) return nullptr;
    // These texts belong to the protocol info, so they are copied into the record below, as the
    // thread may run after the caller released it. A missing field becomes an empty string.
    const char *content_format = pav_protocol_info_get_content_format(protocol_info);
    const char *fourth = pav_protocol_info_get_additional_info(protocol_info);
    if (++e->last_id <= 0) e->last_id = 1;
    x->id = e->last_id;
    x->path = path;
    x->item_id = item_id;
    x->bytes_per_sec = bytes_per_sec;
    x->content_format = content_format != nullptr ? content_format : "";
    x->fourth_field = fourth != nullptr ? fourth : "";
    x->import_uri = import_uri;
    x->status = dtcp_transporter_export_status_running;
    x->finish = finish;
    x->progress = progress;
    x->user = user;
    // Set before the thread is created, because it takes its record from current and counts itself
    // out of threads at its end. If the creation fails, all three are put back and the record is
    // deleted here.
    e->current = x;
    e->running = true;
    ++e->threads;
    pu_thread thread;
    pu_thread_init(&thread);
    if (!pu_thread_create(&thread, 0, export_thread, e)) {
        pu_log_e(kTag, "start_export: no thread");
        --e->threads;
        e->running = false;
        e->current = nullptr;
        delete x;
        return nullptr;
    }
    // Nobody joins the thread; stop relies on the threads count and the condition in place of a
    // join.
    pu_thread_detach(&thread);
    *export_id = x->id;
    // The record can be deleted as soon as the mutex is released, even before the caller looks at
    // the result, so the pointer must not be followed.
    return x;
}

void dtcp_transporter_exporter_cancel_export(dtcp_transporter_exporter *exporter, int export_id) {
    if (exporter == nullptr || !exporter->initialised) return;
    pu_mutex_guard guard(&exporter->mutex);
    // Comparing the id keeps a late cancel for a finished export from hitting the one that runs
    // now.
    if (!exporter->running || exporter->current == nullptr || exporter->current->id != export_id)
        return;
    pu_log_iv(kTag, "cancel_export: %d", export_id);
    // The flag is set before the client and the source are woken, so that when the blocked call
    // returns with an error, the export thread already sees the cancel and reports cancelled
    // rather than failed.
    set_cancelled(exporter->current);
    pu_http_client_cancel(&exporter->client);
    if (exporter->source != nullptr) pdrm_source_cancel(exporter->source);
}

void dtcp_transporter_exporter_stop(dtcp_transporter_exporter *exporter) {
    if (exporter == nullptr || !exporter->initialised) return;
    pu_mutex_guard guard(&exporter->mutex);
    if (exporter->running && exporter->current != nullptr) {
        set_cancelled(exporter->current);
        pu_http_client_cancel(&exporter->client);
        if (exporter->source != nullptr) pdrm_source_cancel(exporter->source);
    }
    // The wait releases the mutex, which the export thread needs to store or free its source and
    // to finish. The count is tested again after each wake-up or time-out.
    while (exporter->threads > 0) {
        if (!pu_cond_timedwait(&exporter->condition, &exporter->mutex, kStopWaitMsec))
            pu_log_w(kTag, "stop: the export has not ended yet");
    }
}

bool dtcp_transporter_exporter_make_content_type(const char *content_format, const char *host,
                                                 uint16_t port, pu_uchar_array *out) {
    // Emptied first, so a failure below does not leave the content type of an earlier export in
    // the array.
    pu_array_truncate(out);
    if (content_format == nullptr || host == nullptr) return false;
    char value[kContentFormatMax + 1];
    if (!pu_mime_type_get_parameter_value(content_format, "contentformat", value, sizeof value))
        return false;
    // Example: "application/x-dtcp1;contentformat=video/mpeg" with host H and port 8000 gives
    // type_length 19 and the text
    // "application/x-dtcp1;DTCP1HOST=H;DTCP1PORT=8000;CONTENTFORMAT=video/mpeg". Without a ';' the
    // whole string would be the type.
    const char *semicolon = strchr(content_format, ';');
    const size_t type_length = semicolon != nullptr
                                   ? static_cast<size_t>(semicolon - content_format)
                                   : strlen(content_format);
    // Enough for the largest port, 65535: five digits and the NUL, which is placed at the index
    // the formatter returns as the length.
    char digits[8];
    digits[pu_str_fmt_uint32(digits, port)] = '\0';
    // The results of the appends are not checked one by one; the array's failed mark is tested
    // once at the end. Only the last append adds the NUL, so the parts join into one string.
    pu_array_catn(out, content_format, static_cast<uint32_t>(type_length));
    pu_uchar_array_cats(out, ";DTCP1HOST=");
    pu_uchar_array_cats(out, host);
    pu_uchar_array_cats(out, ";DTCP1PORT=");
    pu_uchar_array_cats(out, digits);
    pu_uchar_array_cats(out, ";CONTENTFORMAT=");
    pu_uchar_array_cats0(out, value);
    return !out->failed;
}
