// Tests of MIME type comparison and parameter lookup.
#include <gtest/gtest.h>

#include "util/http/pu_mime.h"

namespace {

// A part must match as a whole and without regard to case, so "audiox" and "aud" both fail against
// "audio". A type without a slash matches neither as major nor as sub type. The sub type ends at a
// semicolon, a space or a tab.
TEST(Mime, MajorAndSubEqual) {
    EXPECT_TRUE(pu_mime_type_major_equal("audio/mpeg", "audio"));
    EXPECT_TRUE(pu_mime_type_major_equal("AUDIO/mpeg", "audio"));
    EXPECT_FALSE(pu_mime_type_major_equal("audiox/mpeg", "audio"));
    EXPECT_FALSE(pu_mime_type_major_equal("audio", "audio"));
    EXPECT_FALSE(pu_mime_type_major_equal("aud", "audio"));

    EXPECT_TRUE(pu_mime_type_sub_equal("audio/mpeg;x=1", "mpeg"));
    EXPECT_FALSE(pu_mime_type_sub_equal("audio/mpeg;x=1", "mpe"));
    EXPECT_TRUE(pu_mime_type_sub_equal("audio/MPEG", "mpeg"));
    EXPECT_TRUE(pu_mime_type_sub_equal("audio/mpeg ;x", "mpeg"));
    EXPECT_TRUE(pu_mime_type_sub_equal("audio/mpeg\t", "mpeg"));
    EXPECT_FALSE(pu_mime_type_sub_equal("audio/mp", "mpeg"));
    EXPECT_FALSE(pu_mime_type_sub_equal("mpeg", "mpeg"));
}

// The size counts the terminating NUL: "utf-8" needs 6 bytes and fails with 5. A value ends at a
// semicolon or a space, quotes are kept, and a name must match in full right up to the equals
// sign.
TEST(Mime, ParameterValue) {
    struct Case {
        const char *type, *name;
        size_t size;
        bool ok;
        const char *value;
    };
    const Case cases[] = {
        {"text/plain; charset=utf-8", "charset", 16, true, "utf-8"},
        {"text/plain;CHARSET=utf-8;x=y", "charset", 16, true, "utf-8"},
        {"text/plain; charsetx=1; charset=a b", "charset", 16, true, "a"},
        {"text/plain; charset =utf-8", "charset", 16, false, nullptr},
        {"text/plain; xcharset=utf-8", "charset", 16, false, nullptr},
        {"text/plain; charset=\"utf-8\"", "charset", 16, true, "\"utf-8\""},
        {"text/plain; charset=utf-8", "charset", 6, true, "utf-8"},
        {"text/plain; charset=utf-8", "charset", 5, false, nullptr},
        {"text/plain; charset=", "charset", 4, true, ""},
        {"text/plain", "charset", 16, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // The text put in beforehand makes the row with an empty value meaningful, since the
        // lookup has to overwrite it.
        char buf[16] = "untouched";
        ASSERT_EQ(c.ok, pu_mime_type_get_parameter_value(c.type, c.name, buf, c.size));
        if (c.ok) {
            EXPECT_STREQ(c.value, buf);
        }
    }
}

TEST(Mime, MajorAndSubParts) {
    char buf[8];
    ASSERT_TRUE(pu_mime_type_get_major("video/mp4; a=b", buf, sizeof buf));
    EXPECT_STREQ("video", buf);
    EXPECT_FALSE(pu_mime_type_get_major("/mp4", buf, sizeof buf));
    EXPECT_FALSE(pu_mime_type_get_major("video", buf, sizeof buf));
    // Eight letters need nine bytes with the NUL, one more than buf has, and the result is a
    // refusal instead of a cut text.
    EXPECT_FALSE(pu_mime_type_get_major("videoxyz/a", buf, sizeof buf));
    ASSERT_TRUE(pu_mime_type_get_sub("video/mp4 ; a=b", buf, sizeof buf));
    // The space before the semicolon is kept here, although the comparison of sub types stops at
    // it.
    EXPECT_STREQ("mp4 ", buf);
    ASSERT_TRUE(pu_mime_type_get_sub("video/mp4", buf, sizeof buf));
    EXPECT_STREQ("mp4", buf);
    EXPECT_FALSE(pu_mime_type_get_sub("video/;a", buf, sizeof buf));
    EXPECT_FALSE(pu_mime_type_get_sub("video/abcdefgh", buf, sizeof buf));
    EXPECT_FALSE(pu_mime_type_get_sub("video", buf, sizeof buf));
}

}  // namespace
