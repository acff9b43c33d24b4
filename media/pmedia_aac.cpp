// ADTS files: the header reader, the walk of frames to a reference header, the check of the
// reference frame's first element, AAC metadata, parser and factory.
#include "media/pmedia_aac.h"

#include <string.h>

#include <memory>
#include <new>

#include "av/pav_didl_name.h"
#include "media/container/pmedia_container_private.h"
#include "media/pmedia_bit_reader.h"
#include "media/pmedia_source_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

const char kTypeId[] = "3306e165-8c47-4fee-bb05-b94c1fe31cda";
const char kLogTag[] = "pmedia_aac_info";
constexpr uint32_t kHeaderBytes = 7;  // the fixed and variable header without CRC
constexpr uint32_t kCrcBytes = 2;
constexpr uint32_t kRunLength = 3;  // agreeing headers that make a reference
constexpr uint8_t kFillElement = 6;
constexpr uint8_t kProgramConfigElement = 5;
constexpr uint8_t kExtensionSbr = 13;
constexpr uint8_t kExtensionSbrCrc = 14;

constexpr uint32_t kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  0,     0,     0,     0};
constexpr uint32_t kChannels[8] = {0, 1, 2, 3, 4, 5, 6, 8};

// The 13-bit frame_length of a header at b (7 bytes present).
uint32_t frame_length(const uint8_t *b) {
    return (uint32_t{b[3]} & 3) << 11 | uint32_t{b[4]} << 3 | b[5] >> 5;
}

// Headers agree in their first 28 bits.
bool agree(const uint8_t *a, const uint8_t *b) {
    return memcmp(a, b, 3) == 0 && (a[3] & 0xF0) == (b[3] & 0xF0);
}

// A valid header at p whose frame is at least as long as its header; *length its frame length.
bool frame_at(const uint8_t *data, uint32_t size, uint32_t p, uint32_t *length) {
    if (size - p < kHeaderBytes || data[p] != 0xFF || (data[p + 1] & 0xF0) != 0xF0) return false;
    const uint8_t *cursor = data + p;
    pmedia_aac_adts_header h;
    if (!pmedia_aac_parse_adts_header(&h, &cursor, size - p)) return false;
    *length = frame_length(data + p);
    return *length >= kHeaderBytes + (h.protection_absent ? 0 : kCrcBytes);
}

// Three frames in a row from p whose headers agree.
bool run_at(const uint8_t *data, uint32_t size, uint32_t p) {
    uint32_t q = p;
    for (uint32_t i = 0; i < kRunLength; ++i) {
        uint32_t length = 0;
        if (q >= size || !frame_at(data, size, q, &length)) return false;
        if (i > 0 && !agree(data + p, data + q)) return false;
        q += length;
    }
    return true;
}

// A fill element after its ID: its count and one extension payload; *sbr is set when the
// payload is an SBR extension.
bool walk_fill(pmedia_bit_reader *r, bool *sbr) {
    uint8_t count = 0, escape = 0, type = 0;
    if (!pmedia_bit_read8(r, 4, &count)) return false;
    uint32_t bytes = count;
    if (count == 15) {
        if (!pmedia_bit_read8(r, 8, &escape)) return false;
        bytes = 15u + escape - 1;
    }
    if (bytes == 0) return true;
    if (!pmedia_bit_read8(r, 4, &type)) return false;
    if (type == kExtensionSbr || type == kExtensionSbrCrc) {
        *sbr = true;
        return true;
    }
    return pmedia_bit_skip(r, uint64_t{bytes} * 8 - 4);
}

// A program configuration element after its ID, through its fixed fields and element lists.
bool walk_program_config(pmedia_bit_reader *r) {
    uint8_t front = 0, side = 0, back = 0, lfe = 0, assoc = 0, coupling = 0, flag = 0;
    // element_instance_tag, object_type, sampling_frequency_index
    if (!pmedia_bit_skip(r, 4 + 2 + 4) || !pmedia_bit_read8(r, 4, &front) ||
        !pmedia_bit_read8(r, 4, &side) || !pmedia_bit_read8(r, 4, &back) ||
        !pmedia_bit_read8(r, 2, &lfe) || !pmedia_bit_read8(r, 3, &assoc) ||
        !pmedia_bit_read8(r, 4, &coupling))
        return false;
    // mono and stereo mixdown (element number 4 bits), matrix mixdown (index 2, surround 1)
    for (uint32_t field_bits : {4u, 4u, 3u}) {
        if (!pmedia_bit_read8(r, 1, &flag)) return false;
        if (flag && !pmedia_bit_skip(r, field_bits)) return false;
    }
    return pmedia_bit_skip(r, (uint64_t{front} + side + back) * 5);
}

// The first element of a raw data block: fill and program configuration elements are walked,
// anything else is taken as AAC.
bool check_element(pmedia_bit_reader *r, bool *sbr) {
    uint8_t id = 0;
    if (!pmedia_bit_read8(r, 3, &id)) return false;
    if (id == kFillElement) return walk_fill(r, sbr);
    if (id == kProgramConfigElement) return walk_program_config(r);
    return true;
}

// The frame of the reference header at data (size bytes of it held); *sbr is set when a raw
// data block opens with an SBR fill element, the mark of HE-AAC that can be seen without
// decoding the channel elements.
bool check_frame(const uint8_t *data, uint32_t size, bool *sbr) {
    pmedia_bit_reader r;
    pmedia_bit_reader_init(&r, data, size);
    uint8_t protection_absent = 0, blocks = 0;
    uint16_t length = 0;
    if (!pmedia_bit_skip(&r, 15) || !pmedia_bit_read8(&r, 1, &protection_absent) ||
        !pmedia_bit_skip(&r, 2 + 4 + 1 + 3 + 4) || !pmedia_bit_read16(&r, 13, &length) ||
        length <= 3 || !pmedia_bit_skip(&r, 11) || !pmedia_bit_read8(&r, 2, &blocks))
        return false;
    if (blocks > 0 && protection_absent) return true;
    if (blocks > 0) {
        // Block positions and the CRC, then the first element of each block.
        if (!pmedia_bit_skip(&r, uint64_t{blocks} * 16 + 16)) return false;
        for (uint32_t i = 0; i <= blocks; ++i) {
            uint8_t id = 0;
            if (!pmedia_bit_read8(&r, 3, &id)) return false;
            if (id == kFillElement && !walk_fill(&r, sbr)) return false;
        }
        return true;
    }
    if (!protection_absent && !pmedia_bit_skip(&r, 16)) return false;
    return check_element(&r, sbr);
}

// Every frame of the run at p is one raw data block that closes with an SBR fill element.
bool run_closes_with_sbr(const uint8_t *data, uint32_t size, uint32_t p) {
    uint32_t q = p;
    for (uint32_t i = 0; i < kRunLength; ++i) {
        uint32_t length = 0;
        if (q >= size || !frame_at(data, size, q, &length) || length > size - q) return false;
        const uint8_t *frame = data + q;
        if ((frame[6] & 3) != 0) return false;
        const uint32_t start = kHeaderBytes + ((frame[1] & 1) ? 0 : kCrcBytes);
        if (length <= start || !pmedia_aac_block_ends_with_sbr(frame + start, length - start))
            return false;
        q += length;
    }
    return true;
}

bool read_window(const char *path, std::unique_ptr<uint8_t[]> *data, uint32_t *count) {
    data->reset(new (std::nothrow) uint8_t[PMEDIA_AAC_WINDOW]);
    if (!*data) return false;
    pmedia_container_reader r;
    if (!pmedia_container_reader_open(&r, path)) return false;
    const bool ok = pmedia_container_reader_peek_direct(&r, data->get(), PMEDIA_AAC_WINDOW, count);
    pmedia_container_reader_close(&r);
    return ok;
}

pu_bool aac_parse(pmedia_source *source, pmedia_metadata **out) {
    pmedia_metadata *md = pmedia_aac_metadata_create();
    if (!md) return false;
    pmedia_aac_info *info = nullptr;
    bool ok = md->set_source(md, source) &&
              md->set_class(md, pav_didl_class_name_object_item_audio_item_music_track()) &&
              md->set_mime_type(md, "audio/vnd.dlna.adts") &&
              (info = pmedia_aac_info_create()) != nullptr;
    if (info) pmedia_aac_metadata_set_info(md, info);
    if (!ok || !pmedia_aac_info_parse(info, source)) {
        md->free(md);
        return false;
    }
    *out = md;
    return true;
}

}  // namespace

uint32_t pmedia_aac_sample_rate(uint32_t index) {
    return index < 16 ? kRates[index] : 0;
}

uint32_t pmedia_aac_channels(uint32_t configuration) {
    return configuration < 8 ? kChannels[configuration] : 0;
}

pu_bool pmedia_aac_block_ends_with_sbr(const uint8_t *block, uint32_t length) {
    // An ADTS frame is at most 8191 bytes: the bit positions fit in 32 bits.
    if (!block || length == 0 || length > 8191) return false;
    const uint8_t last = block[length - 1];
    if (last == 0) return false;
    uint32_t pad = 0;
    while (!((last >> pad) & 1)) ++pad;
    const uint32_t total = length * 8;
    if (total < pad + 3) return false;
    const uint32_t end_element = total - pad - 3;
    auto bits = [block](uint32_t at, uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = at; i < at + n; ++i) v = v << 1 | ((block[i >> 3] >> (7 - (i & 7))) & 1u);
        return v;
    };
    if (bits(end_element, 3) != 7) return false;
    // A fill element of `bytes` payload bytes after its ID and count (and the count's escape
    // byte when escaped) that ends where the end element starts.
    auto fill_ends_here = [&](uint32_t bytes, bool escaped) {
        const uint32_t size = 3 + 4 + (escaped ? 8 : 0) + 8 * bytes;
        if (size > end_element) return false;
        const uint32_t at = end_element - size;
        if (bits(at, 3) != kFillElement) return false;
        const uint32_t count = bits(at + 3, 4);
        if (escaped ? count != 15 || bits(at + 7, 8) != bytes - 14 : count != bytes) return false;
        const uint32_t type = bits(at + 7 + (escaped ? 8 : 0), 4);
        return type == kExtensionSbr || type == kExtensionSbrCrc;
    };
    for (uint32_t bytes = 1; bytes <= 14; ++bytes)
        if (fill_ends_here(bytes, false)) return true;
    for (uint32_t bytes = 14; bytes <= 14 + 255; ++bytes)
        if (fill_ends_here(bytes, true)) return true;
    return false;
}

pu_bool pmedia_aac_parse_adts_header(pmedia_aac_adts_header *header, const uint8_t **cursor,
                                     uint32_t length) {
    pmedia_bit_reader r;
    pmedia_bit_reader_init(&r, *cursor, length);
    pmedia_aac_adts_header h{};
    uint8_t layer = 0;
    bool ok = pmedia_bit_read16(&r, 12, &h.sync) && h.sync == 0xFFF &&
              pmedia_bit_read8(&r, 1, &h.id) && pmedia_bit_read8(&r, 2, &layer) && layer == 0 &&
              pmedia_bit_read8(&r, 1, &h.protection_absent) &&
              pmedia_bit_read8(&r, 2, &h.profile) && !(h.id == 1 && h.profile == 3) &&
              pmedia_bit_read8(&r, 4, &h.sampling_frequency_index) &&
              pmedia_aac_sample_rate(h.sampling_frequency_index) != 0 && pmedia_bit_skip(&r, 1) &&
              pmedia_bit_read8(&r, 3, &h.channel_configuration);
    *cursor += pmedia_bit_position(&r);
    if (!ok) return false;
    *header = h;
    return true;
}

void pmedia_aac_info_init(pmedia_aac_info *info) {
    memset(info, 0, sizeof *info);
}

pmedia_aac_info *pmedia_aac_info_create(void) {
    auto *info = static_cast<pmedia_aac_info *>(pu_alloc_zero(sizeof(pmedia_aac_info)));
    if (info) info->heap_owned = 1;
    return info;
}

void pmedia_aac_info_free(pmedia_aac_info *info) {
    if (info && info->heap_owned) pu_alloc_free(info);
}

pu_bool pmedia_aac_info_parse(pmedia_aac_info *info, pmedia_source *source) {
    if (!pmedia_source_is_kind(source, pmedia_file_source_get_type_id())) {
        pu_log_e(kLogTag, "currently, the parser supports pmedia_file_source only.");
        return false;
    }
    const char *path = pmedia_file_source_get_path(source);
    return path && pmedia_aac_info_parse_file(info, path);
}

pu_bool pmedia_aac_info_parse_file(pmedia_aac_info *info, const char *path) {
    std::unique_ptr<uint8_t[]> data;
    uint32_t count = 0;
    pu_file_status status;
    if (!info || !path || !read_window(path, &data, &count) ||
        !pmedia_aac_info_parse_bytes(info, data.get(), count) ||
        !pu_file_get_status(path, &status)) {
        return false;
    }
    // ADTS has no length field: the walked frames' mean size and samples stand for the rest.
    const uint64_t stream = status.size > info->reference_offset
                                ? static_cast<uint64_t>(status.size) - info->reference_offset
                                : 0;
    if (info->bytes_walked > 0 && info->sample_rate > 0 && info->samples_walked > 0) {
        const long double samples =
            static_cast<long double>(info->samples_walked) * stream / info->bytes_walked;
        const long double msec = samples * 1000 / info->sample_rate;
        info->duration_msec = msec >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(msec + 0.5L);
        const long double rate = static_cast<long double>(info->bytes_walked) * 8 *
                                 info->sample_rate / info->samples_walked;
        info->bitrate = rate >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate + 0.5L);
    }
    return true;
}

pu_bool pmedia_aac_info_parse_bytes(pmedia_aac_info *info, const uint8_t *data, uint32_t length) {
    if (!info || !data) return false;
    if (length > PMEDIA_AAC_WINDOW) length = PMEDIA_AAC_WINDOW;
    for (uint32_t p = 0; p + kHeaderBytes <= length; ++p) {
        if (!run_at(data, length, p)) continue;
        uint32_t frame = 0;
        frame_at(data, length, p, &frame);
        const uint32_t held = frame < length - p ? frame : length - p;
        bool sbr = false;
        if (!check_frame(data + p, held, &sbr)) return false;
        if (!sbr) sbr = run_closes_with_sbr(data, length, p);
        const uint8_t *cursor = data + p;
        pmedia_aac_adts_header h;
        pmedia_aac_parse_adts_header(&h, &cursor, length - p);
        info->sample_rate = pmedia_aac_sample_rate(h.sampling_frequency_index);
        // HE-AAC at a core rate of up to 24 kHz plays at twice that rate, two output samples
        // per core sample.
        const uint32_t upsample = sbr && info->sample_rate <= 24000 ? 2u : 1u;
        info->sbr = sbr;
        info->sample_rate *= upsample;
        info->channels = pmedia_aac_channels(h.channel_configuration);
        info->reference_offset = p;
        // The frames that follow while their headers agree with the reference.
        info->frames_walked = info->bytes_walked = 0;
        info->samples_walked = 0;
        for (uint32_t q = p; q + kHeaderBytes <= length;) {
            uint32_t n = 0;
            if (!frame_at(data, length, q, &n) || !agree(data + p, data + q) || n > length - q)
                break;
            ++info->frames_walked;
            info->bytes_walked += n;
            info->samples_walked += 1024u * upsample * ((data[q + 6] & 3u) + 1);
            q += n;
        }
        return true;
    }
    return false;
}

const char *pmedia_aac_metadata_get_type_id(void) {
    return kTypeId;
}

pmedia_metadata *pmedia_aac_metadata_create(void) {
    pmedia_format_metadata *m = pmedia_format_metadata_create(
        kTypeId, [](void *info) { pmedia_aac_info_free(static_cast<pmedia_aac_info *>(info)); });
    return m ? &m->base : nullptr;
}

pu_bool pmedia_aac_metadata_set_info(pmedia_metadata *metadata, pmedia_aac_info *info) {
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
    return true;
}

pu_bool pmedia_aac_metadata_get_info(pmedia_metadata *metadata, pmedia_aac_info **info) {
    *info = static_cast<pmedia_aac_info *>(pmedia_format_metadata_get_info(metadata));
    return true;
}

pu_bool pmedia_aac_is_mime_type_supported(const char *mime) {
    return mime && pu_mime_type_major_equal(mime, "audio") &&
           pu_mime_type_sub_equal(mime, "vnd.dlna.adts");
}

pu_bool pmedia_aac_is_extension_supported(const char *extension) {
    return extension && pu_str_case_diff(extension, "aac") == 0;
}

pmedia_parser_factory *pmedia_aac_parser_factory_create(void) {
    return pmedia_container_parser_factory_create(pmedia_aac_is_mime_type_supported,
                                                  pmedia_aac_is_extension_supported,
                                                  pmedia_aac_parser_create);
}

pmedia_parser *pmedia_aac_parser_create(void) {
    return pmedia_container_parser_create(aac_parse);
}
