// Program-stream time seek. Positions come from the byte rate (never above the file's
// average), times from the PTS of video PES packets (stream id 0xE0); a start search only
// accepts packets that open a GOP, where a decoder can begin. All PTS distances are taken
// modulo 2^33 and relative to the file's first video PTS, so a wrap inside the recording moves
// nothing, and a correction never divides by a distance of 0. When a search runs out of its
// corrections or of the bytes it may read (a stream whose time stamps restart half-way can
// send it back and forth), it settles for the best pack header it met: for a start the
// nearest one at or before the target (else the start of the file), for an end the nearest
// one at or after it (else the end of the file).
#include "transport/pmsd_mpeg_file_transporter_ps.h"

#include <algorithm>

#include "transport/pmsd_mpeg_file_reader_private.h"
#include "util/pu_log.h"

namespace {

const char k_tag[] = "pmsd_mpeg_file_transporter_ps";

constexpr uint64_t k_pts_modulus = uint64_t{1} << 33;
constexpr uint64_t k_pts_mask = k_pts_modulus - 1;
constexpr uint64_t k_ticks_per_second = 90000;
constexpr uint64_t k_ticks_per_ms = 90;
constexpr int64_t k_accept_ticks = 44999;    // just under 0.5 s
constexpr int64_t k_read_on_ticks = 270000;  // 3 s
constexpr uint64_t k_small_step = 10000;     // bytes
constexpr uint32_t k_rate_step = 100000;     // bytes per second
constexpr uint64_t k_step_back = 4096;       // bytes
constexpr uint32_t k_reader_buffer = 2048;
constexpr uint64_t k_unset = UINT64_MAX;
constexpr uint8_t k_pack = 0xBA;
constexpr uint8_t k_first_pes = 0xBC;
constexpr uint8_t k_video = 0xE0;
constexpr uint32_t k_gop_start = 0x000001B8;

// a - b on the 33-bit clock, in [-2^32, 2^32).
int64_t pts_diff(uint64_t a, uint64_t b) {
    const uint64_t d = (a - b) & k_pts_mask;
    return d >= (k_pts_modulus >> 1) ? static_cast<int64_t>(d) - static_cast<int64_t>(k_pts_modulus)
                                     : static_cast<int64_t>(d);
}

uint64_t pts_after_base(uint64_t pts, uint64_t base) {
    return (pts - base) & k_pts_mask;
}

uint32_t to_u32(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

uint64_t pts_5(const uint8_t *b) {
    return (uint64_t{b[0] & 0x0Eu} << 29) | (uint64_t{b[1]} << 22) |
           (uint64_t{b[2] & 0xFEu} << 14) | (uint64_t{b[3]} << 7) | (uint64_t{b[4]} >> 1);
}

struct pes_packet {
    bool video = false;
    bool gop = false;
    uint64_t pts = PMSD_MPEG_PTS_NONE;
};

// Reads the PES packet whose start code was just read: its length, and for a video packet the
// head into the payload buffer (for the PTS) and, when want_gop, the payload until a GOP start
// code shows. The rest is skipped. A length that reaches past the end of the file reads as the
// end of the data.
pmsd_mpeg_read read_pes(pmsd_mpeg_file_reader *r, uint64_t at, uint8_t code, uint64_t file_size,
                        bool want_gop, uint8_t *buffer, pes_packet *out) {
    *out = pes_packet{};
    uint8_t len_bytes[2];
    pmsd_mpeg_read got = pmsd_mpeg_file_reader_fill(r, len_bytes, 2);
    if (got != pmsd_mpeg_read::ok) return got;
    const uint32_t length = (uint32_t{len_bytes[0]} << 8) | len_bytes[1];
    if (at + 6 + length > file_size) return pmsd_mpeg_read::end;
    if (code != k_video) return pmsd_mpeg_file_reader_skip(r, length);
    out->video = true;
    uint32_t left = length;
    uint32_t window = 0xFFFFFFFFu;
    bool first = true;
    while (left > 0 && (first || (want_gop && !out->gop))) {
        const uint32_t piece = std::min<uint32_t>(left, PMSD_MPEG_PS_PAYLOAD_BUFFER_SIZE);
        got = pmsd_mpeg_file_reader_fill(r, buffer, piece);
        if (got != pmsd_mpeg_read::ok) return got;
        left -= piece;
        if (first) {
            uint64_t pts = PMSD_MPEG_PTS_NONE;
            if (pmsd_mpeg_pes_get_pts(buffer, piece, &pts)) out->pts = pts;
            first = false;
        }
        for (uint32_t i = 0; i < piece && !out->gop; ++i) {
            window = (window << 8) | buffer[i];
            out->gop = window == k_gop_start;
        }
    }
    return pmsd_mpeg_file_reader_skip(r, left);
}

// The PTS of the first video PES packet in the file, read from offset 0.
bool find_base_pts(int fd, uint64_t file_size, uint8_t *buffer, uint64_t *base) {
    uint8_t memory[k_reader_buffer];
    pmsd_mpeg_file_reader r;
    pmsd_mpeg_read got = pmsd_mpeg_file_reader_init(&r, fd, memory, sizeof memory, 0, file_size,
                                                    PMSD_MPEG_PS_SEARCH_MAX_BYTES);
    while (got == pmsd_mpeg_read::ok) {
        uint8_t code = 0;
        uint64_t at = 0;
        got = pmsd_mpeg_file_reader_next_start_code(&r, &code, &at);
        if (got != pmsd_mpeg_read::ok || code < k_first_pes) continue;
        pes_packet pes;
        got = read_pes(&r, at, code, file_size, false, buffer, &pes);
        if (got == pmsd_mpeg_read::ok && pes.video && pes.pts != PMSD_MPEG_PTS_NONE) {
            *base = pes.pts;
            return true;
        }
    }
    if (got == pmsd_mpeg_read::error)
        pu_log_e(k_tag, "reading the program stream failed");
    else
        pu_log_ev(k_tag, "no video PES packet with a PTS in the first %llu bytes",
                  static_cast<unsigned long long>(r.bytes_read));
    return false;
}

}  // namespace

pu_bool pmsd_mpeg_pes_get_pts(const uint8_t *bytes, size_t length, uint64_t *pts) {
    *pts = PMSD_MPEG_PTS_NONE;
    if (length < 1) return false;
    if ((bytes[0] & 0xC0) == 0x80) {
        // MPEG-2: flags byte, header length, then the PTS.
        if (length < 3) return false;
        const uint8_t flags = bytes[1] >> 6;
        if (flags != 2 && flags != 3) return true;
        if (length < 8) return false;
        *pts = pts_5(bytes + 3);
        return true;
    }
    size_t i = 0;
    while (i < length && (bytes[i] & 0xC0) == 0xC0) ++i;  // stuffing
    if (i < length && (bytes[i] & 0xC0) == 0x40) i += 2;  // STD buffer size
    if (i >= length) return false;
    const uint8_t marker = bytes[i] >> 4;
    if (marker != 2 && marker != 3) return true;
    if (length - i < 5) return false;
    *pts = pts_5(bytes + i);
    return true;
}

pu_bool pmsd_mpeg_file_transporter_ps_find_position(int fd, uint64_t file_size,
                                                    uint32_t duration_ms, uint64_t target_pts,
                                                    uint64_t base_pts, pu_bool is_start,
                                                    uint32_t *byte_rate, uint64_t *pts,
                                                    uint64_t *position, uint8_t *payload_buffer) {
    *pts = 0;
    *position = k_unset;
    target_pts &= k_pts_mask;
    const uint64_t average =
        duration_ms != 0 ? (file_size / duration_ms) * 1000 : uint64_t{*byte_rate};
    const auto limited_rate = [&]() {
        const uint64_t r = *byte_rate == 0 ? average : std::min<uint64_t>(*byte_rate, average);
        return to_u32(r);
    };
    const uint64_t span = pts_after_base(target_pts, base_pts);
    const auto estimate_for = [&](uint32_t rate) {
        return std::min(uint64_t{rate} * (span / k_ticks_per_second), file_size);
    };
    *byte_rate = limited_rate();
    uint64_t estimate = estimate_for(*byte_rate);

    uint8_t memory[k_reader_buffer];
    pmsd_mpeg_file_reader r;
    pmsd_mpeg_read got = pmsd_mpeg_file_reader_init(&r, fd, memory, sizeof memory, estimate,
                                                    file_size, PMSD_MPEG_PS_SEARCH_MAX_BYTES);
    uint64_t pack_pos = k_unset;  // the last pack header read since the last seek
    uint64_t last_examined = k_unset;
    bool have_pts = false;
    bool passed = false;
    uint32_t corrections = 0;
    // The best candidate so far: the pack header before an examined video packet.
    uint64_t best_pos = k_unset, best_pts = 0;
    int64_t best_diff = 0;
    bool settle = false;  // out of corrections or bytes

    while (got == pmsd_mpeg_read::ok) {
        uint8_t code = 0;
        uint64_t at = 0;
        got = pmsd_mpeg_file_reader_next_start_code(&r, &code, &at);
        if (got != pmsd_mpeg_read::ok) break;
        if (code == k_pack) {
            pack_pos = at;
            continue;
        }
        if (code < k_first_pes) continue;
        if (at == last_examined) break;  // read back up to a packet already judged
        pes_packet pes;
        got = read_pes(&r, at, code, file_size, is_start, payload_buffer, &pes);
        if (got != pmsd_mpeg_read::ok) break;
        if (!pes.video || (is_start && !pes.gop) || pes.pts == PMSD_MPEG_PTS_NONE) continue;

        const uint64_t p = pes.pts;
        last_examined = at;
        have_pts = true;
        *pts = p;
        const int64_t d = pts_diff(p, target_pts);
        if (pack_pos != k_unset) {
            const bool better = is_start ? d <= 0 && (best_pos == k_unset || d > best_diff)
                                         : d >= 0 && (best_pos == k_unset || d < best_diff);
            if (better) {
                best_pos = pack_pos;
                best_pts = p;
                best_diff = d;
            }
        }
        if (d == 0) break;
        if (d > 0) {
            if (!is_start) {
                if (d <= k_accept_ticks) break;
                passed = true;
            } else if (passed) {
                break;
            }
        } else {
            if (!is_start) {
                if (passed) break;
            } else {
                if (-d <= k_accept_ticks) break;
                passed = true;
            }
            if (-d <= k_read_on_ticks) continue;
        }

        // Correct the rate by how far this packet's time lies from where it was expected.
        if (++corrections > PMSD_MPEG_PS_SEARCH_MAX_CORRECTIONS) {
            settle = true;
            break;
        }
        const uint64_t found_span = pts_after_base(p, base_pts);
        const uint32_t rate = limited_rate();
        *byte_rate = found_span != 0 ? to_u32(pmsd_mpeg_mul_div(rate, span, found_span)) : rate;
        uint64_t next = estimate_for(*byte_rate);
        if (next < estimate && estimate - next<k_small_step && * byte_rate> k_rate_step) {
            *byte_rate -= k_rate_step;
            next = estimate_for(*byte_rate);
        }
        if (next != estimate) {
            estimate = next;
            got = pmsd_mpeg_file_reader_seek(&r, estimate);
            pack_pos = k_unset;
        }
    }
    if (got == pmsd_mpeg_read::error || r.failed) {
        pu_log_e(k_tag, "reading the program stream failed");
        return false;
    }
    if (got == pmsd_mpeg_read::end) {
        if (r.exhausted) {
            settle = true;
        } else {
            // The file ended: the target lies beyond the last packet looked at.
            *pts = target_pts;
            pack_pos = k_unset;
        }
    }
    if (!settle) {
        if (!have_pts) *pts = target_pts;
        const int64_t d = pts_diff(*pts, target_pts);
        if ((is_start && d > 0) || (!is_start && d < 0)) *pts = target_pts;
        if (pack_pos == k_unset) {
            // No pack header since the last seek: take the first one of the last 4096 bytes.
            const uint64_t here = pmsd_mpeg_file_reader_pos(&r);
            got = pmsd_mpeg_file_reader_seek(&r, here > k_step_back ? here - k_step_back : 0);
            while (got == pmsd_mpeg_read::ok && pack_pos == k_unset) {
                uint8_t code = 0;
                uint64_t at = 0;
                got = pmsd_mpeg_file_reader_next_start_code(&r, &code, &at);
                if (got == pmsd_mpeg_read::ok && code == k_pack) pack_pos = at;
            }
            if (got == pmsd_mpeg_read::error) {
                pu_log_e(k_tag, "reading the program stream failed");
                return false;
            }
            if (pack_pos == k_unset) {
                if (r.exhausted)
                    settle = true;
                else
                    pack_pos = file_size;
            }
        }
        *position = pack_pos;
    }
    if (settle) {
        pu_log_wv(k_tag, "search gave up after %u corrections and %llu bytes; best pack header",
                  corrections, static_cast<unsigned long long>(r.bytes_read));
        if (best_pos != k_unset) {
            *position = best_pos;
            *pts = best_pts;
        } else if (is_start) {
            *position = 0;
            *pts = base_pts;
        } else {
            *position = file_size;
            *pts = target_pts;
        }
    }
    return true;
}

pu_bool pmsd_mpeg_file_transporter_ps_time_seek(pu_http_range *range, pmsd_time_range *time,
                                                uint32_t bitrate, int fd, uint64_t file_size) {
    uint8_t payload[PMSD_MPEG_PS_PAYLOAD_BUFFER_SIZE];
    uint64_t base = 0;
    if (!find_base_pts(fd, file_size, payload, &base)) return false;
    const uint32_t requested_start = time->start;
    const uint32_t requested_end = time->end;
    uint32_t rate = bitrate;
    uint64_t start_pos = 0;
    if (time->start != 0) {
        uint64_t pts = 0;
        if (!pmsd_mpeg_file_transporter_ps_find_position(
                fd, file_size, time->duration, base + uint64_t{time->start} * k_ticks_per_ms, base,
                true, &rate, &pts, &start_pos, payload)) {
            pu_log_ev(k_tag, "the start at %u ms cannot be found", time->start);
            return false;
        }
        time->start = to_u32(pts_after_base(pts, base) / k_ticks_per_ms);
    }
    uint64_t end_pos = file_size;
    if (time->end != time->duration) {
        uint64_t pts = 0, pos = 0;
        if (pmsd_mpeg_file_transporter_ps_find_position(fd, file_size, time->duration,
                                                        base + uint64_t{time->end} * k_ticks_per_ms,
                                                        base, false, &rate, &pts, &pos, payload)) {
            time->end = to_u32(pts_after_base(pts, base) / k_ticks_per_ms);
            const uint32_t span_ms =
                requested_end > requested_start ? requested_end - requested_start : 0;
            const uint64_t span_bytes = uint64_t{rate} * (span_ms / 1000);
            const uint64_t expected_end = std::min(
                start_pos + std::min(span_bytes, file_size - std::min(start_pos, file_size)),
                file_size);
            end_pos = pos;
            if (time->end < time->start) {
                time->end =
                    to_u32(std::min<uint64_t>(uint64_t{time->start} + span_ms, time->duration));
                end_pos = expected_end;
            }
            if (end_pos < start_pos) end_pos = expected_end;
        } else {
            pu_log_wv(k_tag, "the end at %u ms cannot be found; serving to the end of the file",
                      requested_end);
        }
    }
    range->start = start_pos;
    range->length = end_pos - start_pos;
    range->total = file_size;
    return true;
}
