// Tests of the current content database back end as a whole: start-up verification and
// restore from the backup template, the version and reset token, the reset request, the
// backup parameter, the free-space check and the slots of the operations table that answer
// without content. The sqlite3 tool reads what ends up in the files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "cdsrdb/pcdsrdb_sqlite2.h"
#include "cdsrdb/pcdsrdb_sqlite2_private.h"
#include "cdsrdb/tests/pcdsrdb_test_support.h"
#include "util/pu_alloc.h"

using namespace pcdsrdb_testing;
using pu_testing::read_file;
using pu_testing::write_file;

namespace {

// Not an SQLite file from its first byte on. Holding the content in one constant lets a test
// compare the file set aside with exactly what was written.
const std::string garbage(20000, 'g');

// Fails every allocation of a connection record, as a passing shortage of memory would.
void *no_connections(size_t size) {
    // The record is recognised by its size alone, so another request of exactly that size would
    // fail as well. Everything else goes to malloc, which keeps the shortage limited to opening
    // connections.
    return size == sizeof(pcdsrdb_sqlite2_connection) ? nullptr : malloc(size);
}

// Gives each test a directory of its own with only the backup template in it. The test prepares
// the database file and its companions first, then calls create() and pcdsrdb_start, because the
// start is what looks at the files. TearDown frees whatever db still points to, so a test that
// frees the handle itself must set db to null.
class StartTest : public ::testing::Test {
public:
    void SetUp() override {
        path = dir.file("cds.db");
        backup = path + ".bak";
        // The name with .bak is the one the start uses when no backup parameter is set.
        make_template(backup);
    }
    void TearDown() override { pcdsrdb_free(db); }

    // Only makes the handle; starting is left to the test. A handle already in db is overwritten,
    // not freed. The assertion ends just this helper and not the calling test.
    void create() {
        db = pcdsrdb_sqlite2_create(path.c_str());
        ASSERT_NE(db, nullptr);
    }
    // A usable database holding a marker value the template does not have.
    void make_intact() {
        make_template(path);
        // The template has 0 here, so marker() later tells kept data (4242) from a restored
        // template (0).
        make_database(path, "UPDATE number_sequence SET value = 4242");
    }
    // Read with the separate tool and not through the back end, so the checks see what has really
    // reached the file.
    std::string marker() { return sqlite_tool(path, "SELECT value FROM number_sequence"); }
    std::string version() { return sqlite_tool(path, "SELECT value FROM db_version"); }
    std::string token() {
        // ifnull turns a missing token into the four-letter text NULL, which the length check of
        // 36 then rejects.
        return sqlite_tool(path, "SELECT ifnull(value, 'NULL') FROM reset_token");
    }

    pu_testing::scratch_dir dir;
    std::string path;
    std::string backup;
    pcdsrdb *db = nullptr;
};

// Each row prepares one state of the files, starts once and compares the outcome. The two flags
// are independent: restored means the marker is the template's 0, kept_aside means the old file
// survives under .damaged. A salvaged database has only the second, a requested reset only the
// first.
TEST_F(StartTest, UnusableFilesBecomeTheTemplateAndIntactOnesAreKept) {
    struct scenario {
        const char *name;
        std::function<void(StartTest &)> prepare;
        bool restored;
        bool kept_aside;
    } scenarios[] = {
        {"missing", [](StartTest &) {}, true, false},
        {"empty", [](StartTest &t) { write_file(t.path, ""); }, true, false},
        {"intact with recovery file",
         [](StartTest &t) {
             t.make_intact();
             // An existing recovery file makes the start verify the database. Here the
             // verification passes, so the data stays and only the recovery file goes.
             write_file(t.path + ".rec", "");
         },
         false, false},
        {"intact without recovery file", [](StartTest &t) { t.make_intact(); }, false, false},
        {"damaged with recovery file",
         [](StartTest &t) {
             write_file(t.path, garbage);
             write_file(t.path + ".rec", "");
         },
         true, true},
        {"damaged without recovery file", [](StartTest &t) { write_file(t.path, garbage); }, true,
         true},
        // The readable rows are salvaged, the marker among them.
        {"page damaged after a cut-off write",
         [](StartTest &t) {
             t.make_intact();
             std::string bytes = read_file(t.path);
             // Overwrites 8192 bytes from offset 8192 with a running pattern: 0, 7, 14 and so on,
             // cut to a byte. The start of the file stays whole, so it still opens as a database
             // and the damage shows only further in. The file must have at least 16384 bytes, as
             // the index is not checked.
             for (size_t i = 8192; i < 16384; ++i) bytes[i] = static_cast<char>(i * 7);
             write_file(t.path, bytes);
             write_file(t.path + ".rec", "");
         },
         false, true},
        {"truncated with recovery file",
         [](StartTest &t) {
             t.make_intact();
             // 20000 is no multiple of any SQLite page size, since those are powers of two from
             // 512 up, so the cut also goes through a page. Unlike the overwritten pages above,
             // this is expected to lose the marker.
             write_file(t.path, read_file(t.path).substr(0, 20000));
             write_file(t.path + ".rec", "");
         },
         true, true},
        {"other database without its tables",
         [](StartTest &t) { make_database(t.path, "CREATE TABLE foreign_data (x)"); }, true, true},
        {"version 4.0",
         [](StartTest &t) {
             t.make_intact();
             // The file is sound and still holds 4242, yet the marker is expected to be 0
             // afterwards: an older version is replaced as a whole and its rows are not carried
             // over.
             make_database(t.path, "UPDATE db_version SET value = '4.0'");
         },
         true, true},
        {"reset requested",
         [](StartTest &t) {
             t.make_intact();
             // The only row where a healthy database is given up without a copy under .damaged,
             // since the reset was asked for.
             write_file(t.path + ".res", "");
         },
         true, false},
    };
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.name);
        // All rows share one directory. The database and the copy set aside must go before the
        // next row, or "missing" would find a file and kept_aside would report an earlier row's
        // copy. The .rec and .res files need no such step, as each row ends by expecting them
        // gone.
        unlink(path.c_str());
        unlink((path + ".damaged").c_str());
        s.prepare(*this);
        create();
        EXPECT_TRUE(pcdsrdb_start(db));
        pcdsrdb_free(db);
        // Without this TearDown would free the last row's handle a second time.
        db = nullptr;
        EXPECT_EQ(version(), "4.2");
        EXPECT_EQ(marker(), s.restored ? "0" : "4242");
        EXPECT_EQ(token().size(), 36u);
        EXPECT_FALSE(file_exists(path + ".rec"));
        EXPECT_FALSE(file_exists(path + ".res"));
        EXPECT_EQ(file_exists(path + ".damaged"), s.kept_aside);
        EXPECT_EQ(sqlite_tool(path, "PRAGMA integrity_check"), "ok");
    }
}

// SQLite finds these three files by the database's name. Left in place, they would be taken as
// belonging to the template copied to that name, and a stale journal could be played back into it.
TEST_F(StartTest, DamagedFileIsKeptAsideAndItsJournalsRemoved) {
    write_file(path, garbage);
    write_file(path + ".rec", "");
    write_file(path + "-journal", "stale journal");
    write_file(path + "-wal", "stale wal");
    write_file(path + "-shm", "stale shm");
    create();
    ASSERT_TRUE(pcdsrdb_start(db));
    // Byte for byte the old content: the file is set aside before anything is written under its
    // name.
    EXPECT_EQ(read_file(path + ".damaged"), garbage);
    EXPECT_FALSE(file_exists(path + "-journal"));
    EXPECT_FALSE(file_exists(path + "-wal"));
    EXPECT_FALSE(file_exists(path + "-shm"));
    EXPECT_EQ(version(), "4.2");
}

// Database and template both carry a version other than 4.2. The start replaces the 4.0 file and
// then accepts the 4.1 it has put there; holding the new file to the same check would reject the
// template as well.
TEST_F(StartTest, ReplacedVersionIsNotCheckedAgain) {
    make_intact();
    make_database(path, "UPDATE db_version SET value = '4.0'");
    make_database(backup, "UPDATE db_version SET value = '4.1'");
    create();
    EXPECT_TRUE(pcdsrdb_start(db));
    EXPECT_EQ(version(), "4.1");
}

// The damaged file is moved away before the missing template is noticed, so the failed start
// leaves no file at the database's path, while the old bytes remain under .damaged.
TEST_F(StartTest, MissingBackupFailsAndLeavesNoDatabase) {
    unlink(backup.c_str());
    write_file(path, garbage);
    create();
    EXPECT_FALSE(pcdsrdb_start(db));
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(read_file(path + ".damaged"), garbage);
    // Without any database the next start fails the same way.
    EXPECT_FALSE(pcdsrdb_start(db));
    // The same handle recovers once the template is there: a failed start leaves nothing behind
    // that blocks a later one.
    make_template(backup);
    EXPECT_TRUE(pcdsrdb_start(db));
    EXPECT_EQ(version(), "4.2");
}

TEST_F(StartTest, BackupParameterNamesTheTemplate) {
    std::string other = dir.file("elsewhere.tmpl");
    make_template(other);
    make_database(other, "UPDATE number_sequence SET value = 99");
    // With the default template gone, a successful start can only have used the file that the
    // parameter names.
    unlink(backup.c_str());
    create();
    log_capture log;
    EXPECT_STREQ(pcdsrdb_sqlite2_parameter_name_backup_filename(), "backup_filename");
    // An unknown name is refused with a warning that repeats it. The name differs from the real
    // one only by its ending, so a comparison by prefix would be caught too.
    EXPECT_FALSE(pcdsrdb_set_parameter(db, "backup_file", other.c_str()));
    EXPECT_TRUE(
        log.contains("W: pcdsrdb_sqlite2: sqlite_set_parameter: Unsupported parameter: "
                     "backup_file"))
        << log.all();
    // Set twice on purpose: the later value has to replace the earlier one, and the marker 99
    // below exists only in the second file.
    ASSERT_TRUE(pcdsrdb_set_parameter(db, "backup_filename", "first"));
    ASSERT_TRUE(pcdsrdb_set_parameter(db, "backup_filename", other.c_str()));
    ASSERT_TRUE(pcdsrdb_start(db));
    EXPECT_EQ(marker(), "99");
}

TEST_F(StartTest, ResetTokenIsKeptUntilTheDatabaseIsReplaced) {
    create();
    ASSERT_TRUE(pcdsrdb_start(db));
    std::string first = token();
    ASSERT_EQ(first.size(), 36u);
    // A second start on the same handle, with no stop in between, must find the token already
    // there and leave it.
    ASSERT_TRUE(pcdsrdb_start(db));
    EXPECT_EQ(token(), first);

    ASSERT_TRUE(pcdsrdb_request_reset(db));
    // The request is nothing more than an empty file beside the database, so it outlives the
    // process and waits for the next start.
    EXPECT_EQ(read_file(path + ".res"), "");
    EXPECT_EQ(token(), first);  // the request only takes effect at the next start
    ASSERT_TRUE(pcdsrdb_start(db));
    // Both databases came from the same template, so a token copied out of it would be equal. It
    // has to be made anew with each replacement.
    EXPECT_NE(token(), first);
    EXPECT_FALSE(file_exists(path + ".res"));
}

// A start that cannot open a connection says nothing about the state of the file. It must fail
// without restoring the template or setting the database aside, or a short lack of memory would
// cost the user the content.
TEST_F(StartTest, PassingFailuresLeaveTheDatabaseAsItIs) {
    make_intact();
    write_file(path + ".rec", "");
    create();
    pu_alloc_set_alloc_handler(no_connections);
    // EXPECT and not ASSERT, because leaving the test here would keep the failing handler
    // installed for the tests that follow.
    EXPECT_FALSE(pcdsrdb_start(db));
    pu_alloc_set_alloc_handler(nullptr);
    EXPECT_EQ(marker(), "4242");
    EXPECT_TRUE(file_exists(path + ".rec"));  // checked again at the next start
    EXPECT_FALSE(file_exists(path + ".damaged"));

    // The second round has no recovery file, so the failure meets the start that has no
    // verification pending. The data must survive that as well.
    unlink((path + ".rec").c_str());
    pu_alloc_set_alloc_handler(no_connections);
    EXPECT_FALSE(pcdsrdb_start(db));
    pu_alloc_set_alloc_handler(nullptr);
    EXPECT_EQ(marker(), "4242");

    write_file(path + ".rec", "");
    // With memory available again the pending verification is made up for: the data is found
    // intact and the recovery file is removed.
    EXPECT_TRUE(pcdsrdb_start(db));
    EXPECT_EQ(marker(), "4242");
    EXPECT_FALSE(file_exists(path + ".rec"));
}

TEST_F(StartTest, VerificationIsLogged) {
    make_intact();
    write_file(path + ".rec", "");
    create();
    // Capturing begins before the start, as both messages are written during it. The second is
    // matched only up to its bracket, which leaves the text after it open.
    log_capture log;
    ASSERT_TRUE(pcdsrdb_start(db));
    EXPECT_TRUE(log.contains("D: pcdsrdb_sqlite2: Verification of the DB is started."));
    EXPECT_TRUE(log.contains("D: pcdsrdb_sqlite2: The DB is available. [")) << log.all();
}

TEST_F(StartTest, FreeingKeepsSqliteInitialisedForOtherUsers) {
    create();
    pcdsrdb_free(db);
    db = nullptr;
    // sqlite3_config is refused while the library is initialised.
    EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_LOG, nullptr, nullptr), SQLITE_MISUSE);
    // Freeing null is allowed, and TearDown relies on it here, as db is already null.
    pcdsrdb_free(nullptr);
}

// Adds a started database and one open connection to StartTest. The base SetUp runs first because
// the start needs its template, and the connection is freed before the base TearDown frees the
// database it belongs to.
class TableTest : public StartTest {
protected:
    void SetUp() override {
        StartTest::SetUp();
        create();
        ASSERT_TRUE(pcdsrdb_start(db));
        c = pcdsrdb_create_connection(db);
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override {
        pcdsrdb_free_connection(db, c);
        StartTest::TearDown();
    }
    pcdsrdb_connection *c = nullptr;
};

// The return value says whether the feature number is known, the output whether it is supported.
// Feature 2 gives true and false, feature 6 false and false.
TEST_F(TableTest, FeatureAnswers) {
    struct {
        uint32_t feature;
        bool known;
        bool supported;
    } cases[] = {{0, false, false}, {1, true, true}, {2, true, false}, {3, true, false},
                 {4, true, true},   {5, true, true}, {6, false, false}};
    for (const auto &k : cases) {
        // Starts as true so that each false below proves the call wrote it, also for the unknown
        // numbers 0 and 6.
        pu_bool supported = true;
        EXPECT_EQ(pcdsrdb_is_supported(db, k.feature, &supported), k.known) << k.feature;
        EXPECT_EQ(supported, k.supported) << k.feature;
    }
    EXPECT_TRUE(pcdsrdb_stop(db));
}

TEST_F(TableTest, Capabilities) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    ASSERT_TRUE(pcdsrdb_get_sort_capabilities(db, c, "dc:title", &out));
    EXPECT_STREQ(pu_uchar_array_str(&out),
                 "@id,dc:title,dc:date,upnp:album,upnp:originalTrackNumber,pemra:lastPlayTime,"
                 "pemra:objectCreateTime,pemra:playCount,pemra:objectName");
    // The same array is passed again without being emptied. The comparison with the second list
    // alone shows that the call replaces the content and does not append to it.
    ASSERT_TRUE(pcdsrdb_get_search_capabilities(db, c, nullptr, &out));
    EXPECT_STREQ(pu_uchar_array_str(&out),
                 "@id,@parentID,@refID,dc:title,pemra:info,pemra:playCount,pemra:lastPlayTime,"
                 "pemra:objectCreateTime,dc:date,upnp:class");
    // Every property listed is one a search takes.
    const std::string list = pu_uchar_array_str(&out);
    pu_array_free(&out);
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ));
    // Walks the names between commas. The first round takes "@id" from 0 to 3 and goes on at 4.
    // After the last name find gives npos, which min turns into the list's length, so that name is
    // still tested and the next position ends the loop.
    for (size_t at = 0; at <= list.size();) {
        const size_t end = std::min(list.find(',', at), list.size());
        const std::string criteria = list.substr(at, end - at) + " exists true";
        uint32_t total = 0, found = 0, update_id = 0;
        EXPECT_TRUE(pcdsrdb_search(db, c, nullptr, nullptr, "0", criteria.c_str(), "*", nullptr, 0,
                                   0, nullptr, &total, &found, &update_id))
            << criteria;
        at = end + 1;
    }
    ASSERT_TRUE(pcdsrdb_rollback(db, c));
}

TEST_F(TableTest, SlotsOfTheOlderBackEndFailWithoutCode) {
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ));
    // Sets an error code beforehand. The three calls must return false without touching it, so
    // pcdsrdb_get_error still gives this code after them.
    pcdsrdb_sqlite2_connection_of(c)->error = PCDSRDB_ERROR_NO_SUCH_OBJECT;
    pu_str_array values;
    pu_str_array_init(&values);
    pu_param titles;
    pu_str_array_init(&titles);
    EXPECT_FALSE(pcdsrdb_search_among_objects(db, c, nullptr, nullptr, &values, "*", "*", nullptr,
                                              0, 0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(pcdsrdb_browse_distinct_values(db, c, nullptr, nullptr, "0", "dc:title", "*",
                                                &values, nullptr));
    EXPECT_FALSE(pcdsrdb_update_localized_titles(db, c, &titles));
    EXPECT_EQ(pcdsrdb_get_error(db, c), static_cast<uint32_t>(PCDSRDB_ERROR_NO_SUCH_OBJECT));
    EXPECT_TRUE(pcdsrdb_rollback(db, c));
    pu_str_array_free(&values);
}

TEST_F(TableTest, EverySlotIsFilled) {
    // Reads the table as a plain array of pointers, which holds as long as each member is one
    // pointer. The size assertion stops the build when a slot is added or removed, so the 57 in
    // the loop cannot fall behind unnoticed.
    const auto *slots = reinterpret_cast<void *const *>(&db->ops);
    static_assert(sizeof(pcdsrdb_operations) == 57 * sizeof(void *));
    for (int i = 0; i < 57; ++i) EXPECT_NE(slots[i], nullptr) << i;
}

TEST_F(TableTest, FreeSpaceAndIntegrityOnAnOrdinaryFileSystem) {
    // Called before the transaction begins, so this failure has nothing to do with space: the same
    // call succeeds two lines further down.
    EXPECT_FALSE(pcdsrdb_check_free_space(db, c, true));  // needs a transaction
    ASSERT_TRUE(pcdsrdb_begin(db, c));
    EXPECT_TRUE(pcdsrdb_check_free_space(db, c, true));
    EXPECT_TRUE(pcdsrdb_check_free_space(db, c, false));
    EXPECT_TRUE(pcdsrdb_commit(db, c));
}

// Child of the free-space test: runs in a mount namespace whose tiny file system is named by
// PCDSRDB_TEST_DIR, and expects the check to give PCDSRDB_TEST_EXPECT ("1" pass, "0" fail).
TEST(FreeSpaceChildTest, DISABLED_CheckOnTinyFileSystem) {
    const char *where = getenv("PCDSRDB_TEST_DIR");
    const char *expect = getenv("PCDSRDB_TEST_EXPECT");
    // Both variables come from the parent test. The DISABLED_ prefix keeps an ordinary run from
    // starting this test without them.
    ASSERT_TRUE(where && expect);
    std::string path = std::string(where) + "/cds.db";
    // The template lies on the tiny file system too, so it takes its share of the space besides
    // the database restored from it.
    make_template(path + ".bak");
    pcdsrdb *db = pcdsrdb_sqlite2_create(path.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(pcdsrdb_start(db));
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    ASSERT_TRUE(pcdsrdb_begin(db, c));
    log_capture log;
    EXPECT_EQ(pcdsrdb_check_free_space(db, c, true), std::string(expect) == "1");
    if (std::string(expect) == "0") {
        EXPECT_TRUE(log.contains("W: pcdsrdb_sqlite2: insufficient hard disk space")) << log.all();
    }
    EXPECT_TRUE(pcdsrdb_rollback(db, c));
    pcdsrdb_free_connection(db, c);
    pcdsrdb_free(db);
}

TEST(FreeSpaceTest, TinyFileSystemFailsUnlessTheCheckIsSwitchedOff) {
    // An empty reason means that mount namespaces can be used. Otherwise the test is skipped and
    // not failed, since that depends on the machine.
    std::string why = mount_namespace_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    pu_testing::scratch_dir dir;
    struct {
        const char *environment;
        const char *expect;
    } cases[] = {{"", "0"}, {"PCDSRDB_DISABLE_FREE_SPACE_CHECK= ", "1"}};
    for (const auto &k : cases) {
        std::string out;
        // These assignments go in front of the child's command. The first one, where present,
        // brings its own trailing space to part it from PCDSRDB_TEST_DIR, and the directory is
        // quoted because a shell splits the line.
        std::string env = std::string(k.environment) +
                          "PCDSRDB_TEST_DIR=" + shell_quote(dir.path()) +
                          " PCDSRDB_TEST_EXPECT=" + k.expect + " ";
        // The tiny file system exists only for the child, so the result comes back as its exit
        // status. The captured output is shown if that is not 0.
        EXPECT_EQ(run_child_test("FreeSpaceChildTest.DISABLED_CheckOnTinyFileSystem", env,
                                 tiny_file_system(dir.path(), "1m"), &out),
                  0)
            << out;
    }
}

}  // namespace
