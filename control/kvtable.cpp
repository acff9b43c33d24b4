// The typed key/value accessor (see control/kvtable.h).
//
// Every operation empties the object's SQL buffer, appends the fixed pieces around the table
// name, prepares the text on the caller's connection, binds id (1), key (2) and value (3),
// runs it and frees the statement on every path. A setter encodes its value first, runs the
// delete and only after the delete succeeded runs the insert, both on the caller's
// connection, so that inside the caller's transaction the replacement is atomic.
#include "control/kvtable.h"

#include <string.h>

#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"

namespace {

// Keeps typed values as blobs under an id and a key, behind a struct of function pointers that
// kvtable_create fills in. Numeric getters go through read_fixed to read_value and then query,
// while text and blob getters enter at read_value; every setter ends in write_value. No type is
// stored with a value, so only its byte length tells one kind from another. The connection belongs
// to the caller and is passed to each call. The SQL buffer is shared by all operations of one
// object without a lock, so calls on the same object must not overlap.
constexpr const char *kTag = "kvtable";

// Builds head + table name + tail into the SQL buffer; the text or NULL.
const char *build(kvtable *t, const char *head, const char *tail) {
    // The returned text lives in this buffer and is overwritten by the next build on the same
    // object, so it has to be prepared before another statement is built.
    pu_array_truncate(&t->sql);
    // The table name is spliced into the text because SQL parameters can stand only for values,
    // not for identifiers. With the name "prefs", a value lookup becomes "SELECT value FROM prefs
    // WHERE id = ? AND key = ?".
    if (!pu_uchar_array_cats(&t->sql, head) || !pu_uchar_array_cats(&t->sql, t->name) ||
        !pu_uchar_array_cats0(&t->sql, tail)) {
        pu_log_ev(kTag, "no memory for a statement on table %s", t->name);
        return nullptr;
    }
    return pu_uchar_array_str(&t->sql);
}

// The caller owns the returned statement and must free it. NULL covers a missing connection, a
// failed build and a failed prepare alike.
prdb_statement *prepare(kvtable *t, prdb_connection *c, const char *head, const char *tail) {
    if (c == nullptr) return nullptr;
    const char *sql = build(t, head, tail);
    prdb_statement *st = nullptr;
    if (sql == nullptr || !prdb_connection_prepare(c, sql, &st)) return nullptr;
    return st;
}

// The order of the placeholders in the SQL tails must match these positions: id first, key second.
// A NULL key leaves parameter 2 unbound, which suits only tails that filter on id alone.
pu_bool bind_id_key(prdb_statement *st, int32_t id, const char *key) {
    if (!prdb_statement_bind_int32(st, 1, id)) return false;
    if (key == nullptr) return true;
    return prdb_statement_bind_text(st, 2, key, static_cast<uint32_t>(pu_str_len(key)));
}

// Runs a statement without rows: id and, when key is given, the key bound.
pu_bool run(kvtable *t, prdb_connection *c, const char *head, const char *tail, int32_t id,
            const char *key, bool with_id) {
    prdb_statement *st = prepare(t, c, head, tail);
    if (st == nullptr) return false;
    // with_id is false only for the statement without placeholders, where binding would have
    // nothing to bind to. A failed bind skips the execution but still reaches the free below.
    const pu_bool ok = (!with_id || bind_id_key(st, id, key)) && prdb_statement_execute(st);
    prdb_statement_free(st);
    return ok;
}

// Steps a query with id (and key) bound and hands each row's cursor to use(cursor) -> bool;
// the number of rows seen goes to *rows. False on any failure, also one of use.
template <typename Use>
pu_bool query(kvtable *t, prdb_connection *c, const char *head, const char *tail, int32_t id,
              const char *key, uint32_t *rows, Use use) {
    prdb_statement *st = prepare(t, c, head, tail);
    if (st == nullptr) return false;
    prdb_cursor *cur = nullptr;
    pu_bool ok = bind_id_key(st, id, key) && prdb_statement_query(st, &cur);
    uint32_t n = 0;
    // Running out of rows leaves ok true, while a failed step or a false from use ends the loop
    // with ok false. That is how callers tell an empty result from an error.
    while (ok) {
        pu_bool has_row = false;
        ok = prdb_cursor_next(cur, &has_row);
        if (!ok || !has_row) break;
        // Counted before use runs, so a row that use rejects is included.
        ++n;
        ok = use(cur);
    }
    // The cursor was opened from the statement, so it is released first.
    prdb_cursor_free(cur);
    prdb_statement_free(st);
    // Written even when stepping failed, but not when prepare failed above, so callers set their
    // counter to 0 beforehand.
    if (rows != nullptr) *rows = n;
    return ok;
}

constexpr const char *kWhereIdKey = " WHERE id = ? AND key = ?";
constexpr const char *kSelectValue = "SELECT value FROM ";

// Reads the first row's value and hands its bytes to use(bytes, length) -> bool; false when
// there is no row.
template <typename Use>
pu_bool read_value(kvtable *t, prdb_connection *c, int32_t id, const char *key, Use use) {
    // A missing row, a value rejected by use and a database error all come back as false;
    // table_exists is the call that separates absence from failure. The use callback has to copy
    // the bytes, since cursor and statement are freed before this returns.
    if (key == nullptr) return false;
    bool found = false;
    bool accepted = false;
    uint32_t rows = 0;
    const pu_bool ok =
        query(t, c, kSelectValue, kWhereIdKey, id, key, &rows, [&](prdb_cursor *cur) {
            // Further rows are stepped over without calling use again, so use runs at most once
            // and an allocation made in it cannot be repeated.
            if (found) return true;
            found = true;
            const void *bytes = nullptr;
            uint32_t length = 0;
            prdb_cursor_get_blob(cur, 0, &bytes, &length);
            // The verdict is kept apart from the callback's own result, which stays true so that
            // the query runs to its end.
            accepted = use(static_cast<const uint8_t *>(bytes), length);
            return true;
        });
    return ok && found && accepted;
}

// Deleting first means the replacement needs no unique constraint on the table, and it also
// removes duplicate rows of the same id and key. If the insert then fails, the old value comes
// back only when the caller rolls back a transaction.
pu_bool write_value(kvtable *t, prdb_connection *c, int32_t id, const char *key, const void *bytes,
                    uint32_t length) {
    if (key == nullptr) return false;
    if (!run(t, c, "DELETE FROM ", kWhereIdKey, id, key, true)) return false;
    prdb_statement *st = prepare(t, c, "INSERT INTO ", " ( id, key, value ) VALUES ( ?, ?, ? )");
    if (st == nullptr) return false;
    // Stands in for a NULL pointer when the value is empty, so the blob bind gets a valid address
    // together with length 0.
    static const uint8_t kEmpty = 0;
    const pu_bool ok =
        bind_id_key(st, id, key) &&
        prdb_statement_bind_blob(st, 3, bytes != nullptr ? bytes : &kEmpty, length) &&
        prdb_statement_execute(st);
    prdb_statement_free(st);
    return ok;
}

// A fixed-width value: exactly width bytes, copied into out.
pu_bool read_fixed(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint8_t *out,
                   uint32_t width) {
    return read_value(t, c, id, key, [&](const uint8_t *bytes, uint32_t length) {
        // The width is the only type check: a value stored by set_uint32 has 4 bytes and is
        // refused by get_uint16 or get_uint64, but get_float would accept it and reinterpret its
        // bits. On a mismatch out stays untouched.
        if (length != width || bytes == nullptr) return false;
        memcpy(out, bytes, width);
        return true;
    });
}

void table_free(kvtable *t) {
    if (t == nullptr) return;
    pu_array_free(&t->sql);
    pu_alloc_free(t->name);
    pu_alloc_free(t);
}

// Has no WHERE clause, so the rows of every id go, not those of one.
pu_bool table_clear(kvtable *t, prdb_connection *c) {
    return run(t, c, "DELETE FROM ", "", 0, nullptr, false);
}

pu_bool table_count(kvtable *t, prdb_connection *c, int32_t id, uint32_t *out) {
    uint32_t count = 0;
    // COUNT yields one row even when nothing matches, so an unknown id gives 0 and success.
    const pu_bool ok =
        query(t, c, "SELECT COUNT(key) FROM ", " WHERE id = ?", id, nullptr, nullptr,
              [&](prdb_cursor *cur) { return prdb_cursor_get_uint32(cur, 0, &count) != 0; });
    if (ok && out != nullptr) *out = count;
    return ok;
}

pu_bool table_get_keys(kvtable *t, prdb_connection *c, int32_t id, pu_str_array *out) {
    if (out == nullptr) return false;
    // Keys are appended to what out already holds, and those added before a failure stay in it.
    return query(t, c, "SELECT key FROM ", " WHERE id = ? ORDER BY key", id, nullptr, nullptr,
                 [&](prdb_cursor *cur) {
                     const char *key = nullptr;
                     prdb_cursor_get_text(cur, 0, &key);
                     return pu_str_array_cato(out, key != nullptr ? key : "") != 0;
                 });
}

pu_bool table_delete(kvtable *t, prdb_connection *c, int32_t id, const char *key) {
    // A NULL key must be stopped here, because kWhereIdKey has a second placeholder that run would
    // leave unbound. Success means the statement ran, not that a row was removed.
    return key != nullptr && run(t, c, "DELETE FROM ", kWhereIdKey, id, key, true);
}

pu_bool table_delete_id(kvtable *t, prdb_connection *c, int32_t id) {
    return run(t, c, "DELETE FROM ", " WHERE id = ?", id, nullptr, true);
}

pu_bool table_exists(kvtable *t, prdb_connection *c, int32_t id, const char *key, pu_bool *out) {
    if (key == nullptr || out == nullptr) return false;
    uint32_t rows = 0;
    // Selects a constant because only the presence of a row matters, which avoids fetching the
    // value. Absence is reported as true with *out false; a false return means the query itself
    // failed.
    if (!query(t, c, "SELECT 0 FROM ", kWhereIdKey, id, key, &rows,
               [](prdb_cursor *) { return true; })) {
        return false;
    }
    *out = rows > 0;
    return true;
}

pu_bool get_bool(kvtable *t, prdb_connection *c, int32_t id, const char *key, pu_bool *out) {
    uint8_t b[4];
    if (out == nullptr || !read_fixed(t, c, id, key, b, 4)) return false;
    uint32_t v = 0;
    // Booleans share the 4-byte layout of uint32, and any nonzero number reads as true: 2 stored
    // by set_uint32 gives true here.
    pu_uint32_unpack(b, &v);
    *out = v != 0;
    return true;
}
pu_bool set_bool(kvtable *t, prdb_connection *c, int32_t id, const char *key, pu_bool v) {
    uint8_t b[4];
    pu_uint32_pack(b, v ? 1 : 0);
    return write_value(t, c, id, key, b, 4);
}

pu_bool get_uint8(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint8_t *out) {
    // A single byte needs no packing, so it is copied straight into the caller's variable.
    return out != nullptr && read_fixed(t, c, id, key, out, 1);
}
pu_bool set_uint8(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint8_t v) {
    return write_value(t, c, id, key, &v, 1);
}
pu_bool get_int8(kvtable *t, prdb_connection *c, int32_t id, const char *key, int8_t *out) {
    uint8_t b = 0;
    if (out == nullptr || !read_fixed(t, c, id, key, &b, 1)) return false;
    *out = static_cast<int8_t>(b);
    return true;
}
pu_bool set_int8(kvtable *t, prdb_connection *c, int32_t id, const char *key, int8_t v) {
    // The sign survives as a bit pattern: -1 is stored as 255 and the cast in get_int8 turns it
    // back into -1.
    const uint8_t b = static_cast<uint8_t>(v);
    return write_value(t, c, id, key, &b, 1);
}

pu_bool get_uint16(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint16_t *out) {
    uint8_t b[2];
    if (out == nullptr || !read_fixed(t, c, id, key, b, 2)) return false;
    pu_uint16_unpack(b, out);
    return true;
}
pu_bool set_uint16(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint16_t v) {
    uint8_t b[2];
    // The pack call here and the unpack call in get_uint16 define the stored layout together;
    // changing one alone would make existing rows unreadable or wrong.
    pu_uint16_pack(b, v);
    return write_value(t, c, id, key, b, 2);
}
pu_bool get_int16(kvtable *t, prdb_connection *c, int32_t id, const char *key, int16_t *out) {
    uint16_t v = 0;
    // The NULL check is needed here as well, since get_uint16 receives the address of the local v
    // and cannot see the caller's pointer. The signed 32-bit and 64-bit getters do the same.
    if (out == nullptr || !get_uint16(t, c, id, key, &v)) return false;
    *out = static_cast<int16_t>(v);
    return true;
}
pu_bool set_int16(kvtable *t, prdb_connection *c, int32_t id, const char *key, int16_t v) {
    // Stored as the unsigned number of equal width, so -2 becomes 65534 and get_int16 casts it
    // back.
    return set_uint16(t, c, id, key, static_cast<uint16_t>(v));
}

pu_bool get_uint32(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint32_t *out) {
    uint8_t b[4];
    if (out == nullptr || !read_fixed(t, c, id, key, b, 4)) return false;
    pu_uint32_unpack(b, out);
    return true;
}
pu_bool set_uint32(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint32_t v) {
    uint8_t b[4];
    pu_uint32_pack(b, v);
    return write_value(t, c, id, key, b, 4);
}
pu_bool get_int32(kvtable *t, prdb_connection *c, int32_t id, const char *key, int32_t *out) {
    uint32_t v = 0;
    if (out == nullptr || !get_uint32(t, c, id, key, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}
pu_bool set_int32(kvtable *t, prdb_connection *c, int32_t id, const char *key, int32_t v) {
    return set_uint32(t, c, id, key, static_cast<uint32_t>(v));
}

pu_bool get_uint64(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint64_t *out) {
    uint8_t b[8];
    if (out == nullptr || !read_fixed(t, c, id, key, b, 8)) return false;
    pu_uint64_unpack(b, out);
    return true;
}
pu_bool set_uint64(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint64_t v) {
    uint8_t b[8];
    pu_uint64_pack(b, v);
    return write_value(t, c, id, key, b, 8);
}
pu_bool get_int64(kvtable *t, prdb_connection *c, int32_t id, const char *key, int64_t *out) {
    uint64_t v = 0;
    if (out == nullptr || !get_uint64(t, c, id, key, &v)) return false;
    *out = static_cast<int64_t>(v);
    return true;
}
pu_bool set_int64(kvtable *t, prdb_connection *c, int32_t id, const char *key, int64_t v) {
    return set_uint64(t, c, id, key, static_cast<uint64_t>(v));
}

pu_bool get_float(kvtable *t, prdb_connection *c, int32_t id, const char *key, float *out) {
    uint8_t b[4];
    if (out == nullptr || !read_fixed(t, c, id, key, b, 4)) return false;
    pu_float32_unpack(b, out);
    return true;
}
pu_bool set_float(kvtable *t, prdb_connection *c, int32_t id, const char *key, float v) {
    uint8_t b[4];
    pu_float32_pack(b, v);
    return write_value(t, c, id, key, b, 4);
}
pu_bool get_double(kvtable *t, prdb_connection *c, int32_t id, const char *key, double *out) {
    uint8_t b[8];
    if (out == nullptr || !read_fixed(t, c, id, key, b, 8)) return false;
    pu_float64_unpack(b, out);
    return true;
}
pu_bool set_double(kvtable *t, prdb_connection *c, int32_t id, const char *key, double v) {
    uint8_t b[8];
    pu_float64_pack(b, v);
    return write_value(t, c, id, key, b, 8);
}

pu_bool get_string(kvtable *t, prdb_connection *c, int32_t id, const char *key, char **out) {
    if (out == nullptr) return false;
    char *copy = nullptr;
    const pu_bool ok = read_value(t, c, id, key, [&](const uint8_t *bytes, uint32_t length) {
        // One byte more than the stored length, for the terminator that set_string leaves out:
        // "abc" is stored as 3 bytes and takes 4 here. The length is widened before the addition
        // so that, with a 64-bit size_t, the largest uint32_t does not wrap to 0.
        copy = static_cast<char *>(pu_alloc(static_cast<size_t>(length) + 1));
        if (copy == nullptr) return false;
        if (length > 0) memcpy(copy, bytes, length);
        copy[length] = '\0';
        return true;
    });
    // The copy may already exist here, if the value was read but a later step of the query failed.
    // On success the caller owns the copy; on failure *out keeps its old value.
    if (!ok) {
        pu_alloc_free(copy);
        return false;
    }
    *out = copy;
    return true;
}

pu_bool get_string_to_array(kvtable *t, prdb_connection *c, int32_t id, const char *key,
                            pu_uchar_array *out) {
    if (out == nullptr) return false;
    // Emptied before the lookup, so a missing key leaves an empty array and not the previous
    // content.
    pu_array_truncate(out);
    return read_value(t, c, id, key, [&](const uint8_t *bytes, uint32_t length) {
        // An empty value succeeds without an append, and no terminator is added to the bytes.
        return length == 0 || pu_array_catn(out, bytes, length) != 0;
    });
}

pu_bool set_string(kvtable *t, prdb_connection *c, int32_t id, const char *key, const char *value) {
    // NULL is refused and leaves any stored value in place, whereas "" is stored as a row of
    // length 0, so the key then exists.
    if (value == nullptr) return false;
    return write_value(t, c, id, key, value, static_cast<uint32_t>(pu_str_len(value)));
}

pu_bool get_blob(kvtable *t, prdb_connection *c, int32_t id, const char *key, void *buffer,
                 uint32_t *length) {
    if (length == nullptr) return false;
    // *length carries the buffer's capacity in and the stored size out. With capacity 16 and a
    // stored value of 20 bytes the call fails, copies nothing and leaves *length at 16, so the
    // needed size is not reported.
    const uint32_t capacity = *length;
    uint32_t stored = 0;
    const pu_bool ok = read_value(t, c, id, key, [&](const uint8_t *bytes, uint32_t n) {
        if (n > capacity) return false;
        if (n > 0) {
            // Checked only for a value with bytes, so an empty blob can be read without a buffer.
            if (buffer == nullptr) return false;
            memcpy(buffer, bytes, n);
        }
        stored = n;
        return true;
    });
    if (ok) *length = stored;
    return ok;
}

pu_bool set_blob(kvtable *t, prdb_connection *c, int32_t id, const char *key, const void *bytes,
                 uint32_t length) {
    // Without this check write_value would swap in its one-byte placeholder and pass on the larger
    // length, making the bind read past it.
    if (bytes == nullptr && length > 0) return false;
    return write_value(t, c, id, key, bytes, length);
}

pu_bool get_byte_entries(kvtable *t, prdb_connection *c, int32_t id, pu_str_array *keys,
                         pu_uchar_array *bytes) {
    if (keys == nullptr || bytes == nullptr) return false;
    // Fills two parallel arrays: the entry at one index of keys belongs to the same index of
    // bytes, provided both had equal lengths on entry, since neither is cleared.
    return query(t, c, "SELECT key, value FROM ", " WHERE id = ? ORDER BY key", id, nullptr,
                 nullptr, [&](prdb_cursor *cur) {
                     const void *value = nullptr;
                     uint32_t length = 0;
                     prdb_cursor_get_blob(cur, 1, &value, &length);
                     // Values of other lengths are skipped and the scan goes on. The test looks at
                     // length alone, so a one-character string is taken as well as a uint8 or
                     // int8.
                     if (length != 1 || value == nullptr) return true;
                     const char *key = nullptr;
                     prdb_cursor_get_text(cur, 0, &key);
                     // If the second append fails, keys is one entry longer than bytes; after a
                     // false return the two can no longer be paired by index.
                     return pu_str_array_cato(keys, key != nullptr ? key : "") &&
                            pu_uchar_array_cato(bytes, *static_cast<const uint8_t *>(value));
                 });
}

}  // namespace

// Returns an object that the caller releases through its free pointer, or NULL. No connection is
// involved yet, so a table that does not exist shows up only when a later operation prepares its
// statement.
kvtable *kvtable_create(const char *table_name) {
    if (table_name == nullptr) return nullptr;
    // Zeroed memory means that a function pointer not assigned below stays NULL, so a new
    // operation must be added to this list as well.
    auto *t = static_cast<kvtable *>(pu_alloc_zero(sizeof(kvtable)));
    if (t == nullptr) return nullptr;
    // The object holds its own copy of the name, which table_free releases; the caller's string
    // may go after this call.
    if (!pu_str_clone(table_name, &t->name)) {
        pu_alloc_free(t);
        return nullptr;
    }
    pu_uchar_array_init(&t->sql);
    t->free = table_free;
    t->clear = table_clear;
    t->count = table_count;
    t->get_keys = table_get_keys;
    t->remove = table_delete;
    t->remove_id = table_delete_id;
    t->exists = table_exists;
    t->get_bool = get_bool;
    t->set_bool = set_bool;
    t->get_uint8 = get_uint8;
    t->set_uint8 = set_uint8;
    t->get_int8 = get_int8;
    t->set_int8 = set_int8;
    t->get_uint16 = get_uint16;
    t->set_uint16 = set_uint16;
    t->get_int16 = get_int16;
    t->set_int16 = set_int16;
    t->get_uint32 = get_uint32;
    t->set_uint32 = set_uint32;
    t->get_int32 = get_int32;
    t->set_int32 = set_int32;
    t->get_uint64 = get_uint64;
    t->set_uint64 = set_uint64;
    t->get_int64 = get_int64;
    t->set_int64 = set_int64;
    t->get_float = get_float;
    t->set_float = set_float;
    t->get_double = get_double;
    t->set_double = set_double;
    t->get_string = get_string;
    t->get_string_to_array = get_string_to_array;
    t->set_string = set_string;
    t->get_blob = get_blob;
    t->set_blob = set_blob;
    t->get_byte_entries = get_byte_entries;
    return t;
}
