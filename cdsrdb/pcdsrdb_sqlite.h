// The older back end of the content database: the ContentDirectory in one SQLite file of
// database version "4.0", where every object is a row of "object", every value of its
// description a row of "metadata" numbered by a metadata definition, and "cache" holds flat rows
// for sorting and search; behind the operations table of cdsrdb/pcdsrdb.h.
//
// Two variants differ only in their query strategy (cdsrdb/pcdsrdb_sqlite_strategy.h): LMT
// answers from the cache alone, STD also from the metadata rows. Both may be created on one
// file; each has its own locks, and SQLite's file locking with the busy retries lies between
// them.
//
// The program never creates the file's tables: start copies a backup template (by default the
// database path followed by ".bak", made from cdsrdb/schema/cdsrdb_4_0.sql) over a database
// that is missing, empty, damaged, of another version, or asked to be reset. A file replaced
// that way is kept aside as the database path followed by PCDSRDB_SQLITE_ASIDE_SUFFIX.
#pragma once

#include "cdsrdb/pcdsrdb.h"

#define PCDSRDB_SQLITE_DB_VERSION "4.0"
#define PCDSRDB_SQLITE_BACKUP_SUFFIX ".bak"
#define PCDSRDB_SQLITE_RECOVERY_SUFFIX ".rec"
#define PCDSRDB_SQLITE_RESET_SUFFIX ".res"
#define PCDSRDB_SQLITE_ASIDE_SUFFIX ".damaged"

// A new database object on the file at path with the metadata definitions of the file at
// metadata_path, all 57 slots filled, or NULL. Opens no database file.
pcdsrdb *pcdsrdb_sqlite_create_lmt(const char *path, const char *metadata_path);
pcdsrdb *pcdsrdb_sqlite_create_std(const char *path, const char *metadata_path);
// LMT without res values in the cache.
pcdsrdb *pcdsrdb_sqlite_create_lmt_without_res_cache(const char *path, const char *metadata_path);
// The one name that set_parameter knows: "backup_filename".
const char *pcdsrdb_sqlite_parameter_name_backup_filename(void);
