// Clocks and stopwatches. Wall-clock readings (pu_time_sec/msec/usec) are for calendar values,
// time stamps and identifiers; anything that measures elapsed time (stopwatches, time-outs,
// deadlines) reads the monotonic clock, so that a step of the wall clock (NTP at boot)
// neither ends a wait at once nor stretches it.
#pragma once

#include <time.h>

#include "util/pu_types.h"

// Every clock reading of this module goes through one function of clock_gettime's shape.
// Tests substitute it to step the wall clock or move the monotonic one; NULL restores
// clock_gettime. Set it only while no other thread reads the clocks.
typedef int (*pu_time_clock_reader)(clockid_t clock, struct timespec *out);
void pu_time_set_clock_reader(pu_time_clock_reader reader);

// Wall-clock seconds since the epoch; also stored in *out when out is not NULL.
int32_t pu_time_sec(int32_t *out);
// Wall-clock milliseconds since the epoch (seconds * 1000 + microseconds / 1000).
void pu_time_msec(uint64_t *out);
// Wall-clock microseconds since the epoch; returns 0 on success, -1 when the clock failed.
int pu_time_usec(uint64_t *out);

// Monotonic milliseconds / microseconds from an unspecified start (never steps back). Use
// these for deadlines and time-outs; never compare them with wall-clock values.
void pu_time_monotonic_msec(uint64_t *out);
void pu_time_monotonic_usec(uint64_t *out);
// Monotonic whole seconds, counted from 1 at the clock's start: never 0, so that a reading
// never passes for the 0 that records use for "none" or "always". Also stored in *out when
// out is not NULL. The time base of scheduled tasks and of deadlines counted in seconds.
int64_t pu_time_monotonic_sec(int64_t *out);

// Stopwatch on the monotonic clock. The plain functions count milliseconds, the ones with
// suffix 2 microseconds in the same fields; use one family per stopwatch.
typedef struct pu_elapse {
    uint64_t start;  // time of the last pu_elapse_start
    uint64_t last;   // time of the last start or delta
} pu_elapse;

void pu_elapse_start(pu_elapse *e);
// Milliseconds since the last start or delta; then last = now.
uint32_t pu_elapse_delta(pu_elapse *e);
// Milliseconds since the start.
uint32_t pu_elapse_total(pu_elapse *e);
void pu_elapse_start2(pu_elapse *e);
uint32_t pu_elapse_delta2(pu_elapse *e);
uint32_t pu_elapse_total2(pu_elapse *e);
