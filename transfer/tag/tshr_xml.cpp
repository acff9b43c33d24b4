// The tag document's names, its empty document, the writing conventions of its writers and
// the ids of converted tags (see tshr_xml.h).
#include "transfer/tag/tshr_xml.h"

#include <stdlib.h>
#include <string.h>

#include "av/pav_didl_format.h"
#include "util/pu_log.h"
#include "util/pu_uuid.h"
#include "util/pu_xml.h"

namespace {

// Builds tag documents piece by piece at the end of a caller's buffer. The small writers for
// indentation, start tags, end tags and leaves are combined by tshr_xml_make_empty and serve other
// writers too. Many append results are ignored on the way, because a failure stays visible in
// out->failed, which the closing call tests. Nothing is emptied first, so what the buffer already
// holds stays in front.
constexpr const char *kTag = "tshr_xml";
constexpr const char *kLineEnd = "\r\n";

// Read once, so that every id of one run is made the same way.
bool test_ids() {
    // A function-local static is initialized once even when threads race, so the warning appears
    // once and later changes to the environment have no effect. Only presence counts: an empty
    // value or "0" switches it on too.
    static const bool set = [] {
        const bool on = getenv(TSHR_XML_TEST_VARIABLE) != nullptr;
        if (on)
            pu_log_wv(kTag, "%s is set: every converted tag gets the id \"%s\"",
                      TSHR_XML_TEST_VARIABLE, TSHR_XML_TAG_ID_PREFIX);
        return on;
    }();
    return set;
}

}  // namespace

const char *ptshrsc_cds_urn_tshr(void) {
    return "urn:schemas-harlok-com:tshr-1-0";
}
const char *ptshrsc_cds_element_name_tshr(void) {
    return "TSHR";
}
const char *ptshrsc_cds_element_name_tag_list(void) {
    return "tagList";
}
const char *ptshrsc_cds_element_name_tag(void) {
    return "tag";
}
const char *ptshrsc_cds_element_name_pos_time(void) {
    return "posTime";
}

pu_bool tshr_xml_cat_declaration(pu_uchar_array *out) {
    pu_uchar_array_cats(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    return pu_uchar_array_cats(out, kLineEnd) && !out->failed;
}

pu_bool tshr_xml_cat_root_start(pu_uchar_array *out) {
    // With false the start tag stays open for the namespace declarations; the ">" is added by hand
    // below.
    pu_xml_element_start(out, ptshrsc_cds_element_name_tshr(), false);
    pu_xml_ns_cat(out, nullptr, ptshrsc_cds_urn_tshr());
    pu_xml_ns_cat(out, "dc", TSHR_XML_URN_DC);
    pu_uchar_array_cats(out, ">");
    return pu_uchar_array_cats(out, kLineEnd) && !out->failed;
}

pu_bool tshr_xml_make_empty(pu_uchar_array *out, const char *item_id) {
    tshr_xml_cat_declaration(out);
    tshr_xml_cat_root_start(out);
    tshr_xml_indent(out, 1);
    pu_xml_element_start(out, "item", false);
    pu_xml_attribute_cat(out, "id", item_id ? item_id : "");
    pu_uchar_array_cats(out, ">");
    pu_uchar_array_cats(out, kLineEnd);
    tshr_xml_cat_start(out, 2, ptshrsc_cds_element_name_tag_list());
    tshr_xml_cat_end(out, 2, ptshrsc_cds_element_name_tag_list());
    tshr_xml_cat_end(out, 1, "item");
    // This call's indentation step tests out->failed even at level 0, so a failure in any append
    // above makes the result false.
    return tshr_xml_cat_end(out, 0, ptshrsc_cds_element_name_tshr());
}

pu_bool tshr_xml_make_tag_id(pu_uchar_array *out) {
    return tshr_xml_cat_tag_id(out) && pu_uchar_array_cat0(out);
}

// The prefix goes in before the UUID is made, so after a failure out may already end in "uuid:";
// its content counts only when the result is true.
pu_bool tshr_xml_cat_tag_id(pu_uchar_array *out) {
    if (!pu_uchar_array_cats(out, TSHR_XML_TAG_ID_PREFIX)) return false;
    if (test_ids()) return true;
    uint8_t uuid[PU_UUID_SIZE];
    char text[PU_UUID_TEXT_LENGTH];
    if (!pu_uuid_create(uuid)) {
        pu_log_e(kTag, "no UUID for a new tag id");
        return false;
    }
    // Appended by the returned length, so text needs no room for a NUL.
    return pu_array_catn(out, text, static_cast<uint32_t>(pu_uuid_fmt(text, uuid)));
}

// kSpaces covers 8 levels, so deeper ones take several rounds: n = 10 appends 16 spaces, then 4.
pu_bool tshr_xml_indent(pu_uchar_array *out, uint32_t n) {
    static const char kSpaces[] = "                ";
    while (n > 0) {
        const uint32_t step = n < 8 ? n : 8;
        pu_array_catn(out, kSpaces, 2 * step);
        n -= step;
    }
    return !out->failed;
}

pu_bool tshr_xml_cat_text(pu_uchar_array *out, pu_uchar_array *text) {
    if (!pu_uchar_array_cat0(text)) return false;
    pu_xml_encode_cat(out, pu_uchar_array_str(text));
    // The NUL ends the text for the encoder only; the accumulator keeps its length.
    pu_uchar_array_remove0(text);
    return !out->failed;
}

pu_bool tshr_xml_cat_leaf(pu_uchar_array *out, uint32_t level, const char *name, const char *text) {
    return tshr_xml_indent(out, level) && pu_xml_element_cat(out, name, text);
}

pu_bool tshr_xml_cat_start(pu_uchar_array *out, uint32_t level, const char *name) {
    tshr_xml_indent(out, level);
    pu_xml_element_start(out, name, true);
    return pu_uchar_array_cats(out, kLineEnd) && !out->failed;
}

pu_bool tshr_xml_cat_end(pu_uchar_array *out, uint32_t level, const char *name) {
    // Unlike tshr_xml_cat_start, no line end is added here; that is left to pu_xml_element_end.
    return tshr_xml_indent(out, level) && pu_xml_element_end(out, name);
}

pu_bool tshr_xml_scan_pos_time(const char *text, uint32_t *msec) {
    // Any non-zero result of the parser is success, so text after the time is not checked here.
    return text != nullptr && *text != '\0' && pav_didl_duration_scan(text, msec) != 0;
}

pu_bool tshr_xml_cat_pos_time(pu_uchar_array *out, uint32_t msec) {
    char buffer[PAV_DIDL_DURATION_MAX + 1];
    const size_t n = pav_didl_duration_fmt(buffer, msec);
    // A length of 0 means the time could not be formatted. For example, 3723000 ms is written as
    // 1:02:03, and 3723045 ms as 1:02:03.045.
    return n > 0 && pu_array_catn(out, buffer, static_cast<uint32_t>(n));
}
