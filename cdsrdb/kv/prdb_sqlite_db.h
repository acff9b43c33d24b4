// The small SQLite layer under the key/value store and under the other little databases of
// the system (schedules, downloader tables): one database file with its backup template, the
// connections that run one transaction each on a private SQLite handle, their prepared
// statements and the cursors over their rows.
//
// Every object is a table of operations followed by its data, so users hold it as an
// interface; the prdb_* functions below dispatch through the table.
//
// Transactions of one database handle: any number of readers, one writer (the writer lock,
// held from begin to end). A write commit or rollback closes the reader gate and waits until
// every open read has ended, so a thread holding a read must not end a write of the same
// handle itself. The file is opened at each begin and closed at each end: an idle
// connection holds no SQLite handle. Files are never created here; a missing or damaged file
// is replaced by a copy of its backup template (verify).
#pragma once

#include "util/pu_mutex.h"
#include "util/pu_types.h"

struct sqlite3;
struct sqlite3_stmt;

typedef struct prdb_sqlite_db prdb_sqlite_db;
typedef struct prdb_connection prdb_connection;
typedef struct prdb_statement prdb_statement;
typedef struct prdb_cursor prdb_cursor;

// Transaction types of prdb_connection_begin_type.
enum { PRDB_TRANSACTION_READ = 1, PRDB_TRANSACTION_WRITE = 2 };

struct prdb_sqlite_db {
    void (*free)(prdb_sqlite_db *db);
    pu_bool (*verify)(prdb_sqlite_db *db);
    pu_bool (*close)(prdb_sqlite_db *db);
    pu_bool (*open_connection)(prdb_sqlite_db *db, prdb_connection **out);

    char *path;           // the database file
    char *backup_path;    // the template copied over a missing or damaged file; NULL until set
    char *recovery_path;  // path + ".rec", present while a write runs; set by verify
    uint32_t transaction_counter;  // numbers the transactions; under counter_lock
    uint32_t read_count;           // open read transactions; under read_count_lock
    pu_mutex reader_gate;          // held by read begins, closed by a write's end
    pu_mutex writer_lock;          // held by the write transaction from begin to end
    pu_mutex counter_lock;
    pu_mutex read_count_lock;
    pu_cond readers_gone;  // signalled (with read_count_lock) when a read ends
    uint32_t generation;   // changes when verify puts another file in place; under counter_lock
};

// How many statements a connection keeps prepared per handle.
#define PRDB_PREPARED_KEPT 4

struct prdb_connection {
    // Frees the object; a transaction still open is rolled back first.
    void (*free)(prdb_connection *c);
    pu_bool (*begin)(prdb_connection *c);
    pu_bool (*begin_type)(prdb_connection *c, int type);
    // Commit and rollback always end the transaction and release its locks; false means the
    // statement failed (a failed commit has been rolled back).
    pu_bool (*commit)(prdb_connection *c);
    pu_bool (*rollback)(prdb_connection *c);
    // A failed prepare logs SQLite's message and rolls the SQLite transaction back; the
    // caller then rolls the connection back, which succeeds.
    pu_bool (*prepare)(prdb_connection *c, const char *sql, prdb_statement **out);

    prdb_sqlite_db *db;
    struct sqlite3 *handle;  // NULL outside a transaction
    uint32_t number;         // 0 outside a transaction
    int type;                // PRDB_TRANSACTION_READ or _WRITE while in one
    // The handles kept between transactions (read-only, writable), opened at the first begin
    // of their type, and the database generation they were opened on.
    struct sqlite3 *kept[2];
    uint32_t kept_generation;
    // Statements kept prepared on each kept handle, found again by their SQL text; a kept one
    // in use (busy) is not handed out a second time.
    struct sqlite3_stmt *prepared[2][PRDB_PREPARED_KEPT];
    uint8_t prepared_busy[2][PRDB_PREPARED_KEPT];
    // BEGIN, COMMIT and ROLLBACK, kept prepared on each kept handle once run there.
    struct sqlite3_stmt *control[2][3];
};

// Indexes count from 1 as in SQLite. Bound text and bytes are not copied: they must stay
// valid until the statement has been stepped for the last time.
struct prdb_statement {
    void (*free)(prdb_statement *s);
    pu_bool (*bind_bool)(prdb_statement *s, int index, pu_bool value);
    pu_bool (*bind_int32)(prdb_statement *s, int index, int32_t value);
    pu_bool (*bind_uint32)(prdb_statement *s, int index, uint32_t value);
    pu_bool (*bind_int64)(prdb_statement *s, int index, int64_t value);
    pu_bool (*bind_uint64)(prdb_statement *s, int index, uint64_t value);
    pu_bool (*bind_text)(prdb_statement *s, int index, const char *text, uint32_t length);
    pu_bool (*bind_blob)(prdb_statement *s, int index, const void *bytes, uint32_t length);
    pu_bool (*bind_null)(prdb_statement *s, int index);
    // One step; true only when the statement has finished (a pending row gives false).
    pu_bool (*execute)(prdb_statement *s);
    pu_bool (*query)(prdb_statement *s, prdb_cursor **out);
    pu_bool (*reset)(prdb_statement *s);

    prdb_connection *connection;
    struct sqlite3_stmt *stmt;
    int kept;  // the kept statement's slot (handle * PRDB_PREPARED_KEPT + index), or -1
};

// Columns count from 0. The reads always succeed; texts and bytes stay valid until the next
// step.
struct prdb_cursor {
    prdb_statement *(*statement)(prdb_cursor *c);
    void (*free)(prdb_cursor *c);  // frees the cursor, not the statement
    // One step: *has_row true for a row, false when the statement has finished.
    pu_bool (*next)(prdb_cursor *c, pu_bool *has_row);
    pu_bool (*get_bool)(prdb_cursor *c, int column, pu_bool *out);
    pu_bool (*get_int32)(prdb_cursor *c, int column, int32_t *out);
    pu_bool (*get_uint32)(prdb_cursor *c, int column, uint32_t *out);
    pu_bool (*get_int64)(prdb_cursor *c, int column, int64_t *out);
    pu_bool (*get_uint64)(prdb_cursor *c, int column, uint64_t *out);
    pu_bool (*get_text)(prdb_cursor *c, int column, const char **out);
    // bytes may be NULL when only the length is wanted.
    pu_bool (*get_blob)(prdb_cursor *c, int column, const void **bytes, uint32_t *length);
    pu_bool (*is_null)(prdb_cursor *c, int column, pu_bool *out);

    prdb_statement *stmt;
};

// A handle on the database file at path, or NULL. Opens nothing.
prdb_sqlite_db *prdb_sqlite_db_create(const char *path);
// Replaces the backup path with a copy of path; false (old path kept) when copying fails.
pu_bool prdb_sqlite_db_set_backup_path(prdb_sqlite_db *db, const char *path);
// Copies the backup template over the database file. A non-empty file is kept aside as
// path + PRDB_SQLITE_DB_ASIDE_SUFFIX (the last copies kept) and its companions are removed
// first; a copy that fails part-way removes the database file.
pu_bool prdb_sqlite_db_restore(prdb_sqlite_db *db);
// Integrity check of the database file: "PRAGMA quick_check" when quick, else
// "PRAGMA integrity_check"; true when it answers "ok".
pu_bool prdb_sqlite_db_check(prdb_sqlite_db *db, pu_bool quick);
// The same check; on false, *damaged tells whether the file showed damage (an answer other
// than "ok", SQLITE_CORRUPT, SQLITE_NOTADB) rather than a check that could not run (a full
// disk, an I/O error, a lock), which says nothing about the file.
pu_bool prdb_sqlite_db_check2(prdb_sqlite_db *db, pu_bool quick, pu_bool *damaged);

#define PRDB_SQLITE_DB_BACKUP_SUFFIX ".bak"
#define PRDB_SQLITE_DB_RECOVERY_SUFFIX ".rec"
#define PRDB_SQLITE_DB_ASIDE_SUFFIX ".damaged"

static inline void prdb_sqlite_db_free(prdb_sqlite_db *db) {
    if (db) db->free(db);
}
// Without a backup path: true, nothing done. Otherwise checks the file (fully when a
// recovery file shows that a write was cut off) and restores it when it is missing, empty
// or fails the check.
static inline pu_bool prdb_sqlite_db_verify(prdb_sqlite_db *db) {
    return db->verify(db);
}
static inline pu_bool prdb_sqlite_db_close(prdb_sqlite_db *db) {
    return db->close(db);
}
static inline pu_bool prdb_sqlite_db_open_connection(prdb_sqlite_db *db, prdb_connection **out) {
    return db->open_connection(db, out);
}

static inline void prdb_connection_free(prdb_connection *c) {
    if (c) c->free(c);
}
static inline pu_bool prdb_connection_begin(prdb_connection *c) {
    return c->begin(c);
}
static inline pu_bool prdb_connection_begin_type(prdb_connection *c, int type) {
    return c->begin_type(c, type);
}
static inline pu_bool prdb_connection_commit(prdb_connection *c) {
    return c->commit(c);
}
static inline pu_bool prdb_connection_rollback(prdb_connection *c) {
    return c->rollback(c);
}
static inline pu_bool prdb_connection_prepare(prdb_connection *c, const char *sql,
                                              prdb_statement **out) {
    return c->prepare(c, sql, out);
}

static inline void prdb_statement_free(prdb_statement *s) {
    if (s) s->free(s);
}
static inline pu_bool prdb_statement_bind_bool(prdb_statement *s, int index, pu_bool value) {
    return s->bind_bool(s, index, value);
}
static inline pu_bool prdb_statement_bind_int32(prdb_statement *s, int index, int32_t value) {
    return s->bind_int32(s, index, value);
}
static inline pu_bool prdb_statement_bind_uint32(prdb_statement *s, int index, uint32_t value) {
    return s->bind_uint32(s, index, value);
}
static inline pu_bool prdb_statement_bind_int64(prdb_statement *s, int index, int64_t value) {
    return s->bind_int64(s, index, value);
}
static inline pu_bool prdb_statement_bind_uint64(prdb_statement *s, int index, uint64_t value) {
    return s->bind_uint64(s, index, value);
}
static inline pu_bool prdb_statement_bind_text(prdb_statement *s, int index, const char *text,
                                               uint32_t length) {
    return s->bind_text(s, index, text, length);
}
static inline pu_bool prdb_statement_bind_blob(prdb_statement *s, int index, const void *bytes,
                                               uint32_t length) {
    return s->bind_blob(s, index, bytes, length);
}
static inline pu_bool prdb_statement_bind_null(prdb_statement *s, int index) {
    return s->bind_null(s, index);
}
static inline pu_bool prdb_statement_execute(prdb_statement *s) {
    return s->execute(s);
}
static inline pu_bool prdb_statement_query(prdb_statement *s, prdb_cursor **out) {
    return s->query(s, out);
}
static inline pu_bool prdb_statement_reset(prdb_statement *s) {
    return s->reset(s);
}

static inline prdb_statement *prdb_cursor_statement(prdb_cursor *c) {
    return c->statement(c);
}
static inline void prdb_cursor_free(prdb_cursor *c) {
    if (c) c->free(c);
}
static inline pu_bool prdb_cursor_next(prdb_cursor *c, pu_bool *has_row) {
    return c->next(c, has_row);
}
static inline pu_bool prdb_cursor_get_bool(prdb_cursor *c, int column, pu_bool *out) {
    return c->get_bool(c, column, out);
}
static inline pu_bool prdb_cursor_get_int32(prdb_cursor *c, int column, int32_t *out) {
    return c->get_int32(c, column, out);
}
static inline pu_bool prdb_cursor_get_uint32(prdb_cursor *c, int column, uint32_t *out) {
    return c->get_uint32(c, column, out);
}
static inline pu_bool prdb_cursor_get_int64(prdb_cursor *c, int column, int64_t *out) {
    return c->get_int64(c, column, out);
}
static inline pu_bool prdb_cursor_get_uint64(prdb_cursor *c, int column, uint64_t *out) {
    return c->get_uint64(c, column, out);
}
static inline pu_bool prdb_cursor_get_text(prdb_cursor *c, int column, const char **out) {
    return c->get_text(c, column, out);
}
static inline pu_bool prdb_cursor_get_blob(prdb_cursor *c, int column, const void **bytes,
                                           uint32_t *length) {
    return c->get_blob(c, column, bytes, length);
}
static inline pu_bool prdb_cursor_is_null(prdb_cursor *c, int column, pu_bool *out) {
    return c->is_null(c, column, out);
}
