// Connections and transactions of the current content database back end: begin, commit and
// rollback with the locks that let any number of readers work beside one writer, the
// interruption of other transactions, the counters a write transaction keeps in memory, the
// notification of listeners after a write commit, and the per-connection settings.
//
// Design decisions a reader would not guess:
// - A connection keeps its SQLite handle between transactions, so that a request pays
//   neither the opening, nor the reading of the schema, nor a cold page cache; the cached
//   statements are still finalized at the end of every transaction, so that no statement
//   outlives it. A transaction that ends with a failure closes the handle and the next one
//   opens a fresh one, and so does the first one after a start that may have replaced the
//   file. A connection may still move between threads between transactions.
// - A freed connection leaves its handle (with the totals it counted) to the next connection,
//   up to a few handles, since the entity takes a connection for every request; a start or a
//   stop closes the handles left, so that none holds a file that a start sets aside or a
//   stopped database keeps open.
// - A write commit closes the begin lock (no new reader may begin) and waits until the open
//   readers are gone before it stores the counters and runs COMMIT, so it cannot be starved;
//   listeners run after every lock is released, on the committing thread.
// - Commit and rollback always end the transaction: whatever fails, the locks are released,
//   the reader count given back, the handle closed and the connection left idle, because a
//   connection stuck in a failed write would hold the write lock for ever. A write commit
//   whose counters (SystemUpdateID, container update ids) cannot be stored, or whose COMMIT
//   fails, is rolled back and reported as failed: listeners never hear of an update id that
//   was not stored, and the number and oid blocks reserved in it are dropped.
// - The pending container update ids belong to the write transaction; a read transaction
//   ending meanwhile leaves them alone, and a write transaction drops them before it gives
//   the write lock up, so that they never touch the next writer's.
// - Transaction numbers skip 0, which marks an idle connection, when the counter wraps.
#include <limits.h>

#include "cdsrdb/pcdsrdb_sqlite2_private.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"
#include "util/pu_xml_dom.h"

namespace {

#define FAIL(what) PCDSRDB_SQLITE2_FAIL(what)
#define FAIL_DB(handle, what) PCDSRDB_SQLITE2_FAIL_DB(handle, what)

// The recovery file's name (database path + ".rec") in the connection's work buffer.
const char *recovery_name(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c) {
    pu_array_truncate(&c->work);
    pu_uchar_array_cats(&c->work, db->path);
    if (!pu_uchar_array_cats0(&c->work, PCDSRDB_SQLITE2_RECOVERY_SUFFIX)) return nullptr;
    return pu_uchar_array_str(&c->work);
}

pu_bool create_recovery_file(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c) {
    const char *name = recovery_name(db, c);
    int fd = -1;
    if (!name || !pu_file_open_truncate_private(&fd, name)) {
        FAIL("create the recovery file of a write transaction");
        return false;
    }
    pu_file_close(fd);
    return true;
}

void remove_recovery_file(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c) {
    const char *name = recovery_name(db, c);
    if (!name) {
        FAIL("name the recovery file");
        return;
    }
    if (pu_file_is_file(name) && !pu_file_remove(name)) FAIL("remove the recovery file");
}

// ROLLBACK that counts "no transaction is active" (SQLite's generic error) as done.
pu_bool sql_rollback(pcdsrdb_sqlite2_connection *c) {
    if (pcdsrdb_sqlite2db_rollback(c->handle, c->number, &c->work)) return true;
    return sqlite3_errcode(c->handle) == SQLITE_ERROR;
}

void drop_sequence_blocks(pcdsrdb_sqlite2_connection *c) {
    c->next_number = 0;
    c->numbers_left = 0;
    c->next_oid = 0;
    c->oids_left = 0;
    c->oids_free_through = 0;
}

pu_bool close_handle(pcdsrdb_sqlite2_connection *c) {
    c->count_memo = pcdsrdb_sqlite2_count_memo{};
    if (!c->handle) return true;
    pu_bool ok = pcdsrdb_sqlite2db_close(c->handle);
    c->handle = nullptr;
    c->handle_db = nullptr;
    if (!ok) FAIL("close the database connection");
    return ok;
}

// Gives the connection a handle a freed connection left, if one of the generation is kept.
void take_idle_handle(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c, uint32_t generation) {
    pu_mutex_lock(&db->counter_lock);
    while (db->idle_handle_count > 0 && !c->handle) {
        pcdsrdb_sqlite2_idle_handle &idle = db->idle_handles[--db->idle_handle_count];
        if (idle.generation == generation) {
            c->handle = idle.handle;
            c->count_memo = idle.count_memo;
        } else {
            pcdsrdb_sqlite2db_close(idle.handle);
        }
        idle = pcdsrdb_sqlite2_idle_handle{};
    }
    pu_mutex_unlock(&db->counter_lock);
}

// Keeps the handle of a connection being freed for the next connection, if it is of the current
// file generation and there is room; false when the caller closes it.
pu_bool keep_idle_handle(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c) {
    if (!c->handle || c->handle_db != db || c->number != 0) return false;
    pu_bool kept = false;
    pu_mutex_lock(&db->counter_lock);
    if (!db->starting && c->handle_generation == db->file_generation &&
        db->idle_handle_count < PCDSRDB_SQLITE2_IDLE_HANDLES) {
        db->idle_handles[db->idle_handle_count++] =
            pcdsrdb_sqlite2_idle_handle{c->handle, c->handle_generation, c->count_memo};
        kept = true;
    }
    pu_mutex_unlock(&db->counter_lock);
    if (kept) {
        c->handle = nullptr;
        c->handle_db = nullptr;
    }
    return kept;
}

// The end of every transaction: counters cleared, statements finalized; the handle stays
// open for the next transaction when this one ended cleanly.
pu_bool end_transaction(pcdsrdb_sqlite2_connection *c, pu_bool clean) {
    c->update_id_base = 0;
    c->update_id_base_read = 0;
    c->update_id_increments = 0;
    c->number = 0;
    c->flags = 0;
    c->oids_free_through = 0;
    pcdsrdb_sqlite2_forget_last_parent(c);
    pcdsrdb_sqlite2_stmtmgr_reset(&c->statements);
    return clean || close_handle(c);
}

// Ends the read transaction's share of the reader count.
void leave_readers(pcdsrdb_sqlite2 *db) {
    if (db->reader_count > 0) --db->reader_count;
    pu_cond_signal(&db->readers_gone);
}

// With the begin lock and the reader lock taken, waits until no read transaction is open.
void close_gate_and_wait_for_readers(pcdsrdb_sqlite2 *db) {
    pu_mutex_lock(&db->begin_lock);
    pu_mutex_lock(&db->reader_lock);
    while (db->reader_count > 0) pu_cond_wait(&db->readers_gone, &db->reader_lock);
}

void open_gate(pcdsrdb_sqlite2 *db) {
    pu_mutex_unlock(&db->reader_lock);
    pu_mutex_unlock(&db->begin_lock);
}

void call_listeners(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c) {
    pu_array copy;
    pu_array_init(&copy, sizeof(pcdsrdb_sqlite2_listener_entry));
    pu_mutex_lock(&db->listener_lock);
    pu_bool ok = pu_array_cat(&copy, &db->listeners);
    pu_mutex_unlock(&db->listener_lock);
    if (!ok) FAIL("copy the listeners");
    uint32_t count = pu_array_count(&copy);
    for (uint32_t i = 0; i < count; ++i) {
        auto *entry = static_cast<pcdsrdb_sqlite2_listener_entry *>(pu_array_get_pos(&copy, i));
        entry->function(db, c, &c->update_info, entry->argument);
    }
    pu_array_free(&copy);
}

pu_bool begin_common(pcdsrdb *base, pcdsrdb_connection *connection, uint32_t flags,
                     uint8_t interruptible, int32_t timeout_msec) {
    pcdsrdb_sqlite2 *db = pcdsrdb_sqlite2_of(base);
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    c->error = PCDSRDB_ERROR_NONE;
    if (c->number != 0) {
        pu_log_e(PCDSRDB_SQLITE2_TAG, "Cannot begin transaction");
        return false;
    }
    const pu_bool read = (flags & PCDSRDB_READ) != 0;
    if (!read && (flags & PCDSRDB_WRITE) == 0) {
        FAIL("begin a transaction that is neither read nor write");
        pu_log_e(PCDSRDB_SQLITE2_TAG, "Cannot begin transaction");
        return false;
    }

    pu_mutex_lock(&db->counter_lock);
    if (++db->transaction_counter == 0) ++db->transaction_counter;
    uint32_t number = db->transaction_counter;
    const uint32_t generation = db->file_generation;
    pu_mutex_unlock(&db->counter_lock);

    // A handle from before a start, or of another database object, may hold another file.
    if (c->handle && (c->handle_db != db || c->handle_generation != generation)) close_handle(c);
    if (!c->handle) take_idle_handle(db, c, generation);
    if (!c->handle && !pcdsrdb_sqlite2db_open(db->path, &c->handle)) {
        FAIL("open the database for a transaction");
        pu_log_e(PCDSRDB_SQLITE2_TAG, "Cannot begin transaction");
        return false;
    }
    c->handle_db = db;
    c->handle_generation = generation;

    pu_bool ok = false;
    if (read) {
        if (!pu_mutex_lock_within(&db->begin_lock, timeout_msec)) {
            c->error = PCDSRDB_ERROR_TIMEOUT;
            FAIL("begin a transaction within the time-out: the begin lock stays held");
        } else if (!pu_mutex_lock_within(&db->reader_lock, timeout_msec)) {
            pu_mutex_unlock(&db->begin_lock);
            c->error = PCDSRDB_ERROR_TIMEOUT;
            FAIL("begin a transaction within the time-out: the reader lock stays held");
        } else {
            ok = pcdsrdb_sqlite2db_begin(c->handle, number, &c->work);
            if (ok) {
                ++db->reader_count;
            } else {
                pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
                FAIL_DB(c->handle, "begin a read transaction");
            }
            pu_mutex_unlock(&db->reader_lock);
            pu_mutex_unlock(&db->begin_lock);
        }
    } else if (!pu_mutex_lock_within(&db->write_lock, timeout_msec)) {
        c->error = PCDSRDB_ERROR_TIMEOUT;
        FAIL("begin a write transaction within the time-out: the write lock stays held");
    } else if (!pcdsrdb_sqlite2db_begin(c->handle, number, &c->work)) {
        pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        FAIL_DB(c->handle, "begin a write transaction");
        pu_mutex_unlock(&db->write_lock);
    } else if (!create_recovery_file(db, c)) {
        FAIL("begin a write transaction without its recovery file");
        pcdsrdb_sqlite2db_rollback(c->handle, number, &c->work);
        pu_mutex_unlock(&db->write_lock);
    } else {
        ok = true;
    }

    if (ok) {
        c->number = number;
        c->flags = flags;
        if (!pcdsrdb_sqlite2_txn_registry_add(&db->registry, c->handle, interruptible)) {
            // Without its registry entry the transaction could not be interrupted: undo it.
            FAIL("register a transaction so that it can be interrupted; it is undone");
            if (read) {
                pu_mutex_lock(&db->reader_lock);
                pcdsrdb_sqlite2db_rollback(c->handle, number, &c->work);
                leave_readers(db);
                pu_mutex_unlock(&db->reader_lock);
            } else {
                pcdsrdb_sqlite2db_rollback(c->handle, number, &c->work);
                remove_recovery_file(db, c);
                pu_mutex_unlock(&db->write_lock);
            }
            c->number = 0;
            c->flags = 0;
            ok = false;
        }
    }
    if (!ok) {
        pcdsrdb_sqlite2_stmtmgr_reset(&c->statements);
        close_handle(c);
        pu_log_e(PCDSRDB_SQLITE2_TAG, "Cannot begin transaction");
    }
    return ok;
}

pu_bool reserve_block(pcdsrdb_sqlite2_connection *c, uint64_t *next, uint64_t *left, pu_bool oids) {
    if (*left == 0) {
        uint64_t base = 0;
        pu_bool ok = oids ? pcdsrdb_sqlite2db_reserve_oids(c->handle, &c->statements, &base,
                                                           PCDSRDB_SQLITE2_SEQUENCE_BLOCK)
                          : pcdsrdb_sqlite2db_reserve_numbers(c->handle, &c->statements, &base,
                                                              PCDSRDB_SQLITE2_SEQUENCE_BLOCK);
        if (!ok) {
            pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
            FAIL_DB(c->handle, "reserve a block of numbers");
            return false;
        }
        *next = base;
        *left = PCDSRDB_SQLITE2_SEQUENCE_BLOCK;
    }
    ++*next;
    --*left;
    return true;
}

struct interrupt_request {
    sqlite3 *own;
    pu_bool all;
};

pu_bool interrupt_one(sqlite3 *handle, uint8_t interruptible, void *argument, pu_bool) {
    auto *request = static_cast<interrupt_request *>(argument);
    if (handle == request->own || (!request->all && !interruptible)) return true;
    pcdsrdb_sqlite2db_interrupt(handle);
    pu_log_dv(PCDSRDB_SQLITE2_TAG, "interrupt requested: %p", static_cast<void *>(handle));
    return true;
}

// Replaces *text with a copy of value, or NULL for a NULL or empty value.
pu_bool set_optional_text(char **text, const char *value) {
    pu_alloc_free(*text);
    *text = nullptr;
    if (!value || !*value) return true;
    return pu_str_clone(value, text);
}

// The whole of text as one unsigned decimal number.
pu_bool scan_whole_uint32(const char *text, uint32_t *out) {
    size_t n = pu_str_scan_uint32(text, out);
    return n > 0 && text[n] == '\0';
}

pu_bool scan_whole_uint64(const char *text, uint64_t *out) {
    size_t n = pu_str_scan_uint64(text, out);
    return n > 0 && text[n] == '\0';
}

pu_bool set_attribute_ids(pcdsrdb_sqlite2_connection *c, const char *value) {
    pu_array_truncate(&c->attribute_ids);
    pu_str_array pieces;
    pu_str_array_init(&pieces);
    pu_bool ok = value && pu_csv_split(value, &pieces);
    uint32_t count = ok ? pu_array_count(&pieces.list) : 0;
    for (uint32_t i = 0; ok && i < count; ++i) {
        uint32_t id = 0;
        ok = scan_whole_uint32(pu_str_array_get_pos(&pieces, i), &id) &&
             pu_array_catn(&c->attribute_ids, &id, 1);
    }
    pu_str_array_free(&pieces);
    return ok;
}

// The changed containers of the transaction as the listeners' (object id, update id) pairs,
// read inside the transaction (a container destroyed in it is no longer listed).
bool collect_container_updates(pcdsrdb_sqlite2 *db, pcdsrdb_sqlite2_connection *c) {
    pu_str_array_truncate(&c->update_info.container_ids);
    pu_array_truncate(&c->update_info.container_update_ids);
    const pu_uint64_array *pending = &db->pending_container_updates;
    const uint32_t values = pu_array_count(pending);
    if (values < 2) return true;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(c->handle, "SELECT object_id FROM object_cache WHERE oid = ?", -1, &st,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return false;
    }
    bool ok = true;
    for (uint32_t i = 0; ok && i + 1 < values; i += 2) {
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(pu_uint64_array_get(pending, i)));
        const int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) continue;
        const unsigned char *id = rc == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
        const auto update_id = static_cast<uint32_t>(pu_uint64_array_get(pending, i + 1));
        ok = id != nullptr &&
             pu_str_array_cato(&c->update_info.container_ids, reinterpret_cast<const char *>(id)) &&
             pu_array_catn(&c->update_info.container_update_ids, &update_id, 1);
    }
    sqlite3_finalize(st);
    if (!ok) {
        pu_str_array_truncate(&c->update_info.container_ids);
        pu_array_truncate(&c->update_info.container_update_ids);
    }
    return ok;
}

}  // namespace

pu_bool pcdsrdb_sqlite2_in_transaction(const pcdsrdb_sqlite2_connection *c) {
    return c->number != 0 && c->handle != nullptr;
}

pu_bool pcdsrdb_sqlite2_in_write(const pcdsrdb_sqlite2_connection *c) {
    return pcdsrdb_sqlite2_in_transaction(c) && (c->flags & PCDSRDB_READ) == 0 &&
           (c->flags & PCDSRDB_WRITE) != 0;
}

void pcdsrdb_sqlite2_check_interrupt(pcdsrdb_sqlite2_connection *c, int from) {
    int code = c->handle ? sqlite3_errcode(c->handle) : SQLITE_OK;
    pu_log_dv(PCDSRDB_SQLITE2_TAG, "sqlite3_errcode: 0x%x, conn->error: 0x%x, from: %d",
              static_cast<unsigned>(code), c->error, from);
    if (code == SQLITE_INTERRUPT) {
        c->error = PCDSRDB_ERROR_INTERRUPT;
        pu_log_d(PCDSRDB_SQLITE2_TAG, " # error code is overrided to PCDSRDB_ERROR_INTERRUPT");
    }
}

pu_bool pcdsrdb_sqlite2_read_update_id_base(pcdsrdb_sqlite2_connection *c) {
    if (c->update_id_base_read) return true;
    uint32_t value = 0;
    if (!pcdsrdb_sqlite2_in_transaction(c) ||
        !pcdsrdb_sqlite2db_get_system_update_id(c->handle, &c->statements, &value)) {
        FAIL_DB(c->handle, "read the SystemUpdateID");
        return false;
    }
    c->update_id_base = value;
    c->update_id_base_read = 1;
    return true;
}

pu_bool pcdsrdb_sqlite2_count_change(pcdsrdb_sqlite2_connection *c, uint32_t *update_id) {
    if (!pcdsrdb_sqlite2_in_write(c) || !pcdsrdb_sqlite2_read_update_id_base(c)) {
        FAIL("count a change outside a write transaction");
        return false;
    }
    ++c->update_id_increments;
    *update_id = c->update_id_base + c->update_id_increments;
    return true;
}

pu_bool pcdsrdb_sqlite2_add_pending_container_update(pcdsrdb_sqlite2 *db, int64_t oid,
                                                     uint32_t update_id) {
    pu_uint64_array *pending = &db->pending_container_updates;
    uint32_t values = pu_array_count(pending);
    const uint64_t key = static_cast<uint64_t>(oid);
    for (uint32_t i = 0; i + 1 < values; i += 2) {
        if (pu_uint64_array_get(pending, i) == key) {
            uint64_t value = update_id;
            return pu_array_seto(pending, &value, i + 1);
        }
    }
    uint64_t pair[2] = {key, update_id};
    if (!pu_array_catn(pending, &pair[0], 1)) {
        FAIL("store a pending container update");
        return false;
    }
    if (!pu_array_catn(pending, &pair[1], 1)) {
        pu_array_remove_end(pending);
        FAIL("store a pending container update id");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2_next_oid(pcdsrdb_sqlite2_connection *c, uint64_t *oid) {
    if (!pcdsrdb_sqlite2_in_write(c) || !reserve_block(c, &c->next_oid, &c->oids_left, true)) {
        pu_log_e(PCDSRDB_SQLITE2_TAG, "Cannot get oid sequence number");
        return false;
    }
    *oid = c->next_oid;
    return true;
}

pcdsrdb_connection *pcdsrdb_sqlite2_create_connection(pcdsrdb *) {
    auto *c = static_cast<pcdsrdb_sqlite2_connection *>(
        pu_alloc_zero(sizeof(pcdsrdb_sqlite2_connection)));
    if (!c) {
        FAIL("allocate a connection");
        return nullptr;
    }
    pcdsrdb_sqlite2_stmtmgr_init(&c->statements);
    c->file_res_visible = 0;
    c->zero_total_matches_threshold = UINT64_MAX;
    pu_str_array_init(&c->update_info.container_ids);
    pu_uint32_array_init(&c->update_info.container_update_ids);
    pcdsrdb_event_array_init(&c->update_info.events);
    pcdsrdb_sqlite2_object_row_array_init(&c->rows);
    pu_uchar_array_init(&c->work);
    pu_str_array_init(&c->other_hosts);
    pu_uint32_array_init(&c->attribute_ids);
    pu_uint64_array_init(&c->last_parent_closure);
    return c;
}

void pcdsrdb_sqlite2_free_connection(pcdsrdb *db, pcdsrdb_connection *connection) {
    if (!connection) return;
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    // A transaction left open would keep its locks for ever.
    if (c->number != 0) pcdsrdb_sqlite2_rollback(db, connection);
    pu_alloc_free(c->res_mask);
    pu_alloc_free(c->res_filter);
    pu_alloc_free(c->protocol_info_mask);
    pu_array_free(&c->attribute_ids);
    pu_str_array_free(&c->update_info.container_ids);
    pu_array_free(&c->update_info.container_update_ids);
    pcdsrdb_event_array_free_object(&c->update_info.events);
    pu_str_array_free(&c->other_hosts);
    pu_array_free(&c->work);
    pu_alloc_free(c->filter);
    pu_alloc_free(c->additional_filter);
    pu_alloc_free(c->parent_id);
    pcdsrdb_sqlite2_forget_last_parent(c);
    pu_array_free(&c->last_parent_closure);
    pcdsrdb_sqlite2_object_row_array_free(&c->rows);
    pcdsrdb_sqlite2_stmtmgr_finalize(&c->statements);
    if (!keep_idle_handle(pcdsrdb_sqlite2_of(db), c)) close_handle(c);
    pu_xml_dom_parser_free(&c->parser);
    pu_alloc_free(c);
}

pu_bool pcdsrdb_sqlite2_set_file_res_visible(pcdsrdb *, pcdsrdb_connection *c, pu_bool visible) {
    pcdsrdb_sqlite2_connection_of(c)->file_res_visible = visible ? 1 : 0;
    return true;
}

pu_bool pcdsrdb_sqlite2_begin(pcdsrdb *db, pcdsrdb_connection *c) {
    return begin_common(db, c, PCDSRDB_WRITE, 0, -1);
}

pu_bool pcdsrdb_sqlite2_begin_with_flags(pcdsrdb *db, pcdsrdb_connection *c, uint32_t flags) {
    return begin_common(db, c, flags, (flags & PCDSRDB_INTERRUPTIBLE) ? 1 : 0, -1);
}

pu_bool pcdsrdb_sqlite2_begin_with_timeout(pcdsrdb *db, pcdsrdb_connection *c, uint32_t flags,
                                           int32_t timeout_msec) {
    return begin_common(db, c, flags, (flags & PCDSRDB_INTERRUPTIBLE) ? 1 : 0, timeout_msec);
}

pu_bool pcdsrdb_sqlite2_commit(pcdsrdb *base, pcdsrdb_connection *connection) {
    pcdsrdb_sqlite2 *db = pcdsrdb_sqlite2_of(base);
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (c->number == 0) {
        pu_log_e(PCDSRDB_SQLITE2_TAG, "Cannot commit transaction.");
        return false;
    }
    pcdsrdb_sqlite2_txn_registry_remove(&db->registry, c->handle);

    pu_bool ok = true;
    if (!pcdsrdb_sqlite2_in_write(c)) {
        pu_mutex_lock(&db->reader_lock);
        ok = pcdsrdb_sqlite2db_commit(c->handle, c->number, &c->work);
        if (!ok) {
            pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
            FAIL_DB(c->handle, "finish the writes of the transaction");
        }
        leave_readers(db);
        pu_mutex_unlock(&db->reader_lock);
        pu_thread_yield();
        if (!end_transaction(c, ok)) ok = false;
        if (!ok) pu_log_e(PCDSRDB_SQLITE2_TAG, "Cannot commit transaction.");
        return ok;
    }

    close_gate_and_wait_for_readers(db);
    const uint32_t increments = c->update_id_increments;
    if ((increments != 0 || c->changed) && !pcdsrdb_sqlite2_read_update_id_base(c)) {
        FAIL_DB(c->handle, "read the SystemUpdateID at commit");
        ok = false;
    }
    const uint32_t system_update_id = c->update_id_base + increments;
    if (ok && increments != 0 &&
        !pcdsrdb_sqlite2db_set_system_update_id(c->handle, &c->statements, system_update_id)) {
        FAIL_DB(c->handle, "store the SystemUpdateID at commit");
        ok = false;
    }
    if (ok && pu_array_count(&db->pending_container_updates) >= 2 &&
        !pcdsrdb_sqlite2db_set_uids(c->handle, &db->pending_container_updates)) {
        FAIL_DB(c->handle, "store the container update ids at commit");
        ok = false;
    }
    // ContainerUpdateIDs: the pairs go to the listeners with the commit; a failed look-up costs
    // the event its pairs, never the commit.
    if (ok && !collect_container_updates(db, c))
        FAIL("collect the changed containers for the ContainerUpdateIDs event");
    if (ok && !pcdsrdb_sqlite2db_commit(c->handle, c->number, &c->work)) {
        FAIL_DB(c->handle, "commit the transaction");
        ok = false;
    }
    if (!ok) {
        pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        // The sound end state of a failed commit is that of a rollback.
        if (!sql_rollback(c)) FAIL_DB(c->handle, "roll back the failed commit");
        drop_sequence_blocks(c);
    }
    remove_recovery_file(db, c);
    pu_array_truncate(&db->pending_container_updates);
    open_gate(db);
    pu_mutex_unlock(&db->write_lock);

    if (ok && c->changed) {
        c->update_info.system_update_id = system_update_id;
        call_listeners(db, c);
    }
    c->changed = 0;
    pu_thread_yield();
    if (!end_transaction(c, ok)) ok = false;
    if (!ok) pu_log_e(PCDSRDB_SQLITE2_TAG, "Cannot commit transaction.");
    return ok;
}

pu_bool pcdsrdb_sqlite2_rollback(pcdsrdb *base, pcdsrdb_connection *connection) {
    pcdsrdb_sqlite2 *db = pcdsrdb_sqlite2_of(base);
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (c->number == 0) {
        pu_log_e(PCDSRDB_SQLITE2_TAG, "Cannot rollback transaction.");
        return false;
    }
    pcdsrdb_sqlite2_txn_registry_remove(&db->registry, c->handle);

    const pu_bool write = pcdsrdb_sqlite2_in_write(c);
    pu_bool ok = true;
    if (!write) {
        pu_mutex_lock(&db->reader_lock);
        ok = sql_rollback(c);
        if (!ok) pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        leave_readers(db);
        pu_mutex_unlock(&db->reader_lock);
    } else {
        close_gate_and_wait_for_readers(db);
        ok = sql_rollback(c);
        if (!ok) pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        remove_recovery_file(db, c);
        pu_array_truncate(&db->pending_container_updates);
        open_gate(db);
        pu_mutex_unlock(&db->write_lock);
        c->changed = 0;
    }
    if (!ok) FAIL_DB(c->handle, "roll back the transaction");
    pu_thread_yield();
    drop_sequence_blocks(c);
    if (!end_transaction(c, ok)) ok = false;
    if (!ok) pu_log_e(PCDSRDB_SQLITE2_TAG, "Cannot rollback transaction.");
    return ok;
}

pu_bool pcdsrdb_sqlite2_get_next_number(pcdsrdb *, pcdsrdb_connection *connection,
                                        uint64_t *number) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (!pcdsrdb_sqlite2_in_write(c) ||
        !reserve_block(c, &c->next_number, &c->numbers_left, false)) {
        FAIL("hand out an object number");
        pu_log_e(PCDSRDB_SQLITE2_TAG, "Cannot get sequence number");
        return false;
    }
    *number = c->next_number;
    return true;
}

uint32_t pcdsrdb_sqlite2_get_error(pcdsrdb *, pcdsrdb_connection *c) {
    return pcdsrdb_sqlite2_connection_of(c)->error;
}

pu_bool pcdsrdb_sqlite2_get_system_update_id(pcdsrdb *, pcdsrdb_connection *connection,
                                             uint32_t *id) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (!pcdsrdb_sqlite2_read_update_id_base(c)) {
        pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        FAIL("read the SystemUpdateID");
        return false;
    }
    *id = c->update_id_base + c->update_id_increments;
    return true;
}

pu_bool pcdsrdb_sqlite2_set_show_disabled(pcdsrdb *, pcdsrdb_connection *c, pu_bool show) {
    pcdsrdb_sqlite2_connection_of(c)->show_disabled = show ? 1 : 0;
    return true;
}

pu_bool pcdsrdb_sqlite2_interrupt(pcdsrdb *base, pcdsrdb_connection *connection, pu_bool all) {
    pcdsrdb_sqlite2 *db = pcdsrdb_sqlite2_of(base);
    interrupt_request request = {
        connection ? pcdsrdb_sqlite2_connection_of(connection)->handle : nullptr, all};
    if (!pcdsrdb_sqlite2_txn_registry_foreach(&db->registry, interrupt_one, &request)) {
        FAIL("interrupt the transactions");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2_get_reset_token(pcdsrdb *, pcdsrdb_connection *connection,
                                        pu_uchar_array *out) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    if (!pcdsrdb_sqlite2_in_transaction(c) || !pcdsrdb_sqlite2db_get_reset_token(c->handle, out)) {
        if (c->handle) pcdsrdb_sqlite2_check_interrupt(c, __LINE__);
        FAIL_DB(c->handle, "read the reset token");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2_set_connection_parameter(pcdsrdb *, pcdsrdb_connection *connection,
                                                 const char *name, const char *value) {
    pcdsrdb_sqlite2_connection *c = pcdsrdb_sqlite2_connection_of(connection);
    const pu_bool on = value && value[0] == '1';
    const pu_bool empty = !value || !*value;
    pu_bool ok = true;
    if (!name) {
        ok = false;
    } else if (pu_str_diff(name, "disable-sptv-rating") == 0) {
        c->disable_sptv_rating = on ? 1 : 0;
    } else if (pu_str_diff(name, "disable-catv-rating") == 0) {
        c->disable_catv_rating = on ? 1 : 0;
    } else if (pu_str_diff(name, "attr-ids-for-skipping-elem") == 0) {
        ok = set_attribute_ids(c, value);
    } else if (pu_str_diff(name, "res-mask-string") == 0) {
        ok = set_optional_text(&c->res_mask, value);
    } else if (pu_str_diff(name, "res-filter-string") == 0) {
        ok = set_optional_text(&c->res_filter, value);
    } else if (pu_str_diff(name, "protocolinfo-mask-string") == 0) {
        ok = set_optional_text(&c->protocol_info_mask, value);
    } else if (pu_str_diff(name, "make-result-max-didl-bytes") == 0) {
        c->result_bytes = 0;
        uint32_t limit = 0;
        ok = empty || scan_whole_uint32(value, &limit);
        if (ok) c->result_byte_limit = limit;
        pu_log_dv(PCDSRDB_SQLITE2_TAG, "conn param: make-result-max-didl-bytes: %u",
                  c->result_byte_limit);
    } else if (pu_str_diff(name, "zero-total-matches-threshold-db-bytes") == 0) {
        uint64_t threshold = UINT64_MAX;
        ok = empty || scan_whole_uint64(value, &threshold);
        if (ok) c->zero_total_matches_threshold = threshold;
        pu_log_dv(PCDSRDB_SQLITE2_TAG, "conn param: zero-total-matches-threshold-db-bytes: %llu",
                  static_cast<unsigned long long>(c->zero_total_matches_threshold));
    } else {
        pu_log_wv(PCDSRDB_SQLITE2_TAG, "Unknown parameter: %s", name);
        ok = false;
    }
    if (!ok) FAIL("set a connection parameter");
    return ok;
}

pu_bool pcdsrdb_sqlite2_add_listener(pcdsrdb *base, pcdsrdb_listener listener, void *user) {
    pcdsrdb_sqlite2 *db = pcdsrdb_sqlite2_of(base);
    pu_mutex_lock(&db->listener_lock);
    pu_bool ok = true;
    uint32_t count = pu_array_count(&db->listeners);
    pu_bool found = false;
    for (uint32_t i = 0; i < count && !found; ++i) {
        auto *e =
            static_cast<pcdsrdb_sqlite2_listener_entry *>(pu_array_get_pos(&db->listeners, i));
        found = e->function == listener && e->argument == user;
    }
    if (!found) {
        pcdsrdb_sqlite2_listener_entry entry = {listener, user};
        ok = pu_array_catn(&db->listeners, &entry, 1);
    }
    pu_mutex_unlock(&db->listener_lock);
    if (!ok) FAIL("add a listener");
    return ok;
}

pu_bool pcdsrdb_sqlite2_remove_listener(pcdsrdb *base, pcdsrdb_listener listener, void *user) {
    pcdsrdb_sqlite2 *db = pcdsrdb_sqlite2_of(base);
    pu_mutex_lock(&db->listener_lock);
    pu_bool ok = true;
    uint32_t count = pu_array_count(&db->listeners);
    for (uint32_t i = 0; i < count; ++i) {
        auto *e =
            static_cast<pcdsrdb_sqlite2_listener_entry *>(pu_array_get_pos(&db->listeners, i));
        if (e->function == listener && e->argument == user) {
            ok = pu_array_remove(&db->listeners, i);
            break;
        }
    }
    pu_mutex_unlock(&db->listener_lock);
    if (!ok) FAIL("remove a listener");
    return ok;
}
