// Start-up of a content database file, the same for both back ends: the reset request, the
// check of a file that a write transaction did not finish, the salvage or restore of a damaged
// file, the version, the reset token, and the free-space check. Its sessions run through the
// back end's own table (create_connection, begin, commit, rollback), so that they take the
// back end's locks and keep its recovery file like any other transaction.
//
// Design decisions a reader would not guess:
// - The file is replaced only when it is shown to be unusable: missing, empty, failing the
//   integrity check after a cut-off write, of another version, or unreadable as a content
//   database (SQLite calls it damaged, not a database, or lacks its tables), also without a
//   recovery file. A check or read that cannot run for a passing reason (busy, no memory,
//   input/output) fails the start and leaves the file and its recovery file in place, so
//   that the next start checks it again.
// - A file that fails the integrity check is first salvaged: its readable rows go into a
//   fresh copy of the template, which takes its place. The bare template replaces it only
//   when nothing can be read, since that loses every object.
// - A replaced file is renamed aside with its "-wal" (path + the aside suffix, the last copies
//   kept) rather than deleted, and its other companions are removed: SQLite would otherwise
//   apply the old file's journal or WAL to the fresh copy (cdsrdb/pcdsrdb_sqlite_file.h).
#pragma once

#include "cdsrdb/pcdsrdb.h"
#include "util/pu_types.h"

struct sqlite3;

typedef struct pcdsrdb_sqlite_start_params {
    pcdsrdb *db;                // the back end whose slots the sessions use
    const char *path;           // its database file
    const char *template_path;  // the backup template
    const char *version;        // the version text the file must hold
    const char *aside_suffix;   // appended to path for a replaced file
    const char *salvage_fixup;  // SQL run on a salvaged file, may be NULL
    const char *tag;            // log tag of the back end
    // The SQLite handle of the connection's open transaction.
    struct sqlite3 *(*handle_of)(pcdsrdb_connection *connection);
} pcdsrdb_sqlite_start_params;

// The whole start; true when the file is usable and holds a reset token. Companions: path +
// ".res" (reset request, acted on and removed), path + ".rec" (a write was in progress).
pu_bool pcdsrdb_sqlite_start_database(const pcdsrdb_sqlite_start_params *params);

// Copies the template over the database file after putting the old file aside. A copy that
// fails, also for want of a template, leaves no database file, so that the next start
// restores again.
pu_bool pcdsrdb_sqlite_restore_backup(const pcdsrdb_sqlite_start_params *params);

// The free-space part of check_free_space: with PCDSRDB_DISABLE_FREE_SPACE_CHECK unset (read
// once per process) the file system of path must offer at least 1000000 bytes to unprivileged
// users, else "insufficient hard disk space" is logged under tag and the result is false.
pu_bool pcdsrdb_sqlite_free_space_ok(const char *path, const char *tag);
