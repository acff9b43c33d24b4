// The playback sessions of the media transport manager: one record per HTTP media transfer
// that may count as a play, in order of creation, found by the triple (object id, client
// address, client port) or by its id. Every operation holds the list's own recursive lock, so
// the transfer threads and the device's task thread share the list.
//
// Times are whole seconds of the monotonic clock (pu_time_monotonic_sec): they only measure
// how long a transfer ran and how long the list has been empty.
#pragma once

#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_types.h"

// At most this many sessions are kept: a client that opens transfers faster than they can
// count cannot grow the list without bound.
#define SESSION_MANAGER_MAX_SESSIONS 1024u

typedef struct playback_session {
    uint32_t id;
    char *object_id;
    char *remote_ip;
    uint16_t remote_port;
    uint32_t duration_sec;  // how long the requested part plays; 0 when unknown
    uint8_t skippable;      // never counts as a play
    int64_t start_time;
    int64_t finish_time;
    uint8_t finished;
    uint32_t min_play_sec;  // an interrupted transfer this old still counts; 0: never
} playback_session;

typedef struct session_manager {
    pu_array sessions;  // playback_session
    pu_mutex lock;
    uint32_t next_id;
    int64_t empty_since;  // 0 while sessions exist
} session_manager;

// Called under the list's lock for each record in order until it returns false.
typedef pu_bool (*session_manager_visitor)(const playback_session *session, void *argument);

pu_bool session_manager_init(session_manager *sessions);
void session_manager_free(session_manager *sessions);
// False when a record with the same triple exists (nothing changes), when the list is full or
// memory runs out.
pu_bool session_manager_add(session_manager *sessions, const char *object_id, const char *remote_ip,
                            uint16_t remote_port, uint32_t duration_sec, pu_bool skippable,
                            uint32_t min_play_sec);
pu_bool session_manager_del(session_manager *sessions, uint32_t id);
// Copies the record found by the triple; the copy's strings are the record's own and stay
// valid until the record is deleted.
pu_bool session_manager_get(session_manager *sessions, const char *object_id, const char *remote_ip,
                            uint16_t remote_port, playback_session *copy);
// Sets finished and the finish time (now).
pu_bool session_manager_mod(session_manager *sessions, uint32_t id, pu_bool finished);
void session_manager_for_each(session_manager *sessions, session_manager_visitor visitor,
                              void *argument);
// Seconds since the list became empty; 0 while it has records.
pu_bool session_manager_get_no_session_time(session_manager *sessions, uint32_t *seconds);
pu_bool session_manager_get_count(session_manager *sessions, uint32_t *count);
