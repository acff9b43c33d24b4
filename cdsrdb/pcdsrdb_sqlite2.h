// The current back end of the content database: the whole ContentDirectory in one SQLite file
// of database version "4.2", behind the operations table of cdsrdb/pcdsrdb.h.
//
// The program never creates the file's tables: start copies a backup template (by default the
// database path followed by ".bak", made from cdsrdb/schema/cdsrdb_4_2.sql) over a database
// that is missing, empty, of another version, or asked to be reset with request_reset; a file
// cut off in a write and damaged is replaced by its salvaged rows in a fresh copy of the
// template, or by the template when nothing can be read. A file replaced that way is kept
// aside as the database path followed by PCDSRDB_SQLITE2_ASIDE_SUFFIX (the last copies are
// kept, see cdsrdb/pcdsrdb_sqlite_file.h).
#pragma once

#include "cdsrdb/pcdsrdb.h"

#define PCDSRDB_SQLITE2_DB_VERSION "4.2"
#define PCDSRDB_SQLITE2_BACKUP_SUFFIX ".bak"
#define PCDSRDB_SQLITE2_RECOVERY_SUFFIX ".rec"
#define PCDSRDB_SQLITE2_RESET_SUFFIX ".res"
#define PCDSRDB_SQLITE2_ASIDE_SUFFIX ".damaged"

// A new database object on the file at path with all 57 slots filled, or NULL. Opens no file.
pcdsrdb *pcdsrdb_sqlite2_create(const char *path);
// The one name that set_parameter knows: "backup_filename".
const char *pcdsrdb_sqlite2_parameter_name_backup_filename(void);
