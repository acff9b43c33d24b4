// The audio populators.
#include "metadata/pmetadata_audio_populators.h"

#include <string.h>

#include <string>

#include "av/pav_didl_format.h"
#include "media/pmedia_aac.h"
#include "media/pmedia_ac3.h"
#include "media/pmedia_aiff.h"
#include "media/pmedia_flac.h"
#include "media/pmedia_id3.h"
#include "media/pmedia_mp3.h"
#include "media/pmedia_ogg.h"
#include "media/pmedia_wav.h"
#include "metadata/pmetadata_format_populator.h"
#include "metadata/pmetadata_format_support.h"
#include "util/pu_xml.h"

namespace {

// Turns the parsed information of MP3, AIFF, WAV, Ogg, FLAC, AC-3 and ADTS audio into the
// DIDL-Lite properties and res element of a music track. Each format has a table of callbacks,
// which its create function hands to the shared format populator together with the format's id. A
// populate callback fetches the item and the format's info, writes the class and tags, then the
// res attributes, and ends with pmetadata_format_populator_finish. The writes are chained, so the
// first one that fails makes populate return false and skips the finish call. Nothing here keeps
// state between calls.
const char kMp3Id[] = "f4f068a4-fb1a-44b6-9b12-cbb11c852b5e";
const char kAiffId[] = "af00f85d-0bd8-40d0-a8d5-2bb934f9a2bf";
const char kWavId[] = "1e8f88ae-7a8c-4db4-8303-bf97b3895237";
const char kOggId[] = "53130afb-a166-430f-9391-1a71ce73aaf8";
const char kFlacId[] = "d43be692-7273-41b4-bf81-82cd188f4925";
const char kAc3Id[] = "2f90af9c-0ae8-4ef7-b63b-8886835a95be";
const char kAdtsId[] = "e9b212ae-c8fe-48ff-b70a-1a743c718613";
const char kMusicTrack[] = "object.item.audioItem.musicTrack";
// The upper limit for the counts and track numbers written below; only the size attribute is given
// the 64-bit limit.
const uint64_t kU32 = PMETADATA_FORMAT_U32_MAX;

// The version and layer codes of the MPEG audio frame header.
const uint32_t kMpeg1 = 3;
const uint32_t kMpeg2 = 2;
// These are the raw header codes, not the numbers in the names: layer code 1 stands for Layer III
// and version code 3 for MPEG-1.
const uint32_t kLayer3 = 1;
// In bits per second, like info->bitrate. An MP3 at exactly this rate gets no profile.
const uint32_t kNoProfileBitrate = 144000;
// The channel mode for a single channel; mp3_populate counts every other mode as two channels.
const uint32_t kMono = 3;

bool append_protocol_info(pu_str_array *list, const char *format) {
    if (format == nullptr) return false;
    // For audio/wav this gives "*:*:audio/wav:DLNA.ORG_CI=0". The entry is added to what the list
    // already holds, whereas mp3_protocol_info empties the list first.
    const std::string info = std::string("*:*:") + format + ":DLNA.ORG_CI=0";
    return pu_str_array_cato(list, info.c_str());
}

bool res_count(xmlNode *res, const char *name, uint64_t value) {
    return pmetadata_format_res_number(res, name, value, kU32);
}

// The res attributes every file format writes last, in this order.
bool set_res_tail(xmlNode *res, uint64_t duration_msec, uint64_t channels, uint64_t sample_rate,
                  uint64_t size) {
    // The size has its own 64-bit limit because a file can be larger than 4 GiB, which the limit
    // in res_count would not cover.
    return pmetadata_format_res_duration(res, duration_msec) &&
           res_count(res, "nrAudioChannels", channels) &&
           res_count(res, "sampleFrequency", sample_rate) &&
           pmetadata_format_res_number(res, "size", size, PMETADATA_FORMAT_U64_MAX);
}

bool set_track(xmlNode *item, uint64_t track) {
    return pmetadata_format_set_number(item, "upnp:originalTrackNumber", track, kU32);
}

bool set_artist(xmlNode *item, const char *artist) {
    // One artist fills both properties. Ogg and FLAC don't use this, since they can have several
    // artists and choose the creator separately.
    return pmetadata_format_set_text(item, "dc:creator", artist) &&
           pmetadata_format_set_text(item, "upnp:artist", artist);
}

bool digits(const char *text, size_t count) {
    // Reads exactly count characters without looking for the end of the string, so callers check
    // the length first.
    for (size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

bool tag_date(const char *text, char out[PAV_DIDL_DATE_NORMALIZE_SIZE]) {
    return pmetadata_tag_date_normalize(text, out);
}

// The ID3 year and date (day, month) frames as a DIDL-Lite date; a year without a usable day
// and month stands for its first day. False when there is no four-digit year.
bool id3_date(const pmedia_id3_tag *tag, char out[PAV_DIDL_DATE_NORMALIZE_SIZE]) {
    if (tag->year == nullptr || strlen(tag->year) != 4 || !digits(tag->year, 4)) return false;
    std::string text = tag->year;
    if (tag->date != nullptr && strlen(tag->date) == 4 && digits(tag->date, 4)) {
        // The date frame holds day then month, so its halves are swapped: year "1999" with date
        // "2403" becomes "1999-03-24".
        text += "-" + std::string(tag->date + 2, 2) + "-" + std::string(tag->date, 2);
    }
    // If the full date is refused, for example because "9999" is no day and month, the year alone
    // is tried.
    return tag_date(text.c_str(), out) || tag_date(tag->year, out);
}

bool set_tag_date(xmlNode *item, const char *text) {
    char date[PAV_DIDL_DATE_NORMALIZE_SIZE];
    // A date that cannot be normalised is skipped and counts as success; only a failed write
    // returns false. The buffer is read only after tag_date has filled it.
    return !tag_date(text, date) || pmetadata_format_set_text(item, "dc:date", date);
}

bool set_id3_date(xmlNode *item, const pmedia_id3_tag *tag) {
    char date[PAV_DIDL_DATE_NORMALIZE_SIZE];
    // Follows the same rule as set_tag_date: a tag without a usable year must not stop the rest of
    // the item from being written.
    return !id3_date(tag, date) || pmetadata_format_set_text(item, "dc:date", date);
}

// The ID3 properties that AIFF and WAV take, each replacing what is there.
bool set_id3_properties(xmlNode *item, const pmedia_id3_tag *tag) {
    // AIFF and WAV call this after writing the values from their own chunks, and that order is
    // what lets the ID3 values win.
    return pmetadata_format_set_text(item, "dc:title", tag->title) &&
           set_artist(item, tag->artist) &&
           pmetadata_format_set_text(item, "pemra:albumArtist", tag->album_artist) &&
           pmetadata_format_set_text(item, "upnp:genre", tag->genre) &&
           pmetadata_format_set_text(item, "upnp:album", tag->album) &&
           set_track(item, tag->track) &&
           pmetadata_format_set_text(item, "dc:description", tag->comment) &&
           pmetadata_format_set_text(item, "dc:rights", tag->copyright) && set_id3_date(item, tag);
}

bool set_class(xmlNode *item) {
    return pmetadata_format_set_text(item, "upnp:class", kMusicTrack);
}

// MP3

const char *mp3_profile(const pmedia_mp3_info *info) {
    // A null result is normal: the res element is then written without a profile. MPEG-1 Layer III
    // gives MP3, MPEG-2 Layer III gives MP3X, and any other version code, such as the one for
    // MPEG-2.5, gives none.
    if (info->layer != kLayer3 || info->bitrate == kNoProfileBitrate) return nullptr;
    if (info->version == kMpeg1) return "MP3";
    if (info->version == kMpeg2) return "MP3X";
    return nullptr;
}

pu_bool mp3_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    pmedia_mp3_info *info = pmetadata_format_get_info(metadata, pmedia_mp3_metadata_get_type_id(),
                                                      pmedia_mp3_metadata_get_info);
    // Checked before the first write, so an item without MP3 information is left unchanged.
    if (item == nullptr || info == nullptr) return false;
    if (!set_class(item) || !pmetadata_format_set_text(item, "dc:title", metadata->title)) {
        return false;
    }
    // Not set_id3_properties: here the title comes from metadata->title, written above, and
    // dc:rights is not set.
    if (const pmedia_id3_tag *tag = info->id3) {
        if (!set_artist(item, tag->artist) ||
            !pmetadata_format_set_text(item, "pemra:albumArtist", tag->album_artist) ||
            !pmetadata_format_set_text(item, "upnp:genre", tag->genre) ||
            !pmetadata_format_set_text(item, "upnp:album", tag->album) ||
            !set_track(item, tag->track) ||
            !pmetadata_format_set_text(item, "dc:description", tag->comment) ||
            !set_id3_date(item, tag)) {
            return false;
        }
    }
    uint64_t size = 0;
    if (!pmetadata_format_get_source_size(metadata, &size)) return false;
    xmlNode *res = pmetadata_format_set_res(item, "audio/mpeg", mp3_profile(info));
    // The res bitrate is in bytes per second although its name suggests bits, so 128000 bits per
    // second is written as 16000.
    if (res == nullptr || !res_count(res, "bitrate", info->bitrate / 8) ||
        !pmetadata_format_res_duration(res, info->duration_msec) ||
        !res_count(res, "nrAudioChannels", info->channel_mode == kMono ? 1 : 2) ||
        !res_count(res, "sampleFrequency", info->sample_rate) ||
        !res_count(res, "bitsPerSample", 16) ||
        !pmetadata_format_res_number(res, "size", size, PMETADATA_FORMAT_U64_MAX)) {
        return false;
    }
    // Reached only when every write above has succeeded.
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

pu_bool mp3_protocol_info(pmetadata_populator *, const char *, pu_str_array *list) {
    // Emptying the list first makes the result exactly these three entries. The one without a
    // profile covers files for which mp3_profile returns null; the other two must keep to the
    // names it returns.
    return pu_str_array_truncate(list) && pu_str_array_cato(list, "*:*:audio/mpeg:DLNA.ORG_CI=0") &&
           pu_str_array_cato(list, "*:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_CI=0") &&
           pu_str_array_cato(list, "*:*:audio/mpeg:DLNA.ORG_PN=MP3X;DLNA.ORG_CI=0");
}

pu_bool mp3_upload(pmetadata_populator *, const char *mime_type) {
    return pmedia_mp3_is_mime_type_supported(mime_type);
}

pu_bool mp3_upload_profiles(pmetadata_populator *, const char *, pu_str_array *list) {
    // The same two names that mp3_profile can return, so an accepted upload profile is also one
    // that populate can write.
    return pu_str_array_truncate(list) && pu_str_array_cato(list, "MP3") &&
           pu_str_array_cato(list, "MP3X");
}

// AIFF

pu_bool aiff_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    pmedia_aiff_info *info = pmetadata_format_get_info(metadata, pmedia_aiff_metadata_get_type_id(),
                                                       pmedia_aiff_metadata_get_info);
    if (item == nullptr || info == nullptr) return false;
    // The NAME chunk names the sound; an ID3 title, written after it, wins.
    const char *title =
        info->name != nullptr && *info->name != '\0' && pu_xml_is_legal_value(info->name)
            ? info->name
            : metadata->title;
    // A NAME that is empty or holds characters XML does not allow has already given way to
    // metadata->title. The ID3 step must stay after the title write, or the chunk's name would
    // replace the ID3 title.
    if (!set_class(item) || !pmetadata_format_set_text(item, "dc:title", title) ||
        (info->id3 != nullptr && !set_id3_properties(item, info->id3))) {
        return false;
    }
    // The item's own MIME type is kept instead of a fixed one, which is why own_type_protocol_info
    // echoes the type it is asked about.
    xmlNode *res = pmetadata_format_set_res(item, metadata->mime_type, nullptr);
    // The size comes from the parsed info, so unlike the other formats that write a size, AIFF
    // doesn't ask the source for it.
    if (res == nullptr || !res_count(res, "bitsPerSample", info->bits_per_sample) ||
        !res_count(res, "bitrate", info->bitrate / 8) ||
        !set_res_tail(res, info->duration_msec, info->channels, info->sample_rate,
                      info->file_size)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

pu_bool own_type_protocol_info(pmetadata_populator *, const char *mime_type, pu_str_array *list) {
    // Shared by AIFF, AC-3 and ADTS, which write metadata->mime_type into res. A null type returns
    // false and adds nothing.
    return append_protocol_info(list, mime_type);
}

// WAV

pu_bool wav_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    uint64_t size = 0;
    // Asked for first, so a source whose size is unknown fails before the document is touched.
    if (!pmetadata_format_get_source_size(metadata, &size)) return false;
    xmlNode *item = pmetadata_format_find_item(doc);
    pmedia_wav_info *info = pmetadata_format_get_info(metadata, pmedia_wav_metadata_get_type_id(),
                                                      pmedia_wav_metadata_get_info);
    if (item == nullptr || info == nullptr) return false;
    // The file's own tags are written first and the ID3 tag, if there is one, after them, so ID3
    // replaces the title, artist, genre and the other shared properties.
    if (!set_class(item) || !pmetadata_format_set_text(item, "dc:title", info->title) ||
        !set_artist(item, info->artist) ||
        !pmetadata_format_set_text(item, "upnp:genre", info->genre) ||
        !pmetadata_format_set_text(item, "upnp:album", info->album) ||
        !pmetadata_format_set_text(item, "dc:description", info->comment) ||
        !pmetadata_format_set_text(item, "dc:rights", info->copyright) ||
        (info->id3 != nullptr && !set_id3_properties(item, info->id3))) {
        return false;
    }
    uint64_t duration = 0;
    // A byte rate of 0 would divide by zero; the duration then stays 0, as it does for an empty
    // data chunk.
    if (info->data_size != 0 && info->byte_rate != 0) {
        // 1764000 bytes at 176400 bytes per second give 10000 ms. The cast comes before the
        // multiplication because a 32-bit product would wrap above 4294967 bytes.
        duration = static_cast<uint64_t>(info->data_size) * 1000 / info->byte_rate;
    }
    xmlNode *res = pmetadata_format_set_res(item, "audio/wav", nullptr);
    // The byte rate is already in bytes per second, so it is not divided by 8 as the bitrates of
    // MP3 and AIFF are.
    if (res == nullptr || !res_count(res, "bitrate", info->byte_rate) ||
        !res_count(res, "bitsPerSample", info->bits_per_sample) ||
        !set_res_tail(res, duration, info->channels, info->sample_rate, size)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

pu_bool wav_protocol_info(pmetadata_populator *, const char *, pu_str_array *list) {
    // Ignores the type asked about and reports audio/wav, the same type wav_populate writes into
    // res.
    return append_protocol_info(list, "audio/wav");
}

bool has_text(const char *text) {
    return text != nullptr && *text != '\0';
}

// The Vorbis-comment properties that Ogg and FLAC share after the title and dc:creator: one
// upnp:artist per artist in order, the genre and album artist (FLAC writes the album artist
// first), the album and track, the description (else the comment) and the rights.
bool set_comment_properties(xmlNode *item, const pu_str_array *artists, bool album_artist_first,
                            const char *album_artist, const char *genre, const char *album,
                            uint32_t track, const char *description, const char *comment,
                            const char *copyright) {
    for (uint32_t i = 0; i < pu_array_count(&artists->list); ++i) {
        // Appended, not set, because setting would replace the artist written in the previous
        // round. With no artists the loop writes nothing and that is no error.
        if (!pmetadata_format_append_text(item, "upnp:artist", pu_str_array_get_pos(artists, i))) {
            return false;
        }
    }
    // For FLAC the album artist is written here, ahead of the genre, and the chain below sets the
    // same value once more; for Ogg only the write below takes place.
    if (album_artist_first && !pmetadata_format_set_text(item, "pemra:albumArtist", album_artist)) {
        return false;
    }
    // A null or empty description gives way to the comment, so a file with only a comment still
    // gets a dc:description.
    return pmetadata_format_set_text(item, "upnp:genre", genre) &&
           pmetadata_format_set_text(item, "pemra:albumArtist", album_artist) &&
           pmetadata_format_set_text(item, "upnp:album", album) && set_track(item, track) &&
           pmetadata_format_set_text(item, "dc:description",
                                     has_text(description) ? description : comment) &&
           pmetadata_format_set_text(item, "dc:rights", copyright);
}

bool set_legal_title(xmlNode *item, const char *title) {
    // A missing title, or one XML cannot hold, is skipped and counts as success, so whatever
    // dc:title the item has stays in place.
    return title == nullptr || !pu_xml_is_legal_value(title) ||
           pmetadata_format_set_text(item, "dc:title", title);
}

// Ogg Vorbis and FLAC: the title, dc:creator and comment properties, then the stream; a
// bits-per-sample of 0 (Ogg) is left out like every other 0.
template <typename Info>
pu_bool comment_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc,
                         const Info *info, const char *creator, bool album_artist_first,
                         const char *format, uint64_t bits_per_sample, uint64_t byte_rate) {
    // A template because the Ogg and FLAC infos are separate types that share field names; a
    // further type would need the same fields, from title and artists to duration_msec and
    // sample_rate.
    xmlNode *item = pmetadata_format_find_item(doc);
    if (item == nullptr) return false;
    // The creator is written apart from the artists because each caller chooses it by its own
    // rule.
    if (!set_class(item) || !set_legal_title(item, info->title) ||
        !pmetadata_format_set_text(item, "dc:creator", creator) ||
        !set_comment_properties(item, &info->artists, album_artist_first, info->album_artist,
                                info->genre, info->album, info->track, info->description,
                                info->comment, info->copyright) ||
        !set_tag_date(item, info->date)) {
        return false;
    }
    uint64_t size = 0;
    // Comes after the properties, so an unknown size fails with the tags already written but no
    // res element set.
    if (!pmetadata_format_get_source_size(metadata, &size)) return false;
    xmlNode *res = pmetadata_format_set_res(item, format, nullptr);
    // byte_rate must arrive in bytes per second: Ogg passes its byte rate as it is, FLAC its
    // bitrate divided by 8.
    if (res == nullptr || !res_count(res, "bitsPerSample", bits_per_sample) ||
        !res_count(res, "bitrate", byte_rate) ||
        !set_res_tail(res, info->duration_msec, info->channels, info->sample_rate, size)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

pu_bool ogg_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    pmedia_ogg_info *info = pmetadata_format_get_info(metadata, pmedia_ogg_metadata_get_type_id(),
                                                      pmedia_ogg_metadata_get_info);
    // Has to come before the artists are read below; comment_populate does not check info itself.
    if (info == nullptr) return false;
    // The first artist becomes dc:creator, while all artists are still written as upnp:artist. The
    // count check keeps position 0 from being read in an empty list.
    const char *first =
        pu_array_count(&info->artists.list) > 0 ? pu_str_array_get_pos(&info->artists, 0) : nullptr;
    // The 0 stands for bits per sample, and false leaves the album artist after the genre.
    return comment_populate(populator, metadata, doc, info, first, false, "audio/ogg", 0,
                            info->byte_rate);
}

pu_bool ogg_protocol_info(pmetadata_populator *, const char *, pu_str_array *list) {
    return append_protocol_info(list, "audio/ogg");
}

pu_bool flac_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    pmedia_flac_info *info = pmetadata_format_get_info(metadata, pmedia_flac_metadata_get_type_id(),
                                                       pmedia_flac_metadata_get_info);
    if (info == nullptr) return false;
    // The composer comes first, then the first artist, then null. A file with composer "B" and
    // artists "C" and "D" gets dc:creator "B" and two upnp:artist entries; without the composer
    // the creator is "C".
    const char *creator = has_text(info->composer) ? info->composer
                          : pu_array_count(&info->artists.list) > 0
                              ? pu_str_array_get_pos(&info->artists, 0)
                              : nullptr;
    // Unlike Ogg, FLAC has real bits per sample to report, and its bitrate is turned from bits
    // into bytes here.
    return comment_populate(populator, metadata, doc, info, creator, true, "audio/x-flac",
                            info->bits_per_sample, info->bitrate / 8);
}

pu_bool flac_protocol_info(pmetadata_populator *, const char *, pu_str_array *list) {
    // Must stay the same type that flac_populate passes as its format, so that the announced and
    // the written protocol info agree.
    return append_protocol_info(list, "audio/x-flac");
}

// AC-3 and ADTS: the stream's rate and channels only.

pu_bool stream_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc,
                        uint32_t channels, uint32_t sample_rate) {
    xmlNode *item = pmetadata_format_find_item(doc);
    // The only tag written is the title, taken from the general metadata.
    if (item == nullptr || !set_class(item) ||
        !pmetadata_format_set_text(item, "dc:title", metadata->title)) {
        return false;
    }
    xmlNode *res = pmetadata_format_set_res(item, metadata->mime_type, nullptr);
    // No bitrate, duration or size is written, so this path never asks the source for its size and
    // cannot fail for lack of one.
    if (res == nullptr || !res_count(res, "nrAudioChannels", channels) ||
        !res_count(res, "sampleFrequency", sample_rate)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

pu_bool ac3_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    pmedia_ac3_info *info = pmetadata_format_get_info(metadata, pmedia_ac3_metadata_get_type_id(),
                                                      pmedia_ac3_metadata_get_info);
    // The null check must come first, since the arguments read from info.
    return info != nullptr &&
           stream_populate(populator, metadata, doc, info->channels, info->sample_rate);
}

// ADTS: the rate and channels, and the duration and bitrate measured from its frames.
pu_bool adts_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    pmedia_aac_info *info = pmetadata_format_get_info(metadata, pmedia_aac_metadata_get_type_id(),
                                                      pmedia_aac_metadata_get_info);
    // Only info is checked here; the item is checked in the chain below, before set_class uses it.
    if (info == nullptr) return false;
    xmlNode *item = pmetadata_format_find_item(doc);
    uint64_t size = 0;
    // Doesn't go through stream_populate because it also needs the size, duration and bitrate. The
    // size is fetched before the res element is created, so an unknown size leaves no half-filled
    // res.
    if (item == nullptr || !set_class(item) ||
        !pmetadata_format_set_text(item, "dc:title", metadata->title) ||
        !pmetadata_format_get_source_size(metadata, &size)) {
        return false;
    }
    xmlNode *res = pmetadata_format_set_res(item, metadata->mime_type, nullptr);
    // Bits per sample is left out, unlike in the MP3 path, which writes a fixed 16.
    if (res == nullptr || !res_count(res, "bitrate", info->bitrate / 8) ||
        !set_res_tail(res, info->duration_msec, info->channels, info->sample_rate, size)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

// The initialisers go by position: MIME type test, populate, protocol info, upload test, upload
// profiles. Swapping the tables' entries would in part still compile, as some callbacks share a
// signature with those of other formats.
const pmetadata_format_populator_ops kMp3 = {pmedia_mp3_is_mime_type_supported, mp3_populate,
                                             mp3_protocol_info, mp3_upload, mp3_upload_profiles};
// The two null entries mean that AIFF supplies no upload callbacks; of the formats here only MP3
// does.
const pmetadata_format_populator_ops kAiff = {pmedia_aiff_is_mime_type_supported, aiff_populate,
                                              own_type_protocol_info, nullptr, nullptr};
const pmetadata_format_populator_ops kWav = {pmedia_wav_is_mime_type_supported, wav_populate,
                                             wav_protocol_info, nullptr, nullptr};
const pmetadata_format_populator_ops kOgg = {pmedia_ogg_is_mime_type_supported, ogg_populate,
                                             ogg_protocol_info, nullptr, nullptr};
const pmetadata_format_populator_ops kFlac = {pmedia_flac_is_mime_type_supported, flac_populate,
                                              flac_protocol_info, nullptr, nullptr};
const pmetadata_format_populator_ops kAc3 = {pmedia_ac3_is_mime_type_supported, ac3_populate,
                                             own_type_protocol_info, nullptr, nullptr};
// The ADTS table uses the AAC parser's MIME type test, matching the AAC type id that adts_populate
// asks for.
const pmetadata_format_populator_ops kAdts = {pmedia_aac_is_mime_type_supported, adts_populate,
                                              own_type_protocol_info, nullptr, nullptr};

}  // namespace

pmetadata_populator *pmetadata_mp3_populator_create(void) {
    // The table is passed by address. It has static storage, so the pointer stays valid however
    // long the populator lives; a table built on the stack would not do.
    return pmetadata_format_populator_create(kMp3Id, &kMp3, "pmetadata_mp3_populator");
}
pmetadata_populator *pmetadata_aiff_populator_create(void) {
    return pmetadata_format_populator_create(kAiffId, &kAiff, "pmetadata_aiff_populator");
}
pmetadata_populator *pmetadata_wav_populator_create(void) {
    return pmetadata_format_populator_create(kWavId, &kWav, "pmetadata_wav_populator");
}
pmetadata_populator *pmetadata_ogg_populator_create(void) {
    return pmetadata_format_populator_create(kOggId, &kOgg, "pmetadata_ogg_populator");
}
pmetadata_populator *pmetadata_flac_populator_create(void) {
    return pmetadata_format_populator_create(kFlacId, &kFlac, "pmetadata_flac_populator");
}
pmetadata_populator *pmetadata_ac3_populator_create(void) {
    return pmetadata_format_populator_create(kAc3Id, &kAc3, "pmetadata_ac3_populator");
}
pmetadata_populator *pmetadata_adts_populator_create(void) {
    // The id, the table and the name must belong to the same format; nothing in the types would
    // catch a mix-up between these create functions.
    return pmetadata_format_populator_create(kAdtsId, &kAdts, "pmetadata_adts_populator");
}

const char *pmetadata_mp3_populator_get_id(void) {
    // Returns the same constant that the create function passes on, so callers can match a
    // populator by id. The string is static and must not be freed; the getters below work alike.
    return kMp3Id;
}
const char *pmetadata_aiff_populator_get_id(void) {
    return kAiffId;
}
const char *pmetadata_wav_populator_get_id(void) {
    return kWavId;
}
const char *pmetadata_ogg_populator_get_id(void) {
    return kOggId;
}
const char *pmetadata_flac_populator_get_id(void) {
    return kFlacId;
}
const char *pmetadata_ac3_populator_get_id(void) {
    return kAc3Id;
}
const char *pmetadata_adts_populator_get_id(void) {
    return kAdtsId;
}
