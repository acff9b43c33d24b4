// The MP4 base populator.
#include "metadata/pmetadata_mp4_populator.h"

#include <string.h>

#include <string>

#include "av/pav_didl_format.h"
#include "av/pav_xml.h"
#include "media/pmedia_mp4.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_format_support.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"

namespace {

// Describes MP4 files and decides which DLNA profile, if any, they may claim. Populating writes
// the tags, opens the source just long enough to learn its size, writes the res and then fires the
// post_populate hooks. The profile choice turns size and duration into an overall bitrate; files
// without video are matched against a table of audio rows, while files with video are first
// reduced to a numbered video class and then matched, together with their audio track, against the
// video rows. Two switches kept in the populator decide whether audio and video entries appear in
// the lists it offers; they do not affect populating.
const char kTag[] = "pmetadata_mp4_populator";
const char kId[] = "b97df4bd-e92f-4227-9f3f-4385df418716";
const char kEnableAudio[] = "pmetadata_mp4_base_populator_parameter_name_enable_audio";
const char kEnableVideo[] = "pmetadata_mp4_base_populator_parameter_name_enable_video";
// Offered in the protocolInfo list of audio types. Except for AMR_3GPP, which is chosen by codec,
// these names are the ones in the audio row table.
const char *const kAudioProfiles[] = {"AAC_ISO", "AAC_ISO_320", "AMR_3GPP", "AAC_MULT5_ISO",
                                      "HEAAC_L2_ISO"};
// A different set from the one above: AAC_ISO_192 is accepted for uploads although the profile
// choice never yields it, and the multichannel and HE-AAC names are not offered.
const char *const kUploadAudioProfiles[] = {"AAC_ISO", "AAC_ISO_320", "AAC_ISO_192", "AMR_3GPP"};
// Holds the same thirteen names as the video row table, in another order; a profile added there
// must be added here to be advertised and offered for upload.
const char *const kVideoProfiles[] = {
    "AVC_MP4_BL_CIF15_AAC",    "AVC_MP4_BL_CIF15_AAC_520", "MPEG4_P2_MP4_SP_L2_AAC",
    "MPEG4_P2_MP4_SP_VGA_AAC", "AVC_MP4_BL_CIF30_AAC_940", "AVC_MP4_BL_L3L_SD_AAC",
    "AVC_MP4_BL_L31_HD_AAC",   "AVC_MP4_BL_L32_HD_AAC",    "AVC_MP4_HP_HD_AAC",
    "AVC_MP4_MP_HD_720p_AAC",  "AVC_MP4_MP_HD_1080i_AAC",  "AVC_MP4_MP_SD_AAC_MULT5",
    "AVC_MP4_MP_SD_HEAAC_L2",
};

// The size classes R = 1..19 by exact width and height.
const uint16_t kSizes[][2] = {
    {1920, 1080}, {1280, 720}, {720, 576}, {720, 480}, {640, 480}, {640, 360}, {352, 288},
    {352, 240},   {320, 240},  {320, 180}, {240, 180}, {240, 135}, {208, 160}, {176, 144},
    {176, 120},   {160, 120},  {160, 112}, {160, 90},  {128, 96},
};

// The cast is valid because the head is the first member of the record and the constructor hands
// out the head's address.
pmetadata_mp4_populator *self(pmetadata_populator *p) {
    return reinterpret_cast<pmetadata_mp4_populator *>(p);
}

// The class is the table position plus one, so the order of the table is part of the contract: the
// tests below name sizes by number, for example 2 for 1280x720, 5 for 640x480 and 9 for 320x240.
// Only exact pairs count; 480x640 yields 0, which means no class.
uint32_t size_class(uint32_t width, uint32_t height) {
    for (uint32_t i = 0; i < sizeof kSizes / sizeof kSizes[0]; ++i) {
        if (kSizes[i][0] == width && kSizes[i][1] == height) return i + 1;
    }
    return 0;
}

// From 352x288 (7) down to 128x96 (19).
bool small(uint32_t r) {
    return r >= 7 && r <= 19;
}

// The AAC families the profiles name: LC, and HE-AAC (SBR, with or without PS).
enum class aac : uint8_t { lc, he };

// What a profile asks of the AAC track; 0 is no limit.
struct aac_limits {
    // Only the two bitrate fields read 0 as no limit. The channel and element counts are compared
    // as they stand.
    aac family;
    uint32_t channels;       // at most
    uint32_t single_max;     // single-channel elements, at most
    uint32_t audio_bitrate;  // AB, at most
    uint64_t total_bitrate;  // T, at most
};

// Common audio demands without bitrate limits, shared by several rows of both tables.
constexpr aac_limits kStereoLc = {aac::lc, 2, 1, 0, 0};
constexpr aac_limits kMult5Lc = {aac::lc, 6, 1, 0, 0};
constexpr aac_limits kStereoHe = {aac::he, 2, 1, 0, 0};

// Sampling rates above 48 kHz fit no AAC profile; the rate is the output one (SBR included).
bool aac_fits(const pmedia_mp4_info *info, const aac_limits &a, uint64_t t) {
    if (info->audio_codec != PMEDIA_MP4_AUDIO_MP4A || info->sample_rate > 48000) return false;
    // MPEG-4 audio object types: 2 is AAC LC, 5 is SBR and 29 is SBR with parametric stereo.
    const uint32_t type = info->audio_object_type;
    const bool family = a.family == aac::lc ? type == 2 : type == 5 || type == 29;
    // The element limit is separate from the channel limit: a stereo track made of two
    // single-channel elements has an allowed channel count but is refused, while a 5.1 track with
    // one centre element passes.
    return family && info->channels <= a.channels &&
           info->single_channel_elements <= a.single_max &&
           (a.audio_bitrate == 0 || info->audio_avg_bitrate <= a.audio_bitrate) &&
           (a.total_bitrate == 0 || t <= a.total_bitrate);
}

// Audio-only profiles, first fitting row wins.
struct audio_profile {
    const char *name;
    aac_limits audio;
};

// The row with bitrate limits must precede plain AAC_ISO, which would otherwise take its files.
// Stereo LC at 128000 bit/s becomes AAC_ISO_320 and at 400000 falls through to AAC_ISO. The
// multichannel row is reached only by LC tracks with three to six channels, because AAC_ISO takes
// the rest that would fit it.
constexpr audio_profile kAudioRows[] = {
    {"AAC_ISO_320", {aac::lc, 2, 1, 327680, 348160}},
    {"AAC_ISO", kStereoLc},
    {"HEAAC_L2_ISO", kStereoHe},
    {"AAC_MULT5_ISO", {aac::lc, 6, 1, 1440000, 0}},
};

bool starts_3gp(const uint8_t *brand) {
    // Only the first three of the four brand characters matter, so "3gp4", "3gp6" and "3gr6" match
    // and "3g2a" does not.
    return brand[0] == '3' && brand[1] == 'g' && (brand[2] == 'p' || brand[2] == 'r');
}

bool has_3gpp_brand(const pmedia_mp4_info *info) {
    if (starts_3gp(info->major_brand)) return true;
    if (info->compatible_brands == nullptr) return false;
    const size_t length = strlen(info->compatible_brands);
    // The compatible brands are four-character codes set end to end. Stepping by four keeps a
    // match from straddling two codes: "isom3gp4" is read as "isom" and then "3gp4". A shorter
    // remainder at the end is not read.
    for (size_t i = 0; i + 4 <= length; i += 4) {
        if (starts_3gp(reinterpret_cast<const uint8_t *>(info->compatible_brands) + i)) {
            return true;
        }
    }
    return false;
}

// The measured values a file is judged by. Bitrates are in bits per second, and the frame rate is
// scaled so that 29.97 fps is 29970 and can be compared as an integer.
struct limits {
    uint64_t t;   // overall bitrate
    uint32_t vb;  // video bitrate
    uint32_t f;   // frames per 1000 s
    uint32_t r;   // size class
};

// Returns 1 or 2 for an MPEG-4 Part 2 track, or 0 for none. Levels 4 to 7 pass the range check but
// match neither group.
uint32_t mpeg4_class(uint32_t pl, const limits &k) {
    if (pl < 1 || pl > 9) return 0;
    const bool low = pl == 1 || pl == 2 || pl == 8 || pl == 9;
    // The larger sizes 352x288 and 320x240 are held to 15 fps, while 320x180, 176x144 and 128x96
    // may run at 30.
    if (low && k.t <= 307200 && k.vb <= 131072 && small(k.r) &&
        (((k.r == 10 || k.r == 14 || k.r == 19) && k.f <= 30000) ||
         ((k.r == 7 || k.r == 9) && k.f <= 15000))) {
        return 1;
    }
    // A low-level track that misses class 1 is tried here too. A level 3 track of 640x480 at 25
    // fps, with 1.5 Mbit/s of video and 1.7 overall, gets class 2.
    if (low || pl == 3) {
        return k.t <= 4096000 && k.vb <= 3145728 && k.f <= 30000 && (k.r == 5 || k.r == 6) ? 2 : 0;
    }
    return 0;
}

// The larger the picture, the fewer frames it may have. The one caller has already limited the
// size to 7 through 19, so the default stands for 11 through 19.
uint32_t cif15_frame_limit(uint32_t r) {
    switch (r) {
        case 7:
            return 15000;
        case 8:
            return 18000;
        case 9:
            return 20000;
        case 10:
            return 26000;
        default:
            return 30000;
    }
}

// The tests run from the tightest class to the widest and the first fit is final. A level 30 track
// of 640x480 at 30 fps and 2 Mbit/s with the constraint flag set gets class 5; without the flag it
// fails the first three tests and gets class 6.
uint32_t baseline_class(uint32_t level, bool s1, const limits &k) {
    if (level <= 12 && k.t <= 614400 && k.vb <= 393216 && s1 && small(k.r) &&
        k.f <= cif15_frame_limit(k.r)) {
        return 3;
    }
    if (level <= 20 && k.t <= 3145728 && k.vb <= 2097152 && s1 && k.f <= 30000 && small(k.r)) {
        return 4;
    }
    // Standard definition sizes have their own rate ceilings: 25 fps for 720x576, 29.97 for
    // 720x480 and 30 for 640x480 and 640x360.
    if (level <= 30 && k.t <= 5242880 && k.vb <= 4194304 && s1 && k.r >= 3 && k.r <= 6 &&
        k.f <= (k.r == 3   ? 25000u
                : k.r == 4 ? 29970u
                           : 30000u)) {
        return 5;
    }
    // From here on the levels are matched one by one instead of as an upper bound, and the
    // constraint flag is no longer asked for.
    if ((level == 13 || level == 30 || level == 31) && k.t <= 15728640 && k.vb <= 14680064 &&
        (((k.r == 2 || k.r == 9) && k.f <= 30000) || (k.r == 5 && k.f <= 60000))) {
        return 6;
    }
    if ((level == 13 || level == 30 || level == 31 || level == 32) && k.t <= 22020096 &&
        k.vb <= 20971520 &&
        (((k.r == 2 || k.r == 5) && k.f <= 60000) || (k.r == 9 && k.f <= 30000))) {
        return 7;
    }
    return 0;
}

// The frame rate must equal one of the listed values, so 15 fps is refused however low the
// bitrate. The size class is not consulted, which means a picture size absent from the size table
// can still get class 8.
bool high_fits(uint32_t level, const limits &k) {
    static const uint32_t kRates[] = {23976, 24000, 25000, 29970, 30000, 50000, 59940, 60000};
    bool rate = false;
    for (uint32_t f : kRates) rate = rate || k.f == f;
    return level <= 40 && k.t <= 26214400 && k.vb <= 20971520 && rate;
}

// Main profile at standard definition: level 3 at most, 720x576 down to 320x240, at most
// 25 fps at 576 lines and 29.97 at 480, 10 Mbit/s overall.
bool main_sd_fits(uint32_t level, const limits &k) {
    return level <= 30 && k.r >= 3 && k.r <= 9 && k.t <= 10485760 &&
           k.f <= (k.r == 3   ? 25000u
                   : k.r == 4 ? 29970u
                              : 30000u);
}

// The order of the tests decides, not the class numbers. At level 40 and 1920x1080 with 29.97 fps,
// 18 Mbit/s overall gives class 10; at 24 Mbit/s overall with 20 Mbit/s of video that test fails
// and the track falls through to class 8.
uint32_t main_class(uint32_t level, const limits &k) {
    if (main_sd_fits(level, k)) return 11;
    if (level == 31 && k.t <= 15728640 && k.vb <= 14680064 &&
        ((k.r == 2 && k.f <= 30000) || (k.r == 5 && k.f <= 60000))) {
        return 9;
    }
    if ((level == 32 || level == 40) && k.t <= 22020096 && k.vb <= 20480000 && k.f <= 60000 &&
        (k.r == 1 || k.r == 2 || k.r == 5)) {
        return 10;
    }
    return level <= 40 && high_fits(level, k) ? 8 : 0;
}

uint32_t video_class(const pmedia_mp4_info *info, const limits &k) {
    if (info->video_codec == PMEDIA_MP4_VIDEO_MP4V) {
        return mpeg4_class(info->visual_profile_level, k);
    }
    if (info->video_codec != PMEDIA_MP4_VIDEO_AVC) return 0;
    const uint32_t level = info->video_level;
    // H.264 profile numbers: 66 is Baseline, 77 Main and 100 High. Main tracks can also end in
    // class 8, through the fallback at the end of their own function.
    switch (info->video_profile) {
        case 66:
            return baseline_class(level, info->constraint_set1_flag != 0, k);
        case 77:
            return main_class(level, k);
        case 100:
            return high_fits(level, k) ? 8 : 0;
        default:
            // 0 is a result, not an error: no row of the video table has that class, so the file
            // simply gets no profile.
            return 0;
    }
}

// Profiles of files with video by video class G, first fitting row wins; 0 limits are none.
struct video_profile_row {
    uint32_t video_class;
    const char *name;
    aac_limits audio;
    uint32_t video_bitrate;  // VB, at most
    uint32_t excluded_size;  // size class R the row does not take
};

// Where a class has two rows their order or audio demands matter. Class 3 tries the 520 kbit/s row
// first, and its plain row leaves out 240x135. The two class 11 rows part LC with up to six
// channels from stereo HE-AAC.
constexpr video_profile_row kVideoRows[] = {
    {1, "MPEG4_P2_MP4_SP_L2_AAC", {aac::lc, 2, 1, 131072, 0}, 0, 0},
    {2, "MPEG4_P2_MP4_SP_VGA_AAC", {aac::lc, 2, 1, 262144, 0}, 0, 0},
    {3, "AVC_MP4_BL_CIF15_AAC_520", {aac::lc, 2, 1, 131072, 532480}, 0, 0},
    {3, "AVC_MP4_BL_CIF15_AAC", kStereoLc, 0, 12},
    {4, "AVC_MP4_BL_CIF30_AAC_940", {aac::lc, 2, 1, 131072, 962560}, 786432, 0},
    {5, "AVC_MP4_BL_L3L_SD_AAC", {aac::lc, 2, 1, 262144, 0}, 0, 0},
    {6, "AVC_MP4_BL_L31_HD_AAC", kStereoLc, 0, 0},
    {7, "AVC_MP4_BL_L32_HD_AAC", kStereoLc, 0, 0},
    {8, "AVC_MP4_HP_HD_AAC", kStereoLc, 0, 0},
    {9, "AVC_MP4_MP_HD_720p_AAC", kStereoLc, 0, 0},
    {10, "AVC_MP4_MP_HD_1080i_AAC", kStereoLc, 0, 0},
    {11, "AVC_MP4_MP_SD_AAC_MULT5", kMult5Lc, 0, 0},
    {11, "AVC_MP4_MP_SD_HEAAC_L2", kStereoHe, 0, 0},
};

const char *video_profile(const pmedia_mp4_info *info, uint64_t t) {
    // Files with a 3GPP brand get no profile here, whatever their streams would fit.
    if (has_3gpp_brand(info)) return nullptr;
    // The initialisers follow the field order of the struct: overall bitrate, video bitrate, frame
    // rate, size class.
    const limits k = {t, info->video_avg_bitrate, info->frame_rate,
                      size_class(info->width, info->height)};
    const uint32_t g = video_class(info, k);
    for (const video_profile_row &row : kVideoRows) {
        // The class is fixed before the rows are tried, and no other class is attempted
        // afterwards. A class 4 file whose video exceeds 786432 bit/s therefore ends without a
        // profile.
        if (row.video_class != g || !aac_fits(info, row.audio, t)) continue;
        if (row.video_bitrate != 0 && k.vb > row.video_bitrate) continue;
        if (row.excluded_size != 0 && k.r == row.excluded_size) continue;
        return row.name;
    }
    return nullptr;
}

bool set_if(xmlNode *item, const char *name, const char *value) {
    // An absent or empty value succeeds without touching the item, so an element that is already
    // there stays; a present value replaces the first element of that name.
    return value == nullptr || *value == '\0' ||
           pmetadata_set_text_element(item, name, value, false);
}

// The tagged day as dc:date; the common populator writes the file's time only without one.
bool set_date(xmlNode *item, const char *text) {
    char date[PAV_DIDL_DATE_NORMALIZE_SIZE];
    // A date that cannot be normalised is skipped and counts as success; only a failed write
    // returns false.
    return !pmetadata_tag_date_normalize(text, date) ||
           pmetadata_set_text_element(item, "dc:date", date, false);
}

bool write_tags(xmlNode *item, const pmedia_metadata *metadata, const pmedia_mp4_info *info) {
    // The artist is written under two names, and track number 0 means no number is known. The
    // chain ends at the first failed write, with the earlier elements kept.
    return set_if(item, "dc:title", metadata->title) &&
           set_if(item, "upnp:class", metadata->upnp_class) &&
           set_if(item, "dc:creator", info->artist) && set_if(item, "upnp:artist", info->artist) &&
           set_if(item, "pemra:albumArtist", info->album_artist) &&
           set_if(item, "upnp:genre", info->genre) && set_if(item, "upnp:album", info->album) &&
           (info->track_number == 0 ||
            pmetadata_set_uint_element(item, "upnp:originalTrackNumber", info->track_number)) &&
           set_if(item, "dc:description", info->comment) &&
           set_if(item, "dc:rights", info->copyright) && set_date(item, info->date);
}

bool write_res(xmlNode *item, const pmedia_metadata *metadata, const pmedia_mp4_info *info,
               uint64_t size) {
    xmlNode *res = pmetadata_set_first_res(item);
    if (res == nullptr) return false;
    // Built up to, for example, "*:*:video/mp4:DLNA.ORG_PN=AVC_MP4_HP_HD_AAC;DLNA.ORG_CI=0".
    // Without a profile the DLNA.ORG_PN part is missing.
    std::string protocol = "*:*:";
    protocol += metadata->mime_type != nullptr ? metadata->mime_type : "video/mp4";
    protocol += ":";
    const char *profile = pmetadata_mp4_choose_profile(info, size);
    if (profile != nullptr) protocol += std::string("DLNA.ORG_PN=") + profile + ";";
    protocol += "DLNA.ORG_CI=0";
    if (!pav_xml_set_attribute(res, "protocolInfo", protocol.c_str())) return false;
    const uint64_t d = info->duration;
    if (d != 0) {
        // The bitrate attribute is in bytes per second and the duration in milliseconds: 5000000
        // bytes over 40000 ms give 125000. The enclosing test on the duration keeps the division
        // from meeting 0.
        if (size != 0 && !pmetadata_set_uint_attribute(res, "bitrate", size * 1000 / d)) {
            return false;
        }
        if (!pmetadata_set_duration_attribute(res, d)) return false;
    }
    // Files without a picture size, such as audio-only ones, get no resolution attribute.
    if (info->width != 0 && info->height != 0 &&
        !pmetadata_set_resolution_attribute(res, info->width, info->height)) {
        return false;
    }
    const struct {
        const char *name;
        uint64_t value;
    } numbers[] = {
        {"nrAudioChannels", info->channels},
        {"sampleFrequency", info->sample_rate},
        {"bitsPerSample", info->bits_per_sample},
        {"size", size},
    };
    for (const auto &n : numbers) {
        // A value of 0 stands for unknown and is left out, not written as "0".
        if (n.value != 0 && !pmetadata_set_uint_attribute(res, n.name, n.value)) return false;
    }
    return true;
}

pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_find_item(doc);
    pmedia_mp4_info *info = nullptr;
    // The type id is compared before the info is asked for, since only metadata of the MP4 kind
    // carries this info type.
    if (item == nullptr || metadata == nullptr || metadata->type_id == nullptr ||
        strcmp(metadata->type_id, pmedia_mp4_metadata_get_type_id()) != 0 ||
        !pmedia_mp4_metadata_get_info(metadata, &info) || info == nullptr) {
        return false;
    }
    // Tags go in before the source is opened, so they remain in the document when opening fails.
    if (!write_tags(item, metadata, info)) return false;
    pmedia_source *source = metadata->source;
    if (source == nullptr || !source->open(source)) {
        const char *path = source != nullptr ? pmedia_file_source_get_path(source) : nullptr;
        pu_log_ev(kTag, "cannot open %s to read its format details",
                  path != nullptr ? path : "the source");
        return false;
    }
    uint64_t size = 0;
    const bool sized = pmetadata_source_get_size(source, &size);
    // Closed before the result is examined, so the source does not stay open on the failing path
    // either.
    source->close(source);
    if (!sized || !write_res(item, metadata, info, size)) return false;
    // The hooks run last because they are handed the document and should find the item complete.
    // Their result becomes the result of the call.
    return pmetadata_hooked_finish<pmetadata_mp4_populator>(populator, metadata, doc);
}

// Stricter than the MIME test alone: the source must also be an existing regular file.
pu_bool is_target(pmetadata_populator *, pmedia_source *source, const char *mime_type, xmlDoc *) {
    return mime_type != nullptr && pmedia_mp4_is_mime_type_supported(mime_type) &&
           pmetadata_is_existing_file_source(source);
}

pu_bool is_mime_type_supported(pmetadata_populator *, const char *mime_type) {
    return mime_type != nullptr && pmedia_mp4_is_mime_type_supported(mime_type);
}

pu_bool get_protocol_info_list(pmetadata_populator *populator, const char *mime_type,
                               pu_str_array *list) {
    const pmetadata_mp4_populator *p = self(populator);
    // A missing, unknown or switched-off type adds nothing and still returns true; false is kept
    // for a list that cannot grow. The comparisons below are case-sensitive.
    if (mime_type == nullptr) return true;
    const std::string mime = mime_type;
    const bool audio = mime.rfind("audio/", 0) == 0;
    const bool video = mime.rfind("video/", 0) == 0;
    // With no slash the start position equals the length, which substr allows and answers with an
    // empty string; a larger position would throw.
    const std::string subtype =
        mime.substr(mime.find('/') == std::string::npos ? mime.size() : mime.find('/') + 1);
    const std::string plain = "*:*:" + mime + ":DLNA.ORG_CI=0";
    const std::string pn = "*:*:" + mime + ":DLNA.ORG_PN=";
    const char ci[] = ";DLNA.ORG_CI=0";
    if (subtype == "mp4" || subtype == "3gpp") {
        if (audio && p->enable_audio) {
            return pu_str_array_cato(list, plain.c_str()) &&
                   pmetadata_append_profiles(list, pn, kAudioProfiles, ci);
        }
        if (video && p->enable_video) {
            return pu_str_array_cato(list, plain.c_str()) &&
                   (subtype != "mp4" || pmetadata_append_profiles(list, pn, kVideoProfiles, ci));
        }
        return true;
    }
    if (mime == "video/x-f4v" && p->enable_video) return pu_str_array_cato(list, plain.c_str());
    return true;
}

pu_bool get_upload_profile_list(pmetadata_populator *populator, const char *, pu_str_array *list) {
    const pmetadata_mp4_populator *p = self(populator);
    // The MIME type is ignored. Empty prefix and suffix make the shared helper append the bare
    // profile names, audio before video.
    return (!p->enable_audio || pmetadata_append_profiles(list, "", kUploadAudioProfiles, "")) &&
           (!p->enable_video || pmetadata_append_profiles(list, "", kVideoProfiles, ""));
}

// Maps a parameter name to the byte inside the populator that holds it, so setter and getter share
// one lookup. Unknown names yield null, which both report as false.
uint8_t *parameter(pmetadata_populator *populator, const char *name) {
    if (name == nullptr) return nullptr;
    if (strcmp(name, kEnableAudio) == 0) return &self(populator)->enable_audio;
    if (strcmp(name, kEnableVideo) == 0) return &self(populator)->enable_video;
    return nullptr;
}

pu_bool set_parameter(pmetadata_populator *populator, const char *name, const void *value) {
    // Exactly one byte is read from value, so the caller must point at an 8-bit number, not rely
    // on the width of an int.
    uint8_t *byte = parameter(populator, name);
    if (byte == nullptr || value == nullptr) return false;
    *byte = *static_cast<const uint8_t *>(value);
    return true;
}

pu_bool get_parameter(pmetadata_populator *populator, const char *name, const void **out) {
    // The caller receives a pointer to the live byte, not a copy: it shows later changes and is
    // valid only as long as the populator exists.
    uint8_t *byte = parameter(populator, name);
    if (byte == nullptr || out == nullptr) return false;
    *out = byte;
    return true;
}

}  // namespace

const char *pmetadata_mp4_choose_profile(const pmedia_mp4_info *info, uint64_t size) {
    // The info is dereferenced unchecked and must not be null. A zero duration is refused right
    // below, before it is used as a divisor.
    const uint64_t d = info->duration;
    // A movie box after the media data does not exclude a file: the MP4 transporter serves
    // such files with the movie box in front.
    if (!info->layout_ok || !info->interleave_ok || !info->moov_size_ok || info->channels == 0 ||
        d == 0) {
        return nullptr;
    }
    // Overall bitrate in bits per second, from bytes and milliseconds: 5000000 * 8000 / 40000 =
    // 1000000. This is eight times the figure written to the res, which counts bytes.
    const uint64_t t = size * 8000 / d;
    if (info->video_codec == PMEDIA_MP4_VIDEO_NONE) {
        // An AMR track without video needs no further match: once the layout checks above are
        // passed, the codec alone decides.
        if (info->audio_codec == PMEDIA_MP4_AUDIO_SAMR) return "AMR_3GPP";
        for (const audio_profile &row : kAudioRows) {
            if (aac_fits(info, row.audio, t)) return row.name;
        }
        return nullptr;
    }
    return video_profile(info, t);
}

pmetadata_populator *pmetadata_mp4_base_populator_create(void) {
    // Zeroed memory matters for the failure path: the hook list pointer is null until the list is
    // made, and the destroy function tests for that.
    auto *p =
        static_cast<pmetadata_mp4_populator *>(pu_alloc_zero(sizeof(pmetadata_mp4_populator)));
    if (p == nullptr) {
        pu_log_e(kTag, "out of memory for the MP4 populator");
        return nullptr;
    }
    // The head is initialised first and the operations are assigned over it; the other way round,
    // the initialiser could overwrite them.
    pmetadata_populator_head_init(&p->head, kId);
    p->head.destroy = pmetadata_hooked_destroy<pmetadata_mp4_populator>;
    p->head.is_target = is_target;
    p->head.check_update = pmetadata_check_update_new_only;
    p->head.check_stored_object = pmetadata_check_stored_object_none;
    p->head.populate = populate;
    p->head.add_hook = pmetadata_hooked_add_hook<pmetadata_mp4_populator>;
    p->head.remove_hook = pmetadata_hooked_remove_hook<pmetadata_mp4_populator>;
    p->head.is_mime_type_supported = is_mime_type_supported;
    p->head.get_protocol_info_list = get_protocol_info_list;
    // Uploads are accepted for the same MIME types that can be described, so one function fills
    // both slots.
    p->head.is_upload_mime_type_supported = is_mime_type_supported;
    p->head.get_upload_profile_list = get_upload_profile_list;
    p->head.set_parameter = set_parameter;
    p->head.get_parameter = get_parameter;
    // Both kinds are offered until a caller switches one off through set_parameter.
    p->enable_audio = 1;
    p->enable_video = 1;
    p->post_populate_hooks = pmetadata_populator_hook_list_create();
    if (p->post_populate_hooks == nullptr) {
        // Destroying the half-built record frees it without touching the missing list.
        pmetadata_hooked_destroy<pmetadata_mp4_populator>(&p->head);
        return nullptr;
    }
    return &p->head;
}

const char *pmetadata_mp4_base_populator_get_id(void) {
    return kId;
}

const char *pmetadata_mp4_base_populator_parameter_name_enable_audio(void) {
    // This text is the key that set_parameter and get_parameter compare by content, so an equal
    // string from elsewhere works as well as this pointer.
    return kEnableAudio;
}

const char *pmetadata_mp4_base_populator_parameter_name_enable_video(void) {
    return kEnableVideo;
}
