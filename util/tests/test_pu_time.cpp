// Wall-clock readings agree with each other; stopwatches run on the monotonic clock, which a
// substituted clock shows by stepping the wall clock under them.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>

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
    // time() may read a coarse clock that lags the precise one by a tick; the upper bound is
    // read from the precise clock, so a reading at a second's edge is not taken for a future one.
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t after = static_cast<int64_t>(now.tv_sec);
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

// Both clocks under the test's control, in microseconds.
std::atomic<int64_t> fake_wall_usec{0};
std::atomic<int64_t> fake_monotonic_usec{0};

int fake_clock(clockid_t id, struct timespec *out) {
    const int64_t usec = id == CLOCK_REALTIME ? fake_wall_usec.load() : fake_monotonic_usec.load();
    out->tv_sec = static_cast<time_t>(usec / 1000000);
    out->tv_nsec = static_cast<long>(usec % 1000000) * 1000;
    return 0;
}

struct fake_clock_guard {
    fake_clock_guard() { pu_time_set_clock_reader(fake_clock); }
    ~fake_clock_guard() { pu_time_set_clock_reader(nullptr); }
};

// The wall clock jumps back an hour and then forward two while the stopwatches run; they
// must report only what the monotonic clock moved.
TEST(ElapseTest, StopwatchesIgnoreWallClockSteps) {
    fake_clock_guard guard;
    fake_wall_usec = int64_t{1700000000} * 1000000;
    fake_monotonic_usec = int64_t{5000} * 1000000;
    EXPECT_EQ(pu_time_sec(nullptr), 1700000000) << "the wall clock is substituted too";
    pu_elapse ms, us;
    pu_elapse_start(&ms);
    pu_elapse_start2(&us);
    uint64_t mono_before = 0;
    pu_time_monotonic_msec(&mono_before);

    fake_wall_usec -= int64_t{3600} * 1000000;
    fake_monotonic_usec += 250000;
    EXPECT_EQ(pu_elapse_delta(&ms), 250u);
    EXPECT_EQ(pu_elapse_delta2(&us), 250000u);
    uint64_t mono_after = 0;
    pu_time_monotonic_msec(&mono_after);
    EXPECT_EQ(mono_after - mono_before, 250u);

    fake_wall_usec += int64_t{7200} * 1000000;
    fake_monotonic_usec += 100000;
    EXPECT_EQ(pu_elapse_delta(&ms), 100u);
    EXPECT_EQ(pu_elapse_total(&ms), 350u);
    EXPECT_EQ(pu_elapse_total2(&us), 350000u);
    EXPECT_EQ(pu_time_sec(nullptr), 1700000000 + 3600);
}

TEST(TimeTest, RestoredReaderReadsTheSystemClocks) {
    pu_time_set_clock_reader(fake_clock);
    fake_wall_usec = 0;
    pu_time_set_clock_reader(nullptr);
    EXPECT_GE(pu_time_sec(nullptr), static_cast<int32_t>(time(nullptr)) - 1);
}

}  // namespace
