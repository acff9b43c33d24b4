// The upload half of the transfer step: the recorder-side schedule of an upload, copy or move of
// a protected file from its copy control, the rewrite of the item into the Elements of
// CreateObject, and the uploader's run with the handlers that settle the task.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/drm/pdrm_cipher_file.h"
#include "server/recorder/dmspu_soap_client.h"
#include "transfer/manager/transfer_manager_private.h"
#include "transfer/upload/upload_rewrite.h"
#include "transport/dtcp/dtcp_result.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"
#include "util/pu_str.h"

namespace {

constexpr const char *kTag = "transfer_manager";
// Stands in a task's schedule id where there is no schedule on the recorder that could be deleted;
// delete_schedule() skips it.
constexpr const char *kNoScheduleToDelete = "SPRL_MOVE_COPY_1";
// A CATV recording's schedule covers the recording and this margin.
constexpr uint32_t kScheduleMarginSec = 180;

using guard = pu_mutex_guard;

// A null s counts as not beginning with the prefix, so optional task fields can be passed
// unchecked.
bool begins(const char *s, const char *prefix) {
    return s && strncmp(s, prefix, strlen(prefix)) == 0;
}

// The type prefix alone is not enough: a local item must also have a non-empty profile, while an
// item from the network qualifies without one.
bool is_catv(const transfer_task *t) {
    return begins(t->arib_object_type, "CATV_") &&
           ((t->profile && *t->profile) || t->src_type == TRANSFER_TYPE_NETWORK);
}

// Deleting a schedule is a best effort: the answer changes neither the task's state nor its log
// record.
void ignore_answer(const pupnp_http_client_response_info *, void *) {}

// Called with the main lock held.
void delete_schedule(transfer_manager *m, const transfer_task *t) {
    if (!t->schedule_id || !*t->schedule_id || strcmp(t->schedule_id, kNoScheduleToDelete) == 0 ||
        !m->xsrs_control_url)
        return;
    if (!dmspu_xsrs_delete_record_schedule_async(m->upnp, m->xsrs_control_url, t->schedule_id,
                                                 ignore_answer, nullptr))
        pu_log_wv(kTag, "cannot ask %s to delete schedule %s", m->xsrs_control_url, t->schedule_id);
}

// A completed move: the local recording goes, container and companion first, so that a
// synchronisation in between finds nothing to bring back; then its object.
void remove_moved(transfer_manager *m, const transfer_task *t) {
    // The companion path may be null, and a file that is already gone (ENOENT) is as good as
    // removed, so neither gives a warning.
    for (const char *path : {t->file_path, t->ifo_path}) {
        if (path && unlink(path) != 0 && errno != ENOENT)
            pu_log_wv(kTag, "cannot remove the moved file %s: %s", path, strerror(errno));
    }
    transfer_manager_destroy_object(m, t->id);
}

void on_upload_progress(uint64_t done, uint64_t, void *user) {
    auto *m = static_cast<transfer_manager *>(user);
    guard g(&m->lock);
    // The uploader counts from zero, so the amount the task already had when transfer() began is
    // added: a base of 1000 and 500 done give 1500.
    if (m->current) m->current->transferred = m->transfer_base + done;
}

// Settles the task under the main lock, which the transfer thread has released while it waits for
// the uploader. Success leaves the state at TRANSFERRING, which transfer() reads as "completed";
// every failure or cancellation replaces it. Each final status writes one log record, and that
// stops transfer() from adding another.
void on_upload_status(const msd_upload_status *s, void *user) {
    auto *m = static_cast<transfer_manager *>(user);
    guard g(&m->lock);
    transfer_task *t = m->current;
    if (!t) return;
    const uint32_t direction = TRANSFER_MANAGER_DIRECTION_UPLOAD;
    switch (s->status) {
        case MSD_UPLOAD_CREATED:
        // Intermediate steps: the task goes on, so nothing is settled or logged yet.
        case MSD_UPLOAD_COMPANION_POSTED:
            return;
        case MSD_UPLOAD_DONE:
            if (t->move) remove_moved(m, t);
            delete_schedule(m, t);
            transfer_manager_write_log(m, t, "0", direction);
            return;
        case MSD_UPLOAD_CANCELLED:
            delete_schedule(m, t);
            // The uploader reports one status for both cases; the manager's own flag tells a
            // cancel asked for through transfer_manager_cancel() from an upload that stopped for
            // another reason.
            t->state = m->cancel ? TRANSFER_STATE_CANCELLED : TRANSFER_STATE_STOPPED;
            transfer_manager_write_log(m, t, "1", direction);
            return;
        default:
            break;
    }
    delete_schedule(m, t);
    t->state = TRANSFER_STATE_ERROR;
    if (strcmp(s->http_status, "507") == 0) {
        t->state = TRANSFER_STATE_ERROR_NO_SPACE;
        transfer_manager_write_log(m, t, "3", direction);
    } else if (s->soap_error_code[0]) {
        // A SOAP error code is logged with the prefix CO, so 701 becomes "CO701". HTTP 507 is
        // tested first and wins when both are present.
        transfer_manager_write_log(m, t, (std::string("CO") + s->soap_error_code).c_str(),
                                   direction);
    } else {
        transfer_manager_write_log(m, t, "2", direction);
    }
    pu_log_wv(kTag, "upload of %s to %s ended with status %u (HTTP %s, error code %s)", t->id,
              m->dst_control_url ? m->dst_control_url : "", s->status,
              s->http_status[0] ? s->http_status : "none",
              s->soap_error_code[0] ? s->soap_error_code : "none");
}

}  // namespace

// Called without the main lock, because creating a schedule is a network request. The manager's
// strings are copied under the lock first, and the lock is taken again just to store the id. Only
// a refused request changes *log_status.
pu_bool transfer_manager_upload_schedule(transfer_manager *m, transfer_task *t,
                                         std::string *log_status) {
    std::string xsrs, dest;
    bool bdz = false;
    {
        guard g(&m->lock);
        xsrs = m->xsrs_control_url ? m->xsrs_control_url : "";
        dest = m->dst_container_id ? m->dst_container_id : "";
        bdz = m->bdz_move;
    }
    const bool catv = is_catv(t);
    const bool has_schedule = t->schedule_id && *t->schedule_id;
    std::string id = has_schedule ? t->schedule_id : "";
    if (catv && !has_schedule && !xsrs.empty()) {
        pu_uchar_array created;
        pu_uchar_array_init(&created);
        char code[DMSPU_XSRS_ERROR_CODE_SIZE] = {0};
        // The task's duration is in milliseconds: 1800000 gives 1800 + 180 = 1980 seconds.
        const uint32_t duration = t->duration / 1000 + kScheduleMarginSec;
        const bool ok = dmspu_xsrs_create_record_schedule(xsrs.c_str(), nullptr, duration,
                                                          dest.empty() ? nullptr : dest.c_str(),
                                                          &created, code) != nullptr;
        if (ok) id = pu_uchar_array_str(&created);
        pu_array_free(&created);
        // Without a code the record says "2". A code that starts with 8 gets the prefix AS and any
        // other SS, so 801 is logged as "AS801" and 402 as "SS402".
        if (!ok) {
            *log_status = !code[0] ? "2" : (code[0] == '8' ? "AS" : "SS") + std::string(code);
            pu_log_wv(kTag, "%s refused a schedule for %s (%s)", xsrs.c_str(), t->id,
                      code[0] ? code : "no code");
            return false;
        }
    } else if (!catv && !has_schedule && !xsrs.empty() && begins(t->arib_object_type, "SPTV_")) {
        id = kNoScheduleToDelete;
    }
    // Replaces even an id that the caller supplied, so delete_schedule() will leave that schedule
    // alone.
    if (bdz && !begins(t->arib_object_type, "CATV_")) id = kNoScheduleToDelete;
    guard g(&m->lock);
    return transfer_task_set_schedule_id(t, id.empty() ? nullptr : id.c_str());
}

// Decides copy or move from the copy control stored in the file, not from the item's metadata.
// Free and one-generation content is copied; "no more copies" content is moved if it is marked
// movable. Everything else, an unreadable file included, returns false and ends the task before
// the uploader starts.
pu_bool transfer_manager_upload_copy_or_move(transfer_manager *, transfer_task *t) {
    cipher_file_cci_status cci{};
    if (!t->file_path || !dtcp_lib_succeeded(cipher_file_get_cci_status(
                             t->file_path, &cci, cipher_file_context_global_get_instance()))) {
        pu_log_wv(kTag, "cannot read the copy control of %s", t->file_path ? t->file_path : "");
        return false;
    }
    if (cci.cci == PDRM_CCI_COPY_FREE || cci.cci == PDRM_CCI_COPY_ONE_GENERATION) {
        t->move = false;
        return true;
    }
    if (cci.cci == PDRM_CCI_NO_MORE_COPIES && cci.movable) {
        t->move = true;
        return true;
    }
    pu_log_wv(kTag, "%s may be neither copied nor moved (CCI %u)", t->file_path, cci.cci);
    return false;
}

// Called without the main lock, since the uploader's handlers take it. The return value says only
// that the uploader was started and has ended; how the upload went is in the task's state.
pu_bool transfer_local_to_network(transfer_manager *m, transfer_task *t) {
    pu_log_dv(kTag, "+++ transfer_local_to_network (%s)", t->id);
    upload_rewrite_params p{};
    std::string schedule;
    {
        guard g(&m->lock);
        p.res_index = t->res_index;
        p.protected_res = t->protected_res;
        p.move = t->move;
        // True just for the last upload of the batch: uploads_started already counts this one, so
        // with three tasks the condition holds when it reaches 3.
        p.power_off = m->tts && m->power_off && m->uploads_started == m->batch_tasks;
        if (t->schedule_id) schedule = t->schedule_id;
    }
    // p borrows the text of schedule and name, so both must live until the rewrite below is done.
    p.schedule_id = schedule.empty() ? nullptr : schedule.c_str();
    pu_uchar_array name, elements;
    pu_uchar_array_init(&name);
    pu_uchar_array_init(&elements);
    if (t->file_path && upload_rewrite_display_name(t->file_path, &name))
        p.display_name = pu_uchar_array_str(&name);
    bool ok = upload_rewrite_didl(t->didl, strlen(t->didl), &p, &elements);
    ok = ok && t->file_path &&
         msd_uploader_set_source(&m->uploader, t->didl, pu_uchar_array_str(&elements), t->file_path,
                                 t->ifo_path);
    ok = ok && msd_uploader_start(&m->uploader, on_upload_status, on_upload_progress, m);
    pu_array_free(&name);
    pu_array_free(&elements);
    if (!ok) {
        pu_log_wv(kTag, "!!! transfer_local_to_network (%s)", t->id);
        return false;
    }
    // Returns once the upload has ended, so the caller can judge the task's state as soon as it
    // has the lock again.
    msd_uploader_wait(&m->uploader);
    pu_log_dv(kTag, "--- transfer_local_to_network (%s)", t->id);
    return true;
}
