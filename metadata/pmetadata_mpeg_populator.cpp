// The MPEG populator.
#include "metadata/pmetadata_mpeg_populator.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "av/pav_xml.h"
#include "media/mpeg/pmedia_mpeg.h"
#include "media/mpeg/pmedia_mpeg_ts_source.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_format_support.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_xml.h"

namespace {

const char kTag[] = "pmetadata_mpeg_populator";
const char kId[] = "978ae228-ce72-432c-a4f0-31a43d6f5f23";
// Component records beyond these are not looked at.
const uint32_t kMaxComponents = 10;

// Base names shared by the three list builders, each of which adds its own suffix: _ISO, none or
// _T. A stem added here therefore turns up in all three lists, and so in both the protocol info
// list and the upload list.
const char *const kStems[] = {
    "MPEG_TS_MP_LL_AAC",          "MPEG4_P2_TS_SP_AAC",         "MPEG4_P2_TS_SP_MPEG1_L3",
    "MPEG4_P2_TS_SP_MPEG2_L2",    "MPEG4_P2_TS_ASP_AAC",        "MPEG4_P2_TS_CO_MPEG2_L2",
    "AVC_TS_MP_HD_AAC_MULT5",     "AVC_TS_MP_HD_HEAAC_L2",      "AVC_TS_MP_HD_MPEG1_L3",
    "AVC_TS_MP_HD_AC3",           "AVC_TS_MP_HD_AAC_LTP",       "AVC_TS_MP_HD_AAC_LTP_MULT5",
    "AVC_TS_MP_HD_AAC_LTP_MULT7", "AVC_TS_MP_SD_AAC_MULT5",     "AVC_TS_MP_SD_HEAAC_L2",
    "AVC_TS_MP_SD_MPEG1_L3",      "AVC_TS_MP_SD_AC3",           "AVC_TS_MP_SD_AAC_LTP",
    "AVC_TS_MP_SD_AAC_LTP_MULT5", "AVC_TS_MP_SD_AAC_LTP_MULT7", "AVC_TS_BL_CIF30_AAC_MULT5",
    "AVC_TS_BL_CIF30_HEAAC_L2",   "AVC_TS_BL_CIF30_MPEG1_L3",   "AVC_TS_BL_CIF30_AC3",
    "AVC_TS_BL_CIF30_AAC_940",    "AVC_TS_BL_CIF30_AAC_LTP",    "AVC_TS_BL_CIF30_AAC_LTP_MULT5",
    "AVC_TS_BL_CIF15_AAC",        "AVC_TS_BL_CIF15_AAC_540",    "AVC_TS_BL_CIF15_AAC_LTP",
    "AVC_TS_HD_60_AC3",
};
// Names that are announced in the lists. program_stream_profile picks only MPEG1, MPEG_PS_NTSC or
// MPEG_PS_PAL for a file, never one of the XAC3 names.
const char *const kProgramStreamNames[] = {"MPEG1", "MPEG_PS_NTSC_XAC3", "MPEG_PS_NTSC",
                                           "MPEG_PS_PAL_XAC3", "MPEG_PS_PAL"};
// Kept apart from kStems because plain_names leaves it out; only the _ISO and _T lists carry it.
const char kHpHdMpeg1L2[] = "AVC_TS_HP_HD_MPEG1_L2";
// Plain MPEG-2 broadcast streams, listed after the others in each list.
const char *const kBroadcastStems[] = {"MPEG_TS_SD_EU", "MPEG_TS_SD_NA", "MPEG_TS_HD_NA"};

// The ISO list (35), the plain list (34) and the T list (37), in order.
std::vector<std::string> iso_names() {
    std::vector<std::string> out;
    for (const char *s : kStems) out.push_back(std::string(s) + "_ISO");
    out.push_back(std::string(kHpHdMpeg1L2) + "_ISO");
    for (const char *s : kBroadcastStems) out.push_back(std::string(s) + "_ISO");
    return out;
}

// The stems go out without a suffix. 31 stems and 3 broadcast names give the 34 entries.
std::vector<std::string> plain_names() {
    std::vector<std::string> out(std::begin(kStems), std::end(kStems));
    out.insert(out.end(), std::begin(kBroadcastStems), std::end(kBroadcastStems));
    return out;
}

// Besides the suffixed stems, this list holds two names that exist only here. Their places hang on
// exact matches with two stems, so renaming or removing one of those stems silently drops the
// extra name tied to it.
std::vector<std::string> t_names() {
    std::vector<std::string> out;
    for (const char *s : kStems) {
        // Comes before the push of the stem itself, so AVC_TS_JP_AAC_T stands directly ahead of
        // AVC_TS_HD_60_AC3_T.
        if (strcmp(s, "AVC_TS_HD_60_AC3") == 0) out.push_back("AVC_TS_JP_AAC_T");
        out.push_back(std::string(s) + "_T");
        if (strcmp(s, "MPEG_TS_MP_LL_AAC") == 0) out.push_back("MPEG_TS_SD_JP_MPEG1_L2_T");
    }
    out.push_back(std::string(kHpHdMpeg1L2) + "_T");
    for (const char *s : kBroadcastStems) out.push_back(std::string(s) + "_T");
    return out;
}

// Both ends are included: 64000 and 192000 themselves pass the mono limits below.
bool in_range(uint32_t v, uint32_t low, uint32_t high) {
    return v >= low && v <= high;
}

// Judges only the first audio stream, against limits that depend on its kind. A file without audio
// passes, and so does a kind that has no case here. The field layer_or_bits is read as a layer for
// kind 1 and as a sample size for kind 3.
bool first_audio_acceptable(const pmedia_mpeg_info *info) {
    if (info->audio_count == 0) return true;
    const pmedia_mpeg_audio_stream &a = info->audio[0];
    switch (a.kind) {
        // The bitrate ceiling depends on the channel count: 256000 passes for two channels but
        // fails for one. Any other channel count is refused.
        case 1:
            if (a.sampling_rate != 48000 || a.layer_or_bits != 2) return false;
            if (a.channels == 1) return in_range(a.bitrate, 64000, 192000);
            if (a.channels == 2) return in_range(a.bitrate, 64000, 384000);
            return false;
        case 2:
            return in_range(a.bitrate, 64000, 448000);
        case 3:
            // 768000 is 48000 samples of 16 bits, the rate of one channel, so two channels may
            // reach 1536000.
            return a.sampling_rate == 48000 && (a.channels == 1 || a.channels == 2) &&
                   a.layer_or_bits == 16 && a.bitrate <= 768000u * a.channels;
        default:
            return true;
    }
}

// Every value has to match exactly; there are no ranges. All the streams looked at must fit, so a
// single odd video or audio stream rejects the whole file.
bool mpeg1_fits(const pmedia_mpeg_info *info) {
    if (info->variable_rate != 0 || info->mux_rate != 3528 || info->first_pack_offset != 2324) {
        return false;
    }
    // The second bound keeps the index within the per-file stream limit even if the reported count
    // is higher.
    for (uint32_t i = 0; i < info->video_count && i < PMEDIA_MPEG_MAX_PS_STREAMS; ++i) {
        const pmedia_mpeg_video_stream &v = info->video[i];
        // Frame rates are in thousandths, so 25000 is 25 frames a second. Height and rate are
        // tested as a pair: 352x288 at 29970 fails, although each value is allowed on its own.
        const bool pal = v.height == 288 && v.frame_rate == 25000;
        const bool ntsc = v.height == 240 && (v.frame_rate == 23976 || v.frame_rate == 29970);
        if (v.width != 352 || v.bitrate != 1152000 || !(pal || ntsc)) return false;
    }
    for (uint32_t i = 0; i < info->audio_count && i < PMEDIA_MPEG_MAX_PS_STREAMS; ++i) {
        const pmedia_mpeg_audio_stream &a = info->audio[i];
        if (a.kind != 1 || a.layer_or_bits != 2 || a.channels != 2 || a.sampling_rate != 44100 ||
            a.bitrate != 224000) {
            return false;
        }
    }
    return true;
}

// Shared test for both television systems; the caller supplies the frame rate and the two heights.
// Exactly one video stream is required, which is what makes reading video[0] below valid. Up to
// two audio streams are allowed, but only the first is checked.
bool mpeg2_fits(const pmedia_mpeg_info *info, uint32_t frame_rate, uint32_t full_height,
                uint32_t half_height) {
    if (info->video_count != 1 || info->audio_count > 2 || info->bitrate > 10080000 ||
        !first_audio_acceptable(info)) {
        return false;
    }
    const pmedia_mpeg_video_stream &v = info->video[0];
    if ((v.aspect_code != 2 && v.aspect_code != 3) || v.frame_rate != frame_rate) return false;
    // Full height allows five widths, half height only 352. With 480 and 240 as the heights,
    // 704x480 and 352x240 fit, while 704x240 does not.
    if (v.height == full_height) {
        return v.width == 720 || v.width == 704 || v.width == 544 || v.width == 480 ||
               v.width == 352;
    }
    return v.height == half_height && v.width == 352;
}

// The program-stream profile, or NULL; the first row that applies decides.
const char *program_stream_profile(const pmedia_mpeg_info *info) {
    // System kind 1 is settled here: if the MPEG1 limits fail, the answer is NULL and the MPEG-2
    // rows are not tried.
    if (info->system_kind == 1) return mpeg1_fits(info) ? "MPEG1" : nullptr;
    if (mpeg2_fits(info, 29970, 480, 240)) return "MPEG_PS_NTSC";
    return mpeg2_fits(info, 25000, 576, 288) ? "MPEG_PS_PAL" : nullptr;
}

// Writes one element for each entry. A null entry is skipped rather than treated as a failure, and
// an empty list succeeds without writing anything.
bool append_list(xmlNode *item, const char *name, const pu_str_array *list) {
    const uint32_t count = pu_array_count(&list->list);
    for (uint32_t i = 0; i < count; ++i) {
        const char *text = pu_str_array_get_pos(list, i);
        if (text != nullptr && !pmetadata_set_text_element(item, name, text, true)) return false;
    }
    return true;
}

// Tells whether the parser filled in a field of ts. The writers ask this before using a value,
// since an unset field would otherwise look like a real 0 or an empty text.
bool has(const pmedia_mpeg_ts_info *ts, uint32_t bit) {
    return pmedia_mpeg_bit_is_set(ts->presence, bit);
}

// Writes the descriptive elements of a transport stream. An absent field is passed over and still
// counts as success; only a failed write returns false, which ends the work on the item.
bool write_programme(xmlNode *item, const pmedia_mpeg_ts_info *ts, pmedia_source *source) {
    if (has(ts, PMEDIA_MPEG_BIT_OBJECT_TYPE) &&
        !pmetadata_set_text_element(item, "arib:objectType", ts->object_type, false)) {
        return false;
    }
    const char *title = nullptr;
    // The parsed title wins only if it is present and legal as an XML value. Otherwise a transport
    // stream source is asked for its own title, and an empty answer leaves dc:title unwritten
    // here.
    if (has(ts, PMEDIA_MPEG_BIT_TITLE) && pu_xml_is_legal_value(ts->title)) {
        title = ts->title;
    } else if (pmetadata_is_ts_source(source)) {
        // The cast relies on the pmetadata_is_ts_source test just above; other kinds of source
        // must not reach it.
        auto *ts_source = reinterpret_cast<pmedia_mpeg_ts_source *>(source);
        const char *text = nullptr;
        if (ts_source->get_title(ts_source, &text) && text != nullptr && *text != '\0') {
            title = text;
        }
    }
    if (title != nullptr && !pmetadata_set_text_element(item, "dc:title", title, false))
        return false;
    if (has(ts, PMEDIA_MPEG_BIT_GENRES) && !append_list(item, "upnp:genre", &ts->genres)) {
        return false;
    }
    if (has(ts, PMEDIA_MPEG_BIT_CHANNEL_NAME) &&
        !pmetadata_set_text_element(item, "upnp:channelName", ts->channel_name, false)) {
        return false;
    }
    if (has(ts, PMEDIA_MPEG_BIT_CHANNEL_NUMBER) &&
        !pmetadata_set_uint_element(item, "upnp:channelNr", ts->channel_number)) {
        return false;
    }
    if (has(ts, PMEDIA_MPEG_BIT_DESCRIPTION) &&
        !pmetadata_set_text_element(item, "dc:description", ts->description, false)) {
        return false;
    }
    return !has(ts, PMEDIA_MPEG_BIT_LONG_DESCRIPTION) ||
           append_list(item, "arib:longDescription", &ts->long_description);
}

bool append_types(xmlNode *item, const char *name, const std::vector<uint8_t> &types) {
    for (uint8_t t : types) {
        // Room for three digits and the terminator, enough for the largest uint8_t value, 255.
        char text[4];
        snprintf(text, sizeof text, "%u", static_cast<unsigned>(t));
        if (pav_xml_add_element(item, name, text) == nullptr) return false;
    }
    return true;
}

// Collects the distinct component types per kind, then writes audio before video. A list is
// written only if it has entries and its presence bit is set.
bool write_components(xmlNode *item, const pmedia_mpeg_ts_info *ts) {
    std::vector<uint8_t> video;
    std::vector<uint8_t> audio;
    const uint32_t count = pu_array_count(&ts->components);
    for (uint32_t i = 0; i < count && i < kMaxComponents; ++i) {
        const auto *c =
            static_cast<const pmedia_mpeg_component *>(pu_array_get_pos(&ts->components, i));
        std::vector<uint8_t> *list = c->kind == PMEDIA_MPEG_COMPONENT_VIDEO   ? &video
                                     : c->kind == PMEDIA_MPEG_COMPONENT_AUDIO ? &audio
                                                                              : nullptr;
        // Records of other kinds are ignored, though they still count towards kMaxComponents.
        if (list == nullptr) continue;
        bool present = false;
        for (uint8_t t : *list) present = present || t == c->component_type;
        // A repeated type keeps the place of its first record.
        if (present) continue;
        // A main audio component goes to the front, so it is written first. Audio types 3, 1
        // (main), 3 come out as 1, 3. Video types stay in record order.
        if (list == &audio && c->main_component_flag != 0) {
            list->insert(list->begin(), c->component_type);
        } else {
            list->push_back(c->component_type);
        }
    }
    if (!audio.empty() && has(ts, PMEDIA_MPEG_BIT_AUDIO_COMPONENTS) &&
        !append_types(item, "arib:audioComponentType", audio)) {
        return false;
    }
    return video.empty() || !has(ts, PMEDIA_MPEG_BIT_VIDEO_COMPONENTS) ||
           append_types(item, "arib:videoComponentType", video);
}

// Fills the first res element of a transport stream, mostly from fields guarded by presence bits.
// The size is fetched before the element is touched, so a source that cannot tell its size fails
// early.
bool write_ts_res(xmlNode *item, const pmedia_mpeg_info *info, pmedia_source *source) {
    const pmedia_mpeg_ts_info *ts = info->ts_info;
    uint64_t size = 0;
    if (!pmetadata_source_get_size(source, &size)) return false;
    xmlNode *res = pmetadata_set_first_res(item);
    if (res == nullptr) return false;
    std::string protocol = "*:*:";
    protocol +=
        info->container == PMEDIA_MPEG_CONTAINER_TTS ? "video/vnd.dlna.mpeg-tts" : "video/mpeg";
    protocol += ":";
    if (has(ts, PMEDIA_MPEG_BIT_DLNA_PROFILE)) {
        const char *data = static_cast<const char *>(ts->dlna_profile.data);
        std::string name(data != nullptr ? data : "", ts->dlna_profile.used);
        // Cuts the name at its first zero byte, because the stored length may count terminators or
        // padding: five bytes holding ABC and two zeros become ABC. Without this the zeros would
        // end the protocol string early when it is passed on as a C string.
        name.resize(strnlen(name.c_str(), name.size()));
        // Without a usable name, or with this one excluded name, the protocol info carries only
        // DLNA.ORG_CI=0.
        if (!name.empty() && name != "MPEG_TS_JP_T") protocol += "DLNA.ORG_PN=" + name + ";";
    }
    protocol += "DLNA.ORG_CI=0";
    if (!pav_xml_set_attribute(res, "protocolInfo", protocol.c_str())) return false;
    // The parser's value is in bits per second and the attribute takes bytes per second: 16000000
    // is written as 2000000.
    if (has(ts, PMEDIA_MPEG_BIT_BITRATE) &&
        !pmetadata_set_uint_attribute(res, "bitrate", ts->bitrate / 8)) {
        return false;
    }
    // A stream whose length the parser could not measure reports 0, which is no duration.
    if (has(ts, PMEDIA_MPEG_BIT_DURATION) && ts->duration_ms != 0 &&
        !pmetadata_set_duration_attribute(res, ts->duration_ms)) {
        return false;
    }
    if (has(ts, PMEDIA_MPEG_BIT_RESOLUTION) &&
        !pmetadata_set_resolution_attribute(res, ts->width, ts->height)) {
        return false;
    }
    // A size of 0 is taken as unknown and leaves the attribute out.
    if (size != 0 && !pmetadata_set_uint_attribute(res, "size", size)) return false;
    if (has(ts, PMEDIA_MPEG_BIT_AUDIO_SAMPLING_RATE) && ts->audio_sampling_rate != 0 &&
        !pmetadata_set_uint_attribute(res, "sampleFrequency", ts->audio_sampling_rate)) {
        return false;
    }
    if (has(ts, PMEDIA_MPEG_BIT_INTERLACED) &&
        !pav_xml_set_attribute(res, "pemra:scanMethod",
                               ts->interlaced != 0 ? "interlace" : "progressive")) {
        return false;
    }
    return !has(ts, PMEDIA_MPEG_BIT_FRAME_RATE) || ts->frame_rate == 0 ||
           pmetadata_set_uint_attribute(res, "pemra:frameRate", ts->frame_rate);
}

// Counterpart of write_ts_res for files without transport stream details. There are no presence
// bits here, so a zero value or a zero count marks what is unknown.
bool write_ps_res(xmlNode *item, const pmedia_mpeg_info *info, pmedia_source *source) {
    xmlNode *res = pmetadata_set_first_res(item);
    if (res == nullptr) return false;
    // An elementary video stream has its own MIME type and gets no bitrate, duration or audio
    // attributes; resolution and size are still written.
    const bool elementary = info->container == PMEDIA_MPEG_CONTAINER_VIDEO;
    std::string protocol = elementary ? "*:*:video/mpv:" : "*:*:video/mpeg:";
    const char *profile = program_stream_profile(info);
    if (profile != nullptr) protocol += std::string("DLNA.ORG_PN=") + profile + ";";
    protocol += "DLNA.ORG_CI=0";
    if (!pav_xml_set_attribute(res, "protocolInfo", protocol.c_str())) return false;
    const pmedia_mpeg_video_stream *video = info->video_count > 0 ? &info->video[0] : nullptr;
    // Includes the null test for video, so the resolution write below may dereference the pointer
    // whenever this is true.
    const bool has_resolution = video != nullptr && video->width != 0 && video->height != 0;
    if (!elementary) {
        // The duration sits inside this test too: without a valid bitrate neither attribute is
        // written, even if duration_ms is set.
        if (pmedia_mpeg_info_has_valid_bitrate(info)) {
            if (!pmetadata_set_uint_attribute(res, "bitrate", info->bitrate / 8)) return false;
            if (info->duration_ms != 0 &&
                !pmetadata_set_duration_attribute(res, info->duration_ms)) {
                return false;
            }
        }
    }
    if (has_resolution && !pmetadata_set_resolution_attribute(res, video->width, video->height)) {
        return false;
    }
    if (!elementary && info->audio_count > 0 && info->audio[0].channels != 0 &&
        !pmetadata_set_uint_attribute(res, "nrAudioChannels", info->audio[0].channels)) {
        return false;
    }
    if (!elementary && info->audio_count > 0 && info->audio[0].sampling_rate != 0 &&
        !pmetadata_set_uint_attribute(res, "sampleFrequency", info->audio[0].sampling_rate)) {
        return false;
    }
    uint64_t size = 0;
    if (!pmetadata_source_get_size(source, &size)) return false;
    return size == 0 || pmetadata_set_uint_attribute(res, "size", size);
}

// Checks the item and the metadata before the first write, then sets the class and hands over to
// one of two paths. It expects the source to be open already, which populate takes care of.
bool describe(pmedia_metadata *metadata, xmlDoc *doc, pmedia_source *source) {
    xmlNode *item = pmetadata_find_item(doc);
    if (item == nullptr) return false;
    pmedia_mpeg_info *info = nullptr;
    // The type id is compared before the info is fetched, so metadata made by another parser is
    // refused instead of being read as MPEG info.
    if (metadata->type_id == nullptr ||
        strcmp(metadata->type_id, pmedia_mpeg_metadata_get_type_id()) != 0 ||
        !pmedia_mpeg_metadata_get_info(metadata, &info) || info == nullptr) {
        return false;
    }
    if (pav_xml_set_element(item, "upnp:class", "object.item.videoItem", true) == nullptr) {
        return false;
    }
    // The presence of ts_info alone decides the path. The transport stream writers rely on it and
    // do not test the pointer again.
    if (info->ts_info == nullptr) return write_ps_res(item, info, source);
    return write_programme(item, info->ts_info, source) && write_components(item, info->ts_info) &&
           write_ts_res(item, info, source);
}

// Opens the source, describes it, runs the shared finishing step and closes the source. Missing
// metadata, a missing source and a failed open all end in the same logged failure, with nothing to
// close.
pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    pmedia_source *source = metadata != nullptr ? metadata->source : nullptr;
    if (source == nullptr || !source->open(source)) {
        const char *path = source != nullptr ? pmedia_file_source_get_path(source) : nullptr;
        pu_log_ev(kTag, "cannot open %s to read its format details",
                  path != nullptr ? path : "the source");
        return false;
    }
    bool ok = describe(metadata, doc, source);
    // The finishing step runs only on a complete description, and before the close, so the source
    // is still open during it.
    if (ok) {
        ok = pmetadata_hooked_finish<pmetadata_mpeg_populator>(populator, metadata, doc);
    }
    // Reached on success and failure alike after a successful open, so an early return added above
    // would leave the source open.
    source->close(source);
    return ok;
}

// The MIME type is tested first, which spares the source checks for foreign types. Then either a
// transport stream source or an existing file will do.
pu_bool is_target(pmetadata_populator *, pmedia_source *source, const char *mime_type, xmlDoc *) {
    if (mime_type == nullptr || !pmedia_mpeg_is_mime_type_supported(mime_type)) return false;
    return pmetadata_is_ts_source(source) || pmetadata_is_existing_file_source(source);
}

pu_bool is_mime_type_supported(pmetadata_populator *, const char *mime_type) {
    return mime_type != nullptr && pmedia_mpeg_is_mime_type_supported(mime_type);
}

// Each group of names is tied to a MIME type: program stream and _ISO names to video/mpeg, plain
// and _T names to the mpeg-tts type. The pieces form entries such as
// *:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_CI=0, the same shape that the res writers build.
pu_bool get_protocol_info_list(pmetadata_populator *, const char *, pu_str_array *list) {
    const std::vector<std::string> ps(std::begin(kProgramStreamNames),
                                      std::end(kProgramStreamNames));
    const char mpeg[] = "*:*:video/mpeg:DLNA.ORG_PN=";
    const char tts[] = "*:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=";
    const char ci[] = ";DLNA.ORG_CI=0";
    // The entry without a profile covers video/mpeg files for which no profile was found. The
    // chain stops at the first failure, and entries added before it are not taken back here.
    return pu_str_array_cato(list, "*:*:video/mpeg:DLNA.ORG_CI=0") &&
           pmetadata_append_profiles(list, mpeg, ps, ci) &&
           pmetadata_append_profiles(list, mpeg, iso_names(), ci) &&
           pmetadata_append_profiles(list, tts, plain_names(), ci) &&
           pmetadata_append_profiles(list, tts, t_names(), ci);
}

// Bare names in the same order as the protocol info list, 5 + 35 + 34 + 37 = 111 of them. A new
// group has to be added to both functions to keep them in step.
pu_bool get_upload_profile_list(pmetadata_populator *, const char *, pu_str_array *list) {
    const std::vector<std::string> ps(std::begin(kProgramStreamNames),
                                      std::end(kProgramStreamNames));
    return pmetadata_append_profiles(list, "", ps, "") &&
           pmetadata_append_profiles(list, "", iso_names(), "") &&
           pmetadata_append_profiles(list, "", plain_names(), "") &&
           pmetadata_append_profiles(list, "", t_names(), "");
}

// This populator has no parameters, so every name is refused, and get_parameter below leaves its
// output untouched.
pu_bool set_parameter(pmetadata_populator *, const char *, const void *) {
    return false;
}

pu_bool get_parameter(pmetadata_populator *, const char *, const void **) {
    return false;
}

}  // namespace

// Builds the populator and returns its head, or NULL if memory runs out. The caller releases it
// through head.destroy.
pmetadata_populator *pmetadata_mpeg_populator_create(void) {
    auto *p =
        static_cast<pmetadata_mpeg_populator *>(pu_alloc_zero(sizeof(pmetadata_mpeg_populator)));
    if (p == nullptr) {
        pu_log_e(kTag, "out of memory for the MPEG populator");
        return nullptr;
    }
    // Runs before the assignments below, so that the functions set here are the ones that stay in
    // place.
    pmetadata_populator_head_init(&p->head, kId);
    p->head.destroy = pmetadata_hooked_destroy<pmetadata_mpeg_populator>;
    p->head.is_target = is_target;
    p->head.check_update = pmetadata_check_update_new_only;
    p->head.check_stored_object = pmetadata_check_stored_object_none;
    p->head.populate = populate;
    p->head.add_hook = pmetadata_hooked_add_hook<pmetadata_mpeg_populator>;
    p->head.remove_hook = pmetadata_hooked_remove_hook<pmetadata_mpeg_populator>;
    p->head.is_mime_type_supported = is_mime_type_supported;
    p->head.get_protocol_info_list = get_protocol_info_list;
    // Uploads accept the same MIME types as reading, so one function serves both entries.
    p->head.is_upload_mime_type_supported = is_mime_type_supported;
    p->head.get_upload_profile_list = get_upload_profile_list;
    p->head.set_parameter = set_parameter;
    p->head.get_parameter = get_parameter;
    p->post_populate_hooks = pmetadata_populator_hook_list_create();
    // The allocation was zeroed, so the list pointer is simply null here, and the regular destroy
    // function releases the half-built populator.
    if (p->post_populate_hooks == nullptr) {
        pmetadata_hooked_destroy<pmetadata_mpeg_populator>(&p->head);
        return nullptr;
    }
    return &p->head;
}

const char *pmetadata_mpeg_populator_get_id(void) {
    return kId;
}
