// The LPCM populator.
#include "metadata/pmetadata_lpcm_populator.h"

#include "av/pav_didl_format.h"
#include "av/pav_xml.h"
#include "media/pmedia_lpcm.h"
#include "metadata/pmetadata_format_populator.h"

namespace {

// Describes a raw PCM source as a music track. Such data has no header to state its length, so the
// duration is worked out from the source's size and the byte rate given by channels, sample width
// and sample rate. The res is filled after the size is known, and the common finish step runs
// last. The functions reach the common populator through one constant table.
const char kId[] = "e465eeec-320d-4736-b097-41a914bcbb47";
const uint64_t kU32 = PMETADATA_FORMAT_U32_MAX;

pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    // The class is written before the metadata is examined, so a call that fails further down can
    // leave it changed.
    if (item == nullptr ||
        !pmetadata_format_set_text(item, "upnp:class", "object.item.audioItem.musicTrack")) {
        return false;
    }
    pmedia_lpcm_info *info = pmetadata_format_get_info(metadata, pmedia_lpcm_metadata_get_type_id(),
                                                       pmedia_lpcm_metadata_get_info);
    uint64_t size = 0;
    if (info == nullptr || metadata->mime_type == nullptr ||
        !pmetadata_format_get_source_size(metadata, &size)) {
        return false;
    }
    xmlNode *res = pmetadata_format_set_res(item, metadata->mime_type, "LPCM");
    if (res == nullptr) return false;
    // The cast on the first factor makes the whole product 64 bits wide; without it large
    // parameters would wrap before the range test. The unit is bytes per second: 2 channels * 16
    // bits * 44100 / 8 = 176400.
    const uint64_t bitrate =
        static_cast<uint64_t>(info->channels) * info->bits_per_sample * info->sample_rate / 8;
    // Zero is excluded because the rate is the divisor for the duration. At 176400 bytes per
    // second, 1764000 bytes last 10 seconds.
    if (bitrate != 0 && bitrate <= kU32) {
        uint64_t msec = 0;
        if (!pmetadata_format_res_number(res, "bitrate", bitrate, kU32) ||
            !pmetadata_format_res_number(res, "bitsPerSample", info->bits_per_sample, kU32)) {
            return false;
        }
        // An empty file still has a duration: 0:00:00.
        if (pmetadata_format_per_second(size, bitrate, &msec) && msec <= kU32) {
            char text[PAV_DIDL_DURATION_MAX + 1];
            // The formatter returns the length it wrote and the terminator is added here, hence
            // the extra byte in the buffer. The narrowing cast loses nothing after the test above.
            text[pav_didl_duration_fmt(text, static_cast<uint32_t>(msec))] = '\0';
            if (!pav_xml_set_attribute(res, "duration", text)) return false;
        }
    } else if (!pmetadata_format_res_number(res, "bitsPerSample", info->bits_per_sample, kU32)) {
        return false;
    }
    if (!pmetadata_format_res_number(res, "nrAudioChannels", info->channels, kU32) ||
        !pmetadata_format_res_number(res, "sampleFrequency", info->sample_rate, kU32) ||
        !pmetadata_format_res_number(res, "size", size, PMETADATA_FORMAT_U64_MAX)) {
        return false;
    }
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

pu_bool protocol_info(pmetadata_populator *, const char *, pu_str_array *list) {
    // The rates and channel counts offered are a fixed set of four, listed without regard to the
    // MIME type asked about; files with other parameters can still be populated.
    return pu_str_array_cato(
               list, "*:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_CI=0") &&
           pu_str_array_cato(
               list, "*:*:audio/L16;rate=44100;channels=1:DLNA.ORG_PN=LPCM;DLNA.ORG_CI=0") &&
           pu_str_array_cato(
               list, "*:*:audio/L16;rate=48000;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_CI=0") &&
           pu_str_array_cato(list,
                             "*:*:audio/L16;rate=48000;channels=1:DLNA.ORG_PN=LPCM;DLNA.ORG_CI=0");
}

pu_bool upload(pmetadata_populator *, const char *mime_type) {
    return pmedia_lpcm_is_mime_type_supported(mime_type);
}

pu_bool upload_profiles(pmetadata_populator *, const char *, pu_str_array *list) {
    return pu_str_array_cato(list, "LPCM");
}

const pmetadata_format_populator_ops kOps = {pmedia_lpcm_is_mime_type_supported, populate,
                                             protocol_info, upload, upload_profiles};

}  // namespace

pmetadata_populator *pmetadata_lpcm_populator_create(void) {
    return pmetadata_format_populator_create(kId, &kOps, "pmetadata_lpcm_populator");
}

const char *pmetadata_lpcm_populator_get_id(void) {
    return kId;
}
