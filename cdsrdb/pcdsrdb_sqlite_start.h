// Start-up of a content database file, the same for both back ends: the reset request, the
// check of a file that a write transaction did not finish, the version, the reset token, and
// the restore of the backup template over a file that is missing, empty, damaged or of another
// version. It works on SQLite handles of its own, before any connection of the back end exists.
//
// Design decisions a reader would not guess:
// - The file is replaced only when it is shown to be unusable: missing, empty, failing the
//   integrity check after a cut-off write, of another version, or unreadable as a content
//   database (SQLite calls it damaged, not a database, or lacks its tables), also without a
//   recovery file. A check or read that cannot run for a passing reason (busy, no memory,
//   input/output) fails the start and leaves the file and its recovery file in place.
// - A replaced file is renamed aside (path + the aside suffix) and its "-journal", "-wal" and
//   "-shm" companions are removed: SQLite would otherwise apply them to the fresh copy.
#pragma once

#include "util/pu_types.h"

typedef struct pcdsrdb_sqlite_start_params {
    const char *path;           // the database file
    const char *template_path;  // the backup template
    const char *version;        // the version text the file must hold
    const char *aside_suffix;   // appended to path for the replaced file
    const char *tag;            // log tag of the back end
} pcdsrdb_sqlite_start_params;

// The whole start; true when the file is usable and holds a reset token. Suffixes of the
// companions: ".res" (reset request), ".rec" (write in progress).
pu_bool pcdsrdb_sqlite_start_database(const pcdsrdb_sqlite_start_params *params);

// Copies the template over the database file in blocks of 4096 bytes and flushes it, after
// putting the old file aside and removing its companions. A copy that fails removes the
// database file, so that the next start restores again.
pu_bool pcdsrdb_sqlite_restore_backup(const pcdsrdb_sqlite_start_params *params);

// The free-space part of check_free_space: with PCDSRDB_DISABLE_FREE_SPACE_CHECK unset (read
// once per process) the file system of path must offer at least 1000000 bytes to unprivileged
// users, else "insufficient hard disk space" is logged under tag and the result is false.
pu_bool pcdsrdb_sqlite_free_space_ok(const char *path, const char *tag);
