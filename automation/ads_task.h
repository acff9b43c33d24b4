// One synchronisation run of one download task: its thread waits for the task manager's go and
// for the task's minimum sync period, asks the source whether the container changed, browses
// it in pages, stores a reservation per new download candidate (oldest first, never twice) and
// remembers every item looked at in synced_item.
//
// Decisions a reader would not guess:
// - One Browse at a time across all tasks (task::global_mutex); retry waits happen outside it.
// - A page with no objects while StartingIndex is still below TotalMatches ends the paging as
//   if it were complete, and a run reads at most max_pages pages, so a source that lies about
//   its count cannot keep a run going.
// - An item whose dc:date cannot be read is skipped (logged); the rest of the run goes on.
// - The failure path's write of last_synced_time is retried every second until it succeeds or
//   the task is stopped.
#pragma once

#include <stdint.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "automation/ads_rdb.h"
#include "automation/ads_source.h"
#include "av/pav_didl_object.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_thread.h"

namespace pemra::dmsp::util {

// A mutex with its condition variable.
struct condition {
    condition() {
        pu_mutex_create(&mutex);
        pu_cond_create(&cond);
    }
    ~condition() {
        pu_cond_free(&cond);
        pu_mutex_free(&mutex);
    }
    condition(const condition &) = delete;
    condition &operator=(const condition &) = delete;
    void signal() {
        pu_mutex_guard g(&mutex);
        pu_cond_signal(&cond);
    }
    pu_mutex mutex;
    pu_cond cond;
};

}  // namespace pemra::dmsp::util

namespace pemra::dmsp::ads {

struct synced_item {
    std::string object_id;
    uint32_t dc_date = 0;
};

namespace rdb {
bool find_task(database &db, uint32_t id, task *out);
bool find_tasks_by_udn(database &db, const std::string &udn, std::vector<task> *out);
bool add_synced_items(database &db, uint32_t task_id, const std::vector<synced_item> &items);
}  // namespace rdb

// A res of the object that may be downloaded: a DTCP-protected transport stream whose
// DLNA.ORG_FLAGS allow a move (bit 12, *is_move 1) or a copy (bit 13, *is_move 0).
bool find_transferable_res(const pav_didl_object *object, bool sd_first,
                           const pav_didl_object_property **res, uint8_t *is_move);
// The first res' DLNA.ORG_FLAGS has bit 26 (the item is still being recorded).
bool is_sn_increasing(const pav_didl_object *object);

class task {
public:
    // The name each task thread carries (at most 15 characters).
    static constexpr const char *kThreadName = "ads-task";
    enum : uint32_t {
        state_created = 0,
        state_waiting = 1,
        state_syncing = 2,
        state_succeeded = 8,
        state_stopped = 16,
        state_failed = 32,
    };
    enum : uint32_t {
        error_none = 0,
        error_failed = 1,
        error_no_response = 2,
        error_no_such_object = 3,
        error_unchanged = 4,
        error_changed_while_browsing = 5,
    };
    static constexpr uint32_t page_size = 120;
    static constexpr uint32_t max_pages = 1000;
    static constexpr uint32_t browse_attempts = 10;

    struct object {
        uint32_t dc_date = 0;
        pav_didl_object didl{};
        std::string title, id;
        uint32_t duration_msec = 0;
        static bool compare(const std::unique_ptr<object> &lhs,
                            const std::unique_ptr<object> &rhs) {
            return lhs->dc_date < rhs->dc_date;
        }
        ~object() { pav_didl_object_free(&didl); }
    };

    using state_callback = void (*)(task *, void *);

    task(std::unique_ptr<source_device> source, rdb::database &db, const rdb::task &row,
         uint32_t sync_period, bool force, state_callback callback, void *user);
    virtual ~task();
    task(const task &) = delete;
    task &operator=(const task &) = delete;

    // Starts the thread; false when it cannot be started.
    bool start();
    static void monitor(void *self);

    virtual bool check_update();
    virtual bool is_target(const rdb::task &row, const pav_didl_object *object, uint32_t dc_date,
                           const pav_didl_object_property **res, bool *synced, bool *sn_increasing);
    virtual bool preserve(uint32_t next_res_start_time, uint32_t sync_start_time);
    virtual bool sync();

    bool browse(bool children, uint32_t starting_index, uint32_t requested_count,
                uint32_t *number_returned, uint32_t *total_matches, uint32_t *update_id,
                pu_uchar_array *result);
    bool update_sync_state(uint32_t first_sync_start_time);

    uint32_t id() const { return id_; }
    uint32_t state() const { return state_.load(); }
    uint32_t error_code() const { return error_code_; }
    util::condition &cond() { return cond_; }
    // Under cond().mutex.
    bool go = false;
    bool force = false;

    // The next reservation start of a timed task (minutes after local midnight) for a sync at
    // now: today at that time, or tomorrow when it has passed.
    static uint32_t next_timed_start(uint32_t now, uint32_t minutes);

    static pu_mutex *global_mutex();
    // Test hook: scales the browse retry waits (percent, 100 by default).
    static void set_retry_wait_percent(uint32_t percent);

private:
    void set_state(uint32_t s);
    bool failure_path();
    // Waits up to msec on the condition unless stopped; false when stopped.
    bool wait(uint32_t msec);

    uint32_t id_;
    std::unique_ptr<source_device> source_;
    rdb::database &db_;
    pu_thread thread_{};
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> state_{state_created};
    state_callback callback_;
    void *user_;
    uint32_t error_code_ = error_none;
    util::condition cond_;
    rdb::task row_;
    uint32_t update_id_ = 0;
    std::vector<std::unique_ptr<object>> pending_;
    uint32_t sync_period_;
};

}  // namespace pemra::dmsp::ads
