// Header parsers of the video elementary streams: the MPEG-1 and MPEG-2 sequence header with
// the sequence extension, the MPEG-4 visual object sequence with its video object layer (and
// the first VOP when the layer has no fixed rate), and the AVC and HEVC sequence parameter
// sets with their VUI. Each parser searches its
// start code in the bytes the demultiplexer collected; when the data ends inside a header it keeps
// the bytes from the header's start and asks for more, so that the next call sees the whole header.
// Once a stream is complete the parser takes everything it is given.
//
// MPEG-1 video that arrives under the MPEG-2 stream type (ffmpeg's transport streams do this)
// is kept as MPEG-1 video and the scan goes on. A damaged parameter set or video object layer is
// passed over and the search goes on: one bad header must not fail a recording. Every count
// read from a header is checked against its standard's limit before it sizes a loop.
#include <algorithm>
#include <numeric>

#include "media/mpeg/pmedia_mpeg_es_private.h"
#include "media/pmedia_bit_reader.h"
#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "pmedia_mpeg";
constexpr uint8_t kSequenceHeaderCode = 0xB3;
constexpr uint8_t kExtensionStartCode = 0xB5;
constexpr uint8_t kSequenceExtensionId = 1;
constexpr uint8_t kSequenceDisplayExtensionId = 2;
constexpr uint8_t kSequenceScalableExtensionId = 5;
// Bytes of a sequence extension.
constexpr uint32_t kSequenceExtensionSize = 10;

// The table has 16 entries so that a 4-bit frame_rate_code can index it without a range check;
// reserved codes give 0, which callers treat as no rate. Code 4 gives 29970. The Studio Profile
// layer of MPEG-4 visual uses the same table.
constexpr uint32_t kFrameRateTable[16] = {0,     23976, 24000, 25000, 29970, 30000, 50000, 59940,
                                          60000, 0,     0,     0,     0,     0,     0,     0};

// Offset of the next start code 00 00 01 (of the given code when code >= 0) at or after from;
// -1 when there is none.
int64_t find_start_code(const uint8_t *d, uint32_t length, uint32_t from, int code) {
    // The bound i + 3 < length keeps the code byte readable, so a 00 00 01 whose code byte has not
    // arrived is not reported. Callers then hold those bytes back through keep_tail and find the
    // start code in the next call.
    for (uint32_t i = from; i + 3 < length; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        if (code < 0 || d[i + 3] == code) return i;
    }
    return -1;
}

// Bytes that may stay for the next call when no start code was found: the last three, which
// may begin one.
uint32_t keep_tail(uint32_t from, uint32_t length) {
    // Taking the larger value keeps the tail from reaching back into bytes already examined. With
    // length 100 and from 0 the next call starts at 97; with from 99 it starts at 99. With three
    // bytes or fewer, everything from the given offset on stays.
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
    // The fields must be read in this order because each quantiser matrix takes 64 bytes only when
    // its load flag is set, so the header is 12 bytes without matrices and 140 with both. Values
    // go into a local copy first, so *h keeps its old contents when the data ends early.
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

// Reads the extension into a local copy and writes *e only when all 80 bits were there, which
// matches kSequenceExtensionSize. *id is returned unchecked: an extension of another kind is read
// through the same layout, and the caller must compare the id before it uses *e. The 17 skipped
// bits hold, among others, the frame rate extension, so the frame rate comes from frame_rate_code
// alone.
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

// MPEG-1 needs only the sequence header, so the first whole one completes the stream. A header cut
// off by the end of the data is kept from its start code on, and since read_sequence_header writes
// only on success, the state stays zero until then.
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

// Accepts a sequence header only together with what follows it: a sequence extension makes the
// stream MPEG-2, any other start code makes it MPEG-1. Both headers stay in locals until the
// decision is made, so a restart or an early return leaves no half-filled state behind.
int parse_mpeg2_video(pmedia_mpeg_scan *, pmedia_mpeg_es *es, const uint8_t *d, uint32_t length,
                      uint32_t *consumed) {
    pmedia_mpeg_video_state *v = &es->video;
    *consumed = length;
    if (v->complete) return PMEDIA_MPEG_STATUS_DONE;
    uint32_t from = 0;
    // Each pass examines one candidate sequence header. Another pass is made only when a sequence
    // scalable extension follows the header; the search then goes on behind that extension.
    for (;;) {
        const int64_t at = find_start_code(d, length, from, kSequenceHeaderCode);
        if (at < 0) {
            *consumed = keep_tail(from, length);
            return PMEDIA_MPEG_STATUS_MORE;
        }
        // *consumed is set to p right after this, so every later return that asks for more data
        // keeps the header from its start code on, and the next call parses it again as a whole.
        // Paths that finish or give up set it back to length.
        const auto p = static_cast<uint32_t>(at);
        *consumed = p;
        pmedia_mpeg_video_sequence_header header{};
        uint32_t size = 0;
        if (!read_sequence_header(d + p, length - p, &header, &size))
            return PMEDIA_MPEG_STATUS_MORE;
        // Only zero bytes may stand between the header and the next start code.
        uint32_t q = p + size;
        while (q < length && d[q] == 0) ++q;
        // Zero bytes up to the end of the data leave open what comes next, so the decision waits
        // for more.
        if (q == length) return PMEDIA_MPEG_STATUS_MORE;
        // At this point q stands on the first nonzero byte, which must be the 01 of a start code
        // with at least two zeros before it. Anything else ends the parse with the LIMIT status.
        if (d[q] != 1 || q < p + size + 2) {
            *consumed = length;
            return PMEDIA_MPEG_STATUS_LIMIT;
        }
        // Steps back over the two zeros that belong to the start code. With a 12-byte header at
        // offset 0 followed by 00 00 01 B5, q is 14, next is 12 and the code byte is at 15.
        const uint32_t next = q - 2;
        if (next + 4 > length) return PMEDIA_MPEG_STATUS_MORE;
        // Without an extension the stream is MPEG-1 video. The extension record stays zero, and
        // pmedia_mpeg_video_stream_type takes that as the sign to report 0x01 and
        // pmedia_mpeg2_video_get_summary as the sign to refuse.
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
        // The extension directly after the sequence header must be the sequence extension itself;
        // another id stops the parse.
        if (id != kSequenceExtensionId) {
            *consumed = length;
            return PMEDIA_MPEG_STATUS_STOP;
        }
        // From here the extensions behind the sequence extension are walked. A display extension
        // is passed over, a scalable one rejects this sequence header, another id stops the parse,
        // and a start code that is no extension ends the walk with the header accepted.
        uint32_t t = next + kSequenceExtensionSize;
        bool restart = false;
        for (;;) {
            const int64_t sc = find_start_code(d, length, t, -1);
            // The byte after the start code must be present as well, because it holds the
            // extension id. The check comes before the kind of start code is known, so the header
            // is accepted only once that byte has arrived.
            if (sc < 0 || static_cast<uint32_t>(sc) + 4 >= length) return PMEDIA_MPEG_STATUS_MORE;
            const auto s = static_cast<uint32_t>(sc);
            if (d[s + 3] != kExtensionStartCode) break;
            // The extension id is the upper four bits of the byte after the start code: 0x23 gives
            // 2, the display extension.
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
        // Header and extension are stored together, only once nothing after them spoke against
        // this sequence.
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

// Profiles whose SPS carries the chroma format, bit depth and scaling matrix fields. The answer
// decides how the following bits are read, so a wrong one would shift every later field; for other
// profiles chroma_format_idc stays 0.
bool avc_has_chroma_format(uint8_t profile) {
    return profile == 100 || profile == 110 || profile == 122 || profile == 144;
}

// The length of a scaling list is known only by following its values: once a value becomes 0, no
// further deltas are coded. A first delta of -8 gives 8 - 8 = 0, so the whole list is one code
// long.
bool skip_scaling_list(pmedia_bit_reader *r, uint32_t size) {
    int32_t last = 8, next = 8;
    for (uint32_t j = 0; j < size; ++j) {
        if (next != 0) {
            int32_t delta = 0;
            if (!pmedia_bit_read_se32(r, &delta)) return false;
            // The sum is made in 64 bits because delta may be any 32-bit value. The remainder can
            // be negative in C++, so the next line brings it back to 0-255: with last 8 and delta
            // -300 it is -36, which becomes 220.
            next = static_cast<int32_t>((int64_t{last} + delta + 256) % 256);
            if (next < 0) next += 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

// Reads past one HRD block. The count is coded minus one, so 0 still means one entry and the loop
// bound is inclusive; 31 is the largest value accepted. The per-entry codes have variable length,
// so they must be walked one by one.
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

// Walks the whole VUI in bitstream order and keeps only the sample aspect and the timing. The
// parts without stored values are still read, since optional fields shift everything behind them
// and a VUI that ends early makes the SPS invalid.
bool read_avc_vui(pmedia_bit_reader *r, pmedia_mpeg_avc_sps *s) {
    uint8_t flag = 0;
    if (!pmedia_bit_read8(r, 1, &s->aspect_ratio_info_present_flag)) return false;
    if (s->aspect_ratio_info_present_flag) {
        if (!pmedia_bit_read8(r, 8, &s->aspect_ratio_idc)) return false;
        // Only the extended value is followed by an explicit ratio; other values index
        // kSampleAspectRatios later, when the summary is made.
        if (s->aspect_ratio_idc == kAvcExtendedSar &&
            (!pmedia_bit_read16(r, 16, &s->sar_width) || !pmedia_bit_read16(r, 16, &s->sar_height)))
            return false;
    }
    if (!pmedia_bit_read8(r, 1, &flag) || (flag && !pmedia_bit_skip(r, 1))) return false;
    if (!pmedia_bit_read8(r, 1, &flag)) return false;
    // Three bits of video format and the range flag are skipped, then the colour description of
    // three bytes when its flag is set.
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
    // Timing that is present but has a zero term fails the whole SPS, so a stored SPS with the
    // timing flag set has a nonzero divisor for the frame rate.
    if (s->timing_info_present_flag &&
        (!pmedia_bit_read32(r, 32, &s->num_units_in_tick) ||
         !pmedia_bit_read32(r, 32, &s->time_scale) || s->num_units_in_tick == 0 ||
         s->time_scale == 0 || !pmedia_bit_read8(r, 1, &s->fixed_frame_rate_flag)))
        return false;
    uint8_t nal_hrd = 0, vcl_hrd = 0;
    // The low-delay flag follows only when at least one of the two HRD blocks was present, while
    // the picture structure flag behind it is there in either case.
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

// Sample aspect ratios by aspect_ratio_idc (Table E-1 of H.264, also of H.265).
constexpr uint16_t kSampleAspectRatios[17][2] = {
    {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11},  {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};

// Parses the SPS payload after the NAL header; false for a value out of range or data that
// ends early.
bool read_avc_sps(const uint8_t *d, uint32_t length, pmedia_mpeg_avc_sps *out) {
    // Everything is parsed into the local s and copied out at the very end, so a damaged SPS
    // cannot leave part of its values in the stream's state. parse_avc relies on this when it
    // passes over a bad one and goes on.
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
    // The picture order count type decides what follows: type 0 has one more code, type 1 a flag,
    // two offsets and a counted list, and type 2 nothing. Larger values are refused because the
    // layout behind them would be unknown.
    if (!pmedia_bit_skip_ue(&r) || !pmedia_bit_read_ue32(&r, &v) || v > kAvcMaxPocType)
        return false;
    if (v == 0 && !pmedia_bit_skip_ue(&r)) return false;
    if (v == 1) {
        uint32_t cycle = 0;
        int32_t offset = 0;
        // The offsets have no use here and overwrite each other; they are read only to move the
        // reader. The cycle count is checked before it sizes the loop below.
        if (!pmedia_bit_skip(&r, 1) || !pmedia_bit_read_se32(&r, &offset) ||
            !pmedia_bit_read_se32(&r, &offset) || !pmedia_bit_read_ue32(&r, &cycle) ||
            cycle > kAvcMaxRefFramesInPocCycle)
            return false;
        for (uint32_t i = 0; i < cycle; ++i)
            if (!pmedia_bit_read_se32(&r, &offset)) return false;
    }
    // The frame-only flag changes the layout: when it is 0, one more flag for macroblock-level
    // field coding follows. It also decides how pmedia_mpeg_avc_get_summary scales the height.
    if (!pmedia_bit_skip_ue(&r) || !pmedia_bit_skip(&r, 1) ||
        !pmedia_bit_read_ue32(&r, &s.pic_width_in_mbs_minus1) ||
        !pmedia_bit_read_ue32(&r, &s.pic_height_in_map_units_minus1) ||
        !pmedia_bit_read8(&r, 1, &s.frame_mbs_only_flag) ||
        (!s.frame_mbs_only_flag && !pmedia_bit_skip(&r, 1)) || !pmedia_bit_skip(&r, 1) ||
        !pmedia_bit_read8(&r, 1, &flag))
        return false;
    // Offsets without a crop flag stay 0, so the summary can subtract them unconditionally. They
    // are kept in crop units, not in samples.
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
    // The zero count starts again after a removed byte, so a run such as 00 00 03 00 00 03 loses
    // both 03 bytes. 00 00 03 01 becomes 00 00 01, which is why start codes must be searched
    // before this step and fields read after it.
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

// Looks for an SPS among the NAL units, strips its emulation bytes and parses it; the first one
// that parses completes the stream. NAL units of other types are stepped over without being
// copied.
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
        // The next search begins at the NAL header byte, so each continue below moves past this
        // start code and the loop always advances.
        from = p + 3;
        // The NAL type is the low five bits of the header byte: 0x67 gives 7, an SPS.
        if ((d[p + 3] & 0x1F) != kAvcNalSps) continue;
        // The SPS ends at the next start code; until that arrives, wait.
        const int64_t end = find_start_code(d, length, p + 4, -1);
        // Waiting is limited to kAvcSpsMax bytes. Without that bound a lost start code would make
        // the caller hold back an ever-growing unit; past it, the bytes at hand are parsed as they
        // are.
        if (end < 0 && length - p < kAvcSpsMax) {
            *consumed = p;
            return PMEDIA_MPEG_STATUS_MORE;
        }
        const uint32_t stop = end < 0 ? length : static_cast<uint32_t>(end);
        uint8_t rbsp[kAvcSpsMax];
        // Skips the three start code bytes and the one-byte NAL header. stop is never below p + 4,
        // because the search for the end began there or at least kAvcSpsMax bytes are present, so
        // the length cannot wrap.
        const uint32_t n = unescape_nal(d + p + 4, stop - p - 4, rbsp, sizeof rbsp);
        // A damaged SPS is passed over and the search goes on.
        if (!read_avc_sps(rbsp, n, &v->avc)) continue;
        v->complete = 1;
        return PMEDIA_MPEG_STATUS_DONE;
    }
}

// ---- units delimited by the next start code

// Where the unit whose start code is at p ends: the next start code, or the end of the data
// once max bytes are there (the parse then fails on a longer unit's truncated tail). False
// while the unit may still go on in data not yet delivered.
bool unit_end(const uint8_t *d, uint32_t length, uint32_t p, uint32_t max, uint32_t *end) {
    // The search starts behind the unit's own code byte, so it cannot find the start code at p
    // again.
    const int64_t next = find_start_code(d, length, p + 4, -1);
    if (next >= 0) {
        *end = static_cast<uint32_t>(next);
        return true;
    }
    if (length - p < max) return false;
    *end = length;
    return true;
}

// ---- MPEG-4 visual

constexpr uint8_t kVisualObjectSequenceCode = 0xB0;
constexpr uint8_t kVopCode = 0xB6;
constexpr uint8_t kVolFirst = 0x20;
constexpr uint8_t kVolLast = 0x2F;
// Headers far longer than any real one; the parse fails on the truncated tail of a longer one.
constexpr uint32_t kMpeg4HeaderMax = 1024;
constexpr uint8_t kMpeg4ExtendedPar = 15;
constexpr uint8_t kMpeg4FineGranularityScalable = 18;
constexpr uint8_t kShapeRectangular = 0;
constexpr uint8_t kShapeBinaryOnly = 2;
constexpr uint8_t kShapeGrayscale = 3;
constexpr uint8_t kSpriteStatic = 1;
constexpr uint8_t kSpriteGmc = 2;

// How parse_mpeg4_visual goes on after a layer: ok stores it, scalable stores it but keeps looking
// for another, bad drops it and searches further, and unsupported stops the parse of the stream.
enum class vol_result { ok, bad, scalable, unsupported };

// Levels in this range use the Studio Profile layer, whose syntax differs from the ordinary one.
// The choice between read_studio_vol and read_vol rests on this test, and Studio streams never
// wait for a VOP.
bool is_studio_profile(uint8_t profile_and_level) {
    return profile_and_level >= 0xE1 && profile_and_level <= 0xE8;
}

// Offset of the next VOL start code at or after from; -1 when there is none.
int64_t find_vol(const uint8_t *d, uint32_t length, uint32_t from) {
    // Visits every start code and returns the first whose code byte lies in 0x20-0x2F. Each step
    // resumes at the code byte, which may itself be a zero that begins the next start code.
    for (int64_t at = find_start_code(d, length, from, -1); at >= 0;
         at = find_start_code(d, length, static_cast<uint32_t>(at) + 3, -1)) {
        const uint8_t code = d[at + 3];
        if (code >= kVolFirst && code <= kVolLast) return at;
    }
    return -1;
}

// Bits of vop_time_increment: enough for resolution - 1, at least one.
uint32_t time_increment_bits(uint16_t resolution) {
    // Resolution 25 gives 5 bits and 30000 gives 15, as 32768 is the first power of two not below
    // it. The width is not written in the stream, so the fixed increment of the layer and the
    // increment of the VOP must both be read with the value computed here.
    uint32_t bits = 1;
    while (bits < 16 && (1u << bits) < resolution) ++bits;
    return bits;
}

// A quantiser matrix: up to 64 values of 8 bits, ended early by a 0; a 0 first value is
// invalid.
bool skip_quant_matrix(pmedia_bit_reader *r) {
    // A full matrix of 64 values has no terminating zero, so the loop then ends by its count. The
    // reader is left directly behind the last byte that belongs to the matrix.
    for (uint32_t i = 0; i < 64; ++i) {
        uint8_t v = 0;
        if (!pmedia_bit_read8(r, 8, &v)) return false;
        if (v == 0) return i > 0;
    }
    return true;
}

bool skip_complexity_estimation(pmedia_bit_reader *r) {
    uint8_t method = 0, disabled = 0;
    if (!pmedia_bit_read8(r, 2, &method)) return false;
    // Only methods 0 and 1 have flag groups to read past; for the others there is nothing to skip.
    if (method > 1) return true;
    // Groups of flags, each present when its disable bit is 0, with the markers between.
    static constexpr uint8_t kGroups[] = {6, 4, 0xFF, 4, 6, 0xFF};
    // Each number is the count of flags in a group and 0xFF stands for a marker bit. A group costs
    // one bit when disabled and 1 + g bits otherwise, so the first one takes 1 or 7 bits.
    for (uint8_t g : kGroups) {
        if (g == 0xFF) {
            if (!pmedia_bit_skip(r, 1)) return false;
            continue;
        }
        if (!pmedia_bit_read8(r, 1, &disabled) || (!disabled && !pmedia_bit_skip(r, g)))
            return false;
    }
    if (method == 1 &&
        (!pmedia_bit_read8(r, 1, &disabled) || (!disabled && !pmedia_bit_skip(r, 2))))
        return false;
    return true;
}

// The Studio Profile video object layer (after its start code).
bool read_studio_vol(pmedia_bit_reader *r, pmedia_mpeg4_studio_vol *out) {
    // Fields that the shape leaves out stay 0: a binary-only shape has no chroma format, and only
    // a rectangular one gives width and height.
    pmedia_mpeg4_studio_vol v{};
    uint8_t flag = 0, shape = 0;
    if (!pmedia_bit_skip(r, 1) || !pmedia_bit_read8(r, 8, &v.video_object_type_indication) ||
        !pmedia_bit_read8(r, 1, &flag) || (flag && !pmedia_bit_skip(r, 7)) ||
        !pmedia_bit_read8(r, 2, &shape) || !pmedia_bit_skip(r, 4 + 1))
        return false;
    if (shape != kShapeBinaryOnly &&
        (!pmedia_bit_skip(r, 1) || !pmedia_bit_read8(r, 2, &v.chroma_format) ||
         !pmedia_bit_skip(r, 4)))
        return false;
    if (shape == kShapeRectangular &&
        (!pmedia_bit_skip(r, 1) || !pmedia_bit_read16(r, 14, &v.width) || !pmedia_bit_skip(r, 1) ||
         !pmedia_bit_read16(r, 14, &v.height) || !pmedia_bit_skip(r, 1)))
        return false;
    // The pixel aspect is written out only for code 15; pmedia_mpeg4_visual_get_summary looks the
    // other codes up. The bit rate comes in two 15-bit halves with a marker bit between them, and
    // the summary joins them again.
    if (!pmedia_bit_read8(r, 4, &v.aspect_ratio_info) ||
        (v.aspect_ratio_info == kMpeg4ExtendedPar &&
         (!pmedia_bit_read8(r, 8, &v.par_width) || !pmedia_bit_read8(r, 8, &v.par_height))) ||
        !pmedia_bit_read8(r, 4, &v.frame_rate_code) ||
        !pmedia_bit_read16(r, 15, &v.first_half_bit_rate) || !pmedia_bit_skip(r, 1) ||
        !pmedia_bit_read16(r, 15, &v.latter_half_bit_rate))
        return false;
    v.read = 1;
    *out = v;
    return true;
}

// The video object layer (after its start code) up to its scalability flag.
vol_result read_vol(pmedia_bit_reader *r, pmedia_mpeg4_vol *out) {
    // Follows the layer syntax, where the version id, the shape and several flags decide which
    // fields exist. The result is written to *out only for ok and scalable, so a bad or
    // unsupported layer leaves the caller's record alone.
    pmedia_mpeg4_vol v{};
    v.chroma_format = 1;
    // The version id is 1 unless the layer states one. Several fields below exist, or are wider,
    // only for other versions, so this default must be in place before the optional read.
    uint8_t flag = 0, verid = 1, shape = 0;
    if (!pmedia_bit_skip(r, 1) || !pmedia_bit_read8(r, 8, &v.video_object_type_indication))
        return vol_result::bad;
    // The test comes as soon as the object type is known, because the fields behind it are not
    // parsed for this type.
    if (v.video_object_type_indication == kMpeg4FineGranularityScalable)
        return vol_result::unsupported;
    if (!pmedia_bit_read8(r, 1, &flag) ||
        (flag && (!pmedia_bit_read8(r, 4, &verid) || !pmedia_bit_skip(r, 3))) ||
        !pmedia_bit_read8(r, 4, &v.aspect_ratio_info) ||
        (v.aspect_ratio_info == kMpeg4ExtendedPar &&
         (!pmedia_bit_read8(r, 8, &v.par_width) || !pmedia_bit_read8(r, 8, &v.par_height))) ||
        !pmedia_bit_read8(r, 1, &flag))
        return vol_result::bad;
    if (flag) {  // vol_control_parameters
        uint8_t vbv = 0;
        if (!pmedia_bit_read8(r, 2, &v.chroma_format) || !pmedia_bit_skip(r, 1) ||
            !pmedia_bit_read8(r, 1, &vbv))
            return vol_result::bad;
        // Without VBV parameters both halves stay 0; the layer is still accepted, but
        // pmedia_mpeg4_visual_get_summary then returns false because the bit rate is 0. The
        // skipped sum covers the buffer size and occupancy with their marker bits, 48 bits in all.
        if (vbv && (!pmedia_bit_read16(r, 15, &v.first_half_bit_rate) || !pmedia_bit_skip(r, 1) ||
                    !pmedia_bit_read16(r, 15, &v.latter_half_bit_rate) ||
                    !pmedia_bit_skip(r, 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1)))
            return vol_result::bad;
    }
    if (!pmedia_bit_read8(r, 2, &shape) ||
        (shape == kShapeGrayscale && verid != 1 && !pmedia_bit_skip(r, 4)) ||
        !pmedia_bit_skip(r, 1) || !pmedia_bit_read16(r, 16, &v.vop_time_increment_resolution) ||
        v.vop_time_increment_resolution == 0 || !pmedia_bit_skip(r, 1) ||
        !pmedia_bit_read8(r, 1, &v.fixed_vop_rate))
        return vol_result::bad;
    // A fixed increment of 0 would give no frame rate, so it makes the layer bad. With resolution
    // 1 the increment could only be 0, which is refused without reading it. Resolution 30000 with
    // increment 1001 is a valid pair and yields 29970 in the summary.
    if (v.fixed_vop_rate &&
        (v.vop_time_increment_resolution == 1 ||
         !pmedia_bit_read16(r, time_increment_bits(v.vop_time_increment_resolution),
                            &v.fixed_vop_time_increment) ||
         v.fixed_vop_time_increment == 0))
        return vol_result::bad;
    uint8_t scalability = 0;
    // A binary-only layer has no size, interlace or texture fields, so it branches off to a short
    // tail and returns here. Its width and height stay 0.
    if (shape == kShapeBinaryOnly) {
        if (verid != 1 && (!pmedia_bit_read8(r, 1, &scalability) ||
                           (scalability && !pmedia_bit_skip(r, 4 + 1 + 5 + 5 + 5 + 5))))
            return vol_result::bad;
        if (!pmedia_bit_skip(r, 1)) return vol_result::bad;
        // A nonzero mark that the layer was read; parse_mpeg4_visual replaces it with the real
        // start code before it stores the layer. The other two exits of this function do the same.
        v.start_code = 1;
        *out = v;
        return scalability ? vol_result::scalable : vol_result::ok;
    }
    if (shape == kShapeRectangular &&
        (!pmedia_bit_skip(r, 1) || !pmedia_bit_read16(r, 13, &v.video_object_layer_width) ||
         !pmedia_bit_skip(r, 1) || !pmedia_bit_read16(r, 13, &v.video_object_layer_height) ||
         !pmedia_bit_skip(r, 1)))
        return vol_result::bad;
    uint8_t sprite = 0;
    // The sprite field has one bit in version 1 and two bits in later versions, so global motion
    // compensation, value 2, can only appear in the latter.
    if (!pmedia_bit_read8(r, 1, &v.interlaced) || !pmedia_bit_skip(r, 1) ||
        !pmedia_bit_read8(r, verid == 1 ? 1 : 2, &sprite))
        return vol_result::bad;
    // A static sprite has four 13-bit values, each with a marker, for its size and position, and
    // one more bit at the end. Global motion compensation has only the 9 bits common to both.
    if (sprite == kSpriteStatic || sprite == kSpriteGmc) {
        if (sprite != kSpriteGmc && !pmedia_bit_skip(r, 4 * 14)) return vol_result::bad;
        if (!pmedia_bit_skip(r, 6 + 2 + 1) || (sprite != kSpriteGmc && !pmedia_bit_skip(r, 1)))
            return vol_result::bad;
    }
    if (verid != 1 && shape != kShapeRectangular && !pmedia_bit_skip(r, 1)) return vol_result::bad;
    if (!pmedia_bit_read8(r, 1, &flag) || (flag && !pmedia_bit_skip(r, 8))) return vol_result::bad;
    // The grayscale alpha planes' fields depend on the shape extension's component count;
    // no encoder in use writes them, and the values kept are all read by now.
    if (shape == kShapeGrayscale) {
        v.start_code = 1;
        *out = v;
        return vol_result::ok;
    }
    if (!pmedia_bit_read8(r, 1, &flag)) return vol_result::bad;
    if (flag) {  // quant_type: the two optional matrices
        for (int m = 0; m < 2; ++m) {
            uint8_t load = 0;
            if (!pmedia_bit_read8(r, 1, &load) || (load && !skip_quant_matrix(r)))
                return vol_result::bad;
        }
    }
    // The complexity flag is a disable flag: its header is present when the bit is 0. The reader
    // has to get through these optional parts only to reach the scalability flag.
    if ((verid != 1 && !pmedia_bit_skip(r, 1)) || !pmedia_bit_read8(r, 1, &flag) ||
        (!flag && !skip_complexity_estimation(r)) || !pmedia_bit_skip(r, 1) ||
        !pmedia_bit_read8(r, 1, &flag) || (flag && !pmedia_bit_skip(r, 1)))
        return vol_result::bad;
    if (verid != 1) {
        if (!pmedia_bit_read8(r, 1, &flag) || (flag && !pmedia_bit_skip(r, 3)) ||
            !pmedia_bit_skip(r, 1))
            return vol_result::bad;
    }
    // The last value needed. A scalable layer is reported as such so that the caller keeps looking
    // for another layer.
    if (!pmedia_bit_read8(r, 1, &scalability)) return vol_result::bad;
    v.start_code = 1;
    *out = v;
    return scalability ? vol_result::scalable : vol_result::ok;
}

// vop_time_increment of a VOP (after its start code).
bool read_vop_increment(pmedia_bit_reader *r, uint16_t resolution, uint16_t *increment) {
    // Only the increment within the second is kept; the coding type and the count of whole seconds
    // are read past. The limit on the ones keeps a damaged header from being followed through a
    // long run of set bits.
    if (!pmedia_bit_skip(r, 2)) return false;
    uint8_t bit = 1;
    // modulo_time_base: seconds as ones ended by a zero; a VOP header has few.
    for (uint32_t n = 0; bit; ++n)
        if (n > 64 || !pmedia_bit_read8(r, 1, &bit)) return false;
    return pmedia_bit_skip(r, 1) &&
           pmedia_bit_read16(r, time_increment_bits(resolution), increment);
}

// Works in stages kept in the stream's state: the visual object sequence, then a layer, then the
// first VOP if the layer has no fixed rate. Since each finished stage is remembered, its bytes may
// be given back and a later call resumes with the next stage.
int parse_mpeg4_visual(pmedia_mpeg_scan *, pmedia_mpeg_es *es, const uint8_t *d, uint32_t length,
                       uint32_t *consumed) {
    pmedia_mpeg_video_state *v = &es->video;
    pmedia_mpeg4_visual *m = &v->mpeg4;
    *consumed = length;
    if (v->complete) return PMEDIA_MPEG_STATUS_DONE;
    uint32_t from = 0;
    for (;;) {
        if (!m->visual_object_sequence_start_code) {
            const int64_t at = find_start_code(d, length, from, kVisualObjectSequenceCode);
            if (at < 0) {
                *consumed = keep_tail(from, length);
                return PMEDIA_MPEG_STATUS_MORE;
            }
            const auto p = static_cast<uint32_t>(at);
            // The profile and level byte directly follows the start code, so five bytes are needed
            // before this stage can be left.
            if (length - p < 5) {
                *consumed = p;
                return PMEDIA_MPEG_STATUS_MORE;
            }
            m->visual_object_sequence_start_code = 0x1B0;
            m->profile_and_level_indication = d[p + 4];
            from = p + 5;
            continue;
        }
        // A scalable layer is stored but does not end the layer search; a later layer then
        // replaces it. The VOP search starts only when a layer that is not scalable is held.
        const bool want_vol = !m->vol.start_code || m->vol_scalable;
        int64_t at = -1;
        if (is_studio_profile(m->profile_and_level_indication) || want_vol)
            at = find_vol(d, length, from);
        else
            at = find_start_code(d, length, from, kVopCode);
        if (at < 0) {
            *consumed = keep_tail(from, length);
            return PMEDIA_MPEG_STATUS_MORE;
        }
        const auto p = static_cast<uint32_t>(at);
        uint32_t end = 0;
        if (!unit_end(d, length, p, kMpeg4HeaderMax, &end)) {
            *consumed = p;
            return PMEDIA_MPEG_STATUS_MORE;
        }
        // The next search starts behind this unit's start code, whatever the outcome. The reader
        // covers only this unit, so a truncated header fails instead of running on into the
        // following one.
        from = p + 4;
        pmedia_bit_reader r;
        pmedia_bit_reader_init(&r, d + from, end - from);
        if (is_studio_profile(m->profile_and_level_indication)) {
            // A damaged header is passed over and the search goes on.
            if (!read_studio_vol(&r, &m->studio)) continue;
            v->complete = 1;
            return PMEDIA_MPEG_STATUS_DONE;
        }
        if (want_vol) {
            pmedia_mpeg4_vol vol{};
            const vol_result result = read_vol(&r, &vol);
            if (result == vol_result::unsupported) return PMEDIA_MPEG_STATUS_STOP;
            if (result == vol_result::bad) continue;
            // Restores the full start code value, for example 0x120 for code byte 0x20, in place
            // of the mark set by read_vol.
            vol.start_code = 0x100u | d[p + 3];
            m->vol = vol;
            m->vol_scalable = result == vol_result::scalable;
            // Either the next layer or, for a layer without a fixed rate, the first VOP is still
            // needed. The layer is already stored, so the search can go on even in a later call.
            if (m->vol_scalable || !vol.fixed_vop_rate) continue;
            v->complete = 1;
            return PMEDIA_MPEG_STATUS_DONE;
        }
        if (!read_vop_increment(&r, m->vol.vop_time_increment_resolution, &m->vop_time_increment))
            continue;
        m->vop_start_code = 0x1B6;
        v->complete = 1;
        return PMEDIA_MPEG_STATUS_DONE;
    }
}

// ---- HEVC

constexpr uint8_t kHevcNalSps = 33;
constexpr uint32_t kHevcSpsMax = 1024;
// Bounds both the flag arrays in skip_profile_tier_level and the accepted count:
// max_sub_layers_minus1 may be 0-6.
constexpr uint32_t kHevcMaxSubLayers = 7;
constexpr uint32_t kHevcMaxSpsId = 15;
constexpr uint32_t kHevcMaxShortTermSets = 64;
constexpr uint32_t kHevcMaxPicturesPerSet = 16;
constexpr uint32_t kHevcMaxLongTermPictures = 32;
constexpr uint32_t kHevcMaxCpbCount = 32;
constexpr uint32_t kHevcMaxLog2PocLsbMinus4 = 12;
constexpr uint8_t kHevcExtendedSar = 255;

bool skip_profile_tier_level(pmedia_bit_reader *r, uint32_t max_sub_layers_minus1) {
    // General profile space, tier, profile, compatibility flags, source flags, reserved
    // bits and level: 96 bits.
    if (!pmedia_bit_skip(r, 96)) return false;
    // The presence flags of all sub-layers come before any of their data, so they must be
    // collected in a first loop before the second can know what to skip.
    uint8_t profile_present[kHevcMaxSubLayers] = {}, level_present[kHevcMaxSubLayers] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i)
        if (!pmedia_bit_read8(r, 1, &profile_present[i]) ||
            !pmedia_bit_read8(r, 1, &level_present[i]))
            return false;
    // When there are sub-layers, the flags are padded to eight pairs, 16 bits in all. With
    // max_sub_layers_minus1 of 2, four flag bits are followed by 2 * (8 - 2) = 12 padding bits.
    if (max_sub_layers_minus1 > 0 && !pmedia_bit_skip(r, 2 * (8 - max_sub_layers_minus1)))
        return false;
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i)
        if ((profile_present[i] && !pmedia_bit_skip(r, 88)) ||
            (level_present[i] && !pmedia_bit_skip(r, 8)))
            return false;
    return true;
}

bool skip_hevc_scaling_list_data(pmedia_bit_reader *r) {
    for (uint32_t size_id = 0; size_id < 4; ++size_id) {
        // The largest size has only matrices 0 and 3, hence the step of 3; the smaller sizes have
        // six each.
        for (uint32_t matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
            uint8_t pred_mode = 0;
            if (!pmedia_bit_read8(r, 1, &pred_mode)) return false;
            if (!pred_mode) {
                if (!pmedia_bit_skip_ue(r)) return false;
                continue;
            }
            // The count is 16 for size 0 and 64 for the others, as 1 << 8 and more is capped at
            // 64. Sizes above 1 also have a separate DC value in front of the coefficients.
            const uint32_t coefs = std::min(64u, 1u << (4 + (size_id << 1)));
            int32_t v = 0;
            if (size_id > 1 && !pmedia_bit_read_se32(r, &v)) return false;
            for (uint32_t i = 0; i < coefs; ++i)
                if (!pmedia_bit_read_se32(r, &v)) return false;
        }
    }
    return true;
}

// The delta POCs of the short-term reference picture sets read so far: negative ones (S0)
// and positive ones (S1); a predicted set is derived from the set before it.
struct hevc_rps {
    // negative and positive together never exceed kHevcMaxPicturesPerSet in a set that was read
    // successfully. Within each list the entries run from the nearest picture to the farthest, and
    // the prediction of the next set depends on that order.
    uint32_t negative;
    uint32_t positive;
    int32_t s0[kHevcMaxPicturesPerSet];
    int32_t s1[kHevcMaxPicturesPerSet];
};

// The sets must be read in index order, since the number of bits in a predicted set depends on how
// many pictures the set before it has. That is the only reason the POC values are computed at all:
// nothing of them is kept after the SPS is parsed.
bool read_st_ref_pic_set(pmedia_bit_reader *r, uint32_t index, hevc_rps *sets) {
    hevc_rps &cur = sets[index];
    // The caller's array is not initialised, so the counts must be zeroed here before the add
    // calls below build on them.
    cur = hevc_rps{};
    uint8_t predicted = 0;
    if (index != 0 && !pmedia_bit_read8(r, 1, &predicted)) return false;
    if (predicted) {
        // Within the SPS the reference is always the set just before.
        const hevc_rps &ref = sets[index - 1];
        uint8_t sign = 0;
        uint32_t abs_minus1 = 0;
        if (!pmedia_bit_read8(r, 1, &sign) || !pmedia_bit_read_ue32(r, &abs_minus1) ||
            abs_minus1 > 0x7FFF)
            return false;
        // sign 1 makes the delta negative: sign 1 with abs_minus1 0 gives -1. The limit on
        // abs_minus1 keeps the sums over up to 64 chained sets far inside the int32_t range.
        const int32_t delta_rps = (1 - 2 * sign) * static_cast<int32_t>(abs_minus1 + 1);
        const uint32_t count = ref.negative + ref.positive;
        // One entry for each picture of the reference set, its negative ones first, and a last one
        // at index count for the reference set's own position. That is why the array has one place
        // more than a set can hold.
        uint8_t use[kHevcMaxPicturesPerSet + 1] = {};
        for (uint32_t j = 0; j <= count; ++j) {
            uint8_t used = 0;
            if (!pmedia_bit_read8(r, 1, &used)) return false;
            use[j] = used;
            // The second bit exists only when the picture is not used by the current one; it says
            // whether the picture still belongs to the set. A used picture belongs to it without
            // that bit.
            if (!used && !pmedia_bit_read8(r, 1, &use[j])) return false;
        }
        auto add = [](int32_t *list, uint32_t *n, int32_t poc) {
            if (*n >= kHevcMaxPicturesPerSet) return false;
            list[(*n)++] = poc;
            return true;
        };
        // The three steps produce the negative list from nearest to farthest: the positive entries
        // backwards, the delta itself, then the negative entries. With reference s0 {-1, -3}, s1
        // {2}, delta -1 and all entries in use, s0 becomes {-1, -2, -4}, and the mirrored steps
        // below give s1 {1}.
        for (uint32_t j = ref.positive; j-- > 0;) {
            const int32_t poc = ref.s1[j] + delta_rps;
            if (poc < 0 && use[ref.negative + j] && !add(cur.s0, &cur.negative, poc)) return false;
        }
        if (delta_rps < 0 && use[count] && !add(cur.s0, &cur.negative, delta_rps)) return false;
        for (uint32_t j = 0; j < ref.negative; ++j) {
            const int32_t poc = ref.s0[j] + delta_rps;
            if (poc < 0 && use[j] && !add(cur.s0, &cur.negative, poc)) return false;
        }
        for (uint32_t j = ref.negative; j-- > 0;) {
            const int32_t poc = ref.s0[j] + delta_rps;
            if (poc > 0 && use[j] && !add(cur.s1, &cur.positive, poc)) return false;
        }
        if (delta_rps > 0 && use[count] && !add(cur.s1, &cur.positive, delta_rps)) return false;
        for (uint32_t j = 0; j < ref.positive; ++j) {
            const int32_t poc = ref.s1[j] + delta_rps;
            if (poc > 0 && use[ref.negative + j] && !add(cur.s1, &cur.positive, poc)) return false;
        }
        return cur.negative + cur.positive <= kHevcMaxPicturesPerSet;
    }
    // The negative count is checked first, so the subtraction in the last condition cannot wrap
    // below zero. The combined limit also keeps both fixed arrays in bounds.
    if (!pmedia_bit_read_ue32(r, &cur.negative) || !pmedia_bit_read_ue32(r, &cur.positive) ||
        cur.negative > kHevcMaxPicturesPerSet ||
        cur.positive > kHevcMaxPicturesPerSet - cur.negative)
        return false;
    int32_t poc = 0;
    // Each code is the distance to the entry before it, minus one, so the values are summed up:
    // codes 0 and 1 give -1 and -3. The skipped bit is the used flag.
    for (uint32_t i = 0; i < cur.negative; ++i) {
        uint32_t delta_minus1 = 0;
        if (!pmedia_bit_read_ue32(r, &delta_minus1) || delta_minus1 > 0x7FFF ||
            !pmedia_bit_skip(r, 1))
            return false;
        poc -= static_cast<int32_t>(delta_minus1 + 1);
        cur.s0[i] = poc;
    }
    poc = 0;
    for (uint32_t i = 0; i < cur.positive; ++i) {
        uint32_t delta_minus1 = 0;
        if (!pmedia_bit_read_ue32(r, &delta_minus1) || delta_minus1 > 0x7FFF ||
            !pmedia_bit_skip(r, 1))
            return false;
        poc += static_cast<int32_t>(delta_minus1 + 1);
        cur.s1[i] = poc;
    }
    return true;
}

bool skip_hevc_sub_layer_hrd(pmedia_bit_reader *r, uint32_t cpb_count, bool sub_pic) {
    for (uint32_t k = 0; k < cpb_count; ++k) {
        if (!pmedia_bit_skip_ue(r) || !pmedia_bit_skip_ue(r) ||
            (sub_pic && (!pmedia_bit_skip_ue(r) || !pmedia_bit_skip_ue(r))) ||
            !pmedia_bit_skip(r, 1))
            return false;
    }
    return true;
}

// The reader's position after this block depends on flags from its common part: nal and vcl say
// which sub-layer tables follow, and sub_pic adds fields both here and in each table entry.
bool skip_hevc_hrd(pmedia_bit_reader *r, uint32_t max_sub_layers_minus1) {
    uint8_t nal = 0, vcl = 0, sub_pic = 0;
    if (!pmedia_bit_read8(r, 1, &nal) || !pmedia_bit_read8(r, 1, &vcl)) return false;
    if (nal || vcl) {
        if (!pmedia_bit_read8(r, 1, &sub_pic) || (sub_pic && !pmedia_bit_skip(r, 8 + 5 + 1 + 5)) ||
            !pmedia_bit_skip(r, 4 + 4) || (sub_pic && !pmedia_bit_skip(r, 4)) ||
            !pmedia_bit_skip(r, 5 + 5 + 5))
            return false;
    }
    for (uint32_t i = 0; i <= max_sub_layers_minus1; ++i) {
        // fixed_within starts at 1 because a rate that is fixed in general is also fixed within
        // the sequence, and the stream then leaves that flag out.
        uint8_t fixed_general = 0, fixed_within = 1, low_delay = 0;
        uint32_t cpb_cnt_minus1 = 0;
        if (!pmedia_bit_read8(r, 1, &fixed_general) ||
            (!fixed_general && !pmedia_bit_read8(r, 1, &fixed_within)))
            return false;
        if (fixed_within ? !pmedia_bit_skip_ue(r) : !pmedia_bit_read8(r, 1, &low_delay))
            return false;
        // With low delay the count is not in the stream and stays 0, which means one table entry.
        if (!low_delay &&
            (!pmedia_bit_read_ue32(r, &cpb_cnt_minus1) || cpb_cnt_minus1 >= kHevcMaxCpbCount))
            return false;
        if ((nal && !skip_hevc_sub_layer_hrd(r, cpb_cnt_minus1 + 1, sub_pic)) ||
            (vcl && !skip_hevc_sub_layer_hrd(r, cpb_cnt_minus1 + 1, sub_pic)))
            return false;
    }
    return true;
}

// Keeps the sample aspect and the field flag, and walks the rest because the SPS counts as valid
// only when its VUI can be read to the end. Unlike the AVC reader it does not store the timing
// values.
bool read_hevc_vui(pmedia_bit_reader *r, uint32_t max_sub_layers_minus1, pmedia_mpeg_hevc_sps *s) {
    uint8_t flag = 0;
    if (!pmedia_bit_read8(r, 1, &s->aspect_ratio_info_present_flag)) return false;
    if (s->aspect_ratio_info_present_flag) {
        if (!pmedia_bit_read8(r, 8, &s->aspect_ratio_idc)) return false;
        if (s->aspect_ratio_idc == kHevcExtendedSar &&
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
    if (!pmedia_bit_skip(r, 1) || !pmedia_bit_read8(r, 1, &s->field_seq_flag) ||
        !pmedia_bit_skip(r, 1) || !pmedia_bit_read8(r, 1, &flag))
        return false;
    // The loop condition includes flag, so the four display window offsets are read only when the
    // window is present.
    for (int i = 0; flag && i < 4; ++i)
        if (!pmedia_bit_skip_ue(r)) return false;
    if (!pmedia_bit_read8(r, 1, &flag)) return false;
    if (flag) {
        uint8_t poc_proportional = 0, hrd = 0;
        if (!pmedia_bit_skip(r, 64) || !pmedia_bit_read8(r, 1, &poc_proportional) ||
            (poc_proportional && !pmedia_bit_skip_ue(r)) || !pmedia_bit_read8(r, 1, &hrd) ||
            (hrd && !skip_hevc_hrd(r, max_sub_layers_minus1)))
            return false;
    }
    if (!pmedia_bit_read8(r, 1, &flag)) return false;
    if (flag) {
        if (!pmedia_bit_skip(r, 3)) return false;
        for (int i = 0; i < 5; ++i)
            if (!pmedia_bit_skip_ue(r)) return false;
    }
    return true;
}

// Parses the SPS payload after the two-byte NAL header; false for a value out of range or
// data that ends early.
bool read_hevc_sps(const uint8_t *d, uint32_t length, pmedia_mpeg_hevc_sps *out) {
    pmedia_bit_reader r;
    pmedia_bit_reader_init(&r, d, length);
    pmedia_mpeg_hevc_sps s{};
    uint8_t max_sub_layers_minus1 = 0, flag = 0;
    uint32_t v = 0, log2_poc_lsb_minus4 = 0;
    // The picture size is stored as coded. The four window offsets that may follow are read past
    // below and not applied to it.
    if (!pmedia_bit_skip(&r, 4) || !pmedia_bit_read8(&r, 3, &max_sub_layers_minus1) ||
        max_sub_layers_minus1 >= kHevcMaxSubLayers || !pmedia_bit_skip(&r, 1) ||
        !skip_profile_tier_level(&r, max_sub_layers_minus1) || !pmedia_bit_read_ue32(&r, &v) ||
        v > kHevcMaxSpsId || !pmedia_bit_read_ue32(&r, &v) || v > 3 ||
        (v == 3 && !pmedia_bit_skip(&r, 1)) ||
        !pmedia_bit_read_ue32(&r, &s.pic_width_in_luma_samples) ||
        !pmedia_bit_read_ue32(&r, &s.pic_height_in_luma_samples) || !pmedia_bit_read8(&r, 1, &flag))
        return false;
    for (int i = 0; flag && i < 4; ++i)
        if (!pmedia_bit_skip_ue(&r)) return false;
    if (!pmedia_bit_skip_ue(&r) || !pmedia_bit_skip_ue(&r) ||
        !pmedia_bit_read_ue32(&r, &log2_poc_lsb_minus4) ||
        log2_poc_lsb_minus4 > kHevcMaxLog2PocLsbMinus4 || !pmedia_bit_read8(&r, 1, &flag))
        return false;
    // Without the flag only the values for the highest sub-layer are coded, so the loop starts at
    // the last index and runs once; with it there is one triple for each sub-layer.
    for (uint32_t i = flag ? 0 : max_sub_layers_minus1; i <= max_sub_layers_minus1; ++i)
        if (!pmedia_bit_skip_ue(&r) || !pmedia_bit_skip_ue(&r) || !pmedia_bit_skip_ue(&r))
            return false;
    for (int i = 0; i < 6; ++i)
        if (!pmedia_bit_skip_ue(&r)) return false;
    if (!pmedia_bit_read8(&r, 1, &flag)) return false;
    if (flag && (!pmedia_bit_read8(&r, 1, &flag) || (flag && !skip_hevc_scaling_list_data(&r))))
        return false;
    if (!pmedia_bit_skip(&r, 2) || !pmedia_bit_read8(&r, 1, &flag) ||
        (flag && (!pmedia_bit_skip(&r, 8) || !pmedia_bit_skip_ue(&r) || !pmedia_bit_skip_ue(&r) ||
                  !pmedia_bit_skip(&r, 1))))
        return false;
    uint32_t sets = 0;
    // The count is checked before it is used because it sizes the walk over the fixed array below.
    if (!pmedia_bit_read_ue32(&r, &sets) || sets > kHevcMaxShortTermSets) return false;
    hevc_rps rps[kHevcMaxShortTermSets];
    for (uint32_t i = 0; i < sets; ++i)
        if (!read_st_ref_pic_set(&r, i, rps)) return false;
    if (!pmedia_bit_read8(&r, 1, &flag)) return false;
    if (flag) {
        uint32_t long_term = 0;
        // Each long-term picture takes its POC bits and one used flag. With log2_poc_lsb_minus4 of
        // 4 and two pictures that is 2 * 9 = 18 bits. The earlier limit of 12 on that value keeps
        // the field width in range.
        if (!pmedia_bit_read_ue32(&r, &long_term) || long_term > kHevcMaxLongTermPictures ||
            !pmedia_bit_skip(&r, uint64_t{long_term} * (log2_poc_lsb_minus4 + 4 + 1)))
            return false;
    }
    if (!pmedia_bit_skip(&r, 2) || !pmedia_bit_read8(&r, 1, &s.vui_parameters_present_flag) ||
        (s.vui_parameters_present_flag && !read_hevc_vui(&r, max_sub_layers_minus1, &s)))
        return false;
    s.found = 1;
    *out = s;
    return true;
}

// Works like parse_avc, with a two-byte NAL header and the shared unit_end rule for where the SPS
// stops. The first SPS that parses completes the stream.
int parse_hevc(pmedia_mpeg_scan *, pmedia_mpeg_es *es, const uint8_t *d, uint32_t length,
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
        // The NAL type is in bits 1 to 6 of the first header byte: 0x42 gives 33, an SPS.
        if (((d[p + 3] >> 1) & 0x3F) != kHevcNalSps) continue;
        uint32_t stop = 0;
        if (!unit_end(d, length, p, kHevcSpsMax, &stop)) {
            *consumed = p;
            return PMEDIA_MPEG_STATUS_MORE;
        }
        // A unit too short for its two header bytes is passed over; without this check the payload
        // length computed below would wrap to a huge value.
        if (stop < p + 5) continue;
        uint8_t rbsp[kHevcSpsMax];
        const uint32_t n = unescape_nal(d + p + 5, stop - p - 5, rbsp, sizeof rbsp);
        // A damaged SPS is passed over and the search goes on.
        if (!read_hevc_sps(rbsp, n, &v->hevc)) continue;
        v->complete = 1;
        return PMEDIA_MPEG_STATUS_DONE;
    }
}

pu_bool video_complete(pmedia_mpeg_scan *, const pmedia_mpeg_es *es) {
    return es->video.complete != 0;
}

}  // namespace

// Ties each stream_type to its parser; the video types share one completion test because each
// parser sets the same complete flag. An entry with type 0 and null pointers closes the table.
const pmedia_mpeg_es_parser parse_es_video_table[] = {
    {0x01, parse_mpeg1_video, video_complete},  {0x02, parse_mpeg2_video, video_complete},
    {0x10, parse_mpeg4_visual, video_complete}, {0x1B, parse_avc, video_complete},
    {0x24, parse_hevc, video_complete},         {0, nullptr, nullptr},
};

uint32_t pmedia_mpeg2_video_frame_rate(uint8_t frame_rate_code) {
    return kFrameRateTable[frame_rate_code & 0x0F];
}

// Needs both headers, so MPEG-1 video carried under type 0x02 gives false here although its scan
// is complete.
pu_bool pmedia_mpeg2_video_get_summary(const pmedia_mpeg_es *es, pmedia_mpeg2_video_summary *out) {
    const pmedia_mpeg_video_state *v = &es->video;
    if (es->stream_type != 0x02 || !v->sequence.start_code || !v->extension.start_code)
        return false;
    pmedia_mpeg2_video_summary s{};
    // The extension supplies the two bits above the header's 12. A width of 7680 is coded as
    // extension 1 and header value 3584.
    s.width =
        v->sequence.horizontal_size + uint32_t{v->extension.horizontal_size_extension} * 4096u;
    s.height = v->sequence.vertical_size + uint32_t{v->extension.vertical_size_extension} * 4096u;
    s.aspect_ratio_information = v->sequence.aspect_ratio_information;
    s.progressive_sequence = v->extension.progressive_sequence;
    // Doubling a stream that is not progressive gives its field rate: code 4 yields 59940 instead
    // of 29970.
    s.frame_rate = pmedia_mpeg2_video_frame_rate(v->sequence.frame_rate_code) *
                   (s.progressive_sequence ? 1u : 2u);
    // The extension's 12 bits stand above the header's 18, in units of 400 bit/s; a value of 37500
    // is 15000000 bit/s. The product can exceed 32 bits, so it is computed in 64.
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
    // Type 0x01 is reported as soon as the video stream is known, without waiting for a header.
    // Type 0x02 must wait, because only the presence of the extension tells MPEG-2 from MPEG-1;
    // the other types need a complete scan.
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
        case 0x10: {
            // The aspect is taken from the full summary, so it is also refused when the frame rate
            // or bit rate is missing, not just when the ratio has a zero term.
            pmedia_mpeg4_visual_summary m{};
            if (!pmedia_mpeg4_visual_get_summary(es, &m) || !m.par_width || !m.par_height)
                return false;
            *width = m.par_width;
            *height = m.par_height;
            return true;
        }
        case 0x1B: {
            pmedia_mpeg_avc_summary m{};
            if (!pmedia_mpeg_avc_get_summary(scan, &m)) return false;
            const uint32_t display_class = pmedia_mpeg_avc_display_class(&m);
            if (display_class == 0) return false;
            *width = display_class == 1 ? 16 : 4;
            *height = display_class == 1 ? 9 : 3;
            return true;
        }
        case 0x24: {
            const pmedia_mpeg_hevc_sps *h = &es->video.hevc;
            if (!h->found) return false;
            // A coded aspect field always leads to a true return, even with 0:0, so callers must
            // check the values before dividing. Only a stream without the field falls back to the
            // picture size.
            if (h->aspect_ratio_info_present_flag) {
                // Table E-1 of H.265 (the same as H.264's); reserved values and an explicit
                // ratio with a zero term give 0:0.
                *width = *height = 0;
                if (h->aspect_ratio_idc == kAvcExtendedSar) {
                    if (h->sar_width && h->sar_height) {
                        *width = h->sar_width;
                        *height = h->sar_height;
                    }
                } else if (h->aspect_ratio_idc < 17) {
                    *width = kSampleAspectRatios[h->aspect_ratio_idc][0];
                    *height = kSampleAspectRatios[h->aspect_ratio_idc][1];
                }
                return true;
            }
            // Both sizes must be nonzero before the division by their greatest common divisor.
            // 1920 by 1080 has the divisor 120 and gives 16:9.
            if (!h->pic_width_in_luma_samples || !h->pic_height_in_luma_samples) return false;
            const uint32_t g =
                std::gcd(h->pic_width_in_luma_samples, h->pic_height_in_luma_samples);
            *width = h->pic_width_in_luma_samples / g;
            *height = h->pic_height_in_luma_samples / g;
            return true;
        }
        default:
            return false;
    }
}

pu_bool pmedia_mpeg4_visual_get_summary(const pmedia_mpeg_es *es,
                                        pmedia_mpeg4_visual_summary *out) {
    const pmedia_mpeg_video_state *v = &es->video;
    const pmedia_mpeg4_visual *m = &v->mpeg4;
    if (es->stream_type != 0x10 || !v->complete) return false;
    pmedia_mpeg4_visual_summary s{};
    s.profile_and_level_indication = m->profile_and_level_indication;
    uint8_t aspect = 0, par_w = 0, par_h = 0;
    uint64_t rate = 0;
    uint16_t first_half = 0, latter_half = 0;
    // Only one of the two layer records is filled for a stream, and the read mark tells which one.
    // Both branches bring their values into the same locals, so the aspect, bit rate and checks
    // below are shared.
    if (m->studio.read) {
        s.video_object_type = m->studio.video_object_type_indication;
        s.chroma_format = m->studio.chroma_format;
        s.width = m->studio.width;
        s.height = m->studio.height;
        aspect = m->studio.aspect_ratio_info;
        par_w = m->studio.par_width;
        par_h = m->studio.par_height;
        rate = kFrameRateTable[m->studio.frame_rate_code & 0x0F];
        first_half = m->studio.first_half_bit_rate;
        latter_half = m->studio.latter_half_bit_rate;
    } else {
        const pmedia_mpeg4_vol *l = &m->vol;
        s.video_object_type = l->video_object_type_indication;
        s.chroma_format = l->chroma_format;
        s.width = l->video_object_layer_width;
        s.height = l->video_object_layer_height;
        aspect = l->aspect_ratio_info;
        par_w = l->par_width;
        par_h = l->par_height;
        // For a layer without a fixed rate the time increment of the first VOP takes the place of
        // the fixed one. If that is 0, the rate stays 0 and the summary is refused below.
        const uint32_t increment =
            l->fixed_vop_rate ? l->fixed_vop_time_increment : m->vop_time_increment;
        // Resolution 30000 with increment 1001 gives 29970. An interlaced layer is halved
        // afterwards, to 14985.
        if (increment) rate = uint64_t{l->vop_time_increment_resolution} * 1000u / increment;
        if (l->interlaced) rate /= 2;
        first_half = l->first_half_bit_rate;
        latter_half = l->latter_half_bit_rate;
    }
    static constexpr uint8_t kPar[6][2] = {{0, 0}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
    // Code 15 uses the ratio written in the stream and codes 1 to 5 the table. Code 0 and the
    // codes between stay 0:0, and the summary still succeeds.
    if (aspect == kMpeg4ExtendedPar) {
        s.par_width = par_w;
        s.par_height = par_h;
    } else if (aspect < 6) {
        s.par_width = kPar[aspect][0];
        s.par_height = kPar[aspect][1];
    }
    // The first half holds the upper 15 bits, the latter half the lower 15, and the unit is 400
    // bit/s. A first half of 0 and a latter half of 20000 give 8000000 bit/s.
    s.bitrate = (uint64_t{latter_half} | uint64_t{first_half} << 15) * 400u;
    pu_log_dv(kTag, ">>>>>>>>>>>>> %u", static_cast<unsigned>(rate));
    pu_log_dv(kTag, ">>>>>>>>>>>>> %u", static_cast<unsigned>(s.bitrate));
    // The range check must come before the cast in the next statement, and *out is written only
    // after it, so a caller's record is unchanged on failure.
    if (rate == 0 || rate > UINT32_MAX || s.bitrate == 0) return false;
    s.frame_rate = static_cast<uint32_t>(rate);
    *out = s;
    return true;
}

pu_bool pmedia_mpeg_avc_level_index(const pmedia_mpeg_avc_sps *sps, uint32_t *index) {
    const uint8_t p = sps->profile_idc;
    if (p != 66 && p != 77 && p != 88 && p != 100) return false;
    static constexpr uint8_t kLevels[][2] = {{10, 0},  {12, 3},  {13, 4},  {20, 5},  {21, 6},
                                             {22, 7},  {30, 8},  {31, 9},  {32, 10}, {40, 11},
                                             {41, 12}, {42, 13}, {50, 14}, {51, 15}};
    // Level 1b has no level_idc of its own outside profile 100: it shares 11 with level 1.1 and is
    // told apart by constraint_set3_flag. Profile 100 ignores that flag here and uses level_idc 9
    // instead, handled next.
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

// Combines the stored SPS with, if the VUI has no timing, the AVC descriptor of the scan. Values
// are gathered in a local record, and an unlisted level, an impossible crop or a missing rate
// returns false before *out is touched.
pu_bool pmedia_mpeg_avc_get_summary(const pmedia_mpeg_scan *scan, pmedia_mpeg_avc_summary *out) {
    if (!scan->video_known || scan->video.stream_type != 0x1B) return false;
    const pmedia_mpeg_avc_sps *s = &scan->video.video.avc;
    if (!s->found) return false;
    pmedia_mpeg_avc_summary m{};
    m.profile_idc = s->profile_idc;
    m.chroma_format_idc = s->chroma_format_idc;
    if (!pmedia_mpeg_avc_level_index(s, &m.level_index)) return false;
    m.frame_mbs_only_flag = s->frame_mbs_only_flag;
    // Turns crop units into samples: two per unit across, and two or four per unit down, the
    // larger step applying when the stream may contain field coding. The sums use 64 bits because
    // the offsets can be any 32-bit value.
    const uint64_t crop_x = 2 * (uint64_t{s->frame_crop_left_offset} + s->frame_crop_right_offset);
    const uint64_t crop_y = (s->frame_mbs_only_flag ? 2u : 4u) *
                            (uint64_t{s->frame_crop_top_offset} + s->frame_crop_bottom_offset);
    const uint64_t w = (uint64_t{s->pic_width_in_mbs_minus1} + 1) * 16;
    // When frame_mbs_only_flag is 0 a map unit covers two macroblock rows, so the height doubles.
    // A frame-only value of 67 gives 68 * 16 = 1088, and a bottom crop offset of 4 takes off 8,
    // leaving 1080.
    const uint64_t h =
        (uint64_t{s->pic_height_in_map_units_minus1} + 1) * (2u - s->frame_mbs_only_flag) * 16;
    // Refuses a crop that would leave nothing; the subtractions below could otherwise wrap.
    if (crop_x >= w || crop_y >= h || w - crop_x > UINT32_MAX || h - crop_y > UINT32_MAX)
        return false;
    m.width = static_cast<uint32_t>(w - crop_x);
    m.height = static_cast<uint32_t>(h - crop_y);
    // Without aspect information, or with a reserved value, the ratio stays 0:0. The summary is
    // still valid, but pmedia_mpeg_avc_display_class then finds no class.
    if (s->aspect_ratio_info_present_flag) {
        if (s->aspect_ratio_idc == kAvcExtendedSar) {
            m.sar_width = s->sar_width;
            m.sar_height = s->sar_height;
        } else if (s->aspect_ratio_idc < 17) {
            m.sar_width = kSampleAspectRatios[s->aspect_ratio_idc][0];
            m.sar_height = kSampleAspectRatios[s->aspect_ratio_idc][1];
        }
    }
    uint64_t rate = 0;
    if (s->timing_info_present_flag && s->num_units_in_tick) {
        // AVC counts two ticks per frame, hence the division by 2. A time_scale of 60000 with 1001
        // units gives 29970. Multiplying by 1000 first keeps the fraction, and 64 bits hold the
        // product.
        rate = uint64_t{s->time_scale} * 1000u / 2u / s->num_units_in_tick;
    } else {
        const pmedia_mpeg_avc_timing *t = &scan->avc_timing;
        if (!t->found || !t->picture_and_timing_info_present || !t->num_units_in_tick) return false;
        // The descriptor counts either on a 90 kHz clock or on 27 MHz scaled by n / k. With the 90
        // kHz clock and 1800 units per tick the rate is 90000 * 1000 / 2 / 1800 = 25000.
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
        // The display aspect times 10000 in integers: 1920 by 1080 with square samples gives
        // 17777, class 1, and 640 by 480 gives 13333, class 2. The narrow windows leave some
        // common sizes to the table below.
        const uint64_t dar =
            uint64_t{s->sar_width} * s->width * 10000u / (uint64_t{s->height} * s->sar_height);
        if (dar >= 17700 && dar <= 17799) return 1;
        if (dar >= 13300 && dar <= 13399) return 2;
    }
    // Each row is a sample aspect, a picture size and its class, compared for an exact match. It
    // catches sizes whose computed ratio misses the windows: 720 by 576 with 12:11 gives 13636 but
    // is listed as class 2, and 1920 by 1088 gives 17647 but is class 1.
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
