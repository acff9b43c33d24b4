// Shared set-up of the crawler's tests: a fresh current-back-end content database holding the
// crawler's root container and a few objects, and a key/value store like the cache database,
// both made from the committed schemas by the sqlite3 tool, which also reads what was stored.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "cdsrdb/kv/prdb.h"
#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "crawler/pcrawler_fs.h"
#include "testing/pu_test_support.h"

namespace pcrawler_testing {

inline std::string schema(const std::string &relative) {
    return std::string(PU_TEST_SOURCE_DIR) + "/../../" + relative;
}

// The template at path + ".bak" from the schema script; false when the tool fails.
inline bool make_template(const std::string &path, const std::string &script) {
    int status = -1;
    pu_testing::run_command("sqlite3 -batch " + pu_testing::shell_quote(path + ".bak") + " < " +
                                pu_testing::shell_quote(schema(script)) + " 2>&1",
                            &status);
    return status == 0;
}

inline pcdsrdb *open_content_db(const std::string &path) {
    if (!pu_testing::file_exists(path + ".bak") &&
        !make_template(path, "cdsrdb/schema/cdsrdb_4_2.sql")) {
        return nullptr;
    }
    pcdsrdb *db = pcdsrdb_sqlite2_create(path.c_str());
    if (db != nullptr && !pcdsrdb_start(db)) {
        pcdsrdb_free(db);
        return nullptr;
    }
    return db;
}

inline prdb *open_store(const std::string &path) {
    if (!pu_testing::file_exists(path + ".bak") &&
        !make_template(path, "cdsrdb/kv/prdb_data.sql")) {
        return nullptr;
    }
    return prdb_sqlite_create(path.c_str());
}

inline std::string didl(const std::string &body) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">" +
           body + "</DIDL-Lite>";
}

// An object element of the given kind below parent.
inline std::string object_didl(const std::string &element, const std::string &id,
                               const std::string &parent, const std::string &cls,
                               const std::string &file = "") {
    return didl("<" + element + " id=\"" + id + "\" parentID=\"" + parent + "\" restricted=\"1\"" +
                (file.empty() ? "" : " pemra:file=\"" + file + "\"") + "><dc:title>" + id +
                "</dc:title><upnp:class>" + cls + "</upnp:class></" + element + ">");
}

// Creates objects in one write transaction on a connection of its own.
inline bool create_objects(pcdsrdb *db, const std::vector<std::string> &texts) {
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    if (c == nullptr || !pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE)) return false;
    bool ok = true;
    for (const auto &t : texts) ok = ok && pcdsrdb_create_object(db, c, t.data(), t.size());
    ok = ok ? pcdsrdb_commit(db, c) : (pcdsrdb_rollback(db, c), false);
    pcdsrdb_free_connection(db, c);
    return ok;
}

inline bool destroy_object(pcdsrdb *db, const std::string &id) {
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    if (c == nullptr || !pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE)) return false;
    bool ok = pcdsrdb_destroy_object(db, c, id.c_str());
    ok = ok ? pcdsrdb_commit(db, c) : (pcdsrdb_rollback(db, c), false);
    pcdsrdb_free_connection(db, c);
    return ok;
}

inline bool exists(pcdsrdb *db, const std::string &id) {
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    pu_bool e = false;
    const bool ok = c != nullptr && pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ) &&
                    pcdsrdb_exists(db, c, id.c_str(), &e);
    if (c != nullptr) {
        pcdsrdb_rollback(db, c);
        pcdsrdb_free_connection(db, c);
    }
    return ok && e;
}

inline std::string attribute(const pav_didl_object *o, const char *name) {
    const char *v = o ? pav_didl_object_attribute_array_get_value(o->attributes,
                                                                  pav_didl_get_attribute_name(name))
                      : nullptr;
    return v ? v : "";
}

inline std::string sqlite(const std::string &path, const std::string &sql) {
    int status = -1;
    std::string out = pu_testing::sqlite_tool(path, sql, true, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// The root container, a music track and a folder below it.
inline std::vector<std::string> base_objects() {
    return {object_didl("container", "FS-Folder", "0", "object.container"),
            object_didl("item", "FS-100", "FS-Folder", "object.item.audioItem.musicTrack",
                        "/share/a.mp3"),
            object_didl("container", "FS-101", "FS-Folder", "object.container", "/share/sub/")};
}

}  // namespace pcrawler_testing
