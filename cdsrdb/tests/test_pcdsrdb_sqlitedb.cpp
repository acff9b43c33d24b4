// Tests of the older back end's SQL layer and the row operations of its query strategies on a
// copy of the "4.0" template: sequences, the cache row's NULL rules, quoting, the replaceable
// prefixes in both forms, empty containers, removable items, typed inserts and prefixed texts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "cdsrdb/pcdsrdb_sqlite_private.h"
#include "cdsrdb/pcdsrdb_sqlitedb.h"
#include "cdsrdb/tests/pcdsrdb_sqlite_test_support.h"
#include "util/pu_param.h"

using namespace pcdsrdb_sqlite_testing;

namespace {

// Each test builds its own database from the template in a scratch directory. The tests change it
// through the open handle h, while tool() is given the path, so it checks what really reached the
// file. scratch is the one byte buffer that the calls needing working space share.
class SqlLayer : public ::testing::Test {
public:
    void SetUp() override {
        path = dir.file("cds.db");
        make_template_4_0(path);
        h = pcdsrdb_sqlitedb_open(path.c_str());
        ASSERT_NE(h, nullptr);
        pu_uchar_array_init(&scratch);
    }
    void TearDown() override {
        pcdsrdb_sqlitedb_close(h);
        pu_array_free(&scratch);
    }
    std::string tool(const std::string &sql) { return pcdsrdb_testing::sqlite_tool(path, sql); }
    // ASSERT_TRUE returns only from this helper: after a failed statement the test is marked
    // failed, but its body runs on.
    void run(const std::string &sql) { ASSERT_TRUE(pcdsrdb_sqlitedb_exec(h, sql.c_str())) << sql; }
    // An object row with its closure below parent (0 for the root).
    void object(int64_t oid, int64_t pid, int type, const std::string &id) {
        ASSERT_TRUE(pcdsrdb_sqlitedb_insert_object(h, oid, pid, oid, type, id.c_str(), "p", nullptr,
                                                   nullptr, 0, 0, false, false));
        // Copies every ancestor of the parent to the new object, and the next insert adds the
        // parent itself. Parents must therefore be inserted before their children. In the empty
        // container test, object 6 under 5 takes over 0, 1 and 2 from 5 and then gets 5.
        run("INSERT INTO child SELECT pid, " + std::to_string(oid) +
            " FROM child WHERE oid = " + std::to_string(pid));
        run("INSERT INTO child VALUES (" + std::to_string(pid) + ", " + std::to_string(oid) + ")");
    }

    pu_testing::scratch_dir dir;
    std::string path;
    sqlite3 *h = nullptr;
    pu_uchar_array scratch;
};

TEST_F(SqlLayer, SequencesAndTheSystemUpdateId) {
    int64_t oid = 0;
    ASSERT_TRUE(pcdsrdb_sqlitedb_next_oid(h, &oid));
    ASSERT_TRUE(pcdsrdb_sqlitedb_next_oid(h, &oid));
    // The first number handed out is 1, so the second call overwrites it with 2. After the reset,
    // counting starts at 1 again.
    EXPECT_EQ(oid, 2);
    ASSERT_TRUE(pcdsrdb_sqlitedb_reset_oid_sequence(h));
    ASSERT_TRUE(pcdsrdb_sqlitedb_next_oid(h, &oid));
    EXPECT_EQ(oid, 1);
    // Past 2^31 a sequence goes on counting.
    run("UPDATE number_sequence SET value = 4294967296");
    // 4294967296 is 2^32, so a result cut to 32 bits would come back as 1 instead of 4294967297.
    int64_t number = 0;
    ASSERT_TRUE(pcdsrdb_sqlitedb_next_number(h, &number));
    EXPECT_EQ(number, 4294967297);
    ASSERT_TRUE(pcdsrdb_sqlitedb_add_system_update_id(h, &scratch, 5));
    uint32_t id = 0;
    ASSERT_TRUE(pcdsrdb_sqlitedb_get_system_update_id(h, &id));
    EXPECT_EQ(id, 5u);
    // The output pointer may be null; the call still succeeds.
    ASSERT_TRUE(pcdsrdb_sqlitedb_get_system_update_id(h, nullptr));
    run("DELETE FROM system_update_id");
    // With its row deleted, the read still reports success and leaves the caller's variable alone.
    // The 77 is there to show that nothing was written, not even a zero.
    id = 77;
    ASSERT_TRUE(pcdsrdb_sqlitedb_get_system_update_id(h, &id));
    EXPECT_EQ(id, 77u);
}

// All three appends go to the same buffer, so the expected text is their concatenation, with
// nothing from the empty string. Quoting doubles the apostrophe. The LIKE form does that too and
// puts a backslash before %, _ and the backslash itself.
TEST_F(SqlLayer, QuotingForLaterStatementBuilders) {
    ASSERT_TRUE(pcdsrdb_sqlitedb_append_quoted(&scratch, "a'b"));
    ASSERT_TRUE(pcdsrdb_sqlitedb_append_quoted(&scratch, ""));
    ASSERT_TRUE(pcdsrdb_sqlitedb_append_like_escaped(&scratch, "%_\\'x"));
    ASSERT_TRUE(pu_uchar_array_cat0(&scratch));
    EXPECT_STREQ(pu_uchar_array_str(&scratch), "a''b\\%\\_\\\\''x");
}

TEST_F(SqlLayer, CacheRowsWriteTheirNullRulesAndNeedClassAndTitle) {
    pcdsrdb_sqlitedb_cache_row row{};
    row.class_name = "object.item.audioItem.";
    row.title = "t";
    row.container_update_id = 4294967295u;
    row.info = "5";
    ASSERT_TRUE(pcdsrdb_sqlitedb_insert_cache(h, 9, &row));
    // quote() turns SQL NULL into the word NULL, which keeps it apart from a stored 0 or an empty
    // string. The info text "5" has to arrive as an integer.
    EXPECT_EQ(tool("SELECT quote(track_number), quote(pemra_play_count), quote(container_uid), "
                   "quote(creator), typeof(pemra_info) FROM cache"),
              "NULL|NULL|NULL|NULL|integer");
    pu_bool found = false;
    ASSERT_TRUE(pcdsrdb_sqlitedb_get_class(h, 9, &scratch, &found));
    EXPECT_TRUE(found);
    // The class was written with a trailing dot and is returned without it.
    EXPECT_STREQ(pu_uchar_array_str(&scratch), "object.item.audioItem");
    // A missing object is not an error: the call returns true and reports the absence through
    // found.
    ASSERT_TRUE(pcdsrdb_sqlitedb_get_class(h, 10, &scratch, &found));
    EXPECT_FALSE(found);
    // Object 10 has no cache row yet and only the title has changed, so the refusal comes from the
    // null title and not from a duplicate.
    row.title = nullptr;
    EXPECT_FALSE(pcdsrdb_sqlitedb_insert_cache(h, 10, &row));
}

// A stored text may start with a plain prefix, as in "{{A}}Old", or a numbered one, as in "{{A}}
// 2}}Old 2". The key "{{A}}" matches both and rewrites each to the key plus the new value, so the
// number is lost. Title, album and metadata texts change alike, while another prefix or none is
// left untouched.
TEST_F(SqlLayer, ReplaceablePrefixesInBothForms) {
    object(1, 0, 2, "0");
    pcdsrdb_sqlitedb_cache_row row{};
    row.class_name = "object.container.";
    const char *titles[] = {"{{A}}Old", "{{B}}Old", "{{A}} 2}}Old 2", "plain"};
    for (int i = 0; i < 4; ++i) {
        row.title = titles[i];
        row.album = titles[i];
        ASSERT_TRUE(pcdsrdb_sqlitedb_insert_cache(h, i + 1, &row));
    }
    run("INSERT INTO metadata VALUES (1, 1, 1, 100, 0, '{{A}}Old')");
    pu_param pairs;
    pu_str_array_init(&pairs);
    pu_param_set(&pairs, "{{A}}", "New 'quoted'");
    ASSERT_TRUE(update_replaceable_data(h, &pairs));
    EXPECT_EQ(tool("SELECT title FROM cache ORDER BY rowid"),
              "{{A}}New 'quoted'\n{{B}}Old\n{{A}}New 'quoted'\nplain");
    EXPECT_EQ(tool("SELECT count(*) FROM cache WHERE album = title"), "4");
    EXPECT_EQ(tool("SELECT text_value FROM metadata"), "{{A}}New 'quoted'");

    // The first update removed the number from row 3, so it is put back before the second key form
    // is tried.
    run("UPDATE cache SET title = '{{A}} 2}}Old 2' WHERE rowid = 3");
    pu_str_array_truncate(&pairs);
    // With the extra closing braces the key keeps the numbering: row 3 becomes "{{A}} 2}}New 2",
    // with the 2 repeated after the value, while the plain row 1 becomes "{{A}}New".
    pu_param_set(&pairs, "{{A}}}}", "New");
    ASSERT_TRUE(update_replaceable_data(h, &pairs));
    EXPECT_EQ(tool("SELECT title FROM cache WHERE rowid = 3"), "{{A}} 2}}New 2");
    EXPECT_EQ(tool("SELECT title FROM cache WHERE rowid = 1"), "{{A}}New");

    pu_str_array_truncate(&pairs);
    // A key without its closing braces makes the whole call fail.
    pu_param_set(&pairs, "{{A", "x");
    EXPECT_FALSE(update_replaceable_data(h, &pairs));
    pu_str_array_free(&pairs);
}

TEST_F(SqlLayer, EmptyContainersAreTheTopmostWithoutItems) {
    // P / Q / R with no item, and P / S / item.
    object(1, 0, 2, "0");
    object(2, 1, 2, "P");
    object(3, 2, 2, "Q");
    object(4, 3, 2, "R");
    object(5, 2, 2, "S");
    object(6, 5, 1, "i");
    pu_str_array ids;
    pu_str_array_init(&ids);
    ASSERT_TRUE(pcdsrdb_sqlitedb_get_empty_containers(h, 2, &ids));
    // Q is reported and R is not, because R already lies inside the empty Q. P and S are left out
    // since item i is below both.
    ASSERT_EQ(pu_array_count(&ids.list), 1u);
    EXPECT_STREQ(pu_str_array_get_pos(&ids, 0), "Q");
    // Starts as true so that the false expected for the item must have been written by the call.
    // Containers count as descendants too: Q has R below it although it holds no item.
    pu_bool has = true;
    ASSERT_TRUE(pcdsrdb_sqlitedb_has_descendants(h, 6, &has));
    EXPECT_FALSE(has);
    ASSERT_TRUE(pcdsrdb_sqlitedb_has_descendants(h, 4, &has));
    EXPECT_FALSE(has);
    ASSERT_TRUE(pcdsrdb_sqlitedb_has_descendants(h, 3, &has));
    EXPECT_TRUE(has);
    pu_str_array_free(&ids);
}

TEST_F(SqlLayer, RemovableItemsSkipProtectedOnesAndExclusions) {
    object(1, 0, 2, "0");
    pcdsrdb_sqlitedb_cache_row row{};
    row.class_name = "object.item.videoItem.";
    row.title = "v";
    row.video = 1;
    const char *files[] = {"/s/a.ts", "/s/b.ts", "/s/c.ts"};
    for (int i = 0; i < 3; ++i) {
        object(10 + i, 1, 1, "v" + std::to_string(i));
        row.file = files[i];
        row.last_play_time = static_cast<uint32_t>(100 - i);
        ASSERT_TRUE(pcdsrdb_sqlitedb_insert_cache(h, 10 + i, &row));
        // Only b.ts, object 11, gets the value 2 under name 2000, the name passed to the query
        // below. That value keeps it out of the result, while 0 leaves a.ts and c.ts removable.
        run("INSERT INTO metadata VALUES (" + std::to_string(10 + i) + ", 1, 1, 2000, " +
            (i == 1 ? "2" : "0") + ", NULL)");
    }
    pu_uint64_array excluded;
    pu_uint64_array_init(&excluded);
    pu_str_array out;
    pu_str_array_init(&out);
    ASSERT_TRUE(
        pcdsrdb_sqlitedb_get_removable_items(h, 2000, "/s/*", 10, 0, &excluded, &out, &scratch));
    ASSERT_EQ(pu_array_count(&out.list), 2u);
    EXPECT_STREQ(pu_str_array_get_pos(&out, 0), "/s/a.ts");
    uint64_t skip = 10;
    // Exclusion works by object number: 10 is a.ts, so only c.ts remains. The output list is
    // emptied first so that its count covers the second call alone.
    pu_array_catn(&excluded, &skip, 1);
    pu_str_array_truncate(&out);
    ASSERT_TRUE(
        pcdsrdb_sqlitedb_get_removable_items(h, 2000, "/s/*", 10, 0, &excluded, &out, &scratch));
    ASSERT_EQ(pu_array_count(&out.list), 1u);
    EXPECT_STREQ(pu_str_array_get_pos(&out, 0), "/s/c.ts");
    pu_array_free(&excluded);
    pu_str_array_free(&out);
}

// Adds nothing to BackEnd; it only gives these tests a suite name of their own.
class StrategyRows : public BackEnd {};

TEST_F(StrategyRows, TypedInsertsPrefixedTextsAndStoredProperties) {
    ready();
    pcdsrdb_sqlite *owner = pcdsrdb_sqlite_of(db);
    pcdsrdb_sqlite_strategy *s = owner->strategy;
    auto def = [&](const char *name) {
        return pcdsrdb_metadata_array_find_by_name(&owner->definitions_by_name, name);
    };
    pcdsrdb_connection *base = connection();
    auto *c = pcdsrdb_sqlite_connection_of(base);
    // The inserts run in one transaction, which must be committed before the checks below, because
    // another connection cannot see uncommitted rows.
    ASSERT_TRUE(pcdsrdb_begin(db, base));
    struct insert {
        const char *name;
        const char *value;
        bool ok;
        const char *stored;
    } inserts[] = {
        {"upnp:class", "object.item.videoItem", true, "object.item.videoItem."},
        {"@restricted", "yes", true, "1"},
        {"@restricted", "maybe", false, nullptr},
        {"upnp:originalTrackNumber", "12x", true, "12"},
        {"upnp:originalTrackNumber", "x", false, nullptr},
        {"pemra:playCount", "-1", false, nullptr},
        {"@pemra:sortOrder", "-7", true, "-7"},
        {"dc:title", "{{A}} 2}}Artist 2", true, "{{A}} 2}}Artist 2"},
    };
    uint32_t mid = 0;
    for (const insert &i : inserts) {
        // The number rises for refused values as well, so the stored rows are 1, 2, 4, 7 and 8,
        // and sorting by mid gives the table's order. "12x" is stored as its leading 12, while "x"
        // has no digits and is refused. A negative number is refused for the play count but
        // accepted for the sort order.
        EXPECT_EQ(s->insert_value(s, c, 500, ++mid, 0, def(i.name), i.value), i.ok) << i.name;
    }
    ASSERT_TRUE(pcdsrdb_commit(db, base));
    // Numeric properties leave text_value NULL, so the CASE picks int_value for them. The title
    // shows that the prefix is stored in full.
    EXPECT_EQ(
        tool("SELECT group_concat(CASE WHEN text_value IS NULL THEN int_value ELSE "
             "text_value END, '|') FROM (SELECT * FROM metadata WHERE oid = 500 ORDER BY mid)"),
        "object.item.videoItem.|1|12|-7|{{A}} 2}}Artist 2");
    EXPECT_FALSE(s->is_stored_property(s, def("res@updateCount")));
    EXPECT_FALSE(s->is_stored_property(s, def("@childCount")));
    EXPECT_TRUE(s->is_stored_property(s, def("dc:title")));

    // Prefixed texts are read without their prefix.
    sqlite3 *h = pcdsrdb_sqlitedb_open(path.c_str());
    sqlite3_stmt *st = nullptr;
    ASSERT_TRUE(pcdsrdb_sqlitedb_prepare(
        h, "SELECT oid, name, int_value, text_value FROM metadata WHERE oid = 500 AND name = 100",
        &st));
    pu_bool done = true;
    ASSERT_TRUE(pcdsrdb_sqlitedb_step(st, &done));
    EXPECT_STREQ(s->get_row_text(s, st), "Artist 2");
    EXPECT_EQ(s->get_row_name(s, st), 100u);
    EXPECT_EQ(s->get_row_oid(s, st), 500);
    // SQLite does not close a connection with sqlite3_close() while one of its statements is
    // unfinalized, so this comes before the close.
    sqlite3_finalize(st);
    pcdsrdb_sqlitedb_close(h);

    // LMT offers its fixed names in their order.
    pu_ptr_array list;
    pu_ptr_array_init(&list);
    ASSERT_TRUE(s->get_sortable_properties(s, nullptr, &list));
    uint32_t count = 0;
    const char *const *names = pcdsrdb_sqlite_lmt_property_names(&count);
    // Asserted rather than expected, because the loop indexes the list up to count.
    ASSERT_EQ(pu_array_count(&list), count);
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_STREQ(static_cast<pcdsrdb_metadata *>(pu_ptr_array_get_pos(&list, i))->name,
                     names[i]);
    }
    pu_array_free(&list);
}

}  // namespace
