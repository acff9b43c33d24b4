// The playback-session list. Lookups are linear: a box serves a handful of transfers at once.
#include "server/services/session_manager.h"

#include <string.h>

#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

// Keeps the list of running playback sessions behind one mutex. A session is looked up by object
// id, remote address and remote port, but changed and removed by its numeric id; add reports only
// success, so a caller learns the id through get or the visitor. The field empty_since ties the
// calls together: it is 0 while the list holds a session and otherwise the monotonic second since
// which it has been empty. Init must come before all other calls, and free after the last of them.
constexpr const char *kTag = "session_manager";

// Holds the mutex for a scope, so every early return releases it. Locking can fail: callers must
// test ok() before touching the list, and the destructor unlocks only what was really locked.
// Copying is deleted because a copy would unlock a second time.
class locked {
public:
    explicit locked(session_manager *sessions) : lock_(&sessions->lock) {
        ok_ = pu_mutex_lock(lock_);
    }
    ~locked() {
        if (ok_) pu_mutex_unlock(lock_);
    }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;
    bool ok() const { return ok_; }

private:
    pu_mutex *lock_;
    bool ok_ = false;
};

// The result points into the array's own storage, so it is good only under the lock and until the
// array next changes.
playback_session *at(session_manager *sessions, uint32_t i) {
    return static_cast<playback_session *>(pu_array_get_pos(&sessions->sessions, i));
}

void free_strings(playback_session *session) {
    pu_alloc_free(session->object_id);
    pu_alloc_free(session->remote_ip);
    session->object_id = nullptr;
    session->remote_ip = nullptr;
}

// Returns the count when nothing matches, so callers compare the result with the count under the
// same lock.
uint32_t find_by_id(session_manager *sessions, uint32_t id) {
    const uint32_t n = pu_array_count(&sessions->sessions);
    for (uint32_t i = 0; i < n; ++i) {
        if (at(sessions, i)->id == id) return i;
    }
    return n;
}

// All three parts must match; the same client fetching the same object from another port is a
// separate session.
uint32_t find_by_triple(session_manager *sessions, const char *object_id, const char *remote_ip,
                        uint16_t remote_port) {
    const uint32_t n = pu_array_count(&sessions->sessions);
    for (uint32_t i = 0; i < n; ++i) {
        const playback_session *s = at(sessions, i);
        if (strcmp(s->object_id, object_id) == 0 && strcmp(s->remote_ip, remote_ip) == 0 &&
            s->remote_port == remote_port) {
            return i;
        }
    }
    return n;
}

}  // namespace

pu_bool session_manager_init(session_manager *sessions) {
    memset(sessions, 0, sizeof(*sessions));
    pu_array_init(&sessions->sessions, sizeof(playback_session));
    if (!pu_mutex_create(&sessions->lock)) return false;
    // An empty list counts as idle from the start, so the time without sessions runs from init.
    sessions->empty_since = pu_time_monotonic_sec(nullptr);
    return true;
}

void session_manager_free(session_manager *sessions) {
    const uint32_t n = pu_array_count(&sessions->sessions);
    // The strings belong to the records and are freed one by one before the array's storage goes.
    // No lock is taken, so no other thread may still use the manager.
    for (uint32_t i = 0; i < n; ++i) free_strings(at(sessions, i));
    pu_array_free(&sessions->sessions);
    pu_mutex_free(&sessions->lock);
}

pu_bool session_manager_add(session_manager *sessions, const char *object_id, const char *remote_ip,
                            uint16_t remote_port, uint32_t duration_sec, pu_bool skippable,
                            uint32_t min_play_sec) {
    if (object_id == nullptr || remote_ip == nullptr) return false;
    locked guard(sessions);
    if (!guard.ok()) return false;
    // Refusing a triple that is already listed means that a lookup by triple has at most one
    // match.
    if (find_by_triple(sessions, object_id, remote_ip, remote_port) <
        pu_array_count(&sessions->sessions)) {
        return false;
    }
    playback_session s{};
    // The id is used up before the checks that follow, so a failed add leaves a gap: if id 7 is
    // lost to a full list, the next session gets 8. Ids start at 0, which is therefore a valid id.
    s.id = sessions->next_id++;
    if (pu_array_count(&sessions->sessions) >= SESSION_MANAGER_MAX_SESSIONS) {
        pu_log_wv(kTag, "add: list full, object_id=%s remote_ip=%s", object_id, remote_ip);
        return false;
    }
    s.remote_port = remote_port;
    s.duration_sec = duration_sec;
    s.skippable = skippable ? 1 : 0;
    s.min_play_sec = min_play_sec;
    s.start_time = pu_time_monotonic_sec(nullptr);
    // The record was zero-initialised, so after a failed first clone the cleanup finds a null
    // pointer for the second string. Once the append succeeds, the strings belong to the listed
    // record and must not be freed here.
    if (!pu_str_clone(object_id, &s.object_id) || !pu_str_clone(remote_ip, &s.remote_ip) ||
        !pu_array_catn(&sessions->sessions, &s, 1)) {
        free_strings(&s);
        return false;
    }
    pu_log_dv(kTag, "add: [%u] object_id=%s remote_ip=%s remote_port=%u duration_sec=%u", s.id,
              object_id, remote_ip, static_cast<unsigned>(remote_port), duration_sec);
    // Reached only after a successful append, so a failed add to an empty list leaves the idle
    // time running.
    sessions->empty_since = 0;
    return true;
}

pu_bool session_manager_del(session_manager *sessions, uint32_t id) {
    locked guard(sessions);
    if (!guard.ok()) return false;
    const uint32_t i = find_by_id(sessions, id);
    if (i >= pu_array_count(&sessions->sessions)) return false;
    // The strings must go first, because after the removal index i no longer leads to this record.
    free_strings(at(sessions, i));
    pu_array_remove(&sessions->sessions, i);
    pu_log_dv(kTag, "del: [%u]", id);
    // The idle time restarts only when the last session goes.
    if (pu_array_count(&sessions->sessions) == 0) {
        sessions->empty_since = pu_time_monotonic_sec(nullptr);
    }
    return true;
}

// The copy is shallow: its two strings still belong to the listed session, so the caller must not
// free them or use them once that session is deleted.
pu_bool session_manager_get(session_manager *sessions, const char *object_id, const char *remote_ip,
                            uint16_t remote_port, playback_session *copy) {
    if (object_id == nullptr || remote_ip == nullptr || copy == nullptr) return false;
    locked guard(sessions);
    if (!guard.ok()) return false;
    const uint32_t i = find_by_triple(sessions, object_id, remote_ip, remote_port);
    if (i >= pu_array_count(&sessions->sessions)) return false;
    *copy = *at(sessions, i);
    return true;
}

pu_bool session_manager_mod(session_manager *sessions, uint32_t id, pu_bool finished) {
    locked guard(sessions);
    if (!guard.ok()) return false;
    const uint32_t i = find_by_id(sessions, id);
    if (i >= pu_array_count(&sessions->sessions)) return false;
    playback_session *s = at(sessions, i);
    s->finished = finished ? 1 : 0;
    // The time is stamped for either value of finished, and a later call overwrites it. The
    // session stays listed until it is deleted by id.
    s->finish_time = pu_time_monotonic_sec(nullptr);
    pu_log_dv(kTag, "mod: [%u] session_finished=%d", id, static_cast<int>(s->finished));
    return true;
}

// The visitor runs with the lock held and receives the live record, not a copy, so it should be
// brief and must not keep the pointer. Returning false ends the walk early.
void session_manager_for_each(session_manager *sessions, session_manager_visitor visitor,
                              void *argument) {
    locked guard(sessions);
    if (!guard.ok()) return;
    const uint32_t n = pu_array_count(&sessions->sessions);
    for (uint32_t i = 0; i < n; ++i) {
        if (!visitor(at(sessions, i), argument)) break;
    }
}

// Gives 0 while any session is listed. With empty_since at 100 and the clock at 160 it gives 60.
// If the lock fails, the output is left unwritten.
pu_bool session_manager_get_no_session_time(session_manager *sessions, uint32_t *seconds) {
    locked guard(sessions);
    if (!guard.ok()) return false;
    *seconds = sessions->empty_since == 0
                   ? 0
                   : static_cast<uint32_t>(pu_time_monotonic_sec(nullptr) - sessions->empty_since);
    return true;
}

pu_bool session_manager_get_count(session_manager *sessions, uint32_t *count) {
    locked guard(sessions);
    if (!guard.ok()) return false;
    *count = pu_array_count(&sessions->sessions);
    return true;
}
