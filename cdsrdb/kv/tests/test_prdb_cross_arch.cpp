// The key/value store's files across architectures: a store written by the x86_64 build and
// one written by the 32-bit ARM build read back with every value in either build, and the
// rows a build writes are byte for byte those of both files. The values sit where 32- and
// 64-bit builds part: widths above 32 bits, sign bits, IEEE bit patterns, text and bytes
// with NULs.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "cdsrdb/kv/prdb.h"
#include "cdsrdb/kv/tests/prdb_test_support.h"
#include "testing/pu_cross_arch.h"
#include "util/pu_alloc.h"

using namespace prdb_testing;

namespace {

const char kName[] = "kv";
const std::string kFixtures = std::string(PU_TEST_FIXTURE_DIR) + "/cross_arch";

const uint8_t kBlob[] = {0x00, 0xff, 0x01, 0x80, 0x7f, 0x00, 0x10, 0x20, 0x30};

void write_values(prdb *store) {
    ASSERT_TRUE(prdb_begin(store));
    EXPECT_TRUE(prdb_set_bool(store, "bool/true", true));
    EXPECT_TRUE(prdb_set_uint16(store, "u16/max", UINT16_MAX));
    EXPECT_TRUE(prdb_set_int16(store, "i16/min", INT16_MIN));
    EXPECT_TRUE(prdb_set_uint32(store, "u32/max", UINT32_MAX));
    EXPECT_TRUE(prdb_set_int32(store, "i32/min", INT32_MIN));
    EXPECT_TRUE(prdb_set_uint64(store, "u64/above-32-bits", 0x0000000140000000ull));
    EXPECT_TRUE(prdb_set_uint64(store, "u64/max", UINT64_MAX));
    EXPECT_TRUE(prdb_set_int64(store, "i64/min", INT64_MIN));
    EXPECT_TRUE(prdb_set_int64(store, "i64/seconds-after-2038", 4102444800ll));
    EXPECT_TRUE(prdb_set_float(store, "float/third", 1.0f / 3.0f));
    EXPECT_TRUE(prdb_set_double(store, "double/tiny", 4.9406564584124654e-324));
    EXPECT_TRUE(prdb_set_double(store, "double/negative-zero", -0.0));
    EXPECT_TRUE(prdb_set_string(store, "string/utf-8", "M\xc3\xbcsik \xe2\x98\x83"));
    EXPECT_TRUE(prdb_set_blob(store, "blob/bytes", kBlob, sizeof kBlob));
    ASSERT_TRUE(prdb_commit(store));
}

void check_values(prdb *store) {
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
    EXPECT_TRUE(prdb_get_bool(store, "bool/true", &b) && b);
    EXPECT_TRUE(prdb_get_uint16(store, "u16/max", &u16));
    EXPECT_EQ(u16, UINT16_MAX);
    EXPECT_TRUE(prdb_get_int16(store, "i16/min", &i16));
    EXPECT_EQ(i16, INT16_MIN);
    EXPECT_TRUE(prdb_get_uint32(store, "u32/max", &u32));
    EXPECT_EQ(u32, UINT32_MAX);
    EXPECT_TRUE(prdb_get_int32(store, "i32/min", &i32));
    EXPECT_EQ(i32, INT32_MIN);
    EXPECT_TRUE(prdb_get_uint64(store, "u64/above-32-bits", &u64));
    EXPECT_EQ(u64, 0x0000000140000000ull);
    EXPECT_TRUE(prdb_get_uint64(store, "u64/max", &u64));
    EXPECT_EQ(u64, UINT64_MAX);
    EXPECT_TRUE(prdb_get_int64(store, "i64/min", &i64));
    EXPECT_EQ(i64, INT64_MIN);
    EXPECT_TRUE(prdb_get_int64(store, "i64/seconds-after-2038", &i64));
    EXPECT_EQ(i64, 4102444800ll);
    EXPECT_TRUE(prdb_get_float(store, "float/third", &f));
    EXPECT_EQ(f, 1.0f / 3.0f);
    EXPECT_TRUE(prdb_get_double(store, "double/tiny", &d));
    EXPECT_EQ(d, 4.9406564584124654e-324);
    EXPECT_TRUE(prdb_get_double(store, "double/negative-zero", &d));
    EXPECT_TRUE(d == 0.0 && std::signbit(d));
    char *s = nullptr;
    ASSERT_TRUE(prdb_get_string(store, "string/utf-8", &s));
    EXPECT_STREQ(s, "M\xc3\xbcsik \xe2\x98\x83");
    pu_alloc_free(s);
    uint8_t blob[32];
    uint32_t length = sizeof blob;
    ASSERT_TRUE(prdb_get_blob(store, "blob/bytes", blob, &length));
    ASSERT_EQ(length, sizeof kBlob);
    EXPECT_EQ(memcmp(blob, kBlob, sizeof kBlob), 0);
    EXPECT_TRUE(prdb_commit(store));
}

// Every row as the sqlite3 tool shows it, in key order.
std::string rows(const std::string &path) {
    return sqlite_tool(path, "SELECT key, typeof(value), hex(value) FROM data ORDER BY key");
}

class StoreAcrossArchitectures : public ::testing::Test {
protected:
    // A store on the file at path, with a fresh template beside it.
    prdb *open(const std::string &path) {
        make_template(path + ".bak");
        return prdb_sqlite_create(path.c_str());
    }

    pu_testing::scratch_dir dir;
};

TEST_F(StoreAcrossArchitectures, FilesOfEitherArchitectureReadBackHere) {
    for (const auto &arch : pu_testing::cross_architectures()) {
        SCOPED_TRACE("written by the " + arch + " build");
        std::string path = dir.file("kv_" + arch + ".db"), error;
        ASSERT_TRUE(pu_testing::unpack_cross_fixture(kFixtures, kName, arch, path, &error))
            << error;
        prdb *store = open(path);
        ASSERT_NE(store, nullptr);
        check_values(store);
        // And back: the same file takes this build's writes and still reads.
        write_values(store);
        check_values(store);
        prdb_free(store);
    }
}

TEST_F(StoreAcrossArchitectures, WrittenRowsEqualThoseOfBothArchitectures) {
    std::string path = dir.file("kv.db");
    prdb *store = open(path);
    ASSERT_NE(store, nullptr);
    write_values(store);
    prdb_free(store);
    std::string here = rows(path);
    ASSERT_NE(here, "");
    for (const auto &arch : pu_testing::cross_architectures()) {
        std::string other = dir.file("kv_" + arch + ".db"), error;
        ASSERT_TRUE(pu_testing::unpack_cross_fixture(kFixtures, kName, arch, other, &error))
            << error;
        EXPECT_EQ(rows(other), here) << "written by the " << arch << " build";
    }
}

// The writer of this build's fixture (testing/make-cross-arch-fixtures).
TEST_F(StoreAcrossArchitectures, DISABLED_WriteFixture) {
    if (!pu_testing::cross_fixture_write_requested())
        GTEST_SKIP() << "PU_CROSS_ARCH_WRITE=1 not set";
    std::string path = dir.file("kv.db"), error;
    prdb *store = open(path);
    ASSERT_NE(store, nullptr);
    write_values(store);
    prdb_free(store);
    ASSERT_TRUE(pu_testing::pack_cross_fixture(path, kFixtures, kName, &error)) << error;
}

}  // namespace
