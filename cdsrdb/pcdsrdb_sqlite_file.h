// Care of SQLite database files as whole files, shared by the content database and the
// key/value store: the "-journal", "-wal" and "-shm" companions, damaged copies kept aside in a
// short rotation, the copy of a backup template (checkpointed first), and the salvage of the
// readable rows of a damaged file into a fresh copy of its template.
//
// Every function logs its failures with the tag "pcdsrdb_sqlite_file" and returns false.
#pragma once

#include "util/pu_types.h"

// Damaged copies kept beside a database: suffix, suffix + ".1", ... up to this many.
#define PCDSRDB_SQLITE_FILE_ASIDE_COPIES 3

// Removes path's "-journal", "-wal" and "-shm" files where they exist; false only when one
// exists and cannot be removed.
pu_bool pcdsrdb_sqlite_file_remove_companions(const char *path);
// Narrows the database file and the companions that exist to their owner (0600), for a file
// an older version created with a wider mode; SQLite gives new companions the file's mode.
void pcdsrdb_sqlite_file_make_private(const char *path);

// Renames a non-empty file path aside as path + suffix together with its "-wal" (so that the
// copy still opens with its last commits); older copies move to path + suffix + ".1" and so on,
// the oldest beyond PCDSRDB_SQLITE_FILE_ASIDE_COPIES is removed. The "-journal" and "-shm" of
// path are removed. Failures are logged only: a usable database matters more than the copy.
void pcdsrdb_sqlite_file_keep_aside(const char *path, const char *suffix);

// Copies the template file source over target in blocks and flushes it, after folding a
// "-wal" of the template into it (a copy of the main file alone would miss its last commits).
// A copy that fails part-way removes target; a template that cannot be opened leaves target
// as it was.
pu_bool pcdsrdb_sqlite_file_copy_template(const char *source, const char *target);

// Salvages the damaged file path: a fresh copy of the template at path + ".salvage" receives
// every row of each of the template's tables that can still be read from path (rows of a
// table replace the template's own rows only when at least one could be read); rows whose
// foreign keys point nowhere are dropped, then fixup (SQL, may be NULL) runs on the result.
// When at least one row was read, path is kept aside with suffix and replaced by the salvaged
// file, and *salvaged is true. When nothing could be read, path is left as it was and
// *salvaged is false. False only when the work failed (no template, no memory, no space).
pu_bool pcdsrdb_sqlite_file_salvage(const char *path, const char *template_path, const char *suffix,
                                    const char *fixup, pu_bool *salvaged);
