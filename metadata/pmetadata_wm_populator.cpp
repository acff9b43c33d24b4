// The WM populator and the WM internal-resource populator.
#include "metadata/pmetadata_wm_populator.h"

#include <string.h>

#include <string>

#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/pmedia_source.h"
#include "media/pmedia_wm.h"
#include "metadata/pmetadata_format_support.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_xml.h"
#include "util/pu_xml_dom.h"

namespace {

// Turns the parsed header of a Windows Media file into DIDL properties and the attributes of the
// item's first res. A shared create function builds two populators that differ in id, populate
// step and the MIME type and list answers. The ordinary one writes descriptive elements, then
// opens the source just to learn its size, then writes the res. The internal-resource one writes
// no properties: for a protected file it removes the plain res, recognised by its protocolInfo.
// Both end by running their post-populate hooks, except where the internal one finds nothing
// protected.
const char kTag[] = "pmetadata_wm_populator";
const char kId[] = "637b9094-dd87-4490-b38e-d9c8f63bb89e";
const char kInternalId[] = "900aa1a9-fa31-4ea3-8b55-994ef2665a92";
const char kDescNamespace[] = "urn:schemas-microsoft-com:WMPNSS-1-0/";
// Audio bitrates from this one up are WMAFULL rather than WMABASE.
const uint32_t kFullAudioBitrate = 193000;
// Holds the names video_profile can return. The advertised and upload lists are made from it, so a
// name added there belongs here too.
const char *const kWmvProfiles[] = {"WMVMED_BASE", "WMVMED_FULL",  "WMVMED_PRO",  "WMVHIGH_FULL",
                                    "WMVHIGH_PRO", "WMVSPLL_BASE", "WMVSPML_BASE"};
const char *const kWmaProfiles[] = {"WMAPRO", "WMABASE", "WMAFULL"};

// The first character lands in the lowest byte: "WMV3" becomes 0x33564D57. The cast to uint8_t
// keeps a character above 127 from spreading its sign into the upper bytes.
uint32_t fourcc(const char *s) {
    return uint32_t{static_cast<uint8_t>(s[0])} | uint32_t{static_cast<uint8_t>(s[1])} << 8 |
           uint32_t{static_cast<uint8_t>(s[2])} << 16 | uint32_t{static_cast<uint8_t>(s[3])} << 24;
}

// These tags share the split by bitrate into WMABASE and WMAFULL; tag 354 is handled apart from
// them by the callers.
bool is_standard_wma(uint32_t tag) {
    return tag == 353 || tag == 31265 || tag == 31266;
}

// The string attribute when it exists and is not empty.
const char *attribute(const pmedia_wm_info *info, const char *name) {
    const char *value = nullptr;
    if (!pmedia_wm_info_get_attribute_string(info, name, &value)) return nullptr;
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Used for title texts, where a value that fails the XML check counts as missing, so that the
// caller can fall back to another attribute or write none.
const char *legal_attribute(const pmedia_wm_info *info, const char *name) {
    const char *value = attribute(info, name);
    return value != nullptr && pu_xml_is_legal_value(value) ? value : nullptr;
}

// A double word, or a decimal string of at most nine digits.
bool number_attribute(const pmedia_wm_info *info, const char *name, uint32_t *value) {
    if (pmedia_wm_info_get_attribute_dword(info, name, value)) return true;
    const char *text = attribute(info, name);
    if (text == nullptr) return false;
    uint32_t n = 0;
    size_t i = 0;
    // Nine digits reach at most 999999999, which fits 32 bits, so the sum cannot overflow. A tenth
    // digit is left unread and fails the end test below, as does the slash in "3/12".
    for (; text[i] >= '0' && text[i] <= '9' && i < 9; ++i) n = n * 10 + (text[i] - '0');
    if (i == 0 || text[i] != '\0') return false;
    *value = n;
    return true;
}

// A missing value is success with nothing written, which lets callers chain optional attributes
// and stop just for real failures.
bool set_if(xmlNode *item, const char *name, const char *value) {
    return value == nullptr || pmetadata_set_text_element(item, name, value, false);
}

bool append_with_role(xmlNode *item, const char *name, const char *value, const char *role) {
    if (value == nullptr) return true;
    if (!pmetadata_set_text_element(item, name, value, true)) return false;
    // The role is put on the item's last child, so this relies on the element just written having
    // been appended at the end.
    xmlNode *last = xmlGetLastChild(item);
    return last != nullptr && pav_xml_set_attribute(last, "role", role);
}

struct desc_entry {
    const char *element;
    const char *value;
};

// One desc block; left out when none of its values exists.
bool write_desc(xmlNode *item, const char *id, const desc_entry *entries, size_t count) {
    size_t present = 0;
    // Counted beforehand so that an empty desc is not created at all.
    for (size_t i = 0; i < count; ++i) present += entries[i].value != nullptr;
    if (present == 0) return true;
    xmlNode *desc = pav_xml_add_element(item, "desc", nullptr);
    if (desc == nullptr) return false;
    bool ok = pav_xml_set_attribute(desc, "id", id) &&
              pav_xml_set_attribute(desc, "nameSpace", kDescNamespace) &&
              pav_xml_set_attribute(desc, "pemra:noNeedToEscape", "1");
    for (size_t i = 0; ok && i < count; ++i) {
        if (entries[i].value != nullptr) {
            ok = pmetadata_set_text_element(desc, entries[i].element, entries[i].value, true);
        }
    }
    // A block that could not be completed is removed whole, rather than left with some of its
    // entries.
    if (!ok) pu_xml_dom_node_remove(desc);
    return ok;
}

bool write_properties(xmlNode *item, const pmedia_metadata *metadata, const pmedia_wm_info *info,
                      bool video) {
    // For video, a subtitle takes the title's place and the Title attribute moves to the album
    // below. SubTitle "Pilot" with Title "Some Show" gives dc:title "Pilot" and upnp:album "Some
    // Show". Without a subtitle, and for audio, the title is Title and the album is WM/AlbumTitle.
    const char *subtitle = video ? legal_attribute(info, "WM/SubTitle") : nullptr;
    const char *title = subtitle != nullptr ? subtitle : legal_attribute(info, "Title");
    if (!set_if(item, "dc:title", title)) return false;
    if (metadata->upnp_class != nullptr &&
        pav_xml_set_element(item, "upnp:class", metadata->upnp_class, true) == nullptr) {
        return false;
    }
    const char *author = attribute(info, "Author");
    // The album artist and conductor entries depend on Author being there. Without it they are not
    // written as upnp:artist, but they still reach the Artist desc further down.
    if (author != nullptr) {
        if (!set_if(item, "dc:creator", author) || !set_if(item, "upnp:actor", author) ||
            !append_with_role(item, "upnp:artist", author, "Performer")) {
            return false;
        }
        if (!video && (!append_with_role(item, "upnp:artist", attribute(info, "WM/AlbumArtist"),
                                         "AlbumArtist") ||
                       !append_with_role(item, "upnp:artist", attribute(info, "WM/Conductor"),
                                         "Conductor"))) {
            return false;
        }
    }
    if (!append_with_role(item, "upnp:author", attribute(info, "WM/Writer"), "Writer")) {
        return false;
    }
    if (!video &&
        !append_with_role(item, "upnp:author", attribute(info, "WM/Composer"), "Composer")) {
        return false;
    }
    const char *album =
        subtitle != nullptr ? legal_attribute(info, "Title") : attribute(info, "WM/AlbumTitle");
    // Written in table order. The entries that apply to video alone hold a null value for audio,
    // which set_if passes over.
    const struct {
        const char *element;
        const char *value;
    } sets[] = {
        {"dc:rights", attribute(info, "Copyright")},
        {"dc:description", attribute(info, "Description")},
        {"upnp:album", album},
        {"upnp:director", attribute(info, "WM/Director")},
        {"upnp:genre", attribute(info, "WM/Genre")},
        {"upnp:producer", attribute(info, "WM/Producer")},
        {"upnp:rating", attribute(info, "WM/ParentalRating")},
        {"upnp:artistDiscographyURI", attribute(info, "WM/AuthorURL")},
        {"dc:publisher", attribute(info, "WM/Publisher")},
        {"upnp:userAnnotation", attribute(info, "WM/Category")},
        {"dc:language", attribute(info, "WM/Language")},
        {"upnp:channelName", video ? attribute(info, "WM/MediaStationName") : nullptr},
        {"upnp:userAnnotation", video ? attribute(info, "WM/SubTitleDescription") : nullptr},
    };
    for (const auto &s : sets) {
        if (!set_if(item, s.element, s.value)) return false;
    }
    uint32_t track = 0;
    // WM/TrackNumber is written as it stands and wins over WM/Track, which is counted from zero: a
    // WM/Track of 4 becomes 5. The sum is made in 64 bits so that the largest 32-bit value does
    // not wrap to 0. A number that cannot be read counts as absent.
    if (number_attribute(info, "WM/TrackNumber", &track)) {
        if (!pmetadata_set_uint_element(item, "upnp:originalTrackNumber", track)) return false;
    } else if (number_attribute(info, "WM/Track", &track)) {
        if (!pmetadata_set_uint_element(item, "upnp:originalTrackNumber", uint64_t{track} + 1)) {
            return false;
        }
    }
    const char *album_artist = attribute(info, "WM/AlbumArtist");
    if (!set_if(item, "pemra:albumArtist", album_artist)) return false;
    const desc_entry artist[] = {
        {"microsoft:artistAlbumArtist", album_artist},
        {"microsoft:artistConductor", attribute(info, "WM/Conductor")},
        {"microsoft:artistPerformer", author},
    };
    const desc_entry authors[] = {
        {"microsoft:authorComposer", attribute(info, "WM/Composer")},
        {"microsoft:authorOriginalLyricist", attribute(info, "WM/OriginalLyricist")},
        {"microsoft:authorWriter", attribute(info, "WM/Writer")},
    };
    uint32_t rating = 0;
    std::string rating_text;
    // Kept as text because a desc entry takes a string. A rating of 0 is still written as "0"; the
    // text is empty only when the attribute is missing. The string must outlive the table that
    // points into it.
    if (pmedia_wm_info_get_attribute_dword(info, "WM/SharedUserRating", &rating)) {
        rating_text = std::to_string(rating);
    }
    const desc_entry user_rating[] = {
        {"microsoft:userRating", rating_text.empty() ? nullptr : rating_text.c_str()},
    };
    return write_desc(item, "Artist", artist, 3) && write_desc(item, "Author", authors, 3) &&
           write_desc(item, "UserRating", user_rating, 1);
}

// For the standard tags a maximum bitrate of 192999 gives WMABASE and 193000 gives WMAFULL. A null
// result means that no profile name is advertised, not that anything failed.
const char *audio_profile(uint32_t tag, uint32_t max_bitrate) {
    if (is_standard_wma(tag)) return max_bitrate < kFullAudioBitrate ? "WMABASE" : "WMAFULL";
    return tag == 354 ? "WMAPRO" : nullptr;
}

// Grades the audio track of a video: 0 for none or unsuitable, 1 and 2 below and from the bitrate
// limit, 3 for tag 354. video_profile uses the result as an array index, so it must stay within 0
// to 3. The split is by the audio stream's own bitrate, whereas audio_profile is given the file's
// maximum.
uint32_t audio_class(const pmedia_wm_info *info) {
    uint32_t tag = 0;
    uint32_t bitrate = 0;
    if (!pmedia_wm_info_get_audio_format_tag(info, &tag)) return 0;
    if (tag == 354) return 3;
    if (!is_standard_wma(tag) || !pmedia_wm_info_get_audio_bitrate(info, &bitrate)) return 0;
    return bitrate < kFullAudioBitrate ? 1 : 2;
}

// Takes the audio grade, width, height and video bitrate, in that order after the profile number.
// Limits are inclusive and the smaller class is tried first. Profile 0 at 320x240 and 300000 with
// grade 1 is too wide for WMVSPLL_BASE and gives WMVSPML_BASE. Profile 1 at 1280x720 and 8000000
// with grade 2 is too wide for the medium class and gives WMVHIGH_FULL.
const char *video_profile(uint32_t profile, uint32_t a, uint32_t w, uint32_t h, uint32_t v) {
    if (profile == 0) {
        if (a != 1) return nullptr;
        if (w <= 176 && h <= 144 && v <= 96000) return "WMVSPLL_BASE";
        if (w <= 352 && h <= 288 && v <= 384000) return "WMVSPML_BASE";
        return nullptr;
    }
    if (profile != 1) return nullptr;
    // The tables are indexed by the audio grade. Grade 0 holds null, so a video with missing or
    // unsuitable audio gets no profile name, whatever its size.
    static const char *const kMedium[] = {nullptr, "WMVMED_BASE", "WMVMED_FULL", "WMVMED_PRO"};
    static const char *const kHigh[] = {nullptr, "WMVHIGH_FULL", "WMVHIGH_FULL", "WMVHIGH_PRO"};
    if (w <= 720 && h <= 576 && v <= 10000000) return kMedium[a];
    if (w <= 1920 && h <= 1080 && v <= 20000000) return kHigh[a];
    return nullptr;
}

// protocolInfo and resolution of the first res; false when a needed getter fails.
bool write_profile(xmlNode *res, const pmedia_wm_info *info, bool video) {
    // Builds the four protocolInfo fields from left to right. Audio with tag 353 and a maximum
    // bitrate of 128000 ends as "*:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_CI=0"; without a
    // profile the last field is just "DLNA.ORG_CI=0".
    std::string protocol = "*:*:";
    const char *profile = nullptr;
    if (!video) {
        uint32_t tag = 0;
        uint32_t max_bitrate = 0;
        if (!pmedia_wm_info_get_audio_format_tag(info, &tag) ||
            !pmedia_wm_info_get_max_bitrate(info, &max_bitrate)) {
            return false;
        }
        protocol += "audio/x-ms-wma:";
        profile = audio_profile(tag, max_bitrate);
    } else {
        uint32_t code = 0, width = 0, height = 0, number = 0, bitrate = 0;
        if (!pmedia_wm_info_get_video_fourcc(info, &code) ||
            !pmedia_wm_info_get_video_resolution(info, &width, &height) ||
            !pmedia_wm_info_get_video_profile(info, &number) ||
            !pmedia_wm_info_get_video_bitrate(info, &bitrate)) {
            return false;
        }
        // The trailing space in "DVR " is the code's fourth byte and has to stay.
        protocol += code == fourcc("DVR ") ? "video/x-ms-dvr:" : "video/x-ms-wmv:";
        // Other codes get no profile name but keep their resolution and MIME type.
        if (code == fourcc("WMV3")) {
            profile = video_profile(number, audio_class(info), width, height, bitrate);
        }
        if (!pmetadata_set_resolution_attribute(res, width, height)) return false;
    }
    if (profile != nullptr) protocol += std::string("DLNA.ORG_PN=") + profile + ";";
    protocol += "DLNA.ORG_CI=0";
    return pav_xml_set_attribute(res, "protocolInfo", protocol.c_str());
}

bool write_res(xmlNode *item, const pmedia_wm_info *info, bool video, uint64_t size) {
    xmlNode *res = pmetadata_set_first_res(item);
    if (res == nullptr || !write_profile(res, info, video)) return false;
    uint64_t duration = 0;
    // Dividing by 10000 turns units of 100 nanoseconds into milliseconds. An unknown duration
    // becomes 0, the same as one shorter than a millisecond.
    const uint64_t ms = pmedia_wm_info_get_duration(info, &duration) ? duration / 10000 : 0;
    // Guards the division as well: with no duration, neither attribute is written. The bitrate is
    // in bytes per second, so 6000000 bytes over 240000 ms gives 25000.
    if (ms != 0) {
        if (!pmetadata_set_uint_attribute(res, "bitrate", size * 1000 / ms) ||
            !pmetadata_set_duration_attribute(res, ms)) {
            return false;
        }
    }
    uint32_t value = 0;
    // A missing or zero channel count, like a sample rate below, leaves its attribute out and is
    // no failure. Just a failed write ends the method.
    if (pmedia_wm_info_get_audio_channels(info, &value) && value != 0 &&
        !pmetadata_set_uint_attribute(res, "nrAudioChannels", value)) {
        return false;
    }
    if (pmedia_wm_info_get_audio_sample_rate(info, &value) && value != 0 &&
        !pmetadata_set_uint_attribute(res, "sampleFrequency", value)) {
        return false;
    }
    const char *protection = nullptr;
    // Read straight from the getter and not through attribute(), so an empty protection type is
    // written too.
    if (pmedia_wm_info_get_attribute_string(info, "WM/ProtectionType", &protection) &&
        protection != nullptr && !pav_xml_set_attribute(res, "protection", protection)) {
        return false;
    }
    // A size of 0 is left out and still counts as success.
    return size == 0 || pmetadata_set_uint_attribute(res, "size", size);
}

// The type id must match before the WM getter is given the metadata, since other parsers produce
// metadata of other types. On true, *info is not null.
bool wm_info(pmedia_metadata *metadata, pmedia_wm_info **info) {
    return metadata != nullptr && metadata->type_id != nullptr &&
           strcmp(metadata->type_id, pmedia_wm_metadata_get_type_id()) == 0 &&
           pmedia_wm_metadata_get_info(metadata, info) && *info != nullptr;
}

pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_find_item(doc);
    pmedia_wm_info *info = nullptr;
    if (item == nullptr || !wm_info(metadata, &info)) return false;
    // The answer is the value itself: false means an audio file.
    pu_bool video = false;
    pmedia_wm_info_has_video(info, &video);
    // Properties need just the parsed header, so they are written before the source is opened. If
    // the open fails, the item keeps them although the method answers false.
    if (!write_properties(item, metadata, info, video != 0)) return false;
    pmedia_source *source = metadata->source;
    if (source == nullptr || !source->open(source)) {
        const char *path = source != nullptr ? pmedia_file_source_get_path(source) : nullptr;
        pu_log_ev(kTag, "cannot open %s to read its format details",
                  path != nullptr ? path : "the source");
        return false;
    }
    uint64_t size = 0;
    // The result is held until after the close, so the source is closed whether or not its size
    // could be read.
    const bool sized = pmetadata_source_get_size(source, &size);
    source->close(source);
    if (!sized || !write_res(item, info, video != 0, size)) return false;
    // Hooks run last, when both the properties and the res are in place.
    return pmetadata_hooked_finish<pmetadata_wm_populator>(populator, metadata, doc);
}

// The plain copy of a protected file: the first res with a parsable DLNA protocolInfo whose
// DLNA.ORG_CI is "0" and whose protocol is not the internal one. 1 found, 0 none, -1 a
// protocolInfo that does not parse.
int find_plain_copy(xmlNode *item, xmlNode **found) {
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    int result = 0;
    // The loop ends at the first hit or the first protocolInfo that does not parse, so a bad one
    // hides a plain copy that comes after it.
    for (xmlNode *r = pav_xml_find_element(item->children, "res"); r != nullptr && result == 0;
         r = pav_xml_find_element(r->next, "res")) {
        const char *text = pav_xml_get_attribute_value2(r, "protocolInfo", &value);
        // Skipped before the two parse records are set up, so leaving the round here has nothing
        // to free. Nine is the length of "internal:".
        if (text == nullptr || strncmp(text, "internal:", 9) == 0) continue;
        pav_protocol_info parsed;
        pav_dlna_params params;
        pav_protocol_info_init(&parsed);
        pav_dlna_params_init(&params);
        if (!pav_protocol_info_parse(&parsed, text)) {
            result = -1;
        } else {
            const char *fourth = pav_protocol_info_get_additional_info(&parsed);
            // A res without a fourth field has no DLNA.ORG_CI to test; it is passed over and is
            // not an error.
            if (fourth != nullptr && *fourth != '\0') {
                if (!pav_dlna_params_parse(&params, fourth)) {
                    result = -1;
                } else {
                    const char *ci = pu_param_get_value_by_name(&params, "DLNA.ORG_CI");
                    if (ci != nullptr && strcmp(ci, "0") == 0) {
                        *found = r;
                        result = 1;
                    }
                }
            }
        }
        // Set up and freed once a round on both the good and the failing path. Because ci points
        // at what params gave out, it must not be used after this.
        pav_dlna_params_free(&params);
        pav_protocol_info_free(&parsed);
    }
    pu_array_free(&value);
    return result;
}

pu_bool populate_internal(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_find_item(doc);
    pmedia_wm_info *info = nullptr;
    if (item == nullptr || !wm_info(metadata, &info)) return false;
    // An unprotected file needs no change, and the answer is true without running the hooks.
    if (info->is_protected == 0) return true;
    xmlNode *plain = nullptr;
    const int found = find_plain_copy(item, &plain);
    if (found < 0) return false;
    // The res that the ordinary populate writes ends in DLNA.ORG_CI=0, so it is the kind matched
    // here when that populator ran first. Finding none is fine and still leads to the hooks.
    if (found > 0 && !pu_xml_dom_node_remove(plain)) return false;
    return pmetadata_hooked_finish<pmetadata_wm_populator>(populator, metadata, doc);
}

// The MIME type is tested first, so the source is not looked at for other types.
pu_bool is_target(pmetadata_populator *, pmedia_source *source, const char *mime_type, xmlDoc *) {
    return mime_type != nullptr && pmedia_wm_is_mime_type_supported(mime_type) &&
           pmetadata_is_existing_file_source(source);
}

pu_bool is_mime_type_supported(pmetadata_populator *, const char *mime_type) {
    return mime_type != nullptr && pmedia_wm_is_mime_type_supported(mime_type);
}

// Adds the plain entry first and then one for each profile, such as
// "*:*:video/x-ms-wmv:DLNA.ORG_PN=WMVMED_BASE;DLNA.ORG_CI=0". The ASF and DVR types get the plain
// entry alone, as write_profile gives no name to a DVR code. A null or foreign type adds nothing
// and is still a success, so several populators can fill one list.
pu_bool get_protocol_info_list(pmetadata_populator *, const char *mime_type, pu_str_array *list) {
    if (mime_type == nullptr) return true;
    const std::string mime = mime_type;
    const std::string plain = "*:*:" + mime + ":DLNA.ORG_CI=0";
    const std::string pn = "*:*:" + mime + ":DLNA.ORG_PN=";
    if (mime == "video/x-ms-wmv") {
        return pu_str_array_cato(list, plain.c_str()) &&
               pmetadata_append_profiles(list, pn, kWmvProfiles, ";DLNA.ORG_CI=0");
    }
    if (mime == "audio/x-ms-wma") {
        return pu_str_array_cato(list, plain.c_str()) &&
               pmetadata_append_profiles(list, pn, kWmaProfiles, ";DLNA.ORG_CI=0");
    }
    if (mime == "video/x-ms-asf" || mime == "video/x-ms-dvr") {
        return pu_str_array_cato(list, plain.c_str());
    }
    return true;
}

// Appends bare profile names, without the protocol prefix or the DLNA.ORG_CI ending. Types that
// have no profile list succeed and add nothing.
pu_bool get_upload_profile_list(pmetadata_populator *, const char *mime_type, pu_str_array *list) {
    if (mime_type == nullptr) return true;
    if (strcmp(mime_type, "video/x-ms-wmv") == 0) {
        return pmetadata_append_profiles(list, "", kWmvProfiles, "");
    }
    if (strcmp(mime_type, "audio/x-ms-wma") == 0) {
        return pmetadata_append_profiles(list, "", kWmaProfiles, "");
    }
    return true;
}

pu_bool no_mime_type(pmetadata_populator *, const char *) {
    return false;
}

pu_bool no_list(pmetadata_populator *, const char *, pu_str_array *) {
    return false;
}

// Neither variant has parameters, so setting and getting both answer false whatever the name.
pu_bool set_parameter(pmetadata_populator *, const char *, const void *) {
    return false;
}

pu_bool get_parameter(pmetadata_populator *, const char *, const void **) {
    return false;
}

pmetadata_populator *create(const char *id, bool internal) {
    auto *p = static_cast<pmetadata_wm_populator *>(pu_alloc_zero(sizeof(pmetadata_wm_populator)));
    if (p == nullptr) {
        pu_log_e(kTag, "out of memory for a WM populator");
        return nullptr;
    }
    // The general head setup comes first, so that the entries assigned below replace what it put
    // there and are not overwritten by it.
    pmetadata_populator_head_init(&p->head, id);
    p->head.destroy = pmetadata_hooked_destroy<pmetadata_wm_populator>;
    p->head.is_target = is_target;
    // Both variants share the target test and the update and stored-object checks; the flag
    // changes the populate step and the four format queries.
    p->head.check_update = pmetadata_check_update_new_only;
    p->head.check_stored_object = pmetadata_check_stored_object_none;
    p->head.populate = internal ? populate_internal : populate;
    p->head.add_hook = pmetadata_hooked_add_hook<pmetadata_wm_populator>;
    p->head.remove_hook = pmetadata_hooked_remove_hook<pmetadata_wm_populator>;
    p->head.is_mime_type_supported = internal ? no_mime_type : is_mime_type_supported;
    p->head.get_protocol_info_list = internal ? no_list : get_protocol_info_list;
    p->head.is_upload_mime_type_supported = internal ? no_mime_type : is_mime_type_supported;
    p->head.get_upload_profile_list = internal ? no_list : get_upload_profile_list;
    p->head.set_parameter = set_parameter;
    p->head.get_parameter = get_parameter;
    p->post_populate_hooks = pmetadata_populator_hook_list_create();
    if (p->post_populate_hooks == nullptr) {
        // Every entry of the head is already set and the record was zeroed, so the normal destroy
        // can take back the half-built populator, with its hook list still null.
        pmetadata_hooked_destroy<pmetadata_wm_populator>(&p->head);
        return nullptr;
    }
    return &p->head;
}

}  // namespace

pmetadata_populator *pmetadata_wm_populator_create(void) {
    return create(kId, false);
}

const char *pmetadata_wm_populator_get_id(void) {
    return kId;
}

pmetadata_populator *pmetadata_wm_internal_resource_populator_create(void) {
    return create(kInternalId, true);
}

const char *pmetadata_wm_internal_resource_populator_get_id(void) {
    return kInternalId;
}
