// The access-control device table on SQLite: verification and restore at open, one
// transaction per operation, bounded busy retries and the update counter.
#include "server/services/pacs_db_sqlite.h"

#include <sqlite3.h>

#include <cstring>
#include <initializer_list>

#include "cdsrdb/pcdsrdb_sqlite_file.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

// Stores per-device permissions, the default permission and an update counter in a SQLite file,
// and hands its operations to callers through a table of function pointers. Opening checks an
// existing file and falls back to copying a backup over it, then opens the handle that later
// operations share. Each data operation runs as a body inside transaction, which takes the lock,
// begins, and commits or rolls back. The helpers that bodies call take neither lock nor
// transaction themselves, so they belong inside such a body. Changes to entries made through the
// set and remove operations raise the counter once per transaction, and only if something was
// written.
const char kTag[] = "pacs_db_sqlite";
const uint32_t kDefaultRetrySleepMsec = 300;
const uint32_t kDefaultRetryTries = 100;
const size_t kCopyChunk = 4096;

// SQLITE_CANTOPEN is also what SQLite answers for a missing file, so opening a path that does not
// exist uses up all the tries before it fails.
bool retryable(int rc) {
    return rc == SQLITE_BUSY || rc == SQLITE_CANTOPEN;
}

// Sleeps before the next try; false once the tries are used up.
bool next_try(const pacs_db_sqlite *db, uint32_t *tries) {
    // The limit counts attempts, not sleeps. With the default 100 tries a call sleeps at most 99
    // times 300 ms, about 30 seconds; with 1 it fails at once without sleeping.
    if (++*tries >= db->retry_tries) return false;
    pu_thread_sleep(db->retry_sleep_msec);
    return true;
}

// Runs SQL that needs no parameters and returns no rows, here the transaction commands. Only the
// final failure is logged, not each busy answer.
bool exec(pacs_db_sqlite *db, const char *sql) {
    uint32_t tries = 0;
    for (;;) {
        char *message = nullptr;
        int rc = sqlite3_exec(db->handle, sql, nullptr, nullptr, &message);
        if (rc == SQLITE_OK) return true;
        bool again = retryable(rc) && next_try(db, &tries);
        if (!again) {
            pu_log_ev(kTag, "sqlite3_exec error: sql=%s, errmsg=%s", sql,
                      message != nullptr ? message : sqlite3_errmsg(db->handle));
        }
        // The message is allocated by SQLite for every failed attempt, so it is freed on each
        // pass, after the log line that may read it. Freeing NULL is harmless.
        sqlite3_free(message);
        if (!again) return false;
    }
}

// A prepared statement, finalised when it leaves scope.
class statement {
public:
    // A constructor cannot return a failure, so a failed prepare leaves stmt_ NULL and callers
    // must test ok() before binding or stepping.
    statement(pacs_db_sqlite *db, const char *sql) : db_(db) {
        uint32_t tries = 0;
        for (;;) {
            int rc = sqlite3_prepare_v2(db->handle, sql, -1, &stmt_, nullptr);
            if (rc == SQLITE_OK) return;
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
            if (!(retryable(rc) && next_try(db, &tries))) break;
        }
        pu_log_ev(kTag, "sqlite3_prepare error: sql=%s, errmsg=%s", sql,
                  sqlite3_errmsg(db->handle));
    }
    // Finalising a NULL statement does nothing, so this also holds after a failed prepare. Because
    // bodies keep statements as locals, they are gone before transaction issues its COMMIT.
    ~statement() { sqlite3_finalize(stmt_); }
    // A copy would finalise the same sqlite3_stmt twice.
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt *get() const { return stmt_; }
    bool bind_text(int index, const char *text) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the text need not outlive the call.
        // A NULL pointer is stored as SQL NULL, not as an empty string. Parameter indexes start at
        // 1.
        int rc = text != nullptr ? sqlite3_bind_text(stmt_, index, text, -1, SQLITE_TRANSIENT)
                                 : sqlite3_bind_null(stmt_, index);
        return rc == SQLITE_OK;
    }
    bool bind_int(int index, int64_t value) {
        return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code; busy answers are retried.
    int step() {
        uint32_t tries = 0;
        for (;;) {
            int rc = sqlite3_step(stmt_);
            // Once the tries are used up SQLITE_BUSY itself is returned, which callers treat like
            // any other error.
            if (rc != SQLITE_BUSY || !next_try(db_, &tries)) return rc;
            sqlite3_reset(stmt_);
        }
    }
    // Steps a statement that returns no rows.
    bool run() { return step() == SQLITE_DONE; }

private:
    pacs_db_sqlite *db_;
    sqlite3_stmt *stmt_ = nullptr;
};

// Runs body inside the lock and one transaction; commits on success, rolls back otherwise.
template <typename Body>
pu_bool transaction(pacs_db_sqlite *db, Body body) {
    // The operations do not check db themselves; a NULL one is refused here before the body, which
    // would use it, can run.
    if (db == nullptr) return false;
    // Held through every busy retry as well, so a second thread waits until the first has
    // succeeded or given up. Bodies must not call another op_ function: SQLite refuses a BEGIN
    // inside an open transaction.
    pu_mutex_lock(&db->lock);
    bool ok = exec(db, "BEGIN TRANSACTION");
    if (ok) {
        ok = body() && exec(db, "COMMIT TRANSACTION");
        // Reached when the body failed and also when COMMIT did. It ends the transaction, so that
        // the next BEGIN on this shared handle can succeed.
        if (!ok) exec(db, "ROLLBACK TRANSACTION");
    }
    pu_mutex_unlock(&db->lock);
    return ok;
}

// The single integer column of the single props row.
bool read_props(pacs_db_sqlite *db, const char *sql, int64_t *out) {
    statement st(db, sql);
    // A props table without a row is a failure, not a zero.
    if (!st.ok() || st.step() != SQLITE_ROW) return false;
    *out = sqlite3_column_int64(st.get(), 0);
    return true;
}

// Reads 0 for a MAC that has no entry, so callers can treat "no entry" and "permission 0" alike.
// False is kept for real errors, and *permission is then not written.
bool read_permission(pacs_db_sqlite *db, const char *mac, int *permission) {
    statement st(db, "SELECT permission FROM entry WHERE mac = ?");
    if (!st.ok() || !st.bind_text(1, mac)) return false;
    int rc = st.step();
    if (rc == SQLITE_ROW) {
        *permission = sqlite3_column_int(st.get(), 0);
        return true;
    }
    // SQLITE_DONE means that no row matched; anything else here is an error.
    if (rc != SQLITE_DONE) return false;
    *permission = 0;
    return true;
}

bool raise_update_id(pacs_db_sqlite *db) {
    int64_t id = 0;
    if (!read_props(db, "SELECT update_id FROM props", &id)) return false;
    // The counter wraps past zero: 41 becomes 42, but 4294967295 becomes 1. Reading and writing
    // happen in the caller's transaction, so no other writer can slip in between.
    uint32_t next = static_cast<uint32_t>(id) == UINT32_MAX ? 1 : static_cast<uint32_t>(id) + 1;
    statement st(db, "UPDATE props SET update_id = ?");
    return st.ok() && st.bind_int(1, next) && st.run();
}

bool update_permission(pacs_db_sqlite *db, const char *mac, int permission) {
    statement st(db, "UPDATE entry SET permission = ? WHERE mac = ?");
    return st.ok() && st.bind_int(1, permission) && st.bind_text(2, mac) && st.run();
}

bool insert_entry(pacs_db_sqlite *db, const char *mac, const char *name, const char *url,
                  int permission) {
    statement st(db,
                 "INSERT INTO entry (mac, friendly_name, dvcdsc_url, permission) VALUES (?, ?, "
                 "?, ?)");
    return st.ok() && st.bind_text(1, mac) && st.bind_text(2, name) && st.bind_text(3, url) &&
           st.bind_int(4, permission) && st.run();
}

bool delete_entry(pacs_db_sqlite *db, const char *mac) {
    statement st(db, "DELETE FROM entry WHERE mac = ?");
    return st.ok() && st.bind_text(1, mac) && st.run();
}

// set_permission's statements without the transaction or the counter.
bool put_permission(pacs_db_sqlite *db, const char *mac, int permission, bool *changed) {
    int current = 0;
    if (mac == nullptr || !read_permission(db, mac, &current)) return false;
    // Success without touching *changed, which is how callers learn that the counter can stay. The
    // flag is only ever set, never cleared, so one flag can gather the result of a whole batch.
    if (current == permission) return true;
    // A new entry gets SQL NULL for its name and URL, since only the MAC is known here. An update
    // leaves the stored name and URL alone.
    bool ok = current != 0 ? update_permission(db, mac, permission)
                           : insert_entry(db, mac, nullptr, nullptr, permission);
    if (ok) *changed = true;
    return ok;
}

// Also serves a half-finished open, when the handle is still NULL and sqlite3_close does nothing.
// The lock must exist by then, and no other thread may still be using db.
void op_free(pacs_db_sqlite *db) {
    if (db == nullptr) return;
    sqlite3_close(db->handle);
    pu_mutex_free(&db->lock);
    pu_alloc_free(db->path);
    pu_alloc_free(db);
}

pu_bool op_get_update_id(pacs_db_sqlite *db, uint32_t *id) {
    return transaction(db, [&] {
        int64_t value = 0;
        if (id == nullptr || !read_props(db, "SELECT update_id FROM props", &value)) return false;
        *id = static_cast<uint32_t>(value);
        return true;
    });
}

pu_bool op_get_default_permission(pacs_db_sqlite *db, int *permission) {
    return transaction(db, [&] {
        int64_t value = 0;
        if (permission == nullptr ||
            !read_props(db, "SELECT default_permission FROM props", &value))
            return false;
        *permission = static_cast<int>(value);
        return true;
    });
}

// Touches props only and leaves update_id as it is.
pu_bool op_set_default_permission(pacs_db_sqlite *db, int permission) {
    return transaction(db, [&] {
        statement st(db, "UPDATE props SET default_permission = ?");
        return st.ok() && st.bind_int(1, permission) && st.run();
    });
}

// Removes the entries but keeps the props row, so the default permission and the counter survive.
pu_bool op_clear(pacs_db_sqlite *db) {
    return transaction(db, [&] {
        statement st(db, "DELETE FROM entry");
        return st.ok() && st.run();
    });
}

pu_bool op_get_permission(pacs_db_sqlite *db, const char *mac, int *permission) {
    return transaction(db, [&] {
        return mac != nullptr && permission != nullptr && read_permission(db, mac, permission);
    });
}

pu_bool op_set_permission(pacs_db_sqlite *db, const char *mac, int permission, uint8_t *changed) {
    bool any = false;
    pu_bool ok = transaction(db, [&] {
        // The counter is raised in the same transaction as the write, so a failure there undoes
        // the permission too.
        return put_permission(db, mac, permission, &any) && (!any || raise_update_id(db));
    });
    // any may be true although the transaction was rolled back, for example when COMMIT failed;
    // only together with ok does it mean a lasting change.
    if (changed != nullptr) *changed = ok && any ? 1 : 0;
    return ok;
}

// Like op_set_permission, but stores the name and URL along with the permission.
pu_bool op_set_device(pacs_db_sqlite *db, const char *mac, const char *friendly_name,
                      const char *dvcdsc_url, int permission, uint8_t *changed) {
    bool any = false;
    pu_bool ok = transaction(db, [&] {
        int current = 0;
        if (mac == nullptr || !read_permission(db, mac, &current)) return false;
        // The permission alone decides: with an equal one, a different name or URL is not written
        // and the counter stays.
        if (current == permission) return true;
        bool written;
        if (current == 0) {
            written = insert_entry(db, mac, friendly_name, dvcdsc_url, permission);
        } else {
            statement st(db,
                         "UPDATE entry SET friendly_name = ?, dvcdsc_url = ?, permission = ? "
                         "WHERE mac = ?");
            written = st.ok() && st.bind_text(1, friendly_name) && st.bind_text(2, dvcdsc_url) &&
                      st.bind_int(3, permission) && st.bind_text(4, mac) && st.run();
        }
        // Set before the counter is raised; should that fail, ok becomes false and *changed still
        // reports 0.
        any = written;
        return written && raise_update_id(db);
    });
    if (changed != nullptr) *changed = ok && any ? 1 : 0;
    return ok;
}

pu_bool op_set_permissions(pacs_db_sqlite *db, const pu_str_array *macs, int permission,
                           uint8_t *changed) {
    bool any = false;
    pu_bool ok = transaction(db, [&] {
        if (macs == nullptr) return false;
        uint32_t count = pu_array_count(&macs->list);
        for (uint32_t i = 0; i < count; ++i) {
            // One bad entry, such as a NULL MAC, rolls back the whole batch. A MAC listed twice is
            // harmless, because the second read already sees the first write and finds nothing to
            // do.
            if (!put_permission(db, pu_str_array_get_pos(macs, i), permission, &any)) return false;
        }
        // One step for the whole batch: three MACs of which one already has the permission cause
        // two writes and move the counter from 7 to 8. An empty list commits without a change.
        return !any || raise_update_id(db);
    });
    if (changed != nullptr) *changed = ok && any ? 1 : 0;
    return ok;
}

// Deletes the MAC's entry when it has one.
bool drop_entry(pacs_db_sqlite *db, const char *mac, bool *changed) {
    int current = 0;
    if (mac == nullptr || !read_permission(db, mac, &current)) return false;
    // Removing an unknown MAC succeeds and does not count as a change.
    if (current == 0) return true;
    if (!delete_entry(db, mac)) return false;
    *changed = true;
    return true;
}

pu_bool op_remove(pacs_db_sqlite *db, const char *mac, uint8_t *changed) {
    bool any = false;
    pu_bool ok =
        transaction(db, [&] { return drop_entry(db, mac, &any) && (!any || raise_update_id(db)); });
    if (changed != nullptr) *changed = ok && any ? 1 : 0;
    return ok;
}

// All or nothing, like op_set_permissions, with one counter step however many entries were
// deleted.
pu_bool op_remove_entries(pacs_db_sqlite *db, const pu_str_array *macs, uint8_t *changed) {
    bool any = false;
    pu_bool ok = transaction(db, [&] {
        if (macs == nullptr) return false;
        uint32_t count = pu_array_count(&macs->list);
        for (uint32_t i = 0; i < count; ++i) {
            if (!drop_entry(db, pu_str_array_get_pos(macs, i), &any)) return false;
        }
        return !any || raise_update_id(db);
    });
    if (changed != nullptr) *changed = ok && any ? 1 : 0;
    return ok;
}

bool append_column(pu_str_array *list, sqlite3_stmt *stmt, int column) {
    // A NULL list means that the caller does not want this column, which is no error.
    if (list == nullptr) return true;
    const unsigned char *text = sqlite3_column_text(stmt, column);
    // An entry made by put_permission has NULL for its name and URL. Appending an empty string
    // instead of skipping it keeps index i pointing at the same device in all the lists.
    return pu_str_array_cato(list, text != nullptr ? reinterpret_cast<const char *>(text) : "");
}

// Fills up to three parallel lists, ordered by MAC, with the devices that hold the permission.
// Each list may be NULL.
pu_bool op_sqlite_get_device_list(pacs_db_sqlite *db, int permission, pu_str_array *macs,
                                  pu_str_array *names, pu_str_array *urls) {
    for (pu_str_array *list : {macs, names, urls})
        if (list != nullptr) pu_str_array_truncate(list);
    pu_bool ok = transaction(db, [&] {
        statement st(db,
                     "SELECT mac, friendly_name, dvcdsc_url FROM entry WHERE permission = ? "
                     "ORDER BY mac");
        if (!st.ok() || !st.bind_int(1, permission)) return false;
        for (;;) {
            int rc = st.step();
            if (rc == SQLITE_DONE) return true;
            if (rc != SQLITE_ROW) return false;
            if (!append_column(macs, st.get(), 0) || !append_column(names, st.get(), 1) ||
                !append_column(urls, st.get(), 2))
                return false;
        }
    });
    // Rows may already be in the lists when a later step, an append or the COMMIT fails; emptying
    // them keeps a partial list from passing as a full one.
    if (!ok) {
        for (pu_str_array *list : {macs, names, urls})
            if (list != nullptr) pu_str_array_truncate(list);
    }
    return ok;
}

pu_bool op_get_list(pacs_db_sqlite *db, int permission, pu_str_array *macs) {
    // Called directly, not from within a transaction body, because it opens its own transaction.
    return op_sqlite_get_device_list(db, permission, macs, nullptr, nullptr);
}

// Opens the file for reading and writing (never creating it), retrying busy answers.
bool open_handle(pacs_db_sqlite *db, sqlite3 **out) {
    uint32_t tries = 0;
    for (;;) {
        sqlite3 *handle = nullptr;
        int rc = sqlite3_open_v2(db->path, &handle, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK) {
            // The table holds the LAN's addresses and names: the owner's alone (SQLite gives
            // the journal the database's mode).
            pcdsrdb_sqlite_file_make_private(db->path);
            *out = handle;
            return true;
        }
        bool again = retryable(rc) && next_try(db, &tries);
        if (!again)
            pu_log_ev(kTag, "sqlite3_open error: errmsg=%s",
                      handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        // SQLite usually hands back a handle even when opening fails, and it has to be closed
        // before each retry. The error text above is read from it first.
        sqlite3_close(handle);
        if (!again) return false;
    }
}

// Uses a short-lived connection of its own and closes it in every case, so restore can afterwards
// replace the file without an open handle on it.
bool verify(pacs_db_sqlite *db) {
    pu_log_d(kTag, "Verification of the DB is started.");
    pu_elapse watch;
    pu_elapse_start(&watch);
    bool ok = false;
    if (open_handle(db, &db->handle)) {
        statement st(db, "PRAGMA integrity_check");
        if (st.ok() && st.step() == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(st.get(), 0);
            // A sound database answers with a single row "ok"; otherwise the rows describe
            // problems, so the first one settles it.
            ok = text != nullptr && std::strcmp(reinterpret_cast<const char *>(text), "ok") == 0;
        }
    }
    // Statements are finalised before the handle closes.
    sqlite3_close(db->handle);
    // Without this, op_free would close the same handle again if the restore or the reopening
    // fails.
    db->handle = nullptr;
    if (ok)
        pu_log_iv(kTag, "The DB is available. [%umsec]", pu_elapse_total(&watch));
    else
        pu_log_wv(kTag, "The DB is not available. [%umsec]", pu_elapse_total(&watch));
    return ok;
}

// Copies the backup over the database file; a half-written target is removed.
bool restore(const char *backup, const char *target) {
    int in = -1;
    // The backup is opened first, so a missing one leaves the target untouched instead of
    // truncated.
    if (!pu_file_open_read(&in, backup)) {
        pu_log_ev(kTag, "Failed to open the backup %s.", backup);
        return false;
    }
    int out = -1;
    if (!pu_file_open_truncate_private(&out, target)) {
        pu_log_ev(kTag, "Failed to open %s to restore it.", target);
        pu_file_close(in);
        return false;
    }
    char chunk[kCopyChunk];
    bool ok = true;
    for (;;) {
        size_t count = 0;
        if (!pu_file_read(in, chunk, sizeof chunk, &count)) {
            ok = false;
            break;
        }
        // A successful read of zero bytes is the end of the file.
        if (count == 0) break;
        if (!pu_file_write_all(out, chunk, count)) {
            ok = false;
            break;
        }
    }
    ok = ok && pu_file_flush(out);
    // The close stands on the left so that it runs even after an earlier failure; its own failure
    // counts, as late write errors can show up there.
    ok = pu_file_close(out) && ok;
    pu_file_close(in);
    if (!ok) {
        pu_log_ev(kTag, "Failed to restore %s from its backup.", target);
        // With no file left behind, the next open goes straight to the backup.
        pu_file_remove(target);
    }
    return ok;
}

}  // namespace

// Meant for after opening: pacs_db_sqlite_open itself always works with the defaults. The value of
// tries includes the first attempt, so 0 is raised to 1.
void pacs_db_sqlite_set_retry(pacs_db_sqlite *db, uint32_t sleep_msec, uint32_t tries) {
    if (db == nullptr) return;
    db->retry_sleep_msec = sleep_msec;
    db->retry_tries = tries == 0 ? 1 : tries;
}

pacs_db_sqlite *pacs_db_sqlite_open(const char *db_path, const char *backup_path) {
    if (db_path == nullptr) return nullptr;
    auto *db = static_cast<pacs_db_sqlite *>(pu_alloc_zero(sizeof(pacs_db_sqlite)));
    if (db == nullptr) return nullptr;
    db->retry_sleep_msec = kDefaultRetrySleepMsec;
    db->retry_tries = kDefaultRetryTries;
    // The lock is created only after the path was copied. If either step fails there is no lock to
    // free, so op_free cannot be used for the clean-up yet.
    if (!pu_str_clone(db_path, &db->path) || !pu_mutex_create(&db->lock)) {
        pu_alloc_free(db->path);
        pu_alloc_free(db);
        return nullptr;
    }
    char *default_backup = nullptr;
    if (backup_path == nullptr) {
        size_t length = pu_str_len(db_path);
        // Four characters for ".bak" and one for the terminator: "a.db" has length 4, so 9 bytes
        // hold "a.db.bak".
        default_backup = static_cast<char *>(pu_alloc(length + 5));
        if (default_backup == nullptr) {
            op_free(db);
            return nullptr;
        }
        pu_str_copy(default_backup, db_path);
        pu_str_copy(default_backup + length, ".bak");
        backup_path = default_backup;
    }
    pu_file_status status;
    // SQLite takes a zero-length file for a valid empty database, which would pass the integrity
    // check without having the tables. Skipping a missing file also avoids the long row of
    // SQLITE_CANTOPEN retries.
    bool present = pu_file_get_status(db_path, &status) && status.size > 0;
    // Three ways through: a sound file is used as it is, a damaged one is overwritten from the
    // backup, and a missing or empty one is restored without a check first.
    bool ok = (present && verify(db)) || restore(backup_path, db_path);
    pu_alloc_free(default_backup);
    // verify closed its connection, so the lasting one is opened here.
    if (!ok || !open_handle(db, &db->handle)) {
        op_free(db);
        return nullptr;
    }
    // Filled by position, so this order must follow the fields of pacs_db_sqlite_ops. The
    // functions are local to this translation unit, and this table is how callers reach them.
    db->ops = pacs_db_sqlite_ops{op_free,
                                 op_get_update_id,
                                 op_get_default_permission,
                                 op_set_default_permission,
                                 op_clear,
                                 op_get_permission,
                                 op_set_permission,
                                 op_set_device,
                                 op_set_permissions,
                                 op_remove,
                                 op_remove_entries,
                                 op_get_list,
                                 op_sqlite_get_device_list};
    return db;
}
