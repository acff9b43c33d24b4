// The pending-upload list: lookup by object id, removal and truncation free the ids they drop
// (the sanitizer build sees a leak or a double free), and indexes out of range are refused.
#include <gtest/gtest.h>

#include "server/fs/pmsd_upload_wait.h"
#include "util/pu_str.h"

namespace {

void add(pu_array *list, const char *id, uintptr_t task, const char *peer = nullptr,
         uint16_t port = 0) {
    pmsd_upload_wait w = {task, nullptr, nullptr, {}};
    pu_ip_init(&w.peer);
    if (peer != nullptr) {
        ASSERT_TRUE(pu_ip_set(&w.peer, peer, port));
    }
    ASSERT_TRUE(pu_str_clone(id, &w.object_id));
    ASSERT_TRUE(pu_array_catn(list, &w, 1));
}

TEST(UploadWaitList, FindRemoveTruncate) {
    pu_array list;
    pmsd_upload_wait_list_init(&list);
    EXPECT_EQ(pmsd_upload_wait_list_find(&list, "a"), 0u);
    add(&list, "a", 1);
    add(&list, "b", 2);
    add(&list, "c", 3);
    add(&list, "d", 4);
    EXPECT_EQ(pmsd_upload_wait_list_find(&list, "c"), 2u);
    EXPECT_EQ(pmsd_upload_wait_list_find(&list, "x"), 4u);
    EXPECT_EQ(pmsd_upload_wait_list_find(&list, nullptr), 4u);
    ASSERT_TRUE(pmsd_upload_wait_list_remove(&list, 1));
    EXPECT_FALSE(pmsd_upload_wait_list_remove(&list, 3));
    EXPECT_EQ(pmsd_upload_wait_list_find(&list, "c"), 1u);
    EXPECT_EQ(static_cast<pmsd_upload_wait *>(pu_array_get_pos(&list, 1))->task_id, 3u);
    EXPECT_FALSE(pmsd_upload_wait_list_truncate(&list, 4));
    ASSERT_TRUE(pmsd_upload_wait_list_truncate(&list, 1));
    EXPECT_EQ(pu_array_count(&list), 1u);
    EXPECT_EQ(pmsd_upload_wait_list_find(&list, "a"), 0u);
    add(&list, "e", 5);
    pmsd_upload_wait_list_free(&list);
    EXPECT_EQ(pu_array_count(&list), 0u);
}

// The bound per client counts by address (any port); targets armed again without a client
// count for none.
TEST(UploadWaitList, CountsByPeerAddress) {
    pu_array list;
    pmsd_upload_wait_list_init(&list);
    add(&list, "a", 1, "10.77.0.2", 40000);
    add(&list, "b", 2, "10.77.0.2", 40001);
    add(&list, "c", 3, "10.77.0.3", 40000);
    add(&list, "d", 4);
    pu_ip ip;
    ASSERT_TRUE(pu_ip_set(&ip, "10.77.0.2", 9));
    EXPECT_EQ(pmsd_upload_wait_list_count_peer(&list, &ip), 2u);
    ASSERT_TRUE(pu_ip_set(&ip, "10.77.0.4", 40000));
    EXPECT_EQ(pmsd_upload_wait_list_count_peer(&list, &ip), 0u);
    pu_ip_init(&ip);
    EXPECT_EQ(pmsd_upload_wait_list_count_peer(&list, &ip), 0u);
    EXPECT_EQ(pmsd_upload_wait_list_count_peer(&list, nullptr), 0u);
    pmsd_upload_wait_list_free(&list);
}

}  // namespace
