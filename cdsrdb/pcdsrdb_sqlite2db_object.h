// Object statements of the current content database back end: the object row that browse
// and search keep for result building, and the statements that read and write objects in the
// tables of the "4.2" schema. They run on the SQLite handle of the caller's open transaction,
// take none of the database's locks, and return true on success, false after logging.
#pragma once

#include "cdsrdb/pcdsrdb_sqlite2_db.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// One object as browse, metadata and search return it. Optional fields are owned pointers,
// NULL when absent.
typedef struct pcdsrdb_sqlite2_object_row {
    int64_t oid;
    int64_t pid;          // -1 for the root container
    int64_t *rid;         // the referenced object; NULL when the object is no reference
    char *object_id;      // owned
    int32_t type;         // 1 item, 2 container
    uint8_t *restricted;  // NULL when the column is NULL, else 1 or 0
    char *dlna_managed;   // owned or NULL
    int32_t child_count;
    // The id of the referenced object when the statement read it along (owned), else NULL and
    // the result looks it up.
    char *ref_object_id;
} pcdsrdb_sqlite2_object_row;

// Rows are kept by value in a pu_array of this element.
void pcdsrdb_sqlite2_object_row_array_init(pu_array *rows);
void pcdsrdb_sqlite2_object_row_init(pcdsrdb_sqlite2_object_row *row);
// Frees the owned fields of one row.
void pcdsrdb_sqlite2_object_row_free(pcdsrdb_sqlite2_object_row *row);
// Frees the rows from index on and shortens the array to index; an index past the end fails.
pu_bool pcdsrdb_sqlite2_object_row_array_truncate(pu_array *rows, uint32_t index);
pu_bool pcdsrdb_sqlite2_object_row_array_clear(pu_array *rows);
// Clears and frees the array; NULL is ignored.
void pcdsrdb_sqlite2_object_row_array_free(pu_array *rows);

// Gives each listed container its update id in one statement. pairs holds 64-bit values read
// as (oid, update id) pairs; at least one pair.
pu_bool pcdsrdb_sqlite2db_set_uids(struct sqlite3 *handle, const pu_uint64_array *pairs);
