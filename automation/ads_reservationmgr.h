// The reservation manager: turns the waiting download items into downloads, one at a time.
// Its monitor thread keeps the periods reserved by the TransferTool and the recording
// schedules (asked at most once a minute), starts nothing while the processor load is not
// below the start threshold or less than five minutes remain before the next reserved period,
// and otherwise hands the oldest due item that fits the time left to an execution. The
// outcome goes into the item: completed, retried later by the retry table, or failed for
// good. A watcher thread cancels a running download when the load passes the stop threshold
// or the service stops. In manual mode the chosen item is only set running and the web API
// reports its end (ads_reservationmgr_change_item_state).
//
// Decisions a reader would not guess:
// - busy and current are guarded by the executor condition's mutex and running is an atomic:
//   the web API's threads and the watcher read them while the monitor thread writes them,
//   and an execution is only touched from outside while the mutex keeps it alive.
// - The load is a fraction and the thresholds hundredths: a threshold of 20 starts at a load
//   of 0.1999 and not at 0.20.
// - Periods and the time left are 64-bit seconds; the duration limit is capped at
//   4294967295 ms.
// - Ending an item changes the synced_item row of that item's own task only.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "automation/ads_filter.h"
#include "automation/ads_rdb.h"
#include "automation/ads_reservation_exec.h"
#include "automation/ads_reservation_holder.h"
#include "automation/ads_source.h"
#include "automation/ads_sourcetype.h"
#include "automation/ads_task.h"
#include "server/services/pmtm_service.h"
#include "util/pu_thread.h"

namespace pemra::dmsp::ads {

namespace rdb {
// The items with lowest <= state <= highest (of the task, when not 0), due by now when
// use_now is set, whose duration_msec is at most longest_msec, oldest dc_date first.
bool select_reservations(connection &c, std::vector<reservation> *out, uint32_t task_id,
                         uint32_t lowest, uint32_t highest, uint32_t offset, uint32_t limit,
                         bool use_now, uint32_t longest_msec, uint32_t now);
bool update_reservation_column(connection &c, const char *column, uint32_t id, uint32_t value);
// Sets the item running (state 2) at now.
bool start_reservation(database &db, uint32_t id, uint32_t now);
// Ends the item at now with state and error code (507 for 0 unless completed); n_retry and,
// when not 0, next_res_start_time are written for every state but 4.
bool finish_reservation(database &db, uint32_t id, uint32_t state, uint32_t error_code,
                        uint32_t n_retry, uint32_t next_start, uint32_t now);
}  // namespace rdb

// The new state of an item that ended with error_code after n_retry earlier tries, and its
// next start (0: the old one stays).
struct retry_decision {
    uint32_t state = 0;
    uint32_t next_start = 0;
};
retry_decision decide_retry(uint32_t error_code, uint32_t n_retry, uint32_t now);

// Widens the holders' periods by 300 s in front and adds those not listed yet; a period that
// ends before its widened start is dropped.
void add_reserved_periods(std::vector<reserved_period> *list,
                          const std::vector<reserved_period> &found);
// Seconds until the next reserved period: 0 inside one, unlimited_time without any ahead.
constexpr uint64_t unlimited_time = 0xffffffffu;
uint64_t time_till_other_reservation(const std::vector<reserved_period> &periods, int64_t now);

// The X_MediaTransportManager's notifier; may stay empty.
struct mtmaccessor {
    pupnp_dvc_service_instance *context = nullptr;
    pmtm_service_notify_status_function notify = nullptr;
};

// The ResourceMonitor's load reading; bound by the service's start.
struct resourcemonitor_binding {
    void *context = nullptr;
    pu_bool (*get_load_average)(void *context, double *out) = nullptr;
};

class reservationmgr {
public:
    static constexpr int64_t period_lead_sec = 300;
    static constexpr uint64_t min_time_left_sec = 300;
    static constexpr uint32_t cycle_wait_ms = 10000;
    static constexpr uint32_t backlog_wait_ms = 100;
    // The names the monitor and the watcher threads carry (at most 15 characters).
    static constexpr const char *kThreadName = "ads-resmgr";
    static constexpr const char *kWatcherThreadName = "ads-resmgr-exr";

    // The source device of a task's UDN, or NULL.
    using source_lookup = std::function<std::unique_ptr<source_device>(const std::string &udn)>;

    struct settings {
        uint32_t max_log_count = 10000;
        uint32_t load_average_threshold_for_start = 20;
        uint32_t load_average_threshold_for_stop = 60;
        bool manual_download = false;
        // Test hook: the waits of the monitor, the watcher and the manual wait.
        uint32_t wait_ms = cycle_wait_ms;
    };

    reservationmgr(rdb::database &db, source_lookup sources, const sourcetypemgr &types,
                   filter &filters, browser *own_cds, const recdstaccessor *recdst,
                   const settings &config);
    ~reservationmgr();
    reservationmgr(const reservationmgr &) = delete;
    reservationmgr &operator=(const reservationmgr &) = delete;

    // Holders in the order they are asked (TransferTool, scheduled recordings); not owned.
    std::vector<ireservationholder *> holders;
    resourcemonitor_binding resource_monitor;
    mtmaccessor mtm;

    // Starts the monitor thread; stop cancels a running download and joins it.
    bool start();
    void stop();

    static void monitor(void *self);
    static void monitor_exr(void *self);
    // One cycle; *count is the number of items found (0 or 1).
    bool process_reservation(uint32_t *count);
    bool remove_old_items(const uint32_t *max_log_count);
    // Steps of each monitor cycle: the periods that ended before now go, and the holders are
    // asked when a minute has passed since the last poll.
    void expire_periods(int64_t now);
    void poll_holders(int64_t now);

    // The web API's end of an item: the awaited or running item takes the error code; any other
    // item is written with the state at once.
    bool change_item_state(uint32_t id, uint32_t state, uint32_t error_code);

    download_context &context() { return context_; }
    std::vector<reserved_period> periods() const;
    void set_periods(const std::vector<reserved_period> &p);
    bool busy() const;
    // Test hook: the wall clock in seconds (NULL: the system's).
    static void set_clock(int64_t (*clock)());

private:
    static int64_t now();
    bool wait_monitor(uint32_t msec);
    bool read_load(double *out);
    bool run_execution(const rdb::reservation &item, const rdb::task &task,
                       const source_device &source, uint32_t *error_code);

    rdb::database &db_;
    source_lookup sources_;
    const sourcetypemgr &types_;
    filter &filters_;
    browser *own_cds_;
    const recdstaccessor *recdst_;
    settings config_;

    std::atomic<bool> running_{false};
    util::condition monitor_cond_;
    util::condition executor_cond_;
    // Under executor_cond_.mutex.
    bool busy_ = false;
    reservationexr *current_ = nullptr;

    mutable pu_mutex periods_mutex_;
    std::vector<reserved_period> periods_;
    int64_t last_poll_ = 0;
    download_context context_;
    pu_thread thread_{};
    bool started_ = false;
};

}  // namespace pemra::dmsp::ads

// The web API's entry: ends the item id with the state and error code.
extern "C" pu_bool ads_reservationmgr_change_item_state(pemra::dmsp::ads::reservationmgr *manager,
                                                        uint32_t id, uint32_t state,
                                                        uint32_t error_code);
