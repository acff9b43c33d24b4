// Tests of the key/value store: the stored bytes of every type (read back independently with
// the sqlite3 tool), width checks, prefix lookups, transactions across threads, and
// creation from the backup template.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "cdsrdb/kv/prdb.h"
#include "cdsrdb/kv/tests/prdb_test_support.h"
#include "util/pu_alloc.h"
#include "util/pu_mutex.h"
#include "util/pu_str_array.h"

using namespace prdb_testing;
using pu_testing::read_file;
using pu_testing::write_file;

namespace {

// Gives each test its own scratch directory with a template and an open, empty store made from it.
// Tests write through the prdb calls and read the file back with the sqlite3 tool, so a byte-order
// mistake made alike in a setter and its getter would still show.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The template must be in place before the store is created: nothing exists at path yet,
        // and prdb_sqlite_create fills a missing file from path + ".bak".
        make_template(backup);
        store = prdb_sqlite_create(path.c_str());
        ASSERT_NE(store, nullptr);
    }
    // Also runs with a null store, when a test has freed it itself or SetUp stopped early, so
    // prdb_free has to accept NULL.
    void TearDown() override { prdb_free(store); }

    // Runs body in a write transaction and commits it.
    void write(const std::function<void()> &body) {
        // A failed ASSERT here leaves only this helper. The body and the commit are then skipped,
        // but the calling test carries on with the failure recorded.
        ASSERT_TRUE(prdb_begin(store));
        body();
        ASSERT_TRUE(prdb_commit(store));
    }

    // Opens its own read transaction, so the caller must not be inside one. Returning a set makes
    // the comparison independent of the order in which the rows come back.
    std::set<std::string> keys_by_prefix(const char *prefix) {
        pu_str_array out;
        pu_str_array_init(&out);
        EXPECT_TRUE(prdb_begin_type(store, PRDB_TRANSACTION_READ));
        EXPECT_TRUE(prdb_get_keys_by_prefix(store, prefix, &out));
        EXPECT_TRUE(prdb_commit(store));
        std::set<std::string> keys;
        for (uint32_t i = 0; i < pu_array_count(&out.list); ++i)
            keys.insert(pu_str_array_get_pos(&out, i));
        // Freeing the array is fine at this point because the set holds std::string copies.
        pu_str_array_free(&out);
        return keys;
    }

    // Whether another thread could take the store's lock right now.
    bool lock_free_for_others() {
        // A trylock on the calling thread would not answer the question when that thread owns the
        // lock itself, so a short-lived thread tries it and gives it straight back. The join comes
        // before the read of free_, which is why a plain bool is enough.
        bool free_ = false;
        std::thread([&] {
            free_ = pu_mutex_trylock(&store->lock);
            if (free_) pu_mutex_unlock(&store->lock);
        }).join();
        return free_;
    }

    // Gives the SQL type and the bytes in hex, such as "blob:0500" for the 16-bit value 5, and an
    // empty string when the key has no row. The key is pasted into the SQL as it is, so it must
    // not contain a single quote.
    std::string stored(const char *key) {
        return sqlite_tool(path, std::string("SELECT typeof(value) || ':' || hex(value) FROM "
                                             "data WHERE key = '") +
                                     key + "'");
    }

    // The order of these members matters: path is built from dir and backup from path, and members
    // are initialised in the order they are declared.
    pu_testing::scratch_dir dir;
    std::string path = dir.file("kv.db");
    std::string backup = path + ".bak";
    prdb *store = nullptr;
};

TEST_F(StoreTest, TypedValuesAreStoredLittleEndianAndReadBack) {
    write([&] {
        EXPECT_TRUE(prdb_set_bool(store, "bool", true));
        EXPECT_TRUE(prdb_set_bool(store, "false", false));
        EXPECT_TRUE(prdb_set_uint16(store, "u16", 0x1234));
        // As 16 bits, -2 is 0xFFFE; with the low byte first it is stored as FE FF.
        EXPECT_TRUE(prdb_set_int16(store, "i16", -2));
        EXPECT_TRUE(prdb_set_uint32(store, "u32", 0x01020304u));
        EXPECT_TRUE(prdb_set_int32(store, "i32", INT32_MIN));
        EXPECT_TRUE(prdb_set_uint64(store, "u64", 0x0102030405060708ull));
        EXPECT_TRUE(prdb_set_int64(store, "i64", -1));
        // 1.5f has the IEEE 754 bits 0x3FC00000, stored as 00 00 C0 3F. The double -2.25 below is
        // 0xC002000000000000, so its last two bytes are 02 C0.
        EXPECT_TRUE(prdb_set_float(store, "float", 1.5f));
        EXPECT_TRUE(prdb_set_double(store, "double", -2.25));
        EXPECT_TRUE(prdb_set_string(store, "string", "abc"));
        EXPECT_TRUE(prdb_set_string(store, "empty", ""));
        // The zero bytes at the start and the end would reveal a blob cut short at a NUL.
        const uint8_t blob[] = {0x00, 0x01, 0xfe, 0xff, 0x00};
        EXPECT_TRUE(prdb_set_blob(store, "blob", blob, sizeof blob));
    });

    // A bool takes four bytes, the same as a 32-bit number. Strings are stored as blobs without
    // their NUL, and the empty string is a blob of no bytes rather than an SQL NULL, for which
    // typeof would give "null".
    const struct {
        const char *key;
        const char *bytes;
    } expected[] = {
        {"bool", "blob:01000000"},
        {"false", "blob:00000000"},
        {"u16", "blob:3412"},
        {"i16", "blob:FEFF"},
        {"u32", "blob:04030201"},
        {"i32", "blob:00000080"},
        {"u64", "blob:0807060504030201"},
        {"i64", "blob:FFFFFFFFFFFFFFFF"},
        {"float", "blob:0000C03F"},
        {"double", "blob:00000000000002C0"},
        {"string", "blob:616263"},
        {"empty", "blob:"},
        {"blob", "blob:0001FEFF00"},
    };
    for (const auto &e : expected) EXPECT_EQ(stored(e.key), e.bytes) << e.key;
    // Thirteen keys were set above, so there must be thirteen rows, each with a key of its own.
    EXPECT_EQ(sqlite_tool(path, "SELECT count(*), count(DISTINCT key) FROM data"), "13|13");

    ASSERT_TRUE(prdb_begin_type(store, PRDB_TRANSACTION_READ));
    pu_bool b = false;
    uint16_t u16 = 0;
    int16_t i16 = 0;
    uint32_t u32 = 0;
    int32_t i32 = 0;
    uint64_t u64 = 0;
    int64_t i64 = 0;
    float f = 0;
    double d = 0;
    EXPECT_TRUE(prdb_get_bool(store, "bool", &b));
    EXPECT_TRUE(b);
    // b is still true from the read before, so this passes only if the getter really writes false.
    EXPECT_TRUE(prdb_get_bool(store, "false", &b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(prdb_get_uint16(store, "u16", &u16));
    EXPECT_EQ(u16, 0x1234);
    EXPECT_TRUE(prdb_get_int16(store, "i16", &i16));
    EXPECT_EQ(i16, -2);
    EXPECT_TRUE(prdb_get_uint32(store, "u32", &u32));
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_TRUE(prdb_get_int32(store, "i32", &i32));
    EXPECT_EQ(i32, INT32_MIN);
    EXPECT_TRUE(prdb_get_uint64(store, "u64", &u64));
    EXPECT_EQ(u64, 0x0102030405060708ull);
    EXPECT_TRUE(prdb_get_int64(store, "i64", &i64));
    EXPECT_EQ(i64, -1);
    EXPECT_TRUE(prdb_get_float(store, "float", &f));
    EXPECT_EQ(f, 1.5f);
    EXPECT_TRUE(prdb_get_double(store, "double", &d));
    EXPECT_EQ(d, -2.25);
    // Signed and unsigned variants of one width share the bytes.
    EXPECT_TRUE(prdb_get_uint16(store, "i16", &u16));
    EXPECT_EQ(u16, 0xfffe);
    EXPECT_TRUE(prdb_get_uint64(store, "i64", &u64));
    EXPECT_EQ(u64, UINT64_MAX);

    char *s = nullptr;
    ASSERT_TRUE(prdb_get_string(store, "string", &s));
    EXPECT_EQ(memcmp(s, "abc", 4), 0);  // three characters and the NUL
    // The string getter hands over an allocated string that the caller must release with
    // pu_alloc_free, even when it is empty.
    pu_alloc_free(s);
    ASSERT_TRUE(prdb_get_string(store, "empty", &s));
    EXPECT_STREQ(s, "");
    pu_alloc_free(s);
    EXPECT_TRUE(prdb_commit(store));
}

// A numeric getter succeeds only when the stored value has exactly its width. On failure it leaves
// the output alone, so a default put there beforehand survives.
TEST_F(StoreTest, ValuesOfAnotherWidthOrMissingKeysFail) {
    write([&] {
        EXPECT_TRUE(prdb_set_uint16(store, "two", 7));
        EXPECT_TRUE(prdb_set_uint64(store, "eight", 7));
        EXPECT_TRUE(prdb_set_string(store, "text", "abcd"));
    });
    ASSERT_TRUE(prdb_begin_type(store, PRDB_TRANSACTION_READ));
    // The starting values differ from the stored 7, so an output written by a failing getter would
    // be noticed.
    uint32_t u32 = 99;
    uint16_t u16 = 99;
    float f = 99;
    pu_bool b = true;
    EXPECT_FALSE(prdb_get_uint32(store, "two", &u32));
    int32_t i32 = 99;
    EXPECT_FALSE(prdb_get_int32(store, "eight", &i32));
    EXPECT_EQ(i32, 99);
    EXPECT_FALSE(prdb_get_uint16(store, "eight", &u16));
    EXPECT_FALSE(prdb_get_bool(store, "two", &b));
    EXPECT_FALSE(prdb_get_float(store, "eight", &f));
    EXPECT_EQ(u32, 99u);
    EXPECT_EQ(u16, 99);
    EXPECT_TRUE(b);
    // Four bytes of text read as a 32-bit value are four bytes.
    EXPECT_TRUE(prdb_get_uint32(store, "text", &u32));
    // The stored bytes are 61 62 63 64; read with the low byte first they make 0x64636261. Only
    // the length is checked, not which setter wrote the value.
    EXPECT_EQ(u32, 0x64636261u);

    EXPECT_FALSE(prdb_get_uint32(store, "missing", &u32));
    char *s = nullptr;
    EXPECT_FALSE(prdb_get_string(store, "missing", &s));
    // The pointer stays null for a missing key, so there is nothing to free.
    EXPECT_EQ(s, nullptr);
    uint32_t length = 8;
    // A null buffer only asks for the length, yet a missing key is still a failure and not a
    // length of 0.
    EXPECT_FALSE(prdb_get_blob(store, "missing", nullptr, &length));
    EXPECT_TRUE(prdb_commit(store));
}

TEST_F(StoreTest, BoolIsTrueForAnyNonZeroNumber) {
    // The tool inserts the rows so that they can hold numbers other than the 0 and 1 that
    // prdb_set_bool stores. x'02000000' is 2 and x'00000080' is 0x80000000: a getter that looked
    // only at the lowest bit would miss both, and one that looked only at the first byte would
    // miss the second.
    ASSERT_EQ(pu_testing::run_command("sqlite3 " + shell_quote(path) +
                                      " \"INSERT INTO data VALUES ('two', x'02000000'), "
                                      "('high', x'00000080'), ('zero', x'00000000')\""),
              "");
    ASSERT_TRUE(prdb_begin_type(store, PRDB_TRANSACTION_READ));
    for (const char *key : {"two", "high", "zero"}) {
        pu_bool b = false;
        EXPECT_TRUE(prdb_get_bool(store, key, &b));
        EXPECT_EQ(b, strcmp(key, "zero") != 0) << key;
    }
    EXPECT_TRUE(prdb_commit(store));
}

// The length argument works both ways: it carries the buffer's size in and, on success, the
// value's size out.
TEST_F(StoreTest, BlobLengthsAndBuffers) {
    const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    write([&] { EXPECT_TRUE(prdb_set_blob(store, "b", value, sizeof value)); });
    ASSERT_TRUE(prdb_begin_type(store, PRDB_TRANSACTION_READ));
    uint32_t length = 0;
    // With a null buffer the incoming length of 0 does not matter; the call reports the 8 bytes
    // needed.
    EXPECT_TRUE(prdb_get_blob(store, "b", nullptr, &length));
    EXPECT_EQ(length, 8u);

    uint8_t small[4] = {0};
    length = sizeof small;
    // Eight bytes do not fit into four, so the call fails and length keeps the 4 passed in. A
    // caller cannot learn the needed size from this failure and has to ask with a null buffer.
    EXPECT_FALSE(prdb_get_blob(store, "b", small, &length));
    EXPECT_EQ(length, 4u);

    uint8_t big[16] = {0};
    // length has to be set again before each call because it doubles as the capacity. The 16 given
    // here comes back as 8, the bytes really used.
    length = sizeof big;
    EXPECT_TRUE(prdb_get_blob(store, "b", big, &length));
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(memcmp(big, value, 8), 0);
    EXPECT_TRUE(prdb_commit(store));
}

TEST_F(StoreTest, KeysExistRemoveAndClear) {
    write([&] {
        EXPECT_TRUE(prdb_set_uint32(store, "k", 1));
        EXPECT_TRUE(prdb_set_uint32(store, "k", 2));  // replaces, one row
        EXPECT_TRUE(prdb_set_string(store, "other", "x"));
        EXPECT_TRUE(prdb_set_string(store, "gone", "y"));
        EXPECT_TRUE(prdb_remove(store, "gone"));
        // Removing a key that does not exist counts as success.
        EXPECT_TRUE(prdb_remove(store, "never there"));
    });
    // The second set of "k" replaced the first, so one row with the value 2 is left; 78 is the
    // letter x.
    EXPECT_EQ(sqlite_tool(path, "SELECT key, hex(value) FROM data ORDER BY key"),
              "k|02000000\nother|78");

    ASSERT_TRUE(prdb_begin_type(store, PRDB_TRANSACTION_READ));
    pu_bool there = false;
    EXPECT_TRUE(prdb_exists(store, "k", &there));
    EXPECT_TRUE(there);
    // The return value says whether the lookup worked, and the answer is in there. An absent key
    // is therefore a successful call that gives false.
    EXPECT_TRUE(prdb_exists(store, "gone", &there));
    EXPECT_FALSE(there);
    pu_str_array keys;
    pu_str_array_init(&keys);
    EXPECT_TRUE(prdb_get_keys(store, &keys));
    std::set<std::string> got;
    for (uint32_t i = 0; i < pu_array_count(&keys.list); ++i)
        got.insert(pu_str_array_get_pos(&keys, i));
    EXPECT_EQ(got, (std::set<std::string>{"k", "other"}));
    pu_str_array_free(&keys);
    EXPECT_TRUE(prdb_commit(store));

    write([&] { EXPECT_TRUE(prdb_clear(store)); });
    EXPECT_EQ(sqlite_tool(path, "SELECT count(*) FROM data"), "0");
}

// Folder names may hold "%" and "_" or differ only by case; a lookup by one folder's prefix
// must not return another folder's keys.
TEST_F(StoreTest, PrefixesMatchLiterallyAndByCase) {
    // Most keys have a near miss beside them: as LIKE patterns, "a_" would also find "axb" and
    // "100%/" would also find "1000/movie". The two keys starting with 0xff are not valid UTF-8,
    // and 0xff has no next byte value, so a search range whose end is made by raising the prefix's
    // last byte needs a special case for them.
    const char *keys[] = {"a_b",
                          "axb",
                          "ab",
                          "A_b",
                          "a%c",
                          "abc",
                          "folder_1/x",
                          "folder11/x",
                          "Folder_1/y",
                          "folder_1",
                          "100%/movie",
                          "1000/movie",
                          "\xc3\xa9t\xc3\xa9/1",
                          "\xc3\xa9tx",
                          "\xff\xff",
                          "\xff\xfe"};
    write([&] {
        for (const char *k : keys) EXPECT_TRUE(prdb_set_bool(store, k, true)) << k;
    });
    // A key equal to the prefix counts as a match, as with "ab" and "folder_1". A prefix without
    // matches gives an empty result, and the lookup itself still succeeds.
    const struct {
        const char *prefix;
        std::set<std::string> expected;
    } cases[] = {
        {"a_", {"a_b"}},
        {"a%", {"a%c"}},
        {"A", {"A_b"}},
        {"ab", {"ab", "abc"}},
        {"folder_1/", {"folder_1/x"}},
        {"folder_1", {"folder_1/x", "folder_1"}},
        {"100%/", {"100%/movie"}},
        {"\xc3\xa9t\xc3\xa9", {"\xc3\xa9t\xc3\xa9/1"}},
        {"\xff", {"\xff\xff", "\xff\xfe"}},
        {"\xff\xff", {"\xff\xff"}},
        {"nothing", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(keys_by_prefix(c.prefix), c.expected) << c.prefix;
    // The empty prefix matches all 16 keys.
    EXPECT_EQ(keys_by_prefix("").size(), sizeof keys / sizeof keys[0]);
}

// Outside a transaction the key operations, commit and rollback are refused instead of starting
// one on their own.
TEST_F(StoreTest, KeyOperationsNeedATransaction) {
    uint32_t v = 0;
    pu_bool b = false;
    EXPECT_FALSE(prdb_set_uint32(store, "k", 1));
    EXPECT_FALSE(prdb_get_uint32(store, "k", &v));
    EXPECT_FALSE(prdb_exists(store, "k", &b));
    EXPECT_FALSE(prdb_clear(store));
    EXPECT_FALSE(prdb_commit(store));
    EXPECT_FALSE(prdb_rollback(store));
    // None of the refused calls may leave the lock taken, or other threads would wait for a
    // transaction that does not exist.
    EXPECT_TRUE(lock_free_for_others());
}

TEST_F(StoreTest, RollbackDiscardsTheTransaction) {
    write([&] { EXPECT_TRUE(prdb_set_string(store, "kept", "1")); });
    ASSERT_TRUE(prdb_begin(store));
    EXPECT_TRUE(prdb_set_string(store, "kept", "2"));
    EXPECT_TRUE(prdb_set_string(store, "new", "3"));
    EXPECT_TRUE(prdb_rollback(store));
    // 31 is the character "1": the overwritten value is back and the new key is gone.
    EXPECT_EQ(sqlite_tool(path, "SELECT key, hex(value) FROM data"), "kept|31");
    EXPECT_TRUE(lock_free_for_others());
}

TEST_F(StoreTest, SecondBeginOnTheOwningThreadFailsWithoutKeepingTheLock) {
    ASSERT_TRUE(prdb_begin(store));
    EXPECT_TRUE(prdb_set_uint16(store, "k", 5));
    // The owning thread gets a failure here instead of waiting for itself.
    EXPECT_FALSE(prdb_begin(store));
    EXPECT_FALSE(prdb_begin_type(store, PRDB_TRANSACTION_READ));
    // The refused begins must not release the lock that the first one holds. The check after the
    // commit covers the other side: a single commit must free it, so they may not have added a
    // hold either.
    EXPECT_FALSE(lock_free_for_others());
    EXPECT_TRUE(prdb_commit(store));
    EXPECT_TRUE(lock_free_for_others());
    EXPECT_EQ(stored("k"), "blob:0500");

    // Neither number is accepted as a transaction type, and the refusal must leave the lock free.
    for (int type : {0, 3}) {
        EXPECT_FALSE(prdb_begin_type(store, type));
        EXPECT_TRUE(lock_free_for_others());
    }
}

TEST_F(StoreTest, TransactionsOfOneStoreFollowOneAnotherAcrossThreads) {
    ASSERT_TRUE(prdb_begin(store));
    EXPECT_TRUE(prdb_set_uint32(store, "n", 1));
    // started is set before the other thread calls prdb_begin and began only after it succeeds, so
    // started without began means that the thread is still held up. seen can be a plain integer
    // because it is read after the join.
    std::atomic<bool> started{false}, began{false};
    uint32_t seen = 0;
    std::thread other([&] {
        started = true;
        if (prdb_begin(store)) {
            began = true;
            prdb_get_uint32(store, "n", &seen);
            prdb_set_uint32(store, "n", seen + 1);
            prdb_commit(store);
        }
    });
    ASSERT_TRUE(wait_for(started));
    // Leaves the other thread time to reach prdb_begin and, if the lock did not hold it back, to
    // get through.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(began.load());
    // The commit has to come before the join, since the other thread cannot finish until this
    // transaction ends.
    EXPECT_TRUE(prdb_commit(store));
    other.join();
    EXPECT_TRUE(began.load());
    // The other thread read the committed 1 and stored 1 + 1, hence the bytes 02 00 00 00 below.
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(stored("n"), "blob:02000000");
}

TEST_F(StoreTest, FreeingInsideATransactionRollsItBack) {
    ASSERT_TRUE(prdb_begin(store));
    EXPECT_TRUE(prdb_set_string(store, "unfinished", "x"));
    prdb_free(store);
    // Keeps TearDown from freeing the store a second time.
    store = nullptr;
    EXPECT_EQ(sqlite_tool(path, "SELECT count(*) FROM data"), "0");
    EXPECT_FALSE(file_exists(path + ".rec"));
}

// ---- creation ----

TEST(StoreCreation, MissingFileComesFromTheDefaultOrTheGivenTemplate) {
    pu_testing::scratch_dir dir;
    std::string path = dir.file("kv.db");

    // A failed creation must not leave an empty or partial file at path, as the next check shows.
    EXPECT_EQ(prdb_sqlite_create(path.c_str()), nullptr);  // no template at all
    EXPECT_FALSE(file_exists(path));

    std::string other = dir.file("template.sqlite");
    make_template(other);
    EXPECT_EQ(prdb_sqlite_create2(path.c_str(), dir.file("absent").c_str()), nullptr);
    prdb *store = prdb_sqlite_create2(path.c_str(), other.c_str());
    ASSERT_NE(store, nullptr);
    // The first 100 bytes are SQLite's file header, with fields such as the change counter that
    // may differ between the copy and its template. The comparison starts after them.
    EXPECT_EQ(read_file(path).substr(100), read_file(other).substr(100));
    EXPECT_STREQ(store->db->backup_path, other.c_str());
    prdb_free(store);

    // Removing the file makes the next creation start from a missing file again, this time with
    // the default template.
    ASSERT_EQ(unlink(path.c_str()), 0);
    make_template(path + ".bak");
    store = prdb_sqlite_create(path.c_str());
    ASSERT_NE(store, nullptr);
    // Right after creation the store holds no connection.
    EXPECT_EQ(store->connection, nullptr);
    EXPECT_EQ(read_file(path).substr(100), read_file(path + ".bak").substr(100));
    prdb_free(store);
}

TEST(StoreCreation, DamagedFileIsReplacedAndAStoredValueSurvivesReopening) {
    pu_testing::scratch_dir dir;
    std::string path = dir.file("kv.db");
    make_template(path + ".bak");
    // Seven bytes of text are not an SQLite database. Creation has to move them unchanged to path
    // + ".damaged" and still return a working store.
    ASSERT_TRUE(write_file(path, "damaged"));
    prdb *store = prdb_sqlite_create(path.c_str());
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(read_file(path + ".damaged"), "damaged");
    ASSERT_TRUE(prdb_begin(store));
    EXPECT_TRUE(prdb_set_int32(store, "k", -5));
    EXPECT_TRUE(prdb_commit(store));
    prdb_free(store);

    // This time the file is sound and must be kept. If it were filled from the template again, the
    // key would be missing.
    store = prdb_sqlite_create(path.c_str());
    ASSERT_NE(store, nullptr);
    int32_t v = 0;
    ASSERT_TRUE(prdb_begin_type(store, PRDB_TRANSACTION_READ));
    EXPECT_TRUE(prdb_get_int32(store, "k", &v));
    EXPECT_TRUE(prdb_commit(store));
    EXPECT_EQ(v, -5);
    prdb_free(store);
}

// A commit that fails ends the transaction and frees the store for other threads.
TEST(StoreCommit, FailedCommitEndsTheTransaction) {
    pu_testing::scratch_dir dir;
    std::string path = dir.file("kv.db");
    // The second script goes into the template after the schema, so the store created from it
    // carries both.
    make_database(path + ".bak", {store_schema(), fixture("commit_fails.sql")});
    prdb *store = prdb_sqlite_create(path.c_str());
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(prdb_begin(store));
    EXPECT_TRUE(prdb_set_string(store, "ordinary", "x"));
    // Both sets succeed; the failure appears only at the commit, so callers must check the
    // commit's result as well.
    EXPECT_TRUE(prdb_set_string(store, "poison", "x"));
    EXPECT_FALSE(prdb_commit(store));
    // The connection is given up even though the commit failed. A caller must not follow a failed
    // commit with a rollback, which finds no transaction and fails too.
    EXPECT_EQ(store->connection, nullptr);
    EXPECT_FALSE(prdb_rollback(store));  // nothing left to roll back
    bool free_ = false;
    // The same check as lock_free_for_others, written out because this test does not use the
    // fixture.
    std::thread([&] {
        free_ = pu_mutex_trylock(&store->lock);
        if (free_) pu_mutex_unlock(&store->lock);
    }).join();
    EXPECT_TRUE(free_);
    // "ordinary" is gone together with "poison": a failed commit keeps nothing of its transaction.
    EXPECT_EQ(sqlite_tool(path, "SELECT count(*) FROM data"), "0");
    EXPECT_FALSE(file_exists(path + ".rec"));

    // The same store object must stay usable afterwards; 79 is the letter y.
    ASSERT_TRUE(prdb_begin(store));
    EXPECT_TRUE(prdb_set_string(store, "ordinary", "y"));
    EXPECT_TRUE(prdb_commit(store));
    EXPECT_EQ(sqlite_tool(path, "SELECT key, hex(value) FROM data"), "ordinary|79");
    prdb_free(store);
}

}  // namespace
