// Object statements of the current content database back end (see the header).
//
// Design decisions a reader would not guess:
// - Subtrees are handled by single set-based statements over the ancestor closure (table
//   child), never by walking the tree: destroying, enabling or disabling a folder of
//   thousands of objects is one or two statements.
// - A cached statement that has delivered the one row its caller needs is reset at once, so
//   no cached statement stays in the middle of a read when its transaction ends.
// - Values are always bound as parameters; the only numbers written into SQL text are oids
//   of our own making.
// - 32-bit unsigned values (update ids, flags, times) are bound as 64-bit integers so that
//   values past 2^31 are stored as the same non-negative numbers that are read back.
#include "cdsrdb/pcdsrdb_sqlite2db_object_stmt.h"

#include <sqlite3.h>
#include <string.h>

#include "av/pav_didl_name.h"
#include "cdsrdb/pcdsrdb_log.h"
#include "cdsrdb/pcdsrdb_sqlite2_sort.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Reads and writes the rows of the object tables with two kinds of statement: fixed texts fetched
// by slot from the caller's statement cache, and texts prepared for one call and finalized when it
// returns. In both, a binder fills the parameters in the order of their "?", and small helpers
// step the statement and judge the outcome. Queries that return objects keep one column order, so
// a single reader turns a result row into an owned object row. An object_cache row whose rid
// equals its own oid is no reference, hence the recurring test rid != oid. Table child holds one
// row per ancestor and descendant, written when an object is created and read by whatever acts on
// a subtree. The last functions reduce a DIDL object to sorted bytes, so that contents can be
// compared.
constexpr char tag[] = "pcdsrdb_sqlite2db";

#define FAIL(what) pcdsrdb_log_fail(tag, what)
#define FAIL_DB(handle, what) pcdsrdb_log_fail_db(tag, handle, what)

// Slots of the statement cache and their statements.
enum : uint32_t {
    // A slot number is passed to the cache together with its SQL text, and the code below pairs
    // each number with one text. Keep it so: a new statement needs a number of its own.
    slot_find_object = 3,
    slot_set_uid = 6,
    slot_child_count_up = 7,
    slot_child_count_down = 8,
    slot_insert_object = 9,
    slot_update_object = 10,
    slot_insert_object_cache = 11,
    slot_update_object_cache = 12,
    slot_insert_original_cache = 13,
    slot_update_original_cache = 14,
    slot_insert_didl = 15,
    slot_update_didl = 16,
    slot_oid_exists = 17,
    slot_copy_object_cache = 19,
    slot_get_didl = 20,
    slot_get_object_id = 21,
    slot_get_children = 25,
    slot_count_children = 26,
    slot_count_children_rated = 27,
    slot_get_children_rated = 28,
    slot_get_ancestors = 29,
    slot_insert_child = 30,
    slot_get_object = 31,
    slot_oid_range_used = 32,
    slot_reference_exists = 33,
};

// The result is read by position in pcdsrdb_sqlite2db_find_object: 0 oid, 1 pid, 2 rid, 3 type, 4
// type2, 5 uid, 6 enable. A column put in the middle would shift the ones after it.
constexpr char sql_find_object[] =
    "SELECT oc.oid, oc.pid, oc.rid, oc.type, oc.type2, o.uid, oc.enable FROM object_cache oc "
    "JOIN object o USING (oid) WHERE oc.object_id = ? LIMIT 1";
constexpr char sql_set_uid[] = "UPDATE object SET uid = ? WHERE oid = ?";
// The count changes relative to the stored value inside SQL, so a caller neither reads it first
// nor can write back a stale number.
constexpr char sql_child_count_up[] =
    "UPDATE object SET child_count = child_count + 1 WHERE oid = ?";
constexpr char sql_child_count_down[] =
    "UPDATE object SET child_count = child_count - 1 WHERE oid = ?";
constexpr char sql_insert_object[] =
    "INSERT INTO object (oid, restricted, dlna_managed, uid, child_count) VALUES (?, ?, ?, ?, ?)";
// child_count is left out on purpose of this list: rewriting an object keeps the count that the up
// and down statements maintain, whereas the insert above sets its first value.
constexpr char sql_update_object[] =
    "UPDATE object SET oid = ?, restricted = ?, dlna_managed = ?, uid = ? WHERE oid = ?";
// is_disable_root is not among the columns, so a new row takes that column's default. The order of
// the 22 columns is the order in which pcdsrdb_sqlite2db_write_object_cache binds its values.
constexpr char sql_insert_object_cache[] =
    "INSERT INTO object_cache (oid, pid, rid, type, type2, enable, sptv_common_catv, title, "
    "date_is_null, date, album_is_null, album, original_track_number, pemra_last_play_time, "
    "pemra_object_create_time, pemra_play_count, pemra_info, object_id, sptv_common, "
    "common_catv, creator, upnp_class) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?)";
// Same column order as the insert, so that one sequence of binds serves both; only the oid of the
// WHERE clause comes on top as a last parameter. is_disable_root is not touched, so rewriting an
// object does not change that mark.
constexpr char sql_update_object_cache[] =
    "UPDATE object_cache SET oid = ?, pid = ?, rid = ?, type = ?, type2 = ?, enable = ?, "
    "sptv_common_catv = ?, title = ?, date_is_null = ?, date = ?, album_is_null = ?, album = ?, "
    "original_track_number = ?, pemra_last_play_time = ?, pemra_object_create_time = ?, "
    "pemra_play_count = ?, pemra_info = ?, object_id = ?, sptv_common = ?, common_catv = ?, "
    "creator = ?, upnp_class = ? WHERE oid = ?";
constexpr char sql_insert_original_cache[] =
    "INSERT INTO original_cache (oid, pemra_file, pemra_info, date, is_video, "
    "pemra_last_play_time) VALUES (?, ?, ?, ?, ?, ?)";
constexpr char sql_update_original_cache[] =
    "UPDATE original_cache SET oid = ?, pemra_file = ?, pemra_info = ?, date = ?, is_video = ?, "
    "pemra_last_play_time = ? WHERE oid = ?";
// Without a column list the values go in by the table's own column order, so the oid must be bound
// before the text.
constexpr char sql_insert_didl[] = "INSERT INTO didl VALUES(?, ?)";
constexpr char sql_update_didl[] = "UPDATE didl SET oid = ?, didl = ? WHERE oid = ?";
constexpr char sql_oid_exists[] = "SELECT 1 FROM object WHERE oid = ?";
// BETWEEN includes both ends, so a range of one oid is asked for with first equal to last. One hit
// is enough, hence the LIMIT.
constexpr char sql_oid_range_used[] = "SELECT 1 FROM object WHERE oid BETWEEN ? AND ? LIMIT 1";
// The closure rows of a new object are read and inserted one by one: one INSERT ... SELECT
// reading the table it writes would first be copied into a temporary table and need a
// statement journal, for every object created.
constexpr char sql_get_ancestors[] = "SELECT pid FROM child WHERE oid = ?";
// The values are the ancestor first and the descendant second, the reverse of what a reader may
// expect from a table keyed by object. Swapped, every query over subtrees would look upwards
// instead of down.
constexpr char sql_insert_child[] = "INSERT INTO child VALUES (?, ?)";
// There is no column list, so the SELECT must give one value for each column of object_cache in
// the table's order, including is_disable_root. A column added to the table has to be added here
// too, or the statement no longer prepares. The parameters are the new oid, pid, rid, the new
// object id and the oid of the row to copy.
constexpr char sql_copy_object_cache[] =
    "INSERT INTO object_cache SELECT ?,?,?,type,type2,enable,sptv_common_catv,is_disable_root,"
    "title,date_is_null,date,album_is_null,album,original_track_number,pemra_last_play_time,"
    "pemra_object_create_time,pemra_play_count,pemra_info,?,sptv_common,common_catv,creator,"
    "upnp_class FROM object_cache WHERE oid = ?";
constexpr char sql_get_didl[] = "SELECT didl FROM didl WHERE oid = ?";
constexpr char sql_get_object_id[] = "SELECT object_id FROM object_cache WHERE oid = ?";
// The id of a reference's target, read with the page: a category page is all references, and
// a statement of its own for each would cost more than the row.
#define REF_OBJECT_ID \
    "(SELECT t.object_id FROM object_cache t WHERE t.oid = oc.rid AND oc.rid != oc.oid)"
// A page of children: the page's oids are chosen in the covering (pid, enable) index first, so
// that the rows skipped by the offset cost no look-up in the object table.
constexpr char sql_get_children[] =
    "SELECT oid,object_id,pid,rid,type,restricted,dlna_managed,child_count," REF_OBJECT_ID
    " FROM object_cache oc "
    "JOIN object o USING(oid) WHERE oc.oid IN (SELECT oid FROM object_cache WHERE pid = ? AND "
    "enable = 1 ORDER BY oid LIMIT ? OFFSET ?) ORDER BY oid";
// Must keep the conditions of sql_get_children, as the rated count must keep those of the rated
// page; otherwise the total reported would not match the rows that paging delivers.
constexpr char sql_count_children[] =
    "SELECT count(*) FROM object_cache oc WHERE pid = ? AND enable = 1";
constexpr char sql_count_children_rated[] =
    "SELECT count(*) FROM object_cache oc WHERE pid = ? AND enable = 1 AND sptv_common_catv = 1";
constexpr char sql_get_children_rated[] =
    "SELECT oid,object_id,pid,rid,type,restricted,dlna_managed,child_count," REF_OBJECT_ID
    " FROM object_cache oc "
    "JOIN object o USING(oid) WHERE oc.oid IN (SELECT oid FROM object_cache WHERE pid = ? AND "
    "enable = 1 AND sptv_common_catv = 1 ORDER BY oid LIMIT ? OFFSET ?) ORDER BY oid";
// Eight columns, without the id of a reference's target: the row reader looks at the column count
// and leaves that field NULL. The condition enable = 1 makes a disabled object look like one that
// is absent.
constexpr char sql_get_object[] =
    "SELECT oid,object_id,pid,rid,type,restricted,dlna_managed,child_count FROM object_cache oc "
    "JOIN object o USING(oid) WHERE oc.oid = ? AND enable = 1";
// Asked for every reference a categorizer makes. An item has a handful of references while a
// category container may hold every track, so the look-up goes through the rid index: the "+"
// keeps SQLite from choosing the (pid, enable) index and reading the container's children.
constexpr char sql_reference_exists[] =
    "SELECT * FROM object_cache WHERE +pid = ? AND rid = ? LIMIT 1";

// The positions of these names are the contract with pcdsrdb_sqlite2db_read_object_row, which
// reads by number. The names stand unqualified because USING(oid) merges the two oid columns; a
// column name that came to exist in both tables would become ambiguous here.
constexpr char row_columns[] = "oid,object_id,pid,rid,type,restricted,dlna_managed,child_count";
// Ends in WHERE, so that a condition has to follow at once; a caller with nothing to test would
// need to append a true term such as "1".
constexpr char rows_from[] = " FROM object_cache oc JOIN object o USING(oid) WHERE ";
// The row columns of a page whose oids a subquery named page has chosen.
constexpr char page_columns[] =
    "oc.oid,oc.object_id,oc.pid,oc.rid,oc.type,o.restricted,o.dlna_managed,"
    "o.child_count," REF_OBJECT_ID;

// A statement prepared for one call, finalized when the call returns.
class owned_statement {
public:
    owned_statement() = default;
    ~owned_statement() {
        if (statement_) sqlite3_finalize(statement_);
    }
    // A copy would hold the same handle and finalize it a second time, so copying is ruled out.
    owned_statement(const owned_statement &) = delete;
    owned_statement &operator=(const owned_statement &) = delete;
    // Meant to be filled once. Preparing into the same object again would overwrite the handle
    // without finalizing the first statement, which would then stay alive on the connection.
    sqlite3_stmt **out() { return &statement_; }
    sqlite3_stmt *get() const { return statement_; }

private:
    sqlite3_stmt *statement_ = nullptr;
};

// Binds parameters in order; the first failure sticks.
class binder {
public:
    // A null statement, as from a failed fetch or prepare, starts the binder in the failed state.
    // Callers can therefore chain their binds without a test of their own and look at ok() once
    // before stepping.
    explicit binder(sqlite3_stmt *statement) : statement_(statement), ok_(statement != nullptr) {}
    binder &i64(int64_t value) {
        if (ok_) ok_ = sqlite3_bind_int64(statement_, next_, value) == SQLITE_OK;
        // The position moves on even after a failure, so that the count of parameters stays in
        // step with the calls; once ok_ is false nothing more is bound.
        ++next_;
        return *this;
    }
    binder &u32(uint32_t value) { return i64(static_cast<int64_t>(value)); }
    // A null pointer is stored as SQL NULL and so stays distinct from a value of 0.
    binder &opt_u32(const uint32_t *value) { return value ? u32(*value) : null(); }
    binder &text(const char *value) {
        if (!value) return null();
        if (ok_) {
            // The length is passed along, so it has to fit SQLite's int; a longer text fails the
            // bind instead of being cut. SQLITE_TRANSIENT makes SQLite take its own copy, so the
            // caller may free or change the text before the statement is stepped.
            size_t n = strlen(value);
            ok_ = n <= INT32_MAX && sqlite3_bind_text(statement_, next_, value, static_cast<int>(n),
                                                      SQLITE_TRANSIENT) == SQLITE_OK;
        }
        ++next_;
        return *this;
    }
    binder &null() {
        if (ok_) ok_ = sqlite3_bind_null(statement_, next_) == SQLITE_OK;
        ++next_;
        return *this;
    }
    bool ok() const { return ok_; }

private:
    sqlite3_stmt *statement_;
    // SQLite numbers parameters from 1, not 0.
    int next_ = 1;
    bool ok_;
};

// The limit bound for a count: 0 means no limit.
int64_t limit_of(uint32_t count) {
    // SQLite takes a negative LIMIT as no limit, while LIMIT 0 would return nothing. So a count of
    // 0 becomes -1 and a count of 20 stays 20, and an offset can still be given without a limit.
    return count == 0 ? -1 : static_cast<int64_t>(count);
}

// One step of a statement that returns no rows.
pu_bool run(sqlite3_stmt *statement) {
    // Only a failing step counts as failure; done is not looked at. An UPDATE or DELETE that
    // matches no row therefore succeeds, and callers that need to know whether a row was there
    // must ask separately.
    pu_bool done = false;
    return pcdsrdb_sqlite2db_step(statement, &done);
}

// One step that must deliver a row.
pu_bool step_row(sqlite3_stmt *statement) {
    // No row is treated like an error, so callers built on this cannot tell a missing object from
    // a failed read. Look-ups that need the difference step the statement themselves and look at
    // done.
    pu_bool done = false;
    return pcdsrdb_sqlite2db_step(statement, &done) && !done;
}

// Prepares the text, which the caller has completed with a NUL.
pu_bool prepare_text(sqlite3 *handle, const pu_uchar_array *text, owned_statement *statement) {
    // Appends to the text are mostly left unchecked while it is being built, because a failed one
    // marks the array. This test catches them all, before a truncated statement could reach
    // SQLite.
    if (text->failed) return false;
    return pcdsrdb_sqlite2db_prepare(handle, pu_uchar_array_str(text), statement->out());
}

pu_bool prepare(sqlite3 *handle, const char *sql, owned_statement *statement) {
    return pcdsrdb_sqlite2db_prepare(handle, sql, statement->out());
}

// Runs a statement bound to one oid (twice when twice is set) that returns no rows.
pu_bool run_with_oid(sqlite3 *handle, const char *sql, int64_t oid, bool twice) {
    owned_statement st;
    if (!prepare(handle, sql, &st)) return false;
    binder b(st.get());
    b.i64(oid);
    // Needed when the text names the same oid at two "?". The number of binds must match the text:
    // a parameter left unbound is NULL in SQLite, so its comparison would match nothing and the
    // statement would still succeed.
    if (twice) b.i64(oid);
    return b.ok() && run(st.get());
}

// Appends the first column's text (empty for NULL) and a NUL.
pu_bool append_column_text(sqlite3_stmt *statement, pu_uchar_array *text) {
    // The text is fetched before its length, because fetching may convert the value to UTF-8 and
    // the length must be that of the converted form. The text is added behind whatever the array
    // already holds.
    const unsigned char *value = sqlite3_column_text(statement, 0);
    int n = sqlite3_column_bytes(statement, 0);
    if (value && n > 0 && !pu_array_catn(text, value, static_cast<uint32_t>(n))) return false;
    return pu_uchar_array_cat0(text);
}

// A copy of the column's text; NULL for a NULL column. False when the copy cannot be made.
pu_bool clone_column(sqlite3_stmt *statement, int column, char **out) {
    *out = nullptr;
    // The type is tested before the value is fetched. A null pointer from sqlite3_column_text can
    // then no longer mean an SQL NULL, only a conversion that ran out of memory, and is reported
    // as failure below.
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return true;
    const unsigned char *value = sqlite3_column_text(statement, column);
    int n = sqlite3_column_bytes(statement, column);
    if (!value) return false;
    // One byte more than the text for the closing NUL. The copy comes from pu_alloc, so its owner
    // must release it with pu_alloc_free.
    char *copy = static_cast<char *>(pu_alloc(static_cast<size_t>(n) + 1));
    if (!copy) return false;
    memcpy(copy, value, static_cast<size_t>(n));
    copy[n] = '\0';
    *out = copy;
    return true;
}

// Leaves count unchanged on failure and does not reset the statement: a caller with a cached
// statement has to do that after the value has been read.
pu_bool read_count(sqlite3_stmt *statement, uint32_t *count) {
    if (!step_row(statement)) return false;
    *count = static_cast<uint32_t>(sqlite3_column_int64(statement, 0));
    return true;
}

// Steps through the statement's rows, appending each as an object row.
pu_bool append_rows(sqlite3_stmt *statement, pu_array *rows) {
    // On success the loop has stepped the statement to its end, which also ends its read. On
    // failure the rows appended so far stay in the array and belong to the caller.
    for (;;) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(statement, &done)) return false;
        if (done) return true;
        pcdsrdb_sqlite2_object_row row;
        pcdsrdb_sqlite2_object_row_init(&row);
        // A failed read has already released its partial row, so there is nothing to free here.
        if (!pcdsrdb_sqlite2db_read_object_row(statement, &row)) return false;
        // The array takes the row's bytes and with them ownership of its pointers. Only when the
        // append fails does the row still belong to this function and have to be freed.
        if (!pu_array_catn(rows, &row, 1)) {
            pcdsrdb_sqlite2_object_row_free(&row);
            return false;
        }
    }
}

void cat_uint64(pu_uchar_array *text, uint64_t value) {
    // The largest unsigned 64-bit value has 20 digits, so 24 bytes are enough. A failed append
    // shows in the array's failed flag.
    char digits[24];
    size_t n = pu_str_fmt_uint64(digits, value);
    pu_array_catn(text, digits, static_cast<uint32_t>(n));
}

// The four statements of the reference parents; remove counts only enabled references.
const char *adjust_sql(int32_t type, pu_bool add) {
    // For an item the outer WHERE finds the containers that hold a reference to it, and the inner
    // query counts how many each one holds. A container with child_count 5 and two such references
    // goes to 7 on add and to 3 on remove. The update id is written to the same containers in the
    // same statement.
    if (type == 1) {
        return add ? "UPDATE object SET uid = ?, child_count = child_count  +  (SELECT count(*) "
                     "FROM object_cache o2 WHERE o2.pid = object.oid AND o2.rid = ? AND o2.rid != "
                     "o2.oid) where oid IN (select pid from object_cache where rid = ? AND rid != "
                     "oid)"
                   : "UPDATE object SET uid = ?, child_count = child_count  -  (SELECT count(*) "
                     "FROM object_cache o2 WHERE o2.pid = object.oid AND o2.rid = ? AND o2.rid != "
                     "o2.oid AND o2.enable = 1) where oid IN (select pid from object_cache where "
                     "rid = ? AND rid != oid)";
    }
    // For any other type the references meant are those to objects below the given one, found
    // through child. The two "?" after the update id both take the same oid, as in the item form,
    // so one sequence of binds fits all four texts.
    return add ? "UPDATE object SET uid = ?, child_count = child_count  +  (SELECT count(*) FROM "
                 "object_cache o2 WHERE o2.pid = object.oid AND o2.rid != o2.oid AND o2.rid IN "
                 "(SELECT oid FROM child c WHERE c.pid = ?)) where oid IN (select pid from "
                 "object_cache where rid != oid AND rid IN (select oid from child where pid = ?))"
               : "UPDATE object SET uid = ?, child_count = child_count  -  (SELECT count(*) FROM "
                 "object_cache o2 WHERE o2.pid = object.oid AND o2.rid != o2.oid AND o2.rid IN "
                 "(SELECT oid FROM child c WHERE c.pid = ?) AND o2.enable = 1) where oid IN "
                 "(select pid from object_cache where rid != oid AND rid IN (select oid from child "
                 "where pid = ?))";
}

const char *count_sql(uint32_t kind, bool descendants) {
    switch (kind) {
        case PCDSRDB_SQLITE2_COUNT_ENABLED:
            // The two directions differ only in which column of child is fixed: pid = ? yields the
            // oids below the object, oid = ? yields the pids above it. The object itself is in
            // neither set, as child holds no row that pairs an object with itself.
            return descendants ? "SELECT count(*) FROM object_cache WHERE oid IN (SELECT oid FROM "
                                 "child WHERE pid = ?) AND enable = 1"
                               : "SELECT count(*) FROM object_cache WHERE oid IN (SELECT pid FROM "
                                 "child WHERE oid = ?) AND enable = 1";
        case PCDSRDB_SQLITE2_COUNT_DISABLED:
            return descendants ? "SELECT count(*) FROM object_cache WHERE oid IN (SELECT oid FROM "
                                 "child WHERE pid = ?) AND enable = 0"
                               : "SELECT count(*) FROM object_cache WHERE oid IN (SELECT pid FROM "
                                 "child WHERE oid = ?) AND enable = 0";
        case PCDSRDB_SQLITE2_COUNT_REFERENCES:
            return descendants ? "SELECT count(*) FROM object_cache WHERE oid IN (SELECT oid FROM "
                                 "child WHERE pid = ?) AND rid != oid"
                               : "SELECT count(*) FROM object_cache WHERE oid IN (SELECT pid FROM "
                                 "child WHERE oid = ?) AND rid != oid";
        // An unknown kind has no text, and count_related turns the null into a failure before
        // anything is prepared.
        default:
            return nullptr;
    }
}

pu_bool count_related(sqlite3 *handle, int64_t oid, uint32_t kind, bool descendants,
                      uint32_t *count) {
    const char *sql = count_sql(kind, descendants);
    owned_statement st;
    if (!sql || !prepare(handle, sql, &st) || !binder(st.get()).i64(oid).ok() ||
        !read_count(st.get(), count)) {
        return false;
    }
    return true;
}

// Reads the temporary view tmp, which pcdsrdb_sqlite2db_get_empty_containers must have created on
// the same handle. An entry is left out when another entry of the view is its ancestor, so only
// the topmost containers are returned: if A holds B and both are in the view, the result is A
// alone.
pu_bool rows_by_structure(sqlite3 *handle, pu_str_array *object_ids) {
    owned_statement st;
    if (!prepare(handle,
                 "select oc.object_id from tmp INNER JOIN object_cache oc USING(oid) WHERE oid NOT "
                 "IN (select DISTINCT v2.oid from tmp AS v, tmp AS v2  WHERE EXISTS (select * "
                 "from child c WHERE c.pid = v.oid AND c.oid = v2.oid))",
                 &st)) {
        return false;
    }
    for (;;) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(st.get(), &done)) return false;
        if (done) return true;
        const char *id = reinterpret_cast<const char *>(sqlite3_column_text(st.get(), 0));
        if (!pu_str_array_cato(object_ids, id ? id : "")) return false;
    }
}

// Canonical form: tagged, length-prefixed fields, so that no two different objects can meet.
void put_field(pu_uchar_array *out, char kind, const char *text) {
    // A field is one tag byte, four length bytes with the lowest first, one presence byte and then
    // the text. "ab" under 'v' becomes 'v', 2, 0, 0, 0, 1, 'a', 'b'. A null text has length 0 and
    // presence 0, an empty text length 0 and presence 1, so the two stay different.
    uint32_t n = text ? static_cast<uint32_t>(strlen(text)) : 0;
    uint8_t head[5] = {static_cast<uint8_t>(kind), static_cast<uint8_t>(n),
                       static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                       static_cast<uint8_t>(n >> 24)};
    pu_array_catn(out, head, sizeof head);
    if (text == nullptr) {
        pu_uchar_array_cato(out, 0);
    } else {
        pu_uchar_array_cato(out, 1);
        pu_array_catn(out, text, n);
    }
}

// Names are compared by pointer, which works only because attribute names are interned. Two
// objects that differ just in these four attributes get the same canonical form: where an object
// sits and how many children it has do not count as content.
bool skipped_attribute(const char *name) {
    return name == pav_didl_attribute_name_id() || name == pav_didl_attribute_name_parent_id() ||
           name == pav_didl_attribute_name_ref_id() ||
           name == pav_didl_attribute_name_child_count();
}

// An entry to sort: the name it sorts by, its position in the document (which keeps entries
// of one name in document order) and the entry itself.
struct sort_entry {
    const char *name;
    uint32_t position;
    const void *entry;
};

int compare_entries(const void *a, const void *b, void *) {
    const auto *x = static_cast<const sort_entry *>(a);
    const auto *y = static_cast<const sort_entry *>(b);
    // A missing name sorts as an empty one, so strcmp never receives a null pointer.
    int d = strcmp(x->name ? x->name : "", y->name ? y->name : "");
    if (d != 0) return d;
    // Positions within one list are distinct, so two different entries never compare equal and the
    // result does not depend on whether the sort is stable. Comparing instead of subtracting
    // avoids a wrap of the unsigned values.
    return x->position < y->position ? -1 : (x->position > y->position ? 1 : 0);
}

pu_bool put_attributes(pu_uchar_array *out, const pav_didl_object_attribute_array *list,
                       bool object_level) {
    pu_array sorted;
    pu_array_init(&sorted, sizeof(sort_entry));
    // A missing list is the same as an empty one: nothing is collected and only the end mark below
    // is written.
    for (uint32_t i = 0; list && i < list->count; ++i) {
        const pav_didl_object_attribute *a = &list->attributes[i];
        // Only the object's own attributes are filtered. An attribute of the same name on a
        // property is part of the content and stays in.
        if (object_level && skipped_attribute(a->name)) continue;
        // The entry points into the caller's list instead of copying it, so the list must not
        // change until the fields have been written.
        sort_entry e = {a->name, i, a};
        pu_array_catn(&sorted, &e, 1);
    }
    pu_bool ok = !sorted.failed && pu_array_sort(&sorted, compare_entries, nullptr);
    for (uint32_t i = 0; ok && i < pu_array_count(&sorted); ++i) {
        const auto *e = static_cast<const sort_entry *>(pu_array_get_pos(&sorted, i));
        const auto *a = static_cast<const pav_didl_object_attribute *>(e->entry);
        put_field(out, 'a', a->name);
        put_field(out, 'v', a->value);
    }
    // Closes the list even when it is empty, so that the form shows where the attributes of one
    // element stop and what follows begins.
    put_field(out, 'e', nullptr);
    pu_array_free(&sorted);
    return ok;
}

}  // namespace

pu_bool pcdsrdb_sqlite2db_append_visibility(pu_uchar_array *text,
                                            const pcdsrdb_sqlite2_visibility *filter) {
    // No filter means that everything is visible; the constant 1 keeps the caller's "AND ( ... )"
    // valid. The condition is appended without outer brackets, so callers put their own around it,
    // and its column names are unqualified.
    if (!filter) return pu_uchar_array_cats(text, "1");
    const char *mode = nullptr;
    switch (filter->enable_mode) {
        case PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED:
            mode = "enable = 1";
            break;
        case PCDSRDB_SQLITE2_ENABLE_MODE_DISABLED:
            mode = "enable = 0";
            break;
        case PCDSRDB_SQLITE2_ENABLE_MODE_ALL:
            // A neutral term, because " AND " and the rating condition follow in any case.
            mode = "1";
            break;
        default:
            // An unknown mode fails before anything is appended, rather than falling back to a
            // condition that might show too much.
            FAIL("build the visibility condition: unknown visibility kind");
            return false;
    }
    // The condition tests the kind that is not allowed. With both allowed it is 1; with only sptv
    // allowed it asks for common_catv = 1; with only catv allowed for sptv_common = 1; with
    // neither for sptv_common_catv = 1.
    const char *rating =
        filter->allow_sptv ? (filter->allow_catv ? " 1 " : " common_catv = 1 ")
                           : (filter->allow_catv ? " sptv_common = 1 " : " sptv_common_catv = 1 ");
    pu_uchar_array_cats(text, mode);
    pu_uchar_array_cats(text, " AND ");
    if (!pu_uchar_array_cats(text, rating)) {
        FAIL("append the rating condition");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_read_object_row(sqlite3_stmt *statement,
                                          pcdsrdb_sqlite2_object_row *row) {
    // Columns are read by number: 0 oid, 1 object id, 2 pid, 3 rid, 4 type, 5 restricted, 6
    // dlna_managed, 7 child count and, in some queries, 8 the id of the referenced object. The row
    // must come in zeroed, because a failure frees its pointer fields whether or not they have
    // been filled.
    row->oid = sqlite3_column_int64(statement, 0);
    row->pid = sqlite3_column_int64(statement, 2);
    row->type = sqlite3_column_int(statement, 4);
    row->child_count = sqlite3_column_int(statement, 7);
    pu_bool ok = clone_column(statement, 1, &row->object_id);
    int64_t rid = sqlite3_column_int64(statement, 3);
    // A stored rid equal to the oid means no reference, which the row shows as a null pointer.
    if (ok && rid != row->oid) {
        row->rid = static_cast<int64_t *>(pu_alloc(sizeof(int64_t)));
        ok = row->rid != nullptr;
        if (ok) *row->rid = rid;
    }
    // A NULL column stays a null pointer, apart from a stored 0; any other number becomes 1.
    if (ok && sqlite3_column_type(statement, 5) != SQLITE_NULL) {
        row->restricted = static_cast<uint8_t *>(pu_alloc(1));
        ok = row->restricted != nullptr;
        if (ok) *row->restricted = sqlite3_column_int64(statement, 5) != 0 ? 1 : 0;
    }
    if (ok) ok = clone_column(statement, 6, &row->dlna_managed);
    // The ninth column exists only in the page queries, so the column count is checked before it
    // is read. For an object that is no reference it is not read at all.
    if (ok && row->rid && sqlite3_column_count(statement) > 8)
        ok = clone_column(statement, 8, &row->ref_object_id);
    // What was allocated is freed and the row zeroed again, so a caller that frees the row after a
    // failure does not free the same memory twice.
    if (!ok) {
        pcdsrdb_sqlite2_object_row_free(row);
        pcdsrdb_sqlite2_object_row_init(row);
        FAIL("read an object row");
    }
    return ok;
}

pu_bool pcdsrdb_sqlite2db_find_object(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                      const char *object_id, int64_t *oid, int64_t *pid,
                                      int64_t *rid, int32_t *type, int32_t *type2, uint32_t *uid,
                                      pu_bool *enable) {
    sqlite3_stmt *st =
        pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_find_object, sql_find_object);
    pu_bool done = false;
    // The id is tested before the statement is used. A false result covers both a failed query and
    // an unknown id, and in either case the outputs keep their old values.
    if (!object_id || !binder(st).text(object_id).ok() || !pcdsrdb_sqlite2db_step(st, &done)) {
        FAIL_DB(handle, "look up an object by its id");
        return false;
    }
    if (done) {
        // Callers probe for objects that need not exist; they report what it means.
        pu_log_dv(tag, "no object with id %s", object_id);
        return false;
    }
    int64_t found = sqlite3_column_int64(st, 0);
    int64_t referenced = sqlite3_column_int64(st, 2);
    // Each output may be null when the caller does not need it.
    if (oid) *oid = found;
    if (pid) *pid = sqlite3_column_int64(st, 1);
    // Here "no reference" is reported as 0, unlike the object row, which uses a null pointer for
    // it.
    if (rid) *rid = referenced == found ? 0 : referenced;
    if (type) *type = sqlite3_column_int(st, 3);
    if (type2) *type2 = sqlite3_column_int(st, 4);
    if (uid) *uid = static_cast<uint32_t>(sqlite3_column_int64(st, 5));
    if (enable) *enable = sqlite3_column_int64(st, 6) != 0;
    // The reset comes after the last column has been read, since column values are gone once the
    // statement is reset.
    sqlite3_reset(st);
    return true;
}

pu_bool pcdsrdb_sqlite2db_get_object(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                     int64_t oid, const pcdsrdb_sqlite2_visibility *filter,
                                     pcdsrdb_sqlite2_object_row *row) {
    // Zeroed before anything can fail, so the caller may free the row whatever the result.
    pcdsrdb_sqlite2_object_row_init(row);
    // The cached text has no rating condition, so it fits only when both kinds are allowed and
    // enabled objects are wanted. Any other filter, and no filter at all, goes through the text
    // built below.
    if (filter && filter->enable_mode == PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED &&
        filter->allow_sptv && filter->allow_catv) {
        sqlite3_stmt *st =
            pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_get_object, sql_get_object);
        if (!binder(st).i64(oid).ok() || !step_row(st) ||
            !pcdsrdb_sqlite2db_read_object_row(st, row)) {
            FAIL_DB(handle, "read the object by its oid");
            return false;
        }
        sqlite3_reset(st);
        return true;
    }
    pu_uchar_array sql;
    pu_uchar_array_init(&sql);
    pu_uchar_array_cats(&sql, "SELECT ");
    pu_uchar_array_cats(&sql, row_columns);
    pu_uchar_array_cats(&sql, rows_from);
    // The brackets keep the visibility condition together as one term of the AND, whatever
    // operators it contains.
    pu_uchar_array_cats(&sql, "oc.oid = ? AND ( ");
    pu_bool ok =
        pcdsrdb_sqlite2db_append_visibility(&sql, filter) && pu_uchar_array_cats0(&sql, " ) ");
    owned_statement st;
    // An object that exists but is hidden by the filter gives no row and so fails just like an
    // unknown oid.
    ok = ok && prepare_text(handle, &sql, &st) && binder(st.get()).i64(oid).ok() &&
         step_row(st.get()) && pcdsrdb_sqlite2db_read_object_row(st.get(), row);
    pu_array_free(&sql);
    if (!ok) FAIL_DB(handle, "read the object by its oid with the rating condition");
    return ok;
}

pu_bool pcdsrdb_sqlite2db_get_object_id(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                        int64_t oid, pu_uchar_array *text) {
    sqlite3_stmt *st =
        pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_get_object_id, sql_get_object_id);
    // Appends the id and a NUL to text without clearing it first. The copy is complete before the
    // reset, which would make the column's memory invalid.
    if (!binder(st).i64(oid).ok() || !step_row(st) || !append_column_text(st, text)) {
        FAIL_DB(handle, "read the object id of an oid");
        return false;
    }
    sqlite3_reset(st);
    return true;
}

pu_bool pcdsrdb_sqlite2db_get_didl(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                   int64_t oid, pu_uchar_array *text) {
    sqlite3_stmt *st = pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_get_didl, sql_get_didl);
    if (!binder(st).i64(oid).ok() || !step_row(st) || !append_column_text(st, text)) {
        FAIL_DB(handle, "read the DIDL-Lite text of an object");
        return false;
    }
    sqlite3_reset(st);
    return true;
}

pu_bool pcdsrdb_sqlite2db_reference_exists(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                           int64_t container_oid, int64_t target_oid,
                                           pu_bool *exists) {
    sqlite3_stmt *st = pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_reference_exists,
                                                   sql_reference_exists);
    pu_bool done = false;
    // Finding nothing is a normal answer here, so the statement is stepped directly instead of
    // through step_row, and done decides the result. The columns of the row are not read.
    if (!binder(st).i64(container_oid).i64(target_oid).ok() || !pcdsrdb_sqlite2db_step(st, &done)) {
        FAIL_DB(handle, "look up a reference in a container");
        return false;
    }
    *exists = !done;
    sqlite3_reset(st);
    return true;
}

pu_bool pcdsrdb_sqlite2db_find_object_id_by_file(sqlite3 *handle, int64_t container_oid,
                                                 const char *path, pu_uchar_array *text,
                                                 pu_bool *missing) {
    // Cleared first, so that a false return with missing still false means an error, and one with
    // missing true means that the file is unknown below the container.
    if (missing) *missing = false;
    owned_statement st;
    pu_bool done = false;
    // In this text oc is original_cache and c the object that owns the file. The EXISTS asks for
    // some row r below the container whose rid is that object: a reference to it, or the object
    // itself, because its rid is its own oid. The id returned is that of the object, not of the
    // reference. The path is bound before the container.
    if (!path ||
        !prepare(handle,
                 "SELECT c.object_id FROM object_cache c JOIN original_cache oc USING(oid) WHERE "
                 "oc.pemra_file = ? AND EXISTS (SELECT * FROM child ch JOIN object_cache r ON "
                 "r.oid = ch.oid WHERE ch.pid = ? AND r.rid = c.oid) LIMIT 1",
                 &st) ||
        !binder(st.get()).text(path).i64(container_oid).ok() ||
        !pcdsrdb_sqlite2db_step(st.get(), &done)) {
        FAIL_DB(handle, "look up the object of a file in a container");
        return false;
    }
    if (done) {
        if (missing) *missing = true;
        pu_log_dv(tag, "no object for the file %s", path);
        return false;
    }
    if (!append_column_text(st.get(), text)) {
        FAIL("copy the object id of a file: out of memory");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_write_object(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                       const pcdsrdb_sqlite2_object_record *record,
                                       pu_bool update) {
    sqlite3_stmt *st = update ? pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_update_object,
                                                            sql_update_object)
                              : pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_insert_object,
                                                            sql_insert_object);
    binder b(st);
    // The first four parameters are the same in both texts. The fifth is the oid of the WHERE
    // clause for an update and the first child count for an insert, so an update ignores the
    // record's child_count.
    b.i64(record->oid).i64(record->restricted).text(record->dlna_managed).u32(record->uid);
    if (update) {
        b.i64(record->oid);
    } else {
        b.i64(record->child_count);
    }
    if (!b.ok() || !run(st)) {
        FAIL_DB(handle, "write an object row");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_write_object_cache(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                             const pcdsrdb_sqlite2_object_cache_record *record,
                                             pu_bool update) {
    sqlite3_stmt *st =
        update ? pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_update_object_cache,
                                             sql_update_object_cache)
               : pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_insert_object_cache,
                                             sql_insert_object_cache);
    binder b(st);
    // A record without a reference is stored with its own oid as rid. The tests rid != oid
    // throughout the SQL depend on this; a NULL or 0 in its place would break them.
    b.i64(record->oid).i64(record->pid).i64(record->rid ? *record->rid : record->oid);
    b.i64(record->type).i64(record->type2).i64(record->enable).i64(record->sptv_common_catv);
    b.text(record->title);
    // Despite the column's name the flag is 1 when there is a date and 0 when there is none. The
    // ORDER BY sorts it descending, which puts dated objects first. A date of 0 means none: it
    // stores flag 0 and NULL, while a date of 1000 stores 1 and 1000.
    b.i64(record->date != 0 ? 1 : 0);
    if (record->date != 0) {
        b.i64(record->date);
    } else {
        b.null();
    }
    // The same kind of flag for the album. Only a null pointer counts as absent; an empty album
    // text is stored with flag 1.
    b.i64(record->album ? 1 : 0).text(record->album);
    b.u32(record->original_track_number);
    // These four may be absent and are then stored as NULL. The calls must stay in this order,
    // since the binder knows only positions: one left out would move each later value into the
    // wrong column.
    b.opt_u32(record->last_play_time).opt_u32(record->object_create_time);
    b.opt_u32(record->play_count).opt_u32(record->info);
    b.text(record->object_id).i64(record->sptv_common).i64(record->common_catv);
    b.text(record->creator).text(record->upnp_class);
    if (update) b.i64(record->oid);
    if (!b.ok() || !run(st)) {
        FAIL_DB(handle, "write an object cache row");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_copy_object_cache(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                            const char *object_id, int64_t new_oid, int64_t pid,
                                            int64_t rid) {
    sqlite3_stmt *st = pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_copy_object_cache,
                                                   sql_copy_object_cache);
    // rid is bound twice: as the rid of the new row and, at the end, as the oid of the row to
    // copy. A new reference therefore starts with the title, date, flags and other cached values
    // of its target and differs only in oid, pid, rid and object id.
    if (!object_id || !binder(st).i64(new_oid).i64(pid).i64(rid).text(object_id).i64(rid).ok() ||
        !run(st)) {
        FAIL_DB(handle, "copy an object cache row to a new reference");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_write_original_cache(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                               const pcdsrdb_sqlite2_original_cache_record *record,
                                               pu_bool update) {
    sqlite3_stmt *st =
        update ? pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_update_original_cache,
                                             sql_update_original_cache)
               : pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_insert_original_cache,
                                             sql_insert_original_cache);
    binder b(st);
    // The date is stored as it is, so 0 stays 0 here, while the object cache turns it into NULL.
    b.i64(record->oid).text(record->pemra_file).u32(record->pemra_info).i64(record->date);
    b.i64(record->is_video).i64(static_cast<int64_t>(record->last_play_time));
    if (update) b.i64(record->oid);
    if (!b.ok() || !run(st)) {
        FAIL_DB(handle, "write an original cache row");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_write_didl(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                     int64_t oid, const char *text, pu_bool update) {
    sqlite3_stmt *st =
        update ? pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_update_didl, sql_update_didl)
               : pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_insert_didl, sql_insert_didl);
    binder b(st);
    b.i64(oid).text(text);
    if (update) b.i64(oid);
    if (!b.ok() || !run(st)) {
        FAIL_DB(handle, "write the DIDL-Lite text of an object");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_get_closure(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                      int64_t parent_oid, pu_uint64_array *closure) {
    // The list is replaced, not extended. It ends up as what a new child of the parent needs: the
    // ancestors of the parent plus the parent itself. If parent 9 lies in 5 and 5 in 1, child
    // gives 1 and 5, and the result is 1, 5 and 9. It depends on the parent alone, so it can serve
    // several new objects in that parent.
    pu_array_truncate(closure);
    sqlite3_stmt *get =
        pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_get_ancestors, sql_get_ancestors);
    pu_bool ok = binder(get).i64(parent_oid).ok();
    while (ok) {
        pu_bool done = false;
        ok = pcdsrdb_sqlite2db_step(get, &done);
        if (!ok || done) break;
        const auto pid = static_cast<uint64_t>(sqlite3_column_int64(get, 0));
        ok = pu_array_catn(closure, &pid, 1);
    }
    if (get) sqlite3_reset(get);  // no read cursor stays open on the table it writes
    const auto parent = static_cast<uint64_t>(parent_oid);
    // child has no row for an object as its own ancestor, so the parent is not among the rows read
    // and has to be added here. For the root container it is the only entry.
    ok = ok && pu_array_catn(closure, &parent, 1);
    if (!ok) FAIL_DB(handle, "read the ancestors of a container");
    return ok;
}

pu_bool pcdsrdb_sqlite2db_insert_closure(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                         const pu_uint64_array *closure, int64_t new_oid) {
    // An object is never among its own ancestors, so these rows are new, once each.
    const uint32_t count = pu_array_count(closure);
    pu_bool ok = true;
    // For the closure 1, 5, 9 and the new object 12 this writes the rows (1, 12), (5, 12) and (9,
    // 12). It stops at the first failure and leaves the rows already written to the caller's
    // transaction to undo.
    for (uint32_t i = 0; ok && i < count; ++i) {
        sqlite3_stmt *insert =
            pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_insert_child, sql_insert_child);
        ok = binder(insert)
                 .i64(static_cast<int64_t>(pu_uint64_array_get(closure, i)))
                 .i64(new_oid)
                 .ok() &&
             run(insert);
    }
    if (!ok) FAIL_DB(handle, "insert the ancestor rows of a new object");
    return ok;
}

pu_bool pcdsrdb_sqlite2db_insert_ancestors(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                           int64_t parent_oid, int64_t new_oid) {
    // A parent of -1 marks the root container, which has no ancestors and so needs no rows.
    if (parent_oid == -1) return true;
    pu_uint64_array closure;
    pu_uint64_array_init(&closure);
    pu_bool ok = pcdsrdb_sqlite2db_get_closure(handle, statements, parent_oid, &closure) &&
                 pcdsrdb_sqlite2db_insert_closure(handle, statements, &closure, new_oid);
    pu_array_free(&closure);
    if (!ok) FAIL_DB(handle, "insert the ancestors of a new object");
    return ok;
}

pu_bool pcdsrdb_sqlite2db_change_child_count(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                             int64_t oid, pu_bool increment) {
    sqlite3_stmt *st = increment
                           ? pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_child_count_up,
                                                         sql_child_count_up)
                           : pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_child_count_down,
                                                         sql_child_count_down);
    if (!binder(st).i64(oid).ok() || !run(st)) {
        FAIL_DB(handle, "change the child count of a container");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_set_uid(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements, int64_t oid,
                                  uint32_t uid) {
    sqlite3_stmt *st = pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_set_uid, sql_set_uid);
    if (!binder(st).u32(uid).i64(oid).ok() || !run(st)) {
        FAIL_DB(handle, "store the update id of an object");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_get_children(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                       int64_t container_oid, uint32_t offset, uint32_t count,
                                       const pcdsrdb_sqlite2_visibility *filter, pu_array *rows,
                                       const pu_str_array *sort_keys) {
    // An empty list of sort keys is the same as none, so it does not keep a call from the cached
    // statements.
    const bool sorted = sort_keys && pu_array_count(&sort_keys->list) > 0;
    // Equal flags are the two cases with a cached text: both set needs no rating condition, both
    // clear needs sptv_common_catv = 1. With just one set the condition is on a different column,
    // and the text is built below.
    if (filter && !sorted && filter->enable_mode == PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED &&
        filter->allow_sptv == filter->allow_catv) {
        sqlite3_stmt *st =
            filter->allow_sptv
                ? pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_get_children,
                                              sql_get_children)
                : pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_get_children_rated,
                                              sql_get_children_rated);
        // The statement is stepped to its end on success, so it needs no reset here.
        if (!binder(st).i64(container_oid).i64(limit_of(count)).i64(offset).ok() ||
            !append_rows(st, rows)) {
            FAIL_DB(handle, "read the children of a container");
            return false;
        }
        return true;
    }
    // Offset 0 with count 0 asks for all children and takes the simpler text without a subquery.
    // An offset alone still counts as limited and is bound with a LIMIT of -1.
    const bool limited = offset != 0 || count != 0;
    pu_uchar_array sql;
    pu_uchar_array_init(&sql);
    pu_uchar_array_cats(&sql, "SELECT ");
    pu_bool ok = true;
    if (limited) {
        // The page's oids are chosen first, in the object cache alone: with the sort and the
        // visibility in one index, the children before the page are skipped in that index
        // without a look-up of their rows, which in a category of every track are thousands.
        // The CROSS JOIN keeps the page in the outer loop, so the rows come in its order.
        pu_uchar_array_cats(&sql, page_columns);
        // Opens a subquery that the limited branch further down closes with ") page"; the two must
        // be kept together. The outer columns are qualified with oc and o because its joins use
        // ON, which leaves oid present in three tables.
        pu_uchar_array_cats(&sql, " FROM (SELECT oc.oid FROM object_cache oc WHERE pid = ? AND ( ");
        ok = pcdsrdb_sqlite2db_append_visibility(&sql, filter);
        pu_uchar_array_cats(&sql, " ) ");
    } else {
        pu_uchar_array_cats(&sql, row_columns);
        pu_uchar_array_cats(&sql, rows_from);
        pu_uchar_array_cats(&sql, "pid = ? AND ( ");
        ok = pcdsrdb_sqlite2db_append_visibility(&sql, filter);
        pu_uchar_array_cats(&sql, " ) ");
    }
    // Unsorted pages come in the order of creation, so that paging is stable whatever index
    // the query uses.
    if (sorted)
        ok = ok && pcdsrdb_sqlite2db_append_order_by(&sql, sort_keys);
    else
        pu_uchar_array_cats(&sql, " ORDER BY oc.oid");
    // The LIMIT has to follow the ORDER BY inside the subquery: the page is cut from the sorted
    // list, and only the oids that remain are joined to their full rows.
    if (limited)
        pu_uchar_array_cats(&sql,
                            " LIMIT ? OFFSET ?) page CROSS JOIN object_cache oc "
                            "ON oc.oid = page.oid CROSS JOIN object o ON "
                            "o.oid = page.oid");
    ok = ok && pu_uchar_array_cat0(&sql);
    owned_statement st;
    ok = ok && prepare_text(handle, &sql, &st);
    pu_array_free(&sql);
    if (ok) {
        binder b(st.get());
        b.i64(container_oid);
        // The unlimited text has no LIMIT and OFFSET parameters, and binding to a position that
        // does not exist would fail the whole call.
        if (limited) b.i64(limit_of(count)).i64(offset);
        ok = b.ok() && append_rows(st.get(), rows);
    }
    if (!ok) FAIL_DB(handle, "read the sorted children of a container");
    return ok;
}

pu_bool pcdsrdb_sqlite2db_count_children(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                         int64_t container_oid,
                                         const pcdsrdb_sqlite2_visibility *filter,
                                         uint32_t *count) {
    // The same split of cases as in pcdsrdb_sqlite2db_get_children, so that a page and its total
    // use the same conditions. A change to one needs the same change in the other.
    if (filter && filter->enable_mode == PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED &&
        filter->allow_sptv == filter->allow_catv) {
        sqlite3_stmt *st =
            filter->allow_sptv
                ? pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_count_children,
                                              sql_count_children)
                : pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_count_children_rated,
                                              sql_count_children_rated);
        if (!binder(st).i64(container_oid).ok() || !read_count(st, count)) {
            FAIL_DB(handle, "count the children of a container");
            return false;
        }
        sqlite3_reset(st);
        return true;
    }
    pu_uchar_array sql;
    pu_uchar_array_init(&sql);
    pu_uchar_array_cats(&sql, "SELECT count(*)");
    pu_uchar_array_cats(&sql, rows_from);
    pu_uchar_array_cats(&sql, "pid = ? AND ( ");
    pu_bool ok =
        pcdsrdb_sqlite2db_append_visibility(&sql, filter) && pu_uchar_array_cats0(&sql, " ) ");
    owned_statement st;
    ok = ok && prepare_text(handle, &sql, &st) && binder(st.get()).i64(container_oid).ok() &&
         read_count(st.get(), count);
    pu_array_free(&sql);
    if (!ok) FAIL_DB(handle, "count the visible children of a container");
    return ok;
}

pu_bool pcdsrdb_sqlite2db_get_disabled_roots(sqlite3 *handle, uint32_t offset, uint32_t count,
                                             pu_array *rows, const pu_str_array *sort_keys) {
    pu_uchar_array sql;
    pu_uchar_array_init(&sql);
    pu_uchar_array_cats(&sql, "SELECT ");
    pu_uchar_array_cats(&sql, row_columns);
    pu_uchar_array_cats(&sql, rows_from);
    // The mark is set by pcdsrdb_sqlite2db_set_enable on the object that was disabled and on the
    // references to it, not on what lies below, so a disabled folder is listed without its
    // contents. No visibility filter applies here. The trailing space separates the number from
    // the LIMIT when there is no ORDER BY.
    pu_uchar_array_cats(&sql, "is_disable_root = 1 ");
    pu_bool ok = pcdsrdb_sqlite2db_append_order_by(&sql, sort_keys) &&
                 pu_uchar_array_cats0(&sql, " LIMIT ? OFFSET ?");
    owned_statement st;
    ok = ok && prepare_text(handle, &sql, &st) &&
         binder(st.get()).i64(limit_of(count)).i64(offset).ok() && append_rows(st.get(), rows);
    pu_array_free(&sql);
    if (!ok) FAIL_DB(handle, "read the disabled roots");
    return ok;
}

pu_bool pcdsrdb_sqlite2db_count_disabled_roots(sqlite3 *handle, uint32_t offset, uint32_t count,
                                               uint32_t *result) {
    owned_statement st;
    if (!prepare(handle,
                 "SELECT count(*) FROM object_cache oc JOIN object o USING(oid) WHERE "
                 "is_disable_root = 1  LIMIT ? OFFSET ?",
                 &st) ||
        !binder(st.get()).i64(limit_of(count)).i64(offset).ok() || !read_count(st.get(), result)) {
        FAIL_DB(handle, "count the disabled roots");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_destroy_object(sqlite3 *handle, int64_t oid, int32_t type) {
    // For a container, what lies below goes first, together with the references that point to it
    // from anywhere. The set is found through child rows whose pid is this object, so it is
    // collected before the object itself is deleted. The object is not in the set and is left to
    // the second statement.
    if (type == 2 &&
        !run_with_oid(handle,
                      "DELETE from object  WHERE oid IN (SELECT oid FROM object_cache WHERE rid != "
                      "oid AND rid IN (SELECT oid FROM child WHERE pid = ?)) OR oid IN (SELECT oid "
                      "FROM object_cache WHERE oid IN (SELECT oid FROM child WHERE pid = ?))",
                      oid, true)) {
        FAIL_DB(handle, "delete the references below an object");
        return false;
    }
    // AND binds tighter than OR, so this selects the object itself or a true reference to it. Both
    // "?" take the same oid.
    if (!run_with_oid(handle,
                      "DELETE from object  WHERE oid IN (SELECT oid from object_cache oc WHERE "
                      "oc.oid = ? OR oc.rid = ? AND oc.rid != oc.oid)",
                      oid, true)) {
        FAIL_DB(handle, "delete an object and its references");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_set_enable(sqlite3 *handle, int64_t oid, int32_t type, pu_bool enable) {
    if (type == 2) {
        // Below a container only enable changes; is_disable_root is not written. References to
        // these objects are switched too, wherever they are, so that a category does not go on
        // showing an item whose folder is disabled.
        const char *below =
            enable ? "UPDATE object_cache SET enable =  1  WHERE oid IN (SELECT oid FROM "
                     "object_cache WHERE rid != oid AND rid IN (SELECT oid FROM child WHERE pid = "
                     "?)) OR oid IN (SELECT oid FROM object_cache WHERE oid IN (SELECT oid FROM "
                     "child WHERE pid = ?))"
                   : "UPDATE object_cache SET enable =  0  WHERE oid IN (SELECT oid FROM "
                     "object_cache WHERE rid != oid AND rid IN (SELECT oid FROM child WHERE pid = "
                     "?)) OR oid IN (SELECT oid FROM object_cache WHERE oid IN (SELECT oid FROM "
                     "child WHERE pid = ?))";
        if (!run_with_oid(handle, below, oid, true)) {
            FAIL_DB(handle, "change the enable flag below an object");
            return false;
        }
    }
    // The object and the references to it also get or lose the mark of a disabled root, which is
    // what pcdsrdb_sqlite2db_get_disabled_roots lists.
    const char *self = enable ? "UPDATE object_cache SET enable =  1 , is_disable_root =  0  WHERE "
                                "oid IN (SELECT oid from object_cache oc WHERE oc.oid = ? OR "
                                "oc.rid = ? AND oc.rid != oc.oid)"
                              : "UPDATE object_cache SET enable =  0 , is_disable_root =  1  WHERE "
                                "oid IN (SELECT oid from object_cache oc WHERE oc.oid = ? OR "
                                "oc.rid = ? AND oc.rid != oc.oid)";
    if (!run_with_oid(handle, self, oid, true)) {
        FAIL_DB(handle, "change the enable flag of an object");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_adjust_reference_parents(sqlite3 *handle, int64_t oid, int32_t type,
                                                   uint32_t uid, pu_bool add) {
    owned_statement st;
    // On removal the statement subtracts the references that are still present and have enable =
    // 1, so it has to run before they are disabled or deleted; afterwards it would find nothing to
    // subtract. On add it counts the references whatever their flag, so they must already exist.
    if (!prepare(handle, adjust_sql(type, add), &st) ||
        !binder(st.get()).u32(uid).i64(oid).i64(oid).ok() || !run(st.get())) {
        FAIL_DB(handle, "adjust the counts of the parents of references");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_get_reference_parents(sqlite3 *handle, int64_t oid, int32_t type,
                                                pu_uint64_array *oids) {
    owned_statement st;
    // Selects the same containers as pcdsrdb_sqlite2db_adjust_reference_parents. DISTINCT keeps a
    // container with many references from being listed more than once.
    const char *sql = type == 1 ? "SELECT DISTINCT pid FROM object_cache WHERE rid = ? AND rid "
                                  "!= oid"
                                : "SELECT DISTINCT pid FROM object_cache WHERE rid != oid AND rid "
                                  "IN (SELECT oid FROM child WHERE pid = ?)";
    if (!prepare(handle, sql, &st) || !binder(st.get()).i64(oid).ok()) {
        FAIL_DB(handle, "prepare the query of reference parents");
        return false;
    }
    for (;;) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(st.get(), &done)) {
            FAIL_DB(handle, "read the reference parents");
            return false;
        }
        if (done) return true;
        // Added behind what the list already holds, so results of several calls can be gathered;
        // oids repeated between calls are not removed.
        uint64_t pid = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 0));
        if (!pu_array_catn(oids, &pid, 1)) {
            FAIL("store a reference parent");
            return false;
        }
    }
}

pu_bool pcdsrdb_sqlite2db_count_descendants(sqlite3 *handle, int64_t oid, uint32_t kind,
                                            uint32_t *count) {
    if (!count_related(handle, oid, kind, true, count)) {
        FAIL("count the descendants of an object");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_count_ancestors(sqlite3 *handle, int64_t oid, uint32_t kind,
                                          uint32_t *count) {
    if (!count_related(handle, oid, kind, false, count)) {
        FAIL("count the ancestors of an object");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_oid_exists(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                     int64_t oid, pu_bool *exists) {
    sqlite3_stmt *st =
        pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_oid_exists, sql_oid_exists);
    pu_bool done = false;
    if (!binder(st).i64(oid).ok() || !pcdsrdb_sqlite2db_step(st, &done)) {
        FAIL_DB(handle, "look up an oid");
        return false;
    }
    *exists = !done;
    sqlite3_reset(st);
    return true;
}

pu_bool pcdsrdb_sqlite2db_oid_range_used(sqlite3 *handle, pcdsrdb_sqlite2_stmtmgr *statements,
                                         int64_t first, int64_t last, pu_bool *used) {
    sqlite3_stmt *st =
        pcdsrdb_sqlite2_stmtmgr_get(statements, handle, slot_oid_range_used, sql_oid_range_used);
    pu_bool done = false;
    if (!binder(st).i64(first).i64(last).ok() || !pcdsrdb_sqlite2db_step(st, &done)) {
        FAIL_DB(handle, "look up an oid range");
        return false;
    }
    *used = !done;
    sqlite3_reset(st);
    return true;
}

pu_bool pcdsrdb_sqlite2db_get_empty_containers(sqlite3 *handle, int64_t container_oid,
                                               pu_str_array *object_ids, pu_bool by_structure) {
    // This way trusts the stored child_count and lists each container below the given one whose
    // count is 0, in the order of oids. A container that holds only empty containers is not
    // listed, because its own count is not 0.
    if (!by_structure) {
        owned_statement st;
        if (!prepare(handle,
                     "SELECT object_id FROM object_cache INNER JOIN object USING(oid) WHERE type = "
                     "2 AND child_count = 0 AND oid IN (SELECT oid FROM child WHERE pid = ?) "
                     "ORDER BY oid",
                     &st) ||
            !binder(st.get()).i64(container_oid).ok()) {
            FAIL_DB(handle, "prepare the query of empty containers");
            return false;
        }
        for (;;) {
            pu_bool done = false;
            if (!pcdsrdb_sqlite2db_step(st.get(), &done)) {
                FAIL_DB(handle, "read the empty containers");
                return false;
            }
            if (done) return true;
            const char *id = reinterpret_cast<const char *>(sqlite3_column_text(st.get(), 0));
            if (!pu_str_array_cato(object_ids, id ? id : "")) {
                FAIL("store an empty container id");
                return false;
            }
        }
    }
    pu_uchar_array sql;
    pu_uchar_array_init(&sql);
    // The view joins two sets: containers that are nobody's ancestor, and ancestors whose
    // descendants are all containers. An item has type 1 and a container type 2, so one item
    // anywhere below makes the minimum 1 and excludes the container. If A holds only B and B is
    // empty, B comes from the first set and A from the second, and rows_by_structure then keeps
    // just A.
    pu_uchar_array_cats(&sql,
                        "create temp view tmp AS select oid from (select DISTINCT oid from child "
                        "JOIN object_cache oc USING(oid) where oc.type == 2 AND oid NOT IN (select "
                        "pid from child) UNION select c.pid from child c join object_cache oc "
                        "USING(oid) GROUP BY c.pid HAVING min(oc.type) == 2) t where exists "
                        "(select * from child c where c.pid = ");
    // SQLite does not accept parameters in a view, so the oid has to be written into the text as a
    // number.
    cat_uint64(&sql, static_cast<uint64_t>(container_oid));
    pu_bool ok = pu_uchar_array_cats0(&sql, " AND c.oid = t.oid)") &&
                 pcdsrdb_sqlite2db_exec(handle, pu_uchar_array_str(&sql));
    pu_array_free(&sql);
    if (!ok) {
        FAIL_DB(handle, "read the empty containers below a container");
        return false;
    }
    ok = rows_by_structure(handle, object_ids);
    // Dropped also after a failed read, so that the next call can create the view again.
    if (!pcdsrdb_sqlite2db_exec(handle, "DROP VIEW tmp")) ok = false;
    if (!ok) FAIL_DB(handle, "drop the temporary view of empty containers");
    return ok;
}

pu_bool pcdsrdb_sqlite2db_get_removable_items(sqlite3 *handle, const char *pattern, uint32_t offset,
                                              uint32_t limit, pu_str_array *paths,
                                              const pu_uint64_array *excluded_oids) {
    const uint32_t excluded = excluded_oids ? pu_array_count(excluded_oids) : 0;
    pu_uchar_array sql;
    pu_uchar_array_init(&sql);
    // GLOB is case-sensitive and takes * and ? as wildcards. Rows in which the bit of value 2 is
    // set in pemra_info are left out. With no excluded oids the list is empty, which SQLite
    // accepts and which excludes nothing.
    pu_uchar_array_cats(&sql,
                        "SELECT oid, pemra_file FROM original_cache WHERE is_video = 1 AND "
                        "(pemra_info & 2) != 2 AND pemra_file GLOB ? AND oid NOT IN (");
    // One parameter per excluded oid: three give "?, ?, ?". Together with the pattern, limit and
    // offset they count towards SQLite's limit on parameters; beyond it the prepare fails.
    for (uint32_t i = 0; i < excluded; ++i) pu_uchar_array_cats(&sql, i == 0 ? "?" : ", ?");
    pu_bool ok =
        pu_uchar_array_cats0(&sql, ") ORDER BY pemra_last_play_time desc, date LIMIT ? OFFSET ?");
    owned_statement st;
    ok = ok && pattern && prepare_text(handle, &sql, &st);
    pu_array_free(&sql);
    if (ok) {
        binder b(st.get());
        b.text(pattern);
        for (uint32_t i = 0; i < excluded; ++i) {
            b.i64(static_cast<int64_t>(pu_uint64_array_get(excluded_oids, i)));
        }
        // The limit is bound as given, not through limit_of, so 0 returns no rows here instead of
        // all of them.
        b.u32(limit).u32(offset);
        ok = b.ok();
    }
    while (ok) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(st.get(), &done)) {
            ok = false;
            break;
        }
        if (done) break;
        const char *file = reinterpret_cast<const char *>(sqlite3_column_text(st.get(), 1));
        ok = pu_str_array_cato(paths, file ? file : "");
    }
    if (!ok) FAIL_DB(handle, "read the removable items");
    return ok;
}

pu_bool pcdsrdb_sqlite2db_get_original_infos(sqlite3 *handle, const pu_uint64_array *oids,
                                             pu_uint32_array *infos, pu_str_array *object_ids) {
    // A missing list is treated as empty; the empty IN list matches nothing and the call succeeds
    // without results.
    const uint32_t count = oids ? pu_array_count(oids) : 0;
    pu_uchar_array sql;
    pu_uchar_array_init(&sql);
    pu_uchar_array_cats(&sql,
                        "SELECT oc.oid, oc2.object_id, oc.pemra_info FROM original_cache oc INNER "
                        "JOIN object_cache oc2 USING(oid) WHERE oc.oid IN (");
    // The oids are written as numbers, so their count is not held to the limit on parameters. The
    // numbers come from 64-bit values and can contain nothing but digits.
    for (uint32_t i = 0; i < count; ++i) {
        if (i > 0) pu_uchar_array_cato(&sql, ',');
        cat_uint64(&sql, pu_uint64_array_get(oids, i));
    }
    pu_bool ok = pu_uchar_array_cats0(&sql, ")");
    owned_statement st;
    ok = ok && prepare_text(handle, &sql, &st);
    pu_array_free(&sql);
    while (ok) {
        pu_bool done = false;
        if (!pcdsrdb_sqlite2db_step(st.get(), &done)) {
            ok = false;
            break;
        }
        if (done) break;
        uint32_t info = static_cast<uint32_t>(sqlite3_column_int64(st.get(), 2));
        const char *id = reinterpret_cast<const char *>(sqlite3_column_text(st.get(), 1));
        // Both arrays grow together, so entry i of one belongs to entry i of the other. They do
        // not line up with oids: the query sets no order, and an oid without a row in both tables
        // is skipped. After a failure the lengths may differ by one.
        ok = pu_array_catn(infos, &info, 1) && pu_str_array_cato(object_ids, id ? id : "");
    }
    if (!ok) FAIL_DB(handle, "read the original infos");
    return ok;
}

pu_bool pcdsrdb_sqlite2db_insert_object_info(sqlite3 *handle, int64_t oid, const char *name,
                                             const char *value) {
    owned_statement st;
    // A name is required, while a null value is bound as NULL; reading such a row back counts as a
    // failure.
    if (!name ||
        !prepare(handle, "INSERT INTO object_info (oid, name, value) VALUES (?, ?, ?)", &st) ||
        !binder(st.get()).i64(oid).text(name).text(value).ok() || !run(st.get())) {
        FAIL_DB(handle, "insert an object info row");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_get_object_info(sqlite3 *handle, int64_t oid, const char *name,
                                          char **value) {
    *value = nullptr;
    owned_statement st;
    pu_bool done = false;
    if (!name ||
        !prepare(handle, "SELECT value FROM object_info WHERE oid = ? AND name = ?", &st) ||
        !binder(st.get()).i64(oid).text(name).ok() || !pcdsrdb_sqlite2db_step(st.get(), &done)) {
        FAIL_DB(handle, "read an object info row");
        return false;
    }
    // No such row is a success with value left NULL, so callers must check the pointer as well as
    // the result.
    if (done) return true;
    // A row that exists but holds NULL fails, which keeps it apart from a row that does not exist.
    // On success the caller owns the copy and frees it with pu_alloc_free.
    if (sqlite3_column_type(st.get(), 0) == SQLITE_NULL || !clone_column(st.get(), 0, value)) {
        FAIL("copy the value of an object info row");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2db_delete_object_info(sqlite3 *handle, int64_t oid, const char *name) {
    owned_statement st;
    // Deleting a name that is not stored succeeds, since no row needs to match.
    if (!name || !prepare(handle, "DELETE FROM object_info WHERE oid = ? AND name = ?", &st) ||
        !binder(st.get()).i64(oid).text(name).ok() || !run(st.get())) {
        FAIL_DB(handle, "delete an object info row");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2_object_canonical_form(const pav_didl_object *object, pu_uchar_array *out) {
    // The output is replaced, so a buffer can be used again. After a failure it may hold part of a
    // form and must not be compared.
    pu_array_truncate(out);
    put_field(out, 'o', object->name);
    pu_bool ok = put_attributes(out, object->attributes, true);
    pu_array sorted;
    pu_array_init(&sorted, sizeof(sort_entry));
    const pav_didl_object_property_array *properties = object->properties;
    for (uint32_t i = 0; properties && i < properties->count; ++i) {
        const pav_didl_object_property *p = &properties->properties[i];
        // The position keeps properties of one name in document order. Two objects whose
        // differently named properties are merely in another order therefore get equal forms,
        // while swapping two different values of the same name gives different ones.
        sort_entry e = {p->name, i, p};
        pu_array_catn(&sorted, &e, 1);
    }
    ok = ok && !sorted.failed && pu_array_sort(&sorted, compare_entries, nullptr);
    for (uint32_t i = 0; ok && i < pu_array_count(&sorted); ++i) {
        const auto *e = static_cast<const sort_entry *>(pu_array_get_pos(&sorted, i));
        const auto *p = static_cast<const pav_didl_object_property *>(e->entry);
        put_field(out, 'p', p->name);
        put_field(out, 'v', p->value);
        // False here because a property's attributes are content in full, including those left out
        // for the object itself.
        ok = put_attributes(out, p->attributes, false);
    }
    pu_array_free(&sorted);
    // put_field reports nothing, so a failed append shows only in out->failed. Without this test a
    // truncated form could pass as complete and compare equal to another.
    if (!ok || out->failed) {
        FAIL("build the canonical form of an object");
        return false;
    }
    return true;
}

pu_bool pcdsrdb_sqlite2_object_same_content(const pav_didl_object *a, const pav_didl_object *b,
                                            pu_bool *same) {
    pu_uchar_array form_a;
    pu_uchar_array form_b;
    pu_uchar_array_init(&form_a);
    pu_uchar_array_init(&form_b);
    pu_bool ok = pcdsrdb_sqlite2_object_canonical_form(a, &form_a) &&
                 pcdsrdb_sqlite2_object_canonical_form(b, &form_b);
    // Equal bytes mean equal content, because the form marks and measures each field. same is
    // written only when both forms were built, so after a failure it keeps the caller's value and
    // says nothing.
    if (ok) *same = pu_array_equal(&form_a, &form_b);
    pu_array_free(&form_a);
    pu_array_free(&form_b);
    if (!ok) FAIL("compare the contents of two objects");
    return ok;
}
