// Header parsers of the video elementary streams: the MPEG-1 and MPEG-2 sequence header with
// the sequence extension. Each parser searches its start code in the bytes the demultiplexer
// collected; when the data ends inside a header it keeps the bytes from the header's start and
// asks for more, so that the next call sees the whole header. Once a stream is complete the
// parser takes everything it is given.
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

pu_bool video_complete(pmedia_mpeg_scan *, const pmedia_mpeg_es *es) {
    return es->video.complete != 0;
}

}  // namespace

const pmedia_mpeg_es_parser parse_es_video_table[] = {
    {0x01, parse_mpeg1_video, video_complete},
    {0x02, parse_mpeg2_video, video_complete},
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
