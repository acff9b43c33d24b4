// The automatic downloader's database: one SQLite file with its tasks, sources, filters and
// conditions, the items registered for download (reservations), the items already seen
// (synced_item) and the key/value table "system_info" (id 0: "db_version", "next_id",
// "min_free_space", "allow_move"). The file and its backup (path + ".bak") are supplied from
// automation/schema/ads.sql; the program never creates tables.
//
// Every piece of work opens its own connection and runs one transaction on it: a read
// transaction for lookups, a write transaction for changes, rolled back on any failed step.
// Connections belong to the thread that opened them.
#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cdsrdb/kv/prdb_sqlite_db.h"
#include "control/kvtable.h"
#include "util/pu_mutex.h"

namespace pemra::dmsp::ads::rdb {

// Reservation states.
enum : uint32_t {
    state_unknown_error = 0,
    state_waiting = 1,
    state_running = 2,
    state_completed = 4,
    state_failed = 8,
};

constexpr const char *db_version = "3.0";
// The most task ids one item-list query names; a longer list is refused.
constexpr uint32_t max_item_list_tasks = 256;

// The task row joined with its source row.
struct task {
    uint32_t id = 0;
    uint32_t src_id = 0;
    std::string udn, type, friendly_name;
    std::string src_container, dst_container, src_container_title, dst_container_path;
    uint32_t sd_first = 0, res_type = 0, timed_res_start_time = 0;
    uint32_t synced_system_update_id = 0, synced_container_update_id = 0;
    uint32_t last_synced_time = 0, first_sync_start_time = 0;
};

struct source {
    uint32_t id = 0;
    std::string udn, type, friendly_name;
    uint32_t last_alive_time = 0;
};

struct filter {
    uint32_t id = 0;
    std::string name;
    uint32_t comb = 0;
};

struct cond {
    uint32_t id = 0;
    uint32_t name = 0;
    uint32_t op = 0;
    std::string value, value2;
};

struct reservation {
    uint32_t id = 0, task_id = 0;
    std::string object_id, title;
    uint32_t dc_date = 0, duration_msec = 0, state = 0, error_code = 0;
    uint32_t res_start_time = 0, res_end_time = 0, next_res_start_time = 0, n_retry = 0;
    uint32_t last_state_changed_time = 0, sync_start_time_in_registration = 0;
};

// A failure to open a connection.
class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class database;

// One prepared statement; binds by 1-based position and steps through rows.
class statement {
public:
    statement(prdb_connection *c, const char *sql);
    ~statement();
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;

    bool ok() const { return stmt_ != nullptr && ok_; }
    statement &bind(uint32_t v);
    statement &bind(const std::string &v);
    // Runs a statement that returns no rows.
    bool execute();
    // The next row: true with a row, false at the end or on failure (failed() tells).
    bool next();
    bool failed() const { return !ok_; }
    uint32_t get_uint32(int column);
    std::string get_text(int column);

private:
    prdb_statement *stmt_ = nullptr;
    prdb_cursor *cursor_ = nullptr;
    int index_ = 0;
    bool ok_ = true;
    std::deque<std::string> texts_;  // bound texts stay in place until the last step
};

class connection {
public:
    connection(database &db, prdb_connection *c, uint32_t number);
    ~connection();
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    bool begin_read() { return prdb_connection_begin_type(c_, PRDB_TRANSACTION_READ); }
    bool begin_write() { return prdb_connection_begin_type(c_, PRDB_TRANSACTION_WRITE); }
    bool commit() { return prdb_connection_commit(c_); }
    bool rollback() { return prdb_connection_rollback(c_); }
    prdb_connection *raw() { return c_; }
    kvtable *system_info();
    uint32_t number() const { return number_; }
    // Runs one statement without rows and parameters.
    bool exec(const char *sql);

private:
    database &db_;
    prdb_connection *c_;
    uint32_t number_;
};

class database {
public:
    ~database();
    database(const database &) = delete;
    database &operator=(const database &) = delete;

    // Opens and checks the file: a damaged file is replaced by the backup; a file whose
    // "db_version" is not "3.0" is replaced by the backup once (the replaced file is kept as
    // path + ".damaged"), and a backup of another version fails. NULL on failure.
    static std::unique_ptr<database> open(const std::string &path);

    // A new connection for one piece of work; throws rdb::error when it cannot be opened.
    std::unique_ptr<connection> open_connection();

    const std::string &path() const { return path_; }
    kvtable *system_info() { return system_info_; }

private:
    database() = default;
    bool read_version(std::string *out);

    std::string path_;
    prdb_sqlite_db *db_ = nullptr;
    kvtable *system_info_ = nullptr;
    pu_mutex mutex_{};
    bool mutex_made_ = false;
    uint32_t counter_ = 0;
};

// The next identifier from "next_id" (the key must hold an unsigned 32-bit decimal); the
// value + 1 is written back. Runs inside the caller's write transaction.
bool next_id(connection &c, uint32_t *out);

// The text of the item-list query for n task ids (0: every task), newest first when desc.
std::string item_list_sql(uint32_t n_tasks, bool desc);

struct item_list_query {
    std::vector<uint32_t> task_ids;  // at most max_item_list_tasks; empty: every task
    uint32_t lowest_state = 0, highest_state = 8;
    uint32_t latest_next_res_start_time = 0xffffffffu;
    uint32_t longest_duration_msec = 0xffffffffu;
    bool desc = true;
    uint32_t limit = 0xffffffffu, offset = 0;
};
// Runs the item-list query; false when a step fails or too many task ids are given.
bool list_reservations(connection &c, const item_list_query &q, std::vector<reservation> *out);

// The reservation by id; false when there is none or a step fails.
bool find_reservation(connection &c, uint32_t id, reservation *out);
// The reservation with the task's item (task_id, object_id, dc_date); *found tells.
bool find_reservation_by_item(connection &c, uint32_t task_id, const std::string &object_id,
                              uint32_t dc_date, bool *found, reservation *out);
// Inserts a new reservation with the columns a registration sets; the others take the
// table's defaults.
bool insert_reservation(connection &c, const reservation &r);
// Sets the state of the synced_item row of the reservation's own task, object id and date.
bool update_synced_item_state(connection &c, const reservation &r, uint32_t state);
// Every task synchronises again from scratch.
bool reset_sync_state(connection &c);

}  // namespace pemra::dmsp::ads::rdb
