// Care of SQLite database files as whole files (see the header).
//
// Design decisions a reader would not guess:
// - A "-wal" left beside a file belongs to that file alone: it moves with a damaged copy and
//   is removed before a template is copied over the file, since SQLite would otherwise apply
//   the old file's frames to the fresh copy.
// - Salvage copies row by row through the SQLite library, first in ascending and then in
//   descending rowid order, so that one damaged page loses the rows on it and not every row
//   behind it. A table's rows replace the template's only when at least one was read, so that
//   the one-value tables (version, sequences) keep the template's row when theirs is lost.
// - Salvage never writes to the damaged file's own pages beyond what SQLite itself does to
//   open it (rolling back a hot journal, reading its WAL).
#include "cdsrdb/pcdsrdb_sqlite_file.h"

#include <sqlite3.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb_log.h"
#include "util/pu_file.h"
#include "util/pu_log.h"

namespace {

constexpr char tag[] = "pcdsrdb_sqlite_file";
constexpr size_t copy_block_size = 4096;
// Passes of the foreign-key clean-up: each removes the rows that point nowhere, which may leave
// rows pointing at those; the schemas nest only a few levels deep.
constexpr int foreign_key_passes = 16;

#define FAIL(what) pcdsrdb_log_fail(tag, what)
#define FAIL_DB(handle, what) pcdsrdb_log_fail_db(tag, handle, what)

pu_bool exists(const std::string &path) {
    pu_file_status st;
    return pu_file_get_status(path.c_str(), &st);
}

pu_bool remove_if_present(const std::string &path) {
    if (!exists(path) || pu_file_remove(path.c_str())) return true;
    FAIL("remove a file");
    return false;
}

// Renames source to target, and the source's "-wal" and "-journal" with it; a target's own
// companions that the source lacks are removed so that they cannot be mistaken for its.
void move_with_companions(const std::string &source, const std::string &target) {
    if (!pu_file_rename(source.c_str(), target.c_str()))
        FAIL("move the database file with its companion files");
    for (const char *companion : {"-wal", "-journal"}) {
        std::string from = source + companion;
        std::string to = target + companion;
        if (exists(from)) {
            if (!pu_file_rename(from.c_str(), to.c_str()))
                FAIL("move the database file with its companion files");
        } else {
            remove_if_present(to);
        }
    }
}

std::string quoted(const std::string &name) {
    std::string out = "\"";
    for (char ch : name) {
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + "\"";
}

pu_bool exec(sqlite3 *h, const char *sql) {
    char *message = nullptr;
    int rc = sqlite3_exec(h, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return true;
    pu_log_wv(tag, "sql=%s, errmsg=%s", sql, message ? message : sqlite3_errmsg(h));
    sqlite3_free(message);
    return false;
}

// Names of the first column of every row of sql; false when it cannot be run to its end.
pu_bool column_texts(sqlite3 *h, const std::string &sql, int column,
                     std::vector<std::string> *out) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK || !st) {
        sqlite3_finalize(st);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(st, column);
        out->emplace_back(text ? reinterpret_cast<const char *>(text) : "");
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

// Copies the readable rows of one select (rowid first, then the columns) into main through
// insert, running clear before the first row that the table receives; the rows stored are
// added to *copied, the greatest rowid read goes to *last. True when the select ran to its
// end.
pu_bool copy_pass(sqlite3 *h, const std::string &select, sqlite3_int64 bound, const char *clear,
                  sqlite3_stmt *insert, int columns, uint64_t *copied, sqlite3_int64 *last) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(h, select.c_str(), -1, &st, nullptr) != SQLITE_OK || !st) {
        sqlite3_finalize(st);
        return false;
    }
    sqlite3_bind_int64(st, 1, bound);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        sqlite3_int64 rowid = sqlite3_column_int64(st, 0);
        if (rowid > *last) *last = rowid;
        if (*copied == 0 && !exec(h, clear)) break;
        sqlite3_reset(insert);
        for (int i = 0; i < columns; ++i)
            sqlite3_bind_value(insert, i + 1, sqlite3_column_value(st, i + 1));
        if (sqlite3_step(insert) == SQLITE_DONE)
            *copied += static_cast<uint64_t>(sqlite3_changes(h));
    }
    if (rc != SQLITE_DONE) pu_log_wv(tag, "salvage: read stopped: %s", sqlite3_errmsg(h));
    sqlite3_reset(insert);
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

// Salvages one table; *copied receives the rows read from the damaged file. A table of which
// nothing can be read keeps the template's rows.
void salvage_table(sqlite3 *h, const std::string &table, uint64_t *copied) {
    *copied = 0;
    std::vector<std::string> names;
    if (!column_texts(h, "PRAGMA main.table_info(" + quoted(table) + ")", 1, &names) ||
        names.empty()) {
        FAIL("salvage a table");
        return;
    }
    std::string list;
    std::string marks;
    for (const auto &name : names) {
        if (!list.empty()) {
            list += ", ";
            marks += ", ";
        }
        list += quoted(name);
        marks += "?";
    }
    std::string clear = "DELETE FROM main." + quoted(table);
    std::string into =
        "INSERT OR IGNORE INTO main." + quoted(table) + " (" + list + ") VALUES (" + marks + ")";
    sqlite3_stmt *insert = nullptr;
    pu_bool ok = sqlite3_prepare_v2(h, into.c_str(), -1, &insert, nullptr) == SQLITE_OK && insert;
    if (ok) {
        const std::string select = "SELECT rowid, " + list + " FROM damaged." + quoted(table);
        const int columns = static_cast<int>(names.size());
        sqlite3_int64 last = INT64_MIN;
        // From the other end only what the first pass could not reach, so that a table
        // without a unique key gets no row twice.
        if (!copy_pass(h, select + " WHERE rowid > ? ORDER BY rowid", INT64_MIN, clear.c_str(),
                       insert, columns, copied, &last))
            copy_pass(h, select + " WHERE rowid > ? ORDER BY rowid DESC", last, clear.c_str(),
                      insert, columns, copied, &last);
    }
    sqlite3_finalize(insert);
}

// Deletes the rows whose foreign keys point nowhere, a few passes deep.
pu_bool drop_dangling_rows(sqlite3 *h) {
    for (int pass = 0; pass < foreign_key_passes; ++pass) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(h, "PRAGMA main.foreign_key_check", -1, &st, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st);
            FAIL("drop dangling rows: the statement does not prepare");
            return false;
        }
        std::vector<std::pair<std::string, sqlite3_int64>> rows;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const unsigned char *table = sqlite3_column_text(st, 0);
            if (table && sqlite3_column_type(st, 1) != SQLITE_NULL)
                rows.emplace_back(reinterpret_cast<const char *>(table),
                                  sqlite3_column_int64(st, 1));
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) {
            FAIL("drop dangling rows");
            return false;
        }
        if (rows.empty()) return true;
        for (const auto &[table, rowid] : rows) {
            std::string sql =
                "DELETE FROM main." + quoted(table) + " WHERE rowid = " + std::to_string(rowid);
            if (!exec(h, sql.c_str())) return false;
        }
    }
    FAIL("drop dangling rows: the statement fails");
    return false;
}

// Fills the fresh file at fresh from the damaged file path; *rows receives the rows read.
pu_bool fill_salvage(const std::string &fresh, const char *path, const char *fixup,
                     uint64_t *rows) {
    *rows = 0;
    sqlite3 *h = nullptr;
    if (sqlite3_open_v2(fresh.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        pu_log_wv(tag, "salvage: cannot open the fresh copy: %s", h ? sqlite3_errmsg(h) : "");
        sqlite3_close(h);
        return false;
    }
    // A read that meets a damaged page ends the transaction around it, so every row is its own
    // transaction; the fresh file is scratch until it is renamed, so it needs no journal.
    pu_bool ok = exec(h, "PRAGMA foreign_keys=0") && exec(h, "PRAGMA journal_mode=OFF") &&
                 exec(h, "PRAGMA synchronous=OFF");
    sqlite3_stmt *attach = nullptr;
    pu_bool attached = false;
    if (ok &&
        sqlite3_prepare_v2(h, "ATTACH DATABASE ? AS damaged", -1, &attach, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(attach, 1, path, -1, SQLITE_TRANSIENT);
        attached = sqlite3_step(attach) == SQLITE_DONE;
        if (!attached) pu_log_wv(tag, "salvage: cannot attach: %s", sqlite3_errmsg(h));
    }
    sqlite3_finalize(attach);
    std::vector<std::string> tables;
    if (ok && attached) {
        ok = column_texts(h,
                          "SELECT name FROM main.sqlite_schema WHERE type = 'table' AND name NOT "
                          "LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid",
                          0, &tables);
        for (size_t i = 0; ok && i < tables.size(); ++i) {
            uint64_t copied = 0;
            salvage_table(h, tables[i], &copied);
            if (copied > 0)
                pu_log_iv(tag, "salvage: %s: %llu rows", tables[i].c_str(),
                          static_cast<unsigned long long>(copied));
            *rows += copied;
        }
        exec(h, "DETACH DATABASE damaged");
        ok = ok && drop_dangling_rows(h) && (!fixup || exec(h, fixup));
        // The renamed file must be whole on the disk before the damaged one goes aside.
        ok = ok && exec(h, "PRAGMA synchronous=FULL") && exec(h, "VACUUM");
    }
    if (sqlite3_close(h) != SQLITE_OK) {
        sqlite3_close_v2(h);
        ok = false;
    }
    if (!ok) FAIL("fill the salvaged database");
    return ok;
}

}  // namespace

pu_bool pcdsrdb_sqlite_file_remove_companions(const char *path) {
    const std::string p = path;
    pu_bool ok = true;
    for (const char *companion : {"-journal", "-wal", "-shm"})
        if (!remove_if_present(p + companion)) ok = false;
    return ok;
}

void pcdsrdb_sqlite_file_make_private(const char *path) {
    if (path == nullptr || *path == '\0' || *path == ':') return;  // ":memory:" has no file
    const std::string p = path;
    for (const char *companion : {"", "-journal", "-wal", "-shm"}) {
        const std::string name = p + companion;
        if (pu_file_is_file(name.c_str())) pu_file_make_private(name.c_str());
    }
}

void pcdsrdb_sqlite_file_keep_aside(const char *path, const char *suffix) {
    pu_file_status st;
    if (!pu_file_get_status(path, &st) || st.is_dir || st.size == 0) return;
    const std::string base = std::string(path) + suffix;
    auto copy_name = [&](int k) { return k == 0 ? base : base + "." + std::to_string(k); };
    const int last = PCDSRDB_SQLITE_FILE_ASIDE_COPIES - 1;
    remove_if_present(copy_name(last));
    remove_if_present(copy_name(last) + "-wal");
    remove_if_present(copy_name(last) + "-journal");
    for (int k = last; k > 0; --k)
        if (exists(copy_name(k - 1))) move_with_companions(copy_name(k - 1), copy_name(k));
    move_with_companions(path, base);
    remove_if_present(std::string(path) + "-shm");
}

pu_bool pcdsrdb_sqlite_file_copy_template(const char *source, const char *target) {
    if (exists(std::string(source) + "-wal")) {
        // Closing the last handle of a file in WAL mode checkpoints it and removes the WAL.
        sqlite3 *h = nullptr;
        pu_bool ok = sqlite3_open_v2(source, &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                     exec(h, "PRAGMA wal_checkpoint(TRUNCATE)");
        if (sqlite3_close(h) != SQLITE_OK) {
            sqlite3_close_v2(h);
            ok = false;
        }
        if (!ok) {
            pu_log_wv(tag, "cannot checkpoint the template: %s", source);
            return false;
        }
    }
    int src = -1;
    if (!pu_file_open_read(&src, source)) {
        FAIL("copy the template database");
        return false;
    }
    if (!pcdsrdb_sqlite_file_remove_companions(target)) {
        pu_file_close(src);
        return false;
    }
    int dst = -1;
    pu_bool ok = pu_file_open_truncate_private(&dst, target);
    uint8_t block[copy_block_size];
    while (ok) {
        size_t got = 0;
        if (!pu_file_read(src, block, sizeof block, &got)) {
            ok = false;
            break;
        }
        if (got == 0) break;
        ok = pu_file_write_all(dst, block, got);
    }
    if (ok) ok = pu_file_flush(dst);
    if (dst >= 0 && !pu_file_close(dst)) ok = false;
    pu_file_close(src);
    if (!ok) {
        FAIL("copy the template database");
        if (exists(target)) pu_file_remove(target);
    }
    return ok;
}

pu_bool pcdsrdb_sqlite_file_salvage(const char *path, const char *template_path, const char *suffix,
                                    const char *fixup, pu_bool *salvaged) {
    *salvaged = false;
    pu_file_status st;
    if (!pu_file_get_status(path, &st) || st.is_dir || st.size == 0) return true;
    const std::string fresh = std::string(path) + ".salvage";
    if (!pcdsrdb_sqlite_file_copy_template(template_path, fresh.c_str())) {
        FAIL("salvage the database file");
        return false;
    }
    uint64_t rows = 0;
    pu_bool ok = fill_salvage(fresh, path, fixup, &rows);
    if (ok && rows > 0) {
        pcdsrdb_sqlite_file_keep_aside(path, suffix);
        pcdsrdb_sqlite_file_remove_companions(path);
        ok = pu_file_rename(fresh.c_str(), path);
        if (ok) {
            *salvaged = true;
            pu_log_iv(tag, "salvaged %llu rows of %s", static_cast<unsigned long long>(rows), path);
        }
    }
    remove_if_present(fresh);
    pcdsrdb_sqlite_file_remove_companions(fresh.c_str());
    if (!ok) FAIL("salvage the database file");
    return ok;
}
