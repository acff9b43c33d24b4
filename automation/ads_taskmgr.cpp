// The download task manager: the queue of joins, syncs and GENA events, the creation of task
// objects and the monitor thread that releases and deletes them.
#include "automation/ads_taskmgr.h"

#include "upnp/pupnp_gena.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace pemra::dmsp::ads {

namespace {

constexpr const char *kTag = "ads:taskmgr";

// The update id listed for the container in a ContainerUpdateIDs value (pairs of container id
// and update id); false when the value cannot be split, the container is not listed or its
// number is not a decimal.
bool listed_update_id(const std::string &value, const std::string &container, uint32_t *out) {
    // The value is read as a flat list of alternating ids and numbers. With "12,7,30,4" and
    // container "30", the match is at i = 2 and *out becomes 4. Callers may use *out only when the
    // result is true.
    pu_str_array parts;
    pu_str_array_init(&parts);
    bool found = false;
    if (pu_csv_split(value.c_str(), &parts)) {
        uint32_t n = pu_array_count(&parts.list);
        // Requiring i + 1 < n ignores a trailing id without a number, so three parts yield just
        // one pair.
        for (uint32_t i = 0; i + 1 < n; i += 2) {
            if (container != pu_str_array_get_pos(&parts, i)) continue;
            const char *number = pu_str_array_get_pos(&parts, i + 1);
            size_t used = pu_str_scan_uint32(number, out);
            // The scan must use at least one character and end at the terminator, so "4x" and an
            // empty number are both rejected.
            found = used != 0 && number[used] == '\0';
            break;
        }
    }
    pu_str_array_free(&parts);
    return found;
}

}  // namespace

taskmgr::taskmgr(rdb::database &db, pupnp_cp_evtmgr *events, sourcemgr &sources,
                 uint32_t min_sync_period_sec)
    : db_(db), events_(events), sources_(sources), min_sync_period_sec_(min_sync_period_sec) {
    pu_mutex_create(&list_mutex_);
    pu_thread_init(&thread_);
}

// The order matters: the monitor walks tasks_, so it is joined before the tasks are destroyed, and
// list_mutex_ is freed once neither can use it.
taskmgr::~taskmgr() {
    stop();
    destroy_tasks();
    pu_mutex_free(&list_mutex_);
}

bool taskmgr::start() {
    {
        pu_mutex_guard g(&monitor_cond_.mutex);
        // Set before the thread exists, because a monitor that finds running_ false leaves its
        // loop after the first pass.
        running_ = true;
    }
    if (!pu_thread_create(&thread_, 0, monitor, this)) {
        running_ = false;
        pu_log_wv(kTag, "cannot start the task manager's monitor");
        return false;
    }
    thread_started_ = true;
    sources_.set_listeners(on_join, on_leave, this);
    sources_.add_sync_handler(on_sync_event, this);
    return true;
}

// Does nothing unless start() succeeded, and a second call is harmless because thread_started_ is
// cleared. Requests still queued are discarded, and post() refuses later ones while running_ is
// false.
void taskmgr::stop() {
    if (!thread_started_) return;
    sources_.remove_sync_handler(on_sync_event);
    sources_.set_listeners(nullptr, nullptr, nullptr);
    {
        pu_mutex_guard g(&monitor_cond_.mutex);
        running_ = false;
        queue_.clear();
        pu_cond_signal(&monitor_cond_.cond);
    }
    pu_thread_join(&thread_);
    thread_started_ = false;
}

// The list is emptied under the mutex but the tasks are destroyed outside it, so joining their
// threads does not hold up other users of list_mutex_.
void taskmgr::destroy_tasks() {
    std::vector<std::unique_ptr<task>> left;
    {
        pu_mutex_guard g(&list_mutex_);
        left.swap(tasks_);
    }
    // Each destructor stops its task and joins its thread.
    left.clear();
}

void taskmgr::wake() {
    pu_mutex_guard g(&monitor_cond_.mutex);
    // The flag keeps a wake that comes while the monitor is busy: a signal with no waiter is lost,
    // but the monitor tests woken_ before it sleeps.
    woken_ = true;
    pu_cond_signal(&monitor_cond_.cond);
}

// Hands work to the monitor thread, which takes requests in arrival order. A request is dropped
// when the manager is not running or max_queued requests already wait; the sender is not told.
void taskmgr::post(request r) {
    pu_mutex_guard g(&monitor_cond_.mutex);
    if (!running_) return;
    if (queue_.size() >= max_queued) {
        pu_log_wv(kTag, "%zu requests wait already; the one for %s is dropped", queue_.size(),
                  r.what == request::gena ? r.event_url.c_str() : r.udn.c_str());
        return;
    }
    queue_.push_back(std::move(r));
    pu_cond_signal(&monitor_cond_.cond);
}

void taskmgr::on_join(const source_device &source, void *self) {
    request r;
    r.udn = source.udn;
    static_cast<taskmgr *>(self)->post(std::move(r));
}

void taskmgr::on_leave(const std::string &, void *self) {
    static_cast<taskmgr *>(self)->wake();
}

void taskmgr::on_sync_event(const sourcemgr::sync_event &event, void *self) {
    pu_log_dv(kTag, "taskmgr: on_sync_event: %s", event.source.udn.c_str());
    request r;
    r.udn = event.source.udn;
    r.force = event.forcibility;
    static_cast<taskmgr *>(self)->post(std::move(r));
}

// Takes only the monitor's mutex, by way of wake(). It must not take list_mutex_, because the
// monitor holds that while it deletes a task and joins the thread.
void taskmgr::on_state_changed_handler(task *t, void *self) {
    pu_log_dv(kTag, "### task:%u state:0x%x", t->id(), t->state());
    // A new object waits for its go: let the monitor release it now.
    if (t->state() == task::state_waiting) static_cast<taskmgr *>(self)->wake();
}

// Starts every task stored for the row's udn, not just the new row; create() passes over those
// that already have a waiting object. If the source is not joined nothing starts here, and the
// result is true either way.
bool taskmgr::on_task_created(const rdb::task *row, void *user) {
    auto *self = static_cast<taskmgr *>(user);
    pu_log_dv(kTag, "on_task_created: %u [%s]", row->id, row->udn.c_str());
    auto source = self->copy_source(row->udn, "");
    if (source && !self->start_tasks(*source, false))
        pu_log_wv(kTag, "the tasks of %s could not be started", row->udn.c_str());
    return true;
}

// Only parses the event and copies its strings into a request; the database lookup and the task
// starts are left to handle_gena() on the monitor thread.
void taskmgr::gena_event_handler(const pupnp_cp_event_info *event, void *user) {
    auto *self = static_cast<taskmgr *>(user);
    const char *url = event->event_url != nullptr ? event->event_url : "";
    if (event->result != PUPNP_CP_EVENT_OK) {
        pu_log_wv(kTag, "event of %s ignored: result %d", url, static_cast<int>(event->result));
        return;
    }
    pu_str_array pairs;
    pu_str_array_init(&pairs);
    if (!pupnp_gena_property_set_parse(&pairs, event->body, event->length)) {
        pu_log_wv(kTag, "event of %s ignored: its body is not a property set", url);
        pu_str_array_free(&pairs);
        return;
    }
    request r;
    r.what = request::gena;
    r.event_url = url;
    uint32_t n = pu_array_count(&pairs.list);
    // Names and values alternate in the parsed array, so four entries make two properties. They
    // are copied because the array is freed before the request is posted.
    for (uint32_t i = 0; i + 1 < n; i += 2)
        r.properties.emplace_back(pu_str_array_get_pos(&pairs, i),
                                  pu_str_array_get_pos(&pairs, i + 1));
    pu_str_array_free(&pairs);
    self->post(std::move(r));
}

void taskmgr::handle(const request &r) {
    if (r.what == request::gena) {
        handle_gena(r);
        return;
    }
    auto source = copy_source(r.udn, "");
    if (!source) return;  // left meanwhile
    if (!start_tasks(*source, r.force))
        pu_log_wv(kTag, "the tasks of %s could not be started", r.udn.c_str());
}

// Chooses which tasks an event concerns. With ContainerUpdateIDs, a row is started only if its
// container is listed with a number other than the one last synced: listed 4 against a stored 4 is
// skipped, 5 is started. Without that property, all rows of the source are started. SystemUpdateID
// must be present in both cases, though its value is not used.
void taskmgr::handle_gena(const request &r) {
    auto source = copy_source("", r.event_url);
    if (!source) {
        pu_log_wv(kTag, "event of %s ignored: no joined source has that subscription",
                  r.event_url.c_str());
        return;
    }
    std::vector<rdb::task> rows;
    if (!rdb::find_tasks_by_udn(db_, source->udn, &rows)) {
        pu_log_wv(kTag, "event of %s ignored: the tasks of %s cannot be read", r.event_url.c_str(),
                  source->udn.c_str());
        return;
    }
    const std::string *system = nullptr, *containers = nullptr;
    for (const auto &[name, value] : r.properties) {
        // If a property name occurs more than once, the first occurrence counts.
        if (name == "SystemUpdateID" && system == nullptr) system = &value;
        if (name == "ContainerUpdateIDs" && containers == nullptr) containers = &value;
    }
    if (system == nullptr) {
        pu_log_wv(kTag, "event of %s ignored: no SystemUpdateID", r.event_url.c_str());
        return;
    }
    std::vector<const rdb::task *> selected;
    if (containers != nullptr) {
        for (const rdb::task &row : rows) {
            uint32_t id = 0;
            if (listed_update_id(*containers, row.src_container, &id) &&
                id != row.synced_container_update_id)
                selected.push_back(&row);
        }
        pu_log_dv(kTag, "taskmgr: +++ gena_event_handler (%s) CUIDs (%s)", r.event_url.c_str(),
                  containers->c_str());
    } else {
        pu_log_dv(kTag, "taskmgr: +++ gena_event_handler (%s) SUID", r.event_url.c_str());
        for (const rdb::task &row : rows) selected.push_back(&row);
    }
    for (const rdb::task *row : selected)
        if (!start_task(*source, *row, false))
            pu_log_wv(kTag, "task %u of %s could not be started", row->id, source->udn.c_str());
}

// Looks up by udn, or by event_url when udn is empty. The found record is used only under the
// source manager's mutex; the caller owns the copy. Null means that no source matched or the copy
// failed.
std::unique_ptr<source_device> taskmgr::copy_source(const std::string &udn,
                                                    const std::string &event_url) {
    // A copy, so the source manager's mutex is not held while the database and the network
    // are used: the stack's task thread takes that mutex for joins, leaves and periodic syncs.
    pu_mutex_guard g(sources_.mutex());
    const source_device *s =
        udn.empty() ? sources_.find_by_event_url(event_url) : sources_.find(udn);
    if (s == nullptr) return nullptr;
    auto copy = s->copy();
    if (!copy) pu_log_wv(kTag, "cannot copy the source record of %s", s->udn.c_str());
    return copy;
}

// The caller must hold list_mutex_. A row that already has a waiting task counts as started, since
// that object has yet to sync. One that is already syncing does not block a new object, so a
// change reported during a sync gets its own run.
bool taskmgr::create(const source_device &source, const rdb::task &row, bool force) {
    for (const auto &t : tasks_)
        if (t->id() == row.id && t->state() == task::state_waiting) return true;
    auto copy = source.copy();
    if (!copy) {
        pu_log_wv(kTag, "task %u: cannot copy the source record of %s", row.id, source.udn.c_str());
        return false;
    }
    auto t = std::make_unique<task>(std::move(copy), db_, row, min_sync_period_sec_, force,
                                    on_state_changed_handler, this);
    // The new thread may report its state before the object is in tasks_. The monitor then wakes
    // but blocks on list_mutex_ until the push below is done, so it does not miss the task.
    if (!t->start()) {
        pu_log_wv(kTag, "task %u: cannot start its thread", row.id);
        return false;
    }
    tasks_.push_back(std::move(t));
    return true;
}

bool taskmgr::start_task(const source_device &source, const rdb::task &row, bool force) {
    pu_mutex_guard g(&list_mutex_);
    return create(source, row, force);
}

// Starts the tasks of one source in row order and stops at the first failure; tasks created before
// it stay in the list, but the event subscription is then left as it was.
bool taskmgr::start_tasks(const source_device &source, bool force) {
    pu_mutex_guard g(&list_mutex_);
    std::vector<rdb::task> rows;
    if (!rdb::find_tasks_by_udn(db_, source.udn, &rows)) {
        pu_log_wv(kTag, "the tasks of %s cannot be read", source.udn.c_str());
        return false;
    }
    for (const rdb::task &row : rows) {
        if (!create(source, row, force)) {
            pu_log_wv(kTag, "task %u of %s not started; the others wait for the next event", row.id,
                      source.udn.c_str());
            return false;
        }
    }
    if (events_ != nullptr) {
        // Dropping the subscription first means a repeated start replaces it instead of adding
        // another. A failed subscribe is only logged, as the tasks themselves are already running.
        pupnp_cp_evtmgr_unsubscribe(events_, source.event_url.c_str());
        if (!pupnp_cp_evtmgr_subscribe(events_, source.event_url.c_str(), gena_event_handler, this))
            pu_log_wv(kTag, "cannot subscribe to the events of %s (%s)", source.udn.c_str(),
                      source.event_url.c_str());
    }
    // This locks the monitor's mutex while list_mutex_ is held. That order must be kept: code
    // holding the monitor's mutex must not go on to take list_mutex_.
    wake();
    return true;
}

// Each pass drains the queue, releases waiting tasks, deletes finished ones and then sleeps until
// a request, a wake or the end of period_msec_.
void taskmgr::monitor(void *arg) {
    auto *self = static_cast<taskmgr *>(arg);
    pu_thread t;
    pu_thread_set_priority(pu_thread_self(&t), 5);
    for (;;) {
        // Requests handed over by the task thread and by event callbacks.
        for (;;) {
            request r;
            {
                pu_mutex_guard g(&self->monitor_cond_.mutex);
                if (!self->running_ || self->queue_.empty()) break;
                r = std::move(self->queue_.front());
                self->queue_.pop_front();
            }
            // Called with no mutex held, so new requests can be posted while this one uses the
            // database.
            self->handle(r);
        }
        {
            pu_mutex_guard g(&self->list_mutex_);
            for (const auto &task_object : self->tasks_) {
                if (task_object->state() != task::state_waiting) continue;
                // The counter belongs to the task id and outlives the task object. The first time
                // an id is seen waiting its count is 0 and the sync is forced; on later passes,
                // also for a new object of the same id, it is 1 or more and force is left as it
                // was.
                auto [it, fresh] = self->process_counter_.emplace(task_object->id(), 0u);
                if (!fresh) ++it->second;
                bool force_sync = it->second == 0;
                pu_log_dv(kTag, "process_task: [tid:%u] [count:%u] [force_sync:%d]",
                          task_object->id(), it->second, force_sync ? 1 : 0);
                util::condition &c = task_object->cond();
                pu_mutex_guard tg(&c.mutex);
                // A released task can stay in the waiting state over several passes, so go is set
                // and signalled just once.
                if (!task_object->go) {
                    task_object->go = true;
                    if (force_sync) task_object->force = true;
                    pu_cond_signal(&c.cond);
                }
            }
        }
        {
            pu_mutex_guard g(&self->list_mutex_);
            // Erasing invalidates the iterator, so the search restarts from the beginning after
            // each deletion and ends when a full scan finds no finished task.
            for (bool found = true; found;) {
                found = false;
                for (auto it = self->tasks_.begin(); it != self->tasks_.end(); ++it) {
                    uint32_t s = (*it)->state();
                    if (s != task::state_succeeded && s != task::state_stopped &&
                        s != task::state_failed)
                        continue;
                    pu_log_dv(kTag, "delete task:%u", (*it)->id());
                    std::unique_ptr<task> done = std::move(*it);
                    self->tasks_.erase(it);
                    done.reset();
                    found = true;
                    break;
                }
            }
        }
        // Held from the checks until the wait releases it, so a post, wake or stop cannot slip in
        // between unnoticed.
        pu_mutex_guard g(&self->monitor_cond_.mutex);
        if (!self->running_) break;
        if (!self->woken_ && self->queue_.empty())
            pu_cond_timedwait(&self->monitor_cond_.cond, &self->monitor_cond_.mutex,
                              self->period_msec_);
        self->woken_ = false;
        // Checked again because stop() may have ended the wait.
        if (!self->running_) break;
    }
}

// The counts are snapshots: a task's thread can change its state as soon as it has been read.
size_t taskmgr::count_tasks(uint32_t task_id, uint32_t state) {
    pu_mutex_guard g(&list_mutex_);
    size_t n = 0;
    for (const auto &t : tasks_) n += t->id() == task_id && t->state() == state;
    return n;
}

size_t taskmgr::count_tasks() {
    pu_mutex_guard g(&list_mutex_);
    return tasks_.size();
}

}  // namespace pemra::dmsp::ads
