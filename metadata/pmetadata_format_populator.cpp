// The shared frame of the format populators.
#include "metadata/pmetadata_format_populator.h"

#include <string.h>

#include <string>

#include "av/pav_didl_format.h"
#include "av/pav_xml.h"
#include "metadata/pmetadata_format_support.h"
#include "util/charset/pcu_converter.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Gives a family of populators one set of entry points that check their arguments and forward to
// the ops table of a format. Creation wires these functions into the head, and each call casts the
// head back to the full record to reach ops, which works because head is its first member. The
// populate op then writes the item with the helpers further down, which treat a value not worth
// writing as success and return false only when something failed.
pmetadata_format_populator *self(pmetadata_populator *p) {
    return reinterpret_cast<pmetadata_format_populator *>(p);
}

// pu_str_skip_space yields an index, so a text of spaces only lands on its terminator and counts
// as blank.
bool has_text(const char *text) {
    return text != nullptr && text[pu_str_skip_space(text)] != '\0';
}

pu_bool is_target(pmetadata_populator *populator, pmedia_source *source, const char *mime_type,
                  xmlDoc *) {
    // The MIME test comes first, so the file system is asked only about files of this format.
    return mime_type != nullptr && self(populator)->ops->is_mime_type(mime_type) &&
           pmetadata_is_existing_file_source(source);
}

// The op's result is returned as it is and no hook fires here: an op that wants the
// "post_populate" hooks run calls pmetadata_format_populator_finish itself.
pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    if (metadata == nullptr || doc == nullptr) return false;
    return self(populator)->ops->populate(populator, metadata, doc);
}

pu_bool is_mime_type_supported(pmetadata_populator *populator, const char *mime_type) {
    return mime_type != nullptr && self(populator)->ops->is_mime_type(mime_type);
}

pu_bool get_protocol_info_list(pmetadata_populator *populator, const char *mime_type,
                               pu_str_array *list) {
    // A NULL mime_type reaches the op unchecked, unlike in is_mime_type_supported.
    return list != nullptr &&
           self(populator)->ops->get_protocol_info_list(populator, mime_type, list);
}

pu_bool is_upload_mime_type_supported(pmetadata_populator *populator, const char *mime_type) {
    const pmetadata_format_populator_ops *ops = self(populator)->ops;
    // Only the two upload entries may be NULL in an ops table; the other three are called without
    // a test.
    return ops->is_upload_mime_type_supported != nullptr && mime_type != nullptr &&
           ops->is_upload_mime_type_supported(populator, mime_type);
}

pu_bool get_upload_profile_list(pmetadata_populator *populator, const char *mime_type,
                                pu_str_array *list) {
    const pmetadata_format_populator_ops *ops = self(populator)->ops;
    return ops->get_upload_profile_list != nullptr && list != nullptr &&
           ops->get_upload_profile_list(populator, mime_type, list);
}

pu_bool set_parameter(pmetadata_populator *, const char *, const void *) {
    return false;
}

pu_bool get_parameter(pmetadata_populator *, const char *, const void **) {
    return false;
}

// Closes an opened source on every path.
class opened_source {
public:
    // open_ remembers whether the open succeeded, so the destructor closes nothing after a NULL
    // source or a failed open.
    explicit opened_source(pmedia_source *source)
        : source_(source), open_(source != nullptr && source->open(source)) {}
    ~opened_source() {
        if (open_) source_->close(source_);
    }
    // A copy would close the same source a second time.
    opened_source(const opened_source &) = delete;
    opened_source &operator=(const opened_source &) = delete;
    bool size(uint64_t *size) const { return open_ && source_->get_size(source_, size); }

private:
    pmedia_source *source_;
    bool open_;
};

}  // namespace

pmetadata_populator *pmetadata_format_populator_create(const char *id,
                                                       const pmetadata_format_populator_ops *ops,
                                                       const char *tag) {
    auto *p = static_cast<pmetadata_format_populator *>(
        pu_alloc_zero(sizeof(pmetadata_format_populator)));
    if (p != nullptr) p->post_populate_hooks = pmetadata_populator_hook_list_create();
    // Both allocation failures end here; the record is zeroed, so nothing else in it needs
    // releasing.
    if (p == nullptr || p->post_populate_hooks == nullptr) {
        pu_log_e(tag, "out of memory for the populator");
        pu_alloc_free(p);
        return nullptr;
    }
    // Runs before the entries are assigned, so whatever it writes to the head cannot replace them.
    pmetadata_populator_head_init(&p->head, id);
    // Only the pointer is kept, so the table must outlive the populator.
    p->ops = ops;
    p->head.destroy = pmetadata_hooked_destroy<pmetadata_format_populator>;
    p->head.is_target = is_target;
    p->head.check_update = pmetadata_check_update_new_only;
    p->head.check_stored_object = pmetadata_check_stored_object_none;
    p->head.populate = populate;
    p->head.add_hook = pmetadata_hooked_add_hook<pmetadata_format_populator>;
    p->head.remove_hook = pmetadata_hooked_remove_hook<pmetadata_format_populator>;
    p->head.is_mime_type_supported = is_mime_type_supported;
    p->head.get_protocol_info_list = get_protocol_info_list;
    p->head.is_upload_mime_type_supported = is_upload_mime_type_supported;
    p->head.get_upload_profile_list = get_upload_profile_list;
    p->head.set_parameter = set_parameter;
    p->head.get_parameter = get_parameter;
    return &p->head;
}

pu_bool pmetadata_format_populator_finish(pmetadata_populator *populator, pmedia_metadata *metadata,
                                          xmlDoc *doc) {
    return pmetadata_hooked_finish<pmetadata_format_populator>(populator, metadata, doc);
}

xmlNode *pmetadata_format_find_item(xmlDoc *doc) {
    return pmetadata_find_item(doc);
}

pu_bool pmetadata_format_is_type(const pmedia_metadata *metadata, const char *type_id) {
    return metadata != nullptr && metadata->type_id != nullptr &&
           strcmp(metadata->type_id, type_id) == 0;
}

pu_bool pmetadata_format_get_source_size(pmedia_metadata *metadata, uint64_t *size) {
    *size = 0;
    // metadata must not be NULL. The size is read before the destructor closes the source on
    // return; if the open fails, size stays 0.
    opened_source source(metadata->source);
    return source.size(size);
}

pu_bool pmetadata_format_set_text(xmlNode *item, const char *name, const char *text) {
    // Blank text leaves an element that is already there as it was; it does not clear it.
    return !has_text(text) || pav_xml_set_element(item, name, text, true) != nullptr;
}

pu_bool pmetadata_format_append_text(xmlNode *item, const char *name, const char *text) {
    return !has_text(text) || pav_xml_add_element(item, name, text) != nullptr;
}

pu_bool pmetadata_format_set_number(xmlNode *item, const char *name, uint64_t value, uint64_t max) {
    // Leaving a number out is a success. With a max of 4294967295, the value 4294967296 is
    // skipped, where its low 32 bits would have read 0.
    if (value == 0 || value > max) return true;
    // The largest 64-bit value has 20 digits; the formatter returns the length and the terminator
    // is added here.
    char text[24];
    text[pu_str_fmt_uint64(text, value)] = '\0';
    return pav_xml_set_element(item, name, text, true) != nullptr;
}

xmlNode *pmetadata_format_set_res(xmlNode *item, const char *format, const char *profile) {
    if (format == nullptr) return nullptr;
    // Format "video/mpeg" with profile "X" gives "*:*:video/mpeg:DLNA.ORG_PN=X;DLNA.ORG_CI=0";
    // without a profile the PN part and its semicolon vanish.
    std::string info = std::string("*:*:") + format + ":";
    if (profile != nullptr) info += std::string("DLNA.ORG_PN=") + profile + ";";
    info += "DLNA.ORG_CI=0";
    xmlNode *res = pav_xml_set_element(item, "res", "", true);
    // When only the attribute fails, the res element is already in the item, so NULL does not mean
    // that the item is unchanged.
    if (res == nullptr || !pav_xml_set_attribute(res, "protocolInfo", info.c_str())) return nullptr;
    return res;
}

pu_bool pmetadata_format_res_number(xmlNode *res, const char *name, uint64_t value, uint64_t max) {
    if (value == 0 || value > max) return true;
    char text[24];
    text[pu_str_fmt_uint64(text, value)] = '\0';
    return pav_xml_set_attribute(res, name, text);
}

pu_bool pmetadata_format_res_duration(xmlNode *res, uint64_t msec) {
    // Makes the narrowing cast below lossless; the limit is about 49.7 days.
    if (msec == 0 || msec > PMETADATA_FORMAT_U32_MAX) return true;
    char text[PAV_DIDL_DURATION_MAX + 1];
    text[pav_didl_duration_fmt(text, static_cast<uint32_t>(msec))] = '\0';
    return pav_xml_set_attribute(res, "duration", text);
}

pu_bool pmetadata_format_res_resolution(xmlNode *res, uint64_t width, uint64_t height) {
    // Both sides are judged together: 1920 by 0 writes no resolution at all.
    if (width == 0 || height == 0 || width > PMETADATA_FORMAT_U32_MAX ||
        height > PMETADATA_FORMAT_U32_MAX) {
        return true;
    }
    char text[PAV_DIDL_RESOLUTION_MAX + 1];
    text[pav_didl_resolution_fmt(text, static_cast<uint32_t>(width),
                                 static_cast<uint32_t>(height))] = '\0';
    return pav_xml_set_attribute(res, "resolution", text);
}

pu_bool pmetadata_format_per_second(uint64_t bytes, uint64_t msec, uint64_t *out) {
    if (msec == 0) return false;
    // Splitting first avoids the overflow of bytes * 1000. For 5000 bytes in 1500 ms, whole is 3,
    // rest 500 and part 333, which gives 3333 bytes per second.
    const uint64_t whole = bytes / msec;
    const uint64_t rest = bytes % msec;
    // Guards both multiplications by 1000. As rest is below msec, its test can fail only for an
    // msec beyond that same limit.
    if (whole > PMETADATA_FORMAT_U64_MAX / 1000 || rest > PMETADATA_FORMAT_U64_MAX / 1000) {
        return false;
    }
    const uint64_t part = rest * 1000 / msec;
    // part is below 1000, so the subtraction cannot wrap, while testing the sum itself could. out
    // is not written when false is returned.
    if (whole * 1000 > PMETADATA_FORMAT_U64_MAX - part) return false;
    *out = whole * 1000 + part;
    return true;
}

pu_bool pmetadata_format_utf8_or_latin1(const char *text, char **out) {
    *out = nullptr;
    // True with out still NULL tells the caller to use text itself, here and for valid UTF-8.
    if (text == nullptr) return true;
    const size_t length = strlen(text);
    size_t n = 0;
    bool valid = true;
    // Steps from character to character; the test for n > 0 keeps a zero length from looping
    // forever.
    for (size_t i = 0; i < length && valid; i += n) {
        valid = pu_utf8_get_char_length(text + i, length - i, &n) && n > 0;
    }
    if (valid) return true;
    // Every byte becomes at most two.
    char *converted = static_cast<char *>(pu_alloc_zero(length * 2 + 1));
    if (converted == nullptr) return false;
    // One bad sequence makes the whole text Latin-1, its valid UTF-8 parts included. "Caf"
    // followed by byte E9 becomes "Caf" followed by C3 A9.
    const char *in = text;
    size_t in_left = length;
    char *o = converted;
    // Leaves the last byte of the zeroed buffer out of reach, so the result is terminated.
    size_t out_left = length * 2;
    // Input left over counts as failure, so no shortened text is returned.
    if (!pcu_convert(pcu_charset_utf8(), pcu_charset_iso88591(), &in, &in_left, &o, &out_left) ||
        in_left != 0) {
        pu_alloc_free(converted);
        return false;
    }
    *out = converted;
    return true;
}
