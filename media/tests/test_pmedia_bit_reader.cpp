// The media parsers' bit reader: fields across byte borders, reads and skips at and past the
// end, and the Exp-Golomb codes with their size limits.
#include <gtest/gtest.h>

#include "media/pmedia_bit_reader.h"

namespace {

TEST(BitReader, FieldsAcrossBytesAndTheEnd) {
    const uint8_t d[] = {0xA5, 0x3C, 0xFF, 0x01};
    pmedia_bit_reader r;
    pmedia_bit_reader_init(&r, d, sizeof d);
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    ASSERT_TRUE(pmedia_bit_read8(&r, 3, &a));
    EXPECT_EQ(a, 5u);  // 101
    // The last five bits of 0xA5 (00101) join the first four of 0x3C (0011), so this field depends
    // on the 3-bit read before it.
    ASSERT_TRUE(pmedia_bit_read16(&r, 9, &b));
    EXPECT_EQ(b, 0x53u);  // 0 0101 0011
    ASSERT_TRUE(pmedia_bit_read32(&r, 20, &c));
    EXPECT_EQ(c, 0xCFF01u);
    EXPECT_EQ(pmedia_bit_remaining(&r), 0u);
    // Counted in whole bytes: 3 + 9 + 20 = 32 bits give 4.
    EXPECT_EQ(pmedia_bit_position(&r), 4u);
    EXPECT_FALSE(pmedia_bit_read8(&r, 1, &a));

    pmedia_bit_reader_init(&r, d, sizeof d);
    EXPECT_FALSE(pmedia_bit_read8(&r, 9, &a)) << "more bits than the type holds";
    // One bit would fit the type and the data, but the failure sticks until the next init, so the
    // cases below start with one.
    EXPECT_FALSE(pmedia_bit_read8(&r, 1, &a)) << "a failed read ends the reader";

    pmedia_bit_reader_init(&r, d, sizeof d);
    EXPECT_TRUE(pmedia_bit_skip(&r, 31));
    // 31 / 8 rounds down: a partly read byte does not count.
    EXPECT_EQ(pmedia_bit_position(&r), 3u);
    // One bit is left, so skipping two fails, and the 1-bit read after it then fails as well.
    EXPECT_FALSE(pmedia_bit_skip(&r, 2));
    EXPECT_FALSE(pmedia_bit_read8(&r, 1, &a));

    pmedia_bit_reader_init(&r, d, sizeof d);
    ASSERT_TRUE(pmedia_bit_read32(&r, 32, &c));
    EXPECT_EQ(c, 0xA53CFF01u);

    pmedia_bit_reader_init(&r, nullptr, 0);
    EXPECT_FALSE(pmedia_bit_read8(&r, 1, &a));
    // Reading zero bits succeeds without data, even right after a failed read.
    EXPECT_TRUE(pmedia_bit_read8(&r, 0, &a));
}

TEST(BitReader, ExpGolomb) {
    // 1 | 010 | 011 | 00100 | 00101 | 0001000 -> 0, 1, 2, 3, 4, 7
    const uint8_t d[] = {0xA6, 0x42, 0x88, 0x00};
    pmedia_bit_reader r;
    pmedia_bit_reader_init(&r, d, sizeof d);
    // Starts at 99 so that a read that stores nothing cannot pass for the first expected 0.
    uint32_t v = 99;
    const uint32_t expected[] = {0, 1, 2, 3, 4, 7};
    for (uint32_t e : expected) {
        ASSERT_TRUE(pmedia_bit_read_ue32(&r, &v));
        EXPECT_EQ(v, e);
    }
    // se(v): codes 0, 1, 2, 3, 4 give 0, 1, -1, 2, -2.
    pmedia_bit_reader_init(&r, d, sizeof d);
    // An odd code k gives (k + 1) / 2 and an even one -k / 2, so 3 becomes 2 and 4 becomes -2.
    const int32_t signed_expected[] = {0, 1, -1, 2, -2};
    for (int32_t e : signed_expected) {
        int32_t s = 99;
        ASSERT_TRUE(pmedia_bit_read_se32(&r, &s));
        EXPECT_EQ(s, e);
    }
    pmedia_bit_reader_init(&r, d, sizeof d);
    // The two skips pass over 1 and 010, four bits, which leaves the reader at 011, the code for
    // 2.
    ASSERT_TRUE(pmedia_bit_skip_ue(&r));
    ASSERT_TRUE(pmedia_bit_skip_ue(&r));
    ASSERT_TRUE(pmedia_bit_read_ue32(&r, &v));
    EXPECT_EQ(v, 2u);
}

// A code of n zeros, a 1 and n more bits is worth 2^n - 1 plus those n bits.
TEST(BitReader, ExpGolombLimits) {
    // 8 leading zeros then 1 and 8 zero bits: 255, the largest 8-bit value.
    const uint8_t fits[] = {0x00, 0x80, 0x00};
    pmedia_bit_reader r;
    pmedia_bit_reader_init(&r, fits, sizeof fits);
    uint8_t small = 0;
    ASSERT_TRUE(pmedia_bit_read_ue8(&r, &small));
    EXPECT_EQ(small, 255u);
    // 9 leading zeros: 511 does not fit 8 bits.
    const uint8_t big[] = {0x00, 0x40, 0x00, 0x00};
    pmedia_bit_reader_init(&r, big, sizeof big);
    EXPECT_FALSE(pmedia_bit_read_ue8(&r, &small));
    uint32_t v = 0;
    // The failed 8-bit read ended the reader, so the same bytes need a new init for the wider
    // type.
    pmedia_bit_reader_init(&r, big, sizeof big);
    ASSERT_TRUE(pmedia_bit_read_ue32(&r, &v));
    EXPECT_EQ(v, 511u);
    // 32 leading zeros: 2^32 - 1 fits 32 bits, anything above does not.
    uint8_t top[9] = {0, 0, 0, 0, 0x80, 0, 0, 0, 0};
    pmedia_bit_reader_init(&r, top, sizeof top);
    ASSERT_TRUE(pmedia_bit_read_ue32(&r, &v));
    EXPECT_EQ(v, 0xFFFFFFFFu);
    uint8_t huge[9] = {0, 0, 0, 0, 0x81, 0, 0, 0, 0};
    pmedia_bit_reader_init(&r, huge, sizeof huge);
    // The 1 bit at the end of 0x81 adds 2^25 to 2^32 - 1, which must fail instead of wrapping
    // round.
    EXPECT_FALSE(pmedia_bit_read_ue32(&r, &v));
    // 31 leading zeros: 2^31 - 1 + rest still fits.
    uint8_t ok[8] = {0, 0, 0, 0x01, 0, 0, 0, 0x01};
    pmedia_bit_reader_init(&r, ok, sizeof ok);
    // The 31 bits after the first 1 are zeros. The final 1 of the array lies behind the code, so
    // it does not count.
    ASSERT_TRUE(pmedia_bit_read_ue32(&r, &v));
    EXPECT_EQ(v, 0x7FFFFFFFu);
    // All zeros: the data ends before the code does.
    const uint8_t zeros[16] = {};
    pmedia_bit_reader_init(&r, zeros, sizeof zeros);
    EXPECT_FALSE(pmedia_bit_skip_ue(&r));
}

}  // namespace
