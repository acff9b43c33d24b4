// The indexes of the current content database back end: every statement that the common
// Browse and Search requests run is traced and its EXPLAIN QUERY PLAN read, so that a full scan
// of a per-object table, or a sort of all the children of a category for one page by title,
// cannot come back unnoticed; a stored file without the class column and
// the indexes gains them at start, with the class texts filled in.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "cdsrdb/tests/pcdsrdb_sqlite2_query_test_support.h"

namespace {

using pcdsrdb_query_testing::ids_of;

// The plan lines of one statement text on the handle.
std::vector<std::string> plan_of(sqlite3 *h, const std::string &sql) {
    std::vector<std::string> lines;
    sqlite3_stmt *st = nullptr;
    const std::string explain = "EXPLAIN QUERY PLAN " + sql;
    if (sqlite3_prepare_v2(h, explain.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        lines.push_back("cannot explain: " + std::string(sqlite3_errmsg(h)));
        return lines;
    }
    while (sqlite3_step(st) == SQLITE_ROW)
        lines.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 3)));
    sqlite3_finalize(st);
    return lines;
}

// A scan of a whole per-object table or of one of its indexes.
bool full_scan(const std::string &line) {
    static const std::set<std::string> tables = {"oc",   "o", "object", "object_cache",  "child",
                                                 "didl", "d", "orc",    "original_cache"};
    if (line.rfind("SCAN ", 0) != 0) return false;
    const std::string name = line.substr(5, line.find(' ', 5) - 5);
    return tables.count(name) > 0;
}

int trace_statement(unsigned, void *context, void *statement, void *) {
    auto *texts = static_cast<std::set<std::string> *>(context);
    const char *sql = sqlite3_sql(static_cast<sqlite3_stmt *>(statement));
    if (sql && std::string(sql).rfind("SELECT", 0) == 0) texts->insert(sql);
    return 0;
}

class QueryPlans : public pcdsrdb_query_testing::query_database {
protected:
    void SetUp() override {
        query_database::SetUp();
        load_tree();
    }
    // Runs the request in a read transaction and checks the plan of every SELECT it ran;
    // in_order: no statement sorts its rows apart from an index.
    template <typename Request>
    void check(const char *what, Request request, bool in_order = false) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(read());
        std::set<std::string> texts;
        sqlite3_trace_v2(sc()->handle, SQLITE_TRACE_STMT, trace_statement, &texts);
        EXPECT_EQ(request(), 0u);
        EXPECT_FALSE(texts.empty());
        for (const auto &sql : texts) {
            for (const auto &line : plan_of(sc()->handle, sql)) {
                EXPECT_FALSE(full_scan(line)) << line << "\n  in " << sql;
                if (in_order) {
                    EXPECT_EQ(line.find("TEMP B-TREE FOR ORDER BY"), std::string::npos)
                        << line << "\n  in " << sql;
                }
            }
        }
        sqlite3_trace_v2(sc()->handle, 0, nullptr, nullptr);
        ASSERT_TRUE(commit());
    }
};

TEST_F(QueryPlans, CommonRequestsUseIndexes) {
    std::string didl;
    check("browse a container", [&] { return browse("music", "*", &didl, nullptr, 0, 10); });
    check("browse a sorted page", [&] { return browse("album", "*", &didl, "+dc:title", 0, 10); });
    check("browse the root", [&] { return browse("0", "*", &didl); });
    // Category containers hold references; their pages come as cheaply as a folder's.
    check("browse a category", [&] { return browse("refs", "*", &didl, nullptr, 0, 10); });
    check(
        "browse a category sorted by title",
        [&] { return browse("refs", "*", &didl, "+dc:title", 0, 10); }, true);
    // Clients without parental-lock headers see only the unrated objects.
    ASSERT_TRUE(param("disable-sptv-rating", "1"));
    ASSERT_TRUE(param("disable-catv-rating", "1"));
    check(
        "browse a category sorted by title without the rated objects",
        [&] { return browse("refs", "*", &didl, "+dc:title", 0, 10); }, true);
    ASSERT_TRUE(param("disable-sptv-rating", "0"));
    ASSERT_TRUE(param("disable-catv-rating", "0"));
    check(
        "browse a folder sorted by title",
        [&] { return browse("album", "*", &didl, "+dc:title", 0, 10); }, true);
    check("search the root by class", [&] {
        return search("0", "upnp:class derivedfrom \"object.item.audioItem\"", &didl, nullptr, 0,
                      10);
    });
    check("search the root by exact class",
          [&] { return search("0", "upnp:class = \"object.item.videoItem.movie\"", &didl); });
    check("search the root by container class",
          [&] { return search("0", "upnp:class derivedfrom \"object.container.album\"", &didl); });
    check("search the root by title", [&] { return search("0", "dc:title = \"Jazz\"", &didl); });
    check("search a container by class", [&] {
        return search("music", "upnp:class derivedfrom \"object.item\"", &didl, "+dc:title");
    });
    check("search the root for originals", [&] {
        return search("0", "upnp:class derivedfrom \"object.item\" and @refID exists false", &didl);
    });
}

// A file stored before the class column and the indexes existed.
TEST_F(QueryPlans, StoredFileGainsTheClassColumnAndTheIndexesAtStart) {
    pcdsrdb_free_connection(db_, c_);
    pcdsrdb_free(db_);
    c_ = nullptr;
    db_ = nullptr;
    sql("DROP INDEX object_cache_pid_enable; DROP INDEX object_cache_type_enable; "
        "DROP INDEX object_cache_type2_enable; DROP INDEX object_cache_upnp_class; "
        "DROP INDEX object_cache_title; DROP INDEX object_cache_localized_title; "
        "DROP INDEX object_cache_pid_title; DROP INDEX object_cache_pid_rating_title; "
        "ALTER TABLE object_cache DROP COLUMN upnp_class");
    ASSERT_EQ(sql("SELECT count(*) FROM pragma_table_info('object_cache') WHERE name = "
                  "'upnp_class'"),
              "0");
    db_ = pcdsrdb_sqlite2_create(path_.c_str());
    ASSERT_TRUE(pcdsrdb_start(db_));
    c_ = pcdsrdb_create_connection(db_);
    ASSERT_NE(c_, nullptr);
    EXPECT_EQ(sql("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name IN "
                  "('object_cache_pid_enable', 'object_cache_type_enable', "
                  "'object_cache_type2_enable', 'object_cache_upnp_class', 'object_cache_title', "
                  "'object_cache_localized_title', 'object_cache_pid_title', "
                  "'object_cache_pid_rating_title')"),
              "8");
    EXPECT_EQ(sql("SELECT upnp_class FROM object_cache WHERE object_id IN ('t2', 'r1', 'album') "
                  "ORDER BY object_id"),
              "object.container.album.musicAlbum\n"
              "object.item.audioItem.musicTrack\n"
              "object.item.audioItem.audioBook");
    EXPECT_EQ(sql("SELECT count(*) FROM object_cache WHERE upnp_class IS NULL"), "0");
    std::string didl;
    ASSERT_TRUE(read());
    EXPECT_EQ(search("0", "upnp:class derivedfrom \"object.item.audioItem.musicTrack\"", &didl),
              0u);
    EXPECT_EQ(ids_of(didl), "t1,t3,t4");  // r1 names t1: each track once
    ASSERT_TRUE(commit());
}

TEST_F(QueryPlans, TitleEndingInABackslashCanBeSearched) {
    ASSERT_TRUE(write());
    ASSERT_TRUE(
        create("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
               "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
               "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
               "<item id=\"dir\" parentID=\"empty\" restricted=\"1\"><dc:title>C:\\</dc:title>"
               "<upnp:class>object.item</upnp:class></item></DIDL-Lite>"));
    ASSERT_TRUE(commit());
    std::string didl;
    ASSERT_TRUE(read());
    EXPECT_EQ(search("0", "dc:title = \"C:\\\\\"", &didl), 0u);
    EXPECT_EQ(ids_of(didl), "dir");
    EXPECT_EQ(search("0", "dc:title contains \"\\\\\"", &didl), 0u);
    EXPECT_EQ(ids_of(didl), "dir");
    EXPECT_EQ(search("0", "dc:title = \"C:\\\"", &didl), PCDSRDB_ERROR_INVALID_SEARCH_CRITERIA);
    ASSERT_TRUE(commit());
}

}  // namespace
