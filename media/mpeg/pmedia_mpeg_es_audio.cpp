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
#include "media/pmedia_aac.h"
#include "media/pmedia_bit_reader.h"
#include "util/pu_log.h"

namespace {

constexpr const char *kTag = "pmedia_mpeg";

// Bytes of a fixed ADTS header with its variable part, and of the CRC after it.
constexpr uint32_t kAdtsHeaderSize = 7;
constexpr uint32_t kAdtsCrcSize = 2;
// Frames examined after the lock before an AAC stream is complete.
constexpr uint32_t kAacFramesWanted = 10;
constexpr uint32_t kAacSbrClosingFrames = 3;
constexpr uint8_t kAacElementPce = 5;
constexpr uint8_t kAacElementFil = 6;
constexpr uint8_t kAacExtensionSbr = 13;
constexpr uint8_t kAacExtensionSbrCrc = 14;
constexpr uint32_t kAc3HeaderBytes = 8;
constexpr uint8_t kModeJointStereo = 1;
constexpr uint8_t kModeSingleChannel = 3;
constexpr uint8_t kLayer2 = 2;
// Granule parts of a Layer II frame: 12 of three samples per subband.
constexpr uint32_t kLayer2GranuleParts = 12;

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

// ---- Layer II frame walk to the multichannel extension

// Quantisation classes (steps) by allocation index, lists of the allocation tables of Layer II.
constexpr uint16_t kClassesA[16] = {0,   3,    7,    15,   31,   63,    127,   255,
                                    511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
constexpr uint16_t kClassesB[16] = {0,   3,   5,   7,    9,    15,   31,   63,
                                    127, 255, 511, 1023, 2047, 4095, 8191, 65535};
constexpr uint16_t kClassesC[8] = {0, 3, 5, 7, 9, 15, 31, 65535};
constexpr uint16_t kClassesD[4] = {0, 3, 5, 65535};
constexpr uint16_t kClassesE[16] = {0,   3,   5,    9,    15,   31,   63,    127,
                                    255, 511, 1023, 2047, 4095, 8191, 16383, 32767};
constexpr uint16_t kClassesF[8] = {0, 3, 5, 9, 15, 31, 63, 127};
constexpr uint16_t kClassesG[16] = {0,   3,   5,   7,    9,    15,   31,   63,
                                    127, 255, 511, 1023, 2047, 4095, 8191, 16383};
constexpr uint16_t kClassesH[4] = {0, 3, 5, 9};

// A run of subbands that share an allocation width and class list.
struct layer2_band {
    uint8_t last;  // last subband of the run
    uint8_t nbal;
    const uint16_t *classes;
};

struct layer2_table {
    uint8_t sblimit;
    layer2_band bands[4];
};

// Tables B.2a-d of ISO/IEC 11172-3 and the low-sampling-frequency table of ISO/IEC 13818-3.
constexpr layer2_table kLayer2A = {
    27, {{2, 4, kClassesA}, {10, 4, kClassesB}, {22, 3, kClassesC}, {26, 2, kClassesD}}};
constexpr layer2_table kLayer2B = {
    30, {{2, 4, kClassesA}, {10, 4, kClassesB}, {22, 3, kClassesC}, {29, 2, kClassesD}}};
constexpr layer2_table kLayer2C = {8, {{1, 4, kClassesE}, {7, 3, kClassesF}, {}, {}}};
constexpr layer2_table kLayer2D = {12, {{1, 4, kClassesE}, {11, 3, kClassesF}, {}, {}}};
constexpr layer2_table kLayer2Lsf = {
    30, {{3, 4, kClassesG}, {10, 3, kClassesF}, {29, 2, kClassesH}, {}}};

constexpr uint16_t kBitrates[2][4][16] = {
    // ID 0 (low sampling frequencies) by layer code: reserved, III, II, I
    {{0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0}},
    // ID 1
    {{0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0}}};

constexpr uint32_t kSamplingRates[2][4] = {{22050, 24000, 16000, 0}, {44100, 48000, 32000, 0}};

const layer2_table *layer2_table_for(const pmedia_mpeg_audio_header &h) {
    if (h.id == 0) return &kLayer2Lsf;
    const uint32_t rate = kSamplingRates[1][h.sampling_frequency_index & 3];
    const uint32_t per_channel = pmedia_mpeg_audio_bitrate(h.id, h.layer, h.bitrate_index) /
                                 (h.mode == kModeSingleChannel ? 1u : 2u);
    if (per_channel <= 48) return rate == 32000 ? &kLayer2D : &kLayer2C;
    if (per_channel <= 80 || rate == 48000) return &kLayer2A;
    return &kLayer2B;
}

// Bits of one granule part's sample codes for a quantisation class: one grouped code for 3,
// 5 and 9 steps, else three samples of the class's width.
uint32_t sample_code_bits(uint16_t steps) {
    if (steps == 3) return 5;
    if (steps == 5) return 7;
    if (steps == 9) return 10;
    uint32_t bits = 0;
    while ((1u << bits) - 1u < steps) ++bits;
    return 3 * bits;
}

enum class layer2_walk { damaged, no_extension, read };

// Walks the audio data of a Layer II frame (after its header, r bounded by the frame) and
// reads the multichannel extension header in the ancillary data behind it. A frame whose
// audio data runs past its end is damaged; one without room for the header after its audio
// data carries no extension (encoders of plain stereo fill the frame).
layer2_walk read_layer2_extension(pmedia_bit_reader *r, const pmedia_mpeg_audio_header &h,
                                  pmedia_mpeg_audio_extension *out) {
    const layer2_table *t = layer2_table_for(h);
    const uint32_t channels = h.mode == kModeSingleChannel ? 1 : 2;
    uint32_t bound = t->sblimit;
    if (h.mode == kModeJointStereo) bound = std::min<uint32_t>(bound, (h.mode_extension + 1u) * 4u);
    if (!h.protection_bit && !pmedia_bit_skip(r, 16)) return layer2_walk::damaged;
    uint8_t alloc[2][32] = {};
    const uint16_t *classes[32] = {};
    uint32_t band = 0;
    for (uint32_t sb = 0; sb < t->sblimit; ++sb) {
        if (sb > t->bands[band].last) ++band;
        const layer2_band &b = t->bands[band];
        classes[sb] = b.classes;
        for (uint32_t ch = 0; ch < (sb < bound ? channels : 1u); ++ch)
            if (!pmedia_bit_read8(r, b.nbal, &alloc[ch][sb])) return layer2_walk::damaged;
        if (sb >= bound) alloc[1][sb] = alloc[0][sb];
    }
    uint8_t scfsi[2][32] = {};
    for (uint32_t sb = 0; sb < t->sblimit; ++sb)
        for (uint32_t ch = 0; ch < channels; ++ch)
            if (alloc[ch][sb] && !pmedia_bit_read8(r, 2, &scfsi[ch][sb]))
                return layer2_walk::damaged;
    static constexpr uint32_t kScaleFactorBits[4] = {18, 12, 6, 12};
    for (uint32_t sb = 0; sb < t->sblimit; ++sb)
        for (uint32_t ch = 0; ch < channels; ++ch)
            if (alloc[ch][sb] && !pmedia_bit_skip(r, kScaleFactorBits[scfsi[ch][sb]]))
                return layer2_walk::damaged;
    uint64_t sample_bits = 0;
    for (uint32_t sb = 0; sb < t->sblimit; ++sb)
        for (uint32_t ch = 0; ch < (sb < bound ? channels : 1u); ++ch)
            if (alloc[ch][sb]) sample_bits += sample_code_bits(classes[sb][alloc[ch][sb]]);
    if (!pmedia_bit_skip(r, sample_bits * kLayer2GranuleParts)) return layer2_walk::damaged;
    pmedia_mpeg_audio_extension e{};
    if (!pmedia_bit_read8(r, 1, &e.ext_bit_stream_present) ||
        (e.ext_bit_stream_present && !pmedia_bit_skip(r, 8)) ||
        !pmedia_bit_read8(r, 2, &e.center) || !pmedia_bit_read8(r, 2, &e.surround) ||
        !pmedia_bit_read8(r, 1, &e.lfe) || !pmedia_bit_skip(r, 1) ||
        !pmedia_bit_read8(r, 2, &e.dematrix_procedure) ||
        !pmedia_bit_read8(r, 3, &e.no_of_multi_lingual_ch) || !pmedia_bit_skip(r, 4 + 16 + 2) ||
        !pmedia_bit_read8(r, 1, &e.mc_prediction_on))
        return layer2_walk::no_extension;
    e.read = 1;
    *out = e;
    return layer2_walk::read;
}

// Bytes of a Layer II frame with the locked header; 0 for the free format.
uint32_t layer2_frame_size(const pmedia_mpeg_audio_header &h) {
    const uint32_t kbps = pmedia_mpeg_audio_bitrate(h.id, h.layer, h.bitrate_index);
    const uint32_t rate = kSamplingRates[h.id & 1][h.sampling_frequency_index & 3];
    if (kbps == 0 || rate == 0) return 0;
    return 144000u * kbps / rate + ((h.raw[2] >> 1) & 1u);
}

// Walks the frames with the locked header from d + from until one is whole: it gives the
// extension header or shows that the stream has none. A damaged frame is passed over.
int walk_layer2(pmedia_mpeg_audio_state *a, const uint8_t *d, uint32_t length, uint32_t from,
                uint32_t *consumed) {
    const uint32_t size = layer2_frame_size(a->mpeg);
    uint32_t i = from;
    while (i + 4 <= length) {
        if (memcmp(d + i, a->mpeg.raw, 4) != 0 || size <= 4) {
            ++i;
            continue;
        }
        if (length - i < size) {
            *consumed = i;
            return PMEDIA_MPEG_STATUS_MORE;
        }
        pmedia_bit_reader r;
        pmedia_bit_reader_init(&r, d + i + 4, size - 4);
        if (read_layer2_extension(&r, a->mpeg, &a->extension) != layer2_walk::damaged) {
            a->extension.walked = 1;
            *consumed = length;
            return PMEDIA_MPEG_STATUS_DONE;
        }
        i += size;
    }
    *consumed = i;
    return PMEDIA_MPEG_STATUS_MORE;
}

int parse_mpeg_audio(pmedia_mpeg_scan *, pmedia_mpeg_es *es, const uint8_t *d, uint32_t length,
                     uint32_t *consumed) {
    pmedia_mpeg_audio_state *a = &es->audio;
    *consumed = length;
    if (a->extension.walked) return PMEDIA_MPEG_STATUS_DONE;
    if (a->mpeg.syncword) {
        // Layer I and III end the scan at the lock; Layer II walks to its extension.
        if (a->mpeg.layer != kLayer2) return PMEDIA_MPEG_STATUS_STOP;
        return walk_layer2(a, d, length, 0, consumed);
    }
    static constexpr uint8_t kMask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t i = 0;
    for (; i + 4 <= length; ++i) {
        pmedia_mpeg_audio_header h{};
        if (!is_sync(d + i) || !decode_mpeg_audio(d + i, &h)) continue;
        uint8_t locked[4];
        if (ring_push(a, h.raw, kMask, locked)) {
            decode_mpeg_audio(locked, &a->mpeg);
            if (a->mpeg.layer != kLayer2) {
                *consumed = length;
                return PMEDIA_MPEG_STATUS_STOP;
            }
            return walk_layer2(a, d, length, i + 4, consumed);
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

// Reads a program config element (after its element id) and keeps its channel counts; false
// when the block ends inside it.
bool read_pce(pmedia_bit_reader *r, pmedia_mpeg_audio_state *a) {
    uint8_t front = 0, side = 0, back = 0, lfe = 0, assoc = 0, cc = 0;
    if (!pmedia_bit_skip(r, 4 + 2 + 4) || !pmedia_bit_read8(r, 4, &front) ||
        !pmedia_bit_read8(r, 4, &side) || !pmedia_bit_read8(r, 4, &back) ||
        !pmedia_bit_read8(r, 2, &lfe) || !pmedia_bit_read8(r, 3, &assoc) ||
        !pmedia_bit_read8(r, 4, &cc))
        return false;
    uint8_t flag = 0;
    for (int mix = 0; mix < 3; ++mix) {  // mono, stereo and matrix mixdowns
        if (!pmedia_bit_read8(r, 1, &flag)) return false;
        if (flag && !pmedia_bit_skip(r, mix == 2 ? 3 : 4)) return false;
    }
    uint32_t counts[3] = {};
    const uint8_t elements[3] = {front, side, back};
    for (int k = 0; k < 3; ++k) {
        for (uint8_t e = 0; e < elements[k]; ++e) {
            uint8_t is_cpe = 0;
            if (!pmedia_bit_read8(r, 1, &is_cpe) || !pmedia_bit_skip(r, 4)) return false;
            counts[k] += is_cpe ? 2 : 1;
        }
    }
    a->pce_front = static_cast<uint8_t>(counts[0]);
    a->pce_side = static_cast<uint8_t>(counts[1]);
    a->pce_back = static_cast<uint8_t>(counts[2]);
    a->pce_lfe = lfe;
    // LFE, data and coupling channel elements, then the byte-aligned comment.
    uint8_t comment = 0;
    if (!pmedia_bit_skip(r, 4u * lfe + 4u * assoc + 5u * cc)) return false;
    return pmedia_bit_skip(r, pmedia_bit_remaining(r) % 8u) && pmedia_bit_read8(r, 8, &comment) &&
           pmedia_bit_skip(r, 8u * comment);
}

// Reads a fill element (after its element id); sets the SBR flag for an SBR payload. False
// when the block ends inside it.
bool read_fil(pmedia_bit_reader *r, pmedia_mpeg_audio_state *a) {
    uint8_t count = 0, esc = 0, type = 0;
    if (!pmedia_bit_read8(r, 4, &count)) return false;
    uint32_t bytes = count;
    if (count == 15) {
        if (!pmedia_bit_read8(r, 8, &esc)) return false;
        bytes = count + esc - 1u;
    }
    if (bytes == 0) return true;
    if (!pmedia_bit_read8(r, 4, &type)) return false;
    if (type == kAacExtensionSbr || type == kAacExtensionSbrCrc) a->aac_sbr = 1;
    return pmedia_bit_skip(r, 8u * bytes - 4u);
}

// The leading elements of a raw data block: fill elements and program config elements are
// read; any other element ends the block (its syntax needs the decoder).
void read_raw_data_block(const uint8_t *d, uint32_t length, pmedia_mpeg_audio_state *a) {
    pmedia_bit_reader r;
    pmedia_bit_reader_init(&r, d, length);
    for (;;) {
        uint8_t id = 0;
        if (!pmedia_bit_read8(&r, 3, &id)) return;
        if (id == kAacElementPce) {
            if (!read_pce(&r, a)) return;
        } else if (id == kAacElementFil) {
            if (!read_fil(&r, a)) return;
        } else {
            return;
        }
    }
}

uint32_t adts_frame_length(const uint8_t *d) {
    return ((d[3] & 0x03u) << 11) | (uint32_t{d[4]} << 3) | (d[5] >> 5);
}

// Examines the frame at d (which starts with the locked header); *size gets frame_length.
// False when the data ends inside it.
bool examine_frame(pmedia_mpeg_audio_state *a, const uint8_t *d, uint32_t length, uint32_t *size) {
    if (length < kAdtsHeaderSize) return false;
    const uint32_t frame_length = adts_frame_length(d);
    const uint32_t fullness = ((d[5] & 0x1Fu) << 6) | (d[6] >> 2);
    const uint8_t blocks = d[6] & 0x03;
    *size = std::max(frame_length, kAdtsHeaderSize);
    if (length < *size) return false;
    if (fullness == 0x7FF) a->aac_variable_rate = 1;
    a->aac_max_raw_data_blocks = std::max(a->aac_max_raw_data_blocks, blocks);
    // Where each raw data block starts: the first after the header and its error check, the
    // others at the positions that check lists (offsets from the frame's start).
    uint32_t starts[4] = {kAdtsHeaderSize, 0, 0, 0};
    if (blocks > 0) {
        if (a->adts.protection_absent) return true;  // passed over uncounted
        starts[0] = kAdtsHeaderSize + 2u * blocks + kAdtsCrcSize;
        if (starts[0] > *size) return true;
        for (uint32_t k = 1; k <= blocks; ++k)
            starts[k] = uint32_t{d[kAdtsHeaderSize + 2 * (k - 1)]} << 8 |
                        d[kAdtsHeaderSize + 2 * (k - 1) + 1];
    } else if (!a->adts.protection_absent) {
        starts[0] += kAdtsCrcSize;
    }
    for (uint32_t k = 0; k <= blocks; ++k)
        if (starts[k] < *size) read_raw_data_block(d + starts[k], *size - starts[k], a);
    ++a->aac_frames;
    // HE-AAC encoders put the SBR data after the channel elements, closing the block; a block
    // of AAC-LC can look so by chance, so it takes three frames in a row from the lock.
    if (blocks == 0 && starts[0] < *size &&
        pmedia_aac_block_ends_with_sbr(d + starts[0], *size - starts[0]))
        ++a->aac_sbr_closing;
    if (a->aac_sbr_closing >= kAacSbrClosingFrames && a->aac_sbr_closing == a->aac_frames)
        a->aac_sbr = 1;
    return true;
}

bool adts_matches(const pmedia_mpeg_adts_header &h, const uint8_t *d) {
    return d[0] == h.raw[0] && d[1] == h.raw[1] && d[2] == h.raw[2] &&
           (d[3] & 0xF0) == (h.raw[3] & 0xF0);
}

// Keeps the channel counts of a program config element in a candidate's whole frame, with
// the header of that frame so that the lock can check it belongs to the locked stream.
void read_candidate_pce(pmedia_mpeg_audio_state *a, const pmedia_mpeg_adts_header &h,
                        const uint8_t *d, uint32_t length) {
    pmedia_mpeg_audio_state scratch{};
    scratch.adts = h;
    uint32_t size = 0;
    if (!examine_frame(&scratch, d, length, &size)) return;
    if (!scratch.pce_front && !scratch.pce_side && !scratch.pce_back && !scratch.pce_lfe) return;
    a->pce_front = scratch.pce_front;
    a->pce_side = scratch.pce_side;
    a->pce_back = scratch.pce_back;
    a->pce_lfe = scratch.pce_lfe;
    memcpy(a->pce_header, h.raw, 4);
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
            // Encoders write the program config element in the first frame only, which comes
            // before the lock: the candidates' frames are read for it whole.
            if (length - i < kAdtsHeaderSize || length - i < adts_frame_length(d + i)) {
                *consumed = i;
                return PMEDIA_MPEG_STATUS_MORE;
            }
            read_candidate_pce(a, h, d + i, length - i);
            uint8_t locked[4];
            if (ring_push(a, h.raw, kMask, locked)) {
                decode_adts(locked, es->stream_type, &a->adts);
                if (!adts_matches(a->adts, a->pce_header)) {
                    a->pce_front = a->pce_side = a->pce_back = a->pce_lfe = 0;
                }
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

pu_bool mpeg_audio_complete(pmedia_mpeg_scan *, const pmedia_mpeg_es *es) {
    return es->audio.mpeg.syncword && es->audio.extension.walked;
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

uint32_t pmedia_mpeg_audio_bitrate(uint8_t id, uint8_t layer, uint8_t bitrate_index) {
    return kBitrates[id & 1][layer & 3][bitrate_index & 0x0F];
}

uint32_t pmedia_mpeg_audio_sampling_frequency(uint8_t id, uint8_t index) {
    return kSamplingRates[id & 1][index & 3];
}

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
    if (es->stream_type == 0x04 && es->audio.extension.read) return 0x04;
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
    static constexpr uint32_t kAc3Rates[4] = {48000, 44100, 32000, 0};
    const auto *first = static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&scan->audio, 0));
    if (pmedia_mpeg_audio_stream_type(scan) == 0x81) {
        *hz = kAc3Rates[first->audio.ac3.fscod & 3];
        return true;
    }
    if (n != 1) return true;
    const pmedia_mpeg_audio_state *a = &first->audio;
    // Any locked MPEG audio header gives its rate by its ID: MPEG-1 frames in a stream of
    // type 0x04 (as muxers label Layer II in 192-byte streams) and half-rate frames alike.
    if ((first->stream_type == 0x03 || first->stream_type == 0x04) && a->mpeg.syncword)
        *hz = kSamplingRates[a->mpeg.id & 1][a->mpeg.sampling_frequency_index & 3];
    else if ((first->stream_type == 0x0F || first->stream_type == 0x11) && a->adts.syncword) {
        // HE-AAC plays at twice the rate its ADTS header gives for the core.
        *hz = pmedia_mpeg_aac_sampling_frequency(a->adts.sampling_frequency_index) *
              (a->aac_sbr ? 2u : 1u);
    }
    return true;
}

uint32_t pmedia_mpeg_aac_object_type(const pmedia_mpeg_scan *scan) {
    if (pu_array_count(&scan->audio) != 1) return 0;
    const auto *es = static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&scan->audio, 0));
    if ((es->stream_type != 0x0F && es->stream_type != 0x11) || !es->audio.adts.syncword) return 0;
    return es->audio.adts.profile + 1u;
}

uint32_t pmedia_mpeg_aac_channels(const pmedia_mpeg_audio_state *a) {
    static constexpr uint32_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    const uint8_t c = a->adts.channel_configuration & 7;
    if (c != 0) return kChannels[c];
    return uint32_t{a->pce_front} + a->pce_side + a->pce_back + a->pce_lfe;
}

pu_bool pmedia_mpeg_audio_component_type(const pmedia_mpeg_scan *scan, uint32_t *type) {
    const uint32_t n = pu_array_count(&scan->audio);
    if (n == 0) return false;
    const auto *first = static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&scan->audio, 0));
    const pmedia_mpeg_audio_state *a = &first->audio;
    if (pmedia_mpeg_audio_stream_type(scan) == 0x81 ||
        (n == 1 && first->stream_type == PMEDIA_MPEG_STREAM_TYPE_AC3)) {
        static constexpr uint8_t kByAcmod[8] = {1, 1, 3, 5, 4, 7, 6, 8};
        *type = kByAcmod[a->ac3.acmod & 7];
        return true;
    }
    if (n != 1) return false;
    if ((first->stream_type == 0x03 || first->stream_type == 0x04) && a->mpeg.syncword) {
        static constexpr uint8_t kByChannelCode[13] = {0, 1, 2, 3, 6, 4, 8, 7, 5, 5, 3, 2, 1};
        const uint32_t code = pmedia_mpeg_audio_channel_code(a->mpeg.mode, a->extension.center,
                                                             a->extension.surround);
        if (code == 0) return false;
        *type = kByChannelCode[code];
        return true;
    }
    if ((first->stream_type == 0x0F || first->stream_type == 0x11) && a->adts.syncword) {
        static constexpr uint8_t kByConfiguration[8] = {0, 1, 3, 5, 6, 8, 9, 12};
        const uint8_t c = a->adts.channel_configuration & 7;
        *type = c != 0 ? kByConfiguration[c]
                       : get_audio_component_type_from_adts_frame_info(a->pce_front, a->pce_side,
                                                                       a->pce_back, a->pce_lfe);
        return true;
    }
    return false;
}
