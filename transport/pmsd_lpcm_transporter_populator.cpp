// The LPCM transporter populator (see transport/pmsd_lpcm_transporter_populator.h).
#include "transport/pmsd_lpcm_transporter_populator.h"

#include <string.h>

#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_format_support.h"
#include "metadata/pmetadata_resource_url.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml_dom.h"

namespace {

// Adds PCM resources to an item whose audio file the server can decode, each labelled for the
// "lpcm" transporter. populate takes the first unconverted res as its source, reads what the new
// ones inherit, and asks a decoder opened on the file for its formats. Each format becomes a res;
// without a list, the source's own values give at most one. Post-populate hooks run last.
// is_target makes the same decoder trial without touching the document, and both refuse until
// set_parameter has supplied a decoder selector.
const char kTag[] = "pmsd_lpcm_transporter_populator";
const char kId[] = "097d882a-72fc-443f-a409-c693a7c2f4e7";
const char kParameterSelector[] =
    "pmsd_lpcm_transporter_populator_parameter_name_audio_decoder_selector";
const char kTransporterName[] = "lpcm";
// Caps the channel count taken from the source res; formats listed by a decoder keep their own
// count.
constexpr uint32_t kMaxChannels = 2;
constexpr uint32_t kDefaultBits = 16;
constexpr uint32_t kRate44100 = 44100;
constexpr uint32_t kRate48000 = 48000;
// DLNA.ORG_FLAGS: streaming and background transfer, connection stalling, DLNA 1.5.
constexpr int32_t kFlagBits[] = {24, 22, 21, 20};

// The two rates with one and two channels at the default 16 bits. The flags 01700000 are bits 24,
// 22, 21 and 20 of a 32-bit word, the same as kFlagBits, so these texts and add_pcm_res have to
// change together.
const char *const kProtocolInfos[] = {
    "http-get:*:audio/L16;rate=44100;channels=1:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10;DLNA.ORG_CI=1;"
    "DLNA.ORG_FLAGS=01700000000000000000000000000000",
    "http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10;DLNA.ORG_CI=1;"
    "DLNA.ORG_FLAGS=01700000000000000000000000000000",
    "http-get:*:audio/L16;rate=48000;channels=1:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10;DLNA.ORG_CI=1;"
    "DLNA.ORG_FLAGS=01700000000000000000000000000000",
    "http-get:*:audio/L16;rate=48000;channels=2:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10;DLNA.ORG_CI=1;"
    "DLNA.ORG_FLAGS=01700000000000000000000000000000",
};

// head has to stay first, since self casts the pmetadata_populator pointer back to the whole
// struct. The hook list is owned and goes with the populator; the selector is not freed by it.
struct populator {
    pmetadata_populator head;
    pmetadata_populator_hook_list *post_populate_hooks;
    pmedia_audio_codec_factory_list *selector;
};

populator *self(pmetadata_populator *p) {
    return reinterpret_cast<populator *>(p);
}

// What the PCM resources take over from the source res.
struct source_description {
    uint32_t channels = 0;
    uint32_t sample_frequency = 0;
    std::string duration;  // the source's own text
    uint32_t bits_per_sample = kDefaultBits;
    std::string file;  // pemra:file, may be empty
    std::string item_id;
    std::string mime_type;
};

// A whole decimal number.
bool scan_uint32(const char *text, uint32_t *out) {
    return text != nullptr && *text != '\0' && pu_str_scan_uint32(text, out) == strlen(text);
}

// The protocolInfo of a res parsed into info; false when it has none or it does not parse.
bool res_protocol_info(xmlNode *res, pav_protocol_info *info) {
    pu_uchar_buffer text;
    const char *value = pav_xml_get_attribute_value2(res, "protocolInfo", text.get());
    return value != nullptr && pav_protocol_info_parse(info, value);
}

xmlNode *find_source_res(xmlNode *item) {
    for (xmlNode *r = pav_xml_find_element(item->children, "res"); r != nullptr;
         r = pav_xml_find_element(r->next, "res")) {
        pav_protocol_info info;
        pav_protocol_info_init(&info);
        const bool original = res_protocol_info(r, &info) &&
                              pav_dlna_is_unconverted(pav_protocol_info_get_additional_info(&info));
        // info is freed on each round, found or not, which is why the verdict is stored in
        // original before the return.
        pav_protocol_info_free(&info);
        if (original) return r;
    }
    return nullptr;
}

bool describe_source(xmlNode *item, xmlNode *res, source_description *out) {
    // One buffer serves all the attributes, so each text is scanned or copied before the next is
    // read.
    pu_uchar_buffer value;
    const char *text = pav_xml_get_attribute_value2(res, "nrAudioChannels", value.get());
    // A missing or zero channel count ends the description. Six channels are lowered to two.
    if (!scan_uint32(text, &out->channels) || out->channels == 0) return false;
    if (out->channels > kMaxChannels) out->channels = kMaxChannels;
    text = pav_xml_get_attribute_value2(res, "sampleFrequency", value.get());
    // A missing sample frequency is allowed and stays 0, for populate to replace; one that is
    // present but not a number is refused.
    if (text != nullptr && !scan_uint32(text, &out->sample_frequency)) return false;
    text = pav_xml_get_attribute_value2(res, "duration", value.get());
    uint32_t ms = 0;
    // The milliseconds only prove that the text is a readable, non-empty duration. The text itself
    // is kept, so the new res repeats it unchanged.
    if (text == nullptr || pav_didl_duration_scan(text, &ms) == 0) return false;
    out->duration = text;
    text = pav_xml_get_attribute_value2(res, "pemra:file", value.get());
    if (text != nullptr) out->file = text;
    text = pav_xml_get_attribute_value2(item, "id", value.get());
    if (text == nullptr) return false;
    out->item_id = text;
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    const bool parsed = res_protocol_info(res, &info) &&
                        pav_protocol_info_get_additional_info(&info) != nullptr &&
                        pav_protocol_info_get_content_format(&info) != nullptr;
    if (parsed) out->mime_type = pav_protocol_info_get_content_format(&info);
    pav_protocol_info_free(&info);
    if (!parsed) return false;
    text = pav_xml_get_attribute_value2(res, "bitsPerSample", value.get());
    // Without the attribute the default of 16 stays; a zero or an unreadable value is refused.
    if (text != nullptr && (!scan_uint32(text, &out->bits_per_sample) || out->bits_per_sample == 0))
        return false;
    return true;
}

bool is_file_source(const pmedia_source *source) {
    return source != nullptr && source->type_id != nullptr &&
           strcmp(source->type_id, pmedia_file_source_get_type_id()) == 0;
}

const char *existing_path(const pmedia_source *source) {
    const char *path = is_file_source(source) ? pmedia_file_source_get_path(source) : nullptr;
    // A path that is no longer a file counts as none, so callers have just the one NULL to test.
    return path != nullptr && pu_file_is_file(path) ? path : nullptr;
}

// A decoder for mime that has opened path and accepted it; NULL otherwise.
pmedia_audio_decoder *open_decoder(const pmedia_audio_codec_factory_list *selector,
                                   const char *mime, const char *path) {
    // The caller owns a decoder that is returned and has to free it; one that refuses the file is
    // freed here. The path must be set before check_input can judge it.
    pmedia_audio_decoder *d = pmedia_audio_codec_factory_list_create_decoder(selector, mime);
    if (d == nullptr) return nullptr;
    if (d->set_uri == nullptr || d->check_input == nullptr || !d->set_uri(d, path) ||
        !d->check_input(d)) {
        d->free(d);
        return nullptr;
    }
    return d;
}

struct pcm_format {
    uint32_t rate;
    uint32_t channels;
    uint32_t bits;
};

// The decoder's list, empty when it has none.
bool decoder_formats(const pmedia_audio_codec_factory_list *selector, const char *mime,
                     const char *path, std::vector<pcm_format> *out) {
    // False means that no decoder accepts the file. True with an empty list is different: it sends
    // populate to the values of the source res.
    pmedia_audio_decoder *d = open_decoder(selector, mime, path);
    if (d == nullptr) return false;
    pmsd_lpcm_decoder_get_formats_function list = pmsd_lpcm_decoder_get_formats(d);
    pmsd_lpcm_decoder_format formats[PMSD_LPCM_DECODER_MAX_FORMATS] = {};
    uint32_t count = 0;
    if (list != nullptr && list(d, formats, PMSD_LPCM_DECODER_MAX_FORMATS, &count)) {
        // The reported count bounds the loop over a fixed array, so it is cut to the array's size.
        if (count > PMSD_LPCM_DECODER_MAX_FORMATS) count = PMSD_LPCM_DECODER_MAX_FORMATS;
        for (uint32_t i = 0; i < count; ++i) {
            const pmsd_lpcm_decoder_format &f = formats[i];
            // A format that describes no PCM stream cannot be offered.
            if (f.sample_rate == 0 || f.channels == 0 || f.bytes_per_sample == 0 ||
                f.bytes_per_sample > UINT32_MAX / 8) {
                continue;
            }
            // Bytes become bits, 2 giving 16 and 3 giving 24. The limit tested above keeps the
            // product within 32 bits.
            out->push_back({f.sample_rate, f.channels, f.bytes_per_sample * 8});
        }
    }
    d->free(d);
    return true;
}

// Adds one complete res or none. For 48000 Hz, 2 channels and 16 bits, the protocolInfo says
// audio/L16;rate=48000;channels=2 and the bitrate is 192000, in bytes per second.
bool add_pcm_res(const populator *p, xmlNode *item, const source_description &source,
                 const pcm_format &format, uint32_t number) {
    char flags[PAV_DLNA_FLAGS_SIZE];
    pav_dlna_flags_init(flags);
    for (int32_t bit : kFlagBits) {
        if (!pav_dlna_flags_set(flags, bit)) return false;
    }
    const std::string rate = std::to_string(format.rate);
    const std::string channels = std::to_string(format.channels);
    const std::string bits = std::to_string(format.bits);
    const std::string protocol_info = "http-get:*:audio/L" + bits + ";rate=" + rate +
                                      ";channels=" + channels +
                                      ":DLNA.ORG_PN=LPCM;DLNA.ORG_OP=10;DLNA.ORG_CI=1;"
                                      "DLNA.ORG_FLAGS=" +
                                      flags;
    // The first factor is 64 bits wide so that the whole product is, before the division by 8
    // turns bits into bytes.
    const uint64_t bitrate = uint64_t{format.rate} * format.bits * format.channels / 8;
    pu_uchar_buffer url;
    // The number gives each PCM res of an item its own suffix: L1, L2 and so on.
    const std::string suffix = "L" + std::to_string(number);
    if (!pmetadata_make_resource_url(p->head.resource_url_base, source.item_id.c_str(),
                                     suffix.c_str(), "lpcm", url.get())) {
        return false;
    }
    xmlNode *res = pav_xml_add_element(item, "res", url.str());
    if (res == nullptr) return false;
    const bool ok =
        pav_xml_set_attribute(res, "sampleFrequency", rate.c_str()) &&
        pmetadata_set_uint_attribute(res, "bitrate", bitrate) &&
        pav_xml_set_attribute(res, "nrAudioChannels", channels.c_str()) &&
        pav_xml_set_attribute(res, "bitsPerSample", bits.c_str()) &&
        pav_xml_set_attribute(res, "duration", source.duration.c_str()) &&
        (source.file.empty() || pav_xml_set_attribute(res, "pemra:file", source.file.c_str())) &&
        pav_xml_set_attribute(res, "protocolInfo", protocol_info.c_str()) &&
        pav_xml_set_attribute(res, "pemra:transporter", kTransporterName);
    // The element is already in the item when its attributes are set, so a failure takes it out
    // again instead of leaving a res without its transporter label.
    if (!ok) pu_xml_dom_node_remove(res);
    return ok;
}

bool is_ogg(const std::string &mime) {
    char sub[32];
    // Only the subtype counts, so audio/ogg and application/ogg are treated alike.
    return pu_mime_type_get_sub(mime.c_str(), sub, sizeof sub) && strcmp(sub, "ogg") == 0;
}

pu_bool populate(pmetadata_populator *populator_head, pmedia_metadata *metadata, xmlDoc *doc) {
    populator *p = self(populator_head);
    xmlNode *item = pmetadata_find_item(doc);
    if (item == nullptr || metadata == nullptr) return false;
    xmlNode *res = find_source_res(item);
    if (res == nullptr) return false;
    source_description source;
    if (!describe_source(item, res, &source)) {
        pu_log_dv(kTag, "the source res cannot be described");
        return false;
    }
    const char *path = existing_path(metadata->source);
    // The decoder is chosen by the metadata's mime type, while the type in the source res serves
    // only the Ogg test below.
    if (path == nullptr || metadata->mime_type == nullptr || p->selector == nullptr) return false;
    std::vector<pcm_format> formats;
    // The list grows while it is read and may run out of memory; that ends as a plain refusal.
    try {
        if (!decoder_formats(p->selector, metadata->mime_type, path, &formats)) return false;
    } catch (...) {
        return false;
    }
    if (!formats.empty()) {
        // Numbering starts at 1, the number that the single fallback res also gets.
        for (uint32_t i = 0; i < formats.size(); ++i) {
            if (!add_pcm_res(p, item, source, formats[i], i + 1)) return false;
        }
    } else {
        uint32_t rate = source.sample_frequency;
        bool add = true;
        // Other rates move to one of the two offered: 22050 and an unknown 0 become 44100, while
        // 96000 becomes 48000.
        if (rate != kRate44100 && rate != kRate48000) {
            if (is_ogg(source.mime_type)) {
                // An Ogg source at another rate gets no PCM res, but this is not a failure: the
                // hooks below still run.
                add = false;
            } else {
                rate = rate < kRate44100 ? kRate44100 : kRate48000;
            }
        }
        if (add &&
            !add_pcm_res(p, item, source, {rate, source.channels, source.bits_per_sample}, 1))
            return false;
    }
    // Runs after the new res elements are in place, so hooks see the finished item. Their result
    // is the result of populate.
    return p->post_populate_hooks->invoke(p->post_populate_hooks, populator_head, metadata, doc,
                                          nullptr);
}

pu_bool is_target(pmetadata_populator *populator_head, pmedia_source *source, const char *mime_type,
                  xmlDoc *) {
    const populator *p = self(populator_head);
    // The mime type is tested first, so the file is opened only for types that the selector knows.
    if (p->selector == nullptr || mime_type == nullptr ||
        !pmedia_audio_codec_factory_list_is_mime_type_supported(p->selector, mime_type)) {
        return false;
    }
    const char *path = existing_path(source);
    if (path == nullptr) return false;
    pmedia_audio_decoder *d = open_decoder(p->selector, mime_type, path);
    if (d == nullptr) return false;
    d->free(d);
    return true;
}

int32_t check_update(pmetadata_populator *, pmedia_source *, const char *, xmlDoc *,
                     int32_t existing) {
    // An existing value of 0 asks for an update; any other value leaves the object alone.
    return existing == 0 ? pmetadata_check_update_update : pmetadata_check_update_none;
}

void destroy(pmetadata_populator *populator_head) {
    populator *p = self(populator_head);
    // The list is NULL when creation failed half-way, since create uses this function to clean up.
    if (p->post_populate_hooks != nullptr) p->post_populate_hooks->destroy(p->post_populate_hooks);
    pu_alloc_free(p);
}

pu_bool add_hook(pmetadata_populator *populator_head, const char *hook_type,
                 pmetadata_populator_hook hook, void *user) {
    populator *p = self(populator_head);
    // Other hook types are refused with false, and the list stays as it was.
    return pmetadata_is_post_populate(hook_type) &&
           p->post_populate_hooks->add(p->post_populate_hooks, hook, user);
}

pu_bool remove_hook(pmetadata_populator *populator_head, const char *hook_type,
                    pmetadata_populator_hook hook, void *user) {
    populator *p = self(populator_head);
    return pmetadata_is_post_populate(hook_type) &&
           p->post_populate_hooks->remove(p->post_populate_hooks, hook, user);
}

pu_bool is_mime_type_supported(pmetadata_populator *populator_head, const char *mime_type) {
    const populator *p = self(populator_head);
    return p->selector != nullptr && mime_type != nullptr &&
           pmedia_audio_codec_factory_list_is_mime_type_supported(p->selector, mime_type);
}

pu_bool get_protocol_info_list(pmetadata_populator *, const char *, pu_str_array *list) {
    if (list == nullptr) return false;
    // The fixed texts are appended whatever the mime type and the decoders are. The formats
    // actually offered for a file are settled in populate.
    for (const char *info : kProtocolInfos) {
        if (!pu_str_array_cato(list, info)) return false;
    }
    return true;
}

pu_bool no_upload_mime_type(pmetadata_populator *, const char *) {
    return false;
}

pu_bool no_upload_profiles(pmetadata_populator *, const char *, pu_str_array *) {
    return false;
}

pu_bool set_parameter(pmetadata_populator *populator_head, const char *name, const void *value) {
    if (name == nullptr || value == nullptr || strcmp(name, kParameterSelector) != 0) return false;
    // value points to the selector pointer and is not the selector itself, so a caller passes the
    // address of its variable. A NULL stored there is accepted and switches the populator off.
    self(populator_head)->selector = *static_cast<pmedia_audio_codec_factory_list *const *>(value);
    return true;
}

// Hands out the address of the field, the same indirection that set_parameter takes. The result is
// valid while the populator lives and shows later changes.
pu_bool get_parameter(pmetadata_populator *populator_head, const char *name, const void **out) {
    if (name == nullptr || out == nullptr || strcmp(name, kParameterSelector) != 0) return false;
    *out = &self(populator_head)->selector;
    return true;
}

}  // namespace

// An empty slot gives NULL, which decoder_formats treats as a decoder without a list.
pmsd_lpcm_decoder_get_formats_function pmsd_lpcm_decoder_get_formats(
    const pmedia_audio_decoder *decoder) {
    // The slot holds the function under the empty slot's type; converting back gives it again.
    return decoder != nullptr
               ? reinterpret_cast<pmsd_lpcm_decoder_get_formats_function>(decoder->empty_7)
               : nullptr;
}

// The function is parked under a foreign type and must not be called through it;
// pmsd_lpcm_decoder_get_formats restores the real type first.
void pmsd_lpcm_decoder_set_formats(pmedia_audio_decoder *decoder,
                                   pmsd_lpcm_decoder_get_formats_function function) {
    if (decoder != nullptr) decoder->empty_7 = reinterpret_cast<pmedia_audio_empty_slot>(function);
}

pmetadata_populator *pmsd_lpcm_transporter_populator_create(void) {
    // Zeroed memory matters: the selector is NULL until set_parameter, and destroy can tell that
    // no hook list exists yet.
    auto *p = static_cast<populator *>(pu_alloc_zero(sizeof(populator)));
    if (p == nullptr) {
        pu_log_e(kTag, "out of memory for the LPCM transporter populator");
        return nullptr;
    }
    pmetadata_populator_head_init(&p->head, kId);
    p->head.destroy = destroy;
    p->head.is_target = is_target;
    p->head.check_update = check_update;
    p->head.check_stored_object = pmetadata_check_stored_object_none;
    p->head.populate = populate;
    p->head.add_hook = add_hook;
    p->head.remove_hook = remove_hook;
    p->head.is_mime_type_supported = is_mime_type_supported;
    p->head.get_protocol_info_list = get_protocol_info_list;
    p->head.is_upload_mime_type_supported = no_upload_mime_type;
    p->head.get_upload_profile_list = no_upload_profiles;
    p->head.set_parameter = set_parameter;
    p->head.get_parameter = get_parameter;
    p->post_populate_hooks = pmetadata_populator_hook_list_create();
    if (p->post_populate_hooks == nullptr) {
        // The struct itself is already allocated, so the common destroy frees it and skips the
        // missing list.
        destroy(&p->head);
        return nullptr;
    }
    return &p->head;
}

const char *pmsd_lpcm_transporter_populator_get_id(void) {
    return kId;
}

const char *pmsd_lpcm_transporter_populator_parameter_name_audio_decoder_selector(void) {
    return kParameterSelector;
}
