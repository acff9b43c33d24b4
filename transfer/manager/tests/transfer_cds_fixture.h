// A content database on the SQLite back end that searches by @pemra:file for the transfer tests,
// filled from DIDL-Lite texts, and a file-system synchroniser that only records what it is asked to
// synchronise.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite.h"
#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "server/sync/fs_sync.h"
#include "testing/pu_test_support.h"

namespace transfer_test {

inline std::string didl(const std::string &element, const std::string &id,
                        const std::string &parent, const std::string &title,
                        const std::string &upnp_class, const std::string &attributes = "",
                        const std::string &more = "") {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
           "xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\"><" +
           element + " id=\"" + id + "\" parentID=\"" + parent + "\" restricted=\"0\"" +
           attributes + "><dc:title>" + title + "</dc:title><upnp:class>" + upnp_class +
           "</upnp:class>" + more + "</" + element + "></DIDL-Lite>";
}

// Opens a fresh database at path (its template written next to it) holding the objects.
// newer: the back end that cannot search by @pemra:file.
inline pcdsrdb *make_cds(const std::string &path, const std::vector<std::string> &objects,
                         bool newer = false) {
    const std::string schema = std::string(PU_TEST_SOURCE_DIR) + "/../../../cdsrdb/schema/";
    const std::string script =
        pu_testing::read_file(schema + (newer ? "cdsrdb_4_2.sql" : "cdsrdb_4_0.sql"));
    EXPECT_FALSE(script.empty());
    sqlite3 *h = nullptr;
    if (sqlite3_open((path + ".bak").c_str(), &h) != SQLITE_OK) return nullptr;
    const bool made = sqlite3_exec(h, script.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(h);
    if (!made) return nullptr;
    pcdsrdb *db = newer ? pcdsrdb_sqlite2_create(path.c_str())
                        : pcdsrdb_sqlite_create_lmt(path.c_str(),
                                                    (schema + "cdsrdb_metadata_4_0.xml").c_str());
    if (!db || !pcdsrdb_start(db)) return db;
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    bool ok = c && pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE) && pcdsrdb_reset(db, c) &&
              pcdsrdb_commit(db, c) && pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE);
    for (const std::string &o : objects) {
        ok = ok && pcdsrdb_create_object(db, c, o.data(), o.size());
        EXPECT_TRUE(ok) << o;
    }
    ok = ok && pcdsrdb_commit(db, c);
    EXPECT_TRUE(ok);
    if (c) pcdsrdb_free_connection(db, c);
    return db;
}

// Records the folders it is asked to synchronise.
struct recording_sync {
    fs_sync base{};
    std::mutex lock;
    std::vector<std::string> synced;
    bool answer = true;

    recording_sync() {
        base.ops.sync_directory = [](fs_sync *s, const char *path) -> pu_bool {
            auto *self = reinterpret_cast<recording_sync *>(s);
            std::lock_guard<std::mutex> g(self->lock);
            self->synced.emplace_back(path);
            return self->answer;
        };
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        out.swap(synced);
        return out;
    }
};

}  // namespace transfer_test
