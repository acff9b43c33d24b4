// A content database of the current back end for the tests of the object statements and
// object writes: a fresh database from the schema template with the root container "0", one
// connection, the DIDL-Lite fixtures of a small tree, and the sqlite3 tool as the independent
// reader of what was stored.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite2_object_write.h"
#include "cdsrdb/tests/pcdsrdb_test_support.h"

namespace pcdsrdb_object_testing {

inline std::string fixture_text(const std::string &name) {
    return pu_testing::read_file(std::string(PU_TEST_FIXTURE_DIR) +
                                 "/pcdsrdb_sqlite2_object_write/" + name);
}

// The objects of the fixture tree in an order where every parent comes first:
// 0 > music > album > track1, track2; 0 > video > rec1; 0 > photo1; 0 > playlists.
inline const std::vector<std::string> &tree_fixtures() {
    static const std::vector<std::string> names = {"music", "album", "track1", "track2",
                                                   "video", "rec1",  "photo1", "playlists"};
    return names;
}

// A DIDL-Lite document with the usual namespaces around the object text.
inline std::string didl(const std::string &object) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">" +
           object + "</DIDL-Lite>";
}

// An item or container with a title and a class below the parent.
inline std::string simple_object(const std::string &element, const std::string &id,
                                 const std::string &parent, const std::string &title,
                                 const std::string &class_name) {
    return didl("<" + element + " id=\"" + id + "\" parentID=\"" + parent +
                "\" restricted=\"1\"><dc:title>" + title + "</dc:title><upnp:class>" + class_name +
                "</upnp:class></" + element + ">");
}

class object_database : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("cds.db");
        pcdsrdb_testing::make_template(path_ + ".bak");
        db_ = pcdsrdb_sqlite2_create(path_.c_str());
        ASSERT_NE(db_, nullptr);
        ASSERT_TRUE(pcdsrdb_start(db_));
        c_ = pcdsrdb_create_connection(db_);
        ASSERT_NE(c_, nullptr);
    }
    void TearDown() override {
        if (c_ && pcdsrdb_sqlite2_connection_of(c_)->number != 0) pcdsrdb_rollback(db_, c_);
        if (c_) pcdsrdb_free_connection(db_, c_);
        if (db_) pcdsrdb_free(db_);
    }

    pcdsrdb_sqlite2_connection *sc() { return pcdsrdb_sqlite2_connection_of(c_); }
    pu_bool begin() { return pcdsrdb_begin(db_, c_); }
    pu_bool commit() { return pcdsrdb_commit(db_, c_); }
    uint32_t error() { return pcdsrdb_get_error(db_, c_); }
    pu_bool create(const std::string &text) {
        return pcdsrdb_create_object(db_, c_, text.data(), text.size());
    }
    pu_bool update(const std::string &text) {
        return pcdsrdb_update_object(db_, c_, text.data(), text.size());
    }
    // Creates the fixture tree in one write transaction.
    void create_tree() {
        ASSERT_TRUE(begin());
        for (const auto &name : tree_fixtures()) {
            std::string text = fixture_text(name + ".xml");
            ASSERT_FALSE(text.empty()) << name;
            ASSERT_TRUE(create(text)) << name << " error " << error();
        }
        ASSERT_TRUE(commit());
    }
    // The sqlite3 tool's answer (rows on lines, columns separated by "|").
    std::string sql(const std::string &query) { return pcdsrdb_testing::sqlite_tool(path_, query); }
    // One column of one object_cache or object row, by object id.
    std::string value(const std::string &column, const std::string &id) {
        return sql("SELECT " + column +
                   " FROM object_cache oc JOIN object o USING(oid) WHERE object_id = '" + id + "'");
    }
    std::string stored_didl(const std::string &id) {
        return sql("SELECT didl FROM didl JOIN object_cache USING(oid) WHERE object_id = '" + id +
                   "'");
    }
    // The whole content of the object tables, to show that a refused write changed nothing.
    std::string snapshot() {
        return sql(
            "SELECT * FROM object ORDER BY oid; SELECT * FROM object_cache ORDER BY oid; "
            "SELECT * FROM child ORDER BY pid, oid; SELECT * FROM didl ORDER BY oid; "
            "SELECT * FROM original_cache ORDER BY oid; SELECT * FROM system_update_id");
    }

    pu_testing::scratch_dir dir_;
    std::string path_;
    pcdsrdb *db_ = nullptr;
    pcdsrdb_connection *c_ = nullptr;
};

}  // namespace pcdsrdb_object_testing
