// The bounded buffered reader and the overflow-free products of the MPEG probe and time seeks.
// The reader keeps the descriptor's position itself instead of asking the kernel, so a
// search that reads byte by byte costs no system call beyond the buffer refills and seeks.
#include <algorithm>

#include "transport/pmsd_mpeg_file_reader_private.h"
#include "util/pu_file.h"

namespace {

// Feeds a small input buffer from a descriptor while holding it to an offset limit and a byte
// budget, and does the wide arithmetic for the seeks. reader_source is the buffer's refill
// callback and the one place where bytes are read from the descriptor; fill, skip and the
// start-code search consume what it delivers. The logical position is fd_pos less the buffered
// bytes, so each refill, seek or consumed byte must keep both in step. Init must come first, as it
// installs the callback and makes the first seek.
pu_bool reader_source(void *destination, uint32_t max, uint32_t *count, void *user_data) {
    auto *r = static_cast<pmsd_mpeg_file_reader *>(user_data);
    *count = 0;
    if (r->fd_pos >= r->limit) return true;
    uint64_t want = std::min<uint64_t>(max, r->limit - r->fd_pos);
    // With 4096 bytes wanted and 1000 left in the budget, 1000 are read and exhausted is set; the
    // next call wants 0 and reports the end.
    if (want > r->budget) {
        want = r->budget;
        r->exhausted = true;
    }
    if (want == 0) return true;
    size_t n = 0;
    if (!pu_file_read(r->fd, destination, static_cast<size_t>(want), &n)) {
        r->failed = true;
        return false;
    }
    r->fd_pos += n;
    r->budget -= n;
    r->bytes_read += n;
    *count = static_cast<uint32_t>(n);
    return true;
}

}  // namespace

pmsd_mpeg_read pmsd_mpeg_file_reader_init(pmsd_mpeg_file_reader *r, int fd, void *memory,
                                          uint32_t capacity, uint64_t start, uint64_t limit,
                                          uint64_t budget) {
    *r = pmsd_mpeg_file_reader{};
    pu_input_buffer_init(&r->input, memory, capacity, reader_source, r);
    r->fd = fd;
    r->limit = limit;
    r->budget = budget;
    r->fd_pos = UINT64_MAX;  // unknown until the first seek
    return pmsd_mpeg_file_reader_seek(r, start);
}

pmsd_mpeg_read pmsd_mpeg_file_reader_seek(pmsd_mpeg_file_reader *r, uint64_t position) {
    // The buffer is dropped before the descriptor moves, because bytes left in it would falsify
    // the logical position. Even a short seek backwards therefore costs a refill.
    pu_input_buffer_reset(&r->input);
    const uint64_t target = std::min(position, r->limit);
    uint64_t reached = 0;
    ++r->seeks;
    if (!pu_file_seek_set(r->fd, target, &reached) || reached != target) {
        r->failed = true;
        r->fd_pos = 0;
        return pmsd_mpeg_read::error;
    }
    r->fd_pos = target;
    return target == position ? pmsd_mpeg_read::ok : pmsd_mpeg_read::end;
}

pmsd_mpeg_read pmsd_mpeg_file_reader_fill_buffer(pmsd_mpeg_file_reader *r) {
    uint32_t n = 0;
    if (!pu_input_buffer_feed(&r->input, &n)) return pmsd_mpeg_read::error;
    return n == 0 ? pmsd_mpeg_read::end : pmsd_mpeg_read::ok;
}

pmsd_mpeg_read pmsd_mpeg_file_reader_fill(pmsd_mpeg_file_reader *r, void *destination,
                                          uint32_t count) {
    auto *out = static_cast<uint8_t *>(destination);
    while (count > 0) {
        if (r->input.available == 0) {
            const pmsd_mpeg_read got = pmsd_mpeg_file_reader_fill_buffer(r);
            // Bytes copied before the data ended stay in destination and are consumed, and their
            // number is not reported.
            if (got != pmsd_mpeg_read::ok) return got;
        }
        const uint32_t k = std::min(count, r->input.available);
        std::copy_n(r->input.buffer + r->input.position, k, out);
        r->input.position += k;
        r->input.available -= k;
        out += k;
        count -= k;
    }
    return pmsd_mpeg_read::ok;
}

pmsd_mpeg_read pmsd_mpeg_file_reader_skip(pmsd_mpeg_file_reader *r, uint64_t count) {
    if (count <= r->input.available) {
        r->input.position += static_cast<uint32_t>(count);
        r->input.available -= static_cast<uint32_t>(count);
        return pmsd_mpeg_read::ok;
    }
    const uint64_t pos = pmsd_mpeg_file_reader_pos(r);
    // Comparing with the room left avoids overflow in pos + count. With limit 1000 and position
    // 900, a skip of 200 exceeds the 100 left, so the reader goes to 1000 and reports the end.
    if (count > r->limit - std::min(pos, r->limit)) {
        const pmsd_mpeg_read moved = pmsd_mpeg_file_reader_seek(r, r->limit);
        return moved == pmsd_mpeg_read::error ? moved : pmsd_mpeg_read::end;
    }
    return pmsd_mpeg_file_reader_seek(r, pos + count);
}

pmsd_mpeg_read pmsd_mpeg_file_reader_next_start_code(pmsd_mpeg_file_reader *r, uint8_t *code,
                                                     uint64_t *position) {
    uint32_t zeros = 0;
    for (;;) {
        uint8_t b = 0;
        const pmsd_mpeg_read got = pmsd_mpeg_file_reader_byte(r, &b);
        if (got != pmsd_mpeg_read::ok) return got;
        if (b == 0) {
            ++zeros;
        } else if (b == 1 && zeros >= 2) {
            const pmsd_mpeg_read last = pmsd_mpeg_file_reader_byte(r, code);
            if (last != pmsd_mpeg_read::ok) return last;
            *position = pmsd_mpeg_file_reader_pos(r) - 4;
            return pmsd_mpeg_read::ok;
        } else {
            zeros = 0;
        }
    }
}

uint64_t pmsd_mpeg_mul_div(uint64_t a, uint64_t b, uint64_t c) {
    // This also keeps the division by b in the next check from dividing by zero.
    if (a == 0 || b == 0) return 0;
    if (a <= UINT64_MAX / b) return a * b / c;
    // The 128-bit product from 32-bit halves, then a long division by c.
    const uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32;
    const uint64_t b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
    const uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    const uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    uint64_t lo = (ll & 0xFFFFFFFFu) | (mid << 32);
    uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    // The quotient would need more than 64 bits. For 2^40 x 2^40, hi is 2^16: c = 2^16 saturates,
    // while c = 2^20 goes on and gives 2^60.
    if (hi >= c) return UINT64_MAX;
    uint64_t q = 0;
    for (int i = 0; i < 64; ++i) {
        const bool carry = (hi >> 63) != 0;
        hi = (hi << 1) | (lo >> 63);
        lo <<= 1;
        q <<= 1;
        // The carry is the 65th bit of the shifted remainder. When it is set, the remainder
        // exceeds c even if hi looks smaller, and the unsigned subtraction wraps to the right
        // value.
        if (carry || hi >= c) {
            hi -= c;
            q |= 1;
        }
    }
    return q;
}
