// The category tree: its containers on an empty database read back with the sqlite3 tool,
// a second start on the same file, titles in the current language, the ignore patterns (a lone
// "(" fails the load, matching crawler paths reach no category), music items filed through the
// whole tree, and a start whose containers and rollback both fail ending in bounded time; the
// compiled path-filter list.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/category/dms_category_tree.h"
#include "server/base/dms_regex_list.h"
#include "server/tests/categorizer_db.h"
#include "testing/pu_test_support.h"

namespace {

using pu_categorizer_test::CategorizerDb;

// Both fixtures in this file load their titles from this fixture, so the titles expected in kTree
// and in the title test have to agree with its entries.
const std::string kTitles = std::string(PU_TEST_FIXTURE_DIR) + "/category_titles.xml";

// The three fields after the id stand in the order in which stored() returns them, so a row can be
// compared with a stored entry as one vector.
struct expected_row {
    const char *id, *parent, *title, *cls;
};
// The list has to be complete, because the test compares its length with the number of rows read
// back. A container added to the tree needs a row here as well. Object "0" is named as a parent
// but has no row of its own.
const expected_row kTree[] = {
    {"CAT-VIDEO", "0", "Video", "object.container"},
    {"CAT-VIDEO-ALBUM", "CAT-VIDEO", "Albums", "object.container"},
    {"CAT-VIDEO-GENRE", "CAT-VIDEO", "Genres", "object.container"},
    {"VD", "CAT-VIDEO", "Date", "object.container"},
    {"CAT-VIDEO-RREG", "CAT-VIDEO", "Recently Added Video", "object.container"},
    {"CAT-VIDEO-RPLAY", "CAT-VIDEO", "Recently Played Video", "object.container"},
    {"CAT-VIDEO-RPLAYC", "CAT-VIDEO", "Most Played Video", "object.container"},
    {"CAT-VIDEO-FS", "CAT-VIDEO", "Folders", "object.container"},
    {"CAT-VIDEO-ALL", "CAT-VIDEO", "All Video", "object.container"},
    {"CAT-AUDIO", "0", "Music", "object.container"},
    {"CAT-AUDIO-ALBUM", "CAT-AUDIO", "Albums", "object.container"},
    {"CAT-AUDIO-GENRE", "CAT-AUDIO", "Genres/Artists", "object.container"},
    {"CAT-AUDIO-ARTIST", "CAT-AUDIO", "Artists/Albums", "object.container"},
    {"CAT-AUDIO-PLAYLIST", "CAT-AUDIO", "Playlists", "object.container"},
    {"CAT-AUDIO-RREG", "CAT-AUDIO", "Recently Added Music", "object.container"},
    {"CAT-AUDIO-RPLAY", "CAT-AUDIO", "Recently Played Music", "object.container"},
    {"CAT-AUDIO-RPLAYC", "CAT-AUDIO", "Most Played Music", "object.container"},
    {"CAT-AUDIO-FS", "CAT-AUDIO", "Folders", "object.container"},
    {"CAT-AUDIO-ALL", "CAT-AUDIO", "All Music", "object.container"},
    {"CAT-IMAGE", "0", "Photos", "object.container"},
    {"CAT-IMAGE-ALBUM", "CAT-IMAGE", "Albums", "object.container"},
    {"ID", "CAT-IMAGE", "Date", "object.container"},
    {"CAT-IMAGE-RREG", "CAT-IMAGE", "Recently Added Photos", "object.container"},
    {"CAT-IMAGE-RPLAY", "CAT-IMAGE", "Recently Played Photos", "object.container"},
    {"CAT-IMAGE-RPLAYC", "CAT-IMAGE", "Most Played Photos", "object.container"},
    {"CAT-IMAGE-FS", "CAT-IMAGE", "Folders", "object.container"},
    {"CAT-IMAGE-ALL", "CAT-IMAGE", "All Photos", "object.container"},
};

// The ids that the browse defaults name for category containers, with the date containers
// as the tree spells them.
const char *const kSortIds[] = {
    "CAT-AUDIO",
    "CAT-VIDEO",
    "CAT-IMAGE",
    "CAT-AUDIO-ALBUM",
    "CAT-AUDIO-ARTIST",
    "CAT-AUDIO-GENRE",
    "CAT-VIDEO-ALBUM",
    "CAT-VIDEO-GENRE",
    "CAT-IMAGE-ALBUM",
    "CAT-VIDEO-FS",
    "CAT-AUDIO-FS",
    "CAT-AUDIO-ALL",
    "CAT-AUDIO-PLAYLIST",
    "CAT-VIDEO-ALL",
    "CAT-IMAGE-ALL",
    "CAT-IMAGE-FS",
    "VD",
    "ID",
    "CAT-IMAGE-RREG",
    "CAT-AUDIO-RREG",
    "CAT-VIDEO-RREG",
    "CAT-IMAGE-RPLAY",
    "CAT-AUDIO-RPLAY",
    "CAT-VIDEO-RPLAY",
    "CAT-IMAGE-RPLAYC",
    "CAT-AUDIO-RPLAYC",
    "CAT-VIDEO-RPLAYC",
};

// SetUp prepares the database and the title strings but leaves the tree alone, so a test decides
// how far to take it: init for titles and patterns, or build_and_start() for containers.
class CategoryTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is kept beside the open handle because stored() reads the same file from
        // outside, through the sqlite3 tool.
        path = dir.file("cds.db");
        db = pu_categorizer_test::open_database(path);
        ASSERT_NE(nullptr, db);
        ASSERT_TRUE(
            dms_resource_strings_init(&strings, dir.file("language").c_str(), kTitles.c_str()));
        // The strings are loaded before a test hands them to dms_category_tree_init, as the
        // container titles are taken from them.
        ASSERT_TRUE(dms_resource_strings_load(&strings));
    }
    void TearDown() override {
        // A test may end before the tree is initialised, and freeing it then would work on
        // indeterminate memory. The tree goes first because it was given pointers to the strings
        // and the database, which are freed after it.
        if (tree_ready) dms_category_tree_free(&tree);
        dms_resource_strings_free(&strings);
        pcdsrdb_free(db);
    }
    // A failed ASSERT in here leaves this helper and not the calling test, so the caller runs on
    // with the failure recorded.
    void build_and_start() {
        ASSERT_TRUE(dms_category_tree_init(&tree, &strings));
        // Set directly after init, so that TearDown still frees the tree when build or start fails
        // below.
        tree_ready = true;
        ASSERT_TRUE(dms_category_tree_build(&tree));
        ASSERT_TRUE(dms_category_tree_start(&tree, db));
    }
    // (id -> parent id, title, class) of every object, read by the sqlite3 tool.
    std::map<std::string, std::vector<std::string>> stored() {
        // Starting from a value other than 0 means that a status left unwritten cannot pass for
        // success.
        int status = -1;
        // pid holds the row number of the parent, and the join turns it into the parent's object
        // id. As an inner join it also drops any object whose parent row does not exist.
        std::string out = pu_testing::sqlite_tool(
            path,
            "SELECT c.object_id, p.object_id, c.title, c.upnp_class FROM object_cache c "
            "JOIN object_cache p ON p.oid = c.pid ORDER BY c.object_id;",
            true, &status);
        EXPECT_EQ(0, status);
        std::map<std::string, std::vector<std::string>> rows;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            // The last line may lack its newline; the end of the text then closes it.
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(at, end - at);
            // This may step one past the end of the text, which ends the loop as well.
            at = end + 1;
            std::vector<std::string> fields;
            size_t f = 0;
            // The line "ID|CAT-IMAGE|Date|object.container" gives three fields here, one for each
            // bar, and f ends at the start of "object.container".
            for (size_t bar; (bar = line.find('|', f)) != std::string::npos; f = bar + 1) {
                fields.push_back(line.substr(f, bar - f));
            }
            // The text after the last bar has no bar to close it, so it is added separately.
            fields.push_back(line.substr(f));
            // A line with another number of fields is left out: a title containing a bar would
            // give five. Such a loss shows up as a wrong row count in the test.
            if (fields.size() == 4) rows[fields[0]] = {fields[1], fields[2], fields[3]};
        }
        return rows;
    }

    pu_testing::scratch_dir dir;
    std::string path;
    pcdsrdb *db = nullptr;
    dms_resource_strings strings;
    dms_category_tree tree;
    bool tree_ready = false;
};

TEST_F(CategoryTree, ContainersOnAnEmptyDatabase) {
    build_and_start();
    EXPECT_EQ(3u, pmsd_cds_categorizer_group_count(dms_category_tree_get_group(&tree)));
    auto rows = stored();
    // The size check finds containers too many, while the loop below finds missing or wrong ones.
    EXPECT_EQ(std::size(kTree), rows.size());
    for (const auto &r : kTree) {
        auto it = rows.find(r.id);
        // This has to be an ASSERT, since the next line dereferences the iterator.
        ASSERT_NE(rows.end(), it) << r.id;
        EXPECT_EQ((std::vector<std::string>{r.parent, r.title, r.cls}), it->second) << r.id;
    }
    for (const char *id : kSortIds) EXPECT_TRUE(rows.count(id)) << id;

    // A second start on the same file finds the containers and makes no second set.
    dms_category_tree_stop(&tree);
    // The flag is cleared along with the free, so that TearDown does not free the same tree twice
    // if the second init fails.
    dms_category_tree_free(&tree);
    tree_ready = false;
    build_and_start();
    // Whole maps are compared, so a parent, title or class changed by the second start fails the
    // test just as a new id does.
    EXPECT_EQ(rows, stored());
}

// The tree is neither built nor started here: looking up a title needs just the strings that init
// was given.
TEST_F(CategoryTree, TitlesFollowTheLanguageAndTheLocalisedFlag) {
    ASSERT_TRUE(dms_category_tree_init(&tree, &strings));
    tree_ready = true;
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    ASSERT_TRUE(dms_category_tree_title(&tree, "{{CDS:Music}}", &out));
    EXPECT_STREQ("Music", pu_uchar_array_str(&out));
    // The language changes after the tree was initialised, so the next lookup must see the current
    // strings and not a title kept from init.
    ASSERT_TRUE(dms_resource_strings_set_language(&strings, "ja"));
    // The buffer is shared by the lookups, and emptying it keeps an earlier title out of the next
    // comparison.
    pu_array_truncate(&out);
    ASSERT_TRUE(dms_category_tree_title(&tree, "{{CDS:Music}}", &out));
    EXPECT_STREQ("ミュージック", pu_uchar_array_str(&out));
    // With the flag, text between the key's first and second "}}" is appended.
    dms_category_tree_set_localized_titles(&tree, true);
    pu_array_truncate(&out);
    // The first "}}" closes the key and the second ends the suffix, so " (1)" with its leading
    // space is added to the translated title.
    ASSERT_TRUE(dms_category_tree_title(&tree, "{{CDS:Music}} (1)}}", &out));
    EXPECT_STREQ("ミュージック (1)", pu_uchar_array_str(&out));
    dms_category_tree_set_localized_titles(&tree, false);
    pu_array_truncate(&out);
    // With the flag off, the same input gives the bare title and the suffix is dropped.
    ASSERT_TRUE(dms_category_tree_title(&tree, "{{CDS:Music}} (1)}}", &out));
    EXPECT_STREQ("ミュージック", pu_uchar_array_str(&out));
    pu_array_free(&out);
}

TEST_F(CategoryTree, IgnorePatternFiles) {
    ASSERT_TRUE(dms_category_tree_init(&tree, &strings));
    tree_ready = true;
    const std::string file = dir.file("ignore");
    // The count is what the list holds after the load, even a failed one. The blank line in the
    // second case adds no pattern, so two remain. In the third case "/ok/" was added before "("
    // failed and stays. The line of 300 characters is refused as too long, with nothing added.
    struct {
        std::string text;
        bool ok;
        uint32_t count;
    } cases[] = {
        {"", true, 0},
        {"/\\.cache/\n\n/tmp/\r\n", true, 2},
        {"/ok/\n(\n", false, 1},
        {std::string(300, 'a') + "\n", false, 0},
    };
    // A file that does not exist counts as success, so having no ignore patterns is a normal
    // state.
    EXPECT_TRUE(dms_category_tree_load_ignore_patterns(&tree, dir.file("missing").c_str()));
    for (const auto &c : cases) {
        // Without this the patterns of the previous case would be counted again. The list is used
        // again right after the free, with no new init.
        dms_regex_list_free(&tree.ignore_patterns);
        ASSERT_TRUE(pu_testing::write_file(file, c.text));
        EXPECT_EQ(c.ok, dms_category_tree_load_ignore_patterns(&tree, file.c_str())) << c.text;
        EXPECT_EQ(c.count, dms_regex_list_count(&tree.ignore_patterns)) << c.text;
    }
}

TEST(DmsRegexList, CaseInsensitiveExtendedPatterns) {
    dms_regex_list list;
    dms_regex_list_init(&list);
    // An empty list matches nothing.
    EXPECT_FALSE(dms_regex_list_match(&list, "/mnt/a"));
    // The unclosed parenthesis does not compile, and the failed add leaves the count at 0.
    EXPECT_FALSE(dms_regex_list_add(&list, "("));
    EXPECT_EQ(0u, dms_regex_list_count(&list));
    ASSERT_TRUE(dms_regex_list_add(&list, "/ recycle /"));  // white space is ignored
    ASSERT_TRUE(dms_regex_list_add(&list, "\\.tmp$"));
    EXPECT_TRUE(dms_regex_list_match(&list, "/mnt/media/RECYCLE/x.mp3"));
    EXPECT_TRUE(dms_regex_list_match(&list, "/mnt/media/a.TMP"));
    // "$" ties the pattern to the end of the path, so ".tmp" in the middle of a name is no match.
    EXPECT_FALSE(dms_regex_list_match(&list, "/mnt/media/a.tmp.mp3"));
    EXPECT_FALSE(dms_regex_list_match(&list, nullptr));
    dms_regex_list_free(&list);
}

class TreeEvents : public CategorizerDb {
protected:
    // The base set-up leaves a transaction open. It is committed first because SQLite admits one
    // writer at a time and starting the tree writes the containers. A new write transaction is
    // then begun for the events that the tests send.
    void SetUp() override {
        CategorizerDb::SetUp();
        ASSERT_TRUE(pcdsrdb_commit(db, c));
        ASSERT_TRUE(
            dms_resource_strings_init(&strings, dir.file("language").c_str(), kTitles.c_str()));
        ASSERT_TRUE(dms_resource_strings_load(&strings));
        ASSERT_TRUE(dms_category_tree_init(&tree, &strings));
        const std::string ignore = dir.file("ignore");
        // The pattern is in lower case while the test uses ".Trash", which matches because
        // patterns ignore case.
        ASSERT_TRUE(pu_testing::write_file(ignore, "/\\.trash/\n"));
        ASSERT_TRUE(dms_category_tree_load_ignore_patterns(&tree, ignore.c_str()));
        ASSERT_TRUE(dms_category_tree_build(&tree));
        ASSERT_TRUE(dms_category_tree_start(&tree, db));
        ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE));
        listen = pmsd_cds_categorizer_group_get_event_listener();
    }
    void TearDown() override {
        // The tree is stopped and freed before its strings, and the base tear-down comes last
        // because the tree was started on that database.
        dms_category_tree_stop(&tree);
        dms_category_tree_free(&tree);
        dms_resource_strings_free(&strings);
        CategorizerDb::TearDown();
    }
    // Calls the group's listener directly with the tree's group as its last argument, so no
    // crawler is needed. The source decides whether the ignore patterns apply: "FS" is filtered,
    // while the test's "NET" is not.
    bool send(int type, pav_didl_object *object, const char *path, const char *source = "FS") {
        auto e = event(type, object, path, source);
        return listen(&e, nullptr, dms_category_tree_get_group(&tree));
    }
    // Containers made for a value, such as an album, have no id fixed in the tests and are found
    // by title under their parent.
    std::string child_id(const std::string &container, const std::string &title) {
        return titled(container, title).id;
    }

    dms_resource_strings strings;
    dms_category_tree tree;
    pmsd_cds_categorizer_group_event_listener listen = nullptr;
};

TEST_F(TreeEvents, MusicItemsFillTheMusicCategoriesOnly) {
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_BEGIN, nullptr, "/mnt/media/"));
    const std::string props =
        "<upnp:album>Blue</upnp:album><upnp:artist>Y</upnp:artist><upnp:genre>Rock</upnp:genre>"
        "<dc:date>2024-05-07</dc:date>";
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED,
                     add("m1", "object.item.audioItem.musicTrack", props, ""),
                     "/mnt/media/music/m1.mp3"));
    EXPECT_EQ((std::vector<std::string>{"m1"}), refs("CAT-AUDIO-ALL"));
    EXPECT_EQ((std::vector<std::string>{"m1"}), refs(child_id("CAT-AUDIO-ALBUM", "Blue")));
    // Genres hold artists, so the track lies two levels down: Rock, then Y. The artist branch
    // below goes from Y to the album Blue.
    const std::string rock = child_id("CAT-AUDIO-GENRE", "Rock");
    EXPECT_EQ((std::vector<std::string>{"m1"}), refs(child_id(rock, "Y")));
    const std::string y = child_id("CAT-AUDIO-ARTIST", "Y");
    EXPECT_EQ((std::vector<std::string>{"m1"}), refs(child_id(y, "Blue")));
    EXPECT_EQ(1u, children("CAT-AUDIO-FS").size());
    EXPECT_TRUE(children("CAT-VIDEO-ALL").empty());
    EXPECT_TRUE(children("VD").empty());

    // A crawled file under an ignored path reaches no category; another producer's does.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("m2", "object.item.audioItem.musicTrack"),
                     "/mnt/media/.Trash/m2.mp3"));
    // The send above returned true although the track was ignored: a filtered event is a success
    // and not an error.
    EXPECT_EQ((std::vector<std::string>{"m1"}), refs("CAT-AUDIO-ALL"));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED, add("m3", "object.item.audioItem.musicTrack"),
                     "/mnt/media/.Trash/m3.mp3", "NET"));
    EXPECT_EQ((std::vector<std::string>{"m1", "m3"}), refs("CAT-AUDIO-ALL"));

    // Photos by date, and the rankings after the run ends.
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_ADDED,
                     add("p1", "object.item.imageItem.photo", "<dc:date>2024-05-07</dc:date>"),
                     "/mnt/media/p1.jpg"));
    // The id of a day is the container id followed by the digits of the date: "ID" and 2024-05-07
    // give ID20240507.
    EXPECT_EQ((std::vector<std::string>{"p1"}), refs("ID20240507"));
    ASSERT_TRUE(send(PCRAWLER_FS_EVENT_END, nullptr, "/mnt/media/"));
    // All three tracks count here, m2 included. Its event was ignored, but add() had put it into
    // the database.
    EXPECT_EQ(3u, children("CAT-AUDIO-RREG").size());
    EXPECT_EQ(1u, children("CAT-IMAGE-RREG").size());
    EXPECT_TRUE(children("CAT-AUDIO-RPLAYC").empty());  // never played
}

// A database whose writes fail and whose rollback never succeeds.
struct failing_db {
    // base has to stay the first member, because fake() turns a pointer to it into a pointer to
    // the whole struct. The braces clear it, so operations that the test does not set are null and
    // not garbage.
    pcdsrdb base{};
    pcdsrdb_connection connection;
    int rollbacks = 0;
};
// The operations are plain function pointers, so their lambdas cannot capture the test's variable
// and reach its state through this cast.
failing_db *fake(pcdsrdb *db) {
    return reinterpret_cast<failing_db *>(db);
}

TEST_F(CategoryTree, FailedStartWithAFailingRollbackEnds) {
    failing_db f;
    f.base.ops.create_connection = [](pcdsrdb *db) { return &fake(db)->connection; };
    // The connection is a member of failing_db, so there is nothing to release.
    f.base.ops.free_connection = [](pcdsrdb *, pcdsrdb_connection *) {};
    // Beginning succeeds, so that the failure comes inside a transaction and calls for a rollback.
    f.base.ops.begin_with_flags = [](pcdsrdb *, pcdsrdb_connection *, uint32_t) -> pu_bool {
        return true;
    };
    f.base.ops.browse_metadata = [](pcdsrdb *, pcdsrdb_connection *, const pu_ip *,
                                    const pu_ip_array *, const char *, const char *, const char *,
                                    pu_uchar_array *, uint32_t *) -> pu_bool { return false; };
    // Together with the failed browse this says that the container does not exist yet, which leads
    // the start on to create_object, where it fails.
    f.base.ops.get_error = [](pcdsrdb *, pcdsrdb_connection *) -> uint32_t {
        return PCDSRDB_ERROR_NO_SUCH_OBJECT;
    };
    f.base.ops.create_object = [](pcdsrdb *, pcdsrdb_connection *, const char *,
                                  size_t) -> pu_bool { return false; };
    // The rollback reports failure however often it is called, so code that repeated it until it
    // succeeded would hang here.
    f.base.ops.rollback = [](pcdsrdb *db, pcdsrdb_connection *) -> pu_bool {
        ++fake(db)->rollbacks;
        return false;
    };
    ASSERT_TRUE(dms_category_tree_init(&tree, &strings));
    tree_ready = true;
    ASSERT_TRUE(dms_category_tree_build(&tree));
    EXPECT_FALSE(dms_category_tree_start(&tree, &f.base));
    EXPECT_GT(f.rollbacks, 0);
    // The exact number of attempts is left open; ten is the bound this test accepts.
    EXPECT_LE(f.rollbacks, 10);
}

}  // namespace
