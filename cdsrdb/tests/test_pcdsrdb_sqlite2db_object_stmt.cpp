// The object statements of the current content database back end, run on the handle of an
// open transaction over the fixture tree: visibility, reads by key, children and their counts,
// disabled roots, descendant and ancestor counts, the lists, the name/value pairs, the sort
// clause and the canonical form of the unchanged-update test.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "av/pav_didl_parser.h"
#include "cdsrdb/pcdsrdb_sqlite2_sort.h"
#include "cdsrdb/tests/pcdsrdb_sqlite2_object_test_support.h"

using pcdsrdb_object_testing::didl;
using pcdsrdb_object_testing::simple_object;

namespace {

// Puts each test on a freshly created tree and lets it call the statement functions directly. The
// helpers turn keys, row arrays and counts into plain numbers and strings, so an expected listing
// can be written as one text such as "music,video,photo1,playlists".
class ObjectStatements : public pcdsrdb_object_testing::object_database {
protected:
    void SetUp() override {
        object_database::SetUp();
        create_tree();
    }
    // h() and st() must come from the same sc(), because a prepared SQLite statement works only on
    // the connection that prepared it.
    sqlite3 *h() { return sc()->handle; }
    pcdsrdb_sqlite2_stmtmgr *st() { return &sc()->statements; }
    // Looks up the database key of an object id; the null arguments are outputs the caller has no
    // use for. It uses EXPECT because ASSERT can't return from a function with a result, so a
    // failed lookup is recorded under the id and the test goes on.
    int64_t oid(const char *id) {
        int64_t o = 0;
        EXPECT_TRUE(pcdsrdb_sqlite2db_find_object(h(), st(), id, &o, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr))
            << id;
        return o;
    }
    // The object ids of the rows, separated by ",".
    static std::string ids(const pu_array *rows) {
        // Keeps the order of the array, so comparing the result also checks the sort order. An
        // empty array gives "".
        std::string out;
        for (uint32_t i = 0; i < pu_array_count(rows); ++i) {
            const auto *r =
                static_cast<const pcdsrdb_sqlite2_object_row *>(pu_array_get_pos(rows, i));
            // The conversion to std::string makes the + a concatenation; without it two character
            // pointers would be added, which does not compile.
            out += (i ? "," : "") + std::string(r->object_id);
        }
        return out;
    }
    // Returns the ids of one page of children, or "failed" when the call is refused, which keeps a
    // refusal apart from an empty page (""). A count of 0 means no limit, and without keys the
    // plain listing is used.
    std::string children(const char *container, uint32_t offset, uint32_t count,
                         const pcdsrdb_sqlite2_visibility &v, const pu_str_array *keys = nullptr) {
        pu_array rows;
        pcdsrdb_sqlite2_object_row_array_init(&rows);
        std::string out = pcdsrdb_sqlite2db_get_children(h(), st(), oid(container), offset, count,
                                                         &v, &rows, keys)
                              ? ids(&rows)
                              : "failed";
        // The rows are released only after ids() has built its own string from them.
        pcdsrdb_sqlite2_object_row_array_free(&rows);
        return out;
    }
    uint32_t child_total(const char *container, const pcdsrdb_sqlite2_visibility &v) {
        // 999 is not a count that a test here expects, so a call that succeeds without writing its
        // result is noticed.
        uint32_t n = 999;
        EXPECT_TRUE(pcdsrdb_sqlite2db_count_children(h(), st(), oid(container), &v, &n));
        return n;
    }
    pu_bool write_begin() { return begin(); }
};

// With both flags true the second condition shrinks to a plain 1, so only the enable state
// filters.
const pcdsrdb_sqlite2_visibility all_enabled = {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED, true, true};

// Compares the generated SQL character by character, spaces included. The mode chooses the first
// half (1 gives "enable = 1", 2 gives "enable = 0", 3 gives "1") and the two flags choose the
// second: both true gives "1", otherwise one of three columns is tested. Mode 2 with sptv false
// and catv true thus gives "enable = 0 AND  sptv_common = 1 ".
TEST(ObjectStatementText, VisibilityConditions) {
    const struct {
        uint32_t mode;
        bool sptv, catv;
        const char *text;
    } cases[] = {
        {1, true, true, "enable = 1 AND  1 "},
        {1, true, false, "enable = 1 AND  common_catv = 1 "},
        {2, false, true, "enable = 0 AND  sptv_common = 1 "},
        {3, false, false, "1 AND  sptv_common_catv = 1 "},
    };
    for (const auto &t : cases) {
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        const pcdsrdb_sqlite2_visibility v = {t.mode, t.sptv, t.catv};
        ASSERT_TRUE(pcdsrdb_sqlite2db_append_visibility(&text, &v));
        // The terminator has to be in place before the bytes are compared as a C string.
        ASSERT_TRUE(pu_uchar_array_cat0(&text));
        EXPECT_STREQ(pu_uchar_array_str(&text), t.text);
        pu_array_free(&text);
    }
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    // Mode 4 is refused. The same array is then used for a null visibility and must read exactly
    // "1", which also shows that the refused call left no text behind.
    const pcdsrdb_sqlite2_visibility bad = {4, true, true};
    EXPECT_FALSE(pcdsrdb_sqlite2db_append_visibility(&text, &bad));
    ASSERT_TRUE(pcdsrdb_sqlite2db_append_visibility(&text, nullptr));
    ASSERT_TRUE(pu_uchar_array_cat0(&text));
    EXPECT_STREQ(pu_uchar_array_str(&text), "1");
    pu_array_free(&text);
}

// One sort key can become several SQL terms: "+dc:date" gives the null flag descending and then
// the date ascending, while "-dc:title" gives a single descending term. The keys keep their order
// in the clause.
TEST(ObjectStatementText, OrderByFromSortKeys) {
    pu_str_array keys;
    pu_str_array_init(&keys);
    ASSERT_TRUE(pu_str_array_cato(&keys, "+dc:date"));
    ASSERT_TRUE(pu_str_array_cato(&keys, "-dc:title"));
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    ASSERT_TRUE(pcdsrdb_sqlite2db_append_order_by(&text, &keys));
    ASSERT_TRUE(pu_uchar_array_cat0(&text));
    EXPECT_STREQ(pu_uchar_array_str(&text),
                 " ORDER BY oc.date_is_null DESC, oc.date ASC ,oc.title DESC ");
    // An unsupported key makes the whole clause fail even though the two before it are fine. The
    // text is not looked at after that, only released.
    ASSERT_TRUE(pu_str_array_cato(&keys, "+upnp:genre"));
    EXPECT_FALSE(pcdsrdb_sqlite2db_append_order_by(&text, &keys));
    pu_array_free(&text);
    pu_str_array_free(&keys);
}

// Reads the same few objects through the different key functions and compares how each reports a
// reference, an original and a container. The reference is made inside the transaction and goes
// away with the rollback.
TEST_F(ObjectStatements, ReadsByKey) {
    ASSERT_TRUE(begin());
    ASSERT_TRUE(pcdsrdb_create_reference(db_, c_, "playlists", "track1", "ref", false));
    // rid starts at -5, which is neither of the values expected below, so the 0 for an object that
    // is no reference must have been written by the call.
    int64_t o = 0, pid = 0, rid = -5;
    int32_t type = 0, type2 = 0;
    uint32_t uid = 0;
    pu_bool enable = false;
    ASSERT_TRUE(pcdsrdb_sqlite2db_find_object(h(), st(), "track1", &o, &pid, &rid, &type, &type2,
                                              &uid, &enable));
    // The fixture gives track1 the key 4. The literal 4 further down, as the rid of "ref" and as
    // the target in the reference check, is this same key, so a change in the order of creation
    // breaks those lines too.
    EXPECT_EQ(o, 4);
    EXPECT_EQ(pid, oid("album"));
    EXPECT_EQ(rid, 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(type2, 2);
    EXPECT_EQ(uid, 3u);
    EXPECT_TRUE(enable);
    // Outputs can be left out one by one; here only the rid is asked for, and it names the key of
    // the original.
    ASSERT_TRUE(pcdsrdb_sqlite2db_find_object(h(), st(), "ref", nullptr, nullptr, &rid, nullptr,
                                              nullptr, nullptr, nullptr));
    EXPECT_EQ(rid, 4);
    EXPECT_FALSE(pcdsrdb_sqlite2db_find_object(h(), st(), "nothing", &o, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr));

    pcdsrdb_sqlite2_object_row row;
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_object(h(), st(), oid("ref"), &all_enabled, &row));
    EXPECT_STREQ(row.object_id, "ref");
    // Optional columns arrive as pointers. ASSERT stops the test here, since the next line would
    // otherwise read through null.
    ASSERT_NE(row.rid, nullptr);
    EXPECT_EQ(*row.rid, 4);
    ASSERT_NE(row.restricted, nullptr);
    EXPECT_EQ(*row.restricted, 0);
    EXPECT_EQ(row.dlna_managed, nullptr);
    // The row is used again for the next read, so what it holds has to be released first.
    pcdsrdb_sqlite2_object_row_free(&row);
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_object(h(), st(), oid("album"), nullptr, &row));
    // An object that is no reference has a null rid pointer in its row, whereas find_object
    // reported the same state as 0.
    EXPECT_EQ(row.rid, nullptr);
    EXPECT_EQ(row.type, 2);
    EXPECT_EQ(row.child_count, 2);
    EXPECT_STREQ(row.dlna_managed, "00000004");
    pcdsrdb_sqlite2_object_row_free(&row);

    pu_uchar_array text;
    pu_uchar_array_init(&text);
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_object_id(h(), st(), oid("album"), &text));
    EXPECT_STREQ(pu_uchar_array_str(&text), "album");
    // Asking for the DIDL text by the key of a reference fails; it does not fall back to the text
    // of the original.
    EXPECT_FALSE(pcdsrdb_sqlite2db_get_didl(h(), st(), oid("ref"), &text));
    pu_bool exists = false;
    // The arguments are the container and then the target, not the reference itself. Only key 4
    // was referenced below playlists, so key 5 is answered with success and false: a missing
    // reference is a result, not an error.
    ASSERT_TRUE(pcdsrdb_sqlite2db_reference_exists(h(), st(), oid("playlists"), 4, &exists));
    EXPECT_TRUE(exists);
    ASSERT_TRUE(pcdsrdb_sqlite2db_reference_exists(h(), st(), oid("playlists"), 5, &exists));
    EXPECT_FALSE(exists);

    // The original of a file below a container, found also through a reference below it.
    const struct {
        const char *container;
        const char *path;
        const char *id;
    } files[] = {
        {"music", "/share/music/01.mp3", "track1"},     {"0", "/share/rec/news.ts", "rec1"},
        {"playlists", "/share/music/01.mp3", "track1"}, {"video", "/share/music/01.mp3", nullptr},
        {"music", "/share/music/*", nullptr},
    };
    for (const auto &f : files) {
        // The array still holds the text of the previous read; emptying it ensures that the id
        // compared below comes from this call.
        pu_array_truncate(&text);
        const pu_bool found =
            pcdsrdb_sqlite2db_find_object_id_by_file(h(), oid(f.container), f.path, &text);
        EXPECT_EQ(found, f.id != nullptr) << f.container << " " << f.path;
        if (f.id) {
            EXPECT_STREQ(pu_uchar_array_str(&text), f.id);
        }
    }
    pu_array_free(&text);
    ASSERT_TRUE(pcdsrdb_rollback(db_, c_));
}

// Callback for SQLITE_TRACE_STMT: the third argument is the statement about to run and the context
// is the vector given on registration. sqlite3_sql returns the text with its parameter marks still
// in it, so the text can be prepared a second time.
int trace_reference_statement(unsigned, void *context, void *statement, void *) {
    const char *sql = sqlite3_sql(static_cast<sqlite3_stmt *>(statement));
    if (sql != nullptr) static_cast<std::vector<std::string> *>(context)->push_back(sql);
    return 0;
}

// The reference check runs for every reference a categorizer makes; reading the children of a
// large category container for it made scans quadratic. Its plan must go through the rid index
// even with the (pid, enable) index that the server creates at start.
TEST_F(ObjectStatements, ReferenceLookupGoesThroughTheTargetsIndex) {
    ASSERT_EQ(sqlite3_exec(h(), "CREATE INDEX IF NOT EXISTS object_cache_pid_enable ON "
                                "object_cache (pid, enable)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The key is looked up before tracing starts. oid() runs a statement of its own, which would
    // otherwise be recorded as well and break the expected count of one.
    const int64_t container = oid("playlists");
    std::vector<std::string> texts;
    sqlite3_trace_v2(h(), SQLITE_TRACE_STMT, trace_reference_statement, &texts);
    pu_bool exists = false;
    ASSERT_TRUE(pcdsrdb_sqlite2db_reference_exists(h(), st(), container, 4, &exists));
    // Tracing ends before the plan is prepared and stepped, so texts holds only the statement
    // under test, and the connection keeps no pointer to this local vector.
    sqlite3_trace_v2(h(), 0, nullptr, nullptr);
    ASSERT_EQ(texts.size(), 1u);
    sqlite3_stmt *plan = nullptr;
    // The recorded text is explained, not a copy of the SQL kept in the test, so the check follows
    // changes to the real statement. Its parameters can stay unbound because EXPLAIN QUERY PLAN
    // does not run the query.
    ASSERT_EQ(sqlite3_prepare_v2(h(), ("EXPLAIN QUERY PLAN " + texts[0]).c_str(), -1, &plan,
                                 nullptr),
              SQLITE_OK);
    std::string lines;
    while (sqlite3_step(plan) == SQLITE_ROW) {
        // Column 3 of an EXPLAIN QUERY PLAN row is the readable detail, such as which index a
        // search uses.
        lines += reinterpret_cast<const char *>(sqlite3_column_text(plan, 3));
        lines += "\n";
    }
    sqlite3_finalize(plan);
    // The blank after the name keeps a longer index name with the same beginning from matching.
    EXPECT_NE(lines.find("INDEX object_cache_rid "), std::string::npos) << lines;
    // "pid" would show up both in the name of the competing index and in a search condition on
    // that column, so its absence rules out both.
    EXPECT_EQ(lines.find("pid"), std::string::npos) << lines;
}

// Checks that a read by key obeys the visibility: an existing object that is filtered out is
// reported as not found.
TEST_F(ObjectStatements, VisibilityOfReads) {
    ASSERT_TRUE(begin());
    ASSERT_TRUE(pcdsrdb_disable_object(db_, c_, "photo1"));
    const pcdsrdb_sqlite2_visibility disabled_only = {PCDSRDB_SQLITE2_ENABLE_MODE_DISABLED, true,
                                                      true};
    const pcdsrdb_sqlite2_visibility all = {PCDSRDB_SQLITE2_ENABLE_MODE_ALL, true, true};
    const pcdsrdb_sqlite2_visibility no_sptv = {PCDSRDB_SQLITE2_ENABLE_MODE_ALL, false, true};
    const pcdsrdb_sqlite2_visibility no_catv = {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED, true, false};
    const pcdsrdb_sqlite2_visibility neither = {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED, false, false};
    // photo1 is disabled here and follows the mode. rec1 disappears as soon as either flag is off,
    // photo1 stays visible without sptv, and track1 passes even with both flags off.
    const struct {
        const char *id;
        const pcdsrdb_sqlite2_visibility *v;
        bool seen;
    } cases[] = {
        {"photo1", &all_enabled, false}, {"photo1", &disabled_only, true},
        {"photo1", &all, true},          {"track1", &disabled_only, false},
        {"photo1", &no_sptv, true},      {"rec1", &no_sptv, false},
        {"rec1", &no_catv, false},       {"track1", &neither, true},
    };
    for (const auto &t : cases) {
        pcdsrdb_sqlite2_object_row row;
        const pu_bool seen = pcdsrdb_sqlite2db_get_object(h(), st(), oid(t.id), t.v, &row);
        EXPECT_EQ(seen, t.seen) << t.id << " mode " << t.v->enable_mode;
        // The row is declared without initial values, so it may be freed only when the read has
        // filled it.
        if (seen) pcdsrdb_sqlite2_object_row_free(&row);
    }
    ASSERT_TRUE(pcdsrdb_rollback(db_, c_));
}

// Covers the plain listing and the sorted one, with paging, and checks that the separate count
// agrees with the listing under the same visibility.
TEST_F(ObjectStatements, ChildrenPagesCountsAndOrder) {
    ASSERT_TRUE(begin());
    EXPECT_EQ(children("0", 0, 0, all_enabled), "music,video,photo1,playlists");
    // The plain listing comes from the statement cache and binds no limit as -1.
    EXPECT_NE(st()->statements[25], nullptr);
    // Offset 1 skips music and count 2 takes the next two. On the following line offset 3 with
    // count 0 skips three and returns the rest, here one.
    EXPECT_EQ(children("0", 1, 2, all_enabled), "video,photo1");
    EXPECT_EQ(children("0", 3, 0, all_enabled), "playlists");
    EXPECT_EQ(child_total("0", all_enabled), 4u);

    // With both flags off photo1 drops out, so the listing and the count both go from 4 to 3.
    // Slots 28 and 27 of the statement cache must be filled afterwards; the slots are addressed by
    // number, so renumbering the statements has to be followed here.
    const pcdsrdb_sqlite2_visibility neither = {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED, false, false};
    EXPECT_EQ(children("video", 0, 0, neither), "");
    EXPECT_EQ(children("0", 0, 0, neither), "music,video,playlists");
    EXPECT_NE(st()->statements[28], nullptr);
    EXPECT_EQ(child_total("0", neither), 3u);
    EXPECT_NE(st()->statements[27], nullptr);
    const pcdsrdb_sqlite2_visibility no_catv = {PCDSRDB_SQLITE2_ENABLE_MODE_ENABLED, true, false};
    EXPECT_EQ(children("0", 0, 0, no_catv), "music,video,playlists");
    EXPECT_EQ(child_total("video", no_catv), 0u);

    pu_str_array keys;
    pu_str_array_init(&keys);
    ASSERT_TRUE(pu_str_array_cato(&keys, "-dc:title"));
    // Descending titles give video first. The page on the next line is cut after sorting: offset 1
    // is playlists, while in the plain order it would be video.
    EXPECT_EQ(children("0", 0, 0, all_enabled, &keys), "video,playlists,music,photo1");
    EXPECT_EQ(children("0", 1, 1, all_enabled, &keys), "playlists");
    // Without emptying the list the new key would only be a second criterion behind the title.
    ASSERT_TRUE(pu_str_array_truncate(&keys));
    ASSERT_TRUE(pu_str_array_cato(&keys, "+upnp:originalTrackNumber"));
    EXPECT_EQ(children("album", 0, 0, all_enabled, &keys), "track1,track2");
    // The unsupported key comes second, and the listing fails as a whole instead of sorting by the
    // first key alone.
    ASSERT_TRUE(pu_str_array_cato(&keys, "+upnp:genre"));
    EXPECT_EQ(children("album", 0, 0, all_enabled, &keys), "failed");
    pu_str_array_free(&keys);

    ASSERT_TRUE(pcdsrdb_disable_object(db_, c_, "video"));
    const pcdsrdb_sqlite2_visibility all = {PCDSRDB_SQLITE2_ENABLE_MODE_ALL, true, true};
    EXPECT_EQ(children("0", 0, 0, all_enabled), "music,photo1,playlists");
    EXPECT_EQ(children("0", 0, 0, all), "music,video,photo1,playlists");
    EXPECT_EQ(child_total("0", all), 4u);
    // Mode 0 is refused like mode 4 in the text test, and the refusal reaches the caller of the
    // listing as a failure, not as an empty page.
    const pcdsrdb_sqlite2_visibility bad = {0, true, true};
    EXPECT_EQ(children("0", 0, 0, bad), "failed");
    ASSERT_TRUE(pcdsrdb_rollback(db_, c_));
}

// Disabling album takes its two tracks along, yet only album is listed as a root. Disabling rec1
// also disables the reference to it, which lies in another container and therefore counts as a
// root of its own.
TEST_F(ObjectStatements, DisabledRootsAndSubtreeCounts) {
    ASSERT_TRUE(begin());
    ASSERT_TRUE(pcdsrdb_create_reference(db_, c_, "playlists", "rec1", "ref-rec1", false));
    ASSERT_TRUE(pcdsrdb_disable_object(db_, c_, "album"));
    ASSERT_TRUE(pcdsrdb_disable_object(db_, c_, "rec1"));
    pu_array rows;
    pcdsrdb_sqlite2_object_row_array_init(&rows);
    pu_str_array keys;
    pu_str_array_init(&keys);
    // Sorting by id fixes the order of the result, so that the page at offset 1 with limit 1 is
    // certain to be rec1.
    ASSERT_TRUE(pu_str_array_cato(&keys, "+@id"));
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_disabled_roots(h(), 0, 0, &rows, &keys));
    EXPECT_EQ(ids(&rows), "album,rec1,ref-rec1");
    ASSERT_TRUE(pcdsrdb_sqlite2_object_row_array_clear(&rows));
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_disabled_roots(h(), 1, 1, &rows, &keys));
    EXPECT_EQ(ids(&rows), "rec1");
    // The array holds one row at this point; truncating it to two is refused instead of growing
    // it.
    EXPECT_FALSE(pcdsrdb_sqlite2_object_row_array_truncate(&rows, 2));
    pcdsrdb_sqlite2_object_row_array_free(&rows);
    pu_str_array_free(&keys);
    uint32_t n = 0;
    ASSERT_TRUE(pcdsrdb_sqlite2db_count_disabled_roots(h(), 0, 0, &n));
    EXPECT_EQ(n, 3u);

    // The start object itself is not counted. Below music the disabled ones are album, track1 and
    // track2, which makes 3; below "0" music, video, photo1 and playlists remain enabled, which
    // makes 4. Above track1 album is disabled, while music and "0" are enabled.
    const struct {
        const char *id;
        bool descendants;
        uint32_t kind;
        uint32_t count;
    } counts[] = {
        {"music", true, PCDSRDB_SQLITE2_COUNT_DISABLED, 3},
        {"music", true, PCDSRDB_SQLITE2_COUNT_ENABLED, 0},
        {"0", true, PCDSRDB_SQLITE2_COUNT_REFERENCES, 1},
        {"0", true, PCDSRDB_SQLITE2_COUNT_ENABLED, 4},
        {"track1", false, PCDSRDB_SQLITE2_COUNT_DISABLED, 1},
        {"track1", false, PCDSRDB_SQLITE2_COUNT_ENABLED, 2},
        {"ref-rec1", false, PCDSRDB_SQLITE2_COUNT_REFERENCES, 0},
    };
    for (const auto &t : counts) {
        n = 99;
        ASSERT_TRUE(t.descendants ? pcdsrdb_sqlite2db_count_descendants(h(), oid(t.id), t.kind, &n)
                                  : pcdsrdb_sqlite2db_count_ancestors(h(), oid(t.id), t.kind, &n))
            << t.id;
        EXPECT_EQ(n, t.count) << t.id << " kind " << t.kind;
    }
    // A kind outside the known ones is refused, just like an unknown visibility mode.
    EXPECT_FALSE(pcdsrdb_sqlite2db_count_descendants(h(), 1, 4, &n));
    ASSERT_TRUE(pcdsrdb_rollback(db_, c_));
}

// A is placed in video and B in A, so A has a child but no item anywhere below it. By count only
// containers without children are found, hence B; by structure the topmost container without items
// is found, hence A in place of B. The start container is not reported: asking below A gives B.
TEST_F(ObjectStatements, EmptyContainersByCountAndByStructure) {
    ASSERT_TRUE(begin());
    ASSERT_TRUE(create(simple_object("container", "A", "video", "A", "object.container")));
    ASSERT_TRUE(create(simple_object("container", "B", "A", "B", "object.container")));
    const struct {
        const char *container;
        bool structure;
        const char *ids;
    } cases[] = {
        {"0", false, "playlists,B"}, {"0", true, "playlists,A"}, {"video", true, "A"},
        {"video", false, "B"},       {"music", true, ""},        {"A", true, "B"},
    };
    for (const auto &t : cases) {
        pu_str_array out;
        pu_str_array_init(&out);
        ASSERT_TRUE(
            pcdsrdb_sqlite2db_get_empty_containers(h(), oid(t.container), &out, t.structure))
            << t.container;
        std::string got;
        for (uint32_t i = 0; i < pu_array_count(&out.list); ++i) {
            got += (i ? "," : "") + std::string(pu_str_array_get_pos(&out, i));
        }
        EXPECT_EQ(got, t.ids) << t.container << " " << t.structure;
        pu_str_array_free(&out);
    }
    ASSERT_TRUE(pcdsrdb_rollback(db_, c_));
}

// Checks the selection, order, paging and exclusion of removable files, and then the flag values
// read for a list of keys.
TEST_F(ObjectStatements, RemovableItemsAndOriginalInfos) {
    ASSERT_TRUE(begin());
    const char *dtcp = "http-get:*:application/x-dtcp1;CONTENTFORMAT=video/mpeg:*";
    // v1 to v3 qualify and differ in play time and date to fix the order. v4 to v6 each break one
    // condition and carry high play times, so if one slipped through it would appear right behind
    // rec1 and not unnoticed at the end.
    const struct {
        const char *id;
        const char *file;
        const char *last_play;
        const char *date;
        const char *info;
        const char *protocol;
    } videos[] = {
        {"v1", "/share/rec/a.ts", "100", "2024-01-03", "0", dtcp},
        {"v2", "/share/rec/b.ts", "300", "2024-01-01", "1", dtcp},
        {"v3", "/share/rec/c.ts", "100", "2024-01-02", "0", dtcp},
        {"v4", "/share/rec/d.ts", "500", "2024-01-01", "2", dtcp},
        {"v5", "/share/rec/e.ts", "900", "2024-01-01", "0", "http-get:*:video/mpeg:*"},
        {"v6", "/share/other/f.ts", "900", "2024-01-01", "0", dtcp},
    };
    for (const auto &v : videos) {
        std::string text = didl(
            std::string("<item id=\"") + v.id + "\" parentID=\"video\" pemra:file=\"" + v.file +
            "\"><dc:title>x</dc:title><dc:date>" + v.date + "</dc:date><pemra:lastPlayTime>" +
            v.last_play + "</pemra:lastPlayTime><pemra:info>" + v.info +
            "</pemra:info><upnp:class>object.item.videoItem</upnp:class>"
            "<res protocolInfo=\"" +
            v.protocol + "\">http://x/" + v.id + "</res></item>");
        ASSERT_TRUE(create(text)) << v.id;
    }
    ASSERT_TRUE(pcdsrdb_create_reference(db_, c_, "playlists", "rec1", "ref-rec1", false));
    // Returns the paths joined by commas, or "failed", so that a refused call differs from an
    // empty result.
    const auto removable = [&](uint32_t offset, uint32_t limit, const pu_uint64_array *excluded) {
        pu_str_array paths;
        pu_str_array_init(&paths);
        std::string got = "failed";
        if (pcdsrdb_sqlite2db_get_removable_items(h(), "/share/rec/*", offset, limit, &paths,
                                                  excluded)) {
            got.clear();
            for (uint32_t i = 0; i < pu_array_count(&paths.list); ++i) {
                got += (i ? "," : "") + std::string(pu_str_array_get_pos(&paths, i));
            }
        }
        pu_str_array_free(&paths);
        return got;
    };
    // rec1 (played at 1709330000) first, then by last play time, ties by date; v4 has the
    // value 2 in its flags, v5 is not protected, v6 lies elsewhere.
    EXPECT_EQ(removable(0, 10, nullptr),
              "/share/rec/news.ts,/share/rec/b.ts,/share/rec/c.ts,/share/rec/a.ts");
    EXPECT_EQ(removable(1, 2, nullptr), "/share/rec/b.ts,/share/rec/c.ts");
    // A limit of 0 really means no rows here, whereas a count of 0 means no limit when listing
    // children.
    EXPECT_EQ(removable(0, 0, nullptr), "");
    pu_uint64_array excluded;
    pu_uint64_array_init(&excluded);
    for (const char *id : {"rec1", "v3"}) {
        uint64_t o = static_cast<uint64_t>(oid(id));
        ASSERT_TRUE(pu_array_catn(&excluded, &o, 1));
    }
    EXPECT_EQ(removable(0, 10, &excluded), "/share/rec/b.ts,/share/rec/a.ts");

    pu_uint64_array oids;
    pu_uint64_array_init(&oids);
    // The list holds a reference together with its original, and an unknown key is added below.
    // rec1 must still appear once, and the unknown key is left out without making the call fail.
    for (const char *id : {"v2", "ref-rec1", "rec1", "v4"}) {
        uint64_t o = static_cast<uint64_t>(oid(id));
        ASSERT_TRUE(pu_array_catn(&oids, &o, 1));
    }
    uint64_t unknown = 999999;
    ASSERT_TRUE(pu_array_catn(&oids, &unknown, 1));
    pu_uint32_array infos;
    pu_uint32_array_init(&infos);
    pu_str_array found;
    pu_str_array_init(&found);
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_original_infos(h(), &oids, &infos, &found));
    std::string got;
    // The two result arrays run in parallel, so position i in both belongs to the same object. The
    // expected order differs from that of the keys passed in, so a result must be matched by its
    // id and not by its position in the input.
    for (uint32_t i = 0; i < pu_array_count(&found.list); ++i) {
        got += std::string(pu_str_array_get_pos(&found, i)) + "=" +
               std::to_string(pu_uint32_array_get_pos(&infos, i)) + ";";
    }
    EXPECT_EQ(got, "rec1=1;v2=1;v4=2;");
    pu_array_free(&oids);
    pu_array_free(&excluded);
    pu_array_free(&infos);
    pu_str_array_free(&found);
    ASSERT_TRUE(pcdsrdb_rollback(db_, c_));
}

TEST_F(ObjectStatements, ObjectInformation) {
    ASSERT_TRUE(begin());
    const int64_t track = oid("track1");
    // Starting from a pointer that is not null shows that the call itself writes the null. A name
    // that is not stored is a success with a null value.
    char *value = reinterpret_cast<char *>(1);
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_object_info(h(), track, "position", &value));
    EXPECT_EQ(value, nullptr);
    // The apostrophe would end an SQL string literal early, so reading the value back unchanged
    // shows that it is passed as data.
    ASSERT_TRUE(pcdsrdb_sqlite2db_insert_object_info(h(), track, "position", "12'5"));
    // A second insert under the same name is refused, and the read that follows still finds the
    // first value.
    EXPECT_FALSE(pcdsrdb_sqlite2db_insert_object_info(h(), track, "position", "13"));
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_object_info(h(), track, "position", &value));
    EXPECT_STREQ(value, "12'5");
    // The value returned belongs to the caller, who releases it with pu_alloc_free.
    pu_alloc_free(value);
    // Storing a null value is accepted, but reading it back fails. This sets it apart from a
    // missing name, which reads as success with null.
    ASSERT_TRUE(pcdsrdb_sqlite2db_insert_object_info(h(), track, "empty", nullptr));
    EXPECT_FALSE(pcdsrdb_sqlite2db_get_object_info(h(), track, "empty", &value));
    ASSERT_TRUE(pcdsrdb_sqlite2db_delete_object_info(h(), track, "position"));
    // Deleting a name that is already gone succeeds too, so callers need not check for it
    // beforehand.
    ASSERT_TRUE(pcdsrdb_sqlite2db_delete_object_info(h(), track, "position"));
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_object_info(h(), track, "position", &value));
    EXPECT_EQ(value, nullptr);
    ASSERT_TRUE(pcdsrdb_rollback(db_, c_));
}

// Canonical forms of parsed objects.
class CanonicalForm : public ::testing::Test {
protected:
    bool same(const std::string &a, const std::string &b) {
        pu_array x, y;
        pu_array_init(&x, sizeof(pav_didl_object));
        pu_array_init(&y, sizeof(pav_didl_object));
        // The wrapped texts have names so that they stay alive until the function ends, beyond the
        // last use of the parsed objects.
        const std::string da = didl(a), db = didl(b);
        EXPECT_TRUE(pav_didl_parser_packed_parse(da.data(), da.size(), &x));
        EXPECT_TRUE(pav_didl_parser_packed_parse(db.data(), db.size(), &y));
        pu_bool result = false;
        EXPECT_EQ(pu_array_count(&x), 1u);
        EXPECT_EQ(pu_array_count(&y), 1u);
        // The EXPECT lines above record a wrong number of objects but do not stop, so this guards
        // the access to position 0. In that case the result stays false.
        if (pu_array_count(&x) == 1 && pu_array_count(&y) == 1) {
            EXPECT_TRUE(pcdsrdb_sqlite2_object_same_content(
                static_cast<const pav_didl_object *>(pu_array_get_pos(&x, 0)),
                static_cast<const pav_didl_object *>(pu_array_get_pos(&y, 0)), &result));
        }
        pav_didl_object_array_free_object(&x);
        pav_didl_object_array_free_object(&y);
        return result;
    }
};

// Each case changes one thing against the base. The order of differently named properties and of
// attributes is ignored, as are id, parentID, refID and childCount; restricted, the element kind
// and the order of the res elements count. The last case turns T and C into TC and an empty value:
// joined without separation both would read "TC", so the form has to keep the borders between
// values.
TEST_F(CanonicalForm, OrderFreeOnlyWhereOrderCarriesNoMeaning) {
    const std::string base =
        "<item id=\"a\" parentID=\"p\" restricted=\"1\"><dc:title>T</dc:title>"
        "<dc:creator>C</dc:creator><res protocolInfo=\"x:*:a:*\" size=\"1\">u1</res>"
        "<res protocolInfo=\"x:*:b:*\">u2</res><upnp:class>object.item</upnp:class></item>";
    const struct {
        const char *what;
        std::string other;
        bool same;
    } cases[] = {
        {"properties of different names reordered",
         "<item restricted=\"1\" parentID=\"p\" id=\"a\"><upnp:class>object.item</upnp:class>"
         "<res protocolInfo=\"x:*:a:*\" size=\"1\">u1</res><dc:creator>C</dc:creator>"
         "<res protocolInfo=\"x:*:b:*\">u2</res><dc:title>T</dc:title></item>",
         true},
        {"table attributes differ",
         "<item id=\"b\" parentID=\"q\" refID=\"r\" childCount=\"3\" restricted=\"1\">"
         "<dc:title>T</dc:title><dc:creator>C</dc:creator>"
         "<res size=\"1\" protocolInfo=\"x:*:a:*\">u1</res>"
         "<res protocolInfo=\"x:*:b:*\">u2</res><upnp:class>object.item</upnp:class></item>",
         true},
        {"title and creator swapped",
         "<item id=\"a\" parentID=\"p\" restricted=\"1\"><dc:title>C</dc:title>"
         "<dc:creator>T</dc:creator><res protocolInfo=\"x:*:a:*\" size=\"1\">u1</res>"
         "<res protocolInfo=\"x:*:b:*\">u2</res><upnp:class>object.item</upnp:class></item>",
         false},
        {"resources exchanged",
         "<item id=\"a\" parentID=\"p\" restricted=\"1\"><dc:title>T</dc:title>"
         "<dc:creator>C</dc:creator><res protocolInfo=\"x:*:b:*\">u2</res>"
         "<res protocolInfo=\"x:*:a:*\" size=\"1\">u1</res><upnp:class>object.item</upnp:class>"
         "</item>",
         false},
        {"attribute values swapped between resources",
         "<item id=\"a\" parentID=\"p\" restricted=\"1\"><dc:title>T</dc:title>"
         "<dc:creator>C</dc:creator><res protocolInfo=\"x:*:b:*\" size=\"1\">u1</res>"
         "<res protocolInfo=\"x:*:a:*\">u2</res><upnp:class>object.item</upnp:class></item>",
         false},
        {"restricted differs",
         "<item id=\"a\" parentID=\"p\" restricted=\"0\"><dc:title>T</dc:title>"
         "<dc:creator>C</dc:creator><res protocolInfo=\"x:*:a:*\" size=\"1\">u1</res>"
         "<res protocolInfo=\"x:*:b:*\">u2</res><upnp:class>object.item</upnp:class></item>",
         false},
        {"a container",
         "<container id=\"a\" parentID=\"p\" restricted=\"1\"><dc:title>T</dc:title>"
         "<dc:creator>C</dc:creator><res protocolInfo=\"x:*:a:*\" size=\"1\">u1</res>"
         "<res protocolInfo=\"x:*:b:*\">u2</res><upnp:class>object.item</upnp:class></container>",
         false},
        {"value moved into another element",
         "<item id=\"a\" parentID=\"p\" restricted=\"1\"><dc:title>TC</dc:title>"
         "<dc:creator></dc:creator><res protocolInfo=\"x:*:a:*\" size=\"1\">u1</res>"
         "<res protocolInfo=\"x:*:b:*\">u2</res><upnp:class>object.item</upnp:class></item>",
         false},
    };
    for (const auto &t : cases) EXPECT_EQ(same(base, t.other), t.same) << t.what;
}

}  // namespace
