// Fuzzes the scanners of DIDL-Lite values on client text (CreateObject and UpdateObject
// properties, SearchCriteria values): dates, durations and resolutions. The first byte chooses
// the scanner; the rest is the text. Properties: what a scanner accepts is written again by
// its formatter and scans back to the same value (a date written in local time may move by
// the hour that daylight saving repeats), and a normalised date normalises to itself.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "av/pav_didl_format.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void fuzz_date(const char *text) {
    int64_t msec = 0;
    if (pav_didl_date_scan_msec(text, &msec) != 0) {
        char buffer[PAV_DIDL_DATE_LENGTH + 1] = {};
        const size_t n = pav_didl_date_fmt_msec(buffer, &msec);
        check(n > 0 && n <= PAV_DIDL_DATE_LENGTH);
        int64_t again = 0;
        check(pav_didl_date_scan_msec(buffer, &again) != 0);
        const int64_t moved = again - msec;
        check(moved == 0 || moved == 3600000 || moved == -3600000);
    }
    int32_t seconds = 0;
    if (pav_didl_date_scan(text, &seconds) != 0) {
        char buffer[PAV_DIDL_DATE_LENGTH + 1] = {};
        check(pav_didl_date_fmt(buffer, &seconds) > 0);
        int32_t again = 0;
        check(pav_didl_date_scan(buffer, &again) != 0);
        const int64_t moved = static_cast<int64_t>(again) - seconds;
        check(moved == 0 || moved == 3600 || moved == -3600);
    }
    char normal[PAV_DIDL_DATE_NORMALIZE_SIZE];
    if (pav_didl_date_normalize(text, normal)) {
        check(strlen(normal) == PAV_DIDL_DATE_LENGTH);
        char twice[PAV_DIDL_DATE_NORMALIZE_SIZE];
        check(pav_didl_date_normalize(normal, twice));
        check(strcmp(normal, twice) == 0);
    }
}

void fuzz_duration(const char *text) {
    uint32_t msec = 0;
    const size_t n = pav_didl_duration_scan(text, &msec);
    if (n == 0) return;
    check(n <= strlen(text));
    char buffer[PAV_DIDL_DURATION_MAX + 1] = {};
    const size_t written = pav_didl_duration_fmt(buffer, msec);
    check(written > 0 && written <= PAV_DIDL_DURATION_MAX);
    uint32_t again = 0;
    check(pav_didl_duration_scan(buffer, &again) == written && again == msec);
}

void fuzz_resolution(const char *text) {
    uint32_t width = 0, height = 0;
    if (!pav_didl_resolution_scan(text, &width, &height)) return;
    char buffer[PAV_DIDL_RESOLUTION_MAX + 1] = {};
    const size_t written = pav_didl_resolution_fmt(buffer, width, height);
    check(written > 0 && written <= PAV_DIDL_RESOLUTION_MAX);
    uint32_t w = 0, h = 0;
    check(pav_didl_resolution_scan(buffer, &w, &h) && w == width && h == height);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // A zone with daylight saving, so that conversions through local time are exercised.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            fuzz_date(text.c_str());
            break;
        case 1:
            fuzz_duration(text.c_str());
            break;
        default:
            fuzz_resolution(text.c_str());
            break;
    }
    return 0;
}
