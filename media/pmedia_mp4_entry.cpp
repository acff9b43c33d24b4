// Sample entries of the MP4 sample description box and their codec configuration records.
// Bit fields (AudioSpecificConfig, MPEG-4 Visual headers) go through the media library's bit
// reader over a bounded copy of the descriptor's bytes.
#include "media/pmedia_mp4_entry.h"

#include <string.h>

#include <initializer_list>

#include "media/pmedia_bit_reader.h"
#include "media/pmedia_mp4_info.h"
#include "media/pmedia_mp4_private.h"
#include "util/pu_alloc.h"

using namespace pmedia_mp4;

namespace {

// Indexed by the 4-bit sampling index. Indexes 13 and 14 have no rate and read as 0; 15 means that
// a 24-bit rate follows in the stream.
constexpr uint32_t kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
// Configuration 7 stands for 8 channels. Configuration 0 gives no count, so the channels are then
// counted from a program config.
constexpr uint16_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
// Single, pair and low-frequency elements of channel configurations 1 to 7.
constexpr uint16_t kElements[8][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                                      {2, 1, 0}, {1, 2, 0}, {1, 2, 1}, {1, 3, 1}};

// Object type indications of MPEG-4 audio and visual streams. Configuration bytes under another
// indication are skipped unread.
constexpr uint8_t kAudioIndication = 0x40;
constexpr uint8_t kVisualIndication = 0x20;

// A bounded copy of length bytes at the reader's position under a bit reader; bytes beyond
// PMEDIA_MP4_DECODER_CONFIG_MAX are skipped unread.
struct config_bytes {
    uint8_t *data = nullptr;
    pmedia_bit_reader bits{};
    ~config_bytes() { pu_alloc_free(data); }
    // After success the reader stands exactly length bytes further, even when only part was kept,
    // which pmedia_mp4_read_esds checks after its callback. Call it once per object: data is
    // overwritten without being freed.
    bool load(pmedia_mp4_box_reader *r, uint32_t length) {
        const uint32_t kept =
            length < PMEDIA_MP4_DECODER_CONFIG_MAX ? length : PMEDIA_MP4_DECODER_CONFIG_MAX;
        // One byte is allocated for an empty configuration, so a null pointer can only mean that
        // memory ran out.
        data = static_cast<uint8_t *>(pu_alloc_zero(kept ? kept : 1));
        if (!data || !r->read(r, data, kept) || !r->skip(r, length - kept)) return false;
        pmedia_bit_reader_init(&bits, data, kept);
        return true;
    }
};

bool bits32(pmedia_bit_reader *b, uint32_t n, uint32_t *v) {
    return pmedia_bit_read32(b, n, v);
}

// The failure is sticky: once *ok is false nothing more is read and 0 comes back. A run of fields
// can therefore be read in order and checked once at the end.
uint32_t bits_or_fail(pmedia_bit_reader *b, uint32_t n, bool *ok) {
    uint32_t v = 0;
    if (*ok && !bits32(b, n, &v)) *ok = false;
    return v;
}

// ---- AudioSpecificConfig

bool read_program_config(pmedia_bit_reader *b, pmedia_mp4_audio_entry *e) {
    // The element tag (4 bits) and object type (2 bits) are not needed.
    bool ok = pmedia_bit_skip(b, 6);
    bits_or_fail(b, 4, &ok);  // sampling index, ignored
    const uint32_t front = bits_or_fail(b, 4, &ok);
    const uint32_t side = bits_or_fail(b, 4, &ok);
    const uint32_t back = bits_or_fail(b, 4, &ok);
    const uint32_t lfe = bits_or_fail(b, 2, &ok);
    // Counts of associated data and coupling elements, which add no channels here.
    ok = ok && pmedia_bit_skip(b, 7);
    // Three optional mixdown fields, each a presence bit followed by its value only when the bit
    // is set.
    for (uint32_t mixdown_bits : {4u, 4u, 3u})
        if (bits_or_fail(b, 1, &ok)) ok = ok && pmedia_bit_skip(b, mixdown_bits);
    // Front, side and back elements share one form: a pair bit and a 4-bit tag. The counters are
    // added to, so they must start at zero. A single and a pair in front, a pair at the back and
    // one low-frequency element give 1 + 2 + 2 + 1 = 6 channels.
    for (uint32_t i = 0; ok && i < front + side + back; ++i) {
        const bool pair = bits_or_fail(b, 1, &ok) != 0;
        ok = ok && pmedia_bit_skip(b, 4);
        if (!ok) break;
        e->channels = static_cast<uint16_t>(e->channels + (pair ? 2 : 1));
        if (pair)
            ++e->channel_pair_elements;
        else
            ++e->single_channel_elements;
    }
    for (uint32_t i = 0; ok && i < lfe; ++i) {
        ok = pmedia_bit_skip(b, 4);
        if (!ok) break;
        ++e->channels;
        ++e->lfe_elements;
    }
    return ok;
}

// Overwrites the channel count that the sample entry gave. The bytes 0x12 0x10 split into 00010
// 0100 0010 000: object type 2, index 4 for 44100 Hz, configuration 2 for one channel pair, and
// three clear flags.
bool parse_audio_specific_config(pmedia_bit_reader *b, pmedia_mp4_audio_entry *e) {
    bool ok = true;
    e->audio_object_type = bits_or_fail(b, 5, &ok);
    const uint32_t index = bits_or_fail(b, 4, &ok);
    if (!ok) return false;
    if (index == 15)
        e->sample_rate = bits_or_fail(b, 24, &ok);
    else
        e->sample_rate = index < 13 ? kSampleRates[index] : 0;
    const uint32_t configuration = bits_or_fail(b, 4, &ok);
    if (!ok) return false;
    e->channels = configuration < 8 ? kChannels[configuration] : 0;
    if (configuration >= 1 && configuration <= 7) {
        e->single_channel_elements = kElements[configuration][0];
        e->channel_pair_elements = kElements[configuration][1];
        e->lfe_elements = kElements[configuration][2];
    }
    uint32_t core = e->audio_object_type;
    if (core == 5 || core == 29) {
        // Explicit SBR (and PS) signalling: players output the extension rate, not the core one;
        // audio_object_type keeps 5 or 29 so that HE-AAC stays told apart from AAC LC.
        const uint32_t extension = bits_or_fail(b, 4, &ok);
        // With core index 7 (22050) and extension index 4 (44100) the entry ends up with 44100.
        // Extension index 13 or 14 yields 0 and keeps the core rate.
        const uint32_t rate = extension == 15  ? bits_or_fail(b, 24, &ok)
                              : extension < 13 ? kSampleRates[extension]
                                               : 0;
        core = bits_or_fail(b, 5, &ok);
        if (!ok) return false;
        if (rate != 0) e->sample_rate = rate;
    }
    // The switch looks at the core type, which for 5 and 29 was just read behind the extension
    // rate. Only the listed types have the flags below parsed; for the others the fields read so
    // far are the result, and that counts as success.
    switch (core) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 7:
        case 8:
            break;
        default:
            return true;
    }
    ok = pmedia_bit_skip(b, 1);  // frame length flag
    // A set core coder flag is followed by a 14-bit delay.
    if (bits_or_fail(b, 1, &ok)) ok = ok && pmedia_bit_skip(b, 14);
    ok = ok && pmedia_bit_skip(b, 1);  // extension flag
    if (!ok) return false;
    // Without a channel count from the configuration, the layout must follow as a program config,
    // and failing to read it fails the whole configuration.
    return e->channels != 0 || read_program_config(b, e);
}

// ---- MPEG-4 Visual configuration

// Moves to the byte after the next start code (0x00 0x00 0x01 code) at or after the next whole
// byte; false when the bytes run out first.
bool next_start_code(pmedia_bit_reader *b, uint8_t *code) {
    // Start codes are byte aligned. With 8 bits left the current byte is untouched and the search
    // begins there; a partly read byte is passed over.
    uint32_t i = b->bits_left == 8 ? b->byte : b->byte + 1;
    // The bound keeps the code byte itself inside the data, so a bare 0x00 0x00 0x01 at the very
    // end is not a match.
    for (; i + 3 < b->length; ++i) {
        if (b->data[i] == 0 && b->data[i + 1] == 0 && b->data[i + 2] == 1) {
            *code = b->data[i + 3];
            // The bit reader is repositioned by hand, so byte and bits_left must change together.
            // For 00 00 01 B0 F5 found at 0 the code is B0 and the next 8-bit read gives F5.
            b->byte = i + 4;
            b->bits_left = b->byte < b->length ? 8 : 0;
            return true;
        }
    }
    b->byte = b->length;
    b->bits_left = 0;
    return false;
}

// Codes outside the range are consumed on the way, so a later search won't find them again.
bool next_start_code_in(pmedia_bit_reader *b, uint8_t low, uint8_t high) {
    uint8_t code = 0;
    while (next_start_code(b, &code))
        if (code >= low && code <= high) return true;
    return false;
}

uint32_t bit_length(uint32_t v) {
    uint32_t n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n ? n : 1;
}

// The video object layer header after its start code: object type and fixed frame rate.
bool read_video_object_layer(pmedia_bit_reader *b, uint32_t *object_type, uint32_t *frame_rate) {
    bool ok = pmedia_bit_skip(b, 1);  // random_accessible_vol
    *object_type = bits_or_fail(b, 8, &ok);
    uint32_t resolution = 0;
    if (ok && *object_type == 17) {
        ok = pmedia_bit_skip(b, 2);
        bits_or_fail(b, 3, &ok);
        if (bits_or_fail(b, 4, &ok) == 15) ok = ok && pmedia_bit_skip(b, 16);
        if (bits_or_fail(b, 1, &ok)) ok = ok && pmedia_bit_skip(b, 3);
        ok = ok && pmedia_bit_skip(b, 1);
        resolution = bits_or_fail(b, 2, &ok);
    } else if (ok) {
        // Stays 1 when the layer carries no version of its own; the shape field below depends on
        // it.
        uint32_t verid = 1;
        if (bits_or_fail(b, 1, &ok)) {
            verid = bits_or_fail(b, 4, &ok);
            ok = ok && pmedia_bit_skip(b, 3);
        }
        // The value 15 announces an explicit pixel aspect ratio, 8 bits each for width and height.
        if (bits_or_fail(b, 4, &ok) == 15) ok = ok && pmedia_bit_skip(b, 16);
        if (bits_or_fail(b, 1, &ok)) {
            ok = ok && pmedia_bit_skip(b, 3);
            // The 79 bits are the buffer model's fields together with their marker bits.
            if (bits_or_fail(b, 1, &ok)) ok = ok && pmedia_bit_skip(b, 79);
        }
        // Only shape 3 (grayscale) in a version other than 1 carries the 4-bit shape extension.
        if (bits_or_fail(b, 2, &ok) == 3 && verid != 1) ok = ok && pmedia_bit_skip(b, 4);
        ok = ok && pmedia_bit_skip(b, 1);
        resolution = bits_or_fail(b, 16, &ok);
    }
    ok = ok && pmedia_bit_skip(b, 1);
    // Without the fixed rate flag, or with an increment of 0, *frame_rate keeps the caller's
    // value. The result is in thousandths of a frame per second: resolution 30000 and increment
    // 1001 give 29970.
    if (bits_or_fail(b, 1, &ok)) {
        const uint32_t increment = bits_or_fail(b, bit_length(resolution), &ok);
        if (ok && increment != 0)
            *frame_rate = static_cast<uint32_t>(uint64_t{resolution} * 1000 / increment);
    }
    return ok;
}

// First finds a sequence header for the profile and level, then goes through the visual objects
// and keeps the video layer with the lowest priority number. Running out of start codes is a
// success with whatever was found; only a header cut off in the middle of its fields fails.
bool parse_visual_config(pmedia_bit_reader *b, pmedia_mp4_video_entry *e) {
    uint8_t code = 0;
    uint32_t sequence_level = 0;
    for (;;) {
        if (!next_start_code(b, &code)) return true;
        // A sequence end before a usable sequence start leaves the entry's profile fields at zero.
        if (code == 0xB1) return true;
        if (code != 0xB0) continue;
        uint8_t level = 0;
        if (!pmedia_bit_read8(b, 8, &level)) return false;
        // Levels 0xE1 to 0xE8 are not taken; the search goes on to a later sequence start.
        if (level >= 0xE1 && level <= 0xE8) continue;
        sequence_level = level;
        break;
    }
    bool recorded = false;
    uint32_t recorded_priority = 0;
    for (;;) {
        if (!next_start_code_in(b, 0xB5, 0xB5)) {
            // With no video layer recorded, the sequence's level is still worth keeping; a
            // recorded one already stored it.
            if (!recorded) e->profile_level = sequence_level;
            return true;
        }
        bool ok = true;
        // An object that carries no priority counts as 0, so no later object can displace it.
        uint32_t priority = 0;
        if (bits_or_fail(b, 1, &ok)) {
            bits_or_fail(b, 4, &ok);
            priority = bits_or_fail(b, 3, &ok);
        }
        // Type 1 is video. Other visual objects are passed over by searching for the next one.
        if (bits_or_fail(b, 4, &ok) != 1) {
            if (!ok) return false;
            continue;
        }
        // An optional signal description: 4 bits of format and range, then 24 bits of colour data
        // if flagged.
        if (bits_or_fail(b, 1, &ok)) {
            ok = ok && pmedia_bit_skip(b, 4);
            if (bits_or_fail(b, 1, &ok)) ok = ok && pmedia_bit_skip(b, 24);
        }
        if (!ok) return false;
        // The order matters: a video object start code comes first, and only a layer code found
        // behind it is accepted.
        if (!next_start_code_in(b, 0x00, 0x1F) || !next_start_code_in(b, 0x20, 0x2F)) {
            if (!recorded) e->profile_level = sequence_level;
            return true;
        }
        uint32_t object_type = 0, frame_rate = 0;
        if (!read_video_object_layer(b, &object_type, &frame_rate)) return false;
        // The strict comparison lets the first of equals win: with priorities 3, 1, 1 the second
        // object is kept.
        if (!recorded || priority < recorded_priority) {
            e->profile_level = sequence_level;
            e->object_type = object_type;
            e->frame_rate = frame_rate;
            recorded = true;
            recorded_priority = priority;
        }
    }
}

// ---- child boxes of the entries

// The next child header with the entry's flag; false when none fits.
bool child(pmedia_mp4_box_reader *r, const pmedia_mp4_box *entry, uint8_t *flag,
           pmedia_mp4_box *box) {
    return pmedia_mp4_box_read_header(r, box, flag, room(r, entry));
}

bool read_damr(pmedia_mp4_box_reader *r, pmedia_mp4_audio_entry *e, const pmedia_mp4_box *box) {
    // 9 bytes are required though only 7 are used here: 5 skipped and 2 of mode set. The last 2 go
    // with the skip to the end.
    return room(r, box) >= 9 && r->skip(r, 5) && r->read(r, e->amr_mode_set, 2) &&
           pmedia_mp4_box_skip(r, box);
}

bool read_d263(pmedia_mp4_box_reader *r, pmedia_mp4_video_entry *e, const pmedia_mp4_box *box) {
    // The level byte comes before the profile byte, the reverse of avcC.
    return room(r, box) >= 7 && r->skip(r, 5) && u8(r, &e->level) && u8(r, &e->profile) &&
           pmedia_mp4_box_skip(r, box);
}

bool read_bitrates(pmedia_mp4_box_reader *r, uint32_t *first, uint32_t *second,
                   const pmedia_mp4_box *box) {
    // The caller's argument order decides which rate is which: bitr stores the average first, btrt
    // the maximum first.
    return room(r, box) >= 8 && u32(r, first) && u32(r, second) && pmedia_mp4_box_skip(r, box);
}

// Takes profile and level from the record's head and the constraint flags from its sequence
// parameter sets. With several sets the last one's flags stay; with none they remain 0. The
// picture parameter sets are skipped.
bool read_avcc(pmedia_mp4_box_reader *r, pmedia_mp4_video_entry *e, const pmedia_mp4_box *box) {
    uint8_t head[6];
    if (room(r, box) < 6 || !r->read(r, head, 6)) return false;
    e->profile = head[1];
    e->level = head[3];
    const uint32_t sets = head[5] & 0x1F;
    for (uint32_t i = 0; i < sets; ++i) {
        uint16_t length = 0;
        // At least 4 bytes are needed to reach the constraint byte, and this minimum also keeps
        // length - 4 below from wrapping.
        if (room(r, box) < 2 || !u16(r, &length) || length < 4 || room(r, box) < length)
            return false;
        uint8_t sps[4];
        // The low five bits of the first byte are the NAL unit type; 7 is a sequence parameter
        // set.
        if (!r->read(r, sps, 4) || (sps[0] & 0x1F) != 7) return false;
        // Counted from the top bit, set 1 is bit 6 and set 3 is bit 4. A constraint byte of 0xC0
        // gives 1 and 0.
        e->constraint_set1_flag = (sps[2] >> 6) & 1;
        e->constraint_set3_flag = (sps[2] >> 4) & 1;
        if (!r->skip(r, length - 4u)) return false;
    }
    return pmedia_mp4_box_skip(r, box);
}

}  // namespace

// The length comes in groups of 7 bits, highest first, with the top bit saying that another byte
// follows. 0x22 is 34 with *used 2; 0x80 0x80 0x80 0x22 is also 34, with *used 5. Four length
// bytes are the limit, so the value stays below 2^28.
pu_bool pmedia_mp4_read_descriptor_header(pmedia_mp4_box_reader *reader, uint8_t *tag,
                                          uint32_t *length, uint32_t *used) {
    if (!u8(reader, tag)) return false;
    *length = 0;
    *used = 1;
    for (int i = 0; i < 4; ++i) {
        uint8_t b = 0;
        if (!u8(reader, &b)) return false;
        ++*used;
        *length = *length << 7 | (b & 0x7F);
        if (!(b & 0x80)) return true;
    }
    return true;
}

// Walks the ES descriptor (tag 3) to its decoder config (tag 4) and hands each decoder specific
// part (tag 5) to callback with entry. out is filled along the way, so after a failure it may be
// partly set. What follows the decoder config is not parsed, only skipped.
pu_bool pmedia_mp4_read_esds(pmedia_mp4_box_reader *r, pmedia_mp4_es_descriptor *out,
                             const pmedia_mp4_box *box, pmedia_mp4_decoder_config_fn callback,
                             void *entry) {
    uint8_t tag = 0;
    uint32_t es_length = 0, used = 0;
    if (room(r, box) < 4 || !r->skip(r, 4) ||
        !pmedia_mp4_read_descriptor_header(r, &tag, &es_length, &used) || tag != 3 ||
        es_length > room(r, box) || es_length <= 2)
        return false;
    // read counts the bytes of the ES descriptor taken so far.
    uint8_t flags = 0;
    if (!r->skip(r, 2) || !u8(r, &flags)) return false;
    // The stream id (2 bytes) and the flags byte. With no optional fields, a 2-byte header and a
    // decoder config of 17, read goes 3, 5, 22; an es_length of 25 then leaves 3 bytes to skip.
    uint32_t read = 3;
    out->priority = flags & 0x1F;
    // The three flags announce optional fields in this fixed order: a 2-byte stream dependency, a
    // URL with its length byte, and a 2-byte clock reference id. Missing one would misplace the
    // decoder config.
    if (flags & 0x80) {
        if (read + 2 > es_length || !r->skip(r, 2)) return false;
        read += 2;
    }
    if (flags & 0x40) {
        uint8_t url = 0;
        // The bound is tested twice because the URL's length is known only after its own byte was
        // read.
        if (read + 1 > es_length || !u8(r, &url) || read + 1 + url > es_length || !r->skip(r, url))
            return false;
        read += 1 + url;
    }
    if (flags & 0x20) {
        if (read + 2 > es_length || !r->skip(r, 2)) return false;
        read += 2;
    }
    uint32_t dcd_length = 0;
    if (read >= es_length || !pmedia_mp4_read_descriptor_header(r, &tag, &dcd_length, &used) ||
        tag != 4 || dcd_length < 13)
        return false;
    read += used;
    // Subtracting after read is known to fit avoids the overflow that read + dcd_length could
    // give.
    if (read > es_length || dcd_length > es_length - read) return false;
    uint8_t head[5];
    if (!r->read(r, head, 5) || !u32(r, &out->max_bitrate) || !u32(r, &out->avg_bitrate))
        return false;
    const uint8_t indication = head[0];
    // 13 is the fixed part just read: 5 bytes of head and two 4-byte bitrates. Nested descriptors
    // fill the rest.
    uint32_t left = dcd_length - 13;
    while (left > 0) {
        uint32_t length = 0;
        // used is compared with left first so that left - used can't wrap.
        if (!pmedia_mp4_read_descriptor_header(r, &tag, &length, &used) || used > left ||
            length > left - used)
            return false;
        left -= used + length;
        if (tag == 5) {
            uint64_t before = 0, after = 0;
            // The callback must consume exactly length bytes, even for content it ignores. The
            // positions are compared because a wrong count would make the next descriptor header
            // be read from the wrong place.
            if (!r->get_position(r, &before) || !callback(r, length, indication, entry) ||
                !r->get_position(r, &after) || after != before + length)
                return false;
        } else if (!r->skip(r, length)) {
            return false;
        }
    }
    read += dcd_length;
    return read <= es_length && pmedia_mp4_box_skip(r, box);
}

pu_bool pmedia_mp4_read_audio_specific_config(pmedia_mp4_box_reader *reader, uint32_t length,
                                              uint8_t object_type_indication, void *entry) {
    // A foreign indication is no error: the bytes are skipped to keep the count exact, and the
    // entry keeps the channel count of its fixed fields.
    if (object_type_indication != kAudioIndication) return reader->skip(reader, length);
    config_bytes bytes;
    return bytes.load(reader, length) &&
           parse_audio_specific_config(&bytes.bits, static_cast<pmedia_mp4_audio_entry *>(entry));
}

pu_bool pmedia_mp4_read_visual_config(pmedia_mp4_box_reader *reader, uint32_t length,
                                      uint8_t object_type_indication, void *entry) {
    if (object_type_indication != kVisualIndication) return reader->skip(reader, length);
    config_bytes bytes;
    return bytes.load(reader, length) &&
           parse_visual_config(&bytes.bits, static_cast<pmedia_mp4_video_entry *>(entry));
}

pu_bool pmedia_mp4_read_alac_box(pmedia_mp4_box_reader *r, pmedia_mp4_audio_entry *e,
                                 const pmedia_mp4_box *box) {
    // A smaller box holds no full configuration and is passed over with codec_config_size left at
    // 0. Size 36 with an 8-byte header leaves 28 bytes, of which 4 are version and flags and 24
    // configuration.
    if (box->size > 35) {
        const uint64_t left = room(r, box);
        if (left < 4 || !r->skip(r, 4)) return false;
        const uint32_t n = left - 4 < PMEDIA_MP4_CODEC_CONFIG_MAX ? static_cast<uint32_t>(left - 4)
                                                                  : PMEDIA_MP4_CODEC_CONFIG_MAX;
        if (!r->read(r, e->codec_config, n)) return false;
        e->codec_config_size = n;
    }
    return pmedia_mp4_box_skip(r, box);
}

// The type of the entry decides which child box must come first; a missing or different one fails
// the entry. An unknown type doesn't fail: it clears ok and is skipped, so the caller can go on
// behind it.
pu_bool pmedia_mp4_read_audio_entry(pmedia_mp4_box_reader *r, pmedia_mp4_audio_entry *e,
                                    const pmedia_mp4_box *box) {
    memset(e, 0, sizeof *e);
    // Starts set and is handed to each child header read, which clears it for a child of size 0 or
    // with a 64-bit size.
    e->ok = 1;
    if (is(box, "mp4a"))
        e->kind = PMEDIA_MP4_AUDIO_MP4A;
    else if (is(box, "samr"))
        e->kind = PMEDIA_MP4_AUDIO_SAMR;
    else if (is(box, "sawb"))
        e->kind = PMEDIA_MP4_AUDIO_SAWB;
    else if (is(box, "sawp"))
        e->kind = PMEDIA_MP4_AUDIO_SAWP;
    else if (is(box, "alac")) {
        e->kind = PMEDIA_MP4_AUDIO_ALAC;
        e->audio_object_type = 5;
    }
    // The 28 fixed bytes are 16 + 2 + 2 + 8. The rate field lies in the last 8 and is not read, so
    // sample_rate stays 0 unless an AudioSpecificConfig sets it.
    if (room(r, box) < 28 || !r->skip(r, 16) || !u16(r, &e->channels) || !u16(r, &e->sample_size) ||
        !r->skip(r, 8))
        return false;
    pmedia_mp4_box first;
    bool ok = true;
    switch (e->kind) {
        case PMEDIA_MP4_AUDIO_MP4A: {
            pmedia_mp4_es_descriptor es{};
            ok = child(r, box, &e->ok, &first) && is(&first, "esds");
            if (ok) {
                ok = pmedia_mp4_read_esds(r, &es, &first, pmedia_mp4_read_audio_specific_config, e);
                e->priority = es.priority;
                e->max_bitrate = es.max_bitrate;
                e->avg_bitrate = es.avg_bitrate;
            }
            break;
        }
        case PMEDIA_MP4_AUDIO_SAMR:
        case PMEDIA_MP4_AUDIO_SAWB:
            ok = child(r, box, &e->ok, &first) && is(&first, "damr") && read_damr(r, e, &first);
            break;
        case PMEDIA_MP4_AUDIO_SAWP:
            break;
        case PMEDIA_MP4_AUDIO_ALAC:
            ok = child(r, box, &e->ok, &first) && is(&first, "alac") &&
                 pmedia_mp4_read_alac_box(r, e, &first);
            break;
        default:
            e->ok = 0;
            break;
    }
    // Byte 5 of the ALAC configuration is the bit depth, behind a 4-byte frame length and a
    // version byte. More than 23 bytes means that the full 24-byte record was read.
    if (e->codec_config_size > 23) e->bits_per_sample = e->codec_config[5];
    return ok && pmedia_mp4_box_skip(r, box);
}

pu_bool pmedia_mp4_read_visual_entry(pmedia_mp4_box_reader *r, pmedia_mp4_video_entry *e,
                                     const pmedia_mp4_box *box) {
    memset(e, 0, sizeof *e);
    e->supported = 1;
    e->ok = 1;
    // The 78 fixed bytes are 24 + 2 + 2 + 46 + 2 + 2; the 46 cover the resolutions, frame count
    // and compressor name.
    if (room(r, box) < 78 || !r->skip(r, 24) || !u16(r, &e->width) || !u16(r, &e->height) ||
        !r->skip(r, 46) || !u16(r, &e->depth) || !r->skip(r, 2))
        return false;
    pmedia_mp4_box first;
    bool ok = true;
    if (is(box, "mp4v")) {
        e->kind = PMEDIA_MP4_VIDEO_MP4V;
        pmedia_mp4_es_descriptor es{};
        ok = child(r, box, &e->ok, &first) && is(&first, "esds");
        if (ok) {
            ok = pmedia_mp4_read_esds(r, &es, &first, pmedia_mp4_read_visual_config, e);
            e->priority = es.priority;
            e->max_bitrate = es.max_bitrate;
            e->avg_bitrate = es.avg_bitrate;
        }
    } else if (is(box, "s263")) {
        e->kind = PMEDIA_MP4_VIDEO_S263;
        ok = child(r, box, &e->ok, &first) && is(&first, "d263") && read_d263(r, e, &first);
        pmedia_mp4_box next;
        // The bitrate box is optional: no further header that fits leaves the entry good, but a
        // box of another type in this place fails it.
        if (ok && child(r, box, &e->ok, &next))
            ok = is(&next, "bitr") && read_bitrates(r, &e->avg_bitrate, &e->max_bitrate, &next);
    } else if (is(box, "avc1") || is(box, "avcp")) {
        e->kind = PMEDIA_MP4_VIDEO_AVC;
        ok = child(r, box, &e->ok, &first) && is(&first, "avcC") && read_avcc(r, e, &first);
        pmedia_mp4_box next;
        // Only avcC has a fixed place. The boxes behind it may come in any order, and the loop
        // ends when no further header fits in the entry.
        while (ok && child(r, box, &e->ok, &next)) {
            if (is(&next, "btrt")) {
                uint32_t buffer_size = 0;
                // btrt begins with a buffer size, hence 12 bytes instead of the 8 that
                // read_bitrates checks for itself.
                ok = room(r, &next) >= 12 && u32(r, &buffer_size) &&
                     read_bitrates(r, &e->max_bitrate, &e->avg_bitrate, &next);
            } else {
                ok = pmedia_mp4_box_skip(r, &next);
            }
        }
    } else if (is(box, "jpeg")) {
        e->kind = PMEDIA_MP4_VIDEO_JPEG;
        // A jpeg entry has no child read and is not a failure; only ok is cleared, while supported
        // stays set.
        e->ok = 0;
    }
    return ok && pmedia_mp4_box_skip(r, box);
}
