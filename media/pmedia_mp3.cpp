// The MP3 frame search, VBR headers, frame count, duration and bitrate; the ID3 tag and picture
// of the file; MP3 metadata, parser, factory, extractor and audio-codec entry.
//
// The file is read through an 8192-byte file input buffer that knows its logical position.
// Frames are never read whole: after each header the reader moves to the next frame's start,
// which the buffer turns into a seek once the frame lies beyond what it holds. Only the samples
// that look for a change of bitrate read one buffer of frames whole. The bitrate
// and sample-rate tables are those of the MPEG elementary-stream headers.
#include "media/pmedia_mp3.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "av/pav_didl_name.h"
#include "media/container/pmedia_container_private.h"
#include "media/mpeg/pmedia_mpeg_es_private.h"
#include "media/pmedia_registry_private.h"
#include "media/pmedia_source_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"
#include "util/pu_stream.h"

namespace {

const char kTypeId[] = "3c1f2a77-8e0b-4d5c-9a61-5b7d2e4f8c13";
const char kLogTag[] = "pmedia_mp3_info";
const char kOldParserVariable[] = "PEMRA_ENABLE_OLD_MP3_PARSER";
constexpr uint32_t kBufferSize = 8192;
constexpr uint32_t kId3HeaderSize = 10;
constexpr uint32_t kId3v1Size = 128;
constexpr uint32_t kApeFooterSize = 32;
constexpr uint32_t kVbriOffset = 32;  // after the frame header
constexpr uint32_t kVbriSkip = 6;     // version, delay and quality before the byte count
constexpr uint32_t kConsistentFrames = 3;
// Without a VBR header: the bytes of audio after the first frame whose headers are walked,
// the offsets spread over the rest where one buffer of frames is read to see whether the
// bitrate changes, and the bytes walked when it does.
constexpr uint64_t kHeadBytes = 16u << 10;
constexpr uint32_t kProbes = 8;
constexpr uint32_t kProbeBytes = kBufferSize;
constexpr uint64_t kMp3SampleBytes = 4u << 20;

enum : uint32_t { kMpeg25 = 0, kMpeg2 = 2, kMpeg1 = 3 };
enum : uint32_t { kLayer3 = 1, kLayer2 = 2, kLayer1 = 3 };
constexpr uint32_t kSingleChannel = 3;

struct fd_guard {
    int fd = -1;
    ~fd_guard() { pu_file_close(fd); }
};

// A file input buffer with its logical position.
struct reader {
    int fd = -1;
    pu_file_input_buffer fb;
    std::unique_ptr<uint8_t[]> memory;
    uint64_t position = 0;

    bool start(uint64_t offset) {
        if (!memory) memory.reset(new (std::nothrow) uint8_t[kBufferSize]);
        if (!memory || !pu_file_seek_set(fd, offset, nullptr)) return false;
        pu_file_input_buffer_init(&fb, memory.get(), kBufferSize, fd);
        position = offset;
        return true;
    }
    bool read(void *to, uint32_t n) {
        if (!pu_input_buffer_fill(&fb.input, to, n)) return false;
        position += n;
        return true;
    }
    bool skip(uint64_t n) {
        if (!pu_file_input_buffer_skip(&fb, n)) return false;
        position += n;
        return true;
    }
};

uint32_t be32(const uint8_t *b) {
    uint32_t v = 0;
    pu_uint32_unpack_big(b, &v);
    return v;
}

uint32_t syncsafe(const uint8_t *b) {
    return (uint32_t{b[0]} & 0x7F) << 21 | (uint32_t{b[1]} & 0x7F) << 14 |
           (uint32_t{b[2]} & 0x7F) << 7 | (uint32_t{b[3]} & 0x7F);
}

// Frame length in bytes, padding included, in integer arithmetic.
uint64_t frame_length(const pmedia_mp3_frame_header &h) {
    const uint64_t br = h.bitrate, sr = h.sample_rate;
    switch (h.layer) {
        case kLayer1:
            return (12 * br / sr + h.padding) * 4;
        case kLayer2:
            return 144 * br / sr + h.padding;
        default:
            return (h.version == kMpeg1 ? 144 : 72) * br / sr + h.padding;
    }
}

// Frame length without padding and rounding.
double nominal_length(const pmedia_mp3_frame_header &h) {
    const double ratio = static_cast<double>(h.bitrate) / h.sample_rate;
    switch (h.layer) {
        case kLayer1:
            return 12.0 * ratio * 4;
        case kLayer2:
            return 144.0 * ratio;
        default:
            return (h.version == kMpeg1 ? 144.0 : 72.0) * ratio;
    }
}

uint32_t samples_per_frame(uint32_t version, uint32_t layer) {
    if (layer == kLayer1) return 384;
    if (layer == kLayer2 || version == kMpeg1) return 1152;
    return 576;
}

bool consistent(const pmedia_mp3_info &s, const pmedia_mp3_frame_header &h) {
    return s.version == h.version && s.layer == h.layer && s.protection == h.protection &&
           s.sample_rate == h.sample_rate && s.private_bit == h.private_bit &&
           s.channel_mode == h.channel_mode && s.mode_extension == h.mode_extension &&
           s.copyright == h.copyright && s.original == h.original && s.emphasis == h.emphasis;
}

void store_header(pmedia_mp3_info *info, const pmedia_mp3_frame_header &h) {
    info->version = h.version;
    info->layer = h.layer;
    info->protection = h.protection;
    info->bitrate = h.bitrate;
    info->sample_rate = h.sample_rate;
    info->padding = h.padding;
    info->private_bit = h.private_bit;
    info->channel_mode = h.channel_mode;
    info->mode_extension = h.mode_extension;
    info->copyright = h.copyright;
    info->original = h.original;
    info->emphasis = h.emphasis;
}

// Shifts bytes into the window until it starts with a frame sync; false at the end of the file.
bool sync_search(reader &r, uint8_t w[4]) {
    for (;;) {
        uint8_t b = 0;
        if (!r.read(&b, 1)) return false;
        w[0] = w[1];
        w[1] = w[2];
        w[2] = w[3];
        w[3] = b;
        if (w[0] == 0xFF && (w[1] & 0xE0) == 0xE0) return true;
    }
}

// As sync_search, but gives up once the reader reaches limit (false with *at_limit set), so a
// stretch without frames costs no more than the sample it lies in.
bool sync_search_before(reader &r, uint8_t w[4], uint64_t limit, bool *at_limit) {
    *at_limit = false;
    for (;;) {
        if (r.position >= limit) {
            *at_limit = true;
            return false;
        }
        uint8_t b = 0;
        if (!r.read(&b, 1)) return false;
        w[0] = w[1];
        w[1] = w[2];
        w[2] = w[3];
        w[3] = b;
        if (w[0] == 0xFF && (w[1] & 0xE0) == 0xE0) return true;
    }
}

// Moves the reader to the next frame's start when that lies inside the file.
bool move_to(reader &r, uint64_t next, uint64_t file_size) {
    if (next >= file_size || next == r.position) return true;
    return next > r.position ? r.skip(next - r.position) : r.start(next);
}

// A VBR header's counts are used when both are set and the bytes fit in the file.
uint8_t trusted(const pmedia_mp3_info &info) {
    return info.bytes && info.frames && info.bytes <= info.file_size;
}

// The VBRI header 32 bytes after the frame header, then the Xing header after the side
// information; the reader comes back to where it was. False when a read or seek fails.
bool read_vbr_header(reader &r, pmedia_mp3_info *info) {
    const uint64_t at = r.position;
    uint8_t tag[4], values[8];
    if (!r.skip(kVbriOffset) || !r.read(tag, 4)) return false;
    if (memcmp(tag, "VBRI", 4) == 0) {
        if (!r.skip(kVbriSkip) || !r.read(values, 8)) return false;
        info->bytes = be32(values);
        info->frames = be32(values + 4);
        info->vbr = trusted(*info);
    }
    if (!r.start(at)) return false;
    if (info->vbr) return true;
    const bool mono = info->channel_mode == kSingleChannel;
    uint32_t side = info->version == kMpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    if (info->protection) side += 2;
    if (!r.skip(side) || !r.read(tag, 4)) return false;
    if (memcmp(tag, "Xing", 4) != 0) return true;
    uint8_t flags[4];
    if (!r.read(flags, 4)) return false;
    if ((flags[3] & 3) != 3) return true;
    if (!r.read(values, 8)) return false;
    info->frames = be32(values);
    info->bytes = be32(values + 4);
    info->vbr = trusted(*info);
    return true;
}

uint32_t saturate32(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// Frames of the stream in the walks after the run: the same version, layer and sample rate.
bool same_stream(const pmedia_mp3_info &info, const pmedia_mp3_frame_header &h) {
    return h.version == info.version && h.layer == info.layer && h.sample_rate == info.sample_rate;
}

// Where a walk of frame headers stands.
struct frame_walk {
    uint64_t frames = 0;
    uint64_t next = 0;    // where the frame after the last counted one starts
    bool ended = false;   // the walk reached the end of the file
    bool varied = false;  // a frame's bitrate differs from the run's first frame
};

// Walks the frame headers from w->next until the reader reaches limit or the end of the file.
bool walk_frames(reader &r, const pmedia_mp3_info &info, uint32_t bitrate, uint64_t limit,
                 frame_walk *w) {
    const uint64_t size = info.file_size;
    if (!move_to(r, w->next, size)) return false;
    uint8_t window[4] = {0, 0, 0, 0};
    while (!w->ended && w->next < limit) {
        bool at_limit = false;
        if (!sync_search_before(r, window, limit, &at_limit)) {
            w->ended = !at_limit;
            break;
        }
        pmedia_mp3_frame_header h;
        if (!pmedia_mp3_parse_frame_header(&h, window) || !same_stream(info, h)) continue;
        ++w->frames;
        if (h.bitrate != bitrate) w->varied = true;
        w->next = r.position + frame_length(h) - 4;
        if (!move_to(r, w->next, size)) return false;
        w->ended = w->next >= size;
    }
    return true;
}

// Reads kProbeBytes at offset at and looks for a change of bitrate in the frames there. A
// sync found inside audio data is taken for a frame only when a second header of the stream
// follows it where its length says; from there the headers are followed to the end of the
// bytes read. A stretch without frames (a hole, a tag) tells nothing.
bool probe_bitrate(int fd, uint8_t *memory, const pmedia_mp3_info &info, uint32_t bitrate,
                   uint64_t at, bool *varied) {
    if (!pu_file_seek_set(fd, at, nullptr)) return false;
    const uint64_t want = std::min<uint64_t>(kProbeBytes, info.file_size - at);
    size_t n = 0;
    while (n < want) {
        size_t got = 0;
        if (!pu_file_read(fd, memory + n, static_cast<size_t>(want) - n, &got)) return false;
        if (got == 0) break;
        n += got;
    }
    auto header_at = [&](size_t i, pmedia_mp3_frame_header *h) {
        return i + 4 <= n && memory[i] == 0xFF && (memory[i + 1] & 0xE0) == 0xE0 &&
               pmedia_mp3_parse_frame_header(h, memory + i) && same_stream(info, *h);
    };
    for (size_t i = 0; i + 4 <= n; ++i) {
        pmedia_mp3_frame_header h, second;
        if (!header_at(i, &h) || !header_at(i + frame_length(h), &second)) continue;
        for (size_t at_frame = i; header_at(at_frame, &h); at_frame += frame_length(h)) {
            if (h.bitrate != bitrate) {
                *varied = true;
                return true;
            }
        }
        return true;
    }
    return true;
}

uint32_t le32(const uint8_t *b) {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Where the audio ends: before a trailing ID3v1 tag (looked for in files of 128 bytes and
// more) and before an APEv2 tag that ends the file or the ID3v1 tag's place, whose items (a
// cover among them) are no frames and would otherwise be counted as audio.
bool find_audio_end(int fd, uint64_t size, uint64_t *end) {
    *end = size;
    if (size < kId3v1Size) return true;
    uint8_t tail[kId3v1Size + kApeFooterSize];
    const uint64_t n = std::min<uint64_t>(size, sizeof tail);
    const uint64_t from = size - n;
    if (!pu_file_seek_set(fd, from, nullptr)) return false;
    for (size_t got = 0; got < n;) {
        size_t count = 0;
        if (!pu_file_read(fd, tail + got, static_cast<size_t>(n) - got, &count) || count == 0)
            return false;
        got += count;
    }
    if (memcmp(tail + n - kId3v1Size, "TAG", 3) == 0) *end -= kId3v1Size;
    if (*end - from < kApeFooterSize) return true;
    const uint8_t *footer = tail + (*end - from) - kApeFooterSize;
    if (memcmp(footer, "APETAGEX", 8) != 0) return true;
    // The size counts the items and the footer; a header, when the flags say so, comes first.
    const uint64_t whole =
        uint64_t{le32(footer + 12)} + ((le32(footer + 20) >> 31) ? kApeFooterSize : 0);
    if (whole >= kApeFooterSize && whole <= *end) *end -= whole;
    return true;
}

bool parse_frames(reader &r, pmedia_mp3_info *info, uint64_t audio_end, bool old_mode) {
    const uint64_t size = info->file_size;
    // Where the audio starts: after an ID3v2 tag at the head of the file.
    uint8_t head[kId3HeaderSize];
    uint64_t start = 0;
    if (!r.start(0) || !r.read(head, 3)) return false;
    if (memcmp(head, "ID3", 3) == 0) {
        if (!r.read(head + 3, kId3HeaderSize - 3)) return false;
        start = kId3HeaderSize + uint64_t{syncsafe(head + 6)};
    }
    if (!r.start(start)) return false;

    uint8_t window[4] = {0, 0, 0, 0};
    uint32_t count = 0;
    double nominal = 0;
    uint64_t next = start;
    bool run_varied = false;  // the run's frames differ in bitrate
    while (count < kConsistentFrames) {
        if (!sync_search(r, window)) return false;
        const uint64_t past_header = r.position;
        pmedia_mp3_frame_header h;
        if (!pmedia_mp3_parse_frame_header(&h, window)) continue;
        const uint64_t length = frame_length(h);
        if (count > 0 && consistent(*info, h)) {
            ++count;
            if (h.bitrate != info->bitrate) run_varied = true;
        } else {
            store_header(info, h);
            info->frame_length = static_cast<double>(length);
            info->first_frame_offset = past_header;
            count = 1;
            run_varied = false;
            if (!info->vbr && !read_vbr_header(r, info)) return false;
        }
        next = past_header + length - 4;
        nominal = old_mode ? static_cast<double>(length) : nominal_length(h);
        if (!move_to(r, next, size)) return false;
    }
    if (info->vbr) return true;
    info->frames = kConsistentFrames;
    if (!old_mode) {
        // Without a VBR header the headers of the first kHeadBytes of audio are walked (the
        // whole stream when it is shorter) and a buffer of frames is read at kProbes offsets
        // spread over the rest. When every frame seen has the run's bitrate the rest is
        // counted at the nominal frame length; when the bitrate varies the walk goes on to
        // kMp3SampleBytes of audio and the rest is counted at the mean length of the frames
        // walked.
        const uint64_t first = info->first_frame_offset - 4;
        frame_walk w;
        w.frames = info->frames;
        w.next = next;
        w.ended = next >= size;
        w.varied = run_varied;
        const uint32_t bitrate = info->bitrate;
        if (!walk_frames(r, *info, bitrate, first + kHeadBytes, &w)) return false;
        if (!w.ended && !w.varied && w.next < audio_end) {
            std::unique_ptr<uint8_t[]> memory(new (std::nothrow) uint8_t[kProbeBytes]);
            if (!memory) return false;
            const uint64_t rest = audio_end - w.next;
            for (uint32_t i = 1; i <= kProbes && !w.varied; ++i) {
                const uint64_t at = w.next + rest / (kProbes + 1) * i;
                if (!probe_bitrate(r.fd, memory.get(), *info, bitrate, at, &w.varied)) return false;
            }
            if (!w.varied) {
                // Rounded: padded frames make the rest a whole number of frames give or take
                // a byte, which truncation would turn into one frame less.
                info->frames =
                    w.frames + static_cast<uint64_t>(static_cast<double>(rest) / nominal + 0.5);
                return true;
            }
            // The probes moved the descriptor under the buffer.
            if (!r.start(w.next)) return false;
        }
        if (!walk_frames(r, *info, bitrate, first + kMp3SampleBytes, &w)) return false;
        const uint64_t walked = w.next > first ? w.next - first : 0;
        const uint64_t left = w.next < audio_end ? audio_end - w.next : 0;
        const double mean = walked > 0 ? static_cast<double>(walked) / w.frames : nominal;
        info->frames = w.frames + (w.ended ? 0 : static_cast<uint64_t>(left / mean));
        return true;
    }
    uint64_t frames = info->frames;
    while (sync_search(r, window)) {
        pmedia_mp3_frame_header h;
        if (!pmedia_mp3_parse_frame_header(&h, window)) continue;
        ++frames;
        if (!move_to(r, r.position + frame_length(h) - 4, size)) return false;
    }
    info->frames = frames;
    return true;
}

bool parse_file(pmedia_mp3_info *info, const char *path) {
    fd_guard f;
    pu_file_status status;
    if (!pu_file_open_read(&f.fd, path) || !pu_file_get_fstatus(f.fd, &status)) return false;
    info->file_size = status.size;
    uint64_t end = 0;
    if (!find_audio_end(f.fd, info->file_size, &end)) return false;
    reader r;
    r.fd = f.fd;
    if (!parse_frames(r, info, end, getenv(kOldParserVariable) != nullptr)) return false;
    r.memory.reset();

    const uint64_t samples = samples_per_frame(info->version, info->layer);
    info->duration_msec = info->frames * 1000 * samples / info->sample_rate;
    if (!info->vbr) {
        if (info->first_frame_offset >= end) return false;
        info->bytes = end - info->first_frame_offset;
    }
    // Bytes per frame are not truncated first: that alone moves a VBR file's average by up to
    // a third of the rounding step.
    const uint64_t bitrate =
        uint64_t{info->sample_rate} * info->bytes * 8 / (info->frames * samples);
    info->bitrate = saturate32((bitrate + 500) / 1000 * 1000);

    info->id3 = pmedia_id3_tag_create();
    if (!info->id3) return false;
    if (!pmedia_id3_tag_parse(info->id3, f.fd, &status)) {
        pmedia_id3_tag_free(info->id3);
        info->id3 = nullptr;
    }
    info->picture = pmedia_picture_create();
    if (!info->picture) return false;
    if (!pmedia_id3_extract_picture(info->picture, path, 0)) {
        pmedia_picture_free(info->picture);
        info->picture = nullptr;
    }
    return true;
}

void drop_tag_and_picture(pmedia_mp3_info *info) {
    pmedia_id3_tag_free(info->id3);
    info->id3 = nullptr;
    pmedia_picture_free(info->picture);
    info->picture = nullptr;
}

}  // namespace

pu_bool pmedia_mp3_parse_frame_header(pmedia_mp3_frame_header *header, const uint8_t bytes[4]) {
    pmedia_mp3_frame_header h{};
    h.version = (bytes[1] >> 3) & 3;
    h.layer = (bytes[1] >> 1) & 3;
    h.protection = (bytes[1] & 1) ? 0 : 1;
    const uint8_t bitrate_index = bytes[2] >> 4;
    const uint8_t rate_index = (bytes[2] >> 2) & 3;
    h.padding = (bytes[2] >> 1) & 1;
    h.private_bit = bytes[2] & 1;
    h.channel_mode = bytes[3] >> 6;
    h.mode_extension = ((bytes[3] >> 4) & 3) ? 1 : 0;
    h.copyright = (bytes[3] >> 3) & 1;
    h.original = (bytes[3] >> 2) & 1;
    h.emphasis = bytes[3] & 3;
    if (h.version == 1 || h.layer == 0) return false;
    const uint8_t id = h.version == kMpeg1 ? 1 : 0;
    h.bitrate = pmedia_mpeg_audio_bitrate(id, static_cast<uint8_t>(h.layer), bitrate_index) * 1000;
    h.sample_rate = pmedia_mpeg_audio_sampling_frequency(id, rate_index);
    if (h.version == kMpeg25) h.sample_rate /= 2;
    if (h.bitrate == 0 || h.sample_rate == 0) return false;
    *header = h;
    return true;
}

void pmedia_mp3_info_init(pmedia_mp3_info *info) {
    memset(info, 0, sizeof *info);
}

pmedia_mp3_info *pmedia_mp3_info_create(void) {
    auto *info = static_cast<pmedia_mp3_info *>(pu_alloc_zero(sizeof(pmedia_mp3_info)));
    if (info) info->heap_owned = 1;
    return info;
}

void pmedia_mp3_info_free(pmedia_mp3_info *info) {
    if (!info) return;
    drop_tag_and_picture(info);
    if (info->heap_owned) pu_alloc_free(info);
}

pu_bool pmedia_mp3_info_parse(pmedia_mp3_info *info, pmedia_source *source) {
    if (!pmedia_source_is_kind(source, pmedia_file_source_get_type_id())) {
        pu_log_e(kLogTag, "currently, the parser supports pmedia_file_source only.");
        return false;
    }
    const char *path = pmedia_file_source_get_path(source);
    return path && pmedia_mp3_info_parse_file(info, path);
}

pu_bool pmedia_mp3_info_parse_file(pmedia_mp3_info *info, const char *path) {
    if (parse_file(info, path)) return true;
    drop_tag_and_picture(info);
    return false;
}

const char *pmedia_mp3_metadata_get_type_id(void) {
    return kTypeId;
}

pmedia_metadata *pmedia_mp3_metadata_create(void) {
    pmedia_format_metadata *m = pmedia_format_metadata_create(
        kTypeId, [](void *info) { pmedia_mp3_info_free(static_cast<pmedia_mp3_info *>(info)); });
    return m ? &m->base : nullptr;
}

pu_bool pmedia_mp3_metadata_set_info(pmedia_metadata *metadata, pmedia_mp3_info *info) {
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
    return true;
}

pu_bool pmedia_mp3_metadata_get_info(pmedia_metadata *metadata, pmedia_mp3_info **info) {
    *info = static_cast<pmedia_mp3_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

pu_bool pmedia_mp3_is_mime_type_supported(const char *mime) {
    return mime && pu_mime_type_major_equal(mime, "audio") && pu_mime_type_sub_equal(mime, "mpeg");
}

pu_bool pmedia_mp3_is_extension_supported(const char *extension) {
    return extension && pu_str_case_diff(extension, "mp3") == 0;
}

namespace {

pu_bool mp3_parse(pmedia_source *source, pmedia_metadata **out) {
    pmedia_metadata *md = pmedia_mp3_metadata_create();
    if (!md) return false;
    pmedia_mp3_info *info = nullptr;
    bool ok = md->set_source(md, source) &&
              md->set_class(md, pav_didl_class_name_object_item_audio_item_music_track()) &&
              md->set_mime_type(md, "audio/mpeg") && (info = pmedia_mp3_info_create()) != nullptr;
    if (info) pmedia_mp3_metadata_set_info(md, info);
    ok = ok && pmedia_mp3_info_parse(info, source);
    if (ok && info->id3 && info->id3->title) ok = md->set_title(md, info->id3->title);
    if (!ok) {
        md->free(md);
        return false;
    }
    *out = md;
    return true;
}

pu_bool extractor_extract(pmedia_picture *picture, const char *path) {
    return pmedia_id3_extract_picture(picture, path, 0);
}

pu_bool codec_profile(const char *profile) {
    return strcmp(profile, "MP3") == 0 || strcmp(profile, "MP3X") == 0;
}

}  // namespace

pmedia_parser_factory *pmedia_mp3_parser_factory_create(void) {
    return pmedia_container_parser_factory_create(pmedia_mp3_is_mime_type_supported,
                                                  pmedia_mp3_is_extension_supported,
                                                  pmedia_mp3_parser_create);
}

pmedia_parser *pmedia_mp3_parser_create(void) {
    return pmedia_container_parser_create(mp3_parse);
}

pmedia_extractor_query pmedia_mp3_extractor_get_query_interface(void) {
    return pmedia_extractor_query_of<pmedia_mp3_is_mime_type_supported, extractor_extract>;
}

pmedia_audio_codec_factory *pmedia_mp3_audio_codec_factory_create(void) {
    return pmedia_audio_codec_factory_make(pmedia_mp3_is_extension_supported,
                                           pmedia_mp3_is_mime_type_supported, codec_profile,
                                           nullptr);
}
