// A download task's synchronisation run: the waits, the update check, the paged Browse with its
// retries, the item check, the reservations and the task row's bookkeeping.
#include "automation/ads_task.h"

#include <string.h>
#include <sys/prctl.h>

#include <algorithm>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "server/recorder/dmspu_didl_res.h"
#include "server/recorder/dmspu_soap_client.h"
#include "util/pu_alloc.h"
#include "util/pu_caltime.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_random.h"
#include "util/pu_time.h"

namespace pemra::dmsp::ads {

namespace {

constexpr const char *kTag = "ads:task";
// The column order is a contract with read_task, which reads by position from 0 to 15. A new
// column goes at the end, or both places change together. The text has no WHERE clause, so
// find_task can append one while find_tasks_by_udn runs it as it stands. The inner join leaves out
// a task whose source row is gone.
constexpr const char *kTaskSelect =
    "SELECT t.id, t.src_id, s.udn, s.type, s.friendly_name, t.src_container, t.dst_container, "
    "t.src_container_title, t.dst_container_path, t.sd_first, t.res_type, "
    "t.timed_res_start_time, t.synced_system_update_id, t.synced_container_update_id, "
    "t.last_synced_time, t.first_sync_start_time FROM task t INNER JOIN source s ON t.src_id = "
    "s.id";

// Scales the back-off between Browse attempts for all tasks in the process. At 100 the computed
// wait is used unchanged; at 50 a wait of 2500 ms becomes 1250 ms.
std::atomic<uint32_t> g_retry_percent{100};

void read_task(rdb::statement &s, rdb::task *t) {
    t->id = s.get_uint32(0);
    t->src_id = s.get_uint32(1);
    t->udn = s.get_text(2);
    t->type = s.get_text(3);
    t->friendly_name = s.get_text(4);
    t->src_container = s.get_text(5);
    t->dst_container = s.get_text(6);
    t->src_container_title = s.get_text(7);
    t->dst_container_path = s.get_text(8);
    t->sd_first = s.get_uint32(9);
    t->res_type = s.get_uint32(10);
    t->timed_res_start_time = s.get_uint32(11);
    t->synced_system_update_id = s.get_uint32(12);
    t->synced_container_update_id = s.get_uint32(13);
    t->last_synced_time = s.get_uint32(14);
    t->first_sync_start_time = s.get_uint32(15);
}

uint32_t now_sec() {
    return static_cast<uint32_t>(pu_time_sec(nullptr));
}

// DLNA.ORG_FLAGS of a res, or false when anything is missing.
bool res_flags(const pav_didl_object_property *res, std::string *out) {
    // Walks from the res's protocolInfo attribute to its fourth field, parses that as DLNA
    // parameters and picks the flags out of them. A res without any one of these steps gives false
    // and leaves *out alone, so callers can pass the result of a failed property lookup directly.
    if (res == nullptr) return false;
    const char *pi = pav_didl_object_attribute_array_get_value(
        res->attributes, pav_didl_get_attribute_name("protocolInfo"));
    if (pi == nullptr) return false;
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    pav_dlna_params params;
    pav_dlna_params_init(&params);
    bool ok = false;
    const char *fourth = nullptr;
    if (pav_protocol_info_parse(&info, pi) &&
        (fourth = pav_protocol_info_get_additional_info(&info)) != nullptr &&
        pav_dlna_params_parse(&params, fourth)) {
        const char *flags =
            pu_param_get_value_by_name(pav_dlna_params_get_param(&params), pav_dlna_org_flags());
        if (flags != nullptr) {
            *out = flags;
            ok = true;
        }
    }
    // Both parsed structures are freed on success and failure alike. The flags text has been
    // copied into *out by now, so the caller holds nothing that belongs to them.
    pav_dlna_params_free(&params);
    pav_protocol_info_free(&info);
    return ok;
}

bool flag_set(const std::string &flags, int bit) {
    return pav_dlna_flags_is_set(flags.c_str(), bit);
}

// The object's first dc:date in seconds; 0 when it has none; false when it cannot be read.
bool read_dc_date(const pav_didl_object *o, uint32_t *out, bool required) {
    *out = 0;
    const pav_didl_object_property *p =
        pav_didl_object_property_array_find(o->properties, pav_didl_get_element_name("dc:date"), 0);
    // A missing date is an answer of 0 when it is optional and a failure when it is required. A
    // date that is present but unreadable fails in both cases.
    if (p == nullptr) return !required;
    char buf[PAV_DIDL_DATE_NORMALIZE_SIZE];
    int32_t t = 0;
    if (!pav_didl_date_normalize(p->value, buf) || pav_didl_date_scan(buf, &t) == 0) return false;
    *out = static_cast<uint32_t>(t);
    return true;
}

// A peer's text cut to max_peer_text_bytes, at the start of a UTF-8 character.
std::string bounded_text(const char *text) {
    std::string out = text;
    if (out.size() <= max_peer_text_bytes) return out;
    // out[end] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
    // would split a character, so end moves back to that character's lead byte and the whole
    // character goes. For a three-byte character starting one byte before the limit, end moves
    // back by one and the text ends up one byte shorter than the limit.
    size_t end = max_peer_text_bytes;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xc0) == 0x80) --end;
    out.resize(end);
    return out;
}

// NULL when the object has no id attribute; callers must check before using it as a string.
const char *object_id(const pav_didl_object *o) {
    return pav_didl_object_attribute_array_get_value(o->attributes,
                                                     pav_didl_get_attribute_name("id"));
}

// One statement on its own connection in a write transaction.
bool write_task_value(rdb::database &db, const char *sql, uint32_t value, uint32_t id) {
    // The SQL must have exactly two placeholders, the new value first and the row id second. False
    // covers a failed begin, statement or commit as well as an exception, so callers can only
    // retry or give up.
    try {
        auto c = db.open_connection();
        if (!c->begin_write()) return false;
        bool ok;
        {
            // The inner block ends the statement's life before the commit or rollback below. The
            // other database functions here use the same scoping.
            rdb::statement s(c->raw(), sql);
            s.bind(value).bind(id);
            ok = s.execute();
        }
        if (ok && c->commit()) return true;
        c->rollback();
        return false;
    } catch (const rdb::error &) {
        return false;
    }
}

}  // namespace

// --- database ---

namespace rdb {

// False means either that no such task exists or that the database failed; callers cannot tell the
// two apart. *out is written only when a row was read.
bool find_task(database &db, uint32_t id, task *out) {
    try {
        auto c = db.open_connection();
        if (!c->begin_read()) return false;
        bool found;
        bool failed;
        {
            statement s(c->raw(), (std::string(kTaskSelect) + " WHERE t.id = ?").c_str());
            s.bind(id);
            found = s.next();
            failed = s.failed();
            if (found) read_task(s, out);
        }
        c->commit();
        return found && !failed;
    } catch (const error &) {
        return false;
    }
}

// Reads every task and compares the udn here instead of in SQL. No match is a success with an
// empty *out. After a failure *out may already hold some of the rows, so it must not be used when
// the result is false.
bool find_tasks_by_udn(database &db, const std::string &udn, std::vector<task> *out) {
    out->clear();
    try {
        auto c = db.open_connection();
        if (!c->begin_read()) return false;
        bool failed;
        {
            statement s(c->raw(), kTaskSelect);
            while (s.next()) {
                task t;
                read_task(s, &t);
                if (t.udn == udn) out->push_back(std::move(t));
            }
            // next() returning false ends the loop both at the last row and on an error; failed()
            // tells which it was, so that a broken read is not taken for a complete list.
            failed = s.failed();
        }
        c->commit();
        return !failed;
    } catch (const error &) {
        return false;
    }
}

// All items go in under one transaction: the first failing insert ends the loop and the rollback
// removes the ones before it. A caller therefore sees either the whole run's objects recorded or
// none of them.
bool add_synced_items(database &db, uint32_t task_id, const std::vector<synced_item> &items) {
    try {
        auto c = db.open_connection();
        if (!c->begin_write()) return false;
        bool ok = true;
        for (const synced_item &i : items) {
            statement s(
                c->raw(),
                "INSERT INTO synced_item ( task_id, object_id, dc_date ) VALUES ( ?, ?, ? )");
            s.bind(task_id).bind(i.object_id).bind(i.dc_date);
            if (!(ok = s.execute())) break;
        }
        if (ok && c->commit()) return true;
        c->rollback();
        pu_log_wv(kTag, "task[%u]: cannot record %u synced items", task_id,
                  static_cast<unsigned>(items.size()));
        return false;
    } catch (const error &) {
        return false;
    }
}

}  // namespace rdb

// --- res choice ---

bool find_transferable_res(const pav_didl_object *object, bool sd_first,
                           const pav_didl_object_property **res, uint8_t *is_move) {
    // Accepts the suitable res only if its flags mark it as a move (bit 12) or copy (bit 13)
    // resource. *res and *is_move are written only on success, and is_move may be NULL when the
    // caller does not care which it is.
    const pav_didl_object_property *r = nullptr;
    uint8_t is_protected = 0;
    uint32_t index = 0;
    if (!dmspu_didl_find_suitable_res(object, &r, &is_protected, &index, nullptr, sd_first ? 1 : 0,
                                      1) ||
        r == nullptr)
        return false;
    std::string flags;
    if (!res_flags(r, &flags)) return false;
    // Bit 12 is tested first, so a res with both bits set counts as a move.
    if (flag_set(flags, 12)) {
        if (is_move != nullptr) *is_move = 1;
    } else if (flag_set(flags, 13)) {
        if (is_move != nullptr) *is_move = 0;
    } else {
        return false;
    }
    *res = r;
    return true;
}

// Looks at the object's first res only, whichever res would be chosen for the transfer. An object
// without a res, or whose res has no flags, counts as not increasing.
bool is_sn_increasing(const pav_didl_object *object) {
    const pav_didl_object_property *r = pav_didl_object_property_array_find(
        object->properties, pav_didl_get_element_name("res"), 0);
    std::string flags;
    return res_flags(r, &flags) && flag_set(flags, 26);
}

// --- task ---

pu_mutex *task::global_mutex() {
    // One mutex shared by all tasks, created on the first call; C++ makes the initialisation of a
    // local static thread-safe. browse holds it during the SOAP call, so only one task's Browse is
    // under way at a time.
    struct holder {
        holder() { pu_mutex_create(&m); }
        ~holder() { pu_mutex_free(&m); }
        pu_mutex m;
    };
    static holder h;
    return &h.m;
}

void task::set_retry_wait_percent(uint32_t percent) {
    g_retry_percent = percent;
}

task::task(std::unique_ptr<source_device> source, rdb::database &db, const rdb::task &row,
           uint32_t sync_period, bool force_, state_callback callback, void *user)
    : force(force_),
      id_(row.id),
      source_(std::move(source)),
      db_(db),
      callback_(callback),
      user_(user),
      row_(row),
      sync_period_(sync_period) {
    pu_thread_init(&thread_);
}

// The flag is set before the signal so that a woken wait sees it. The join keeps the members alive
// until monitor has returned, which can take as long as a Browse in progress. State callbacks run
// on the task's own thread, so a callback must not destroy the task: the thread would be joining
// itself.
task::~task() {
    stop_ = true;
    cond_.signal();
    if (started_) pu_thread_join(&thread_);
}

bool task::start() {
    // The result is kept because the destructor joins only a thread that was really created.
    started_ = pu_thread_create(&thread_, 0, monitor, this);
    return started_;
}

void task::set_state(uint32_t s) {
    // The new state is stored before the callback runs, so a callback that reads the task's state
    // sees the one it is being told about.
    state_ = s;
    if (callback_ != nullptr) callback_(this, user_);
}

// False means the task is to stop. True does not promise that the full time has passed, since a
// signal ends the wait early; callers check their own condition again.
bool task::wait(uint32_t msec) {
    pu_mutex_guard g(&cond_.mutex);
    if (stop_) return false;
    pu_cond_timedwait(&cond_.cond, &cond_.mutex, msec);
    return !stop_;
}

void task::monitor(void *arg) {
    auto *self = static_cast<task *>(arg);
    // Named, so that a look at the box's threads (and a test) tells the task threads apart.
    prctl(PR_SET_NAME, kThreadName, 0, 0, 0);
    pu_thread t;
    pu_thread_set_priority(pu_thread_self(&t), 5);
    self->set_state(state_waiting);
    {
        pu_mutex_guard g(&self->cond_.mutex);
        // go and stop_ are tested under the mutex first: if one was set before the thread got
        // here, its signal has already gone by and waiting for another could block for good.
        if (!self->go && !self->stop_) pu_cond_wait(&self->cond_.cond, &self->cond_.mutex);
    }
    bool ok = false;
    // Runs once; the loop form only gives every early exit a break to the common end, where the
    // final state is reported.
    do {
        if (self->stop_) break;
        rdb::task row;
        if (!rdb::find_task(self->db_, self->id_, &row)) {
            self->error_code_ = error_failed;
            break;
        }
        uint32_t now = now_sec();
        pu_log_dv(kTag, "+++ task[%u]: wait_till_next_sync_time (diff:%u sec) (period:%u sec)",
                  self->id_, now - row.last_synced_time, self->sync_period_);
        bool stopped = false;
        for (;;) {
            now = now_sec();
            if (self->stop_) {
                stopped = true;
                break;
            }
            // The run is due once the current time is strictly past the last stamp plus the
            // period. With a stamp of 1000 and a period of 600, the task still waits at 1600 and
            // goes on at 1601. The row is read once before the loop, so a stamp written elsewhere
            // during the wait is not noticed.
            if (static_cast<int32_t>(row.last_synced_time + self->sync_period_) <
                static_cast<int32_t>(now))
                break;
            // Sleeps in steps of at most ten seconds and then reads the clock again, so a change
            // of the system time takes effect within one step. A stop signal ends the step early,
            // and the check at the top of the loop leaves.
            self->wait(10000);
        }
        pu_log_dv(kTag, "--- task[%u]: wait_till_next_sync_time", self->id_);
        if (stopped || self->stop_) break;
        self->set_state(state_syncing);
        // Checked again because the callback run by set_state may have asked for a stop.
        if (self->stop_) break;
        // An unchanged container leaves through here too and ends in state_failed; error_unchanged
        // is what sets it apart from a real failure. Unlike a failing sync, this exit does not
        // stamp last_synced_time.
        if (!self->check_update()) break;
        if (self->stop_) break;
        ok = self->sync();
    } while (false);
    if (ok) {
        self->set_state(state_succeeded);
        return;
    }
    pu_log_dv(kTag, "task:%u, error code:0x%x", self->id_, self->error_code_);
    // A stop takes precedence over whatever error it caused on the way out. A sync that had
    // already completed is still reported as succeeded, since that case returned above.
    self->set_state(self->stop_ ? state_stopped : state_failed);
}

bool task::check_update() {
    rdb::task row;
    if (!rdb::find_task(db_, id_, &row)) {
        error_code_ = error_failed;
        return false;
    }
    // Must come before browse, which takes the container to ask for from row_.
    row_ = row;
    // Asks for the container's own metadata, only to learn its update id. update_id_ then serves
    // the whole run: sync compares each page with it, and update_sync_state stores it at the end.
    if (!browse(false, 0, 0, nullptr, nullptr, &update_id_, nullptr)) return false;
    bool f;
    {
        pu_mutex_guard g(&cond_.mutex);
        f = force;
    }
    // With a stored id of 42 and a reported id of 42 there is nothing new and the run ends, unless
    // force is set. force is read under the mutex, as another thread may change it.
    if (!f && update_id_ == row.synced_container_update_id) {
        error_code_ = error_unchanged;
        return false;
    }
    pu_log_dv(kTag, "task[%u] update_id:%u (last synced update_id:%u)", id_, update_id_,
              row.synced_container_update_id);
    return true;
}

bool task::browse(bool children, uint32_t starting_index, uint32_t requested_count,
                  uint32_t *number_returned, uint32_t *total_matches, uint32_t *update_id,
                  pu_uchar_array *result) {
    char status[4] = {0};
    char *code = nullptr;
    // Makes at most browse_attempts calls. Only UPnP errors 720 and 501 lead to another attempt;
    // any other error, or none at all, ends the loop at once. status and code are reset on every
    // pass, so after the loop they describe the last attempt alone.
    for (uint32_t i = 0;;) {
        status[0] = 0;
        pu_alloc_free(code);
        code = nullptr;
        {
            // The lock covers the call but not the back-off below, so other tasks can browse while
            // this one waits. stop_ is checked after the lock is taken because getting it may have
            // meant sitting through another task's Browse.
            pu_mutex_guard g(global_mutex());
            if (stop_) break;
            char *description = nullptr;
            bool ok = dmspu_soap_client_cds_browse(
                source_->control_url.c_str(), row_.src_container.c_str(),
                children ? "BrowseDirectChildren" : "BrowseMetadata", "*", starting_index,
                requested_count, "", result, number_returned, total_matches, update_id, status,
                &code, &description);
            pu_alloc_free(description);
            if (ok) {
                pu_alloc_free(code);
                return true;
            }
            if (stop_) break;
        }
        if (code == nullptr || (strcmp(code, "720") != 0 && strcmp(code, "501") != 0)) break;
        // Gives 1000 to 3999 ms: a product of 7500 leaves 1500 after the modulo and so a wait of
        // 2500 ms. The random factor keeps tasks refused at the same moment from all coming back
        // together. Unsigned wrap-around of the product does no harm here.
        uint32_t wait_ms = (id_ * 13u * pu_random_get()) % 3000u + 1000u;
        pu_log_dv(kTag, "Browse failed: %s [tid:%u] [retry:%u/%u] [wait:%u]", code, id_, i,
                  browse_attempts, wait_ms);
        // The multiplication is done in 64 bits so that a large percentage cannot wrap before the
        // division.
        wait(static_cast<uint32_t>(static_cast<uint64_t>(wait_ms) * g_retry_percent / 100u));
        if (++i >= browse_attempts || stop_) break;
    }
    error_code_ = error_failed;
    // An empty status means no HTTP answer arrived. Error 701 counts as a missing container only
    // when it comes with HTTP 500; everything else stays error_failed. A stop before the call also
    // leaves the status empty, but monitor then reports state_stopped whatever the error code
    // says.
    if (status[0] == 0)
        error_code_ = error_no_response;
    else if (strcmp(status, "500") == 0 && code != nullptr && strcmp(code, "701") == 0)
        error_code_ = error_no_such_object;
    pu_log_wv(kTag, "task[%u]: Browse of %s at %s failed (HTTP %s, UPnP %s)", id_,
              row_.src_container.c_str(), source_->control_url.c_str(),
              status[0] != 0 ? status : "none", code != nullptr ? code : "none");
    pu_alloc_free(code);
    return false;
}

// Finds the next moment at which the local clock shows the given minutes after midnight. 90
// minutes is 3600 + 1800 = 5400 seconds, or 01:30; at 01:00 that is today, at 02:00 it has passed
// and a day is added. A time equal to now stays today. 0 means midnight could not be converted.
uint32_t task::next_timed_start(uint32_t now, uint32_t minutes) {
    pu_caltime cal;
    pu_caltime_local_from_time(&cal, static_cast<int32_t>(now));
    cal.hour = 0;
    cal.minute = 0;
    cal.second = 0;
    int32_t midnight = 0;
    if (!pu_caltime_local_to_time(&cal, &midnight)) return 0;
    uint32_t next =
        static_cast<uint32_t>(midnight) + 3600u * (minutes / 60u) + 60u * (minutes % 60u);
    if (next < now) next += 86400u;
    return next;
}

// Stamps the time even though the run failed, so that the next run waits a full sync period
// instead of starting at once. It returns false so that sync can leave with it in one statement,
// and so error_code_ must be set before the call.
bool task::failure_path() {
    // Every second until the database takes it; a stop ends the attempts.
    while (!write_task_value(db_, "UPDATE task SET last_synced_time = ? WHERE id = ?", now_sec(),
                             id_)) {
        pu_log_wv(kTag, "task[%u]: cannot stamp last_synced_time; trying again", id_);
        if (!wait(1000)) break;
    }
    return false;
}

// Decides whether an object should be reserved and finds the res for it. When the answer is false,
// *synced and *sn_increasing single out the two cases that sync must not record as dealt with.
bool task::is_target(const rdb::task &row, const pav_didl_object *o, uint32_t dc_date,
                     const pav_didl_object_property **res, bool *synced, bool *sn_increasing) {
    *synced = false;
    *sn_increasing = false;
    if (source_->source_types == nullptr ||
        source_->source_types->find(source_->type_id) == nullptr)
        return false;
    // The synced_item lookup comes before the class check, so an item that is no video and
    // was recorded once is not recorded again by every later run.
    const char *oid = object_id(o);
    if (oid == nullptr) return false;
    try {
        auto c = db_.open_connection();
        if (!c->begin_read()) return false;
        bool found;
        bool failed;
        {
            rdb::statement s(c->raw(),
                             "SELECT 1 FROM synced_item WHERE task_id = ? AND object_id = ? AND "
                             "dc_date = ?");
            // An object is known by its id and date together: the same id with a different dc:date
            // counts as a new object. Objects without a date are looked up with 0, the value sync
            // also stores for them.
            s.bind(row.id).bind(std::string(oid)).bind(dc_date);
            found = s.next();
            failed = s.failed();
        }
        c->commit();
        if (failed) return false;
        *synced = found;
    } catch (const rdb::error &) {
        return false;
    }
    if (*synced) {
        pu_log_dv(kTag, "task: already synced: tid:%u oid:%s", row.id, oid);
        return false;
    }
    if (o->name != pav_didl_get_element_name("item") ||
        !pav_didl_object_is_derived_from(o, "object.item.videoItem"))
        return false;
    if (is_sn_increasing(o)) {
        pu_log_dv(kTag, "task: sn increasing flag detected: tid:%u oid:%s", row.id, oid);
        *sn_increasing = true;
        // Reported separately so that sync leaves the item out of synced_item and a later run can
        // take it once the flag is gone.
        return false;
    }
    const pav_didl_object_property *r = nullptr;
    uint8_t is_protected = 0;
    uint32_t index = 0;
    std::string flags;
    // The first attempt follows the task's sd_first setting. If its res is missing or has neither
    // bit 12 nor bit 13, the last line tries the opposite preference: a task with sd_first 1 asks
    // with 1 here and with 0 there.
    if (dmspu_didl_find_suitable_res(o, &r, &is_protected, &index, nullptr, row.sd_first ? 1 : 0,
                                     1) &&
        r != nullptr && res_flags(r, &flags) && (flag_set(flags, 12) || flag_set(flags, 13))) {
        *res = r;
        return true;
    }
    return find_transferable_res(o, row.sd_first == 0, res, nullptr);
}

// Each reservation has its own transaction, so those committed before a failure remain. That does
// no harm: the next run meets the same items again and finds their reservations by task, object id
// and date instead of adding second ones. With nothing pending it succeeds.
bool task::preserve(uint32_t next, uint32_t start) {
    try {
        auto c = db_.open_connection();
        for (const auto &p : pending_) {
            if (!c->begin_write()) {
                pu_log_wv(kTag, "task[%u]: cannot begin the reservation of %s", id_, p->id.c_str());
                return false;
            }
            bool found = false;
            rdb::reservation existing;
            // The lookup runs inside the write transaction, so no other writer can add the same
            // reservation between the check and the insert.
            if (!rdb::find_reservation_by_item(*c, id_, p->id, p->dc_date, &found, &existing)) {
                c->rollback();
                pu_log_wv(kTag, "task[%u]: cannot look up the reservation of %s", id_,
                          p->id.c_str());
                return false;
            }
            if (!found) {
                rdb::reservation r;
                r.task_id = id_;
                r.object_id = p->id;
                r.title = p->title;
                r.dc_date = p->dc_date;
                r.duration_msec = p->duration_msec;
                // 0 unless the task starts its recordings at a fixed time of day.
                r.next_res_start_time = next;
                r.sync_start_time_in_registration = start;
                r.last_state_changed_time = now_sec();
                if (!rdb::next_id(*c, &r.id) || !rdb::insert_reservation(*c, r)) {
                    c->rollback();
                    pu_log_wv(kTag, "task[%u]: cannot store the reservation of %s", id_,
                              p->id.c_str());
                    return false;
                }
                pu_log_dv(kTag, "task: preserved: tid=%u object_id:%s", id_, p->id.c_str());
            }
            if (!c->commit()) {
                pu_log_wv(kTag, "task[%u]: cannot commit the reservation of %s", id_,
                          p->id.c_str());
                return false;
            }
        }
        return true;
    } catch (const rdb::error &e) {
        pu_log_wv(kTag, "task[%u]: no reservations stored: %s", id_, e.what());
        return false;
    }
}

// Three separate transactions, each tried only if the one before it succeeded. first is 0 when the
// first sync time is already known and must be kept. The container's update id is written nowhere
// else in a run, so a run that fails earlier leaves the old id and check_update lets the next one
// through.
bool task::update_sync_state(uint32_t first) {
    bool ok =
        write_task_value(db_, "UPDATE task SET synced_container_update_id = ? WHERE id = ?",
                         update_id_, id_) &&
        (first == 0 || write_task_value(db_,
                                        "UPDATE task SET first_sync_start_time = ? WHERE "
                                        "id = ?",
                                        first, id_)) &&
        write_task_value(db_, "UPDATE task SET last_synced_time = ? WHERE id = ?", now_sec(), id_);
    if (!ok) pu_log_wv(kTag, "task[%u]: cannot record the sync state", id_);
    return ok;
}

bool task::sync() {
    // Taken once, so that all reservations of this run carry the same start time, and the task's
    // first sync time, if it is set now, matches them.
    const uint32_t start = now_sec();
    rdb::task row;
    if (!rdb::find_task(db_, id_, &row)) {
        error_code_ = error_failed;
        return failure_path();
    }
    row_ = row;
    if (stop_) return failure_path();
    uint32_t next = 0;
    // Only res_type 2 uses a fixed start time; for the other types next stays 0.
    if (row.res_type == 2) {
        next = next_timed_start(now_sec(), row.timed_res_start_time);
        char text[64] = {0};
        pu_caltime cal;
        pu_caltime_local_from_time(&cal, static_cast<int32_t>(next));
        snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", cal.year, cal.month, cal.day,
                 cal.hour, cal.minute, cal.second);
        pu_log_dv(kTag, "next_res_start_time: %u, %s", next, text);
    }
    // Nothing is written to the database while pages are read: objects to be recorded as seen
    // gather in synced, and those to be reserved in pending_. A run broken off between pages thus
    // leaves no half-processed container behind.
    std::vector<synced_item> synced;
    pending_.clear();
    pu_uchar_array result;
    pu_uchar_array_init(&result);
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    // Frees the page text and the parsed objects on each of the many returns below.
    struct cleanup {
        pu_uchar_array *r;
        pu_array *o;
        ~cleanup() {
            pu_array_free(r);
            pav_didl_object_array_free_object(o);
        }
    } guard{&result, &objects};

    uint32_t starting_index = 0;
    for (uint32_t page = 0;; ++page) {
        // Bounds a server whose total is never reached. The objects gathered up to here are still
        // stored after the loop.
        if (page >= max_pages) {
            pu_log_wv(kTag, "task[%u]: %s still has objects after %u pages; the run ends there",
                      id_, source_->control_url.c_str(), max_pages);
            break;
        }
        pu_array_truncate(&result);
        if (stop_) return failure_path();
        uint32_t returned = 0, total = 0, uid = 0;
        if (!browse(true, starting_index, page_size, &returned, &total, &uid, &result))
            return failure_path();
        // The container changed since check_update, so the positions already read may have shifted
        // and objects could be missed or seen twice. The run is given up before anything is
        // stored.
        if (uid != update_id_) {
            error_code_ = error_changed_while_browsing;
            return failure_path();
        }
        // An empty result is parsed as an empty string instead of asking for the position of an
        // element that is not there. strnlen keeps the length within the buffer even if the text
        // has no terminator.
        const char *text = pu_array_count(&result) > 0
                               ? static_cast<const char *>(pu_array_get_pos(&result, 0))
                               : "";
        if (!pav_didl_parser_packed_parse2(text, strnlen(text, pu_array_count(&result)), 1,
                                           &objects)) {
            pu_log_wv(kTag, "task[%u]: the page at %u of %s does not parse", id_, starting_index,
                      row.src_container.c_str());
            error_code_ = error_failed;
            return failure_path();
        }
        for (uint32_t i = 0; i < pu_array_count(&objects); ++i) {
            const auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i));
            const char *oid = object_id(o);
            if (oid == nullptr) continue;
            // An id is skipped rather than cut like a title, because a shortened id would no
            // longer name the object on the server.
            if (strlen(oid) > max_peer_text_bytes) {
                pu_log_wv(kTag, "task[%u]: an object of %s skipped: its id is longer than %u bytes",
                          id_, row.src_container.c_str(),
                          static_cast<unsigned>(max_peer_text_bytes));
                continue;
            }
            uint32_t dc_date = 0;
            // No date is accepted here and gives 0. An object with an unreadable date is not
            // recorded as synced, so later runs look at it again.
            if (!read_dc_date(o, &dc_date, false)) {
                pu_log_wv(kTag, "task[%u]: object %s skipped: its dc:date cannot be read", id_,
                          oid);
                continue;
            }
            if (stop_) return failure_path();
            const pav_didl_object_property *res = nullptr;
            bool already = false, sn = false;
            if (is_target(row, o, dc_date, &res, &already, &sn)) {
                auto p = std::make_unique<object>();
                // The reservation is built from a copy, since pending_ outlives the page's
                // objects. The date is required this time, and the title and id must be found in
                // the copy as well; a candidate lacking any of them gets no reservation.
                bool built =
                    pav_didl_object_copy(o, &p->didl) && read_dc_date(&p->didl, &p->dc_date, true);
                const pav_didl_object_property *title =
                    built ? pav_didl_object_property_array_find(
                                p->didl.properties, pav_didl_get_element_name("dc:title"), 0)
                          : nullptr;
                const char *copy_id = built ? object_id(&p->didl) : nullptr;
                built = title != nullptr && copy_id != nullptr;
                if (built) {
                    p->title = bounded_text(title->value);
                    p->id = copy_id;
                    const char *d = pav_didl_object_attribute_array_get_value(
                        res->attributes, pav_didl_get_attribute_name("duration"));
                    uint32_t ms = 0;
                    // A missing or unreadable duration does not drop the candidate; duration_msec
                    // just keeps its initial value.
                    if (d != nullptr && pav_didl_duration_scan(d, &ms) != 0) p->duration_msec = ms;
                    pending_.push_back(std::move(p));
                } else {
                    pu_log_wv(kTag,
                              "task[%u]: candidate %s dropped: its copy, date, title or "
                              "id cannot be read",
                              id_, oid);
                }
                synced.push_back({oid, dc_date});
            } else if (!already && !sn) {
                // Objects that are no candidates are recorded too, so later runs dismiss them at
                // the lookup. One already recorded must not be inserted again, and one with the sn
                // increasing flag has to stay open for a later run.
                synced.push_back({oid, dc_date});
            }
        }
        // Advances by what the server really returned, which may be less than page_size. With a
        // total of 45 and pages of 20, 20 and 5, the index goes 20, 40, 45 and the loop ends.
        starting_index += returned;
        pu_log_dv(kTag, "tm:%u nr:%u si:%u", total, returned, starting_index);
        if (starting_index >= total) break;
        // Without this check an empty page short of the total would leave the index where it is
        // and repeat the same request until max_pages.
        if (returned == 0 || pu_array_count(&objects) == 0) {
            pu_log_wv(kTag, "task[%u]: %s returned an empty page at %u of %u; taken as the end",
                      id_, source_->control_url.c_str(), starting_index, total);
            break;
        }
    }
    // preserve assigns reservation ids in this order. The stable sort keeps objects that compare
    // equal in the order the server listed them.
    std::stable_sort(pending_.begin(), pending_.end(), object::compare);
    // The order of these three steps matters. Reservations come first: if a later step fails, the
    // next run sees the items again and finds their reservations. The other way round, an item
    // could be marked as synced without a reservation and would then be passed over by later runs.
    // The update id comes last because storing it declares the container done.
    if (!preserve(next, start)) return failure_path();
    if (!synced.empty() && !rdb::add_synced_items(db_, id_, synced)) return failure_path();
    if (!update_sync_state(row.first_sync_start_time == 0 ? start : 0)) return failure_path();
    pu_log_dv(kTag, "--- task:sync [tid:%u] [nitems:%u]", id_,
              static_cast<unsigned>(synced.size()));
    return true;
}

}  // namespace pemra::dmsp::ads
