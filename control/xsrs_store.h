// The schedule store of the scheduled-recording extension service: the recording schedules in
// the table schedule of one SQLite database file, and two counters of that file (the next
// schedule number and the update id) in its key/value table reg, id 0. The store hands out
// store connections, each one connection of the small SQLite layer with transaction control
// and the schedule operations. Searches, sorts and column choices are small trees and lists
// of property names (the schedule item XML's element and attribute names, "@id" for the id,
// "pemra:startTime" and "pemra:endTime" for the times), which the store turns into SQL.
//
// Decisions a reader would not guess:
// - Every value of a condition is bound as a statement parameter, never spliced into the
//   text; every property name is checked against the column table before any SQL is built.
// - Unsigned 32-bit numbers are bound and read as 64-bit integers, so that values above
//   2147483647 compare as the numbers they are.
// - The reg accessor has one SQL buffer for every caller; each of its calls is made under the
//   store's own lock, because actions and upload hooks run on different threads.
// - The store never creates tables: the file comes from a template made from
//   control/schema/xsrs_schedule.sql, which the database layer restores over a missing or
//   damaged file.
#pragma once

#include "cdsrdb/kv/prdb_sqlite_db.h"
#include "control/xsrs_schedule.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct xsrs_store xsrs_store;
typedef struct xsrs_connection xsrs_connection;

// Search tree nodes.
enum {
    XSRS_CONDITION_LOGICAL = 0,     // op: XSRS_AND / XSRS_OR; left, right
    XSRS_CONDITION_COMPARISON = 1,  // op: XSRS_EQ ...; property, value
    XSRS_CONDITION_NEGATION = 2,    // left: the child
    XSRS_CONDITION_PRESENCE = 3,    // property
};
enum { XSRS_AND = 0, XSRS_OR = 1 };
enum { XSRS_EQ = 0, XSRS_GT = 1, XSRS_GE = 2, XSRS_LT = 3, XSRS_LE = 4 };

// The value of a comparison points to a NUL-terminated string for a text column, to a
// uint32_t for an integer or flag column and to an int64_t for "pemra:startTime" and
// "pemra:endTime".
typedef struct xsrs_condition {
    int kind;
    int op;
    const struct xsrs_condition *left;
    const struct xsrs_condition *right;
    const char *property;
    const void *value;
} xsrs_condition;

// One pair of a sort list (a pu_array of these): property name and direction.
typedef struct xsrs_sort_key {
    const char *property;
    pu_bool descending;
} xsrs_sort_key;
void xsrs_sort_list_init(pu_array *sort_list);

// Nesting limit of a condition tree; a deeper tree fails the operation.
#define XSRS_CONDITION_MAX_DEPTH 32

// The store for the database path (copied); NULL on failure.
xsrs_store *xsrs_store_create(const char *path);
void xsrs_store_free(xsrs_store *store);
// Only "backup_filename" is accepted: it replaces the backup path (default: path + ".bak").
pu_bool xsrs_store_set_parameter(xsrs_store *store, const char *name, const char *value);
// Checks the file (restoring it from the backup when it fails) and makes the counters that are
// missing: "sequence_number" 0 (8 bytes), "update_id" 0 (4 bytes). False on any failure, after
// releasing the database handle.
pu_bool xsrs_store_open(xsrs_store *store);
// The database handle's release.
pu_bool xsrs_store_release(xsrs_store *store);
// A new store connection, or NULL.
xsrs_connection *xsrs_store_connect(xsrs_store *store);

// Store connections; one thread at a time each.
void xsrs_connection_free(xsrs_connection *c);
pu_bool xsrs_connection_begin_write(xsrs_connection *c);
// kind: PRDB_TRANSACTION_READ (1) or PRDB_TRANSACTION_WRITE (2).
pu_bool xsrs_connection_begin(xsrs_connection *c, int kind);
pu_bool xsrs_connection_commit(xsrs_connection *c);
pu_bool xsrs_connection_rollback(xsrs_connection *c);
// The stored sequence number plus one, stored back.
pu_bool xsrs_connection_next_sequence_number(xsrs_connection *c, uint64_t *out);
pu_bool xsrs_connection_get_update_id(xsrs_connection *c, uint32_t *out);
// Each of these increments the update id (4294967295 is followed by 1, never by 0).
pu_bool xsrs_connection_create_schedule(xsrs_connection *c, const xsrs_schedule *schedule);
// An id without schedule succeeds (and still increments the update id).
pu_bool xsrs_connection_delete_schedule(xsrs_connection *c, const char *id);
pu_bool xsrs_connection_replace_schedule(xsrs_connection *c, const xsrs_schedule *schedule);
// The first row with the id into *out (zeroed first; the caller frees it); columns is a
// pu_ptr_array of property names or NULL for all. False when there is none.
pu_bool xsrs_connection_get_schedule(xsrs_connection *c, const char *id,
                                     const pu_ptr_array *columns, xsrs_schedule *out);
// Lists into out (emptied first) or, with out NULL, only counts. condition, columns and sort
// may be NULL; requested_count 0 means no limit. *total (may be NULL) is starting_index plus
// the rows read when rows were read and fewer than asked for (or no limit was asked for),
// else the count of all matching rows; *update_id (may be NULL) is read after the rows.
pu_bool xsrs_connection_list_schedules(xsrs_connection *c, const xsrs_condition *condition,
                                       const pu_ptr_array *columns, uint32_t starting_index,
                                       uint32_t requested_count, const pu_array *sort,
                                       pu_array *out, uint32_t *total, uint32_t *update_id);
