// The seeded pseudo-random source and the strong source for secrets.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <vector>

#include "util/pu_random.h"

namespace {

TEST(RandomTest, ValuesStayInRangeAndVary) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const uint32_t v = pu_random_get();
        EXPECT_LE(v, 0x7fffffffu);
        seen.insert(v);
    }
    EXPECT_GT(seen.size(), 990u);
}

TEST(RandomTest, StrongBytesFillBuffersOfAnySize) {
    // Lengths around the kernel's single-call limit and a large one that needs several calls.
    for (size_t length :
         {size_t{0}, size_t{1}, size_t{16}, size_t{256}, size_t{257}, size_t{1} << 20}) {
        std::vector<unsigned char> a(length, 0), b(length, 0);
        ASSERT_TRUE(pu_random_get_strong(a.data(), length)) << length;
        ASSERT_TRUE(pu_random_get_strong(b.data(), length)) << length;
        if (length >= 16) {
            EXPECT_NE(a, b) << length;
            // A buffer left zero at its end would show a short fill.
            size_t zero_tail = 0;
            while (zero_tail < length && a[length - 1 - zero_tail] == 0) ++zero_tail;
            EXPECT_LT(zero_tail, 8u) << length;
        }
    }
}

}  // namespace
