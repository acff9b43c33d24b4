// The ASF walk and the positioning by index entries and send times (see the header).
#include "transport/pmsd_wm_file_transporter_file_info.h"

#include <string.h>
#include <unistd.h>

#include "media/pmedia_wm_info.h"
#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "pmsd_wm_file_transporter_file_info";
// A 16-byte GUID and an 8-byte little-endian size start an ASF object.
constexpr uint64_t kObjectHead = 24;
constexpr uint64_t kHeaderObjectFixed = 30;
constexpr uint64_t kDataObjectFixed = 50;
constexpr uint64_t kSimpleIndexFixed = 56;
constexpr uint64_t kFilePropertiesFixed = 100;
constexpr uint64_t kIndexEntry = 6;
constexpr uint64_t kHundredNsPerMs = 10000;

// The values are positions in asf_object_guids, which guid_index returns; they must follow the
// order of that table.
enum : uint32_t { kHeader = 0, kData = 1, kSimpleIndex = 2, kFileProperties = 6 };

// Loops because pread may deliver less than asked for. End of file counts as failure, so the
// caller gets the full n bytes or false. The descriptor's own offset is not moved.
bool read_at(int fd, uint64_t offset, void *out, size_t n) {
    uint8_t *p = static_cast<uint8_t *>(out);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

// Reads from the highest byte down: the bytes 34 12 (hex) give 0x1234. At most 8 bytes fit the
// result.
uint64_t le(const uint8_t *p, unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = bytes; i > 0; --i) v = (v << 8) | p[i - 1];
    return v;
}

int32_t guid_index(const uint8_t *guid) {
    for (uint32_t i = 0; i < PMEDIA_WM_ASF_OBJECT_GUID_COUNT; ++i) {
        if (memcmp(asf_object_guids[i].bytes, guid, 16) == 0) return static_cast<int32_t>(i);
    }
    return -1;
}

// Smallest size that walk accepts for an object. It keeps the later fixed-size reads inside the
// object and, being at least 24, makes each step of the walk advance.
uint64_t fixed_part(int32_t index) {
    switch (index) {
        case kHeader:
            return kHeaderObjectFixed;
        case kData:
            return kDataObjectFixed;
        case kSimpleIndex:
            return kSimpleIndexFixed;
        case kFileProperties:
            return kFilePropertiesFixed;
        default:
            return kObjectHead;
    }
}

// Fills info from the objects met. An odd object ends the walk with true, so the caller must check
// what was found; false means a failed read of a needed object or a broadcast file.
bool walk(pmsd_wm_file_transporter_file_info *info, int fd) {
    uint64_t pos = 0;
    while (pos + kObjectHead <= info->file_size) {
        uint8_t head[kObjectHead];
        if (!read_at(fd, pos, head, sizeof head)) break;
        const int32_t index = guid_index(head);
        const uint64_t size = le(head + 16, 8);
        // The size is compared with the bytes left instead of adding it to pos, which a huge
        // 64-bit size would overflow. The loop condition guarantees pos <= file_size here.
        if (index < 0 || size < fixed_part(index) || size > info->file_size - pos) break;
        if (index == kHeader) {
            pos += kHeaderObjectFixed;  // its children follow as if they were top-level
            continue;
        }
        if (index == kData) {
            info->data_object_position = pos;
        } else if (index == kSimpleIndex && info->index_object_position == 0) {
            uint8_t b[kSimpleIndexFixed - kObjectHead];
            // b starts after the 24-byte head, so b + 16 skips the 16-byte file ID, and the gap
            // between the interval and the entry count is the 4-byte maximum packet count.
            if (!read_at(fd, pos + kObjectHead, b, sizeof b)) return false;
            info->index_object_position = pos;
            info->index_entry_time_interval = le(b + 16, 8);
            info->index_entry_count = static_cast<uint32_t>(le(b + 28, 4));
        } else if (index == kFileProperties) {
            uint8_t b[kFilePropertiesFixed - kObjectHead];
            // Offsets are again relative to the end of the head. Play and send durations are
            // stored in 100-ns units and divided down to ms, while the preroll is already in ms.
            if (!read_at(fd, pos + kObjectHead, b, sizeof b)) return false;
            info->data_packet_count = le(b + 32, 8);
            info->play_duration = le(b + 40, 8) / kHundredNsPerMs;
            info->send_duration = le(b + 48, 8) / kHundredNsPerMs;
            info->preroll = le(b + 56, 8);
            const uint32_t flags = static_cast<uint32_t>(le(b + 64, 4));
            info->minimum_data_packet_size = static_cast<uint32_t>(le(b + 68, 4));
            info->maximum_data_packet_size = static_cast<uint32_t>(le(b + 72, 4));
            if ((flags & 1u) != 0) {
                pu_log_wv(kTag,
                          "the file is a broadcast (its properties have the broadcast flag): it "
                          "has no fixed duration to seek in");
                return false;
            }
        }
        pos += size;
    }
    return true;
}

// a × b / c; a product past 64 bits only estimates the packet that the steps then correct.
uint64_t scale(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product / c;
    const long double q = static_cast<long double>(a) * static_cast<long double>(b) / c;
    // Converting a floating value beyond the 64-bit range is undefined in C++, hence the clamp
    // first.
    return q >= 18446744073709551615.0L ? UINT64_MAX : static_cast<uint64_t>(q);
}

// Holds only for packets of one fixed size; get_range checks that minimum and maximum agree before
// any position is computed.
uint64_t packet_offset(const pmsd_wm_file_transporter_file_info *info, uint64_t n) {
    return info->data_object_position + kDataObjectFixed + n * info->minimum_data_packet_size;
}

// Index times include the preroll, so it is added first. With ms 5000, preroll 3000 and an
// interval of 10000000 (1 s), at becomes 80000000 and the entry is 8, or 9 with after set, which
// rounds the end up. The caller must rule out a zero interval and a zero entry count.
bool index_packet(const pmsd_wm_file_transporter_file_info *info, int fd, uint64_t ms, bool after,
                  uint64_t *packet) {
    uint64_t at = 0;
    uint64_t entry = UINT64_MAX;
    if (!__builtin_add_overflow(ms, info->preroll, &at) &&
        !__builtin_mul_overflow(at, kHundredNsPerMs, &at)) {
        entry = at / info->index_entry_time_interval + (after ? 1 : 0);
    }
    // Also catches the UINT64_MAX left by an overflowing time, which then means the last entry.
    if (entry > info->index_entry_count - 1u) entry = info->index_entry_count - 1u;
    uint8_t b[4];
    // An entry is a 4-byte packet number and a 2-byte packet count; the number alone is read.
    if (!read_at(fd, info->index_object_position + kSimpleIndexFixed + kIndexEntry * entry, b, 4))
        return false;
    *packet = le(b, 4);
    if (*packet >= info->data_packet_count) *packet = info->data_packet_count - 1;
    return true;
}

// Guesses the packet by proportion, then corrects it by real send times. With 1000 packets over
// 200000 ms, a start of 50000 gives packet 250 as the first guess. Needs a packet count and a send
// duration above 0.
bool audio_start(const pmsd_wm_file_transporter_file_info *info, int fd, uint32_t start,
                 uint64_t *packet) {
    const uint64_t last = info->data_packet_count - 1;
    uint64_t p = scale(info->data_packet_count, start, info->send_duration);
    if (p > last) p = last;
    uint32_t t = 0;
    if (!pmsd_wm_file_transporter_get_send_time(fd, info, p, &t)) return false;
    // Steps back until the packet is not later than start, or to packet 0.
    while (t > start && p > 0) {
        if (!pmsd_wm_file_transporter_get_send_time(fd, info, --p, &t)) return false;
    }
    while (t < start && p < last) {
        // Looks one packet ahead before moving, so that p stays on a packet sent before start and
        // nothing from the start time on is skipped.
        uint32_t next = 0;
        if (!pmsd_wm_file_transporter_get_send_time(fd, info, p + 1, &next)) return false;
        if (next >= start) break;
        ++p;
        t = next;
    }
    *packet = p;
    return true;
}

bool audio_end(const pmsd_wm_file_transporter_file_info *info, int fd, uint32_t end,
               uint64_t *packet) {
    const uint64_t last = info->data_packet_count - 1;
    uint64_t p = scale(info->data_packet_count, end, info->send_duration);
    if (p > last) p = last;
    uint32_t t = 0;
    if (!pmsd_wm_file_transporter_get_send_time(fd, info, p, &t)) return false;
    if (t < end) {
        // Stops at the first packet sent at or after end, or at the last one. With times 0, 100,
        // 200, 300 and end 250, a guess of packet 1 moves to packet 3, so packet 2 is the last one
        // sent.
        while (p < last && t < end) {
            if (!pmsd_wm_file_transporter_get_send_time(fd, info, ++p, &t)) return false;
        }
    } else {
        while (p > 0 && t > end) {
            if (!pmsd_wm_file_transporter_get_send_time(fd, info, --p, &t)) return false;
        }
    }
    *packet = p;
    return true;
}

}  // namespace

// Must run before the caller sets its fields, since it zeroes them too. Zero positions mean "not
// found", and walk relies on that to keep the first index object.
void pmsd_wm_file_transporter_file_info_init(pmsd_wm_file_transporter_file_info *info) {
    if (info != nullptr) *info = {};
}

pu_bool pmsd_wm_file_transporter_file_info_get_range(pmsd_wm_file_transporter_file_info *info,
                                                     int fd, const pmsd_time_range *time,
                                                     pu_http_range *range) {
    if (info == nullptr || time == nullptr || range == nullptr || fd < 0) return false;
    if (!walk(info, fd) || info->data_object_position == 0) return false;
    const uint32_t packet = info->minimum_data_packet_size;
    if (packet != info->maximum_data_packet_size || packet == 0) {
        pu_log_wv(kTag,
                  "cannot seek by time: the data packets of the file are not of one fixed size");
        return false;
    }
    // Only packets that lie in the file are ever looked at.
    const uint64_t first = info->data_object_position + kDataObjectFixed;
    // With first at 5050, a file of 105050 bytes and packets of 1000, 100 packets fit; a stated
    // count of 120 is cut to 100. An incomplete packet at the end is not counted.
    const uint64_t in_file = first < info->file_size ? (info->file_size - first) / packet : 0;
    if (info->data_packet_count > in_file) info->data_packet_count = in_file;
    // Both are needed above 0: count - 1 is used as the last packet and the send duration as a
    // divisor.
    if (info->data_packet_count == 0 || info->send_duration == 0) return false;

    uint64_t start_packet = 0;
    uint64_t end_packet = 0;
    if (info->is_video) {
        if (info->index_object_position == 0 || info->index_entry_count == 0 ||
            info->index_entry_time_interval == 0) {
            pu_log_wv(kTag, "cannot seek by time in the video: the file has no simple index");
            return false;
        }
        if (!index_packet(info, fd, time->start, false, &start_packet) ||
            !index_packet(info, fd, time->end, true, &end_packet)) {
            return false;
        }
    } else if (!audio_start(info, fd, time->start, &start_packet) ||
               !audio_end(info, fd, time->end, &end_packet)) {
        return false;
    }
    // Packet offsets are byte positions: with the Data Object at 5000 and packets of 1000, packets
    // 10 and 20 lie at 15050 and 25050, so the range starts at 15050 and is 10000 bytes long.
    const uint64_t start = time->start == 0 ? 0 : packet_offset(info, start_packet);
    const uint64_t end =
        time->end == info->duration ? info->file_size : packet_offset(info, end_packet);
    // Start and end falling on the same packet leave nothing to send and fail here.
    if (end <= start || end > info->file_size) return false;
    *range = {start, end - start, info->file_size};
    return true;
}

pu_bool pmsd_wm_file_transporter_get_send_time(int fd,
                                               const pmsd_wm_file_transporter_file_info *info,
                                               uint64_t index, uint32_t *send_time) {
    if (info == nullptr || send_time == nullptr || info->data_packet_count == 0) return false;
    if (index >= info->data_packet_count) index = info->data_packet_count - 1;
    // The packet's parsing information: at most 1 + 15 + 2 + 3 × 4 + 6 bytes.
    uint8_t b[40] = {};
    const uint64_t offset = packet_offset(info, index);
    const uint64_t left = info->file_size > offset ? info->file_size - offset : 0;
    // Near the file's end fewer than 40 bytes may be left; read_at would fail if asked for more
    // than there are.
    const size_t n = left < sizeof b ? static_cast<size_t>(left) : sizeof b;
    if (n == 0 || !read_at(fd, offset, b, n)) return false;
    size_t at = 0;
    uint8_t flags = b[at++];
    // The high bit marks error correction data before the parsing information; its length is in
    // the low four bits and it is skipped.
    if ((flags & 0x80) != 0) {
        if ((flags & 0x10) != 0) {
            pu_log_dv(kTag, "No Payload information");
            return false;
        }
        at += flags & 0x0f;
        flags = b[at++];
    }
    const uint8_t length_type = flags;
    ++at;  // property flags
    static constexpr size_t kSizes[4] = {0, 1, 2, 4};
    // Three optional fields precede the send time, each 0, 1, 2 or 4 bytes long by a two-bit code.
    // A packet starting 82 xx xx 08 (hex) has flags at 3, property flags at 4 and one byte of
    // padding length at 5, so the send time is at 6.
    at += kSizes[(length_type >> 5) & 3] + kSizes[(length_type >> 1) & 3] +
          kSizes[(length_type >> 3) & 3];
    // The 4-byte send time and the 2-byte duration after it must both lie in the bytes read.
    if (at + 6 > n) return false;
    *send_time = static_cast<uint32_t>(le(b + at, 4));
    return true;
}
