// Byte packing: byte order of every width, float bit patterns, unaligned buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "util/pu_pack.h"

namespace {

// Packs integers and floats, compares the raw bytes with the expected layout, and unpacks them
// again to show that nothing was lost. The plain functions put the lowest byte first, the _big
// ones the highest. This helper copies a span into a vector, so that a mismatch compares and
// prints by content.
std::vector<uint8_t> bytes(const uint8_t *p, size_t n) {
    return std::vector<uint8_t>(p, p + n);
}

TEST(PuPack, IntegersInBothOrders) {
    // One skipped byte plus the widest value, 8 bytes, gives 9.
    uint8_t buf[9];
    uint8_t *p = buf + 1;  // deliberately unaligned

    pu_uint16_pack(p, 0x0102);
    EXPECT_EQ(bytes(p, 2), (std::vector<uint8_t>{0x02, 0x01}));
    pu_uint16_pack_big(p, 0x0102);
    EXPECT_EQ(bytes(p, 2), (std::vector<uint8_t>{0x01, 0x02}));

    pu_uint32_pack_big(p, 0x01020304);
    EXPECT_EQ(bytes(p, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    uint32_t v32 = 0;
    pu_uint32_unpack_big(p, &v32);
    EXPECT_EQ(v32, 0x01020304u);
    pu_uint32_pack(p, 0x01020304);
    EXPECT_EQ(bytes(p, 4), (std::vector<uint8_t>{4, 3, 2, 1}));
    pu_uint32_unpack(p, &v32);
    EXPECT_EQ(v32, 0x01020304u);

    pu_uint64_pack(p, 0x0102030405060708ull);
    EXPECT_EQ(bytes(p, 8), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    pu_uint64_pack_big(p, 0x0102030405060708ull);
    EXPECT_EQ(bytes(p, 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(PuPack, RoundTripsKeepHighBits) {
    uint8_t buf[8];
    // Set high bits expose a byte that is sign-extended, or shifted in a type too narrow, when the
    // value is put together again.
    const uint64_t v64s[] = {0, 1, 0x8000000000000000ull, 0xffffffffffffffffull,
                             0xfedcba9876543210ull};
    for (uint64_t v : v64s) {
        uint64_t out = 0;
        pu_uint64_pack(buf, v);
        pu_uint64_unpack(buf, &out);
        EXPECT_EQ(out, v);
        pu_uint64_pack_big(buf, v);
        pu_uint64_unpack_big(buf, &out);
        EXPECT_EQ(out, v);
    }
    uint16_t v16 = 0;
    // Both bytes have their top bit set, which checks the same for 16 bits.
    pu_uint16_pack_big(buf, 0xff80);
    pu_uint16_unpack_big(buf, &v16);
    EXPECT_EQ(v16, 0xff80);
    pu_uint16_pack(buf, 0xff80);
    pu_uint16_unpack(buf, &v16);
    EXPECT_EQ(v16, 0xff80);
}

TEST(PuPack, FloatsAreTheirIeeePatterns) {
    uint8_t buf[8];
    pu_float32_pack_big(buf, 1.0f);
    EXPECT_EQ(bytes(buf, 4), (std::vector<uint8_t>{0x3f, 0x80, 0x00, 0x00}));
    // -2.5 is -1.25 * 2^1: sign 1, exponent 127 + 1 = 128 and fraction 0.25 give 0xc0200000,
    // stored here lowest byte first.
    pu_float32_pack(buf, -2.5f);
    EXPECT_EQ(bytes(buf, 4), (std::vector<uint8_t>{0x00, 0x00, 0x20, 0xc0}));
    float f = 0;
    pu_float32_unpack(buf, &f);
    EXPECT_EQ(f, -2.5f);

    pu_float64_pack_big(buf, 1.0);
    EXPECT_EQ(bytes(buf, 8), (std::vector<uint8_t>{0x3f, 0xf0, 0, 0, 0, 0, 0, 0}));
    double d = 0;
    pu_float64_unpack_big(buf, &d);
    EXPECT_EQ(d, 1.0);
    pu_float64_pack(buf, 0.1);
    pu_float64_unpack(buf, &d);
    EXPECT_EQ(d, 0.1);
    // The sign and upper exponent bits come last in this order; for 0.1 that byte is 0x3f.
    EXPECT_EQ(buf[7], 0x3f);
}

TEST(PuPack, HostOrder) {
    uint32_t probe = 1;
    uint8_t first;
    // The byte at the lowest address is 1 on a little-endian host and 0 on a big-endian one, which
    // gives an answer independent of the functions under test.
    std::memcpy(&first, &probe, 1);
    EXPECT_EQ(pu_endian_is_little(), first == 1);
    EXPECT_NE(pu_endian_is_little(), pu_endian_is_big());
    EXPECT_EQ(pu_endian_get(), first == 1 ? 1 : 0);
}

}  // namespace
