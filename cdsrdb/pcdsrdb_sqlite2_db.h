// The SQL layer of the current content database back end (database version "4.2"): opening
// an SQLite handle with the connection PRAGMAs, running, preparing and stepping statements
// with bounded retries while the file is busy, the transaction statements, the statements on
// the one-value tables (version, reset token, sequences, SystemUpdateID), the per-transaction
// cache of prepared statements and the registry of open transactions through which one writer
// interrupts the others.
//
// An SQLite handle lives for one transaction and is used only by the thread that began it;
// the one cross-thread call is the interrupt made through the registry, under its mutex. Every
// function returns true on success and false after logging; SQLite's error state stays on the
// handle for the caller to read.
#pragma once

#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_types.h"

struct sqlite3;
struct sqlite3_stmt;

// Slots of the statement cache used by this layer; the object statements use the others.
enum {
    PCDSRDB_SQLITE2_STMT_ADD_OID_SEQUENCE = 1,
    PCDSRDB_SQLITE2_STMT_GET_OID_SEQUENCE = 2,
    PCDSRDB_SQLITE2_STMT_SET_SYSTEM_UPDATE_ID = 4,
    PCDSRDB_SQLITE2_STMT_GET_SYSTEM_UPDATE_ID = 5,
    PCDSRDB_SQLITE2_STMT_ADD_NUMBER_SEQUENCE = 23,
    PCDSRDB_SQLITE2_STMT_GET_NUMBER_SEQUENCE = 24,
    PCDSRDB_SQLITE2_STMT_SLOTS = 35,
};

// The prepared statements of one transaction, by catalogue slot (NULL when not prepared).
typedef struct pcdsrdb_sqlite2_stmtmgr {
    struct sqlite3_stmt *statements[PCDSRDB_SQLITE2_STMT_SLOTS];
} pcdsrdb_sqlite2_stmtmgr;

// SQLite handles of the open transactions of one database, with whether each may be
// interrupted by a writer that does not interrupt all.
typedef struct pcdsrdb_sqlite2_txn_registry {
    pu_mutex lock;
    pu_ptr_array handles;          // struct sqlite3 *
    pu_uchar_array interruptible;  // one byte per handle, 1 or 0
} pcdsrdb_sqlite2_txn_registry;

// Called for each registered handle; previous is false for the first entry.
typedef pu_bool (*pcdsrdb_sqlite2_txn_registry_function)(struct sqlite3 *handle,
                                                         uint8_t interruptible, void *argument,
                                                         pu_bool previous);

// Connection and SQL execution. open reads PEMRA_CDSRDB_SQLITE_ENABLE_SYNCHRONOUS once per
// process; opening, exec and prepare retry every 300 ms while the file is busy or cannot be
// opened, step and close while it is busy, at most 100 attempts.
pu_bool pcdsrdb_sqlite2db_open(const char *path, struct sqlite3 **handle);
pu_bool pcdsrdb_sqlite2db_close(struct sqlite3 *handle);
pu_bool pcdsrdb_sqlite2db_exec(struct sqlite3 *handle, const char *sql);
pu_bool pcdsrdb_sqlite2db_prepare(struct sqlite3 *handle, const char *sql,
                                  struct sqlite3_stmt **statement);
// *done is false when a row is available, true when the statement has finished.
pu_bool pcdsrdb_sqlite2db_step(struct sqlite3_stmt *statement, pu_bool *done);
// "BEGIN TRANSACTION t<number>" and its COMMIT and ROLLBACK counterparts, built in scratch.
pu_bool pcdsrdb_sqlite2db_begin(struct sqlite3 *handle, uint32_t number, pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlite2db_commit(struct sqlite3 *handle, uint32_t number, pu_uchar_array *scratch);
pu_bool pcdsrdb_sqlite2db_rollback(struct sqlite3 *handle, uint32_t number,
                                   pu_uchar_array *scratch);
// True only when "PRAGMA integrity_check" answers "ok" in its first row. *damaged (may be
// NULL) tells a file that failed the check, or that SQLite found damaged or foreign, from a
// check that could not run (busy, no memory, input/output): only the former is a reason to
// replace the file.
pu_bool pcdsrdb_sqlite2db_integrity_check(struct sqlite3 *handle, pu_bool *damaged = nullptr);
// Interrupts whatever the handle runs; nothing for NULL; always true.
pu_bool pcdsrdb_sqlite2db_interrupt(struct sqlite3 *handle);
// True when an SQLite result code means a damaged or foreign file (not a passing condition).
pu_bool pcdsrdb_sqlite2db_is_damage(int code);

// What identifies the content of the main database as the handle sees it: the pager's data
// version (changed by every commit, of this handle or another) and the handle's count of
// changed rows. Two equal stamps taken in read transactions mean the same content.
typedef struct pcdsrdb_sqlite2_data_stamp {
    uint32_t data_version;
    int64_t changes;
} pcdsrdb_sqlite2_data_stamp;

pu_bool pcdsrdb_sqlite2db_data_stamp(struct sqlite3 *handle, pcdsrdb_sqlite2_data_stamp *stamp);

// Brings a stored "4.2" file up to what this program needs, adding only: the class text column
// of object_cache (filled from the descriptions where it is empty) and the indexes of the
// common queries. Cheap when nothing is missing.
pu_bool pcdsrdb_sqlite2db_upgrade_schema(struct sqlite3 *handle);

// One-value tables. Texts are written NUL-terminated into the buffer.
// No row gives an empty text; *damaged (may be NULL) as for the integrity check.
pu_bool pcdsrdb_sqlite2db_get_db_version(struct sqlite3 *handle, pu_uchar_array *version,
                                         pu_bool *damaged = nullptr);
// No row gives an empty text; a NULL value fails.
pu_bool pcdsrdb_sqlite2db_get_reset_token(struct sqlite3 *handle, pu_uchar_array *token);
// Stores a fresh UUID as the token.
pu_bool pcdsrdb_sqlite2db_renew_reset_token(struct sqlite3 *handle);
// Reads the stored value v as *base and stores v + count; the caller hands out base + 1 to
// base + count. Values are 64-bit.
pu_bool pcdsrdb_sqlite2db_reserve_numbers(struct sqlite3 *handle,
                                          pcdsrdb_sqlite2_stmtmgr *statements, uint64_t *base,
                                          uint32_t count);
pu_bool pcdsrdb_sqlite2db_reserve_oids(struct sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                       uint64_t *base, uint32_t count);
pu_bool pcdsrdb_sqlite2db_reset_oid_sequence(struct sqlite3 *handle);
// Empties the database (every other per-object row goes with the cascade).
pu_bool pcdsrdb_sqlite2db_delete_all_objects(struct sqlite3 *handle);
pu_bool pcdsrdb_sqlite2db_set_system_update_id(struct sqlite3 *handle,
                                               pcdsrdb_sqlite2_stmtmgr *statements, uint32_t value);
// Stores the low 32 bits; a NULL value pointer or an empty table succeeds without storing.
pu_bool pcdsrdb_sqlite2db_get_system_update_id(struct sqlite3 *handle,
                                               pcdsrdb_sqlite2_stmtmgr *statements,
                                               uint32_t *value);

// Statement cache.
void pcdsrdb_sqlite2_stmtmgr_init(pcdsrdb_sqlite2_stmtmgr *manager);
// The slot's statement, reset and with its bindings cleared; prepared from sql on first use
// (later texts are ignored, so a slot always holds one statement). NULL for a slot above 34
// or when preparing, resetting or clearing fails.
struct sqlite3_stmt *pcdsrdb_sqlite2_stmtmgr_get(pcdsrdb_sqlite2_stmtmgr *manager,
                                                 struct sqlite3 *handle, uint32_t slot,
                                                 const char *sql);
// Finalizes every prepared statement (failures are logged and skipped).
void pcdsrdb_sqlite2_stmtmgr_finalize(pcdsrdb_sqlite2_stmtmgr *manager);
// Finalize, then init.
void pcdsrdb_sqlite2_stmtmgr_reset(pcdsrdb_sqlite2_stmtmgr *manager);

// Registry of open transactions; each call fails only when the mutex cannot be taken (add
// also when memory runs out, leaving the registry as it was).
pu_bool pcdsrdb_sqlite2_txn_registry_init(pcdsrdb_sqlite2_txn_registry *registry);
void pcdsrdb_sqlite2_txn_registry_free(pcdsrdb_sqlite2_txn_registry *registry);
pu_bool pcdsrdb_sqlite2_txn_registry_add(pcdsrdb_sqlite2_txn_registry *registry,
                                         struct sqlite3 *handle, uint8_t interruptible);
// Absent handles are no error.
pu_bool pcdsrdb_sqlite2_txn_registry_remove(pcdsrdb_sqlite2_txn_registry *registry,
                                            struct sqlite3 *handle);
// Calls function for each entry in order and stops at the first false result, which it
// returns.
pu_bool pcdsrdb_sqlite2_txn_registry_foreach(pcdsrdb_sqlite2_txn_registry *registry,
                                             pcdsrdb_sqlite2_txn_registry_function function,
                                             void *argument);
