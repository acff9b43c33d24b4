// Helpers shared by the format populators.
#include "metadata/pmetadata_format_support.h"

#include <string.h>

#include "av/pav_didl_format.h"
#include "av/pav_xml.h"
#include "media/mpeg/pmedia_mpeg_ts_source.h"
#include "metadata/pmetadata_populator.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml_dom.h"

namespace {

// Offers populators the steps they have in common: finding the item, writing numbers, durations
// and text into it, asking a source for its kind and size, and bringing tag dates into one form.
// Sources are told apart by comparing type id strings, and a cast to a concrete source type
// follows only after such a match. Text passes through a cleaning step before it enters the
// document, so that the XML can be read back. A quiet head supplies refusing entries for
// populators that offer no MIME types, lists or parameters.
bool type_is(const pmedia_source *source, const char *type_id) {
    return source != nullptr && source->type_id != nullptr && strcmp(source->type_id, type_id) == 0;
}

}  // namespace

xmlNode *pmetadata_find_item(xmlDoc *doc) {
    // A NULL document and one without a root both end in NULL.
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    return root != nullptr ? pav_xml_find_element(root->children, "item") : nullptr;
}

xmlNode *pmetadata_set_first_res(xmlNode *item) {
    // An existing first res is reused with its text emptied, so populating again does not add
    // another.
    return pav_xml_set_element(item, "res", "", true);
}

// Unlike pmetadata_format_res_number, this writes 0 as well and knows no upper limit; the caller
// decides whether the value means anything.
pu_bool pmetadata_set_uint_attribute(xmlNode *element, const char *name, uint64_t value) {
    char text[24];
    text[pu_str_fmt_uint64(text, value)] = '\0';
    return pav_xml_set_attribute(element, name, text);
}

pu_bool pmetadata_set_duration_attribute(xmlNode *element, uint64_t ms) {
    if (ms > UINT32_MAX) return true;
    char text[PAV_DIDL_DURATION_MAX + 1];
    text[pav_didl_duration_fmt(text, static_cast<uint32_t>(ms))] = '\0';
    return pav_xml_set_attribute(element, "duration", text);
}

pu_bool pmetadata_set_resolution_attribute(xmlNode *element, uint32_t width, uint32_t height) {
    char text[PAV_DIDL_RESOLUTION_MAX + 1];
    text[pav_didl_resolution_fmt(text, width, height)] = '\0';
    return pav_xml_set_attribute(element, "resolution", text);
}

// Writes 0 too, unlike pmetadata_format_set_number.
pu_bool pmetadata_set_uint_element(xmlNode *item, const char *name, uint64_t value) {
    char text[24];
    text[pu_str_fmt_uint64(text, value)] = '\0';
    return pav_xml_set_element(item, name, text, true) != nullptr;
}

pu_bool pmetadata_is_ts_source(const pmedia_source *source) {
    return type_is(source, pmedia_mpeg_ts_source_file_get_type_id()) ||
           type_is(source, pmedia_mpeg_ts_source_memory_get_type_id()) ||
           type_is(source, pmedia_mpeg_ts_source_push_get_type_id());
}

pu_bool pmetadata_source_get_size(pmedia_source *source, uint64_t *size) {
    if (source == nullptr) return false;
    if (pmetadata_is_ts_source(source)) {
        // The cast holds only because the type id matched one of the three transport stream
        // sources. These are asked for their content size through their own entry, not through the
        // general get_size.
        auto *ts = reinterpret_cast<pmedia_mpeg_ts_source *>(source);
        return ts->get_content_size(ts, size);
    }
    return source->get_size(source, size);
}

pu_bool pmetadata_is_existing_file_source(const pmedia_source *source) {
    // Must come before the path is read, since the getter is meant for file sources.
    if (!type_is(source, pmedia_file_source_get_type_id())) return false;
    const char *path = pmedia_file_source_get_path(source);
    return path != nullptr && pu_file_is_file(path);
}

// The result tells whether anything was replaced, not whether the call succeeded; out holds the
// complete text either way. text must not be NULL.
pu_bool pmetadata_clean_text(const char *text, std::string *out) {
    out->clear();
    bool changed = false;
    const size_t length = strlen(text);
    for (size_t i = 0; i < length;) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = 0;
        // XML 1.0 allows no control characters below 0x20 except tab, line feed and carriage
        // return. They are valid one-byte UTF-8, so this test has to come before the decoder's.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out->push_back(' ');
            changed = true;
            n = 1;
        } else if (pu_utf8_get_char_length(text + i, length - i, &n)) {
            // U+FFFE and U+FFFF are well-formed UTF-8 but no XML character: a document that
            // holds them cannot be read back.
            const bool non_character = n == 3 && c == 0xEF &&
                                       static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                                       (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE;
            // The mask 0xFE drops the lowest bit, so the one comparison matches both BE and BF as
            // third byte. The replacement is U+FFFD.
            if (non_character) {
                out->append("\xEF\xBF\xBD");
                changed = true;
            } else {
                out->append(text + i, n);
            }
        } else {
            out->append("\xEF\xBF\xBD");
            changed = true;
            // Only the offending byte is skipped, so decoding resumes at the next one: "a", FF,
            // "b" becomes "a", U+FFFD, "b".
            n = 1;
        }
        i += n;
    }
    return changed;
}

pu_bool pmetadata_set_text_element(xmlNode *parent, const char *name, const char *text,
                                   pu_bool append) {
    // Declared outside the if because text may point into it until the element is written.
    std::string cleaned;
    // Text that needed no change is written from the caller's own pointer. Blank text is written
    // too, unlike in pmetadata_format_set_text.
    if (pmetadata_clean_text(text, &cleaned)) text = cleaned.c_str();
    return append ? pav_xml_add_element(parent, name, text) != nullptr
                  : pav_xml_set_element(parent, name, text, true) != nullptr;
}

pu_bool pmetadata_is_post_populate(const char *hook_type) {
    return hook_type != nullptr &&
           strcmp(hook_type, pmetadata_populator_hook_type_post_populate()) == 0;
}

int32_t pmetadata_check_update_new_only(pmetadata_populator *, pmedia_source *, const char *,
                                        xmlDoc *, int32_t existing) {
    // An existing value of 0 stands for a new object; any other value leaves the stored one alone,
    // even if its file has changed.
    return existing == 0 ? pmetadata_check_update_update : pmetadata_check_update_none;
}

namespace {

// Serves both the MIME type and the upload MIME type entry, which share a signature.
pu_bool no_mime_type(pmetadata_populator *, const char *) {
    return false;
}

// Returns false without touching the list.
pu_bool no_list(pmetadata_populator *, const char *, pu_str_array *) {
    return false;
}

pu_bool no_set_parameter(pmetadata_populator *, const char *, const void *) {
    return false;
}

pu_bool no_get_parameter(pmetadata_populator *, const char *, const void **) {
    return false;
}

}  // namespace

void pmetadata_populator_quiet_head_init(pmetadata_populator *populator, const char *id) {
    // Has to run first, so that the refusing entries below are not overwritten by it.
    pmetadata_populator_head_init(populator, id);
    populator->is_mime_type_supported = no_mime_type;
    populator->get_protocol_info_list = no_list;
    populator->is_upload_mime_type_supported = no_mime_type;
    populator->get_upload_profile_list = no_list;
    populator->set_parameter = no_set_parameter;
    populator->get_parameter = no_get_parameter;
    populator->internal_resource_enabled = 0;
}

void pmetadata_populator_log_out_of_memory(const char *tag, const char *what) {
    pu_log_ev(tag, "out of memory for the %s", what);
}

pu_bool pmetadata_tag_date_normalize(const char *text, char *out) {
    // The length test makes sure that four characters exist before they are read as the year.
    if (text == nullptr || out == nullptr || strlen(text) < 4) return false;
    auto digits = [](const char *t, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
        }
        return true;
    };
    if (!digits(text, 4)) return false;
    const size_t length = strlen(text);
    // Missing parts fall back to the first: "1999" becomes "1999-01-01" and "1999-05" becomes
    // "1999-05-01".
    std::string month = "01", day = "01";
    // A part of another shape is ignored, not refused: "1999-5" and "1999/05/17" both give
    // "1999-01-01". The day is looked at only after a month was taken, and text after the tenth
    // character is dropped.
    if (length >= 7 && text[4] == '-' && digits(text + 5, 2)) {
        month.assign(text + 5, 2);
        if (length >= 10 && text[7] == '-' && digits(text + 8, 2)) day.assign(text + 8, 2);
    }
    const int m = (month[0] - '0') * 10 + (month[1] - '0');
    const int d = (day[0] - '0') * 10 + (day[1] - '0');
    // Two digits out of range do refuse the date: "1999-00-00" returns false and does not fall
    // back to January.
    if (m < 1 || m > 12 || d < 1 || d > 31) return false;
    const std::string full = std::string(text, 4) + "-" + month + "-" + day;
    // The range test lets "1999-02-31" through, so the normalizer has the last word; out must have
    // room for what it writes.
    return pav_didl_date_normalize(full.c_str(), out);
}
