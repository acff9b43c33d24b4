// The MPEG parse: what a file holds (pmedia_mpeg_info_parse), the program-stream scan, the
// transport-stream scan of a bounded number of packets (pmedia_mpeg_ts_info_parse) with the
// values derived after it, and the duration step that measures a transport stream by its
// arrival stamps or its PCRs.
//
// Decisions a reader would not guess:
// - The scan reads as many packets as the pre-recording duration holds at the stream's bitrate
//   (3 000 000 bytes per second until the duration step knows it); the environment variable
//   that sets the duration is read once per process.
// - The duration step reads at most 200 000 packets: one pass over a small file, else 20
//   samples of 10 000 packets spread over the file, each extrapolated to the whole file.
// - PCR segments: two consecutive packets of PID 0x001E, a PCR that falls back other than by
//   a wrap of the 33-bit clock (the forward distance modulo 2^33 x 300 under a second), and a
//   forward step over a second each start a new segment; joined recordings are summed, not
//   given 26.5 hours for a fall.
// - Every size, clock span and product is 64-bit; a bitrate too large for its word saturates.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "media/mpeg/pmedia_mpeg_dlna.h"
#include "media/mpeg/pmedia_mpeg_es_private.h"
#include "media/mpeg/pmedia_mpeg_ts_source.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_stream.h"

namespace {

constexpr const char *kInfoTag = "pmedia_mpeg_info";
constexpr const char *kScanTag = "pmedia_mpeg_ts_info_parse";

constexpr uint32_t kBufferSize = 8192;
constexpr uint64_t kDefaultBytesPerSecond = 3000000;
constexpr uint32_t kDefaultPreRecSeconds = 45;
// The environment value is taken only as decimal digits up to this.
constexpr uint32_t kMaxPreRecSeconds = 86400;
// Sampling reads no more than the single pass may: 20 samples of 10 000 packets make the same 200
// 000.
constexpr uint64_t kOnePassPackets = 200000;
constexpr uint32_t kSamples = 20;
constexpr uint64_t kSamplePackets = 10000;
constexpr uint32_t kStampJumpMax = 1350000;  // 50 ms of the 27 MHz clock
constexpr uint64_t kTicksPerMs = 27000;
constexpr uint64_t kTicksPerSecond = 27000000;
// The longest a transport stream may go between two PCRs.
constexpr uint64_t kPcrIntervalMaxMs = 100;
// A PCR is a 33-bit count at 90 kHz times 300 plus an extension, so it returns to zero after 2^33
// x 300 ticks of 27 MHz, about 26.5 hours.
constexpr uint64_t kPcrModulus = (uint64_t{1} << 33) * 300;
constexpr uint16_t kPidDiscontinuity = 0x001E;
constexpr uint64_t kPtsModulus = uint64_t{1} << 33;

// Program-stream scan.
constexpr uint32_t kPackSearchSteps = 100000;
constexpr uint64_t kScanLimit = 1000000;
constexpr uint64_t kTailWindow = 2000000;
constexpr uint32_t kTailTries = 3;
constexpr uint32_t kPacketBufferSize = 2024;

const char *const kTtsMime = "video/vnd.dlna.mpeg-tts";
const char *const kMpegMime = "video/mpeg";

// a x b / c in 64 bits, through long double when the product does not fit; 0 when c is 0.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
    // The integer path is exact. The long double path may round, and it is clamped before the cast
    // because converting a value beyond the 64-bit range is undefined. With b = 8000, as in the
    // bitrate sums, it is needed only for sizes above about 2.3 x 10^15 bytes.
    if (c == 0) return 0;
    uint64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product / c;
    const long double q = static_cast<long double>(a) * static_cast<long double>(b) / c;
    return q >= static_cast<long double>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(q);
}

uint32_t saturate32(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

bool bit_set(const pmedia_mpeg_ts_info *ts, uint32_t n) {
    return pmedia_mpeg_bit_is_set(ts->presence, n);
}

void set_bit(pmedia_mpeg_ts_info *ts, uint32_t n) {
    pmedia_mpeg_bit_set(&ts->presence, n);
}

// One bad character or a value above the limit discards the whole text: "120" gives 120, but "90s"
// and "90000" both give 45. Testing the limit after each digit also bounds the next
// multiplication, so a long run of digits can't overflow the 32-bit value.
uint32_t read_pre_rec_seconds() {
    const char *text = getenv("PEMRA_MEDIA_MPEG_PRE_REC_DURATION_SEC");
    uint32_t value = 0;
    if (text && *text) {
        for (const char *p = text; *p; ++p) {
            if (*p < '0' || *p > '9') {
                value = 0;
                break;
            }
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            if (value > kMaxPreRecSeconds) {
                value = 0;
                break;
            }
        }
    }
    if (value == 0) value = kDefaultPreRecSeconds;
    pu_log_dv(kScanTag, "pre-rec duration: %u sec", value);
    return value;
}

// ---- program streams

// A forward reader over the file of a program stream.
struct ps_reader {
    int fd;
    // Set up only by ps_seek, so a reader must seek once before its first read. Its refill
    // callback keeps a pointer to fd in this same struct, so the reader must stay at one address
    // while in use.
    pu_input_buffer input;
    uint64_t position;  // of the next byte handed out
    uint8_t *memory;
};

pu_bool fd_refill(void *destination, uint32_t max, uint32_t *count, void *user) {
    size_t n = 0;
    // A successful read passes on its count even when that is 0, and only a failed read returns
    // false.
    if (!pu_file_read(*static_cast<int *>(user), destination, max, &n)) return false;
    *count = static_cast<uint32_t>(n);
    return true;
}

bool ps_seek(ps_reader *r, uint64_t offset) {
    uint64_t at = 0;
    // Landing at another offset counts as a failure, because position would then disagree with the
    // file and the limits in ps_scan are tested against it.
    if (!pu_file_seek_set(r->fd, offset, &at) || at != offset) return false;
    // Starting the buffer afresh drops bytes read ahead from the old place, which would otherwise
    // be handed out as if they came from the new offset.
    pu_input_buffer_init(&r->input, r->memory, kBufferSize, fd_refill, &r->fd);
    r->position = offset;
    return true;
}

bool ps_byte(ps_reader *r, uint8_t *b) {
    if (!pu_input_buffer_fill(&r->input, b, 1)) return false;
    ++r->position;
    return true;
}

bool ps_fill(ps_reader *r, uint8_t *d, uint32_t n) {
    if (!pu_input_buffer_fill(&r->input, d, n)) return false;
    r->position += n;
    return true;
}

bool ps_skip(ps_reader *r, uint32_t n) {
    if (!pu_input_buffer_skip(&r->input, n)) return false;
    r->position += n;
    return true;
}

// Slides a 4-byte window to the next start code, at most steps bytes; *code gets its last
// byte. The reader stands after the start code.
bool ps_next_start_code(ps_reader *r, uint64_t steps, uint8_t *code) {
    // All ones can't look like the 00 00 01 prefix, so no match is possible before four real bytes
    // have been shifted in. The three extra rounds fill the window: steps = 1 reads four bytes and
    // tests one full position. Bytes 00 00 01 BA give 0x000001BA, whose upper 24 bits match and
    // whose code is 0xBA.
    uint32_t window = 0xFFFFFFFFu;
    for (uint64_t i = 0; i < steps + 3; ++i) {
        uint8_t b = 0;
        if (!ps_byte(r, &b)) return false;
        window = (window << 8) | b;
        if ((window >> 8) == 0x000001u) {
            *code = static_cast<uint8_t>(window);
            return true;
        }
    }
    return false;
}

// The 33-bit time stamp of 5 bytes in the PTS syntax.
uint64_t read_stamp(const uint8_t *p) {
    // The stamp is split 3, 15 and 15 bits with a marker bit after each group, and the masks and
    // shifts drop the markers. Bytes 21 00 05 BF 21 give 4 << 14 = 65536, 191 << 7 = 24448 and 33
    // >> 1 = 16, together 90000, which is one second at 90 kHz.
    return (uint64_t{p[0] & 0x0Eu} << 29) | (uint64_t{p[1]} << 22) |
           (uint64_t{p[2] & 0xFEu} << 14) | (uint64_t{p[3]} << 7) | (p[4] >> 1);
}

// Where the payload of a PES packet (its bytes after the length field) begins, and its PTS.
bool pes_payload(const uint8_t *d, uint32_t n, uint32_t system_kind, uint32_t *start, uint64_t *pts,
                 bool *has_pts) {
    *has_pts = false;
    // An MPEG-1 packet has no header length, so the header is walked: stuffing bytes of 0xFF, an
    // optional two-byte buffer field starting with bits 01, then a byte whose high half tells PTS
    // alone (5 bytes) or PTS with DTS (10 bytes). A lead byte of another form is left as the first
    // payload byte.
    if (system_kind == 1) {
        uint32_t i = 0;
        while (i < n && d[i] == 0xFF) ++i;
        if (i < n && (d[i] & 0xC0) == 0x40) i += 2;
        // This also catches a buffer field that moved i past the end and a packet holding nothing
        // but stuffing.
        if (i >= n) return false;
        if ((d[i] & 0xF0) == 0x20) {
            if (i + 5 > n) return false;
            *pts = read_stamp(d + i);
            *has_pts = true;
            i += 5;
        } else if ((d[i] & 0xF0) == 0x30) {
            if (i + 10 > n) return false;
            *pts = read_stamp(d + i);
            *has_pts = true;
            i += 10;
        } else if (d[i] == 0x0F) {
            i += 1;
        }
        *start = i;
        return i <= n;
    }
    // An MPEG-2 header states its own length in the third byte, so optional fields after the PTS
    // need no decoding. The PTS lies in bytes 3 to 7, hence the demand for eight bytes before it
    // is read. With d[2] = 5 the payload starts at byte 8.
    if (n < 3) return false;
    if ((d[1] & 0x80) && n >= 8) {
        *pts = read_stamp(d + 3);
        *has_pts = true;
    }
    *start = 3u + d[2];
    return *start <= n;
}

// Frames per second times 1000, indexed by the four-bit frame rate code of a sequence header.
// Having all 16 entries lets the masked code index it without a range test; codes without a rate
// give 0.
constexpr uint32_t kFrameRates[16] = {0,     23976, 24000, 25000, 29970, 30000, 50000, 59940,
                                      60000, 0,     0,     0,     0,     0,     0,     0};

// A video entry from the sequence header at d (its start code included) of n bytes.
bool video_entry(const uint8_t *d, uint32_t n, pmedia_mpeg_video_stream *v) {
    // Eight bytes cover size, aspect and frame rate; the bitrate is read only when at least twelve
    // are there and stays 0, meaning unknown, in a shorter piece.
    if (n < 8) return false;
    // Width and height are 12 bits each and share the middle byte. Bytes 2D 01 E0 give 0x2D0 = 720
    // and 0x1E0 = 480.
    v->width = static_cast<uint16_t>((d[4] << 4) | (d[5] >> 4));
    v->height = static_cast<uint16_t>(((d[5] & 0x0F) << 8) | d[6]);
    const uint8_t aspect = d[7] >> 4;
    v->aspect_code = aspect >= 1 && aspect <= 4 ? aspect : 0;
    v->frame_rate = kFrameRates[d[7] & 0x0F];
    v->bitrate = 0;
    if (n >= 12) {
        // The rate is an 18-bit count of 400 bits per second, so 15000 means 6 000 000. All ones
        // marks a variable rate and is kept as 0, for unknown. The largest other value times 400
        // still fits 32 bits.
        const uint32_t value = (uint32_t{d[8]} << 10) | (uint32_t{d[9]} << 2) | (d[10] >> 6);
        v->bitrate = value == 0x3FFFF ? 0 : value * 400u;
    }
    return true;
}

// Returns the offset of the first match, or -1, also when the data is shorter than the pattern.
// The result is signed so that -1 can't be confused with a match at 0.
int64_t find_bytes(const uint8_t *d, uint32_t n, std::initializer_list<uint8_t> pattern) {
    const uint32_t m = static_cast<uint32_t>(pattern.size());
    for (uint32_t i = 0; i + m <= n; ++i)
        if (std::equal(pattern.begin(), pattern.end(), d + i)) return i;
    return -1;
}

bool has_stream(const pmedia_mpeg_info *info, bool video, uint8_t id) {
    const uint32_t n = video ? info->video_count : info->audio_count;
    for (uint32_t i = 0; i < n; ++i)
        if ((video ? info->video[i].stream_id : info->audio[i].stream_id) == id) return true;
    return false;
}

// The first byte pair that looks like a frame sync decides: the function either adds an entry from
// that header or gives up on this packet. Without an entry the stream id stays unknown to
// has_stream, so ps_scan tries the stream's next packet. The caller must have checked that the
// audio array has room.
void add_mpeg_audio(pmedia_mpeg_info *info, uint8_t id, const uint8_t *d, uint32_t n) {
    for (uint32_t i = 0; i + 4 <= n; ++i) {
        if (d[i] != 0xFF || d[i + 1] < 0xF0) continue;
        const uint8_t mpeg_id = (d[i + 1] >> 3) & 1;
        const uint8_t code = (d[i + 1] >> 1) & 3;
        if (code != 3 && code != 2) return;  // Layer III and reserved are not taken
        const uint32_t kbps = pmedia_mpeg_audio_bitrate(mpeg_id, code, d[i + 2] >> 4);
        const uint32_t rate = pmedia_mpeg_audio_sampling_frequency(mpeg_id, (d[i + 2] >> 2) & 3);
        if (kbps == 0) return;
        pmedia_mpeg_audio_stream &a = info->audio[info->audio_count++];
        a = pmedia_mpeg_audio_stream{};
        a.stream_id = id;
        a.kind = 1;
        a.layer_or_bits = code == 3 ? 1 : 2;
        a.bitrate = kbps * 1000u;
        a.sampling_rate = rate;
        // Channel mode 3 is single channel; stereo, joint stereo and dual channel all count as
        // two.
        a.channels = (d[i + 3] >> 6) == 3 ? 1 : 2;
        return;
    }
}

void add_private_audio(pmedia_mpeg_info *info, const uint8_t *d, uint32_t n) {
    if (n < 1) return;
    const uint8_t sub = d[0];
    // All private audio shares stream id 0xBD, so streams are told apart by the substream id in
    // the first payload byte, and the test for duplicates has to wait until here.
    if (has_stream(info, false, sub)) return;
    if (sub >= 0x80 && sub <= 0x87) {
        const int64_t at = find_bytes(d + 1, n - 1, {0x0B, 0x77});
        // sync[4] is read next and lies at d[at + 5], so at least at + 6 bytes are needed. A sync
        // word too near the end of the packet is given up, and a later packet can still supply the
        // stream.
        if (at < 0 || static_cast<uint32_t>(at) + 1 + 5 > n) return;
        const uint8_t *sync = d + 1 + at;
        const uint32_t left = n - 1 - static_cast<uint32_t>(at);
        const uint8_t code = sync[4] & 0x3F;
        static constexpr uint16_t kKbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                               192, 224, 256, 320, 384, 448, 512, 576, 640};
        // Two neighbouring frame size codes share one bitrate, so the 19 table entries serve codes
        // 0 to 37 and a larger one would index past the table. Code 28 picks entry 14, which is
        // 384 kbit/s.
        if (code > 37) return;
        pmedia_mpeg_audio_stream &a = info->audio[info->audio_count++];
        a = pmedia_mpeg_audio_stream{};
        a.stream_id = sub;
        a.kind = 2;
        a.bitrate = kKbps[code >> 1] * 1000u;
        static constexpr uint32_t kRates[4] = {48000, 44100, 32000, 0};
        a.sampling_rate = kRates[sync[4] >> 6];
        // acmod leads byte 6; the mixing levels it implies come before lfeon.
        if (left >= 8) {
            // The position of the low-frequency bit depends on the channel mode, since each mixing
            // field present shifts it by two. For mode 7 the centre and surround fields put it at
            // 3 + 2 + 2 = 7, so byte 6 = 0xE1 gives 5 + 1 = 6 channels. With fewer than eight
            // bytes from the sync word, channels stays 0.
            static constexpr uint32_t kFull[8] = {2, 1, 2, 3, 3, 4, 4, 5};
            const uint16_t bits = static_cast<uint16_t>(sync[6] << 8 | sync[7]);
            const uint32_t acmod = bits >> 13;
            uint32_t pos = 3;
            if ((acmod & 1) && acmod != 1) pos += 2;
            if (acmod & 4) pos += 2;
            if (acmod == 2) pos += 2;
            a.channels = kFull[acmod] + ((bits >> (15 - pos)) & 1u);
        }
        return;
    }
    // LPCM has no sync word; its format sits at a fixed place, so six bytes are enough. A format
    // byte of 0x01 means 16 bits, 48000 Hz and two channels, and the bitrate is their product, 1
    // 536 000. Codes whose table entry is 0 add no stream.
    if (sub >= 0xA0 && sub <= 0xA7 && n >= 1 + 5) {
        const uint8_t b = d[5];
        static constexpr uint32_t kBits[4] = {16, 20, 24, 0};
        static constexpr uint32_t kRates[4] = {48000, 96000, 0, 0};
        const uint32_t bits = kBits[b >> 6], rate = kRates[(b >> 4) & 3];
        if (!bits || !rate) return;
        pmedia_mpeg_audio_stream &a = info->audio[info->audio_count++];
        a = pmedia_mpeg_audio_stream{};
        a.stream_id = sub;
        a.kind = 3;
        a.layer_or_bits = bits;
        a.sampling_rate = rate;
        a.channels = (b & 7u) + 1u;
        a.bitrate = bits * rate * a.channels;
    }
}

// The largest PTS of the first video stream's packets from offset to the end of the file.
bool ps_tail_pts(ps_reader *r, uint64_t offset, uint8_t video_id, uint32_t system_kind,
                 uint64_t *last) {
    if (!ps_seek(r, offset)) return false;
    // The largest stamp is kept instead of the last one because video packets come in decoding
    // order, where a later packet may carry an earlier display time.
    bool found = false;
    uint8_t code = 0;
    uint8_t header[32];
    // ps_next_start_code adds 3 to its step count, so this is the largest count that doesn't wrap
    // to a tiny one. In effect the search runs to the end of the file.
    while (ps_next_start_code(r, UINT64_MAX - 3, &code)) {
        // Codes below 0xBC are not followed by a packet length that can be skipped, so the search
        // simply goes on byte by byte.
        if (code < 0xBC) continue;
        uint8_t len[2];
        if (!ps_fill(r, len, 2)) break;
        const uint32_t n = (uint32_t{len[0]} << 8) | len[1];
        if (code != video_id) {
            if (!ps_skip(r, n)) break;
            continue;
        }
        // The PES header of an MPEG-1 packet may hold 16 stuffing bytes and a 12-byte field set.
        const uint32_t take = std::min<uint32_t>(n, sizeof header);
        // Only the head of the packet is kept and the rest is skipped by its length, so that start
        // codes inside the video data aren't visited. A packet cut off by the end of the file ends
        // the loop, and the largest stamp found so far still counts.
        if (!ps_fill(r, header, take) || !ps_skip(r, n - take)) break;
        uint32_t start = 0;
        uint64_t pts = 0;
        bool has = false;
        if (pes_payload(header, take, system_kind, &start, &pts, &has) && has &&
            (!found || pts > *last)) {
            *last = pts;
            found = true;
        }
    }
    return found;
}

bool ps_scan(pmedia_mpeg_info *info, ps_reader *r, uint64_t size, bool fast) {
    uint8_t code = 0;
    if (!ps_seek(r, 0) || !ps_next_start_code(r, kPackSearchSteps, &code)) return false;
    // Other start codes may come before the first pack. Checking the position in each round bounds
    // the whole search, as each call alone could go another 100 000 steps.
    while (code != 0xBA) {
        if (r->position > kPackSearchSteps || !ps_next_start_code(r, kPackSearchSteps, &code))
            return false;
    }
    // position stands after the four bytes of the start code, so this is where the code itself
    // begins.
    const uint64_t first_pack = r->position - 4;
    uint8_t pack[8];
    if (!ps_fill(r, pack, sizeof pack)) return false;
    // An MPEG-1 pack starts with bits 0010 and an MPEG-2 pack with 01, so the top two bits
    // separate them: 0 or 1. Any other value is refused, because everything later depends on
    // knowing which packet header syntax to walk.
    const uint8_t form = pack[0] >> 6;
    if (form > 1) return false;
    info->system_kind = form == 0 ? 1 : 2;
    if (info->system_kind == 1)
        info->mux_rate =
            (uint32_t{pack[5] & 0x7Fu} << 15) | (uint32_t{pack[6]} << 7) | (pack[7] >> 1);
    // The buffer grows to the largest packet met and is then reused. A packet length has 16 bits,
    // so it never exceeds 65535 bytes.
    std::vector<uint8_t> packet(kPacketBufferSize);
    bool first_pack_seen = false, has_first_pts = false;
    uint64_t first_pts = 0;
    // The limit is tested between start codes, so a packet begun before it is still read in full.
    while (r->position <= kScanLimit) {
        if (!ps_next_start_code(r, kScanLimit, &code)) break;
        if (code <= 0xB9) continue;
        if (code == 0xBA) {
            if (!first_pack_seen) {
                // The search above already consumed the first pack's start code, so the first one
                // met here belongs to the following pack, and the value is the distance between
                // the two. With packs of 2048 bytes, position is 2052 after the second code when
                // the first began at 0, and 2052 - 4 - 0 = 2048.
                info->first_pack_offset = saturate32(r->position - 4 - first_pack);
                first_pack_seen = true;
            }
            continue;
        }
        if (code == 0xBB) {
            uint8_t header[6];
            // One header with the fixed flag clear settles the answer, so later headers are not
            // read. Six bytes reach exactly the flag: two of length, three of rate bound, then the
            // byte holding it. The rest of the header is passed over by the next start code
            // search.
            if (info->variable_rate == 0) {
                if (!ps_fill(r, header, sizeof header)) break;
                if (!(header[5] & 0x02)) info->variable_rate = 1;
            }
            continue;
        }
        uint8_t len[2];
        if (!ps_fill(r, len, 2)) break;
        const uint32_t n = (uint32_t{len[0]} << 8) | len[1];
        if (packet.size() < n) packet.resize(n);
        if (!ps_fill(r, packet.data(), n)) break;
        const uint8_t *d = packet.data();
        // A stream is entered only when one of its packets holds a sequence header; until then
        // each packet with that id is searched. The capacity test keeps video_count within the
        // fixed array.
        if (code >= 0xE0 && code <= 0xEF && !has_stream(info, true, code) &&
            info->video_count < PMEDIA_MPEG_MAX_PS_STREAMS) {
            const int64_t at = find_bytes(d, n, {0x00, 0x00, 0x01, 0xB3});
            pmedia_mpeg_video_stream v{};
            if (at >= 0 && video_entry(d + at, n - static_cast<uint32_t>(at), &v)) {
                v.stream_id = code;
                info->video[info->video_count++] = v;
            }
        } else if (code >= 0xC0 && code <= 0xDF && !has_stream(info, false, code) &&
                   info->audio_count < PMEDIA_MPEG_MAX_PS_STREAMS) {
            uint32_t start = 0;
            uint64_t pts = 0;
            bool has = false;
            if (pes_payload(d, n, info->system_kind, &start, &pts, &has))
                add_mpeg_audio(info, code, d + start, n - start);
        } else if (code == 0xBD && info->system_kind == 2 &&
                   info->audio_count < PMEDIA_MPEG_MAX_PS_STREAMS) {
            uint32_t start = 0;
            uint64_t pts = 0;
            bool has = false;
            if (pes_payload(d, n, 2, &start, &pts, &has))
                add_private_audio(info, d + start, n - start);
        }
        // This comes after the stream was possibly added, so the very packet that introduced the
        // first video stream can supply the starting stamp. ps_tail_pts later follows the same
        // stream id, as the two stamps must belong to one stream.
        if (!has_first_pts && info->video_count > 0 && code == info->video[0].stream_id) {
            uint32_t start = 0;
            bool has = false;
            if (pes_payload(d, n, info->system_kind, &start, &first_pts, &has) && has)
                has_first_pts = true;
        }
    }
    if (!has_first_pts || info->video_count == 0) return false;
    // A fast parse keeps the streams found but does not measure, leaving duration_ms and bitrate
    // as they were on entry.
    if (fast) return true;
    uint64_t last_pts = 0;
    bool has_last = false;
    // The windows are 2, 4 and 6 million bytes from the end, each read through to the end of the
    // file. A wider one is tried only when the one before held no stamp of the video stream, and a
    // file smaller than the window is read from its start.
    for (uint32_t k = 1; k <= kTailTries && !has_last; ++k) {
        const uint64_t back = kTailWindow * k;
        has_last = ps_tail_pts(r, size > back ? size - back : 0, info->video[0].stream_id,
                               info->system_kind, &last_pts);
    }
    if (!has_last) return false;
    // The unsigned difference modulo 2^33 stays right when the clock wrapped once in between. From
    // 8589934000 to 500 it is 592 + 500 = 1092 ticks, which at 90 per millisecond gives 12 ms.
    const uint64_t span = (last_pts - first_pts) % kPtsModulus;
    info->duration_ms = saturate32(span / 90);
    // A duration of 0 would make mul_div return 0 and so lose the bitrate, hence at least 1 ms.
    if (info->duration_ms == 0) info->duration_ms = 1;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < info->video_count; ++i) sum += info->video[i].bitrate;
    for (uint32_t i = 0; i < info->audio_count; ++i) sum += info->audio[i].bitrate;
    const uint64_t by_size = mul_div(size, 8000, info->duration_ms);
    // The size gives the average over everything in the file, including multiplex overhead, so the
    // sum of the stream rates may cap it. For 60 000 000 bytes in 80 000 ms by_size is 6 000 000,
    // and streams of 4 000 000 and 192 000 lower the result to 4 192 000. When the first video
    // rate is unknown the sum would be too small, so the size alone decides.
    info->bitrate = saturate32(info->video[0].bitrate == 0 ? by_size : std::min(by_size, sum));
    return true;
}

// ---- duration step

struct pcr_segment {
    // start and end bound the packets the segment answers for, both included, while first_index
    // and last_index bound the part between its first and last PCR. pcr_estimate scales the time
    // of the second range to the first.
    uint64_t start;  // packet indexes from the start of the file
    uint64_t end;
    uint64_t first_pcr, last_pcr;
    uint64_t first_index, last_index;
    uint32_t pcrs;
    uint64_t wraps;
};

bool packet_pcr(const uint8_t *p, uint64_t *pcr) {
    // The PCR is there only when the packet has an adaptation field (control values 2 and 3), the
    // field has room for its flag byte and six PCR bytes, and the PCR flag is set.
    const uint8_t afc = (p[3] >> 4) & 3;
    if ((afc != 2 && afc != 3) || p[4] < 7 || !(p[5] & 0x10)) return false;
    // The 33-bit base counts at 90 kHz and the nine-bit extension at 27 MHz. A base of 90000 with
    // extension 0 gives 27 000 000 ticks, one second.
    const uint64_t base = (uint64_t{p[6]} << 25) | (uint64_t{p[7]} << 17) | (uint64_t{p[8]} << 9) |
                          (uint64_t{p[9]} << 1) | (p[10] >> 7);
    *pcr = base * 300 + ((uint64_t{p[10]} & 1) << 8 | p[11]);
    return true;
}

// One sample's estimate of the whole file's duration in ms from its PCR segments; false when
// no segment has two PCRs. When the sample is the whole file, the packets before its first PCR
// and after its last stand for at most one PCR interval (100 ms) each: a muxer flushes its
// buffered packets after the last PCR in a burst, which the mean rate would count as playing
// time.
bool pcr_estimate(std::vector<pcr_segment> &segments, uint64_t last_packet, bool whole_file,
                  uint64_t *estimate) {
    if (segments.empty()) return false;
    // Stretching the outer segments to the first and last packet of the file makes one sample
    // answer for the whole file, even if it was read from the middle. That is why duration_step
    // averages the samples and does not add them.
    segments.front().start = 0;
    segments.back().end = last_packet;
    std::vector<pcr_segment> kept;
    uint64_t pending_start = UINT64_MAX;  // dropped segments before the first kept one
    for (const pcr_segment &s : segments) {
        // A segment with fewer than two PCRs has no measurable rate. Its packets are given to the
        // kept segment before it or, at the beginning, to the first kept one, so they are timed at
        // a neighbour's rate and not lost.
        if (s.pcrs >= 2) {
            kept.push_back(s);
            if (pending_start != UINT64_MAX) {
                kept.back().start = pending_start;
                pending_start = UINT64_MAX;
            }
        } else if (!kept.empty()) {
            kept.back().end = s.end;
        } else if (pending_start == UINT64_MAX) {
            pending_start = s.start;
        }
    }
    if (kept.empty()) return false;
    uint64_t total = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        const pcr_segment &s = kept[i];
        // Each wrap adds the clock's period; the last PCR may lie below the first.
        const uint64_t span = (s.wraps * kPcrModulus + s.last_pcr - s.first_pcr) / kTicksPerMs;
        if (!whole_file) {
            // Both ends are included, hence the added one. A span of 1000 ms over packets 100 to
            // 199, in a segment reaching from 0 to 999, becomes 1000 x 1000 / 100 = 10 000 ms.
            const uint64_t length = s.end >= s.start ? s.end - s.start + 1 : 1;
            total += mul_div(span, length, s.last_index - s.first_index + 1);
            continue;
        }
        // The same sum in three parts: the PCR-timed body, the packets before and after it.
        const uint64_t timed = s.last_index - s.first_index + 1;
        // Packets outside the timed body are first valued at the body's mean rate: 60 000 ms over
        // 60 000 packets makes 500 leading packets worth 500 ms.
        uint64_t head = mul_div(span, s.first_index > s.start ? s.first_index - s.start : 0, timed);
        uint64_t tail = mul_div(span, s.end > s.last_index ? s.end - s.last_index : 0, timed);
        // Only the two ends of the file are capped, so those 500 ms become 100. Packets around an
        // inner segment border keep their full value, as playing time may well lie there.
        if (i == 0 && head > kPcrIntervalMaxMs) head = kPcrIntervalMaxMs;
        if (i + 1 == kept.size() && tail > kPcrIntervalMaxMs) tail = kPcrIntervalMaxMs;
        total += span + head + tail;
    }
    *estimate = total;
    return true;
}

struct duration_context {
    pmedia_source *source;
    pmedia_mpeg_ts_info *ts;
    uint64_t size;
    uint16_t pcr_pid;
    bool pcr_known;
};

// The PCR estimate of one sample; true when it gave one (added to *sum and counted).
bool pcr_sample(const duration_context &c, pmedia_mpeg_packet_reader &r, uint64_t first,
                uint64_t count, uint64_t last_packet, uint64_t *sum, uint32_t *counted) {
    pmedia_mpeg_ts_info *ts = c.ts;
    uint8_t packet[PMEDIA_MPEG_TTS_PACKET_SIZE];
    // Begins with one empty segment so that segments.back() is valid from the first packet on.
    std::vector<pcr_segment> segments(1);
    segments[0].start = first;
    bool previous_discontinuity = false;
    for (uint64_t n = 0; n < count && pmedia_mpeg_packet_reader_read(&r, packet); ++n) {
        const uint64_t index = first + n;
        const uint8_t *p = packet + ts->header_size;
        // A packet without its sync byte is ignored for timing, but n still advances, so the
        // indexes of later packets stay true to their place in the file.
        if (p[0] != PMEDIA_MPEG_TS_SYNC) {
            previous_discontinuity = false;
            continue;
        }
        const uint16_t pid = static_cast<uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        const bool discontinuity = pid == kPidDiscontinuity;
        auto split = [&](uint64_t at) {
            // The open segment ends with the packet before at, so neighbouring segments neither
            // overlap nor leave a gap.
            segments.back().end = at - 1;
            pcr_segment next{};
            next.start = at;
            segments.push_back(next);
        };
        // Only the second of two adjacent marker packets splits. The index test prevents a segment
        // that would end before it starts.
        if (discontinuity && previous_discontinuity && index > segments.back().start) split(index);
        previous_discontinuity = discontinuity;
        uint64_t pcr = 0;
        if (pid != c.pcr_pid || !packet_pcr(p, &pcr)) continue;
        pcr_segment *s = &segments.back();
        if (s->pcrs > 0) {
            // The distance going forward around the clock tells a wrap from a real fall. From 1000
            // ticks below the modulus to 500 it is 1500, far less than a second, so this is a
            // wrap. A fall from 20 s back to 5 s gives nearly the full period and starts a new
            // segment.
            const uint64_t forward = (pcr + kPcrModulus - s->last_pcr) % kPcrModulus;
            if (pcr < s->last_pcr && forward < kTicksPerSecond) {
                ++s->wraps;
            } else if (pcr < s->last_pcr || pcr - s->last_pcr > kTicksPerSecond) {
                if (index > s->start) {
                    split(index);
                    // Adding to the vector may move its elements, so the old pointer must not be
                    // used after a split.
                    s = &segments.back();
                }
            }
        }
        if (s->pcrs == 0) {
            s->first_pcr = pcr;
            s->first_index = index;
        }
        s->last_pcr = pcr;
        s->last_index = index;
        ++s->pcrs;
    }
    // A read error drops the sample, while reaching the end of the file early just leaves fewer
    // packets to estimate from.
    if (r.error) return false;
    uint64_t estimate = 0;
    const bool whole_file = first == 0 && count == UINT64_MAX;
    // last_packet is a number of packets and the segments hold indexes, hence the one taken off.
    if (!pcr_estimate(segments, last_packet > 0 ? last_packet - 1 : 0, whole_file, &estimate))
        return false;
    *sum += estimate;
    ++*counted;
    return true;
}

// Reads one sample of count packets from packet index first; adds its estimate to *sum and
// counts it when it counts. False on a reader error that the caller must fail on.
void duration_sample(const duration_context &c, uint64_t first, uint64_t count, uint64_t *sum,
                     uint32_t *counted) {
    pmedia_mpeg_ts_info *ts = c.ts;
    const uint32_t ps = ts->packet_size;
    // The start of a sample is a multiple of the packet size counted from the first packet. For a
    // block container that arithmetic doesn't hold, so reading begins at the start of the file;
    // duration_step uses a single sample there.
    const uint64_t offset =
        ts->block_container ? 0 : static_cast<uint64_t>(ts->first_packet_offset) + first * ps;
    // A sample that can't be reached is just not counted. The step fails only when no sample at
    // all gave an estimate.
    if (!c.source->seek(c.source, offset, nullptr)) return;
    std::vector<uint8_t> memory(kBufferSize);
    pmedia_mpeg_packet_reader r;
    pmedia_mpeg_packet_reader_init(&r, c.source, memory.data(), kBufferSize, ts);
    uint8_t packet[PMEDIA_MPEG_TTS_PACKET_SIZE];
    const uint64_t last_packet = ps ? c.size / ps : 0;
    if (ts->timestamp_kind == PMEDIA_MPEG_TIMESTAMP_ARRIVAL) {
        // The time of the n packets read is scaled to the whole file by bytes: 5000 ms over 10 000
        // packets of 192 bytes in a file of 1 920 000 000 bytes gives 5 000 000 ms. At least half
        // of the steps between stamps must be steady for this result to be used.
        uint64_t ticks = 0, n = 0, steady = 0;
        uint32_t previous = 0;
        while (n < count && pmedia_mpeg_packet_reader_read(&r, packet)) {
            const uint32_t stamp = (uint32_t{packet[0]} << 24) | (uint32_t{packet[1]} << 16) |
                                   (uint32_t{packet[2]} << 8) | packet[3];
            // A stamp that falls or jumps by more than 50 ms adds no time, but it becomes the base
            // for the next step, so one break costs only one interval.
            if (n > 0 && stamp >= previous && stamp - previous <= kStampJumpMax) {
                ticks += stamp - previous;
                ++steady;
            }
            previous = stamp;
            ++n;
        }
        if (n == 0 || r.error) return;
        // Stamps that mostly jump are not a clock (a muxer's stamps of a nominal rate that the
        // stream does not keep): such packets are timed by their PCRs like plain ones.
        if (ticks > 0 && steady * 2 >= n - 1) {
            *sum += mul_div(ticks / kTicksPerMs, c.size, n * ps);
            ++*counted;
            return;
        }
        // The stamp pass consumed the packets, so both the source and the reader go back to the
        // beginning of the sample before the PCRs are read.
        if (!c.source->seek(c.source, offset, nullptr)) return;
        pmedia_mpeg_packet_reader_init(&r, c.source, memory.data(), kBufferSize, ts);
    }
    // The PCR PID comes from the PMT. Until that is known the sample adds nothing to the sum or
    // the count.
    if (c.pcr_known) pcr_sample(c, r, first, count, last_packet, sum, counted);
}

bool duration_step(pmedia_mpeg_scan *scan, pmedia_source *source, uint64_t size,
                   uint32_t time_index_ms) {
    pmedia_mpeg_ts_info *ts = scan->ts;
    // The presence bit makes this run only once, so the scan loop and post_scan can both call it
    // without measuring twice.
    if (bit_set(ts, PMEDIA_MPEG_BIT_DURATION)) return true;
    if (time_index_ms) {
        pu_log_i(kScanTag, "time index duration is supported");
        ts->duration_ms = time_index_ms;
    } else {
        pu_log_i(kScanTag, "time index duration is NOT supported");
        uint64_t position = 0;
        // The step can run in the middle of the scan, whose own packet reader goes on reading this
        // source afterwards. The position is therefore saved here and restored before the result
        // is used.
        if (!source->get_position(source, &position)) return false;
        if (!pmedia_mpeg_detect_timestamp_kind(source, ts)) return false;
        const uint32_t ps = ts->packet_size;
        if (ps == 0) return false;
        duration_context c{source, ts, size, scan->pmt.pcr_pid, scan->pmt.known != 0};
        uint64_t sum = 0;
        uint32_t counted = 0;
        const uint64_t packets = size / ps;
        // The count of UINT64_MAX means reading to the end, and pcr_sample recognises the
        // whole-file case by it.
        if (ts->block_container || packets <= kOnePassPackets) {
            duration_sample(c, 0, UINT64_MAX, &sum, &counted);
        } else {
            // gap is a twentieth of the file in packets. For 1 880 000 000 bytes in packets of 188
            // it is 94 000 000 / 188 = 500 000, so sample 3 begins at packet 1 500 000. The lower
            // bound of 10 000 keeps samples from overlapping.
            const uint64_t gap = (size / kSamples) / ps;
            const uint64_t stride = gap >= kSamplePackets ? gap : kSamplePackets;
            for (uint32_t k = 0; k < kSamples; ++k)
                duration_sample(c, k * stride, kSamplePackets, &sum, &counted);
        }
        if (!source->seek(source, position, nullptr) || counted == 0) return false;
        ts->duration_ms = saturate32(sum / counted);
    }
    // The duration counts as present even when it came out as 0, whereas the bitrate needs a
    // nonzero divisor. In that case the scan loop calls this step again before each packet, and
    // the early return keeps that cheap.
    set_bit(ts, PMEDIA_MPEG_BIT_DURATION);
    if (ts->duration_ms) {
        ts->bitrate = saturate32(mul_div(size, 8000, ts->duration_ms));
        set_bit(ts, PMEDIA_MPEG_BIT_BITRATE);
    }
    return true;
}

}  // namespace

uint64_t pmedia_mpeg_ts_packet_limit(const pmedia_mpeg_ts_info *ts) {
    const uint64_t bytes_per_second =
        bit_set(ts, PMEDIA_MPEG_BIT_BITRATE) ? ts->bitrate / 8u : kDefaultBytesPerSecond;
    // Before the bitrate is known, 45 seconds allow 3 000 000 x 45 / 192 = 703 125 packets. An
    // unknown packet size gives 0, so the scan loop reads nothing.
    return ts->packet_size ? bytes_per_second * pmedia_mpeg_pre_rec_duration_sec() / ts->packet_size
                           : 0;
}

namespace {

const pmedia_mpeg_es *audio_at(const pmedia_mpeg_scan *scan, uint32_t i) {
    return static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&scan->audio, i));
}

bool all_complete(pmedia_mpeg_scan *scan) {
    if (!scan->video_known) return false;
    auto complete = [&](const pmedia_mpeg_es_parser *table, const pmedia_mpeg_es *es) {
        // The table ends at the row without a parse function. A stream type that has no row counts
        // as incomplete, so may_stop stays false for it and the scan runs to one of its other
        // ends.
        for (const pmedia_mpeg_es_parser *row = table; row->parse; ++row)
            if (row->stream_type == es->stream_type) return row->is_complete(scan, es) != 0;
        return false;
    };
    if (!complete(scan->video_parsers, &scan->video)) return false;
    for (uint32_t i = 0; i < pu_array_count(&scan->audio); ++i)
        if (!complete(scan->audio_parsers, audio_at(scan, i))) return false;
    return true;
}

bool one_aac_on_mpeg2(const pmedia_mpeg_scan *scan) {
    // True for MPEG-2 video with exactly one audio stream of type 0x0F or 0x11 (AAC) and broadcast
    // kind 1. may_stop then keeps the scan going although everything is complete, and
    // estimate_aac_bitrate later works from the payload counted meanwhile.
    if (!scan->video_known || scan->video.stream_type != 0x02 || pu_array_count(&scan->audio) != 1)
        return false;
    const uint16_t t = audio_at(scan, 0)->stream_type;
    return (t == 0x0F || t == 0x11) && bit_set(scan->ts, PMEDIA_MPEG_BIT_BROADCAST_KIND) &&
           scan->ts->broadcast_kind == 1;
}

bool may_stop(pmedia_mpeg_scan *scan) {
    // The SIT is demanded only when the PAT names its PID as the network PID; other streams would
    // wait for a table that never comes.
    const bool sit_ok = scan->pat.network_pid != PMEDIA_MPEG_PID_SIT || scan->sit.known;
    return scan->pat.known && scan->pmt.known && sit_ok && scan->video_known &&
           all_complete(scan) && !one_aac_on_mpeg2(scan);
}

// Width and height of the video header (bit 12).
bool video_resolution(const pmedia_mpeg_scan *scan, uint32_t *w, uint32_t *h) {
    if (!scan->video_known) return false;
    const pmedia_mpeg_video_state &v = scan->video.video;
    switch (scan->video.stream_type) {
        case 0x01:
        case 0x02:
            // Without a sequence header there is no size. The header holds the low 12 bits of each
            // dimension and the extension the bits above them, hence the factor 4096.
            if (!v.sequence.start_code) return false;
            *w = v.sequence.horizontal_size +
                 uint32_t{v.extension.horizontal_size_extension} * 4096u;
            *h = v.sequence.vertical_size + uint32_t{v.extension.vertical_size_extension} * 4096u;
            return true;
        case 0x10:
            // The studio header is preferred when it was read; otherwise the size comes from the
            // video object layer, if one was seen.
            if (v.mpeg4.studio.read) {
                *w = v.mpeg4.studio.width;
                *h = v.mpeg4.studio.height;
                return true;
            }
            if (!v.mpeg4.vol.start_code) return false;
            *w = v.mpeg4.vol.video_object_layer_width;
            *h = v.mpeg4.vol.video_object_layer_height;
            return true;
        case 0x1B: {
            const pmedia_mpeg_avc_sps &s = v.avc;
            if (!s.found) return false;
            // Sizes are counted in 16-pixel macroblocks less one, and the height doubles when
            // frames may be coded as fields. Stored values 119 and 67 with frame-only coding give
            // 1920 x 1088, and a bottom crop of 4 units of 2 lines makes it 1080.
            const uint64_t cw = (uint64_t{s.pic_width_in_mbs_minus1} + 1) * 16;
            const uint64_t ch = (uint64_t{s.pic_height_in_map_units_minus1} + 1) *
                                (2u - s.frame_mbs_only_flag) * 16;
            const uint64_t crop_x =
                2 * (uint64_t{s.frame_crop_left_offset} + s.frame_crop_right_offset);
            const uint64_t crop_y =
                (s.frame_mbs_only_flag ? 2u : 4u) *
                (uint64_t{s.frame_crop_top_offset} + s.frame_crop_bottom_offset);
            // Cropping away the whole picture is refused; a larger crop would make the unsigned
            // subtraction wrap to a huge size.
            if (crop_x >= cw || crop_y >= ch) return false;
            *w = saturate32(cw - crop_x);
            *h = saturate32(ch - crop_y);
            return true;
        }
        case 0x24:
            if (!v.hevc.found) return false;
            *w = v.hevc.pic_width_in_luma_samples;
            *h = v.hevc.pic_height_in_luma_samples;
            return true;
        default:
            return false;
    }
}

// Bits 35 to 41 from the elementary-stream headers.
void derive_stream_values(pmedia_mpeg_scan *scan) {
    pmedia_mpeg_ts_info *ts = scan->ts;
    // A presence bit is set only after the helper reports success, as readers test the bit and not
    // the value.
    if (pmedia_mpeg_video_aspect_ratio(scan, &ts->aspect_x, &ts->aspect_y))
        set_bit(ts, PMEDIA_MPEG_BIT_ASPECT);
    uint32_t hz = 0;
    if (pmedia_mpeg_audio_sampling_rate(scan, &hz)) {
        ts->audio_sampling_rate = hz;
        set_bit(ts, PMEDIA_MPEG_BIT_AUDIO_SAMPLING_RATE);
    }
    if (pmedia_mpeg_audio_component_type(scan, &ts->arib_audio_component_type))
        set_bit(ts, PMEDIA_MPEG_BIT_ARIB_AUDIO_COMPONENT_TYPE);
    ts->video_stream_type = static_cast<uint8_t>(pmedia_mpeg_video_stream_type(scan));
    ts->audio_stream_type = static_cast<uint8_t>(pmedia_mpeg_audio_stream_type(scan));
    set_bit(ts, PMEDIA_MPEG_BIT_STREAM_TYPES);
    if (scan->video_known) {
        const pmedia_mpeg_video_state &v = scan->video.video;
        ts->interlaced = 0;
        ts->frame_rate = 0;
        // Cleared when an HEVC header was found, because no rate is taken from it here. For the
        // other types the bit is set even if no rate could be read, so a present frame rate may
        // still be 0.
        bool rate = true;
        switch (scan->video.stream_type) {
            case 0x02: {
                pmedia_mpeg2_video_summary s{};
                if (pmedia_mpeg2_video_get_summary(&scan->video, &s)) {
                    ts->interlaced = !s.progressive_sequence;
                    ts->frame_rate = s.frame_rate;
                }
                break;
            }
            case 0x10: {
                pmedia_mpeg4_visual_summary s{};
                if (pmedia_mpeg4_visual_get_summary(&scan->video, &s))
                    ts->frame_rate = s.frame_rate;
                break;
            }
            case 0x1B:
                if (v.avc.found) {
                    ts->interlaced = !v.avc.frame_mbs_only_flag;
                    if (v.avc.timing_info_present_flag && v.avc.num_units_in_tick) {
                        // The AVC clock ticks twice per frame, hence the division by 2. A time
                        // scale of 60000 with 1001 units gives 30 000 000 / 1001 = 29970. For
                        // interlaced video the result is doubled to 59940, the field rate. The
                        // test above rules out a division by zero units.
                        const uint64_t r =
                            uint64_t{v.avc.time_scale} * 1000u / 2u / v.avc.num_units_in_tick;
                        ts->frame_rate = saturate32(ts->interlaced ? r * 2 : r);
                    }
                }
                break;
            case 0x24:
                if (v.hevc.found) {
                    ts->interlaced = v.hevc.vui_parameters_present_flag && v.hevc.field_seq_flag;
                    rate = false;
                }
                break;
            default:
                break;
        }
        set_bit(ts, PMEDIA_MPEG_BIT_INTERLACED);
        if (rate) set_bit(ts, PMEDIA_MPEG_BIT_FRAME_RATE);
    }
    const uint32_t object_type = pmedia_mpeg_aac_object_type(scan);
    if (object_type) {
        ts->aac_object_type = object_type;
        set_bit(ts, PMEDIA_MPEG_BIT_AAC_OBJECT_TYPE);
    }
}

const pmedia_mpeg_pmt_stream *pmt_stream(const pmedia_mpeg_scan *scan, uint32_t i) {
    return static_cast<const pmedia_mpeg_pmt_stream *>(pu_array_get_pos(&scan->pmt.streams, i));
}

void resolve_component_types(pmedia_mpeg_scan *scan) {
    pmedia_mpeg_ts_info *ts = scan->ts;
    for (uint32_t i = 0; i < pu_array_count(&ts->components); ++i) {
        auto *c = static_cast<pmedia_mpeg_component *>(pu_array_get_pos(&ts->components, i));
        // 0 and 0xFF both mean that the type is still open; a component that already has one keeps
        // it.
        if (c->stream_type != 0 && c->stream_type != 0xFF) continue;
        c->stream_type = 0;
        bool found = false;
        for (uint32_t k = 0; k < pu_array_count(&scan->pmt.streams) && !found; ++k) {
            const pmedia_mpeg_pmt_stream *st = pmt_stream(scan, k);
            if (st->component_tag == c->component_tag) {
                // The first PMT stream with the same tag wins, and its original_type goes before
                // its stream_type when nonzero. Without a match the type stays 0 and a warning is
                // logged.
                c->stream_type = st->original_type ? st->original_type : st->stream_type;
                found = true;
            }
        }
        if (!found)
            pu_log_wv(kScanTag, "Can't find stream_type using component_tag(%x)", c->component_tag);
    }
}

void read_video_timing(pmedia_mpeg_scan *scan) {
    if (!scan->video_known || scan->video.stream_type != 0x1B) return;
    for (uint32_t k = 0; k < pu_array_count(&scan->pmt.streams); ++k) {
        const pmedia_mpeg_pmt_stream *st = pmt_stream(scan, k);
        // The descriptors are taken from the PMT entry that has the same PID as the scanned video,
        // since the PMT may list several streams.
        if (st->pid != scan->video.pid) continue;
        pmedia_mpeg_read_avc_timing(scan, static_cast<const uint8_t *>(st->es_info.data),
                                    pu_array_bytes(&st->es_info));
        return;
    }
}

void estimate_aac_bitrate(pmedia_mpeg_scan *scan) {
    if (!one_aac_on_mpeg2(scan) || !bit_set(scan->ts, PMEDIA_MPEG_BIT_BITRATE)) return;
    auto *es = static_cast<pmedia_mpeg_es *>(pu_array_get_pos(&scan->audio, 0));
    // Stays -1 when no assembly buffer belongs to the stream or no packets passed since its first
    // one.
    es->audio.aac_bitrate_estimate = -1;
    for (uint32_t i = 0; i < pu_array_count(&scan->buffers); ++i) {
        const auto *a =
            static_cast<const pmedia_mpeg_assembly *>(pu_array_get_pos(&scan->buffers, i));
        if (a->pid != es->pid) continue;
        const uint64_t packets = scan->packets - a->first_packet;
        if (packets == 0) return;
        // The audio's share of the bytes is applied to the total bitrate, with the division by the
        // packet count done last. For 240 000 payload bytes at 16 000 000 bits per second, packets
        // of 192 bytes and 99 999 packets passed, v is 2 x 10^10 and the estimate 200 000.
        const uint64_t v = mul_div(a->payload_bytes, scan->ts->bitrate, scan->ts->packet_size);
        es->audio.aac_bitrate_estimate =
            static_cast<int64_t>(std::min<uint64_t>(v / (packets + 1), INT64_MAX));
        return;
    }
}

bool post_scan(pmedia_mpeg_scan *scan, pmedia_source *source, uint64_t size) {
    pmedia_mpeg_ts_info *ts = scan->ts;
    // 1. The kind of transport stream.
    ts->ts_kind = 0;
    // This has to come first because step 4 chooses its descriptor pass by ts_kind. The presence
    // bit is set even when the kind stays 0.
    if (scan->pat.known) {
        if (scan->pat.network_pid == PMEDIA_MPEG_PID_SIT)
            ts->ts_kind = 2;
        else if (scan->pat.network_pid == 0x0010)
            ts->ts_kind = 1;
    }
    set_bit(ts, PMEDIA_MPEG_BIT_TS_KIND);
    // 2. Network identification.
    if (!pmedia_mpeg_network_identification_pass(scan)) return false;
    // 3. The recorded service.
    if (scan->pat.known && scan->pmt.known) {
        // Tables that name different programs make the whole parse fail, since the values gathered
        // would describe two services.
        if (scan->pmt.program_number != scan->pat.program_number) return false;
        ts->program_number = scan->pmt.program_number;
        ts->transport_stream_id = scan->pat.transport_stream_id;
        set_bit(ts, PMEDIA_MPEG_BIT_PROGRAM);
    }
    // 4. The descriptor pass of the network and TS kind.
    if (ts->broadcast_kind == 1 && ts->ts_kind == 1 && !pmedia_mpeg_parental_rating_pass(scan))
        return false;
    if (ts->broadcast_kind == 1 && ts->ts_kind == 2 && !pmedia_mpeg_sit_pass(scan)) return false;
    // 5. The AVC timing and HRD descriptor; 6 reads AC-3 descriptors only for network kinds
    // this scan never gives.
    read_video_timing(scan);
    // 7-8. Component stream types and the PMT's streams.
    resolve_component_types(scan);
    // The list is emptied and filled again, so entries already in the record aren't kept beside
    // the new ones.
    pu_array_truncate(&ts->pmt_streams);
    if (!pu_array_cat(&ts->pmt_streams, &scan->pmt_streams)) return false;
    // 9-10. Values of the elementary streams.
    if (video_resolution(scan, &ts->width, &ts->height)) set_bit(ts, PMEDIA_MPEG_BIT_RESOLUTION);
    derive_stream_values(scan);
    // 11. Timestamp kind and duration.
    if (!pmedia_mpeg_detect_timestamp_kind(source, ts) || !duration_step(scan, source, size, 0))
        return false;
    // 12. MIME type.
    if (ts->timestamp_kind == PMEDIA_MPEG_TIMESTAMP_ZERO ||
        ts->timestamp_kind == PMEDIA_MPEG_TIMESTAMP_ARRIVAL)
        ts->mime_type = kTtsMime;
    else if (ts->timestamp_kind == PMEDIA_MPEG_TIMESTAMP_NONE)
        ts->mime_type = kMpegMime;
    else
        return false;
    // Reached only with a known timestamp kind: stamped packets, whether zero or arrival, share
    // one type, plain packets have the other, and an unknown kind has failed the parse.
    set_bit(ts, PMEDIA_MPEG_BIT_MIME_TYPE);
    // 13-14. The AAC bitrate estimate and the DLNA profile.
    estimate_aac_bitrate(scan);
    // Runs after the duration step and the AAC estimate, which itself needs the bitrate. Having no
    // matching profile is not a failure: the presence bit just stays clear.
    pu_array_truncate(&ts->dlna_profile);
    if (pmedia_mpeg_dlna_choose_profile(scan, ts, &ts->dlna_profile)) {
        const char *suffix = ts->timestamp_kind == PMEDIA_MPEG_TIMESTAMP_ARRIVAL ? "_T"
                             : ts->timestamp_kind == PMEDIA_MPEG_TIMESTAMP_NONE  ? "_ISO"
                                                                                 : "";
        // The suffix tells the packet form: _T for arrival stamps, _ISO for 188-byte packets and
        // nothing for stamps that are all zero.
        if (!pu_uchar_array_cats(&ts->dlna_profile, suffix)) return false;
        set_bit(ts, PMEDIA_MPEG_BIT_DLNA_PROFILE);
    }
    return true;
}

bool is_kind(const pmedia_source *source, const char *type_id) {
    return source && source->type_id && strcmp(source->type_id, type_id) == 0;
}

}  // namespace

uint32_t pmedia_mpeg_pre_rec_duration_sec(void) {
    // A function-local static is initialised on the first call only, even with several threads, so
    // later changes to the environment have no effect.
    static const uint32_t seconds = read_pre_rec_seconds();
    return seconds;
}

pu_bool pmedia_mpeg_ts_info_parse(pmedia_mpeg_ts_info *ts, pmedia_mpeg_ts_source *ts_source,
                                  const pu_file_status *file_status,
                                  uint32_t time_index_duration_ms, uint8_t fast,
                                  uint8_t allow_480_480) {
    // fast changes only the program-stream scan.
    (void)fast;
    if (!ts || !ts_source || !file_status) return false;
    pmedia_source *source = &ts_source->base;
    pmedia_mpeg_scan scan;
    pmedia_mpeg_scan_init(&scan, ts);
    scan.allow_480_480 = allow_480_480;
    scan.video_parsers = parse_es_video_table;
    scan.audio_parsers = parse_es_audio_table;
    const uint64_t size = file_status->size;
    void *memory = pu_alloc_zero(kBufferSize);
    // A failed allocation or seek passes over the scan but still reaches the release of the buffer
    // and the scan state at the end.
    bool ok = memory && source->seek(source, 0, nullptr);
    if (ok) {
        pmedia_mpeg_packet_reader reader;
        pmedia_mpeg_packet_reader_init(&reader, source, memory, kBufferSize, ts);
        // With a time index the duration and bitrate are known before the first packet, so the
        // packet limit below is computed from the real bitrate at once.
        if (time_index_duration_ms) ok = duration_step(&scan, source, size, time_index_duration_ms);
        uint64_t limit = pmedia_mpeg_ts_packet_limit(ts);
        uint8_t packet[PMEDIA_MPEG_TTS_PACKET_SIZE];
        // packets_since_reset bounds the loop, whereas the early stop looks at packets. A scan
        // whose first count was reset can thus read beyond the limit in total and then ends as
        // soon as everything needed is complete.
        while (ok && scan.packets_since_reset < limit) {
            // The PCR PID becomes known with the PMT, so this is the earliest moment to measure.
            // The new bitrate changes the limit: 16 000 000 bits per second give 2 000 000 x 45 /
            // 192 = 468 750 packets.
            if (scan.pmt.known && !bit_set(ts, PMEDIA_MPEG_BIT_BITRATE)) {
                if (!duration_step(&scan, source, size, 0)) {
                    ok = false;
                    break;
                }
                limit = pmedia_mpeg_ts_packet_limit(ts);
            }
            if (scan.packets >= limit && may_stop(&scan)) break;
            if (!pmedia_mpeg_packet_reader_read(&reader, packet)) {
                // Running out of packets is a normal end for a short file; only a reader error
                // fails the parse.
                ok = !reader.error;
                break;
            }
            const int status = pmedia_mpeg_demux_packet(&scan, packet);
            // Only the abort status is a failure. Stop and limit leave the loop with ok still
            // true, so post_scan runs on what was collected.
            if (status == PMEDIA_MPEG_STATUS_ABORT) ok = false;
            if (status == PMEDIA_MPEG_STATUS_ABORT || status == PMEDIA_MPEG_STATUS_STOP ||
                status == PMEDIA_MPEG_STATUS_LIMIT)
                break;
        }
        ok = ok && post_scan(&scan, source, size);
    }
    pu_alloc_free(memory);
    pmedia_mpeg_scan_free(&scan);
    return ok;
}

pu_bool pmedia_mpeg_info_parse(pmedia_mpeg_info *info, pmedia_source *source, uint8_t fast,
                               uint8_t allow_480_480) {
    if (!info || !source) return false;
    const bool file = is_kind(source, pmedia_file_source_get_type_id());
    if (!file && !is_kind(source, pmedia_mpeg_ts_source_file_get_type_id())) {
        pu_log_e(kInfoTag,
                 "This parser supports either pmedia_file_source or pmedia_mpeg_ts_source_file.");
        return false;
    }
    const char *path = file ? pmedia_file_source_get_path(source) : nullptr;
    int fd = -1;
    pu_file_status status{};
    uint8_t *memory = nullptr;
    bool ok = true;
    if (file) {
        // The order matters: each step runs only if the one before succeeded, so fd stays -1 or
        // memory null for whatever wasn't reached, and the shared release at the end can tell. A
        // file of no known container is refused here.
        ok = path && pu_file_open_read(&fd, path) && pu_file_get_fstatus(fd, &status) &&
             (memory = static_cast<uint8_t *>(pu_alloc_zero(kBufferSize))) != nullptr &&
             pmedia_mpeg_detect_container(path, &info->container) &&
             info->container != PMEDIA_MPEG_CONTAINER_NONE;
    } else {
        info->container = PMEDIA_MPEG_CONTAINER_TTS;
    }
    if (ok && (info->container == PMEDIA_MPEG_CONTAINER_TS ||
               info->container == PMEDIA_MPEG_CONTAINER_TTS)) {
        // A file gets a transport-stream source of its own, made from the path, which must be
        // freed below. A source passed in is only borrowed: it is opened and closed here but left
        // to the caller to free.
        pmedia_mpeg_ts_source *ts_source = file ? pmedia_mpeg_ts_source_file_create(path)
                                                : reinterpret_cast<pmedia_mpeg_ts_source *>(source);
        pmedia_mpeg_ts_info *ts = nullptr;
        ok = ts_source && ts_source->base.open(&ts_source->base);
        const bool opened = ok;
        uint32_t index_ms = 0;
        uint8_t valid = 0;
        // An index the source marks as not valid is put back to 0, which makes the parse measure
        // the duration itself.
        if (ok && ts_source->get_time_index_duration(ts_source, &index_ms, &valid) && !valid)
            index_ms = 0;
        ok = ok && (ts = pmedia_mpeg_ts_info_create()) != nullptr;
        if (ok && file) {
            ok = pmedia_mpeg_detect_packet_layout(&ts_source->base, ts);
        } else if (ok) {
            // The layout of a source passed in is not examined but set as 192-byte packets with
            // arrival stamps. The presence bit goes with it, as for a detected kind.
            ts->packet_size = PMEDIA_MPEG_TTS_PACKET_SIZE;
            ts->header_size = 4;
            ts->first_packet_offset = 0;
            ts->block_container = 0;
            ts->timestamp_kind = PMEDIA_MPEG_TIMESTAMP_ARRIVAL;
            set_bit(ts, PMEDIA_MPEG_BIT_TIMESTAMP_KIND);
            uint64_t size = 0;
            // The size of the content is preferred. When it is missing or 0 the size of the
            // descriptor is taken, because the duration and bitrate are computed from status.size.
            if (!ts_source->get_content_size(ts_source, &size) || size == 0)
                ok = pmedia_mpeg_ts_source_file_get_descriptor_size(&ts_source->base, &size);
            status.size = size;
        }
        ok = ok && pmedia_mpeg_ts_info_parse(ts, ts_source, &status, index_ms, fast, allow_480_480);
        // opened remembers the result of open by itself, since ok may have become false later
        // while the source still needs closing.
        if (opened) ts_source->base.close(&ts_source->base);
        if (file && ts_source) ts_source->base.free(&ts_source->base);
        if (ok) {
            // The new record replaces the old one only after a full success, and info owns it from
            // then on. After a failure the half-filled record is released and info keeps the
            // ts_info it had.
            pmedia_mpeg_ts_info_free(info->ts_info);
            info->ts_info = ts;
        } else {
            pmedia_mpeg_ts_info_free(ts);
        }
    } else if (ok && (info->container == PMEDIA_MPEG_CONTAINER_PS1 ||
                      info->container == PMEDIA_MPEG_CONTAINER_PS2)) {
        // The reader borrows the descriptor and the buffer; both are released below, after the
        // scan has returned.
        ps_reader r{fd, {}, 0, memory};
        ok = ps_scan(info, &r, status.size, fast != 0);
    } else if (ok && info->container == PMEDIA_MPEG_CONTAINER_VIDEO) {
        ps_reader r{fd, {}, 0, memory};
        uint8_t head[32];
        uint32_t n = 0;
        // An elementary stream is examined only in its first 32 bytes, or fewer if the file is
        // shorter. If no sequence header is found there the parse still succeeds, with no video
        // entry added.
        if (ps_seek(&r, 0)) {
            while (n < sizeof head && ps_byte(&r, &head[n])) ++n;
            const int64_t at = find_bytes(head, n, {0x00, 0x00, 0x01, 0xB3});
            pmedia_mpeg_video_stream v{};
            if (at >= 0 && video_entry(head + at, n - static_cast<uint32_t>(at), &v)) {
                info->video[0] = v;
                info->video_count = 1;
            }
        }
    }
    if (fd >= 0) pu_file_close(fd);
    pu_alloc_free(memory);
    return ok;
}
