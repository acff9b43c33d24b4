// AC-3 files: the first syncframe's rate and audio coding mode, AC-3 metadata, parser and
// factory.
#include "media/pmedia_ac3.h"

#include <string.h>

#include "av/pav_didl_name.h"
#include "media/container/pmedia_container_private.h"
#include "media/pmedia_bit_reader.h"
#include "media/pmedia_source_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Turns the first AC-3 syncframe of a file into a sample rate and a channel count and hangs them
// on music-track metadata. The parser that the factory creates runs ac3_parse, which builds the
// metadata, gives it an empty record and fills that in three steps: source to path, path to
// leading bytes, bytes to header fields. The metadata owns the record once it is set, so freeing
// the metadata is the whole clean-up after a failed parse.
const char kTypeId[] = "466f1ad3-6f6c-4d70-a216-7e6f92002d92";
const char kLogTag[] = "pmedia_ac3_info";
constexpr uint32_t kRates[4] = {48000, 44100, 32000, 0};
// Indexed by the 3-bit acmod, so eight entries cover what can be read: 0 (two independent mono
// channels) gives 2, 7 (3/2) gives 5.
constexpr uint32_t kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

pu_bool ac3_parse(pmedia_source *source, pmedia_metadata **out) {
    pmedia_metadata *md = pmedia_ac3_metadata_create();
    if (!md) return false;
    pmedia_ac3_info *info = nullptr;
    // The record is created last in the chain, so info stays null when an earlier step fails and
    // ok then keeps the parse below from seeing a null record.
    bool ok = md->set_source(md, source) &&
              md->set_class(md, pav_didl_class_name_object_item_audio_item_music_track()) &&
              md->set_mime_type(md, "audio/vnd.dolby.dd-raw") &&
              (info = pmedia_ac3_info_create()) != nullptr;
    if (info) pmedia_ac3_metadata_set_info(md, info);
    if (!ok || !pmedia_ac3_info_parse(info, source)) {
        md->free(md);
        return false;
    }
    *out = md;
    return true;
}

}  // namespace

// Also clears heap_owned, so it suits a record in the caller's own storage; on one from create it
// would make free leave the memory allocated.
void pmedia_ac3_info_init(pmedia_ac3_info *info) {
    memset(info, 0, sizeof *info);
}

pmedia_ac3_info *pmedia_ac3_info_create(void) {
    auto *info = static_cast<pmedia_ac3_info *>(pu_alloc_zero(sizeof(pmedia_ac3_info)));
    if (info) info->heap_owned = 1;
    return info;
}

void pmedia_ac3_info_free(pmedia_ac3_info *info) {
    if (info && info->heap_owned) pu_alloc_free(info);
}

pu_bool pmedia_ac3_info_parse(pmedia_ac3_info *info, pmedia_source *source) {
    // The kind is checked first because the path getter below is meant for file sources only.
    if (!pmedia_source_is_kind(source, pmedia_file_source_get_type_id())) {
        pu_log_e(kLogTag, "currently, the parser supports pmedia_file_source only.");
        return false;
    }
    const char *path = pmedia_file_source_get_path(source);
    return path && pmedia_ac3_info_parse_file(info, path);
}

pu_bool pmedia_ac3_info_parse_file(pmedia_ac3_info *info, const char *path) {
    if (!info || !path) return false;
    uint8_t data[PMEDIA_AC3_WINDOW];
    uint32_t count = 0;
    pmedia_container_reader r;
    if (!pmedia_container_reader_open(&r, path)) return false;
    const bool read = pmedia_container_reader_peek_direct(&r, data, sizeof data, &count);
    // Closed before the result is judged, so a failed read does not leave the file open.
    pmedia_container_reader_close(&r);
    return read && pmedia_ac3_info_parse_bytes(info, data, count);
}

pu_bool pmedia_ac3_info_parse_bytes(pmedia_ac3_info *info, const uint8_t *data, uint32_t length) {
    if (!info || !data) return false;
    if (length > PMEDIA_AC3_WINDOW) length = PMEDIA_AC3_WINDOW;
    // The search looks at byte pairs and ends with sync + 1 at or past length when none matches,
    // which also covers inputs of 0 or 1 byte.
    uint32_t sync = 0;
    while (sync + 1 < length && !(data[sync] == 0x0B && data[sync + 1] == 0x77)) ++sync;
    if (sync + 1 >= length) return false;
    pmedia_bit_reader r;
    // A match means sync + 2 <= length, so the remaining length cannot wrap below zero.
    pmedia_bit_reader_init(&r, data + sync + 2, length - sync - 2);
    uint8_t fscod = 0, acmod = 0, lfeon = 0;
    // crc1, then fscod and frmsizecod; bsid and bsmod before acmod.
    if (!pmedia_bit_skip(&r, 16) || !pmedia_bit_read8(&r, 2, &fscod) || !pmedia_bit_skip(&r, 6) ||
        !pmedia_bit_skip(&r, 5 + 3) || !pmedia_bit_read8(&r, 3, &acmod))
        return false;
    // cmixlev with three front channels, surmixlev with surround, dsurmod in 2/0 mode.
    if ((acmod & 1) && acmod != 1 && !pmedia_bit_skip(&r, 2)) return false;
    if ((acmod & 4) && !pmedia_bit_skip(&r, 2)) return false;
    if (acmod == 2 && !pmedia_bit_skip(&r, 2)) return false;
    // For each acmod this bit lies in the fifth byte after the sync word, so a sync word past
    // offset 121 cannot be parsed inside the 128-byte window.
    if (!pmedia_bit_read8(&r, 1, &lfeon)) return false;
    // Stored only after the last read succeeded, so a failed parse leaves the record as it was.
    // Example: fscod 1 and acmod 2 give 44100 Hz and 2 channels.
    info->sample_rate = kRates[fscod];
    info->channels = kChannels[acmod];
    return true;
}

const char *pmedia_ac3_metadata_get_type_id(void) {
    return kTypeId;
}

pmedia_metadata *pmedia_ac3_metadata_create(void) {
    pmedia_format_metadata *m = pmedia_format_metadata_create(
        kTypeId, [](void *info) { pmedia_ac3_info_free(static_cast<pmedia_ac3_info *>(info)); });
    return m ? &m->base : nullptr;
}

pu_bool pmedia_ac3_metadata_set_info(pmedia_metadata *metadata, pmedia_ac3_info *info) {
    // Undoes the &m->base step of create, so the metadata must be one that create returned.
    pmedia_format_metadata_set_info(reinterpret_cast<pmedia_format_metadata *>(metadata), info);
    return true;
}

pu_bool pmedia_ac3_metadata_get_info(pmedia_metadata *metadata, pmedia_ac3_info **info) {
    *info = static_cast<pmedia_ac3_info *>(pmedia_format_metadata_get_info(metadata));
    // True whatever pointer was stored, so the caller has to test *info itself.
    return true;
}

pu_bool pmedia_ac3_is_mime_type_supported(const char *mime) {
    return mime && pu_mime_type_major_equal(mime, "audio") &&
           pu_mime_type_sub_equal(mime, "vnd.dolby.dd-raw");
}

pu_bool pmedia_ac3_is_extension_supported(const char *extension) {
    return extension && pu_str_case_diff(extension, "ac3") == 0;
}

pmedia_parser_factory *pmedia_ac3_parser_factory_create(void) {
    return pmedia_container_parser_factory_create(pmedia_ac3_is_mime_type_supported,
                                                  pmedia_ac3_is_extension_supported,
                                                  pmedia_ac3_parser_create);
}

pmedia_parser *pmedia_ac3_parser_create(void) {
    return pmedia_container_parser_create(ac3_parse);
}
