// UUIDs: version and variant bits, the text form, distinct values under threads, and the node
// taken from the first interface with a MAC address (checked inside a namespace).
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "util/pu_uuid.h"

namespace {

std::string text(const uint8_t uuid[16]) {
    char buf[PU_UUID_TEXT_LENGTH];
    size_t n = pu_uuid_fmt(buf, uuid);
    return std::string(buf, n);
}

// Runs first, in a forked child, before this process made any UUID: the node of a fresh
// process in the namespace is the MAC of pu0, the first interface with a non-zero MAC.
TEST(PuUuidNs, NodeIsTheFirstNonZeroMac) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    std::string mac =
        pu_testing::run_command("ip -n " + net.a.name() + " -br link show pu0 | awk '{print $3}'");
    mac.erase(mac.find_last_not_of("\n") + 1);
    std::string node = net.a.in_child([] {
        uint8_t uuid[16];
        if (!pu_uuid_create(uuid)) return std::string("create failed");
        return "=" + text(uuid).substr(24);
    });
    std::string expected;
    for (char c : mac)
        if (c != ':') expected += c;
    EXPECT_EQ(node, "=" + expected);
}

TEST(PuUuid, VersionVariantAndTextForm) {
    uint8_t a[16], b[16];
    ASSERT_TRUE(pu_uuid_create(a));
    ASSERT_TRUE(pu_uuid_create(b));
    for (const uint8_t *u : {a, b}) {
        EXPECT_EQ(u[6] >> 4, 1) << "version 1";
        EXPECT_EQ(u[8] >> 6, 2) << "variant 10";
    }
    // Consecutive UUIDs differ at least in the clock sequence, which advances by one.
    unsigned seq_a = (a[8] & 0x1f) << 8 | a[9];
    unsigned seq_b = (b[8] & 0x1f) << 8 | b[9];
    EXPECT_EQ(seq_b, (seq_a + 1) & 0x1fff);
    EXPECT_EQ(0, memcmp(a + 10, b + 10, 6)) << "one node per process";

    std::string t = text(a);
    ASSERT_EQ(t.size(), 36u);
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(t[i], '-') << i;
        } else {
            EXPECT_TRUE(isxdigit(static_cast<unsigned char>(t[i])) && !isupper(t[i])) << t;
        }
    }
    EXPECT_EQ(t[14], '1');

    const uint8_t fixed[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
    EXPECT_EQ(text(fixed), "01234567-89ab-cdef-1032-547698badcfe");
}

TEST(PuUuid, TimestampIsTheWallClock) {
    uint8_t u[16];
    ASSERT_TRUE(pu_uuid_create(u));
    uint64_t ts = (uint64_t(u[6] & 0x0f) << 56) | (uint64_t(u[7]) << 48) | (uint64_t(u[4]) << 40) |
                  (uint64_t(u[5]) << 32) | (uint64_t(u[0]) << 24) | (uint64_t(u[1]) << 16) |
                  (uint64_t(u[2]) << 8) | u[3];
    uint64_t unix_seconds = (ts - 0x01B21DD213814000ull) / 10000000ull;
    uint64_t now = static_cast<uint64_t>(time(nullptr));
    EXPECT_LE(unix_seconds, now + 1);
    EXPECT_GE(unix_seconds + 60, now);
}

TEST(PuUuid, ThreadsNeverGetTheSameUuid) {
    std::mutex lock;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                uint8_t u[16];
                pu_uuid_create(u);
                std::lock_guard<std::mutex> guard(lock);
                seen.insert(text(u));
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(seen.size(), 8000u);
}

}  // namespace
