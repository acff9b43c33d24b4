// The automatic downloader's database: opening with its version check and one restore from
// the backup, the connections, the identifier counter and the reservation statements.
#include "automation/ads_rdb.h"

#include <string.h>

#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace pemra::dmsp::ads::rdb {

namespace {

constexpr const char *kTag = "ads:rdb";
// The column order is a contract with read_reservation, which reads by position: a column added or
// moved here needs the same change there. The text stops after the table name so that each query
// can append its own WHERE clause.
constexpr const char *kReservationColumns =
    "SELECT id, task_id, object_id, title, dc_date, duration_msec, state, error_code, "
    "res_start_time, res_end_time, next_res_start_time, n_retry, last_state_changed_time, "
    "sync_start_time_in_registration FROM reservation";

// Expects a statement whose last next() returned true and whose SELECT began with
// kReservationColumns; index 0 is id and index 13 is sync_start_time_in_registration.
void read_reservation(statement &s, reservation *r) {
    r->id = s.get_uint32(0);
    r->task_id = s.get_uint32(1);
    r->object_id = s.get_text(2);
    r->title = s.get_text(3);
    r->dc_date = s.get_uint32(4);
    r->duration_msec = s.get_uint32(5);
    r->state = s.get_uint32(6);
    r->error_code = s.get_uint32(7);
    r->res_start_time = s.get_uint32(8);
    r->res_end_time = s.get_uint32(9);
    r->next_res_start_time = s.get_uint32(10);
    r->n_retry = s.get_uint32(11);
    r->last_state_changed_time = s.get_uint32(12);
    r->sync_start_time_in_registration = s.get_uint32(13);
}

// An unsigned 32-bit decimal with nothing after it.
bool scan_decimal(const std::string &text, uint32_t *out) {
    // Ten characters are enough for 4294967295 and keep the sum below far from overflowing 64
    // bits. Leading zeros pass within that length; a sign or a space does not.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967296 gets this far and is refused here, leaving
    // the output untouched.
    if (v > 0xffffffffu) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// A failed prepare does not throw. It clears ok_, after which binds reach no store call and
// execute() and next() return false, so callers may chain binds and check only the final result.
statement::statement(prdb_connection *c, const char *sql) {
    if (!prdb_connection_prepare(c, sql, &stmt_)) {
        stmt_ = nullptr;
        ok_ = false;
        pu_log_wv(kTag, "cannot prepare \"%s\"", sql);
    }
}

statement::~statement() {
    // The cursor was made from the statement, so it is released first.
    if (cursor_ != nullptr) prdb_cursor_free(cursor_);
    if (stmt_ != nullptr) prdb_statement_free(stmt_);
}

statement &statement::bind(uint32_t v) {
    // Placeholders are filled strictly in call order, so the sequence of bind calls must match the
    // question marks in the SQL. The index advances even after a failure.
    ++index_;
    // The store's 32-bit binding is signed; the columns hold unsigned values, so times and
    // limits past 2^31 (4294967295 for "no limit") go in as 64-bit integers.
    if (ok() && !prdb_statement_bind_int64(stmt_, index_, static_cast<int64_t>(v))) ok_ = false;
    return *this;
}

statement &statement::bind(const std::string &v) {
    ++index_;
    // The store is given the bytes of the statement's own copy, not of the caller's string, so the
    // binding does not depend on how long the argument lives.
    texts_.push_back(v);
    const std::string &kept = texts_.back();
    if (ok() &&
        !prdb_statement_bind_text(stmt_, index_, kept.c_str(), static_cast<uint32_t>(kept.size())))
        ok_ = false;
    return *this;
}

bool statement::execute() {
    if (!ok()) return false;
    if (!prdb_statement_execute(stmt_)) ok_ = false;
    return ok_;
}

// The first call runs the query and opens the cursor; later calls only advance it. False means
// either the end of the rows or an error, and failed() tells the two apart after the loop.
bool statement::next() {
    if (!ok()) return false;
    if (cursor_ == nullptr && !prdb_statement_query(stmt_, &cursor_)) {
        cursor_ = nullptr;
        ok_ = false;
        return false;
    }
    pu_bool has_row = false;
    if (!prdb_cursor_next(cursor_, &has_row)) {
        ok_ = false;
        return false;
    }
    return has_row;
}

// Narrowing from 64 bits undoes the widening in bind: 4294967295 is stored as a positive 64-bit
// integer and comes back unchanged. Valid only while the cursor stands on a row.
uint32_t statement::get_uint32(int column) {
    int64_t v = 0;
    prdb_cursor_get_int64(cursor_, column, &v);
    return static_cast<uint32_t>(v);
}

// The text is copied out, so the result stays usable after the cursor moves on. A null pointer
// becomes an empty string, which makes it indistinguishable from stored empty text.
std::string statement::get_text(int column) {
    const char *t = nullptr;
    prdb_cursor_get_text(cursor_, column, &t);
    return t != nullptr ? std::string(t) : std::string();
}

// Takes ownership of the raw connection and frees it on destruction. The database must outlive
// this object, because system_info() goes through it.
connection::connection(database &db, prdb_connection *c, uint32_t number)
    : db_(db), c_(c), number_(number) {}

connection::~connection() {
    prdb_connection_free(c_);
}

kvtable *connection::system_info() {
    return db_.system_info();
}

bool connection::exec(const char *sql) {
    statement s(c_, sql);
    return s.execute();
}

// Also runs for an object that open() gave up on halfway, hence the checks on what was really
// created.
database::~database() {
    kvtable_free(system_info_);
    if (db_ != nullptr) prdb_sqlite_db_free(db_);
    if (mutex_made_) pu_mutex_free(&mutex_);
}

// A missing db_version is not a failure: the call succeeds with an empty string and leaves the
// judgement to open(). False means the store itself could not be opened or read.
bool database::read_version(std::string *out) {
    prdb_connection *c = nullptr;
    if (!prdb_sqlite_db_open_connection(db_, &c)) return false;
    bool ok = prdb_connection_begin_type(c, PRDB_TRANSACTION_WRITE);
    char *value = nullptr;
    if (ok) {
        pu_bool exists = false;
        ok = kvtable_exists(system_info_, c, 0, "db_version", &exists);
        if (ok && exists) ok = kvtable_get_string(system_info_, c, 0, "db_version", &value);
        // Commit stands before ok in the condition so that it runs even when a lookup failed; the
        // other way round, short-circuiting would skip it and leave the transaction open when the
        // connection is freed.
        ok = prdb_connection_commit(c) && ok;
    }
    prdb_connection_free(c);
    if (!ok) {
        pu_alloc_free(value);
        return false;
    }
    out->assign(value != nullptr ? value : "");
    pu_alloc_free(value);
    return true;
}

// Returns null on failure, and the half-built object then cleans up after itself. The order
// matters: the backup path is set before verification and restoring, and the version is read only
// from a file that passed verification.
std::unique_ptr<database> database::open(const std::string &path) {
    std::unique_ptr<database> d(new database);
    d->path_ = path;
    d->mutex_made_ = pu_mutex_create(&d->mutex_);
    d->system_info_ = kvtable_create("system_info");
    if (!d->mutex_made_ || d->system_info_ == nullptr) return nullptr;
    d->db_ = prdb_sqlite_db_create(path.c_str());
    if (d->db_ == nullptr ||
        !prdb_sqlite_db_set_backup_path(d->db_, (path + PRDB_SQLITE_DB_BACKUP_SUFFIX).c_str())) {
        pu_log_ev(kTag, "cannot set up the database %s", path.c_str());
        return nullptr;
    }
    if (!prdb_sqlite_db_verify(d->db_)) {
        pu_log_ev(kTag, "the database %s is damaged and cannot be restored", path.c_str());
        return nullptr;
    }
    std::string version;
    if (!d->read_version(&version)) {
        pu_log_ev(kTag, "cannot read db_version of %s", path.c_str());
        return nullptr;
    }
    if (version == db_version) return d;
    pu_log_wv(kTag, "the database %s has version \"%s\", not \"%s\": restoring its backup",
              path.c_str(), version.c_str(), db_version);
    // The version is read again because the restore replaced the contents. There is just one
    // attempt: a backup with the wrong version ends the opening instead of looping.
    if (!prdb_sqlite_db_restore(d->db_) || !d->read_version(&version)) {
        pu_log_ev(kTag, "cannot restore %s from its backup", path.c_str());
        return nullptr;
    }
    if (version != db_version) {
        pu_log_ev(kTag, "the backup of %s has version \"%s\", not \"%s\"", path.c_str(),
                  version.c_str(), db_version);
        return nullptr;
    }
    return d;
}

std::unique_ptr<connection> database::open_connection() {
    if (!pu_mutex_lock(&mutex_)) throw error("cannot lock the database " + path_);
    // The counter is shared by all callers, so it changes only under the mutex. A failed opening
    // still uses up its number, so numbers can have gaps.
    uint32_t number = ++counter_;
    prdb_connection *c = nullptr;
    bool ok = prdb_sqlite_db_open_connection(db_, &c);
    // Unlocked before the result is checked, so the throw below cannot leave the mutex held.
    pu_mutex_unlock(&mutex_);
    if (!ok) throw error("cannot open a connection to " + path_);
    return std::make_unique<connection>(*this, c, number);
}

// Hands out the stored value and writes back its successor: with "41" stored, the caller gets 41
// and "42" remains. No transaction is begun here, so the read and the write form one unit only
// inside a transaction of the caller's.
bool next_id(connection &c, uint32_t *out) {
    kvtable *kv = c.system_info();
    pu_bool exists = false;
    if (!kvtable_exists(kv, c.raw(), 0, "next_id", &exists) || !exists) {
        pu_log_wv(kTag, "next_id is missing from system_info");
        return false;
    }
    char *value = nullptr;
    if (!kvtable_get_string(kv, c.raw(), 0, "next_id", &value)) return false;
    std::string text(value != nullptr ? value : "");
    pu_alloc_free(value);
    uint32_t n = 0;
    if (!scan_decimal(text, &n)) {
        pu_log_wv(kTag, "next_id holds \"%s\", not a 32-bit decimal", text.c_str());
        return false;
    }
    // Adding one would wrap to 0 and start repeating identifiers. The last one handed out is
    // therefore 4294967294.
    if (n == 0xffffffffu) {
        pu_log_wv(kTag, "next_id is exhausted");
        return false;
    }
    // The output is set only after this write succeeds, so a failed call yields no identifier.
    if (!kvtable_set_string(kv, c.raw(), 0, "next_id", std::to_string(n + 1).c_str())) return false;
    *out = n;
    return true;
}

// Builds one placeholder per task, then six more: lowest state, highest state, latest next start,
// longest duration, limit and offset. Two tasks give "task_id = ? OR task_id = ?" and eight
// placeholders in all.
std::string item_list_sql(uint32_t n_tasks, bool desc) {
    std::string sql = kReservationColumns;
    sql += " WHERE  ( ";
    if (n_tasks == 0) {
        // With no tasks named, a constant true condition keeps the parentheses valid and lets
        // reservations of every task through.
        sql += " 1 ";
    } else {
        for (uint32_t i = 0; i < n_tasks; ++i) {
            if (i > 0) sql += " OR ";
            sql += "task_id = ?";
        }
    }
    sql +=
        " )  AND ? <= state AND state <= ? AND next_res_start_time <= ? AND duration_msec <= ? "
        "ORDER BY dc_date ";
    sql += desc ? "DESC" : "ASC";
    sql += " LIMIT ? OFFSET ?";
    return sql;
}

bool list_reservations(connection &c, const item_list_query &q, std::vector<reservation> *out) {
    out->clear();
    if (q.task_ids.size() > max_item_list_tasks) {
        pu_log_wv(kTag, "an item list names %zu tasks, more than %u", q.task_ids.size(),
                  max_item_list_tasks);
        return false;
    }
    statement s(c.raw(), item_list_sql(static_cast<uint32_t>(q.task_ids.size()), q.desc).c_str());
    // Task ids go first, then the six fixed values, in the order item_list_sql wrote their
    // placeholders.
    for (uint32_t id : q.task_ids) s.bind(id);
    s.bind(q.lowest_state)
        .bind(q.highest_state)
        .bind(q.latest_next_res_start_time)
        .bind(q.longest_duration_msec)
        .bind(q.limit)
        .bind(q.offset);
    while (s.next()) {
        reservation r;
        read_reservation(s, &r);
        out->push_back(std::move(r));
    }
    // The loop also ends on an error, in which case the output may already hold some rows; use it
    // only when this returns true.
    return !s.failed();
}

// False covers both no such row and a failed query; find_reservation_by_item keeps these apart.
bool find_reservation(connection &c, uint32_t id, reservation *out) {
    statement s(c.raw(),
                (std::string(kReservationColumns) + " WHERE id = ? ORDER BY dc_date ASC").c_str());
    s.bind(id);
    if (!s.next()) return false;
    read_reservation(s, out);
    return true;
}

// The return value reports whether the query worked, and found whether a row matched. A caller
// must check the first before trusting a found of false.
bool find_reservation_by_item(connection &c, uint32_t task_id, const std::string &object_id,
                              uint32_t dc_date, bool *found, reservation *out) {
    statement s(c.raw(), (std::string(kReservationColumns) +
                          " WHERE task_id = ? AND object_id = ? AND dc_date = ? ORDER BY "
                          "dc_date ASC")
                             .c_str());
    s.bind(task_id).bind(object_id).bind(dc_date);
    *found = s.next();
    if (*found) read_reservation(s, out);
    return !s.failed();
}

// State, error code, both reservation times and the retry count are not written, so values set for
// them in r are ignored and the table's defaults apply.
bool insert_reservation(connection &c, const reservation &r) {
    statement s(c.raw(),
                "INSERT INTO reservation (id, task_id, object_id, title, dc_date, duration_msec, "
                "last_state_changed_time, sync_start_time_in_registration, next_res_start_time) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(r.id)
        .bind(r.task_id)
        .bind(r.object_id)
        .bind(r.title)
        .bind(r.dc_date)
        .bind(r.duration_msec)
        .bind(r.last_state_changed_time)
        .bind(r.sync_start_time_in_registration)
        .bind(r.next_res_start_time);
    return s.execute();
}

// True means the statement ran, not that a row matched.
bool update_synced_item_state(connection &c, const reservation &r, uint32_t state) {
    // Only the row of the reservation's own item changes: another task may have seen the same
    // object id, and the same object may come back under another date.
    statement s(c.raw(),
                "UPDATE synced_item SET state = ? WHERE task_id = ? AND object_id = ? AND "
                "dc_date = ?");
    s.bind(state).bind(r.task_id).bind(r.object_id).bind(r.dc_date);
    return s.execute();
}

// Has no WHERE clause, so it clears the stored progress of every task at once.
bool reset_sync_state(connection &c) {
    return c.exec(
        "UPDATE task SET synced_system_update_id = 0, synced_container_update_id = 0, "
        "last_synced_time = 0");
}

}  // namespace pemra::dmsp::ads::rdb
