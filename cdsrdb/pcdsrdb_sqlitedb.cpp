// The SQL layer of the older content database back end; see cdsrdb/pcdsrdb_sqlitedb.h.
//
// Design decisions a reader would not guess:
// - Statements whose text carries only numbers are built in the caller's scratch buffer;
//   every text of an object, a client or a file is a bound parameter, also where a statement
//   would read more naturally with the text written in (the cache insert, the replaceable
//   prefixes), so that no content can change what a statement does.
// - Oids and sequences are read as 64-bit values, so a sequence past 2^31 does not wrap.
// - A statement run to completion that yields a row counts as a failure.
#include "cdsrdb/pcdsrdb_sqlitedb.h"

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "cdsrdb/pcdsrdb_log.h"
#include "cdsrdb/pcdsrdb_sqlite2_db.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

constexpr char tag[] = "pcdsrdb_sqlitedb";

#define FAIL(what) pcdsrdb_log_fail(tag, what)
#define FAIL_DB(handle, what) pcdsrdb_log_fail_db(tag, handle, what)

// A statement finalized when it goes out of scope.
struct statement {
    // Null until a prepare fills it, so a function may return before the statement exists and the
    // destructor then does nothing.
    sqlite3_stmt *s = nullptr;
    statement() = default;
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;
    ~statement() {
        if (s) sqlite3_finalize(s);
    }
};

// The SQL text as a NUL-terminated copy in scratch (kept there for the caller's logs).
const char *in_scratch(pu_uchar_array *scratch, const std::string &sql) {
    // The previous text is dropped, so a pointer returned earlier for the same buffer must not be
    // used after this. A null result means that the copy failed.
    pu_array_truncate(scratch);
    if (!pu_uchar_array_catn0(scratch, sql.data(), static_cast<uint32_t>(sql.size()))) {
        return nullptr;
    }
    return pu_uchar_array_str(scratch);
}

pu_bool exec_text(sqlite3 *handle, pu_uchar_array *scratch, const std::string &sql) {
    const char *text = in_scratch(scratch, sql);
    if (!text || !pcdsrdb_sqlite2db_exec(handle, text)) {
        FAIL_DB(handle, "run a statement: the statement fails");
        return false;
    }
    return true;
}

pu_bool exec_fixed(sqlite3 *handle, const char *sql) {
    if (!pcdsrdb_sqlite2db_exec(handle, sql)) {
        FAIL_DB(handle, "run a statement: the statement fails");
        return false;
    }
    return true;
}

// st must be fresh: a statement it already held would be overwritten and not finalized. Afterwards
// its destructor does the cleanup, so callers can simply return on failure.
pu_bool prepare(sqlite3 *handle, const char *sql, statement *st) {
    if (!pcdsrdb_sqlite2db_prepare(handle, sql, &st->s)) {
        FAIL_DB(handle, "prepare a statement");
        return false;
    }
    return true;
}

// Unlike prepare, this hands out a bare statement that the receiver has to finalize. Functions of
// this layer that read the rows themselves pass the address of a statement's s, which puts the
// destructor in charge again.
pu_bool prepare_text(sqlite3 *handle, pu_uchar_array *scratch, const std::string &sql,
                     sqlite3_stmt **out) {
    const char *text = in_scratch(scratch, sql);
    if (!text || !pcdsrdb_sqlite2db_prepare(handle, text, out)) {
        FAIL_DB(handle, "prepare a statement");
        return false;
    }
    return true;
}

// One step that must finish the statement.
pu_bool step_done(sqlite3_stmt *s) {
    // Does not reset the statement. The inserts and replace_suffix, which reuse one, therefore
    // reset it before they bind the next row, since SQLite refuses to bind to a statement that has
    // been stepped and not reset.
    pu_bool done = false;
    if (!pcdsrdb_sqlite2db_step(s, &done) || !done) return false;
    return true;
}

// A null text is stored as SQL NULL, distinct from an empty one. SQLITE_TRANSIENT makes SQLite
// copy the bytes, so the caller's string may change or go away before the step.
pu_bool bind_text(sqlite3_stmt *s, int index, const char *text) {
    if (!text) return sqlite3_bind_null(s, index) == SQLITE_OK;
    return sqlite3_bind_text(s, index, text, -1, SQLITE_TRANSIENT) == SQLITE_OK;
}

pu_bool bind_int64(sqlite3_stmt *s, int index, int64_t value) {
    return sqlite3_bind_int64(s, index, value) == SQLITE_OK;
}

// The two overloads cover oids and 32-bit values. An argument of another integer type, such as
// int32_t, is ambiguous and does not compile, which is why some calls cast to int64_t first.
std::string num(int64_t v) {
    return std::to_string(v);
}
std::string num(uint32_t v) {
    return std::to_string(v);
}

// For the oids 3 and 7 and the separator ", " the result is "3, 7". An empty array gives an empty
// string, which the callers rule out before they build an IN list.
std::string oid_list(const pu_uint64_array *oids, const char *separator) {
    std::string out;
    uint32_t n = pu_array_count(oids);
    for (uint32_t i = 0; i < n; ++i) {
        if (i) out += separator;
        out += num(static_cast<int64_t>(pu_uint64_array_get(oids, i)));
    }
    return out;
}

// A NULL column becomes an empty text, so a caller cannot tell the two apart afterwards.
pu_bool copy_column_text(sqlite3_stmt *s, int column, pu_uchar_array *out) {
    const unsigned char *text = sqlite3_column_text(s, column);
    return pu_uchar_array_copys0(out, text ? reinterpret_cast<const char *>(text) : "");
}

// Runs a prepared statement with the container's oid bound to every parameter.
pu_bool run_subtree(sqlite3 *handle, const char *sql, int64_t container) {
    statement st;
    if (!prepare(handle, sql, &st)) return false;
    // Each bare "?" is a parameter of its own, so a statement that names the container twice, as
    // in pcdsrdb_sqlitedb_delete_subtree_child_rows, needs the oid bound twice.
    int count = sqlite3_bind_parameter_count(st.s);
    for (int i = 1; i <= count; ++i) {
        if (!bind_int64(st.s, i, container)) {
            FAIL_DB(handle, "run a statement on a subtree: a value does not bind");
            return false;
        }
    }
    if (!step_done(st.s)) {
        FAIL_DB(handle, "run a statement on a subtree: the statement does not step");
        return false;
    }
    return true;
}

// A statement with the given texts bound in order, stepped to its end.
pu_bool run_bound(sqlite3 *handle, const char *sql, std::initializer_list<const char *> texts) {
    statement st;
    if (!prepare(handle, sql, &st)) return false;
    // The position in the list is the parameter number, counted from 1, so the texts must come in
    // the order of the statement's parameters. In replace_simple the first text is ?1, the new
    // value.
    int i = 1;
    for (const char *t : texts) {
        if (!bind_text(st.s, i++, t)) {
            FAIL_DB(handle, "run a statement with values: a value does not bind");
            return false;
        }
    }
    if (!step_done(st.s)) {
        FAIL_DB(handle, "run a statement with values: the statement does not step");
        return false;
    }
    return true;
}

// Raises the counter first and reads it afterwards, so the caller gets the raised value: after a
// reset to 0 the first number is 1. A table without a row makes the read fail. The two statements
// are separate, so another connection could raise the counter between them unless the caller holds
// a transaction.
pu_bool next_in_sequence(sqlite3 *handle, const char *update, const char *select, int64_t *out) {
    if (!exec_fixed(handle, update)) return false;
    statement st;
    if (!prepare(handle, select, &st)) return false;
    pu_bool done = true;
    if (!pcdsrdb_sqlite2db_step(st.s, &done) || done) {
        FAIL_DB(handle, "take the next sequence number: the statement does not prepare");
        return false;
    }
    *out = sqlite3_column_int64(st.s, 0);
    return true;
}

pu_bool count_query(sqlite3 *handle, sqlite3_stmt *s, uint32_t *count) {
    (void)handle;
    pu_bool done = true;
    if (!pcdsrdb_sqlite2db_step(s, &done) || done) {
        FAIL_DB(handle, "count the rows: the statement does not step");
        return false;
    }
    *count = static_cast<uint32_t>(sqlite3_column_int64(s, 0));
    return true;
}

// The first "}}" of text from position from, or npos.
size_t find_close(std::string_view text, size_t from = 0) {
    return text.find("}}", from);
}

// The rows in the range all get the same text, so one UPDATE is enough: with the prefix "{{a}}"
// and the value "New", "{{a}}Old" becomes "{{a}}New". The prefix stays in front so that a later
// refresh finds the row again. table and column are written into the SQL and must be fixed names,
// as they are in update_replaceable_data.
pu_bool replace_simple(sqlite3 *handle, const char *table, const char *column,
                       const std::string &prefix, const std::string &bound,
                       const std::string &value) {
    std::string sql = std::string("UPDATE ") + table + " SET " + column + " = ?1 WHERE " + column +
                      " >= ?2 AND " + column + " < ?3";
    std::string replacement = prefix + value;
    return run_bound(handle, sql.c_str(), {replacement.c_str(), prefix.c_str(), bound.c_str()});
}

// Handles texts that carry a piece of their own between the first and the second "}}", which has
// to follow the new value. That piece can differ from row to row, so the rows are read and then
// rewritten one at a time by rowid.
pu_bool replace_suffix(sqlite3 *handle, const char *table, const char *column,
                       const std::string &prefix, const std::string &bound,
                       const std::string &value) {
    std::string select = std::string("SELECT rowid, ") + column + " FROM " + table + " WHERE " +
                         column + " >= ?1 AND " + column + " < ?2";
    std::string update =
        std::string("UPDATE ") + table + " SET " + column + " = ?1 WHERE rowid = ?2";
    statement rows;
    statement write;
    if (!prepare(handle, select.c_str(), &rows) || !prepare(handle, update.c_str(), &write)) {
        return false;
    }
    if (!bind_text(rows.s, 1, prefix.c_str()) || !bind_text(rows.s, 2, bound.c_str())) {
        FAIL_DB(handle, "replace the suffix of a stored value: a value does not bind");
        return false;
    }
    // Rewritten rows still begin with the prefix; collect first, then write, so the scan does
    // not meet its own writes.
    std::vector<std::pair<int64_t, std::string>> found;
    for (;;) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(rows.s, &done)) {
            FAIL_DB(handle, "replace the suffix of a stored value: the statement does not step");
            return false;
        }
        if (done) break;
        const unsigned char *t = sqlite3_column_text(rows.s, 1);
        found.emplace_back(sqlite3_column_int64(rows.s, 0),
                           t ? reinterpret_cast<const char *>(t) : "");
    }
    for (const auto &[rowid, text] : found) {
        size_t first = find_close(text);
        if (first == std::string::npos) {
            FAIL("replace the suffix of a stored value");
            return false;
        }
        // Traced with "{{a}}5}}Channel 5" and the value "Kanal ": the first "}}" is at 3 and the
        // second at 6, so head is "{{a}}5}}", middle is "5", and the row becomes "{{a}}5}}Kanal
        // 5". With a single "}}" there is no middle, and the result is that of replace_simple.
        size_t second = find_close(text, first + 2);
        std::string head;
        std::string middle;
        if (second != std::string::npos) {
            head = text.substr(0, second + 2);
            middle = text.substr(first + 2, second - first - 2);
        } else {
            head = text.substr(0, first + 2);
        }
        std::string replacement = head + value + middle;
        sqlite3_reset(write.s);
        if (!bind_text(write.s, 1, replacement.c_str()) || !bind_int64(write.s, 2, rowid) ||
            !step_done(write.s)) {
            FAIL_DB(handle, "replace the suffix of a stored value: the statement does not step");
            return false;
        }
    }
    return true;
}

}  // namespace

// Frees the two strings and leaves the structure itself to the caller. The pointers are cleared so
// that a second call does not free them again.
void pcdsrdb_sqlitedb_object_free(pcdsrdb_sqlitedb_object *object) {
    if (!object) return;
    pu_alloc_free(object->parent_id);
    pu_alloc_free(object->ref_id);
    object->parent_id = nullptr;
    object->ref_id = nullptr;
}

sqlite3 *pcdsrdb_sqlitedb_open(const char *path) {
    sqlite3 *handle = nullptr;
    return pcdsrdb_sqlite2db_open(path, &handle) ? handle : nullptr;
}

// From here to pcdsrdb_sqlitedb_interrupt the functions just pass the call on. They add no log
// entry of their own, unlike the private helpers above.
pu_bool pcdsrdb_sqlitedb_close(sqlite3 *handle) {
    return pcdsrdb_sqlite2db_close(handle);
}

pu_bool pcdsrdb_sqlitedb_exec(sqlite3 *handle, const char *sql) {
    return pcdsrdb_sqlite2db_exec(handle, sql);
}

pu_bool pcdsrdb_sqlitedb_prepare(sqlite3 *handle, const char *sql, sqlite3_stmt **statement) {
    return pcdsrdb_sqlite2db_prepare(handle, sql, statement);
}

pu_bool pcdsrdb_sqlitedb_step(sqlite3_stmt *statement, pu_bool *done) {
    return pcdsrdb_sqlite2db_step(statement, done);
}

pu_bool pcdsrdb_sqlitedb_begin(sqlite3 *handle, uint32_t number, pu_uchar_array *scratch) {
    return pcdsrdb_sqlite2db_begin(handle, number, scratch);
}

pu_bool pcdsrdb_sqlitedb_commit(sqlite3 *handle, uint32_t number, pu_uchar_array *scratch) {
    return pcdsrdb_sqlite2db_commit(handle, number, scratch);
}

pu_bool pcdsrdb_sqlitedb_rollback(sqlite3 *handle, uint32_t number, pu_uchar_array *scratch) {
    return pcdsrdb_sqlite2db_rollback(handle, number, scratch);
}

pu_bool pcdsrdb_sqlitedb_integrity_check(sqlite3 *handle, pu_bool *damaged) {
    return pcdsrdb_sqlite2db_integrity_check(handle, damaged);
}

pu_bool pcdsrdb_sqlitedb_interrupt(sqlite3 *handle) {
    return pcdsrdb_sqlite2db_interrupt(handle);
}

// Doubles each single quote, so "it's" becomes "it''s" inside an SQL literal. The surrounding
// quotes and the closing NUL are left to the caller, and a null text adds nothing.
pu_bool pcdsrdb_sqlitedb_append_quoted(pu_uchar_array *buffer, const char *text) {
    for (const char *p = text; p && *p; ++p) {
        if (*p == '\'' && !pu_uchar_array_cato(buffer, '\'')) return false;
        if (!pu_uchar_array_cato(buffer, static_cast<uint8_t>(*p))) return false;
    }
    return !buffer->failed;
}

// Meant for a LIKE pattern inside a quoted literal: "50%_it's" becomes "50\%\_it''s". The
// backslashes work only when the LIKE names the backslash in an ESCAPE clause, as SQLite has no
// escape character by default.
pu_bool pcdsrdb_sqlitedb_append_like_escaped(pu_uchar_array *buffer, const char *text) {
    for (const char *p = text; p && *p; ++p) {
        pu_bool ok = true;
        switch (*p) {
            case '%':
            case '_':
            case '\\':
                ok = pu_uchar_array_cato(buffer, '\\') &&
                     pu_uchar_array_cato(buffer, static_cast<uint8_t>(*p));
                break;
            case '\'':
                ok = pu_uchar_array_cats(buffer, "''");
                break;
            default:
                ok = pu_uchar_array_cato(buffer, static_cast<uint8_t>(*p));
                break;
        }
        if (!ok) return false;
    }
    return !buffer->failed;
}

pu_bool pcdsrdb_sqlitedb_get_db_version(sqlite3 *handle, pu_uchar_array *version,
                                        pu_bool *damaged) {
    return pcdsrdb_sqlite2db_get_db_version(handle, version, damaged);
}

pu_bool pcdsrdb_sqlitedb_get_reset_token(sqlite3 *handle, pu_uchar_array *token) {
    return pcdsrdb_sqlite2db_get_reset_token(handle, token);
}

pu_bool pcdsrdb_sqlitedb_renew_reset_token(sqlite3 *handle) {
    return pcdsrdb_sqlite2db_renew_reset_token(handle);
}

pu_bool pcdsrdb_sqlitedb_next_number(sqlite3 *handle, int64_t *value) {
    return next_in_sequence(handle, "UPDATE number_sequence SET value = value + 1",
                            "SELECT value FROM number_sequence", value);
}

pu_bool pcdsrdb_sqlitedb_next_oid(sqlite3 *handle, int64_t *oid) {
    return next_in_sequence(handle, "UPDATE oid_sequence SET value = value + 1",
                            "SELECT value FROM oid_sequence", oid);
}

// The next oid handed out is 1 again, so this belongs with emptied tables; an object still stored
// could otherwise meet a new one with the same oid.
pu_bool pcdsrdb_sqlitedb_reset_oid_sequence(sqlite3 *handle) {
    return exec_fixed(handle, "UPDATE oid_sequence SET value = 0");
}

// The stored sum may grow past 32 bits. pcdsrdb_sqlitedb_get_system_update_id cuts it on reading,
// so 4294967295 plus 1 is read as 0.
pu_bool pcdsrdb_sqlitedb_add_system_update_id(sqlite3 *handle, pu_uchar_array *scratch,
                                              uint32_t amount) {
    return exec_text(handle, scratch, "UPDATE system_update_id SET value = value + " + num(amount));
}

// With a null value this succeeds without a query. With an empty table the result is also true and
// value keeps what it had, so the caller should set it beforehand.
pu_bool pcdsrdb_sqlitedb_get_system_update_id(sqlite3 *handle, uint32_t *value) {
    if (!value) return true;
    statement st;
    if (!prepare(handle, "SELECT value FROM system_update_id", &st)) return false;
    pu_bool done = false;
    if (!pcdsrdb_sqlite2db_step(st.s, &done)) {
        FAIL_DB(handle, "read the system update id: the statement does not prepare");
        return false;
    }
    if (!done) *value = static_cast<uint32_t>(sqlite3_column_int64(st.s, 0));
    return true;
}

// Adds the object row alone; the rows in child, metadata and cache are written by their own
// functions. For an original, rid equals oid, and for a reference it is the oid of the original, a
// distinction many statements below depend on. Null texts are stored as NULL.
pu_bool pcdsrdb_sqlitedb_insert_object(sqlite3 *handle, int64_t oid, int64_t pid, int64_t rid,
                                       int32_t type, const char *object_id, const char *parent_id,
                                       const char *ref_id, const char *original_id,
                                       uint32_t container_update_id, uint32_t object_update_id,
                                       pu_bool sptv, pu_bool catv) {
    statement st;
    if (!prepare(handle,
                 "INSERT INTO object ( oid, pid, rid, type, object_id, parent_id, ref_id, "
                 "original_id, container_update_id, object_update_id, disabled, sptv, catv ) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
                 &st)) {
        return false;
    }
    // The parameter numbers follow the column list, except that disabled is written as 0 and takes
    // no parameter, so sptv and catv are 11 and 12.
    pu_bool ok = bind_int64(st.s, 1, oid) && bind_int64(st.s, 2, pid) && bind_int64(st.s, 3, rid) &&
                 bind_int64(st.s, 4, type) && bind_text(st.s, 5, object_id) &&
                 bind_text(st.s, 6, parent_id) && bind_text(st.s, 7, ref_id) &&
                 bind_text(st.s, 8, original_id) && bind_int64(st.s, 9, container_update_id) &&
                 bind_int64(st.s, 10, object_update_id) && bind_int64(st.s, 11, sptv ? 1 : 0) &&
                 bind_int64(st.s, 12, catv ? 1 : 0) && step_done(st.s);
    if (!ok) FAIL_DB(handle, "insert the object: the statement does not step");
    return ok;
}

pu_bool pcdsrdb_sqlitedb_delete_object(sqlite3 *handle, int64_t oid, pu_uchar_array *scratch) {
    return exec_text(handle, scratch, "DELETE FROM object WHERE oid = " + num(oid));
}

pu_bool pcdsrdb_sqlitedb_delete_all_objects(sqlite3 *handle) {
    return exec_fixed(handle, "DELETE FROM object");
}

// pcdsrdb_sqlitedb_find_object reads these columns by index, so the two have to change together.
// The statement can serve many lookups; the caller finalizes it.
pu_bool pcdsrdb_sqlitedb_prepare_find_object(sqlite3 *handle, sqlite3_stmt **statement) {
    if (!pcdsrdb_sqlite2db_prepare(handle,
                                   "SELECT oid, pid, rid, type, parent_id, ref_id, "
                                   "container_update_id, object_update_id, disabled, sptv, catv "
                                   "FROM object WHERE object_id = ? LIMIT 1",
                                   statement)) {
        FAIL("prepare the object lookup");
        return false;
    }
    return true;
}

// Answers false for a missing object as well as for an error, with found false in both cases. With
// a null object it merely tests for existence. On success the strings in object are fresh copies,
// to be released with pcdsrdb_sqlitedb_object_free.
pu_bool pcdsrdb_sqlitedb_find_object(sqlite3_stmt *s, const char *object_id,
                                     pcdsrdb_sqlitedb_object *object, pu_bool *found) {
    if (found) *found = false;
    if (!s || !object_id) return false;
    sqlite3_reset(s);
    if (!bind_text(s, 1, object_id)) {
        FAIL("find the object: a value does not bind");
        return false;
    }
    pu_bool done = true;
    pu_bool ok = pcdsrdb_sqlite2db_step(s, &done);
    if (!ok || done) {
        sqlite3_reset(s);
        return false;
    }
    if (found) *found = true;
    if (object) {
        object->oid = sqlite3_column_int64(s, 0);
        object->pid = sqlite3_column_int64(s, 1);
        object->rid = sqlite3_column_int64(s, 2);
        object->type = sqlite3_column_int(s, 3);
        // Cleared before the copies are made, so that after a failed copy the cleanup frees just
        // what was allocated. Strings that object held before are not freed here, so it should be
        // empty on entry.
        object->parent_id = nullptr;
        object->ref_id = nullptr;
        const unsigned char *parent = sqlite3_column_text(s, 4);
        const unsigned char *ref = sqlite3_column_text(s, 5);
        ok =
            (!parent || pu_str_clone(reinterpret_cast<const char *>(parent), &object->parent_id)) &&
            (!ref || pu_str_clone(reinterpret_cast<const char *>(ref), &object->ref_id));
        object->container_update_id = static_cast<uint32_t>(sqlite3_column_int64(s, 6));
        object->object_update_id = static_cast<uint32_t>(sqlite3_column_int64(s, 7));
        object->disabled = sqlite3_column_int(s, 8) != 0;
        object->sptv = sqlite3_column_int(s, 9) != 0;
        object->catv = sqlite3_column_int(s, 10) != 0;
        if (!ok) {
            FAIL("find the object");
            pcdsrdb_sqlitedb_object_free(object);
            if (found) *found = false;
        }
    }
    // The row is given up at once, because a statement left on a row keeps its read transaction
    // open. The texts therefore had to be copied before this point.
    sqlite3_reset(s);
    return ok;
}

// Builds the column list from a bit mask: bit i selects names[i], so the mask 5 reads oid and
// type. A mask without one of the nine bits is refused. The same mask must go to
// pcdsrdb_sqlitedb_read_referrer. As an original carries its own oid in rid, the object itself can
// be among the rows.
pu_bool pcdsrdb_sqlitedb_select_referrers(sqlite3 *handle, int64_t oid, uint32_t columns,
                                          pu_uchar_array *scratch, sqlite3_stmt **statement) {
    static const char *const names[] = {"oid, ",
                                        "pid, ",
                                        "type, ",
                                        "object_id, ",
                                        "parent_id, ",
                                        "ref_id, ",
                                        "container_update_id, ",
                                        "object_update_id, ",
                                        "disabled, "};
    std::string list;
    for (uint32_t i = 0; i < 9; ++i) {
        if (columns & (1u << i)) list += names[i];
    }
    if (list.empty()) {
        FAIL("read the referrers");
        return false;
    }
    list.resize(list.size() - 2);
    return prepare_text(handle, scratch, "SELECT " + list + " FROM object WHERE rid = " + num(oid),
                        statement);
}

void pcdsrdb_sqlitedb_read_referrer(sqlite3_stmt *s, uint32_t columns,
                                    pcdsrdb_sqlitedb_referrer *row) {
    // c moves on just for the columns in the mask, so the tests must stay in the order of the
    // names in pcdsrdb_sqlitedb_select_referrers. For a mask of oid and type, oid is column 0 and
    // type is column 1.
    int c = 0;
    auto text = [&](int column) {
        return reinterpret_cast<const char *>(sqlite3_column_text(s, column));
    };
    *row = pcdsrdb_sqlitedb_referrer{};
    if (columns & PCDSRDB_SQLITEDB_REFERRER_OID) row->oid = sqlite3_column_int64(s, c++);
    if (columns & PCDSRDB_SQLITEDB_REFERRER_PID) row->pid = sqlite3_column_int64(s, c++);
    if (columns & PCDSRDB_SQLITEDB_REFERRER_TYPE) row->type = sqlite3_column_int(s, c++);
    // The three texts are borrowed from SQLite and end with the next step, reset or finalize; a
    // caller that needs them longer has to copy them.
    if (columns & PCDSRDB_SQLITEDB_REFERRER_OBJECT_ID) row->object_id = text(c++);
    if (columns & PCDSRDB_SQLITEDB_REFERRER_PARENT_ID) row->parent_id = text(c++);
    if (columns & PCDSRDB_SQLITEDB_REFERRER_REF_ID) row->ref_id = text(c++);
    if (columns & PCDSRDB_SQLITEDB_REFERRER_CONTAINER_UPDATE_ID) {
        row->container_update_id = static_cast<uint32_t>(sqlite3_column_int64(s, c++));
    }
    if (columns & PCDSRDB_SQLITEDB_REFERRER_OBJECT_UPDATE_ID) {
        row->object_update_id = static_cast<uint32_t>(sqlite3_column_int64(s, c++));
    }
    if (columns & PCDSRDB_SQLITEDB_REFERRER_DISABLED)
        row->disabled = sqlite3_column_int(s, c++) != 0;
}

// An empty list is an error here, while the bit updates further down accept one as nothing to do.
// The rows come in no set order, so the caller has to match them by object_id.
pu_bool pcdsrdb_sqlitedb_select_update_ids(sqlite3 *handle, const pu_uint64_array *oids,
                                           pu_uchar_array *scratch, sqlite3_stmt **statement) {
    if (pu_array_count(oids) == 0) {
        FAIL("read the update ids");
        return false;
    }
    return prepare_text(handle, scratch,
                        "SELECT object_id, container_update_id, object_update_id FROM object "
                        "WHERE oid IN (" +
                            oid_list(oids, ", ") + ")",
                        statement);
}

// Writes the copy in object. The cache has its own in container_uid, set by
// pcdsrdb_sqlitedb_set_container_uid, so keeping both equal takes both calls.
pu_bool pcdsrdb_sqlitedb_set_container_update_id(sqlite3 *handle, int64_t oid, uint32_t update_id,
                                                 pu_uchar_array *scratch) {
    return exec_text(
        handle, scratch,
        "UPDATE object SET container_update_id = " + num(update_id) + " WHERE oid = " + num(oid));
}

pu_bool pcdsrdb_sqlitedb_set_object_update_id(sqlite3 *handle, int64_t oid, uint32_t update_id,
                                              pu_uchar_array *scratch) {
    return exec_text(
        handle, scratch,
        "UPDATE object SET object_update_id = " + num(update_id) + " WHERE oid = " + num(oid));
}

// Goes by pid in object, which names the direct parent. The child table would give the whole
// subtree, as it pairs an object with its ancestors and not just with its parent.
pu_bool pcdsrdb_sqlitedb_count_enabled_children(sqlite3 *handle, int64_t oid, uint32_t *count) {
    statement st;
    if (!prepare(handle, "select count(*) from object where pid = ? AND disabled = 0", &st) ||
        !bind_int64(st.s, 1, oid)) {
        FAIL_DB(handle, "count the enabled children: the statement does not prepare");
        return false;
    }
    return count_query(handle, st.s, count);
}

// Finds the enabled references to originals below oid and counts them by the parent they sit in,
// inside the subtree or outside it. The arrays are filled side by side, counts[i] belonging to
// parents[i]. Both are added to, not emptied, and they are sure to match only when the result is
// true.
pu_bool pcdsrdb_sqlitedb_count_references_by_parent(sqlite3 *handle, int64_t oid,
                                                    pu_uint64_array *parents,
                                                    pu_uint32_array *counts) {
    statement st;
    if (!prepare(handle,
                 "SELECT pid, COUNT(*) FROM object WHERE rid IN (SELECT oid FROM child WHERE "
                 "pid = ?) AND oid != rid AND disabled = 0 GROUP BY pid",
                 &st) ||
        !bind_int64(st.s, 1, oid)) {
        FAIL_DB(handle, "count the references by parent: a value does not bind");
        return false;
    }
    for (;;) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(st.s, &done)) {
            FAIL_DB(handle, "count the references by parent: the statement does not step");
            return false;
        }
        if (done) return true;
        uint64_t parent = static_cast<uint64_t>(sqlite3_column_int64(st.s, 0));
        uint32_t n = static_cast<uint32_t>(sqlite3_column_int64(st.s, 1));
        if (!pu_array_catn(parents, &parent, 1) || !pu_array_catn(counts, &n, 1)) {
            FAIL("count the references by parent: out of memory");
            return false;
        }
    }
}

// Selects like pcdsrdb_sqlitedb_count_references_by_parent, but includes disabled references and
// adds up in memory. pairs is flat, a parent followed by its count: the rows 5, 9, 5 give 5, 2, 9,
// 1. Pairs already in the array are counted on, so several calls can share it.
pu_bool pcdsrdb_sqlitedb_list_reference_parents(sqlite3 *handle, int64_t oid,
                                                pu_uint64_array *pairs) {
    statement st;
    if (!prepare(handle,
                 "SELECT pid FROM object WHERE rid IN (SELECT oid FROM child WHERE pid = ?) AND "
                 "oid != rid",
                 &st) ||
        !bind_int64(st.s, 1, oid)) {
        FAIL_DB(handle, "list the reference parents: a value does not bind");
        return false;
    }
    for (;;) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(st.s, &done)) {
            FAIL_DB(handle, "list the reference parents: the statement does not step");
            return false;
        }
        if (done) return true;
        uint64_t parent = static_cast<uint64_t>(sqlite3_column_int64(st.s, 0));
        uint32_t n = pu_array_count(pairs);
        uint32_t i = 0;
        while (i + 1 < n && pu_uint64_array_get(pairs, i) != parent) i += 2;
        // The search above stops at the matching parent or runs off the end, so i + 1 below n
        // means that the parent is already listed and its count sits at i + 1.
        if (i + 1 < n) {
            uint64_t count = pu_uint64_array_get(pairs, i + 1) + 1;
            pu_array_seto(pairs, &count, i + 1);
        } else {
            uint64_t pair[2] = {parent, 1};
            if (!pu_array_catn(pairs, pair, 2)) {
                FAIL("list the reference parents: out of memory");
                return false;
            }
        }
    }
}

// Selects by rid, so the rows are the originals below oid together with the references to them,
// wherever those are. On success the caller finalizes the statement.
pu_bool pcdsrdb_sqlitedb_select_descendant_object_ids(sqlite3 *handle, int64_t oid,
                                                      sqlite3_stmt **statement) {
    if (!pcdsrdb_sqlite2db_prepare(
            handle,
            "SELECT object_id FROM object WHERE rid IN (SELECT oid FROM child WHERE pid = ?)",
            statement)) {
        FAIL("read the descendant object ids");
        return false;
    }
    // The statement exists already at this point, so it is finalized and the pointer cleared
    // before false is returned; the caller has nothing to clean up.
    if (!bind_int64(*statement, 1, oid)) {
        FAIL_DB(handle, "read the descendant object ids: a value does not bind");
        sqlite3_finalize(*statement);
        *statement = nullptr;
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlitedb_set_disabled(sqlite3 *handle, int64_t oid, pu_bool disabled,
                                      pu_uchar_array *scratch) {
    return exec_text(handle, scratch,
                     std::string("UPDATE object SET disabled = ") + (disabled ? "1" : "0") +
                         " WHERE oid = " + num(oid));
}

// Reaches the objects that child lists under oid, at whatever depth, including references placed
// there. The container's own flag is the business of pcdsrdb_sqlitedb_set_disabled.
pu_bool pcdsrdb_sqlitedb_set_disabled_descendants(sqlite3 *handle, int64_t oid, pu_bool disabled,
                                                  pu_uchar_array *scratch) {
    return exec_text(handle, scratch,
                     std::string("UPDATE object SET disabled = ") + (disabled ? "1" : "0") +
                         " WHERE oid IN ( " +
                         " SELECT oid FROM child WHERE child.pid = " + num(oid) + " )");
}

// Goes by rid instead of oid: the originals below the container change together with the
// references to them, also those placed elsewhere in the tree.
pu_bool pcdsrdb_sqlitedb_set_disabled_targets_below(sqlite3 *handle, int64_t oid, pu_bool disabled,
                                                    pu_uchar_array *scratch) {
    return exec_text(handle, scratch,
                     std::string("UPDATE object SET disabled = ") + (disabled ? "1" : "0") +
                         " WHERE rid IN (" + " SELECT oid FROM child WHERE pid = " + num(oid) +
                         " )");
}

// Follows pid, so it passes the state from disabled containers, the objects of type 2, to their
// direct children and not through child to a whole subtree.
pu_bool pcdsrdb_sqlitedb_disable_children_of_disabled(sqlite3 *handle, pu_uchar_array *scratch) {
    return exec_text(handle, scratch,
                     "UPDATE object SET disabled = 1  WHERE pid IN ( SELECT oid FROM object "
                     "WHERE type = 2 AND disabled = 1 )");
}

// oid == rid picks the originals. Those that pcdsrdb_sqlitedb_disable_children_of_disabled
// switches off are taken into account here only if that function ran first.
pu_bool pcdsrdb_sqlitedb_disable_references_of_disabled(sqlite3 *handle, pu_uchar_array *scratch) {
    return exec_text(handle, scratch,
                     "UPDATE object SET disabled = 1  WHERE rid IN ( SELECT oid FROM object "
                     "WHERE oid == rid AND disabled = 1 )");
}

pu_bool pcdsrdb_sqlitedb_prepare_insert_child(sqlite3 *handle, sqlite3_stmt **statement) {
    if (!pcdsrdb_sqlite2db_prepare(handle, "INSERT INTO child ( pid, oid ) VALUES ( ?, ? )",
                                   statement)) {
        FAIL_DB(handle, "prepare the insert of a child row");
        return false;
    }
    return true;
}

// One row pairs an object with one ancestor, so an object three containers deep needs three calls.
// The statement comes from pcdsrdb_sqlitedb_prepare_insert_child and is reset first, so it can be
// used again after an earlier insert, also a failed one.
pu_bool pcdsrdb_sqlitedb_insert_child(sqlite3_stmt *s, int64_t ancestor, int64_t oid) {
    sqlite3_reset(s);
    pu_bool ok = bind_int64(s, 1, ancestor) && bind_int64(s, 2, oid) && step_done(s);
    if (!ok) FAIL("insert the child: the statement does not step");
    return ok;
}

// The rows carry no depth and come in no set order, so they tell which containers hold the object
// but not which one is nearest; pid in object names the direct parent.
pu_bool pcdsrdb_sqlitedb_select_ancestors(sqlite3 *handle, int64_t oid, pu_uchar_array *scratch,
                                          sqlite3_stmt **statement) {
    return prepare_text(handle, scratch, "SELECT pid FROM child WHERE oid = " + num(oid),
                        statement);
}

int64_t pcdsrdb_sqlitedb_read_ancestor(sqlite3_stmt *statement) {
    return sqlite3_column_int64(statement, 0);
}

pu_bool pcdsrdb_sqlitedb_has_descendants(sqlite3 *handle, int64_t oid, pu_bool *has) {
    statement st;
    // LIMIT 1 stops at the first row, as the question is just whether there is one. The selected 0
    // is not read: a step that ends without a row means that nothing lies below oid.
    if (!prepare(handle, "SELECT 0 FROM child WHERE pid = ? LIMIT 1", &st) ||
        !bind_int64(st.s, 1, oid)) {
        FAIL_DB(handle, "check for descendants: the statement does not prepare");
        return false;
    }
    pu_bool done = true;
    if (!pcdsrdb_sqlite2db_step(st.s, &done)) {
        FAIL_DB(handle, "check for descendants: the statement does not step");
        return false;
    }
    *has = !done;
    return true;
}

// Removes the object both as an ancestor and as a descendant. With 1 above 2 above 3, the call for
// 2 deletes the pairs (1,2) and (2,3) but leaves (1,3), so this alone does not clear a subtree.
pu_bool pcdsrdb_sqlitedb_delete_child_rows(sqlite3 *handle, int64_t oid, pu_uchar_array *scratch) {
    return exec_text(handle, scratch,
                     "DELETE FROM child WHERE pid =" + num(oid) + " OR oid =" + num(oid));
}

pu_bool pcdsrdb_sqlitedb_delete_all_child_rows(sqlite3 *handle) {
    return exec_fixed(handle, "DELETE FROM child");
}

pu_bool pcdsrdb_sqlitedb_prepare_insert_metadata(sqlite3 *handle, sqlite3_stmt **statement) {
    if (!pcdsrdb_sqlite2db_prepare(handle,
                                   "INSERT INTO metadata ( oid, mid, eid, name, int_value, "
                                   "text_value ) VALUES ( ?, ?, ?, ?, ?, ? )",
                                   statement)) {
        FAIL("prepare the insert of a metadata row");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlitedb_insert_metadata_value(sqlite3_stmt *s, int64_t oid, uint32_t mid,
                                               uint32_t eid, uint32_t name, int64_t value,
                                               const char *text) {
    sqlite3_reset(s);
    // mid and eid are bound as signed 32-bit values and name as a 64-bit one. A mid of 4294967295
    // is stored as -1, and the cast to uint32_t in the strategy's get_row_mid turns it back.
    pu_bool ok = bind_int64(s, 1, oid) && sqlite3_bind_int(s, 2, static_cast<int>(mid)) == 0 &&
                 sqlite3_bind_int(s, 3, static_cast<int>(eid)) == 0 &&
                 sqlite3_bind_int64(s, 4, name) == 0 && bind_int64(s, 5, value) &&
                 bind_text(s, 6, text) && step_done(s);
    if (!ok) FAIL("insert a metadata row");
    return ok;
}

// int_value is NULL here, not 0 as when the strategy inserts a text through
// pcdsrdb_sqlitedb_insert_metadata_value. A null text is stored as an empty one.
pu_bool pcdsrdb_sqlitedb_insert_metadata_text(sqlite3_stmt *s, int64_t oid, uint32_t mid,
                                              uint32_t eid, uint32_t name, const char *text) {
    sqlite3_reset(s);
    pu_bool ok = bind_int64(s, 1, oid) && sqlite3_bind_int(s, 2, static_cast<int>(mid)) == 0 &&
                 sqlite3_bind_int(s, 3, static_cast<int>(eid)) == 0 &&
                 sqlite3_bind_int64(s, 4, name) == 0 && sqlite3_bind_null(s, 5) == 0 &&
                 bind_text(s, 6, text ? text : "") && step_done(s);
    if (!ok) FAIL("insert a text metadata row");
    return ok;
}

pu_bool pcdsrdb_sqlitedb_insert_metadata_int(sqlite3_stmt *s, int64_t oid, uint32_t mid,
                                             uint32_t eid, uint32_t name, int64_t value) {
    sqlite3_reset(s);
    pu_bool ok = bind_int64(s, 1, oid) && sqlite3_bind_int(s, 2, static_cast<int>(mid)) == 0 &&
                 sqlite3_bind_int(s, 3, static_cast<int>(eid)) == 0 &&
                 sqlite3_bind_int64(s, 4, name) == 0 && bind_int64(s, 5, value) &&
                 sqlite3_bind_null(s, 6) == 0 && step_done(s);
    if (!ok) FAIL("insert a number metadata row");
    return ok;
}

// The oid and name pick the rows, so an object with several rows of one name has them all changed.
// Having no such row is not an error.
pu_bool pcdsrdb_sqlitedb_set_metadata_int(sqlite3 *handle, int64_t oid, uint32_t name,
                                          int64_t value, pu_uchar_array *scratch) {
    return exec_text(handle, scratch,
                     "UPDATE metadata SET int_value = " + num(value) + " WHERE oid = " + num(oid) +
                         " AND name = " + num(name));
}

// Copies a number from metadata into its cache column. NULLIF turns 0 into NULL, the form that
// pcdsrdb_sqlitedb_insert_cache uses for an unset play count or time; a missing metadata row gives
// NULL as well. column is written into the SQL, so it must be a fixed name and not text from
// outside.
pu_bool pcdsrdb_sqlitedb_refresh_cache_int(sqlite3 *handle, int64_t oid, uint32_t name,
                                           const char *column, pu_uchar_array *scratch) {
    return exec_text(handle, scratch,
                     std::string("UPDATE cache SET ") + column +
                         " = NULLIF((SELECT int_value FROM metadata WHERE oid = " + num(oid) +
                         " AND name = " + num(name) + " LIMIT 1), 0) WHERE oid = " + num(oid));
}

pu_bool pcdsrdb_sqlitedb_add_metadata_int(sqlite3 *handle, int64_t oid, uint32_t name,
                                          int64_t amount, pu_uchar_array *scratch) {
    // The sign becomes the operator, so -5 gives " - 5" and 5 gives " + 5". The magnitude is taken
    // in unsigned arithmetic, because negating the smallest int64_t would overflow.
    std::string change = amount < 0 ? " - " + std::to_string(0 - static_cast<uint64_t>(amount))
                                    : " + " + num(amount);
    return exec_text(handle, scratch,
                     "UPDATE metadata SET int_value = int_value" + change +
                         " WHERE oid = " + num(oid) + " AND name = " + num(name));
}

pu_bool pcdsrdb_sqlitedb_select_metadata_int(sqlite3 *handle, int64_t oid, uint32_t name,
                                             pu_uchar_array *scratch, sqlite3_stmt **statement) {
    return prepare_text(
        handle, scratch,
        "SELECT int_value FROM metadata WHERE oid = " + num(oid) + " AND name = " + num(name),
        statement);
}

// Attributes are the rows with eid 0. They are read under the object's own oid, so a reference has
// its own, whereas its elements come from the original.
pu_bool pcdsrdb_sqlitedb_select_attributes(sqlite3 *handle, int64_t oid, pu_uchar_array *scratch,
                                           sqlite3_stmt **statement) {
    return prepare_text(handle, scratch,
                        "SELECT oid, name, int_value, text_value FROM metadata WHERE oid = " +
                            num(oid) + " AND eid = 0",
                        statement);
}

// Joins through rid, so a reference yields the elements of its original while the oid column still
// shows the reference. The rows with name 100 come first, and within both groups mid decides the
// order.
pu_bool pcdsrdb_sqlitedb_select_elements(sqlite3 *handle, int64_t oid, pu_uchar_array *scratch,
                                         sqlite3_stmt **statement) {
    return prepare_text(handle, scratch,
                        "SELECT o.oid, m.name, m.int_value, m.text_value, m.mid, m.eid FROM "
                        "object o JOIN metadata m ON ( o.rid = m.oid ) WHERE o.oid = " +
                            num(oid) +
                            " AND m.eid != 0 ORDER BY (CASE WHEN m.name = 100 THEN 0 ELSE 1 "
                            "END), m.mid",
                        statement);
}

// Sorted by oid like pcdsrdb_sqlitedb_select_elements_of_list, which lets both results be read in
// step. Unlike the statement for a single object, this one also has mid and eid, as columns 4 and
// 5.
pu_bool pcdsrdb_sqlitedb_select_attributes_of_list(sqlite3 *handle, const pu_uint64_array *oids,
                                                   pu_uchar_array *scratch,
                                                   sqlite3_stmt **statement) {
    if (pu_array_count(oids) == 0) {
        FAIL("read the attributes of a list");
        return false;
    }
    return prepare_text(handle, scratch,
                        "SELECT oid, name, int_value, text_value, mid, eid FROM metadata WHERE "
                        "oid IN ( " +
                            oid_list(oids, ", ") + " ) AND eid = 0 ORDER BY oid ",
                        statement);
}

// An object without elements has no rows here, so a reader must compare the oid of each row
// instead of expecting one group per list entry.
pu_bool pcdsrdb_sqlitedb_select_elements_of_list(sqlite3 *handle, const pu_uint64_array *oids,
                                                 pu_uchar_array *scratch,
                                                 sqlite3_stmt **statement) {
    if (pu_array_count(oids) == 0) {
        FAIL("read the elements of a list");
        return false;
    }
    return prepare_text(handle, scratch,
                        "SELECT o.oid, m.name, m.int_value, m.text_value, m.mid, m.eid FROM "
                        "object o JOIN metadata m ON ( o.rid = m.oid ) WHERE o.oid IN ( " +
                            oid_list(oids, ", ") +
                            " ) AND m.eid != 0 ORDER BY o.oid, (CASE WHEN m.name = 100 THEN 0 "
                            "ELSE 1 END), m.mid ",
                        statement);
}

// Sets the bits with OR or clears them with AND NOT: clearing 2 in 7 leaves 5. SQLite works on the
// stored value in one statement, so the other bits survive. When name is the property that the
// cache holds in pemra_info, the cached copy needs pcdsrdb_sqlitedb_update_info_bits as well.
pu_bool pcdsrdb_sqlitedb_update_metadata_bits(sqlite3 *handle, const pu_uint64_array *oids,
                                              uint32_t bits, pu_bool set, uint32_t name,
                                              pu_uchar_array *scratch) {
    if (pu_array_count(oids) == 0) return true;
    return exec_text(handle, scratch,
                     std::string("UPDATE metadata SET int_value = int_value") +
                         (set ? " | " : " & ~") + num(bits) + " WHERE oid IN (" +
                         oid_list(oids, ",") + ") AND name = " + num(name));
}

pu_bool pcdsrdb_sqlitedb_delete_metadata(sqlite3 *handle, int64_t oid, pu_uchar_array *scratch) {
    return exec_text(handle, scratch, "DELETE FROM metadata WHERE oid =" + num(oid));
}

pu_bool pcdsrdb_sqlitedb_delete_all_metadata(sqlite3 *handle) {
    return exec_fixed(handle, "DELETE FROM metadata");
}

pu_bool pcdsrdb_sqlitedb_insert_cache(sqlite3 *handle, int64_t oid,
                                      const pcdsrdb_sqlitedb_cache_row *row) {
    // A row without a class or a title is refused; the other texts may be null and are then stored
    // as NULL.
    if (!row || !row->class_name || !row->title) {
        FAIL("insert a cache row");
        return false;
    }
    statement st;
    if (!prepare(handle,
                 "INSERT INTO cache ( oid, class, title, creator, album, genre, date, "
                 "channel_name, res, protocol_info, actor, author, album_art_uri, "
                 "pemra_upper_transferable_tag, track_number, rating, searchable, object_type, "
                 "pemra_file, pemra_sort_order, pemra_cfid, pemra_info, pemra_play_count, "
                 "pemra_object_create_time, pemra_last_play_time, object_uid, container_uid, "
                 "audio, music, video, image, photo ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                 "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? )",
                 &st)) {
        return false;
    }
    // i is shared by the three helpers below and counts the parameters, so their calls must follow
    // the column list exactly, 32 values for 32 columns. After a first failure ok keeps the later
    // calls from binding, which is why one check at the end is enough.
    int i = 1;
    pu_bool ok = true;
    auto text = [&](const char *t) { ok = ok && bind_text(st.s, i++, t); };
    auto number = [&](int64_t v) { ok = ok && bind_int64(st.s, i++, v); };
    // Stores NULL when v equals the value that stands for unset. Just one branch runs, so i moves
    // by one either way.
    auto optional = [&](int64_t v, int64_t none) {
        ok = ok &&
             (v == none ? sqlite3_bind_null(st.s, i++) == SQLITE_OK : bind_int64(st.s, i++, v));
    };
    number(oid);
    text(row->class_name);
    text(row->title);
    text(row->creator);
    text(row->album);
    text(row->genre);
    text(row->date);
    text(row->channel_name);
    text(row->res);
    text(row->protocol_info);
    text(row->actor);
    text(row->author);
    text(row->album_art_uri);
    text(row->upper_transferable_tag);
    optional(row->track_number, 0);
    text(row->rating);
    number(row->searchable ? 1 : 0);
    text(row->object_type);
    text(row->file);
    number(row->sort_order);
    text(row->cfid);
    if (ok && row->info) {
        // Integer flags: stored as a number so that bit tests work on the column.
        int64_t info = 0;
        size_t n = pu_str_scan_int64(row->info, &info);
        // The text "6" ends up as the integer 6, while a text that does not scan as a number is
        // stored unchanged. i again moves by one in either case.
        ok = n > 0 ? bind_int64(st.s, i++, info) : bind_text(st.s, i++, row->info);
    } else {
        text(nullptr);
    }
    optional(row->play_count, 0);
    optional(row->create_time, 0);
    optional(row->last_play_time, 0);
    number(row->object_update_id);
    // Unset is 4294967295 here and not 0, so an update id of 0 is stored as 0 and not as NULL.
    optional(row->container_update_id, 4294967295u);
    number(row->audio ? 1 : 0);
    number(row->music ? 1 : 0);
    number(row->video ? 1 : 0);
    number(row->image ? 1 : 0);
    number(row->photo ? 1 : 0);
    ok = ok && step_done(st.s);
    if (!ok) FAIL_DB(handle, "insert a cache row: the statement does not step");
    return ok;
}

pu_bool pcdsrdb_sqlitedb_delete_cache(sqlite3 *handle, int64_t oid, pu_uchar_array *scratch) {
    return exec_text(handle, scratch, "DELETE FROM cache WHERE oid = " + num(oid));
}

pu_bool pcdsrdb_sqlitedb_delete_all_cache(sqlite3 *handle) {
    return exec_fixed(handle, "DELETE FROM cache");
}

pu_bool pcdsrdb_sqlitedb_set_container_uid(sqlite3 *handle, int64_t oid, uint32_t update_id,
                                           pu_uchar_array *scratch) {
    return exec_text(
        handle, scratch,
        "UPDATE cache SET container_uid = " + num(update_id) + " WHERE oid = " + num(oid));
}

pu_bool pcdsrdb_sqlitedb_get_class(sqlite3 *handle, int64_t oid, pu_uchar_array *out,
                                   pu_bool *found) {
    *found = false;
    statement st;
    // rtrim takes off the closing dot of the stored class, so "object.item." is returned as
    // "object.item".
    if (!prepare(handle, "SELECT rtrim(class, '.') FROM cache WHERE oid = ? LIMIT 1", &st) ||
        !bind_int64(st.s, 1, oid)) {
        FAIL_DB(handle, "read the class: the statement does not prepare");
        return false;
    }
    pu_bool done = true;
    if (!pcdsrdb_sqlite2db_step(st.s, &done)) {
        FAIL_DB(handle, "read the class: the statement does not step");
        return false;
    }
    // A missing cache row is not an error: the result is true and found stays false, so the caller
    // has to test found before it uses out.
    if (done) return true;
    *found = true;
    if (!copy_column_text(st.s, 0, out)) {
        FAIL("read the class");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlitedb_update_info_bits(sqlite3 *handle, const pu_uint64_array *oids,
                                          uint32_t bits, pu_bool set, pu_uchar_array *scratch) {
    if (pu_array_count(oids) == 0) return true;
    return exec_text(handle, scratch,
                     std::string("UPDATE cache SET pemra_info = pemra_info") +
                         (set ? " | " : " & ~") + num(bits) + " WHERE oid IN (" +
                         oid_list(oids, ",") + ")");
}

// Appends one id and one info for each oid that has both a cache and an object row. Other oids are
// missing from the result, so the caller must match by object id and not by the position in oids.
// A NULL info is reported as 0.
pu_bool pcdsrdb_sqlitedb_get_original_infos(sqlite3 *handle, const pu_uint64_array *oids,
                                            pu_str_array *object_ids, pu_uint32_array *infos,
                                            pu_uchar_array *scratch) {
    if (pu_array_count(oids) == 0) return true;
    statement st;
    if (!prepare_text(handle, scratch,
                      "SELECT DISTINCT(c.oid), o.object_id, c.pemra_info FROM cache c JOIN object "
                      "o ON c.oid = o.oid WHERE c.oid IN (" +
                          oid_list(oids, ",") + ")",
                      &st.s)) {
        return false;
    }
    for (;;) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(st.s, &done)) {
            FAIL_DB(handle, "read the original infos: the statement does not step");
            return false;
        }
        if (done) return true;
        const unsigned char *id = sqlite3_column_text(st.s, 1);
        uint32_t info = static_cast<uint32_t>(sqlite3_column_int64(st.s, 2));
        if (!pu_str_array_cato(object_ids, id ? reinterpret_cast<const char *>(id) : "") ||
            !pu_array_catn(infos, &info, 1)) {
            FAIL("read the original infos: out of memory");
            return false;
        }
    }
}

// Looks up the file in the cache and returns the id of an object whose rid is the oid of that
// cache row, provided that oid lies below container. An original and its references both fit; when
// there are several matches, LIMIT 1 takes one in no set order.
pu_bool pcdsrdb_sqlitedb_find_object_id_by_file(sqlite3 *handle, int64_t container,
                                                const char *file, pu_uchar_array *object_id,
                                                pu_bool *found) {
    *found = false;
    statement st;
    if (!prepare(handle,
                 "SELECT o.object_id FROM object o JOIN cache c ON o.rid = c.oid WHERE "
                 "c.pemra_file = ? AND EXISTS (SELECT * FROM child ch WHERE ch.pid = ? AND "
                 "ch.oid = o.rid) LIMIT 1",
                 &st) ||
        !bind_text(st.s, 1, file) || !bind_int64(st.s, 2, container)) {
        FAIL_DB(handle, "find the object id of a file: a value does not bind");
        return false;
    }
    pu_bool done = true;
    if (!pcdsrdb_sqlite2db_step(st.s, &done)) {
        FAIL_DB(handle, "find the object id of a file: the statement does not step");
        return false;
    }
    if (done) return true;
    *found = true;
    if (!copy_column_text(st.s, 0, object_id)) {
        FAIL("find the object id of a file");
        return false;
    }
    return true;
}

// Lists the files of videos for which bit 2 of the number stored under info_name is clear: a value
// of 5 passes, 6 does not. The order is by last play time, latest first, with those that have none
// (NULL) at the end, then by date; limit and offset cut a page out of it. files is added to, not
// emptied.
pu_bool pcdsrdb_sqlitedb_get_removable_items(sqlite3 *handle, uint32_t info_name,
                                             const char *pattern, uint32_t limit, uint32_t offset,
                                             const pu_uint64_array *excluded, pu_str_array *files,
                                             pu_uchar_array *scratch) {
    uint32_t n = pu_array_count(excluded);
    std::string marks;
    // One "?" per excluded oid, so three give "?, ?, ?". With none the list is empty, which SQLite
    // accepts in NOT IN and which excludes nothing. SQLite's limit on parameters per statement
    // bounds the number of oids.
    for (uint32_t i = 0; i < n; ++i) marks += i ? ", ?" : "?";
    statement st;
    if (!prepare_text(handle, scratch,
                      "SELECT DISTINCT(m.oid), c.pemra_file FROM metadata m JOIN cache c ON "
                      "m.oid = c.oid WHERE c.video = 1 AND m.name = ? AND (m.int_value & 2) != 2 "
                      "AND pemra_file GLOB ? AND m.oid NOT IN (" +
                          marks + ") ORDER BY pemra_last_play_time desc, date LIMIT ? OFFSET ?",
                      &st.s)) {
        return false;
    }
    // The binds follow the marks in the text: property, pattern, excluded oids, limit, offset. A
    // null pattern becomes "*", which GLOB matches against a file name of whatever form.
    int i = 1;
    pu_bool ok = bind_int64(st.s, i++, info_name) && bind_text(st.s, i++, pattern ? pattern : "*");
    for (uint32_t k = 0; ok && k < n; ++k) {
        ok = bind_int64(st.s, i++, static_cast<int64_t>(pu_uint64_array_get(excluded, k)));
    }
    ok = ok && bind_int64(st.s, i++, limit) && bind_int64(st.s, i++, offset);
    if (!ok) {
        FAIL_DB(handle, "read the removable items: a value does not bind");
        return false;
    }
    for (;;) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(st.s, &done)) {
            FAIL_DB(handle, "read the removable items: the statement does not step");
            return false;
        }
        if (done) return true;
        const unsigned char *file = sqlite3_column_text(st.s, 1);
        if (!pu_str_array_cato(files, file ? reinterpret_cast<const char *>(file) : "")) {
            FAIL("read the removable items: out of memory");
            return false;
        }
    }
}

// This and the functions down to pcdsrdb_sqlitedb_delete_subtree_child_rows clear a subtree table
// by table. They find their rows through child and object, so the order matters: what is looked up
// through the references goes before the references themselves, and the pairs in child go last.
// This one takes the metadata of references to originals below the container, wherever the
// references sit.
pu_bool pcdsrdb_sqlitedb_delete_reference_metadata(sqlite3 *handle, int64_t container) {
    return run_subtree(handle,
                       "DELETE FROM metadata WHERE oid IN (SELECT oid FROM object WHERE (rid != "
                       "oid) AND rid IN (SELECT oid FROM child WHERE pid = ?))",
                       container);
}

pu_bool pcdsrdb_sqlitedb_delete_descendant_cache(sqlite3 *handle, int64_t container) {
    return run_subtree(
        handle, "DELETE FROM cache WHERE oid IN (SELECT oid FROM child WHERE pid = ?)", container);
}

pu_bool pcdsrdb_sqlitedb_delete_descendant_metadata(sqlite3 *handle, int64_t container) {
    return run_subtree(handle,
                       "DELETE FROM metadata WHERE oid IN (SELECT oid FROM child WHERE pid = ?)",
                       container);
}

// object_info is keyed by the textual object id, which has to be looked up in object by oid. So
// this must run before pcdsrdb_sqlitedb_delete_descendant_objects.
pu_bool pcdsrdb_sqlitedb_delete_descendant_object_info(sqlite3 *handle, int64_t container) {
    return run_subtree(handle,
                       "DELETE FROM object_info WHERE object_id IN (SELECT object_id FROM object "
                       "WHERE oid IN (SELECT oid FROM child WHERE pid = ?))",
                       container);
}

// Needs the reference rows in object to find their oids, so it must run before
// pcdsrdb_sqlitedb_delete_descendant_references; afterwards the pairs of these references could
// not be found this way.
pu_bool pcdsrdb_sqlitedb_delete_reference_child_rows(sqlite3 *handle, int64_t container) {
    return run_subtree(handle,
                       "DELETE FROM child WHERE oid IN (SELECT oid FROM object WHERE (rid != oid) "
                       "AND rid IN (SELECT oid FROM child WHERE pid = ?))",
                       container);
}

// rid != oid spares the originals, which are left to pcdsrdb_sqlitedb_delete_descendant_objects.
pu_bool pcdsrdb_sqlitedb_delete_descendant_references(sqlite3 *handle, int64_t container) {
    return run_subtree(handle,
                       "DELETE FROM object WHERE (rid != oid) AND rid IN (SELECT oid FROM child "
                       "WHERE pid = ?)",
                       container);
}

pu_bool pcdsrdb_sqlitedb_delete_descendant_objects(sqlite3 *handle, int64_t container) {
    return run_subtree(
        handle, "DELETE FROM object WHERE oid IN (SELECT oid FROM child WHERE pid = ?)", container);
}

// Removes the pairs in which a descendant is the ancestor and those in which it is the object.
// Afterwards the subtree can no longer be found through child, so the other deletes must be done
// by then. The pairs that tie the container to its own ancestors stay.
pu_bool pcdsrdb_sqlitedb_delete_subtree_child_rows(sqlite3 *handle, int64_t container) {
    return run_subtree(handle,
                       "DELETE FROM child WHERE pid IN (SELECT oid FROM child WHERE pid = ?) OR "
                       "oid IN (SELECT oid FROM child WHERE pid = ?)",
                       container);
}

pu_bool pcdsrdb_sqlitedb_insert_disabled_root(sqlite3 *handle, int64_t oid,
                                              pu_uchar_array *scratch) {
    return exec_text(handle, scratch,
                     "INSERT INTO disabled_root_object ( oid ) VALUES ( " + num(oid) + " )");
}

pu_bool pcdsrdb_sqlitedb_delete_disabled_root(sqlite3 *handle, int64_t oid,
                                              pu_uchar_array *scratch) {
    return exec_text(handle, scratch, "DELETE FROM disabled_root_object WHERE oid = " + num(oid));
}

// Has to run while the pairs in child are still there, as these tell which entries lie below oid.
// The entry of oid itself is removed by pcdsrdb_sqlitedb_delete_disabled_root.
pu_bool pcdsrdb_sqlitedb_delete_disabled_roots_below(sqlite3 *handle, int64_t oid,
                                                     pu_uchar_array *scratch) {
    return exec_text(handle, scratch,
                     "DELETE FROM disabled_root_object WHERE oid IN ( SELECT oid FROM child WHERE "
                     "pid = " +
                         num(oid) + " )");
}

pu_bool pcdsrdb_sqlitedb_count_disabled_roots(sqlite3 *handle, uint32_t *count) {
    statement st;
    if (!prepare(handle, "SELECT COUNT(*) FROM disabled_root_object", &st)) return false;
    return count_query(handle, st.s, count);
}

pu_bool pcdsrdb_sqlitedb_delete_all_disabled_roots(sqlite3 *handle) {
    return exec_fixed(handle, "DELETE FROM disabled_root_object");
}

pu_bool pcdsrdb_sqlitedb_insert_object_info(sqlite3 *handle, const char *object_id,
                                            const char *name, const char *value) {
    return run_bound(handle, "INSERT INTO object_info (object_id, name, value) VALUES (?, ?, ?)",
                     {object_id, name, value});
}

// A missing entry and a stored NULL both give true with a null value, so the result tells just
// whether the query worked. Otherwise value is a copy that belongs to the caller.
pu_bool pcdsrdb_sqlitedb_get_object_info(sqlite3 *handle, const char *object_id, const char *name,
                                         char **value) {
    *value = nullptr;
    statement st;
    if (!prepare(handle, "SELECT value FROM object_info WHERE object_id = ? AND name = ?", &st) ||
        !bind_text(st.s, 1, object_id) || !bind_text(st.s, 2, name)) {
        FAIL_DB(handle, "read the object info: the statement does not prepare");
        return false;
    }
    pu_bool done = true;
    if (!pcdsrdb_sqlite2db_step(st.s, &done)) {
        FAIL_DB(handle, "read the object info: the statement does not step");
        return false;
    }
    if (done) return true;
    const unsigned char *text = sqlite3_column_text(st.s, 0);
    if (text && !pu_str_clone(reinterpret_cast<const char *>(text), value)) {
        FAIL("read the object info: out of memory");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlitedb_delete_object_info(sqlite3 *handle, const char *object_id,
                                            const char *name) {
    return run_bound(handle, "DELETE FROM object_info WHERE object_id = ? AND name = ?",
                     {object_id, name});
}

// A null object id is bound as NULL, which equals nothing in SQL, so no row is deleted and the
// result is still true.
pu_bool pcdsrdb_sqlitedb_delete_object_info_of_object(sqlite3 *handle, const char *object_id) {
    return run_bound(handle, "DELETE FROM object_info WHERE object_id = ?", {object_id});
}

pu_bool pcdsrdb_sqlitedb_delete_all_object_info(sqlite3 *handle) {
    return exec_fixed(handle, "DELETE FROM object_info");
}

// Reports the topmost containers below container that hold no item at whatever depth; empty ones
// inside them are not listed separately. The first statement gathers the candidates, the second
// drops those that lie within another candidate. ids is emptied once the first has been read to
// its end.
pu_bool pcdsrdb_sqlitedb_get_empty_containers(sqlite3 *handle, int64_t container,
                                              pu_str_array *ids) {
    statement first;
    // The first half groups the pairs by ancestor and keeps the groups without an object of type
    // 1. A container with nothing below it has no group, so the second half adds the objects of
    // type 2 that are nobody's ancestor. Just the first column is read, so it does not matter that
    // the second one differs between the halves.
    if (!prepare(handle,
                 "SELECT c.pid, sum(case when o.type = '1' then 1 else 0 end) AS item_count FROM "
                 "child c INNER JOIN object o ON c.oid = o.oid GROUP BY c.pid HAVING item_count = "
                 "0 AND EXISTS (SELECT * FROM child c2 WHERE c2.pid = ? AND c2.oid = c.pid) UNION "
                 "SELECT c.oid, o.object_id FROM child c JOIN object o ON c.oid = o.oid WHERE "
                 "o.type = 2 AND c.pid = ? AND NOT EXISTS (SELECT * FROM child c2 WHERE c.oid = "
                 "c2.pid) GROUP BY c.oid",
                 &first) ||
        !bind_int64(first.s, 1, container) || !bind_int64(first.s, 2, container)) {
        FAIL_DB(handle, "read the empty containers: a value does not bind");
        return false;
    }
    std::string list;
    for (;;) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(first.s, &done)) {
            FAIL_DB(handle, "read the empty containers: the statement does not step");
            return false;
        }
        if (done) break;
        if (!list.empty()) list += ",";
        list += num(static_cast<int64_t>(sqlite3_column_int64(first.s, 0)));
    }
    pu_str_array_truncate(ids);
    if (list.empty()) return true;
    // The list holds only numbers read from the oid column.
    std::string sql =
        "SELECT o.object_id, c.oid FROM child c JOIN object o ON c.oid = o.oid WHERE c.oid IN (" +
        list + ") AND NOT EXISTS ( SELECT * FROM child c2 WHERE c.oid = c2.oid AND c2.pid IN (" +
        list + ")) GROUP BY c.oid";
    // Example: 1 holds 2 and 4, 2 holds the empty container 3, and 4 holds the item 5. Called for
    // 1, the candidates are 2 and 3; 3 has the ancestor 2 in the list and is dropped, so ids
    // receives the object id of 2.
    statement second;
    if (!prepare(handle, sql.c_str(), &second)) return false;
    for (;;) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(second.s, &done)) {
            FAIL_DB(handle, "read the empty containers: the statement does not step");
            return false;
        }
        if (done) return true;
        const unsigned char *id = sqlite3_column_text(second.s, 0);
        if (!pu_str_array_cato(ids, id ? reinterpret_cast<const char *>(id) : "")) {
            FAIL("read the empty containers: out of memory");
            return false;
        }
    }
}

// For each pair, gives the stored texts that begin with the pair's key a new visible part, in the
// cached titles and albums and in the metadata texts. No transaction is opened here, so after a
// failure the earlier changes stand unless the caller rolls back. Null pairs count as none.
pu_bool update_replaceable_data(sqlite3 *handle, const pu_param *pairs) {
    pu_elapse watch;
    pu_elapse_start(&watch);
    static const char *const targets[][2] = {
        {"cache", "title"}, {"cache", "album"}, {"metadata", "text_value"}};
    uint32_t count = pairs ? pu_param_length(pairs) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const char *name = pu_param_get_name(pairs, static_cast<int32_t>(i));
        const char *value = pu_param_get_value(pairs, static_cast<int32_t>(i));
        std::string_view whole = name ? name : "";
        size_t close = find_close(whole);
        // A name without "}}" has no key to search by and ends the whole run, leaving the pairs
        // after it undone.
        if (close == std::string_view::npos) {
            FAIL("update replaceable data");
            return false;
        }
        std::string prefix(whole.substr(0, close + 2));
        std::string bound = prefix;
        // Raising the last byte gives the end of the range: for "{{a}}" the bound is "{{a}~", as
        // "~" follows "}" in ASCII. In byte order, the texts from prefix up to but not including
        // bound are those that begin with prefix.
        bound.back() = static_cast<char>(bound.back() + 1);
        // A second "}}" in the name selects the form that keeps a piece of the old text: "{{a}}"
        // goes to replace_simple, "{{a}}5}}" to replace_suffix. What stands between the two
        // closings plays no part in the matching, so one such pair covers rows with different
        // pieces.
        const pu_bool suffix_form = find_close(whole, close + 2) != std::string_view::npos;
        std::string text = value ? value : "";
        for (const auto &target : targets) {
            pu_bool ok = suffix_form
                             ? replace_suffix(handle, target[0], target[1], prefix, bound, text)
                             : replace_simple(handle, target[0], target[1], prefix, bound, text);
            if (!ok) {
                FAIL("update replaceable data");
                return false;
            }
        }
    }
    pu_log_dv(tag, "update_replaceable_data %u [ms]", pu_elapse_total(&watch));
    return true;
}
