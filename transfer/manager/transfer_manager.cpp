// The transfer manager's batches, worker thread, local copies and moves, cancel and status
// reports (see transfer_manager.h).
#include "transfer/manager/transfer_manager.h"

#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "automation/downloader/downloader.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "server/recorder/dmspu_cdsrdb.h"
#include "server/recorder/dmspu_soap_client.h"
#include "server/services/dmspu_upnp.h"
#include "server/services/pmtm_action.h"
#include "server/services/pmtm_service.h"
#include "transfer/manager/transfer_manager_private.h"
#include "transfer/manager/transfer_path.h"
#include "transfer/remote/hdrl_query.h"
#include "transfer/upload/upload_rewrite.h"
#include "util/http/pu_http_header.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kTag = "transfer_manager";
// The fragment that marks an item as cloned; set_cloned() adds or removes exactly this text.
constexpr const char *kClonedTag = "<pemra:cloned>1</pemra:cloned>";
constexpr int kThreadPriority = 6;
enum { kNotifyIncoming = 2, kNotifyOutgoing = 3 };

using guard = pu_mutex_guard;

// Copies before it frees, so a failed copy keeps the old value and value may even point into the
// current one. A null value empties the field and counts as success.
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

// Null when the name is not registered or the object lacks the attribute. The text belongs to the
// object, so callers copy it before they free the object array.
const char *attr(const pav_didl_object *o, const char *name) {
    const char *n = pav_didl_get_attribute_name(name);
    return n ? pav_didl_object_attribute_array_get_value(o->attributes, n) : nullptr;
}

// Accepts one to TRANSFER_MANAGER_SOURCES_MAX ids, none of them empty. On failure ids may already
// hold the entries before the bad one, so callers must go by the result and not by the vector.
bool split_ids(const char *csv, std::vector<std::string> *ids) {
    ids->clear();
    if (!csv || !*csv) return false;
    pu_str_array list;
    pu_str_array_init(&list);
    bool ok = pu_csv_split(csv, &list);
    const uint32_t n = ok ? pu_array_count(&list.list) : 0;
    ok = ok && n > 0 && n <= TRANSFER_MANAGER_SOURCES_MAX;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char *id = pu_str_array_get_pos(&list, i);
        ok = id && *id;
        if (ok) ids->emplace_back(id);
    }
    pu_str_array_free(&list);
    if (!ok)
        pu_log_wv(kTag, "unusable source id list (at most %u ids)", TRANSFER_MANAGER_SOURCES_MAX);
    return ok;
}

// The transfer thread calls this with the main lock held.
void notify(transfer_manager *m, int kind, bool started) {
    if (m->notifier) m->notifier(m->notifier_context, kind, started);
}

// A total of 0 becomes 1, so a task that never reported progress still reads as complete, 1 of 1,
// rather than 0 of 0.
void mark_done(transfer_task *t) {
    t->state = TRANSFER_STATE_DONE;
    if (t->total == 0) t->total = 1;
    t->transferred = t->total;
}

// Keeps the end states that give a particular reason and turns whatever else is left, such as
// TRANSFERRING, into a plain error.
void settle(transfer_task *t) {
    switch (t->state) {
        case TRANSFER_STATE_CANCELLED:
        case TRANSFER_STATE_ERROR_UNSUPPORTED:
        case TRANSFER_STATE_ERROR_CANNOT_REMOVE:
        case TRANSFER_STATE_ERROR_NO_SPACE:
            break;
        default:
            t->state = TRANSFER_STATE_ERROR;
    }
}

// Keeps the closing slash: "/a/b/" is first cut to "/a/b" and gives "/a/", and "/rec" gives "/". A
// null path or one without a slash gives an empty string, which sync_dir() ignores.
std::string parent_dir(const char *path) {
    std::string p = path ? path : "";
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// The local file path of a container of this server.
bool object_path(transfer_manager *m, const char *id, std::string *path) {
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    pav_didl_object *object = nullptr;
    bool ok = m->cds && dmspu_cdsrdb_browse_metadata(m->cds, id, nullptr, &object, &objects);
    const char *file = ok ? attr(object, "pemra:file") : nullptr;
    ok = file != nullptr;
    // Copied here because the attribute's text goes away with the objects on the next line.
    if (ok) *path = file;
    pav_didl_object_array_free_object(&objects);
    return ok;
}

// The search text of a quoted string: '"' and '\' escaped.
std::string quoted(const char *s) {
    // The text a"b becomes "a\"b", so a file name with quotes or backslashes cannot end the search
    // string early.
    std::string out = "\"";
    for (; *s; ++s) {
        if (*s == '"' || *s == '\\') out += '\\';
        out += *s;
    }
    return out + "\"";
}

// Walks from the shared folders down the containers whose folder holds the path, for a
// content database that cannot search by @pemra:file.
bool walk_to_object(transfer_manager *m, const char *path, std::string *id) {
    // For /share/a/rec the walk takes the container of /share/, then that of /share/a/, then the
    // item whose path is equal. Each level descends into the first container that holds the path
    // and never returns to try a sibling. The depth limit ends the walk even if containers refer
    // to each other in a circle.
    std::string parent = "FS-Folder";
    for (uint32_t depth = 0; depth <= FILE_MOVER_DEPTH_MAX; ++depth) {
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        if (!dmspu_cdsrdb_browse_children(m->cds, parent.c_str(), nullptr, &objects)) {
            pav_didl_object_array_free_object(&objects);
            return false;
        }
        std::string next;
        bool found = false;
        const uint32_t n = pu_array_count(&objects);
        for (uint32_t i = 0; i < n && next.empty() && !found; ++i) {
            const auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i));
            const char *file = attr(o, "pemra:file");
            const char *object_id = attr(o, "id");
            // Objects with a refID are references to another object; the walk looks for the
            // original, as the search in find_object_by_path() does.
            if (!file || !object_id || attr(o, "refID")) continue;
            if (pav_didl_object_is_derived_from(o, "object.container")) {
                if (transfer_path_is_strictly_under(path, file)) next = object_id;
            } else if (strcmp(file, path) == 0) {
                *id = object_id;
                found = true;
            }
        }
        pav_didl_object_array_free_object(&objects);
        if (found) return true;
        if (next.empty()) return false;
        parent = next;
    }
    return false;
}

// Succeeds only when the path names exactly one object, so a duplicate is never resolved by
// chance. The walk is the fallback for a search that failed as such; a search that ran and found
// none or several is final.
bool find_object_by_path(transfer_manager *m, const char *path, std::string *id) {
    if (!m->cds || !path) return false;
    const std::string criteria = "@pemra:file = " + quoted(path) + " and @refID exists false";
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    const bool searched = dmspu_cdsrdb_search(m->cds, "0", criteria.c_str(), &objects);
    bool ok = searched && pu_array_count(&objects) == 1;
    const char *found =
        ok ? attr(static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0)), "id") : nullptr;
    ok = found != nullptr;
    if (ok) *id = found;
    pav_didl_object_array_free_object(&objects);
    return ok || (!searched && walk_to_object(m, path, id));
}

// Removes the object in a write transaction of its own. If the removal or the commit fails, the
// rollback leaves the database as it was, and the connection is freed on either path.
bool destroy_object(transfer_manager *m, const char *id) {
    if (!m->cds) return false;
    pcdsrdb_connection *c = pcdsrdb_create_connection(m->cds);
    if (!c) return false;
    bool ok = pcdsrdb_begin_with_flags(m->cds, c, PCDSRDB_WRITE);
    if (ok) {
        ok = pcdsrdb_destroy_object(m->cds, c, id) && pcdsrdb_commit(m->cds, c);
        if (!ok) pcdsrdb_rollback(m->cds, c);
    }
    pcdsrdb_free_connection(m->cds, c);
    if (!ok) pu_log_wv(kTag, "cannot remove the moved object %s", id);
    return ok;
}

// The updater receives the old and the new fragment: switching on replaces nothing with the tag,
// switching off replaces the tag with nothing. False, also without an updater, means that no mark
// was changed, and run_local() relies on this to know whether it has one to undo.
bool set_cloned(transfer_manager *m, const char *id, bool on) {
    if (!m->updater || !id) return false;
    return m->updater(m->updater_context, id, on ? "" : kClonedTag, on ? kClonedTag : "");
}

// Does nothing until both the database and a synchroniser have been set.
void sync_dir(transfer_manager *m, const std::string &path) {
    if (!path.empty() && m->sync.db && m->sync.sync)
        transfer_tool_sync_directory(&m->sync, path.c_str());
}

// Frees what belonged to one batch. The task list is left alone so that results can be read
// afterwards, and so is the download directory, which serves later batches too.
void clear_batch(transfer_manager *m) {
    for (char **s :
         {&m->dst_dir, &m->server_name, &m->storage_name, &m->dst_container_id, &m->src_udn,
          &m->src_control_url, &m->src_host, &m->dst_udn, &m->dst_control_url, &m->upload_profiles,
          &m->xsrs_control_url, &m->local_address})
        clear(s);
    m->pause_sec = 0;
}

// Called with the main lock held. It refuses while a batch runs, because the transfer thread walks
// the task list and uses these strings. The server name is not cleared, so a name set before the
// batch is prepared is kept for its log records.
bool prepare(transfer_manager *m) {
    if (m->running) {
        pu_log_wv(kTag, "a batch is running: a new one cannot be prepared");
        return false;
    }
    transfer_task_array_truncate(&m->tasks);
    m->current = nullptr;
    clear(&m->dst_container_id);
    clear(&m->dst_dir);
    clear(&m->src_udn);
    clear(&m->src_host);
    clear(&m->src_control_url);
    clear(&m->upload_profiles);
    // What an upload batch that was prepared but never run left behind.
    for (char **f : {&m->dst_udn, &m->dst_control_url, &m->xsrs_control_url, &m->local_address})
        clear(f);
    m->pause_sec = 0;
    return true;
}

// The mover's handlers.
void on_mover_progress(uint64_t done, uint64_t total, void *user) {
    // The mover supplies both figures, so the total known from the metadata is replaced as well.
    auto *m = static_cast<transfer_manager *>(user);
    guard g(&m->lock);
    if (!m->current) return;
    m->current->transferred = done;
    m->current->total = total;
}

// Called for each file, so the items inside a copied folder are marked too. A move needs no mark,
// since its source disappears.
void on_before_file(const char *source, const char *, pu_bool move, void *user) {
    auto *m = static_cast<transfer_manager *>(user);
    if (move) return;
    std::string id;
    if (find_object_by_path(m, source, &id)) set_cloned(m, id.c_str(), true);
}

// Takes back the mark of on_before_file() when a copy did not finish. lstat() checks that the
// source is still there before its object is looked up.
void on_after_file(int result, const char *source, void *user) {
    auto *m = static_cast<transfer_manager *>(user);
    if (m->local_move || result == FILE_MOVER_FILE_DONE) return;
    struct stat st;
    std::string id;
    if (lstat(source, &st) == 0 && find_object_by_path(m, source, &id))
        set_cloned(m, id.c_str(), false);
}

// Settles the task under the main lock, which run_local() releases before it waits for the mover.
// A completed move removes the object and then falls through to the copy case, so both end as
// done. The clone mark is taken back on cancel and on error if run_local() had set it.
void on_mover_status(int outcome, void *user) {
    auto *m = static_cast<transfer_manager *>(user);
    guard g(&m->lock);
    transfer_task *t = m->current;
    if (!t) return;
    const std::string src_dir = parent_dir(t->file_path), dst = m->dst_dir ? m->dst_dir : "";
    switch (outcome) {
        case FILE_MOVER_MOVED:
            destroy_object(m, t->id);
            [[fallthrough]];
        case FILE_MOVER_COPIED:
            mark_done(t);
            break;
        case FILE_MOVER_CANCELLED:
            t->state = m->cancel ? TRANSFER_STATE_CANCELLED : TRANSFER_STATE_STOPPED;
            if (t->cloned_by_copy) set_cloned(m, t->id, false);
            break;
        default:
            t->state = TRANSFER_STATE_ERROR;
            if (t->cloned_by_copy) set_cloned(m, t->id, false);
            break;
    }
    // A failed or cancelled move may have left files on either side: both folders are read
    // again so the content database follows the disk.
    sync_dir(m, src_dir);
    sync_dir(m, dst);
}

// Waits out the pause between tasks; false when the manager was stopped or the batch
// cancelled meanwhile. Called with the main lock held.
bool pause_between(transfer_manager *m, transfer_task *t) {
    // There is no pause without a configured time, and none before the first task of the list,
    // because the pause lies between tasks.
    if (!m->pause_sec || pu_array_count(&m->tasks) == 0 ||
        t == static_cast<transfer_task *>(pu_array_get_pos(&m->tasks, 0)))
        return true;
    const uint32_t pause_ms = m->pause_sec * 1000u;
    // The lock is released for the whole pause; otherwise stop and cancel could not set the flags
    // that end it.
    pu_mutex_unlock(&m->lock);
    {
        guard g(&m->pause_lock);
        uint64_t start = 0, now = 0;
        pu_time_monotonic_msec(&start);
        now = start;
        // The time left is worked out again after each wake-up: of a 5000 ms pause interrupted
        // after 2000 ms, 3000 ms remain. An early wake-up therefore does not shorten the pause.
        while (now - start < pause_ms) {
            {
                // The main lock is taken inside the pause lock here, so no other code may take
                // them the other way round; stop and cancel release the main lock first. Because
                // the pause lock is held from this check until the wait begins, their broadcast
                // cannot fall in between and be missed.
                guard main(&m->lock);
                if (!m->started || m->cancel) break;
            }
            pu_cond_timedwait(&m->pause_cond, &m->pause_lock,
                              static_cast<uint32_t>(pause_ms - (now - start)));
            pu_time_monotonic_msec(&now);
        }
    }
    pu_mutex_lock(&m->lock);
    return m->started && !m->cancel;
}

// One download or upload; called with the lock held, runs with it released.
bool transfer(transfer_manager *m, transfer_task *t) {
    // Returns true only when the transfer completed with the state still TRANSFERRING; the caller
    // then marks it done. The steps run in a fixed order: pause, type checks, schedule for an
    // upload, copy control or DTCP parameters, transfer. The first failure skips the rest and
    // falls to the common end, where it is logged.
    const bool upload = t->src_type == TRANSFER_TYPE_LOCAL;
    const uint32_t direction =
        upload ? TRANSFER_MANAGER_DIRECTION_UPLOAD : TRANSFER_MANAGER_DIRECTION_DOWNLOAD;
    t->state = TRANSFER_STATE_TRANSFERRING;
    // Progress of an upload is added to this base, so it has to be stored before the uploader
    // starts.
    m->transfer_base = t->transferred;
    pu_log_dv(kTag, "+++ transfer");
    bool ok = !m->cancel && pause_between(m, t);
    if (ok && !pav_didl_class_is_derived_from(t->upnp_class, "object.item")) {
        // Containers are not transferred.
        t->state = TRANSFER_STATE_ERROR_UNSUPPORTED;
        pu_log_iv(kTag, "%s is not an item: not transferred", t->id);
        return false;
    }
    // Unlike the container above, this case leaves a log record.
    if (ok && !upload && !t->protected_res) {
        t->state = TRANSFER_STATE_ERROR_UNSUPPORTED;
        pu_log_wv(kTag, "%s has no protected res: not downloaded", t->id);
        transfer_manager_write_log(m, t, "2", direction);
        return false;
    }
    // The general failure status. A refused schedule replaces it with the code the recorder gave.
    std::string log_status = "2";
    if (ok && upload) {
        // The schedule step sends a network request and takes the lock itself, so it must not be
        // called with the lock held.
        pu_mutex_unlock(&m->lock);
        ok = transfer_manager_upload_schedule(m, t, &log_status);
        pu_mutex_lock(&m->lock);
    }
    if (ok && t->protected_res)
        ok = upload ? transfer_manager_upload_copy_or_move(m, t)
                    : transfer_manager_read_dtcp_params(m, t);
    // The lock was free during the schedule request, so a cancel may have come in; without this
    // test the transfer would still be started.
    if (ok && m->cancel) {
        t->state = TRANSFER_STATE_CANCELLED;
        ok = false;
    }
    if (ok) {
        pu_mutex_unlock(&m->lock);
        ok = upload ? transfer_local_to_network(m, t) : transfer_network_to_local(m, t);
        pu_mutex_lock(&m->lock);
        // A true result from an upload means only that it ran. Its status handler has recorded a
        // failure or cancel in the state meanwhile, so both have to agree.
        ok = ok && t->state == TRANSFER_STATE_TRANSFERRING;
    }
    if (ok) {
        pu_log_dv(kTag, "--- transfer");
        return true;
    }
    // The status handler may have logged the task already; the flag keeps it to one record per
    // task.
    if (!t->logged) transfer_manager_write_log(m, t, log_status.c_str(), direction);
    pu_log_wv(kTag, "!!! transfer (%s)", t->id);
    // A cancel wins over whatever state the failure left, such as a transfer that broke because it
    // was being cancelled.
    if (m->cancel)
        t->state = TRANSFER_STATE_CANCELLED;
    else if (t->state == TRANSFER_STATE_TRANSFERRING)
        t->state = TRANSFER_STATE_ERROR;
    return false;
}

// The storage name of an upload batch: the destination's name of its record destination.
void read_storage_name(transfer_manager *m) {
    if (!m->dst_container_id || !*m->dst_container_id || !m->dst_control_url) return;
    // Copies, because the lock is released during the request and the manager's strings must not
    // be read without it.
    const std::string url = m->dst_control_url, dest = m->dst_container_id;
    pu_array pairs;
    record_destination_pair_array_init(&pairs);
    // Opens the lock for the network request, so that status calls and a cancel are not held up by
    // a slow destination. If the request fails, the batch goes on without a storage name.
    pu_mutex_unlock(&m->lock);
    const bool ok = hdrl_get_record_destinations(url.c_str(), &pairs);
    pu_mutex_lock(&m->lock);
    const uint32_t n = ok ? pu_array_count(&pairs) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const auto *p = static_cast<const record_destination_pair *>(pu_array_get_pos(&pairs, i));
        if (p->dest_id && dest == p->dest_id) set(&m->storage_name, p->name);
    }
    record_destination_pair_array_free(&pairs);
}

// Called with the main lock held and returns with it held; in between it is released while the
// mover works. cloned_by_copy remembers that the mark was set here, so a later failure does not
// remove a mark the item had before.
void run_local(transfer_manager *m, transfer_task *t) {
    if (!m->local_move && !t->cloned) t->cloned_by_copy = set_cloned(m, t->id, true);
    // An item that already lies in the destination container is done without any file being
    // touched.
    if (m->dst_container_id && t->parent_id && strcmp(t->parent_id, m->dst_container_id) == 0) {
        mark_done(t);
        return;
    }
    t->state = TRANSFER_STATE_TRANSFERRING;
    if (!m->dst_dir || !t->file_path ||
        !file_mover_start(&m->mover, t->file_path, m->dst_dir, t->title, m->local_move,
                          on_mover_status, on_mover_progress, on_before_file, on_after_file, m)) {
        // The mover did not start, so its status handler will not run; the state and the clone
        // mark have to be settled here.
        settle(t);
        if (t->cloned_by_copy) set_cloned(m, t->id, false);
        return;
    }
    pu_mutex_unlock(&m->lock);
    file_mover_wait(&m->mover);
    pu_mutex_lock(&m->lock);
    // Still TRANSFERRING means that the mover ended without its handler settling the task, which
    // counts as an error.
    if (t->state == TRANSFER_STATE_TRANSFERRING) settle(t);
}

// Runs one batch with the main lock held, except where the steps below release it. Tasks run one
// after another in list order, and a failed one does not stop the rest.
void transfer_thread(void *argument) {
    auto *m = static_cast<transfer_manager *>(argument);
    pu_log_dv(kTag, "+++ transfer_thread");
    pu_mutex_lock(&m->lock);
    // The count and the task pointers stay valid while the lock is released, because prepare()
    // refuses to touch the list as long as running is set.
    const uint32_t n = pu_array_count(&m->tasks);
    m->batch_tasks = m->tts ? n : 0;
    m->uploads_started = 0;
    // The first task speaks for all: each function that sets up a batch gives its tasks one source
    // and one destination type.
    if (n > 0 && static_cast<transfer_task *>(pu_array_get_pos(&m->tasks, 0))->dst_type ==
                     TRANSFER_TYPE_NETWORK)
        read_storage_name(m);
    for (uint32_t i = 0; i < n; ++i) {
        auto *t = static_cast<transfer_task *>(pu_array_get_pos(&m->tasks, i));
        // A cancel turns waiting tasks into cancelled ones at once, so they are passed over here.
        if (t->state != TRANSFER_STATE_WAITING) continue;
        m->current = t;
        if (t->src_type == TRANSFER_TYPE_NETWORK && t->dst_type == TRANSFER_TYPE_LOCAL) {
            notify(m, kNotifyIncoming, true);
            if (transfer(m, t)) {
                mark_done(t);
            } else {
                pu_log_wv(kTag, "download %s from %s did not complete", t->id,
                          m->src_host != nullptr ? m->src_host : "");
                settle(t);
            }
            notify(m, kNotifyIncoming, false);
        } else if (t->src_type == TRANSFER_TYPE_LOCAL && t->dst_type == TRANSFER_TYPE_NETWORK) {
            notify(m, kNotifyOutgoing, true);
            // Counted before the transfer starts, so that the last upload finds the count equal to
            // batch_tasks and can carry the power-off request.
            ++m->uploads_started;
            if (transfer(m, t)) {
                mark_done(t);
            } else {
                pu_log_wv(kTag, "upload %s to %s did not complete", t->id,
                          m->dst_control_url != nullptr ? m->dst_control_url : "");
                settle(t);
            }
            notify(m, kNotifyOutgoing, false);
        } else if (t->src_type == TRANSFER_TYPE_LOCAL && t->dst_type == TRANSFER_TYPE_LOCAL) {
            run_local(m, t);
        } else {
            t->state = TRANSFER_STATE_ERROR;
        }
    }
    // Tasks a cancel reached before they started.
    for (uint32_t i = 0; m->cancel && i < n; ++i) {
        auto *t = static_cast<transfer_task *>(pu_array_get_pos(&m->tasks, i));
        if (t->state == TRANSFER_STATE_WAITING) t->state = TRANSFER_STATE_CANCELLED;
    }
    // Everything is reset under one hold of the lock before the waiters are woken, so whoever
    // returns from transfer_manager_wait() can prepare the next batch straight away. The task list
    // stays for transfer_manager_get_tasks().
    m->current = nullptr;
    m->cancel = false;
    m->running = false;
    clear_batch(m);
    pu_cond_broadcast(&m->end_cond);
    pu_mutex_unlock(&m->lock);
    pu_log_dv(kTag, "--- transfer_thread");
}

}  // namespace

bool transfer_manager_destroy_object(transfer_manager *m, const char *id) {
    return destroy_object(m, id);
}

// Builds the record from strings that belong to the task and the manager, which is why the caller
// must hold the main lock and the record itself is not freed.
void transfer_manager_write_log(transfer_manager *m, transfer_task *task, const char *status,
                                uint32_t direction) {
    pu_thread_sleep(1);
    uint64_t now = 0;
    pu_time_msec(&now);
    transfer_log_record r;
    transfer_log_record_init(&r);
    r.time = now;
    r.title = task->title ? task->title : const_cast<char *>("");
    r.server = m->server_name ? m->server_name : const_cast<char *>("");
    // An empty storage name is recorded as absent.
    r.storage = m->storage_name && *m->storage_name ? m->storage_name : nullptr;
    r.status = const_cast<char *>(status);
    r.has_rating = task->has_rating;
    r.rating = task->rating;
    r.direction = direction;
    if (m->log) logdb_add(m->log, &r);
    // Set even when there is no log, so transfer() does not try a second time.
    task->logged = true;
}

pu_bool transfer_manager_init(transfer_manager *m, void *service, pupnp *upnp, logdb *log) {
    // The zeroed memory is what the rest relies on: empty strings are null pointers, which clear()
    // and set() can free, and no flag is set.
    memset(m, 0, sizeof *m);
    m->service = service;
    m->upnp = upnp;
    m->log = log;
    transfer_task_array_init(&m->tasks);
    pu_thread_init(&m->thread);
    // The chain stops at the first step that fails, and the caller gets false.
    bool ok = pu_mutex_create(&m->lock);
    ok = ok && pu_cond_create(&m->end_cond);
    ok = ok && pu_mutex_create(&m->pause_lock);
    ok = ok && pu_cond_create(&m->pause_cond);
    ok = ok && file_mover_init(&m->mover);
    ok = ok && msd_uploader_init(&m->uploader, upnp, nullptr) && upload_rewrite_register();
    // Maker elements that downloads keep in the stored DIDL-Lite.
    ok = ok && pav_didl_register_namespace("move", "urn:schemas-toshiba-co-jp:movemetadata-1-0/") &&
         pav_didl_register_element_name("move:X_move_support", 6) &&
         pav_didl_register_namespace("av", "urn:schemas-sony-com:av") &&
         pav_didl_register_element_name("av:COGCount", 6) &&
         pav_didl_register_namespace("shp", "urn:schemas-sharp-co-jp:shp") &&
         pav_didl_register_element_name("shp:ccnum", 6) &&
         pav_didl_register_namespace("pxn", "urn:schemas-panasonic-com:pxn") &&
         pav_didl_register_attribute_name("pxn:CopyCount", 6) &&
         pav_didl_register_namespace("regza", "urn:schemas-toshiba-co-jp:regzadata-1-0/") &&
         pav_didl_register_element_name("regza:copycount", 6);
    if (!ok) pu_log_ev(kTag, "cannot initialise the transfer manager");
    return ok;
}

// Stopping cancels a running batch and waits for it, but the thread itself is collected by the
// join. Only after that may the mover, the uploader and the locks go, since the thread and its
// handlers use them to the end. The caller must make sure that no other call is still in progress.
void transfer_manager_free(transfer_manager *m) {
    transfer_manager_stop(m);
    if (m->thread_started) pu_thread_join(&m->thread);
    file_mover_free(&m->mover);
    msd_uploader_free(&m->uploader);
    transfer_task_array_free(&m->tasks);
    clear_batch(m);
    clear(&m->download_dir);
    pu_cond_free(&m->pause_cond);
    pu_mutex_free(&m->pause_lock);
    pu_cond_free(&m->end_cond);
    pu_mutex_free(&m->lock);
}

// The synchroniser keeps its own pointer to the database, so both are changed together.
void transfer_manager_set_cds(transfer_manager *m, pcdsrdb *cds) {
    guard g(&m->lock);
    m->cds = cds;
    m->sync.db = cds;
}

void transfer_manager_set_metadata_updater(transfer_manager *m,
                                           transfer_manager_metadata_updater updater,
                                           void *context) {
    guard g(&m->lock);
    m->updater = updater;
    m->updater_context = context;
}

void transfer_manager_set_sync(transfer_manager *m, fs_sync *sync) {
    guard g(&m->lock);
    m->sync.sync = sync;
}

void transfer_manager_set_sync_dirs(transfer_manager *m, const pu_str_array *patterns) {
    file_mover_set_sync_dirs(&m->mover, patterns);
}

pu_bool transfer_manager_add_same_volume_root(transfer_manager *m, const char *path) {
    return file_mover_add_same_volume_root(&m->mover, path);
}

void transfer_manager_clear_top_dirs(transfer_manager *m) {
    file_mover_clear_top_dirs(&m->mover);
}

pu_bool transfer_manager_add_top_dir(transfer_manager *m, const char *path) {
    return file_mover_add_top_dir(&m->mover, path);
}

// Needs the content database to be set. It can be called again after a stop, and a notifier found
// earlier is then kept.
pu_bool transfer_manager_start(transfer_manager *m) {
    guard g(&m->lock);
    if (!m->cds) {
        pu_log_wv(kTag, "no content database: the transfer manager does not start");
        return false;
    }
    pupnp_dvc_service *service = nullptr;
    if (!m->notifier && m->upnp &&
        dmspu_upnp_find_service_by_type(m->upnp, pmtm_urn(1), PMTM_SERVICE_ID, &service) &&
        service) {
        m->notifier = reinterpret_cast<transfer_manager_status_notifier>(pupnp_query_interface_get(
            service->query_interface, pmtm_service_interface_name_notify_status()));
        // The context is the address of the service's instance field, not the field's value.
        if (m->notifier) m->notifier_context = &service->instance;
    }
    if (!m->notifier)
        pu_log_iv(kTag, "no X_MediaTransportManager service: transfers run unreported");
    // pause_between() also reads this flag, so clearing it ends a batch at its next pause.
    m->started = true;
    return true;
}

// The order matters: the flag is cleared first, then a pausing thread is woken to see it, and the
// cancel at the end returns once the batch is over. Each lock is released before the next is
// taken.
void transfer_manager_stop(transfer_manager *m) {
    pu_log_dv(kTag, "+++ stop");
    {
        guard g(&m->lock);
        m->started = false;
    }
    {
        guard g(&m->pause_lock);
        pu_cond_broadcast(&m->pause_cond);
    }
    transfer_manager_cancel(m);
    pu_log_dv(kTag, "--- stop");
}

// Prepares an upload batch, all or nothing: if one id cannot be turned into a task, the list is
// emptied and false is returned. Nothing is sent yet; transfer_manager_start_thread() begins the
// work. The lock is held throughout, so no thread can start on half a list.
pu_bool transfer_manager_set_task(transfer_manager *m, const char *dst_udn,
                                  const char *dst_upload_profiles, const char *dst_control_url,
                                  const char *dst_container_id, const char *src_ids,
                                  const char *schedule_ids, const char *local_address, pu_bool tts,
                                  const char *xsrs_control_url, uint32_t pause_sec,
                                  uint32_t res_criteria, pu_bool bdz_move) {
    pu_log_dv(kTag, "+++ transfer_manager_set_task");
    guard g(&m->lock);
    if (!prepare(m)) {
        pu_log_wv(kTag, "!!! transfer_manager_set_task");
        return false;
    }
    m->tts = tts;
    m->bdz_move = bdz_move;
    std::vector<std::string> ids, schedules;
    bool ok = m->cds && dst_control_url && *dst_control_url && split_ids(src_ids, &ids);
    if (ok && schedule_ids && *schedule_ids) {
        pu_str_array list;
        pu_str_array_init(&list);
        // Schedules are matched to sources by position and may be fewer: for sources "R1,R2" and
        // schedules "S1", R1 gets S1 and R2 gets none. More schedules than sources is an error.
        ok = pu_csv_split(schedule_ids, &list) && pu_array_count(&list.list) <= ids.size();
        for (uint32_t i = 0; ok && i < pu_array_count(&list.list); ++i)
            schedules.emplace_back(pu_str_array_get_pos(&list, i));
        pu_str_array_free(&list);
        if (!ok) pu_log_wv(kTag, "more schedule ids than source ids: %s", schedule_ids);
    }
    pu_ip address;
    // A missing or unusable address is not an error; the metadata is then read without one.
    const bool has_address =
        local_address && *local_address && pu_ip_set(&address, local_address, 0);
    for (size_t i = 0; ok && i < ids.size(); ++i) {
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        pav_didl_object *object = nullptr;
        transfer_task t;
        ok = dmspu_cdsrdb_browse_metadata(m->cds, ids[i].c_str(), has_address ? &address : nullptr,
                                          &object, &objects) &&
             transfer_task_init_from_object(&t, object, TRANSFER_TYPE_LOCAL, TRANSFER_TYPE_NETWORK,
                                            false, false, TRANSFER_STATE_WAITING, res_criteria);
        if (ok) {
            const char *schedule =
                i < schedules.size() && !schedules[i].empty() ? schedules[i].c_str() : nullptr;
            // Once the append succeeds the list owns the task's strings, so t is freed only when
            // one of these steps fails.
            ok = transfer_task_set_schedule_id(&t, schedule) &&
                 transfer_task_set_dst_udn(&t, dst_udn) && pu_array_catn(&m->tasks, &t, 1);
            if (!ok) transfer_task_free(&t);
        }
        if (!ok) pu_log_wv(kTag, "!set_task(): id=%s", ids[i].c_str());
        pav_didl_object_array_free_object(&objects);
    }
    // An empty recorder URL is stored as null, since delete_schedule() tests for null before it
    // sends a request.
    ok = ok && set(&m->local_address, local_address) && set(&m->dst_udn, dst_udn) &&
         set(&m->dst_control_url, dst_control_url) &&
         set(&m->xsrs_control_url,
             xsrs_control_url && *xsrs_control_url ? xsrs_control_url : nullptr) &&
         msd_uploader_set_destination(&m->uploader, dst_udn, dst_control_url, dst_container_id,
                                      tts) &&
         set(&m->dst_container_id, dst_container_id) &&
         set(&m->upload_profiles, dst_upload_profiles);
    m->pause_sec = pause_sec;
    if (!ok) {
        transfer_task_array_truncate(&m->tasks);
        pu_log_wv(kTag, "!!! transfer_manager_set_task");
        return false;
    }
    pu_log_dv(kTag, "--- transfer_manager_set_task");
    return true;
}

// Prepares a download batch, all or nothing like an upload batch. The metadata comes from the
// source server, one request for each id, and the lock is held meanwhile, so other calls on the
// manager wait until the server has answered.
pu_bool transfer_manager_set_network_transfer_task_dn(
    transfer_manager *m, const char *src_udn, const char *src_host, const char *src_control_url,
    const char *src_ids, const char *dst_container_id, pu_bool tts, pu_bool dlmv,
    uint32_t res_criteria, pu_bool bdz_move) {
    pu_log_dv(kTag, "+++ transfer_manager_set_network_transfer_task_dn");
    guard g(&m->lock);
    if (!prepare(m)) {
        pu_log_wv(kTag, "!!! transfer_manager_set_network_transfer_task_dn");
        return false;
    }
    std::vector<std::string> ids;
    bool ok = true;
    if ((!src_udn || !*src_udn) && (!src_ids || !*src_ids)) {
        pu_log_wv(kTag, "a download batch names neither a source server nor objects");
        ok = false;
    }
    ok = ok && src_host && *src_host && src_control_url && split_ids(src_ids, &ids);
    m->tts = tts;
    m->bdz_move = bdz_move;
    ok = ok && set(&m->src_udn, src_udn) && set(&m->src_host, src_host);
    // The destination container is optional, but one that is named must exist in the content
    // database and have a file path.
    if (ok && dst_container_id && *dst_container_id) {
        std::string dir;
        ok = set(&m->dst_container_id, dst_container_id) &&
             object_path(m, dst_container_id, &dir) && set(&m->dst_dir, dir.c_str());
    }
    pu_str_array headers;
    pu_str_array_init(&headers);
    // Sent with empty values in each Browse request below.
    for (const char *h : {"X-ParentalLock", "X_JLABS_PLR", "PEMRA-PPL"})
        ok = ok && pu_http_header_set_str(&headers, h, "", true);
    for (const std::string &id : ids) {
        if (!ok) break;
        pu_uchar_array result;
        pu_uchar_array_init(&result);
        char status[8] = {0};
        char *code = nullptr, *description = nullptr;
        uint32_t returned = 0;
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        // The answer must parse and hold exactly one object; an empty result fails the whole batch
        // just as an HTTP error does.
        ok = dmspu_soap_client_cds_browse_with_header(
                 src_control_url, id.c_str(), "BrowseMetadata", "*", 0, 0, "", &result, &returned,
                 nullptr, nullptr, &headers, status, &code, &description) &&
             pav_didl_parser_packed_parse(pu_uchar_array_str(&result),
                                          strlen(pu_uchar_array_str(&result)), &objects) &&
             pu_array_count(&objects) == 1;
        // Freed on success and failure alike, as an error answer is what fills them.
        pu_alloc_free(code);
        pu_alloc_free(description);
        transfer_task t;
        if (ok) {
            const auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
            const char *n = pav_didl_get_element_name("arib:objectType");
            const pav_didl_object_property *p =
                n ? pav_didl_object_property_array_find(o->properties, n, 0) : nullptr;
            // True only in a tts batch and for an object type that starts with ARIB_; an item
            // without the property gives false.
            const bool arib = tts && p && strncmp(p->value, "ARIB_", 5) == 0;
            ok = transfer_task_init(&t, id.c_str(), pu_uchar_array_str(&result),
                                    TRANSFER_TYPE_NETWORK, TRANSFER_TYPE_LOCAL, arib, dlmv,
                                    TRANSFER_STATE_WAITING, res_criteria);
            // A task the list did not take still belongs to this function and is freed here.
            if (ok && !pu_array_catn(&m->tasks, &t, 1)) {
                transfer_task_free(&t);
                ok = false;
            }
        }
        if (!ok) pu_log_wv(kTag, "!set_task_dn(): id=%s", id.c_str());
        pav_didl_object_array_free_object(&objects);
        pu_array_free(&result);
    }
    pu_str_array_free(&headers);
    ok = ok && set(&m->src_control_url, src_control_url);
    if (!ok) {
        transfer_task_array_truncate(&m->tasks);
        pu_log_wv(kTag, "!!! transfer_manager_set_network_transfer_task_dn");
        return false;
    }
    pu_log_dv(kTag, "--- transfer_manager_set_network_transfer_task_dn");
    return true;
}

// Prepares a copy or move inside this server, again all or nothing. The destination must be a
// container with a file path, because the mover works on folders.
pu_bool transfer_manager_set_local_task(transfer_manager *m, const char *dst_container_id,
                                        const char *src_ids, pu_bool move) {
    guard g(&m->lock);
    if (!prepare(m)) return false;
    std::vector<std::string> ids;
    std::string dir;
    bool ok = dst_container_id && set(&m->dst_container_id, dst_container_id) &&
              object_path(m, dst_container_id, &dir) && set(&m->dst_dir, dir.c_str()) &&
              split_ids(src_ids, &ids);
    // Applies to the whole batch; a batch cannot mix copies and moves.
    m->local_move = move;
    for (const std::string &id : ids) {
        if (!ok) break;
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        pav_didl_object *object = nullptr;
        transfer_task t;
        ok = dmspu_cdsrdb_browse_metadata(m->cds, id.c_str(), nullptr, &object, &objects) &&
             transfer_task_init_from_object(&t, object, TRANSFER_TYPE_LOCAL, TRANSFER_TYPE_LOCAL,
                                            false, false, TRANSFER_STATE_WAITING,
                                            TRANSFER_RES_CRITERIA_ORIGINAL);
        if (ok && !pu_array_catn(&m->tasks, &t, 1)) {
            transfer_task_free(&t);
            ok = false;
        }
        pav_didl_object_array_free_object(&objects);
    }
    if (!ok) {
        pu_log_wv(kTag, "Failed to set task.");
        transfer_task_array_truncate(&m->tasks);
    }
    return ok;
}

// The name lasts for one batch: it is cleared when the transfer thread ends, so it has to be set
// again before the next one.
pu_bool transfer_manager_set_dst_name(transfer_manager *m, const char *friendly_name) {
    guard g(&m->lock);
    return set(&m->server_name, friendly_name);
}

// Unlike the destination name, this path is kept from batch to batch until the manager is freed.
pu_bool transfer_manager_set_download_dir(transfer_manager *m, const char *path) {
    guard g(&m->lock);
    return set(&m->download_dir, path);
}

void transfer_manager_set_tshr_manager(transfer_manager *m, tshr_manager *tracker) {
    guard g(&m->lock);
    m->tracker = tracker;
    msd_uploader_set_tshr_manager(&m->uploader, tracker);
}

void transfer_manager_set_ake_port(transfer_manager *m, uint16_t port) {
    msd_uploader_set_ake_port(&m->uploader, port);
}

// Returns false while a batch is running. The flags are set before the thread is created, and the
// new thread first waits for the lock held here, so it sees them complete.
pu_bool transfer_manager_start_thread(transfer_manager *m, pu_bool power_off) {
    guard g(&m->lock);
    if (m->running) return false;
    if (m->thread_started) {
        // The previous batch's thread has ended (running is clear); collect it.
        pu_thread_join(&m->thread);
        m->thread_started = false;
    }
    m->power_off = power_off;
    m->running = true;
    m->cancel = false;
    if (!pu_thread_create(&m->thread, 0, transfer_thread, m)) {
        // Without this reset transfer_manager_wait() would wait for a thread that does not exist.
        m->running = false;
        pu_log_ev(kTag, "cannot start the transfer thread");
        return false;
    }
    m->thread_started = true;
    pu_thread_set_priority(&m->thread, kThreadPriority);
    return true;
}

// Stops whichever part is at work and returns when the batch has ended. It must not be called from
// the transfer thread, for instance out of the notifier, since only that thread can end the wait.
void transfer_manager_cancel(transfer_manager *m) {
    pu_mutex_lock(&m->lock);
    if (!m->running) {
        pu_mutex_unlock(&m->lock);
        return;
    }
    m->cancel = true;
    const uint32_t n = pu_array_count(&m->tasks);
    bool download = false;
    // Waiting tasks show as cancelled at once; the running one is settled by its own handlers.
    for (uint32_t i = 0; i < n; ++i) {
        auto *t = static_cast<transfer_task *>(pu_array_get_pos(&m->tasks, i));
        if (t->state == TRANSFER_STATE_WAITING) t->state = TRANSFER_STATE_CANCELLED;
        download = download || t->src_type == TRANSFER_TYPE_NETWORK;
    }
    file_mover_cancel(&m->mover);
    // Released before the uploader is cancelled, because the upload's status handler needs this
    // lock to settle the task.
    pu_mutex_unlock(&m->lock);
    msd_uploader_cancel(&m->uploader);
    {
        guard g(&m->pause_lock);
        pu_cond_broadcast(&m->pause_cond);
    }
    // The downloader takes no manager as an argument, so it is cancelled only when this batch
    // contains a download.
    if (download) downloader_cancel();
    transfer_manager_wait(m);
}

// Returns at once when no batch is running. The loop tests the flag again after each wake-up, as a
// condition variable may wake without a broadcast.
void transfer_manager_wait(transfer_manager *m) {
    guard g(&m->lock);
    while (m->running) pu_cond_wait(&m->end_cond, &m->lock);
}

// Gives the caller copies taken under the lock, so they can be read while the batch goes on. The
// array must be initialised; what it held is discarded, and on failure it comes back empty.
pu_bool transfer_manager_get_tasks(transfer_manager *m, pu_array *out) {
    guard g(&m->lock);
    transfer_task_array_truncate(out);
    const uint32_t n = pu_array_count(&m->tasks);
    for (uint32_t i = 0; i < n; ++i) {
        transfer_task copy;
        if (!transfer_task_copy(static_cast<transfer_task *>(pu_array_get_pos(&m->tasks, i)),
                                &copy) ||
            !pu_array_catn(out, &copy, 1)) {
            transfer_task_array_truncate(out);
            return false;
        }
    }
    return true;
}

pu_bool transfer_manager_is_running(transfer_manager *m) {
    guard g(&m->lock);
    return m->running;
}
