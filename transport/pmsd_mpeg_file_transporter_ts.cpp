// Transport-stream time seek. The PCR (27 MHz) is bisected between the first and the last
// packet; all PCR arithmetic runs modulo M = (2^33 - 1) x 300 + 511, the largest PCR plus one,
// with distances in the shorter direction, so a recording in which the clock wraps seeks like
// any other. Stamped 192-byte packets are searched by their 30-bit arrival stamps, which wrap
// every 39.8 s: each stamp read is unwrapped against the value its position predicts from the
// nearest stamp already known at the bitrate, and all comparisons use the unwrapped values, so a
// first guess far from the target cannot land in the wrong period. Each search makes at most
// ten guesses, reads at most 200 ms of packets per guess, and walks at most 10000 packets at
// the end. When the clock cannot be used the position is estimated from the bitrate. Products
// of rates, times and positions go through an exact 64-bit multiply-divide.
#include "transport/pmsd_mpeg_file_transporter_ts.h"

#include <algorithm>

#include "transport/pmsd_mpeg_file_reader_private.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"

namespace {

const char k_tag[] = "pmsd_mpeg_file_transporter_ts";

using source_t = pmsd_mpeg_file_transporter_ts_source;

constexpr uint64_t k_pcr_modulus = 2576980377811ull;  // (2^33 - 1) * 300 + 511 + 1
// The PCR counts at 27 MHz. Arrival stamps are converted with the same constants, so both searches
// share one tick unit.
constexpr uint64_t k_ticks_per_ms = 27000;
constexpr uint64_t k_ticks_per_second = 27000000;
// A power of two, so stamps can be reduced with a mask. Half of it, about 19.9 s, is how far a
// predicted value may err before unwrapping picks the neighbouring period.
constexpr uint64_t k_stamp_modulus = uint64_t{1} << 30;
constexpr uint32_t k_ts_packet = 188;
constexpr uint32_t k_stamped_packet = 192;
// Sizes the stack buffers that must hold either packet kind.
constexpr uint32_t k_max_packet = 192;
constexpr uint32_t k_table_packets = 10000;
constexpr uint32_t k_walk_steps = 10000;
constexpr int k_iterations = 10;
constexpr uint32_t k_budget_ms = 200;
constexpr uint32_t k_walk_chunk = 64;  // packets read per seek when walking backwards
constexpr uint8_t k_sync = 0x47;

// ---- clock arithmetic ----

uint64_t pcr_sub(uint64_t a, uint64_t b) {
    // Expects both values below the modulus and returns the forward distance from b to a. Taking
    // k_pcr_modulus - b first keeps the unsigned sum from underflowing: with a = 5 and b = modulus
    // - 10 the result is 15.
    return a >= b ? a - b : a + (k_pcr_modulus - b);
}
uint64_t pcr_add(uint64_t a, uint64_t b) {
    // Adds by subtracting the negative of b. The outer remainder turns a full modulus, which
    // arises when b reduces to 0, back into 0 so that the operand stays in range.
    return pcr_sub(a, (k_pcr_modulus - b % k_pcr_modulus) % k_pcr_modulus);
}
uint64_t pcr_dist(uint64_t a, uint64_t b) {
    return std::min(pcr_sub(a, b), pcr_sub(b, a));
}
// a lies after b.
bool pcr_after(uint64_t a, uint64_t b) {
    // Whichever direction is shorter decides, so 5 counts as after modulus - 10 although it is the
    // smaller number. Equal values give false, because both distances are 0.
    return pcr_sub(a, b) < pcr_sub(b, a);
}
// The bitrate is in bytes per second here and throughout. It is the divisor, so the searches turn
// a bitrate of 0 away before they get here.
uint64_t ticks_for_bytes(uint64_t bytes, uint64_t bitrate) {
    return pmsd_mpeg_mul_div(bytes, k_ticks_per_second, bitrate);
}
uint64_t bytes_for_ticks(uint64_t ticks, uint64_t bitrate) {
    return pmsd_mpeg_mul_div(ticks, bitrate, k_ticks_per_second);
}
uint64_t align(uint64_t pos, uint32_t p) {
    // Rounds down to a packet boundary. A division is used because 188 is not a power of two, so a
    // mask would not work: align(1000, 188) is 940.
    return pos / p * p;
}

// ---- packets ----

// Reads one whole packet; false with *complete false at a short read.
bool read_packet(source_t *s, uint8_t *buffer, uint32_t p, bool *complete) {
    uint32_t have = 0;
    *complete = false;
    // The source may deliver fewer bytes than asked for, so the loop collects pieces until the
    // packet is whole.
    while (have < p) {
        uint32_t n = 0;
        if (!s->read(s, buffer + have, p - have, &n)) return false;
        // Zero bytes mean the end of data, which is not an error: the call returns true and leaves
        // *complete false. Callers must test both, since false is kept for a failed read.
        if (n == 0) return true;
        have += n;
    }
    *complete = true;
    return true;
}

// A source may report success yet stop somewhere else, for instance at the end of the file. Here
// that counts as failure, because later reads would be attributed to the wrong position.
bool seek_exact(source_t *s, uint64_t position) {
    uint64_t reached = 0;
    return s->seek(s, position, &reached) && reached == position;
}

uint16_t packet_pid(const uint8_t *t) {
    // The PID is 13 bits wide; the top three bits of t[1] are flags. Bytes 0x41 and 0x00 give PID
    // 0x100.
    return static_cast<uint16_t>(((t[1] & 0x1F) << 8) | t[2]);
}

// The PCR of a TS packet (t at its sync byte) on pid, when it carries one.
bool packet_pcr(const uint8_t *t, uint16_t pid, uint64_t *pcr) {
    // A packet without the sync byte, or with the transport error bit set, is not trusted to carry
    // a clock value.
    if (t[0] != k_sync || (t[1] & 0x80) != 0 || packet_pid(t) != pid) return false;
    const uint8_t control = (t[3] >> 4) & 3;
    // The adaptation field must be present, long enough and flagged. Its length must be at least
    // 7: one flags byte plus the six bytes of the PCR.
    if ((control & 2) == 0 || t[4] <= 6 || (t[5] & 0x10) == 0) return false;
    // The base is 33 bits: four whole bytes and the top bit of t[10]. The next six bits are
    // reserved, and the last nine form the extension that counts the 300 steps between two base
    // ticks.
    const uint64_t base = (uint64_t{t[6]} << 25) | (uint64_t{t[7]} << 17) | (uint64_t{t[8]} << 9) |
                          (uint64_t{t[9]} << 1) | (t[10] >> 7);
    const uint64_t ext = (uint64_t{t[10] & 1u} << 8) | t[11];
    *pcr = base * 300 + ext;
    return true;
}

uint32_t packet_stamp(const uint8_t *b) {
    // A big-endian word whose top two bits are not part of the stamp; the mask removes them.
    return ((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]) &
           (k_stamp_modulus - 1);
}

// ---- the file source ----

struct file_source {
    // Must stay at offset 0: the pointer to the table is what callers hold, and fs_free passes
    // that same pointer to the allocator as the whole object.
    source_t table;
};

void fs_free(source_t *s) {
    // An fd of -1 means no file is open, so a source can be freed with or without a prior close.
    if (s->fd != -1) pu_file_close(s->fd);
    pu_alloc_free(s);
}
int fs_reserved1(source_t *) {
    return 0;
}
pu_bool fs_get_status(source_t *, const char *path, pu_file_status *status) {
    return pu_file_get_status(path, status);
}
pu_bool fs_open(source_t *s, const char *path) {
    // Opening again on the same source drops the earlier descriptor first, otherwise it would
    // leak.
    if (s->fd != -1) pu_file_close(s->fd);
    return pu_file_open_read(&s->fd, path);
}
pu_bool fs_read(source_t *s, void *buffer, uint32_t count, uint32_t *read) {
    size_t n = 0;
    // On failure *read is left untouched, so the caller must look at the return value first.
    if (!pu_file_read(s->fd, buffer, count, &n)) return false;
    *read = static_cast<uint32_t>(n);
    return true;
}
pu_bool fs_seek(source_t *s, uint64_t position, uint64_t *new_position) {
    return pu_file_seek_set(s->fd, position, new_position);
}
// Answering no sends the time seek to the clock searches, which is why fs_seek_time below can
// simply refuse.
pu_bool fs_has_time_index(source_t *, pu_bool *flag) {
    *flag = false;
    return true;
}
pu_bool fs_seek_time(source_t *, uint32_t, pmsd_time_range *) {
    return false;
}
pu_bool fs_tell(source_t *s, uint64_t *position) {
    return pu_file_seek_pos(s->fd, position);
}
pu_bool fs_close(source_t *s) {
    const pu_bool ok = pu_file_close(s->fd);
    // Cleared whether or not the close succeeded, so fs_free does not close the same descriptor a
    // second time.
    s->fd = -1;
    return ok;
}
pu_bool fs_reserved10(source_t *, pu_bool *flag) {
    *flag = false;
    return true;
}

// ---- methods ----

struct seek_result {
    // A working copy of the caller's range and time. The seeks change it freely, and it is copied
    // back after they succeed, so a failed seek leaves the caller's values alone.
    pu_http_range range;
    pmsd_time_range time;
};

// The end of the range from the end search's answer, with the corrections for an end that
// fell before the start (shared by the clock seeks and the estimate).
void settle_end(seek_result *r, uint64_t file_size, uint32_t bitrate, uint32_t requested_start,
                uint32_t requested_end, uint64_t start_pos, uint64_t end_pos) {
    // Uses the times as first requested, because r->time.start may already have been moved by the
    // start search. A reversed request has a span of 0.
    const uint32_t span_ms = requested_end > requested_start ? requested_end - requested_start : 0;
    // The span is counted in whole seconds: at 1000000 bytes per second, a request of 2500 ms
    // gives 2000000 bytes.
    const uint64_t span = uint64_t{bitrate} * (span_ms / 1000);
    // Relies on start_pos not exceeding file_size, which both callers ensure by clamping;
    // otherwise the subtraction would wrap.
    const uint64_t expected_end = start_pos + std::min(span, file_size - start_pos);
    if (r->time.end < r->time.start) {
        // The end time is rebuilt as the start found plus the requested span, capped at the
        // duration. The byte end goes with the rejected time, so it is replaced too.
        r->time.end = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{r->time.start} + span_ms, r->time.duration));
        end_pos = expected_end;
    }
    // The start and end are found separately, so the bytes can come out reversed even when the
    // times are in order. Without this step the unsigned length below would wrap to a huge value.
    if (end_pos < start_pos) end_pos = expected_end;
    end_pos = std::min(end_pos, file_size);
    r->range.length = end_pos - start_pos;
}

bool estimate_seek(seek_result *r, uint32_t bitrate, uint32_t p, uint64_t file_size) {
    if (bitrate == 0) {
        pu_log_e(k_tag, "no bitrate: the position cannot be estimated");
        return false;
    }
    // Saved before the start can be moved to the duration, since settle_end needs the original
    // span.
    const uint32_t requested_start = r->time.start, requested_end = r->time.end;
    uint64_t start_pos = 0;
    if (r->time.start != 0) {
        // At 1500000 bytes per second, 10000 ms is byte 15000000, which rounds down to 14999956
        // for 188-byte packets.
        start_pos = align(pmsd_mpeg_mul_div(bitrate, r->time.start, 1000), p);
        if (start_pos >= file_size) {
            // A start beyond the file becomes the end of the stream: the time reads as the
            // duration and the range begins at the last packet boundary.
            r->time.start = r->time.duration;
            start_pos = file_size;
        }
        // Matters for the clamped case, as file_size need not be a multiple of the packet size.
        start_pos = align(start_pos, p);
    }
    r->range.start = start_pos;
    r->range.total = file_size;
    r->range.length = file_size - start_pos;
    // An end equal to the duration means up to the end of the file, so the length set above
    // already stands and no end position is worked out.
    if (r->time.end == r->time.duration) return true;
    const uint64_t end_pos = align(pmsd_mpeg_mul_div(bitrate, r->time.end, 1000), p);
    if (end_pos >= file_size) return true;
    settle_end(r, file_size, bitrate, requested_start, requested_end, start_pos, end_pos);
    return true;
}

bool index_seek(source_t *s, seek_result *r, uint64_t file_size) {
    uint64_t start_pos = 0, end_pos = file_size;
    // Rewinds first, so the index lookups start from a known position and a source that cannot
    // seek fails at once.
    if (!seek_exact(s, 0)) return false;
    // The source moves to the requested time and tell then gives the byte. r->time itself is
    // handed over, so the source may change it; the fallback in the time seek therefore starts
    // again from the caller's values.
    if (r->time.start != 0 &&
        (!s->seek_time(s, r->time.start, &r->time) || !s->tell(s, &start_pos)))
        return false;
    if (r->time.end != r->time.duration &&
        (!s->seek_time(s, r->time.end, &r->time) || !s->tell(s, &end_pos)))
        return false;
    // Rejects answers that would make the length wrap or the range leave the file.
    if (start_pos > file_size || end_pos > file_size || end_pos < start_pos) return false;
    r->range = {start_pos, end_pos - start_pos, file_size};
    return true;
}

// Start and end through one clock search per time (PCR or stamps).
template <typename Search>
bool clock_seek(seek_result *r, uint32_t bitrate, uint32_t p, uint64_t file_size, Search search) {
    // Leaves out a trailing partial packet, so a start at the end of the data still falls on a
    // boundary.
    const uint64_t last_boundary = align(file_size, p);
    const uint32_t requested_start = r->time.start, requested_end = r->time.end;
    uint64_t start_pos = 0;
    // Time 0 is byte 0 by definition and needs no search.
    if (r->time.start != 0) {
        uint32_t ms = 0;
        uint64_t pos = 0;
        pu_bool eod = false;
        if (!search(false, r->time.start, &ms, &pos, &eod)) return false;
        // The target lies beyond the data. The start then becomes the duration and the last
        // boundary, which is still a valid answer and not an error.
        if (eod) {
            r->time.start = r->time.duration;
            start_pos = last_boundary;
        } else {
            r->time.start = ms;
            start_pos = align(std::min(pos, file_size), p);
        }
    }
    // Set up as running to the end of the file. The two early returns below rely on this when no
    // end is requested or the end lies past the data.
    r->range = {start_pos, file_size - start_pos, file_size};
    if (r->time.end == r->time.duration) return true;
    uint32_t ms = 0;
    uint64_t pos = 0;
    pu_bool eod = false;
    if (!search(true, r->time.end, &ms, &pos, &eod)) return false;
    if (eod) return true;
    r->time.end = ms;
    // The end position is passed on unclamped; settle_end limits it to the file and repairs a
    // reversed range.
    settle_end(r, file_size, bitrate, requested_start, requested_end, start_pos, pos);
    return true;
}

uint32_t packet_budget(uint32_t bitrate, uint32_t p) {
    // Packets in 200 ms of stream: 3000000 bytes per second with 192-byte packets gives 3125. A
    // very low rate gives 0, for example below 940 bytes per second with 188-byte packets, and the
    // PCR seek refuses that.
    return static_cast<uint32_t>(uint64_t{bitrate} * k_budget_ms / (uint64_t{p} * 1000));
}

// ---- the arrival-stamp search ----

struct stamp_point {
    uint64_t pos = 0;
    int64_t value = 0;  // unwrapped ticks since the first packet's stamp
    bool known = false;
};

struct stamp_unwrapper {
    uint32_t first;
    uint64_t bitrate;
    // At least one point must be known before unwrap is called. The stamp search ensures this by
    // marking the lower bracket known from the start, at byte 0 with value 0.
    stamp_point points[3];  // lower bracket, upper bracket, last packet read

    // The unwrapped value of raw at pos: the value congruent to it modulo 2^30 that lies
    // nearest to what the nearest known point predicts for pos at the bitrate.
    int64_t unwrap(uint64_t pos, uint32_t raw) const {
        const stamp_point *ref = nullptr;
        uint64_t best = UINT64_MAX;
        for (const stamp_point &q : points) {
            if (!q.known) continue;
            const uint64_t d = q.pos > pos ? q.pos - pos : pos - q.pos;
            if (d < best) {
                best = d;
                ref = &q;
            }
        }
        // The cap keeps the conversion to a signed value from turning negative for extreme
        // distances.
        const int64_t offset = static_cast<int64_t>(
            std::min<uint64_t>(ticks_for_bytes(best, bitrate), uint64_t{1} << 62));
        const int64_t predicted = ref->value + (pos >= ref->pos ? offset : -offset);
        // Ticks since the first stamp, reduced to one period. The unsigned subtraction may wrap,
        // but the mask still leaves the right remainder because 2^30 divides 2^64.
        const int64_t wrapped =
            static_cast<int64_t>((uint64_t{raw} - first) & (k_stamp_modulus - 1));
        const int64_t m = static_cast<int64_t>(k_stamp_modulus);
        // The multiple of 2^30 that brings wrapped nearest to predicted.
        const int64_t delta = predicted - wrapped;
        // Rounds delta / m to the nearest integer; the two forms are needed because division
        // truncates toward zero. With predicted = 2000000000 and wrapped = 900000000, delta is
        // 1100000000, k is 1 and the result is 1973741824.
        const int64_t k = (delta >= 0 ? delta + m / 2 : delta - m / 2 + 1) / m;
        return wrapped + k * m;
    }
};

bool stamp_seek(source_t *s, seek_result *r, uint32_t bitrate, uint64_t file_size) {
    uint8_t packet[k_stamped_packet];
    bool complete = false;
    if (!seek_exact(s, 0) || !read_packet(s, packet, k_stamped_packet, &complete) || !complete)
        return false;
    // The first packet's stamp is the zero point of the time axis, so requested milliseconds count
    // from the arrival of that packet.
    const uint32_t first = packet_stamp(packet);
    if (!seek_exact(s, 0)) return false;
    return clock_seek(r, bitrate, k_stamped_packet, file_size,
                      [&](bool is_end, uint32_t ms, uint32_t *ms_out, uint64_t *pos, pu_bool *eod) {
                          return pmsd_mpeg_file_transporter_ts_stamp_search(
                              s, file_size, bitrate, first, is_end, ms, ms_out, pos, eod);
                      });
}

}  // namespace

pmsd_mpeg_file_transporter_ts_source *pmsd_mpeg_file_transporter_ts_file_source_create(void) {
    auto *f = static_cast<file_source *>(pu_alloc_zero(sizeof(file_source)));
    // The caller owns the result and releases it through its free entry. The time seek opens and
    // closes the source but does not free it.
    if (f == nullptr) return nullptr;
    source_t *s = &f->table;
    s->free = fs_free;
    s->reserved1 = fs_reserved1;
    s->get_status = fs_get_status;
    s->open = fs_open;
    s->read = fs_read;
    s->seek = fs_seek;
    s->has_time_index = fs_has_time_index;
    s->seek_time = fs_seek_time;
    s->tell = fs_tell;
    s->close = fs_close;
    s->reserved10 = fs_reserved10;
    // The zeroed memory would otherwise leave 0 here, which is a valid descriptor, and the first
    // open would close it.
    s->fd = -1;
    return s;
}

pu_bool pmsd_mpeg_file_transporter_ts_get_pcr_pid(pmsd_mpeg_file_transporter_ts_source *source,
                                                  uint32_t packet_size, uint16_t *pid) {
    uint8_t packet[k_max_packet];
    // 0 for plain packets and 4 for the 192-byte kinds, whose stamp word precedes the sync byte.
    const uint32_t header = packet_size - k_ts_packet;
    uint16_t pmt_pid = 0;  // 0: not known yet (PID 0 is the PAT's)
    // One forward pass finds both tables: first the PAT for the PID of the program map, then the
    // map for the PCR PID. Map packets seen before the PAT are passed over. The source must stand
    // on a packet boundary when this is called.
    for (uint32_t n = 0; n < k_table_packets; ++n) {
        bool complete = false;
        if (!read_packet(source, packet, packet_size, &complete)) return false;
        if (!complete) break;
        const uint8_t *t = packet + header;
        if (t[0] != k_sync || (t[1] & 0x80) != 0) continue;
        const uint16_t p = packet_pid(t);
        // Once the map's PID is known, further PAT packets are skipped.
        const bool is_pat = p == 0 && pmt_pid == 0;
        if (!is_pat && (pmt_pid == 0 || p != pmt_pid)) continue;
        // A section begins only in a packet that starts a payload unit; others continue one.
        const uint8_t control = (t[3] >> 4) & 3;
        if ((control & 1) == 0 || (t[1] & 0x40) == 0) continue;
        uint32_t off = 4;
        // Skips the adaptation field: its length byte and as many bytes as that says. A length of
        // 7 moves off from 4 to 12.
        if (control == 3) off += 1 + t[4];
        if (off >= k_ts_packet) continue;
        // The first payload byte is a pointer to where the section begins. It comes from the
        // stream, so off is checked against the packet size both before reading it and after
        // adding it.
        off += 1 + t[off];
        if (off >= k_ts_packet) continue;
        const uint8_t *sec = t + off;
        const uint32_t avail = k_ts_packet - off;
        // Bytes needed before the variable part: 8 for the PAT up to its first entry, 12 for the
        // map through its program info length.
        const uint32_t fixed = is_pat ? 8 : 12;
        if (avail < fixed) {
            pu_log_w(k_tag, "a program table does not fit in its packet");
            return false;
        }
        const uint32_t section_length = ((sec[1] & 0x0Fu) << 8) | sec[2];
        if (is_pat) {
            if (sec[0] != 0x00 || section_length < 5) {
                pu_log_w(k_tag, "malformed program association table");
                return false;
            }
            // Entries up to the CRC, and only those inside the packet.
            const uint32_t end = std::min<uint32_t>(3 + section_length - 4, avail);
            for (uint32_t i = 8; i + 4 <= end; i += 4) {
                // Program number 0 names the network information PID and not a program map.
                if (((sec[i] << 8) | sec[i + 1]) == 0) continue;
                pmt_pid = static_cast<uint16_t>(((sec[i + 2] & 0x1F) << 8) | sec[i + 3]);
                if (pmt_pid == 0) {
                    pu_log_w(k_tag, "the program map table has PID 0");
                    return false;
                }
                // The first real program decides; later ones are not considered.
                break;
            }
            continue;
        }
        if (sec[0] != 0x02 || section_length < 9) {
            pu_log_w(k_tag, "malformed program map table");
            return false;
        }
        const uint16_t pcr_pid = static_cast<uint16_t>(((sec[8] & 0x1F) << 8) | sec[9]);
        if (pcr_pid == 0) {
            pu_log_w(k_tag, "the program has PCR PID 0");
            return false;
        }
        // Rewinds so that the caller continues from the start, and *pid is written after that has
        // worked.
        if (!seek_exact(source, 0)) return false;
        *pid = pcr_pid;
        return true;
    }
    pu_log_w(k_tag, "no PCR PID in the first packets");
    return false;
}

pu_bool pmsd_mpeg_file_transporter_ts_find_pcr(pmsd_mpeg_file_transporter_ts_source *source,
                                               uint8_t *buffer, uint32_t packet_size, uint16_t pid,
                                               uint32_t budget, uint64_t *position, uint64_t *pcr,
                                               pu_bool *end_of_data) {
    *end_of_data = false;
    const uint32_t header = packet_size - k_ts_packet;
    // Scans forward from wherever the source stands. There are three outcomes: true with a PCR,
    // true with *end_of_data set, or false for a failed read or a budget used up without a PCR.
    for (uint32_t n = 0; n < budget; ++n) {
        bool complete = false;
        if (!read_packet(source, buffer, packet_size, &complete)) return false;
        if (!complete) {
            *end_of_data = true;
            return true;
        }
        if (!packet_pcr(buffer + header, pid, pcr)) continue;
        uint64_t after = 0;
        // The source has moved past the packet, so its start is one packet back. This needs tell
        // to report the position right after the bytes delivered.
        if (!source->tell(source, &after) || after < packet_size) return false;
        *position = after - packet_size;
        return true;
    }
    return false;
}

pu_bool pmsd_mpeg_file_transporter_ts_search_pcr(
    pmsd_mpeg_file_transporter_ts_source *source, uint64_t file_size, uint32_t bitrate,
    uint32_t packet_size, uint16_t pid, uint32_t budget, uint64_t lower_pcr, uint64_t upper_pcr,
    uint32_t target_ms, uint32_t *ms_out, uint64_t *position, pu_bool *end_of_data) {
    struct point {
        uint64_t pos, pcr;
    };
    *end_of_data = false;
    if (bitrate == 0) return false;
    uint8_t packet[k_max_packet];
    // The request is milliseconds from the start of the stream, so the PCR at byte 0 is added. The
    // sum may pass the modulus, and the later comparisons allow for that.
    const uint64_t target =
        pcr_add(lower_pcr % k_pcr_modulus, (uint64_t{target_ms} * k_ticks_per_ms) % k_pcr_modulus);
    point lower{0, lower_pcr % k_pcr_modulus};
    point upper{align(file_size, packet_size), upper_pcr % k_pcr_modulus};
    // Starts as the nominal bitrate and is replaced by the rate measured between the brackets,
    // which follows the actual stream better as they close in.
    uint64_t rate = bitrate;
    const auto reestimate = [&]() {
        const uint64_t d = pcr_dist(upper.pcr, lower.pcr);
        // The gap is divided in whole seconds, so one under a second would divide by zero; the
        // previous rate is kept instead.
        if (upper.pos >= lower.pos && d >= k_ticks_per_second) {
            const uint64_t r = (upper.pos - lower.pos) / (d / k_ticks_per_second);
            if (r != 0) rate = r;
        }
    };
    const auto closer = [&](const point &found, const point &bracket) {
        return pcr_dist(bracket.pcr, target) < pcr_dist(found.pcr, target) ? bracket : found;
    };
    uint64_t guess = align(pmsd_mpeg_mul_div(target_ms, bitrate, 1000), packet_size);
    point kept = lower;
    for (int i = 0; i < k_iterations; ++i) {
        uint64_t reached = 0;
        if (!source->seek(source, guess, &reached)) return false;
        // The source could not reach the guess, so the target is taken to lie past the data.
        if (reached != guess) {
            *end_of_data = true;
            return true;
        }
        point found{};
        pu_bool eod = false;
        if (!pmsd_mpeg_file_transporter_ts_find_pcr(source, packet, packet_size, pid, budget,
                                                    &found.pos, &found.pcr, &eod))
            return false;
        if (eod) {
            *end_of_data = true;
            return true;
        }
        // The scan only runs forward from the guess, so a PCR at or before the lower bracket adds
        // nothing new. The search stops with whichever of the two lies nearer the target.
        if (found.pos <= lower.pos) {
            kept = closer(found, lower);
            break;
        }
        // No PCR lies between the guess and the upper bracket, so the interval cannot be narrowed
        // from here.
        if (found.pos >= upper.pos) {
            kept = closer(found, upper);
            break;
        }
        // Keeps the target between the brackets: a PCR after it becomes the upper one, and one at
        // or before it the lower.
        if (pcr_after(found.pcr, target))
            upper = found;
        else
            lower = found;
        reestimate();
        kept = found;
        // Converts the remaining clock distance to bytes and jumps there directly, which usually
        // gets closer faster than halving. The limits below keep the position from going under 0
        // or overflowing.
        const uint64_t move = bytes_for_ticks(pcr_dist(target, found.pcr), rate);
        const uint64_t next =
            align(pcr_after(target, found.pcr) ? found.pos + std::min(move, file_size)
                                               : found.pos - std::min(move, found.pos),
                  packet_size);
        // The same guess again finds the same packet, which now is a bracket: nothing changes.
        if (next == guess) break;
        guess = next;
    }
    if (upper.pcr == 0) {
        pu_log_w(k_tag, "the PCR search has no upper bound");
        return false;
    }
    // Needed when the loop stops at its first PCR, before any rate has been measured.
    reestimate();
    // The answer is extrapolated from the nearest PCR and need not be a packet that carries one.
    // If that PCR is 27000000 ticks early at 3000000 bytes per second, the position moves on by
    // 2999916 bytes for 188-byte packets.
    const uint64_t move = align(bytes_for_ticks(pcr_dist(target, kept.pcr), rate), packet_size);
    *ms_out = target_ms;
    if (pcr_after(kept.pcr, target)) {
        // A target before the beginning of the file is reported as byte 0 and time 0, so that time
        // and position agree.
        if (move > kept.pos) {
            *position = 0;
            *ms_out = 0;
        } else {
            *position = kept.pos - move;
            if (*position == 0) *ms_out = 0;
        }
    } else {
        *position = kept.pos + std::min(move, file_size);
        if (*position > file_size) *end_of_data = true;
    }
    return true;
}

pu_bool pmsd_mpeg_file_transporter_ts_pcr_seek(pu_http_range *range, pmsd_time_range *time,
                                               uint32_t packet_size, uint16_t pid, uint32_t bitrate,
                                               pmsd_mpeg_file_transporter_ts_source *source,
                                               uint64_t file_size) {
    if (bitrate == 0) return false;
    uint8_t packet[k_max_packet];
    const uint32_t budget = packet_budget(bitrate, packet_size);
    uint64_t first_pos = 0, first_pcr = 0;
    pu_bool eod = false;
    if (!seek_exact(source, 0) ||
        !pmsd_mpeg_file_transporter_ts_find_pcr(source, packet, packet_size, pid, budget,
                                                &first_pos, &first_pcr, &eod) ||
        eod) {
        pu_log_w(k_tag, "no PCR near the start of the stream");
        return false;
    }
    // Extends the clock back to byte 0, which stands for time 0. With the first PCR at byte 1880
    // and 1880000 bytes per second, the base is 27000 ticks earlier.
    const uint64_t base_pcr =
        pcr_sub(first_pcr, ticks_for_bytes(first_pos, bitrate) % k_pcr_modulus);

    // The last PCR: walk back from the last packet boundary, a chunk of packets per seek.
    const uint64_t last_boundary = align(file_size, packet_size);
    if (budget == 0 || !seek_exact(source, last_boundary)) return false;
    uint64_t chunk_end = last_boundary;
    uint32_t walked = 0;
    bool found = false;
    uint64_t last_pos = 0, last_pcr = 0;
    const uint32_t header = packet_size - k_ts_packet;
    while (!found && walked < budget) {
        if (chunk_end == 0) {
            pu_log_w(k_tag, "no PCR near the end of the stream");
            return false;
        }
        // The chunk is limited by the remaining budget and by the packets left before it, so
        // chunk_start cannot drop below 0.
        const uint32_t count = static_cast<uint32_t>(
            std::min<uint64_t>({k_walk_chunk, budget - walked, chunk_end / packet_size}));
        const uint64_t chunk_start = chunk_end - uint64_t{count} * packet_size;
        if (!seek_exact(source, chunk_start)) return false;
        for (uint32_t i = 0; i < count; ++i) {
            bool complete = false;
            if (!read_packet(source, packet, packet_size, &complete) || !complete) return false;
            uint64_t pcr = 0;
            // No break on a match: the chunk is read forwards, so a later PCR must replace an
            // earlier one to end up with the last in the file.
            if (packet_pcr(packet + header, pid, &pcr)) {
                found = true;
                last_pos = chunk_start + uint64_t{i} * packet_size;
                last_pcr = pcr;
            }
        }
        walked += count;
        chunk_end = chunk_start;
    }
    if (!found) {
        pu_log_w(k_tag, "no PCR near the end of the stream");
        return false;
    }
    // Extended to the last packet boundary, because the search pairs this value with that position
    // as its upper bracket.
    const uint64_t end_pcr =
        pcr_add(last_pcr, ticks_for_bytes(last_boundary - last_pos, bitrate) % k_pcr_modulus);

    seek_result r{*range, *time};
    if (!clock_seek(&r, bitrate, packet_size, file_size,
                    [&](bool, uint32_t ms, uint32_t *ms_out, uint64_t *pos, pu_bool *eod_out) {
                        return pmsd_mpeg_file_transporter_ts_search_pcr(
                            source, file_size, bitrate, packet_size, pid, budget, base_pcr, end_pcr,
                            ms, ms_out, pos, eod_out);
                    }))
        return false;
    *range = r.range;
    *time = r.time;
    return true;
}

pu_bool pmsd_mpeg_file_transporter_ts_stamp_search(pmsd_mpeg_file_transporter_ts_source *source,
                                                   uint64_t file_size, uint32_t bitrate,
                                                   uint32_t first_stamp, pu_bool is_end,
                                                   uint32_t target_ms, uint32_t *ms_out,
                                                   uint64_t *position, pu_bool *end_of_data) {
    constexpr uint32_t p = k_stamped_packet;
    constexpr uint64_t back_step = 2 * p;
    *end_of_data = false;
    if (bitrate == 0) return false;
    uint8_t packet[p];
    const int64_t target = static_cast<int64_t>(uint64_t{target_ms} * k_ticks_per_ms);
    stamp_unwrapper u{first_stamp & static_cast<uint32_t>(k_stamp_modulus - 1), bitrate, {}};
    // The upper position is set but its stamp is unread, so it is neither compared nor used for
    // unwrapping until a packet past the target replaces it.
    stamp_point &lower = u.points[0], &upper = u.points[1], &last = u.points[2];
    lower = {0, 0, true};
    upper = {align(file_size, p), 0, false};
    // Reads the packet at pos and unwraps its stamp; false with *complete false at the end.
    const auto read_at = [&](uint64_t pos, bool seek, stamp_point *out, bool *complete) {
        *complete = false;
        if (seek) {
            uint64_t reached = 0;
            if (!source->seek(source, pos, &reached)) return false;
            if (reached != pos) return true;
        }
        // Without a seek the source must already stand at pos, as it does in the forward walk.
        if (!read_packet(source, packet, p, complete)) return false;
        if (!*complete) return true;
        *out = {pos, u.unwrap(pos, packet_stamp(packet)), true};
        // Recorded after unwrapping, so the next stamp is predicted from this packet. During the
        // walks that reference is only a packet or two away, which keeps the prediction error
        // small.
        last = *out;
        return true;
    };
    const auto closer = [&](const stamp_point &found, const stamp_point &bracket) {
        if (!bracket.known) return found;
        const auto dist = [&](const stamp_point &q) {
            return q.value > target ? q.value - target : target - q.value;
        };
        return dist(bracket) < dist(found) ? bracket : found;
    };

    uint64_t guess = align(pmsd_mpeg_mul_div(target_ms, bitrate, 1000), p);
    stamp_point kept = lower;
    for (int i = 0; i < k_iterations; ++i) {
        stamp_point found;
        bool complete = false;
        if (!read_at(guess, true, &found, &complete)) return false;
        if (!complete) {
            *end_of_data = true;
            return true;
        }
        if (found.pos <= lower.pos) {
            kept = closer(found, lower);
            break;
        }
        if (upper.known && found.pos >= upper.pos) {
            kept = closer(found, upper);
            break;
        }
        if (found.value > target)
            upper = found;
        else
            lower = found;
        kept = found;
        const uint64_t distance = static_cast<uint64_t>(
            found.value > target ? found.value - target : target - found.value);
        // The nominal bitrate is used for each jump; unlike the PCR search, no rate is measured
        // here.
        const uint64_t move = bytes_for_ticks(distance, bitrate);
        const uint64_t next = align(found.value < target ? found.pos + std::min(move, file_size)
                                                         : found.pos - std::min(move, found.pos),
                                    p);
        // An exact hit also ends here, since it moves by 0 and yields the same guess.
        if (next == guess) break;
        guess = next;
    }

    // The walk brackets the target with two packets. A start seek returns the one at or before it
    // and an end seek the one at or after it, so the requested span is not cut short at either
    // side.
    uint64_t start_pos = 0, end_pos = 0;
    if (kept.value >= target) {
        uint64_t pos = kept.pos;
        uint64_t earlier = kept.pos;
        bool done = false;
        for (uint32_t step = 0; step < k_walk_steps && !done; ++step) {
            // Fewer than four packets, 768 bytes, remain before pos, so the start settles at byte
            // 0 without another read.
            if (pos < 2 * back_step) {
                start_pos = 0;
                end_pos = earlier;
                done = true;
                break;
            }
            earlier = pos;
            // Goes back two packets at a time, each with its own seek, so the full 10000 steps
            // cover 3840000 bytes.
            pos -= back_step;
            stamp_point q;
            bool complete = false;
            if (!read_at(pos, true, &q, &complete)) return false;
            // This position lies before a packet already read, so a missing packet is an error
            // here and not the end of the data.
            if (!complete) return false;
            if (q.value <= target) {
                start_pos = pos;
                end_pos = earlier;
                done = true;
            }
        }
        if (!done) {
            pu_log_w(k_tag, "the stamp search did not reach the target walking back");
            return false;
        }
    } else {
        uint64_t pos = kept.pos;
        bool done = false;
        uint64_t reached = 0;
        // One seek to the packet after kept is enough; the loop then reads on in sequence without
        // seeking.
        if (!source->seek(source, pos + p, &reached)) return false;
        if (reached != pos + p) {
            *end_of_data = true;
            return true;
        }
        for (uint32_t step = 0; step < k_walk_steps && !done; ++step) {
            const uint64_t before = pos;
            pos += p;
            stamp_point q;
            bool complete = false;
            if (!read_at(pos, false, &q, &complete)) return false;
            if (!complete) {
                *end_of_data = true;
                return true;
            }
            // The first packet to reach the target ends the walk, and the one just before it
            // becomes the start.
            if (q.value >= target) {
                end_pos = pos;
                start_pos = before;
                done = true;
            }
        }
        if (!done) {
            pu_log_w(k_tag, "the stamp search did not reach the target walking forward");
            return false;
        }
    }
    *position = is_end ? end_pos : start_pos;
    *ms_out = *position == 0 ? 0 : target_ms;
    return true;
}

pu_bool pmsd_mpeg_file_transporter_ts_time_seek(pmsd_mpeg_stream_type type, pu_http_range *range,
                                                pmsd_time_range *time, uint32_t bitrate,
                                                const char *path,
                                                pmsd_mpeg_file_transporter_ts_source *source) {
    if (source == nullptr || path == nullptr) return false;
    if (type != pmsd_mpeg_stream_type_ts_188 && type != pmsd_mpeg_stream_type_ts_192_zero &&
        type != pmsd_mpeg_stream_type_ts_192_stamped) {
        pu_log_ev(k_tag, "stream type %u has no transport-stream time seek", type);
        return false;
    }
    if (!source->open(source, path)) {
        pu_log_ev(k_tag, "cannot open %s", path);
        // Close is called even after a failed open, so a source's close must cope with that.
        source->close(source);
        return false;
    }
    pu_file_status status;
    if (!source->get_status(source, path, &status)) {
        pu_log_ev(k_tag, "cannot read the status of %s", path);
        source->close(source);
        return false;
    }
    const uint64_t file_size = status.size;
    // Both 192-byte kinds share the packet size, but only the stamped one is searched by its
    // stamps; the other goes through the PCR with its four leading bytes skipped.
    const uint32_t p = type == pmsd_mpeg_stream_type_ts_188 ? k_ts_packet : k_stamped_packet;
    seek_result r{*range, *time};
    pu_bool indexed = false;
    // A source that cannot answer is treated as having no index.
    if (!source->has_time_index(source, &indexed)) indexed = false;
    bool ok = false;
    if (indexed) {
        pu_log_i(k_tag, "time index seek is supported");
        ok = index_seek(source, &r, file_size);
        if (!ok) pu_log_w(k_tag, "the time index seek failed; estimating from the bitrate");
    } else {
        pu_log_i(k_tag, "time index seek is NOT supported");
        if (type == pmsd_mpeg_stream_type_ts_192_stamped) {
            ok = stamp_seek(source, &r, bitrate, file_size);
            if (!ok) pu_log_w(k_tag, "the arrival-stamp seek failed; estimating from the bitrate");
        } else {
            uint16_t pid = 0;
            if (!pmsd_mpeg_file_transporter_ts_get_pcr_pid(source, p, &pid)) {
                pu_log_w(k_tag, "no PCR PID; estimating from the bitrate");
            } else {
                ok = pmsd_mpeg_file_transporter_ts_pcr_seek(&r.range, &r.time, p, pid, bitrate,
                                                            source, file_size);
                if (!ok) pu_log_w(k_tag, "the PCR seek failed; estimating from the bitrate");
            }
        }
    }
    if (!ok) {
        // Starts again from the caller's values, because the failed attempt may have changed r
        // partway.
        r = {*range, *time};
        ok = estimate_seek(&r, bitrate, p, file_size);
    }
    // Closed before the result is examined, so success and failure both release the file.
    source->close(source);
    if (!ok) return false;
    *range = r.range;
    *time = r.time;
    return true;
}
