// Tests of the typed key/value accessor on the table reg of a schedule database: the stored
// bytes as the sqlite3 tool reads them (hex(value)), the exact-width getters, blobs with their
// capacity, byte entries and the independence of ids.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cdsrdb/kv/prdb_sqlite_db.h"
#include "control/kvtable.h"
#include "control/tests/xsrs_test_db.h"
#include "util/pu_alloc.h"

namespace {

// Drives the kvtable calls through one open write transaction on a fresh database file and
// compares the results with what a separate SQL query sees on disk. SetUp builds the chain of
// file, database object, connection, table accessor and transaction, and TearDown frees the last
// three objects in reverse order. A test that wants to look at the stored bytes has to call
// commit() first and stored() after it, because uncommitted writes are invisible outside the
// connection. Tests that use only the getters need no commit, since a connection sees its own
// writes.
class KvtableTest : public ::testing::Test {
protected:
    // An ASSERT that fails here makes gtest skip the test body but still run TearDown, which is
    // why the pointers below start as nullptr. The transaction comes last because the tests expect
    // to write at once.
    void SetUp() override {
        path = xsrs_test::make_database(dir, "kv.db");
        db = prdb_sqlite_db_create(path.c_str());
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(prdb_sqlite_db_set_backup_path(db, (path + ".bak").c_str()));
        ASSERT_TRUE(prdb_sqlite_db_verify(db));
        ASSERT_TRUE(prdb_sqlite_db_open_connection(db, &c));
        t = kvtable_create("reg");
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(prdb_connection_begin_type(c, PRDB_TRANSACTION_WRITE));
    }
    void TearDown() override {
        kvtable_free(t);
        prdb_connection_free(c);
        prdb_sqlite_db_free(db);
    }
    // Ends the current transaction and opens another, so the test can go on writing afterwards.
    // The ASSERTs return only from this helper, not from the calling test.
    void commit() {
        ASSERT_TRUE(prdb_connection_commit(c));
        ASSERT_TRUE(prdb_connection_begin_type(c, PRDB_TRANSACTION_WRITE));
    }
    // Goes to the file by path, not through the connection c. The key is pasted into the SQL as it
    // is, so it must not contain a single quote.
    std::string stored(int id, const std::string &key) {
        return xsrs_test::sql(path, "SELECT hex(value) FROM reg WHERE id = " + std::to_string(id) +
                                        " AND key = '" + key + "'");
    }

    // Declared first and so destroyed last, after the members that depend on the directory.
    pu_testing::scratch_dir dir;
    std::string path;
    prdb_sqlite_db *db = nullptr;
    prdb_connection *c = nullptr;
    kvtable *t = nullptr;
};

// Each setter's bytes as the tool reads them, and what the getters of each width make of them.
TEST_F(KvtableTest, SettersStoreLittleEndianAndGettersDemandTheirWidth) {
    // One case: set writes key k under id 0, hex is the stored value in upper-case digits, and get
    // reads it back. Where get_ok is false, get returns the getter's own result, so the row passes
    // only if the getter refuses the value.
    struct row {
        const char *name;
        std::function<bool(kvtable *, prdb_connection *)> set;
        const char *hex;
        std::function<bool(kvtable *, prdb_connection *)> get;  // reads it back as expected
        bool get_ok;
    };
    const std::vector<row> rows = {
        {"bool true",
         [](kvtable *t, prdb_connection *c) { return kvtable_set_bool(t, c, 0, "k", true); },
         "01000000",
         [](kvtable *t, prdb_connection *c) {
             pu_bool v = false;
             return kvtable_get_bool(t, c, 0, "k", &v) && v;
         },
         true},
        {"bool from a 4-byte 7 is true",
         [](kvtable *t, prdb_connection *c) { return kvtable_set_uint32(t, c, 0, "k", 7); },
         "07000000",
         [](kvtable *t, prdb_connection *c) {
             // A bool occupies four bytes, so the 4-byte 7 has the right width, and a nonzero
             // number counts as true.
             pu_bool v = false;
             return kvtable_get_bool(t, c, 0, "k", &v) && v;
         },
         true},
        {"bool of a uint8 fails",
         [](kvtable *t, prdb_connection *c) { return kvtable_set_uint8(t, c, 0, "k", 1); }, "01",
         [](kvtable *t, prdb_connection *c) {
             // The single byte 01 is refused although its value would be a valid bool: width
             // decides, not content.
             pu_bool v = false;
             return kvtable_get_bool(t, c, 0, "k", &v);
         },
         false},
        {"int8 -2",
         [](kvtable *t, prdb_connection *c) { return kvtable_set_int8(t, c, 0, "k", -2); }, "FE",
         [](kvtable *t, prdb_connection *c) {
             int8_t v = 0;
             return kvtable_get_int8(t, c, 0, "k", &v) && v == -2;
         },
         true},
        {"uint16 read as int16",
         [](kvtable *t, prdb_connection *c) { return kvtable_set_uint16(t, c, 0, "k", 0xFFFE); },
         "FEFF",
         [](kvtable *t, prdb_connection *c) {
             // Signedness is not stored. 0xFFFE is written as FE FF, and the same two bytes read
             // as a signed 16-bit number give -2.
             int16_t v = 0;
             return kvtable_get_int16(t, c, 0, "k", &v) && v == -2;
         },
         true},
        {"uint16 read as uint32 fails",
         [](kvtable *t, prdb_connection *c) { return kvtable_set_uint16(t, c, 0, "k", 0x0102); },
         "0201",
         [](kvtable *t, prdb_connection *c) {
             // Two stored bytes are not widened to four, even though 0x0102 would fit.
             uint32_t v = 0;
             return kvtable_get_uint32(t, c, 0, "k", &v);
         },
         false},
        {"int32 -1",
         [](kvtable *t, prdb_connection *c) { return kvtable_set_int32(t, c, 0, "k", -1); },
         "FFFFFFFF",
         [](kvtable *t, prdb_connection *c) {
             uint32_t v = 0;
             return kvtable_get_uint32(t, c, 0, "k", &v) && v == 4294967295u;
         },
         true},
        {"uint64",
         [](kvtable *t, prdb_connection *c) {
             return kvtable_set_uint64(t, c, 0, "k", 0x0102030405060708ull);
         },
         "0807060504030201",
         [](kvtable *t, prdb_connection *c) {
             uint64_t v = 0;
             return kvtable_get_uint64(t, c, 0, "k", &v) && v == 0x0102030405060708ull;
         },
         true},
        {"int64 read as int32 fails",
         [](kvtable *t, prdb_connection *c) { return kvtable_set_int64(t, c, 0, "k", 5); },
         "0500000000000000",
         [](kvtable *t, prdb_connection *c) {
             // Eight bytes are not narrowed either, although 5 fits in an int32.
             int32_t v = 0;
             return kvtable_get_int32(t, c, 0, "k", &v);
         },
         false},
        {"float 1.5",
         [](kvtable *t, prdb_connection *c) { return kvtable_set_float(t, c, 0, "k", 1.5f); },
         "0000C03F",
         [](kvtable *t, prdb_connection *c) {
             // 1.5f is 0x3FC00000 in IEEE 754, which gives 0000C03F with the low byte first. The
             // value is exact in binary, so == is a fair comparison.
             float v = 0;
             return kvtable_get_float(t, c, 0, "k", &v) && v == 1.5f;
         },
         true},
        {"double -0.25",
         [](kvtable *t, prdb_connection *c) { return kvtable_set_double(t, c, 0, "k", -0.25); },
         "000000000000D0BF",
         [](kvtable *t, prdb_connection *c) {
             double v = 0;
             return kvtable_get_double(t, c, 0, "k", &v) && v == -0.25;
         },
         true},
        {"string",
         [](kvtable *t, prdb_connection *c) { return kvtable_set_string(t, c, 0, "k", "ab"); },
         "6162",
         [](kvtable *t, prdb_connection *c) {
             // The getter hands over an allocated string, which the caller releases with
             // pu_alloc_free. The stored 6162 shows that no terminating zero is written.
             char *s = nullptr;
             const bool ok = kvtable_get_string(t, c, 0, "k", &s) && std::string(s) == "ab";
             pu_alloc_free(s);
             return ok;
         },
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(r.set(t, c));
        commit();
        EXPECT_EQ(stored(0, "k"), r.hex);
        // The rows share one key, so a count of 1 shows that a setter replaces the earlier entry,
        // whatever its width, and adds no second one.
        EXPECT_EQ(xsrs_test::sql(path, "SELECT COUNT(*) FROM reg WHERE key = 'k'"), "1");
        EXPECT_EQ(r.get(t, c), r.get_ok);
    }
}

TEST_F(KvtableTest, MissingKeysFailAndCountIsZero) {
    // Starts at 9 so that the check below can tell an untouched output from one set to zero on
    // failure.
    uint32_t v = 9;
    EXPECT_FALSE(kvtable_get_uint32(t, c, 0, "absent", &v));
    EXPECT_EQ(v, 9u);
    uint32_t n = 9;
    // An id without entries is a successful answer of 0, unlike a getter on an absent key, which
    // fails.
    ASSERT_TRUE(kvtable_count(t, c, 3, &n));
    EXPECT_EQ(n, 0u);
    pu_bool e = true;
    // The return value says that the lookup worked; whether the key is there comes back in e.
    ASSERT_TRUE(kvtable_exists(t, c, 0, "absent", &e));
    EXPECT_FALSE(e);
    pu_uchar_array a;
    pu_uchar_array_init(&a);
    EXPECT_FALSE(kvtable_get_string_to_array(t, c, 0, "absent", &a));
    pu_array_free(&a);
}

TEST_F(KvtableTest, BlobsRespectTheCapacity) {
    // The leading zero byte would cut the blob to nothing if it were handled as a C string.
    const uint8_t bytes[5] = {0, 1, 2, 3, 0xFF};
    ASSERT_TRUE(kvtable_set_blob(t, c, 0, "b", bytes, 5));
    uint8_t out[8] = {};
    // length is the capacity going in and the blob's size coming out. With 4 for a 5-byte blob the
    // call fails and leaves it at 4; with 8 it succeeds and sets it to 5.
    uint32_t length = 4;
    EXPECT_FALSE(kvtable_get_blob(t, c, 0, "b", out, &length));
    EXPECT_EQ(length, 4u);
    length = 8;
    ASSERT_TRUE(kvtable_get_blob(t, c, 0, "b", out, &length));
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(0, memcmp(out, bytes, 5));
    pu_uchar_array a;
    pu_uchar_array_init(&a);
    // Filled beforehand to show that the getter replaces the content: appending would give 3 + 5 =
    // 8 bytes instead of 5.
    ASSERT_TRUE(pu_uchar_array_cats(&a, "old"));
    ASSERT_TRUE(kvtable_get_string_to_array(t, c, 0, "b", &a));
    EXPECT_EQ(a.used, 5u);
    pu_array_free(&a);
    commit();
    EXPECT_EQ(stored(0, "b"), "00010203FF");
}

TEST_F(KvtableTest, ByteEntriesKeysAndIdsAreIndependent) {
    // Written out of alphabetical order, and with mixed widths, so that the checks below show both
    // the sorting by key and the selection by size.
    ASSERT_TRUE(kvtable_set_uint8(t, c, 1, "zeta", 9));
    ASSERT_TRUE(kvtable_set_uint32(t, c, 1, "beta", 4));
    ASSERT_TRUE(kvtable_set_int8(t, c, 1, "alpha", -1));
    ASSERT_TRUE(kvtable_set_uint64(t, c, 1, "gamma", 8));
    ASSERT_TRUE(kvtable_set_uint8(t, c, 2, "alpha", 5));
    pu_str_array keys;
    pu_str_array_init(&keys);
    pu_uchar_array bytes;
    pu_uchar_array_init(&bytes);
    // Picks only the entries whose value is one byte long, here alpha and zeta, and fills two
    // parallel arrays: position i in bytes belongs to key i. The int8 -1 comes back as the raw
    // byte 0xFF.
    ASSERT_TRUE(kvtable_get_byte_entries(t, c, 1, &keys, &bytes));
    ASSERT_EQ(pu_array_count(&keys.list), 2u);
    EXPECT_STREQ(pu_str_array_get_pos(&keys, 0), "alpha");
    EXPECT_STREQ(pu_str_array_get_pos(&keys, 1), "zeta");
    ASSERT_EQ(bytes.used, 2u);
    EXPECT_EQ(pu_uchar_array_get_pos(&bytes, 0), 0xFF);
    EXPECT_EQ(pu_uchar_array_get_pos(&bytes, 1), 9);
    // Emptied first, so the 4 counted below are the keys from kvtable_get_keys alone: alpha, beta,
    // gamma, zeta.
    pu_str_array_truncate(&keys);
    ASSERT_TRUE(kvtable_get_keys(t, c, 1, &keys));
    ASSERT_EQ(pu_array_count(&keys.list), 4u);
    EXPECT_STREQ(pu_str_array_get_pos(&keys, 1), "beta");
    uint32_t n = 0;
    ASSERT_TRUE(kvtable_count(t, c, 1, &n));
    EXPECT_EQ(n, 4u);

    ASSERT_TRUE(kvtable_delete(t, c, 1, "beta"));
    // Removes the three entries left under id 1. The alpha of id 2 has to survive, which the read
    // of 5 below confirms.
    ASSERT_TRUE(kvtable_delete_id(t, c, 1));
    ASSERT_TRUE(kvtable_count(t, c, 1, &n));
    EXPECT_EQ(n, 0u);
    uint8_t v = 0;
    ASSERT_TRUE(kvtable_get_uint8(t, c, 2, "alpha", &v));
    EXPECT_EQ(v, 5);
    // Unlike the delete by id, this empties the table across ids, so the entry of id 2 goes too.
    ASSERT_TRUE(kvtable_clear(t, c));
    EXPECT_FALSE(kvtable_get_uint8(t, c, 2, "alpha", &v));
    pu_str_array_free(&keys);
    pu_array_free(&bytes);
}

// A failed setter inside a transaction leaves nothing the caller cannot roll back.
TEST_F(KvtableTest, ValuesStayWithinTheCallersTransaction) {
    ASSERT_TRUE(kvtable_set_int32(t, c, 0, "update_id", 3));
    ASSERT_TRUE(prdb_connection_rollback(c));
    // The rollback ended the transaction, so the read needs a new one, and it finds no trace of
    // the value set before.
    ASSERT_TRUE(prdb_connection_begin_type(c, PRDB_TRANSACTION_READ));
    int32_t v = 0;
    EXPECT_FALSE(kvtable_get_int32(t, c, 0, "update_id", &v));
    ASSERT_TRUE(prdb_connection_rollback(c));
    // Restores the open write transaction that SetUp left, so TearDown meets the usual state.
    ASSERT_TRUE(prdb_connection_begin_type(c, PRDB_TRANSACTION_WRITE));
}

}  // namespace
