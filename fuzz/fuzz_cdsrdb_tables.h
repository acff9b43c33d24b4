// The tables of the content database that search and sort queries read, in an in-memory
// database shared by the fuzz programs that check the SQL they make with SQLite.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

inline void fuzz_cdsrdb_check(bool condition) {
    if (!condition) abort();
}

// The columns of the tables the search query reads.
inline constexpr char fuzz_cdsrdb_schema[] =
    "CREATE TABLE object (oid INTEGER PRIMARY KEY, restricted INTEGER, dlna_managed TEXT, "
    "uid INTEGER, child_count INTEGER);"
    "CREATE TABLE object_cache (oid INTEGER PRIMARY KEY, pid INTEGER, rid INTEGER, type INTEGER, "
    "type2 INTEGER, enable INTEGER, sptv_common_catv INTEGER, is_disable_root INTEGER, title "
    "TEXT, date_is_null INTEGER, date INTEGER, album_is_null INTEGER, album TEXT, "
    "original_track_number INTEGER, pemra_last_play_time INTEGER, pemra_object_create_time "
    "INTEGER, pemra_play_count INTEGER, pemra_info INTEGER, object_id TEXT, sptv_common INTEGER, "
    "common_catv INTEGER, creator TEXT, upnp_class TEXT);"
    "CREATE TABLE original_cache (oid INTEGER PRIMARY KEY, pemra_file TEXT, pemra_info INTEGER, "
    "date INTEGER, is_video INTEGER, pemra_last_play_time INTEGER);"
    "CREATE TABLE child (pid INTEGER, oid INTEGER, PRIMARY KEY (pid, oid));";

inline sqlite3 *fuzz_cdsrdb_database() {
    static sqlite3 *handle = [] {
        sqlite3 *h = nullptr;
        fuzz_cdsrdb_check(sqlite3_open(":memory:", &h) == SQLITE_OK);
        fuzz_cdsrdb_check(sqlite3_exec(h, fuzz_cdsrdb_schema, nullptr, nullptr, nullptr) ==
                          SQLITE_OK);
        return h;
    }();
    return handle;
}
