// The container video populators.
#include "metadata/pmetadata_container_populators.h"

#include "media/container/pmedia_avi.h"
#include "media/container/pmedia_flv.h"
#include "media/container/pmedia_matroska.h"
#include "metadata/pmetadata_format_populator.h"
#include "util/http/pu_mime.h"

namespace {

// Each identifier is passed to the create function and returned by the matching get_id function
// further down, so a populator and its get_id cannot disagree.
const char kMatroskaId[] = "a918c8b3-9442-4420-91c9-11dc1531a154";
const char kFlvId[] = "b03b3b06-74a7-4a16-8482-b7c39d9e8f79";
const char kAviId[] = "3251cd4d-d5ec-447b-8055-f8181f4be9f9";
// Upper bounds handed to the number writers: kU32 for values written as 32-bit attributes, kU64
// for the file size and the Matroska sample rate.
const uint64_t kU32 = PMETADATA_FORMAT_U32_MAX;
const uint64_t kU64 = PMETADATA_FORMAT_U64_MAX;

// size x 1000 / duration bytes per second, when both are known.
bool set_bitrate(xmlNode *res, uint64_t size, uint64_t msec) {
    // No bitrate is not an error: with an empty file or an unusable duration the function writes
    // nothing and returns true, so the caller goes on with the other attributes. A file of
    // 1,000,000 bytes lasting 8000 ms gives 1,000,000 x 1000 / 8000 = 125000.
    uint64_t bitrate = 0;
    if (size == 0 || !pmetadata_format_per_second(size, msec, &bitrate)) return true;
    return pmetadata_format_res_number(res, "bitrate", bitrate, kU32);
}

// Fills the item step by step and returns false at the first step that fails, leaving what was
// already written in the document. The shared finish step runs only after the last attribute is in
// place.
pu_bool matroska_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    // This first title comes from the general metadata. The container's own title is set further
    // down, so its call has the last word on dc:title.
    if (item == nullptr || !pmetadata_format_set_text(item, "dc:title", metadata->title) ||
        !pmetadata_format_set_text(item, "upnp:class", metadata->upnp_class)) {
        return false;
    }
    // The info is requested by the Matroska type id, and a null result ends the populate, since
    // the steps below read its fields directly.
    pmedia_matroska_info *info = pmetadata_format_get_info(
        metadata, pmedia_matroska_metadata_get_type_id(), pmedia_matroska_metadata_get_info);
    uint64_t size = 0;
    if (info == nullptr || !pmetadata_format_get_source_size(metadata, &size)) return false;
    // The res must exist before the writers below run, because they add their attributes to it.
    xmlNode *res = pmetadata_format_set_res(item, metadata->mime_type, nullptr);
    if (res == nullptr || !set_bitrate(res, size, info->duration) ||
        !pmetadata_format_res_resolution(res, info->pixel_width, info->pixel_height) ||
        !pmetadata_format_res_duration(res, info->duration) ||
        !pmetadata_format_res_number(res, "nrAudioChannels", info->channels, kU32) ||
        !pmetadata_format_res_number(res, "sampleFrequency", info->sampling_frequency, kU64) ||
        !pmetadata_format_set_text(item, "dc:title", info->title) ||
        !pmetadata_format_set_text(item, "dc:creator", info->artist) ||
        !pmetadata_format_set_text(item, "upnp:artist", info->artist) ||
        !pmetadata_format_set_text(item, "dc:description", info->comments) ||
        !pmetadata_format_set_text(item, "upnp:genre", info->genre) ||
        !pmetadata_format_res_number(res, "size", size, kU64)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

// Same sequence as the Matroska function, but the class is fixed to a movie whatever the metadata
// says, and dc:title comes only from the general metadata.
pu_bool flv_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    if (item == nullptr || !pmetadata_format_set_text(item, "dc:title", metadata->title) ||
        !pmetadata_format_set_text(item, "upnp:class", "object.item.videoItem.movie")) {
        return false;
    }
    pmedia_flv_info *info = pmetadata_format_get_info(metadata, pmedia_flv_metadata_get_type_id(),
                                                      pmedia_flv_metadata_get_info);
    uint64_t size = 0;
    if (info == nullptr || !pmetadata_format_get_source_size(metadata, &size)) return false;
    // The res carries the MIME type of the metadata here, while flv_protocol_info announces a
    // fixed one.
    xmlNode *res = pmetadata_format_set_res(item, metadata->mime_type, nullptr);
    if (res == nullptr || !set_bitrate(res, size, info->duration) ||
        !pmetadata_format_res_number(res, "bitsPerSample", info->audio_sample_size, kU32) ||
        !pmetadata_format_res_duration(res, info->duration) ||
        !pmetadata_format_res_resolution(res, info->width, info->height) ||
        !pmetadata_format_res_number(res, "sampleFrequency", info->audio_sample_rate, kU32) ||
        !pmetadata_format_res_number(res, "size", size, kU64)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

// The duration is worked out from the main header: microseconds per frame times frames, divided by
// 1000, gives milliseconds. The cast comes before the product because 40000 microseconds times
// 150000 frames is 6,000,000,000, more than 32 bits hold; the result is 6,000,000 ms. With an AVIX
// list it is 0, which stands for an unknown duration.
pu_bool avi_populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    // Unlike the other two functions, no title is taken from the general metadata; dc:title is set
    // only from the file's own info below.
    if (item == nullptr ||
        !pmetadata_format_set_text(item, "upnp:class", "object.item.videoItem")) {
        return false;
    }
    pmedia_avi_info *info = pmetadata_format_get_info(metadata, pmedia_avi_metadata_get_type_id(),
                                                      pmedia_avi_metadata_get_info);
    uint64_t size = 0;
    if (info == nullptr || !pmetadata_format_get_source_size(metadata, &size)) return false;
    // Frames of an AVIX list are not in the main header's count.
    const uint64_t duration = info->has_avix ? 0
                                             : static_cast<uint64_t>(info->micro_sec_per_frame) *
                                                   info->total_frames / 1000;
    // The type is the constant video/avi and not the MIME type of the metadata, so that the res
    // matches the string avi_protocol_info announces. Change both together.
    xmlNode *res = pmetadata_format_set_res(item, "video/avi", nullptr);
    if (res == nullptr || !set_bitrate(res, size, duration) ||
        !pmetadata_format_res_duration(res, duration) ||
        !pmetadata_format_res_number(res, "nrAudioChannels", info->channels, kU32) ||
        !pmetadata_format_res_number(res, "sampleFrequency", info->sample_rate, kU32) ||
        !pmetadata_format_set_text(item, "dc:title", info->title) ||
        !pmetadata_format_res_resolution(res, info->width, info->height) ||
        !pmetadata_format_res_number(res, "size", size, kU64)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

// Adds the source protocolInfo for one MIME type. A type that is null or neither Matroska nor WebM
// adds nothing and still counts as success; false comes only from a failed append.
pu_bool matroska_protocol_info(pmetadata_populator *, const char *mime_type, pu_str_array *list) {
    if (mime_type == nullptr) return true;
    const bool video = pu_mime_type_major_equal(mime_type, "video");
    if (pu_mime_type_sub_equal(mime_type, "x-matroska")) {
        // For a non-video type the left side is already true, so the append is not even tried.
        return !video || pu_str_array_cato(list, "*:*:video/x-matroska:DLNA.ORG_CI=0");
    }
    // WebM is announced for audio as well: audio/webm adds the audio string, and a video type adds
    // the video string.
    if (pu_mime_type_sub_equal(mime_type, "webm")) {
        return pu_str_array_cato(
            list, video ? "*:*:video/webm:DLNA.ORG_CI=0" : "*:*:audio/webm:DLNA.ORG_CI=0");
    }
    return true;
}

// The MIME type is ignored: each call appends the same video/flv string, and only a failed append
// gives false.
pu_bool flv_protocol_info(pmetadata_populator *, const char *, pu_str_array *list) {
    return pu_str_array_cato(list, "*:*:video/flv:DLNA.ORG_CI=0");
}

pu_bool avi_protocol_info(pmetadata_populator *, const char *, pu_str_array *list) {
    return pu_str_array_cato(list, "*:*:video/avi:DLNA.ORG_CI=0");
}

// The initialisers are positional: the MIME type test, the populate function, the protocolInfo
// function, then two entries this format leaves null. A new entry has to keep the order of the
// struct.
const pmetadata_format_populator_ops kMatroska = {pmedia_matroska_is_mime_type_supported,
                                                  matroska_populate, matroska_protocol_info,
                                                  nullptr, nullptr};
const pmetadata_format_populator_ops kFlv = {pmedia_flv_is_mime_type_supported, flv_populate,
                                             flv_protocol_info, nullptr, nullptr};
const pmetadata_format_populator_ops kAvi = {pmedia_avi_is_mime_type_supported, avi_populate,
                                             avi_protocol_info, nullptr, nullptr};

}  // namespace

// The create function is given a pointer to the table, which is a constant of static lifetime, so
// it stays valid as long as a populator can exist.
pmetadata_populator *pmetadata_matroska_populator_create(void) {
    return pmetadata_format_populator_create(kMatroskaId, &kMatroska,
                                             "pmetadata_matroska_populator");
}
pmetadata_populator *pmetadata_flv_populator_create(void) {
    return pmetadata_format_populator_create(kFlvId, &kFlv, "pmetadata_flv_populator");
}
pmetadata_populator *pmetadata_avi_populator_create(void) {
    return pmetadata_format_populator_create(kAviId, &kAvi, "pmetadata_avi_populator");
}

const char *pmetadata_matroska_populator_get_id(void) {
    return kMatroskaId;
}
const char *pmetadata_flv_populator_get_id(void) {
    return kFlvId;
}
const char *pmetadata_avi_populator_get_id(void) {
    return kAviId;
}
