// The DLNA MPEG transport-stream profiles. Each predicate reads the scan's elementary-stream
// states (through the summaries of the header parsers) and the transport-stream record; a
// TS bitrate is compared only when its presence bit is set. Rows are tried in order and the
// first whose predicates all hold names the profile.
//
// Three rulings shape the rows: the MPEG-4 Part 2 per-level TS bitrates are upper bounds; the
// AVC rows for Japanese broadcast and HD 60 double the frame rate of interlaced streams as
// the MPEG-2 rows do; and the MPEG4_P2_TS_SP_MPEG2_L2 row requires Simple Profile video.
#include "media/mpeg/pmedia_mpeg_dlna.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "media/mpeg/pmedia_mpeg_es_private.h"

namespace {

using scan_t = pmedia_mpeg_scan;
using ts_t = pmedia_mpeg_ts_info;

// Values of stream_type in a transport stream's program map: MPEG-2 video, MPEG-4 Part 2 and
// H.264. The video helpers test them before they read any state belonging to that codec.
constexpr uint16_t kTypeMpeg2 = 0x02;
constexpr uint16_t kTypeMpeg4 = 0x10;
constexpr uint16_t kTypeAvc = 0x1B;
// profile_idc values of H.264.
constexpr uint8_t kAvcBaseline = 66;
constexpr uint8_t kAvcMain = 77;
constexpr uint8_t kAvcHigh = 100;
// The two-bit ADTS profile field. HE-AAC has no code of its own here: it appears as LC with the
// separate aac_sbr flag set.
constexpr uint8_t kAacLc = 1;
constexpr uint8_t kAacLtp = 3;
constexpr uint8_t kLayerIII = 1;
constexpr uint8_t kLayerII = 2;
constexpr uint8_t kLayerI = 3;
// The two-bit mode field. Joint stereo, code 1, has no constant because the predicates only ever
// leave it out.
constexpr uint8_t kModeStereo = 0;
constexpr uint8_t kModeDualChannel = 2;
constexpr uint8_t kModeSingleChannel = 3;

// MaxBR of H.264 Table A-1 in bits per second by level index.
constexpr uint32_t kAvcMaxBitrate[16] = {
    64000,    128000,   192000,   384000,   768000,   2000000,  4000000,   4000000,
    10000000, 14000000, 20000000, 20000000, 50000000, 50000000, 135000000, 240000000};

struct size {
    uint32_t w, h;
};
struct ratio {
    uint32_t w, h;
};

// Picture sizes for the low-rate profiles. The list below it is the same plus 240x135.
constexpr size kCif[] = {{352, 288}, {352, 240}, {320, 240}, {320, 180}, {240, 180}, {208, 160},
                         {176, 144}, {176, 120}, {160, 120}, {160, 112}, {160, 90},  {128, 96}};
constexpr size kCif30[] = {{352, 288}, {352, 240}, {320, 240}, {320, 180}, {240, 180},
                           {240, 135}, {208, 160}, {176, 144}, {176, 120}, {160, 120},
                           {160, 112}, {160, 90},  {128, 96}};
// Contains every size of kCif as well, but not 240x135.
constexpr size kSd[] = {{720, 576}, {720, 480}, {704, 576}, {704, 480}, {640, 480}, {640, 360},
                        {544, 576}, {544, 480}, {480, 576}, {480, 480}, {480, 360}, {480, 270},
                        {352, 576}, {352, 480}, {352, 288}, {352, 240}, {320, 240}, {320, 180},
                        {240, 180}, {208, 160}, {176, 144}, {176, 120}, {160, 120}, {160, 112},
                        {160, 90},  {128, 96}};
// Pairs are compared as written and never reduced, so equal ratios need entries of their own:
// 60:33 and 20:11 are the same shape and both are listed.
constexpr ratio kAvcSar[] = {{1, 1},   {12, 11}, {10, 11},  {16, 11}, {40, 33},
                             {44, 33}, {64, 33}, {160, 99}, {18, 11}, {15, 11},
                             {24, 11}, {60, 33}, {20, 11},  {32, 11}, {80, 33}};
// The first five entries of kAvcSar, used for Simple Profile and for the rows with levels 0x21 and
// 0x22. Advanced Simple Profile is checked against the longer list.
constexpr ratio kMpeg4Par[] = {{1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};

// N is deduced from the array, so a list can grow without a separate count. The match is exact: a
// picture smaller than every entry fails.
template <typename T, size_t N>
bool in_sizes(const T (&list)[N], uint32_t w, uint32_t h) {
    return std::any_of(list, list + N, [&](const T &s) { return s.w == w && s.h == h; });
}

// ---- the record

bool ts_bitrate(const ts_t *ts, uint64_t *bitrate) {
    // Without the presence bit the field means nothing, and *bitrate is left as the caller set it.
    if (!pmedia_mpeg_bit_is_set(ts->presence, PMEDIA_MPEG_BIT_BITRATE)) return false;
    *bitrate = ts->bitrate;
    return true;
}

// An unknown bitrate counts as failing the limit, so a row with such a predicate never names a
// stream whose rate was not measured. A rate equal to the limit passes.
bool ts_bitrate_at_most(const ts_t *ts, uint64_t limit) {
    uint64_t b = 0;
    return ts_bitrate(ts, &b) && b <= limit;
}

// The kind must have been determined and be 1 or 2. A kind of 0 fails here, which keeps such
// streams out of the rows using ts_kind_known or mpeg4_p2_system.
bool ts_kind_is_known(const ts_t *ts) {
    return pmedia_mpeg_bit_is_set(ts->presence, PMEDIA_MPEG_BIT_TS_KIND) &&
           (ts->ts_kind == 1 || ts->ts_kind == 2);
}

// As with the bitrate, *kind is written only when the presence bit says the value is known.
bool timestamp_kind(const ts_t *ts, uint32_t *kind) {
    if (!pmedia_mpeg_bit_is_set(ts->presence, PMEDIA_MPEG_BIT_TIMESTAMP_KIND)) return false;
    *kind = ts->timestamp_kind;
    return true;
}

uint32_t audio_count(const scan_t *scan) {
    return pu_array_count(&scan->audio);
}

// The index has to be below audio_count(); the callers loop up to it or have just checked it.
const pmedia_mpeg_es *audio_at(const scan_t *scan, uint32_t i) {
    return static_cast<const pmedia_mpeg_es *>(pu_array_get_pos(&scan->audio, i));
}

// The single audio stream; NULL unless there is exactly one.
const pmedia_mpeg_es *single_audio(const scan_t *scan) {
    // NULL stands both for no audio and for several streams. The results go to aac_locked() or
    // mpeg_audio_locked(), which accept NULL and return false.
    return audio_count(scan) == 1 ? audio_at(scan, 0) : nullptr;
}

// ---- video summaries

bool mpeg2_video(const scan_t *scan, pmedia_mpeg2_video_summary *s) {
    // The stream type is checked before the summary is asked for, and *s may be used only when
    // this returns true.
    return scan->video_known && scan->video.stream_type == kTypeMpeg2 &&
           pmedia_mpeg2_video_get_summary(&scan->video, s);
}

// Reads the state without any check, so it may be called only after mpeg2_video() has succeeded;
// the callers rely on the order of their && for that.
const pmedia_mpeg_video_sequence_extension &mpeg2_extension(const scan_t *scan) {
    return scan->video.video.extension;
}

// The 4:2:0 test sits here, so the MPEG-4 predicates built on this need not repeat it.
bool mpeg4_video(const scan_t *scan, pmedia_mpeg4_visual_summary *s) {
    return scan->video_known && scan->video.stream_type == kTypeMpeg4 &&
           pmedia_mpeg4_visual_get_summary(&scan->video, s) && s->chroma_format == 1;
}

// The weaker test: a sequence parameter set was found, but no summary is made. It is enough for
// predicates that read one flag or only the TS bitrate.
bool avc_sps_found(const scan_t *scan) {
    return scan->video_known && scan->video.stream_type == kTypeAvc && scan->video.video.avc.found;
}

// Fills *s only for an AVC stream whose parameter set was found. Every predicate that needs size,
// level or rate starts from here.
bool avc_video(const scan_t *scan, pmedia_mpeg_avc_summary *s) {
    return avc_sps_found(scan) && pmedia_mpeg_avc_get_summary(scan, s);
}

uint32_t avc_max_bitrate(const pmedia_mpeg_avc_summary &s) {
    // The mask keeps the index inside the 16 entries of the table.
    return kAvcMaxBitrate[s.level_index & 15];
}

// Frame rate with interlaced streams counted in fields, as the MPEG-2 summary gives it.
uint32_t avc_field_rate(const pmedia_mpeg_avc_summary &s) {
    // An interlaced stream of 29970 counts as 59940, while a progressive one keeps its rate. Rates
    // in this file are in thousandths, so 29970 means 29.97 per second.
    return s.frame_mbs_only_flag ? s.frame_rate : s.frame_rate * 2;
}

// Both terms must equal a listed pair; an equivalent ratio in other terms does not match.
bool avc_sar_listed(const pmedia_mpeg_avc_summary &s) {
    return std::any_of(std::begin(kAvcSar), std::end(kAvcSar),
                       [&](const ratio &r) { return r.w == s.sar_width && r.h == s.sar_height; });
}

// ---- audio values

bool aac_locked(const pmedia_mpeg_es *es) {
    // Stream types 0x0F and 0x11 are AAC in ADTS and in LATM. A nonzero syncword shows that a
    // header was found, so the other audio.adts fields may be read. The AAC predicates call this
    // first, also because it is what catches NULL.
    return es && (es->stream_type == 0x0F || es->stream_type == 0x11) && es->audio.adts.syncword;
}

uint32_t aac_rate(const pmedia_mpeg_es *es) {
    return pmedia_mpeg_aac_sampling_frequency(es->audio.adts.sampling_frequency_index);
}

// rate x 6144 x channels / 1024: the most bits the decoder buffer of that many channels
// takes per second.
uint64_t aac_bound(const pmedia_mpeg_es *es) {
    // 6144 / 1024 is 6 bits per sample and channel, so 48 kHz stereo gives 48000 x 6 x 2 = 576000.
    // The product is formed in 64 bits because 96000 x 6144 x 8 is about 4.7 billion and does not
    // fit in 32.
    return uint64_t{aac_rate(es)} * 6144u * pmedia_mpeg_aac_channels(&es->audio) / 1024u;
}

// The SBR flag tells plain LC from HE-AAC, since both carry the LC profile code.
bool aac_lc_without_sbr(const pmedia_mpeg_es *es) {
    return es->audio.adts.profile == kAacLc && !es->audio.aac_sbr;
}

// The SBR flag is considered only for LC; an LTP stream passes whatever the flag says.
bool aac_lc_or_ltp(const pmedia_mpeg_es *es) {
    return aac_lc_without_sbr(es) || es->audio.adts.profile == kAacLtp;
}

// A rate of 0, which ac3_rate() gives for the reserved code, is in none of the lists passed here
// and so fails.
bool rate_in(uint32_t rate, std::initializer_list<uint32_t> rates) {
    return std::find(rates.begin(), rates.end(), rate) != rates.end();
}

bool aac_rate_to_48k(const pmedia_mpeg_es *es) {
    return rate_in(aac_rate(es), {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000});
}

bool aac_rate_to_96k(const pmedia_mpeg_es *es) {
    // Adds 88200 and 96000 to the list above. 64000 is in neither, so a 64 kHz stream fails both.
    return rate_in(aac_rate(es),
                   {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000});
}

// Both ends of the range are included.
bool aac_channels_in(const pmedia_mpeg_es *es, uint32_t low, uint32_t high) {
    const uint32_t n = pmedia_mpeg_aac_channels(&es->audio);
    return n >= low && n <= high;
}

bool mpeg_audio_locked(const pmedia_mpeg_es *es) {
    // Stream types 0x03 and 0x04 are MPEG-1 and MPEG-2 audio. NULL gives false, so the result of
    // single_audio() can be passed straight in.
    return es && (es->stream_type == 0x03 || es->stream_type == 0x04) && es->audio.mpeg.syncword;
}

uint32_t mpeg_audio_kbps(const pmedia_mpeg_audio_header &h) {
    return pmedia_mpeg_audio_bitrate(h.id, h.layer, h.bitrate_index);
}

uint32_t mpeg_audio_rate(const pmedia_mpeg_audio_header &h) {
    return pmedia_mpeg_audio_sampling_frequency(h.id, h.sampling_frequency_index);
}

bool mpeg_rate_32_to_48k(const pmedia_mpeg_audio_header &h) {
    // The three sampling rates of MPEG-1 audio. The half rates of MPEG-2 audio fail here and are
    // accepted only in mpeg2_l2_audio.
    return rate_in(mpeg_audio_rate(h), {32000, 44100, 48000});
}

// Unlike the AAC and MPEG audio tests this one takes no NULL; it is called on streams taken from
// the array by index.
bool ac3_with_syncinfo(const pmedia_mpeg_es *es) {
    return es->stream_type == PMEDIA_MPEG_STREAM_TYPE_AC3 && es->audio.ac3.syncword;
}

uint32_t ac3_kbps(const pmedia_mpeg_ac3_header &h) {
    static constexpr uint16_t kKbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                           192, 224, 256, 320, 384, 448, 512, 576, 640};
    // Each rate has two neighbouring codes, which differ only in the frame size at 44.1 kHz, so
    // the low bit is dropped. Codes 28 and 29 both give entry 14, 384 kbit/s. Codes from 38 up lie
    // past the table and give 0, which the callers refuse.
    const uint32_t code = h.frmsizecod >> 1;
    return code < 19 ? kKbps[code] : 0;
}

uint32_t ac3_rate(const pmedia_mpeg_ac3_header &h) {
    // Code 3 is reserved and gives 0, which no sampling-rate test accepts.
    static constexpr uint32_t kRates[4] = {48000, 44100, 32000, 0};
    return kRates[h.fscod & 3];
}

bool ac3_main_service(const pmedia_mpeg_ac3_header &h) {
    // bsmod 0 and 1 are the main services, complete and music-and-effects. Higher values are
    // treated as associated services, which ac3_audio adds to the main service they accompany.
    return h.bsmod <= 1;
}

// ---- predicates

pu_bool p_true(const scan_t *, const ts_t *) {
    // Fills a place in a row without restricting it, so adding or removing one does not change
    // what the row matches.
    return true;
}

pu_bool p_false(const scan_t *, const ts_t *) {
    // A row containing this never matches, whatever its other predicates say. It is also the only
    // predicate of the closing row in each table, where the NULL name ends the walk before it is
    // called.
    return false;
}

// All of these must hold: kind 2 that is known, the longer timestamped packet size, and timestamps
// known to be arrival times. Streams in plain TS packets therefore never get the names that use
// this.
pu_bool partial_ts_timestamped(const scan_t *, const ts_t *ts) {
    uint32_t kind = 0;
    return pmedia_mpeg_bit_is_set(ts->presence, PMEDIA_MPEG_BIT_TS_KIND) && ts->ts_kind == 2 &&
           ts->packet_size == PMEDIA_MPEG_TTS_PACKET_SIZE && timestamp_kind(ts, &kind) &&
           kind == PMEDIA_MPEG_TIMESTAMP_ARRIVAL;
}

pu_bool ts_layout_plain(const scan_t *, const ts_t *ts) {
    // Only two layouts count: plain packets with nothing in front, and timestamped packets with a
    // 4-byte header. Packet size and header size have to agree with each other.
    return (ts->packet_size == PMEDIA_MPEG_TS_PACKET_SIZE && ts->header_size == 0) ||
           (ts->packet_size == PMEDIA_MPEG_TTS_PACKET_SIZE && ts->header_size == 4);
}

pu_bool ts_kind_known(const scan_t *, const ts_t *ts) {
    return ts_kind_is_known(ts);
}

pu_bool ts_jp_system(const scan_t *scan, const ts_t *ts) {
    // Up to four audio streams, and none at all also passes. The rate must be known and at most 24
    // Mbit/s.
    return ts_bitrate_at_most(ts, 24000000) && audio_count(scan) <= 4 && ts_layout_plain(scan, ts);
}

pu_bool ts_bitrate_max_19392700(const scan_t *, const ts_t *ts) {
    // The 19.3927 Mbit/s limit of the North American and Korean rows, shared by the first table
    // and the plain one.
    return ts_bitrate_at_most(ts, 19392700);
}

pu_bool ts_timestamped_bitrate_33m(const scan_t *, const ts_t *ts) {
    uint32_t kind = 0;
    // The kind of timestamp must have been determined, but it may be "none" as well as arrival
    // time. An undetermined kind fails even when the bitrate fits.
    return timestamp_kind(ts, &kind) &&
           (kind == PMEDIA_MPEG_TIMESTAMP_ARRIVAL || kind == PMEDIA_MPEG_TIMESTAMP_NONE) &&
           ts_bitrate_at_most(ts, 33000000);
}

pu_bool avc_constraint_set1(const scan_t *scan, const ts_t *) {
    // Set by a Baseline stream that also keeps to the limits of Main Profile. The AVC_TS_BL rows
    // all ask for it.
    return avc_sps_found(scan) && scan->video.video.avc.constraint_set1_flag;
}

// Two limits at once: the measured TS rate, and the most the stream's level allows for video.
// 384000 is entry 3 of kAvcMaxBitrate, so higher level indexes fail even if the measured rate is
// low.
pu_bool avc_bitrate_600k(const scan_t *scan, const ts_t *ts) {
    pmedia_mpeg_avc_summary s{};
    return avc_video(scan, &s) && ts_bitrate_at_most(ts, 600000) && avc_max_bitrate(s) <= 384000;
}

pu_bool avc_bitrate_540k(const scan_t *scan, const ts_t *ts) {
    // Only the measured rate is limited here and in the next two predicates; the level is left to
    // the video predicate of the same row.
    return avc_sps_found(scan) && ts_bitrate_at_most(ts, 540000);
}

pu_bool avc_bitrate_940k(const scan_t *scan, const ts_t *ts) {
    return avc_sps_found(scan) && ts_bitrate_at_most(ts, 940000);
}

pu_bool avc_bitrate_3m(const scan_t *scan, const ts_t *ts) {
    return avc_sps_found(scan) && ts_bitrate_at_most(ts, 3000000);
}

// The level part allows entries up to 10 Mbit/s, so level indexes 0 to 8. The extra 2 Mbit/s of
// the TS limit leave room for audio and packet overhead.
pu_bool avc_bitrate_12m(const scan_t *scan, const ts_t *ts) {
    pmedia_mpeg_avc_summary s{};
    return avc_video(scan, &s) && ts_bitrate_at_most(ts, 12000000) &&
           avc_max_bitrate(s) <= 10000000;
}

// The level part allows entries up to 20 Mbit/s, so level indexes 0 to 11.
pu_bool avc_bitrate_25m(const scan_t *scan, const ts_t *ts) {
    pmedia_mpeg_avc_summary s{};
    return avc_video(scan, &s) && ts_bitrate_at_most(ts, 25000000) &&
           avc_max_bitrate(s) <= 20000000;
}

// Limits both the whole stream and the video rate from the sequence header. In its only row
// mpeg2_mp_ll_cif stands beside it with the tighter video limit of 4000000.
pu_bool mpeg2_bitrate_4m_ts_5m(const scan_t *scan, const ts_t *ts) {
    pmedia_mpeg2_video_summary s{};
    return ts_bitrate_at_most(ts, 5000000) && mpeg2_video(scan, &s) && s.bitrate < 4000016;
}

// MPEG-2 video of the given profile and level in 4:2:0 with a VBV bitrate below limit.
bool mpeg2_at(const scan_t *scan, uint8_t profile_level, uint64_t below,
              pmedia_mpeg2_video_summary *s) {
    // mpeg2_video() has to come first: it confirms the codec and fills *s, which the later terms
    // read. The limit is exclusive, so 15000001 admits exactly 15 Mbit/s.
    return mpeg2_video(scan, s) &&
           mpeg2_extension(scan).profile_and_level_indication == profile_level &&
           mpeg2_extension(scan).chroma_format == 1 && s->bitrate < below;
}

// 0x44 is Main Profile at High Level. The high half of the byte is the profile and the low half
// the level, where a smaller number is a higher level.
pu_bool mpeg2_mp_hl(const scan_t *scan, const ts_t *) {
    pmedia_mpeg2_video_summary s{};
    return mpeg2_at(scan, 0x44, 19392704, &s);
}

pu_bool mpeg2_mp_ml(const scan_t *scan, const ts_t *) {
    pmedia_mpeg2_video_summary s{};
    // 0x48 is Main Profile at Main Level.
    return mpeg2_at(scan, 0x48, 15000016, &s);
}

pu_bool mpeg2_mp_ll_cif(const scan_t *scan, const ts_t *) {
    pmedia_mpeg2_video_summary s{};
    // 0x4A is Main Profile at Low Level. Only 352x288 at exactly 30 frames a second passes; 29970
    // does not. Aspect codes 2 and 3 are 4:3 and 16:9.
    return mpeg2_at(scan, 0x4A, 4000001, &s) && s.width == 352 && s.height == 288 &&
           (s.aspect_ratio_information == 2 || s.aspect_ratio_information == 3) &&
           s.frame_rate == 30000;
}

// The profile and level byte first selects the allowed range of the video bitrate; the picture
// format must then be listed for that same level.
pu_bool mpeg2_jp_video(const scan_t *scan, const ts_t *) {
    pmedia_mpeg2_video_summary s{};
    if (!mpeg2_video(scan, &s) || mpeg2_extension(scan).chroma_format != 1) return false;
    const uint8_t pl = mpeg2_extension(scan).profile_and_level_indication;
    uint64_t low = 0, high = 0;
    switch (pl) {
        case 0x44:
            low = 8000000, high = 24000000;
            break;
        case 0x46:
            low = 4000000, high = 24000000;
            break;
        case 0x48:
            low = 1500000, high = 15000000;
            break;
        default:
            return false;
    }
    // Both ends belong to the range. There is a lower limit too: High Level video of less than 8
    // Mbit/s is refused.
    if (s.bitrate < low || s.bitrate > high) return false;
    static constexpr struct {
        uint32_t w, h, rate;
        uint8_t progressive, pl;
    } kFormats[] = {{1920, 1080, 59940, 0, 0x44}, {1440, 1080, 59940, 0, 0x44},
                    {1280, 720, 59940, 1, 0x44},  {720, 480, 59940, 1, 0x46},
                    {720, 480, 59940, 0, 0x48},   {544, 480, 59940, 0, 0x48},
                    {480, 480, 59940, 0, 0x48}};
    // The level is part of the comparison. 720x480 at 59940 needs 0x46 when progressive and 0x48
    // when interlaced, so the right picture at the wrong level fails.
    const bool listed = std::any_of(std::begin(kFormats), std::end(kFormats), [&](const auto &f) {
        return f.w == s.width && f.h == s.height && f.rate == s.frame_rate &&
               f.progressive == s.progressive_sequence && f.pl == pl;
    });
    return listed && (s.aspect_ratio_information == 2 || s.aspect_ratio_information == 3);
}

pu_bool mpeg2_sd_jp_video(const scan_t *scan, const ts_t *) {
    pmedia_mpeg2_video_summary s{};
    // At most 15 Mbit/s, 480 lines, interlaced. The 59940 is a field rate, as the summary doubles
    // the rate of interlaced video: 29.97 frames a second.
    return mpeg2_at(scan, 0x48, 15000001, &s) &&
           (s.width == 720 || s.width == 544 || s.width == 480) && s.height == 480 &&
           (s.aspect_ratio_information == 2 || s.aspect_ratio_information == 3) &&
           s.frame_rate == 59940 && !s.progressive_sequence;
}

// (width, height, aspect_ratio_information, frame rate doubled when interlaced, progressive)
struct mpeg2_format {
    uint32_t w, h;
    // The code from the sequence header: 1 is square samples, 2 is 4:3 and 3 is 16:9.
    uint8_t aspect;
    uint32_t rate;
    uint8_t progressive;
};

// Combinations are listed one by one because they form no full grid. 704x480 takes rates from
// 23976 to 60000, while 720x480 takes only 29970 progressive and 59940 interlaced, and code 1
// appears only with 640x480.
constexpr mpeg2_format kNaSd[] = {
    {720, 480, 3, 29970, 1}, {720, 480, 3, 59940, 0}, {720, 480, 2, 29970, 1},
    {720, 480, 2, 59940, 0}, {704, 480, 3, 59940, 0}, {704, 480, 3, 60000, 0},
    {704, 480, 3, 29970, 1}, {704, 480, 3, 30000, 1}, {704, 480, 3, 23976, 1},
    {704, 480, 3, 24000, 1}, {704, 480, 2, 59940, 0}, {704, 480, 2, 60000, 0},
    {704, 480, 2, 29970, 1}, {704, 480, 2, 30000, 1}, {704, 480, 2, 23976, 1},
    {704, 480, 2, 24000, 1}, {640, 480, 2, 59940, 0}, {640, 480, 2, 60000, 0},
    {640, 480, 2, 29970, 1}, {640, 480, 2, 30000, 1}, {640, 480, 2, 23976, 1},
    {640, 480, 2, 24000, 1}, {640, 480, 1, 59940, 0}, {640, 480, 1, 60000, 0},
    {640, 480, 1, 29970, 1}, {640, 480, 1, 30000, 1}, {640, 480, 1, 23976, 1},
    {640, 480, 1, 24000, 1}, {544, 480, 3, 59940, 0}, {544, 480, 2, 29970, 1},
    {544, 480, 2, 59940, 0}, {480, 480, 3, 59940, 0}, {480, 480, 2, 29970, 1},
    {480, 480, 2, 59940, 0}, {352, 480, 3, 59940, 0}, {352, 480, 2, 29970, 1},
    {352, 480, 2, 59940, 0}};
// The same two sizes at 60 full frames a second. They are kept apart because the rows pair them
// with High Level, where the list above goes with Main Level.
constexpr mpeg2_format kNaSdB[] = {{704, 480, 3, 59940, 1}, {704, 480, 3, 60000, 1},
                                   {704, 480, 2, 59940, 1}, {704, 480, 2, 60000, 1},
                                   {640, 480, 2, 59940, 1}, {640, 480, 2, 60000, 1},
                                   {640, 480, 1, 59940, 1}, {640, 480, 1, 60000, 1}};
// 1080-line pictures are progressive only up to 30 frames a second and interlaced at 59940 or
// 60000; 1280x720 is always progressive. The 1440 and 1280 wide 1080-line formats are listed with
// 16:9 only.
constexpr mpeg2_format kNaHd[] = {
    {1920, 1080, 3, 59940, 0}, {1920, 1080, 3, 60000, 0}, {1920, 1080, 3, 29970, 1},
    {1920, 1080, 3, 30000, 1}, {1920, 1080, 3, 23976, 1}, {1920, 1080, 3, 24000, 1},
    {1920, 1080, 1, 59940, 0}, {1920, 1080, 1, 60000, 0}, {1920, 1080, 1, 29970, 1},
    {1920, 1080, 1, 30000, 1}, {1920, 1080, 1, 23976, 1}, {1920, 1080, 1, 24000, 1},
    {1280, 720, 3, 59940, 1},  {1280, 720, 3, 60000, 1},  {1280, 720, 3, 29970, 1},
    {1280, 720, 3, 30000, 1},  {1280, 720, 3, 23976, 1},  {1280, 720, 3, 24000, 1},
    {1280, 720, 1, 59940, 1},  {1280, 720, 1, 60000, 1},  {1280, 720, 1, 29970, 1},
    {1280, 720, 1, 30000, 1},  {1280, 720, 1, 23976, 1},  {1280, 720, 1, 24000, 1},
    {1440, 1080, 3, 29970, 1}, {1440, 1080, 3, 30000, 1}, {1440, 1080, 3, 23976, 1},
    {1440, 1080, 3, 24000, 1}, {1440, 1080, 3, 59940, 0}, {1440, 1080, 3, 60000, 0},
    {1280, 1080, 3, 29970, 1}, {1280, 1080, 3, 30000, 1}, {1280, 1080, 3, 23976, 1},
    {1280, 1080, 3, 24000, 1}, {1280, 1080, 3, 59940, 0}, {1280, 1080, 3, 60000, 0}};
constexpr mpeg2_format kKoSd[] = {
    {704, 480, 3, 29970, 1}, {704, 480, 3, 30000, 1}, {704, 480, 3, 23976, 1},
    {704, 480, 3, 24000, 1}, {704, 480, 3, 59940, 0}, {704, 480, 3, 60000, 0},
    {704, 480, 2, 29970, 1}, {704, 480, 2, 30000, 1}, {704, 480, 2, 23976, 1},
    {704, 480, 2, 24000, 1}, {704, 480, 2, 59940, 0}, {704, 480, 2, 60000, 0},
    {640, 480, 2, 29970, 1}, {640, 480, 2, 30000, 1}, {640, 480, 2, 23976, 1},
    {640, 480, 2, 24000, 1}, {640, 480, 2, 59940, 0}, {640, 480, 2, 60000, 0}};
// Holds the 60-frame progressive SD formats along with the HD ones, where the North American lists
// keep them separate.
constexpr mpeg2_format kKoHd[] = {{1920, 1080, 3, 59940, 0}, {1920, 1080, 3, 60000, 0},
                                  {1280, 720, 3, 59940, 1},  {1280, 720, 3, 60000, 1},
                                  {704, 480, 3, 59940, 1},   {704, 480, 3, 60000, 1},
                                  {704, 480, 2, 59940, 1},   {704, 480, 2, 60000, 1},
                                  {640, 480, 2, 59940, 1},   {640, 480, 2, 60000, 1}};

template <size_t N>
bool mpeg2_listed(const scan_t *scan, const mpeg2_format (&list)[N]) {
    pmedia_mpeg2_video_summary s{};
    if (!mpeg2_video(scan, &s)) return false;
    // All five values must equal one entry. The rate already counts fields for interlaced video,
    // so an entry such as 59940 with progressive 0 stands for 29.97 frames a second.
    return std::any_of(list, list + N, [&](const mpeg2_format &f) {
        return f.w == s.width && f.h == s.height && f.aspect == s.aspect_ratio_information &&
               f.rate == s.frame_rate && f.progressive == s.progressive_sequence;
    });
}

pu_bool mpeg2_na_sd_video(const scan_t *scan, const ts_t *) {
    return mpeg2_listed(scan, kNaSd);
}

pu_bool mpeg2_na_sd_video_b(const scan_t *scan, const ts_t *) {
    return mpeg2_listed(scan, kNaSdB);
}

pu_bool mpeg2_na_hd_video(const scan_t *scan, const ts_t *) {
    return mpeg2_listed(scan, kNaHd);
}

pu_bool mpeg2_ko_sd_video(const scan_t *scan, const ts_t *) {
    return mpeg2_listed(scan, kKoSd);
}

pu_bool mpeg2_ko_hd_video(const scan_t *scan, const ts_t *) {
    return mpeg2_listed(scan, kKoHd);
}

// A profile and level code with the one bitrate accepted for it.
struct level_bitrate {
    uint8_t profile_level;
    uint64_t bitrate;
};

bool mpeg4_level_bitrate(const pmedia_mpeg4_visual_summary &s,
                         std::initializer_list<level_bitrate> pairs) {
    // The bitrate must equal the listed value and not just stay below it: level 0x03 passes with
    // 384000 only.
    return std::any_of(pairs.begin(), pairs.end(), [&](const level_bitrate &p) {
        return p.profile_level == s.profile_and_level_indication && p.bitrate == s.bitrate;
    });
}

bool mpeg4_par_listed(const pmedia_mpeg4_visual_summary &s) {
    return std::any_of(std::begin(kMpeg4Par), std::end(kMpeg4Par),
                       [&](const ratio &r) { return r.w == s.par_width && r.h == s.par_height; });
}

// Compares the MPEG-4 pixel aspect ratio with the AVC list, as the Advanced Simple Profile rows
// allow more ratios than kMpeg4Par has.
bool mpeg4_sar_listed(const pmedia_mpeg4_visual_summary &s) {
    return std::any_of(std::begin(kAvcSar), std::end(kAvcSar),
                       [&](const ratio &r) { return r.w == s.par_width && r.h == s.par_height; });
}

pu_bool mpeg4_p2_sp_video(const scan_t *scan, const ts_t *) {
    pmedia_mpeg4_visual_summary s{};
    // Level with its bitrate, picture size, pixel shape and a rate of at most 30 frames a second
    // must all fit. mpeg4_video() comes first because it fills the summary that the rest reads.
    return mpeg4_video(scan, &s) &&
           mpeg4_level_bitrate(
               s, {{0x08, 64000}, {0x09, 128000}, {0x01, 64000}, {0x02, 128000}, {0x03, 384000}}) &&
           in_sizes(kCif, s.width, s.height) && mpeg4_par_listed(s) && s.frame_rate <= 30000;
}

pu_bool mpeg4_p2_asp_video(const scan_t *scan, const ts_t *) {
    pmedia_mpeg4_visual_summary s{};
    // Takes the larger SD sizes and the longer list of pixel shapes, otherwise built as the Simple
    // Profile test above.
    return mpeg4_video(scan, &s) &&
           mpeg4_level_bitrate(s, {{0xF0, 128000},
                                   {0xF1, 128000},
                                   {0xF2, 384000},
                                   {0xF3, 768000},
                                   {0xF7, 1500000},
                                   {0xF4, 3000000},
                                   {0xF5, 8000000}}) &&
           in_sizes(kSd, s.width, s.height) && mpeg4_sar_listed(s) && s.frame_rate <= 30000;
}

pu_bool mpeg4_p2_co_video(const scan_t *scan, const ts_t *) {
    pmedia_mpeg4_visual_summary s{};
    return mpeg4_video(scan, &s) && mpeg4_level_bitrate(s, {{0x21, 384000}, {0x22, 2000000}}) &&
           in_sizes(kCif, s.width, s.height) && mpeg4_par_listed(s) && s.frame_rate <= 30000;
}

pu_bool mpeg4_p2_system(const scan_t *scan, const ts_t *ts) {
    // Checks codec and completeness itself, because it reads the parsed level directly and not
    // through mpeg4_video().
    if (!ts_kind_is_known(ts) || !scan->video_known || scan->video.stream_type != kTypeMpeg4 ||
        !scan->video.video.complete)
        return false;
    uint64_t limit = 0;
    // The level sets the limit for the whole transport stream, well above its video rate: 600000
    // for the 384000 of level 0x03. Levels not listed fail. Since each row needs this and a video
    // predicate, a Simple Profile row matches at level 0x03 only and an Advanced Simple one at
    // 0xF5 only.
    switch (scan->video.video.mpeg4.profile_and_level_indication) {
        case 0x03:
            limit = 600000;
            break;
        case 0xF5:
            limit = 10000000;
            break;
        case 0x21:
        case 0x22:
            limit = 3000000;
            break;
        default:
            return false;
    }
    return ts_bitrate_at_most(ts, limit);
}

// The rate counts fields for interlaced video, and display_class is compared with the result of
// pmedia_mpeg_avc_display_class().
struct avc_format {
    uint32_t w, h, display_class, rate;
    uint8_t progressive;
};

template <size_t N>
bool avc_listed(const pmedia_mpeg_avc_summary &s, const avc_format (&list)[N]) {
    const uint32_t display_class = pmedia_mpeg_avc_display_class(&s);
    const uint32_t rate = avc_field_rate(s);
    // An interlaced 1920x1080 stream of 29970 frames is compared as 59940 with progressive 0. The
    // match is exact in all five values, so a stream at 60000 does not match an entry of 59940.
    return std::any_of(list, list + N, [&](const avc_format &f) {
        return f.w == s.width && f.h == s.height && f.display_class == display_class &&
               f.rate == rate && f.progressive == s.frame_mbs_only_flag;
    });
}

// Main profile, or High profile in 4:2:0.
bool avc_main_or_high_420(const pmedia_mpeg_avc_summary &s) {
    // Main Profile only knows 4:2:0, so the chroma format has to be checked for High Profile
    // alone.
    return s.profile_idc == kAvcMain || (s.profile_idc == kAvcHigh && s.chroma_format_idc == 1);
}

pu_bool avc_jp_video(const scan_t *scan, const ts_t *) {
    pmedia_mpeg_avc_summary s{};
    // Level indexes 8 to 11 stand for 10 to 20 Mbit/s in kAvcMaxBitrate, so the bitrate test holds
    // for every level that gets past the range test.
    if (!avc_video(scan, &s) || !avc_main_or_high_420(s) || s.level_index < 8 ||
        s.level_index > 11 || avc_max_bitrate(s) > 20000000)
        return false;
    static constexpr avc_format kFormats[] = {{1920, 1080, 1, 59940, 0}, {1440, 1080, 1, 59940, 0},
                                              {1280, 720, 1, 59940, 1},  {720, 480, 2, 59940, 0},
                                              {720, 480, 2, 59940, 1},   {720, 480, 1, 59940, 0},
                                              {720, 480, 1, 59940, 1}};
    static constexpr avc_format kFormats480[] = {{480, 480, 2, 59940, 0},
                                                 {480, 480, 2, 59940, 1},
                                                 {480, 480, 1, 59940, 0},
                                                 {480, 480, 1, 59940, 1}};
    // 480x480 pictures count only when the scan was told to allow them, through a parser parameter
    // that is off by default.
    return avc_listed(s, kFormats) || (scan->allow_480_480 && avc_listed(s, kFormats480));
}

pu_bool avc_hd60_video(const scan_t *scan, const ts_t *) {
    pmedia_mpeg_avc_summary s{};
    // Accepts one level index more than the Japanese rule, 12 with its 50 Mbit/s, and has no
    // bitrate test of its own; ts_jp_system in the same row limits the whole stream.
    if (!avc_video(scan, &s) || !avc_main_or_high_420(s) || s.level_index < 8 || s.level_index > 12)
        return false;
    // 720x480 is listed as interlaced only, unlike in avc_jp_video, and 480x480 is never accepted.
    static constexpr avc_format kFormats[] = {{1920, 1080, 1, 59940, 0},
                                              {1440, 1080, 1, 59940, 0},
                                              {1280, 720, 1, 59940, 1},
                                              {720, 480, 2, 59940, 0},
                                              {720, 480, 1, 59940, 0}};
    return avc_listed(s, kFormats);
}

bool within_300(uint32_t a, uint32_t b) {
    // The smaller value is taken from the larger because unsigned subtraction would wrap. 300 is
    // 0.3 frames a second: 29970 and 30000 count as equal, while 24000 and 25000 stay apart.
    return (a > b ? a - b : b - a) <= 300;
}

// Looks at level, profile and frame rate but not at picture size or sample shape, so any size the
// level allows can pass.
pu_bool avc_hp_hd_video(const scan_t *scan, const ts_t *) {
    pmedia_mpeg_avc_summary s{};
    if (!avc_video(scan, &s) || s.level_index < 8 || s.level_index > 11) return false;
    const uint32_t max_br = avc_max_bitrate(s);
    // Levels 8 to 11 end at 20 Mbit/s, so both bitrate limits hold for each level that reaches
    // this point, and profile and chroma format decide.
    const bool profile =
        (s.profile_idc == kAvcMain && max_br <= 24000000) ||
        (s.profile_idc == kAvcHigh && max_br <= 30000000 && s.chroma_format_idc == 1);
    if (!profile) return false;
    static constexpr struct {
        uint32_t rate;
        uint8_t progressive;
    } kRates[] = {{23976, 1}, {24000, 1}, {25000, 0}, {25000, 1}, {29970, 0},
                  {29970, 1}, {30000, 0}, {30000, 1}, {59940, 1}, {60000, 1}};
    // Uses the plain frame rate, not the field rate, so interlaced video is listed at 25000, 29970
    // and 30000.
    return std::any_of(std::begin(kRates), std::end(kRates), [&](const auto &r) {
        return within_300(r.rate, s.frame_rate) && r.progressive == s.frame_mbs_only_flag;
    });
}

pu_bool avc_mp_hd_video(const scan_t *scan, const ts_t *) {
    pmedia_mpeg_avc_summary s{};
    // Exactly level index 11, with its 20 Mbit/s; lower levels are not taken as HD here.
    if (!avc_video(scan, &s) || s.profile_idc != kAvcMain || s.level_index != 11) return false;
    static constexpr struct {
        uint32_t w, h, rate;
        uint8_t progressive;
    } kBounds[] = {{1920, 1080, 59940, 0}, {1920, 1080, 60000, 0}, {1920, 1080, 29970, 1},
                   {1920, 1080, 30000, 1}, {1920, 1080, 23976, 1}, {1920, 1080, 24000, 1},
                   {1280, 720, 59940, 1},  {1280, 720, 60000, 1},  {1280, 720, 29970, 1},
                   {1280, 720, 30000, 1},  {1280, 720, 23976, 1},  {1280, 720, 24000, 1},
                   {1920, 1152, 50000, 1}, {1920, 1152, 50000, 0}, {1920, 1152, 25000, 1}};
    const uint32_t rate = avc_field_rate(s);
    // Sizes are upper bounds here, unlike in the other lists, so 1440x1080 passes under the
    // 1920x1080 entries. A 1280x720 stream at 50 progressive frames matches through the 1920x1152
    // entry. The rate counts fields, so 25 interlaced frames compare as 50000.
    return std::any_of(std::begin(kBounds), std::end(kBounds), [&](const auto &b) {
        return b.w >= s.width && b.h >= s.height && within_300(b.rate, rate) &&
               b.progressive == s.frame_mbs_only_flag;
    });
}

pu_bool avc_mp_sd_video(const scan_t *scan, const ts_t *) {
    pmedia_mpeg_avc_summary s{};
    // Level index 1 is the one left out of the range 0 to 8. Size and sample shape must both be
    // listed, and the rate is the plain frame rate, at most 30.
    return avc_video(scan, &s) && s.profile_idc == kAvcMain &&
           (s.level_index == 0 || (s.level_index >= 2 && s.level_index <= 8)) &&
           in_sizes(kSd, s.width, s.height) && avc_sar_listed(s) && s.frame_rate <= 30000;
}

// Shared by the three Baseline predicates, which differ in the highest level index and the list of
// sizes. max_level is an index into kAvcMaxBitrate, not a level number.
template <size_t N>
bool avc_baseline(const scan_t *scan, uint32_t max_level, const size (&sizes)[N]) {
    pmedia_mpeg_avc_summary s{};
    return avc_video(scan, &s) && s.profile_idc == kAvcBaseline && s.level_index <= max_level &&
           in_sizes(sizes, s.width, s.height) && avc_sar_listed(s) && s.frame_rate <= 30000;
}

pu_bool avc_bl_cif30_video(const scan_t *scan, const ts_t *) {
    // Level index 5 allows up to 2 Mbit/s.
    return avc_baseline(scan, 5, kCif30);
}

pu_bool avc_bl_cif15_video(const scan_t *scan, const ts_t *) {
    // Level index 3 allows up to 384 kbit/s, the same bound that avc_bitrate_600k sets beside it
    // in the rows.
    return avc_baseline(scan, 3, kCif);
}

pu_bool avc_bl_cif15_540_video(const scan_t *scan, const ts_t *) {
    // The same sizes as kCif30 in another order, so 240x135 is accepted here although the other
    // CIF15 rows refuse it.
    static constexpr size kSizes[] = {{352, 288}, {352, 240}, {320, 240}, {320, 180}, {240, 180},
                                      {208, 160}, {176, 144}, {176, 120}, {160, 120}, {160, 112},
                                      {160, 90},  {128, 96},  {240, 135}};
    return avc_baseline(scan, 3, kSizes);
}

// The strictest AAC rule: MPEG-2 AAC (id 1), a CRC in the header (protection_absent 0), LC without
// SBR, constant rate and one raw data block per frame. It checks the estimated actual bitrate
// against 384 kbit/s and not the buffer bound the other AAC rules use.
pu_bool aac_jp_audio(const scan_t *scan, const ts_t *) {
    const pmedia_mpeg_es *es = single_audio(scan);
    if (!aac_locked(es)) return false;
    const pmedia_mpeg_audio_state &a = es->audio;
    return a.adts.id == 1 && a.adts.protection_absent == 0 && a.adts.profile == kAacLc &&
           !a.aac_sbr && !a.aac_variable_rate && a.aac_max_raw_data_blocks == 0 &&
           rate_in(aac_rate(es), {32000, 44100, 48000}) && a.aac_bitrate_estimate <= 384000;
}

// LC without SBR up to 48 kHz in one or two channels within bound.
bool aac_lc_stereo(const scan_t *scan, uint64_t bound) {
    const pmedia_mpeg_es *es = single_audio(scan);
    // aac_locked() must come first, as the other terms read through es without a NULL test. A
    // stream exactly at the bound passes, such as 48 kHz stereo at 576000.
    return aac_locked(es) && aac_lc_without_sbr(es) && aac_rate_to_48k(es) &&
           aac_bound(es) <= bound && aac_channels_in(es, 1, 2);
}

pu_bool aac_audio(const scan_t *scan, const ts_t *) {
    return aac_lc_stereo(scan, 576000);
}

pu_bool aac_cif15_audio(const scan_t *scan, const ts_t *) {
    return aac_lc_stereo(scan, 576000);
}

pu_bool aac_540_audio(const scan_t *scan, const ts_t *) {
    // With 6 bits per sample and channel, 128000 admits 16 kHz mono (96000) but not 22.05 kHz mono
    // (132300). The bound limits rate times channels and not the stream's real bitrate.
    return aac_lc_stereo(scan, 128000);
}

pu_bool aac_ll_audio(const scan_t *scan, const ts_t *) {
    // 256000 admits 32 kHz mono (192000) but refuses 44.1 kHz mono (264600).
    return aac_lc_stereo(scan, 256000);
}

pu_bool heaac_l2_audio(const scan_t *scan, const ts_t *) {
    const pmedia_mpeg_es *es = single_audio(scan);
    // The ADTS header states the core rate, which SBR doubles for output, so the list ends at
    // 24000. The largest bound reachable is 24000 x 6 x 2 = 288000, well inside the limit.
    return aac_locked(es) && es->audio.adts.profile == kAacLc && es->audio.aac_sbr &&
           rate_in(aac_rate(es), {8000, 11025, 12000, 16000, 22050, 24000}) &&
           aac_bound(es) <= 576000 && aac_channels_in(es, 1, 2);
}

pu_bool aac_ltp_audio(const scan_t *scan, const ts_t *) {
    const pmedia_mpeg_es *es = single_audio(scan);
    // Also takes plain LC without SBR, so a row using this can match before a later one meant for
    // LC with more channels.
    return aac_locked(es) && aac_lc_or_ltp(es) && aac_rate_to_48k(es) && aac_bound(es) <= 576001 &&
           aac_channels_in(es, 1, 2);
}

pu_bool aac_mult5_audio(const scan_t *scan, const ts_t *) {
    const pmedia_mpeg_es *es = single_audio(scan);
    // 1440000 is 48000 x 6 x 5. Up to six counted channels are allowed, but the bound holds them
    // to lower rates: six at 32 kHz give 1152000 and pass, six at 48 kHz give 1728000 and fail.
    return aac_locked(es) && aac_lc_without_sbr(es) && aac_rate_to_48k(es) &&
           aac_bound(es) <= 1440000 && aac_channels_in(es, 1, 6);
}

pu_bool aac_ltp_mult5_audio(const scan_t *scan, const ts_t *) {
    const pmedia_mpeg_es *es = single_audio(scan);
    // 2880000 is five channels at 96 kHz. Six at 48 kHz give 1728000 and pass, six at 96 kHz give
    // 3456000 and fail.
    return aac_locked(es) && aac_lc_or_ltp(es) && aac_rate_to_96k(es) && aac_bound(es) <= 2880001 &&
           aac_channels_in(es, 1, 6);
}

pu_bool aac_mult7_audio(const scan_t *scan, const ts_t *) {
    const pmedia_mpeg_es *es = single_audio(scan);
    // 4032000 is seven channels at 96 kHz. Eight channels pass at 48 kHz (2304000) but not at 96
    // kHz (4608000).
    return aac_locked(es) && aac_lc_or_ltp(es) && aac_rate_to_96k(es) && aac_bound(es) <= 4032001 &&
           aac_channels_in(es, 1, 8);
}

bool mpeg1_layer3(const scan_t *scan, bool any_mode) {
    const pmedia_mpeg_es *es = single_audio(scan);
    if (!mpeg_audio_locked(es)) return false;
    const pmedia_mpeg_audio_header &h = es->audio.mpeg;
    // id 1 is MPEG-1. Without any_mode only stereo and mono are taken, which leaves out joint
    // stereo and dual channel. The list holds the fixed Layer III bitrates.
    return h.id == 1 && h.layer == kLayerIII &&
           (any_mode || h.mode == kModeStereo || h.mode == kModeSingleChannel) &&
           mpeg_rate_32_to_48k(h) &&
           rate_in(mpeg_audio_kbps(h),
                   {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320});
}

pu_bool mpeg1_l3_audio(const scan_t *scan, const ts_t *) {
    // The form for the AVC rows; the MPEG-4 Part 2 rows take every mode.
    return mpeg1_layer3(scan, false);
}

pu_bool mpeg1_l3_audio_any_mode(const scan_t *scan, const ts_t *) {
    return mpeg1_layer3(scan, true);
}

bool mode_not_joint(const pmedia_mpeg_audio_header &h) {
    // Accepts each channel mode except joint stereo.
    return h.mode == kModeStereo || h.mode == kModeDualChannel || h.mode == kModeSingleChannel;
}

pu_bool mpeg1_l2_jp_audio(const scan_t *scan, const ts_t *) {
    const pmedia_mpeg_es *es = single_audio(scan);
    if (!mpeg_audio_locked(es)) return false;
    const pmedia_mpeg_audio_header &h = es->audio.mpeg;
    // A protection_bit of 0 means that the frames carry a CRC, so this asks for protected Layer II
    // audio without emphasis and without joint stereo.
    return h.id == 1 && h.layer == kLayerII && mpeg_rate_32_to_48k(h) && mode_not_joint(h) &&
           mpeg_audio_kbps(h) <= 384 && h.emphasis == 0 && h.protection_bit == 0;
}

pu_bool mpeg_l2_hp_audio(const scan_t *scan, const ts_t *) {
    const pmedia_mpeg_es *es = single_audio(scan);
    if (!mpeg_audio_locked(es)) return false;
    const pmedia_mpeg_audio_header &h = es->audio.mpeg;
    return h.id == 1 && (h.layer == kLayerI || h.layer == kLayerII) && mode_not_joint(h) &&
           h.bitrate_index >= 1 && h.bitrate_index <= 14 && mpeg_rate_32_to_48k(h) &&
           h.emphasis == 0;
}

pu_bool mpeg2_l2_audio(const scan_t *scan, const ts_t *) {
    const pmedia_mpeg_es *es = single_audio(scan);
    if (!mpeg_audio_locked(es)) return false;
    const pmedia_mpeg_audio_header &h = es->audio.mpeg;
    const pmedia_mpeg_audio_extension &e = es->audio.extension;
    const bool mpeg1 = h.id == 1 && (h.layer == kLayerI || h.layer == kLayerII);
    // The extension's fields are used for a decision of their own only when the stream is of the
    // MPEG-2 type and the extension was read.
    const bool extended = es->stream_type == 0x04 && e.read;
    const bool mpeg2 =
        extended && h.layer == kLayerII && e.dematrix_procedure != 3 && e.mc_prediction_on == 0;
    if (!mpeg1 && !mpeg2) return false;
    const uint32_t code = pmedia_mpeg_audio_channel_code(h.mode, e.center, e.surround);
    // The code combines mode, center and surround into one number, and 1 to 12 is the accepted
    // range. Extra language channels rule a stream out, but only where an extension states them.
    if (code < 1 || code > 12 || (extended && e.no_of_multi_lingual_ch != 0)) return false;
    const uint32_t kbps = mpeg_audio_kbps(h);
    const uint32_t max_kbps = h.layer == kLayerI ? 448 : 384;
    return h.protection_bit == 0 &&
           rate_in(mpeg_audio_rate(h), {16000, 22050, 24000, 32000, 44100, 48000}) && kbps >= 32 &&
           kbps <= max_kbps && h.emphasis == 0;
}

// Each audio stream must pass on its own, and a stream without audio passes because the loop never
// runs.
pu_bool ac3_hd60_audio(const scan_t *scan, const ts_t *) {
    const uint32_t n = audio_count(scan);
    for (uint32_t i = 0; i < n; ++i) {
        const pmedia_mpeg_es *es = audio_at(scan, i);
        if (!ac3_with_syncinfo(es)) return false;
        const pmedia_mpeg_ac3_header &h = es->audio.ac3;
        const uint32_t kbps = ac3_kbps(h);
        // acmod 0 is two independent mono programmes and is refused. The rate must be 48 kHz and
        // the bitrate from 64 to 640 kbit/s.
        if (ac3_rate(h) != 48000 || h.acmod < 1 || kbps < 64 || kbps > 640) return false;
    }
    return true;
}

// Works in two passes. The first checks every stream alone and counts the main services; the
// second is needed only when associated services are present, and limits each main service
// together with those that belong to it.
pu_bool ac3_audio(const scan_t *scan, const ts_t *) {
    const uint32_t n = audio_count(scan);
    uint32_t mains = 0;
    bool all_described = true;
    for (uint32_t i = 0; i < n; ++i) {
        const pmedia_mpeg_es *es = audio_at(scan, i);
        if (!ac3_with_syncinfo(es)) return false;
        const pmedia_mpeg_ac3_header &h = es->audio.ac3;
        if (!rate_in(ac3_rate(h), {32000, 44100, 48000}) || h.acmod < 1 || ac3_kbps(h) == 0)
            return false;
        if (ac3_main_service(h)) {
            // The 448 kbit/s limit is for main services; associated ones count only towards the
            // sum below.
            if (ac3_kbps(h) > 448) return false;
            ++mains;
        }
        all_described = all_described && es->audio.ac3_descriptor.read;
    }
    // Also the result for a stream without audio, where the loop has counted nothing.
    if (mains == 0) return false;
    // Without associated services there is nothing to add up, so missing descriptors do not
    // matter.
    if (mains == n) return true;
    // Only the descriptors tell which main service an associated one belongs to, so with any of
    // them missing the sums cannot be formed.
    if (!all_described) return false;
    // Each main service with the associated services that name it.
    for (uint32_t i = 0; i < n; ++i) {
        const pmedia_mpeg_es *main = audio_at(scan, i);
        if (!ac3_main_service(main->audio.ac3)) continue;
        // The main service's number, 0 to 7, selects one bit of asvcflags. An associated service
        // with flags 0x05 belongs to main services 0 and 2, so it adds to both of their sums.
        const uint32_t id = main->audio.ac3_descriptor.mainid & 7;
        uint32_t kbps = ac3_kbps(main->audio.ac3);
        for (uint32_t j = 0; j < n; ++j) {
            const pmedia_mpeg_es *other = audio_at(scan, j);
            if (!ac3_main_service(other->audio.ac3) &&
                (other->audio.ac3_descriptor.asvcflags >> id) & 1)
                kbps += ac3_kbps(other->audio.ac3);
        }
        // A main service of 448 with an associated one of 128 gives exactly 576 and passes; with
        // 160 it gives 608 and fails.
        if (kbps > 576) return false;
    }
    return true;
}

// ---- plain MPEG-2 broadcast streams

// The rate an MPEG-2 level limit is checked against: the sequence header's bit_rate, or,
// when that is the all-ones value encoders write for a rate they do not state (0x3FFFF
// without extension, 104 857 200 bit/s), the stream's measured TS bitrate (false when
// unknown). Such headers are what ffmpeg writes by default.
bool mpeg2_level_rate(const scan_t *scan, const ts_t *ts, const pmedia_mpeg2_video_summary &s,
                      uint64_t *rate) {
    // The caller must have passed mpeg2_video() first, since the sequence fields are read here
    // without a check.
    const pmedia_mpeg_video_state &v = scan->video.video;
    if (v.sequence.bit_rate_value == 0x3FFFF && v.extension.bit_rate_extension == 0)
        return ts_bitrate(ts, rate);
    *rate = s.bitrate;
    return true;
}

bool mpeg2_level(const scan_t *scan, const ts_t *ts, uint8_t profile_level, uint64_t below) {
    pmedia_mpeg2_video_summary s{};
    uint64_t rate = 0;
    // Like mpeg2_at(), but with the measured rate in place of an unstated one. The order of the
    // terms matters: s is filled first, and rate is compared only after mpeg2_level_rate() has set
    // it. An unstated rate that was not measured either gives false.
    return mpeg2_video(scan, &s) &&
           mpeg2_extension(scan).profile_and_level_indication == profile_level &&
           mpeg2_extension(scan).chroma_format == 1 && mpeg2_level_rate(scan, ts, s, &rate) &&
           rate < below;
}

pu_bool mpeg2_mp_ml_stated_or_measured(const scan_t *scan, const ts_t *ts) {
    // The same level and limit as mpeg2_mp_ml. A header with the all-ones rate would always exceed
    // that limit there, while here the measured rate decides.
    return mpeg2_level(scan, ts, 0x48, 15000016);
}

pu_bool mpeg2_mp_hl_stated_or_measured(const scan_t *scan, const ts_t *ts) {
    return mpeg2_level(scan, ts, 0x44, 19392704);
}

// 25 Hz SD pictures: 720, 704, 544, 480 and 352 wide at 576 lines in 4:3 or 16:9, and
// 352x288 in 4:3, each interlaced (50 fields) or progressive.
constexpr mpeg2_format kEuSd[] = {
    {720, 576, 2, 50000, 0}, {720, 576, 2, 25000, 1}, {720, 576, 3, 50000, 0},
    {720, 576, 3, 25000, 1}, {704, 576, 2, 50000, 0}, {704, 576, 2, 25000, 1},
    {704, 576, 3, 50000, 0}, {704, 576, 3, 25000, 1}, {544, 576, 2, 50000, 0},
    {544, 576, 2, 25000, 1}, {544, 576, 3, 50000, 0}, {544, 576, 3, 25000, 1},
    {480, 576, 2, 50000, 0}, {480, 576, 2, 25000, 1}, {480, 576, 3, 50000, 0},
    {480, 576, 3, 25000, 1}, {352, 576, 2, 50000, 0}, {352, 576, 2, 25000, 1},
    {352, 576, 3, 50000, 0}, {352, 576, 3, 25000, 1}, {352, 288, 2, 50000, 0},
    {352, 288, 2, 25000, 1}};

pu_bool mpeg2_eu_sd_video(const scan_t *scan, const ts_t *) {
    return mpeg2_listed(scan, kEuSd);
}

// At least one audio stream, each MPEG-1 Layer I or II or AC-3 at 32, 44.1 or 48 kHz (AC-3
// of at most 448 kbit/s).
pu_bool eu_sd_audio(const scan_t *scan, const ts_t *) {
    const uint32_t n = audio_count(scan);
    // The loop would accept an empty list, so a stream without audio is refused here.
    if (n == 0) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const pmedia_mpeg_es *es = audio_at(scan, i);
        // The two kinds may be mixed, since each stream is judged by its own type. A stream that
        // is neither, or whose header was not found, fails the whole set.
        if (mpeg_audio_locked(es)) {
            const pmedia_mpeg_audio_header &h = es->audio.mpeg;
            if (h.id != 1 || (h.layer != kLayerI && h.layer != kLayerII) ||
                !mpeg_rate_32_to_48k(h) || mpeg_audio_kbps(h) == 0)
                return false;
        } else if (ac3_with_syncinfo(es)) {
            const pmedia_mpeg_ac3_header &h = es->audio.ac3;
            const uint32_t kbps = ac3_kbps(h);
            // A kbps of 0 means a size code outside the table. There is no split into main and
            // associated services here, so the 448 limit holds for each stream.
            if (!rate_in(ac3_rate(h), {32000, 44100, 48000}) || kbps == 0 || kbps > 448)
                return false;
        } else {
            return false;
        }
    }
    return true;
}

pu_bool ts_bitrate_max_15m(const scan_t *, const ts_t *ts) {
    return ts_bitrate_at_most(ts, 15000000);
}

// Expands to a name and a predicate list that ends in nullptr, which is where choose_from() stops.
// The predicates array needs room for the longest row plus that nullptr.
#define ROW(name, ...)           \
    {                            \
        name, {                  \
            __VA_ARGS__, nullptr \
        }                        \
    }

}  // namespace

// The order of the rows decides between overlapping profiles. AVC_TS_BL_CIF30_AAC_940 stands
// before AVC_TS_BL_CIF30_AAC_LTP, whose looser rules would take the same streams, so narrow rows
// must stay ahead of wide ones. Rows ending in p_false never match. The last row's NULL name ends
// the walk and has to stay last; more rows than the declared count do not compile.
const pmedia_mpeg_dlna_format dlna_media_format_info[PMEDIA_MPEG_DLNA_FORMAT_COUNT] = {
    ROW("MPEG_TS_JP", partial_ts_timestamped, p_true, mpeg2_jp_video, aac_jp_audio, p_true),
    ROW("MPEG_TS_SD_JP_MPEG1_L2", partial_ts_timestamped, mpeg2_sd_jp_video, mpeg1_l2_jp_audio,
        p_true),
    ROW("AVC_TS_JP_AAC", partial_ts_timestamped, avc_jp_video, p_true, aac_jp_audio),
    ROW("AVC_TS_HD_60_AC3", ts_jp_system, avc_hd60_video, p_true, p_true, ac3_hd60_audio),
    ROW("MPEG_TS_MP_LL_AAC", mpeg2_mp_ll_cif, aac_ll_audio, p_true, mpeg2_bitrate_4m_ts_5m),
    ROW("MPEG_TS_SD_NA_XAC3", ts_layout_plain, ts_kind_known, p_true, mpeg2_mp_ml, p_true,
        ts_bitrate_max_19392700, p_true, mpeg2_na_sd_video, p_false),
    ROW("MPEG_TS_SD_NA_XAC3", ts_layout_plain, ts_kind_known, p_true, p_true,
        ts_bitrate_max_19392700, p_true, mpeg2_mp_hl, mpeg2_na_sd_video_b, p_false),
    ROW("MPEG_TS_HD_NA_XAC3", ts_layout_plain, ts_kind_known, p_true, p_true, p_true,
        ts_bitrate_max_19392700, mpeg2_mp_hl, mpeg2_na_hd_video, p_false),
    ROW("MPEG_TS_SD_KO_XAC3", ts_layout_plain, ts_kind_known, p_true, mpeg2_mp_ml, p_true,
        ts_bitrate_max_19392700, p_true, mpeg2_ko_sd_video, p_false),
    ROW("MPEG_TS_HD_KO_XAC3", ts_layout_plain, ts_kind_known, p_true, p_true, p_true,
        ts_bitrate_max_19392700, mpeg2_mp_hl, mpeg2_ko_hd_video, p_false),
    ROW("MPEG4_P2_TS_SP_AAC", mpeg4_p2_sp_video, p_true, aac_audio, mpeg4_p2_system),
    ROW("MPEG4_P2_TS_SP_MPEG1_L3", mpeg4_p2_sp_video, mpeg1_l3_audio_any_mode, mpeg4_p2_system),
    // Simple Profile video is required here as in the other SP rows.
    ROW("MPEG4_P2_TS_SP_MPEG2_L2", mpeg4_p2_sp_video, mpeg2_l2_audio, mpeg4_p2_system),
    ROW("MPEG4_P2_TS_ASP_AAC", mpeg4_p2_asp_video, p_true, aac_audio, mpeg4_p2_system),
    ROW("MPEG4_P2_TS_ASP_MPEG1_L3", mpeg4_p2_asp_video, p_true, mpeg1_l3_audio_any_mode,
        mpeg4_p2_system),
    ROW("MPEG4_P2_TS_CO_MPEG2_L2", mpeg4_p2_co_video, p_true, mpeg2_l2_audio, mpeg4_p2_system),
    ROW("AVC_TS_MP_HD_HEAAC_L2", avc_bitrate_25m, p_true, avc_mp_hd_video, heaac_l2_audio),
    ROW("AVC_TS_MP_HD_MPEG1_L3", avc_bitrate_25m, p_true, avc_mp_hd_video, mpeg1_l3_audio),
    ROW("AVC_TS_MP_HD_AC3", avc_bitrate_25m, p_true, avc_mp_hd_video, ac3_audio),
    ROW("AVC_TS_MP_HD_AAC_LTP", avc_bitrate_25m, p_true, avc_mp_hd_video, aac_ltp_audio),
    ROW("AVC_TS_MP_SD_HEAAC_L2", avc_bitrate_12m, p_true, avc_mp_sd_video, heaac_l2_audio),
    ROW("AVC_TS_MP_SD_MPEG1_L3", avc_bitrate_12m, p_true, avc_mp_sd_video, mpeg1_l3_audio),
    ROW("AVC_TS_MP_SD_AC3", avc_bitrate_12m, p_true, avc_mp_sd_video, ac3_audio),
    ROW("AVC_TS_MP_SD_AAC_LTP", avc_bitrate_12m, p_true, avc_mp_sd_video, aac_ltp_audio),
    ROW("AVC_TS_BL_CIF30_HEAAC_L2", avc_bitrate_3m, avc_constraint_set1, avc_bl_cif30_video,
        heaac_l2_audio),
    ROW("AVC_TS_BL_CIF30_MPEG1_L3", avc_bitrate_3m, avc_constraint_set1, avc_bl_cif30_video,
        mpeg1_l3_audio),
    ROW("AVC_TS_BL_CIF30_AC3", avc_bitrate_3m, avc_constraint_set1, avc_bl_cif30_video, ac3_audio),
    ROW("AVC_TS_BL_CIF30_AAC_940", avc_bitrate_940k, avc_constraint_set1, avc_bl_cif30_video,
        aac_540_audio),
    ROW("AVC_TS_BL_CIF30_AAC_LTP", avc_bitrate_3m, avc_constraint_set1, avc_bl_cif30_video,
        aac_ltp_audio),
    ROW("AVC_TS_BL_CIF15_AAC", avc_bitrate_600k, avc_constraint_set1, avc_bl_cif15_video,
        avc_bitrate_600k, avc_constraint_set1, aac_cif15_audio),
    ROW("AVC_TS_BL_CIF15_AAC_540", avc_bitrate_540k, avc_constraint_set1, avc_bl_cif15_540_video,
        aac_540_audio),
    ROW("AVC_TS_BL_CIF15_AAC_LTP", avc_bitrate_600k, avc_constraint_set1, avc_bl_cif15_video,
        avc_bitrate_600k, avc_constraint_set1, avc_bl_cif15_video, aac_ltp_audio),
    ROW("AVC_TS_HP_HD_MPEG1_L2", ts_timestamped_bitrate_33m, avc_hp_hd_video, mpeg_l2_hp_audio),
    ROW("AVC_TS_MP_HD_AAC_MULT5", avc_bitrate_25m, p_true, avc_mp_hd_video, aac_mult5_audio),
    ROW("AVC_TS_MP_SD_AAC_LTP_MULT5", avc_bitrate_12m, p_true, avc_mp_sd_video,
        aac_ltp_mult5_audio),
    ROW("AVC_TS_BL_CIF30_AAC_LTP_MULT5", avc_bitrate_3m, avc_constraint_set1, avc_bl_cif30_video,
        aac_ltp_mult5_audio),
    ROW("AVC_TS_BL_CIF30_AAC_MULT5", avc_bitrate_3m, avc_constraint_set1, avc_bl_cif30_video,
        aac_mult5_audio),
    ROW("AVC_TS_MP_HD_AAC_LTP_MULT5", avc_bitrate_25m, p_true, avc_mp_hd_video,
        aac_ltp_mult5_audio),
    ROW("AVC_TS_MP_SD_AAC_MULT5", avc_bitrate_12m, p_true, avc_mp_sd_video, aac_mult5_audio),
    ROW("AVC_TS_MP_HD_AAC_LTP_MULT7", avc_bitrate_25m, p_true, avc_mp_hd_video, aac_mult7_audio),
    ROW("AVC_TS_MP_SD_AAC_LTP_MULT7", avc_bitrate_12m, p_true, avc_mp_sd_video, aac_mult7_audio),
    ROW(nullptr, p_false),
};

// Tried when no row of the table above matches: plain MPEG-2 streams as broadcast, with
// the audio their broadcasts carry, whose rows above end in a predicate that never holds.
// Unlike those rows they take streams whose PAT names no network PID (ts_kind 0), as every
// stream not captured from a broadcast is.
// Korean streams take the North American names: every picture format of the Korean lists
// is in the North American ones, with the same audio, so rows of their own never match.
const pmedia_mpeg_dlna_format dlna_plain_ts_format_info[PMEDIA_MPEG_DLNA_PLAIN_TS_FORMAT_COUNT] = {
    ROW("MPEG_TS_SD_EU", ts_layout_plain, ts_bitrate_max_15m, mpeg2_mp_ml_stated_or_measured,
        mpeg2_eu_sd_video, eu_sd_audio),
    ROW("MPEG_TS_SD_NA", ts_layout_plain, ts_bitrate_max_19392700, mpeg2_mp_ml_stated_or_measured,
        mpeg2_na_sd_video, ac3_audio),
    ROW("MPEG_TS_SD_NA", ts_layout_plain, ts_bitrate_max_19392700, mpeg2_mp_hl_stated_or_measured,
        mpeg2_na_sd_video_b, ac3_audio),
    ROW("MPEG_TS_HD_NA", ts_layout_plain, ts_bitrate_max_19392700, mpeg2_mp_hl_stated_or_measured,
        mpeg2_na_hd_video, ac3_audio),
    ROW(nullptr, p_false),
};

namespace {

// Returns the name of the first row whose predicates all hold and leaves *name alone when there is
// none. Every predicate gets the same scan and record and may not change them.
bool choose_from(const pmedia_mpeg_dlna_format *table, const pmedia_mpeg_scan *scan,
                 const pmedia_mpeg_ts_info *ts, const char **name) {
    // The row with the NULL name ends the walk, so the table needs no separate length.
    for (const pmedia_mpeg_dlna_format *row = table; row->name; ++row) {
        bool all = true;
        // Stops at the first predicate that fails or at the closing nullptr, so cheap tests early
        // in a row spare the later ones.
        for (const pmedia_mpeg_dlna_predicate *p = row->predicates; all && *p; ++p)
            all = (*p)(scan, ts) != 0;
        if (all) {
            *name = row->name;
            return true;
        }
    }
    return false;
}

}  // namespace

// Without a match in either table this returns false and leaves profile untouched. Otherwise the
// result is that of storing the name.
pu_bool pmedia_mpeg_dlna_choose_profile(const pmedia_mpeg_scan *scan, const pmedia_mpeg_ts_info *ts,
                                        pu_uchar_array *profile) {
    const char *name = nullptr;
    // The second table is consulted only when the first gives nothing, so a stream that fits a row
    // of the first never gets a plain broadcast name.
    if (!choose_from(dlna_media_format_info, scan, ts, &name) &&
        !choose_from(dlna_plain_ts_format_info, scan, ts, &name))
        return false;
    return pu_uchar_array_cats(profile, name);
}
