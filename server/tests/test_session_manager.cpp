// The playback-session list: the duplicate test on (object, address, port), ids, finishing,
// the walk that stops early, and the time since the list became empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/services/session_manager.h"

namespace {

// Drives a session manager through its C-style functions, with a new one set up before each test
// and freed after it, so ids start again at 0. Sessions are added, looked up by triple, changed or
// deleted by id, and counted to see what the list kept. The time test also writes empty_since
// directly, which spares it a real wait.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session_manager_init(&s)); }
    void TearDown() override { session_manager_free(&s); }
    uint32_t count() {
        // The odd start value makes a getter that reports success without writing the count show
        // up.
        uint32_t n = 99;
        EXPECT_TRUE(session_manager_get_count(&s, &n));
        return n;
    }
    session_manager s;
};

TEST_F(Sessions, TripleIdentifiesASession) {
    ASSERT_TRUE(session_manager_add(&s, "o1", "10.0.0.2", 5000, 60, false, 0));
    // The same triple again changes nothing and uses no id.
    EXPECT_FALSE(session_manager_add(&s, "o1", "10.0.0.2", 5000, 99, true, 9));
    struct {
        const char *object, *ip;
        uint16_t port;
    } others[] = {{"o2", "10.0.0.2", 5000}, {"o1", "10.0.0.3", 5000}, {"o1", "10.0.0.2", 5001}};
    for (const auto &o : others)
        EXPECT_TRUE(session_manager_add(&s, o.object, o.ip, o.port, 0, false, 0));
    EXPECT_EQ(count(), 4u);

    playback_session copy{};
    ASSERT_TRUE(session_manager_get(&s, "o1", "10.0.0.2", 5000, &copy));
    // The ids run 0, 1, 2, 3 over the four stored triples. Had the refused duplicate used one, the
    // triple with port 5001 would hold 4 instead of 3.
    EXPECT_EQ(copy.id, 0u);
    EXPECT_EQ(copy.duration_sec, 60u);
    EXPECT_FALSE(copy.skippable);
    EXPECT_STREQ(copy.object_id, "o1");
    ASSERT_TRUE(session_manager_get(&s, "o1", "10.0.0.2", 5001, &copy));
    EXPECT_EQ(copy.id, 3u);
    EXPECT_FALSE(session_manager_get(&s, "o3", "10.0.0.2", 5000, &copy));
    EXPECT_FALSE(session_manager_add(&s, nullptr, "10.0.0.2", 1, 0, false, 0));
}

TEST_F(Sessions, FinishDeleteAndWalk) {
    for (const char *id : {"a", "b", "c"}) {
        ASSERT_TRUE(session_manager_add(&s, id, "127.0.0.1", 1, 0, false, 0));
    }
    // Ids follow the order of adding, so 1 is "b".
    ASSERT_TRUE(session_manager_mod(&s, 1, true));
    EXPECT_FALSE(session_manager_mod(&s, 7, true));
    playback_session copy{};
    ASSERT_TRUE(session_manager_get(&s, "b", "127.0.0.1", 1, &copy));
    EXPECT_TRUE(copy.finished);
    EXPECT_GE(copy.finish_time, copy.start_time);

    std::vector<std::string> seen;
    auto visit = [](const playback_session *session, void *argument) -> pu_bool {
        auto *v = static_cast<std::vector<std::string> *>(argument);
        v->push_back(session->object_id);
        // The size is tested after the push: "a" gives 1 and goes on, "b" gives 2 and stops the
        // walk before "c".
        return v->size() < 2;
    };
    session_manager_for_each(&s, visit, &seen);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

    EXPECT_TRUE(session_manager_del(&s, 1));
    EXPECT_FALSE(session_manager_del(&s, 1));
    EXPECT_EQ(count(), 2u);
    // A deleted triple may be added again, under a new id.
    ASSERT_TRUE(session_manager_add(&s, "b", "127.0.0.1", 1, 0, false, 0));
    ASSERT_TRUE(session_manager_get(&s, "b", "127.0.0.1", 1, &copy));
    EXPECT_EQ(copy.id, 3u);
}

TEST_F(Sessions, ListIsBounded) {
    for (uint32_t i = 0; i < SESSION_MANAGER_MAX_SESSIONS; ++i) {
        // Only the port differs, so the session limit must stay at or below 60000. Otherwise the
        // add of port 60000 would fail as a duplicate and not because the list is full.
        ASSERT_TRUE(
            session_manager_add(&s, "o", "10.0.0.2", static_cast<uint16_t>(i), 0, false, 0));
    }
    EXPECT_FALSE(session_manager_add(&s, "o", "10.0.0.2", 60000, 0, false, 0));
    ASSERT_TRUE(session_manager_del(&s, 0));
    EXPECT_TRUE(session_manager_add(&s, "o", "10.0.0.2", 60000, 0, false, 0));
}

TEST_F(Sessions, NoSessionTime) {
    uint32_t seconds = 99;
    ASSERT_TRUE(session_manager_get_no_session_time(&s, &seconds));
    EXPECT_LT(seconds, 5u);
    ASSERT_TRUE(session_manager_add(&s, "a", "127.0.0.1", 1, 0, false, 0));
    ASSERT_TRUE(session_manager_get_no_session_time(&s, &seconds));
    EXPECT_EQ(seconds, 0u);
    // Wipes the old stamp, so that the range checked below rests on the one set by the delete.
    s.empty_since = 0;
    ASSERT_TRUE(session_manager_del(&s, 0));
    // Empty again: counted from the delete.
    s.empty_since -= 130;
    ASSERT_TRUE(session_manager_get_no_session_time(&s, &seconds));
    EXPECT_GE(seconds, 130u);
    EXPECT_LT(seconds, 135u);
}

}  // namespace
