// Wall-clock readings agree with each other; stopwatches run on the monotonic clock.
#include <gtest/gtest.h>
#include <time.h>

#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

TEST(TimeTest, WallClockReadingsAgree) {
    const int64_t before = static_cast<int64_t>(time(nullptr));
    int32_t out = 0;
    const int32_t sec = pu_time_sec(&out);
    EXPECT_EQ(sec, out);
    EXPECT_EQ(pu_time_sec(nullptr) >= sec, true);
    uint64_t msec = 0, usec = 0;
    pu_time_msec(&msec);
    ASSERT_EQ(pu_time_usec(&usec), 0);
    const int64_t after = static_cast<int64_t>(time(nullptr));
    EXPECT_GE(sec, before);
    EXPECT_LE(sec, after);
    EXPECT_GE(static_cast<int64_t>(msec / 1000), before);
    EXPECT_LE(static_cast<int64_t>(msec / 1000), after);
    EXPECT_GE(usec / 1000, msec);
    EXPECT_LE(static_cast<int64_t>(usec / 1000000), after);
}

TEST(TimeTest, MonotonicClockNeverStepsBack) {
    uint64_t a = 0, b = 0, ua = 0, ub = 0;
    pu_time_monotonic_msec(&a);
    pu_time_monotonic_usec(&ua);
    pu_thread_sleep(20);
    pu_time_monotonic_msec(&b);
    pu_time_monotonic_usec(&ub);
    EXPECT_GE(b - a, 20u);
    EXPECT_GE(ub - ua, 20000u);
}

TEST(ElapseTest, DeltaRestartsTotalKeepsGrowing) {
    pu_elapse e;
    pu_elapse_start(&e);
    pu_thread_sleep(100);
    const uint32_t first = pu_elapse_delta(&e);
    pu_thread_sleep(100);
    const uint32_t second = pu_elapse_delta(&e);
    const uint32_t total = pu_elapse_total(&e);
    EXPECT_GE(first, 100u);
    EXPECT_GE(second, 100u);
    EXPECT_GE(total, first + second);
    EXPECT_LT(second, total);
}

TEST(ElapseTest, MicrosecondFamily) {
    pu_elapse e;
    pu_elapse_start2(&e);
    pu_thread_sleep(10);
    const uint32_t delta = pu_elapse_delta2(&e);
    pu_thread_sleep(10);
    const uint32_t total = pu_elapse_total2(&e);
    EXPECT_GE(delta, 10000u);
    EXPECT_GE(total, delta + 10000u);
}

}  // namespace
