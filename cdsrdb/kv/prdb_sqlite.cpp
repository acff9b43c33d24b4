// The SQLite implementation of the key/value store: one row of the table data(key, value)
// per key, in a database file reached through the small SQLite layer, which verifies it at
// creation and restores it from its backup template.
//
// Design decisions a reader would not guess:
// - Every statement is prepared, used and freed within one call, on the connection of the
//   open transaction; keys are bound as text of their byte length and values as blobs.
// - A value is replaced by deleting the key's row and inserting a new one, so a key never has
//   two rows even in a file whose table has no unique key.
// - Keys by prefix compare a range (prefix <= key < the prefix's successor), not LIKE: LIKE
//   would treat "%" and "_" in folder names as wildcards and fold ASCII case, so one
//   folder's lookup would hit another folder's entries. The range also uses the key index.
// - The store's lock is recursive, so a second begin on the owning thread gets past it and
//   is refused because a transaction is open; it then releases its own hold again.
#include <string.h>

#include "cdsrdb/kv/prdb.h"
#include "cdsrdb/kv/prdb_sqlite_private.h"
#include "util/pu_alloc.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"

#define PRDB_TAG_STORE "prdb_sqlite"

namespace {

const char sql_select[] = "SELECT value FROM data WHERE key = ?";
const char sql_delete[] = "DELETE FROM data WHERE key = ?";
const char sql_insert[] = "INSERT INTO data ( key, value ) VALUES ( ?, ? )";

// Statement on the open transaction's connection; NULL (logged) outside a transaction.
prdb_statement *prepare(prdb *s, const char *sql) {
    prdb_statement *st = nullptr;
    if (!s->connection) {
        pu_log_e(PRDB_TAG_STORE, "no transaction is open");
        return nullptr;
    }
    if (!prdb_connection_prepare(s->connection, sql, &st)) {
        PRDB_FAIL(PRDB_TAG_STORE, "prepare a statement");
        return nullptr;
    }
    return st;
}

pu_bool bind_key(prdb_statement *st, int index, const char *key) {
    if (!key) return false;
    return prdb_statement_bind_text(st, index, key, static_cast<uint32_t>(pu_str_len(key)));
}

// Runs sql with the key bound to its one parameter, to the end.
pu_bool run_keyed(prdb *s, const char *sql, const char *key) {
    prdb_statement *st = prepare(s, sql);
    if (!st) return false;
    pu_bool ok = bind_key(st, 1, key) && prdb_statement_execute(st);
    prdb_statement_free(st);
    if (!ok) PRDB_FAIL(PRDB_TAG_STORE, "run a statement on a key");
    return ok;
}

enum class lookup { failed, missing, found };

// Reads the key's value and hands its bytes to use(bytes, length) -> pu_bool while they are
// valid; found only when use accepted them.
template <typename Use>
lookup read_value(prdb *s, const char *key, Use use) {
    prdb_statement *st = prepare(s, sql_select);
    if (!st) return lookup::failed;
    lookup result = lookup::failed;
    prdb_cursor *cur = nullptr;
    pu_bool has_row = false;
    if (bind_key(st, 1, key) && prdb_statement_query(st, &cur) && prdb_cursor_next(cur, &has_row)) {
        result = lookup::missing;
        if (has_row) {
            const void *bytes = nullptr;
            uint32_t length = 0;
            prdb_cursor_get_blob(cur, 0, &bytes, &length);
            result = use(bytes, length) ? lookup::found : lookup::failed;
        }
    }
    prdb_cursor_free(cur);
    prdb_statement_free(st);
    if (result == lookup::failed) PRDB_FAIL(PRDB_TAG_STORE, "read the value of a key");
    return result;
}

pu_bool write_value(prdb *s, const char *key, const void *bytes, uint32_t length) {
    if (!run_keyed(s, sql_delete, key)) return false;
    prdb_statement *st = prepare(s, sql_insert);
    if (!st) return false;
    pu_bool ok = bind_key(st, 1, key) && prdb_statement_bind_blob(st, 2, bytes, length) &&
                 prdb_statement_execute(st);
    prdb_statement_free(st);
    if (!ok) PRDB_FAIL(PRDB_TAG_STORE, "write the value of a key");
    return ok;
}

// Reads a value of exactly N bytes into out.
template <uint32_t N>
pu_bool read_fixed(prdb *s, const char *key, uint8_t (&out)[N]) {
    return read_value(s, key, [&](const void *bytes, uint32_t length) {
               if (length != N) return false;
               memcpy(out, bytes, N);
               return true;
           }) == lookup::found;
}

// ---- transactions ----

pu_bool store_begin_type(prdb *s, int type) {
    pu_mutex_lock(&s->lock);
    if ((type != PRDB_TRANSACTION_READ && type != PRDB_TRANSACTION_WRITE) || s->connection) {
        PRDB_FAIL(PRDB_TAG_STORE, "begin a transaction: unknown type or one already open");
        pu_mutex_unlock(&s->lock);
        return false;
    }
    // The connection of the last transaction, so that a lookup does not open the file and
    // run its PRAGMAs again.
    prdb_connection *c = s->idle;
    s->idle = nullptr;
    if (c == nullptr && !prdb_sqlite_db_open_connection(s->db, &c)) {
        PRDB_FAIL(PRDB_TAG_STORE, "open a connection to the store");
        pu_mutex_unlock(&s->lock);
        return false;
    }
    if (!prdb_connection_begin_type(c, type)) {
        PRDB_FAIL(PRDB_TAG_STORE, "begin a transaction on the store");
        prdb_connection_free(c);
        pu_mutex_unlock(&s->lock);
        return false;
    }
    s->connection = c;
    return true;
}

pu_bool store_begin(prdb *s) {
    return store_begin_type(s, PRDB_TRANSACTION_WRITE);
}

// Commit or rollback: the connection ends the transaction either way, so the store frees it
// and releases its lock whatever the outcome.
pu_bool store_end(prdb *s, pu_bool commit) {
    if (!s->connection) {
        PRDB_FAIL(PRDB_TAG_STORE, "end a transaction that is not open");
        return false;
    }
    prdb_connection *c = s->connection;
    pu_bool ok = commit ? prdb_connection_commit(c) : prdb_connection_rollback(c);
    if (!ok) PRDB_FAIL(PRDB_TAG_STORE, "end the transaction on the store");
    if (ok) {
        s->idle = c;
    } else {
        prdb_connection_free(c);
    }
    s->connection = nullptr;
    pu_mutex_unlock(&s->lock);
    return ok;
}

pu_bool store_commit(prdb *s) {
    return store_end(s, true);
}

pu_bool store_rollback(prdb *s) {
    return store_end(s, false);
}

// ---- keys ----

pu_bool store_clear(prdb *s) {
    prdb_statement *st = prepare(s, "DELETE FROM data");
    if (!st) return false;
    pu_bool ok = prdb_statement_execute(st);
    prdb_statement_free(st);
    if (!ok) PRDB_FAIL(PRDB_TAG_STORE, "clear the store");
    return ok;
}

// Appends the first column of every row of the prepared st to out.
pu_bool collect_keys(prdb_statement *st, pu_str_array *out) {
    prdb_cursor *cur = nullptr;
    if (!prdb_statement_query(st, &cur)) return false;
    pu_bool ok = true;
    for (;;) {
        pu_bool has_row = false;
        if (!prdb_cursor_next(cur, &has_row)) {
            ok = false;
            break;
        }
        if (!has_row) break;
        const void *bytes = nullptr;
        uint32_t length = 0;
        prdb_cursor_get_blob(cur, 0, &bytes, &length);
        if (!pu_str_array_caton(out, bytes ? bytes : "", length)) {
            ok = false;
            break;
        }
    }
    prdb_cursor_free(cur);
    return ok;
}

pu_bool store_get_keys(prdb *s, pu_str_array *out) {
    prdb_statement *st = prepare(s, "SELECT key FROM data");
    if (!st) return false;
    pu_bool ok = collect_keys(st, out);
    prdb_statement_free(st);
    if (!ok) PRDB_FAIL(PRDB_TAG_STORE, "read the keys of the store");
    return ok;
}

pu_bool store_get_keys_by_prefix(prdb *s, const char *prefix, pu_str_array *out) {
    if (!prefix) {
        PRDB_FAIL(PRDB_TAG_STORE, "read the keys of a missing prefix");
        return false;
    }
    // The least text above every key that starts with the prefix: drop trailing 0xFF bytes
    // and raise the last remaining byte. Without one (empty prefix, all 0xFF) there is no
    // upper end.
    size_t n = pu_str_len(prefix);
    char *upper = static_cast<char *>(pu_alloc(n + 1));
    if (!upper) {
        PRDB_FAIL(PRDB_TAG_STORE, "allocate the upper bound of a key prefix");
        return false;
    }
    memcpy(upper, prefix, n + 1);
    size_t m = n;
    while (m > 0 && static_cast<uint8_t>(upper[m - 1]) == 0xFF) --m;
    if (m > 0) upper[m - 1] = static_cast<char>(static_cast<uint8_t>(upper[m - 1]) + 1);

    prdb_statement *st = prepare(s, m > 0 ? "SELECT key FROM data WHERE key >= ? AND key < ?"
                                          : "SELECT key FROM data WHERE key >= ?");
    pu_bool ok = st != nullptr;
    if (ok) {
        ok = bind_key(st, 1, prefix) &&
             (m == 0 || prdb_statement_bind_text(st, 2, upper, static_cast<uint32_t>(m))) &&
             collect_keys(st, out);
        prdb_statement_free(st);
        if (!ok) PRDB_FAIL(PRDB_TAG_STORE, "read the keys of a prefix");
    }
    pu_alloc_free(upper);
    return ok;
}

pu_bool store_remove(prdb *s, const char *key) {
    return run_keyed(s, sql_delete, key);
}

pu_bool store_exists(prdb *s, const char *key, pu_bool *out) {
    lookup r = read_value(s, key, [](const void *, uint32_t) { return true; });
    if (r == lookup::failed) return false;
    *out = r == lookup::found;
    return true;
}

// ---- typed values ----

pu_bool store_get_bool(prdb *s, const char *key, pu_bool *out) {
    uint8_t b[4];
    if (!read_fixed(s, key, b)) return false;
    uint32_t v;
    pu_uint32_unpack(b, &v);
    *out = v != 0;
    return true;
}

pu_bool store_set_bool(prdb *s, const char *key, pu_bool value) {
    uint8_t b[4];
    pu_uint32_pack(b, value ? 1 : 0);
    return write_value(s, key, b, sizeof b);
}

pu_bool store_get_uint16(prdb *s, const char *key, uint16_t *out) {
    uint8_t b[2];
    if (!read_fixed(s, key, b)) return false;
    pu_uint16_unpack(b, out);
    return true;
}

pu_bool store_set_uint16(prdb *s, const char *key, uint16_t value) {
    uint8_t b[2];
    pu_uint16_pack(b, value);
    return write_value(s, key, b, sizeof b);
}

pu_bool store_get_int16(prdb *s, const char *key, int16_t *out) {
    uint16_t v;
    if (!store_get_uint16(s, key, &v)) return false;
    *out = static_cast<int16_t>(v);
    return true;
}

pu_bool store_set_int16(prdb *s, const char *key, int16_t value) {
    return store_set_uint16(s, key, static_cast<uint16_t>(value));
}

pu_bool store_get_uint32(prdb *s, const char *key, uint32_t *out) {
    uint8_t b[4];
    if (!read_fixed(s, key, b)) return false;
    pu_uint32_unpack(b, out);
    return true;
}

pu_bool store_set_uint32(prdb *s, const char *key, uint32_t value) {
    uint8_t b[4];
    pu_uint32_pack(b, value);
    return write_value(s, key, b, sizeof b);
}

pu_bool store_get_int32(prdb *s, const char *key, int32_t *out) {
    uint32_t v;
    if (!store_get_uint32(s, key, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

pu_bool store_set_int32(prdb *s, const char *key, int32_t value) {
    return store_set_uint32(s, key, static_cast<uint32_t>(value));
}

pu_bool store_get_uint64(prdb *s, const char *key, uint64_t *out) {
    uint8_t b[8];
    if (!read_fixed(s, key, b)) return false;
    pu_uint64_unpack(b, out);
    return true;
}

pu_bool store_set_uint64(prdb *s, const char *key, uint64_t value) {
    uint8_t b[8];
    pu_uint64_pack(b, value);
    return write_value(s, key, b, sizeof b);
}

pu_bool store_get_int64(prdb *s, const char *key, int64_t *out) {
    uint64_t v;
    if (!store_get_uint64(s, key, &v)) return false;
    *out = static_cast<int64_t>(v);
    return true;
}

pu_bool store_set_int64(prdb *s, const char *key, int64_t value) {
    return store_set_uint64(s, key, static_cast<uint64_t>(value));
}

pu_bool store_get_float(prdb *s, const char *key, float *out) {
    uint8_t b[4];
    if (!read_fixed(s, key, b)) return false;
    pu_float32_unpack(b, out);
    return true;
}

pu_bool store_set_float(prdb *s, const char *key, float value) {
    uint8_t b[4];
    pu_float32_pack(b, value);
    return write_value(s, key, b, sizeof b);
}

pu_bool store_get_double(prdb *s, const char *key, double *out) {
    uint8_t b[8];
    if (!read_fixed(s, key, b)) return false;
    pu_float64_unpack(b, out);
    return true;
}

pu_bool store_set_double(prdb *s, const char *key, double value) {
    uint8_t b[8];
    pu_float64_pack(b, value);
    return write_value(s, key, b, sizeof b);
}

pu_bool store_get_string(prdb *s, const char *key, char **out) {
    char *copy = nullptr;
    lookup r = read_value(s, key, [&](const void *bytes, uint32_t length) {
        copy = static_cast<char *>(pu_alloc(static_cast<size_t>(length) + 1));
        if (!copy) return false;
        if (length > 0) memcpy(copy, bytes, length);
        copy[length] = '\0';
        return true;
    });
    if (r != lookup::found) {
        pu_alloc_free(copy);
        return false;
    }
    *out = copy;
    return true;
}

pu_bool store_set_string(prdb *s, const char *key, const char *value) {
    if (!value) {
        PRDB_FAIL(PRDB_TAG_STORE, "store a missing string value");
        return false;
    }
    return write_value(s, key, value, static_cast<uint32_t>(pu_str_len(value)));
}

pu_bool store_get_blob(prdb *s, const char *key, void *buffer, uint32_t *length) {
    uint32_t stored = 0;
    lookup r = read_value(s, key, [&](const void *bytes, uint32_t n) {
        if (buffer) {
            if (n > *length) return false;
            if (n > 0) memcpy(buffer, bytes, n);
        }
        stored = n;
        return true;
    });
    if (r != lookup::found) return false;
    *length = stored;
    return true;
}

pu_bool store_set_blob(prdb *s, const char *key, const void *bytes, uint32_t length) {
    return write_value(s, key, bytes, length);
}

// ---- the store ----

void store_free(prdb *s) {
    // Ending a forgotten transaction releases the database's locks before they are freed.
    if (s->connection) {
        pu_log_w(PRDB_TAG_STORE, "store freed inside a transaction: rolled back");
        store_rollback(s);
    }
    if (s->idle) prdb_connection_free(s->idle);
    s->idle = nullptr;
    pu_mutex_free(&s->lock);
    prdb_sqlite_db_close(s->db);
    prdb_sqlite_db_free(s->db);
    pu_alloc_free(s);
}

void fill_operations(prdb *s) {
    s->free = store_free;
    s->begin = store_begin;
    s->begin_type = store_begin_type;
    s->commit = store_commit;
    s->clear = store_clear;
    s->rollback = store_rollback;
    s->get_keys = store_get_keys;
    s->get_keys_by_prefix = store_get_keys_by_prefix;
    s->remove = store_remove;
    s->exists = store_exists;
    s->get_bool = store_get_bool;
    s->set_bool = store_set_bool;
    s->get_uint16 = store_get_uint16;
    s->set_uint16 = store_set_uint16;
    s->get_int16 = store_get_int16;
    s->set_int16 = store_set_int16;
    s->get_uint32 = store_get_uint32;
    s->set_uint32 = store_set_uint32;
    s->get_int32 = store_get_int32;
    s->set_int32 = store_set_int32;
    s->get_uint64 = store_get_uint64;
    s->set_uint64 = store_set_uint64;
    s->get_int64 = store_get_int64;
    s->set_int64 = store_set_int64;
    s->get_float = store_get_float;
    s->set_float = store_set_float;
    s->get_double = store_get_double;
    s->set_double = store_set_double;
    s->get_string = store_get_string;
    s->set_string = store_set_string;
    s->get_blob = store_get_blob;
    s->set_blob = store_set_blob;
}

// The default template's name, path followed by ".bak"; NULL when memory runs out.
char *default_backup_path(const char *path) {
    size_t n = pu_str_len(path);
    size_t m = sizeof PRDB_SQLITE_DB_BACKUP_SUFFIX;  // with its NUL
    char *out = static_cast<char *>(pu_alloc(n + m));
    if (!out) return nullptr;
    memcpy(out, path, n);
    memcpy(out + n, PRDB_SQLITE_DB_BACKUP_SUFFIX, m);
    return out;
}

}  // namespace

prdb *prdb_sqlite_create2(const char *path, const char *backup_path) {
    if (!path) {
        PRDB_FAIL(PRDB_TAG_STORE, "create a store without a path");
        return nullptr;
    }
    auto *s = static_cast<prdb *>(pu_alloc_zero(sizeof(prdb)));
    if (!s) {
        PRDB_FAIL(PRDB_TAG_STORE, "allocate the store");
        return nullptr;
    }
    s->db = prdb_sqlite_db_create(path);
    if (!s->db) {
        PRDB_FAIL(PRDB_TAG_STORE, "create the database of the store");
        pu_alloc_free(s);
        return nullptr;
    }
    char *own_backup = backup_path ? nullptr : default_backup_path(path);
    pu_bool ok = (backup_path || own_backup) &&
                 prdb_sqlite_db_set_backup_path(s->db, backup_path ? backup_path : own_backup);
    pu_alloc_free(own_backup);
    if (!ok || !pu_mutex_create(&s->lock)) {
        PRDB_FAIL(PRDB_TAG_STORE, "set the backup path or create the lock of the store");
        prdb_sqlite_db_free(s->db);
        pu_alloc_free(s);
        return nullptr;
    }
    if (!prdb_sqlite_db_verify(s->db)) {
        PRDB_FAIL(PRDB_TAG_STORE, "verify the database of the store");
        pu_mutex_free(&s->lock);
        prdb_sqlite_db_free(s->db);
        pu_alloc_free(s);
        return nullptr;
    }
    fill_operations(s);
    return s;
}

prdb *prdb_sqlite_create(const char *path) {
    return prdb_sqlite_create2(path, nullptr);
}
