// The MPEG information records: creation with empty lists, release of everything they own,
// and the presence-mask bit functions.
#include "media/mpeg/pmedia_mpeg_info.h"

#include "util/pu_alloc.h"

namespace {

// The two generic arrays need their element size before anything is appended. pmt_streams counts
// single uint16_t values, so one stream takes three elements, while components holds whole records
// that each own a text.
void init_ts_lists(pmedia_mpeg_ts_info *t) {
    pu_str_array_init(&t->genres);
    pu_str_array_init(&t->long_description);
    pu_uchar_array_init(&t->video_component_types);
    pu_uchar_array_init(&t->audio_component_types);
    pu_uchar_array_init(&t->dlna_profile);
    pu_ptr_array_init(&t->raw_extended_events);
    pu_array_init(&t->pmt_streams, sizeof(uint16_t));
    pu_array_init(&t->components, sizeof(pmedia_mpeg_component));
}

}  // namespace

pmedia_mpeg_info *pmedia_mpeg_info_create(void) {
    auto *info = static_cast<pmedia_mpeg_info *>(pu_alloc_zero(sizeof(pmedia_mpeg_info)));
    if (info) info->heap_owned = 1;
    return info;
}

void pmedia_mpeg_info_free(pmedia_mpeg_info *info) {
    if (!info) return;
    pmedia_mpeg_ts_info_free(info->ts_info);
    info->ts_info = nullptr;
    // A record whose heap_owned is 0 keeps its storage and only loses its transport-stream part.
    // ts_info was set to null above, so a second call on such a record releases nothing twice.
    if (info->heap_owned) pu_alloc_free(info);
}

pmedia_mpeg_ts_info *pmedia_mpeg_ts_info_create(void) {
    auto *t = static_cast<pmedia_mpeg_ts_info *>(pu_alloc_zero(sizeof(pmedia_mpeg_ts_info)));
    if (!t) return nullptr;
    init_ts_lists(t);
    t->heap_owned = 1;
    return t;
}

void pmedia_mpeg_ts_info_clear_components(pmedia_mpeg_ts_info *t) {
    // The texts go first because the list storage holds the only way to reach them; freeing the
    // list alone would leak each one.
    const uint32_t n = pu_array_count(&t->components);
    for (uint32_t i = 0; i < n; ++i)
        pu_array_free(
            &static_cast<pmedia_mpeg_component *>(pu_array_get_pos(&t->components, i))->text);
    pu_array_free(&t->components);
}

void pmedia_mpeg_ts_info_clear_extended_events(pmedia_mpeg_ts_info *t) {
    const uint32_t n = pu_array_count(&t->raw_extended_events);
    for (uint32_t i = 0; i < n; ++i) {
        auto *copy =
            static_cast<pu_uchar_array *>(pu_ptr_array_get_pos(&t->raw_extended_events, i));
        // An empty slot is passed over. Otherwise the array's bytes are released before the
        // pu_uchar_array object that describes them.
        if (!copy) continue;
        pu_array_free(copy);
        pu_alloc_free(copy);
    }
    pu_array_free(&t->raw_extended_events);
}

void pmedia_mpeg_ts_info_free(pmedia_mpeg_ts_info *t) {
    if (!t) return;
    pmedia_mpeg_ts_info_clear_components(t);
    pmedia_mpeg_ts_info_clear_extended_events(t);
    pu_str_array_free(&t->genres);
    pu_str_array_free(&t->long_description);
    pu_array_free(&t->video_component_types);
    pu_array_free(&t->audio_component_types);
    pu_array_free(&t->dlna_profile);
    pu_array_free(&t->pmt_streams);
    if (t->heap_owned) pu_alloc_free(t);
}

pu_bool pmedia_mpeg_bit_is_set(uint64_t mask, uint32_t n) {
    // The range test comes first because shifting a 64-bit value by 64 or more is undefined. Mask
    // 0x6 with n = 2 gives 0x6 >> 2 = 1, so the bit is set.
    return n < 64 && ((mask >> n) & 1u) != 0;
}

void pmedia_mpeg_bit_set(uint64_t *mask, uint32_t n) {
    // The one must be 64 bits wide: presence numbers go above 31, such as 41 for the frame rate.
    if (n < 64) *mask |= uint64_t{1} << n;
}

void pmedia_mpeg_bit_clear(uint64_t *mask, uint32_t n) {
    if (n < 64) *mask &= ~(uint64_t{1} << n);
}

pu_bool pmedia_mpeg_info_has_valid_bitrate(const pmedia_mpeg_info *info) {
    return info && info->bitrate >= 8000;
}
