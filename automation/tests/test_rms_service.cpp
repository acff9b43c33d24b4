// The load monitor on a stat file of the test's own, under a monotonic clock the test moves:
// the busy fraction of the "cpu" line's growth, its 8-second reuse, and counters beyond 32 bits.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "automation/rms_service.h"
#include "testing/pu_test_support.h"
#include "util/pu_time.h"

namespace {

// Checks that a loadmonitor turns two readings of a stat file into a busy fraction, keeps that
// figure for a while and rejects malformed files. The fixture installs a clock that answers from
// this counter, so a test ages a reading by adding seconds instead of sleeping. A test that wants
// a figure writes the file, reads once for a baseline, moves the counter on by 9, rewrites the
// file and reads again.
std::atomic<int64_t> g_monotonic_sec{1000};

// Wall-clock requests go to the system; other clock ids get the counter with zero nanoseconds, so
// intervals are whole seconds.
int test_clock(clockid_t id, struct timespec *out) {
    if (id == CLOCK_REALTIME) return clock_gettime(id, out);
    out->tv_sec = static_cast<time_t>(g_monotonic_sec.load());
    out->tv_nsec = 0;
    return 0;
}

std::string cpu_line(uint64_t user, uint64_t nice, uint64_t system, uint64_t idle,
                     uint64_t iowait) {
    // The cpu0 line carries other numbers, so reading it in place of the aggregate line would miss
    // the expected load.
    return "cpu  " + std::to_string(user) + " " + std::to_string(nice) + " " +
           std::to_string(system) + " " + std::to_string(idle) + " " + std::to_string(iowait) +
           " 0 0 0 0 0\ncpu0 1 2 3 4 5 0 0 0 0 0\nintr 1\n";
}

class LoadMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is global and outlives a test, so it starts again from 1000 here.
        g_monotonic_sec = 1000;
        pu_time_set_clock_reader(test_clock);
    }
    void TearDown() override { pu_time_set_clock_reader(nullptr); }
    pu_testing::scratch_dir dir_;
    // Initialised from dir_, which must therefore stay declared first.
    std::string stat_ = dir_.file("stat");
};

struct reading_case {
    const char *what;
    uint64_t before[5];
    uint64_t after[5];
    double load;
};

TEST_F(LoadMonitor, BusyFractionOfTheGrowthSinceThePreviousReading) {
    constexpr uint64_t k2p32 = 4294967296ull;
    // In the 75 % row the total grows by 100, of which idle 20 and iowait 5 are not busy. Where
    // iowait falls by 10, the fall counts as no growth: 100 / 100 = 1.0.
    const reading_case cases[] = {
        {"counters that did not move", {10, 0, 10, 80, 0}, {10, 0, 10, 80, 0}, 0.0},
        {"75 % busy", {0, 0, 0, 0, 0}, {50, 5, 20, 20, 5}, 0.75},
        {"iowait going down", {100, 0, 0, 100, 50}, {200, 0, 0, 100, 40}, 1.0},
        {"idle above 2^32",
         {1000, 0, 1000, k2p32 - 100, 0},
         {1300, 0, 1000, k2p32 + 900, 0},
         300.0 / 1300.0},
    };
    for (const reading_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(pu_testing::write_file(
            stat_, cpu_line(c.before[0], c.before[1], c.before[2], c.before[3], c.before[4])));
        // A new monitor for each case, so no baseline carries over.
        pemra::dmsp::rms::loadmonitor m(stat_.c_str());
        double load = -1;
        ASSERT_TRUE(m.get_load(&load));
        g_monotonic_sec += 9;
        ASSERT_TRUE(pu_testing::write_file(
            stat_, cpu_line(c.after[0], c.after[1], c.after[2], c.after[3], c.after[4])));
        ASSERT_TRUE(m.get_load(&load));
        EXPECT_NEAR(load, c.load, 1e-9);
    }
}

TEST_F(LoadMonitor, AReadingIsReusedForEightSeconds) {
    ASSERT_TRUE(pu_testing::write_file(stat_, cpu_line(0, 0, 0, 0, 0)));
    pemra::dmsp::rms::loadmonitor m(stat_.c_str());
    double load = -1;
    ASSERT_TRUE(m.get_load(&load));
    g_monotonic_sec += 9;
    ASSERT_TRUE(pu_testing::write_file(stat_, cpu_line(50, 0, 0, 50, 0)));
    ASSERT_TRUE(m.get_load(&load));
    EXPECT_DOUBLE_EQ(load, 0.5);
    // Within 8 seconds the file is not opened again: even its removal goes unnoticed.
    ASSERT_EQ(remove(stat_.c_str()), 0);
    // The bound is inclusive: at an age of exactly 8 the figure is still reused, at 9 it is not.
    g_monotonic_sec += 8;
    ASSERT_TRUE(m.get_load(&load));
    EXPECT_DOUBLE_EQ(load, 0.5);
    g_monotonic_sec += 1;
    EXPECT_FALSE(m.get_load(&load)) << "past 8 seconds the file is read again";
}

TEST_F(LoadMonitor, AFileWithoutAReadableCpuLineFails) {
    const char *files[] = {"",
                           "cpu0 1 2 3 4 5\n",
                           "cpu 1 2 3 4\n",
                           "cpu 1 2 -3 4 5\n",
                           "cpu 1 2 x 4 5\n",
                           "cpu 1 2 3 4 99999999999999999999999\n"};
    for (const char *f : files) {
        SCOPED_TRACE(f);
        ASSERT_TRUE(pu_testing::write_file(stat_, f));
        pemra::dmsp::rms::loadmonitor m(stat_.c_str());
        // The 7 shows that a failed reading leaves the caller's variable alone.
        double load = 7;
        EXPECT_FALSE(m.get_load(&load));
        EXPECT_EQ(load, 7);
    }
}

TEST_F(LoadMonitor, TheServiceFunctionReportsTheMonitorsFigure) {
    ASSERT_TRUE(pu_testing::write_file(stat_, cpu_line(0, 0, 0, 0, 0)));
    pemra::dmsp::rms::loadmonitor m(stat_.c_str());
    double load = -1;
    EXPECT_TRUE(rms_get_load_average(static_cast<pemra::dmsp::rms::iloadmonitor *>(&m), &load));
    EXPECT_EQ(load, 0.0);
    EXPECT_FALSE(rms_get_load_average(nullptr, &load));
    EXPECT_NE(rms_service_query_interface("rms_interface_name_get_load_average"), nullptr);
}

}  // namespace
