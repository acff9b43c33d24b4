// The content database holder (see server/base/dms_rdb.h).
#include "server/base/dms_rdb.h"

#include <stdlib.h>

#include "cdsrdb/pcdsrdb_sqlite.h"
#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "util/pu_log.h"
#include "util/pu_param.h"

namespace {

// Picks a content database back end once, at init, and passes the later calls on to it. The choice
// is kept in three pointers: start, stop and free work on first and second, while feature
// questions and title updates go to current. Init has to come before the other calls because it
// gives the pointers their values, and each failure in it leaves all three null.
const char kTag[] = "dms_rdb";
const char kTypeVariable[] = "PEMRA_DMS_DB_TYPE";

// Where both pointers name one object, it must be started, stopped and freed just once. After a
// failed init or a free both are null, which also gives false.
bool two_objects(const dms_rdb *rdb) {
    return rdb->first != rdb->second;
}

}  // namespace

const char *dms_rdb_type_variable(void) {
    return kTypeVariable;
}

pu_bool dms_rdb_init(dms_rdb *rdb, const char *db_path, const char *lite_db_path,
                     const char *metadata_xml_path) {
    rdb->current = rdb->first = rdb->second = nullptr;
    const char *type = getenv(kTypeVariable);
    // An unset variable and an empty one both become '\0' here, so one test covers the two.
    const char first = type != nullptr ? type[0] : '\0';
    if (first == '\0' || first == '3') {
        pu_log_dv(kTag, "db_type: %s", "CDSRDB2");
        if (lite_db_path == nullptr) return false;
        rdb->first = pcdsrdb_sqlite2_create(lite_db_path);
        rdb->current = rdb->second = rdb->first;
        return rdb->first != nullptr;
    }
    if (first != '1' && first != '2') {
        pu_log_dv(kTag, "db_type: %s", "UNKNOWN");
        pu_log_ev(kTag, "unknown content database type %s=%s (expected 1, 2 or 3)", kTypeVariable,
                  type);
        return false;
    }
    pu_log_dv(kTag, "db_type: %s", first == '1' ? "CDSRDB-LMT" : "CDSRDB-STD");
    if (db_path == nullptr || metadata_xml_path == nullptr) return false;
    rdb->first = pcdsrdb_sqlite_create_lmt(db_path, metadata_xml_path);
    if (rdb->first == nullptr) return false;
    rdb->second = pcdsrdb_sqlite_create_std(db_path, metadata_xml_path);
    if (rdb->second == nullptr) {
        // first already exists but is not yet in current. Freeing and clearing it leaves the
        // holder empty, so a later dms_rdb_start fails at its null check instead of using half a
        // pair.
        pcdsrdb_free(rdb->first);
        rdb->first = nullptr;
        return false;
    }
    rdb->current = first == '1' ? rdb->first : rdb->second;
    return true;
}

pu_bool dms_rdb_start(dms_rdb *rdb) {
    if (rdb->first == nullptr) return false;
    if (!two_objects(rdb)) return pcdsrdb_start(rdb->first);
    if (!pcdsrdb_start(rdb->second)) return false;
    if (!pcdsrdb_start(rdb->first)) {
        pcdsrdb_stop(rdb->second);
        return false;
    }
    return true;
}

void dms_rdb_stop(dms_rdb *rdb) {
    if (rdb->first == nullptr) return;
    pcdsrdb_stop(rdb->first);
    if (two_objects(rdb)) pcdsrdb_stop(rdb->second);
}

void dms_rdb_free(dms_rdb *rdb) {
    pcdsrdb_free(rdb->first);
    if (two_objects(rdb)) pcdsrdb_free(rdb->second);
    rdb->current = rdb->first = rdb->second = nullptr;
}

pcdsrdb *dms_rdb_get(const dms_rdb *rdb) {
    return rdb->current;
}

pu_bool dms_rdb_is_feature_supported(const dms_rdb *rdb, uint32_t feature) {
    pu_bool supported = false;
    // supported is looked at after the question itself has succeeded.
    if (rdb->current == nullptr || !pcdsrdb_is_supported(rdb->current, feature, &supported)) {
        return false;
    }
    return supported;
}

pu_bool dms_rdb_update_localized_titles(dms_rdb *rdb, const dms_resource_strings *strings,
                                        pcdsrdb *db, pcdsrdb_connection *connection) {
    if (!dms_rdb_is_feature_supported(rdb, PCDSRDB_FEATURE_LOCALIZED_TITLES)) return true;
    // A null db is the sign below to open an own connection, so a database without its connection,
    // or the reverse, is refused first.
    if ((db == nullptr) != (connection == nullptr)) return false;
    pu_param titles;
    pu_str_array_init(&titles);
    if (!dms_resource_strings_get_all(strings, &titles)) {
        pu_str_array_free(&titles);
        return false;
    }
    const bool own = db == nullptr;
    if (own) {
        db = rdb->current;
        connection = pcdsrdb_create_connection(db);
    }
    bool ok = false;
    // The transaction is begun here on a caller's connection too, and this call also ends it: with
    // a commit after the update, or a rollback when the update fails.
    if (connection != nullptr && pcdsrdb_begin_with_flags(db, connection, PCDSRDB_WRITE)) {
        if (pcdsrdb_update_localized_titles(db, connection, &titles)) {
            ok = pcdsrdb_commit(db, connection);
        } else {
            pu_log_wv(kTag, "localised titles not written (error %u)",
                      pcdsrdb_get_error(db, connection));
            pcdsrdb_rollback(db, connection);
        }
    }
    // A connection made here is released; a caller's stays open.
    if (own && connection != nullptr) pcdsrdb_free_connection(db, connection);
    pu_str_array_free(&titles);
    return ok;
}
