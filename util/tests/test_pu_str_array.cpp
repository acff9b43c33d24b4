// Tests of string arrays: the pool and pointer list kept in step through appends, inserts and
// removals, growth that moves the pool, failure handling and comparisons.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "util/pu_str.h"
#include "util/pu_str_array.h"

namespace {

// A negative count means no limit, zero refuses, and a positive count is the number of allocations
// still granted.
int g_allocs_left = -1;
void *limited_alloc(size_t size) {
    // Zero is tested before the decrement, so a used-up count stays at 0 and never slips to -1,
    // which would lift the limit. With 2 allowed, two calls succeed and the third and later ones
    // get null.
    if (g_allocs_left == 0) return nullptr;
    if (g_allocs_left > 0) --g_allocs_left;
    return malloc(size);
}

class AllocLimit {
public:
    explicit AllocLimit(int allowed) {
        // The count is set before the handler goes in, so the first allocation through it already
        // sees the new limit.
        g_allocs_left = allowed;
        pu_alloc_set_alloc_handler(limited_alloc);
    }
    // Taking the handler out here ties the limit to the enclosing block, even when an ASSERT
    // leaves it early. The count is left as it is because the next constructor sets it anew.
    ~AllocLimit() { pu_alloc_set_alloc_handler(nullptr); }
};

uint32_t count(const pu_str_array &a) {
    return pu_array_count(&a.list);
}

// Copies the text out, so the result can still be compared after the array has changed or its pool
// has moved.
std::vector<std::string> strings(const pu_str_array &a) {
    std::vector<std::string> v;
    for (uint32_t i = 0; i < count(a); ++i) v.push_back(pu_str_array_get_pos(&a, i));
    return v;
}

// The invariant: the pool holds exactly the listed strings in order, entry i at string i.
void expect_in_step(const pu_str_array &a) {
    const char *pool = static_cast<const char *>(a.pool.data);
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count(a); ++i) {
        // Stops the walk before strlen could start beyond the used bytes. A failed ASSERT returns
        // from this helper only; the calling test goes on.
        ASSERT_LT(offset, a.pool.used);
        // Compares addresses, not text, so an entry still pointing into an old pool fails even if
        // the characters there happen to match.
        EXPECT_EQ(pu_str_array_get_pos(&a, i), pool + offset) << i;
        // The extra 1 steps over the NUL. For "a", "bc", "" the offsets run 0, 2, 5 and end at 6.
        offset += static_cast<uint32_t>(strlen(pool + offset)) + 1;
    }
    // Catches bytes left in the pool that no list entry accounts for.
    EXPECT_EQ(offset, a.pool.used);
}

// Owns one array for a test's scope, so its storage is released on early returns as well.
struct Arr {
    pu_str_array a;
    Arr(std::initializer_list<const char *> init = {}) {
        pu_str_array_init(&a);
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        for (const char *s : init) EXPECT_TRUE(pu_str_array_cato(&a, s));
    }
    ~Arr() { pu_str_array_free(&a); }
};

using V = std::vector<std::string>;

}  // namespace

TEST(PuStrArray, PoolLayoutOfThreeAppends) {
    Arr x;
    EXPECT_EQ(pu_str_array_get(&x.a), nullptr);  // nothing stored yet
    ASSERT_TRUE(pu_str_array_cato(&x.a, "a"));
    ASSERT_TRUE(pu_str_array_cato(&x.a, "bc"));
    ASSERT_TRUE(pu_str_array_cato(&x.a, ""));
    // Each string costs its length plus a NUL: 2 + 3 + 1 = 6. The empty string still takes a byte
    // and a list entry.
    ASSERT_EQ(x.a.pool.used, 6u);
    EXPECT_EQ(memcmp(x.a.pool.data, "a\0bc\0\0", 6), 0);
    char **list = pu_str_array_get(&x.a);
    ASSERT_NE(list, nullptr);
    const char *pool = static_cast<const char *>(x.a.pool.data);
    EXPECT_EQ(list[0], pool + 0);
    EXPECT_EQ(list[1], pool + 2);
    EXPECT_EQ(list[2], pool + 5);
    EXPECT_STREQ(pu_str_array_get_end(&x.a), "");
    EXPECT_EQ(pu_str_array_get_pos(&x.a, 3), nullptr);
    EXPECT_EQ(pu_str_array_get_pos(&x.a, PU_ARRAY_INDEX_NONE), nullptr);
    EXPECT_EQ(pu_str_array_find(&x.a, "bc"), 1u);
    EXPECT_EQ(pu_str_array_find(&x.a, ""), 2u);
    // Only whole strings match, so the prefix "b" of "bc" is not found, and the count, 3, is the
    // answer for a miss.
    EXPECT_EQ(pu_str_array_find(&x.a, "b"), 3u);
}

TEST(PuStrArray, GrowthThatMovesThePoolKeepsEveryIndex) {
    Arr x;
    const void *first_pool = nullptr;
    bool moved = false;
    for (int i = 0; i < 500; ++i) {
        std::string s = "entry-" + std::to_string(i);
        ASSERT_TRUE(pu_str_array_caton(&x.a, s.data(), static_cast<uint32_t>(s.size())));
        // The address is taken after the first append, when the pool has storage; later addresses
        // are compared with it.
        if (first_pool == nullptr) first_pool = x.a.pool.data;
        moved = moved || x.a.pool.data != first_pool;
    }
    // Without a move the checks below would prove nothing about pointers being carried over to new
    // storage.
    ASSERT_TRUE(moved);
    for (int i = 0; i < 500; ++i)
        ASSERT_STREQ(pu_str_array_get_pos(&x.a, i), ("entry-" + std::to_string(i)).c_str());
    expect_in_step(x.a);
}

TEST(PuStrArray, AppendingItsOwnStringsSurvivesGrowth) {
    // The string has 64 characters, so each copy takes 65 bytes; the loop's 80 additions bring the
    // pool to 81 * 65 = 5265 bytes.
    Arr x{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
    for (int i = 0; i < 40; ++i) {
        // The source lies in the pool that this very append may replace.
        ASSERT_TRUE(pu_str_array_cato(&x.a, pu_str_array_get_pos(&x.a, 0)));
        // Here the source is the last string while the gap opens at index 1, so its bytes shift
        // within the pool even when no growth happens.
        ASSERT_TRUE(pu_str_array_inserto(&x.a, pu_str_array_get_end(&x.a), 1));
    }
    for (uint32_t i = 0; i < count(x.a); ++i)
        ASSERT_STREQ(pu_str_array_get_pos(&x.a, i), pu_str_array_get_pos(&x.a, 0));
    expect_in_step(x.a);

    Arr y{"a", "b"};
    ASSERT_TRUE(pu_str_array_cat(&y.a, &y.a));
    // After the self-append y holds a b a b. Inserting those four at index 1 splits the source
    // itself: a, then a b a b, then b a b.
    ASSERT_TRUE(pu_str_array_insert(&y.a, &y.a, 1));
    EXPECT_EQ(strings(y.a), (V{"a", "a", "b", "a", "b", "b", "a", "b"}));
    expect_in_step(y.a);
}

TEST(PuStrArray, BytesEndAtTheirFirstNul) {
    Arr x{"x"};
    // The length covers 5 bytes but just "ab" is stored. Were "cd" kept too, the pool would hold a
    // string without a list entry and the walk would go out of step.
    ASSERT_TRUE(pu_str_array_caton(&x.a, "ab\0cd", 5));
    ASSERT_TRUE(pu_str_array_inserton(&x.a, "pq\0r", 4, 0));
    ASSERT_TRUE(pu_str_array_cato(&x.a, "z"));
    EXPECT_EQ(strings(x.a), (V{"pq", "x", "ab", "z"}));
    expect_in_step(x.a);
}

TEST(PuStrArray, CatCopyAndTruncate) {
    Arr src{"one", "two", "three"};
    Arr dst{"zero"};
    ASSERT_TRUE(pu_str_array_catn(&dst.a, &src.a, 2));
    EXPECT_EQ(strings(dst.a), (V{"zero", "one", "two"}));
    ASSERT_TRUE(pu_str_array_catn(&dst.a, &src.a, 0));
    // Asking for more than the source holds is refused without failing the target: the next append
    // succeeds and the count is 3 + 3 = 6.
    EXPECT_FALSE(pu_str_array_catn(&dst.a, &src.a, 4));  // more than it has
    ASSERT_TRUE(pu_str_array_cat(&dst.a, &src.a));
    EXPECT_EQ(count(dst.a), 6u);
    expect_in_step(dst.a);

    ASSERT_TRUE(pu_str_array_copy(&dst.a, &src.a));
    EXPECT_EQ(strings(dst.a), strings(src.a));
    ASSERT_TRUE(pu_str_array_copyn(&dst.a, &src.a, 1));
    EXPECT_EQ(strings(dst.a), (V{"one"}));
    ASSERT_TRUE(pu_str_array_copy(&src.a, &src.a));  // copying onto itself keeps the strings
    EXPECT_EQ(strings(src.a), (V{"one", "two", "three"}));

    // A length above the count is accepted and changes nothing.
    ASSERT_TRUE(pu_str_array_truncate_length(&src.a, 5));
    EXPECT_EQ(count(src.a), 3u);
    ASSERT_TRUE(pu_str_array_truncate_length(&src.a, 2));
    EXPECT_EQ(strings(src.a), (V{"one", "two"}));
    // "one" and "two" with their NULs take 4 + 4 bytes, so the pool is cut together with the list
    // and the next append starts at offset 8.
    EXPECT_EQ(src.a.pool.used, 8u);
    ASSERT_TRUE(pu_str_array_cato(&src.a, "new"));
    EXPECT_EQ(strings(src.a), (V{"one", "two", "new"}));
    expect_in_step(src.a);
    uint32_t capacity = src.a.pool.capacity;
    ASSERT_TRUE(pu_str_array_truncate(&src.a));
    EXPECT_EQ(count(src.a), 0u);
    EXPECT_EQ(src.a.pool.used, 0u);
    EXPECT_EQ(src.a.pool.capacity, capacity);  // storage kept for reuse
}

TEST(PuStrArray, Cat0EndsTheListWithNull) {
    Arr x{"a", "b"};
    ASSERT_TRUE(pu_str_array_cat0(&x.a));
    char **list = pu_str_array_get(&x.a);
    EXPECT_STREQ(list[0], "a");
    EXPECT_STREQ(list[1], "b");
    EXPECT_EQ(list[2], nullptr);
    // The search gets just the pointer and no count, so the closing null is what marks the end of
    // the list for it.
    EXPECT_EQ(pu_str_list_find(list, "b"), 1u);
}

TEST(PuStrArray, RemoveAndBadIndexes) {
    Arr x{"a", "bb", "ccc", "dddd"};
    // Taking out "bb" closes a gap of 3 bytes, so the pointers of the later strings must move down
    // too: "ccc" to offset 2 and "dddd" to 6.
    ASSERT_TRUE(pu_str_array_remove(&x.a, 1));
    EXPECT_EQ(strings(x.a), (V{"a", "ccc", "dddd"}));
    expect_in_step(x.a);
    ASSERT_TRUE(pu_str_array_remove(&x.a, 0));
    ASSERT_TRUE(pu_str_array_remove_end(&x.a));
    EXPECT_EQ(strings(x.a), (V{"ccc"}));
    ASSERT_TRUE(pu_str_array_remove_end(&x.a));
    EXPECT_FALSE(pu_str_array_remove_end(&x.a));
    EXPECT_EQ(x.a.pool.used, 0u);

    // A bad remove index fails the whole array, so each index gets a fresh one. With two strings,
    // 2 is the first index out of range.
    for (uint32_t bad : {PU_ARRAY_INDEX_NONE, 2u, 3u}) {
        Arr y{"a", "b"};
        EXPECT_FALSE(pu_str_array_remove(&y.a, bad));
        EXPECT_TRUE(y.a.list.failed);
        EXPECT_TRUE(y.a.pool.failed);
        EXPECT_EQ(pu_str_array_get_pos(&y.a, 0), nullptr);  // reads of a failed array
        EXPECT_EQ(pu_str_array_get(&y.a), nullptr);
        EXPECT_FALSE(pu_str_array_cato(&y.a, "c"));
        pu_str_array_free(&y.a);  // clears the failure; usable at once
        ASSERT_TRUE(pu_str_array_cato(&y.a, "c"));
        EXPECT_EQ(strings(y.a), (V{"c"}));
    }
}

TEST(PuStrArray, Inserts) {
    Arr x{"b", "d"};
    ASSERT_TRUE(pu_str_array_inserto(&x.a, "a", 0));
    // Length 1 takes just "c" from the source, placed before "d" at index 2.
    ASSERT_TRUE(pu_str_array_inserton(&x.a, "cXX", 1, 2));
    ASSERT_TRUE(pu_str_array_inserto(&x.a, "e", 4));  // index = count appends
    EXPECT_FALSE(pu_str_array_inserto(&x.a, "z", 6));
    EXPECT_FALSE(x.a.list.failed);  // a bad insert index changes nothing
    EXPECT_EQ(strings(x.a), (V{"a", "b", "c", "d", "e"}));
    expect_in_step(x.a);

    Arr other{"1", "2", "3"};
    ASSERT_TRUE(pu_str_array_insertn(&x.a, &other.a, 2, 1));
    EXPECT_EQ(strings(x.a), (V{"a", "1", "2", "b", "c", "d", "e"}));
    ASSERT_TRUE(pu_str_array_insertn(&x.a, &other.a, 0, 99));  // count 0: true at once
    // The array has 7 strings here, so 8 is out of range while 7, used next, appends.
    EXPECT_FALSE(pu_str_array_insertn(&x.a, &other.a, 1, 8));
    ASSERT_TRUE(pu_str_array_insertn(&x.a, &other.a, 1, 7));  // index = count: catn
    ASSERT_TRUE(pu_str_array_insert(&x.a, &other.a, 0));
    EXPECT_EQ(strings(x.a), (V{"1", "2", "3", "a", "1", "2", "b", "c", "d", "e", "1"}));
    expect_in_step(x.a);
}

TEST(PuStrArray, FailedGrowthKeepsTheStringsItHad) {
    Arr x{"keep", "these"};
    uint32_t pool_used = x.a.pool.used, list_used = x.a.list.used;
    // With its NUL this needs 4097 bytes, so the pool must ask for storage and is refused.
    std::string big(4096, 'x');
    {
        AllocLimit none(0);
        EXPECT_FALSE(pu_str_array_cato(&x.a, big.c_str()));
    }
    EXPECT_TRUE(x.a.list.failed);
    EXPECT_TRUE(x.a.pool.failed);
    EXPECT_EQ(x.a.pool.used, pool_used);
    EXPECT_EQ(x.a.list.used, list_used);
    // The 11 bytes are 5 for "keep" and 6 for "these", each with its NUL.
    EXPECT_EQ(memcmp(x.a.pool.data, "keep\0these", 11), 0);
    // Read straight from the list because the accessors return null for a failed array.
    EXPECT_STREQ(static_cast<char **>(x.a.list.data)[1], "these");

    // The pointer list failing to grow (the pool had room) is as clean.
    Arr y;
    // Room for 4096 bytes is far more than 216 strings of 2 bytes need, so only the list can run
    // out.
    ASSERT_NE(pu_str_array_allocate(&y.a, 4096), nullptr);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(pu_str_array_cato(&y.a, "s"));
    uint32_t y_list = y.a.list.used;
    {
        AllocLimit none(0);
        bool ok = true;
        for (int i = 0; i < 200 && ok; ++i) ok = pu_str_array_cato(&y.a, "s");
        EXPECT_FALSE(ok);
    }
    EXPECT_TRUE(y.a.pool.failed);
    EXPECT_GE(y.a.list.used, y_list);
    // Each "s" takes 2 pool bytes and one pointer. The equality shows that the refused append left
    // no bytes behind: 16 entries would mean 32 pool bytes.
    EXPECT_EQ(y.a.pool.used, 2 * y.a.list.used / sizeof(char *));

    // Inserting from a failed array fails the target as appending from one does.
    Arr z{"z"};
    EXPECT_FALSE(pu_str_array_insert(&z.a, &x.a, 0));
    EXPECT_TRUE(z.a.pool.failed);
}

TEST(PuStrArray, AllocateReservesAndKeepsPointersValid) {
    Arr x{"alpha", "beta"};
    ASSERT_NE(pu_str_array_allocate(&x.a, 10000), nullptr);
    EXPECT_GE(x.a.pool.capacity, 10000u);
    EXPECT_EQ(strings(x.a), (V{"alpha", "beta"}));
    expect_in_step(x.a);
    ASSERT_NE(pu_str_array_allocate_align(&x.a, 20000), nullptr);
    // The capacity is a multiple of 128; the smallest one that holds 20000 is 157 * 128 = 20096.
    EXPECT_EQ(x.a.pool.capacity % 128, 0u);
    expect_in_step(x.a);
}

TEST(PuStrArray, DiffAndDiffn) {
    Arr e1, e2;
    Arr ab{"a", "b"}, ab2{"a", "b"}, ac{"a", "c"}, abc{"a", "b", "c"}, a{"a"};
    EXPECT_EQ(pu_str_array_diff(&e1.a, &e2.a), 0);
    EXPECT_EQ(pu_str_array_diff(&ab.a, &ab2.a), 0);
    EXPECT_EQ(pu_str_array_diff(&ab.a, &ac.a), 1);
    EXPECT_EQ(pu_str_array_diff(&ab.a, &abc.a), 1);
    // At most n leading strings are compared, and a shorter array differs only if it ends before n
    // while the other goes on: "a" against "a", "b" gives 1 for n = 5.
    struct Case {
        const pu_str_array *x;
        uint32_t n;
        const pu_str_array *y;
        int want;
    } cases[] = {
        {&ab.a, 0, &ac.a, 0},  {&ab.a, 1, &ac.a, 0},  {&ab.a, 2, &ac.a, 1},
        {&ab.a, 2, &abc.a, 0}, {&ab.a, 3, &abc.a, 1}, {&ab.a, 5, &ab2.a, 0},
        {&a.a, 5, &ab.a, 1},   {&abc.a, 2, &ab.a, 0}, {&e1.a, 3, &e2.a, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(pu_str_array_diffn(c.x, c.n, c.y), c.want) << c.n;
}

TEST(PuStrArray, Comparators) {
    // Just the sign is checked for unequal strings, as the size of the result is not part of the
    // contract tested here.
    EXPECT_LT(pu_str_array_comparator_default("abc", "abd", nullptr), 0);
    EXPECT_GT(pu_str_array_comparator_defaultr("abc", "abd", nullptr), 0);
    EXPECT_EQ(pu_str_array_comparator_default("x", "x", nullptr), 0);
}
