// The schedule store (see control/xsrs_store.h).
//
// Statements are built in a local buffer per call, so store connections on different threads
// share nothing but the reg accessor, whose calls take the store's lock. Every statement's
// text is logged at debug level with the tag "xsrs_store", which shows in a trace which
// statements a list ran.
#include "control/xsrs_store.h"

#include <stddef.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "control/kvtable.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

constexpr const char *kTag = "xsrs_store";
// Both counters sit under this one id of the reg table and are told apart by their names.
constexpr int32_t kRegId = 0;
// Kept as a 64-bit value, while the update id below is a 32-bit one, so each has to be read and
// written with the kvtable call of its own width.
constexpr const char *kSequenceNumber = "sequence_number";
constexpr const char *kUpdateId = "update_id";

// The kind fixes the C type behind a column: text is a char pointer, integer a uint32_t, flag a
// pu_bool and time an int64_t. bind_field and read_field pick their casts by it.
enum class kind { text, integer, flag, time };

// Ties a property name, as callers write it, to the SQL column and to the place of the value in
// xsrs_schedule, so binding, reading, filtering and sorting need no code per column.
struct column {
    const char *name;
    const char *property;
    kind type;
    size_t field;     // offset of the value in xsrs_schedule
    size_t presence;  // offset of the presence flag (non-text columns)
};

#define FIELD(f) offsetof(xsrs_schedule, f)
// A row's kind must agree with the real type of its struct field, because the offsets are cast
// without a check. Text rows have presence 0, which is not used: a null pointer marks an absent
// text. The first string goes into SQL as it stands, and the second must match the property
// exactly.
const column kColumns[] = {
    {"id", "@id", kind::text, FIELD(id), 0},
    {"title", "title", kind::text, FIELD(title), 0},
    {"start_date_time", "scheduledStartDateTime", kind::text, FIELD(start_date_time), 0},
    {"duration", "scheduledDuration", kind::integer, FIELD(duration), FIELD(has_duration)},
    {"condition_id", "scheduledConditionID", kind::text, FIELD(condition_id), 0},
    {"channel_id", "scheduledChannelID", kind::text, FIELD(channel_id), 0},
    {"broadcasting_type", "scheduledChannelID@broadcastingType", kind::integer,
     FIELD(broadcasting_type), FIELD(has_broadcasting_type)},
    {"channel_type", "scheduledChannelID@channelType", kind::integer, FIELD(channel_type),
     FIELD(has_channel_type)},
    {"branch_number", "scheduledChannelID@branchNum", kind::integer, FIELD(branch_number),
     FIELD(has_branch_number)},
    {"desired_matching_id", "desiredMatchingID", kind::text, FIELD(desired_matching_id), 0},
    {"desired_matching_id_type", "desiredMatchingID@type", kind::text,
     FIELD(desired_matching_id_type), 0},
    {"desired_quality_mode", "desiredQualityMode", kind::text, FIELD(desired_quality_mode), 0},
    {"genre_id", "genreID", kind::text, FIELD(genre_id), 0},
    {"genre_id_type", "genreID@type", kind::integer, FIELD(genre_id_type),
     FIELD(has_genre_id_type)},
    {"priority_flag", "priorityFlag", kind::flag, FIELD(priority_flag), FIELD(has_priority_flag)},
    {"conflict_id", "conflictID", kind::text, FIELD(conflict_id), 0},
    {"media_remain_alert_id", "mediaRemainAlertID", kind::text, FIELD(media_remain_alert_id), 0},
    {"reservation_creator_id", "reservationCreatorID", kind::text, FIELD(reservation_creator_id),
     0},
    {"title_protect_flag", "titleProtectFlag", kind::flag, FIELD(title_protect_flag),
     FIELD(has_title_protect_flag)},
    {"title_new_flag", "titleNewFlag", kind::flag, FIELD(title_new_flag),
     FIELD(has_title_new_flag)},
    {"recording_flag", "recordingFlag", kind::flag, FIELD(recording_flag),
     FIELD(has_recording_flag)},
    {"record_destination_id", "recordDestinationID", kind::text, FIELD(record_destination_id), 0},
    {"start_time", "pemra:startTime", kind::time, FIELD(start_time), FIELD(has_start_time)},
    {"end_time", "pemra:endTime", kind::time, FIELD(end_time), FIELD(has_end_time)},
};
#undef FIELD
constexpr size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];
// Makes the build fail when a row is added or dropped here, as a reminder that the database table
// must change with it. It cannot check the names or the kinds.
static_assert(kColumnCount == 24, "the schedule table has 24 columns");

// Exact, case-sensitive search. Conditions, column lists and sort keys all pass through here and
// put the found row's name into the SQL, so a property text from the caller does not get into a
// statement. The result points into the static table and needs no freeing.
const column *find_column(const char *property) {
    if (property == nullptr) return nullptr;
    for (const column &c : kColumns) {
        if (strcmp(c.property, property) == 0) return &c;
    }
    return nullptr;
}

template <typename T>
T &field(xsrs_schedule *s, size_t offset) {
    // Nothing checks T against the field at this offset; the caller must derive it from the
    // column's kind, or use pu_bool for a presence offset.
    return *reinterpret_cast<T *>(reinterpret_cast<char *>(s) + offset);
}
template <typename T>
const T &field(const xsrs_schedule *s, size_t offset) {
    return *reinterpret_cast<const T *>(reinterpret_cast<const char *>(s) + offset);
}

// What a statement binds, in parameter order.
struct binding {
    // The text is borrowed from the schedule, id or condition it came from. The callers here keep
    // that source alive until the statement is freed.
    enum { as_text, as_number, as_null } type;
    const char *text;
    int64_t number;
};

}  // namespace

// Owns its paths, the database and the reg accessor. The null defaults let xsrs_store_free run on
// a store whose creation stopped halfway. backup_path stays null until a parameter or
// xsrs_store_open sets it.
struct xsrs_store {
    char *path = nullptr;
    char *backup_path = nullptr;
    prdb_sqlite_db *db = nullptr;
    kvtable *reg = nullptr;
    std::mutex reg_lock;
};

// Owns the database connection but only borrows the store, which therefore has to outlive it.
struct xsrs_connection {
    xsrs_store *store;
    prdb_connection *connection;
};

namespace {

// One reg call under the store's lock.
template <typename F>
pu_bool with_reg(xsrs_store *s, F f) {
    // The lock is held until f returns, and std::mutex is not recursive, so f must not call
    // anything that comes back through with_reg, such as xsrs_connection_get_update_id.
    std::lock_guard<std::mutex> guard(s->reg_lock);
    return f(s->reg);
}

// Returns a statement with its values bound, which the caller must free, or null. The bindings
// have to be in the order of the question marks in the SQL, since they are matched by position
// alone.
prdb_statement *prepare(xsrs_connection *c, const std::string &sql,
                        const std::vector<binding> &bindings) {
    pu_log_dv(kTag, "%s", sql.c_str());
    prdb_statement *st = nullptr;
    if (!prdb_connection_prepare(c->connection, sql.c_str(), &st)) return nullptr;
    // SQL parameters are numbered from 1, unlike the result columns, which read_field counts from
    // 0.
    int index = 1;
    for (const binding &b : bindings) {
        pu_bool ok = false;
        switch (b.type) {
            case binding::as_text:
                ok = prdb_statement_bind_text(st, index, b.text,
                                              static_cast<uint32_t>(pu_str_len(b.text)));
                break;
            case binding::as_number:
                ok = prdb_statement_bind_int64(st, index, b.number);
                break;
            case binding::as_null:
                ok = prdb_statement_bind_null(st, index);
                break;
        }
        if (!ok) {
            // The caller gets null and so has nothing to free; a half-bound statement has to be
            // released here.
            prdb_statement_free(st);
            return nullptr;
        }
        ++index;
    }
    return st;
}

// For statements that return no rows; the statement is freed whether or not it ran.
pu_bool execute(xsrs_connection *c, const std::string &sql, const std::vector<binding> &bindings) {
    prdb_statement *st = prepare(c, sql, bindings);
    if (st == nullptr) return false;
    const pu_bool ok = prdb_statement_execute(st);
    prdb_statement_free(st);
    return ok;
}

// The value of a column of a record as a binding.
binding bind_field(const xsrs_schedule *s, const column &col) {
    // Text has no presence flag: a null pointer becomes SQL NULL, while an empty string is stored
    // as an empty string.
    if (col.type == kind::text) {
        const char *v = field<char *>(s, col.field);
        return v != nullptr ? binding{binding::as_text, v, 0}
                            : binding{binding::as_null, nullptr, 0};
    }
    // A cleared presence flag wins over whatever the value field holds, so a stale number is not
    // stored.
    if (!field<pu_bool>(s, col.presence)) return binding{binding::as_null, nullptr, 0};
    switch (col.type) {
        case kind::integer:
            // Widening to 64 bits keeps large values positive: 4294967295 is bound as 4294967295,
            // not as -1.
            return binding{binding::as_number, nullptr, field<uint32_t>(s, col.field)};
        case kind::flag:
            return binding{binding::as_number, nullptr, field<pu_bool>(s, col.field) ? 1 : 0};
        default:
            return binding{binding::as_number, nullptr, field<int64_t>(s, col.field)};
    }
}

// Reads result column i into the record's field of col; false when memory runs out.
bool read_field(prdb_cursor *cur, int i, const column &col, xsrs_schedule *s) {
    pu_bool is_null = false;
    prdb_cursor_is_null(cur, i, &is_null);
    if (col.type == kind::text) {
        const char *text = nullptr;
        if (!is_null) prdb_cursor_get_text(cur, i, &text);
        return xsrs_schedule_set_string(&field<char *>(s, col.field), is_null ? nullptr : text);
    }
    // The mirror of bind_field: NULL clears the presence flag and the value becomes 0 or false, so
    // a record read back has the same fields absent as the one written.
    field<pu_bool>(s, col.presence) = !is_null;
    int64_t v = 0;
    if (!is_null) prdb_cursor_get_int64(cur, i, &v);
    switch (col.type) {
        case kind::integer:
            // Keeps the low 32 bits. Values written by bind_field fit; a stored 4294967296 would
            // read as 0.
            field<uint32_t>(s, col.field) = is_null ? 0 : static_cast<uint32_t>(v);
            break;
        case kind::flag:
            field<pu_bool>(s, col.field) = !is_null && v != 0;
            break;
        default:
            field<int64_t>(s, col.field) = is_null ? 0 : v;
            break;
    }
    return true;
}

// Indexed directly by the condition's op, so the order must follow the values from XSRS_EQ to
// XSRS_LE. The range test in check_condition is what keeps the index inside the array.
const char *kOperators[] = {" = ", " > ", " >= ", " < ", " <= "};

// Checks every property of the tree; false for an unknown one, a bad kind or operator, a
// missing operand or a tree deeper than the limit.
bool check_condition(const xsrs_condition *n, int depth) {
    // The root counts as depth 0. The limit also bounds the recursion of write_condition, which
    // has no test of its own and runs only after this check.
    if (n == nullptr || depth > XSRS_CONDITION_MAX_DEPTH) return false;
    switch (n->kind) {
        case XSRS_CONDITION_LOGICAL:
            return (n->op == XSRS_AND || n->op == XSRS_OR) && check_condition(n->left, depth + 1) &&
                   check_condition(n->right, depth + 1);
        case XSRS_CONDITION_COMPARISON:
            // The value is tested for null only. What it points at must fit the column's kind, as
            // write_condition casts it without a further check.
            return n->op >= XSRS_EQ && n->op <= XSRS_LE && find_column(n->property) != nullptr &&
                   n->value != nullptr;
        case XSRS_CONDITION_NEGATION:
            return check_condition(n->left, depth + 1);
        case XSRS_CONDITION_PRESENCE:
            return find_column(n->property) != nullptr;
        default:
            return false;
    }
}

// Appends the tree's SQL (already checked) and its values.
void write_condition(const xsrs_condition *n, std::string &sql, std::vector<binding> &bindings) {
    switch (n->kind) {
        case XSRS_CONDITION_LOGICAL:
            // Both operands get parentheses, so the tree's grouping does not depend on SQL
            // precedence. An AND over (title = x OR title = y) and channel_id = z gives "( ( title
            // = ? ) OR ( title = ? ) ) AND ( channel_id = ? )", with the values bound in the order
            // x, y, z.
            sql += "( ";
            write_condition(n->left, sql, bindings);
            sql += " )";
            sql += n->op == XSRS_AND ? " AND " : " OR ";
            sql += "( ";
            write_condition(n->right, sql, bindings);
            sql += " )";
            break;
        case XSRS_CONDITION_COMPARISON: {
            const column *col = find_column(n->property);
            sql += col->name;
            sql += kOperators[n->op];
            // The value goes into the bindings rather than the text. Each question mark is
            // followed by one push, before any other node is written, which keeps the two in step.
            sql += "?";
            // The column's kind decides how the untyped value is read: a string for text, an
            // int64_t for time, and a uint32_t for both integer and flag. A caller filtering on a
            // flag must therefore pass a uint32_t, although the record holds a pu_bool.
            if (col->type == kind::text) {
                bindings.push_back({binding::as_text, static_cast<const char *>(n->value), 0});
            } else if (col->type == kind::time) {
                bindings.push_back(
                    {binding::as_number, nullptr, *static_cast<const int64_t *>(n->value)});
            } else {
                bindings.push_back(
                    {binding::as_number, nullptr, *static_cast<const uint32_t *>(n->value)});
            }
            break;
        }
        // SQL's NULL logic applies: negating "title = ?" does not select rows whose title is NULL,
        // because the comparison is then neither true nor false. A presence node is needed to
        // reach those.
        case XSRS_CONDITION_NEGATION:
            sql += "NOT ( ";
            write_condition(n->left, sql, bindings);
            sql += " )";
            break;
        // After check_condition only the presence kind is left here, so find_column cannot return
        // null.
        default:
            sql += "NOT ( ";
            sql += find_column(n->property)->name;
            sql += " IS NULL )";
            break;
    }
}

// The list's pieces, checked before any SQL: the selected columns, the WHERE clause with its
// values and the ORDER BY clause.
struct query_parts {
    // The order of these pointers is also the order of the result columns, by which the list reads
    // each row back into the right fields.
    std::vector<const column *> columns;
    std::string where;
    std::vector<binding> bindings;
    std::string order;
};

bool make_parts(const xsrs_condition *condition, const pu_ptr_array *columns, const pu_array *sort,
                query_parts &q) {
    // A null list means every column in table order. An empty list is different: it selects
    // nothing and is refused below, since a SELECT without columns is not valid SQL.
    if (columns != nullptr) {
        const uint32_t n = pu_array_count(columns);
        for (uint32_t i = 0; i < n; ++i) {
            const char *p = static_cast<const char *>(pu_ptr_array_get_pos(columns, i));
            const column *col = find_column(p);
            if (col == nullptr) {
                pu_log_wv(kTag, "unknown schedule property \"%s\" in a column list", p ? p : "");
                return false;
            }
            q.columns.push_back(col);
        }
    } else {
        for (const column &col : kColumns) q.columns.push_back(&col);
    }
    if (q.columns.empty()) return false;
    if (condition != nullptr) {
        if (!check_condition(condition, 0)) {
            pu_log_w(kTag, "a schedule condition names an unknown property or is malformed");
            return false;
        }
        q.where = " WHERE ";
        write_condition(condition, q.where, q.bindings);
    }
    // Without sort keys no ORDER BY is written and SQLite promises no row order, so a caller that
    // pages through the list should give keys.
    if (sort != nullptr && pu_array_count(sort) > 0) {
        q.order = " ORDER BY ";
        const uint32_t n = pu_array_count(sort);
        for (uint32_t i = 0; i < n; ++i) {
            const auto *key = static_cast<const xsrs_sort_key *>(pu_array_get_pos(sort, i));
            const column *col = find_column(key->property);
            if (col == nullptr) {
                pu_log_wv(kTag, "unknown schedule property \"%s\" in a sort list",
                          key->property ? key->property : "");
                return false;
            }
            // Earlier keys weigh more, and DESC applies to its own key alone: start_time
            // ascending, then title descending gives " ORDER BY start_time, title DESC".
            if (i > 0) q.order += ", ";
            q.order += col->name;
            if (key->descending) q.order += " DESC";
        }
    }
    return true;
}

// impl_get_schedule_list: the rows into out (appended); false frees what it appended.
pu_bool impl_get_schedule_list(xsrs_connection *c, const query_parts &q, uint32_t starting_index,
                               uint32_t requested_count, pu_array *out, uint32_t *read) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < q.columns.size(); ++i) {
        if (i > 0) sql += ", ";
        sql += q.columns[i]->name;
    }
    sql += " FROM schedule" + q.where + q.order;
    // A requested count of 0 means no limit. Start 10 with count 5 gives " LIMIT 5 OFFSET 10";
    // start 10 with count 0 gives " LIMIT -1 OFFSET 10", where -1 is SQLite's way to say
    // unlimited.
    if (requested_count != 0) {
        sql += " LIMIT " + std::to_string(requested_count);
    } else if (starting_index != 0) {
        sql += " LIMIT -1";  // SQLite takes an offset only after a limit
    }
    if (starting_index != 0) sql += " OFFSET " + std::to_string(starting_index);
    prdb_statement *st = prepare(c, sql, q.bindings);
    if (st == nullptr) return false;
    // Marks where this call's rows begin, so that a failure removes them and leaves earlier
    // elements in place.
    const uint32_t first = pu_array_count(out);
    prdb_cursor *cur = nullptr;
    pu_bool ok = prdb_statement_query(st, &cur);
    while (ok) {
        pu_bool has_row = false;
        ok = prdb_cursor_next(cur, &has_row);
        if (!ok || !has_row) break;
        xsrs_schedule s;
        // Columns that were not selected keep their initial, absent state, and the record can be
        // freed even when reading stops at its first column.
        xsrs_schedule_init(&s);
        for (size_t i = 0; ok && i < q.columns.size(); ++i) {
            ok = read_field(cur, static_cast<int>(i), *q.columns[i], &s);
        }
        // On success the array element takes over the strings of s, so s must not be freed then;
        // the line below frees it only when a read or the append failed.
        if (ok) ok = pu_array_catn(out, &s, 1);
        if (!ok) xsrs_schedule_free(&s);
    }
    // The cursor is released before the statement it reads from.
    prdb_cursor_free(cur);
    prdb_statement_free(st);
    if (!ok) {
        xsrs_schedule_array_truncate_length_object(out, first);
        return false;
    }
    *read = pu_array_count(out) - first;
    return true;
}

// impl_get_schedule_count.
pu_bool impl_get_schedule_count(xsrs_connection *c, const query_parts &q, uint32_t *total) {
    // Uses the same WHERE clause and values as the list but no limit or offset, so it gives the
    // number of matches over all pages.
    prdb_statement *st = prepare(c, "SELECT COUNT(id) FROM schedule" + q.where, q.bindings);
    if (st == nullptr) return false;
    prdb_cursor *cur = nullptr;
    pu_bool has_row = false;
    int64_t n = 0;
    pu_bool ok = prdb_statement_query(st, &cur) && prdb_cursor_next(cur, &has_row);
    if (ok && has_row) prdb_cursor_get_int64(cur, 0, &n);
    prdb_cursor_free(cur);
    prdb_statement_free(st);
    if (ok) *total = static_cast<uint32_t>(n);
    return ok;
}

// Column names and question marks are both generated from kColumns, so they agree in number and
// order. Absent fields are written as NULL rather than left out.
pu_bool impl_insert(xsrs_connection *c, const xsrs_schedule *s) {
    std::string sql = "INSERT INTO schedule ( ";
    std::vector<binding> bindings;
    for (size_t i = 0; i < kColumnCount; ++i) {
        if (i > 0) sql += ", ";
        sql += kColumns[i].name;
        bindings.push_back(bind_field(s, kColumns[i]));
    }
    sql += " ) VALUES ( ";
    for (size_t i = 0; i < kColumnCount; ++i) sql += i > 0 ? ", ?" : "?";
    sql += " )";
    return execute(c, sql, bindings);
}

// Does not look at how many rows were removed, so an id that matches no schedule is not reported
// as such.
pu_bool impl_delete(xsrs_connection *c, const char *id) {
    if (id == nullptr) return false;
    return execute(c, "DELETE FROM schedule WHERE id = ?", {{binding::as_text, id, 0}});
}

// Works on the caller's connection, so the new value belongs to the same transaction as the
// schedule change it announces.
pu_bool increment_update_id(xsrs_connection *c) {
    return with_reg(c->store, [c](kvtable *reg) {
        int32_t stored = 0;
        if (!kvtable_get_int32(reg, c->connection, kRegId, kUpdateId, &stored)) return false;
        const uint32_t old = static_cast<uint32_t>(stored);
        // The counter is unsigned but stored as an int32_t: 4294967295 is stored as -1 and is
        // followed by 1. The wrap skips 0, the value xsrs_store_open gives a new counter.
        const uint32_t next = old == UINT32_MAX ? 1 : old + 1;
        // The comparison yields a bool, as all returns of a lambda without a declared type must
        // have the same type.
        return kvtable_set_int32(reg, c->connection, kRegId, kUpdateId,
                                 static_cast<int32_t>(next)) != 0;
    });
}

}  // namespace

void xsrs_sort_list_init(pu_array *sort_list) {
    // make_parts casts the elements to xsrs_sort_key, so a sort list must have this element size.
    pu_array_init(sort_list, sizeof(xsrs_sort_key));
}

xsrs_store *xsrs_store_create(const char *path) {
    if (path == nullptr) return nullptr;
    auto *s = new (std::nothrow) xsrs_store;
    if (s == nullptr) return nullptr;
    // Stops at the first failure; the members not reached are still null when xsrs_store_free
    // cleans up.
    if (!pu_str_clone(path, &s->path) || (s->db = prdb_sqlite_db_create(path)) == nullptr ||
        (s->reg = kvtable_create("reg")) == nullptr) {
        pu_log_ev(kTag, "cannot create the schedule store of %s", path);
        xsrs_store_free(s);
        return nullptr;
    }
    return s;
}

void xsrs_store_free(xsrs_store *store) {
    if (store == nullptr) return;
    kvtable_free(store->reg);
    prdb_sqlite_db_free(store->db);
    pu_alloc_free(store->backup_path);
    pu_alloc_free(store->path);
    // The store comes from new, not pu_alloc, because its mutex needs a constructor and
    // destructor; it has to be released with delete.
    delete store;
}

// Accepts one name, "backup_filename". It has to be set before xsrs_store_open, which hands the
// path to the database; a later change is merely kept here.
pu_bool xsrs_store_set_parameter(xsrs_store *store, const char *name, const char *value) {
    if (store == nullptr || name == nullptr || value == nullptr ||
        strcmp(name, "backup_filename") != 0) {
        return false;
    }
    // Copied before the old path is freed, so running out of memory leaves the earlier setting
    // intact.
    char *copy = nullptr;
    if (!pu_str_clone(value, &copy)) return false;
    pu_alloc_free(store->backup_path);
    store->backup_path = copy;
    return true;
}

// Closes the database but keeps the object, which still has to go to xsrs_store_free.
pu_bool xsrs_store_release(xsrs_store *store) {
    return store != nullptr && prdb_sqlite_db_close(store->db);
}

pu_bool xsrs_store_open(xsrs_store *store) {
    if (store == nullptr) return false;
    // Without a configured path the backup lies beside the database, under its path plus the
    // standard suffix. The choice is kept in the store, so a later open uses it again.
    if (store->backup_path == nullptr) {
        const std::string backup = std::string(store->path) + PRDB_SQLITE_DB_BACKUP_SUFFIX;
        if (!pu_str_clone(backup.c_str(), &store->backup_path)) return false;
    }
    // The backup path must be known before the check runs, because a damaged database is restored
    // from it.
    if (!prdb_sqlite_db_set_backup_path(store->db, store->backup_path) ||
        !prdb_sqlite_db_verify(store->db)) {
        pu_log_ev(kTag, "schedule database %s fails its check and cannot be restored from %s",
                  store->path, store->backup_path);
        prdb_sqlite_db_close(store->db);
        return false;
    }
    xsrs_connection *c = xsrs_store_connect(store);
    // Both counters are prepared in one write transaction, so a failure between them does not
    // leave just one behind.
    bool ok = c != nullptr && xsrs_connection_begin_write(c);
    if (ok) {
        ok = with_reg(store, [c](kvtable *reg) {
            pu_bool has_sequence = false;
            pu_bool has_update = false;
            // A counter is set to 0 only when it does not exist yet. Resetting an existing one
            // would hand out used sequence numbers again after a restart.
            return kvtable_exists(reg, c->connection, kRegId, kSequenceNumber, &has_sequence) &&
                   (has_sequence ||
                    kvtable_set_int64(reg, c->connection, kRegId, kSequenceNumber, 0)) &&
                   kvtable_exists(reg, c->connection, kRegId, kUpdateId, &has_update) &&
                   (has_update || kvtable_set_int32(reg, c->connection, kRegId, kUpdateId, 0));
        });
        ok = ok && xsrs_connection_commit(c);
        // Also reached when the commit itself failed, so the transaction is not left open on the
        // connection.
        if (!ok) xsrs_connection_rollback(c);
    }
    xsrs_connection_free(c);
    if (!ok) {
        pu_log_ev(kTag, "cannot prepare the counters of schedule database %s", store->path);
        prdb_sqlite_db_close(store->db);
    }
    return ok;
}

xsrs_connection *xsrs_store_connect(xsrs_store *store) {
    if (store == nullptr) return nullptr;
    auto *c = static_cast<xsrs_connection *>(pu_alloc_zero(sizeof(xsrs_connection)));
    if (c == nullptr) return nullptr;
    c->store = store;
    // On failure only the wrapper is freed, and the caller sees null; on success the connection
    // belongs to the wrapper until xsrs_connection_free.
    if (!prdb_sqlite_db_open_connection(store->db, &c->connection)) {
        pu_log_ev(kTag, "cannot open a connection on schedule database %s", store->path);
        pu_alloc_free(c);
        return nullptr;
    }
    return c;
}

void xsrs_connection_free(xsrs_connection *c) {
    if (c == nullptr) return;
    prdb_connection_free(c->connection);
    pu_alloc_free(c);
}

pu_bool xsrs_connection_begin_write(xsrs_connection *c) {
    return xsrs_connection_begin(c, PRDB_TRANSACTION_WRITE);
}

pu_bool xsrs_connection_begin(xsrs_connection *c, int kind) {
    // Other transaction kinds are refused here and do not reach the database layer.
    if (c == nullptr || (kind != PRDB_TRANSACTION_READ && kind != PRDB_TRANSACTION_WRITE)) {
        return false;
    }
    return prdb_connection_begin_type(c->connection, kind);
}

pu_bool xsrs_connection_commit(xsrs_connection *c) {
    return c != nullptr && prdb_connection_commit(c->connection);
}

pu_bool xsrs_connection_rollback(xsrs_connection *c) {
    return c != nullptr && prdb_connection_rollback(c->connection);
}

pu_bool xsrs_connection_next_sequence_number(xsrs_connection *c, uint64_t *out) {
    if (c == nullptr || out == nullptr) return false;
    // Reading and storing happen under one hold of the lock, so no other reg call through this
    // store can come between them. The out value is set only after the new number was stored.
    return with_reg(c->store, [c, out](kvtable *reg) {
        int64_t stored = 0;
        if (!kvtable_get_int64(reg, c->connection, kRegId, kSequenceNumber, &stored)) {
            return false;
        }
        // The addition is done unsigned, where overflow is defined. With the counter at 0 the
        // first number handed out is 1.
        const uint64_t next = static_cast<uint64_t>(stored) + 1;
        if (!kvtable_set_int64(reg, c->connection, kRegId, kSequenceNumber,
                               static_cast<int64_t>(next))) {
            return false;
        }
        *out = next;
        return true;
    });
}

pu_bool xsrs_connection_get_update_id(xsrs_connection *c, uint32_t *out) {
    if (c == nullptr || out == nullptr) return false;
    // The cast undoes the signed storage: a stored -1 comes out as 4294967295.
    return with_reg(c->store, [c, out](kvtable *reg) {
        int32_t stored = 0;
        if (!kvtable_get_int32(reg, c->connection, kRegId, kUpdateId, &stored)) return false;
        *out = static_cast<uint32_t>(stored);
        return true;
    });
}

// Two separate statements with no transaction of their own. The caller should hold a write
// transaction and roll it back on false, or a row could stay without a new update id.
pu_bool xsrs_connection_create_schedule(xsrs_connection *c, const xsrs_schedule *schedule) {
    return c != nullptr && schedule != nullptr && impl_insert(c, schedule) &&
           increment_update_id(c);
}

pu_bool xsrs_connection_delete_schedule(xsrs_connection *c, const char *id) {
    return c != nullptr && impl_delete(c, id) && increment_update_id(c);
}

// Deletes and inserts instead of updating, so columns absent from the new record become NULL
// rather than keep old values. The update id rises once for the pair. If the insert fails the old
// row is already gone, and only the caller's rollback brings it back.
pu_bool xsrs_connection_replace_schedule(xsrs_connection *c, const xsrs_schedule *schedule) {
    return c != nullptr && schedule != nullptr && impl_delete(c, schedule->id) &&
           impl_insert(c, schedule) && increment_update_id(c);
}

// The rows, the total and the update id are each optional and come from separate statements; they
// describe the same moment only if the caller holds a transaction around the call.
pu_bool xsrs_connection_list_schedules(xsrs_connection *c, const xsrs_condition *condition,
                                       const pu_ptr_array *columns, uint32_t starting_index,
                                       uint32_t requested_count, const pu_array *sort,
                                       pu_array *out, uint32_t *total, uint32_t *update_id) {
    if (c == nullptr) return false;
    query_parts q;
    // Strings and vectors report lack of memory by throwing; it is turned into false here so that
    // no exception leaves the store.
    try {
        if (!make_parts(condition, columns, sort, q)) return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    // Emptied only after the request proved valid: a malformed condition, column or sort key
    // leaves the caller's list as it was.
    if (out != nullptr && !xsrs_schedule_array_truncate_object(out)) return false;
    uint32_t n = 0;
    pu_bool ok = true;
    try {
        if (out != nullptr) {
            ok = impl_get_schedule_list(c, q, starting_index, requested_count, out, &n);
        }
        uint32_t count = 0;
        if (ok && total != nullptr) {
            // A page that is not full ends the result, so the total follows without a second
            // query: start 20, count 10 and 7 rows read give 27. A full page may have more behind
            // it, and an empty one may start beyond the end, so both need the count.
            if (out != nullptr && n > 0 && (requested_count == 0 || n < requested_count)) {
                count = starting_index + n;
            } else {
                ok = impl_get_schedule_count(c, q, &count);
            }
            if (ok) *total = count;
        }
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (ok && update_id != nullptr) ok = xsrs_connection_get_update_id(c, update_id);
    // Failure leaves an empty list rather than part of one, even if just the total or the update
    // id could not be read.
    if (!ok && out != nullptr) xsrs_schedule_array_truncate_object(out);
    return ok;
}

pu_bool xsrs_connection_get_schedule(xsrs_connection *c, const char *id,
                                     const pu_ptr_array *columns, xsrs_schedule *out) {
    if (c == nullptr || id == nullptr || out == nullptr) return false;
    // Whatever out held is overwritten without being freed, so it must not own strings on entry.
    // After a failure it is left in its initial state.
    xsrs_schedule_init(out);
    const xsrs_condition by_id = {XSRS_CONDITION_COMPARISON, XSRS_EQ, nullptr, nullptr, "@id", id};
    pu_array found;
    xsrs_schedule_array_init(&found);
    // False covers both a failed query and an id that was not found; the caller cannot tell them
    // apart.
    bool ok = xsrs_connection_list_schedules(c, &by_id, columns, 0, 0, nullptr, &found, nullptr,
                                             nullptr) &&
              pu_array_count(&found) > 0;
    if (ok) {
        *out = *xsrs_schedule_array_get(&found, 0);
        // The assignment above copied the string pointers, so out owns them now. Resetting the
        // element keeps the array's cleanup from freeing them as well.
        xsrs_schedule_init(xsrs_schedule_array_get(&found, 0));
    }
    xsrs_schedule_array_free_object(&found);
    return ok;
}
