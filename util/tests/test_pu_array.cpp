// Tests of the allocator, checked multiplication, byte routines and growable arrays.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "util/pu_array.h"

namespace {

// Allocation handler that fails after a set number of successful calls.
int g_allocs_left = -1;
// Stored before the countdown is checked, so it also holds the size of a request that was refused.
size_t g_last_request = 0;
// A negative g_allocs_left means no limit, 0 refuses each request, and a positive value counts
// down. With 2, two requests succeed and the third returns nullptr.
void *counting_alloc(size_t size) {
    g_last_request = size;
    if (g_allocs_left == 0) return nullptr;
    if (g_allocs_left > 0) --g_allocs_left;
    return malloc(size);
}

// SetUp clears any countdown left by an earlier test. TearDown runs even when an ASSERT leaves the
// test body early, so the counting handler never outlives a test of this fixture.
class FailingAlloc : public ::testing::Test {
protected:
    void SetUp() override {
        g_allocs_left = -1;
        pu_alloc_set_alloc_handler(counting_alloc);
    }
    void TearDown() override { pu_alloc_set_alloc_handler(nullptr); }
};

// The elements are copied out, so the addresses need no int alignment. Two comparisons give -1, 0
// or 1 without the overflow that x - y would have for INT_MIN and 1.
int int_cmp(const void *a, const void *b, void *) {
    int x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return (x > y) - (x < y);
}

// The field used counts bytes, not elements: 12 bytes become 3 ints. The copy is skipped for an
// empty array because memcpy must not get a null pointer, even for a size of 0.
std::vector<int> ints(const pu_array &a) {
    std::vector<int> v(a.used / 4);
    if (!v.empty()) memcpy(v.data(), a.data, a.used);
    return v;
}

}  // namespace

TEST(PuAlloc, ReGrowsOnlyAndZeroSizeRequestsOneByte) {
    g_allocs_left = -1;
    pu_alloc_set_alloc_handler(counting_alloc);
    void *p = pu_alloc(0);
    EXPECT_EQ(g_last_request, 1u);
    // Neither the same size nor a smaller one moves the block, so the old pointer stays the one to
    // free.
    EXPECT_EQ(pu_alloc_re(p, 10, 10), p);
    EXPECT_EQ(pu_alloc_re(p, 10, 4), p);
    pu_alloc_free(p);
    char *z = static_cast<char *>(pu_alloc_zero(64));
    for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], 0);
    memcpy(z, "abcdef", 6);
    // From here each request is refused. A failed growth returns nullptr and leaves the old block
    // alone, so a caller must keep the old pointer until the result is known.
    g_allocs_left = 0;
    EXPECT_EQ(pu_alloc_re(z, 64, 128), nullptr);
    EXPECT_EQ(memcmp(z, "abcdef", 6), 0);  // still valid and owned
    g_allocs_left = -1;
    // After this success z is gone, and only bigger may be used and freed.
    char *bigger = static_cast<char *>(pu_alloc_re(z, 64, 128));
    ASSERT_NE(bigger, nullptr);
    EXPECT_EQ(memcmp(bigger, "abcdef", 6), 0);
    pu_alloc_free(bigger);
    pu_alloc_free(nullptr);
    pu_alloc_set_alloc_handler(nullptr);
}

TEST(PuAlloc, CheckedMultiplication) {
    uint32_t u32 = 7;
    // 65536 * 65536 is 2^32, one more than the type holds, while 65535 * 65537 is 2^32 - 1,
    // exactly its maximum. The pairs below probe the limits of the other widths in the same way.
    EXPECT_FALSE(pu_uint32_mult(65536, 65536, &u32));
    EXPECT_EQ(u32, 7u);  // untouched on failure
    EXPECT_TRUE(pu_uint32_mult(65535, 65537, &u32));
    EXPECT_EQ(u32, 4294967295u);
    uint64_t u64;
    EXPECT_FALSE(pu_uint64_mult(4294967295ull, 8589934591ull, &u64));
    EXPECT_TRUE(pu_uint64_mult(4294967295ull, 4294967297ull, &u64));
    EXPECT_EQ(u64, UINT64_MAX);
    int16_t i16;
    // The negative range reaches one further than the positive: -128 * 256 is -32768 and fits, 128
    // * 256 is 32768 and does not.
    EXPECT_TRUE(pu_int16_mult(-128, 256, &i16));
    EXPECT_EQ(i16, -32768);
    EXPECT_FALSE(pu_int16_mult(128, 256, &i16));
    uint16_t u16;
    EXPECT_FALSE(pu_uint16_mult(256, 256, &u16));
    int32_t i32;
    EXPECT_TRUE(pu_int32_mult(-65536, 32768, &i32));
    EXPECT_EQ(i32, INT32_MIN);
    EXPECT_FALSE(pu_int32_mult(65536, 32768, &i32));
    int64_t i64;
    EXPECT_TRUE(pu_int64_mult(INT64_MIN, 1, &i64));
    EXPECT_EQ(i64, INT64_MIN);
    // The product would be 2^63, one above INT64_MAX. A check that divides INT64_MIN by -1 would
    // itself overflow, so this pair needs care in the implementation.
    EXPECT_FALSE(pu_int64_mult(INT64_MIN, -1, &i64));
}

TEST(PuByte, FindAndCopy) {
    // A failed search returns the length of the data, so "xxab" gives 4 although its tail begins
    // the pattern. An empty pattern matches at 0. In "aab" the search has to resume at index 1
    // after the mismatch at index 1, or it would miss the match that starts there.
    struct Case {
        const char *data, *pattern;
        size_t expect;
    } cases[] = {
        {"xxab", "abc", 4}, {"xxabc", "abc", 2}, {"", "a", 0},     {"abc", "", 0},
        {"aab", "ab", 1},   {"abab", "ba", 1},   {"ab", "abc", 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pu_byte_find(c.data, strlen(c.data), c.pattern, strlen(c.pattern)), c.expect)
            << c.data << " / " << c.pattern;
    char buf[] = "abcdef";
    // Bytes 0 to 3 move to positions 1 to 4 of the same buffer. A plain forward copy would read
    // bytes it had already overwritten and give "aaaaaf".
    EXPECT_EQ(pu_byte_copy(buf + 1, 4, buf), 4u);  // overlapping move
    EXPECT_STREQ(buf, "aabcdf");
    // As signed chars \xff would be -1 and the order would turn round.
    EXPECT_LT(pu_byte_diff("\x01", 1, "\xff"), 0);  // compared as unsigned bytes
}

TEST(PuArray, GrowthTable) {
    // Capacities grown by an append are multiples of 128 here. Growth also leaves headroom: 1000 +
    // 1 bytes would fit in 1024, yet the expected capacity is 1152, which is 9 * 128.
    struct Case {
        uint32_t capacity_before, append, capacity_after;
    } cases[] = {
        {0, 1, 128}, {0, 128, 128}, {0, 129, 256}, {128, 1, 256}, {1000, 1, 1152},
    };
    for (const auto &c : cases) {
        pu_uchar_array a;
        pu_uchar_array_init(&a);
        std::string fill(c.capacity_before, 'x');
        if (c.capacity_before) {
            ASSERT_NE(pu_array_allocate(&a, c.capacity_before), nullptr);  // exact, no rounding
            ASSERT_EQ(a.capacity, c.capacity_before);
            // Filling the array exactly to its capacity must not grow it. Only then does the
            // append below start from a full array.
            ASSERT_TRUE(pu_array_catn(&a, fill.data(), c.capacity_before));
            ASSERT_EQ(a.capacity, c.capacity_before);
        }
        std::string more(c.append, 'y');
        ASSERT_TRUE(pu_array_catn(&a, more.data(), c.append));
        EXPECT_EQ(a.capacity, c.capacity_after) << c.capacity_before << "+" << c.append;
        EXPECT_EQ(a.used, c.capacity_before + c.append);
        pu_array_free(&a);
    }
    // Elements of 8 bytes and more round to whole pages when rounding is asked for.
    pu_uint64_array w;
    pu_uint64_array_init(&w);
    // Capacity counts bytes as well: 3 elements need 24 bytes and get one page of 4096.
    ASSERT_NE(pu_array_allocate_align(&w, 3), nullptr);
    EXPECT_EQ(w.capacity, 4096u);
    pu_array_free(&w);
    // Asking for nothing on an empty array allocates nothing.
    pu_uchar_array e;
    pu_uchar_array_init(&e);
    EXPECT_EQ(pu_array_allocate(&e, 0), nullptr);
    EXPECT_TRUE(pu_array_unallocated(&e));
}

TEST_F(FailingAlloc, FailedFlagIsStickyUntilFree) {
    pu_uchar_array a;
    pu_uchar_array_init(&a);
    ASSERT_TRUE(pu_uchar_array_cats(&a, "hello"));
    g_allocs_left = 0;
    // The 5 stored bytes and these 200 need 205, more than the 128 a first small append reserves,
    // so the append has to ask the handler for memory.
    std::string big(200, 'z');
    EXPECT_FALSE(pu_array_catn(&a, big.data(), 200));
    EXPECT_TRUE(a.failed);
    EXPECT_EQ(a.used, 5u);  // unchanged, storage intact
    // Memory is available again, so the refusals below come from the flag alone.
    g_allocs_left = -1;
    EXPECT_TRUE(pu_array_catn(&a, "x", 0));  // count 0 succeeds even when failed
    EXPECT_FALSE(pu_array_catn(&a, "x", 1));
    EXPECT_FALSE(pu_uchar_array_cato(&a, 'x'));
    EXPECT_EQ(pu_array_get_pos(&a, 0), nullptr);
    // A failed array reads as empty through the accessors, although used still says 5.
    EXPECT_EQ(pu_array_bytes(&a), 0u);
    // The "h" is stored at index 0, so a result of 5 shows that a failed array is not searched.
    EXPECT_EQ(pu_array_find(&a, "h"), a.used);  // reads as not found
    EXPECT_FALSE(pu_array_sort(&a, pu_array_comparator_default, &a.elem_size));
    EXPECT_TRUE(pu_array_truncate_length(&a, 2));  // still allowed
    EXPECT_TRUE(a.failed);
    // Freeing clears the flag but keeps the element size, so the array can be filled again without
    // another init. Other tests here rely on this.
    pu_array_free(&a);
    EXPECT_FALSE(a.failed);
    EXPECT_EQ(a.elem_size, 1u);
    EXPECT_TRUE(pu_uchar_array_cats(&a, "again"));
    pu_array_free(&a);
}

TEST_F(FailingAlloc, FailedSourceAndScratchFailures) {
    pu_uchar_array src, dst;
    pu_uchar_array_init(&src);
    pu_uchar_array_init(&dst);
    // The flag is set by hand, without any allocation failing. An append or insert passes it from
    // the source to the destination, so a chain of calls can be checked once at its end.
    pu_array_fail(&src);
    EXPECT_FALSE(pu_array_cat(&dst, &src));
    EXPECT_TRUE(dst.failed);
    // Clears the flag left by the append. Otherwise the insert below would fail because of dst
    // itself and say nothing about src.
    pu_array_free(&dst);
    EXPECT_FALSE(pu_array_insert(&dst, &src, 0));
    EXPECT_TRUE(dst.failed);
    pu_array_free(&dst);
    pu_array_free(&src);

    pu_int_array v;
    pu_int_array_init(&v);
    int vals[] = {3, 1, 2};
    ASSERT_TRUE(pu_array_catn(&v, vals, 3));
    g_allocs_left = 0;
    // Sorting needs memory of its own. Its failure loses no elements, so the array is not marked
    // failed and the same call works once memory is back.
    EXPECT_FALSE(pu_array_sort(&v, int_cmp, nullptr));  // no scratch block
    EXPECT_FALSE(v.failed);
    g_allocs_left = -1;
    EXPECT_TRUE(pu_array_sort(&v, int_cmp, nullptr));
    EXPECT_EQ(ints(v), (std::vector<int>{1, 2, 3}));
    pu_array_free(&v);
}

TEST(PuArray, IndexRules) {
    pu_int_array v;
    pu_int_array_init(&v);
    int vals[] = {10, 20, 30};
    ASSERT_TRUE(pu_array_catn(&v, vals, 3));
    EXPECT_EQ(pu_array_get_pos(&v, PU_ARRAY_INDEX_NONE), nullptr);
    EXPECT_EQ(pu_array_get_pos(&v, 3), nullptr);
    // In 32 bits 0x40000001 * 4 wraps to 4, the offset of the second element. Without an overflow
    // check the call would return a pointer to 20.
    EXPECT_EQ(pu_array_get_pos(&v, 0x40000001u), nullptr);  // index * 4 overflows
    EXPECT_EQ(pu_int_array_get(&v, 2), 30);
    EXPECT_EQ(pu_int_array_get_last(&v), 30);
    // An index out of range yields 0, which looks the same as a stored 0. Callers that must tell
    // them apart need pu_array_get_pos.
    EXPECT_EQ(pu_int_array_get(&v, 9), 0);
    int x = 99;
    // Setting only overwrites: index 3 equals the count and is refused, whereas an insert at that
    // index appends.
    EXPECT_FALSE(pu_array_seto(&v, &x, 3));
    EXPECT_FALSE(pu_array_insertn(&v, &x, 1, 4));  // past the end: refused, no flag
    EXPECT_FALSE(v.failed);
    EXPECT_TRUE(pu_array_insertn(&v, &x, 1, 3));  // index == count appends
    EXPECT_EQ(ints(v), (std::vector<int>{10, 20, 30, 99}));
    // Truncation only shortens; the array holds 4 elements, so a length of 5 is refused.
    EXPECT_FALSE(pu_array_truncate_length(&v, 5));
    EXPECT_TRUE(pu_array_remove(&v, 1));
    EXPECT_EQ(ints(v), (std::vector<int>{10, 30, 99}));
    EXPECT_FALSE(pu_array_remove(&v, 3));  // index == count: refused and failed
    EXPECT_TRUE(v.failed);
    // Clears the flag, so the calls below meet an array that is empty rather than failed.
    pu_array_free(&v);
    EXPECT_FALSE(pu_array_remove_end(&v));
    EXPECT_EQ(pu_array_get_end(&v), nullptr);
    pu_array_free(&v);
}

// A count whose size in bytes does not fit in 32 bits fails like any other append: the array
// is marked failed, so a run of appends checked once at the end still sees it.
TEST(PuArray, ElementCountOverflowSetsTheFailedFlag) {
    // Only two elements exist behind the huge counts, so the size check has to come before any
    // read of the source.
    const int x[2] = {1, 2};
    // Unchecked, 0x40000001 * 4 would wrap to 4 and store a single element with apparent success,
    // and 0x40000000 * 4 would wrap to 0 and pass for an append of nothing.
    const struct {
        const char *what;
        bool insert;
        uint32_t count;
    } cases[] = {
        {"append, count * 4 wraps", false, 0x40000001u},
        {"insert, count * 4 wraps", true, 0x40000001u},
        {"append, count * 4 is exactly 2^32", false, 0x40000000u},
        {"insert, count * 4 is exactly 2^32", true, 0x40000000u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pu_int_array v;
        pu_int_array_init(&v);
        ASSERT_TRUE(pu_array_catn(&v, x, 2));
        EXPECT_FALSE(c.insert ? pu_array_insertn(&v, x, c.count, 1)
                              : pu_array_catn(&v, x, c.count));
        EXPECT_TRUE(v.failed);
        // The two stored elements are hidden, since a failed array counts as empty.
        EXPECT_EQ(pu_array_count(&v), 0u);
        pu_array_free(&v);
    }
}

TEST(PuArray, AppendAndInsertFromOwnStorage) {
    pu_uchar_array a;
    pu_uchar_array_init(&a);
    ASSERT_TRUE(pu_uchar_array_cats(&a, "abcdefgh"));
    pu_array_free(&a);
    std::string s(128, 'a');
    for (int i = 0; i < 128; ++i) s[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(pu_array_catn(&a, s.data(), 128));  // exactly full: the next append grows
    // The source is the array's own block, which growing may move. The append has to find the 64
    // bytes in the new block instead of reading through the old pointer.
    ASSERT_TRUE(pu_array_catn(&a, a.data, 64));
    EXPECT_EQ(std::string(static_cast<char *>(a.data), a.used), s + s.substr(0, 64));
    // A source straddling the insertion point.
    pu_array_free(&a);
    ASSERT_TRUE(pu_uchar_array_cats(&a, "0123456789"));
    // The source is "2345" at offset 2 and the gap opens at offset 4. Moving the tail shifts "45"
    // to offset 8 while "23" stays, so the source has to be read in two parts.
    ASSERT_TRUE(pu_array_insertn(&a, static_cast<char *>(a.data) + 2, 4, 4));
    EXPECT_EQ(std::string(static_cast<char *>(a.data), a.used), "01232345456789");
    pu_array_free(&a);
}

TEST(PuArray, BinarySearchPositions) {
    // Among equal elements the search reports one fixed hit: for 3 in {1, 3, 3, 5} that is index
    // 2, not the first 3 at index 1.
    struct Case {
        std::vector<int> sorted;
        int key;
        uint32_t found_at;  // UINT32_MAX: not found
        uint32_t insert_at;
    } cases[] = {
        {{}, 5, UINT32_MAX, 0},        {{1, 3, 3, 5}, 3, 2, 2},
        {{1, 3, 5}, 4, UINT32_MAX, 2}, {{1, 3, 5}, 0, UINT32_MAX, 0},
        {{1, 3, 5}, 6, UINT32_MAX, 3}, {{1, 3, 5}, 1, 0, 0},
        {{1, 3, 5}, 5, 2, 2},          {{7}, 7, 0, 0},
        {{7}, 8, UINT32_MAX, 1},       {{1, 2, 3, 4, 5, 6, 7, 8}, 2, 1, 1},
    };
    for (const auto &c : cases) {
        pu_int_array v;
        pu_int_array_init(&v);
        if (!c.sorted.empty()) {
            ASSERT_TRUE(pu_array_catn(&v, c.sorted.data(), static_cast<uint32_t>(c.sorted.size())));
        }
        uint32_t f = pu_array_find_in_sort(&v, &c.key, int_cmp, nullptr);
        // Not found is reported as the element count, which differs from case to case, so the
        // table marks it with UINT32_MAX.
        EXPECT_EQ(f, c.found_at == UINT32_MAX ? c.sorted.size() : c.found_at) << c.key;
        ASSERT_TRUE(pu_array_inserto_in_sort(&v, &c.key, int_cmp, nullptr));
        // Beside equal elements it does not matter where the new one lands: 3 put into {1, 3, 3,
        // 5} gives {1, 3, 3, 3, 5}, with a 3 at index 2 in each case.
        EXPECT_EQ(pu_int_array_get(&v, c.insert_at), c.key);
        std::vector<int> got = ints(v);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        pu_array_free(&v);
    }
}

TEST(PuArray, SortMatchesStdSort) {
    // The fixed seed makes each run sort the same values.
    std::mt19937 rng(1234);
    for (int n : {0, 1, 2, 3, 17, 1000, 5000}) {
        std::vector<int> vals(n);
        // Values run from -25 to 24. The cast comes before the subtraction, because in unsigned
        // arithmetic the negative results would wrap.
        for (auto &x : vals) x = static_cast<int>(rng() % 50) - 25;  // many duplicates
        pu_int_array v;
        pu_int_array_init(&v);
        if (n) {
            ASSERT_TRUE(pu_array_catn(&v, vals.data(), n));
        }
        ASSERT_TRUE(pu_array_sort(&v, int_cmp, nullptr));
        std::sort(vals.begin(), vals.end());
        EXPECT_EQ(ints(v), vals);
        pu_array_free(&v);
    }
    // Already sorted and reversed inputs of a size that would exhaust a naive recursion.
    std::vector<int> big(200000);
    // The values fall from 200000 to 1. A quicksort that took its pivot from an end would split
    // off one element per level and recurse about 200000 deep.
    for (int i = 0; i < 200000; ++i) big[i] = 200000 - i;
    pu_int_array v;
    pu_int_array_init(&v);
    ASSERT_TRUE(pu_array_catn(&v, big.data(), 200000));
    ASSERT_TRUE(pu_array_sort(&v, int_cmp, nullptr));
    std::sort(big.begin(), big.end());
    EXPECT_EQ(ints(v), big);
    pu_array_free(&v);
}

TEST(PuUcharArray, StringHelpers) {
    pu_uchar_array a;
    pu_uchar_array_init(&a);
    ASSERT_TRUE(pu_uchar_array_cats(&a, "abc"));
    EXPECT_TRUE(pu_uchar_array_equals(&a, "abc"));
    // The NUL becomes a stored byte and used rises to 4. It is what lets the contents be read as a
    // C string below.
    ASSERT_TRUE(pu_uchar_array_cat0(&a));
    EXPECT_FALSE(pu_uchar_array_equals(&a, "abc"));  // a stored NUL makes them differ
    EXPECT_STREQ(pu_uchar_array_str(&a), "abc");
    EXPECT_TRUE(pu_uchar_array_remove0(&a));
    EXPECT_EQ(a.used, 3u);
    // Only a trailing NUL is removed. The last byte is now 'c', so the second call refuses and
    // changes nothing.
    EXPECT_FALSE(pu_uchar_array_remove0(&a));
    EXPECT_EQ(pu_uchar_array_get_end(&a), 'c');
    EXPECT_EQ(pu_uchar_array_get_pos(&a, 1), 'b');
    EXPECT_EQ(pu_uchar_array_get_pos(&a, 7), 0);
    EXPECT_EQ(pu_uchar_array_find(&a, 'c'), 2u);
    EXPECT_EQ(pu_uchar_array_find(&a, 'z'), 3u);
    // With 3 bytes stored, index 3 would still append; 4 lies past the end.
    EXPECT_FALSE(pu_uchar_array_insert0(&a, 4));
    EXPECT_TRUE(pu_uchar_array_insert0(&a, 1));
    EXPECT_EQ(memcmp(a.data, "a\0bc", 4), 0);
    // The copy helpers replace the old contents instead of appending, and the stored NUL counts:
    // "xy" takes 3 bytes.
    ASSERT_TRUE(pu_uchar_array_copys0(&a, "xy"));
    EXPECT_EQ(a.used, 3u);
    ASSERT_TRUE(pu_uchar_array_copyn0(&a, "hello", 4));
    EXPECT_STREQ(pu_uchar_array_str(&a), "hell");
    pu_uchar_array b;
    pu_uchar_array_init(&b);
    ASSERT_TRUE(pu_uchar_array_copy(&b, &a));
    EXPECT_TRUE(pu_array_equal(&a, &b));
    pu_array_free(&a);
    pu_array_free(&b);
}

namespace {
// Receives the stored pointers themselves, not the addresses of their slots as int_cmp does. It
// therefore fits only the pointer array functions whose names end in 2; pu_array_sort would hand
// it slot addresses.
int str_ptr_cmp(const void *a, const void *b, void *) {
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}
}  // namespace

TEST(PuPtrArray, StoredPointerOperations) {
    const char *words[] = {"pear", "apple", "fig", "kiwi"};
    pu_ptr_array a;
    pu_ptr_array_init(&a);
    // Each insert keeps the order, so the array ends as apple, fig, kiwi, pear whatever the order
    // of the words.
    for (const char *w : words)
        ASSERT_TRUE(pu_ptr_array_inserto_in_sort2(&a, w, str_ptr_cmp, nullptr));
    ASSERT_EQ(pu_array_count(&a), 4u);
    EXPECT_STREQ(static_cast<char *>(pu_ptr_array_get_pos(&a, 0)), "apple");
    EXPECT_STREQ(static_cast<char *>(pu_ptr_array_get_end(&a)), "pear");
    EXPECT_EQ(pu_ptr_array_find_in_sort2(&a, "kiwi", str_ptr_cmp, nullptr), 2u);
    EXPECT_EQ(pu_ptr_array_find_in_sort2(&a, "plum", str_ptr_cmp, nullptr), 4u);
    EXPECT_EQ(pu_ptr_array_find2(&a, "fig", str_ptr_cmp, nullptr), 1u);
    // This search compares pointer values, so it needs the very pointer that was stored. The
    // searches above compare text and accept any copy of the word.
    EXPECT_EQ(pu_ptr_array_find(&a, words[2]), 1u);
    ASSERT_TRUE(pu_ptr_array_cat0(&a));
    EXPECT_EQ(pu_ptr_array_get_end(&a), nullptr);
    // The null pointer has to go before the sort, because str_ptr_cmp would pass it to strcmp.
    ASSERT_TRUE(pu_array_remove_end(&a));
    // Putting the last word first breaks the order on purpose, and the sort below has to restore
    // it.
    ASSERT_TRUE(pu_ptr_array_inserto(&a, "zucchini", 0));
    ASSERT_TRUE(pu_ptr_array_sort2(&a, str_ptr_cmp, nullptr));
    EXPECT_STREQ(static_cast<char *>(pu_ptr_array_get_end(&a)), "zucchini");
    // Sorting by pointer value then searching by pointer value, both directions.
    pu_ptr_array p;
    pu_ptr_array_init(&p);
    int cells[4];
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pu_ptr_array_cato(&p, &cells[i]));
    uint32_t psize = sizeof(void *);
    // The general comparator does not know the element width and reads it through the context
    // pointer.
    ASSERT_TRUE(pu_array_sort(&p, pu_array_comparator_default, &psize));
    // Any index below 4 is a hit. Which one depends on the addresses of the cells, so the test
    // does not fix it.
    EXPECT_LT(pu_ptr_array_find_in_sort(&p, &cells[2]), 4u);
    // The reverse search expects descending order, so the array is sorted again before it is used.
    ASSERT_TRUE(pu_array_sort(&p, pu_array_comparator_defaultr, &psize));
    EXPECT_LT(pu_ptr_array_find_in_sortr(&p, &cells[1]), 4u);
    pu_array_free(&p);
    pu_array_free(&a);
}

TEST(PuIntArrays, NumericComparators) {
    // Read as signed, b would be -1 and sort first, and a 32-bit a - b would wrap to 2. Both would
    // give the wrong sign.
    uint32_t a = 1, b = 0xffffffffu;
    EXPECT_EQ(pu_uint32_array_comparator_default(&a, &b, nullptr), -1);
    EXPECT_EQ(pu_uint32_array_comparator_defaultr(&a, &b, nullptr), 1);
    // The low 32 bits of c are zero, so a comparison cut to 32 bits would put it below 2.
    uint64_t c = 1ull << 40, d = 2;
    EXPECT_EQ(pu_uint64_array_comparator_default(&c, &d, nullptr), 1);
    EXPECT_EQ(pu_uint64_array_comparator_defaultr(&c, &c, nullptr), 0);
    pu_uint32_array u;
    pu_uint32_array_init(&u);
    uint32_t vals[] = {5, 9, 1};
    ASSERT_TRUE(pu_uint32_array_copyn(&u, vals, 3));
    // The order becomes 9, 5, 1. This comparator knows its element type and needs no context.
    ASSERT_TRUE(pu_array_sort(&u, pu_uint32_array_comparator_defaultr, nullptr));
    EXPECT_EQ(pu_uint32_array_get_pos(&u, 0), 9u);
    EXPECT_EQ(pu_uint32_array_get_end(&u), 1u);
    pu_uint32_array w;
    pu_uint32_array_init(&w);
    ASSERT_TRUE(pu_uint32_array_copy(&w, &u));
    EXPECT_TRUE(pu_array_equal(&u, &w));
    pu_uint64_array q;
    pu_uint64_array_init(&q);
    uint64_t big = UINT64_MAX;
    ASSERT_TRUE(pu_array_catn(&q, &big, 1));
    EXPECT_EQ(pu_uint64_array_get(&q, 0), UINT64_MAX);
    EXPECT_EQ(pu_uint64_array_get_last(&q), UINT64_MAX);
    EXPECT_EQ(pu_uint64_array_get(&q, 1), 0u);
    pu_array_free(&u);
    pu_array_free(&w);
    pu_array_free(&q);
}
