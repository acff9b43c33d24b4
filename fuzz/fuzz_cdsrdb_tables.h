// The content database's tables, made from its schema script in an in-memory database shared
// by the fuzz programs that check the SQL they make with SQLite.
#pragma once

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

inline void fuzz_cdsrdb_check(bool condition) {
    if (!condition) abort();
}

inline sqlite3 *fuzz_cdsrdb_database() {
    static sqlite3 *handle = [] {
        std::string script;
        FILE *f = fopen(PU_SOURCE_DIR "/cdsrdb/schema/cdsrdb_4_2.sql", "rb");
        fuzz_cdsrdb_check(f != nullptr);
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) script.append(buffer, n);
        fclose(f);
        sqlite3 *h = nullptr;
        fuzz_cdsrdb_check(sqlite3_open(":memory:", &h) == SQLITE_OK);
        fuzz_cdsrdb_check(sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK);
        return h;
    }();
    return handle;
}
