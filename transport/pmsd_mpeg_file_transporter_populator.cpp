// The MPEG file transporter populator on the shared format-populator frame: the protocolInfo
// rewrite, the DLNA.ORG_OP decision and the side-file link.
#include "transport/pmsd_mpeg_file_transporter_populator.h"

#include <string.h>

#include <string>

#include "av/pav_didl_format.h"
#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/mpeg/pmedia_mpeg.h"
#include "metadata/pmetadata_format_populator.h"
#include "metadata/pmetadata_resource_url.h"
#include "transport/pmsd_mpeg_stream_type.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Turns the res of an MPEG item into one the file transporter can serve, and extends lists of
// protocolInfo strings to match. Both jobs go through one text rewrite that replaces the seek
// parameter and reports whether the profile is Japanese. For an item, populate collects the res
// attributes, lets the rewrite and then a probe of the file settle the parameter, writes the
// attributes back and hands over to the shared finish step. For a list no file is at hand, so the
// profile alone decides.
constexpr const char *kId = "05921214-dd50-496e-b78f-0e6cbb7ffcbe";
constexpr const char *kTag = "pmsd_mpeg_file_transporter_populator";
// Must stay equal to kName of the MPEG file transporter, since this is the label written into the
// res.
constexpr const char *kTransporter = "mpeg_file";
constexpr const char *kPn = "DLNA.ORG_PN=";
constexpr const char *kOp = "DLNA.ORG_OP=";
// Profile values longer than this are not compared.
constexpr size_t kProfileMax = 126;

const char *const kJapaneseProfiles[] = {"MPEG_TS_JP_T", "MPEG_TS_SD_JP_MPEG1_L2_T",
                                         "AVC_TS_JP_AAC_T"};

bool starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool is_japanese(const char *value, size_t length) {
    if (length > kProfileMax) return false;
    for (const char *p : kJapaneseProfiles) {
        // The value is not terminated at its end, as further parameters may follow, so the lengths
        // must agree before the characters are compared. "MPEG_TS_JP_T;DLNA.ORG_OP=01" is passed
        // with length 12 and matches, while a longer name that merely begins the same does not.
        if (strlen(p) == length && strncmp(value, p, length) == 0) return true;
    }
    return false;
}

// The text after the third unescaped ':', or NULL.
const char *fourth_field(const char *text) {
    int colons = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        // An escaped character is stepped over, so "\:" does not count as a separator. A lone
        // backslash at the very end is treated as plain text; skipping past it would carry the
        // loop beyond the terminator.
        if (*p == '\\' && p[1] != '\0') {
            ++p;
        } else if (*p == ':' && ++colons == 3) {
            return p + 1;
        }
    }
    return nullptr;
}

// True when the fourth field, unescaped, is "*".
bool names_no_parameter(const char *protocol_info) {
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    const char *fourth = pav_protocol_info_parse(&info, protocol_info)
                             ? pav_protocol_info_get_additional_info(&info)
                             : nullptr;
    // Compared before info is freed, because the field may point into it.
    const bool star = fourth != nullptr && strcmp(fourth, "*") == 0;
    pav_protocol_info_free(&info);
    return star;
}

pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    xmlNode *item = pmetadata_format_find_item(doc);
    xmlNode *res = item != nullptr ? pav_xml_find_element(item->children, "res") : nullptr;
    pu_uchar_array id, duration_text, bitrate_text, info, rewritten, url;
    for (pu_uchar_array *a : {&id, &duration_text, &bitrate_text, &info, &rewritten, &url})
        pu_uchar_array_init(a);
    // Frees the six arrays on every return below. They are initialised before the guard exists, so
    // it never frees an array that was not set up.
    struct release {
        pu_uchar_array *arrays[6];
        ~release() {
            for (pu_uchar_array *a : arrays) pu_array_free(a);
        }
    } guard{{&id, &duration_text, &bitrate_text, &info, &rewritten, &url}};

    // The type id is checked first because the path getter applies only to a file source; any
    // other source leaves path null and fails the populate.
    const bool file = metadata->source != nullptr && metadata->source->type_id != nullptr &&
                      strcmp(metadata->source->type_id, pmedia_file_source_get_type_id()) == 0;
    const char *path = file ? pmedia_file_source_get_path(metadata->source) : nullptr;
    const char *object_id =
        item != nullptr ? pav_xml_get_attribute_value2(item, "id", &id) : nullptr;
    if (res == nullptr || object_id == nullptr || path == nullptr) return false;

    uint32_t duration = 0;
    const char *d = pav_xml_get_attribute_value2(res, "duration", &duration_text);
    // A duration that does not parse counts as 0, as does a bitrate below. Either one skips the
    // probe and leaves the value at "01" instead of failing.
    if (d != nullptr && pav_didl_duration_scan(d, &duration) == 0) duration = 0;
    uint32_t bitrate = 0;
    const char *b = pav_xml_get_attribute_value2(res, "bitrate", &bitrate_text);
    if (b != nullptr && pu_str_scan_uint32(b, &bitrate) == 0) bitrate = 0;
    const char *protocol_info = pav_xml_get_attribute_value2(res, "protocolInfo", &info);
    if (protocol_info == nullptr) return false;

    // Whether the profile is a Japanese broadcast one decides before the file is read.
    pu_bool japanese = false;
    // Called for the flag and to reject a text with fewer than four fields before any file access;
    // the second call produces the text that is stored.
    if (!pmsd_mpeg_file_transporter_populator_rewrite(protocol_info, "01", &rewritten, &japanese))
        return false;
    const char *op = "01";
    // The probe comes last so that the cheaper tests can spare it. With bitrate 0, for example,
    // the file is not opened here and op stays "01".
    if (bitrate != 0 && duration != 0 && !japanese &&
        !pmsd_mpeg_file_transporter_get_op_value(path, duration, &op)) {
        pu_log_wv(kTag, "cannot probe %s", path);
        return false;
    }
    if (!pmsd_mpeg_file_transporter_populator_rewrite(protocol_info, op, &rewritten, nullptr) ||
        !pav_xml_set_attribute(res, "protocolInfo", pu_uchar_array_str(&rewritten))) {
        return false;
    }
    const std::string side_file = std::string(path) + ".ifo";
    // Without a side file the res simply gets no link, but a side file whose URL cannot be built
    // or stored fails the populate. By then doc already holds the new protocolInfo.
    if (pu_file_is_file(side_file.c_str()) &&
        (!pmetadata_make_resource_url(populator->resource_url_base, object_id, nullptr, "ifo",
                                      &url) ||
         !pav_xml_set_attribute(res, "dlna:ifoFileURI", pu_uchar_array_str(&url)))) {
        return false;
    }
    if (!pav_xml_set_attribute(res, "pemra:transporter", kTransporter)) return false;
    return pmetadata_format_populator_finish(populator, metadata, doc);
}

pu_bool get_protocol_info_list(pmetadata_populator *, const char *, pu_str_array *list) {
    // The count is taken once and the copies gather in an array of their own, so a failure inside
    // the loop leaves list untouched. Two strings given become four: the originals, then their
    // copies.
    const uint32_t n = pu_array_count(&list->list);
    pu_str_array copies;
    pu_str_array_init(&copies);
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    bool ok = true;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char *given = pu_str_array_get_pos(list, i);
        pu_bool japanese = false;
        // The first rewrite is needed to learn whether the profile is Japanese; if it is, the
        // second replaces the text with one that says "01".
        ok = given != nullptr &&
             pmsd_mpeg_file_transporter_populator_rewrite(given, "11", &text, &japanese) &&
             (!japanese ||
              pmsd_mpeg_file_transporter_populator_rewrite(given, "01", &text, nullptr)) &&
             pu_str_array_cato(&copies, pu_uchar_array_str(&text));
    }
    ok = ok && pu_str_array_cat(list, &copies);
    pu_str_array_free(&copies);
    pu_array_free(&text);
    return ok;
}

const pmetadata_format_populator_ops kOps = {
    pmedia_mpeg_is_mime_type_supported, populate, get_protocol_info_list, nullptr, nullptr,
};

}  // namespace

pmetadata_populator *pmsd_mpeg_file_transporter_populator_create(void) {
    return pmetadata_format_populator_create(kId, &kOps, kTag);
}

const char *pmsd_mpeg_file_transporter_populator_get_id(void) {
    return kId;
}

// The text is rebuilt from left to right: the first three fields, the profile, the new value, then
// what remains. With op "11", "http-get:*:video/mpeg:DLNA.ORG_PN=X;DLNA.ORG_OP=01;DLNA.ORG_CI=0"
// keeps everything up to "X;", drops "DLNA.ORG_OP=01;", and ends in
// "DLNA.ORG_OP=11;DLNA.ORG_CI=0". The flag is cleared first, so it is defined even when the call
// fails.
pu_bool pmsd_mpeg_file_transporter_populator_rewrite(const char *protocol_info, const char *op,
                                                     pu_uchar_array *out, pu_bool *japanese) {
    if (japanese != nullptr) *japanese = false;
    if (protocol_info == nullptr || op == nullptr || out == nullptr) return false;
    const char *f = fourth_field(protocol_info);
    if (f == nullptr) return false;
    // The length reaches just past the third colon, so the separator is copied along and the
    // fourth field can be appended directly.
    std::string text(protocol_info, static_cast<size_t>(f - protocol_info));
    // "*" names no parameter, however it is escaped: nothing of it is kept.
    const char *rest = names_no_parameter(protocol_info) ? "" : f;
    if (starts_with(rest, kPn)) {
        const char *value = rest + strlen(kPn);
        const size_t length = strcspn(value, ";");
        if (japanese != nullptr) *japanese = is_japanese(value, length);
        text.append(rest, strlen(kPn) + length);
        text += ';';
        // The separator was already written above, so the one in the input is skipped, if there is
        // one. A profile that ends the text leaves rest empty.
        rest = value + length;
        if (*rest == ';') ++rest;
    }
    if (starts_with(rest, kOp)) {
        rest += strcspn(rest, ";");
        if (*rest == ';') ++rest;
    }
    text += kOp;
    text += op;
    // A separator is added only when parameters follow, so the result does not end in a stray ';'
    // after the new value.
    if (*rest != '\0') {
        text += ';';
        text += rest;
    }
    return pu_uchar_array_copys0(out, text.c_str());
}
