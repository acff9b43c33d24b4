// The move reservation manager: its list file, the reservation operations, the fitting checks
// and the two timer stages on its own thread.
#include "transfer/tool/move_reservation_manager.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "av/pav_didl_format.h"
#include "util/net/pu_netif.h"
#include "util/pu_caltime.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"
#include "util/pu_uuid.h"

namespace {

// Log tag shared by all messages of this module.
constexpr const char *kTag = "move_reservation_manager";
constexpr const char *kListName = "ResList";
constexpr const char *kTmpSuffix = ".tmp";
// Lines per reservation in the list file. parse_group() indexes them 0 to 15 and
// move_reservation_list_format() writes them in the same order, so the three must change together.
constexpr uint32_t kLines = 16;

// Current time in whole seconds. A clock hook, when set, replaces the system clock; otherwise
// microseconds are cut down, so 1,999,999 reads as 1.
int64_t now_of(move_reservation_manager *m) {
    if (m->hooks.now != nullptr) return m->hooks.now(m->hooks.context);
    uint64_t usec = 0;
    pu_time_usec(&usec);
    return static_cast<int64_t>(usec / 1000000u);
}

// ---- The list file ----

bool cat_date(std::string *out, int64_t sec) {
    // Appends the formatted date without a line end, so the caller adds "\r\n" itself. On a date
    // that cannot be formatted it returns false and leaves out unchanged.
    char buffer[PAV_DIDL_DATE_LENGTH + 1];
    const int64_t msec = sec * 1000;
    const size_t n = pav_didl_date_fmt_msec(buffer, &msec);
    if (n == 0) return false;
    out->append(buffer, n);
    return true;
}

void cat_line(std::string *out, std::string_view text) {
    out->append(text);
    out->append("\r\n");
}

// An empty line counts as time 0. Otherwise the scanner must consume the whole line, so trailing
// text makes the date, and with it the group, invalid.
bool scan_date(const std::string &line, int64_t *sec) {
    if (line.empty()) {
        *sec = 0;
        return true;
    }
    // Worked example of the rounding below: -1500 ms becomes -((1500 + 999) / 1000) = -2, where
    // plain division would give -1.
    int64_t msec = 0;
    if (pav_didl_date_scan_msec(line.c_str(), &msec) != line.size()) return false;
    // Floor, so that a date before 1970 reads back as the second it was written from.
    *sec = msec >= 0 ? msec / 1000 : -((-msec + 999) / 1000);
    return true;
}

// An empty line means false; anything other than "0" or "1" is an error rather than a guess.
bool scan_flag(const std::string &line, bool *flag) {
    if (line.empty() || line == "0") {
        *flag = false;
        return true;
    }
    if (line == "1") {
        *flag = true;
        return true;
    }
    return false;
}

bool scan_u32(const std::string &line, uint32_t *value) {
    // Ten digits are enough for the largest uint32_t and keep the sum far inside 64 bits, so the
    // loop cannot overflow. 4294967295 passes, while 4294967296 is caught by the range check after
    // the loop.
    if (line.empty() || line.size() > 10) return false;
    uint64_t v = 0;
    for (char c : line) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// An empty line gives an all-zero address; otherwise both the length and the scanned length must
// match exactly.
bool scan_mac(const std::string &line, uint8_t mac[6]) {
    if (line.empty()) {
        memset(mac, 0, 6);
        return true;
    }
    return line.size() == PU_NETIF_MAC_TEXT_LENGTH &&
           pu_netif_mac_scan(line.c_str(), mac) == line.size();
}

// The lines of one group into a reservation; false when one does not parse.
bool parse_group(const std::vector<std::string> &l, move_reservation *r) {
    // move_reservation_list_parse() cuts an over-long line to one byte more than the maximum, so
    // it is still recognised and rejected here.
    for (const std::string &line : l) {
        if (line.size() > MOVE_RESERVATION_LINE_MAX) return false;
    }
    if (l[13] != MOVE_RESERVATION_MARKER) return false;
    r->id = l[0];
    r->object_id = l[1];
    r->schedule_id = l[2];
    r->title = move_reservation_clean_title(l[3]);
    r->peer_udn = l[6];
    r->peer_name = l[7];
    r->dst_id = l[8];
    r->storage_name = l[9];
    // An empty rating line means "no rating", which is kept apart from a rating of 0.
    r->has_rating = !l[12].empty();
    r->rating = 0;
    r->res_criteria = 0;
    // Empty rating and criteria lines are accepted and keep the zeros set above; the other fields
    // go through their scanners, and the first failure rejects the group.
    return scan_date(l[4], &r->start) && scan_date(l[5], &r->end) && scan_mac(l[10], r->mac) &&
           scan_flag(l[11], &r->power_off) && (l[12].empty() || scan_u32(l[12], &r->rating)) &&
           scan_flag(l[14], &r->download) && (l[15].empty() || scan_u32(l[15], &r->res_criteria));
}

// A new one goes before the first with a later start.
void insert_sorted(std::vector<move_reservation> *list, move_reservation r) {
    // The comparison is strict, so a reservation with an equal start goes behind those already
    // there. The rest of the module relies on this order: front() is taken as the next reservation
    // due.
    auto at = std::find_if(list->begin(), list->end(),
                           [&](const move_reservation &e) { return e.start > r.start; });
    list->insert(at, std::move(r));
}

// Appends the file to out. On a read error out may already hold part of the data, so the caller
// uses it only when the result is true.
bool read_file(const std::string &path, std::string *out) {
    int fd = -1;
    if (!pu_file_open_read(&fd, path.c_str())) return false;
    char buffer[8192];
    bool ok = true;
    for (;;) {
        size_t n = 0;
        if (!pu_file_read(fd, buffer, sizeof buffer, &n)) {
            ok = false;
            break;
        }
        if (n == 0) break;
        // A file over the limit still counts as read: exactly MOVE_RESERVATION_FILE_MAX bytes are
        // kept, and the parser ignores a last group that is left with fewer than 16 lines.
        if (out->size() + n > MOVE_RESERVATION_FILE_MAX) {
            pu_log_wv(kTag, "the reservation list %s is larger than %u bytes: its end is ignored",
                      path.c_str(), MOVE_RESERVATION_FILE_MAX);
            out->append(buffer, MOVE_RESERVATION_FILE_MAX - out->size());
            break;
        }
        out->append(buffer, n);
    }
    pu_file_close(fd);
    return ok;
}

// The list to a flushed sibling that replaces the file.
bool save(move_reservation_manager *m) {
    std::string text;
    if (!move_reservation_list_format(m->list, &text)) {
        pu_log_ev(kTag, "cannot write the reservation list %s", m->list_path.c_str());
        return false;
    }
    // The new text goes to a sibling name first, so the current list stays in place until the
    // complete text has been written.
    const std::string tmp = m->list_path + kTmpSuffix;
    int fd = -1;
    if (!pu_file_open_truncate_private(&fd, tmp.c_str())) {
        pu_log_ev(kTag, "cannot create %s for the reservation list", tmp.c_str());
        return false;
    }
    // The flush comes before the rename; otherwise the name could point at data that has not
    // reached the disk.
    bool ok = pu_file_write_all(fd, text.data(), text.size()) && pu_file_flush(fd);
    // The close stands on the left of && so that the descriptor is closed even when writing
    // failed, and a failing close also fails the save.
    ok = pu_file_close(fd) && ok;
    ok = ok && pu_file_rename(tmp.c_str(), m->list_path.c_str());
    if (!ok) {
        pu_file_remove(tmp.c_str());
        pu_log_ev(kTag, "cannot write the reservation list %s", m->list_path.c_str());
    }
    return ok;
}

// Splits at commas without trimming or skipping anything: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty id. Only null gives an empty result.
std::vector<std::string> split_ids(const char *ids) {
    std::vector<std::string> out;
    if (ids == nullptr) return out;
    const char *p = ids;
    for (;;) {
        const char *comma = strchr(p, ',');
        if (comma == nullptr) {
            out.emplace_back(p);
            break;
        }
        out.emplace_back(p, static_cast<size_t>(comma - p));
        p = comma + 1;
    }
    return out;
}

// An empty string means that no UUID could be created; reserve_locked() checks for it.
std::string new_id() {
    uint8_t uuid[PU_UUID_SIZE];
    char text[PU_UUID_TEXT_LENGTH];
    if (!pu_uuid_create(uuid)) return std::string();
    return std::string(text, pu_uuid_fmt(text, uuid));
}

// Returns 0 when the peer was found and an error code otherwise, which callers pass on as their
// own result. Without a hook no peer can be found.
uint32_t peer_info(move_reservation_manager *m, const char *udn, move_reservation_peer *out) {
    if (m->hooks.peer_info == nullptr) return MOVE_RESERVATION_NO_PEER;
    return m->hooks.peer_info(m->hooks.context, udn, out);
}

// An internal reservation has no schedule on a recorder, so there is nothing to delete there when
// it is dropped or fails. insert() sets this schedule id, and it survives a restart because it is
// stored in the file.
bool is_internal(const move_reservation &r) {
    return r.schedule_id == MOVE_RESERVATION_INTERNAL_SCHEDULE;
}

// ---- The timer ----

void log_next(const move_reservation &r) {
    struct tm tm {};
    if (!pu_caltime_localtime(r.start, &tm)) return;
    // struct tm counts years from 1900 and months from 0, hence the two additions.
    pu_log_iv(kTag, "Next Move Schedule [%d/%d/%d %d:%d:%d]", tm.tm_year + 1900, tm.tm_mon + 1,
              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Under the lock.
void arm(move_reservation_manager *m) {
    // With nothing to wait for, the timer goes to stage 0, and the thread is woken so that it does
    // not sleep on for a removed reservation.
    if (m->list.empty()) {
        m->stage = 0;
        m->armed_id.clear();
        m->armed_start = 0;
        m->changed.notify_all();
        return;
    }
    const move_reservation &first = m->list.front();
    // The timer is left alone while the same reservation with the same start is still first.
    // Re-arming it in stage 2 would go back to stage 1 and wake its peer a second time. Comparing
    // the start as well lets a moved reservation re-arm although its id is unchanged.
    if (m->stage != 0 && first.id == m->armed_id && first.start == m->armed_start) return;
    m->stage = 1;
    // Stage 1 is due lead_sec before the start: with a start of 1000 and a lead of 60 the peer is
    // woken at 940. Stage 2 then waits for the start itself.
    m->next_due = first.start - m->lead_sec;
    m->armed_id = first.id;
    m->armed_start = first.start;
    log_next(first);
    m->changed.notify_all();
}

// ---- Insert and drop, under the lock ----

uint32_t insert(move_reservation_manager *m, move_reservation r, const std::string &xsrs_url) {
    // The end is exclusive: 100 to 200 and 200 to 300 do not overlap, which lets reserve_locked()
    // place items back to back. Both this check and the duplicate check run before the recorder is
    // asked, so a refusal here leaves no schedule behind there.
    for (const move_reservation &e : m->list) {
        if (r.start < e.end && e.start < r.end) return MOVE_RESERVATION_OVERLAP;
    }
    for (const move_reservation &e : m->list) {
        if (e.object_id == r.object_id) return MOVE_RESERVATION_DUPLICATE;
    }
    std::string booked;
    // Without a control URL, or for a download, no recorder is involved and the reservation is
    // marked internal.
    if (xsrs_url.empty() || r.download) {
        r.schedule_id = MOVE_RESERVATION_INTERNAL_SCHEDULE;
    } else {
        std::string error;
        // The lock is held during this hook, as it is for the other hooks called from insert(),
        // drop() and reserve_locked(). Such a hook must not call back into a function of this
        // module that takes the lock, since std::mutex is not recursive.
        if (m->hooks.create_schedule == nullptr ||
            !m->hooks.create_schedule(m->hooks.context, xsrs_url.c_str(), &r, &booked, &error)) {
            pu_log_wv(kTag, "the recorder %s refused a schedule for %s (error \"%s\")",
                      r.peer_udn.c_str(), r.object_id.c_str(), error.c_str());
            // Only the error text "830" is reported as a full schedule; any other refusal, and a
            // missing hook, is a general failure.
            return error == "830" ? MOVE_RESERVATION_SCHEDULE_FULL : MOVE_RESERVATION_FAILED;
        }
        r.schedule_id = booked;
    }
    // Kept for the rollback below. By now the recorder may hold a schedule, so list, file and
    // recorder have to be brought back together if storing fails.
    const std::vector<move_reservation> before = m->list;
    bool ok = true;
    // The exception is turned into a flag so that the code below still runs and cancels the
    // schedule just booked.
    try {
        insert_sorted(&m->list, std::move(r));
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    ok = ok && save(m);
    if (!ok) {
        m->list = before;
        // booked is empty for an internal reservation, so only a schedule made by this call is
        // cancelled.
        if (!booked.empty() && m->hooks.delete_schedule != nullptr) {
            m->hooks.delete_schedule(m->hooks.context, xsrs_url.c_str(), booked.c_str());
        }
        return MOVE_RESERVATION_FAILED;
    }
    return MOVE_RESERVATION_OK;
}

// Removes one reservation from the recorder, the list and the file. False means that the id is
// unknown or that the recorder could not be reached, and then the list is unchanged. The timer is
// not touched, so callers run arm() afterwards.
bool drop(move_reservation_manager *m, const std::string &id) {
    auto it = std::find_if(m->list.begin(), m->list.end(),
                           [&](const move_reservation &e) { return e.id == id; });
    if (it == m->list.end()) return false;
    if (!is_internal(*it)) {
        // The recorder's schedule goes first: a peer that is away keeps its reservation.
        move_reservation_peer peer;
        if (peer_info(m, it->peer_udn.c_str(), &peer) != 0 || peer.xsrs_control_url.empty()) {
            pu_log_wv(kTag, "reservation %s kept: its recorder %s is not reachable", id.c_str(),
                      it->peer_udn.c_str());
            return false;
        }
        if (m->hooks.delete_schedule != nullptr) {
            m->hooks.delete_schedule(m->hooks.context, peer.xsrs_control_url.c_str(),
                                     it->schedule_id.c_str());
        }
    }
    m->list.erase(it);
    save(m);
    return true;
}

// Books the ids one after another, stopping at the first failure. Items inserted before that stay
// in the list, and their ids are in added so that unguarded_reserve() can drop them.
uint32_t reserve_locked(move_reservation_manager *m, const char *peer_udn, const char *dst_id,
                        const char *src_ids, bool power_off, int64_t start, bool download,
                        uint32_t res_criteria, std::vector<std::string> *added) {
    move_reservation_peer peer;
    const uint32_t found = peer_info(m, peer_udn, &peer);
    if (found != 0) return found;
    std::string storage;
    pu_log_iv(kTag, "dst_id=%s", dst_id != nullptr ? dst_id : "Unknown");
    // Only a move to a named destination looks up the storage; for a download or a null dst_id the
    // storage name stays empty.
    if (dst_id != nullptr && !download) {
        if (m->hooks.storage_name == nullptr ||
            !m->hooks.storage_name(m->hooks.context, &peer, dst_id, &storage)) {
            return MOVE_RESERVATION_NO_DESTINATIONS;
        }
    }
    const std::vector<std::string> ids = split_ids(src_ids);
    if (ids.empty()) return MOVE_RESERVATION_FAILED;
    // The whole request is counted before anything is inserted, so one that is too long is refused
    // without partial work.
    if (m->list.size() + ids.size() > MOVE_RESERVATION_MAX) return MOVE_RESERVATION_TOO_MANY;
    int64_t at = start;
    for (size_t i = 0; i < ids.size(); ++i) {
        move_reservation_item item;
        // For a download the item is read from the peer; otherwise the null peer is passed to the
        // hook.
        if (m->hooks.read_item == nullptr ||
            !m->hooks.read_item(m->hooks.context, download ? &peer : nullptr, ids[i].c_str(),
                                res_criteria, &item)) {
            return MOVE_RESERVATION_NO_OBJECT;
        }
        if (!download && !item.has_profile) return MOVE_RESERVATION_NO_PROFILE;
        move_reservation r;
        r.id = new_id();
        if (r.id.empty()) return MOVE_RESERVATION_FAILED;
        r.object_id = ids[i];
        r.title = move_reservation_clean_title(item.title);
        r.start = at;
        // Each item occupies its duration plus the margin, and the next one starts at that end.
        // With a start of 1000 and durations of 600 and 300, the first ends at 1600 plus the
        // margin, and the second starts exactly there.
        r.end = at + static_cast<int64_t>(item.duration_sec) + MOVE_RESERVATION_END_MARGIN_SEC;
        r.peer_udn = peer_udn;
        r.peer_name = peer.friendly_name;
        if (dst_id != nullptr) r.dst_id = dst_id;
        r.storage_name = storage;
        memcpy(r.mac, peer.mac, 6);
        // Only the last item carries the power-off request, so the flag does not apply between two
        // items of the same request.
        r.power_off = power_off && i + 1 == ids.size();
        r.has_rating = item.has_rating;
        r.rating = item.has_rating ? item.rating : 0;
        r.download = download;
        r.res_criteria = res_criteria;
        std::string xsrs;
        // A recorder schedule is booked only when this is a move, the item is marked catv and the
        // peer reports catv_move_res. In the other cases xsrs stays empty, which makes insert()
        // treat the reservation as internal.
        if (!download && item.catv && peer.catv_move_res) {
            if (peer.xsrs_control_url.empty()) return MOVE_RESERVATION_NO_XSRS;
            xsrs = peer.xsrs_control_url;
        }
        // The id and the end are taken out first because r is moved into insert() and must not be
        // read afterwards.
        const std::string id = r.id;
        at = r.end;
        const uint32_t code = insert(m, std::move(r), xsrs);
        if (code != 0) return code;
        added->push_back(id);
    }
    return MOVE_RESERVATION_OK;
}

// Tells whether the listed items, plus a margin, would finish before the next reservation starts.
// With an empty list the answer is true without any item being read.
bool split_fits(move_reservation_manager *m, const char *src_ids, uint32_t res_criteria,
                bool tree) {
    // The lock covers only the look at the list and the clock. Reading items and walking trees
    // happens without it, so slow hooks do not hold up the timer or other calls.
    int64_t ahead = 0;
    {
        std::lock_guard<std::mutex> guard(m->lock);
        if (m->list.empty()) return true;
        ahead = m->list.front().start - now_of(m);
    }
    uint64_t need = MOVE_RESERVATION_MARGIN_SEC;
    for (const std::string &id : split_ids(src_ids)) {
        move_reservation_item item;
        if (m->hooks.read_item == nullptr ||
            !m->hooks.read_item(m->hooks.context, nullptr, id.c_str(), res_criteria, &item)) {
            return false;
        }
        if (!item.container) {
            need += item.duration_sec;
            continue;
        }
        // A container counts only in the tree variant, with the total from the hook. Otherwise its
        // length is unknown and the answer is false.
        uint64_t seconds = 0;
        if (!tree || m->hooks.tree_seconds == nullptr ||
            !m->hooks.tree_seconds(m->hooks.context, id.c_str(), res_criteria, &seconds)) {
            return false;
        }
        need += seconds;
    }
    // The sign is tested before the cast, because a negative distance would turn into a huge
    // unsigned number and everything would fit. The comparison is strict: with 1000 seconds ahead,
    // the need may be 999 at most.
    return ahead > 0 && need < static_cast<uint64_t>(ahead);
}

// Loop of the timer thread. The lock is released around the step because the step takes it itself
// and runs hooks.
void run_thread(move_reservation_manager *m) {
    std::unique_lock<std::mutex> guard(m->lock);
    while (!m->quit) {
        guard.unlock();
        int64_t wait = move_reservation_manager_step(m);
        guard.lock();
        // stop() may have set quit while the lock was free; its notification would have found
        // nobody waiting, so the flag is checked again before sleeping.
        if (m->quit) break;
        // Zero means that a stage was just carried out, so the next due time is worked out at
        // once.
        if (wait == 0) continue;
        // A negative wait means that nothing is armed. The cap also makes the thread read the
        // clock again regularly, so a change of the system time is noticed within that period.
        // Waking too early is harmless, as the step recomputes what remains.
        if (wait < 0 || wait > MOVE_RESERVATION_RECHECK_SEC) wait = MOVE_RESERVATION_RECHECK_SEC;
        m->changed.wait_for(guard, std::chrono::seconds(wait));
    }
}

}  // namespace

// Makes a title fit on one line of the list file. It is applied when a title is booked, written
// and read back.
std::string move_reservation_clean_title(const std::string &title) {
    std::string out = title.substr(0, std::min<size_t>(title.size(), MOVE_RESERVATION_TITLE_MAX));
    // If the first byte cut off is a UTF-8 continuation byte, the cut lies inside a character. For
    // E3 81 82 cut before 82, the search steps back over 82 and 81 to E3 and drops the whole
    // character; a cut between two characters stays where it is.
    if (out.size() < title.size()) {
        // Back to the start of the character that the cut split.
        size_t end = out.size();
        while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
        out.resize(end);
    }
    // Control characters become spaces. A line break kept in a title would add a line to the group
    // and shift the lines after it.
    for (char &c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    return out;
}

// Writes 16 lines per reservation in the order that parse_group() expects. On failure out may hold
// part of the text, so save() does not use it then.
pu_bool move_reservation_list_format(const std::vector<move_reservation> &list, std::string *out) {
    out->clear();
    try {
        for (const move_reservation &r : list) {
            cat_line(out, r.id);
            cat_line(out, r.object_id);
            cat_line(out, r.schedule_id);
            cat_line(out, move_reservation_clean_title(r.title));
            if (!cat_date(out, r.start)) return false;
            out->append("\r\n");
            if (!cat_date(out, r.end)) return false;
            out->append("\r\n");
            cat_line(out, r.peer_udn);
            cat_line(out, r.peer_name);
            cat_line(out, r.dst_id);
            cat_line(out, r.storage_name);
            char mac[PU_NETIF_MAC_TEXT_LENGTH + 1] = {};
            cat_line(out, std::string_view(mac, pu_netif_mac_fmt(mac, r.mac)));
            cat_line(out, r.power_off ? "1" : "0");
            // An empty line stands for "no rating"; writing 0 would read back as a real rating of
            // 0.
            cat_line(out, r.has_rating ? std::to_string(r.rating) : std::string());
            cat_line(out, MOVE_RESERVATION_MARKER);
            cat_line(out, r.download ? "1" : "0");
            cat_line(out, std::to_string(r.res_criteria));
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Replaces out with the reservations that parse. A bad group is skipped and the following ones are
// still read; an incomplete group at the end is ignored. False is returned only when memory runs
// out, and then out is empty.
pu_bool move_reservation_list_parse(const char *data, size_t length,
                                    std::vector<move_reservation> *out) {
    out->clear();
    try {
        std::vector<std::string> group;
        size_t pos = 0;
        while (pos < length) {
            const void *lf = memchr(data + pos, '\n', length - pos);
            const size_t end =
                lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - data) : length;
            size_t stop = end;
            // Removes one carriage return, so lines ending in "\r\n" and in "\n" are both read.
            if (stop > pos && data[stop - 1] == '\r') --stop;
            // An over-long line is kept whole so that the groups stay aligned; it fails its
            // group.
            group.emplace_back(data + pos,
                               std::min<size_t>(stop - pos, MOVE_RESERVATION_LINE_MAX + 1));
            pos = lf != nullptr ? end + 1 : length;
            if (group.size() < kLines) continue;
            move_reservation r;
            if (parse_group(group, &r)) {
                // Past the maximum, it is the later groups in the file that are ignored, whatever
                // their start times.
                if (out->size() < MOVE_RESERVATION_MAX) {
                    // Sorting on insertion means the order within the file does not matter.
                    insert_sorted(out, std::move(r));
                } else {
                    pu_log_wv(kTag, "reservation %s beyond the %u kept is ignored", r.id.c_str(),
                              MOVE_RESERVATION_MAX);
                }
            }
            group.clear();
        }
    } catch (const std::bad_alloc &) {
        out->clear();
        return false;
    }
    return true;
}

// Stores the pointers and builds the path; the file itself is read by start. Because the name is
// appended directly, data_dir has to end with its separator: "/data/" gives "/data/ResList", but
// "/data" gives "/dataResList".
pu_bool move_reservation_manager_init(move_reservation_manager *m, pupnp *upnp,
                                      pupnp_cp_dvcmgr *control_point, void *service,
                                      const char *data_dir) {
    if (data_dir == nullptr) return false;
    m->upnp = upnp;
    m->control_point = control_point;
    m->service = service;
    // The data directory text is followed directly by the name, as the list has always been.
    m->list_path = std::string(data_dir) + kListName;
    return true;
}

void move_reservation_manager_free(move_reservation_manager *m) {
    // The thread is joined before the lock is taken. Joining while holding it would deadlock,
    // since the thread needs the lock to see quit and leave.
    move_reservation_manager_stop(m);
    std::lock_guard<std::mutex> guard(m->lock);
    m->list.clear();
    m->stage = 0;
    m->started = false;
}

// The structure is copied, but whatever context points to must outlive its use. A step already
// running works with its own copy of the hooks, so the old ones can still be called shortly after
// this returns.
void move_reservation_manager_set_hooks(move_reservation_manager *m,
                                        const move_reservation_hooks *hooks) {
    std::lock_guard<std::mutex> guard(m->lock);
    m->hooks = *hooks;
}

// Read only in start, so it has to be set before that. Without the thread, the caller drives the
// timer through move_reservation_manager_step().
void move_reservation_manager_set_threaded(move_reservation_manager *m, pu_bool threaded) {
    m->threaded = threaded;
}

// A due time that is already armed keeps the old lead; the new one applies when the timer is next
// armed. The imminent limit takes effect with the next query.
void move_reservation_manager_set_lead(move_reservation_manager *m, int64_t lead_sec,
                                       int64_t imminent_sec) {
    std::lock_guard<std::mutex> guard(m->lock);
    m->lead_sec = lead_sec;
    m->imminent_sec = imminent_sec;
}

static pu_bool unguarded_start(move_reservation_manager *m, pcdsrdb *db) {
    std::unique_lock<std::mutex> guard(m->lock);
    m->db = db;
    std::string text;
    m->list.clear();
    const bool exists = pu_file_is_file(m->list_path.c_str());
    if (exists && read_file(m->list_path, &text)) {
        move_reservation_list_parse(text.data(), text.size(), &m->list);
    }
    const int64_t now = now_of(m);
    // The list is sorted by start, so the past reservations are all at its beginning and counting
    // stops at the first future one. A start equal to now already counts as past.
    size_t past = 0;
    while (past < m->list.size() && m->list[past].start <= now) ++past;
    if (past > 0) {
        pu_log_iv(kTag, "%u reservations of %s are past and dropped", static_cast<unsigned>(past),
                  m->list_path.c_str());
        m->list.erase(m->list.begin(), m->list.begin() + static_cast<long>(past));
    }
    m->stage = 0;
    // Forgetting the armed reservation makes arm() set the timer afresh, even if the same one is
    // first again after a restart.
    m->armed_id.clear();
    arm(m);
    // A list that is read as it stands is not rewritten, so what this version cannot read of
    // it (a later version's groups) is kept until the list next changes.
    if ((past > 0 || !exists) && !save(m)) return false;
    m->quit = false;
    // A thread that is still running is kept, since assigning to a joinable std::thread would end
    // the program. A new one waits at the lock until this function returns.
    if (m->threaded && !m->thread.joinable()) {
        try {
            m->thread = std::thread(run_thread, m);
        } catch (const std::system_error &) {
            pu_log_ev(kTag, "cannot start the thread of the scheduled moves");
            return false;
        }
    }
    m->started = true;
    return true;
}

// Can be called repeatedly, as a joined thread is no longer joinable. It must not be called from a
// hook that runs on the timer thread, because that thread would then try to join itself.
pu_bool move_reservation_manager_stop(move_reservation_manager *m) {
    {
        // quit is set under the lock, so the thread cannot miss it between its own check and its
        // wait. The block ends before the join because the thread needs the lock to leave.
        std::lock_guard<std::mutex> guard(m->lock);
        m->quit = true;
        m->changed.notify_all();
    }
    if (m->thread.joinable()) m->thread.join();
    return true;
}

static uint32_t unguarded_reserve(move_reservation_manager *m, const char *peer_udn,
                                  const char *dst_id, const char *src_ids, pu_bool power_off,
                                  int64_t start, pu_bool download, uint32_t res_criteria) {
    if (peer_udn == nullptr || src_ids == nullptr) return MOVE_RESERVATION_FAILED;
    // A start equal to the current second is still accepted.
    if (start < now_of(m)) return MOVE_RESERVATION_PAST;
    std::lock_guard<std::mutex> guard(m->lock);
    std::vector<std::string> added;
    const uint32_t code = reserve_locked(m, peer_udn, dst_id, src_ids, power_off, start, download,
                                         res_criteria, &added);
    // One failing item takes back the earlier ones of the same request. drop() keeps any whose
    // recorder can no longer be reached.
    if (code != 0) {
        for (const std::string &id : added) drop(m, id);
    }
    // Runs after a failure too; when the first reservation has not changed, arm() leaves the timer
    // as it was.
    arm(m);
    return code;
}

static pu_bool unguarded_remove(move_reservation_manager *m, const char *id) {
    if (id == nullptr) return false;
    std::lock_guard<std::mutex> guard(m->lock);
    const bool removed = drop(m, id);
    arm(m);
    return removed;
}

// Moves a reservation to a new start by dropping it and inserting it again, with a new recorder
// schedule if it had one. The checks before the drop return without changing anything.
static uint32_t unguarded_update(move_reservation_manager *m, const char *id, int64_t start) {
    if (id == nullptr) return MOVE_RESERVATION_FAILED;
    if (start < now_of(m)) return MOVE_RESERVATION_PAST;
    std::lock_guard<std::mutex> guard(m->lock);
    auto it = std::find_if(m->list.begin(), m->list.end(),
                           [&](const move_reservation &e) { return e.id == id; });
    if (it == m->list.end()) return MOVE_RESERVATION_FAILED;
    move_reservation_peer peer;
    const uint32_t found = peer_info(m, it->peer_udn.c_str(), &peer);
    if (found != 0) return found;
    // Copies are needed because drop() erases the element that it points to.
    const move_reservation old = *it;
    move_reservation shifted = *it;
    // The length stays the same: 1000 to 1600 moved to 5000 becomes 5000 to 5600.
    shifted.end = start + (old.end - old.start);
    shifted.start = start;
    std::string xsrs;
    if (!is_internal(old)) {
        if (peer.xsrs_control_url.empty()) return MOVE_RESERVATION_NO_XSRS;
        xsrs = peer.xsrs_control_url;
    }
    // The old entry has to go first. While it is in the list, insert() would refuse the shifted
    // one as a duplicate of the same object, or as overlapping it.
    if (!drop(m, old.id)) return MOVE_RESERVATION_FAILED;
    const uint32_t code = insert(m, shifted, xsrs);
    if (code != 0) {
        // If the new time is refused, for instance because of an overlap, the old reservation is
        // put back and the caller still receives the first error code.
        if (insert(m, old, xsrs) != 0) {
            pu_log_ev(kTag, "reservation %s of %s is lost: it cannot be stored again",
                      old.id.c_str(), old.object_id.c_str());
        }
    }
    arm(m);
    return code;
}

// Hands out a copy, so the caller can read it without the lock while the timer goes on changing
// the list.
pu_bool move_reservation_manager_get_list(move_reservation_manager *m,
                                          std::vector<move_reservation> *out) {
    std::lock_guard<std::mutex> guard(m->lock);
    try {
        *out = m->list;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Does not look into containers: with a reservation pending, one container among the ids makes the
// answer false. Running out of memory also counts as not fitting.
pu_bool move_reservation_manager_fits_before_next(move_reservation_manager *m, const char *src_ids,
                                                  uint32_t res_criteria) {
    try {
        return split_fits(m, src_ids, res_criteria, false);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// As above, but a container counts with the total duration that the tree_seconds hook returns for
// it.
pu_bool move_reservation_manager_fits_before_next_tree(move_reservation_manager *m,
                                                       const char *src_ids, uint32_t res_criteria) {
    try {
        return split_fits(m, src_ids, res_criteria, true);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

pu_bool move_reservation_manager_is_imminent(move_reservation_manager *m) {
    std::lock_guard<std::mutex> guard(m->lock);
    if (m->list.empty()) return false;
    const int64_t ahead = m->list.front().start - now_of(m);
    // Both limits are exclusive: a reservation whose start has been reached is no longer imminent,
    // nor is one exactly imminent_sec away.
    return ahead > 0 && ahead < m->imminent_sec;
}

// Carries out at most one stage. Returns -1 when nothing is armed, the seconds left when it is too
// early, and 0 after a stage, which asks for another call at once.
static int64_t unguarded_step(move_reservation_manager *m) {
    std::unique_lock<std::mutex> guard(m->lock);
    const int64_t now = now_of(m);
    if (m->list.empty()) {
        m->stage = 0;
        return -1;
    }
    if (m->stage == 0) return -1;
    if (now < m->next_due) return m->next_due - now;
    move_reservation due = m->list.front();
    // The copies of the hooks and of the reservation are used after the lock is released, when the
    // list and the hooks may change.
    const move_reservation_hooks hooks = m->hooks;
    if (m->stage == 1) {
        // The stage is advanced before unlocking, so another step cannot wake the same peer again.
        // If the first reservation changes meanwhile, arm() returns to stage 1 for the new one.
        m->stage = 2;
        m->next_due = due.start;
        guard.unlock();
        pu_log_iv(kTag, "waking %s for reservation %s", due.peer_udn.c_str(), due.id.c_str());
        if (hooks.wake != nullptr) hooks.wake(hooks.context, &due);
        return 0;
    }
    // Stage 2: the reservation leaves the list before its transfer starts, so an API call
    // meanwhile sees the list as it will be.
    m->list.erase(m->list.begin());
    save(m);
    if (m->list.empty()) {
        m->stage = 0;
        m->armed_id.clear();
    } else {
        const move_reservation &next = m->list.front();
        m->stage = 1;
        // With back-to-back reservations the next wake time may already have passed: a lead of 60
        // and a start 30 seconds away give now - 30. The maximum moves it to at least
        // MOVE_RESERVATION_NEXT_MIN_SEC from now.
        m->next_due = std::max(next.start - m->lead_sec, now + MOVE_RESERVATION_NEXT_MIN_SEC);
        // Recording the armed reservation stops a later arm() from replacing this due time with
        // the plain start minus lead.
        m->armed_id = next.id;
        m->armed_start = next.start;
        log_next(next);
    }
    guard.unlock();
    // Runs without the lock, so the hook may use the list functions. A missing hook counts as a
    // transfer that did not start.
    const bool started =
        hooks.start_transfer != nullptr && hooks.start_transfer(hooks.context, &due);
    if (!started) {
        pu_log_wv(kTag, "the transfer of reservation %s (%s to %s) did not start", due.id.c_str(),
                  due.object_id.c_str(), due.peer_udn.c_str());
        if (hooks.log_failure != nullptr) hooks.log_failure(hooks.context, &due);
        // The reservation has already left the list, so drop() can no longer find it; its schedule
        // on the recorder is removed here instead, if the peer can be reached.
        if (!is_internal(due) && hooks.delete_schedule != nullptr && hooks.peer_info != nullptr) {
            move_reservation_peer peer;
            if (hooks.peer_info(hooks.context, due.peer_udn.c_str(), &peer) == 0 &&
                !peer.xsrs_control_url.empty()) {
                hooks.delete_schedule(hooks.context, peer.xsrs_control_url.c_str(),
                                      due.schedule_id.c_str());
            }
        }
    }
    return 0;
}

pu_bool move_reservation_manager_start(move_reservation_manager *m, pcdsrdb *db) {
    // A failed allocation ends the call as a failure rather than leaving the module.
    try {
        return unguarded_start(m, db);
    } catch (const std::bad_alloc &) {
        pu_log_ev(kTag, "out of memory in start");
        return false;
    }
}

uint32_t move_reservation_manager_reserve(move_reservation_manager *m, const char *peer_udn,
                                          const char *dst_id, const char *src_ids,
                                          pu_bool power_off, int64_t start, pu_bool download,
                                          uint32_t res_criteria) {
    // A failed allocation ends the call as a failure rather than leaving the module.
    try {
        return unguarded_reserve(m, peer_udn, dst_id, src_ids, power_off, start, download,
                                 res_criteria);
    } catch (const std::bad_alloc &) {
        pu_log_ev(kTag, "out of memory in reserve");
        return MOVE_RESERVATION_FAILED;
    }
}

pu_bool move_reservation_manager_remove(move_reservation_manager *m, const char *id) {
    // A failed allocation ends the call as a failure rather than leaving the module.
    try {
        return unguarded_remove(m, id);
    } catch (const std::bad_alloc &) {
        pu_log_ev(kTag, "out of memory in remove");
        return false;
    }
}

uint32_t move_reservation_manager_update(move_reservation_manager *m, const char *id,
                                         int64_t start) {
    // A failed allocation ends the call as a failure rather than leaving the module.
    try {
        return unguarded_update(m, id, start);
    } catch (const std::bad_alloc &) {
        pu_log_ev(kTag, "out of memory in update");
        return MOVE_RESERVATION_FAILED;
    }
}

int64_t move_reservation_manager_step(move_reservation_manager *m) {
    // A failed allocation ends the call as a failure rather than leaving the module.
    try {
        return unguarded_step(m);
    } catch (const std::bad_alloc &) {
        pu_log_ev(kTag, "out of memory in step");
        // A positive wait makes the thread pause before it tries again; 0 would have it loop
        // without rest while memory is short.
        return MOVE_RESERVATION_RECHECK_SEC;
    }
}
