// The database handle of the small SQLite layer: one file with its backup template, the
// verification that replaces a missing, empty or damaged file by a copy of the template,
// and the one way every SQLite handle of the layer is opened.
//
// Design decisions a reader would not guess:
// - The recovery file (path + ".rec") lives from a write's begin to its end; finding it at
//   verification means a write was cut off, so the full integrity check runs instead of the
//   quick one.
// - Restoring opens the template first, so a missing template leaves the file as it was.
//   A non-empty file about to be overwritten is renamed aside with its "-wal" (the last three
//   copies kept) for later inspection, and its other companions are removed: SQLite would
//   otherwise apply the damaged file's journal or WAL to the fresh copy. A copy that fails
//   part-way removes the database file rather than leave a torn one.
// - Handles open without SQLITE_OPEN_CREATE: the program never creates a database file, so a
//   missing file fails the begin instead of yielding an empty database.
// - Files run in WAL mode with synchronous writes at NORMAL (FULL when
//   PEMRA_RDB_SQLITE_ENABLE_SYNCHRONOUS is set, read once per process): a process killed at any
//   moment leaves every committed transaction readable and never a torn file.
// - A file that fails its check is salvaged first (its readable rows copied into a fresh copy
//   of the template); the bare template replaces it only when nothing can be read.
#include <sqlite3.h>

#include "cdsrdb/kv/prdb_sqlite_private.h"
#include "cdsrdb/pcdsrdb_sqlite_file.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_str.h"
#include "util/pu_sys.h"
#include "util/pu_time.h"

namespace {

// path followed by suffix, from pu_alloc; NULL when memory runs out.
char *path_with_suffix(const char *path, const char *suffix) {
    size_t n = pu_str_len(path);
    size_t m = pu_str_len(suffix);
    char *out = static_cast<char *>(pu_alloc(n + m + 1));
    if (!out) return nullptr;
    pu_str_copy(out, path);
    pu_str_copy(out + n, suffix);
    return out;
}

pu_bool synchronous_enabled() {
    static const pu_bool enabled = [] {
        pu_bool set = pu_env_get("PEMRA_RDB_SQLITE_ENABLE_SYNCHRONOUS") != nullptr;
        if (set) pu_log_i(PRDB_TAG_OPEN, "defined: PEMRA_RDB_SQLITE_ENABLE_SYNCHRONOUS");
        return set;
    }();
    return enabled;
}

void db_free(prdb_sqlite_db *db) {
    pu_cond_free(&db->readers_gone);
    pu_mutex_free(&db->read_count_lock);
    pu_mutex_free(&db->counter_lock);
    pu_mutex_free(&db->writer_lock);
    pu_mutex_free(&db->reader_gate);
    pu_alloc_free(db->path);
    pu_alloc_free(db->backup_path);
    pu_alloc_free(db->recovery_path);
    pu_alloc_free(db);
}

// Handles that connections keep were opened on the file verify may now replace.
void next_generation(prdb_sqlite_db *db) {
    pu_mutex_lock(&db->counter_lock);
    ++db->generation;
    pu_mutex_unlock(&db->counter_lock);
}

pu_bool db_verify(prdb_sqlite_db *db) {
    if (!db->backup_path) return true;

    char *recovery = path_with_suffix(db->path, PRDB_SQLITE_DB_RECOVERY_SUFFIX);
    if (!recovery) {
        PRDB_FAIL(PRDB_TAG_DB, "name the recovery file");
        return false;
    }
    pu_alloc_free(db->recovery_path);
    db->recovery_path = recovery;

    pu_file_status st;
    if (pu_file_get_status(db->path, &st) && !st.is_dir && st.size > 0) {
        pu_bool cut_off = pu_file_is_file(db->recovery_path);
        pu_bool damaged = false;
        if (prdb_sqlite_db_check2(db, !cut_off, &damaged)) {
            if (cut_off) pu_file_remove(db->recovery_path);
            return true;
        }
        if (!damaged) {
            // A full disk or an I/O error proves nothing against the file: it is kept as it
            // is, and a cut-off write is checked again at the next start.
            pu_log_wv(PRDB_TAG_DB, "the store %s could not be checked; it is kept unchanged",
                      db->path);
            return true;
        }
        pu_bool salvaged = false;
        if (pcdsrdb_sqlite_file_salvage(db->path, db->backup_path, PRDB_SQLITE_DB_ASIDE_SUFFIX,
                                        nullptr, &salvaged) &&
            salvaged) {
            next_generation(db);
            pu_log_w(PRDB_TAG_DB, "the damaged database was salvaged");
            if (pu_file_is_file(db->recovery_path)) pu_file_remove(db->recovery_path);
            return true;
        }
    }
    if (!prdb_sqlite_db_restore(db)) {
        PRDB_FAIL(PRDB_TAG_DB, "restore the store from its backup");
        return false;
    }
    if (pu_file_is_file(db->recovery_path)) pu_file_remove(db->recovery_path);
    // A writable handle puts the copy in WAL mode before a read-only one meets it.
    sqlite3 *h = prdb_sqlite_open(db->path, true);
    if (!h) PRDB_FAIL(PRDB_TAG_DB, "open the database of the store");
    sqlite3_close_v2(h);
    return true;
}

pu_bool db_close(prdb_sqlite_db *) {
    return true;
}

pu_bool db_open_connection(prdb_sqlite_db *db, prdb_connection **out) {
    *out = prdb_connection_new(db);
    if (!*out) {
        PRDB_FAIL(PRDB_TAG_DB, "allocate a connection to the store");
        return false;
    }
    return true;
}

}  // namespace

sqlite3 *prdb_sqlite_open(const char *path, pu_bool writable) {
    pu_bool synchronous = synchronous_enabled();
    sqlite3 *h = nullptr;
    int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    int rc = sqlite3_open_v2(path, &h, flags, nullptr);
    if (rc != SQLITE_OK) {
        pu_log_ev(PRDB_TAG_OPEN, "sqlite3_open error: errmsg=%s",
                  h ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
        sqlite3_close(h);
        return nullptr;
    }
    if (writable) pcdsrdb_sqlite_file_make_private(path);
    prdb_sqlite_exec(h, "PRAGMA foreign_keys=1");
    // The journal mode is stored in the file, so a read-only handle reads it from there.
    if (writable) prdb_sqlite_exec(h, "PRAGMA journal_mode=WAL");
    prdb_sqlite_exec(h, synchronous ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    prdb_sqlite_exec(h, "PRAGMA temp_store=2");
    return h;
}

pu_bool prdb_sqlite_exec(sqlite3 *handle, const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(handle, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    pu_log_ev(PRDB_TAG_OPEN, "sqlite3_exec error: db=%p sql=%s, errmsg=%s",
              static_cast<void *>(handle), sql, message ? message : sqlite3_errmsg(handle));
    sqlite3_free(message);
    return false;
}

prdb_sqlite_db *prdb_sqlite_db_create(const char *path) {
    if (!path) return nullptr;
    auto *db = static_cast<prdb_sqlite_db *>(pu_alloc_zero(sizeof(prdb_sqlite_db)));
    if (!db) {
        PRDB_FAIL(PRDB_TAG_DB, "allocate the database of the store");
        return nullptr;
    }
    if (!pu_str_clone(path, &db->path)) {
        PRDB_FAIL(PRDB_TAG_DB, "copy the path of the store");
        pu_alloc_free(db);
        return nullptr;
    }
    // Made in order and undone in reverse when one of them fails.
    pu_mutex *mutexes[] = {&db->reader_gate, &db->writer_lock, &db->counter_lock,
                           &db->read_count_lock};
    size_t made = 0;
    while (made < 4 && pu_mutex_create(mutexes[made])) ++made;
    if (made < 4 || !pu_cond_create(&db->readers_gone)) {
        PRDB_FAIL(PRDB_TAG_DB, "create the locks of the store");
        while (made > 0) pu_mutex_free(mutexes[--made]);
        pu_alloc_free(db->path);
        pu_alloc_free(db);
        return nullptr;
    }
    db->free = db_free;
    db->verify = db_verify;
    db->close = db_close;
    db->open_connection = db_open_connection;
    return db;
}

pu_bool prdb_sqlite_db_set_backup_path(prdb_sqlite_db *db, const char *path) {
    char *copy = nullptr;
    if (!path || !pu_str_clone(path, &copy)) {
        PRDB_FAIL(PRDB_TAG_DB, "copy the backup path of the store");
        return false;
    }
    pu_alloc_free(db->backup_path);
    db->backup_path = copy;
    return true;
}

pu_bool prdb_sqlite_db_restore(prdb_sqlite_db *db) {
    next_generation(db);
    if (!db->backup_path) {
        PRDB_FAIL(PRDB_TAG_DB, "restore the store without a backup path");
        return false;
    }
    pu_file_status st;
    if (!pu_file_get_status(db->backup_path, &st)) {
        PRDB_FAIL(PRDB_TAG_DB, "read the backup of the store");
        return false;
    }
    pcdsrdb_sqlite_file_keep_aside(db->path, PRDB_SQLITE_DB_ASIDE_SUFFIX);
    if (!pcdsrdb_sqlite_file_copy_template(db->backup_path, db->path)) {
        PRDB_FAIL(PRDB_TAG_DB, "copy the backup of the store");
        return false;
    }
    return true;
}

pu_bool prdb_sqlite_db_check(prdb_sqlite_db *db, pu_bool quick) {
    pu_bool damaged = false;
    return prdb_sqlite_db_check2(db, quick, &damaged);
}

pu_bool prdb_sqlite_db_check2(prdb_sqlite_db *db, pu_bool quick, pu_bool *damaged) {
    *damaged = false;
    pu_elapse watch;
    pu_elapse_start(&watch);
    pu_log_dv(PRDB_TAG_DB, "Verification of the DB is started. (path:%s) (quick:%d)", db->path,
              quick ? 1 : 0);
    pu_bool ok = false;
    sqlite3 *h = prdb_sqlite_open(db->path, true);
    if (h) {
        sqlite3_stmt *st = nullptr;
        const char *sql = quick ? "PRAGMA quick_check" : "PRAGMA integrity_check";
        int rc = sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
        if (rc == SQLITE_OK && st) rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            const unsigned char *text = sqlite3_column_text(st, 0);
            ok = text && pu_str_diff(reinterpret_cast<const char *>(text), "ok") == 0;
            *damaged = !ok;
        } else {
            const int primary = rc & 0xFF;
            *damaged = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
            pu_log_wv(PRDB_TAG_DB, "cannot check the store %s: %s", db->path, sqlite3_errstr(rc));
        }
        sqlite3_finalize(st);
        sqlite3_close_v2(h);
    }
    unsigned spent = static_cast<unsigned>(pu_elapse_total(&watch));
    if (ok)
        pu_log_dv(PRDB_TAG_DB, "The DB is available. [%umsec]", spent);
    else
        pu_log_dv(PRDB_TAG_DB, "The DB is not available. [%umsec]", spent);
    return ok;
}
