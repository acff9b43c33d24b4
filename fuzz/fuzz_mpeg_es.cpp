// Fuzzes the elementary-stream header parsers of the MPEG parser. The first byte chooses the
// stream type (the video and audio rows in turn); the rest of the input arrives in chunks
// whose lengths the input also chooses, the way the demultiplexer hands over PES payloads.
// Checked: every status is one of the six, consumed never exceeds the buffer, and once the
// stream is complete a parse takes everything and returns 1. The derived values are computed
// on the final state.
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "media/mpeg/pmedia_mpeg_es_private.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

// The most bytes kept between calls: a parser that never consumes cannot grow the buffer.
constexpr size_t kBufferMax = 1u << 16;

size_t count_rows(const pmedia_mpeg_es_parser *t) {
    size_t n = 0;
    while (t[n].parse) ++n;
    return n;
}

void derive(pmedia_mpeg_scan *scan) {
    pmedia_mpeg2_video_summary m2{};
    if (pmedia_mpeg2_video_get_summary(&scan->video, &m2)) check(m2.frame_rate <= 120000);
    uint32_t w = 0, h = 0;
    if (pmedia_mpeg_video_aspect_ratio(scan, &w, &h)) check((w > 0) == (h > 0));
    pmedia_mpeg4_visual_summary m4{};
    if (pmedia_mpeg4_visual_get_summary(&scan->video, &m4))
        check(m4.frame_rate > 0 && m4.bitrate > 0);
    (void)pmedia_mpeg_video_stream_type(scan);
    pmedia_mpeg_avc_summary avc{};
    if (pmedia_mpeg_avc_get_summary(scan, &avc)) check(avc.level_index <= 15 && avc.width > 0);
    for (uint32_t i = 0; i < pu_array_count(&scan->audio); ++i) {
        const auto *a = static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&scan->audio, i));
        if (a->audio.adts.syncword) {
            check(pmedia_mpeg_aac_sampling_frequency(a->audio.adts.sampling_frequency_index) > 0);
            check(pmedia_mpeg_aac_channels(&a->audio) <= 15 * 2 * 3 + 3);
        }
        if (a->audio.extension.read) check(a->audio.extension.walked);
    }
    uint32_t type = 0;
    if (pmedia_mpeg_audio_component_type(scan, &type)) check(type >= 1 && type <= 13);
    (void)pmedia_mpeg_audio_stream_type(scan);
    uint32_t hz = 0;
    (void)pmedia_mpeg_audio_sampling_rate(scan, &hz);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const size_t video_rows = count_rows(parse_es_video_table);
    const size_t rows = video_rows + count_rows(parse_es_audio_table);
    const size_t pick = data[0] % rows;
    const bool video = pick < video_rows;
    const pmedia_mpeg_es_parser *row =
        video ? &parse_es_video_table[pick] : &parse_es_audio_table[pick - video_rows];

    pmedia_mpeg_ts_info *ts = pmedia_mpeg_ts_info_create();
    check(ts != nullptr);
    pmedia_mpeg_scan scan;
    pmedia_mpeg_scan_init(&scan, ts);
    pmedia_mpeg_es *es = &scan.video;
    if (video) {
        scan.video_known = 1;
        scan.video.stream_type = row->stream_type;
        scan.video.pid = 0x100;
    } else {
        const pmedia_mpeg_es audio = pmedia_mpeg_es_make(row->stream_type, row->stream_type, 0x101);
        check(pu_array_catn(&scan.audio, &audio, 1));
        es = static_cast<pmedia_mpeg_es *>(pu_array_get_pos(&scan.audio, 0));
    }
    std::string buffer;
    size_t at = 1;
    while (at < size) {
        const size_t chunk = 1u + data[at++];
        const size_t take = std::min(chunk, size - at);
        buffer.append(reinterpret_cast<const char *>(data + at), take);
        at += take;
        if (buffer.size() > kBufferMax) buffer.erase(0, buffer.size() - kBufferMax);
        if (buffer.empty()) continue;
        const bool complete_before = row->is_complete(&scan, es);
        uint32_t consumed = 0;
        const int status = row->parse(&scan, es, reinterpret_cast<const uint8_t *>(buffer.data()),
                                      static_cast<uint32_t>(buffer.size()), &consumed);
        check(status >= PMEDIA_MPEG_STATUS_ABORT && status <= PMEDIA_MPEG_STATUS_LIMIT);
        check(consumed <= buffer.size());
        if (complete_before) check(status == PMEDIA_MPEG_STATUS_DONE && consumed == buffer.size());
        buffer.erase(0, consumed);
        if (status == PMEDIA_MPEG_STATUS_ABORT || status == PMEDIA_MPEG_STATUS_STOP ||
            status == PMEDIA_MPEG_STATUS_LIMIT)
            break;
    }
    derive(&scan);
    pmedia_mpeg_scan_free(&scan);
    pmedia_mpeg_ts_info_free(ts);
    return 0;
}
