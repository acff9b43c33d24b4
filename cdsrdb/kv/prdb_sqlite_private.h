// Internals shared by the files of the SQLite layer under the key/value store: log tags,
// the failure-position warning and the one way an SQLite handle is opened.
#pragma once

#include <sqlite3.h>

#include "cdsrdb/kv/prdb_sqlite_db.h"
#include "util/pu_log.h"

// Log tags: the database handle and its check, the opening of SQLite handles, and the
// connections with their statements and cursors.
#define PRDB_TAG_DB "prdb_sqlite"
#define PRDB_TAG_OPEN "prdb_sqlitex"
#define PRDB_TAG_CONNECTION "prdb_connection_sqlite"

// Every failing step is logged as a warning saying what could not be done.
#define PRDB_FAIL(tag, what) pu_log_wv(tag, "cannot %s", what)

// Opens an SQLite handle on path: read-only, or read-write when writable (never creating
// the file), with the connection settings of every transaction applied. NULL on failure.
sqlite3 *prdb_sqlite_open(const char *path, pu_bool writable);
// Runs sql on the handle; a failure is logged with SQLite's message.
pu_bool prdb_sqlite_exec(sqlite3 *handle, const char *sql);
// A new idle connection on db (the open_connection operation); NULL when memory runs out.
prdb_connection *prdb_connection_new(prdb_sqlite_db *db);
