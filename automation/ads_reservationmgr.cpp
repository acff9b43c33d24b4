// The reservation manager: its monitor thread, one cycle of choosing and running an item, the
// watcher of a running download, the retry table, the trimming of finished items and the
// reservation statements they use.
#include "automation/ads_reservationmgr.h"

#include <sys/prctl.h>

#include <algorithm>

#include "util/pu_log.h"
#include "util/pu_time.h"

namespace pemra::dmsp::ads {

namespace {

// Runs waiting downloads one at a time, when the load is low and no other reserved activity is
// near. The monitor thread repeats one cycle: drop expired periods, ask the holders for new ones,
// then let process_reservation pick an item, run it and write its outcome or retry time. During an
// automatic download a watcher thread cancels the item on high load or shutdown. The two share
// busy_ and current_ under the mutex of executor_cond_, while the periods have a mutex of their
// own. No database transaction of this code stays open while an item runs.
constexpr const char *kTag = "ads:reservationmgr";
// Serves both as the cap of the millisecond limit and as "no limit".
constexpr uint32_t kMaxMsec = 0xffffffffu;
// The X_MediaTransportManager counter that the automatic downloads raise.
constexpr int kMtmKind = 2;

// Atomic because the clock may be replaced while the monitor thread reads it; null selects the
// system time.
std::atomic<int64_t (*)()> g_clock{nullptr};

}  // namespace

namespace rdb {

// Rows are appended to *out, and only when the whole query succeeded. A task_id of 0 adds no task
// to the query, so it is not narrowed to one.
bool select_reservations(connection &c, std::vector<reservation> *out, uint32_t task_id,
                         uint32_t lowest, uint32_t highest, uint32_t offset, uint32_t limit,
                         bool use_now, uint32_t longest_msec, uint32_t now) {
    item_list_query q;
    if (task_id != 0) q.task_ids.push_back(task_id);
    q.lowest_state = lowest;
    q.highest_state = highest;
    // Without use_now the bound is the largest 32-bit value, which no 32-bit start time can
    // exceed.
    q.latest_next_res_start_time = use_now ? now : 0xffffffffu;
    q.longest_duration_msec = longest_msec;
    q.desc = false;
    q.limit = limit;
    q.offset = offset;
    std::vector<reservation> rows;
    if (!list_reservations(c, q, &rows)) return false;
    out->insert(out->end(), rows.begin(), rows.end());
    return true;
}

bool update_reservation_column(connection &c, const char *column, uint32_t id, uint32_t value) {
    // SQL cannot bind a column name, so it is pasted into the text. Pass literals only, as the
    // callers here do; the value and the id are bound.
    statement s(c.raw(),
                (std::string("UPDATE reservation SET ") + column + " = ? WHERE id = ?").c_str());
    s.bind(value).bind(id);
    return s.execute();
}

namespace {

// One write transaction; rolled back when body fails.
template <typename F>
bool in_write(database &db, F body) {
    // Database errors thrown anywhere in body end here as a logged false, so callers see one kind
    // of failure. Success is reported only when the commit itself succeeded.
    try {
        auto c = db.open_connection();
        if (!c->begin_write()) return false;
        if (!body(*c)) {
            c->rollback();
            return false;
        }
        return c->commit();
    } catch (const error &e) {
        pu_log_wv(kTag, "%s", e.what());
        return false;
    }
}

// Changes two tables, so it must run inside a write transaction; both callers use in_write, which
// undoes the first update when the second fails.
bool set_state(connection &c, uint32_t id, uint32_t state, uint32_t now) {
    statement s(c.raw(),
                "UPDATE reservation SET state = ?, last_state_changed_time = ? WHERE id = ?");
    s.bind(state).bind(now).bind(id);
    if (!s.execute()) return false;
    // The item's own synced_item row: another task may hold the same object id.
    reservation r;
    return find_reservation(c, id, &r) && update_synced_item_state(c, r, state);
}

}  // namespace

// Start time and state are written together, so no reader finds the item running with the start
// time of an earlier attempt.
bool start_reservation(database &db, uint32_t id, uint32_t now) {
    return in_write(db, [&](connection &c) {
        return update_reservation_column(c, "res_start_time", id, now) &&
               set_state(c, id, state_running, now);
    });
}

bool finish_reservation(database &db, uint32_t id, uint32_t state, uint32_t error_code,
                        uint32_t n_retry, uint32_t next_start, uint32_t now) {
    return in_write(db, [&](connection &c) {
        if (!update_reservation_column(c, "res_end_time", id, now) || !set_state(c, id, state, now))
            return false;
        // Completion clears the error code but leaves n_retry and the next start time as they
        // were.
        if (state == state_completed) return update_reservation_column(c, "error_code", id, 0);
        // A failed item is never stored with code 0: an execution that failed without a code is
        // recorded as 507. A next_start of 0 means "no new time" and keeps the stored one.
        return update_reservation_column(c, "error_code", id, error_code != 0 ? error_code : 507) &&
               update_reservation_column(c, "n_retry", id, n_retry) &&
               (next_start == 0 ||
                update_reservation_column(c, "next_res_start_time", id, next_start));
    });
}

}  // namespace rdb

retry_decision decide_retry(uint32_t e, uint32_t n, uint32_t now) {
    static const uint32_t kDelays[] = {60, 300, 1800, 3600};
    // The wait grows with the failures before this one: 60, 300, 1800, then 3600 seconds for each
    // further one. With n = 2 and now = 1000 the item is due at 2800.
    const uint32_t retry_at = now + kDelays[std::min<uint32_t>(n, 3)];
    switch (e) {
        case 0:
        case 403:
        case 501:
        case 506:
        case 507:
            // n does not include the present failure, so the 20th failure (n = 19) still earns a
            // retry and the 21st (n = 20) is final.
            return n <= 19 ? retry_decision{rdb::state_waiting, retry_at}
                           : retry_decision{rdb::state_failed, 0};
        case 400:
        case 504:
            // A silent source or a full disk may last long, so these get up to 1000 retries, which
            // at the hourly step spans more than 40 days.
            return n < 1000 ? retry_decision{rdb::state_waiting, retry_at}
                            : retry_decision{rdb::state_failed, 0};
        case 401:
        case 402:
        case 500:
        case 502:
        case 503:
        case 505:
        case 508:
        case 509:
            // Trying again would not help with these codes, so the item fails at the first one,
            // whatever n is.
            return {rdb::state_failed, 0};
        default:
            // A code outside the table ends the item in a state of its own, without a retry.
            return {rdb::state_unknown_error, 0};
    }
}

void add_reserved_periods(std::vector<reserved_period> *list,
                          const std::vector<reserved_period> &found) {
    for (const auto &p : found) {
        // The start is moved forward by the lead: with 300 seconds, 1000 - 4600 becomes 700 -
        // 4600. Pass periods as the holders gave them, because one taken from the list would be
        // widened twice.
        const reserved_period candidate{p.start - reservationmgr::period_lead_sec, p.end};
        if (candidate.end < candidate.start) {
            pu_log_wv(kTag, "a reserved period %lld - %lld ends before it starts; dropped",
                      static_cast<long long>(p.start), static_cast<long long>(p.end));
            continue;
        }
        // The list lives on between polls and a holder reports the same reservation each time.
        // Comparing the widened form, which is what the list holds, keeps it from growing.
        if (std::find(list->begin(), list->end(), candidate) != list->end()) continue;
        list->push_back(candidate);
    }
}

uint64_t time_till_other_reservation(const std::vector<reserved_period> &periods, int64_t now) {
    uint64_t t = unlimited_time;
    bool ahead = false;
    for (const auto &p : periods) {
        // Both ends belong to the period, so nothing starts in its very last second. One running
        // period decides the answer, whatever the others say.
        if (p.start <= now && now <= p.end) return 0;
        if (p.start >= now) {
            const uint64_t left = static_cast<uint64_t>(p.start - now);
            // The nearest start wins: at 1000, periods starting at 1600 and 1300 give 300. The
            // ahead flag lets the first distance replace unlimited_time without being compared
            // with it. Periods already over change nothing.
            if (!ahead || left < t) t = left;
            ahead = true;
        }
    }
    return t;
}

reservationmgr::reservationmgr(rdb::database &db, source_lookup sources, const sourcetypemgr &types,
                               filter &filters, browser *own_cds, const recdstaccessor *recdst,
                               const settings &config)
    : db_(db),
      sources_(std::move(sources)),
      types_(types),
      filters_(filters),
      own_cds_(own_cds),
      recdst_(recdst),
      config_(config) {
    pu_mutex_create(&periods_mutex_);
}

reservationmgr::~reservationmgr() {
    // The monitor thread locks periods_mutex_, so it must be joined before the mutex is freed.
    stop();
    pu_mutex_free(&periods_mutex_);
}

void reservationmgr::set_clock(int64_t (*clock)()) {
    g_clock = clock;
}

int64_t reservationmgr::now() {
    // Loaded once into c, so a clock removed between the test and the call cannot turn into a call
    // through null.
    if (auto c = g_clock.load()) return c();
    return pu_time_sec(nullptr);
}

std::vector<reserved_period> reservationmgr::periods() const {
    // Returns a copy, so callers walk the periods without holding the mutex.
    pu_mutex_guard g(&periods_mutex_);
    return periods_;
}

void reservationmgr::set_periods(const std::vector<reserved_period> &p) {
    pu_mutex_guard g(&periods_mutex_);
    periods_ = p;
}

bool reservationmgr::busy() const {
    // Locking changes the mutex, hence the cast in a const method.
    pu_mutex_guard g(const_cast<pu_mutex *>(&executor_cond_.mutex));
    return busy_;
}

bool reservationmgr::start() {
    if (started_) return true;
    // Set before the thread exists: the monitor's first wait returns running_ and would end the
    // thread at once if it were still false.
    running_ = true;
    if (!pu_thread_create(&thread_, 0, monitor, this)) {
        running_ = false;
        pu_log_wv(kTag, "cannot start the reservation manager's thread");
        return false;
    }
    started_ = true;
    return true;
}

void reservationmgr::stop() {
    // Cleared before the wake-ups, so that whoever wakes sees the stop. The broadcast reaches a
    // watcher or a manual wait, which then cancels or gives up; the join below lasts until the
    // current item has ended and its outcome was handled.
    running_ = false;
    monitor_cond_.signal();
    {
        pu_mutex_guard g(&executor_cond_.mutex);
        pu_cond_broadcast(&executor_cond_.cond);
    }
    if (started_) {
        pu_thread_join(&thread_);
        started_ = false;
    }
}

bool reservationmgr::wait_monitor(uint32_t msec) {
    pu_mutex_guard g(&monitor_cond_.mutex);
    // Tested under the mutex before waiting, so a stop that came earlier does not cost a full
    // wait. A false result tells the monitor to end; an early wake-up merely brings the next cycle
    // forward.
    if (running_) pu_cond_timedwait(&monitor_cond_.cond, &monitor_cond_.mutex, msec);
    return running_;
}

void reservationmgr::expire_periods(int64_t t) {
    pu_mutex_guard g(&periods_mutex_);
    // A period ending exactly at t stays, matching time_till_other_reservation, which still counts
    // that second as reserved.
    periods_.erase(std::remove_if(periods_.begin(), periods_.end(),
                                  [t](const reserved_period &r) { return r.end < t; }),
                   periods_.end());
}

void reservationmgr::poll_holders(int64_t t) {
    // Polls lie at least 60 seconds apart: after one at 1000, a cycle at 1059 skips and one at
    // 1060 asks again.
    if (!(t - 59 > last_poll_)) return;
    // Works on a copy so that the mutex is not held during the holders' HTTP calls. Known periods
    // are kept when a holder fails, and leave only through expire_periods.
    std::vector<reserved_period> all = periods();
    for (ireservationholder *h : holders) {
        std::vector<reserved_period> found;
        if (h != nullptr && h->get_reservations(&found)) add_reserved_periods(&all, found);
    }
    set_periods(all);
    last_poll_ = t;
}

void reservationmgr::monitor(void *self) {
    auto *m = static_cast<reservationmgr *>(self);
    prctl(PR_SET_NAME, kThreadName, 0, 0, 0);
    pu_thread me;
    pu_thread_set_priority(pu_thread_self(&me), 5);
    // The first cycle comes after one full wait, so a manager stopped shortly after its start
    // touches neither holders nor database.
    if (!m->wait_monitor(m->config_.wait_ms)) return;
    do {
        const int64_t t = now();
        m->expire_periods(t);
        m->poll_holders(t);
        uint32_t count = 0;
        m->process_reservation(&count);
        // A cycle that picked an item, successful or not, is followed by backlog_wait_ms, since
        // more may be waiting.
        if (!m->wait_monitor(count != 0 ? backlog_wait_ms : m->config_.wait_ms)) break;
    } while (m->running_);
}

bool reservationmgr::read_load(double *out) {
    // Without an installed reader the load counts as unreadable, which prevents new downloads and
    // makes the watcher cancel a running one.
    return resource_monitor.get_load_average != nullptr &&
           resource_monitor.get_load_average(resource_monitor.context, out);
}

void reservationmgr::monitor_exr(void *self) {
    auto *m = static_cast<reservationmgr *>(self);
    prctl(PR_SET_NAME, kWatcherThreadName, 0, 0, 0);
    pu_thread me;
    pu_thread_set_priority(pu_thread_self(&me), 5);
    // Held except during the timed wait. run_execution clears current_ under this mutex before the
    // execution object goes away, so the pointer stays valid wherever it is used here.
    pu_mutex_guard g(&m->executor_cond_.mutex);
    while (m->busy_) {
        if (!m->running_ && m->current_ != nullptr) m->current_->cancel();
        pu_cond_timedwait(&m->executor_cond_.cond, &m->executor_cond_.mutex, m->config_.wait_ms);
        // Checked again because the mutex was released during the wait and the download may have
        // ended meanwhile.
        if (!m->busy_) break;
        if (m->current_ == nullptr) {
            pu_log_wv(kTag, "the watcher finds no running download");
            break;
        }
        if (!m->running_) continue;  // cancelled at the top of the loop
        double load = 0;
        // The setting is in hundredths: 150 means a load of 1.50.
        const double target = m->config_.load_average_threshold_for_stop / 100.0;
        const bool read = m->read_load(&load);
        pu_log_dv(kTag, "load_average: %lf, target(%lf)", load, target);
        // Strictly below is required, so a load equal to the target cancels. After a cancel the
        // loop goes on and repeats it if needed, until busy_ is cleared.
        if (read && target > load) continue;
        pu_log_wv(kTag, "load %lf is not below %lf (or unreadable): cancelling item %u", load,
                  target, m->current_->item().id);
        m->current_->cancel();
    }
}

bool reservationmgr::run_execution(const rdb::reservation &item, const rdb::task &task,
                                   const source_device &source, uint32_t *error_code) {
    reservationexr x(item, task, context_, source, own_cds_, db_, recdst_, types_, filters_);
    bool ok = false;
    // In manual mode nothing is downloaded here: the item is only published as current_, and the
    // loop waits until change_item_state stores a result code and clears busy_.
    if (config_.manual_download) {
        pu_mutex_guard g(&executor_cond_.mutex);
        current_ = &x;
        busy_ = true;
        for (;;) {
            if (!running_) {
                x.set_error_code(reservation_error_cancelled);
                break;
            }
            rdb::task again;
            // Looked up again on each round, so deleting the task ends the wait instead of
            // blocking the manager for good.
            if (!rdb::find_task(db_, task.id, &again)) {
                pu_log_wv(kTag, "the task %u of the awaited item %u is gone", task.id, item.id);
                x.set_error_code(reservation_error_no_task);
                break;
            }
            // Releases the mutex while waiting, which is what lets change_item_state in. If busy_
            // is still set afterwards, it was a timeout or an unrelated wake-up.
            pu_cond_timedwait(&executor_cond_.cond, &executor_cond_.mutex, config_.wait_ms);
            if (busy_) continue;
            ok = x.error_code() == 0;
            break;
        }
        busy_ = false;
        current_ = nullptr;
        *error_code = x.error_code();
        return ok;
    }
    pu_thread watcher{};
    {
        pu_mutex_guard g(&executor_cond_.mutex);
        // Published before the watcher is created; otherwise it could find busy_ false and leave
        // at once, with the download unwatched.
        busy_ = true;
        current_ = &x;
    }
    if (!pu_thread_create(&watcher, 0, monitor_exr, this)) {
        pu_log_wv(kTag, "cannot start the watcher of item %u", item.id);
        pu_mutex_guard g(&executor_cond_.mutex);
        // execute has not run, so the error code is still 0; decide_retry treats that as worth
        // another attempt.
        busy_ = false;
        current_ = nullptr;
        *error_code = x.error_code();
        return false;
    }
    if (mtm.notify != nullptr) mtm.notify(mtm.context, kMtmKind, true);
    ok = x.execute() != 0;
    if (mtm.notify != nullptr) mtm.notify(mtm.context, kMtmKind, false);
    {
        pu_mutex_guard g(&executor_cond_.mutex);
        busy_ = false;
        current_ = nullptr;
        // Wakes the watcher at once instead of after the rest of its wait. It must be joined
        // before this method returns, as x and the thread handle live on this stack.
        pu_cond_broadcast(&executor_cond_.cond);
    }
    pu_thread_join(&watcher);
    *error_code = x.error_code();
    return ok;
}

// True means that nothing was due or that the item completed and was recorded. *count tells
// separately whether an item was picked, which is what sets the monitor's next wait.
bool reservationmgr::process_reservation(uint32_t *count) {
    *count = 0;
    double load = 0;
    if (!read_load(&load)) {
        pu_log_wv(kTag, "%s:%u: cannot read the load", __FILE__, __LINE__);
        return false;
    }
    const double target = config_.load_average_threshold_for_start / 100.0;
    pu_log_dv(kTag, "load_average: %lf, target(%lf)", load, target);
    if (!(target > load)) {
        pu_log_wv(kTag, "load %lf is not below %lf: no download starts", load, target);
        return false;
    }
    const int64_t t_now = now();
    const uint64_t t = time_till_other_reservation(periods(), t_now);
    const uint32_t t_log = static_cast<uint32_t>(std::min<uint64_t>(t, unlimited_time));
    pu_log_dv(kTag, "time_till_other_reservation: %u", t_log);
    if (t < min_time_left_sec) {
        pu_log_dv(kTag, "time_till_other_reservation is too short (< 5 min)");
        return true;
    }
    // Turns the free time into the longest duration an item may have: 600 seconds allow 600000 ms.
    // The product is formed in 64 bits and then capped, so a far-off reservation cannot wrap into
    // a small limit.
    const uint32_t limit = t >= unlimited_time
                               ? kMaxMsec
                               : static_cast<uint32_t>(std::min<uint64_t>(t * 1000, kMaxMsec));
    pu_log_dv(kTag, "time_till_other_reservation: %u[msec]", limit);
    const uint32_t now32 = static_cast<uint32_t>(t_now);
    std::vector<rdb::reservation> rows;
    try {
        auto c = db_.open_connection();
        // Asks for a single waiting item that is due by now and fits the limit; the rest wait for
        // later cycles.
        bool ok = c->begin_read() &&
                  rdb::select_reservations(*c, &rows, 0, rdb::state_waiting, rdb::state_waiting, 0,
                                           1, true, limit, now32);
        // Ends the read transaction on failure too, and well before the download, which may take
        // long.
        c->commit();
        if (!ok) {
            pu_log_wv(kTag, "%s:%u: cannot select the next item of %s", __FILE__, __LINE__,
                      db_.path().c_str());
            return false;
        }
    } catch (const rdb::error &e) {
        pu_log_wv(kTag, "%s:%u: %s", __FILE__, __LINE__, e.what());
        return false;
    }
    *count = static_cast<uint32_t>(rows.size());
    if (rows.empty()) {
        pu_log_dv(kTag, "suitable reservation not found");
        return true;
    }
    pu_log_dv(kTag, "reservationmgr: reservation count: %u", *count);
    const rdb::reservation &item = rows.front();
    uint32_t e = 0;
    bool ok = false;
    rdb::task task;
    std::unique_ptr<source_device> source;
    // Each step needs the one before it. A failure before the run still goes through the retry
    // table: a missing task (502) is final, a missing source (400) is tried again later.
    if (!rdb::find_task(db_, item.task_id, &task)) {
        e = reservation_error_no_task;
    } else if (!sources_ || !(source = sources_(task.udn))) {
        e = reservation_error_no_response;
    } else if (!rdb::start_reservation(db_, item.id, now32)) {
        e = reservation_error_internal;
    } else {
        ok = run_execution(item, task, *source, &e);
    }
    // Read anew because the download may have taken hours; the retry delay counts from its end,
    // not from its start.
    const uint32_t end = static_cast<uint32_t>(now());
    if (ok) {
        const bool written =
            rdb::finish_reservation(db_, item.id, rdb::state_completed, 0, 0, 0, end);
        remove_old_items(&config_.max_log_count);
        if (written) return true;
        pu_log_wv(kTag, "cannot write the completion of item %u", item.id);
        pu_log_wv(kTag, "!!! process_reservation (ec:%d)", 0);
        return false;
    }
    const retry_decision d = decide_retry(e, item.n_retry, end);
    // Stores the count including this failure. Code 501 with n_retry 2, ending at 10000, goes back
    // to waiting with n_retry 3 and is due at 11800.
    if (!rdb::finish_reservation(db_, item.id, d.state, e, item.n_retry + 1, d.next_start, end))
        pu_log_wv(kTag, "cannot write the end of item %u (state %u, error %u)", item.id, d.state,
                  e);
    remove_old_items(&config_.max_log_count);
    pu_log_wv(kTag, "!!! process_reservation (ec:%d)", static_cast<int>(e));
    return false;
}

// Trims one step per call: when there are more finished items than allowed, those with the oldest
// change time go. It runs after each processed item, so the list is trimmed as it grows.
bool reservationmgr::remove_old_items(const uint32_t *max_log_count) {
    try {
        auto c = db_.open_connection();
        uint32_t count = 0;
        {
            if (!c->begin_read()) return false;
            rdb::statement s(c->raw(),
                             "SELECT count(*) FROM reservation WHERE ? <= state AND state <= ?");
            s.bind(rdb::state_completed).bind(rdb::state_failed);
            const bool ok = s.next();
            if (ok) count = s.get_uint32(0);
            // Ends the read transaction before a write transaction is begun on the same
            // connection.
            c->commit();
            if (!ok) {
                pu_log_wv(kTag, "%s:%u: cannot count the finished items", __FILE__, __LINE__);
                return false;
            }
        }
        if (count <= *max_log_count) return true;
        if (!c->begin_write()) return false;
        // The comparison with the minimum removes all finished rows that share the oldest second,
        // so one call may delete several.
        rdb::statement s(c->raw(),
                         "DELETE FROM reservation WHERE ? <= state AND state <= ? AND "
                         "last_state_changed_time = (select min(last_state_changed_time) from "
                         "reservation where ? <= state AND state <= ?)");
        s.bind(rdb::state_completed)
            .bind(rdb::state_failed)
            .bind(rdb::state_completed)
            .bind(rdb::state_failed);
        if (!s.execute()) {
            c->rollback();
            pu_log_wv(kTag, "%s:%u: cannot trim the finished items", __FILE__, __LINE__);
            return false;
        }
        return c->commit();
    } catch (const rdb::error &e) {
        pu_log_wv(kTag, "%s:%u: %s", __FILE__, __LINE__, e.what());
        return false;
    }
}

bool reservationmgr::change_item_state(uint32_t id, uint32_t state, uint32_t error_code) {
    {
        // Guards current_, which the executing thread clears under the same mutex before the
        // object is destroyed.
        pu_mutex_guard g(&executor_cond_.mutex);
        if (current_ != nullptr && current_->item().id == id) {
            // For an awaited item only the code is handed over: 0 completes it, anything else goes
            // through decide_retry. The state argument is not used here, and the waiting thread
            // does the database write.
            current_->set_error_code(error_code);
            busy_ = false;
            pu_cond_broadcast(&executor_cond_.cond);
            return true;
        }
    }
    // Any other item is written directly. For a failure this resets n_retry to 0, and the stored
    // next start time is kept.
    return rdb::finish_reservation(db_, id, state, error_code, 0, 0, static_cast<uint32_t>(now()));
}

}  // namespace pemra::dmsp::ads

pu_bool ads_reservationmgr_change_item_state(pemra::dmsp::ads::reservationmgr *manager, uint32_t id,
                                             uint32_t state, uint32_t error_code) {
    // A null manager yields false, so callers may ask before one exists.
    return manager != nullptr && manager->change_item_state(id, state, error_code);
}
