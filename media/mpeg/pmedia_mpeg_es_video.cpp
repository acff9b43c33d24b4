// Header parsers of the video elementary streams: the MPEG-1 and MPEG-2 sequence header with
// the sequence extension, and the AVC sequence parameter set with its VUI. Each parser searches its
// start code in the bytes the demultiplexer collected; when the data ends inside a header it keeps
// the bytes from the header's start and asks for more, so that the next call sees the whole header.
// Once a stream is complete the parser takes everything it is given.
//
// MPEG-1 video that arrives under the MPEG-2 stream type (ffmpeg's transport streams do this)
// is kept as MPEG-1 video and the scan goes on.
#include <algorithm>

#include "media/mpeg/pmedia_mpeg_es_private.h"
#include "media/pmedia_bit_reader.h"

namespace {

constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kExtensionStartCode = 0xB5;
constexpr uint8_t kSequenceExtensionId = 1;
constexpr uint8_t kSequenceDisplayExtensionId = 2;
constexpr uint8_t kSequenceScalableExtensionId = 5;
// Bytes of a sequence extension.
constexpr uint32_t kSequenceExtensionSize = 10;

constexpr uint32_t kFrameRateTable[16] = {0,     23976, 24000, 25000, 29970, 30000, 50000, 59940,
                                          60000, 0,     0,     0,     0,     0,     0,     0};

// Offset of the next start code 00 00 01 (of the given code when code >= 0) at or after from;
// -1 when there is none.
int64_t find_start_code(const uint8_t *d, uint32_t length, uint32_t from, int code) {
    for (uint32_t i = from; i + 3 < length; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        if (code < 0 || d[i + 3] == code) return i;
    }
    return -1;
}

// Bytes that may stay for the next call when no start code was found: the last three, which
// may begin one.
uint32_t keep_tail(uint32_t from, uint32_t length) {
    return std::max(from, length > 3 ? length - 3 : 0u);
}

// The sequence header at d (its start code included); *size gets its length in bytes. False
// when the data ends inside it.
bool read_sequence_header(const uint8_t *d, uint32_t length, pmedia_mpeg_video_sequence_header *h,
                          uint32_t *size) {
    pmedia_bit_reader r;
    pmedia_bit_reader_init(&r, d, length);
    pmedia_mpeg_video_sequence_header v{};
    uint8_t load = 0;
    if (!pmedia_bit_read32(&r, 32, &v.start_code) ||
        !pmedia_bit_read16(&r, 12, &v.horizontal_size) ||
        !pmedia_bit_read16(&r, 12, &v.vertical_size) ||
        !pmedia_bit_read8(&r, 4, &v.aspect_ratio_information) ||
        !pmedia_bit_read8(&r, 4, &v.frame_rate_code) ||
        !pmedia_bit_read32(&r, 18, &v.bit_rate_value) || !pmedia_bit_skip(&r, 12) ||
        !pmedia_bit_read8(&r, 1, &load) || (load && !pmedia_bit_skip(&r, 512)) ||
        !pmedia_bit_read8(&r, 1, &load) || (load && !pmedia_bit_skip(&r, 512)))
        return false;
    *h = v;
    *size = pmedia_bit_position(&r);
    return true;
}

bool read_sequence_extension(const uint8_t *d, uint32_t length,
                             pmedia_mpeg_video_sequence_extension *e, uint8_t *id) {
    pmedia_bit_reader r;
    pmedia_bit_reader_init(&r, d, length);
    pmedia_mpeg_video_sequence_extension v{};
    return pmedia_bit_read32(&r, 32, &v.start_code) && pmedia_bit_read8(&r, 4, id) &&
           pmedia_bit_read8(&r, 8, &v.profile_and_level_indication) &&
           pmedia_bit_read8(&r, 1, &v.progressive_sequence) &&
           pmedia_bit_read8(&r, 2, &v.chroma_format) &&
           pmedia_bit_read8(&r, 2, &v.horizontal_size_extension) &&
           pmedia_bit_read8(&r, 2, &v.vertical_size_extension) &&
           pmedia_bit_read16(&r, 12, &v.bit_rate_extension) && pmedia_bit_skip(&r, 17) &&
           (*e = v, true);
}

int parse_mpeg1_video(pmedia_mpeg_scan *, pmedia_mpeg_es *es, const uint8_t *d, uint32_t length,
                      uint32_t *consumed) {
    pmedia_mpeg_video_state *v = &es->video;
    *consumed = length;
    if (v->complete) return PMEDIA_MPEG_STATUS_DONE;
    const int64_t at = find_start_code(d, length, 0, kSequenceHeaderCode);
    if (at < 0) {
        *consumed = keep_tail(0, length);
        return PMEDIA_MPEG_STATUS_MORE;
    }
    const auto p = static_cast<uint32_t>(at);
    uint32_t size = 0;
    if (!read_sequence_header(d + p, length - p, &v->sequence, &size)) {
        *consumed = p;
        return PMEDIA_MPEG_STATUS_MORE;
    }
    v->complete = 1;
    return PMEDIA_MPEG_STATUS_DONE;
}

int parse_mpeg2_video(pmedia_mpeg_scan *, pmedia_mpeg_es *es, const uint8_t *d, uint32_t length,
                      uint32_t *consumed) {
    pmedia_mpeg_video_state *v = &es->video;
    *consumed = length;
    if (v->complete) return PMEDIA_MPEG_STATUS_DONE;
    uint32_t from = 0;
    for (;;) {
        const int64_t at = find_start_code(d, length, from, kSequenceHeaderCode);
        if (at < 0) {
            *consumed = keep_tail(from, length);
            return PMEDIA_MPEG_STATUS_MORE;
        }
        const auto p = static_cast<uint32_t>(at);
        *consumed = p;
        pmedia_mpeg_video_sequence_header header{};
        uint32_t size = 0;
        if (!read_sequence_header(d + p, length - p, &header, &size))
            return PMEDIA_MPEG_STATUS_MORE;
        // Only zero bytes may stand between the header and the next start code.
        uint32_t q = p + size;
        while (q < length && d[q] == 0) ++q;
        if (q == length) return PMEDIA_MPEG_STATUS_MORE;
        if (d[q] != 1 || q < p + size + 2) {
            *consumed = length;
            return PMEDIA_MPEG_STATUS_LIMIT;
        }
        const uint32_t next = q - 2;
        if (next + 4 > length) return PMEDIA_MPEG_STATUS_MORE;
        if (d[next + 3] != kExtensionStartCode) {
            v->sequence = header;
            v->complete = 1;
            *consumed = length;
            return PMEDIA_MPEG_STATUS_DONE;
        }
        pmedia_mpeg_video_sequence_extension extension{};
        uint8_t id = 0;
        if (!read_sequence_extension(d + next, length - next, &extension, &id))
            return PMEDIA_MPEG_STATUS_MORE;
        if (id != kSequenceExtensionId) {
            *consumed = length;
            return PMEDIA_MPEG_STATUS_STOP;
        }
        uint32_t t = next + kSequenceExtensionSize;
        bool restart = false;
        for (;;) {
            const int64_t sc = find_start_code(d, length, t, -1);
            if (sc < 0 || static_cast<uint32_t>(sc) + 4 >= length) return PMEDIA_MPEG_STATUS_MORE;
            const auto s = static_cast<uint32_t>(sc);
            if (d[s + 3] != kExtensionStartCode) break;
            const uint8_t ext_id = d[s + 4] >> 4;
            if (ext_id == kSequenceScalableExtensionId) {
                from = s + 4;
                restart = true;
                break;
            }
            if (ext_id != kSequenceDisplayExtensionId) {
                *consumed = length;
                return PMEDIA_MPEG_STATUS_STOP;
            }
            t = s + 4;
        }
        if (restart) continue;
        v->sequence = header;
        v->extension = extension;
        v->complete = 1;
        *consumed = length;
        return PMEDIA_MPEG_STATUS_DONE;
    }
}

// ---- AVC

// Bytes of an SPS NAL unit kept after emulation prevention is removed; a real SPS is far
// smaller, and the parse fails on the truncated tail of a longer one.
constexpr uint32_t kAvcSpsMax = 1024;
constexpr uint8_t kAvcNalSps = 7;
constexpr uint32_t kAvcMaxSpsId = 31;
constexpr uint32_t kAvcMaxPocType = 2;
constexpr uint32_t kAvcMaxCpbCount = 32;
constexpr uint32_t kAvcMaxRefFramesInPocCycle = 255;
constexpr uint8_t kAvcExtendedSar = 255;

bool avc_has_chroma_format(uint8_t profile) {
    return profile == 100 || profile == 110 || profile == 122 || profile == 144;
}

bool skip_scaling_list(pmedia_bit_reader *r, uint32_t size) {
    int32_t last = 8, next = 8;
    for (uint32_t j = 0; j < size; ++j) {
        if (next != 0) {
            int32_t delta = 0;
            if (!pmedia_bit_read_se32(r, &delta)) return false;
            next = static_cast<int32_t>((int64_t{last} + delta + 256) % 256);
            if (next < 0) next += 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

bool skip_hrd(pmedia_bit_reader *r) {
    uint32_t cpb_cnt_minus1 = 0;
    if (!pmedia_bit_read_ue32(r, &cpb_cnt_minus1) || cpb_cnt_minus1 >= kAvcMaxCpbCount ||
        !pmedia_bit_skip(r, 8))
        return false;
    for (uint32_t i = 0; i <= cpb_cnt_minus1; ++i)
        if (!pmedia_bit_skip_ue(r) || !pmedia_bit_skip_ue(r) || !pmedia_bit_skip(r, 1))
            return false;
    return pmedia_bit_skip(r, 20);
}

bool read_avc_vui(pmedia_bit_reader *r, pmedia_mpeg_avc_sps *s) {
    uint8_t flag = 0;
    if (!pmedia_bit_read8(r, 1, &s->aspect_ratio_info_present_flag)) return false;
    if (s->aspect_ratio_info_present_flag) {
        if (!pmedia_bit_read8(r, 8, &s->aspect_ratio_idc)) return false;
        if (s->aspect_ratio_idc == kAvcExtendedSar &&
            (!pmedia_bit_read16(r, 16, &s->sar_width) || !pmedia_bit_read16(r, 16, &s->sar_height)))
            return false;
    }
    if (!pmedia_bit_read8(r, 1, &flag) || (flag && !pmedia_bit_skip(r, 1))) return false;
    if (!pmedia_bit_read8(r, 1, &flag)) return false;
    if (flag) {
        uint8_t colour = 0;
        if (!pmedia_bit_skip(r, 4) || !pmedia_bit_read8(r, 1, &colour) ||
            (colour && !pmedia_bit_skip(r, 24)))
            return false;
    }
    if (!pmedia_bit_read8(r, 1, &flag) ||
        (flag && (!pmedia_bit_skip_ue(r) || !pmedia_bit_skip_ue(r))))
        return false;
    if (!pmedia_bit_read8(r, 1, &s->timing_info_present_flag)) return false;
    if (s->timing_info_present_flag &&
        (!pmedia_bit_read32(r, 32, &s->num_units_in_tick) ||
         !pmedia_bit_read32(r, 32, &s->time_scale) || s->num_units_in_tick == 0 ||
         s->time_scale == 0 || !pmedia_bit_read8(r, 1, &s->fixed_frame_rate_flag)))
        return false;
    uint8_t nal_hrd = 0, vcl_hrd = 0;
    if (!pmedia_bit_read8(r, 1, &nal_hrd) || (nal_hrd && !skip_hrd(r)) ||
        !pmedia_bit_read8(r, 1, &vcl_hrd) || (vcl_hrd && !skip_hrd(r)) ||
        ((nal_hrd || vcl_hrd) && !pmedia_bit_skip(r, 1)) || !pmedia_bit_skip(r, 1))
        return false;
    if (!pmedia_bit_read8(r, 1, &flag)) return false;
    if (flag) {
        if (!pmedia_bit_skip(r, 1)) return false;
        for (int i = 0; i < 6; ++i)
            if (!pmedia_bit_skip_ue(r)) return false;
    }
    return true;
}

// Parses the SPS payload after the NAL header; false for a value out of range or data that
// ends early.
bool read_avc_sps(const uint8_t *d, uint32_t length, pmedia_mpeg_avc_sps *out) {
    pmedia_bit_reader r;
    pmedia_bit_reader_init(&r, d, length);
    pmedia_mpeg_avc_sps s{};
    uint8_t flag = 0;
    uint32_t v = 0;
    if (!pmedia_bit_read8(&r, 8, &s.profile_idc) ||
        !pmedia_bit_read8(&r, 1, &s.constraint_set0_flag) ||
        !pmedia_bit_read8(&r, 1, &s.constraint_set1_flag) ||
        !pmedia_bit_read8(&r, 1, &s.constraint_set2_flag) ||
        !pmedia_bit_read8(&r, 1, &s.constraint_set3_flag) || !pmedia_bit_skip(&r, 4) ||
        !pmedia_bit_read8(&r, 8, &s.level_idc) ||
        !pmedia_bit_read_ue32(&r, &s.seq_parameter_set_id) || s.seq_parameter_set_id > kAvcMaxSpsId)
        return false;
    if (avc_has_chroma_format(s.profile_idc)) {
        if (!pmedia_bit_read_ue8(&r, &s.chroma_format_idc) || s.chroma_format_idc > 3 ||
            (s.chroma_format_idc == 3 && !pmedia_bit_skip(&r, 1)) || !pmedia_bit_skip_ue(&r) ||
            !pmedia_bit_skip_ue(&r) || !pmedia_bit_skip(&r, 1) || !pmedia_bit_read8(&r, 1, &flag))
            return false;
        for (uint32_t i = 0; flag && i < 8; ++i) {
            uint8_t present = 0;
            if (!pmedia_bit_read8(&r, 1, &present) ||
                (present && !skip_scaling_list(&r, i < 6 ? 16 : 64)))
                return false;
        }
    }
    if (!pmedia_bit_skip_ue(&r) || !pmedia_bit_read_ue32(&r, &v) || v > kAvcMaxPocType)
        return false;
    if (v == 0 && !pmedia_bit_skip_ue(&r)) return false;
    if (v == 1) {
        uint32_t cycle = 0;
        int32_t offset = 0;
        if (!pmedia_bit_skip(&r, 1) || !pmedia_bit_read_se32(&r, &offset) ||
            !pmedia_bit_read_se32(&r, &offset) || !pmedia_bit_read_ue32(&r, &cycle) ||
            cycle > kAvcMaxRefFramesInPocCycle)
            return false;
        for (uint32_t i = 0; i < cycle; ++i)
            if (!pmedia_bit_read_se32(&r, &offset)) return false;
    }
    if (!pmedia_bit_skip_ue(&r) || !pmedia_bit_skip(&r, 1) ||
        !pmedia_bit_read_ue32(&r, &s.pic_width_in_mbs_minus1) ||
        !pmedia_bit_read_ue32(&r, &s.pic_height_in_map_units_minus1) ||
        !pmedia_bit_read8(&r, 1, &s.frame_mbs_only_flag) ||
        (!s.frame_mbs_only_flag && !pmedia_bit_skip(&r, 1)) || !pmedia_bit_skip(&r, 1) ||
        !pmedia_bit_read8(&r, 1, &flag))
        return false;
    if (flag && (!pmedia_bit_read_ue32(&r, &s.frame_crop_left_offset) ||
                 !pmedia_bit_read_ue32(&r, &s.frame_crop_right_offset) ||
                 !pmedia_bit_read_ue32(&r, &s.frame_crop_top_offset) ||
                 !pmedia_bit_read_ue32(&r, &s.frame_crop_bottom_offset)))
        return false;
    if (!pmedia_bit_read8(&r, 1, &s.vui_parameters_present_flag)) return false;
    if (s.vui_parameters_present_flag && !read_avc_vui(&r, &s)) return false;
    s.found = 1;
    *out = s;
    return true;
}

// Copies a NAL unit's payload without its emulation-prevention bytes (00 00 03 becomes
// 00 00), at most capacity bytes; the length copied.
uint32_t unescape_nal(const uint8_t *d, uint32_t length, uint8_t *out, uint32_t capacity) {
    uint32_t n = 0, zeros = 0;
    for (uint32_t i = 0; i < length && n < capacity; ++i) {
        if (zeros >= 2 && d[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = d[i] == 0 ? zeros + 1 : 0;
        out[n++] = d[i];
    }
    return n;
}

int parse_avc(pmedia_mpeg_scan *, pmedia_mpeg_es *es, const uint8_t *d, uint32_t length,
              uint32_t *consumed) {
    pmedia_mpeg_video_state *v = &es->video;
    *consumed = length;
    if (v->complete) return PMEDIA_MPEG_STATUS_DONE;
    uint32_t from = 0;
    for (;;) {
        const int64_t at = find_start_code(d, length, from, -1);
        if (at < 0) {
            *consumed = keep_tail(from, length);
            return PMEDIA_MPEG_STATUS_MORE;
        }
        const auto p = static_cast<uint32_t>(at);
        from = p + 3;
        if ((d[p + 3] & 0x1F) != kAvcNalSps) continue;
        // The SPS ends at the next start code; until that arrives, wait.
        const int64_t end = find_start_code(d, length, p + 4, -1);
        if (end < 0 && length - p < kAvcSpsMax) {
            *consumed = p;
            return PMEDIA_MPEG_STATUS_MORE;
        }
        const uint32_t stop = end < 0 ? length : static_cast<uint32_t>(end);
        uint8_t rbsp[kAvcSpsMax];
        const uint32_t n = unescape_nal(d + p + 4, stop - p - 4, rbsp, sizeof rbsp);
        // A damaged SPS is passed over and the search goes on.
        if (!read_avc_sps(rbsp, n, &v->avc)) continue;
        v->complete = 1;
        return PMEDIA_MPEG_STATUS_DONE;
    }
}

pu_bool video_complete(pmedia_mpeg_scan *, const pmedia_mpeg_es *es) {
    return es->video.complete != 0;
}

}  // namespace

const pmedia_mpeg_es_parser parse_es_video_table[] = {
    {0x01, parse_mpeg1_video, video_complete},
    {0x02, parse_mpeg2_video, video_complete},
    {0x1B, parse_avc, video_complete},
    {0, nullptr, nullptr},
};

uint32_t pmedia_mpeg2_video_frame_rate(uint8_t frame_rate_code) {
    return kFrameRateTable[frame_rate_code & 0x0F];
}

pu_bool pmedia_mpeg2_video_get_summary(const pmedia_mpeg_es *es, pmedia_mpeg2_video_summary *out) {
    const pmedia_mpeg_video_state *v = &es->video;
    if (es->stream_type != 0x02 || !v->sequence.start_code || !v->extension.start_code)
        return false;
    pmedia_mpeg2_video_summary s{};
    s.width =
        v->sequence.horizontal_size + uint32_t{v->extension.horizontal_size_extension} * 4096u;
    s.height = v->sequence.vertical_size + uint32_t{v->extension.vertical_size_extension} * 4096u;
    s.aspect_ratio_information = v->sequence.aspect_ratio_information;
    s.progressive_sequence = v->extension.progressive_sequence;
    s.frame_rate = pmedia_mpeg2_video_frame_rate(v->sequence.frame_rate_code) *
                   (s.progressive_sequence ? 1u : 2u);
    s.bitrate =
        (uint64_t{v->sequence.bit_rate_value} | uint64_t{v->extension.bit_rate_extension} << 18) *
        400u;
    *out = s;
    return true;
}

uint16_t pmedia_mpeg_video_stream_type(const pmedia_mpeg_scan *scan) {
    if (!scan->video_known) return 0;
    const pmedia_mpeg_es *es = &scan->video;
    const pmedia_mpeg_video_state *v = &es->video;
    switch (es->stream_type) {
        case 0x01:
            return 0x01;
        case 0x02:
            if (!v->sequence.start_code) return 0;
            return v->extension.start_code ? 0x02 : 0x01;
        default:
            return v->complete ? es->stream_type : 0;
    }
}

pu_bool pmedia_mpeg_video_aspect_ratio(const pmedia_mpeg_scan *scan, uint32_t *width,
                                       uint32_t *height) {
    if (!scan->video_known) return false;
    const pmedia_mpeg_es *es = &scan->video;
    switch (es->stream_type) {
        case 0x01:
        case 0x02: {
            if (!es->video.sequence.start_code) return false;
            static constexpr uint32_t kRatios[4][2] = {{0, 0}, {1, 1}, {4, 3}, {16, 9}};
            const uint8_t a = es->video.sequence.aspect_ratio_information;
            if (a < 1 || a > 3) return false;
            *width = kRatios[a][0];
            *height = kRatios[a][1];
            return true;
        }
        default:
            return false;
    }
}

pu_bool pmedia_mpeg_avc_level_index(const pmedia_mpeg_avc_sps *sps, uint32_t *index) {
    const uint8_t p = sps->profile_idc;
    if (p != 66 && p != 77 && p != 88 && p != 100) return false;
    static constexpr uint8_t kLevels[][2] = {{10, 0},  {12, 3},  {13, 4},  {20, 5},  {21, 6},
                                             {22, 7},  {30, 8},  {31, 9},  {32, 10}, {40, 11},
                                             {41, 12}, {42, 13}, {50, 14}, {51, 15}};
    if (sps->level_idc == 11) {
        *index = sps->constraint_set3_flag && p != 100 ? 1 : 2;
        return true;
    }
    if (sps->level_idc == 9) {
        if (p != 100) return false;
        *index = 1;
        return true;
    }
    for (const auto &l : kLevels) {
        if (l[0] == sps->level_idc) {
            *index = l[1];
            return true;
        }
    }
    return false;
}

pu_bool pmedia_mpeg_avc_get_summary(const pmedia_mpeg_scan *scan, pmedia_mpeg_avc_summary *out) {
    if (!scan->video_known || scan->video.stream_type != 0x1B) return false;
    const pmedia_mpeg_avc_sps *s = &scan->video.video.avc;
    if (!s->found) return false;
    pmedia_mpeg_avc_summary m{};
    m.profile_idc = s->profile_idc;
    m.chroma_format_idc = s->chroma_format_idc;
    if (!pmedia_mpeg_avc_level_index(s, &m.level_index)) return false;
    m.frame_mbs_only_flag = s->frame_mbs_only_flag;
    const uint64_t crop_x = 2 * (uint64_t{s->frame_crop_left_offset} + s->frame_crop_right_offset);
    const uint64_t crop_y = (s->frame_mbs_only_flag ? 2u : 4u) *
                            (uint64_t{s->frame_crop_top_offset} + s->frame_crop_bottom_offset);
    const uint64_t w = (uint64_t{s->pic_width_in_mbs_minus1} + 1) * 16;
    const uint64_t h =
        (uint64_t{s->pic_height_in_map_units_minus1} + 1) * (2u - s->frame_mbs_only_flag) * 16;
    if (crop_x >= w || crop_y >= h || w - crop_x > UINT32_MAX || h - crop_y > UINT32_MAX)
        return false;
    m.width = static_cast<uint32_t>(w - crop_x);
    m.height = static_cast<uint32_t>(h - crop_y);
    static constexpr uint16_t kSar[17][2] = {
        {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11},  {40, 33}, {24, 11}, {20, 11}, {32, 11},
        {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
    if (s->aspect_ratio_info_present_flag) {
        if (s->aspect_ratio_idc == kAvcExtendedSar) {
            m.sar_width = s->sar_width;
            m.sar_height = s->sar_height;
        } else if (s->aspect_ratio_idc < 17) {
            m.sar_width = kSar[s->aspect_ratio_idc][0];
            m.sar_height = kSar[s->aspect_ratio_idc][1];
        }
    }
    uint64_t rate = 0;
    if (s->timing_info_present_flag && s->num_units_in_tick) {
        rate = uint64_t{s->time_scale} * 1000u / 2u / s->num_units_in_tick;
    } else {
        const pmedia_mpeg_avc_timing *t = &scan->avc_timing;
        if (!t->found || !t->picture_and_timing_info_present || !t->num_units_in_tick) return false;
        uint64_t base = 90000;
        if (!t->clock_90khz) {
            if (!t->k) return false;
            base = uint64_t{t->n} * 27000000u / t->k;
        }
        rate = base * 1000u / 2u / t->num_units_in_tick;
    }
    if (rate == 0 || rate > UINT32_MAX) return false;
    m.frame_rate = static_cast<uint32_t>(rate);
    *out = m;
    return true;
}

uint32_t pmedia_mpeg_avc_display_class(const pmedia_mpeg_avc_summary *s) {
    if (s->sar_width && s->sar_height && s->height) {
        const uint64_t dar =
            uint64_t{s->sar_width} * s->width * 10000u / (uint64_t{s->height} * s->sar_height);
        if (dar >= 17700 && dar <= 17799) return 1;
        if (dar >= 13300 && dar <= 13399) return 2;
    }
    static constexpr uint16_t kClasses[25][5] = {
        {1, 1, 1280, 720, 1},  {1, 1, 1920, 1080, 1},  {1, 1, 1920, 1088, 1}, {1, 1, 640, 480, 2},
        {12, 11, 720, 576, 2}, {12, 11, 352, 288, 2},  {10, 11, 720, 480, 2}, {10, 11, 352, 240, 2},
        {16, 11, 720, 576, 1}, {16, 11, 528, 576, 2},  {40, 33, 720, 480, 1}, {40, 33, 528, 480, 2},
        {24, 11, 352, 576, 2}, {24, 11, 480, 576, 1},  {20, 11, 352, 480, 2}, {20, 11, 480, 480, 1},
        {32, 11, 352, 576, 1}, {80, 33, 352, 480, 1},  {18, 11, 480, 576, 2}, {15, 11, 480, 480, 2},
        {64, 33, 528, 576, 1}, {160, 99, 528, 480, 1}, {4, 3, 1440, 1080, 1}, {3, 2, 1280, 1080, 1},
        {2, 1, 960, 1080, 1}};
    for (const auto &c : kClasses)
        if (c[0] == s->sar_width && c[1] == s->sar_height && c[2] == s->width && c[3] == s->height)
            return c[4];
    return 0;
}
