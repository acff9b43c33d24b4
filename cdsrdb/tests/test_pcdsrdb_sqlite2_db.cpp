// Tests of the SQL layer of the current content database back end: the PRAGMAs of a new
// handle, the transaction statement texts, retries while another handle holds the file
// locked, the integrity check, the one-value tables (64-bit sequences included), the
// statement cache and the registry of open transactions. The sqlite3 tool reads what is
// stored.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite2_db.h"
#include "cdsrdb/pcdsrdb_sqlite2db_object.h"
#include "cdsrdb/tests/pcdsrdb_test_support.h"

using namespace pcdsrdb_testing;

namespace {

// Collects the text of every statement the handle runs.
int trace_statement(unsigned, void *context, void *statement, void *) {
    // The context is the vector given to sqlite3_trace_v2, and for SQLITE_TRACE_STMT the third
    // argument is the prepared statement. sqlite3_expanded_sql allocates the text with the bound
    // values filled in, so it is copied into the vector and then released with sqlite3_free. When
    // SQLite has no memory for it, an empty string is recorded, so the number of entries still
    // equals the number of statements run.
    auto *texts = static_cast<std::vector<std::string> *>(context);
    char *sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt *>(statement));
    texts->push_back(sql ? sql : "");
    sqlite3_free(sql);
    return 0;
}

// Gives each test its own copy of the template, opened through the layer under test, with an empty
// statement cache and a work buffer for the transaction calls. Changes made by one test therefore
// never reach another.
class SqlLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("cds.db");
        make_template(path);
        ASSERT_TRUE(pcdsrdb_sqlite2db_open(path.c_str(), &handle));
        pcdsrdb_sqlite2_stmtmgr_init(&statements);
        pu_uchar_array_init(&scratch);
    }
    // The cached statements go before the handle: SQLite does not fully close a connection that
    // still has unfinalized statements.
    void TearDown() override {
        pcdsrdb_sqlite2_stmtmgr_finalize(&statements);
        if (handle) pcdsrdb_sqlite2db_close(handle);
        pu_array_free(&scratch);
    }

    // Reads a setting back through the layer's own prepare and step. The value stays "<failed>" if
    // either fails or if no row comes back (done is true), so a broken query cannot pass for a
    // setting. The column text belongs to the statement and is copied into the string before
    // sqlite3_finalize.
    std::string pragma(const char *name) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        std::string sql = std::string("PRAGMA ") + name;
        sqlite3_stmt *st = nullptr;
        std::string value = "<failed>";
        pu_bool done = false;
        if (pcdsrdb_sqlite2db_prepare(handle, sql.c_str(), &st) &&
            pcdsrdb_sqlite2db_step(st, &done) && !done)
            value = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        pu_array_free(&out);
        return value;
    }

    pu_testing::scratch_dir dir;
    std::string path;
    // Null until SetUp has opened the file; TearDown closes it only if it is set.
    sqlite3 *handle = nullptr;
    pcdsrdb_sqlite2_stmtmgr statements;
    pu_uchar_array scratch;
};

// SQLite reports these settings as numbers: synchronous 1 is NORMAL and temp_store 2 is MEMORY.
// WAL mode and the page size are kept in the database file, while synchronous, foreign_keys and
// temp_store belong to the connection and have to be set again on each new handle.
TEST_F(SqlLayerTest, NewHandleRunsTheConnectionPragmas) {
    // PEMRA_CDSRDB_SQLITE_ENABLE_SYNCHRONOUS is not set for this program.
    EXPECT_EQ(pragma("synchronous"), "1");
    EXPECT_EQ(pragma("foreign_keys"), "1");
    EXPECT_EQ(pragma("journal_mode"), "wal");
    EXPECT_EQ(pragma("temp_store"), "2");
    EXPECT_EQ(pragma("page_size"), "8192");
}

// The DISABLED_ prefix keeps this out of an ordinary run, where the variable is not set and
// synchronous is 1. SqlLayerEnvironmentTest starts it by name with the variable defined.
TEST(SqlLayerChildTest, DISABLED_SynchronousWritesWhenTheVariableIsSet) {
    // Capturing starts before the open, because the line checked at the end is logged while the
    // handle is being set up.
    log_capture log;
    pu_testing::scratch_dir dir;
    std::string path = dir.file("cds.db");
    make_template(path);
    sqlite3 *h = nullptr;
    ASSERT_TRUE(pcdsrdb_sqlite2db_open(path.c_str(), &h));
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "PRAGMA synchronous", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // 2 is FULL, against the 1 (NORMAL) that a handle gets without the variable.
    EXPECT_EQ(sqlite3_column_int(st, 0), 2);
    sqlite3_finalize(st);
    pcdsrdb_sqlite2db_close(h);
    EXPECT_TRUE(
        log.contains("I: pcdsrdb_sqlite2db: defined: PEMRA_CDSRDB_SQLITE_ENABLE_SYNCHRONOUS"))
        << log.all();
}

TEST(SqlLayerEnvironmentTest, EmptySynchronousVariableCountsAsSet) {
    std::string out;
    // The child's exit status is the verdict: 0 means that its test passed. Its output is
    // collected only to be shown when the status differs.
    EXPECT_EQ(run_child_test("SqlLayerChildTest.DISABLED_SynchronousWritesWhenTheVariableIsSet",
                             "PEMRA_CDSRDB_SQLITE_ENABLE_SYNCHRONOUS= ", "", &out),
              0)
        << out;
}

TEST_F(SqlLayerTest, TransactionStatementsCarryTheirNumber) {
    std::vector<std::string> texts;
    // Tracing starts after SetUp, so the statements run while opening the handle are not in the
    // list.
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, trace_statement, &texts);
    ASSERT_TRUE(pcdsrdb_sqlite2db_begin(handle, 12, &scratch));
    ASSERT_TRUE(pcdsrdb_sqlite2db_commit(handle, 12, &scratch));
    // The largest 32-bit number shows that it is printed as unsigned; a signed conversion would
    // give t-1.
    ASSERT_TRUE(pcdsrdb_sqlite2db_begin(handle, 4294967295u, &scratch));
    ASSERT_TRUE(pcdsrdb_sqlite2db_rollback(handle, 4294967295u, &scratch));
    std::vector<std::string> expected = {"BEGIN TRANSACTION t12", "COMMIT TRANSACTION t12",
                                         "BEGIN TRANSACTION t4294967295",
                                         "ROLLBACK TRANSACTION t4294967295"};
    EXPECT_EQ(texts, expected);
    // Rolling back without a transaction is SQLite's generic error, which callers look for.
    EXPECT_FALSE(pcdsrdb_sqlite2db_rollback(handle, 3, &scratch));
    EXPECT_EQ(sqlite3_errcode(handle), SQLITE_ERROR);
}

TEST_F(SqlLayerTest, ExecAndPrepareWaitWhileAnotherHandleLocksTheFile) {
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // The other handle keeps its write transaction open with the value 5 not yet committed, so the
    // update below cannot get the write lock until the thread commits.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; UPDATE number_sequence SET value = 5", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    auto start = std::chrono::steady_clock::now();
    // The call has to outlast the lock by itself, since the test does not retry it.
    EXPECT_TRUE(pcdsrdb_sqlite2db_exec(handle, "UPDATE number_sequence SET value = value + 1"));
    auto waited = std::chrono::steady_clock::now() - start;
    // The thread still uses the other handle until its COMMIT is done, so it is joined before the
    // handle is closed.
    release.join();
    sqlite3_close(other);
    // The bound is well under the 700 ms of the lock, because the thread's sleep may begin before
    // the clock is read.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    // 6 is the committed 5 plus 1, which proves that the update ran after the other transaction
    // and on its result.
    EXPECT_EQ(sqlite_tool(path, "SELECT value FROM number_sequence"), "6");
}

TEST_F(SqlLayerTest, FailuresAreLoggedWithSqliteCodes) {
    log_capture log;
    EXPECT_FALSE(pcdsrdb_sqlite2db_exec(handle, "UPDATE no_such_table SET value = 1"));
    EXPECT_TRUE(
        log.contains("E: pcdsrdb_sqlite2db: sqlite3_exec error: sql=UPDATE no_such_table "
                     "SET value = 1, errmsg=no such table: no_such_table, errcode=0x1"))
        << log.all();
    sqlite3_stmt *st = nullptr;
    // For empty text sqlite3_prepare_v2 itself reports success and hands back a null statement.
    // The layer turns that into a failure, so a caller that sees success has a statement to step.
    EXPECT_FALSE(pcdsrdb_sqlite2db_prepare(handle, "", &st));
    EXPECT_EQ(st, nullptr);
    EXPECT_FALSE(pcdsrdb_sqlite2db_prepare(handle, "SELEKT 1", &st));
    EXPECT_TRUE(log.contains("E: pcdsrdb_sqlite2db: sqlite3_prepare error: sql=SELEKT 1"));
    // The failing step says what it was, never only where it is in the source.
    EXPECT_TRUE(log.contains("W: pcdsrdb_sqlite2db: cannot prepare the statement")) << log.all();
    EXPECT_FALSE(log.contains("pcdsrdb_sqlite2_db:")) << log.all();
}

TEST_F(SqlLayerTest, IntegrityCheckTellsDamageFromPassingFailures) {
    // Starts as true so that the check below proves that a good file sets it to false, and not
    // merely that it was left alone.
    pu_bool damaged = true;
    EXPECT_TRUE(pcdsrdb_sqlite2db_integrity_check(handle, &damaged));
    EXPECT_FALSE(damaged);

    sqlite3 *bad = nullptr;
    std::string broken = dir.file("broken.db");
    // Two pages' worth of bytes without an SQLite header. Opening such a file still succeeds; the
    // damage comes to light only in the integrity check.
    pu_testing::write_file(broken, std::string(16384, 'x'));
    ASSERT_TRUE(pcdsrdb_sqlite2db_open(broken.c_str(), &bad));
    EXPECT_FALSE(pcdsrdb_sqlite2db_integrity_check(bad, &damaged));
    EXPECT_TRUE(damaged);
    pcdsrdb_sqlite2db_close(bad);

    // Codes that speak about the file's content, and the generic SQLITE_ERROR, count as damage.
    // Locks, lack of memory or disk space, interrupts and I/O errors may pass and must not condemn
    // a good file. SQLITE_IOERR_READ is an extended code, 266 = 10 + 256, so such codes have to be
    // classified too, not just the plain ones.
    struct {
        int code;
        bool damage;
    } cases[] = {{SQLITE_CORRUPT, true},   {SQLITE_NOTADB, true},     {SQLITE_ERROR, true},
                 {SQLITE_BUSY, false},     {SQLITE_NOMEM, false},     {SQLITE_IOERR_READ, false},
                 {SQLITE_CANTOPEN, false}, {SQLITE_INTERRUPT, false}, {SQLITE_FULL, false}};
    for (const auto &c : cases) EXPECT_EQ(pcdsrdb_sqlite2db_is_damage(c.code), c.damage) << c.code;
}

TEST_F(SqlLayerTest, OneValueTables) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pu_bool damaged = true;
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_db_version(handle, &text, &damaged));
    EXPECT_STREQ(pu_uchar_array_str(&text), "4.2");
    EXPECT_FALSE(damaged);

    // The template's token is NULL until a start renews it.
    EXPECT_FALSE(pcdsrdb_sqlite2db_get_reset_token(handle, &text));
    ASSERT_TRUE(pcdsrdb_sqlite2db_renew_reset_token(handle));
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_reset_token(handle, &text));
    // Copied, because the buffer is used again for other values further down.
    std::string token = pu_uchar_array_str(&text);
    EXPECT_EQ(token.size(), 36u);
    EXPECT_EQ(sqlite_tool(path, "SELECT value FROM reset_token"), token);
    ASSERT_TRUE(pcdsrdb_sqlite2db_renew_reset_token(handle));
    EXPECT_NE(sqlite_tool(path, "SELECT value FROM reset_token"), token);

    // 77 is a marker: reading 0 afterwards shows that the call wrote the stored value.
    uint32_t id = 77;
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_system_update_id(handle, &statements, &id));
    EXPECT_EQ(id, 0u);
    // The top of the unsigned 32-bit range has to survive both ways; stored through a signed
    // 32-bit value it would read -1 in the table.
    ASSERT_TRUE(pcdsrdb_sqlite2db_set_system_update_id(handle, &statements, 4294967295u));
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_system_update_id(handle, &statements, &id));
    EXPECT_EQ(id, 4294967295u);
    EXPECT_EQ(sqlite_tool(path, "SELECT value FROM system_update_id"), "4294967295");

    // Empty tables: no version, and the SystemUpdateID out stays as the caller left it.
    ASSERT_TRUE(pcdsrdb_sqlite2db_exec(handle, "DELETE FROM db_version"));
    ASSERT_TRUE(pcdsrdb_sqlite2db_exec(handle, "DELETE FROM system_update_id"));
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_db_version(handle, &text));
    EXPECT_STREQ(pu_uchar_array_str(&text), "");
    id = 77;
    ASSERT_TRUE(pcdsrdb_sqlite2db_get_system_update_id(handle, &statements, &id));
    EXPECT_EQ(id, 77u);
    // The out pointer may be null; the call still succeeds.
    EXPECT_TRUE(pcdsrdb_sqlite2db_get_system_update_id(handle, &statements, nullptr));

    // A missing table differs from an empty one: SQLite answers with SQLITE_ERROR, which counts as
    // damage, whereas the empty table above gave success and an empty text.
    ASSERT_TRUE(pcdsrdb_sqlite2db_exec(handle, "DROP TABLE db_version"));
    EXPECT_FALSE(pcdsrdb_sqlite2db_get_db_version(handle, &text, &damaged));
    EXPECT_TRUE(damaged);
    pu_array_free(&text);
}

TEST_F(SqlLayerTest, SequencesReserveBlocksAsSixtyFourBitValues) {
    // A reservation returns the value before the addition and stores the sum: after the reset the
    // first call gives 0 and leaves 100, the second gives 100. Starting base at 1 shows that the 0
    // was really written.
    uint64_t base = 1;
    ASSERT_TRUE(pcdsrdb_sqlite2db_reset_oid_sequence(handle));
    ASSERT_TRUE(pcdsrdb_sqlite2db_reserve_oids(handle, &statements, &base, 100));
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(sqlite_tool(path, "SELECT value FROM oid_sequence"), "100");
    ASSERT_TRUE(pcdsrdb_sqlite2db_reserve_oids(handle, &statements, &base, 100));
    EXPECT_EQ(base, 100u);

    // 2147483700 is 53 above the largest signed 32-bit value, 2147483647, so both the base read
    // and the sum stored, 2147483800, fail if any step narrows them.
    ASSERT_TRUE(pcdsrdb_sqlite2db_exec(handle, "UPDATE number_sequence SET value = 2147483700"));
    ASSERT_TRUE(pcdsrdb_sqlite2db_reserve_numbers(handle, &statements, &base, 100));
    EXPECT_EQ(base, 2147483700u);
    EXPECT_EQ(sqlite_tool(path, "SELECT value FROM number_sequence"), "2147483800");
}

TEST_F(SqlLayerTest, EmptyingTheDatabaseCascades) {
    ASSERT_TRUE(pcdsrdb_sqlite2db_delete_all_objects(handle));
    // Counts are never negative, so a sum of 0 means that all four tables are empty.
    EXPECT_EQ(sqlite_tool(path,
                          "SELECT (SELECT count(*) FROM object) + (SELECT count(*) FROM "
                          "object_cache) + (SELECT count(*) FROM didl) + (SELECT count(*) "
                          "FROM original_cache)"),
              "0");
}

TEST_F(SqlLayerTest, SetUidsStoresEveryPairInOneStatement) {
    ASSERT_TRUE(pcdsrdb_sqlite2db_exec(
        handle, "INSERT INTO object (oid, uid) VALUES (2, 0), (3, 0), (4, 0)"));
    pu_uint64_array pairs;
    pu_uint64_array_init(&pairs);
    // A flat list of oid and uid in turn: object 2 gets 11 and object 4 gets 4000000000, which
    // does not fit a signed 32-bit integer.
    uint64_t values[] = {2, 11, 4, 4000000000u};
    ASSERT_TRUE(pu_array_catn(&pairs, values, 4));
    std::vector<std::string> texts;
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, trace_statement, &texts);
    ASSERT_TRUE(pcdsrdb_sqlite2db_set_uids(handle, &pairs));
    ASSERT_EQ(texts.size(), 1u);
    // The WHERE clause matters as much as the CASE: without it the CASE would yield NULL for the
    // objects not listed, here 1 and 3.
    EXPECT_EQ(texts[0],
              "UPDATE object SET uid = CASE oid  WHEN 2 THEN 11 WHEN 4 THEN 4000000000 END WHERE "
              "oid IN (2,4)");
    // Object 1 comes from the template; it and object 3 keep their uid 0.
    EXPECT_EQ(sqlite_tool(path, "SELECT group_concat(oid || ':' || uid) FROM object"),
              "1:0,2:11,3:0,4:4000000000");
    pu_array_truncate(&pairs);
    // An empty list is refused with false, so callers with nothing to set must not take that for a
    // database error.
    EXPECT_FALSE(pcdsrdb_sqlite2db_set_uids(handle, &pairs));
    pu_array_free(&pairs);
}

TEST_F(SqlLayerTest, StatementCacheKeepsOneStatementPerSlot) {
    // Slot 35 is refused although its SQL is valid.
    EXPECT_EQ(pcdsrdb_sqlite2_stmtmgr_get(&statements, handle, 35, "SELECT 1"), nullptr);
    sqlite3_stmt *first = pcdsrdb_sqlite2_stmtmgr_get(&statements, handle, 7, "SELECT ?");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(sqlite3_bind_int(first, 1, 42), SQLITE_OK);
    pu_bool done = true;
    ASSERT_TRUE(pcdsrdb_sqlite2db_step(first, &done));
    EXPECT_FALSE(done);
    // The second text is ignored; the statement comes back reset with its bindings cleared.
    sqlite3_stmt *again = pcdsrdb_sqlite2_stmtmgr_get(&statements, handle, 7, "SELECT 2");
    EXPECT_EQ(again, first);
    ASSERT_TRUE(pcdsrdb_sqlite2db_step(again, &done));
    // The text still has its parameter, so the NULL shows that the 42 bound earlier is gone;
    // "SELECT 2" would have given 2.
    EXPECT_EQ(sqlite3_column_type(again, 0), SQLITE_NULL);

    // A statement whose last step failed comes back NULL once, then works again.
    sqlite3_stmt *failing = pcdsrdb_sqlite2_stmtmgr_get(
        &statements, handle, 9, "INSERT INTO object (oid, uid) VALUES (1, 0)");
    ASSERT_NE(failing, nullptr);
    EXPECT_FALSE(pcdsrdb_sqlite2db_step(failing, &done));
    // No SQL text is needed for a slot that is already filled.
    EXPECT_EQ(pcdsrdb_sqlite2_stmtmgr_get(&statements, handle, 9, nullptr), nullptr);
    EXPECT_EQ(pcdsrdb_sqlite2_stmtmgr_get(&statements, handle, 9, nullptr), failing);

    // This leaves empty slots behind, and TearDown finalizes the same cache again, so finalizing
    // must cope with them.
    pcdsrdb_sqlite2_stmtmgr_reset(&statements);
    for (auto *st : statements.statements) EXPECT_EQ(st, nullptr);
}

// Packs the flag and the previous result into one number: flag 1 after a true result gives 11,
// flag 1 after false gives 10. It returns true for the first entry and false from the second on,
// to make the walk stop.
pu_bool collect(sqlite3 *handle, uint8_t flag, void *argument, pu_bool previous) {
    auto *seen = static_cast<std::vector<std::pair<void *, int>> *>(argument);
    seen->push_back({handle, flag * 10 + (previous ? 1 : 0)});
    return seen->size() < 2;
}

TEST(TxnRegistryTest, AddRemoveAndStopAtFirstFalse) {
    pcdsrdb_sqlite2_txn_registry registry;
    ASSERT_TRUE(pcdsrdb_sqlite2_txn_registry_init(&registry));
    // Made-up addresses that must never be dereferenced: the registry may use a handle only as a
    // key.
    auto *a = reinterpret_cast<sqlite3 *>(0x10);
    auto *b = reinterpret_cast<sqlite3 *>(0x20);
    auto *c = reinterpret_cast<sqlite3 *>(0x30);
    ASSERT_TRUE(pcdsrdb_sqlite2_txn_registry_add(&registry, a, 0));
    ASSERT_TRUE(pcdsrdb_sqlite2_txn_registry_add(&registry, b, 1));
    ASSERT_TRUE(pcdsrdb_sqlite2_txn_registry_add(&registry, c, 1));
    // Removing a handle that was never added counts as success.
    EXPECT_TRUE(pcdsrdb_sqlite2_txn_registry_remove(&registry, reinterpret_cast<sqlite3 *>(0x40)));
    std::vector<std::pair<void *, int>> seen;
    EXPECT_FALSE(pcdsrdb_sqlite2_txn_registry_foreach(&registry, collect, &seen));
    // The walk starts with previous false, so a gives 0 * 10 + 0 = 0. Its true result is passed on
    // to b, which gives 1 * 10 + 1 = 11 and returns false, so c is not visited and the walk itself
    // returns false.
    std::vector<std::pair<void *, int>> expected = {{a, 0}, {b, 11}};
    EXPECT_EQ(seen, expected);

    ASSERT_TRUE(pcdsrdb_sqlite2_txn_registry_remove(&registry, a));
    // collect decides by the size of the list, so old entries would make it stop at once.
    seen.clear();
    pcdsrdb_sqlite2_txn_registry_foreach(&registry, collect, &seen);
    // With a gone, b comes first and sees previous false, hence 10 instead of 11; c follows with
    // 11. The order of adding is kept after a removal.
    expected = {{b, 10}, {c, 11}};
    EXPECT_EQ(seen, expected);
    pcdsrdb_sqlite2_txn_registry_free(&registry);
}

}  // namespace
