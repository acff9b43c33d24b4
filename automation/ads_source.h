// Source servers of the automatic downloader: which devices the control point's device manager
// may let join (a MediaServer that one configured source type accepts, with a ContentDirectory
// whose control and event URLs are on the address it was heard from), the record kept of each,
// the map of joined sources and their periodic synchronisation.
//
// Decisions a reader would not guess:
// - The device manager calls its handlers and the periodic job on the stack's task thread, so
//   nothing here waits on the network or the database there: the source row is written and the
//   ability probes of a source type are run on the source manager's own worker. A device whose
//   type needs a probe that has no cached answer yet is refused; the probe's answer admits it at
//   its next announcement or search answer.
// - Every URL taken from a description (controlURL, eventSubURL, icons) must name the sender's
//   address as its host: a device whose service URLs do not is refused, an icon is left out.
// - The periodic job and the join only hand events to the receivers (the task manager, which
//   queues them for its own thread).
#pragma once

#include <libxml/tree.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "automation/ads_rdb.h"
#include "automation/ads_sourcetype.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "upnp/pupnp_taskmgr.h"
#include "util/net/pu_ip.h"
#include "util/pu_mutex.h"
#include "util/pu_thread.h"

namespace pemra::dmsp::ads {

// The largest peer text (friendly name, UDN, type id) stored in the database.
constexpr size_t max_peer_text_bytes = 4096;
// Period of the source manager's monitor job, in seconds.
constexpr uint32_t sourcemgr_interval_sec = 10;

class source_device {
public:
    struct icon {
        std::string url, mimetype;
        uint32_t width = 0, height = 0, depth = 0;
    };

    source_device() = default;
    ~source_device();
    source_device(const source_device &) = delete;
    source_device &operator=(const source_device &) = delete;

    // Builds a record from a parsed description (the record takes the document, also on
    // failure). sender: the address the device was heard from. probe_needed (may be NULL) is
    // set when a source type could not decide without a probe (see device_probe_target).
    static std::unique_ptr<source_device> build(xmlDoc *doc, const std::string &udn,
                                                const std::string &device_type,
                                                const std::string &location, const pu_ip &sender,
                                                const sourcetypemgr &types, bool probe,
                                                bool *probe_needed = nullptr);
    // An independent copy: the document copied and the record built again.
    std::unique_ptr<source_device> copy() const;

    std::string udn, type_id, device_type, control_url, event_url, location, x_sptvcap;
    pu_ip sender{};
    xmlDoc *document = nullptr;
    xmlNode *device = nullptr;
    std::vector<icon> icons;
    const sourcetypemgr *source_types = nullptr;
    isourcetype *source_type = nullptr;
};

// The device element with the UDN and a device type compatible with device_type, searched
// depth first from node and its following siblings; NULL when none.
xmlNode *find_device(xmlDoc *doc, xmlNode *node, const std::string &udn,
                     const std::string &device_type);
// The icons of the device element whose five fields are all present and valid and whose URL
// names the sender's address; always true.
bool load_icons(source_device *record, xmlNode *device);
// True when the URL's host is the sender's address (not loopback).
bool url_has_host(const std::string &url, const pu_ip &sender);

// Inserts the source row or, when the name changed, updates its name and last_alive_time.
bool register_source(rdb::database &db, const std::string &udn, const std::string &type_id,
                     const std::string &friendly_name);
// The friendlyName of the first device under the root; false when missing.
bool get_friendly_name(const source_device &record, std::string *out);

// One thread running queued jobs in order; jobs queued after stop are dropped.
class worker {
public:
    worker();
    ~worker();
    void post(std::function<void()> job);
    void stop();

private:
    static void run(void *self);
    pu_mutex mutex_;
    pu_cond cond_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    bool started_ = false;
    pu_thread thread_{};
};

// Between the device manager and its users: builds the source record of a device on its
// allow-join and dispatches to its own handler lists.
class dvcmgr {
public:
    using allow_join_fn = bool (*)(dvcmgr *, pupnp_cp_dvcmgr_device *, const source_device &,
                                   void *);
    using join_fn = void (*)(dvcmgr *, const pupnp_cp_dvcmgr_device *, const source_device &,
                             void *);
    using leave_fn = void (*)(dvcmgr *, const pupnp_cp_dvcmgr_device *, void *);

    // own_udn: the server's own device, never accepted. types outlives the object.
    dvcmgr(pupnp_cp_dvcmgr *manager, std::string own_udn, const sourcetypemgr &types);
    ~dvcmgr();
    dvcmgr(const dvcmgr &) = delete;
    dvcmgr &operator=(const dvcmgr &) = delete;

    // Registers the three handlers with the device manager; detach removes them.
    bool attach();
    void detach();
    void add_allow_join_handler(allow_join_fn f, void *user) { allow_.push_back({f, user}); }
    void add_join_handler(join_fn f, void *user) { join_.push_back({f, user}); }
    void add_leave_handler(leave_fn f, void *user) { leave_.push_back({f, user}); }

    static pu_bool allow_join_handler(pupnp_cp_dvcmgr *m, pupnp_cp_dvcmgr_device *device,
                                      const pupnp_cp_dvcmgr_dvcdsc *description, void *user);
    static void join_handler(pupnp_cp_dvcmgr *m, const pupnp_cp_dvcmgr_device *device,
                             const pupnp_cp_dvcmgr_dvcdsc *description, void *user);
    static void leave_handler(pupnp_cp_dvcmgr *m, const pupnp_cp_dvcmgr_device *device, void *user);

    // Runs a probe job off the task thread (the source manager's worker); NULL: never probes.
    void set_probe_worker(worker *w) { probe_worker_ = w; }
    const sourcetypemgr &source_types() const { return types_; }

private:
    template <typename F>
    struct entry {
        F f;
        void *user;
    };
    pupnp_cp_dvcmgr *manager_;
    std::string own_udn_;
    const sourcetypemgr &types_;
    std::vector<entry<allow_join_fn>> allow_;
    std::vector<entry<join_fn>> join_;
    std::vector<entry<leave_fn>> leave_;
    worker *probe_worker_ = nullptr;
    pu_mutex probing_mutex_;
    std::map<std::string, bool> probing_;  // locations with a probe queued
};

// The joined sources and their periodic synchronisation.
class sourcemgr {
public:
    struct sync_event {
        const source_device &source;
        bool forcibility;
    };
    using sync_handler = void (*)(const sync_event &, void *);
    // Receivers of joins (a source record valid during the call; the source manager's mutex
    // is held) and leaves.
    using join_listener = void (*)(const source_device &, void *);
    using leave_listener = void (*)(const std::string &udn, void *);

    explicit sourcemgr(rdb::database &db);
    ~sourcemgr();
    sourcemgr(const sourcemgr &) = delete;
    sourcemgr &operator=(const sourcemgr &) = delete;

    // The service's entries in the dvcmgr's lists (user: the source manager).
    static bool allow_join_handler(dvcmgr *, pupnp_cp_dvcmgr_device *device,
                                   const source_device &record, void *user);
    static void join_handler(dvcmgr *, const pupnp_cp_dvcmgr_device *device,
                             const source_device &record, void *user);
    static void leave_handler(dvcmgr *, const pupnp_cp_dvcmgr_device *device, void *user);
    // The periodic job (a pu_scheduled_task callback; argument: the source manager).
    static void monitor(int64_t now, int64_t *next, void *user);
    // Registers monitor with the stack's scheduler, first due one interval from now.
    bool register_monitor(pupnp_schedtaskmgr *scheduler);
    void unregister_monitor();

    void add_sync_handler(sync_handler f, void *user);
    void remove_sync_handler(sync_handler f);
    void set_listeners(join_listener j, leave_listener l, void *user);

    pu_mutex *mutex() { return &mutex_; }
    // Under mutex(): the joined source with the UDN, or NULL.
    source_device *find(const std::string &udn);
    // Under mutex(): the first joined source whose event URL is the URL, or NULL.
    source_device *find_by_event_url(const std::string &url);
    // Drops every source (the service's stop, after the device manager stopped).
    void clear();
    worker &jobs() { return worker_; }
    // Test hook: the clock of the periodic job (seconds of the wall clock).
    void set_clock(uint32_t (*clock)()) { clock_ = clock; }

private:
    uint32_t now() const;

    rdb::database &db_;
    pu_mutex mutex_;
    std::map<std::string, std::unique_ptr<source_device>> sources_;
    std::map<std::string, uint32_t> last_sync_;
    pu_mutex handler_mutex_;
    std::map<sync_handler, void *> sync_handlers_;
    join_listener on_join_ = nullptr;
    leave_listener on_leave_ = nullptr;
    void *listener_user_ = nullptr;
    pupnp_schedtaskmgr *scheduler_ = nullptr;
    uint32_t task_id_ = 0;
    uint32_t (*clock_)() = nullptr;
    worker worker_;
};

}  // namespace pemra::dmsp::ads
