// The control point's subscription records: lookups by URL and callback path (an absent path
// matches only a record without one), by URL, SID and request id, deep copies, and removals
// that release what they remove (checked by the sanitizer build).
#include <gtest/gtest.h>

#include "upnp/pupnp_gena_cp_sub_info.h"
#include "util/pu_array.h"
#include "util/pu_str.h"

namespace {

// Each test starts from the same three records in one array, and the expectations rely on their
// positions: 0 and 1 share an event URL, 1 and 2 share a callback path. Index lookups answer with
// the array's count when nothing matches. The second test shrinks the array step by step, so its
// statements depend on their order, and teardown releases whatever is left.
class CpSubInfo : public ::testing::Test {
protected:
    void SetUp() override {
        pu_array_init(&records, sizeof(pupnp_gena_cp_sub_info));
        add("http://a/event", nullptr, "uuid:1", 11);
        add("http://a/event", "/cb", "uuid:2", 12);
        add("http://b/event", "/cb", nullptr, 0);
    }
    void TearDown() override { pupnp_gena_cp_sub_info_array_free_object(&records); }
    // The local record is not freed after the append: its strings now belong to the array, which
    // teardown releases. A failed ASSERT returns from this helper only, so SetUp goes on, but
    // googletest then skips the test body.
    void add(const char *url, const char *path, const char *sid, uint32_t id) {
        pupnp_gena_cp_sub_info r;
        ASSERT_TRUE(pupnp_gena_cp_sub_info_init(&r, url, path, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, 1000));
        if (sid != nullptr) {
            ASSERT_TRUE(pu_str_clone(sid, &r.sid));
        }
        r.request_id = id;
        ASSERT_TRUE(pu_array_catn(&records, &r, 1));
    }
    pu_array records;
};

TEST_F(CpSubInfo, Lookups) {
    struct {
        const char *url;
        const char *path;
        // Expected position; 3, the number of records, means no match.
        uint32_t index;
    } cases[] = {
        {"http://a/event", nullptr, 0},  {"http://a/event", "/cb", 1},
        {"http://b/event", "/cb", 2},    {"http://b/event", nullptr, 3},
        {"http://a/event", "/other", 3}, {"http://c/", nullptr, 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pupnp_gena_cp_sub_info_array_find(&records, c.url, c.path), c.index)
            << c.url << " " << (c.path ? c.path : "(none)");
    }
    EXPECT_EQ(pupnp_gena_cp_sub_info_array_find_url(&records, "http://b/event"), 2u);
    EXPECT_EQ(pupnp_gena_cp_sub_info_array_find_sid(&records, "uuid:2"), 1u);
    EXPECT_EQ(pupnp_gena_cp_sub_info_array_find_sid(&records, "uuid:3"), 3u);
    EXPECT_EQ(pupnp_gena_cp_sub_info_array_find_id(&records, 12), 1u);
    // The record at index 2 does hold id 0, yet the answer is 3.
    EXPECT_EQ(pupnp_gena_cp_sub_info_array_find_id(&records, 0), 3u);  // 0 is no request
    auto *first = static_cast<pupnp_gena_cp_sub_info *>(pu_array_get_pos(&records, 0));
    // The helper sets neither field, so both values come from init, whose last argument is the
    // expiry.
    EXPECT_EQ(first->state, static_cast<uint32_t>(PUPNP_GENA_CP_SUB_REQUESTED));
    EXPECT_EQ(first->expiry, 1000);
}

TEST_F(CpSubInfo, CopiesAreDeepAndRemovalsRelease) {
    pupnp_gena_cp_sub_info copy;
    ASSERT_TRUE(pupnp_gena_cp_sub_info_copy(
        &copy, static_cast<pupnp_gena_cp_sub_info *>(pu_array_get_pos(&records, 1))));
    // The source goes before the copy is read, so a string shared between them would be read after
    // its release.
    EXPECT_TRUE(pupnp_gena_cp_sub_info_array_remove_object(&records, 1));
    EXPECT_STREQ(copy.event_url, "http://a/event");
    EXPECT_STREQ(copy.callback_path, "/cb");
    EXPECT_STREQ(copy.sid, "uuid:2");
    EXPECT_EQ(copy.request_id, 12u);
    // The copy is outside the array, so teardown does not reach it.
    pupnp_gena_cp_sub_info_free(&copy);
    EXPECT_EQ(pu_array_count(&records), 2u);
    // Two records remain: a length of 3 is refused, since truncation cannot grow the array, while
    // 1 drops the last record.
    EXPECT_FALSE(pupnp_gena_cp_sub_info_array_truncate_length_object(&records, 3));
    EXPECT_TRUE(pupnp_gena_cp_sub_info_array_truncate_length_object(&records, 1));
    EXPECT_EQ(pu_array_count(&records), 1u);
    // With one record left, index 1 equals the count and is out of range.
    EXPECT_FALSE(pupnp_gena_cp_sub_info_array_remove_object(&records, 1));
    EXPECT_TRUE(pupnp_gena_cp_sub_info_array_truncate_object(&records));
    EXPECT_EQ(pu_array_count(&records), 0u);
}

}  // namespace
