// Clock readings and the stopwatch. Wall-clock values come from CLOCK_REALTIME, elapsed times
// from CLOCK_MONOTONIC (see pu_time.h for why the two are kept apart).
#include "util/pu_time.h"

#include <atomic>

namespace {

std::atomic<pu_time_clock_reader> clock_reader{clock_gettime};

// Leaves *usec untouched when the reader fails, so callers that ignore the result preset it to 0.
// Nanoseconds are cut, not rounded: 2 s and 1999 ns give 2000001.
bool read_clock(clockid_t id, uint64_t *usec) {
    struct timespec ts;
    if (clock_reader.load(std::memory_order_relaxed)(id, &ts) != 0) return false;
    *usec = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
    return true;
}

uint64_t monotonic_usec() {
    uint64_t now = 0;
    read_clock(CLOCK_MONOTONIC, &now);
    return now;
}

}  // namespace

void pu_time_set_clock_reader(pu_time_clock_reader reader) {
    clock_reader.store(reader != nullptr ? reader : clock_gettime);
}

int32_t pu_time_sec(int32_t *out) {
    uint64_t usec = 0;
    read_clock(CLOCK_REALTIME, &usec);
    const int32_t now = static_cast<int32_t>(usec / 1000000u);
    if (out != nullptr) *out = now;
    return now;
}

void pu_time_msec(uint64_t *out) {
    uint64_t now = 0;
    read_clock(CLOCK_REALTIME, &now);
    *out = now / 1000u;
}

int pu_time_usec(uint64_t *out) {
    if (!read_clock(CLOCK_REALTIME, out)) {
        *out = 0;
        return -1;
    }
    return 0;
}

void pu_time_monotonic_msec(uint64_t *out) {
    *out = monotonic_usec() / 1000u;
}

void pu_time_monotonic_usec(uint64_t *out) {
    *out = monotonic_usec();
}

int64_t pu_time_monotonic_sec(int64_t *out) {
    // The added 1 keeps the clock's first second, and a failed reading of 0, from returning 0;
    // 2500000 microseconds give 2 + 1 = 3.
    const int64_t now = static_cast<int64_t>(monotonic_usec() / 1000000u) + 1;
    if (out != nullptr) *out = now;
    return now;
}

void pu_elapse_start(pu_elapse *e) {
    e->start = e->last = monotonic_usec() / 1000u;
}

uint32_t pu_elapse_delta(pu_elapse *e) {
    // Readings are cut to whole milliseconds before subtracting, so 1999 and then 2001
    // microseconds count as 1 millisecond, yet successive deltas still add up to the total.
    const uint64_t now = monotonic_usec() / 1000u;
    const uint64_t delta = now - e->last;
    e->last = now;
    return static_cast<uint32_t>(delta);
}

uint32_t pu_elapse_total(pu_elapse *e) {
    // Leaves last alone, so a total can be read between two deltas without shortening the second.
    return static_cast<uint32_t>(monotonic_usec() / 1000u - e->start);
}

void pu_elapse_start2(pu_elapse *e) {
    e->start = e->last = monotonic_usec();
}

uint32_t pu_elapse_delta2(pu_elapse *e) {
    const uint64_t now = monotonic_usec();
    const uint64_t delta = now - e->last;
    e->last = now;
    // Keeps the low 32 bits: in microseconds the result wraps after 2^32, about 71.6 minutes, here
    // since the last call and in the total since the start.
    return static_cast<uint32_t>(delta);
}

uint32_t pu_elapse_total2(pu_elapse *e) {
    return static_cast<uint32_t>(monotonic_usec() - e->start);
}
