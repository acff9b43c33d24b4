// The media transport manager and its play-count rules.
//
// Why a writer thread: the device's task thread serves every socket of the device, so it must
// never wait for the content database (a write transaction can wait behind a long crawl).
// The task handler therefore only decides which sessions count and queues their object ids;
// the writer reads and rewrites each object in one write transaction, so that no other
// writer can slip in between the read of a play count and the write of its successor.
//
// Lock order: the session lock, then the queue lock; the manager's lock is taken only by the
// writer, alone, so the task thread never waits on a database transaction.
#include "server/services/media_transport_manager.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "platform/drm/pdrm.h"
#include "server/services/dmspu_upnp.h"
#include "server/services/media_transport_manager_private.h"
#include "server/services/pmtm_action.h"
#include "transport/pmsd_transport_event.h"
#include "upnp/pupnp_taskmgr.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_uri.h"
#include "util/net/pu_ip.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"
#include "util/pu_xml_dom.h"

namespace {

constexpr const char *kTag = "media_transport_manager";
// A play of an object played less than this many seconds ago does not count again.
constexpr int64_t kRecentPlaySec = 300;
// Seeking windows are at most this many seconds of content.
constexpr uint32_t kSeekWindowSec = 600;
// Slack of the finished-session test, in seconds.
constexpr int64_t kFinishSlackSec = 10;
// Period of the task handler and the quiet time before a synchronisation run, in seconds.
constexpr int64_t kTaskPeriodSec = 5;
constexpr uint32_t kSyncQuietSec = 120;
// How long the writer waits for the database's write lock, in milliseconds.
constexpr int32_t kWriteWaitMsec = 30000;

// Holds a mutex for the length of a scope. Locking can fail, so the result is kept: the destructor
// unlocks only what was really locked, and code that must not go on without the lock asks ok().
// Copying is barred because two copies would unlock twice.
class locked {
public:
    explicit locked(pu_mutex *lock) : lock_(lock) { ok_ = pu_mutex_lock(lock_); }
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

// Owns the objects parsed from one DIDL text and frees them when the scope ends. The object that
// parse_one returns lies in this list, so neither it nor anything read from it may be used after
// that.
struct didl_objects {
    didl_objects() { pu_array_init(&list, sizeof(pav_didl_object)); }
    ~didl_objects() { pav_didl_object_array_free_object(&list); }
    didl_objects(const didl_objects &) = delete;
    didl_objects &operator=(const didl_objects &) = delete;
    // The one object of the text, or NULL.
    const pav_didl_object *parse_one(const char *text) {
        // A text with no object, or with two or more, gives NULL just like one that does not
        // parse: a transfer belongs to exactly one object or is not tracked.
        if (text == nullptr || !pav_didl_parser_packed_parse2(text, strlen(text), true, &list) ||
            pu_array_count(&list) != 1) {
            return nullptr;
        }
        return static_cast<const pav_didl_object *>(pu_array_get_pos(&list, 0));
    }
    pu_array list;
};

bool is_get(const char *method) {
    return method != nullptr && strcmp(method, pu_http_method_get()) == 0;
}

const char *attribute(const pav_didl_object_property *p, const char *name) {
    return pav_didl_object_attribute_array_get_value(p->attributes, name);
}

// The path of a resource URL, or "" when it does not parse.
std::string url_path(const char *url) {
    std::string path;
    pu_uri uri;
    pu_uri_init(&uri);
    if (url != nullptr && pu_uri_parse(&uri, url) && pu_uri_get_path(&uri) != nullptr) {
        // The path is copied out before the URI is freed. Callers compare paths alone, so a
        // resource matches whatever host, port or query its URL carries.
        path = pu_uri_get_path(&uri);
    }
    pu_uri_free(&uri);
    return path;
}

bool is_thumbnail_profile(const char *protocol_info) {
    pav_protocol_info info;
    pav_dlna_params params;
    pav_protocol_info_init(&info);
    pav_dlna_params_init(&params);
    bool tn = false;
    if (protocol_info != nullptr && pav_protocol_info_parse(&info, protocol_info) &&
        pav_dlna_params_parse(&params, pav_protocol_info_get_additional_info(&info))) {
        const char *pn =
            pu_param_get_value_by_name(pav_dlna_params_get_param(&params), pav_dlna_org_pn());
        const size_t n = pn != nullptr ? strlen(pn) : 0;
        // The last three characters of the DLNA profile name decide: JPEG_TN is a thumbnail,
        // JPEG_SM is not. The length test keeps the pointer inside the string when the name is
        // shorter or missing.
        tn = n >= 3 && strcmp(pn + n - 3, "_TN") == 0;
    }
    pav_dlna_params_free(&params);
    pav_protocol_info_free(&info);
    return tn;
}

struct resource_info {
    uint32_t duration_sec = 0;
    uint64_t size = 0;
    uint64_t bitrate = 0;  // bytes per second
};

// Duration, size and bitrate of the first res whose URL path is the request's.
resource_info find_resource(const pav_didl_object *object, const std::string &path) {
    resource_info r;
    const char *res = pav_didl_element_name_res();
    for (uint32_t i = 0;; ++i) {
        const pav_didl_object_property *p =
            pav_didl_object_property_array_find(object->properties, res, i);
        if (p == nullptr) break;
        if (url_path(p->value) != path) continue;
        uint32_t duration_ms = 0;
        const char *duration = attribute(p, pav_didl_attribute_name_duration());
        // A duration that does not scan is treated like a missing one and stays 0, which the seek
        // rules read as unknown.
        if (duration != nullptr && pav_didl_duration_scan(duration, &duration_ms) == 0) {
            duration_ms = 0;
        }
        r.duration_sec = duration_ms / 1000;
        const char *size = attribute(p, pav_didl_attribute_name_size());
        if (size != nullptr && pu_str_scan_uint64(size, &r.size) == 0) r.size = 0;
        uint32_t bitrate = 0;
        const char *rate = attribute(p, pav_didl_attribute_name_bitrate());
        // Size and duration give the more exact rate, so the bitrate attribute is used only when
        // one of them is unknown. For 1,800,000,000 bytes and 1,800,000 ms the result is 1,000,000
        // bytes per second. Dividing by milliseconds also keeps a clip shorter than a second from
        // dividing by zero.
        if (r.size != 0 && duration_ms != 0) {
            r.bitrate = r.size * 1000 / duration_ms;
        } else if (rate != nullptr && pu_str_scan_uint32(rate, &bitrate) != 0) {
            r.bitrate = bitrate;
        }
        break;
    }
    return r;
}

bool is_thumbnail_resource(const pav_didl_object *object, const std::string &path) {
    const char *res = pav_didl_element_name_res();
    for (uint32_t i = 0;; ++i) {
        const pav_didl_object_property *p =
            pav_didl_object_property_array_find(object->properties, res, i);
        if (p == nullptr) return false;
        if (url_path(p->value) != path) continue;
        // The search goes on after a match that is no thumbnail, unlike find_resource, which stops
        // at the first match: several res elements can share a path, and one with a thumbnail
        // profile is enough.
        if (is_thumbnail_profile(attribute(p, pav_didl_attribute_name_protocol_info()))) {
            return true;
        }
    }
}

bool recently_played(const pav_didl_object *object, int64_t now) {
    const pav_didl_object_property *p = pav_didl_object_property_array_find(
        object->properties, pav_didl_property_name_pemra_last_play_time(), 0);
    uint64_t last = 0;
    // The upper bound keeps the addition below from overflowing. A missing, unreadable or larger
    // time means not recently played.
    if (p == nullptr || pu_str_scan_uint64(p->value, &last) == 0 ||
        last > static_cast<uint64_t>(INT64_MAX - kRecentPlaySec)) {
        return false;
    }
    // The limit is inclusive: with a last play at 10000, a request at 10300 is still recent and
    // one at 10301 is not. A last play time in the future also counts as recent.
    return now <= static_cast<int64_t>(last) + kRecentPlaySec;
}

// Saturates instead of wrapping, so that a huge value cannot turn into a small number of seconds.
uint32_t clamp32(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// The seek rules: true for a seek; otherwise the session's playing time and the least time
// after which an interrupted transfer still counts.
bool apply_time_seek(const char *value, bool video, uint32_t *duration_sec,
                     uint32_t *min_play_sec) {
    uint32_t start = 0, end = 0;
    pu_bool has_end = false;
    // A header that does not scan is no seek and leaves both results as the caller set them.
    if (!pav_http_header_time_seek_range_scan(value, &start, &end, &has_end)) return false;
    const uint32_t duration = *duration_sec;
    // Without a duration, or for anything but video, there is no window to measure against, so
    // every start other than 0 is a seek.
    if (duration == 0 || !video) return start != 0;
    const uint32_t start_sec = start / 1000;
    // Half the window is the tolerance at both ends: 300 s for a video of 3600 s, 200 s for one of
    // 400 s.
    const uint32_t half = std::min(duration, kSeekWindowSec) / 2;
    if (start_sec >= duration) return true;
    uint32_t end_sec = duration;
    // An end beyond the content is handled like an open end. The rest must then hold at least half
    // a window: in 3600 s, a start at 3300 s passes and one at 3301 s is a seek. The sum is taken
    // in 64 bits so it cannot wrap.
    if (!has_end || end / 1000 > duration) {
        if (static_cast<uint64_t>(start_sec) + half > duration) return true;
    } else {
        end_sec = end / 1000;
        if (start > end) return true;
        // With an explicit end the stretch must be at least half a window long, and by the next
        // test it must stop no more than half a window before the end of the content. In 3600 s,
        // an end at 3300 s passes and one at 3299 s is a seek.
        if (end_sec < static_cast<uint64_t>(start_sec) + half) return true;
        if (end_sec != duration && static_cast<uint64_t>(end_sec) + half < duration) return true;
    }
    *duration_sec = end_sec - start_sec;
    // The least time is what it takes to play from the start to half a window before the end, but
    // not less than half a window. For 3600 s and a start at 60 s it is 3600 - 300 - 60 = 3240 s.
    // The difference is signed because it can fall below zero for a late start.
    const int64_t rest = static_cast<int64_t>(duration) - half - start_sec;
    *min_play_sec = static_cast<uint32_t>(std::max<int64_t>(rest, half));
    return false;
}

bool apply_range(const char *value, bool video, const resource_info &r, uint32_t *duration_sec,
                 uint32_t *min_play_sec) {
    // Without a size no position can be judged, and a suffix range such as bytes=-500 asks for the
    // tail of the file; both are taken as seeks.
    if (r.size == 0 || strstr(value, "=-") != nullptr) return true;
    pu_http_range range{};
    if (!pu_http_header_parse_range(value, r.size, &range, nullptr)) return false;
    // As with time seeks, without the figures for a window, or for anything but video, only a
    // range from byte 0 is no seek. This return also guards the divisions by the bitrate below.
    if (r.duration_sec == 0 || r.bitrate == 0 || !video) return range.start != 0;
    // The window is computed in 64 bits: a 32-bit product overflows above 7 MB/s.
    const uint64_t window = r.duration_sec >= kSeekWindowSec ? r.bitrate * kSeekWindowSec : r.size;
    const uint64_t half = window / 2;
    // These tests mirror apply_time_seek in bytes: the range must span at least half a window and
    // must end no more than half a window before the end of the file.
    if (range.length < half) return true;
    const uint64_t reach = range.start + range.length;
    if (reach < range.total && reach + half < range.total) return true;
    *duration_sec = clamp32(range.length / r.bitrate);
    // At 1,000,000 bytes per second and 3,600,000,000 bytes, half a window is 300,000,000. A range
    // from byte 60,000,000 to the end leaves 3,240,000,000, so the least time is 3240 s. The
    // comparison comes first because the unsigned subtraction would wrap for a late start.
    const uint64_t rest = range.total > half + range.start ? range.total - half - range.start : 0;
    *min_play_sec = clamp32(std::max(rest, half) / r.bitrate);
    return false;
}

// Play counting of one object on the manager's connection; see mtm_update_play_count.
bool write_play_count(media_transport_manager *m, const char *object_id) {
    pcdsrdb *db = m->db;
    pcdsrdb_connection *c = m->connection;
    // The write transaction is opened before the object is read, so the count that is raised below
    // is still the current one at commit. On a refusal there is nothing to roll back yet.
    if (!pcdsrdb_begin_with_timeout(db, c, PCDSRDB_WRITE, kWriteWaitMsec)) {
        pu_log_wv(kTag, "PlayCount not updated: %s (write transaction refused: %u)", object_id,
                  pcdsrdb_get_error(db, c));
        return false;
    }
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    xmlDoc *doc = nullptr;
    // The object is read with the filter for all properties because the whole text is written back
    // after the change. The added terminator is needed by strlen below.
    bool ok = pcdsrdb_browse_metadata(db, c, nullptr, nullptr, object_id, pav_didl_filter_all(),
                                      nullptr, &text, nullptr) &&
              pu_uchar_array_cat0(&text);
    if (ok) {
        doc = pav_xml_parse_memory(pu_uchar_array_str(&text), strlen(pu_uchar_array_str(&text)));
        ok = doc != nullptr;
    }
    xmlNode *root = ok ? xmlDocGetRootElement(doc) : nullptr;
    // The DIDL root is only a wrapper; its first child element is the object to change.
    xmlNode *object = root != nullptr ? xmlFirstElementChild(root) : nullptr;
    ok = ok && object != nullptr;
    if (ok) {
        pu_uchar_array value;
        pu_uchar_array_init(&value);
        const char *count_name = pav_didl_property_name_pemra_play_count();
        const char *count = pav_xml_get_element_value2(object->children, count_name, &value);
        uint32_t n = 0;
        // The count is raised only when the whole text is a number: 7 becomes 8, while an object
        // with no count or with other text keeps what it has and gets just the new play time. At
        // UINT32_MAX the count stays put instead of wrapping to 0.
        if (count != nullptr && pu_str_scan_uint32(count, &n) == strlen(count)) {
            char digits[16];
            digits[pu_str_fmt_uint32(digits, n == UINT32_MAX ? n : n + 1)] = '\0';
            ok = pav_xml_set_element(object, count_name, digits, true) != nullptr;
        }
        // Wall-clock seconds, because recently_played compares this value with the wall clock at a
        // later request. A 64-bit number has at most 20 digits, so the terminator fits.
        char now[24];
        now[pu_str_fmt_uint64(now, static_cast<uint64_t>(pu_time_sec(nullptr)))] = '\0';
        ok = ok && pav_xml_set_element(object, pav_didl_property_name_pemra_last_play_time(), now,
                                       true) != nullptr;
        pu_array_free(&value);
    }
    // Each step runs only if the ones before it succeeded, so the commit is reached only with a
    // complete new text stored.
    ok = ok && pu_xml_dom_doc_dump(doc, &text, true) != nullptr &&
         pcdsrdb_update_object2(db, c, static_cast<const char *>(text.data), text.used, true) &&
         pcdsrdb_commit(db, c);
    // Any failure since the transaction began ends here, so the count and the time change together
    // or not at all.
    if (!ok) {
        pu_log_wv(kTag, "PlayCount not updated: %s (error %u)", object_id,
                  pcdsrdb_get_error(db, c));
        pcdsrdb_rollback(db, c);
    }
    if (doc != nullptr) xmlFreeDoc(doc);
    pu_array_free(&text);
    return ok;
}

// ---- the writer ----

void enqueue(media_transport_manager *m, const char *object_id) {
    // Called on behalf of both an interrupted session and a finished one. It takes just the queue
    // lock and never waits for the database; a play that finds the queue full is logged and
    // dropped.
    locked guard(&m->queue_lock);
    if (!guard.ok()) return;
    // The queue holds what the sessions left behind, so it needs no more room than they have.
    if (pu_array_count(&m->queue.list) >= SESSION_MANAGER_MAX_SESSIONS) {
        pu_log_wv(kTag, "PlayCount not updated: %s (too many plays waiting)", object_id);
        return;
    }
    if (!pu_str_array_cato(&m->queue, object_id)) {
        pu_log_ev(kTag, "PlayCount not updated: %s (out of memory)", object_id);
        return;
    }
    pu_cond_signal(&m->queue_cond);
}

void writer_main(void *argument) {
    auto *m = static_cast<media_transport_manager *>(argument);
    pu_mutex_lock(&m->queue_lock);
    for (;;) {
        // The wait sits in a loop because a condition variable can wake without a signal. A stop
        // request ends the thread only once the queue is empty, so ids already queued are still
        // written.
        while (pu_array_count(&m->queue.list) == 0 && !m->writer_stop) {
            pu_cond_wait(&m->queue_cond, &m->queue_lock);
        }
        if (pu_array_count(&m->queue.list) == 0) break;
        // The id is copied before its entry is removed, since it is used after the lock is
        // released. Releasing the lock lets other threads queue plays while the database is busy.
        const std::string id = pu_str_array_get_pos(&m->queue, 0);
        pu_str_array_remove(&m->queue, 0);
        pu_mutex_unlock(&m->queue_lock);
        bool updated = false;
        const bool ok = mtm_update_play_count(m, id.c_str(), &updated);
        pu_mutex_lock(&m->queue_lock);
        // A repeated object succeeds without a change, so only a real write asks for a
        // synchronisation.
        if (ok && updated) m->need_sync = 1;
    }
    pu_mutex_unlock(&m->queue_lock);
}

bool start_writer(media_transport_manager *m) {
    {
        locked guard(&m->queue_lock);
        // An earlier stop leaves the flag set; it is cleared before the thread exists, or the new
        // writer would end as soon as its queue was empty.
        m->writer_stop = 0;
    }
    if (!pu_thread_create(&m->writer, 0, writer_main, m)) return false;
    m->writer_running = 1;
    return true;
}

void stop_writer(media_transport_manager *m) {
    if (!m->writer_running) return;
    {
        // The flag changes under the lock that the writer holds while it tests it, so the signal
        // cannot fall between that test and the wait. The join below comes after the lock is
        // released, because the writer needs it to finish.
        locked guard(&m->queue_lock);
        m->writer_stop = 1;
        pu_cond_signal(&m->queue_cond);
    }
    pu_thread_join(&m->writer);
    m->writer_running = 0;
}

// ---- listeners and the task ----

void notify(media_transport_manager *m, int kind, bool started) {
    if (m->notifier != nullptr && kind != PMTM_KIND_NONE) {
        m->notifier(m->notifier_context, kind, started);
    }
}

bool peer_of(const pupnp_dvc_service_http_request *request, char *host, uint16_t *port) {
    return pu_ip_get(&request->remote, nullptr, host, port) && host[0] != '\0';
}

void pre_transport_listener(void *e) {
    auto *event = static_cast<pmsd_transport_event *>(e);
    auto *m = static_cast<media_transport_manager *>(event->user);
    const pupnp_dvc_service_http_request *request = event->request;
    if (request == nullptr) return;
    const int kind = mtm_transfer_kind(request->method, request->headers);
    char host[PU_IP_HOST_SIZE] = "";
    uint16_t port = 0;
    mtm_session_plan plan;
    // A session needs a GET, a known peer and a DIDL text with one object. The plan gets
    // wall-clock time since it is compared with the stored last play time. Plans marked skippable
    // are added as well, so that the end of the transfer finds them.
    if (is_get(request->method) && request->uri != nullptr && peer_of(request, host, &port) &&
        mtm_plan_session(pu_uri_get_path(request->uri), pu_uri_get_query(request->uri),
                         request->headers, event->didl, pu_time_sec(nullptr), &plan)) {
        session_manager_add(&m->sessions, plan.object_id.c_str(), host, port, plan.duration_sec,
                            plan.skippable, plan.min_play_sec);
    }
    // Reported whether or not a session was added, so uploads, which never get one, are announced
    // too.
    notify(m, kind, true);
}

void post_transport_listener(void *e) {
    auto *event = static_cast<pmsd_transport_end_event *>(e);
    auto *m = static_cast<media_transport_manager *>(event->user);
    const pupnp_dvc_service_http_request *request = event->request;
    if (request == nullptr) return;
    const int kind = mtm_transfer_kind(request->method, request->headers);
    char host[PU_IP_HOST_SIZE] = "";
    uint16_t port = 0;
    didl_objects objects;
    const pav_didl_object *object = nullptr;
    const char *id = nullptr;
    playback_session s{};
    // The session is looked up by the same object id, host and port that the pre-transport
    // listener stored. The output of each test feeds the next, so their order is fixed.
    if (is_get(request->method) && (object = objects.parse_one(event->didl)) != nullptr &&
        (id = pav_didl_object_attribute_array_get_value(object->attributes,
                                                        pav_didl_attribute_name_id())) != nullptr &&
        peer_of(request, host, &port) && session_manager_get(&m->sessions, id, host, port, &s)) {
        if (s.skippable) {
            pu_log_dv(kTag, "Session finished (skippable) [%s]", id);
            session_manager_del(&m->sessions, s.id);
        } else if (event->aborted) {
            pu_log_dv(kTag, "Session finished with error. [%s]", id);
            // An interrupted transfer is decided at once: it counts if it ran long enough, and its
            // session goes either way.
            if (mtm_interrupted_session_counts(&s, pu_time_monotonic_sec(nullptr))) {
                enqueue(m, id);
            }
            session_manager_del(&m->sessions, s.id);
        } else {
            pu_log_dv(kTag, "Session finished with success. [%s]", id);
            // A complete transfer is only marked, not counted: the data may have arrived long
            // before it could have been played. The task handler decides later.
            session_manager_mod(&m->sessions, s.id, true);
        }
    }
    notify(m, kind, false);
}

struct walk {
    media_transport_manager *manager;
    int64_t now;
    std::vector<uint32_t> counted;
};

// Visitor for the walk over the sessions; true means go on. Ids to delete are collected here and
// deleted by task_handler after the walk, so the set does not change under it. The catch keeps an
// allocation failure from unwinding through the session manager.
pu_bool count_finished(const playback_session *session, void *argument) {
    auto *w = static_cast<walk *>(argument);
    if (!mtm_finished_session_counts(session, w->now)) return true;
    enqueue(w->manager, session->object_id);
    try {
        w->counted.push_back(session->id);
    } catch (...) {
        return false;
    }
    return true;
}

// The pair logged last, for all managers of the process.
struct logged_pair {
    bool valid = false;
    uint32_t count = 0;
    bool need_sync = false;
};
logged_pair g_logged;

void task_handler(int64_t now, int64_t *next, void *argument) {
    auto *m = static_cast<media_transport_manager *>(argument);
    // Session times are compared on the monotonic clock, so a change of the system time does not
    // make sessions look older or newer.
    walk w{m, pu_time_monotonic_sec(nullptr), {}};
    session_manager_for_each(&m->sessions, count_finished, &w);
    for (uint32_t id : w.counted) session_manager_del(&m->sessions, id);
    uint32_t no_session = 0, count = 0;
    session_manager_get_no_session_time(&m->sessions, &no_session);
    session_manager_get_count(&m->sessions, &count);
    bool need_sync = false;
    {
        locked guard(&m->queue_lock);
        need_sync = m->need_sync != 0;
    }
    // Only a change of the pair is logged; otherwise this would add a line every five seconds.
    if (!g_logged.valid || g_logged.count != count || g_logged.need_sync != need_sync) {
        pu_log_dv(kTag, "task_handler: session_count:%u, need_sync:%d, no_session:%u<%u", count,
                  need_sync ? 1 : 0, no_session, kSyncQuietSec);
        g_logged = logged_pair{true, count, need_sync};
    }
    // Both must hold: at least one count was written, and there has been no session for 120 s.
    // This keeps the synchronisation away from ongoing playback and gathers several plays into one
    // run.
    if (need_sync && no_session >= kSyncQuietSec) {
        if (m->synchronizer != nullptr &&
            !m->synchronizer->ops.sync_directory2(m->synchronizer, nullptr, true)) {
            pu_log_wv(kTag, "the synchronisation request failed");
        }
        locked guard(&m->queue_lock);
        m->need_sync = 0;
    }
    *next = now + kTaskPeriodSec;
}

pupnp_schedtaskmgr *schedtaskmgr_of(media_transport_manager *m) {
    pupnp_taskmgr *taskmgr = pupnp_get_taskmgr(m->device);
    return taskmgr != nullptr ? pupnp_taskmgr_get_schedtaskmgr(taskmgr) : nullptr;
}

void resolve_notifier(media_transport_manager *m) {
    // A notifier once found is kept. If the service or its interface is missing, the field stays
    // NULL, notify does nothing and the next start looks again.
    if (m->notifier != nullptr) return;
    pupnp_dvc_service *service = nullptr;
    if (!dmspu_upnp_find_service_by_type(m->device, pmtm_urn(1), PMTM_SERVICE_ID, &service) ||
        service == nullptr) {
        pu_log_iv(kTag, "no X_MediaTransportManager service: transfers are not reported");
        return;
    }
    auto notifier = reinterpret_cast<pmtm_service_notify_status_function>(pupnp_query_interface_get(
        service->query_interface, pmtm_service_interface_name_notify_status()));
    if (notifier == nullptr) return;
    m->notifier = notifier;
    m->notifier_context = &service->instance;
}

void remove_listeners(media_transport_manager *m) {
    pmsd_mt_http_remove_pre_transport_event_listener(m->device, PMSD_MT_HTTP_SERVICE_ID,
                                                     pre_transport_listener, m);
    pmsd_mt_http_remove_post_transport_event_listener(m->device, PMSD_MT_HTTP_SERVICE_ID,
                                                      post_transport_listener, m);
    m->listening = 0;
}

void remove_task(media_transport_manager *m) {
    // The flag makes this harmless when no task was registered, as after a failed start or a
    // second stop.
    if (!m->task_registered) return;
    pupnp_schedtaskmgr *tasks = schedtaskmgr_of(m);
    if (tasks != nullptr) pupnp_schedtaskmgr_remove_scheduled_task(tasks, m->task_id);
    m->task_registered = 0;
}

void free_connection(media_transport_manager *m) {
    // Takes the manager's lock so that the connection cannot vanish during an update; later
    // updates see NULL and refuse.
    locked guard(&m->lock);
    if (m->connection != nullptr) pcdsrdb_free_connection(m->db, m->connection);
    m->connection = nullptr;
}

}  // namespace

// ---- rules ----

bool mtm_plan_session(const char *path, const char *query, const pu_str_array *headers,
                      const char *didl, int64_t now, mtm_session_plan *plan) {
    didl_objects objects;
    const pav_didl_object *object = objects.parse_one(didl);
    const char *id = object != nullptr ? pav_didl_object_attribute_array_get_value(
                                             object->attributes, pav_didl_attribute_name_id())
                                       : nullptr;
    // Without exactly one object and its id there is nothing to count, and *plan is left
    // untouched. In all other cases the result is true, with skippable telling whether the play
    // may count.
    if (id == nullptr) return false;
    *plan = mtm_session_plan{};
    plan->object_id = id;
    const std::string request_path = path != nullptr ? path : "";
    const resource_info r = find_resource(object, request_path);
    plan->duration_sec = r.duration_sec;
    // Several rules can apply to one request: each is logged, the mark stays, and the last reason
    // is the one kept.
    auto skip = [&](const char *reason) {
        pu_log_dv(kTag, "Session not added %s (%s)", id, reason);
        plan->skippable = true;
        plan->reason = reason;
    };
    if (query != nullptr && query[0] != '\0' && strstr(query, "thumbnail=") != nullptr) {
        skip("requested uri is thumbnail");
    }
    if (is_thumbnail_resource(object, request_path)) skip("requested res is TN");
    if (recently_played(object, now)) skip("recently updated");
    const bool video =
        pav_didl_object_is_derived_from(object, pav_didl_class_name_object_item_video_item());
    const char *time_seek = pu_http_header_get_value2(headers, pav_http_header_time_seek_range());
    const char *range = pu_http_header_get_value2(headers, "Range");
    bool seek = false;
    uint32_t min_play_sec = 0;
    // A time seek header takes precedence, and Range is then not looked at. Both helpers shorten
    // the duration to the requested part when it still counts as a full play.
    if (time_seek != nullptr) {
        seek = apply_time_seek(time_seek, video, &plan->duration_sec, &min_play_sec);
    } else if (range != nullptr) {
        seek = apply_range(range, video, r, &plan->duration_sec, &min_play_sec);
    }
    if (seek) {
        skip("seek request");
    } else {
        // This stays 0 for a request without either header and for anything but video, and then an
        // interrupted transfer does not count.
        plan->min_play_sec = min_play_sec;
    }
    return true;
}

bool mtm_finished_session_counts(const playback_session *s, int64_t now) {
    if (!s->finished) return false;
    if (s->duration_sec == 0) return true;
    // Enough time must have passed both for playing the content and since the transfer ended. With
    // a start at 1000, an end at 1200 and 3600 s of content, the first condition holds from 4591
    // and the second from 1211, so the play counts from 4591. An unknown duration counts at once.
    return now - s->start_time + kFinishSlackSec > static_cast<int64_t>(s->duration_sec) &&
           now > s->finish_time + kFinishSlackSec;
}

bool mtm_interrupted_session_counts(const playback_session *s, int64_t now) {
    // With a start at 1000 and a least time of 3240 s, the session counts from 4241 on. A least
    // time of 0 means never.
    return s->min_play_sec != 0 && s->start_time + static_cast<int64_t>(s->min_play_sec) < now;
}

int mtm_transfer_kind(const char *method, const pu_str_array *headers) {
    if (method == nullptr) return PMTM_KIND_NONE;
    if (strcmp(method, pu_http_method_get()) == 0) {
        // A GET that carries the DTCP move header is a move, any other GET is streaming. Methods
        // other than GET and POST give no kind, which notify leaves unreported.
        return pu_http_header_get_value2(headers, pdtcp_util_http_header_blkmove_dtcp_com()) !=
                       nullptr
                   ? PMTM_KIND_DTCP_MOVE
                   : PMTM_KIND_STREAMING;
    }
    if (strcmp(method, pu_http_method_post()) == 0) return PMTM_KIND_UPLOAD;
    return PMTM_KIND_NONE;
}

bool mtm_update_play_count(media_transport_manager *m, const char *object_id, bool *updated) {
    *updated = false;
    locked guard(&m->lock);
    if (!guard.ok() || m->connection == nullptr) return false;
    // Only directly repeated ids are held back: A, A writes once, while A, B, A writes three
    // times. The repeat returns true with *updated false, since it is no error.
    if (m->last_object_id.used != 0 && pu_uchar_array_equals(&m->last_object_id, object_id)) {
        pu_log_dv(kTag, "PlayCount not updated: %s (same object id is requested in a row)",
                  object_id);
        return true;
    }
    if (!write_play_count(m, object_id)) return false;
    // A failed copy could leave a partial id to compare with; emptying the buffer turns the repeat
    // test off for the next object.
    if (!pu_uchar_array_copys(&m->last_object_id, object_id)) {
        pu_array_truncate(&m->last_object_id);
    }
    pu_log_iv(kTag, "PlayCount updated: %s", object_id);
    *updated = true;
    return true;
}

// ---- lifecycle ----

pu_bool media_transport_manager_init(media_transport_manager *manager, pupnp *device, pcdsrdb *db,
                                     fs_sync *synchronizer) {
    // Zeroed flags and a NULL connection make stop, and so free, work on a manager that was never
    // started.
    memset(manager, 0, sizeof(*manager));
    manager->device = device;
    manager->db = db;
    manager->synchronizer = synchronizer;
    pu_uchar_array_init(&manager->last_object_id);
    pu_str_array_init(&manager->queue);
    // Each failure jumps to the label that frees what was created before it, in reverse order, so
    // a new step needs its own label in the right place.
    if (!pu_mutex_create(&manager->lock)) goto fail_buffer;
    if (!pu_mutex_create(&manager->queue_lock)) goto fail_lock;
    if (!pu_cond_create(&manager->queue_cond)) goto fail_queue_lock;
    if (!session_manager_init(&manager->sessions)) goto fail_cond;
    return true;
fail_cond:
    pu_cond_free(&manager->queue_cond);
fail_queue_lock:
    pu_mutex_free(&manager->queue_lock);
fail_lock:
    pu_mutex_free(&manager->lock);
fail_buffer:
    pu_array_free(&manager->last_object_id);
    return false;
}

void media_transport_manager_free(media_transport_manager *manager) {
    // Stopping comes first because the writer uses the locks, the queue and last_object_id that
    // are freed below.
    media_transport_manager_stop(manager);
    session_manager_free(&manager->sessions);
    pu_cond_free(&manager->queue_cond);
    pu_mutex_free(&manager->queue_lock);
    pu_mutex_free(&manager->lock);
    pu_str_array_free(&manager->queue);
    pu_array_free(&manager->last_object_id);
}

pu_bool media_transport_manager_start(media_transport_manager *manager) {
    // The connection is made and stored before the writer starts, because mtm_update_play_count
    // refuses every id while it is NULL.
    pcdsrdb_connection *c = pcdsrdb_create_connection(manager->db);
    if (c == nullptr) {
        pu_log_ev(kTag, "start: no database connection");
        return false;
    }
    pcdsrdb_set_file_res_visible(manager->db, c, true);
    {
        locked guard(&manager->lock);
        manager->connection = c;
    }
    pupnp_schedtaskmgr *tasks = schedtaskmgr_of(manager);
    pu_scheduled_task task{};
    // The first run is due at once; after that the handler sets its own next time.
    task.time = pu_time_monotonic_sec(nullptr);
    task.callback = task_handler;
    task.argument = manager;
    bool ok = start_writer(manager);
    ok = ok && tasks != nullptr &&
         pupnp_schedtaskmgr_register_scheduled_task(tasks, &task, &manager->task_id);
    if (ok) {
        manager->task_registered = 1;
        resolve_notifier(manager);
        ok = pmsd_mt_http_add_pre_transport_event_listener(manager->device, PMSD_MT_HTTP_SERVICE_ID,
                                                           pre_transport_listener, manager) &&
             pmsd_mt_http_add_post_transport_event_listener(
                 manager->device, PMSD_MT_HTTP_SERVICE_ID, post_transport_listener, manager);
        // Set even if adding a listener failed, so that the stop below also removes one that was
        // added before the failure.
        manager->listening = 1;
    }
    if (!ok) {
        pu_log_ev(kTag, "start failed");
        // Each part of stop checks its own flag or pointer, so it can undo a start that got only
        // part of the way.
        media_transport_manager_stop(manager);
    }
    return ok;
}

void media_transport_manager_stop(media_transport_manager *manager) {
    // The order matters: the listeners and the task, which queue plays, go first, then the writer
    // empties the queue, and only then is the connection it writes through freed.
    if (manager->listening) remove_listeners(manager);
    remove_task(manager);
    stop_writer(manager);
    free_connection(manager);
}
