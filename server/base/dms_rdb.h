// The server's holder of the content database back end that PEMRA_DMS_DB_TYPE chooses (only
// its first character counts): unset, empty or "3" the current back end on the lite database
// path; "1" or "2" the older back end in both query variants (LMT first, STD second) on the
// database path with the metadata definitions, the current one being LMT for "1" and STD for
// "2". Any other value fails the initialisation. It starts, stops and frees the back end and
// refreshes localised container titles where the back end stores them.
#pragma once

#include "cdsrdb/pcdsrdb.h"
#include "server/base/dms_resource_strings.h"
#include "util/pu_types.h"

typedef struct dms_rdb {
    pcdsrdb *current;  // the one the server works on
    pcdsrdb *first;    // the objects to start, stop and free; all three are the same object
    pcdsrdb *second;   // with the current back end
} dms_rdb;

// The name of the environment variable that chooses the back end.
const char *dms_rdb_type_variable(void);

pu_bool dms_rdb_init(dms_rdb *rdb, const char *db_path, const char *lite_db_path,
                     const char *metadata_xml_path);
// Starts the second object, then the first; a failure of the first stops the second again.
pu_bool dms_rdb_start(dms_rdb *rdb);
void dms_rdb_stop(dms_rdb *rdb);
void dms_rdb_free(dms_rdb *rdb);
pcdsrdb *dms_rdb_get(const dms_rdb *rdb);
// A failed question counts as not supported.
pu_bool dms_rdb_is_feature_supported(const dms_rdb *rdb, uint32_t feature);
// Writes the category titles of the current language into the database when it stores them
// (feature 3), in a write transaction on the given connection or on an own one (db and
// connection are both given or both NULL). True without touching a database that does not.
pu_bool dms_rdb_update_localized_titles(dms_rdb *rdb, const dms_resource_strings *strings,
                                        pcdsrdb *db, pcdsrdb_connection *connection);
