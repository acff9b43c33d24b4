// The decisions of the media transport manager, free of threads and clocks so that each rule
// can be checked on its own: what a GET means for a new session, and when a session counts.
#pragma once

#include <stdint.h>

#include <string>

#include "server/services/media_transport_manager.h"
#include "server/services/session_manager.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// The session that a GET of the object opens.
struct mtm_session_plan {
    std::string object_id;
    uint32_t duration_sec = 0;
    bool skippable = false;
    uint32_t min_play_sec = 0;
    const char *reason = nullptr;  // why the session can never count; NULL when it can
};

// The session for a GET of request_path?query with the headers, of the one object that the
// DIDL-Lite text holds; now is the wall clock in seconds (for pemra:lastPlayTime). False when
// the text does not hold exactly one object with an id.
bool mtm_plan_session(const char *path, const char *query, const pu_str_array *headers,
                      const char *didl, int64_t now, mtm_session_plan *plan);

// A finished session counts at the task's run at now (monotonic seconds).
bool mtm_finished_session_counts(const playback_session *session, int64_t now);
// An interrupted transfer of the session still counts at now.
bool mtm_interrupted_session_counts(const playback_session *session, int64_t now);

// The kind of a transfer for the X_MediaTransportManager counters.
int mtm_transfer_kind(const char *method, const pu_str_array *headers);

// Raises the play count of the object in one write transaction on the manager's connection;
// *updated tells whether anything was written (the same object twice in a row is counted
// once). The caller must not be the task thread.
bool mtm_update_play_count(media_transport_manager *manager, const char *object_id, bool *updated);
