// Tests of the name/value lists: unique names with in-place replacement, and multi-valued pairs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "util/pu_param.h"

namespace {

// Tests a string array used as a flat list in which pair i has its name at 2i and its value at 2i
// + 1. The first group sets unique names, the second allows a name to repeat with different
// values. Most checks flatten the array and compare it whole, so order counts too. Allocation
// failures come from a replaceable handler that reads this counter: negative means no limit, zero
// refuses the request.
int g_allocs_left = -1;
// A positive counter drops by one per request passed on to malloc, so a limit of 2 lets two
// through and refuses the third.
void *limited_alloc(size_t size) {
    if (g_allocs_left == 0) return nullptr;
    if (g_allocs_left > 0) --g_allocs_left;
    return malloc(size);
}

// Limits allocation for the length of a scope. The destructor puts the default handler back, so
// the checks and clean-up after the block run without the limit. Limits do not nest: the end of an
// inner one would also lift the outer one.
class AllocLimit {
public:
    explicit AllocLimit(int allowed) {
        g_allocs_left = allowed;
        pu_alloc_set_alloc_handler(limited_alloc);
    }
    ~AllocLimit() { pu_alloc_set_alloc_handler(nullptr); }
};

using V = std::vector<std::string>;

// Copies the strings out, so the result stays valid when the array changes later.
V strings(const pu_str_array &a) {
    V v;
    for (uint32_t i = 0; i < pu_array_count(&a.list); ++i) v.push_back(pu_str_array_get_pos(&a, i));
    return v;
}

// Frees the array at the end of the test, also when a failed ASSERT returns early.
struct List {
    pu_str_array a;
    List() { pu_str_array_init(&a); }
    ~List() { pu_str_array_free(&a); }
};

}  // namespace

TEST(PuParam, SetReplacesInPlaceAndLooksUpByName) {
    List p;
    ASSERT_TRUE(pu_param_set(&p.a, "host", "a"));
    ASSERT_TRUE(pu_param_set(&p.a, "port", "80"));
    ASSERT_TRUE(pu_param_set(&p.a, "path", ""));
    // The longer value must take the old one's slot; host stays the first pair and the length
    // stays 3.
    ASSERT_TRUE(pu_param_set(&p.a, "host", "a-much-longer-value"));
    EXPECT_EQ(strings(p.a), (V{"host", "a-much-longer-value", "port", "80", "path", ""}));
    EXPECT_EQ(pu_param_length(&p.a), 3u);
    EXPECT_STREQ(pu_param_get_name(&p.a, 1), "port");
    EXPECT_STREQ(pu_param_get_value(&p.a, 1), "80");
    EXPECT_EQ(pu_param_get_name(&p.a, 3), nullptr);
    EXPECT_EQ(pu_param_get_value(&p.a, -1), nullptr);
    EXPECT_STREQ(pu_param_get_value_by_name(&p.a, "path"), "");
    EXPECT_EQ(pu_param_get_value_by_name(&p.a, "absent"), nullptr);
    EXPECT_EQ(pu_param_get_value_by_name(&p.a, "Host"), nullptr);  // exact bytes

    // A value taken from the list itself can be set again.
    ASSERT_TRUE(pu_param_set(&p.a, "path", pu_param_get_value(&p.a, 0)));
    // The source string lives in the storage that this call may grow, so the set has to cope with
    // an argument that points into its own list.
    ASSERT_TRUE(pu_param_set(&p.a, "copy", pu_param_get_name(&p.a, 1)));
    EXPECT_EQ(strings(p.a), (V{"host", "a-much-longer-value", "port", "80", "path",
                               "a-much-longer-value", "copy", "port"}));

    EXPECT_TRUE(pu_param_contains(&p.a, "port", "80"));
    EXPECT_FALSE(pu_param_contains(&p.a, "port", "81"));
    EXPECT_FALSE(pu_param_contains(&p.a, "80", "port"));
    EXPECT_TRUE(pu_param_contains_by_name(&p.a, "copy"));
    EXPECT_FALSE(pu_param_contains_by_name(&p.a, "80"));
    EXPECT_TRUE(pu_param_contains_by_value(&p.a, "80"));
    EXPECT_FALSE(pu_param_contains_by_value(&p.a, "host"));
}

TEST(PuParam, Removals) {
    List p;
    for (const char *n : {"a", "b", "c", "d"}) ASSERT_TRUE(pu_param_set(&p.a, n, n));
    ASSERT_TRUE(pu_param_remove(&p.a, "b"));
    EXPECT_FALSE(pu_param_remove(&p.a, "b"));
    EXPECT_EQ(strings(p.a), (V{"a", "a", "c", "c", "d", "d"}));
    // A negative index is refused without marking the array, while an index past the end, as in
    // the last call of this test, also sets the failed flag.
    EXPECT_FALSE(pu_param_remove_by_index(&p.a, -1));
    EXPECT_FALSE(p.a.list.failed);  // and nothing changed
    EXPECT_EQ(pu_param_length(&p.a), 3u);
    // The higher index goes first, as removal shifts later pairs down: from a, c, d this takes d,
    // then a, and leaves c.
    ASSERT_TRUE(pu_param_remove_by_index(&p.a, 2));
    ASSERT_TRUE(pu_param_remove_by_index(&p.a, 0));
    EXPECT_EQ(strings(p.a), (V{"c", "c"}));
    EXPECT_FALSE(pu_param_remove_by_index(&p.a, 1));
    EXPECT_TRUE(p.a.list.failed);
}

TEST(PuParam, FailedSetKeepsTheOldValue) {
    List p;
    ASSERT_TRUE(pu_param_set(&p.a, "k", "old"));
    // Long enough to need new storage, which the limit below then refuses.
    std::string big(8192, 'v');
    {
        AllocLimit none(0);
        EXPECT_FALSE(pu_param_set(&p.a, "k", big.c_str()));
        EXPECT_FALSE(pu_param_set(&p.a, "new", big.c_str()));
    }
    // The pool still holds just "k" and "old" with their terminators: 2 + 4 = 6 bytes. Anything
    // more would be left over from a failed set.
    EXPECT_EQ(p.a.pool.used, 6u);
    EXPECT_STREQ(static_cast<char **>(p.a.list.data)[1], "old");
}

TEST(PuMultiParam, AddFindAndGet) {
    List m;
    ASSERT_TRUE(pu_multi_param_add(&m.a, "artist", "x"));
    ASSERT_TRUE(pu_multi_param_add(&m.a, "genre", "rock"));
    ASSERT_TRUE(pu_multi_param_add(&m.a, "artist", "y"));
    ASSERT_TRUE(pu_multi_param_add(&m.a, "artist", "x"));  // present: nothing added
    ASSERT_TRUE(pu_multi_param_add(&m.a, "album", "x"));
    EXPECT_EQ(pu_multi_param_length(&m.a), 4u);
    EXPECT_EQ(pu_multi_param_find(&m.a, "artist", "y"), 2u);
    // A pair that is not found gives the length, here 4, and not a negative number.
    EXPECT_EQ(pu_multi_param_find(&m.a, "artist", "z"), 4u);
    EXPECT_STREQ(pu_multi_param_get_name(&m.a, 3), "album");
    EXPECT_STREQ(pu_multi_param_get_value(&m.a, 1), "rock");
    EXPECT_EQ(pu_multi_param_get_value(&m.a, 4), nullptr);
    EXPECT_EQ(pu_multi_param_get_name(&m.a, -3), nullptr);
    EXPECT_TRUE(pu_multi_param_contains(&m.a, "album", "x"));
    EXPECT_FALSE(pu_multi_param_contains(&m.a, "album", "rock"));
    EXPECT_TRUE(pu_multi_param_contains_by_name(&m.a, "genre"));
    EXPECT_TRUE(pu_multi_param_contains_by_value(&m.a, "y"));
    EXPECT_FALSE(pu_multi_param_contains_by_value(&m.a, "artist"));

    List out;
    // Old content in the output array shows that the getters replace it and do not append.
    pu_str_array_cato(&out.a, "stale");
    ASSERT_TRUE(pu_multi_param_get_names(&m.a, &out.a));
    EXPECT_EQ(strings(out.a), (V{"artist", "genre", "album"}));
    ASSERT_TRUE(pu_multi_param_get_values(&m.a, &out.a));
    // The value x belongs to both artist and album but is listed once, at its first place.
    EXPECT_EQ(strings(out.a), (V{"x", "rock", "y"}));
    ASSERT_TRUE(pu_multi_param_get_values_by_name(&m.a, "artist", &out.a));
    EXPECT_EQ(strings(out.a), (V{"x", "y"}));
    ASSERT_TRUE(pu_multi_param_get_names_by_value(&m.a, "x", &out.a));
    EXPECT_EQ(strings(out.a), (V{"artist", "album"}));
    ASSERT_TRUE(pu_multi_param_get_names_by_value(&m.a, "none", &out.a));
    EXPECT_EQ(strings(out.a), V{});

    // An output array already marked as failed must make the getter report failure.
    pu_array_fail(&out.a.list);
    EXPECT_FALSE(pu_multi_param_get_names(&m.a, &out.a));
}

TEST(PuMultiParam, Removals) {
    List m;
    // The value 1x starts with 1, so a comparison by prefix would remove it by mistake.
    const char *pairs[][2] = {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "1"}, {"a", "1x"}};
    for (auto &p : pairs) ASSERT_TRUE(pu_multi_param_add(&m.a, p[0], p[1]));
    ASSERT_TRUE(pu_multi_param_remove(&m.a, "a", "3"));
    ASSERT_TRUE(pu_multi_param_remove(&m.a, "a", "3"));  // absent: still true
    EXPECT_EQ(strings(m.a), (V{"a", "1", "b", "2", "c", "1", "a", "1x"}));
    ASSERT_TRUE(pu_multi_param_remove_by_value(&m.a, "1"));
    EXPECT_EQ(strings(m.a), (V{"b", "2", "a", "1x"}));
    ASSERT_TRUE(pu_multi_param_add(&m.a, "b", "9"));
    // The name given may be a string of the list itself.
    ASSERT_TRUE(pu_multi_param_remove_by_name(&m.a, pu_multi_param_get_name(&m.a, 0)));
    EXPECT_EQ(strings(m.a), (V{"a", "1x"}));
    ASSERT_TRUE(pu_multi_param_remove_by_name(&m.a, "zz"));
    EXPECT_FALSE(pu_multi_param_remove_by_index(&m.a, -1));
    ASSERT_TRUE(pu_multi_param_remove_by_index(&m.a, 0));
    EXPECT_EQ(pu_multi_param_length(&m.a), 0u);

    // Removing an absent pair succeeds above, so the false result here comes from the failed pool
    // alone.
    pu_array_fail(&m.a.pool);
    EXPECT_FALSE(pu_multi_param_remove(&m.a, "a", "1"));
}

TEST(PuMultiParam, AddIsAllOrNothing) {
    List m;
    ASSERT_TRUE(pu_multi_param_add(&m.a, "n", "v"));
    std::string big(8192, 'v');
    {
        // The name fits in the storage already there; the long value does not.
        AllocLimit none(0);
        EXPECT_FALSE(pu_multi_param_add(&m.a, "n2", big.c_str()));
    }
    // One pair is two pointers, and "n" and "v" with terminators take 4 bytes. The name n2 must
    // have been taken back from both the list and the pool.
    EXPECT_EQ(m.a.list.used, 2 * sizeof(char *));
    EXPECT_EQ(m.a.pool.used, 4u);
}
