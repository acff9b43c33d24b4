// Tests of escaped comma-separated text: writing, splitting, round trips and the last-value
// helpers, all with the "\," and "\\" escapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/pu_csv.h"

namespace {

using V = std::vector<std::string>;

// Copies the values out by position, so whole lists can be compared and printed with one
// EXPECT_EQ.
V strings(const pu_str_array &a) {
    V v;
    for (uint32_t i = 0; i < pu_array_count(&a.list); ++i) v.push_back(pu_str_array_get_pos(&a, i));
    return v;
}

// The length comes from used because the text carries no NUL of its own; data is not touched when
// the buffer is empty.
std::string text_of(const pu_uchar_array &b) {
    return b.used == 0 ? std::string() : std::string(static_cast<const char *>(b.data), b.used);
}

}  // namespace

TEST(PuCsv, MakeEscapesAndSplitGivesTheStringsBack) {
    const V lists[] = {
        {"a,b", "c\\d"},
        {"plain"},
        {"", "x", ""},
        {",", "\\", "\\,", ",\\"},
        {"trailing\\", "next"},
        {"a", "", "", "b"},
        {"\xe2\x82\xac,\xe2\x82\xac"},
    };
    pu_str_array in, out;
    pu_str_array_init(&in);
    pu_str_array_init(&out);
    pu_uchar_array buf;
    pu_uchar_array_init(&buf);
    for (const V &list : lists) {
        pu_str_array_truncate(&in);
        for (const std::string &s : list) pu_str_array_cato(&in, s.c_str());
        ASSERT_TRUE(pu_csv_make(&in, &buf));
        // pu_csv_split takes a C string and pu_csv_make ends its text without a NUL, so one is
        // added here. The next pu_csv_make starts the buffer over, NUL included.
        pu_uchar_array_cat0(&buf);
        ASSERT_TRUE(pu_csv_split(pu_uchar_array_str(&buf), &out));
        EXPECT_EQ(strings(out), list) << pu_uchar_array_str(&buf);
    }
    pu_str_array_truncate(&in);
    pu_str_array_cato(&in, "a,b");
    pu_str_array_cato(&in, "c\\d");
    ASSERT_TRUE(pu_csv_make(&in, &buf));
    // "a,b" becomes a\,b and "c\d" becomes c\\d. With the separator that is 9 bytes, and a NUL
    // would show as a tenth.
    EXPECT_EQ(text_of(buf), "a\\,b,c\\\\d");  // no NUL appended

    // One empty string comes back as no values.
    pu_str_array_truncate(&in);
    pu_str_array_cato(&in, "");
    ASSERT_TRUE(pu_csv_make(&in, &buf));
    // An empty list gives the same zero bytes, so the text cannot tell the two apart.
    EXPECT_EQ(buf.used, 0u);

    pu_str_array_free(&in);
    pu_str_array_free(&out);
    pu_array_free(&buf);
}

TEST(PuCsv, CatEndAndMake2) {
    pu_uchar_array buf;
    pu_uchar_array_init(&buf);
    ASSERT_TRUE(pu_csv_end(&buf));  // empty: true
    ASSERT_TRUE(pu_csv_cat(&buf, "x,y"));
    ASSERT_TRUE(pu_csv_cat(&buf, ""));
    // Each value is followed by its comma, so the empty value adds nothing but the second one.
    EXPECT_EQ(text_of(buf), "x\\,y,,");
    // Takes off one comma only. What is left still reads as two values, "x,y" and an empty one.
    ASSERT_TRUE(pu_csv_end(&buf));
    EXPECT_EQ(text_of(buf), "x\\,y,");

    const char *values[] = {"1", "2\\", "3"};
    ASSERT_TRUE(pu_csv_make2(values, 3, &buf));
    EXPECT_EQ(text_of(buf), "1,2\\\\,3");
    ASSERT_TRUE(pu_csv_make2(values, 0, &buf));
    EXPECT_EQ(buf.used, 0u);

    // A failed buffer stays failed: even writing zero values, which succeeded above, now reports
    // false.
    pu_array_fail(&buf);
    EXPECT_FALSE(pu_csv_cat(&buf, "a"));
    EXPECT_FALSE(pu_csv_end(&buf));
    EXPECT_FALSE(pu_csv_make2(values, 0, &buf));
    pu_array_free(&buf);
}

TEST(PuCsv, SplitTable) {
    struct Case {
        const char *text;
        V values;
    } cases[] = {
        {"a,", {"a", ""}},
        {"a,,b", {"a", "", "b"}},
        {"x\\", {"x"}},  // a "\" at the very end is dropped
        {"x\\\\", {"x\\"}},
        {"", {}},
        {",", {"", ""}},
        {"\\a\\b", {"ab"}},
        {"a\\,b,c", {"a,b", "c"}},
        {"a,b\\", {"a", "b"}},
    };
    pu_str_array out;
    pu_str_array_init(&out);
    for (const Case &c : cases) {
        // A leftover value shows that the split replaces the contents of out and does not append
        // to them.
        pu_str_array_cato(&out, "stale");
        ASSERT_TRUE(pu_csv_split(c.text, &out)) << c.text;
        EXPECT_EQ(strings(out), c.values) << c.text;
    }
    EXPECT_FALSE(pu_csv_split(nullptr, &out));
    pu_str_array_free(&out);
}

// The helpers work on the escaped text and unescape nothing: the last value of x,a\,b is a\,b with
// its backslash.
TEST(PuCsv, LastValueHelpersHonourEscapes) {
    struct Case {
        const char *text;
        const char *last;    // NULL: none
        const char *remain;  // the text after pu_csv_remove_last_value
    } cases[] = {
        {"a,b,c", "c", "a,b"},
        {"abc", "abc", ""},
        {"a,b,", "", "a,b"},
        {"a\\,b", "a\\,b", ""},  // the only comma is escaped
        {"x,a\\,b", "a\\,b", "x"},
        {"x,a\\\\,b", "b", "x,a\\\\"},  // an escaped backslash, then a real separator
        {"x,y\\", "y\\", "x"},
        {"", nullptr, ""},
    };
    for (const Case &c : cases) {
        const char *last = pu_csv_get_last_value(c.text);
        if (c.last == nullptr) {
            EXPECT_EQ(last, nullptr) << c.text;
        } else {
            ASSERT_NE(last, nullptr) << c.text;
            EXPECT_STREQ(last, c.last) << c.text;
            EXPECT_GE(last, c.text);
        }
        // The removal shortens the text in place, so it gets a writable copy and not the literal.
        std::string s = c.text;
        pu_csv_remove_last_value(s.data());
        EXPECT_STREQ(s.c_str(), c.remain) << c.text;
    }
    const char *t = "a,b,c";
    // The result points into the caller's text: "c" is at offset 4 of "a,b,c".
    EXPECT_EQ(pu_csv_get_last_value(t), t + 4);
    EXPECT_EQ(pu_csv_get_last_value(nullptr), nullptr);
    pu_csv_remove_last_value(nullptr);
}
