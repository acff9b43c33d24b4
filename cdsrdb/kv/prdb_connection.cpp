// Connections of the small SQLite layer, with their statements and cursors. A connection
// runs one transaction at a time on an SQLite handle of its own: a read-only one for reads, a
// writable one for writes, each opened (with its PRAGMAs) at the first begin of its type and
// kept until the connection is freed, so a lookup costs no open of the file.
//
// Design decisions a reader would not guess:
// - Locks of the database handle: a read begin passes the reader gate and counts itself in;
//   a write holds the writer lock from begin to end, and at its end closes the reader gate
//   and waits on the readers-gone condition until no read is open before COMMIT or ROLLBACK.
// - Commit and rollback always end the transaction: the locks are released and the handle
//   closed even when the statement fails, because a connection stuck in a failed write would
//   hold the writer lock for ever. A failed COMMIT is rolled back; the recovery file is
//   removed only when the database is known to be back in a consistent state.
// - A ROLLBACK that finds SQLite outside a transaction (a failed prepare already rolled it
//   back) counts as done.
// - A kept handle is dropped (closed, opened afresh at the next begin) when its transaction
//   failed to begin or end, and when the database's verification has put another file in
//   place since it was opened.
// - Handles are closed with sqlite3_close_v2, so a statement a caller forgot to free does
//   not keep the file open once it is finalized.
// - Each kept handle keeps its first few statements prepared; freeing one resets it and
//   clears its bindings, and dropping the handle finalizes them (one still in use is
//   finalized when it is freed). BEGIN, COMMIT and ROLLBACK are kept prepared the same way.
#include <limits.h>
#include <sqlite3.h>
#include <string.h>

#include "cdsrdb/kv/prdb_sqlite_private.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_thread.h"

namespace {

// SQLite's busy handler: sleep 500 ms per call, retry while called fewer than 20 times.
constexpr uint32_t busy_sleep_msec = 500;
constexpr int busy_retries = 20;

int busy_handler(void *, int calls_before) {
    pu_thread_sleep(busy_sleep_msec);
    return calls_before < busy_retries ? 1 : 0;
}

// ---- cursors ----

prdb_statement *cursor_statement(prdb_cursor *c) {
    return c->stmt;
}

void cursor_free(prdb_cursor *c) {
    pu_alloc_free(c);
}

pu_bool cursor_next(prdb_cursor *c, pu_bool *has_row) {
    int rc = sqlite3_step(c->stmt->stmt);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        *has_row = rc == SQLITE_ROW;
        return true;
    }
    pu_log_ev(PRDB_TAG_CONNECTION, "sqlite3_step error: errmsg=%s",
              sqlite3_errmsg(sqlite3_db_handle(c->stmt->stmt)));
    return false;
}

pu_bool cursor_get_bool(prdb_cursor *c, int column, pu_bool *out) {
    *out = sqlite3_column_int64(c->stmt->stmt, column) != 0;
    return true;
}

pu_bool cursor_get_int32(prdb_cursor *c, int column, int32_t *out) {
    *out = sqlite3_column_int(c->stmt->stmt, column);
    return true;
}

pu_bool cursor_get_uint32(prdb_cursor *c, int column, uint32_t *out) {
    *out = static_cast<uint32_t>(sqlite3_column_int(c->stmt->stmt, column));
    return true;
}

pu_bool cursor_get_int64(prdb_cursor *c, int column, int64_t *out) {
    *out = sqlite3_column_int64(c->stmt->stmt, column);
    return true;
}

pu_bool cursor_get_uint64(prdb_cursor *c, int column, uint64_t *out) {
    *out = static_cast<uint64_t>(sqlite3_column_int64(c->stmt->stmt, column));
    return true;
}

pu_bool cursor_get_text(prdb_cursor *c, int column, const char **out) {
    *out = reinterpret_cast<const char *>(sqlite3_column_text(c->stmt->stmt, column));
    return true;
}

pu_bool cursor_get_blob(prdb_cursor *c, int column, const void **bytes, uint32_t *length) {
    // The pointer first: asking for the length first could convert the value twice.
    const void *p = sqlite3_column_blob(c->stmt->stmt, column);
    if (bytes) *bytes = p;
    *length = static_cast<uint32_t>(sqlite3_column_bytes(c->stmt->stmt, column));
    return true;
}

pu_bool cursor_is_null(prdb_cursor *c, int column, pu_bool *out) {
    *out = sqlite3_column_type(c->stmt->stmt, column) == SQLITE_NULL;
    return true;
}

// ---- statements ----

pu_bool bind_result(int rc) {
    if (rc == SQLITE_OK) return true;
    PRDB_FAIL(PRDB_TAG_CONNECTION, "bind a value");
    return false;
}

// A kept statement goes back to its slot reset and unbound (its bound texts are the caller's);
// one whose handle was dropped meanwhile is finalized.
void statement_free(prdb_statement *s) {
    prdb_connection *c = s->connection;
    const int slot = s->kept;
    if (slot >= 0 && c->prepared[slot / PRDB_PREPARED_KEPT][slot % PRDB_PREPARED_KEPT] == s->stmt) {
        sqlite3_reset(s->stmt);
        sqlite3_clear_bindings(s->stmt);
        c->prepared_busy[slot / PRDB_PREPARED_KEPT][slot % PRDB_PREPARED_KEPT] = 0;
    } else {
        sqlite3_finalize(s->stmt);
    }
    pu_alloc_free(s);
}

pu_bool statement_bind_bool(prdb_statement *s, int index, pu_bool value) {
    return bind_result(sqlite3_bind_int(s->stmt, index, value ? 1 : 0));
}

pu_bool statement_bind_int32(prdb_statement *s, int index, int32_t value) {
    return bind_result(sqlite3_bind_int(s->stmt, index, value));
}

pu_bool statement_bind_uint32(prdb_statement *s, int index, uint32_t value) {
    return bind_result(sqlite3_bind_int(s->stmt, index, static_cast<int32_t>(value)));
}

pu_bool statement_bind_int64(prdb_statement *s, int index, int64_t value) {
    return bind_result(sqlite3_bind_int64(s->stmt, index, value));
}

pu_bool statement_bind_uint64(prdb_statement *s, int index, uint64_t value) {
    return bind_result(sqlite3_bind_int64(s->stmt, index, static_cast<int64_t>(value)));
}

pu_bool statement_bind_text(prdb_statement *s, int index, const char *text, uint32_t length) {
    if (!text || length > INT_MAX) return bind_result(SQLITE_MISUSE);
    return bind_result(
        sqlite3_bind_text(s->stmt, index, text, static_cast<int>(length), SQLITE_STATIC));
}

pu_bool statement_bind_blob(prdb_statement *s, int index, const void *bytes, uint32_t length) {
    if (length > INT_MAX || (!bytes && length > 0)) return bind_result(SQLITE_MISUSE);
    // SQLite binds NULL for a NULL pointer; an empty value stays an empty blob.
    if (!bytes) return bind_result(sqlite3_bind_zeroblob(s->stmt, index, 0));
    return bind_result(
        sqlite3_bind_blob(s->stmt, index, bytes, static_cast<int>(length), SQLITE_STATIC));
}

pu_bool statement_bind_null(prdb_statement *s, int index) {
    return bind_result(sqlite3_bind_null(s->stmt, index));
}

pu_bool statement_execute(prdb_statement *s) {
    int rc = sqlite3_step(s->stmt);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW)
        pu_log_ev(PRDB_TAG_CONNECTION, "sqlite3_step error: errmsg=%s",
                  sqlite3_errmsg(sqlite3_db_handle(s->stmt)));
    return false;
}

pu_bool statement_query(prdb_statement *s, prdb_cursor **out) {
    auto *c = static_cast<prdb_cursor *>(pu_alloc_zero(sizeof(prdb_cursor)));
    *out = c;
    if (!c) {
        PRDB_FAIL(PRDB_TAG_CONNECTION, "allocate a cursor");
        return false;
    }
    c->statement = cursor_statement;
    c->free = cursor_free;
    c->next = cursor_next;
    c->get_bool = cursor_get_bool;
    c->get_int32 = cursor_get_int32;
    c->get_uint32 = cursor_get_uint32;
    c->get_int64 = cursor_get_int64;
    c->get_uint64 = cursor_get_uint64;
    c->get_text = cursor_get_text;
    c->get_blob = cursor_get_blob;
    c->is_null = cursor_is_null;
    c->stmt = s;
    return true;
}

pu_bool statement_reset(prdb_statement *s) {
    return sqlite3_reset(s->stmt) == SQLITE_OK;
}

prdb_statement *statement_new(prdb_connection *c, sqlite3_stmt *stmt) {
    auto *s = static_cast<prdb_statement *>(pu_alloc_zero(sizeof(prdb_statement)));
    if (!s) return nullptr;
    s->free = statement_free;
    s->bind_bool = statement_bind_bool;
    s->bind_int32 = statement_bind_int32;
    s->bind_uint32 = statement_bind_uint32;
    s->bind_int64 = statement_bind_int64;
    s->bind_uint64 = statement_bind_uint64;
    s->bind_text = statement_bind_text;
    s->bind_blob = statement_bind_blob;
    s->bind_null = statement_bind_null;
    s->execute = statement_execute;
    s->query = statement_query;
    s->reset = statement_reset;
    s->connection = c;
    s->stmt = stmt;
    s->kept = -1;
    return s;
}

// ---- connections ----

uint32_t next_transaction_number(prdb_sqlite_db *db) {
    pu_mutex_lock(&db->counter_lock);
    uint32_t n = ++db->transaction_counter;
    if (n == 0) n = ++db->transaction_counter;  // 0 means "no transaction"
    pu_mutex_unlock(&db->counter_lock);
    return n;
}

uint32_t generation_of(prdb_sqlite_db *db) {
    pu_mutex_lock(&db->counter_lock);
    const uint32_t g = db->generation;
    pu_mutex_unlock(&db->counter_lock);
    return g;
}

void drop_kept(prdb_connection *c, int type) {
    const int h = type == PRDB_TRANSACTION_WRITE ? 1 : 0;
    for (int i = 0; i < PRDB_PREPARED_KEPT; ++i) {
        // A statement still in use is finalized when it is freed (its slot no longer names it).
        if (c->prepared[h][i] != nullptr && !c->prepared_busy[h][i])
            sqlite3_finalize(c->prepared[h][i]);
        c->prepared[h][i] = nullptr;
        c->prepared_busy[h][i] = 0;
    }
    for (sqlite3_stmt *&st : c->control[h]) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    sqlite3 *&kept = c->kept[h];
    if (kept != nullptr) sqlite3_close_v2(kept);
    kept = nullptr;
}

// Runs BEGIN, COMMIT or ROLLBACK (sql) on h; on a kept handle through the statement kept
// prepared with it, so that a transaction costs no parse of its control statements. Fails
// as prdb_sqlite_exec does, with the same message.
pu_bool run_control(prdb_connection *c, sqlite3 *h, const char *sql) {
    const int k = h == c->kept[1] ? 1 : h == c->kept[0] ? 0 : -1;
    const int which = strcmp(sql, "BEGIN") == 0      ? 0
                      : strcmp(sql, "COMMIT") == 0   ? 1
                      : strcmp(sql, "ROLLBACK") == 0 ? 2
                                                     : -1;
    if (h == nullptr || k < 0 || which < 0) return prdb_sqlite_exec(h, sql);
    sqlite3_stmt *&st = c->control[k][which];
    if (st == nullptr && sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        st = nullptr;
        return prdb_sqlite_exec(h, sql);
    }
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
        sqlite3_reset(st);
        return true;
    }
    pu_log_ev(PRDB_TAG_OPEN, "sqlite3_exec error: db=%p sql=%s, errmsg=%s", static_cast<void *>(h),
              sql, sqlite3_errmsg(h));
    sqlite3_reset(st);
    return false;
}

// The connection's handle for the transaction type, opened when it has none (or only one of
// an older database file).
sqlite3 *kept_handle(prdb_connection *c, int type) {
    const uint32_t generation = generation_of(c->db);
    if (generation != c->kept_generation) {
        drop_kept(c, PRDB_TRANSACTION_READ);
        drop_kept(c, PRDB_TRANSACTION_WRITE);
        c->kept_generation = generation;
    }
    sqlite3 *&kept = c->kept[type == PRDB_TRANSACTION_WRITE ? 1 : 0];
    if (kept == nullptr) {
        sqlite3 *h = prdb_sqlite_open(c->db->path, type == PRDB_TRANSACTION_WRITE);
        if (h != nullptr && sqlite3_busy_handler(h, busy_handler, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(h);
            h = nullptr;
        }
        kept = h;
    }
    return kept;
}

// Runs BEGIN on h under the locks of the transaction type; true with the locks of the
// transaction held (the writer lock for a write), false with none held.
pu_bool begin_locked(prdb_connection *c, prdb_sqlite_db *db, sqlite3 *h, int type) {
    if (type == PRDB_TRANSACTION_READ) {
        pu_mutex_lock(&db->reader_gate);
        pu_mutex_lock(&db->read_count_lock);
        pu_bool ok = run_control(c, h, "BEGIN");
        if (ok) ++db->read_count;
        pu_mutex_unlock(&db->read_count_lock);
        pu_mutex_unlock(&db->reader_gate);
        return ok;
    }
    pu_mutex_lock(&db->writer_lock);
    if (!run_control(c, h, "BEGIN")) {
        pu_mutex_unlock(&db->writer_lock);
        return false;
    }
    if (db->recovery_path) {
        int fd = -1;
        if (!pu_file_open_truncate_private(&fd, db->recovery_path)) {
            PRDB_FAIL(PRDB_TAG_CONNECTION, "create the recovery file");
            run_control(c, h, "ROLLBACK");
            pu_mutex_unlock(&db->writer_lock);
            return false;
        }
        pu_file_close(fd);
    }
    return true;
}

pu_bool connection_begin_type(prdb_connection *c, int type) {
    if (c->handle) {
        PRDB_FAIL(PRDB_TAG_CONNECTION, "begin a transaction on a connection that has one");
        return false;
    }
    prdb_sqlite_db *db = c->db;
    sqlite3 *h = nullptr;
    uint32_t number = 0;
    pu_bool ok = type == PRDB_TRANSACTION_READ || type == PRDB_TRANSACTION_WRITE;
    if (ok) {
        number = next_transaction_number(db);
        h = kept_handle(c, type);
        ok = h && begin_locked(c, db, h, type);
    }
    if (!ok) {
        if (h) drop_kept(c, type);
        pu_log_ev(PRDB_TAG_CONNECTION, "cannot begin a %s transaction on %s",
                  type == PRDB_TRANSACTION_WRITE ? "write" : "read", db->path);
        return false;
    }
    c->handle = h;
    c->number = number;
    c->type = type;
    return true;
}

pu_bool connection_begin(prdb_connection *c) {
    return connection_begin_type(c, PRDB_TRANSACTION_WRITE);
}

// Runs COMMIT or ROLLBACK (sql) and ends the transaction whatever the outcome; true when
// the statement did what it was asked.
pu_bool connection_end(prdb_connection *c, const char *sql, pu_bool commit) {
    if (!c->handle) {
        PRDB_FAIL(PRDB_TAG_CONNECTION, "end a transaction on a connection without one");
        return false;
    }
    prdb_sqlite_db *db = c->db;
    sqlite3 *h = c->handle;
    pu_bool ok;
    if (c->type == PRDB_TRANSACTION_READ) {
        pu_mutex_lock(&db->read_count_lock);
        ok = run_control(c, h, sql) || (!commit && sqlite3_get_autocommit(h));
        if (!ok && commit) run_control(c, h, "ROLLBACK");
        --db->read_count;
        pu_cond_signal(&db->readers_gone);
        pu_mutex_unlock(&db->read_count_lock);
    } else {
        pu_mutex_lock(&db->reader_gate);
        pu_mutex_lock(&db->read_count_lock);
        while (db->read_count > 0) pu_cond_wait(&db->readers_gone, &db->read_count_lock);
        ok = run_control(c, h, sql) || (!commit && sqlite3_get_autocommit(h));
        pu_bool consistent = ok;
        if (!ok && commit) consistent = run_control(c, h, "ROLLBACK") || sqlite3_get_autocommit(h);
        // A write that could not be undone keeps its recovery file, so that the next
        // verification checks the file in full.
        if (consistent && db->recovery_path && pu_file_is_file(db->recovery_path) &&
            !pu_file_remove(db->recovery_path))
            PRDB_FAIL(PRDB_TAG_CONNECTION, "remove the recovery file");
        pu_mutex_unlock(&db->read_count_lock);
        pu_mutex_unlock(&db->reader_gate);
        pu_mutex_unlock(&db->writer_lock);
    }
    const int type = c->type;
    c->number = 0;
    c->type = 0;
    c->handle = nullptr;
    if (!ok) drop_kept(c, type);
    pu_thread_yield();
    if (!ok) {
        if (commit)
            pu_log_e(PRDB_TAG_CONNECTION, "Cannot commit transaction.");
        else
            pu_log_e(PRDB_TAG_CONNECTION, "Cannot rollback transaction.");
    }
    return ok;
}

pu_bool connection_commit(prdb_connection *c) {
    return connection_end(c, "COMMIT", true);
}

pu_bool connection_rollback(prdb_connection *c) {
    return connection_end(c, "ROLLBACK", false);
}

pu_bool connection_prepare(prdb_connection *c, const char *sql, prdb_statement **out) {
    *out = nullptr;
    if (!c->handle || !sql) {
        PRDB_FAIL(PRDB_TAG_CONNECTION, "prepare a statement without a connection or text");
        return false;
    }
    // A statement kept on this handle with the same text is reused: a cache lookup then
    // costs no parse of its SQL.
    const int h = c->type == PRDB_TRANSACTION_WRITE ? 1 : 0;
    int free_slot = -1;
    for (int i = 0; i < PRDB_PREPARED_KEPT; ++i) {
        sqlite3_stmt *kept = c->prepared[h][i];
        if (kept == nullptr) {
            if (free_slot < 0) free_slot = i;
            continue;
        }
        if (c->prepared_busy[h][i] || strcmp(sqlite3_sql(kept), sql) != 0) continue;
        *out = statement_new(c, kept);
        if (!*out) {
            PRDB_FAIL(PRDB_TAG_CONNECTION, "allocate a statement");
            return false;
        }
        (*out)->kept = h * PRDB_PREPARED_KEPT + i;
        c->prepared_busy[h][i] = 1;
        return true;
    }
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(c->handle, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK || !stmt) {
        pu_log_ev(PRDB_TAG_CONNECTION, "sqlite3_prepare error: sql=%s, errmsg=%s", sql,
                  rc != SQLITE_OK ? sqlite3_errmsg(c->handle) : "no statement");
        sqlite3_finalize(stmt);
        prdb_sqlite_exec(c->handle, "ROLLBACK");
        return false;
    }
    *out = statement_new(c, stmt);
    if (!*out) {
        PRDB_FAIL(PRDB_TAG_CONNECTION, "allocate a statement");
        sqlite3_finalize(stmt);
        return false;
    }
    if (free_slot >= 0 && c->handle == c->kept[h]) {
        c->prepared[h][free_slot] = stmt;
        c->prepared_busy[h][free_slot] = 1;
        (*out)->kept = h * PRDB_PREPARED_KEPT + free_slot;
    }
    return true;
}

void connection_free(prdb_connection *c) {
    // Freeing a connection inside a transaction would keep its locks for ever.
    if (c->handle) {
        pu_log_w(PRDB_TAG_CONNECTION, "connection freed inside a transaction: rolled back");
        connection_rollback(c);
    }
    drop_kept(c, PRDB_TRANSACTION_READ);
    drop_kept(c, PRDB_TRANSACTION_WRITE);
    pu_alloc_free(c);
}

}  // namespace

prdb_connection *prdb_connection_new(prdb_sqlite_db *db) {
    auto *c = static_cast<prdb_connection *>(pu_alloc_zero(sizeof(prdb_connection)));
    if (!c) return nullptr;
    c->free = connection_free;
    c->begin = connection_begin;
    c->begin_type = connection_begin_type;
    c->commit = connection_commit;
    c->rollback = connection_rollback;
    c->prepare = connection_prepare;
    c->db = db;
    return c;
}
