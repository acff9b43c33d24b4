// Tests of the older content database back end as a whole: creation with the metadata
// definitions, start-up on every kind of file (read back with the sqlite3 tool), transactions
// with their locks, listeners and interruption, the small slots, a commit on a full file
// system, and writers killed with SIGKILL at varying moments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "cdsrdb/pcdsrdb_sqlite_private.h"
#include "cdsrdb/tests/pcdsrdb_kill_test.h"
#include "cdsrdb/tests/pcdsrdb_sqlite_test_support.h"
#include "util/pu_alloc.h"

using namespace pcdsrdb_sqlite_testing;
using pcdsrdb_testing::log_capture;
using pu_testing::file_exists;
using pu_testing::read_file;
using pu_testing::write_file;

namespace {

// An SQLite file begins with a fixed header text, which these bytes lack, so the file cannot be
// read as a database.
const std::string garbage(20000, 'g');

// An intact database carries the value 4242 in number_sequence, where a fresh template has 0.
// After a start, marker() thus tells whether the file was kept or replaced.
class Start : public BackEnd {
public:
    void make_intact() {
        make_template_4_0(path);
        pcdsrdb_testing::make_database(path, "UPDATE number_sequence SET value = 4242");
    }
    std::string marker() { return tool("SELECT value FROM number_sequence"); }
};

TEST_F(Start, UnusableFilesBecomeTheTemplateAndIntactOnesAreKept) {
    // restored means that the template took the file's place, kept_aside that the old file
    // survives as .damaged. A missing, empty or deliberately reset file leaves no .damaged copy,
    // whereas a file of another version or an unreadable one does.
    struct scenario {
        const char *name;
        std::function<void(Start &)> prepare;
        bool restored;
        bool kept_aside;
    } scenarios[] = {
        {"missing", [](Start &) {}, true, false},
        {"empty", [](Start &t) { write_file(t.path, ""); }, true, false},
        {"reset requested",
         [](Start &t) {
             t.make_intact();
             write_file(t.path + ".res", "");
         },
         true, false},
        {"version 3.9",
         [](Start &t) {
             t.make_intact();
             pcdsrdb_testing::make_database(t.path, "UPDATE db_version SET value = '3.9'");
         },
         true, true},
        {"damaged without recovery file", [](Start &t) { write_file(t.path, garbage); }, true,
         true},
        {"intact with recovery file",
         [](Start &t) {
             t.make_intact();
             write_file(t.path + ".rec", "");
         },
         false, false},
        {"unreadable with recovery file",
         [](Start &t) {
             write_file(t.path, garbage);
             write_file(t.path + ".rec", "");
         },
         true, true},
        {"intact without recovery file", [](Start &t) { t.make_intact(); }, false, false},
    };
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.name);
        // The scenarios share one path, so the files of the previous round are removed first;
        // otherwise an old .damaged file would hide a missing one.
        unlink(path.c_str());
        unlink((path + ".damaged").c_str());
        s.prepare(*this);
        create();
        EXPECT_TRUE(pcdsrdb_start(db));
        // The database is closed before the sqlite3 tool reads the file, and db is cleared so that
        // the freed object is not reached through the fixture again.
        pcdsrdb_free(db);
        db = nullptr;
        EXPECT_EQ(tool("SELECT value FROM db_version"), "4.0");
        // Checks the data itself: 0 comes from the template, 4242 from the file that was there
        // before.
        EXPECT_EQ(marker(), s.restored ? "0" : "4242");
        EXPECT_EQ(tool("SELECT value FROM reset_token").size(), 36u);
        EXPECT_FALSE(file_exists(path + ".rec"));
        EXPECT_FALSE(file_exists(path + ".res"));
        EXPECT_EQ(file_exists(path + ".damaged"), s.kept_aside);
        EXPECT_EQ(tool("PRAGMA integrity_check"), "ok");
    }
}

TEST_F(Start, WithoutTemplateTheStartFailsAndLeavesNoDatabase) {
    // Without the .bak file there is nothing to restore from. The unusable file is still moved
    // aside with its content unchanged, and no half-made database remains at the path.
    unlink((path + ".bak").c_str());
    write_file(path, garbage);
    create();
    EXPECT_FALSE(pcdsrdb_start(db));
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(read_file(path + ".damaged"), garbage);
    std::string other = dir.file("elsewhere.tmpl");
    make_template_4_0(other);
    // A name the back end does not know is refused; the accepted one comes from the function in
    // the next call.
    EXPECT_FALSE(pcdsrdb_set_parameter(db, "backup_file", other.c_str()));
    ASSERT_TRUE(
        pcdsrdb_set_parameter(db, pcdsrdb_sqlite_parameter_name_backup_filename(), other.c_str()));
    // The same object can be started again after a failed start, once it knows a usable template.
    EXPECT_TRUE(pcdsrdb_start(db));
    EXPECT_EQ(tool("SELECT value FROM db_version"), "4.0");
}

TEST_F(Start, ATokenIsKeptAndAResetRequestStartsAfresh) {
    create();
    ASSERT_TRUE(pcdsrdb_start(db));
    std::string first = tool("SELECT value FROM reset_token");
    // A second start on an intact file must not make a new token.
    ASSERT_TRUE(pcdsrdb_start(db));
    EXPECT_EQ(tool("SELECT value FROM reset_token"), first);
    // The request itself leaves a .res file; the database is replaced at the next start, which is
    // why the token is compared only after that.
    ASSERT_TRUE(pcdsrdb_request_reset(db));
    EXPECT_TRUE(file_exists(path + ".res"));
    ASSERT_TRUE(pcdsrdb_start(db));
    EXPECT_NE(tool("SELECT value FROM reset_token"), first);
}

TEST_F(Start, APassingFailureKeepsTheFileAndItsRecoveryFile) {
    make_intact();
    write_file(path + ".rec", "");
    create();
    // Fails just the allocations that have the size of a connection record. The start then breaks
    // off for a reason that says nothing about the state of the file.
    pu_alloc_set_alloc_handler([](size_t size) -> void * {
        return size == sizeof(pcdsrdb_sqlite_connection) ? nullptr : malloc(size);
    });
    EXPECT_FALSE(pcdsrdb_start(db));
    pu_alloc_set_alloc_handler(nullptr);
    // A failure that is not the file's fault must not cost any data: the database and its .rec
    // file stay, nothing is moved aside, and the next start succeeds with the same content.
    EXPECT_EQ(marker(), "4242");
    EXPECT_TRUE(file_exists(path + ".rec"));
    EXPECT_FALSE(file_exists(path + ".damaged"));
    EXPECT_TRUE(pcdsrdb_start(db));
    EXPECT_EQ(marker(), "4242");
}

TEST_F(Start, CreationNeedsEveryWellKnownDefinition) {
    std::string defs = read_file(definitions_file());
    size_t at = defs.find("name=\"res@updateCount\"");
    ASSERT_NE(at, std::string::npos);
    // 22 is the length of name="res@updateCount" with its quotes: 6 + 15 + 1. The file stays
    // well-formed and lacks just this one definition.
    defs.replace(at, 22, "name=\"res@updateCountX\"");
    std::string file = dir.file("defs.xml");
    write_file(file, defs);
    // A missing definition already shows at creation, as a null result, before any start.
    EXPECT_EQ(pcdsrdb_sqlite_create_lmt(path.c_str(), file.c_str()), nullptr);
    EXPECT_EQ(pcdsrdb_sqlite_create_std(path.c_str(), dir.file("none.xml").c_str()), nullptr);
}

TEST_F(Start, LmtAndStdOnOneFileAreFreedInEitherOrder) {
    // Order 0 frees the lmt object first and order 1 the std object, while both were open on one
    // file. Whatever they share has to last until the second one is gone.
    for (int order = 0; order < 2; ++order) {
        pcdsrdb *std_db = pcdsrdb_sqlite_create_std(path.c_str(), definitions_file().c_str());
        pcdsrdb *lmt_db = pcdsrdb_sqlite_create_lmt(path.c_str(), definitions_file().c_str());
        ASSERT_TRUE(std_db && lmt_db);
        ASSERT_TRUE(pcdsrdb_start(std_db));
        ASSERT_TRUE(pcdsrdb_start(lmt_db));
        pcdsrdb_connection *a = pcdsrdb_create_connection(lmt_db);
        ASSERT_TRUE(pcdsrdb_begin(lmt_db, a));
        // Empties the database, so the item of the previous round is gone before the next one is
        // added.
        ASSERT_TRUE(pcdsrdb_reset(lmt_db, a));
        ASSERT_TRUE(pcdsrdb_commit(lmt_db, a));
        pcdsrdb_free_connection(lmt_db, a);
        pcdsrdb_connection *b = pcdsrdb_create_connection(std_db);
        std::string didl = item("x" + std::to_string(order), "0", "X");
        ASSERT_TRUE(pcdsrdb_begin(std_db, b));
        ASSERT_TRUE(pcdsrdb_create_object(std_db, b, didl.data(), didl.size()));
        ASSERT_TRUE(pcdsrdb_commit(std_db, b));
        pcdsrdb_free_connection(std_db, b);
        pcdsrdb_free(order ? std_db : lmt_db);
        pcdsrdb_free(order ? lmt_db : std_db);
    }
    // Object "0" and the item x1 of the second round; x0 went with the second reset.
    EXPECT_EQ(tool("SELECT count(*) FROM object"), "2");
}

// Every start gives the file the indexes of the searches by class and the planner statistics
// that keep the first page in oid order, once each, and the template stays as it was.
TEST_F(Start, SearchIndexesAndStatisticsAreAddedAtEveryStart) {
    // The inner query sorts the names before group_concat joins them, so the result can be
    // compared as one text.
    const std::string indexes =
        "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
        "name IN ('cache_audio', 'cache_music', 'cache_video', 'cache_image', 'cache_photo', "
        "'object_rid_disabled') ORDER BY name)";
    // The second round starts again on the file of the first, so an index or statistic that cannot
    // be added twice would show here.
    for (int round = 0; round < 2; ++round) {
        ready(round == 1);
        EXPECT_EQ(
            tool(indexes),
            "cache_audio,cache_image,cache_music,cache_photo,cache_video,object_rid_disabled");
        // Equal numbers of rows and of distinct index names mean that no index has its statistics
        // twice.
        EXPECT_EQ(tool("SELECT count(*), count(DISTINCT idx) FROM sqlite_stat1"), "11|11");
        // The connections go before the database they belong to, and the list is cleared so that
        // none is freed twice.
        for (pcdsrdb_connection *c : connections) pcdsrdb_free_connection(db, c);
        connections.clear();
        pcdsrdb_free(db);
        db = nullptr;
    }
    // The template has none of these indexes, so the start must add them to the database and not
    // to the .bak file.
    EXPECT_EQ(pcdsrdb_testing::sqlite_tool(path + ".bak", indexes), "");
    // The total of a search by class reads the flag index and the object index; its first page
    // still walks the objects in oid order and stops after the page.
    const std::string count = tool(
        "EXPLAIN QUERY PLAN SELECT COUNT( DISTINCT o.oid ) FROM cache c LEFT JOIN object o "
        "ON c.oid = o.rid WHERE ( c.audio = 1 ) AND o.disabled = 0");
    // A covering index answers its part of the query without reading rows of the table.
    EXPECT_NE(count.find("USING COVERING INDEX cache_audio"), std::string::npos) << count;
    EXPECT_NE(count.find("USING COVERING INDEX object_rid_disabled"), std::string::npos) << count;
    const std::string first_page = tool(
        "EXPLAIN QUERY PLAN SELECT DISTINCT o.oid, o.type FROM cache c JOIN object o ON "
        "c.oid = o.rid WHERE ( c.video = 1 ) AND o.disabled = 0 ORDER BY o.oid LIMIT 100");
    EXPECT_NE(first_page.find("SCAN o"), std::string::npos) << first_page;
    // SQLite names ORDER BY in a plan when it needs a temporary b-tree for sorting. Without that
    // step the rows already come in oid order, and LIMIT 100 can end the scan early.
    EXPECT_EQ(first_page.find("ORDER BY"), std::string::npos) << first_page;
}

class Transactions : public BackEnd {
public:
    void SetUp() override {
        BackEnd::SetUp();
        ready();
        for (auto &c : conns) c = connection();
    }
    pcdsrdb_connection *conns[3] = {};
};

TEST_F(Transactions, FeaturesParametersAndSmallSlots) {
    // known is the expected return value and supported the expected answer, so codes 4 and 5 are
    // recognised but not offered, while code 6 is refused.
    struct feature {
        uint32_t code;
        bool known;
        bool supported;
    } features[] = {{1, true, true},  {2, true, true},  {3, true, true},
                    {4, true, false}, {5, true, false}, {6, false, false}};
    for (const feature &f : features) {
        // Starts as true, so a false afterwards was written by the call, even for the unknown
        // code.
        pu_bool supported = true;
        EXPECT_EQ(pcdsrdb_is_supported(db, f.code, &supported), f.known) << f.code;
        EXPECT_EQ(supported, f.supported) << f.code;
    }
    EXPECT_EQ(db->ops.create_object_from_document, nullptr);
    pcdsrdb_connection *c = conns[0];
    log_capture log;
    // A parameter this back end does not support is accepted with a warning, whereas a malformed
    // value for a supported one, such as "1,x" or "12k", is refused.
    EXPECT_TRUE(
        pcdsrdb_set_connection_parameter(db, c, "zero-total-matches-threshold-db-bytes", "1"));
    EXPECT_TRUE(
        log.contains("W: pcdsrdb_sqlite: Unsupported parameter: "
                     "zero-total-matches-threshold-db-bytes"))
        << log.all();
    EXPECT_TRUE(pcdsrdb_set_connection_parameter(db, c, "attr-ids-for-skipping-elem", "1,2"));
    EXPECT_FALSE(pcdsrdb_set_connection_parameter(db, c, "attr-ids-for-skipping-elem", "1,x"));
    EXPECT_FALSE(pcdsrdb_set_connection_parameter(db, c, "make-result-max-didl-bytes", "12k"));
    EXPECT_TRUE(pcdsrdb_set_connection_parameter(db, c, "make-result-max-didl-bytes", ""));
    EXPECT_TRUE(pcdsrdb_set_connection_parameter(db, c, "disable-sptv-rating", "1"));
    ASSERT_TRUE(pcdsrdb_begin(db, c));
    uint64_t first = 0;
    uint64_t second = 0;
    EXPECT_TRUE(pcdsrdb_get_next_number(db, c, &first));
    EXPECT_TRUE(pcdsrdb_get_next_number(db, c, &second));
    EXPECT_EQ(second, first + 1);
    pu_str_array ids;
    pu_str_array_init(&ids);
    EXPECT_FALSE(pcdsrdb_get_empty_containers2(db, c, "0", 0, &ids));
    EXPECT_TRUE(pcdsrdb_get_empty_containers(db, c, "0", &ids));
    pu_str_array_free(&ids);
    uint32_t id = 0;
    EXPECT_TRUE(pcdsrdb_get_system_update_id(db, c, &id));
    EXPECT_EQ(id, 1u);
    EXPECT_TRUE(pcdsrdb_check_free_space(db, c, false));
    // exists answers for a known and an unknown id; the unknown one leaves error 3.
    pu_bool exists = false;
    EXPECT_TRUE(pcdsrdb_exists(db, c, "0", &exists));
    EXPECT_TRUE(exists);
    EXPECT_TRUE(pcdsrdb_exists(db, c, "no such id", &exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(pcdsrdb_get_error(db, c), PCDSRDB_ERROR_NO_SUCH_OBJECT);
    EXPECT_TRUE(pcdsrdb_commit(db, c));
}

TEST_F(Transactions, ABeginInsideATransactionFailsAndLeavesItOpen) {
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    // The refused begin must not end the open transaction or turn it into a read: creating an
    // object and committing still work after it. The second commit then fails because nothing is
    // open any more.
    EXPECT_FALSE(pcdsrdb_begin_with_flags(db, conns[0], PCDSRDB_READ));
    std::string didl = item("a", "0", "A");
    EXPECT_TRUE(pcdsrdb_create_object(db, conns[0], didl.data(), didl.size()));
    EXPECT_TRUE(pcdsrdb_commit(db, conns[0]));
    EXPECT_FALSE(pcdsrdb_commit(db, conns[0]));
    // The interruptible flag on its own is refused; the interrupt test below combines it with
    // PCDSRDB_READ.
    EXPECT_FALSE(pcdsrdb_begin_with_flags(db, conns[0], PCDSRDB_INTERRUPTIBLE));
    // Object "0" and the new item "a".
    EXPECT_EQ(tool("SELECT count(*) FROM object"), "2");
}

TEST_F(Transactions, ABeginWithTimeoutGivesUpWithItsCodeOrWaits) {
    // The locks are recursive, so the other writer runs on a thread of its own.
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    std::thread other([&] {
        // A timeout of 0 gives up at once if the lock is taken, while -1 below waits as long as it
        // takes.
        EXPECT_FALSE(pcdsrdb_begin_with_timeout(db, conns[1], PCDSRDB_WRITE, 0));
        EXPECT_EQ(pcdsrdb_get_error(db, conns[1]), PCDSRDB_ERROR_TIMEOUT);
    });
    // Joined before the next thread starts, so that conns[1] is used by one thread at a time.
    other.join();
    std::atomic<bool> begun{false};
    std::thread waiter([&] {
        EXPECT_TRUE(pcdsrdb_begin_with_timeout(db, conns[1], PCDSRDB_WRITE, -1));
        begun = true;
        // Ends the transaction on the thread that began it, as the lock belongs to that thread.
        EXPECT_TRUE(pcdsrdb_rollback(db, conns[1]));
    });
    // Gives the waiter time to reach the lock. If the thread starts late the check below still
    // holds, so a slow machine cannot make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(begun.load());
    EXPECT_TRUE(pcdsrdb_commit(db, conns[0]));
    waiter.join();
    EXPECT_TRUE(begun.load());
}

TEST_F(Transactions, AWriteCommitWaitsForTheOpenReader) {
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[0], PCDSRDB_READ));
    std::string didl = item("w", "0", "W");
    std::atomic<bool> committed{false};
    // The whole write transaction runs on the writer's thread: its lock belongs to the thread
    // that took it.
    std::thread writer([&] {
        EXPECT_TRUE(pcdsrdb_begin(db, conns[1]));
        EXPECT_TRUE(pcdsrdb_create_object(db, conns[1], didl.data(), didl.size()));
        EXPECT_TRUE(pcdsrdb_commit(db, conns[1]));
        committed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The flag is set after the commit has returned, so false here means that the open read
    // transaction on conns[0] still holds the writer up.
    EXPECT_FALSE(committed.load());
    EXPECT_TRUE(pcdsrdb_commit(db, conns[0]));
    writer.join();
    EXPECT_TRUE(committed.load());
}

// Counts its calls through the user pointer, which has to point to an int that lives as long as
// the registration.
pu_bool count_call(pcdsrdb *, pcdsrdb_connection *, const pcdsrdb_update_info *, void *user) {
    ++*static_cast<int *>(user);
    return true;
}

TEST_F(Transactions, AListenerRegisteredTwiceIsCalledOncePerChangingCommit) {
    int calls = 0;
    ASSERT_TRUE(pcdsrdb_add_listener(db, count_call, &calls));
    // Registering the same function with the same user pointer again succeeds but adds no second
    // entry, so a commit gives one call and not two.
    ASSERT_TRUE(pcdsrdb_add_listener(db, count_call, &calls));
    ASSERT_TRUE(create_object(conns[0], item("a", "0", "A")));
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    // A commit without changes does not call the listener, and neither does the rollback further
    // down.
    ASSERT_TRUE(pcdsrdb_commit(db, conns[0]));
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    std::string didl = item("b", "0", "B");
    ASSERT_TRUE(pcdsrdb_create_object(db, conns[0], didl.data(), didl.size()));
    ASSERT_TRUE(pcdsrdb_rollback(db, conns[0]));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(pcdsrdb_remove_listener(db, count_call, &calls));
    // Removing a listener that is already gone counts as success.
    EXPECT_TRUE(pcdsrdb_remove_listener(db, count_call, &calls));
    ASSERT_TRUE(create_object(conns[0], item("c", "0", "C")));
    EXPECT_EQ(calls, 1);
}

TEST_F(Transactions, InterruptReachesOnlyInterruptibleOthers) {
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[0], PCDSRDB_READ | PCDSRDB_INTERRUPTIBLE));
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[1], PCDSRDB_READ));
    ASSERT_TRUE(pcdsrdb_begin_with_flags(db, conns[2], PCDSRDB_READ | PCDSRDB_INTERRUPTIBLE));
    // The log names a connection by the address of its SQLite handle, which lets the test tell the
    // three apart.
    auto handle = [&](int i) { return pcdsrdb_sqlite_connection_of(conns[i])->handle; };
    log_capture log;
    // With false, only others that allowed interruption are reached: conns[0] is, conns[1] is not
    // because it lacks the flag, and conns[2] is spared as the caller.
    ASSERT_TRUE(pcdsrdb_interrupt(db, conns[2], false));
    char own[64];
    snprintf(own, sizeof own, "interrupt requested: %p", static_cast<void *>(handle(2)));
    char first[64];
    snprintf(first, sizeof first, "interrupt requested: %p", static_cast<void *>(handle(0)));
    char second[64];
    snprintf(second, sizeof second, "interrupt requested: %p", static_cast<void *>(handle(1)));
    EXPECT_TRUE(log.contains(first)) << log.all();
    EXPECT_FALSE(log.contains(second)) << log.all();
    EXPECT_FALSE(log.contains(own)) << log.all();
    // With true, the request also reaches the reader that did not allow interruption.
    ASSERT_TRUE(pcdsrdb_interrupt(db, conns[2], true));
    EXPECT_TRUE(log.contains(second)) << log.all();
    for (auto *c : conns) pcdsrdb_rollback(db, c);
}

TEST_F(Transactions, FreeingAConnectionInATransactionReleasesItsLocks) {
    ASSERT_TRUE(pcdsrdb_begin(db, conns[0]));
    pcdsrdb_free_connection(db, conns[0]);
    // The freed connection is at position 1 of the fixture's list, behind one opened earlier. It
    // is taken out so that it is not freed again.
    connections.erase(connections.begin() + 1);
    conns[0] = nullptr;
    // With a timeout of 0, a write lock left behind by the freed connection would fail this call
    // at once instead of hanging the test.
    EXPECT_TRUE(pcdsrdb_begin_with_timeout(db, conns[1], PCDSRDB_WRITE, 0));
    EXPECT_TRUE(pcdsrdb_commit(db, conns[1]));
    EXPECT_FALSE(file_exists(path + ".rec"));
}

// Run in a mount namespace whose file system holds about one megabyte.
TEST(FullFileSystemChild, DISABLED_CommitOnAFullFileSystem) {
    // The DISABLED_ prefix keeps this test out of a normal run. The test
    // AFailedCommitReleasesEveryLock starts it by name in a child process and hands over the
    // directory in this variable.
    const char *where = getenv("PCDSRDB_TEST_DIR");
    ASSERT_NE(where, nullptr);
    std::string path = std::string(where) + "/cds.db";
    make_template_4_0(path + ".bak");
    pcdsrdb *db = pcdsrdb_sqlite_create_lmt(path.c_str(), definitions_file().c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(pcdsrdb_start(db));
    int calls = 0;
    ASSERT_TRUE(pcdsrdb_add_listener(db, count_call, &calls));
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    pcdsrdb_connection *other = pcdsrdb_create_connection(db);
    ASSERT_TRUE(c && other);
    ASSERT_TRUE(pcdsrdb_begin(db, c));
    ASSERT_TRUE(pcdsrdb_reset(db, c));
    // This value alone is larger than the file system, yet the call succeeds: the lack of space is
    // expected to surface in the commit.
    ASSERT_TRUE(pcdsrdb_set_object_info(db, c, "0", "big", std::string(1500000, 'b').c_str()));
    EXPECT_FALSE(pcdsrdb_commit(db, c));
    // A failed commit changed nothing, so listeners must not hear of it.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(file_exists(path + ".rec"));
    // Every lock and count was given back: a writer and a reader begin at once.
    ASSERT_TRUE(pcdsrdb_begin_with_timeout(db, other, PCDSRDB_READ, 0));
    EXPECT_TRUE(pcdsrdb_commit(db, other));
    // This is the connection whose commit failed; it has to be usable again without being
    // reopened.
    ASSERT_TRUE(pcdsrdb_begin_with_timeout(db, c, PCDSRDB_WRITE, 0));
    ASSERT_TRUE(pcdsrdb_reset(db, c));
    EXPECT_TRUE(pcdsrdb_commit(db, c));
    EXPECT_EQ(calls, 1);
    // The large value from the failed commit must not have reached the file.
    EXPECT_EQ(pcdsrdb_testing::sqlite_tool(path, "SELECT count(*) FROM object_info"), "0");
    EXPECT_EQ(pcdsrdb_testing::sqlite_tool(path, "PRAGMA integrity_check"), "ok");
    pcdsrdb_free_connection(db, c);
    pcdsrdb_free_connection(db, other);
    pcdsrdb_free(db);
}

TEST(FullFileSystem, AFailedCommitReleasesEveryLock) {
    std::string why = pcdsrdb_testing::mount_namespace_unavailable();
    // Where no mount namespace can be made, the test is reported as skipped with the reason and
    // not as passed.
    if (!why.empty()) GTEST_SKIP() << why;
    pu_testing::scratch_dir dir;
    std::string out;
    // Zero is the exit status of a child whose test passed; otherwise its output is shown.
    EXPECT_EQ(pcdsrdb_testing::run_child_test(
                  "FullFileSystemChild.DISABLED_CommitOnAFullFileSystem",
                  "PCDSRDB_TEST_DIR=" + pu_testing::shell_quote(dir.path()) + " ",
                  pcdsrdb_testing::tiny_file_system(dir.path(), "1m"), &out),
              0)
        << out;
}

// Creates items in transactions of three sizes until it is killed, reporting each
// transaction's start, the ids of its commit, and each id once its commit returned.
void write_until_killed(const std::string &path, int round, int out) {
    // The same sizes appear in the moments of the crash test, so a transaction of the wanted size
    // comes up at least once in every three.
    static const uint32_t sizes[] = {1, 50, 400};
    pcdsrdb *db = pcdsrdb_sqlite_create_lmt(path.c_str(), definitions_file().c_str());
    pcdsrdb_connection *c = db && pcdsrdb_start(db) ? pcdsrdb_create_connection(db) : nullptr;
    // _exit ends the process without running exit handlers. Codes 3 to 6 tell which step failed:
    // opening, beginning, creating or committing.
    if (!c) _exit(3);
    pcdsrdb_kill_test::reporter report(out);
    uint64_t next = 0;
    for (uint32_t t = 0;; ++t) {
        uint32_t size = sizes[t % 3];
        if (!pcdsrdb_begin(db, c)) _exit(4);
        report.line("B " + std::to_string(size));
        std::vector<std::string> ids;
        for (uint32_t i = 0; i < size; ++i) {
            // The round is part of the id because the database is kept between rounds, so "r2-1"
            // cannot collide with "r1-1".
            std::string id = "r" + std::to_string(round) + "-" + std::to_string(++next);
            std::string text = item(id, "0", "Track " + id, res("http://h/" + id));
            if (!pcdsrdb_create_object(db, c, text.data(), text.size())) _exit(5);
            ids.push_back(id);
        }
        // Sent before the commit, since a kill during the commit leaves its outcome open. The
        // first and last id are enough to check afterwards that the transaction is there as a
        // whole or not at all.
        report.line("C " + std::to_string(size) + " " + ids.front() + " " + ids.back());
        if (!pcdsrdb_commit(db, c)) _exit(6);
        // An id is reported only after its commit has returned, so every id reported this way must
        // be found after the kill.
        for (const auto &id : ids) report.line(id);
    }
}

TEST(Crash, WritersKilledAtVaryingMomentsLoseNoCommittedObject) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("cds.db");
    make_template_4_0(path + ".bak");
    {
        pcdsrdb *db = pcdsrdb_sqlite_create_lmt(path.c_str(), definitions_file().c_str());
        ASSERT_TRUE(db && pcdsrdb_start(db));
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        ASSERT_TRUE(pcdsrdb_begin(db, c) && pcdsrdb_reset(db, c) && pcdsrdb_commit(db, c));
        // Everything is closed before the first writer runs, so that only the process to be killed
        // works on the file.
        pcdsrdb_free_connection(db, c);
        pcdsrdb_free(db);
    }
    const pcdsrdb_kill_test::moment moments[] = {
        {"C", 400, 0}, {"C", 50, 0}, {"C", 1, 0}, {"B", 400, 20}, {"C", 400, 2}, {"B", 50, 3},
    };
    // Collects the ids of all rounds, so each round also checks that recovery did not lose objects
    // of earlier ones.
    std::set<std::string> reported;
    for (size_t round = 0; round < sizeof moments / sizeof moments[0]; ++round) {
        pcdsrdb_kill_test::outcome got = pcdsrdb_kill_test::run_and_kill(
            [&](int out) { write_until_killed(path, static_cast<int>(round), out); },
            moments[round]);
        // A writer that ended by itself, for instance through one of its exit codes, proves
        // nothing about a kill and fails the round.
        ASSERT_TRUE(got.killed) << "round " << round << ": " << got.failure;
        reported.insert(got.committed.begin(), got.committed.end());
        log_capture log;
        pcdsrdb *db = pcdsrdb_sqlite_create_lmt(path.c_str(), definitions_file().c_str());
        ASSERT_TRUE(db && pcdsrdb_start(db)) << log.all();
        pcdsrdb_free(db);
        // Recovery from a kill must work on the file itself; a .damaged file would mean that it
        // had been given up.
        EXPECT_FALSE(file_exists(path + ".damaged")) << "round " << round;
        EXPECT_EQ(pcdsrdb_testing::sqlite_tool(path, "PRAGMA integrity_check"), "ok");
        std::string all = pcdsrdb_testing::sqlite_tool(path, "SELECT object_id FROM object");
        std::set<std::string> stored;
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            // The last line may lack its line break. For "a\nb" the second pass finds none, takes
            // "b" up to the end and sets start past the size, which ends the loop.
            if (end == std::string::npos) end = all.size();
            stored.insert(all.substr(start, end - start));
            start = end + 1;
        }
        for (const auto &id : reported) ASSERT_TRUE(stored.count(id)) << id << " round " << round;
        if (!got.in_flight_first.empty()) {
            // Each count is 0 or 1. Equal counts mean that the transaction under way was stored
            // whole or not at all; either is allowed, since its commit was never confirmed.
            EXPECT_EQ(stored.count(got.in_flight_first), stored.count(got.in_flight_last))
                << "round " << round;
        }
    }
    // Without a single reported id the checks above would pass without having tested anything.
    EXPECT_FALSE(reported.empty());
}

// A file that fails the integrity check after a cut-off write gives up only its damaged pages,
// and no rows of lost objects stay behind.
TEST(Crash, DamagedFileIsSalvagedBeforeTheTemplateIsRestored) {
    pu_testing::scratch_dir dir;
    const std::string path = dir.file("cds.db");
    make_template_4_0(path + ".bak");
    pcdsrdb *db = pcdsrdb_sqlite_create_lmt(path.c_str(), definitions_file().c_str());
    ASSERT_TRUE(db && pcdsrdb_start(db));
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    ASSERT_TRUE(pcdsrdb_begin(db, c) && pcdsrdb_reset(db, c));
    for (int i = 0; i < 1500; ++i) {
        std::string id = "s" + std::to_string(i);
        std::string text = item(id, "0", "Salvage " + id, res("http://h/" + id));
        ASSERT_TRUE(pcdsrdb_create_object(db, c, text.data(), text.size()));
    }
    ASSERT_TRUE(pcdsrdb_commit(db, c));
    pcdsrdb_free_connection(db, c);
    pcdsrdb_free(db);
    // Moves the write-ahead log into the main file and empties it. Otherwise SQLite could read
    // intact newer pages from the log and hide the damage made next. The first 0 says that no
    // other connection was in the way.
    ASSERT_EQ(pcdsrdb_testing::sqlite_tool(path, "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0");
    ASSERT_TRUE(pcdsrdb_kill_test::overwrite_pages(path, 4096, 0.5, 2));
    // Makes sure that the damage is visible to SQLite, as the rest of the test would prove nothing
    // on a sound file.
    ASSERT_NE(pu_testing::sqlite_tool(path, "PRAGMA integrity_check", false, nullptr), "ok");
    // Imitates the recovery file of an interrupted write, which has to be in place before the
    // start below.
    write_file(path + ".rec", "");
    log_capture log;
    db = pcdsrdb_sqlite_create_lmt(path.c_str(), definitions_file().c_str());
    ASSERT_TRUE(db && pcdsrdb_start(db)) << log.all();
    pcdsrdb_free(db);
    EXPECT_TRUE(log.contains("salvaged")) << log.all();
    // Even after a successful salvage the damaged original is kept aside.
    EXPECT_TRUE(file_exists(path + ".damaged"));
    EXPECT_EQ(pcdsrdb_testing::sqlite_tool(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(pcdsrdb_testing::sqlite_tool(path, "SELECT value FROM db_version"), "4.0");
    // Of the 1500 items, those on overwritten pages are lost, so the test asks for a lower bound
    // and not for an exact number.
    EXPECT_GT(std::stoi(pcdsrdb_testing::sqlite_tool(path, "SELECT count(*) FROM object")), 100);
    // A row in these tables whose object was lost would be an orphan. Rows with oid 0 are exempt
    // from the check.
    for (const char *table : {"child", "metadata", "cache"}) {
        EXPECT_EQ(pcdsrdb_testing::sqlite_tool(
                      path, std::string("SELECT count(*) FROM ") + table +
                                " WHERE oid NOT IN (SELECT oid FROM object) AND oid != 0"),
                  "0")
            << table;
    }
    // A sequence behind the largest salvaged oid could hand out a number that is already taken.
    EXPECT_EQ(pcdsrdb_testing::sqlite_tool(
                  path, "SELECT value >= (SELECT max(oid) FROM object) FROM oid_sequence"),
              "1");
}

}  // namespace
