// didb: the transfer tool's memory of the upload-capable servers it has seen, a key/value
// store (prdb on SQLite) with one CSV value per key: the server's UDN holds its device
// information ("FN:" friendly name, "MC:" MAC, "HD:" X_HDLNKDOC, "MR:" move reservations,
// "LP:" LC_POWEROFF), the UDN followed by "-UP" its upload profiles, the UDN followed by "-DE"
// its record destinations as destID, name, destID, name, ...
//
// Decisions a reader would not guess:
// - A write that would store the value already stored opens no write transaction, so the file
//   stays untouched (its change counter too).
// - A stored profile list is replaced only by a different list of at least as many profiles,
//   so that a short answer of a busy server does not shrink what a full answer gave.
// - Profiles and destinations are stored only for a UDN whose device information is stored.
// - A device value that does not parse is skipped by the listing with a warning naming its
//   key, rather than hiding every other server.
// - Bounds: 128 profiles and 64 destinations per server; more is refused.
#pragma once

#include <stdint.h>

#include "cdsrdb/kv/prdb.h"
#include "transfer/remote/record_destination.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

extern const char *const FRIENDLY_NAME_PREFIX;   // "FN:"
extern const char *const MAC_PREFIX;             // "MC:"
extern const char *const HDLNKDOC_PREFIX;        // "HD:"
extern const char *const MOVE_RES_PREFIX;        // "MR:"
extern const char *const LC_POWREOFF_PREFIX;     // "LP:"
extern const char *const DMS_INFO_TRUE;          // "1"
extern const char *const DMS_INFO_FALSE;         // "0"
extern const char *const UPLOAD_PROFILE_SUFFIX;  // "-UP"
extern const char *const DEST_SUFFIX;            // "-DE"

#define DIDB_PROFILES_MAX 128u
#define DIDB_DESTINATIONS_MAX 64u

typedef struct didb {
    prdb *store;
} didb;

// Opens the database at path (backup template backup_path, NULL: path followed by ".bak").
pu_bool didb_open(didb **out, const char *path, const char *backup_path);
void didb_close(didb *db);

// Inside the caller's transaction: *out is a pu_alloc copy (the caller frees it); true when
// the key exists.
pu_bool didb_get_value(didb *db, const char *key, char **out);
// Appends one dms_info_record for the value; false when it lacks "FN:" or has a bad "MC:".
pu_bool didb_parse_device_info(pu_array *array, const char *value, const char *udn);
pu_bool didb_put_device_info(didb *db, const dms_info_record *record);
pu_bool didb_get_device_info(didb *db, const char *udn, pu_array *out);
pu_bool didb_get_device_info_list(didb *db, pu_array *out);
pu_bool didb_remove_device(didb *db, const char *udn);
pu_bool didb_put_upload_profiles(didb *db, const char *udn, const pu_str_array *profiles);
// The stored "-UP" CSV value into out (emptied first, NUL-terminated); true when stored.
pu_bool didb_get_upload_profiles(didb *db, const char *udn, pu_uchar_array *out);
// An array of record_destination_pair.
pu_bool didb_put_record_destinations(didb *db, const char *udn, const pu_array *pairs);
pu_bool didb_get_record_destinations(didb *db, const char *udn, pu_array *out);
// An array of rec_dest_info, recordable set.
pu_bool didb_get_record_destination_infos(didb *db, const char *udn, pu_array *out);
