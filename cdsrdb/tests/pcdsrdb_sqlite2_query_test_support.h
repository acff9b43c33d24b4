// A content database of the current back end for the tests of browse, search and result
// building: a fresh database from the schema template with the object writes and the read
// operations in its table, one connection, and the fixture tree of
// fixtures/pcdsrdb_sqlite2_query/tree.xml with two references and one disabled container.
//
// The tree: 0 > music > album > t1, t2; music > t3, t4; 0 > video > v1, v2 (SPTV rated,
// protected), v3 (CATV rated); 0 > photos > p1; 0 > hidden (disabled) > h1; 0 > refs > r1 (t1),
// r2 (v1); 0 > empty; 0 > x1.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "av/pav_didl_writer.h"
#include "cdsrdb/pcdsrdb_sqlite2_browse.h"
#include "cdsrdb/pcdsrdb_sqlite2_object_write.h"
#include "cdsrdb/tests/pcdsrdb_test_support.h"
#include "testing/pu_test_support.h"

namespace pcdsrdb_query_testing {

inline std::string fixture_path(const std::string &name) {
    return std::string(PU_TEST_FIXTURE_DIR) + "/pcdsrdb_sqlite2_query/" + name;
}

// The first Python that can load GUPnP-AV; empty when none can.
inline const std::string &gupnp_python() {
    return pu_testing::gi_python("GUPnPAV 1.0");
}

// Each object line of the fixture document as a DIDL-Lite document of its own.
inline std::vector<std::string> tree_objects() {
    std::string text = pu_testing::read_file(fixture_path("tree.xml"));
    std::vector<std::string> lines;
    size_t at = 0;
    std::string root;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("<DIDL-Lite", 0) == 0) root = line;
        size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos &&
            (line.compare(first, 5, "<item") == 0 || line.compare(first, 10, "<container") == 0))
            lines.push_back(root + line.substr(first) + "</DIDL-Lite>");
    }
    return lines;
}

// Sorted, comma-separated object ids of a result document.
inline std::string ids_of(const std::string &didl) {
    std::vector<std::string> ids;
    for (size_t at = 0; (at = didl.find(" id=\"", at)) != std::string::npos;) {
        at += 5;
        ids.push_back(didl.substr(at, didl.find('"', at) - at));
    }
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto &id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
}

class query_database : public ::testing::Test {
protected:
    void SetUp() override {
        // Dates are local times; pin the zone so that stored seconds are UTC.
        setenv("TZ", "UTC0", 1);
        tzset();
        path_ = dir_.file("cds.db");
        pcdsrdb_testing::make_template(path_ + ".bak");
        db_ = pcdsrdb_sqlite2_create(path_.c_str());
        ASSERT_NE(db_, nullptr);
        ASSERT_TRUE(pcdsrdb_start(db_));
        c_ = pcdsrdb_create_connection(db_);
        ASSERT_NE(c_, nullptr);
    }
    void TearDown() override {
        if (c_ && sc()->number != 0) pcdsrdb_rollback(db_, c_);
        if (c_) pcdsrdb_free_connection(db_, c_);
        if (db_) pcdsrdb_free(db_);
    }

    pcdsrdb_sqlite2_connection *sc() { return pcdsrdb_sqlite2_connection_of(c_); }
    uint32_t error() { return pcdsrdb_get_error(db_, c_); }
    pu_bool read() { return pcdsrdb_begin_with_flags(db_, c_, PCDSRDB_READ); }
    pu_bool write() { return pcdsrdb_begin(db_, c_); }
    pu_bool commit() { return pcdsrdb_commit(db_, c_); }
    pu_bool param(const char *name, const char *value) {
        return pcdsrdb_set_connection_parameter(db_, c_, name, value);
    }
    pu_bool create(const std::string &text) {
        return pcdsrdb_create_object(db_, c_, text.data(), text.size());
    }

    void load_tree() {
        ASSERT_TRUE(write());
        for (const auto &object : tree_objects()) ASSERT_TRUE(create(object)) << object;
        ASSERT_TRUE(pcdsrdb_create_reference2(db_, c_, "refs", "t1", "r1", true, nullptr, false));
        ASSERT_TRUE(pcdsrdb_create_reference2(db_, c_, "refs", "v1", "r2", false, nullptr, false));
        ASSERT_TRUE(commit());
        ASSERT_TRUE(write());
        ASSERT_TRUE(pcdsrdb_disable_object(db_, c_, "hidden"));
        ASSERT_TRUE(commit());
    }

    // Search with the whole result as one DIDL-Lite document; the error code on failure.
    uint32_t search(const std::string &container, const char *criteria, std::string *didl,
                    const char *sort = nullptr, uint32_t start = 0, uint32_t count = 0,
                    uint32_t *total = nullptr, uint32_t *found = nullptr) {
        uint32_t t = 0, f = 0, u = 0;
        if (!pcdsrdb_search(db_, c_, nullptr, nullptr, container.c_str(), criteria, "*", nullptr,
                            start, count, sort, &t, &f, &u))
            return error() ? error() : 999;
        if (total) *total = t;
        if (found) *found = f;
        return result(didl, f) ? 0 : 998;
    }
    uint32_t browse(const std::string &container, const char *filter, std::string *didl,
                    const char *sort = nullptr, uint32_t start = 0, uint32_t count = 0,
                    uint32_t *total = nullptr, uint32_t *found = nullptr,
                    uint32_t *update_id = nullptr) {
        uint32_t t = 0, f = 0, u = 0;
        if (!pcdsrdb_browse_direct_children(db_, c_, local_, others_, container.c_str(), filter,
                                            additional_, start, count, sort, &t, &f, &u))
            return error() ? error() : 999;
        if (total) *total = t;
        if (found) *found = f;
        if (update_id) *update_id = u;
        return result(didl, f) ? 0 : 998;
    }
    // make_result over the kept rows.
    pu_bool result(std::string *didl, uint32_t count, pu_bool bare = false,
                   uint32_t *returned = nullptr, uint32_t start = 0) {
        if (!didl) return true;
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        uint32_t r = 0;
        pu_bool ok = pcdsrdb_make_result(db_, c_, bare, start, count, &r, &out);
        if (ok) *didl = pu_uchar_array_str(&out);
        if (returned) *returned = r;
        pu_array_free(&out);
        return ok;
    }
    std::string sql(const std::string &query) { return pcdsrdb_testing::sqlite_tool(path_, query); }

    pu_testing::scratch_dir dir_;
    std::string path_;
    pcdsrdb *db_ = nullptr;
    pcdsrdb_connection *c_ = nullptr;
    const pu_ip *local_ = nullptr;
    const pu_ip_array *others_ = nullptr;
    const char *additional_ = nullptr;
};

}  // namespace pcdsrdb_query_testing
