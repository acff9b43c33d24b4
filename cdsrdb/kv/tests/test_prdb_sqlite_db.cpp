// Tests of the small SQLite layer: verification and restore from the backup template,
// connections with their locks, statements and cursors. The sqlite3 tool reads the files
// independently.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "cdsrdb/kv/prdb_sqlite_db.h"
#include "cdsrdb/kv/tests/prdb_test_support.h"
#include "cdsrdb/tests/pcdsrdb_test_support.h"
#include "testing/pu_emulation.h"
#include "util/pu_mutex.h"

using namespace prdb_testing;
using pu_testing::read_file;
using pu_testing::write_file;

namespace {

// Shorter than SQLite's 100-byte file header and without its magic string, so it cannot pass for a
// database. It is not empty either, which matters because an empty file is handled as a missing
// one.
const std::string garbage = "this is not an SQLite database, only some damaged bytes\n";

// Gives each test its own scratch directory, at most one database handle and one connection on it.
// Tests that go through several handles in a loop free db and set it back to null at the end of
// each round, so that TearDown does not free it a second time.
class SqliteDbTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The connection goes before the handle it was opened from. Either is still null here in a
        // test that never created it or has already freed it.
        prdb_connection_free(conn);
        prdb_sqlite_db_free(db);
    }

    // A handle on the database path with the default backup path set.
    void open_handle(bool with_backup = true) {
        // Overwrites db without freeing it, so a previous handle has to be freed first. Nothing is
        // checked or copied until the test calls verify or restore.
        db = prdb_sqlite_db_create(path.c_str());
        ASSERT_NE(db, nullptr);
        if (with_backup) {
            // A failed assertion here ends only this helper, not the test that called it. Setting
            // the path does not need a file there: some tests leave it missing on purpose.
            ASSERT_TRUE(prdb_sqlite_db_set_backup_path(db, backup.c_str()));
        }
    }

    // Needs db to be set. It succeeds even when the database file is missing; that shows only at a
    // begin.
    void connect() { ASSERT_TRUE(prdb_sqlite_db_open_connection(db, &conn)); }

    // Runs one statement to its end on conn.
    bool run(const char *sql) {
        // Needs an open transaction on conn. When the prepare is what fails, the transaction's
        // writes have already been rolled back, as
        // FailedPrepareRollsBackAndTheFollowingRollbackSucceeds shows.
        prdb_statement *st = nullptr;
        if (!prdb_connection_prepare(conn, sql, &st)) return false;
        bool ok = prdb_statement_execute(st);
        prdb_statement_free(st);
        return ok;
    }

    // The first column of the first row of sql as text ("" when none).
    std::string query_text(prdb_connection *c, const char *sql) {
        // An empty result can mean no row, a NULL value or a failed query, while a failed prepare
        // has a text of its own. A test that expects "0" or "1" therefore fails in each of these
        // cases.
        prdb_statement *st = nullptr;
        if (!prdb_connection_prepare(c, sql, &st)) return "<prepare failed>";
        prdb_cursor *cur = nullptr;
        std::string out;
        pu_bool has_row = false;
        const char *text = nullptr;
        // has_row is tested besides the return value because stepping past the last row also
        // succeeds. The text is copied into out before the cursor goes, since SQLite's column text
        // does not outlive the step it came from.
        if (prdb_statement_query(st, &cur) && prdb_cursor_next(cur, &has_row) && has_row &&
            prdb_cursor_get_text(cur, 0, &text) && text)
            out = text;
        prdb_cursor_free(cur);
        prdb_statement_free(st);
        return out;
    }

    // Must stay the first member: members are initialised in the order of their declaration, and
    // the paths below are built from dir and then from path.
    pu_testing::scratch_dir dir;
    std::string path = dir.file("store.db");
    std::string backup = path + ".bak";
    // Exists while a write is open and is removed at its end. One found by verify therefore means
    // that a write was cut off.
    std::string recovery = path + ".rec";
    std::string aside = path + ".damaged";
    prdb_sqlite_db *db = nullptr;
    prdb_connection *conn = nullptr;
};

// ---- verification and restore ----

TEST_F(SqliteDbTest, WithoutBackupPathVerifyTouchesNothingAndWritesKeepNoRecoveryFile) {
    make_template(path);
    std::string before = read_file(path);
    open_handle(false);
    EXPECT_TRUE(prdb_sqlite_db_verify(db));
    // The recovery file goes with the backup path: without a template to restore from there is no
    // name for it, and the write below must not leave one.
    EXPECT_EQ(db->recovery_path, nullptr);
    EXPECT_EQ(read_file(path), before);

    connect();
    ASSERT_TRUE(prdb_connection_begin(conn));
    EXPECT_TRUE(run("INSERT INTO data ( key, value ) VALUES ( 'k', x'01' )"));
    EXPECT_FALSE(file_exists(recovery));
    EXPECT_TRUE(prdb_connection_commit(conn));
    EXPECT_EQ(sqlite_tool(path, "SELECT key, hex(value) FROM data"), "k|01");
}

TEST_F(SqliteDbTest, WithoutBackupPathADamagedFileIsLeftAlone) {
    ASSERT_TRUE(write_file(path, garbage));
    open_handle(false);
    // True does not mean that the file is usable here. Without a template verify has nothing to
    // restore from and does not judge the file.
    EXPECT_TRUE(prdb_sqlite_db_verify(db));
    EXPECT_EQ(read_file(path), garbage);
}

TEST_F(SqliteDbTest, MissingOrEmptyFileIsCopiedFromTheTemplateWithoutACheck) {
    make_template(backup);
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty file" : "missing file");
        if (empty) {
            ASSERT_TRUE(write_file(path, ""));
        }
        log_capture logs;
        open_handle();
        EXPECT_TRUE(prdb_sqlite_db_verify(db));
        // The copy differs from the template only in its header, which records WAL mode.
        EXPECT_EQ(read_file(path).substr(100), read_file(backup).substr(100));
        // A fresh copy needs no check, so the log line that opens one must be absent.
        EXPECT_FALSE(logs.contains("Verification of the DB is started.")) << logs.all();
        EXPECT_FALSE(file_exists(recovery));
        EXPECT_FALSE(file_exists(aside));
        prdb_sqlite_db_free(db);
        db = nullptr;
        // Clears the way for the second round. It also confirms that verify really put a file at
        // this path.
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

TEST_F(SqliteDbTest, IntactFileIsCheckedQuicklyOrInFullAfterACutOffWrite) {
    make_template(backup);
    make_template(path);
    // This row tells the store from the empty template: had verify replaced the file, the row
    // would be gone. The tool prints x'2a' back as 2A.
    ASSERT_EQ(pu_testing::run_command("sqlite3 " + shell_quote(path) +
                                      " \"INSERT INTO data VALUES ('kept', x'2a')\""),
              "");
    for (bool cut_off : {false, true}) {
        SCOPED_TRACE(cut_off ? "recovery file present" : "no recovery file");
        if (cut_off) {
            // Stands for a process that stopped in the middle of a write. Its presence alone turns
            // the quick check into the full one, so the log is expected to say quick:0 in this
            // round and quick:1 in the other.
            ASSERT_TRUE(write_file(recovery, ""));
        }
        log_capture logs;
        open_handle();
        EXPECT_TRUE(prdb_sqlite_db_verify(db));
        EXPECT_TRUE(
            logs.contains(std::string("D: prdb_sqlite: Verification of the DB is started. (path:") +
                          path + ") (quick:" + (cut_off ? "0" : "1") + ")"))
            << logs.all();
        EXPECT_TRUE(logs.contains("D: prdb_sqlite: The DB is available. [")) << logs.all();
        EXPECT_EQ(sqlite_tool(path, "SELECT key, hex(value) FROM data"), "kept|2A");
        // A passed check settles the cut-off write, so the next start can be quick again.
        EXPECT_FALSE(file_exists(recovery));
        EXPECT_FALSE(file_exists(aside));
        prdb_sqlite_db_free(db);
        db = nullptr;
    }
}

TEST_F(SqliteDbTest, DamagedFileIsKeptAsideAndReplacedAndJournalsAreRemoved) {
    make_template(backup);
    for (bool cut_off : {false, true}) {
        SCOPED_TRACE(cut_off ? "recovery file present" : "no recovery file");
        // Written anew in each round, because the round before left a good copy of the template at
        // this path.
        ASSERT_TRUE(write_file(path, garbage));
        // Journals belong to the damaged file but are found by name. Left in place, they would sit
        // beside the fresh copy as if they were its own.
        ASSERT_TRUE(write_file(path + "-journal", "stale journal"));
        ASSERT_TRUE(write_file(path + "-wal", "stale wal"));
        if (cut_off) {
            ASSERT_TRUE(write_file(recovery, ""));
        }
        log_capture logs;
        open_handle();
        EXPECT_TRUE(prdb_sqlite_db_verify(db));
        EXPECT_TRUE(logs.contains("The DB is not available. [")) << logs.all();
        EXPECT_EQ(read_file(path).substr(100), read_file(backup).substr(100));
        // In the second round this name is already taken by the file kept in the first, so setting
        // a damaged file aside has to work over an older one.
        EXPECT_EQ(read_file(aside), garbage);
        EXPECT_FALSE(file_exists(path + "-journal"));
        EXPECT_FALSE(file_exists(path + "-wal"));
        EXPECT_FALSE(file_exists(recovery));
        EXPECT_EQ(sqlite_tool(path, "SELECT count(*) FROM data"), "0");
        prdb_sqlite_db_free(db);
        db = nullptr;
    }
}

// Run in a mount namespace whose file system is full: the check cannot run, which proves
// nothing against the file, so the store is kept where it is with its rows.
TEST_F(SqliteDbTest, DISABLED_AFullDiskKeepsTheStore) {
    // Set by the test below, which starts this one in a child process. The fixture's own scratch
    // directory is not used, since the store must lie on the small file system.
    const char *where = getenv("PRDB_TEST_DIR");
    ASSERT_NE(where, nullptr);
    const std::string store = std::string(where) + "/store.db";
    make_template(store + ".bak");
    make_template(store);
    ASSERT_EQ(pu_testing::run_command("sqlite3 " + shell_quote(store) +
                                      " \"INSERT INTO data VALUES ('kept', x'2a')\""),
              "");
    // In WAL mode, as the store's own handles leave it: a check needs its -shm file.
    ASSERT_EQ(
        pu_testing::run_command("sqlite3 " + shell_quote(store) + " \"PRAGMA journal_mode=WAL\""),
        "wal\n");
    const std::string before = read_file(store);
    // Without a count dd writes until no space is left, so it ends with an error by design and its
    // result is not looked at.
    pu_testing::run_command("dd if=/dev/zero of=" + shell_quote(std::string(where) + "/fill") +
                            " bs=4k 2>/dev/null");
    for (bool cut_off : {false, true}) {
        SCOPED_TRACE(cut_off ? "recovery file present" : "no recovery file");
        if (cut_off) {
            // An empty file holds no data, so creating it is expected to work even though the disk
            // is full.
            ASSERT_TRUE(write_file(store + ".rec", ""));
        }
        log_capture logs;
        db = prdb_sqlite_db_create(store.c_str());
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(prdb_sqlite_db_set_backup_path(db, (store + ".bak").c_str()));
        // Verify succeeds although no check took place. Treating "could not check" as "damaged"
        // would swap a good store for an empty template.
        EXPECT_TRUE(prdb_sqlite_db_verify(db));
        EXPECT_TRUE(logs.contains("could not be checked; it is kept unchanged")) << logs.all();
        EXPECT_FALSE(file_exists(store + ".damaged"));
        EXPECT_EQ(read_file(store), before);
        // The recovery file must outlive this start when it was there before, because the full
        // check it asks for is still owed. When it was absent, none may appear.
        EXPECT_EQ(file_exists(store + ".rec"), cut_off) << "checked again at the next start";
        prdb_sqlite_db_free(db);
        db = nullptr;
    }
    // Space has to be free again before the tool opens the store, because a database in WAL mode
    // needs room for its -shm file.
    unlink((std::string(where) + "/fill").c_str());
    EXPECT_EQ(sqlite_tool(store, "SELECT key, hex(value) FROM data"), "kept|2A");
}

TEST(SqliteDbFullDisk, AStoreThatCannotBeCheckedForWantOfSpaceIsKept) {
    // The small file system is mounted in a namespace of its own, which not every machine permits.
    // The test is then skipped with the reason.
    const std::string why = pcdsrdb_testing::mount_namespace_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    pu_testing::scratch_dir where;
    std::string out;
    // The exit status of the child is the verdict: 0 means that the disabled test passed on the
    // 256k file system. Its output is shown only on failure.
    EXPECT_EQ(pcdsrdb_testing::run_child_test(
                  "SqliteDbTest.DISABLED_AFullDiskKeepsTheStore",
                  "PRDB_TEST_DIR=" + shell_quote(where.path()) + " ",
                  pcdsrdb_testing::tiny_file_system(where.path(), "256k"), &out),
              0)
        << out;
}

// The handle has a backup path, but no file was made there. This is the opposite case to a handle
// without a backup path, where verify succeeds and leaves the file alone.
TEST_F(SqliteDbTest, WithoutTemplateAnUnusableFileFailsVerificationAndStaysAsItWas) {
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged file" : "missing file");
        if (damaged) {
            ASSERT_TRUE(write_file(path, garbage));
        }
        open_handle();
        EXPECT_FALSE(prdb_sqlite_db_verify(db));
        if (damaged)
            EXPECT_EQ(read_file(path), garbage);
        else
            EXPECT_FALSE(file_exists(path));
        // With no copy to take its place, the damaged file must not be moved away first.
        EXPECT_FALSE(file_exists(aside));
        prdb_sqlite_db_free(db);
        db = nullptr;
    }
}

TEST_F(SqliteDbTest, CopyFailingPartWayLeavesNoTornDatabase) {
    // A directory opens for reading but every read of it fails.
    ASSERT_EQ(mkdir(backup.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(path, garbage));
    open_handle();
    EXPECT_FALSE(prdb_sqlite_db_verify(db));
    // Unlike with a missing template, the backup opens here, so the damaged file has already been
    // set aside when the copy fails. The partial copy must be removed: a later verify then sees a
    // missing file and tries the template again, instead of meeting half a database.
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(read_file(aside), garbage);
}

TEST_F(SqliteDbTest, RestoreReplacesAnIntactFileAndKeepsItAside) {
    make_template(backup);
    make_template(path);
    ASSERT_EQ(pu_testing::run_command("sqlite3 " + shell_quote(path) +
                                      " \"INSERT INTO data VALUES ('old', x'00')\""),
              "");
    std::string old_bytes = read_file(path);
    open_handle();
    // Restore does not ask whether the file is intact; it replaces it in any case, and the copy
    // kept aside is the only place where the row 'old' survives.
    EXPECT_TRUE(prdb_sqlite_db_restore(db));
    // Whole files are compared here, header included, because restore alone does not switch the
    // copy to WAL mode as verify does.
    EXPECT_EQ(read_file(path), read_file(backup));
    EXPECT_EQ(read_file(aside), old_bytes);
}

TEST_F(SqliteDbTest, ExplicitBackupPathIsTheTemplate) {
    std::string other = dir.file("elsewhere.tmpl");
    make_template(other);
    open_handle();
    // Replaces the default path set by open_handle. No file exists at that default, so a copy can
    // only come from the other template.
    ASSERT_TRUE(prdb_sqlite_db_set_backup_path(db, other.c_str()));
    EXPECT_STREQ(db->backup_path, other.c_str());
    EXPECT_TRUE(prdb_sqlite_db_verify(db));
    // The copy differs from its template only in being switched to WAL mode.
    EXPECT_EQ(sqlite_tool(path, "SELECT sql FROM sqlite_schema"),
              sqlite_tool(other, "SELECT sql FROM sqlite_schema"));
    EXPECT_EQ(sqlite_tool(path, "PRAGMA journal_mode"), "wal");
}

// ---- connections ----

TEST_F(SqliteDbTest, MissingFileIsNeverCreatedByABegin) {
    open_handle(false);
    connect();
    for (int type : {PRDB_TRANSACTION_READ, PRDB_TRANSACTION_WRITE}) {
        // SQLite's plain open would create an empty database here, which would then look like a
        // store without its tables. A begin has to fail instead and leave no handle behind.
        EXPECT_FALSE(prdb_connection_begin_type(conn, type));
        EXPECT_EQ(conn->handle, nullptr);
    }
    EXPECT_FALSE(file_exists(path));
}

TEST_F(SqliteDbTest, WriteKeepsTheRecoveryFileUntilItsEndAndNumbersTransactions) {
    make_template(backup);
    open_handle();
    ASSERT_TRUE(prdb_sqlite_db_verify(db));
    connect();
    // Starting from 0 makes the first comparison meaningful: 0 is the number of a connection with
    // no transaction, so a real one must be higher, and the second must be higher than the first.
    uint32_t last = 0;
    for (bool commit : {true, false}) {
        ASSERT_TRUE(prdb_connection_begin(conn));
        EXPECT_EQ(conn->type, PRDB_TRANSACTION_WRITE);
        EXPECT_GT(conn->number, last);
        last = conn->number;
        EXPECT_TRUE(file_exists(recovery));
        EXPECT_TRUE(run(commit ? "INSERT INTO data VALUES ('c', x'01')"
                               : "INSERT INTO data VALUES ('r', x'02')"));
        EXPECT_TRUE(commit ? prdb_connection_commit(conn) : prdb_connection_rollback(conn));
        // A rollback is as orderly an end as a commit, so both remove the file. Otherwise the next
        // verify would run a full check for nothing.
        EXPECT_FALSE(file_exists(recovery));
        // The handle is visible on the connection only during a transaction, even though the
        // connection may keep it open for the next one.
        EXPECT_EQ(conn->handle, nullptr);
        EXPECT_EQ(conn->number, 0u);
    }
    EXPECT_EQ(sqlite_tool(path, "SELECT key FROM data"), "c");

    // A read transaction makes no recovery file.
    ASSERT_TRUE(prdb_connection_begin_type(conn, PRDB_TRANSACTION_READ));
    EXPECT_FALSE(file_exists(recovery));
    EXPECT_FALSE(run("INSERT INTO data VALUES ('x', x'03')"));  // read-only handle
    EXPECT_TRUE(prdb_connection_rollback(conn));
}

TEST_F(SqliteDbTest, SecondBeginAndUnknownTypesFailAndLeaveTheTransaction) {
    make_template(backup);
    open_handle();
    ASSERT_TRUE(prdb_sqlite_db_verify(db));
    connect();
    EXPECT_FALSE(prdb_connection_begin_type(conn, 3));
    EXPECT_FALSE(prdb_connection_begin_type(conn, 0));
    // With no transaction open there is nothing to end, and both calls say so by failing.
    EXPECT_FALSE(prdb_connection_commit(conn));
    EXPECT_FALSE(prdb_connection_rollback(conn));

    ASSERT_TRUE(prdb_connection_begin(conn));
    uint32_t number = conn->number;
    ASSERT_TRUE(run("INSERT INTO data VALUES ('first', x'01')"));
    // Transactions do not nest. The refused begin must not disturb the open one: its number stays,
    // and the row inserted before is still committed at the end.
    EXPECT_FALSE(prdb_connection_begin(conn));
    EXPECT_FALSE(prdb_connection_begin_type(conn, PRDB_TRANSACTION_READ));
    EXPECT_EQ(conn->number, number);
    EXPECT_TRUE(prdb_connection_commit(conn));
    EXPECT_EQ(sqlite_tool(path, "SELECT key FROM data"), "first");
}

TEST_F(SqliteDbTest, ConnectionSettingsOfEveryTransaction) {
    // The variable changes the first value checked below from 1 to 2, so the expectations hold
    // only without it.
    if (getenv("PEMRA_RDB_SQLITE_ENABLE_SYNCHRONOUS")) GTEST_SKIP() << "variable set outside";
    make_template(backup);
    open_handle();
    ASSERT_TRUE(prdb_sqlite_db_verify(db));
    connect();
    for (int type : {PRDB_TRANSACTION_READ, PRDB_TRANSACTION_WRITE}) {
        ASSERT_TRUE(prdb_connection_begin_type(conn, type));
        // SQLite reports 1 for NORMAL here and 2 for an in-memory temp_store below. These settings
        // and foreign_keys belong to a handle, not to the file, so handles for reads and for
        // writes must each be given them.
        EXPECT_EQ(query_text(conn, "PRAGMA synchronous"), "1");
        EXPECT_EQ(query_text(conn, "PRAGMA foreign_keys"), "1");
        EXPECT_EQ(query_text(conn, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(query_text(conn, "PRAGMA temp_store"), "2");
        EXPECT_TRUE(prdb_connection_commit(conn));
    }
}

// A connection keeps its handles between transactions, yet one that lived through a restore
// works on the file now in place, not on the one kept aside.
TEST_F(SqliteDbTest, KeptHandlesFollowARestoredFile) {
    make_template(backup);
    open_handle();
    ASSERT_TRUE(prdb_sqlite_db_verify(db));
    connect();
    ASSERT_TRUE(prdb_connection_begin(conn));
    ASSERT_TRUE(run("INSERT INTO data VALUES ('kept', x'01')"));
    ASSERT_TRUE(prdb_connection_commit(conn));
    // Several reads in a row give the connection the chance to reuse a kept handle before the file
    // is exchanged under it.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(prdb_connection_begin_type(conn, PRDB_TRANSACTION_READ));
        EXPECT_EQ(query_text(conn, "SELECT count(*) FROM data WHERE key = 'kept'"), "1");
        EXPECT_TRUE(prdb_connection_rollback(conn));
    }
    // Moves the file aside while the connection still has handles on it. An open handle follows
    // the moved file, so a handle reused without a check would still count the row 'kept' as 1
    // below.
    ASSERT_TRUE(prdb_sqlite_db_restore(db));
    // Both types are tried because a read works on a read-only handle, which cannot be the one a
    // write uses.
    for (int type : {PRDB_TRANSACTION_READ, PRDB_TRANSACTION_WRITE}) {
        ASSERT_TRUE(prdb_connection_begin_type(conn, type));
        EXPECT_EQ(query_text(conn, "SELECT count(*) FROM data WHERE key = 'kept'"), "0");
        EXPECT_TRUE(prdb_connection_commit(conn));
    }
    ASSERT_TRUE(prdb_connection_begin(conn));
    ASSERT_TRUE(run("INSERT INTO data VALUES ('after', x'02')"));
    ASSERT_TRUE(prdb_connection_commit(conn));
    EXPECT_EQ(sqlite_tool(path, "SELECT key FROM data"), "after");
}

// A statement freed goes back to its handle prepared, with its bindings cleared; one still in
// use is never handed out twice; a handle opened afresh prepares again.
TEST_F(SqliteDbTest, KeptStatementsAreReusedUnboundAndNeverSharedWhileInUse) {
    make_template(backup);
    open_handle();
    ASSERT_TRUE(prdb_sqlite_db_verify(db));
    connect();
    ASSERT_TRUE(prdb_connection_begin(conn));
    ASSERT_TRUE(run("INSERT INTO data VALUES ('a', 'A')"));
    ASSERT_TRUE(run("INSERT INTO data VALUES ('b', 'B')"));
    ASSERT_TRUE(prdb_connection_commit(conn));
    const char select[] = "SELECT value FROM data WHERE key = ?";
    auto value_of = [](prdb_statement *st) {
        prdb_cursor *cur = nullptr;
        pu_bool has_row = false;
        const char *text = nullptr;
        std::string out = "<none>";
        if (prdb_statement_query(st, &cur) && prdb_cursor_next(cur, &has_row) && has_row &&
            prdb_cursor_get_text(cur, 0, &text) && text)
            out = text;
        prdb_cursor_free(cur);
        return out;
    };
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(prdb_connection_begin_type(conn, PRDB_TRANSACTION_READ));
        prdb_statement *first = nullptr, *second = nullptr;
        ASSERT_TRUE(prdb_connection_prepare(conn, select, &first));
        ASSERT_TRUE(prdb_statement_bind_text(first, 1, "a", 1));
        EXPECT_EQ(value_of(first), "A");
        // The same SQL is prepared while first is still held. Handing out the same SQLite
        // statement would let the binding of "b" overwrite that of "a".
        ASSERT_TRUE(prdb_connection_prepare(conn, select, &second));
        EXPECT_NE(first->stmt, second->stmt);
        ASSERT_TRUE(prdb_statement_bind_text(second, 1, "b", 1));
        EXPECT_EQ(value_of(second), "B");
        // Noted before the wrapper is freed, as first may not be read after that.
        sqlite3_stmt *kept = first->stmt;
        // The order matters to the check below: first is returned last, and it is the one expected
        // to be handed out again.
        prdb_statement_free(second);
        prdb_statement_free(first);
        prdb_statement *again = nullptr;
        ASSERT_TRUE(prdb_connection_prepare(conn, select, &again));
        EXPECT_EQ(again->stmt, kept);
        // A cleared parameter is NULL, and key = NULL is true for no row. A binding left over
        // would have found "A".
        EXPECT_EQ(value_of(again), "<none>") << "the key bound before is gone";
        prdb_statement_free(again);
        EXPECT_TRUE(prdb_connection_rollback(conn));
        ASSERT_TRUE(prdb_sqlite_db_restore(db));  // the next round opens a new handle
        // The restore put an empty template in place, so both rows are needed again for the second
        // round.
        ASSERT_TRUE(prdb_connection_begin(conn));
        ASSERT_TRUE(run("INSERT INTO data VALUES ('a', 'A')"));
        ASSERT_TRUE(run("INSERT INTO data VALUES ('b', 'B')"));
        ASSERT_TRUE(prdb_connection_commit(conn));
    }
}

TEST_F(SqliteDbTest, SynchronousWritesWhenTheVariableIsSet) {
    // In this style the child starts the test program again rather than going on from a fork, so
    // it carries over nothing the parent has already read from its environment.
    pu_testing::use_threadsafe_death_tests();
    // The variable is read at the first open of the process, so a fresh process is needed.
    EXPECT_EXIT(
        {
            setenv("PEMRA_RDB_SQLITE_ENABLE_SYNCHRONOUS", "", 1);
            setenv("PU_LOG_LEVEL", "3", 1);
            setenv("PU_LOG_PATH", "STDERR", 1);
            make_template(backup);
            open_handle();
            bool ok = prdb_sqlite_db_verify(db) && prdb_sqlite_db_open_connection(db, &conn) &&
                      prdb_connection_begin(conn) &&
                      query_text(conn, "PRAGMA synchronous") == "2" && prdb_connection_commit(conn);
            fflush(stderr);
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        ::testing::HasSubstr("I: prdb_sqlitex: defined: PEMRA_RDB_SQLITE_ENABLE_SYNCHRONOUS"));
}

TEST_F(SqliteDbTest, WriteCommitWaitsForAReadOnAnotherThread) {
    make_template(backup);
    open_handle();
    ASSERT_TRUE(prdb_sqlite_db_verify(db));
    connect();
    ASSERT_TRUE(prdb_connection_begin_type(conn, PRDB_TRANSACTION_READ));
    EXPECT_EQ(query_text(conn, "SELECT count(*) FROM data"), "0");

    // Two flags mark two moments: written comes after the insert, committed after the commit. The
    // test needs the state between them, when the write is done but its commit is held up.
    std::atomic<bool> written{false}, committed{false}, writer_ok{false};
    std::thread writer([&] {
        prdb_connection *w = nullptr;
        bool ok = prdb_sqlite_db_open_connection(db, &w) && prdb_connection_begin(w);
        prdb_statement *st = nullptr;
        ok = ok && prdb_connection_prepare(w, "INSERT INTO data VALUES ('w', x'01')", &st) &&
             prdb_statement_execute(st);
        prdb_statement_free(st);
        // Set even when a step before it failed, so that the main thread does not wait in vain;
        // writer_ok carries the failure instead.
        written = true;
        ok = ok && prdb_connection_commit(w);
        committed = true;
        writer_ok = ok;
        prdb_connection_free(w);
    });
    ASSERT_TRUE(wait_for(written));
    // Gives a commit that does not wait the time to finish and be noticed. A slow machine cannot
    // make a correct commit fail here, because it stays blocked for as long as the read is open.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(committed.load());  // still waiting for the read to end
    EXPECT_EQ(query_text(conn, "SELECT count(*) FROM data"), "0");
    // Has to come before the join: the writer cannot finish until this read has ended.
    EXPECT_TRUE(prdb_connection_commit(conn));
    writer.join();
    EXPECT_TRUE(committed.load());
    EXPECT_TRUE(writer_ok.load());
    // The count of open reads must return to 0, or later commits would wait for a read that no
    // longer exists.
    EXPECT_EQ(db->read_count, 0u);
    EXPECT_EQ(sqlite_tool(path, "SELECT key FROM data"), "w");
}

TEST_F(SqliteDbTest, ReadsBeginWhileAWriteIsOpen) {
    make_template(backup);
    open_handle();
    ASSERT_TRUE(prdb_sqlite_db_verify(db));
    connect();
    ASSERT_TRUE(prdb_connection_begin(conn));
    ASSERT_TRUE(run("INSERT INTO data VALUES ('pending', x'01')"));
    std::atomic<bool> done{false};
    std::string seen;
    std::thread reader([&] {
        // The reader has a connection of its own on the shared handle, since the writing one
        // refuses a second begin.
        prdb_connection *r = nullptr;
        if (prdb_sqlite_db_open_connection(db, &r) &&
            prdb_connection_begin_type(r, PRDB_TRANSACTION_READ)) {
            seen = query_text(r, "SELECT count(*) FROM data");
            prdb_connection_commit(r);
        }
        prdb_connection_free(r);
        // Set on failure too. In that case seen stays empty and the comparison below reports it.
        done = true;
    });
    EXPECT_TRUE(wait_for(done));
    reader.join();
    EXPECT_EQ(seen, "0");  // the uncommitted row is not visible
    EXPECT_TRUE(prdb_connection_commit(conn));
}

// A failing COMMIT ends the transaction: the write is rolled back, the writer lock is free
// for other threads and the recovery file is gone.
TEST_F(SqliteDbTest, FailedCommitEndsTheTransactionAndReleasesTheWriterLock) {
    make_database(backup, {store_schema(), fixture("commit_fails.sql")});
    open_handle();
    ASSERT_TRUE(prdb_sqlite_db_verify(db));
    connect();
    log_capture logs;
    ASSERT_TRUE(prdb_connection_begin(conn));
    // The insert itself succeeds with this key and only the commit fails, whereas the key 'fine'
    // further down commits normally.
    ASSERT_TRUE(run("INSERT INTO data VALUES ('poison', x'01')"));
    EXPECT_FALSE(prdb_connection_commit(conn));
    EXPECT_TRUE(logs.contains("E: prdb_connection_sqlite: Cannot commit transaction."))
        << logs.all();
    EXPECT_EQ(conn->handle, nullptr);
    EXPECT_EQ(conn->number, 0u);
    EXPECT_FALSE(file_exists(recovery));
    bool lock_free = false;
    // The lock is tried from a second thread because a recursive mutex would let its own holder
    // lock it again and hide that it was never released. The join comes before lock_free is read,
    // so a plain bool will do.
    std::thread([&] {
        lock_free = pu_mutex_trylock(&db->writer_lock);
        if (lock_free) pu_mutex_unlock(&db->writer_lock);
    }).join();
    EXPECT_TRUE(lock_free);
    EXPECT_EQ(sqlite_tool(path, "SELECT count(*) FROM data"), "0");
    EXPECT_EQ(sqlite_tool(path, "SELECT count(*) FROM child"), "0");

    // The connection is usable again.
    ASSERT_TRUE(prdb_connection_begin(conn));
    ASSERT_TRUE(run("INSERT INTO data VALUES ('fine', x'02')"));
    EXPECT_TRUE(prdb_connection_commit(conn));
    EXPECT_EQ(sqlite_tool(path, "SELECT key FROM data"), "fine");
}

TEST_F(SqliteDbTest, FailedPrepareRollsBackAndTheFollowingRollbackSucceeds) {
    make_template(backup);
    open_handle();
    ASSERT_TRUE(prdb_sqlite_db_verify(db));
    connect();
    log_capture logs;
    ASSERT_TRUE(prdb_connection_begin(conn));
    ASSERT_TRUE(run("INSERT INTO data VALUES ('lost', x'01')"));
    prdb_statement *st = nullptr;
    EXPECT_FALSE(prdb_connection_prepare(conn, "SELECT nonsense FROM nowhere", &st));
    // A failed prepare hands out nothing, so there is no statement to free.
    EXPECT_EQ(st, nullptr);
    EXPECT_TRUE(
        logs.contains("E: prdb_connection_sqlite: sqlite3_prepare error: sql=SELECT "
                      "nonsense FROM nowhere, errmsg=no such table: nowhere"))
        << logs.all();
    // The failed prepare has already undone the write, yet the caller still ends the transaction
    // as usual. That rollback must succeed without trying to undo anything twice, which would log
    // the error looked for below.
    EXPECT_TRUE(prdb_connection_rollback(conn));
    EXPECT_FALSE(logs.contains("Cannot rollback transaction.")) << logs.all();
    EXPECT_FALSE(file_exists(recovery));
    EXPECT_EQ(sqlite_tool(path, "SELECT count(*) FROM data"), "0");
    ASSERT_TRUE(prdb_connection_begin(conn));  // writer lock released
    EXPECT_TRUE(prdb_connection_rollback(conn));
}

TEST_F(SqliteDbTest, FreeingAConnectionInsideATransactionRollsItBack) {
    make_template(backup);
    open_handle();
    ASSERT_TRUE(prdb_sqlite_db_verify(db));
    connect();
    ASSERT_TRUE(prdb_connection_begin(conn));
    ASSERT_TRUE(run("INSERT INTO data VALUES ('dropped', x'01')"));
    prdb_connection_free(conn);
    // Keeps TearDown from freeing the connection again, and leaves the pointer ready for the next
    // connect.
    conn = nullptr;
    EXPECT_FALSE(file_exists(recovery));
    EXPECT_EQ(sqlite_tool(path, "SELECT count(*) FROM data"), "0");
    connect();
    // This begin can succeed only if freeing the old connection also gave back the writer lock.
    ASSERT_TRUE(prdb_connection_begin(conn));
    EXPECT_TRUE(prdb_connection_commit(conn));
}

// ---- statements and cursors ----

TEST_F(SqliteDbTest, StatementsBindAndCursorsReadEveryType) {
    make_template(backup);
    open_handle();
    ASSERT_TRUE(prdb_sqlite_db_verify(db));
    connect();
    ASSERT_TRUE(prdb_connection_begin(conn));
    // The columns have no type, so SQLite stores each value as it was bound, without converting
    // it. A temporary table stays out of the store's own file.
    ASSERT_TRUE(run("CREATE TEMP TABLE t ( a, b, c, d, e, f, g, h, i )"));
    prdb_statement *st = nullptr;
    ASSERT_TRUE(
        prdb_connection_prepare(conn, "INSERT INTO t VALUES ( ?, ?, ?, ?, ?, ?, ?, ?, ? )", &st));
    const char text[] = "text and more";
    const uint8_t bytes[] = {0x00, 0xff, 0x00, 0x7f};
    // Parameters count from 1 but cursor columns from 0, so what is bound at 4 is read back below
    // from column 3.
    EXPECT_TRUE(prdb_statement_bind_bool(st, 1, true));
    EXPECT_TRUE(prdb_statement_bind_int32(st, 2, INT32_MIN));
    EXPECT_TRUE(prdb_statement_bind_uint32(st, 3, UINT32_MAX));
    EXPECT_TRUE(prdb_statement_bind_int64(st, 4, INT64_MIN));
    // Above the largest integer SQLite can store, 9223372036854775807, so getting the same value
    // back below depends on the bind and the cursor agreeing on how to carry it.
    EXPECT_TRUE(prdb_statement_bind_uint64(st, 5, UINT64_MAX));
    // Only the first 4 bytes are bound, so "text and more" must come back as "text", ended by a
    // NUL.
    EXPECT_TRUE(prdb_statement_bind_text(st, 6, text, 4));
    EXPECT_TRUE(prdb_statement_bind_blob(st, 7, bytes, sizeof bytes));
    EXPECT_TRUE(prdb_statement_bind_null(st, 8));
    // SQLite's own bind turns a null pointer into NULL. An empty blob has to stay a blob, which
    // the typeof query below confirms.
    EXPECT_TRUE(prdb_statement_bind_blob(st, 9, nullptr, 0));
    EXPECT_FALSE(prdb_statement_bind_null(st, 10));  // no such parameter
    EXPECT_TRUE(prdb_statement_execute(st));
    // Makes the statement ready to run again without clearing its parameters, so only the first
    // needs a new value. Freeing a statement, by contrast, does clear them.
    EXPECT_TRUE(prdb_statement_reset(st));
    EXPECT_TRUE(prdb_statement_bind_bool(st, 1, false));
    EXPECT_TRUE(prdb_statement_execute(st));  // the other bindings stay
    prdb_statement_free(st);
    // If i were NULL, length(i) and with it the whole expression would be NULL, and group_concat
    // would leave out the row. Two entries therefore prove two empty blobs.
    EXPECT_EQ(query_text(conn, "SELECT group_concat(typeof(i) || ':' || length(i)) FROM t"),
              "blob:0,blob:0");

    // Descending order puts the row with true, stored as 1, before the one with false, stored as
    // 0. The checks below rely on that.
    ASSERT_TRUE(prdb_connection_prepare(conn, "SELECT * FROM t ORDER BY a DESC", &st));
    EXPECT_FALSE(prdb_statement_execute(st));  // a row is pending
    // The failed execute has already stepped onto the first row. Without the reset the query would
    // not begin at the start.
    ASSERT_TRUE(prdb_statement_reset(st));
    prdb_cursor *cur = nullptr;
    ASSERT_TRUE(prdb_statement_query(st, &cur));
    EXPECT_EQ(prdb_cursor_statement(cur), st);
    pu_bool has_row = false;
    ASSERT_TRUE(prdb_cursor_next(cur, &has_row));
    ASSERT_TRUE(has_row);
    pu_bool b = false, null = true;
    int32_t i32 = 0;
    uint32_t u32 = 0;
    int64_t i64 = 0;
    uint64_t u64 = 0;
    const char *t = nullptr;
    const void *blob = nullptr;
    uint32_t length = 0;
    EXPECT_TRUE(prdb_cursor_get_bool(cur, 0, &b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(prdb_cursor_get_int32(cur, 1, &i32));
    EXPECT_EQ(i32, INT32_MIN);
    EXPECT_TRUE(prdb_cursor_get_uint32(cur, 2, &u32));
    EXPECT_EQ(u32, UINT32_MAX);
    EXPECT_TRUE(prdb_cursor_get_int64(cur, 3, &i64));
    EXPECT_EQ(i64, INT64_MIN);
    EXPECT_TRUE(prdb_cursor_get_uint64(cur, 4, &u64));
    EXPECT_EQ(u64, UINT64_MAX);
    EXPECT_TRUE(prdb_cursor_get_text(cur, 5, &t));
    EXPECT_STREQ(t, "text");
    // A null destination asks for the length alone.
    EXPECT_TRUE(prdb_cursor_get_blob(cur, 6, nullptr, &length));
    EXPECT_EQ(length, sizeof bytes);
    EXPECT_TRUE(prdb_cursor_get_blob(cur, 6, &blob, &length));
    ASSERT_EQ(length, sizeof bytes);
    EXPECT_EQ(memcmp(blob, bytes, sizeof bytes), 0);
    EXPECT_TRUE(prdb_cursor_is_null(cur, 7, &null));
    EXPECT_TRUE(null);
    EXPECT_TRUE(prdb_cursor_is_null(cur, 6, &null));
    EXPECT_FALSE(null);
    ASSERT_TRUE(prdb_cursor_next(cur, &has_row));
    ASSERT_TRUE(has_row);
    EXPECT_TRUE(prdb_cursor_get_bool(cur, 0, &b));
    EXPECT_FALSE(b);
    // Reaching the end is not an error: the call succeeds and only has_row tells that there is
    // nothing more to read.
    ASSERT_TRUE(prdb_cursor_next(cur, &has_row));
    EXPECT_FALSE(has_row);
    prdb_cursor_free(cur);
    prdb_statement_free(st);
    EXPECT_TRUE(prdb_connection_commit(conn));
}

TEST_F(SqliteDbTest, StepErrorsAreReported) {
    make_database(backup, {store_schema()});
    open_handle();
    ASSERT_TRUE(prdb_sqlite_db_verify(db));
    connect();
    log_capture logs;
    ASSERT_TRUE(prdb_connection_begin(conn));
    ASSERT_TRUE(run("INSERT INTO data VALUES ('k', x'01')"));
    EXPECT_FALSE(run("INSERT INTO data VALUES ('k', x'02')"));  // the key is unique
    EXPECT_TRUE(
        logs.contains("E: prdb_connection_sqlite: sqlite3_step error: errmsg=UNIQUE "
                      "constraint failed: data.key"))
        << logs.all();
    // Unlike a failed prepare, a failed step leaves the transaction open. The first row is still
    // committed, and its value stays 01.
    EXPECT_TRUE(prdb_connection_commit(conn));
    EXPECT_EQ(sqlite_tool(path, "SELECT hex(value) FROM data"), "01");
}

}  // namespace
