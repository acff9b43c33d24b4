// prdb: a persistent store of typed values under text keys. The store is a table of
// operations followed by its data, so users call it as an interface; prdb_sqlite_create and
// prdb_sqlite_create2 build the SQLite implementation, which keeps one row per key in the
// table data(key, value) of a ready-made database file with a backup template.
//
// Stored forms, little-endian whatever the processor: bool as a 32-bit number (read back
// true for any non-zero value), 16-, 32- and 64-bit integers in their width (signed and
// unsigned variants of one width share the bytes), float and double as their IEEE 754 bits,
// strings without their NUL, blobs as given. A fixed-width getter fails unless the stored
// value has exactly its width.
//
// Transactions: begin takes the store's lock and keeps it until commit or rollback, so the
// transactions of one store follow one another across threads; a second begin on the thread
// that holds the transaction fails. Every key operation runs in the open transaction and
// must be called by the thread that began it. Commit and rollback always end the
// transaction; false means the statement failed (a failed commit has been rolled back).
#pragma once

#include "cdsrdb/kv/prdb_sqlite_db.h"
#include "util/pu_mutex.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct prdb prdb;

struct prdb {
    void (*free)(prdb *store);
    pu_bool (*begin)(prdb *store);                 // a write transaction
    pu_bool (*begin_type)(prdb *store, int type);  // PRDB_TRANSACTION_READ or _WRITE
    pu_bool (*commit)(prdb *store);
    pu_bool (*clear)(prdb *store);
    pu_bool (*rollback)(prdb *store);
    pu_bool (*get_keys)(prdb *store, pu_str_array *out);
    // Keys that begin with prefix, compared byte for byte (no wildcards, case kept).
    pu_bool (*get_keys_by_prefix)(prdb *store, const char *prefix, pu_str_array *out);
    pu_bool (*remove)(prdb *store, const char *key);  // an absent key is no error
    pu_bool (*exists)(prdb *store, const char *key, pu_bool *out);
    pu_bool (*get_bool)(prdb *store, const char *key, pu_bool *out);
    pu_bool (*set_bool)(prdb *store, const char *key, pu_bool value);
    pu_bool (*get_uint16)(prdb *store, const char *key, uint16_t *out);
    pu_bool (*set_uint16)(prdb *store, const char *key, uint16_t value);
    pu_bool (*get_int16)(prdb *store, const char *key, int16_t *out);
    pu_bool (*set_int16)(prdb *store, const char *key, int16_t value);
    pu_bool (*get_uint32)(prdb *store, const char *key, uint32_t *out);
    pu_bool (*set_uint32)(prdb *store, const char *key, uint32_t value);
    pu_bool (*get_int32)(prdb *store, const char *key, int32_t *out);
    pu_bool (*set_int32)(prdb *store, const char *key, int32_t value);
    pu_bool (*get_uint64)(prdb *store, const char *key, uint64_t *out);
    pu_bool (*set_uint64)(prdb *store, const char *key, uint64_t value);
    pu_bool (*get_int64)(prdb *store, const char *key, int64_t *out);
    pu_bool (*set_int64)(prdb *store, const char *key, int64_t value);
    pu_bool (*get_float)(prdb *store, const char *key, float *out);
    pu_bool (*set_float)(prdb *store, const char *key, float value);
    pu_bool (*get_double)(prdb *store, const char *key, double *out);
    pu_bool (*set_double)(prdb *store, const char *key, double value);
    // *out is a new NUL-terminated copy that the caller frees with pu_alloc_free.
    pu_bool (*get_string)(prdb *store, const char *key, char **out);
    pu_bool (*set_string)(prdb *store, const char *key, const char *value);
    // With a NULL buffer only *length is set to the stored length; otherwise the value is
    // copied when it fits *length bytes and *length becomes the stored length. A longer
    // value fails and leaves *length as it was.
    pu_bool (*get_blob)(prdb *store, const char *key, void *buffer, uint32_t *length);
    pu_bool (*set_blob)(prdb *store, const char *key, const void *bytes, uint32_t length);

    prdb_sqlite_db *db;
    prdb_connection *connection;  // of the open transaction; NULL when none
    prdb_connection *idle;        // the last one, kept with its SQLite handles for the next
    pu_mutex lock;                // held from begin to the end of the transaction
};

// A store on the database file at path with its backup template at backup_path (NULL: path
// followed by ".bak"). The file is verified, and restored from the template when it is
// missing, empty or damaged; NULL when that fails or memory runs out.
prdb *prdb_sqlite_create2(const char *path, const char *backup_path);
// prdb_sqlite_create2 with the default backup template.
prdb *prdb_sqlite_create(const char *path);

// Frees the store; a transaction still open is rolled back first. NULL is ignored.
static inline void prdb_free(prdb *s) {
    if (s) s->free(s);
}
static inline pu_bool prdb_begin(prdb *s) {
    return s->begin(s);
}
static inline pu_bool prdb_begin_type(prdb *s, int type) {
    return s->begin_type(s, type);
}
static inline pu_bool prdb_commit(prdb *s) {
    return s->commit(s);
}
static inline pu_bool prdb_clear(prdb *s) {
    return s->clear(s);
}
static inline pu_bool prdb_rollback(prdb *s) {
    return s->rollback(s);
}
static inline pu_bool prdb_get_keys(prdb *s, pu_str_array *out) {
    return s->get_keys(s, out);
}
static inline pu_bool prdb_get_keys_by_prefix(prdb *s, const char *prefix, pu_str_array *out) {
    return s->get_keys_by_prefix(s, prefix, out);
}
static inline pu_bool prdb_remove(prdb *s, const char *key) {
    return s->remove(s, key);
}
static inline pu_bool prdb_exists(prdb *s, const char *key, pu_bool *out) {
    return s->exists(s, key, out);
}
static inline pu_bool prdb_get_bool(prdb *s, const char *key, pu_bool *out) {
    return s->get_bool(s, key, out);
}
static inline pu_bool prdb_set_bool(prdb *s, const char *key, pu_bool value) {
    return s->set_bool(s, key, value);
}
static inline pu_bool prdb_get_uint16(prdb *s, const char *key, uint16_t *out) {
    return s->get_uint16(s, key, out);
}
static inline pu_bool prdb_set_uint16(prdb *s, const char *key, uint16_t value) {
    return s->set_uint16(s, key, value);
}
static inline pu_bool prdb_get_int16(prdb *s, const char *key, int16_t *out) {
    return s->get_int16(s, key, out);
}
static inline pu_bool prdb_set_int16(prdb *s, const char *key, int16_t value) {
    return s->set_int16(s, key, value);
}
static inline pu_bool prdb_get_uint32(prdb *s, const char *key, uint32_t *out) {
    return s->get_uint32(s, key, out);
}
static inline pu_bool prdb_set_uint32(prdb *s, const char *key, uint32_t value) {
    return s->set_uint32(s, key, value);
}
static inline pu_bool prdb_get_int32(prdb *s, const char *key, int32_t *out) {
    return s->get_int32(s, key, out);
}
static inline pu_bool prdb_set_int32(prdb *s, const char *key, int32_t value) {
    return s->set_int32(s, key, value);
}
static inline pu_bool prdb_get_uint64(prdb *s, const char *key, uint64_t *out) {
    return s->get_uint64(s, key, out);
}
static inline pu_bool prdb_set_uint64(prdb *s, const char *key, uint64_t value) {
    return s->set_uint64(s, key, value);
}
static inline pu_bool prdb_get_int64(prdb *s, const char *key, int64_t *out) {
    return s->get_int64(s, key, out);
}
static inline pu_bool prdb_set_int64(prdb *s, const char *key, int64_t value) {
    return s->set_int64(s, key, value);
}
static inline pu_bool prdb_get_float(prdb *s, const char *key, float *out) {
    return s->get_float(s, key, out);
}
static inline pu_bool prdb_set_float(prdb *s, const char *key, float value) {
    return s->set_float(s, key, value);
}
static inline pu_bool prdb_get_double(prdb *s, const char *key, double *out) {
    return s->get_double(s, key, out);
}
static inline pu_bool prdb_set_double(prdb *s, const char *key, double value) {
    return s->set_double(s, key, value);
}
static inline pu_bool prdb_get_string(prdb *s, const char *key, char **out) {
    return s->get_string(s, key, out);
}
static inline pu_bool prdb_set_string(prdb *s, const char *key, const char *value) {
    return s->set_string(s, key, value);
}
static inline pu_bool prdb_get_blob(prdb *s, const char *key, void *buffer, uint32_t *length) {
    return s->get_blob(s, key, buffer, length);
}
static inline pu_bool prdb_set_blob(prdb *s, const char *key, const void *bytes, uint32_t length) {
    return s->set_blob(s, key, bytes, length);
}
