// logdb: the transfer log, one entry per finished transfer in a key/value store (prdb on
// SQLite). The key is the entry's local time with milliseconds (YYYY-MM-DDTHH:MM:SS.mmm), so
// keys sort in time order; the value is one CSV line of prefixed fields: "TIT:" title, "SER:"
// server, "STO:" storage (optional), "STA:" status, "AGE:" rating (when one applies), "TRA:"
// direction (when not 0).
//
// Decisions a reader would not guess:
// - A new entry never replaces an older one: when its key is taken the time moves on by one
//   millisecond until a free key is found.
// - After every add the oldest entries are removed until at most LOGDB_MAX_ENTRIES remain,
//   whatever the file held before.
// - Entries that do not read back (missing fields, a key that is no time) are skipped.
#pragma once

#include <stdint.h>

#include "cdsrdb/kv/prdb.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

extern const char *const TITLE_PREFIX;               // "TIT:"
extern const char *const SERVER_PREFIX;              // "SER:"
extern const char *const STORAGE_PREFIX;             // "STO:"
extern const char *const STATUS_PREFIX;              // "STA:"
extern const char *const AGE_LIMIT_PREFIX;           // "AGE:"
extern const char *const TRANSFER_DIRECTION_PREFIX;  // "TRA:"

#define LOGDB_MAX_ENTRIES 64u

// One finished transfer. direction: 3 network to local, 2 local to network, 0 not given.
typedef struct transfer_log_record {
    uint64_t time;  // milliseconds since the epoch
    char *title;
    char *server;
    char *storage;  // NULL when absent
    char *status;
    pu_bool has_rating;
    uint32_t direction;
    uint32_t rating;
} transfer_log_record;

void transfer_log_record_init(transfer_log_record *record);
void transfer_log_record_free(transfer_log_record *record);
// An array of transfer_log_record.
void transfer_log_record_array_init(pu_array *array);
pu_bool transfer_log_record_array_truncate(pu_array *array);
void transfer_log_record_array_free(pu_array *array);

typedef struct logdb {
    prdb *store;
} logdb;

// Opens the store at path with its backup template (NULL: path followed by ".bak").
pu_bool logdb_open(logdb **out, const char *path, const char *backup_path);
void logdb_close(logdb *db);
pu_bool logdb_add(logdb *db, const transfer_log_record *record);
// Empties out, then appends the entries oldest first.
pu_bool logdb_get_list(logdb *db, pu_array *out);
pu_bool logdb_clear(logdb *db);
