// Header parsers of the audio elementary streams: MPEG audio and AAC in ADTS frames lock on a
// frame header that three of the last five candidates agree on (a single header in a stream
// of random bytes proves nothing); AAC then examines ten frames for their buffer fullness,
// raw data blocks, program config element and SBR payloads; AC-3 reads its syncinfo and bsi.
//
// ADTS headers with ID 0 under the MPEG-2 AAC stream type lock as ID 1 does: encoders write
// both, and refusing one would leave most AAC recordings without audio values.
#include <string.h>

#include <algorithm>

#include "media/mpeg/pmedia_mpeg_es_private.h"
#include "media/pmedia_bit_reader.h"
#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "pmedia_mpeg";

// Bytes of a fixed ADTS header with its variable part, and of the CRC after it.
constexpr uint32_t kAdtsHeaderSize = 7;
constexpr uint32_t kAdtsCrcSize = 2;
// Frames examined after the lock before an AAC stream is complete.
constexpr uint32_t kAacFramesWanted = 10;
constexpr uint8_t kAacElementPce = 5;
constexpr uint8_t kAacElementFil = 6;
constexpr uint8_t kAacExtensionSbr = 13;
constexpr uint8_t kAacExtensionSbrCrc = 14;
constexpr uint32_t kAc3HeaderBytes = 8;

// Pushes a candidate into the ring and locks the first one at least two later ones equal
// (compared through mask); false while nothing locks.
bool ring_push(pmedia_mpeg_audio_state *a, const uint8_t raw[4], const uint8_t mask[4],
               uint8_t locked[4]) {
    if (a->ring_count == PMEDIA_MPEG_AUDIO_RING) {
        memmove(a->ring[0], a->ring[1], sizeof a->ring[0] * (PMEDIA_MPEG_AUDIO_RING - 1));
        --a->ring_count;
    }
    memcpy(a->ring[a->ring_count++], raw, 4);
    if (a->ring_count < PMEDIA_MPEG_AUDIO_RING) return false;
    auto same = [&](uint32_t i, uint32_t j) {
        for (uint32_t k = 0; k < 4; ++k)
            if ((a->ring[i][k] & mask[k]) != (a->ring[j][k] & mask[k])) return false;
        return true;
    };
    for (uint32_t i = 0; i < PMEDIA_MPEG_AUDIO_RING; ++i) {
        uint32_t equal = 0;
        for (uint32_t j = i + 1; j < PMEDIA_MPEG_AUDIO_RING; ++j) equal += same(i, j) ? 1 : 0;
        if (equal >= 2) {
            memcpy(locked, a->ring[i], 4);
            return true;
        }
    }
    return false;
}

bool is_sync(const uint8_t *d) {
    return d[0] == 0xFF && d[1] >= 0xF0;
}

bool decode_mpeg_audio(const uint8_t *d, pmedia_mpeg_audio_header *h) {
    pmedia_bit_reader r;
    pmedia_bit_reader_init(&r, d, 4);
    pmedia_mpeg_audio_header v{};
    memcpy(v.raw, d, 4);
    if (!pmedia_bit_read16(&r, 12, &v.syncword) || !pmedia_bit_read8(&r, 1, &v.id) ||
        !pmedia_bit_read8(&r, 2, &v.layer) || !pmedia_bit_read8(&r, 1, &v.protection_bit) ||
        !pmedia_bit_read8(&r, 4, &v.bitrate_index) ||
        !pmedia_bit_read8(&r, 2, &v.sampling_frequency_index) || !pmedia_bit_skip(&r, 2) ||
        !pmedia_bit_read8(&r, 2, &v.mode) || !pmedia_bit_read8(&r, 2, &v.mode_extension) ||
        !pmedia_bit_skip(&r, 2) || !pmedia_bit_read8(&r, 2, &v.emphasis))
        return false;
    if (v.layer == 0 || v.bitrate_index == 15 || v.sampling_frequency_index == 3 || v.emphasis == 3)
        return false;
    *h = v;
    return true;
}

int parse_mpeg_audio(pmedia_mpeg_scan *, pmedia_mpeg_es *es, const uint8_t *d, uint32_t length,
                     uint32_t *consumed) {
    pmedia_mpeg_audio_state *a = &es->audio;
    *consumed = length;
    if (a->mpeg.syncword) {
        // Layer I and III end the scan at the lock; Layer II waits for its extension.
        return a->mpeg.layer == 2 ? PMEDIA_MPEG_STATUS_MORE : PMEDIA_MPEG_STATUS_STOP;
    }
    static constexpr uint8_t kMask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t i = 0;
    for (; i + 4 <= length; ++i) {
        pmedia_mpeg_audio_header h{};
        if (!is_sync(d + i) || !decode_mpeg_audio(d + i, &h)) continue;
        uint8_t locked[4];
        if (ring_push(a, h.raw, kMask, locked)) {
            decode_mpeg_audio(locked, &a->mpeg);
            *consumed = i + 4;
            return a->mpeg.layer == 2 ? PMEDIA_MPEG_STATUS_DONE : PMEDIA_MPEG_STATUS_STOP;
        }
        i += 3;
    }
    *consumed = std::min(i, length);
    return PMEDIA_MPEG_STATUS_MORE;
}

bool decode_adts(const uint8_t *d, uint16_t stream_type, pmedia_mpeg_adts_header *h) {
    pmedia_bit_reader r;
    pmedia_bit_reader_init(&r, d, 4);
    pmedia_mpeg_adts_header v{};
    uint8_t layer = 0;
    memcpy(v.raw, d, 4);
    if (!pmedia_bit_read16(&r, 12, &v.syncword) || !pmedia_bit_read8(&r, 1, &v.id) ||
        !pmedia_bit_read8(&r, 2, &layer) || !pmedia_bit_read8(&r, 1, &v.protection_absent) ||
        !pmedia_bit_read8(&r, 2, &v.profile) ||
        !pmedia_bit_read8(&r, 4, &v.sampling_frequency_index) || !pmedia_bit_skip(&r, 1) ||
        !pmedia_bit_read8(&r, 3, &v.channel_configuration))
        return false;
    if (stream_type == 0x11 && v.id != 0) return false;
    if (layer != 0 || (v.id == 1 && v.profile == 3)) return false;
    if (pmedia_mpeg_aac_sampling_frequency(v.sampling_frequency_index) == 0) return false;
    *h = v;
    return true;
}

// Adds the channels of a program config element (after its element id and instance tag).
void read_pce(pmedia_bit_reader *r, pmedia_mpeg_audio_state *a) {
    uint8_t front = 0, side = 0, back = 0, lfe = 0;
    if (!pmedia_bit_skip(r, 4 + 2 + 4) || !pmedia_bit_read8(r, 4, &front) ||
        !pmedia_bit_read8(r, 4, &side) || !pmedia_bit_read8(r, 4, &back) ||
        !pmedia_bit_read8(r, 2, &lfe) || !pmedia_bit_skip(r, 3 + 4))
        return;
    uint8_t flag = 0;
    for (int mix = 0; mix < 3; ++mix) {  // mono, stereo and matrix mixdowns
        if (!pmedia_bit_read8(r, 1, &flag)) return;
        if (flag && !pmedia_bit_skip(r, mix == 2 ? 3 : 4)) return;
    }
    uint32_t counts[3] = {};
    const uint8_t elements[3] = {front, side, back};
    for (int k = 0; k < 3; ++k) {
        for (uint8_t e = 0; e < elements[k]; ++e) {
            uint8_t is_cpe = 0;
            if (!pmedia_bit_read8(r, 1, &is_cpe) || !pmedia_bit_skip(r, 4)) return;
            counts[k] += is_cpe ? 2 : 1;
        }
    }
    a->pce_front = static_cast<uint8_t>(std::min<uint32_t>(counts[0], 0xFF));
    a->pce_side = static_cast<uint8_t>(std::min<uint32_t>(counts[1], 0xFF));
    a->pce_back = static_cast<uint8_t>(std::min<uint32_t>(counts[2], 0xFF));
    a->pce_lfe = lfe;
}

// Sets the SBR flag when a fill element (after its id) carries an SBR payload.
void read_fil(pmedia_bit_reader *r, pmedia_mpeg_audio_state *a) {
    uint8_t count = 0, esc = 0, type = 0;
    if (!pmedia_bit_read8(r, 4, &count)) return;
    if (count == 15 && !pmedia_bit_read8(r, 8, &esc)) return;
    if (count + esc == 0 || !pmedia_bit_read8(r, 4, &type)) return;
    if (type == kAacExtensionSbr || type == kAacExtensionSbrCrc) a->aac_sbr = 1;
}

// Examines the frame at d (which starts with the locked header); *size gets frame_length.
// False when the data ends inside it.
bool examine_frame(pmedia_mpeg_audio_state *a, const uint8_t *d, uint32_t length, uint32_t *size) {
    if (length < kAdtsHeaderSize) return false;
    const uint32_t frame_length = ((d[3] & 0x03u) << 11) | (uint32_t{d[4]} << 3) | (d[5] >> 5);
    const uint32_t fullness = ((d[5] & 0x1Fu) << 6) | (d[6] >> 2);
    const uint8_t blocks = d[6] & 0x03;
    *size = std::max(frame_length, kAdtsHeaderSize);
    if (length < *size) return false;
    if (fullness == 0x7FF) a->aac_variable_rate = 1;
    a->aac_max_raw_data_blocks = std::max(a->aac_max_raw_data_blocks, blocks);
    uint32_t at = kAdtsHeaderSize;
    if (blocks > 0) {
        if (a->adts.protection_absent) return true;  // passed over uncounted
        at += 2u * blocks + kAdtsCrcSize;
    } else if (!a->adts.protection_absent) {
        at += kAdtsCrcSize;
    }
    if (at < *size) {
        pmedia_bit_reader r;
        pmedia_bit_reader_init(&r, d + at, *size - at);
        uint8_t id = 0;
        if (pmedia_bit_read8(&r, 3, &id)) {
            if (id == kAacElementPce)
                read_pce(&r, a);
            else if (id == kAacElementFil)
                read_fil(&r, a);
        }
    }
    ++a->aac_frames;
    return true;
}

bool adts_matches(const pmedia_mpeg_adts_header &h, const uint8_t *d) {
    return d[0] == h.raw[0] && d[1] == h.raw[1] && d[2] == h.raw[2] &&
           (d[3] & 0xF0) == (h.raw[3] & 0xF0);
}

int parse_adts(pmedia_mpeg_scan *, pmedia_mpeg_es *es, const uint8_t *d, uint32_t length,
               uint32_t *consumed) {
    pmedia_mpeg_audio_state *a = &es->audio;
    *consumed = length;
    if (a->aac_frames >= kAacFramesWanted) return PMEDIA_MPEG_STATUS_DONE;
    uint32_t i = 0;
    if (!a->adts.syncword) {
        static constexpr uint8_t kMask[4] = {0xFF, 0xFF, 0xFF, 0xF0};
        for (; i + 4 <= length; ++i) {
            pmedia_mpeg_adts_header h{};
            if (!is_sync(d + i) || !decode_adts(d + i, es->stream_type, &h)) continue;
            uint8_t locked[4];
            if (ring_push(a, h.raw, kMask, locked)) {
                decode_adts(locked, es->stream_type, &a->adts);
                *consumed = i + 1;
                return PMEDIA_MPEG_STATUS_DONE;
            }
            i += 3;
        }
        *consumed = std::min(i, length);
        return PMEDIA_MPEG_STATUS_MORE;
    }
    while (i + 4 <= length) {
        if (!adts_matches(a->adts, d + i)) {
            ++i;
            continue;
        }
        uint32_t size = 0;
        if (!examine_frame(a, d + i, length - i, &size)) {
            *consumed = i;
            return PMEDIA_MPEG_STATUS_MORE;
        }
        i += size;
        if (a->aac_frames >= kAacFramesWanted) {
            *consumed = length;
            return PMEDIA_MPEG_STATUS_DONE;
        }
    }
    *consumed = std::min(i, length);
    return PMEDIA_MPEG_STATUS_MORE;
}

int parse_ac3(pmedia_mpeg_scan *, pmedia_mpeg_es *es, const uint8_t *d, uint32_t length,
              uint32_t *consumed) {
    pmedia_mpeg_ac3_header *h = &es->audio.ac3;
    *consumed = length;
    if (h->syncword) return PMEDIA_MPEG_STATUS_DONE;
    for (uint32_t i = 0; i + 1 < length; ++i) {
        if (d[i] != 0x0B || d[i + 1] != 0x77) continue;
        if (length - i < kAc3HeaderBytes) {
            *consumed = i;
            return PMEDIA_MPEG_STATUS_MORE;
        }
        pmedia_bit_reader r;
        pmedia_bit_reader_init(&r, d + i, kAc3HeaderBytes);
        pmedia_mpeg_ac3_header v{};
        uint8_t skip = 0;
        bool ok = pmedia_bit_read16(&r, 16, &v.syncword) && pmedia_bit_skip(&r, 16) &&
                  pmedia_bit_read8(&r, 2, &v.fscod) && pmedia_bit_read8(&r, 6, &v.frmsizecod) &&
                  pmedia_bit_read8(&r, 5, &v.bsid) && pmedia_bit_read8(&r, 3, &v.bsmod) &&
                  pmedia_bit_read8(&r, 3, &v.acmod);
        if (ok && (v.acmod & 1) && v.acmod != 1) ok = pmedia_bit_read8(&r, 2, &skip);
        if (ok && (v.acmod & 4)) ok = pmedia_bit_read8(&r, 2, &skip);
        if (ok && v.acmod == 2) ok = pmedia_bit_read8(&r, 2, &skip);
        if (ok) ok = pmedia_bit_read8(&r, 1, &v.lfeon);
        if (!ok) continue;
        *h = v;
        return PMEDIA_MPEG_STATUS_DONE;
    }
    *consumed = length > 0 ? length - 1 : 0;
    return PMEDIA_MPEG_STATUS_MORE;
}

pu_bool mpeg_audio_complete(pmedia_mpeg_scan *, const pmedia_mpeg_es *) {
    // Complete only with the Layer II multichannel extension, which is not read yet.
    return false;
}

pu_bool adts_complete(pmedia_mpeg_scan *, const pmedia_mpeg_es *es) {
    return es->audio.adts.syncword && es->audio.aac_frames >= kAacFramesWanted;
}

pu_bool ac3_complete(pmedia_mpeg_scan *, const pmedia_mpeg_es *es) {
    return es->audio.ac3.syncword != 0;
}

constexpr uint32_t kAacRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                    16000, 12000, 11025, 8000,  0,     0,     0,     0};

}  // namespace

const pmedia_mpeg_es_parser parse_es_audio_table[] = {
    {0x03, parse_mpeg_audio, mpeg_audio_complete},
    {0x04, parse_mpeg_audio, mpeg_audio_complete},
    {0x0F, parse_adts, adts_complete},
    {0x11, parse_adts, adts_complete},
    {PMEDIA_MPEG_STREAM_TYPE_AC3, parse_ac3, ac3_complete},
    {0, nullptr, nullptr},
};

uint32_t pmedia_mpeg_aac_sampling_frequency(uint8_t index) {
    return kAacRates[index & 0x0F];
}

uint32_t pmedia_mpeg_audio_channel_code(uint8_t mode, uint8_t center, uint8_t surround) {
    if (center == 0 && surround == 0) return mode == 3 ? 1 : mode == 2 ? 2 : 3;
    const bool c13 = center == 1 || center == 3;
    if (mode <= 1) {
        if (center == 0 && surround == 2) return 4;
        if (center == 0 && surround == 1) return 5;
        if (c13 && surround == 2) return 6;
        if (c13 && surround == 1) return 7;
        if (c13 && surround == 0) return 8;
        if (center == 1 && surround == 3) return 9;
        if (center == 0 && surround == 3) return 10;
        return 0;
    }
    if (center == 0 && surround == 3) return mode == 2 ? 11 : 12;
    return 0;
}

uint32_t get_audio_component_type_from_adts_frame_info(uint32_t f, uint32_t s, uint32_t b,
                                                       uint32_t i) {
    if (f == 1 && s == 0 && b == 0 && i == 0) return 1;
    if (f == 2 && s == 0 && b == 0 && i == 0) return 3;
    if (f == 2 && s == 0 && b == 1 && i == 0) return 4;
    if (f == 3 && s == 0) {
        static constexpr uint32_t kBack[][3] = {{0, 0, 5}, {1, 0, 7},  {2, 0, 8},
                                                {2, 1, 9}, {3, 1, 10}, {1, 1, 6}};
        for (const auto &k : kBack)
            if (k[0] == b && k[1] == i) return k[2];
    }
    if (f == 5 && s == 0 && b == 2 && i == 1) return 12;
    if (f == 3 && s == 2 && b == 2 && i == 1) return 13;
    pu_log_wv(kTag,
              "unexpected channels: f:%u s:%u b:%u i:%u review impl. of "
              "get_audio_component_type_from_adts_frame_info()",
              f, s, b, i);
    return 1;
}

uint16_t pmedia_mpeg_audio_stream_type(const pmedia_mpeg_scan *scan) {
    const uint32_t n = pu_array_count(&scan->audio);
    bool all_ac3 = true;
    for (uint32_t k = 0; k < n; ++k) {
        const auto *es = static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&scan->audio, k));
        all_ac3 = all_ac3 && es->stream_type == PMEDIA_MPEG_STREAM_TYPE_AC3 &&
                  es->audio.ac3.syncword != 0;
    }
    if (all_ac3) return 0x81;
    if (n != 1) return 0;
    const auto *es = static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&scan->audio, 0));
    if ((es->stream_type == 0x03 || es->stream_type == 0x04) && es->audio.mpeg.syncword)
        return 0x03;
    if ((es->stream_type == 0x0F || es->stream_type == 0x11) && es->audio.adts.syncword)
        return 0x0F;
    return 0;
}

pu_bool pmedia_mpeg_audio_sampling_rate(const pmedia_mpeg_scan *scan, uint32_t *hz) {
    const uint32_t n = pu_array_count(&scan->audio);
    *hz = 0;
    if (n == 0) return false;
    static constexpr uint32_t kMpegRates[2][4] = {{22050, 24000, 16000, 0},
                                                  {44100, 48000, 32000, 0}};
    static constexpr uint32_t kAc3Rates[4] = {48000, 44100, 32000, 0};
    const auto *first = static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&scan->audio, 0));
    if (pmedia_mpeg_audio_stream_type(scan) == 0x81) {
        *hz = kAc3Rates[first->audio.ac3.fscod & 3];
        return true;
    }
    if (n != 1) return true;
    const pmedia_mpeg_audio_state *a = &first->audio;
    // Type 0x04 gives its rate only with the Layer II extension, which is not read yet.
    if (first->stream_type == 0x03 && a->mpeg.syncword && a->mpeg.id == 1)
        *hz = kMpegRates[1][a->mpeg.sampling_frequency_index & 3];
    else if ((first->stream_type == 0x0F || first->stream_type == 0x11) && a->adts.syncword)
        *hz = pmedia_mpeg_aac_sampling_frequency(a->adts.sampling_frequency_index);
    return true;
}

uint32_t pmedia_mpeg_aac_object_type(const pmedia_mpeg_scan *scan) {
    if (pu_array_count(&scan->audio) != 1) return 0;
    const auto *es = static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&scan->audio, 0));
    if ((es->stream_type != 0x0F && es->stream_type != 0x11) || !es->audio.adts.syncword) return 0;
    return es->audio.adts.profile + 1u;
}
