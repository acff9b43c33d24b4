// The SQL layer of the current content database back end: SQLite handles with their PRAGMAs,
// statements run with bounded retries, the transaction statements, the one-value tables, the
// statement cache of a transaction and the registry of open transactions.
//
// Design decisions a reader would not guess:
// - Retries are counted, not timed by SQLite's busy handler: each attempt is followed by a
//   300 ms sleep, at most 100 attempts (about 30 s), so a file locked by another process
//   delays a caller for a bounded time and then fails with a logged error.
// - The file runs in WAL mode with synchronous writes at NORMAL (FULL when
//   PEMRA_CDSRDB_SQLITE_ENABLE_SYNCHRONOUS is set, read once per process): a process killed at
//   any moment leaves every committed transaction readable and never a torn file, while a
//   commit costs no flush of the main file. The recovery file that a write transaction keeps
//   while it runs still makes the next start check the file.
// - Sequence values are read as 64-bit integers, so a sequence past 2^31 does not wrap into
//   numbers handed out before.
// - A failure is called damage only for result codes that describe the file itself (not a
//   database, malformed, missing tables); busy, memory and input/output failures are
//   passing conditions that must not lead to replacing the file.
#include "cdsrdb/pcdsrdb_sqlite2_db.h"

#include <sqlite3.h>

#include "cdsrdb/pcdsrdb_log.h"
#include "cdsrdb/pcdsrdb_sqlite_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_sys.h"
#include "util/pu_thread.h"
#include "util/pu_uuid.h"

namespace {

constexpr char tag[] = "pcdsrdb_sqlite2db";

constexpr uint32_t retry_sleep_msec = 300;
constexpr int max_attempts = 100;

#define FAIL(what) pcdsrdb_log_fail(tag, what)
#define FAIL_DB(handle, what) pcdsrdb_log_fail_db(tag, handle, what)
#define FAIL_D(what) pcdsrdb_log_expected(tag, what)

pu_bool synchronous_enabled() {
    static const pu_bool enabled = [] {
        pu_bool set = pu_env_get("PEMRA_CDSRDB_SQLITE_ENABLE_SYNCHRONOUS") != nullptr;
        if (set) pu_log_i(tag, "defined: PEMRA_CDSRDB_SQLITE_ENABLE_SYNCHRONOUS");
        return set;
    }();
    return enabled;
}

pu_bool retry_open_or_prepare(int rc) {
    return rc == SQLITE_BUSY || rc == SQLITE_CANTOPEN;
}

// "<verb> TRANSACTION t<number>" as a NUL-terminated text in scratch.
const char *transaction_sql(const char *verb, uint32_t number, pu_uchar_array *scratch) {
    char digits[16];
    size_t n = pu_str_fmt_uint32(digits, number);
    pu_array_truncate(scratch);
    pu_uchar_array_cats(scratch, verb);
    pu_uchar_array_cats(scratch, " TRANSACTION t");
    pu_array_catn(scratch, digits, static_cast<uint32_t>(n));
    if (!pu_uchar_array_cat0(scratch)) return nullptr;
    return pu_uchar_array_str(scratch);
}

pu_bool run_transaction_sql(sqlite3 *handle, const char *verb, uint32_t number,
                            pu_uchar_array *scratch) {
    const char *sql = transaction_sql(verb, number, scratch);
    if (!sql) {
        FAIL("build the transaction statement");
        return false;
    }
    if (!pcdsrdb_sqlite2db_exec(handle, sql)) {
        FAIL_DB(handle, "run the transaction statement");
        return false;
    }
    return true;
}

// Reads the first column of the single-row statement sql as text into out. No row: empty
// text. A NULL value fails unless null_ok. *damaged tells damage when a step fails.
pu_bool read_text_value(sqlite3 *handle, const char *sql, pu_uchar_array *out, pu_bool null_ok,
                        pu_bool *damaged) {
    if (damaged) *damaged = false;
    sqlite3_stmt *st = nullptr;
    if (!pcdsrdb_sqlite2db_prepare(handle, sql, &st)) {
        if (damaged) *damaged = pcdsrdb_sqlite2db_is_damage(sqlite3_errcode(handle));
        FAIL_DB(handle, "prepare the single-value query");
        return false;
    }
    pu_bool done = false;
    pu_bool ok = pcdsrdb_sqlite2db_step(st, &done);
    if (!ok) {
        if (damaged) *damaged = pcdsrdb_sqlite2db_is_damage(sqlite3_errcode(handle));
        FAIL_DB(handle, "read the single-value query");
    } else if (done) {
        ok = pu_uchar_array_copys0(out, "");
    } else {
        const unsigned char *text = sqlite3_column_text(st, 0);
        if (text) {
            ok = pu_uchar_array_copys0(out, reinterpret_cast<const char *>(text));
        } else if (null_ok) {
            ok = pu_uchar_array_copys0(out, "");
        } else {
            ok = false;
            FAIL_D("the single-value query holds NULL");
        }
        if (!ok && text) FAIL("copy the text of the single-value query");
    }
    sqlite3_finalize(st);
    return ok;
}

// The reservation of a block of a sequence: read the stored value, then add count to it.
pu_bool reserve(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements, uint32_t get_slot,
                const char *get_sql, uint32_t add_slot, const char *add_sql, uint64_t *base,
                uint32_t count) {
    sqlite3_stmt *get = pcdsrdb_sqlite2_stmtmgr_get(statements, handle, get_slot, get_sql);
    if (!get) {
        FAIL_DB(handle, "prepare the sequence read");
        return false;
    }
    pu_bool done = false;
    if (!pcdsrdb_sqlite2db_step(get, &done) || done) {
        FAIL_DB(handle, "read the sequence value");
        return false;
    }
    uint64_t value = static_cast<uint64_t>(sqlite3_column_int64(get, 0));
    sqlite3_reset(get);  // no read cursor stays open on the table
    sqlite3_stmt *add = pcdsrdb_sqlite2_stmtmgr_get(statements, handle, add_slot, add_sql);
    if (!add || sqlite3_bind_int64(add, 1, static_cast<sqlite3_int64>(count)) != SQLITE_OK) {
        FAIL_DB(handle, "prepare the sequence update");
        return false;
    }
    if (!pcdsrdb_sqlite2db_step(add, &done)) {
        FAIL_DB(handle, "advance the sequence");
        return false;
    }
    *base = value;
    return true;
}

}  // namespace

pu_bool pcdsrdb_sqlite2db_open(const char *path, sqlite3 **handle) {
    pu_bool synchronous = synchronous_enabled();
    sqlite3 *h = nullptr;
    int rc = SQLITE_OK;
    for (int attempt = 1;; ++attempt) {
        rc = sqlite3_open(path, &h);
        if (rc == SQLITE_OK) break;
        if (!retry_open_or_prepare(rc) || attempt >= max_attempts) break;
        sqlite3_close(h);
        h = nullptr;
        pu_thread_sleep(retry_sleep_msec);
    }
    if (rc != SQLITE_OK) {
        pu_log_ev(tag, "sqlite3_open error: path=%s, errmsg=%s, errcode=0x%x, exterrcode=0x%x",
                  path, h ? sqlite3_errmsg(h) : sqlite3_errstr(rc),
                  static_cast<unsigned>(h ? sqlite3_errcode(h) : rc),
                  static_cast<unsigned>(h ? sqlite3_extended_errcode(h) : rc));
        FAIL("open the database file; the start reports the failure");
        sqlite3_close(h);
        *handle = nullptr;
        return false;
    }
    pcdsrdb_sqlite_file_make_private(path);
    pcdsrdb_sqlite2db_exec(h, "PRAGMA foreign_keys=1");
    // The page size only applies to a file without pages and not yet in WAL mode.
    pcdsrdb_sqlite2db_exec(h, "PRAGMA page_size=8192");
    pcdsrdb_sqlite2db_exec(h, "PRAGMA journal_mode=WAL");
    pcdsrdb_sqlite2db_exec(h,
                           synchronous ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    pcdsrdb_sqlite2db_exec(h, "PRAGMA temp_store=2");
    // Connections keep their handles, so the log is rarely deleted by a last close: after one
    // large transaction it goes back to about the size of an automatic checkpoint (1000 pages).
    pcdsrdb_sqlite2db_exec(h, "PRAGMA journal_size_limit=8388608");
    *handle = h;
    return true;
}

pu_bool pcdsrdb_sqlite2db_close(sqlite3 *handle) {
    int rc = SQLITE_OK;
    for (int attempt = 1;; ++attempt) {
        rc = sqlite3_close(handle);
        if (rc != SQLITE_BUSY || attempt >= max_attempts) break;
        pu_thread_sleep(retry_sleep_msec);
    }
    if (rc == SQLITE_OK) return true;
    pu_log_ev(tag, "sqlite3_close error: errmsg=%s, errcode=0x%x, exterrcode=0x%x",
              sqlite3_errmsg(handle), static_cast<unsigned>(sqlite3_errcode(handle)),
              static_cast<unsigned>(sqlite3_extended_errcode(handle)));
    FAIL("close the database connection");
    // Statements still open keep the handle busy; let SQLite release it once they are gone
    // instead of leaking it.
    sqlite3_close_v2(handle);
    return false;
}

pu_bool pcdsrdb_sqlite2db_exec(sqlite3 *handle, const char *sql) {
    int rc = SQLITE_OK;
    char *message = nullptr;
    for (int attempt = 1;; ++attempt) {
        sqlite3_free(message);
        message = nullptr;
        rc = sqlite3_exec(handle, sql, nullptr, nullptr, &message);
        if (!retry_open_or_prepare(rc) || attempt >= max_attempts) break;
        pu_thread_sleep(retry_sleep_msec);
    }
    if (rc == SQLITE_OK) return true;
    pu_log_ev(tag, "sqlite3_exec error: sql=%s, errmsg=%s, errcode=0x%x, exterrcode=0x%x", sql,
              message ? message : sqlite3_errmsg(handle),
              static_cast<unsigned>(sqlite3_errcode(handle)),
              static_cast<unsigned>(sqlite3_extended_errcode(handle)));
    sqlite3_free(message);
    FAIL("run the statement");
    return false;
}

pu_bool pcdsrdb_sqlite2db_prepare(sqlite3 *handle, const char *sql, sqlite3_stmt **statement) {
    sqlite3_stmt *st = nullptr;
    int rc = SQLITE_OK;
    for (int attempt = 1;; ++attempt) {
        rc = sqlite3_prepare_v2(handle, sql, -1, &st, nullptr);
        if (!retry_open_or_prepare(rc) || attempt >= max_attempts) break;
        pu_thread_sleep(retry_sleep_msec);
    }
    if (rc == SQLITE_OK && st) {
        *statement = st;
        return true;
    }
    pu_log_ev(tag, "sqlite3_prepare error: sql=%s, errmsg=%s, errcode=0x%x, exterrcode=0x%x", sql,
              rc == SQLITE_OK ? "no statement" : sqlite3_errmsg(handle),
              static_cast<unsigned>(sqlite3_errcode(handle)),
              static_cast<unsigned>(sqlite3_extended_errcode(handle)));
    FAIL("prepare the statement");
    *statement = nullptr;
    return false;
}

pu_bool pcdsrdb_sqlite2db_step(sqlite3_stmt *statement, pu_bool *done) {
    int rc = SQLITE_OK;
    for (int attempt = 1;; ++attempt) {
        rc = sqlite3_step(statement);
        if (rc != SQLITE_BUSY || attempt >= max_attempts) break;
        pu_thread_sleep(retry_sleep_msec);
    }
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
        *done = rc == SQLITE_DONE;
        return true;
    }
    pu_log_wv(tag, "pcdsrdb_sqlite2db_step: rc=%d", rc);
    FAIL("step the statement");
    return false;
}

pu_bool pcdsrdb_sqlite2db_begin(sqlite3 *handle, uint32_t number, pu_uchar_array *scratch) {
    return run_transaction_sql(handle, "BEGIN", number, scratch);
}

pu_bool pcdsrdb_sqlite2db_commit(sqlite3 *handle, uint32_t number, pu_uchar_array *scratch) {
    return run_transaction_sql(handle, "COMMIT", number, scratch);
}

pu_bool pcdsrdb_sqlite2db_rollback(sqlite3 *handle, uint32_t number, pu_uchar_array *scratch) {
    return run_transaction_sql(handle, "ROLLBACK", number, scratch);
}

pu_bool pcdsrdb_sqlite2db_integrity_check(sqlite3 *handle, pu_bool *damaged) {
    pu_uchar_array answer;
    pu_uchar_array_init(&answer);
    pu_bool read_damage = false;
    // A NULL first value counts as a failed answer, not as an unreadable file.
    pu_bool ok = read_text_value(handle, "PRAGMA integrity_check", &answer, true, &read_damage);
    pu_bool answered = ok;
    ok = ok && pu_str_diff(pu_uchar_array_str(&answer), "ok") == 0;
    pu_array_free(&answer);
    if (damaged) *damaged = answered ? !ok : read_damage;
    if (!ok) FAIL_DB(handle, "pass the integrity check of the database file");
    return ok;
}

pu_bool pcdsrdb_sqlite2db_interrupt(sqlite3 *handle) {
    if (handle) sqlite3_interrupt(handle);
    return true;
}

pu_bool pcdsrdb_sqlite2db_data_stamp(sqlite3 *handle, pcdsrdb_sqlite2_data_stamp *stamp) {
    unsigned int version = 0;
    if (!handle ||
        sqlite3_file_control(handle, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
        return false;
    stamp->data_version = version;
    stamp->changes = sqlite3_total_changes64(handle);
    return true;
}

pu_bool pcdsrdb_sqlite2db_is_damage(int code) {
    switch (code & 0xff) {
        case SQLITE_ERROR:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
            return true;
        default:
            return false;
    }
}

namespace {

// The indexes the common queries need: the children and their count of a container, searches
// by class (the coarse columns with the class text, so that counting by class reads the index
// alone), by title and by a localized title's key.
// Written so that running them again changes nothing.
constexpr const char *index_statements[] = {
    "CREATE INDEX IF NOT EXISTS object_cache_pid_enable ON object_cache (pid, enable)",
    "CREATE INDEX IF NOT EXISTS object_cache_type_enable ON object_cache (type, enable, "
    "upnp_class)",
    "CREATE INDEX IF NOT EXISTS object_cache_type2_enable ON object_cache "
    "(type2, enable, upnp_class)",
    "CREATE INDEX IF NOT EXISTS object_cache_upnp_class ON object_cache (upnp_class)",
    "CREATE INDEX IF NOT EXISTS object_cache_title ON object_cache (title)",
    // A page of a container sorted by title (with the tie-break on the object id) read in
    // index order, the rows before the page skipped in the index alone (the rating column
    // last, for the clients' usual visibility): a category of every track costs what a folder
    // of a hundred does, instead of sorting all its children for each page and reading every
    // row before it.
    "CREATE INDEX IF NOT EXISTS object_cache_pid_title ON object_cache (pid, enable, title, "
    "object_id, sptv_common_catv)",
    // The same for the clients' usual visibility (without parental-lock headers): the rating
    // among the equalities, so that skipping the children before a page, and counting them,
    // reads no column of the index entry; without it, counting them looks up every row.
    "CREATE INDEX IF NOT EXISTS object_cache_pid_rating_title ON object_cache (pid, enable, "
    "sptv_common_catv, title, object_id)",
    "CREATE INDEX IF NOT EXISTS object_cache_localized_title ON object_cache "
    "(lower(substr(title, instr(title, '}}') + 2)))",
};

// The text of the first upnp:class element of a stored description into out (empty when it
// has none). Stored descriptions are serialized with the "upnp" prefix of the registry.
pu_bool class_of_description(const char *didl, pu_uchar_array *out) {
    pu_array_truncate(out);
    const char *open = didl;
    for (;;) {
        size_t at = pu_str_find(open, "<upnp:class");
        if (open[at] == '\0') return pu_uchar_array_cat0(out);
        open += at + 11;
        if (*open == '>' || *open == ' ' || *open == '\t' || *open == '\n' || *open == '\r') break;
    }
    size_t end_of_tag = pu_str_chr(open, '>');
    if (open[end_of_tag] == '\0' || (end_of_tag > 0 && open[end_of_tag - 1] == '/'))
        return pu_uchar_array_cat0(out);
    const char *text = open + end_of_tag + 1;
    size_t length = pu_str_find(text, "</upnp:class>");
    if (text[length] == '\0') return pu_uchar_array_cat0(out);
    while (length > 0 && (*text == ' ' || *text == '\n' || *text == '\r' || *text == '\t')) {
        ++text;
        --length;
    }
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\n' ||
                          text[length - 1] == '\r' || text[length - 1] == '\t'))
        --length;
    pu_array_catn(out, text, static_cast<uint32_t>(length));
    return pu_uchar_array_cat0(out);
}

// Fills the class text of originals stored without one from their descriptions, then that of
// references from their targets.
pu_bool fill_class_texts(sqlite3 *handle) {
    sqlite3_stmt *read = nullptr;
    sqlite3_stmt *write = nullptr;
    if (!pcdsrdb_sqlite2db_prepare(handle,
                                   "SELECT oc.oid, d.didl FROM object_cache oc JOIN didl d "
                                   "USING(oid) WHERE oc.upnp_class IS NULL",
                                   &read) ||
        !pcdsrdb_sqlite2db_prepare(handle, "UPDATE object_cache SET upnp_class = ? WHERE oid = ?",
                                   &write)) {
        sqlite3_finalize(read);
        FAIL_DB(handle, "prepare the class-text statements");
        return false;
    }
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pu_bool ok = true;
    uint32_t filled = 0;
    for (;;) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(read, &done)) {
            ok = false;
            break;
        }
        if (done) break;
        const auto *didl = reinterpret_cast<const char *>(sqlite3_column_text(read, 1));
        if (!didl || !class_of_description(didl, &text)) continue;
        const char *cls = pu_uchar_array_str(&text);
        if (*cls == '\0') continue;
        sqlite3_reset(write);
        ok = sqlite3_bind_text(write, 1, cls, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_int64(write, 2, sqlite3_column_int64(read, 0)) == SQLITE_OK &&
             pcdsrdb_sqlite2db_step(write, &done);
        if (!ok) break;
        ++filled;
    }
    pu_array_free(&text);
    sqlite3_finalize(read);
    sqlite3_finalize(write);
    ok = ok && pcdsrdb_sqlite2db_exec(handle,
                                      "UPDATE object_cache SET upnp_class = (SELECT t.upnp_class "
                                      "FROM object_cache t WHERE t.oid = object_cache.rid) WHERE "
                                      "upnp_class IS NULL AND rid != oid");
    if (filled > 0) pu_log_iv(tag, "class texts filled: %u", filled);
    if (!ok) FAIL_DB(handle, "fill the class texts of the objects");
    return ok;
}

}  // namespace

pu_bool pcdsrdb_sqlite2db_upgrade_schema(sqlite3 *handle) {
    sqlite3_stmt *st = nullptr;
    if (!pcdsrdb_sqlite2db_prepare(
            handle,
            "SELECT count(*) FROM pragma_table_info('object_cache') WHERE name = 'upnp_class'",
            &st)) {
        FAIL_DB(handle, "read the columns of the object cache");
        return false;
    }
    pu_bool done = true;
    pu_bool ok = pcdsrdb_sqlite2db_step(st, &done) && !done;
    const pu_bool has_class = ok && sqlite3_column_int(st, 0) > 0;
    sqlite3_finalize(st);
    if (ok && !has_class)
        ok = pcdsrdb_sqlite2db_exec(handle, "ALTER TABLE object_cache ADD COLUMN upnp_class TEXT");
    for (const char *sql : index_statements) ok = ok && pcdsrdb_sqlite2db_exec(handle, sql);
    ok = ok && fill_class_texts(handle);
    if (!ok) FAIL_DB(handle, "upgrade the schema of the database");
    return ok;
}

pu_bool pcdsrdb_sqlite2db_get_db_version(sqlite3 *handle, pu_uchar_array *version,
                                         pu_bool *damaged) {
    if (!read_text_value(handle, "SELECT value FROM db_version", version, true, damaged)) {
        FAIL("read the database version");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_get_reset_token(sqlite3 *handle, pu_uchar_array *token) {
    if (!read_text_value(handle, "SELECT value FROM reset_token", token, false, nullptr)) {
        FAIL_D("no reset token is stored yet");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_renew_reset_token(sqlite3 *handle) {
    uint8_t uuid[PU_UUID_SIZE];
    if (!pu_uuid_create(uuid)) {
        FAIL("create a reset token");
        return false;
    }
    char text[PU_UUID_TEXT_LENGTH + 1];
    text[pu_uuid_fmt(text, uuid)] = '\0';
    sqlite3_stmt *st = nullptr;
    pu_bool done = false;
    pu_bool ok = pcdsrdb_sqlite2db_prepare(handle, "UPDATE reset_token SET value = ?", &st) &&
                 sqlite3_bind_text(st, 1, text, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                 pcdsrdb_sqlite2db_step(st, &done);
    sqlite3_finalize(st);
    if (!ok) {
        FAIL_DB(handle, "store the new reset token");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_reserve_numbers(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                          uint64_t *base, uint32_t count) {
    if (!reserve(handle, statements, PCDSRDB_SQLITE2_STMT_GET_NUMBER_SEQUENCE,
                 "SELECT value FROM number_sequence", PCDSRDB_SQLITE2_STMT_ADD_NUMBER_SEQUENCE,
                 "UPDATE number_sequence SET value = value + ?", base, count)) {
        FAIL("reserve a block of object numbers");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_reserve_oids(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                       uint64_t *base, uint32_t count) {
    if (!reserve(handle, statements, PCDSRDB_SQLITE2_STMT_GET_OID_SEQUENCE,
                 "SELECT value FROM oid_sequence", PCDSRDB_SQLITE2_STMT_ADD_OID_SEQUENCE,
                 "UPDATE oid_sequence SET value = value + ?", base, count)) {
        FAIL("reserve a block of oids");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_reset_oid_sequence(sqlite3 *handle) {
    if (!pcdsrdb_sqlite2db_exec(handle, "UPDATE oid_sequence SET value = 0")) {
        FAIL_DB(handle, "reset the oid sequence");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_delete_all_objects(sqlite3 *handle) {
    if (!pcdsrdb_sqlite2db_exec(handle, "DELETE FROM object")) {
        FAIL_DB(handle, "delete all objects");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_set_system_update_id(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                               uint32_t value) {
    sqlite3_stmt *st =
        pcdsrdb_sqlite2_stmtmgr_get(statements, handle, PCDSRDB_SQLITE2_STMT_SET_SYSTEM_UPDATE_ID,
                                    "UPDATE system_update_id SET value = ?");
    pu_bool done = false;
    if (!st || sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(value)) != SQLITE_OK ||
        !pcdsrdb_sqlite2db_step(st, &done)) {
        FAIL_DB(handle, "store the SystemUpdateID");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_get_system_update_id(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                               uint32_t *value) {
    sqlite3_stmt *st =
        pcdsrdb_sqlite2_stmtmgr_get(statements, handle, PCDSRDB_SQLITE2_STMT_GET_SYSTEM_UPDATE_ID,
                                    "SELECT value FROM system_update_id");
    pu_bool done = false;
    if (!st || !pcdsrdb_sqlite2db_step(st, &done)) {
        FAIL_DB(handle, "read the SystemUpdateID");
        return false;
    }
    if (!done && value) *value = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
    sqlite3_reset(st);
    return true;
}

void pcdsrdb_sqlite2_stmtmgr_init(pcdsrdb_sqlite2_stmtmgr *manager) {
    for (auto &st : manager->statements) st = nullptr;
}

sqlite3_stmt *pcdsrdb_sqlite2_stmtmgr_get(pcdsrdb_sqlite2_stmtmgr *manager, sqlite3 *handle,
                                          uint32_t slot, const char *sql) {
    if (slot >= PCDSRDB_SQLITE2_STMT_SLOTS) return nullptr;
    sqlite3_stmt *&st = manager->statements[slot];
    if (!st) {
        if (!pcdsrdb_sqlite2db_prepare(handle, sql, &st)) {
            FAIL("prepare a cached statement");
            return nullptr;
        }
        return st;
    }
    int rc = sqlite3_reset(st);
    if (rc != SQLITE_OK) {
        pu_log_wv(tag, "sqlite3_reset: %s", sqlite3_errstr(rc));
        FAIL("reset a cached statement");
        return nullptr;
    }
    rc = sqlite3_clear_bindings(st);
    if (rc != SQLITE_OK) {
        pu_log_wv(tag, "sqlite3_clear_bindings: %s", sqlite3_errstr(rc));
        FAIL("clear the bindings of a cached statement");
        return nullptr;
    }
    return st;
}

void pcdsrdb_sqlite2_stmtmgr_finalize(pcdsrdb_sqlite2_stmtmgr *manager) {
    for (auto &st : manager->statements) {
        if (!st) continue;
        // finalize reports the statement's last failed step; the statement is gone either way.
        int rc = sqlite3_finalize(st);
        if (rc != SQLITE_OK) pu_log_wv(tag, "sqlite3_finalize: %s", sqlite3_errstr(rc));
        st = nullptr;
    }
}

void pcdsrdb_sqlite2_stmtmgr_reset(pcdsrdb_sqlite2_stmtmgr *manager) {
    pcdsrdb_sqlite2_stmtmgr_finalize(manager);
    pcdsrdb_sqlite2_stmtmgr_init(manager);
}

pu_bool pcdsrdb_sqlite2_txn_registry_init(pcdsrdb_sqlite2_txn_registry *registry) {
    pu_ptr_array_init(&registry->handles);
    pu_uchar_array_init(&registry->interruptible);
    if (!pu_mutex_create(&registry->lock)) {
        FAIL("create the lock of the transaction registry");
        return false;
    }
    return true;
}

void pcdsrdb_sqlite2_txn_registry_free(pcdsrdb_sqlite2_txn_registry *registry) {
    pu_array_free(&registry->handles);
    pu_array_free(&registry->interruptible);
    pu_mutex_free(&registry->lock);
}

pu_bool pcdsrdb_sqlite2_txn_registry_add(pcdsrdb_sqlite2_txn_registry *registry, sqlite3 *handle,
                                         uint8_t interruptible) {
    if (!pu_mutex_lock(&registry->lock)) {
        FAIL("lock the transaction registry to add a connection");
        return false;
    }
    pu_bool ok = pu_ptr_array_cato(&registry->handles, handle);
    if (ok && !pu_uchar_array_cato(&registry->interruptible, interruptible ? 1 : 0)) {
        pu_array_remove_end(&registry->handles);
        ok = false;
    }
    pu_mutex_unlock(&registry->lock);
    if (!ok) FAIL("add a connection to the transaction registry");
    return ok;
}

pu_bool pcdsrdb_sqlite2_txn_registry_remove(pcdsrdb_sqlite2_txn_registry *registry,
                                            sqlite3 *handle) {
    if (!pu_mutex_lock(&registry->lock)) {
        FAIL("lock the transaction registry to remove a connection");
        return false;
    }
    uint32_t i = pu_ptr_array_find(&registry->handles, handle);
    if (i < pu_array_count(&registry->handles)) {
        pu_array_remove(&registry->handles, i);
        pu_array_remove(&registry->interruptible, i);
    }
    pu_mutex_unlock(&registry->lock);
    return true;
}

pu_bool pcdsrdb_sqlite2_txn_registry_foreach(pcdsrdb_sqlite2_txn_registry *registry,
                                             pcdsrdb_sqlite2_txn_registry_function function,
                                             void *argument) {
    if (!pu_mutex_lock(&registry->lock)) {
        FAIL("lock the transaction registry to visit its connections");
        return false;
    }
    pu_bool result = false;
    pu_bool ok = true;
    uint32_t count = pu_array_count(&registry->handles);
    for (uint32_t i = 0; i < count; ++i) {
        auto *handle = static_cast<sqlite3 *>(pu_ptr_array_get_pos(&registry->handles, i));
        uint8_t flag = pu_uchar_array_get_pos(&registry->interruptible, i);
        result = function(handle, flag, argument, result);
        if (!result) {
            ok = false;
            break;
        }
    }
    pu_mutex_unlock(&registry->lock);
    return ok;
}
