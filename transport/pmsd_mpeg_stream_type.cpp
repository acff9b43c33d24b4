// MPEG stream-type probe. Transport streams are recognised by sync bytes (0x47) that repeat
// at the packet size, tried first for 188-byte and then for 192-byte packets; the probe skips
// over each packet it verifies instead of reading it. A 0xFF where a sync byte belongs starts
// the search again without counting a lost sync, since stuffing is not a broken packet.
// Program streams are recognised by walking their start codes and skipping each packet by its
// length. Every read stays inside the probe window; a length that points past the window or
// past the end of the file ends the walk like the end of the data, it does not fail the probe.
#include "transport/pmsd_mpeg_stream_type.h"

#include <algorithm>

#include "transport/pmsd_mpeg_file_reader_private.h"
#include "util/pu_file.h"
#include "util/pu_log.h"

namespace {

const char k_tag[] = "pmsd_mpeg_file_transporter";

constexpr uint8_t k_sync = 0x47;
constexpr uint8_t k_stuffing = 0xFF;
constexpr uint32_t k_ts_buffer = 2048;
constexpr uint32_t k_ps_buffer = 8192;
constexpr uint64_t k_miss_divisor = 8192;
constexpr uint64_t k_max_misses = 12;
constexpr uint32_t k_prefix_bytes = 384;  // two 192-byte packets

enum class probe { found, not_found, error };

// The transport-stream probe for packet size p over the first window bytes.
probe ts_probe(int fd, uint64_t size, uint64_t window, uint32_t p, uint32_t *sync_offset) {
    uint8_t memory[k_ts_buffer];
    pmsd_mpeg_file_reader r;
    if (pmsd_mpeg_file_reader_init(&r, fd, memory, sizeof memory, 0, window, window) ==
        pmsd_mpeg_read::error)
        return probe::error;
    const uint64_t tolerated = std::min(size / k_miss_divisor, k_max_misses);
    // The last position at which a sync byte can still be checked against the next packet.
    const int64_t limit = static_cast<int64_t>(window) - static_cast<int64_t>(p);
    uint64_t misses = 0;
    bool synced = false;
    *sync_offset = 0;
    for (;;) {
        // Search: a sync byte within p bytes, a 0xFF giving a fresh allowance.
        uint32_t passed = 0;
        uint64_t sync_pos = 0;
        for (;;) {
            sync_pos = pmsd_mpeg_file_reader_pos(&r);
            if (sync_pos >= window) return synced ? probe::found : probe::not_found;
            uint8_t b = 0;
            const pmsd_mpeg_read got = pmsd_mpeg_file_reader_byte(&r, &b);
            if (got == pmsd_mpeg_read::error) return probe::error;
            if (got == pmsd_mpeg_read::end) return synced ? probe::found : probe::not_found;
            if (b == k_stuffing) {
                passed = 0;
            } else if (b == k_sync) {
                break;
            } else if (++passed >= p) {
                return probe::not_found;
            }
        }
        // Verify packet after packet.
        for (;;) {
            if (static_cast<int64_t>(sync_pos) > limit) return probe::found;
            const pmsd_mpeg_read skipped = pmsd_mpeg_file_reader_skip(&r, p - 1);
            if (skipped == pmsd_mpeg_read::error) return probe::error;
            const uint64_t pos = pmsd_mpeg_file_reader_pos(&r);
            uint8_t b = 0;
            // The next sync byte lies at the window's end: the last packet is taken on trust,
            // as one that starts past the limit is.
            const pmsd_mpeg_read got = skipped == pmsd_mpeg_read::end
                                           ? pmsd_mpeg_read::end
                                           : pmsd_mpeg_file_reader_byte(&r, &b);
            if (got == pmsd_mpeg_read::error) return probe::error;
            if (got == pmsd_mpeg_read::end) return probe::found;
            if (b == k_stuffing) break;
            if (b != k_sync) {
                if (++misses > tolerated) return probe::not_found;
                break;
            }
            *sync_offset = static_cast<uint32_t>(pos % p);
            synced = true;
            sync_pos = pos;
        }
    }
}

// The program-stream probe: 0 (none), 1 (an MPEG-1 pack seen) or 2 (MPEG-2 packs only).
probe ps_probe(int fd, uint64_t window, pmsd_mpeg_stream_type *type) {
    uint8_t memory[k_ps_buffer];
    pmsd_mpeg_file_reader r;
    if (pmsd_mpeg_file_reader_init(&r, fd, memory, sizeof memory, 0, window, window) ==
        pmsd_mpeg_read::error)
        return probe::error;
    const int64_t limit = static_cast<int64_t>(window) - 4;
    bool pack_seen = false;
    bool mpeg1_seen = false;
    const auto answer = [&]() {
        // Only pack headers make a program stream: packets of other kinds alone do not.
        *type = !pack_seen   ? pmsd_mpeg_stream_type_none
                : mpeg1_seen ? pmsd_mpeg_stream_type_ps_mpeg1
                             : pmsd_mpeg_stream_type_ps_mpeg2;
        return probe::found;
    };
    for (;;) {
        if (static_cast<int64_t>(pmsd_mpeg_file_reader_pos(&r)) > limit) return answer();
        uint8_t code = 0;
        uint64_t at = 0;
        pmsd_mpeg_read got = pmsd_mpeg_file_reader_next_start_code(&r, &code, &at);
        if (got == pmsd_mpeg_read::ok) {
            if (code == 0xBA) {
                uint8_t b = 0;
                got = pmsd_mpeg_file_reader_byte(&r, &b);
                if (got == pmsd_mpeg_read::ok) {
                    if ((b & 0xC0) == 0x00) {
                        got = pmsd_mpeg_file_reader_skip(&r, 7);
                        pack_seen = mpeg1_seen = true;
                    } else if ((b & 0xC0) == 0x40) {
                        got = pmsd_mpeg_file_reader_skip(&r, 8);
                        if (got == pmsd_mpeg_read::ok) got = pmsd_mpeg_file_reader_byte(&r, &b);
                        if (got == pmsd_mpeg_read::ok) got = pmsd_mpeg_file_reader_skip(&r, b & 7);
                        pack_seen = true;
                    } else {
                        *type = pmsd_mpeg_stream_type_none;
                        return probe::found;
                    }
                }
            } else if (code >= 0xBB) {
                uint8_t len[2];
                got = pmsd_mpeg_file_reader_fill(&r, len, 2);
                if (got == pmsd_mpeg_read::ok)
                    got = pmsd_mpeg_file_reader_skip(&r, (uint32_t{len[0]} << 8) | len[1]);
            }
        }
        if (got == pmsd_mpeg_read::error) return probe::error;
        if (got == pmsd_mpeg_read::end) return answer();
    }
}

}  // namespace

pu_bool pmsd_mpeg_file_transporter_get_stream_type(int fd, uint64_t size,
                                                   pmsd_mpeg_stream_type *type) {
    *type = pmsd_mpeg_stream_type_none;
    const uint64_t window = std::min<uint64_t>(size, PMSD_MPEG_PROBE_WINDOW);
    uint32_t offset = 0;
    probe got = ts_probe(fd, size, window, 188, &offset);
    if (got == probe::found) {
        *type = offset == 0 ? pmsd_mpeg_stream_type_ts_188 : pmsd_mpeg_stream_type_ts_other;
        return true;
    }
    if (got == probe::not_found) {
        got = ts_probe(fd, size, window, 192, &offset);
        if (got == probe::found) {
            if (offset != 4) {
                *type = pmsd_mpeg_stream_type_ts_other;
                return true;
            }
            uint8_t prefix[k_prefix_bytes];
            size_t have = 0;
            if (!pu_file_seek_set(fd, 0, nullptr)) {
                got = probe::error;
            } else {
                while (have < sizeof prefix) {
                    size_t n = 0;
                    if (!pu_file_read(fd, prefix + have, sizeof prefix - have, &n) || n == 0) break;
                    have += n;
                }
                if (have < sizeof prefix) {
                    pu_log_ev(k_tag, "the first two packets cannot be read (%zu bytes)", have);
                    return false;
                }
                const auto zero = [](const uint8_t *b) { return (b[0] | b[1] | b[2] | b[3]) == 0; };
                *type = zero(prefix) && zero(prefix + 192) ? pmsd_mpeg_stream_type_ts_192_zero
                                                           : pmsd_mpeg_stream_type_ts_192_stamped;
                return true;
            }
        }
    }
    if (got == probe::not_found) got = ps_probe(fd, window, type);
    if (got == probe::error) {
        pu_log_e(k_tag, "the stream type cannot be probed: reading the file failed");
        return false;
    }
    return true;
}

pu_bool pmsd_mpeg_file_transporter_get_op_value(const char *path, uint32_t duration,
                                                const char **op) {
    int fd = -1;
    if (!pu_file_open_read(&fd, path)) {
        pu_log_ev(k_tag, "cannot open %s", path);
        return false;
    }
    pu_file_status status;
    pmsd_mpeg_stream_type type = pmsd_mpeg_stream_type_none;
    bool ok = pu_file_get_fstatus(fd, &status);
    if (!ok) pu_log_ev(k_tag, "cannot read the status of %s", path);
    ok = ok && pmsd_mpeg_file_transporter_get_stream_type(fd, status.size, &type);
    pu_file_close(fd);
    if (!ok) return false;
    *op = duration != 0 && type >= pmsd_mpeg_stream_type_ps_mpeg1 &&
                  type <= pmsd_mpeg_stream_type_ts_192_stamped
              ? "11"
              : "01";
    return true;
}
