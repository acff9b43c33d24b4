// The download task manager: creates a task object (one synchronisation run) when a source
// joins, when its periodic sync fires, when it reports a content change by GENA and when a task
// row is added; its monitor thread releases new objects (the first run of a task id is forced)
// and deletes finished ones.
//
// Decisions a reader would not guess:
// - Joins, periodic syncs and GENA events arrive on the UPnP stack's task thread, which must
//   not wait on the database or the network: they are queued and handled by the monitor thread,
//   which is woken for them. It works on a copy of the source record, so the source manager's
//   mutex (which the task thread takes) is never held across database or network work.
// - Only one waiting object exists per task; an event while the task syncs makes one more run.
// - The subscription of a source is the event manager's (pupnp_cp_evtmgr); the manager only
//   renews it when it starts a source's tasks.
// - At stop every task object left is stopped and destroyed, before the database and the
//   source records go. The event manager's subscriptions name this object: stop the event
//   manager before destroying it.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "automation/ads_rdb.h"
#include "automation/ads_source.h"
#include "automation/ads_task.h"
#include "upnp/pupnp_cp_evtmgr.h"
#include "util/pu_mutex.h"
#include "util/pu_str_array.h"
#include "util/pu_thread.h"

namespace pemra::dmsp::ads {

class taskmgr {
public:
    static constexpr uint32_t monitor_period_msec = 10000;
    // GENA events and start requests waiting for the monitor thread.
    static constexpr size_t max_queued = 256;

    taskmgr(rdb::database &db, pupnp_cp_evtmgr *events, sourcemgr &sources,
            uint32_t min_sync_period_sec);
    ~taskmgr();
    taskmgr(const taskmgr &) = delete;
    taskmgr &operator=(const taskmgr &) = delete;

    // Starts the monitor thread and connects to the source manager (joins, leaves, syncs).
    bool start();
    // Ends the monitor thread and disconnects; task objects stay until destroy_tasks.
    void stop();
    // Stops and destroys every task object left.
    void destroy_tasks();

    static void monitor(void *self);
    bool start_task(const source_device &source, const rdb::task &row, bool force);
    bool start_tasks(const source_device &source, bool force);
    static void gena_event_handler(const pupnp_cp_event_info *event, void *self);
    static void on_sync_event(const sourcemgr::sync_event &event, void *self);
    static void on_state_changed_handler(task *t, void *self);
    // A task row added through the web API: starts its source's tasks when it is joined.
    // Always true.
    static bool on_task_created(const rdb::task *row, void *self);
    void wake();

    // For tests: the number of task objects and of those of one task id in a state.
    size_t count_tasks(uint32_t task_id, uint32_t state);
    size_t count_tasks();
    // Test hook: the monitor's wait, in milliseconds.
    void set_monitor_period(uint32_t msec) { period_msec_ = msec; }

private:
    struct request {
        enum kind { start_source, gena } what = start_source;
        std::string udn;  // start_source
        bool force = false;
        std::string event_url;  // gena
        std::vector<std::pair<std::string, std::string>> properties;
    };
    static void on_join(const source_device &source, void *self);
    static void on_leave(const std::string &udn, void *self);
    void post(request r);
    void handle(const request &r);
    void handle_gena(const request &r);
    bool create(const source_device &source, const rdb::task &row, bool force);
    // A copy of the joined source with the UDN (or, with an empty UDN, the event URL).
    std::unique_ptr<source_device> copy_source(const std::string &udn,
                                               const std::string &event_url);

    rdb::database &db_;
    pupnp_cp_evtmgr *events_;
    sourcemgr &sources_;
    uint32_t min_sync_period_sec_;
    uint32_t period_msec_ = monitor_period_msec;
    bool running_ = false;
    bool thread_started_ = false;
    bool woken_ = false;  // under monitor_cond_.mutex: a pass is due at once
    pu_thread thread_{};
    util::condition monitor_cond_;
    std::deque<request> queue_;  // under monitor_cond_.mutex
    pu_mutex list_mutex_;
    std::vector<std::unique_ptr<task>> tasks_;
    std::map<uint32_t, uint32_t> process_counter_;
};

}  // namespace pemra::dmsp::ads
