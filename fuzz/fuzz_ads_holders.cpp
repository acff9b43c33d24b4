// Fuzzes the two readers of reserved periods: the bytes go in as a TransferTool reservation
// list and as an X_GetRecordScheduleList Result, and the periods they give go through the
// reservation manager's widening. Every period the manager keeps must end no earlier than
// 300 s before the reservation starts, and a second pass adds nothing.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "automation/ads_reservation_holder.h"
#include "automation/ads_reservationmgr.h"
#include "util/pu_log.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

void keep(const std::vector<pemra::dmsp::ads::reserved_period> &found) {
    std::vector<pemra::dmsp::ads::reserved_period> list;
    pemra::dmsp::ads::add_reserved_periods(&list, found);
    for (const auto &p : list) check(p.end >= p.start);
    for (const auto &p : found) {
        const pemra::dmsp::ads::reserved_period widened{p.start - 300, p.end};
        bool listed = false;
        for (const auto &q : list) listed = listed || q == widened;
        check(listed == (p.end >= p.start - 300));
    }
    const size_t n = list.size();
    pemra::dmsp::ads::add_reserved_periods(&list, found);
    check(list.size() == n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;
    static const bool quiet = [] {
        pu_log_set_level(PU_LOG_LEVEL_NONE);
        return true;
    }();
    (void)quiet;
    const char *text = reinterpret_cast<const char *>(data);
    std::vector<pemra::dmsp::ads::reserved_period> found;
    if (pemra::dmsp::ads::parse_reservation_list(text, size, &found)) keep(found);
    found.clear();
    if (pemra::dmsp::ads::parse_record_schedule_list(text, size, &found)) keep(found);
    return 0;
}
