// The crawler record, its settings, lists and notifications (see pcrawler_fs.h).
#include "crawler/pcrawler_fs.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "crawler/pcrawler_fs_task.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

// Keeps the crawler's shared record: sets it up and tears it down, holds its settings and callback
// lists, and passes changes on to the registered callbacks. Running and suspended are atomic
// flags, readable from other threads without a lock. Callbacks can be added only while the crawler
// is not running, so the lists are walked without a lock. Events are queued by one call and later
// popped and delivered by another, which runs the listeners one by one, each in its own write
// transaction. Init comes before all other calls; when it fails it undoes its work and leaves a
// zeroed record.
constexpr char k_tag[] = "pcrawler_fs";
// The longest single sleep of a suspended crawler before it looks at its flags again.
constexpr uint32_t k_wait_ms = 100;
constexpr char k_no_dlna_managed[] = "00000000";

// The copy is made before the old string is freed, so a failed copy leaves the old value in place,
// and text may even be the field's own string. The field must hold null or a string that
// pu_alloc_free can release.
bool replace(char **field, const char *text) {
    char *copy = nullptr;
    if (!pu_str_clone(text, &copy)) return false;
    pu_alloc_free(*field);
    *field = copy;
    return true;
}

// Null and the k_no_dlna_managed text are both stored as null, so a reader has one case to test
// for. Clearing the field needs no memory and cannot fail.
bool set_dlna_managed(char **field, const char *value) {
    if (value == nullptr || pu_str_diff(value, k_no_dlna_managed) == 0) {
        pu_alloc_free(*field);
        *field = nullptr;
        return true;
    }
    return replace(field, value);
}

// Adding a function that is already in the list only replaces its user pointer and keeps its
// place, so one function cannot be registered twice with different users. The lists hold a general
// function type; each caller must cast back to the exact type of its list before the call.
bool add_callback(const pcrawler_fs *crawler, pu_array *list, void (*function)(void), void *user) {
    if (function == nullptr || pcrawler_fs_is_running(crawler)) return false;
    for (uint32_t i = 0; i < pu_array_count(list); ++i) {
        auto *c = static_cast<pcrawler_fs_callback *>(pu_array_get_pos(list, i));
        if (c->function == function) {
            c->user = user;
            return true;
        }
    }
    const pcrawler_fs_callback c = {function, user};
    return pu_array_catn(list, &c, 1);
}

// The pointer leads into the array's own storage, so it must not be kept across an addition to the
// list.
const pcrawler_fs_callback *callback_at(const pu_array *list, uint32_t i) {
    return static_cast<const pcrawler_fs_callback *>(pu_array_get_pos(list, i));
}

pu_bool call_listener(const pcrawler_fs_callback *c, pcrawler_fs_cds_context *context) {
    return reinterpret_cast<pcrawler_fs_event_listener>(c->function)(context, nullptr, c->user);
}

// The files told not listed, with the reason told. Bounded: when full it starts afresh, so a
// share of very many such files is told again rather than held in memory.
struct unlisted_files {
    static constexpr size_t limit = 8192;
    // Guards reasons only; the creation of the whole object is guarded separately in
    // pcrawler_fs_log_unlisted.
    std::mutex lock;
    // Maps a path to the reason last logged for it.
    std::unordered_map<std::string, std::string> reasons;
};

}  // namespace

pu_bool pcrawler_fs_init(pcrawler_fs *crawler, pcdsrdb *db) {
    // Makes all pointers null, which replace relies on when it frees the old value and the failure
    // path relies on for strings that were never set.
    memset(crawler, 0, sizeof *crawler);
    crawler->db = db;
    pu_str_array_init(&crawler->shared_file_types);
    pu_array_init(&crawler->listeners, sizeof(pcrawler_fs_callback));
    pu_array_init(&crawler->object_filters, sizeof(pcrawler_fs_callback));
    pu_array_init(&crawler->item_hooks, sizeof(pcrawler_fs_callback));
    pu_ptr_array_init(&crawler->tasks);
    pu_str_array_init(&crawler->synced_paths);
    pu_str_array_init(&crawler->failed_paths);
    pu_thread_init(&crawler->worker);
    crawler->restricted = 1;
    int made = 0;  // how many of the locks exist, in the order below
    // The chain stops at the first failure, so made tells exactly what must be undone. If
    // pu_cond_create fails, made is 2, and only wait_lock and task_lock are released below.
    bool ok = pu_mutex_create(&crawler->task_lock) && ++made &&
              pu_mutex_create(&crawler->wait_lock) && ++made && pu_cond_create(&crawler->wake) &&
              ++made && pu_mutex_create(&crawler->state_lock) && ++made &&
              pcrawler_fs_event_queue_init(&crawler->event_queue) && ++made &&
              pu_mutex_create(&crawler->types_lock) && ++made;
    // These run only when all the locks exist. If one copy fails, made is already 6 and the
    // strings after it are still null.
    ok = ok && replace(&crawler->root_container_id, PCRAWLER_FS_ROOT_CONTAINER_ID) &&
         replace(&crawler->root_container_title, PCRAWLER_FS_ROOT_CONTAINER_TITLE) &&
         replace(&crawler->object_id_prefix, PCRAWLER_FS_OBJECT_ID_PREFIX) &&
         replace(&crawler->container_dlna_managed, PCRAWLER_FS_CONTAINER_DLNA_MANAGED) &&
         replace(&crawler->item_dlna_managed, PCRAWLER_FS_ITEM_DLNA_MANAGED);
    if (ok) return true;
    pu_log_ev(k_tag, "crawler cannot be initialised");
    // Undoes the creations in reverse. Each number is the position in the chain above, so a lock
    // that is added or moved there needs the same change here.
    if (made >= 6) pu_mutex_free(&crawler->types_lock);
    if (made >= 5) pcrawler_fs_event_queue_free(&crawler->event_queue);
    if (made >= 4) pu_mutex_free(&crawler->state_lock);
    if (made >= 3) pu_cond_free(&crawler->wake);
    if (made >= 2) pu_mutex_free(&crawler->wait_lock);
    if (made >= 1) pu_mutex_free(&crawler->task_lock);
    pu_alloc_free(crawler->root_container_id);
    pu_alloc_free(crawler->root_container_title);
    pu_alloc_free(crawler->object_id_prefix);
    pu_alloc_free(crawler->container_dlna_managed);
    pu_alloc_free(crawler->item_dlna_managed);
    memset(crawler, 0, sizeof *crawler);
    return false;
}

// Does not stop or join the worker, so no thread may still be using the crawler when this is
// called. The database, the parser registry and the populator manager are not released; they
// belong to others.
void pcrawler_fs_free(pcrawler_fs *crawler) {
    pcrawler_fs_event_queue_free(&crawler->event_queue);
    pu_str_array_free(&crawler->shared_file_types);
    pu_array_free(&crawler->listeners);
    pu_array_free(&crawler->object_filters);
    pu_array_free(&crawler->item_hooks);
    // The crawler owns its tasks, and the array holds only pointers, so each task is freed before
    // the array is.
    for (uint32_t i = 0; i < pu_array_count(&crawler->tasks); ++i) {
        pcrawler_fs_task_free(
            static_cast<pcrawler_fs_task *>(pu_ptr_array_get_pos(&crawler->tasks, i)));
    }
    pu_array_free(&crawler->tasks);
    pu_str_array_free(&crawler->synced_paths);
    pu_str_array_free(&crawler->failed_paths);
    pu_alloc_free(crawler->space_wait_path);
    // The member has no type of its own in the record; without the cast the map and the mutex
    // would not be destroyed.
    delete static_cast<unlisted_files *>(crawler->unlisted);
    pu_alloc_free(crawler->root_container_id);
    pu_alloc_free(crawler->root_container_title);
    pu_alloc_free(crawler->object_id_prefix);
    pu_alloc_free(crawler->container_dlna_managed);
    pu_alloc_free(crawler->item_dlna_managed);
    pu_cond_free(&crawler->wake);
    pu_mutex_free(&crawler->types_lock);
    pu_mutex_free(&crawler->state_lock);
    pu_mutex_free(&crawler->wait_lock);
    pu_mutex_free(&crawler->task_lock);
    memset(crawler, 0, sizeof *crawler);
}

// Logs the first report of a path, and any later one with a changed reason, as a warning or as
// information; the same reason again goes to the debug level. A file refused for one reason on
// three passes thus gives one visible line and two debug lines.
void pcrawler_fs_log_unlisted(pcrawler_fs *crawler, const char *tag, pu_bool warning,
                              const char *path, const char *format, ...) {
    // Longer reasons are cut to 511 characters, and the comparison below sees only the cut text.
    char reason[512];
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    if (path == nullptr) path = "";
    bool repeat = false;
    {
        // Made at the first use; the crawler's own locks guard other state.
        static std::mutex creation;
        unlisted_files *files = nullptr;
        {
            // Held only while the object is made or fetched, so two threads cannot both create it.
            // This mutex is shared by all crawlers; the map itself is guarded by files->lock.
            std::lock_guard<std::mutex> guard(creation);
            // When memory is short, files stays null and the message is logged as if it were new.
            if (crawler->unlisted == nullptr) crawler->unlisted = new (std::nothrow) unlisted_files;
            files = static_cast<unlisted_files *>(crawler->unlisted);
        }
        if (files != nullptr) {
            std::lock_guard<std::mutex> guard(files->lock);
            try {
                auto found = files->reasons.find(path);
                if (found != files->reasons.end() && found->second == reason) {
                    repeat = true;
                } else {
                    // The limit is tested before the entry is stored: with 8192 paths held, the
                    // next new path empties the map and is then its only entry. A changed reason
                    // for a known path can empty it as well.
                    if (files->reasons.size() >= unlisted_files::limit) files->reasons.clear();
                    files->reasons[path] = reason;
                }
            } catch (...) {
                // Without memory the line is logged again next time; nothing else changes.
            }
        }
    }
    // Logging happens after both locks are released, so slow log output does not hold up other
    // threads.
    if (repeat)
        pu_log_dv(tag, "%s is not listed: %s", path, reason);
    else if (warning)
        pu_log_wv(tag, "%s is not listed: %s", path, reason);
    else
        pu_log_iv(tag, "%s is not listed: %s", path, reason);
}

// Null is refused, and a failed copy keeps the former id; the title and the prefix below behave
// the same way.
pu_bool pcrawler_fs_set_root_container_id(pcrawler_fs *crawler, const char *id) {
    return id != nullptr && replace(&crawler->root_container_id, id);
}
pu_bool pcrawler_fs_set_root_container_title(pcrawler_fs *crawler, const char *title) {
    return title != nullptr && replace(&crawler->root_container_title, title);
}
pu_bool pcrawler_fs_set_object_id_prefix(pcrawler_fs *crawler, const char *prefix) {
    return prefix != nullptr && replace(&crawler->object_id_prefix, prefix);
}
// The string stays the crawler's property and is freed by the next successful set, so a caller
// that needs it longer must copy it. The same goes for the two getters below.
const char *pcrawler_fs_get_root_container_id(const pcrawler_fs *crawler) {
    return crawler->root_container_id;
}
const char *pcrawler_fs_get_root_container_title(const pcrawler_fs *crawler) {
    return crawler->root_container_title;
}
const char *pcrawler_fs_get_object_id_prefix(const pcrawler_fs *crawler) {
    return crawler->object_id_prefix;
}
void pcrawler_fs_set_restricted(pcrawler_fs *crawler, pu_bool restricted) {
    crawler->restricted = restricted ? 1 : 0;
}
pu_bool pcrawler_fs_set_container_dlna_managed(pcrawler_fs *crawler, const char *value) {
    return set_dlna_managed(&crawler->container_dlna_managed, value);
}
pu_bool pcrawler_fs_set_item_dlna_managed(pcrawler_fs *crawler, const char *value) {
    return set_dlna_managed(&crawler->item_dlna_managed, value);
}
// Only the pointer is kept, so the list must outlive its use by the crawler; the manager below is
// held in the same way.
void pcrawler_fs_set_parser_registry(pcrawler_fs *crawler, const pmedia_parser_factory_list *list) {
    crawler->parser_registry = list;
}
void pcrawler_fs_set_populator_manager(pcrawler_fs *crawler, pmetadata_populator_manager *manager) {
    crawler->populator_manager = manager;
}
// The copy is made under types_lock, so a thread that reads the types meanwhile does not see a
// half-replaced list.
pu_bool pcrawler_fs_set_shared_file_types(pcrawler_fs *crawler, const pu_multi_param *types) {
    if (types == nullptr) return false;
    pu_mutex_guard guard(&crawler->types_lock);
    return pu_str_array_copy(&crawler->shared_file_types, types);
}
// Hands out a copy instead of a pointer, so the caller can use the list after the lock is
// released.
pu_bool pcrawler_fs_get_shared_file_types(const pcrawler_fs *crawler, pu_multi_param *out) {
    if (out == nullptr) return false;
    // Locking changes the mutex, although the crawler is const for the caller.
    pu_mutex_guard guard(const_cast<pu_mutex *>(&crawler->types_lock));
    return pu_str_array_copy(out, &crawler->shared_file_types);
}
pu_bool pcrawler_fs_set_event_store(pcrawler_fs *crawler, prdb *key_value_db,
                                    const char *key_prefix) {
    return pcrawler_fs_event_queue_bind(&crawler->event_queue, key_value_db, key_prefix,
                                        crawler->db);
}

pu_bool pcrawler_fs_add_event_listener(pcrawler_fs *crawler, pcrawler_fs_event_listener listener,
                                       void *user) {
    return add_callback(crawler, &crawler->listeners, reinterpret_cast<void (*)(void)>(listener),
                        user);
}
pu_bool pcrawler_fs_add_object_filter(pcrawler_fs *crawler, pcrawler_fs_object_filter filter,
                                      void *user) {
    return add_callback(crawler, &crawler->object_filters, reinterpret_cast<void (*)(void)>(filter),
                        user);
}
pu_bool pcrawler_fs_add_item_hook(pcrawler_fs *crawler, pcrawler_fs_item_hook hook, void *user) {
    return add_callback(crawler, &crawler->item_hooks, reinterpret_cast<void (*)(void)>(hook),
                        user);
}

// The acquire load pairs with the release store in pcrawler_fs_set_running: a thread that sees the
// new flag also sees what was written before it was set.
pu_bool pcrawler_fs_is_running(const pcrawler_fs *crawler) {
    return __atomic_load_n(&crawler->running, __ATOMIC_ACQUIRE) != 0;
}
pu_bool pcrawler_fs_is_suspended(const pcrawler_fs *crawler) {
    return __atomic_load_n(&crawler->suspended, __ATOMIC_ACQUIRE) != 0;
}
// Only stores the flag and signals nobody; a suspended worker notices the change when its current
// wait ends.
void pcrawler_fs_set_running(pcrawler_fs *crawler, pu_bool running) {
    __atomic_store_n(&crawler->running, static_cast<uint8_t>(running ? 1 : 0), __ATOMIC_RELEASE);
}
void pcrawler_fs_set_suspended(pcrawler_fs *crawler, pu_bool suspended) {
    __atomic_store_n(&crawler->suspended, static_cast<uint8_t>(suspended ? 1 : 0),
                     __ATOMIC_RELEASE);
}
pu_bool pcrawler_fs_get_thread(const pcrawler_fs *crawler, pu_thread *out) {
    if (out == nullptr) return false;
    *out = crawler->worker;
    return true;
}

// Blocks while the crawler is suspended and returns whether it is still running, so a caller must
// end its work on false. Stopping the crawler also ends the wait, even if it is still suspended.
pu_bool pcrawler_fs_wait_while_suspended(pcrawler_fs *crawler) {
    if (pcrawler_fs_is_suspended(crawler)) {
        pu_log_iv(k_tag, "+++ suspended");
        bool waited = false;
        while (pcrawler_fs_is_suspended(crawler) && pcrawler_fs_is_running(crawler)) {
            pu_mutex_lock(&crawler->wait_lock);
            // The flag setters do not take wait_lock, so a signal can fall between the test above
            // and this wait. The timeout limits such a delay to about 100 ms.
            pu_cond_timedwait(&crawler->wake, &crawler->wait_lock, k_wait_ms);
            pu_mutex_unlock(&crawler->wait_lock);
            waited = true;
        }
        // The flag may be cleared between the first test and the loop's own test, and then there
        // was no wait to report.
        if (waited) pu_log_iv(k_tag, "--- suspended");
    }
    return pcrawler_fs_is_running(crawler);
}

// Gives each listener its own transaction, so a failure undoes only that listener's changes: if
// the second of three fails, the work of the first and third is still committed. The result is
// true whatever the listeners return.
pu_bool pcrawler_fs_notify_in_transactions(pcrawler_fs *crawler, pcdsrdb_connection *connection,
                                           int type, pav_didl_object *object, const char *path) {
    // One context serves all the listeners, so what one of them changes in it is seen by the next.
    pcrawler_fs_cds_context context;
    pcrawler_fs_cds_context_init(&context, PCRAWLER_FS_EVENT_SOURCE, type, object, crawler->db,
                                 connection, path);
    for (uint32_t i = 0; i < pu_array_count(&crawler->listeners); ++i) {
        if (!pcdsrdb_begin_with_flags(crawler->db, connection, PCDSRDB_WRITE)) {
            pu_log_wv(k_tag, "no transaction for listener %u of event %d", i, type);
            // This listener misses the event, as nothing here tries it again; the others still get
            // their turn.
            continue;
        }
        // The commit is tried only after the listener succeeded, and a failed commit is rolled
        // back too, so the next listener does not start inside an open transaction.
        if (!call_listener(callback_at(&crawler->listeners, i), &context) ||
            !pcdsrdb_commit(crawler->db, connection)) {
            pcdsrdb_rollback(crawler->db, connection);
        }
    }
    return true;
}

// Unlike pcrawler_fs_notify_in_transactions, this begins and ends no transaction and reports
// failure, so the caller decides what becomes of the changes.
pu_bool pcrawler_fs_notify(pcrawler_fs *crawler, pcdsrdb_connection *connection, int type,
                           pav_didl_object *object, const char *path) {
    pcrawler_fs_cds_context context;
    pcrawler_fs_cds_context_init(&context, PCRAWLER_FS_EVENT_SOURCE, type, object, crawler->db,
                                 connection, path);
    bool ok = true;
    for (uint32_t i = 0; i < pu_array_count(&crawler->listeners); ++i) {
        // The call stands left of the && so that the remaining listeners still run after one has
        // failed; the other way round, the first failure would silence them.
        ok = call_listener(callback_at(&crawler->listeners, i), &context) && ok;
    }
    return ok;
}

// Filters run in the order they were added, and the first refusal ends the walk. They share one
// didl buffer, so a later filter sees the edits of an earlier one. With no filters the object is
// accepted.
pu_bool pcrawler_fs_filter_object(pcrawler_fs *crawler, int kind, const char *path,
                                  pu_uchar_array *didl) {
    for (uint32_t i = 0; i < pu_array_count(&crawler->object_filters); ++i) {
        const pcrawler_fs_callback *c = callback_at(&crawler->object_filters, i);
        if (!reinterpret_cast<pcrawler_fs_object_filter>(c->function)(kind, path, didl, c->user)) {
            return false;
        }
    }
    return true;
}

// Stops at the first hook that returns false, so later hooks are not called; an empty list
// succeeds.
pu_bool pcrawler_fs_call_item_hooks(pcrawler_fs *crawler, pcrawler_fs_item_hook_info *info) {
    for (uint32_t i = 0; i < pu_array_count(&crawler->item_hooks); ++i) {
        const pcrawler_fs_callback *c = callback_at(&crawler->item_hooks, i);
        if (!reinterpret_cast<pcrawler_fs_item_hook>(c->function)(info, c->user)) return false;
    }
    return true;
}

// Only queues the event; the listeners hear of it when pcrawler_fs_deliver_event takes it out.
pu_bool pcrawler_fs_add_event(pcrawler_fs *crawler, const char *path, const pav_didl_object *object,
                              int type) {
    return pcrawler_fs_event_queue_add(&crawler->event_queue, path, object, type);
}

// Delivers one event per call; false means that none could be taken from the queue. The event is
// popped before the listeners run, so a listener's failure does not bring it back.
pu_bool pcrawler_fs_deliver_event(pcrawler_fs *crawler, pcdsrdb_connection *connection) {
    pcrawler_fs_pending_event event;
    if (!pcrawler_fs_event_queue_pop(&crawler->event_queue, &event)) return false;
    // Points into the event, so it must not be used once the event is freed. It may be null: the
    // log prints an empty string then, but the listeners get the null.
    const char *path = event.path;
    pu_log_iv(k_tag, "notify event. [path:%s] [type:%d]", path ? path : "", event.type);
    pu_elapse watch;
    pu_elapse_start(&watch);
    pcrawler_fs_notify_in_transactions(crawler, connection, PCRAWLER_FS_EVENT_BEGIN, nullptr, path);
    // A destroyed event goes through three rounds, begin, the event itself and end; other types
    // have the heavy sync round in between as a fourth.
    if (event.type != PCRAWLER_FS_EVENT_DESTROYED) {
        pcrawler_fs_notify_in_transactions(crawler, connection, PCRAWLER_FS_EVENT_HEAVY_SYNC,
                                           nullptr, path);
    }
    // An event posted without an object carries an empty one; listeners get NULL then.
    pav_didl_object *object = event.object.name != nullptr ? &event.object : nullptr;
    pcrawler_fs_notify_in_transactions(crawler, connection, event.type, object, path);
    // Sent whatever became of the earlier rounds, so that a listener can close what it opened at
    // the begin event.
    pcrawler_fs_notify_in_transactions(crawler, connection, PCRAWLER_FS_EVENT_END, nullptr, path);
    pu_log_iv(k_tag, "notified event in %u msec. [path:%s] [type:%d] ",
              static_cast<unsigned>(pu_elapse_total(&watch)), path ? path : "", event.type);
    // Comes after the last log line, which still prints the event's path and type.
    pcrawler_fs_pending_event_free(&event);
    return true;
}
