// kvtable: a typed key/value accessor over one table (id INTEGER, key TEXT, value BLOB) of a
// database opened through the small SQLite layer. Rows are grouped by an integer id, so one
// table holds several independent name spaces. The accessor owns no connection and no
// transaction: every operation runs on the connection it is given, inside the caller's
// transaction.
//
// Stored forms, little-endian whatever the processor: bool as a 32-bit number, 8-, 16-, 32-
// and 64-bit integers in their width, float and double as their IEEE 754 bits, strings
// without their NUL, blobs as given. A fixed-width getter fails unless the stored value has
// exactly its width. A setter deletes the key's row and then inserts the new one, so a key
// stays unique although the table has no constraint.
//
// The object has one SQL buffer that every operation rebuilds: one object serves one thread
// at a time, and its users serialise their own calls.
#pragma once

#include "cdsrdb/kv/prdb_sqlite_db.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct kvtable kvtable;

// The operations, in table order (35 entries), then the data.
struct kvtable {
    void (*free)(kvtable *t);
    pu_bool (*clear)(kvtable *t, prdb_connection *c);
    pu_bool (*count)(kvtable *t, prdb_connection *c, int32_t id, uint32_t *out);
    pu_bool (*get_keys)(kvtable *t, prdb_connection *c, int32_t id, pu_str_array *out);
    pu_bool (*remove)(kvtable *t, prdb_connection *c, int32_t id, const char *key);
    pu_bool (*remove_id)(kvtable *t, prdb_connection *c, int32_t id);
    pu_bool (*exists)(kvtable *t, prdb_connection *c, int32_t id, const char *key, pu_bool *out);
    pu_bool (*get_bool)(kvtable *t, prdb_connection *c, int32_t id, const char *key, pu_bool *out);
    pu_bool (*set_bool)(kvtable *t, prdb_connection *c, int32_t id, const char *key, pu_bool v);
    pu_bool (*get_uint8)(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint8_t *out);
    pu_bool (*set_uint8)(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint8_t v);
    pu_bool (*get_int8)(kvtable *t, prdb_connection *c, int32_t id, const char *key, int8_t *out);
    pu_bool (*set_int8)(kvtable *t, prdb_connection *c, int32_t id, const char *key, int8_t v);
    pu_bool (*get_uint16)(kvtable *t, prdb_connection *c, int32_t id, const char *key,
                          uint16_t *out);
    pu_bool (*set_uint16)(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint16_t v);
    pu_bool (*get_int16)(kvtable *t, prdb_connection *c, int32_t id, const char *key, int16_t *out);
    pu_bool (*set_int16)(kvtable *t, prdb_connection *c, int32_t id, const char *key, int16_t v);
    pu_bool (*get_uint32)(kvtable *t, prdb_connection *c, int32_t id, const char *key,
                          uint32_t *out);
    pu_bool (*set_uint32)(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint32_t v);
    pu_bool (*get_int32)(kvtable *t, prdb_connection *c, int32_t id, const char *key, int32_t *out);
    pu_bool (*set_int32)(kvtable *t, prdb_connection *c, int32_t id, const char *key, int32_t v);
    pu_bool (*get_uint64)(kvtable *t, prdb_connection *c, int32_t id, const char *key,
                          uint64_t *out);
    pu_bool (*set_uint64)(kvtable *t, prdb_connection *c, int32_t id, const char *key, uint64_t v);
    pu_bool (*get_int64)(kvtable *t, prdb_connection *c, int32_t id, const char *key, int64_t *out);
    pu_bool (*set_int64)(kvtable *t, prdb_connection *c, int32_t id, const char *key, int64_t v);
    pu_bool (*get_float)(kvtable *t, prdb_connection *c, int32_t id, const char *key, float *out);
    pu_bool (*set_float)(kvtable *t, prdb_connection *c, int32_t id, const char *key, float v);
    pu_bool (*get_double)(kvtable *t, prdb_connection *c, int32_t id, const char *key, double *out);
    pu_bool (*set_double)(kvtable *t, prdb_connection *c, int32_t id, const char *key, double v);
    // *out is a new NUL-terminated copy; the caller frees it with pu_alloc_free.
    pu_bool (*get_string)(kvtable *t, prdb_connection *c, int32_t id, const char *key, char **out);
    // Empties out and appends the value's bytes (no NUL).
    pu_bool (*get_string_to_array)(kvtable *t, prdb_connection *c, int32_t id, const char *key,
                                   pu_uchar_array *out);
    pu_bool (*set_string)(kvtable *t, prdb_connection *c, int32_t id, const char *key,
                          const char *value);
    // *length: in the buffer's capacity, out the stored length. A longer value fails and
    // leaves *length as it was.
    pu_bool (*get_blob)(kvtable *t, prdb_connection *c, int32_t id, const char *key, void *buffer,
                        uint32_t *length);
    pu_bool (*set_blob)(kvtable *t, prdb_connection *c, int32_t id, const char *key,
                        const void *bytes, uint32_t length);
    // For each row of the id whose value is exactly one byte, in key order: the key appended
    // to keys and the byte to bytes (a byte array). Other rows are skipped.
    pu_bool (*get_byte_entries)(kvtable *t, prdb_connection *c, int32_t id, pu_str_array *keys,
                                pu_uchar_array *bytes);

    char *name;          // the table, an own copy
    pu_uchar_array sql;  // rebuilt by every operation
};

// An accessor for the table of that name, or NULL when memory runs out.
kvtable *kvtable_create(const char *table_name);

static inline void kvtable_free(kvtable *t) {
    if (t) t->free(t);
}
static inline pu_bool kvtable_clear(kvtable *t, prdb_connection *c) {
    return t->clear(t, c);
}
static inline pu_bool kvtable_count(kvtable *t, prdb_connection *c, int32_t id, uint32_t *out) {
    return t->count(t, c, id, out);
}
static inline pu_bool kvtable_get_keys(kvtable *t, prdb_connection *c, int32_t id,
                                       pu_str_array *out) {
    return t->get_keys(t, c, id, out);
}
static inline pu_bool kvtable_delete(kvtable *t, prdb_connection *c, int32_t id, const char *key) {
    return t->remove(t, c, id, key);
}
static inline pu_bool kvtable_delete_id(kvtable *t, prdb_connection *c, int32_t id) {
    return t->remove_id(t, c, id);
}
static inline pu_bool kvtable_exists(kvtable *t, prdb_connection *c, int32_t id, const char *key,
                                     pu_bool *out) {
    return t->exists(t, c, id, key, out);
}
#define KVTABLE_ACCESSORS(suffix, type)                                                    \
    static inline pu_bool kvtable_get_##suffix(kvtable *t, prdb_connection *c, int32_t id, \
                                               const char *key, type *out) {               \
        return t->get_##suffix(t, c, id, key, out);                                        \
    }                                                                                      \
    static inline pu_bool kvtable_set_##suffix(kvtable *t, prdb_connection *c, int32_t id, \
                                               const char *key, type value) {              \
        return t->set_##suffix(t, c, id, key, value);                                      \
    }
KVTABLE_ACCESSORS(bool, pu_bool)
KVTABLE_ACCESSORS(uint8, uint8_t)
KVTABLE_ACCESSORS(int8, int8_t)
KVTABLE_ACCESSORS(uint16, uint16_t)
KVTABLE_ACCESSORS(int16, int16_t)
KVTABLE_ACCESSORS(uint32, uint32_t)
KVTABLE_ACCESSORS(int32, int32_t)
KVTABLE_ACCESSORS(uint64, uint64_t)
KVTABLE_ACCESSORS(int64, int64_t)
KVTABLE_ACCESSORS(float, float)
KVTABLE_ACCESSORS(double, double)
#undef KVTABLE_ACCESSORS
static inline pu_bool kvtable_get_string(kvtable *t, prdb_connection *c, int32_t id,
                                         const char *key, char **out) {
    return t->get_string(t, c, id, key, out);
}
static inline pu_bool kvtable_get_string_to_array(kvtable *t, prdb_connection *c, int32_t id,
                                                  const char *key, pu_uchar_array *out) {
    return t->get_string_to_array(t, c, id, key, out);
}
static inline pu_bool kvtable_set_string(kvtable *t, prdb_connection *c, int32_t id,
                                         const char *key, const char *value) {
    return t->set_string(t, c, id, key, value);
}
static inline pu_bool kvtable_get_blob(kvtable *t, prdb_connection *c, int32_t id, const char *key,
                                       void *buffer, uint32_t *length) {
    return t->get_blob(t, c, id, key, buffer, length);
}
static inline pu_bool kvtable_set_blob(kvtable *t, prdb_connection *c, int32_t id, const char *key,
                                       const void *bytes, uint32_t length) {
    return t->set_blob(t, c, id, key, bytes, length);
}
static inline pu_bool kvtable_get_byte_entries(kvtable *t, prdb_connection *c, int32_t id,
                                               pu_str_array *keys, pu_uchar_array *bytes) {
    return t->get_byte_entries(t, c, id, keys, bytes);
}
