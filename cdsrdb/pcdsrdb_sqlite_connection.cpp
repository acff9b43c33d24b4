// Connections and transactions of the older content database back end: begin, commit and
// rollback with the locks that let any number of readers work beside one writer, the change
// summary and listeners of a write commit, the interruption of other transactions, the
// connection parameters and the row lists of browse and search.
//
// Design decisions a reader would not guess:
// - Every transaction opens its own SQLite handle and closes it at its end. The two statements
//   every object operation uses (the lookup by object id and the metadata insert) are prepared
//   once per transaction, at their first use rather than at the begin, so that a begin on a
//   damaged or foreign file succeeds and the reads after it can tell damage from a passing
//   failure.
// - A write commit closes the read gate and waits until the open readers are gone, so it
//   cannot be starved; listeners run after every lock is released, on the committing thread.
// - Commit and rollback always end the transaction: whatever fails, the SQL transaction is
//   rolled back, the locks are released, the reader count given back, the recovery file
//   removed, the handle closed and the connection left idle, because a connection stuck in a
//   failed write would hold the write lock for ever.
// - Transaction numbers skip 0, which marks an idle connection, when the counter wraps.
#include <cstring>

#include "cdsrdb/pcdsrdb_sqlite_private.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

// Neither macro takes the connection, so the error a caller sees in c->error has to be set
// separately, as begin_common does for timeouts. FAIL_DB also takes the handle, which is null when
// the open itself failed.
#define FAIL(what) PCDSRDB_SQLITE_FAIL(what)
#define FAIL_DB(handle, what) PCDSRDB_SQLITE_FAIL_DB(handle, what)

// Builds the name in c->scratch, so the returned pointer holds only until the next use of that
// buffer; the SQL helpers are handed the same buffer, so fetch the name again after calling one.
const char *recovery_name(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c) {
    pu_array_truncate(&c->scratch);
    pu_uchar_array_cats(&c->scratch, db->path);
    if (!pu_uchar_array_cats0(&c->scratch, PCDSRDB_SQLITE_RECOVERY_SUFFIX)) return nullptr;
    return pu_uchar_array_str(&c->scratch);
}

// The file is closed without a byte written: only its existence counts. Opening with truncation
// also means that a file left from an earlier run does not stop a new write transaction.
pu_bool create_recovery_file(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c) {
    const char *name = recovery_name(db, c);
    int fd = -1;
    if (!name || !pu_file_open_truncate_private(&fd, name)) {
        FAIL("create the recovery file");
        return false;
    }
    pu_file_close(fd);
    return true;
}

// A file that is already gone is no failure. Other failures are only reported, because the callers
// still have locks to release after this.
void remove_recovery_file(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c) {
    const char *name = recovery_name(db, c);
    if (!name) {
        FAIL("remove the recovery file");
        return;
    }
    if (pu_file_is_file(name) && !pu_file_remove(name)) FAIL("remove the recovery file");
}

// A statement belongs to the handle that prepared it, so both pointers are cleared to make the
// next transaction prepare its own. sqlite3_finalize ignores null, which covers transactions that
// never used one of them.
void finalize_statements(pcdsrdb_sqlite_connection *c) {
    sqlite3_finalize(c->find_object);
    sqlite3_finalize(c->insert_metadata);
    c->find_object = nullptr;
    c->insert_metadata = nullptr;
}

// ROLLBACK that counts "no transaction is active" (SQLite's generic error) as done.
pu_bool sql_rollback(pcdsrdb_sqlite_connection *c) {
    if (pcdsrdb_sqlitedb_rollback(c->handle, c->number, &c->scratch)) return true;
    // SQLite rolls back by itself after some failed commits, and a further ROLLBACK then fails
    // with this code. The code describes the latest call on the handle, so no other SQLite call
    // may come between the two lines.
    return sqlite3_errcode(c->handle) == SQLITE_ERROR;
}

// Must run after the listeners, which are given c->update_info with its events. The container id
// lists are not emptied here; fill_container_updates resets them at the next successful write
// commit.
void clear_write_state(pcdsrdb_sqlite_connection *c) {
    c->changed = false;
    pu_array_truncate(&c->changed_containers);
    pcdsrdb_event_array_truncate_object(&c->update_info.events);
}

void close_handle(pcdsrdb_sqlite_connection *c) {
    // The callers have released their locks by this point, so a thread waiting for one of them can
    // get its turn before the close.
    pu_thread_yield();
    c->number = 0;
    c->flags = 0;
    if (!pcdsrdb_sqlitedb_close(c->handle)) FAIL_DB(c->handle, "close the database connection");
    // The handle is dropped even if the close failed; with number back at 0 the connection counts
    // as idle and begin_common accepts it again.
    c->handle = nullptr;
}

// Call with reader_lock held, since the count and the wake-up belong together. Waking one thread
// is enough: only a writer that holds write_lock waits on this condition, so there is at most one
// waiter.
void leave_readers(pcdsrdb_sqlite *db) {
    if (db->reader_count > 0) --db->reader_count;
    pu_cond_signal(&db->readers_gone);
}

// Takes read_gate before reader_lock, the same order as a beginning reader; the opposite order
// could deadlock. The wait gives up reader_lock, so with two open readers the count can fall from
// 2 to 1 to 0 while the gate keeps new ones out. Both locks are held on return, until open_gate. A
// thread must not end a write while it has a read transaction of its own open on another
// connection: it would wait for itself.
void close_gate_and_wait_for_readers(pcdsrdb_sqlite *db) {
    pu_mutex_lock(&db->read_gate);
    pu_mutex_lock(&db->reader_lock);
    while (db->reader_count > 0) pu_cond_wait(&db->readers_gone, &db->reader_lock);
}

void open_gate(pcdsrdb_sqlite *db) {
    pu_mutex_unlock(&db->reader_lock);
    pu_mutex_unlock(&db->read_gate);
}

// The read bit wins: flags with both PCDSRDB_READ and PCDSRDB_WRITE give a read transaction, which
// takes no write lock and which pcdsrdb_sqlite_in_write denies.
pu_bool is_read(uint32_t flags) {
    return (flags & PCDSRDB_READ) != 0;
}

// The container ids and update ids of the changed containers into the change summary; on a
// failure both lists stay empty.
void fill_container_updates(pcdsrdb_sqlite_connection *c) {
    pcdsrdb_update_info *info = &c->update_info;
    // Emptied before the early return, so that a commit without changes does not show the
    // containers of an earlier one. The two lists run in parallel: entry i of both belongs to the
    // same container.
    pu_str_array_truncate(&info->container_ids);
    pu_array_truncate(&info->container_update_ids);
    if (!c->changed || pu_array_count(&c->changed_containers) == 0) return;
    sqlite3_stmt *st = nullptr;
    pu_bool ok =
        pcdsrdb_sqlitedb_select_update_ids(c->handle, &c->changed_containers, &c->scratch, &st);
    while (ok) {
        pu_bool done = false;
        ok = pcdsrdb_sqlitedb_step(st, &done);
        if (!ok || done) break;
        // A NULL id is stored as an empty string rather than skipped, which keeps both lists the
        // same length.
        const unsigned char *id = sqlite3_column_text(st, 0);
        uint32_t update_id = static_cast<uint32_t>(sqlite3_column_int64(st, 1));
        ok =
            pu_str_array_cato(&info->container_ids, id ? reinterpret_cast<const char *>(id) : "") &&
            pu_array_catn(&info->container_update_ids, &update_id, 1);
    }
    sqlite3_finalize(st);
    // A failure between the two appends would leave one list longer than the other, so both are
    // emptied. The commit has already succeeded and is not reported as failed because of this.
    if (!ok) {
        FAIL("fill the container update ids");
        pu_str_array_truncate(&info->container_ids);
        pu_array_truncate(&info->container_update_ids);
    }
}

// Works on a copy so that listener_lock is free during the calls and a listener may add or remove
// listeners itself. The connection still carries its number here, so a listener cannot begin a new
// transaction on it; begin_common would refuse.
void call_listeners(pcdsrdb_sqlite *db, pcdsrdb_sqlite_connection *c) {
    pu_array copy;
    pu_array_init(&copy, sizeof(pcdsrdb_sqlite_listener_entry));
    pu_mutex_lock(&db->listener_lock);
    pu_bool ok = pu_array_cat(&copy, &db->listeners);
    pu_mutex_unlock(&db->listener_lock);
    if (!ok) FAIL("copy the listeners: out of memory");
    uint32_t count = pu_array_count(&copy);
    for (uint32_t i = 0; i < count; ++i) {
        auto *entry = static_cast<pcdsrdb_sqlite_listener_entry *>(pu_array_get_pos(&copy, i));
        entry->function(db, c, &c->update_info, entry->argument);
    }
    pu_array_free(&copy);
}

pu_bool begin_common(pcdsrdb *base, pcdsrdb_connection *connection, uint32_t flags,
                     int32_t timeout_msec) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    c->error = PCDSRDB_ERROR_NONE;
    // Refused before anything is opened or locked, so the transaction already open on this
    // connection goes on undisturbed.
    if (c->number != 0) {
        FAIL("begin a transaction");
        return false;
    }
    const pu_bool read = is_read(flags);
    if (!read && (flags & PCDSRDB_WRITE) == 0) {
        FAIL("begin a transaction");
        pu_log_e(PCDSRDB_SQLITE_TAG, "Cannot begin transaction");
        return false;
    }
    pu_mutex_lock(&db->counter_lock);
    // When the increment wraps to 0, the second one moves on to 1. Both happen under counter_lock,
    // so no other thread can draw the 0.
    if (++db->transaction_counter == 0) ++db->transaction_counter;
    const uint32_t number = db->transaction_counter;
    pu_mutex_unlock(&db->counter_lock);

    // Opened before any lock is taken and before c->number is set, so a failed open can return at
    // once with nothing to undo and the connection still idle.
    c->handle = pcdsrdb_sqlitedb_open(db->path);
    if (!c->handle) {
        FAIL_DB(c->handle, "begin a transaction");
        pu_log_e(PCDSRDB_SQLITE_TAG, "Cannot begin transaction");
        return false;
    }
    c->number = number;
    pu_bool ok = false;
    if (read) {
        // The timeout applies to each of the two locks separately: a read begun with 100 ms may
        // wait close to 200 ms in all.
        if (!pu_mutex_lock_within(&db->read_gate, timeout_msec)) {
            c->error = PCDSRDB_ERROR_TIMEOUT;
            FAIL("begin a transaction: the lock is not taken");
        } else if (!pu_mutex_lock_within(&db->reader_lock, timeout_msec)) {
            // Without this a timeout on the second lock would leave the gate shut for later
            // readers and for the committing writer.
            pu_mutex_unlock(&db->read_gate);
            c->error = PCDSRDB_ERROR_TIMEOUT;
            FAIL("begin a transaction: the lock is not taken");
        } else {
            // BEGIN and the count change under both locks, so a committing writer either sees this
            // reader counted or keeps it out until the commit is over.
            ok = pcdsrdb_sqlitedb_begin(c->handle, number, &c->scratch);
            if (ok) {
                // From here the count alone stands for the reader. Both locks are released just
                // below, which is what lets readers overlap.
                ++db->reader_count;
            } else {
                // Has to look at the handle before any further SQLite call replaces its error
                // code.
                pcdsrdb_sqlite_check_interrupt(c, __LINE__);
                FAIL("begin a transaction");
            }
            pu_mutex_unlock(&db->reader_lock);
            pu_mutex_unlock(&db->read_gate);
        }
    } else if (!pu_mutex_lock_within(&db->write_lock, timeout_msec)) {
        // On the write path only write_lock is taken and kept until the transaction ends. The read
        // gate is untouched, so readers can still begin while the writer works.
        c->error = PCDSRDB_ERROR_TIMEOUT;
        FAIL("begin a transaction: the lock is not taken");
    } else if (!pcdsrdb_sqlitedb_begin(c->handle, number, &c->scratch)) {
        pcdsrdb_sqlite_check_interrupt(c, __LINE__);
        FAIL_DB(c->handle, "begin a transaction");
        pu_mutex_unlock(&db->write_lock);
    } else if (!create_recovery_file(db, c)) {
        FAIL("begin a transaction: the lock is not taken");
        // BEGIN has succeeded by now, so the SQL transaction is ended before another writer is let
        // in.
        sql_rollback(c);
        pu_mutex_unlock(&db->write_lock);
    } else {
        ok = true;
    }

    if (ok) {
        // Stored only on success; end_common decides from these flags which locks it has to give
        // back.
        c->flags = flags;
        const uint8_t interruptible = (flags & PCDSRDB_INTERRUPTIBLE) ? 1 : 0;
        if (!pcdsrdb_sqlite_txn_registry_add(&db->registry, c->handle, interruptible)) {
            // Without its registry entry the transaction could not be interrupted: undo it.
            FAIL_DB(c->handle, "begin a transaction");
            // Undoes exactly what the matching path above acquired. A reader must also signal its
            // departure, because a writer may already be waiting for the count to reach 0.
            if (read) {
                pu_mutex_lock(&db->reader_lock);
                sql_rollback(c);
                leave_readers(db);
                pu_mutex_unlock(&db->reader_lock);
            } else {
                sql_rollback(c);
                remove_recovery_file(db, c);
                pu_mutex_unlock(&db->write_lock);
            }
            ok = false;
        }
    }
    // Each failing path has released its locks before it comes here, so only the handle and the
    // number are left to reset.
    if (!ok) {
        close_handle(c);
        pu_log_e(PCDSRDB_SQLITE_TAG, "Cannot begin transaction");
    }
    return ok;
}

// Ends the open transaction with COMMIT (commit true) or ROLLBACK; see the file comment.
pu_bool end_common(pcdsrdb *base, pcdsrdb_connection *connection, pu_bool commit) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!pcdsrdb_sqlite_in_transaction(c)) {
        FAIL("end a transaction");
        return false;
    }
    // Done first, so that a later interrupt request no longer finds this handle, neither during
    // the COMMIT nor after the close.
    pcdsrdb_sqlite_txn_registry_remove(&db->registry, c->handle);
    // SQLite does not fully close a handle while statements prepared on it are alive.
    finalize_statements(c);
    pu_bool ok = true;
    if (is_read(c->flags)) {
        // Only reader_lock is taken. A waiting writer holds read_gate, so a reader that asked for
        // the gate here would deadlock with it.
        pu_mutex_lock(&db->reader_lock);
        ok = commit ? pcdsrdb_sqlitedb_commit(c->handle, c->number, &c->scratch) : sql_rollback(c);
        // A failed COMMIT can leave the SQL transaction open. The rollback closes it, while ok
        // stays false so that the caller learns of the failure.
        if (!ok && commit) sql_rollback(c);
        leave_readers(db);
        pu_mutex_unlock(&db->reader_lock);
        if (!ok) FAIL("end a transaction: the lock is not taken");
        close_handle(c);
        if (!ok)
            pu_log_e(PCDSRDB_SQLITE_TAG,
                     commit ? "Cannot commit transaction." : "Cannot rollback transaction.");
        return ok;
    }

    // A rollback waits for the readers just as a commit does, so ending a write either way blocks
    // for as long as a reader stays open.
    close_gate_and_wait_for_readers(db);
    ok = commit ? pcdsrdb_sqlitedb_commit(c->handle, c->number, &c->scratch) : sql_rollback(c);
    pu_bool notify = false;
    // Read after the COMMIT but with write_lock still held and the gate closed, so the ids are
    // those of this commit and not of a later one.
    if (ok && commit) {
        fill_container_updates(c);
        // A commit that changed nothing calls no listener. If the system update id cannot be read,
        // that is only reported: the data is committed, so ok stays true and the listeners still
        // run.
        notify = c->changed;
        if (notify &&
            !pcdsrdb_sqlitedb_get_system_update_id(c->handle, &c->update_info.system_update_id)) {
            FAIL_DB(c->handle, "end a transaction");
        }
    } else if (!ok && commit) {
        FAIL("end a transaction");
        sql_rollback(c);
    }
    // The name depends only on the database path, so all writers share it. Removed after
    // write_lock is released, it could be the file the next writer has just created.
    remove_recovery_file(db, c);
    open_gate(db);
    pu_mutex_unlock(&db->write_lock);
    // Other transactions may begin and commit before or during these calls, so a listener that
    // reads the database can find newer data than c->update_info describes.
    if (notify) call_listeners(db, c);
    clear_write_state(c);
    close_handle(c);
    if (!ok) {
        pu_log_e(PCDSRDB_SQLITE_TAG,
                 commit ? "Cannot commit transaction." : "Cannot rollback transaction.");
    }
    return ok;
}

// own is the handle of the requesting connection and is spared; all extends the request to
// transactions begun without PCDSRDB_INTERRUPTIBLE.
struct interrupt_request {
    sqlite3 *own;
    pu_bool all;
};

pu_bool interrupt_one(sqlite3 *handle, uint8_t interruptible, void *argument) {
    auto *request = static_cast<interrupt_request *>(argument);
    // With own transaction A, interruptible B and plain C, a request without all interrupts B
    // only, and one with all interrupts B and C.
    if (handle == request->own || (!request->all && !interruptible)) return true;
    pcdsrdb_sqlitedb_interrupt(handle);
    pu_log_dv(PCDSRDB_SQLITE_TAG, "interrupt requested: %p", static_cast<void *>(handle));
    return true;
}

// The old text is freed before the new one is cloned, so value must not point into it. A null or
// empty value clears the setting, which is then stored as null and not as an empty string.
pu_bool set_optional_text(char **text, const char *value) {
    pu_alloc_free(*text);
    *text = nullptr;
    if (!value || !*value) return true;
    return pu_str_clone(value, text);
}

// Accepts a number only if it fills the whole text: "12" ends at the terminator and passes, "12a"
// stops at the a and fails.
pu_bool scan_whole_uint32(const char *text, uint32_t *out) {
    size_t n = pu_str_scan_uint32(text, out);
    return n > 0 && text[n] == '\0';
}

// Replaces the whole list; a null or empty value just empties it. The list is not restored on
// failure: with the pieces 5, x and 7 the result is false and 5 stays in the list.
pu_bool set_skipped_ids(pcdsrdb_sqlite_connection *c, const char *value) {
    pu_array_truncate(&c->skipped_attribute_ids);
    pu_str_array pieces;
    pu_str_array_init(&pieces);
    pu_bool ok = !value || !*value || pu_csv_split(value, &pieces);
    uint32_t count = pu_array_count(&pieces.list);
    for (uint32_t i = 0; ok && i < count; ++i) {
        uint32_t id = 0;
        ok = scan_whole_uint32(pu_str_array_get_pos(&pieces, i), &id) &&
             pu_array_catn(&c->skipped_attribute_ids, &id, 1);
    }
    pu_str_array_free(&pieces);
    return ok;
}

}  // namespace

pu_bool pcdsrdb_sqlite_in_transaction(const pcdsrdb_sqlite_connection *c) {
    return c && c->number != 0 && c->handle != nullptr;
}

// Tests the read bit as well as the write bit, because a transaction begun with both runs as a
// read and holds no write lock.
pu_bool pcdsrdb_sqlite_in_write(const pcdsrdb_sqlite_connection *c) {
    return pcdsrdb_sqlite_in_transaction(c) && !is_read(c->flags) && (c->flags & PCDSRDB_WRITE);
}

// Returns the same cached statement throughout a transaction, so users share its bindings and
// position and must not finalize it; finalize_statements does that at the end. The result is null
// outside a transaction or when preparing fails.
sqlite3_stmt *pcdsrdb_sqlite_find_statement(pcdsrdb_sqlite_connection *c) {
    if (!c->find_object && pcdsrdb_sqlite_in_transaction(c)) {
        pcdsrdb_sqlitedb_prepare_find_object(c->handle, &c->find_object);
    }
    return c->find_object;
}

// Follows the same rules as pcdsrdb_sqlite_find_statement: one shared statement per transaction,
// owned by the connection, and null has to be expected.
sqlite3_stmt *pcdsrdb_sqlite_insert_statement(pcdsrdb_sqlite_connection *c) {
    if (!c->insert_metadata && pcdsrdb_sqlite_in_transaction(c)) {
        pcdsrdb_sqlitedb_prepare_insert_metadata(c->handle, &c->insert_metadata);
    }
    return c->insert_metadata;
}

void pcdsrdb_sqlite_check_interrupt(pcdsrdb_sqlite_connection *c, int from) {
    // SQLite answers a null handle with an out-of-memory code, so a missing handle is treated as
    // no error here.
    int code = c->handle ? sqlite3_errcode(c->handle) : SQLITE_OK;
    pu_log_dv(PCDSRDB_SQLITE_TAG, "sqlite3_errcode: 0x%x, conn->error: 0x%x, from: %d",
              static_cast<unsigned>(code), c->error, from);
    // Only an interrupt replaces c->error; after other codes the value set by the caller stands.
    if (code == SQLITE_INTERRUPT) {
        c->error = PCDSRDB_ERROR_INTERRUPT;
        pu_log_d(PCDSRDB_SQLITE_TAG, " # error code is overrided to PCDSRDB_ERROR_INTERRUPT");
    }
}

void pcdsrdb_sqlite_fail(pcdsrdb_sqlite_connection *c, uint32_t error, int from) {
    if (!c) return;
    // Set before the check, so that an interrupt overrides the general error; the other way round
    // it would be lost.
    c->error = error;
    pcdsrdb_sqlite_check_interrupt(c, from);
}

void pcdsrdb_sqlite_row_array_init(pu_array *rows) {
    pu_array_init(rows, sizeof(pcdsrdb_sqlite_row));
}

pu_bool pcdsrdb_sqlite_row_array_truncate_length(pu_array *rows, uint32_t count) {
    return pu_array_truncate_length(rows, count);
}

pu_bool pcdsrdb_sqlite_row_array_truncate(pu_array *rows) {
    return pu_array_truncate(rows);
}

// Releases the list memory only; nothing is done for the single rows.
void pcdsrdb_sqlite_row_array_free(pu_array *rows) {
    pu_array_free(rows);
}

pu_bool pcdsrdb_sqlite_row_array_remove(pu_array *rows, uint32_t index) {
    return pu_array_remove(rows, index);
}

// Returns the row count when the oid is absent, so compare the result with the count before using
// it as an index; for an empty list that is 0. With duplicates the first row is found.
uint32_t pcdsrdb_sqlite_row_array_find(const pu_array *rows, uint64_t oid) {
    uint32_t count = pu_array_count(rows);
    for (uint32_t i = 0; i < count; ++i) {
        if (static_cast<const pcdsrdb_sqlite_row *>(pu_array_get_pos(rows, i))->oid == oid)
            return i;
    }
    return count;
}

pcdsrdb_connection *pcdsrdb_sqlite_create_connection(pcdsrdb *) {
    // Zeroed memory is the idle state: number 0, no handle, no statements and null texts, which
    // may all be tested or freed as they are. An array initialized below also needs its release in
    // pcdsrdb_sqlite_free_connection.
    auto *c =
        static_cast<pcdsrdb_sqlite_connection *>(pu_alloc_zero(sizeof(pcdsrdb_sqlite_connection)));
    if (!c) {
        FAIL("create a connection: out of memory");
        return nullptr;
    }
    pcdsrdb_sqlite_row_array_init(&c->rows);
    pu_uint64_array_init(&c->changed_containers);
    pu_uchar_array_init(&c->scratch);
    pu_str_array_init(&c->scratch_list);
    pu_str_array_init(&c->update_info.container_ids);
    pu_uint32_array_init(&c->update_info.container_update_ids);
    pcdsrdb_event_array_init(&c->update_info.events);
    pu_ptr_array_init(&c->output_definitions);
    pu_ptr_array_init(&c->excluded_definitions);
    pu_str_array_init(&c->server_addresses);
    pu_uint32_array_init(&c->skipped_attribute_ids);
    return c;
}

// An open transaction is rolled back, not committed. If it is a write, this call can block until
// all open readers have ended.
void pcdsrdb_sqlite_free_connection(pcdsrdb *db, pcdsrdb_connection *connection) {
    if (!connection) return;
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    // A transaction left open would hold its locks for ever.
    if (pcdsrdb_sqlite_in_transaction(c)) end_common(db, connection, false);
    pcdsrdb_sqlite_row_array_free(&c->rows);
    pu_array_free(&c->changed_containers);
    pu_array_free(&c->scratch);
    pu_str_array_free(&c->scratch_list);
    pu_str_array_free(&c->update_info.container_ids);
    pu_array_free(&c->update_info.container_update_ids);
    pcdsrdb_event_array_free_object(&c->update_info.events);
    // For the two definition lists only the arrays are freed, not what their pointers refer to.
    pu_array_free(&c->output_definitions);
    pu_array_free(&c->excluded_definitions);
    pu_str_array_free(&c->server_addresses);
    pu_array_free(&c->skipped_attribute_ids);
    pu_alloc_free(c->res_mask);
    pu_alloc_free(c->res_filter);
    pu_alloc_free(c->protocol_info_mask);
    pu_alloc_free(c);
}

// Begins a write without PCDSRDB_INTERRUPTIBLE, so only an interrupt request made with all reaches
// it.
pu_bool pcdsrdb_sqlite_begin(pcdsrdb *db, pcdsrdb_connection *c) {
    return begin_common(db, c, PCDSRDB_WRITE, -1);
}

pu_bool pcdsrdb_sqlite_begin_with_flags(pcdsrdb *db, pcdsrdb_connection *c, uint32_t flags) {
    return begin_common(db, c, flags, -1);
}

// A lock not obtained in time gives false with c->error set to PCDSRDB_ERROR_TIMEOUT, and the
// connection is idle again for another try.
pu_bool pcdsrdb_sqlite_begin_with_timeout(pcdsrdb *db, pcdsrdb_connection *c, uint32_t flags,
                                          int32_t timeout_msec) {
    return begin_common(db, c, flags, timeout_msec);
}

// After false from a failed COMMIT the transaction is over and rolled back; a rollback call after
// that finds no transaction and returns false too.
pu_bool pcdsrdb_sqlite_commit(pcdsrdb *db, pcdsrdb_connection *c) {
    return end_common(db, c, true);
}

pu_bool pcdsrdb_sqlite_rollback(pcdsrdb *db, pcdsrdb_connection *c) {
    return end_common(db, c, false);
}

// Function and user argument together identify a listener: one function with two arguments is
// called twice per commit, while adding the same pair again succeeds without a second entry.
pu_bool pcdsrdb_sqlite_add_listener(pcdsrdb *base, pcdsrdb_listener listener, void *user) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    if (!listener) return false;
    pu_mutex_lock(&db->listener_lock);
    uint32_t count = pu_array_count(&db->listeners);
    pu_bool ok = true;
    pu_bool present = false;
    for (uint32_t i = 0; i < count && !present; ++i) {
        auto *e = static_cast<pcdsrdb_sqlite_listener_entry *>(pu_array_get_pos(&db->listeners, i));
        present = e->function == listener && e->argument == user;
    }
    if (!present) {
        pcdsrdb_sqlite_listener_entry entry{listener, user};
        ok = pu_array_catn(&db->listeners, &entry, 1);
    }
    pu_mutex_unlock(&db->listener_lock);
    if (!ok) FAIL("add a listener: out of memory");
    return ok;
}

// Returns true for an unknown pair as well. A commit that has already copied the list can still
// call the listener after this returns, so its argument must stay valid until such calls are over.
pu_bool pcdsrdb_sqlite_remove_listener(pcdsrdb *base, pcdsrdb_listener listener, void *user) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pu_mutex_lock(&db->listener_lock);
    uint32_t count = pu_array_count(&db->listeners);
    for (uint32_t i = 0; i < count; ++i) {
        auto *e = static_cast<pcdsrdb_sqlite_listener_entry *>(pu_array_get_pos(&db->listeners, i));
        if (e->function == listener && e->argument == user) {
            pu_array_remove(&db->listeners, i);
            // One removal is enough because adding keeps the pairs unique, and count no longer
            // fits the shortened list.
            break;
        }
    }
    pu_mutex_unlock(&db->listener_lock);
    return true;
}

pu_bool pcdsrdb_sqlite_interrupt(pcdsrdb *base, pcdsrdb_connection *connection, pu_bool all) {
    pcdsrdb_sqlite *db = pcdsrdb_sqlite_of(base);
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    // Without a connection, or with an idle one, own is null and matches no open transaction, so
    // none is spared.
    interrupt_request request{c ? c->handle : nullptr, all};
    return pcdsrdb_sqlite_txn_registry_for_each(&db->registry, interrupt_one, &request);
}

pu_bool pcdsrdb_sqlite_set_connection_parameter(pcdsrdb *, pcdsrdb_connection *connection,
                                                const char *name, const char *value) {
    pcdsrdb_sqlite_connection *c = pcdsrdb_sqlite_connection_of(connection);
    if (!name) return false;
    auto is = [name](const char *known) { return std::strcmp(name, known) == 0; };
    if (is("disable-sptv-rating")) {
        // Only the first character counts: "1" and "10" both switch it on, while null, an empty
        // text or "true" switch it off.
        c->disable_sptv_rating = value && value[0] == '1';
        return true;
    }
    if (is("disable-catv-rating")) {
        c->disable_catv_rating = value && value[0] == '1';
        return true;
    }
    if (is("attr-ids-for-skipping-elem")) return set_skipped_ids(c, value);
    if (is("res-mask-string")) return set_optional_text(&c->res_mask, value);
    if (is("res-filter-string")) return set_optional_text(&c->res_filter, value);
    if (is("protocolinfo-mask-string")) return set_optional_text(&c->protocol_info_mask, value);
    if (is("make-result-max-didl-bytes")) {
        uint32_t limit = 0;
        // A malformed number returns before anything is stored, so the former limit and byte count
        // remain. A null or empty value sets the limit to 0.
        if (value && *value && !scan_whole_uint32(value, &limit)) return false;
        c->result_byte_limit = limit;
        // Setting the limit also restarts the running byte count, even when the limit itself is
        // unchanged.
        c->result_bytes = 0;
        pu_log_dv(PCDSRDB_SQLITE_TAG, "conn param: make-result-max-didl-bytes: %u", limit);
        return true;
    }
    // An unknown name is logged but still succeeds, so a true result does not prove that a
    // parameter took effect; only a null name is refused outright.
    pu_log_wv(PCDSRDB_SQLITE_TAG, "Unsupported parameter: %s", name);
    return true;
}

pu_bool pcdsrdb_sqlite_txn_registry_init(pcdsrdb_sqlite_txn_registry *registry) {
    return pcdsrdb_sqlite2_txn_registry_init(registry);
}
void pcdsrdb_sqlite_txn_registry_free(pcdsrdb_sqlite_txn_registry *registry) {
    pcdsrdb_sqlite2_txn_registry_free(registry);
}
pu_bool pcdsrdb_sqlite_txn_registry_add(pcdsrdb_sqlite_txn_registry *registry, sqlite3 *handle,
                                        uint8_t interruptible) {
    return pcdsrdb_sqlite2_txn_registry_add(registry, handle, interruptible);
}
pu_bool pcdsrdb_sqlite_txn_registry_remove(pcdsrdb_sqlite_txn_registry *registry, sqlite3 *handle) {
    return pcdsrdb_sqlite2_txn_registry_remove(registry, handle);
}
pu_bool pcdsrdb_sqlite_txn_registry_for_each(pcdsrdb_sqlite_txn_registry *registry,
                                             pcdsrdb_sqlite_txn_registry_function function,
                                             void *argument) {
    // Carries the caller's function and argument through the single argument pointer of the
    // underlying registry, whose callback has one more parameter that is dropped here. The struct
    // lives on this stack frame and is valid only during the call.
    struct call {
        pcdsrdb_sqlite_txn_registry_function function;
        void *argument;
    } c{function, argument};
    return pcdsrdb_sqlite2_txn_registry_foreach(
        registry,
        [](sqlite3 *handle, uint8_t interruptible, void *a, pu_bool) -> pu_bool {
            auto *c = static_cast<call *>(a);
            return c->function(handle, interruptible, c->argument);
        },
        &c);
}
