// Fuzzes the schedule item reader with outside Elements documents. When a document reads, its
// records are written as a list document, its root moved to the namespace the reader looks
// items up in, and read again: the records must come back equal, except for what the format
// cannot carry (a start without an end is not written; CR, and tab or line feed in attribute
// values, are normalised by every XML reader; blank-only text is dropped as blank).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "control/xsrs_item.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

bool blank(const char *s) {
    if (s == nullptr || *s == '\0') return false;
    return strspn(s, " \t\r\n") == strlen(s);
}

// Whether the record's strings survive a write and a read unchanged.
bool carried(const xsrs_schedule *s) {
    const char *const texts[] = {s->title,
                                 s->start_date_time,
                                 s->condition_id,
                                 s->channel_id,
                                 s->desired_matching_id,
                                 s->desired_quality_mode,
                                 s->genre_id,
                                 s->conflict_id,
                                 s->media_remain_alert_id,
                                 s->reservation_creator_id,
                                 s->record_destination_id};
    for (const char *t : texts) {
        if (t != nullptr && (strchr(t, '\r') != nullptr || blank(t))) return false;
    }
    for (const char *a : {s->id, s->desired_matching_id_type}) {
        if (a != nullptr && strpbrk(a, "\r\n\t") != nullptr) return false;
    }
    return true;
}

// What a written record reads back as: start, duration and end only when both times are set.
void expected(xsrs_schedule *s) {
    if (s->has_start_time && s->has_end_time) return;
    xsrs_schedule_set_string(&s->start_date_time, nullptr);
    s->has_start_time = s->has_end_time = s->has_duration = false;
    s->start_time = s->end_time = 0;
    s->duration = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pu_array records, again;
    xsrs_schedule_array_init(&records);
    xsrs_schedule_array_init(&again);
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    if (xsrs_parse_items(reinterpret_cast<const char *>(data), size, &records)) {
        check(pu_array_count(&records) <= XSRS_ITEMS_MAX);
        check(xsrs_write_schedule_list(&records, &out));
        std::string text(static_cast<const char *>(out.data), out.used);
        const size_t ns = text.find(XSRS_LIST_NS);
        check(ns != std::string::npos);
        text.replace(ns, strlen(XSRS_LIST_NS), XSRS_ITEM_NS);
        check(xsrs_parse_items(text.data(), text.size(), &again));
        check(pu_array_count(&again) == pu_array_count(&records));
        for (uint32_t i = 0; i < pu_array_count(&records); ++i) {
            xsrs_schedule *r = xsrs_schedule_array_get(&records, i);
            if (!carried(r)) continue;
            expected(r);
            check(xsrs_schedule_equal(r, xsrs_schedule_array_get(&again, i)));
        }
    } else {
        check(pu_array_count(&records) == 0);
    }
    xsrs_schedule_array_free_object(&records);
    xsrs_schedule_array_free_object(&again);
    pu_array_free(&out);
    return 0;
}
