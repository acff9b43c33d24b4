// Reading and writing the parameter block of protected recording files.
#include "transport/dtcp/dmspu_cipher_file.h"

#include <string.h>

#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"

namespace {

// Packs a name/value list into one text block for a cipher file and unpacks it again. Writing
// builds the whole block in memory before the DRM library is called, so a failure while building
// leaves the file untouched. Reading tells the two block forms apart by their first characters and
// turns an older block into the same kind of list.
constexpr char kLogTag[] = "dmspu_cipher_file";
constexpr char kVersion[] = "CIPHER-FILE-VERSION";
constexpr char kDidlLite[] = "DIDL-LITE";
constexpr char kTshr[] = "TSHR";
constexpr char kDefaultVersion[] = "2.0";

}  // namespace

const char *dmspu_cipher_file_param_name_version(void) {
    return kVersion;
}

const char *dmspu_cipher_file_param_name_didl_lite(void) {
    return kDidlLite;
}

const char *dmspu_cipher_file_param_name_tshr(void) {
    return kTshr;
}

pu_bool dmspu_cipher_file_write_params(const char *path, const pu_param *list,
                                       cipher_file_context *context) {
    const uint32_t pairs = list ? pu_param_length(list) : 0;
    if (!path || pairs == 0) return false;
    pu_uchar_array block;
    pu_uchar_array_init(&block);
    bool ok = true;
    // A version that is not at index 0 is moved to the front: {DIDL-LITE: x, CIPHER-FILE-VERSION:
    // 3.0} becomes CIPHER-FILE-VERSION,3.0,DIDL-LITE,x. At index 0 the loop below writes it.
    if (strcmp(pu_param_get_name(list, 0), kVersion) != 0) {
        const char *version = pu_param_get_value_by_name(list, kVersion);
        ok =
            pu_csv_cat(&block, kVersion) && pu_csv_cat(&block, version ? version : kDefaultVersion);
    }
    for (uint32_t i = 0; ok && i < pairs; ++i) {
        const char *name = pu_param_get_name(list, static_cast<int32_t>(i));
        // The version pair goes first, once: later copies and a misplaced one are left out.
        if (strcmp(name, kVersion) == 0 && (i > 0 || block.used > 0)) continue;
        ok = pu_csv_cat(&block, name) &&
             pu_csv_cat(&block, pu_param_get_value(list, static_cast<int32_t>(i)));
    }
    // The terminator is needed because the block is handed on as a C string.
    ok = ok && pu_csv_end(&block) && pu_uchar_array_cat0(&block);
    if (!ok) {
        pu_log_ev(kLogTag, "cannot make the parameter block of %s", path);
        pu_array_free(&block);
        return false;
    }
    const bool written = cipher_file_write_didl(path, pu_uchar_array_str(&block), context) != 0;
    pu_array_free(&block);
    return written;
}

pu_bool dmspu_cipher_file_read_params(const char *path, pu_param *list,
                                      cipher_file_context *context) {
    if (!path || !list) return false;
    char *text = nullptr;
    if (!cipher_file_read_didl(path, &text, context) || !text) {
        // text starts as null and is released here too, in case a failed read has set it.
        pu_alloc_free(text);
        return false;
    }
    bool ok;
    if (strncmp(text, kVersion, sizeof kVersion - 1) == 0) {
        // With an odd count the split fields are already in list when false is returned, so a
        // caller must not use the list after a failure.
        ok = pu_csv_split(text, list) && pu_array_count(&list->list) % 2 == 0;
        if (!ok) pu_log_wv(kLogTag, "the parameter block of %s is damaged", path);
    } else {
        ok = pu_str_array_truncate(list) && pu_param_set(list, kVersion, kDefaultVersion) &&
             pu_param_set(list, kDidlLite, text);
    }
    pu_alloc_free(text);
    return ok;
}
