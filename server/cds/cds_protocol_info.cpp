// SourceProtocolInfo and the upload profiles of the ContentDirectory entity: built from what
// the populators produce for the shared MIME types, merged with the protocolInfo values of
// objects that clients created (kept in a small file across restarts), and handed to the
// ConnectionManager whenever they change. Entries differing only in their DLNA operation,
// conversion and flag parameters are merged into one.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "av/pav_dlna.h"
#include "server/base/dms_file.h"
#include "server/cds/cds_entity.h"
#include "server/cds/cds_entity_private.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_param.h"

namespace {

// Builds and updates the CSV text of SourceProtocolInfo and the list of upload profiles, both held
// in g_cds. Everything passes through cds_merge_protocol_info, which folds one value into a list.
// cds_refresh_media_lists rebuilds from the populators and then merges in the created values,
// while set_created_protocol_info adds new created values to the existing text and saves them.
// Both ways replace the shared text and call the hook under protocol_info_lock; the upload
// profiles are rebuilt under a lock of their own.
constexpr const char *kTag = "pmsd_cds_entity";
constexpr uint32_t kListReserve = 18432;
constexpr uint32_t kAnswerReserve = 14336;
constexpr size_t kReadBlock = 512;

// Holds one protocolInfo value split into its fields and DLNA parameters. The destructor frees
// both, so the early exits in cds_merge_protocol_info need no clean-up. Strings obtained from it
// are used only while the object lives.
struct parsed_info {
    parsed_info() {
        pav_protocol_info_init(&fields);
        pav_dlna_params_init(&params);
    }
    ~parsed_info() {
        pav_protocol_info_free(&fields);
        pav_dlna_params_free(&params);
    }
    // The order matters: the DLNA parameters are parsed from the fourth field, which exists only
    // after the first call has succeeded.
    bool parse(const char *text) {
        return pav_protocol_info_parse(&fields, text) &&
               pav_dlna_params_parse(&params, pav_protocol_info_get_additional_info(&fields));
    }
    const char *param(const char *name) {
        return pu_param_get_value_by_name(pav_dlna_params_get_param(&params), name);
    }
    pav_protocol_info fields;
    pav_dlna_params params;
};

// Two nulls are equal and a null differs from any text, so a value without a profile name matches
// only entries that have none either.
bool same_text(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

bool has_pn(const char *text) {
    return strstr(text, "DLNA.ORG_PN") != nullptr;
}

// Values with a DLNA profile name go to the front of the list and the others to the end, so
// clients see the profiled ones first. added, when given, receives the value as stored, which may
// be a merged one.
bool insert(pu_str_array *list, const char *value, pu_str_array *added) {
    const bool ok =
        has_pn(value) ? pu_str_array_inserto(list, value, 0) : pu_str_array_cato(list, value);
    return ok && (added == nullptr || pu_str_array_cato(added, value));
}

// Per position, "1" when either value has "1" there.
std::string or_digits(const char *a, const char *b, size_t width) {
    // The result has exactly width digits: "01" and "10" with width 2 give "11", and "1" with an
    // empty text gives "10". Missing positions and characters other than "1" count as "0";
    // anything past width is dropped.
    std::string out;
    for (size_t i = 0; i < width; ++i) {
        const bool one = (i < strlen(a) && a[i] == '1') || (i < strlen(b) && b[i] == '1');
        out += one ? '1' : '0';
    }
    return out;
}

// Reads at most 8 digits, which is what 32 bits hold, so value cannot overflow. It stops at the
// first character that is not a hex digit; "1f" gives 0x1f, without padding on the right.
uint32_t leading_hex(const char *text) {
    uint32_t value = 0;
    for (size_t i = 0; i < 8 && text[i] != '\0'; ++i) {
        const char c = text[i];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            break;
        }
        value = value * 16 + digit;
    }
    return value;
}

// Only the first 8 digits are combined: 01500000 and 00200000 give 01700000, in lower case.
// Whatever follows them is taken from e, the entry already in the list; the rest of p is ignored.
std::string merge_flags(const char *e, const char *p) {
    char head[9];
    static const char kHex[] = "0123456789abcdef";
    uint32_t value = leading_hex(e) | leading_hex(p);
    // Filled from the right, since the lowest four bits are the last digit; small values get
    // leading zeros.
    for (int i = 7; i >= 0; --i) {
        head[i] = kHex[value & 0xf];
        value >>= 4;
    }
    head[8] = '\0';
    return std::string(head) + (strlen(e) > 8 ? e + 8 : "");
}

// The value of parameter name when only one of the two has it, the merge when both do.
void merge_param(std::string &out, const char *name, const char *e, const char *p,
                 std::string (*both)(const char *, const char *)) {
    // A parameter that neither value has is left out. One that only a single value has is copied
    // unchanged, without passing through both. The trailing semicolon is taken off by
    // merged_value.
    if (e == nullptr && p == nullptr) return;
    out += name;
    out += "=";
    out += e == nullptr ? p : p == nullptr ? e : both(e, p);
    out += ";";
}

// Expects e and p to agree on protocol, network, content format and profile name, which the caller
// has checked, and so takes these from e. Parameters are written in a fixed order: profile,
// operation, conversion, flags, then the others of e. Other parameters found only in p are not
// carried over.
std::string merged_value(parsed_info &e, parsed_info &p) {
    std::string out = std::string(pav_protocol_info_get_protocol(&e.fields)) + ":" +
                      pav_protocol_info_get_network(&e.fields) + ":" +
                      pav_protocol_info_get_content_format(&e.fields) + ":";
    const size_t fourth = out.size();
    if (const char *pn = e.param("DLNA.ORG_PN")) out += std::string("DLNA.ORG_PN=") + pn + ";";
    merge_param(out, "DLNA.ORG_OP", e.param("DLNA.ORG_OP"), p.param("DLNA.ORG_OP"),
                [](const char *a, const char *b) { return or_digits(a, b, 2); });
    merge_param(out, "DLNA.ORG_CI", e.param("DLNA.ORG_CI"), p.param("DLNA.ORG_CI"),
                [](const char *a, const char *b) { return or_digits(a, b, 1); });
    merge_param(out, "DLNA.ORG_FLAGS", e.param("DLNA.ORG_FLAGS"), p.param("DLNA.ORG_FLAGS"),
                merge_flags);
    const pu_param *params = pav_dlna_params_get_param(&e.params);
    const uint32_t n = pu_param_length(params);
    for (uint32_t i = 0; i < n; ++i) {
        const char *name = pu_param_get_name(params, static_cast<int32_t>(i));
        // These four have been written above; copying them again would put them in the value
        // twice.
        if (strcmp(name, "DLNA.ORG_PN") == 0 || strcmp(name, "DLNA.ORG_OP") == 0 ||
            strcmp(name, "DLNA.ORG_CI") == 0 || strcmp(name, "DLNA.ORG_FLAGS") == 0) {
            continue;
        }
        out += std::string(name) + "=" + pu_param_get_value(params, static_cast<int32_t>(i)) + ";";
    }
    // Nothing after the third colon means there were no parameters, and the fourth field must then
    // be an asterisk. Otherwise the last character is the surplus semicolon.
    if (out.size() == fourth) {
        out += "*";
    } else {
        out.pop_back();
    }
    return out;
}

// A created value without the DTCP host and port parameters of its content format; empty
// when it does not parse.
std::string without_dtcp_host(const char *value) {
    // Splits the content format at semicolons and leaves out the parts with the three prefixes:
    // application/x-dtcp1;DTCP1HOST=h;DTCP1PORT=1;CONTENTFORMAT=video/mpeg becomes
    // application/x-dtcp1;CONTENTFORMAT=video/mpeg. Host and port differ between sources, and
    // values differing only there would otherwise never match.
    pav_protocol_info fields;
    pav_protocol_info_init(&fields);
    std::string out;
    if (pav_protocol_info_parse(&fields, value)) {
        const std::string format = pav_protocol_info_get_content_format(&fields);
        out = std::string(pav_protocol_info_get_protocol(&fields)) + ":" +
              pav_protocol_info_get_network(&fields) + ":";
        size_t start = 0;
        bool first = true;
        // Includes start equal to the size, so an empty part after a final semicolon is kept.
        // After the last part, start is size + 1 and the loop ends.
        while (start <= format.size()) {
            size_t end = format.find(';', start);
            if (end == std::string::npos) end = format.size();
            const std::string part = format.substr(start, end - start);
            // The first part is the MIME type; it is kept without a test and gets no semicolon
            // before it.
            if (first) {
                out += part;
            } else if (part.rfind("DTCP1HOST=", 0) != 0 && part.rfind("DTCP1PORT=", 0) != 0 &&
                       part.rfind("DTCP1RAPORT=", 0) != 0) {
                out += ";" + part;
            }
            first = false;
            start = end + 1;
        }
        out += std::string(":") + pav_protocol_info_get_additional_info(&fields);
    }
    pav_protocol_info_free(&fields);
    return out;
}

bool write_list(const pu_str_array *list, pu_uchar_array *out) {
    return pu_csv_make(list, out) && pu_uchar_array_cat0(out);
}

// The file holds the plain CSV text without a NUL, unlike the buffers that write_list fills. The
// caller holds protocol_info_lock, so the list cannot change while it is written.
bool write_created_protocol_info() {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    bool ok = pu_csv_make(&g_cds.created_protocol_info, &text) &&
              dms_file_replace(g_cds.created_protocol_info_path, text.data, text.used);
    pu_array_free(&text);
    if (!ok) pu_log_e(kTag, "cannot write the file of created protocolInfo values");
    return ok;
}

// SourceProtocolInfo with the values merged in (under the protocol-info lock).
bool merge_into_source(const pu_str_array *values) {
    // Works on a split copy, so the shared text is replaced only after every value has been
    // merged; an earlier failure leaves it as it was.
    pu_str_array list;
    pu_str_array_init(&list);
    const char *current = pu_uchar_array_str(&g_cds.source_protocol_info);
    bool ok = current[0] == '\0' || pu_csv_split(current, &list);
    for (uint32_t i = 0; ok && i < pu_array_count(&values->list); ++i) {
        ok = cds_merge_protocol_info(&list, pu_str_array_get_pos(values, i), nullptr);
    }
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    ok = ok && write_list(&list, &text) && pu_uchar_array_copy(&g_cds.source_protocol_info, &text);
    pu_array_free(&text);
    pu_str_array_free(&list);
    return ok;
}

// Both callers hold protocol_info_lock, so the text stays unchanged while the hook reads it. The
// hook therefore runs with that lock taken.
void call_hook() {
    if (g_cds.hook != nullptr) {
        g_cds.hook(g_cds.hook_instance, pu_uchar_array_str(&g_cds.source_protocol_info));
    }
}

}  // namespace

// Adds a value or folds it into the first entry with the same protocol, network, content format
// and profile name. An entry with DLNA.ORG_OP=01 that meets the same value with DLNA.ORG_OP=10
// becomes one entry with DLNA.ORG_OP=11. An exact duplicate succeeds without any change. The
// result is false when the value does not parse or the list cannot be changed.
pu_bool cds_merge_protocol_info(pu_str_array *list, const char *protocol_info,
                                pu_str_array *added) {
    const uint32_t n = pu_array_count(&list->list);
    if (pu_str_array_find(list, protocol_info) < n) return true;
    parsed_info p;
    if (!p.parse(protocol_info)) return false;
    // Parsing every entry for every merge made building a long list quadratic in parses; an
    // entry without escapes holds its content format and profile name as they are, so one
    // that lacks either in its text cannot match and is passed over unparsed.
    const char *format = pav_protocol_info_get_content_format(&p.fields);
    const char *pn = p.param("DLNA.ORG_PN");
    const std::string pn_text = pn != nullptr ? std::string("DLNA.ORG_PN=") + pn : std::string();
    for (uint32_t i = 0; i < n; ++i) {
        const char *raw = pu_str_array_get_pos(list, i);
        if (raw == nullptr) continue;
        // This only rules entries out. A search for DLNA.ORG_PN=MP3 also hits DLNA.ORG_PN=MP3X, so
        // entries that pass are still parsed and compared field by field. Entries with a backslash
        // are always parsed, because their raw text may differ from the parsed fields.
        if (strchr(raw, '\\') == nullptr &&
            ((format != nullptr && strstr(raw, format) == nullptr) ||
             (!pn_text.empty() && strstr(raw, pn_text.c_str()) == nullptr))) {
            continue;
        }
        parsed_info e;
        const std::string entry = raw;
        // An entry that does not parse stays in the list and is never merged with anything.
        if (!e.parse(entry.c_str())) continue;
        if (!same_text(pav_protocol_info_get_protocol(&e.fields),
                       pav_protocol_info_get_protocol(&p.fields)) ||
            !same_text(pav_protocol_info_get_network(&e.fields),
                       pav_protocol_info_get_network(&p.fields)) ||
            !same_text(pav_protocol_info_get_content_format(&e.fields),
                       pav_protocol_info_get_content_format(&p.fields)) ||
            !same_text(e.param("DLNA.ORG_PN"), p.param("DLNA.ORG_PN"))) {
            continue;
        }
        const std::string merged = merged_value(e, p);
        // The value brought nothing new. added is left alone, which is how
        // set_created_protocol_info knows that it need not rewrite the file.
        if (merged == entry) return true;
        // The entry is replaced by removing it and inserting the merged text, so it may change
        // position. Returning here also matters because n and i no longer fit the list.
        return pu_str_array_remove(list, i) && insert(list, merged.c_str(), added);
    }
    return insert(list, protocol_info, added);
}

// Merges the values into the created list first and passes on only what changed there. A null or
// empty list, or a missing path, counts as success with nothing done.
pu_bool set_created_protocol_info(const pu_str_array *values) {
    if (values == nullptr || pu_array_count(&values->list) == 0) return true;
    if (g_cds.created_protocol_info_path == nullptr) {
        pu_log_w(kTag,
                 "no file for created protocolInfo values is set; the new values are not kept");
        return true;
    }
    pu_str_array added;
    pu_str_array_init(&added);
    pu_mutex_lock(&g_cds.protocol_info_lock);
    bool ok = true;
    for (uint32_t i = 0; ok && i < pu_array_count(&values->list); ++i) {
        const char *value = pu_str_array_get_pos(values, i);
        // Values with the internal: prefix, 9 characters long, are not published or saved.
        if (strncmp(value, "internal:", 9) == 0) continue;
        std::string text = value;
        if (strstr(value, "DTCP1HOST") != nullptr) {
            text = without_dtcp_host(value);
            // Empty means that the value did not parse; it is dropped and the remaining values
            // still get their turn.
            if (text.empty()) continue;
        }
        ok = cds_merge_protocol_info(&g_cds.created_protocol_info, text.c_str(), &added);
    }
    // With nothing new, neither the hook nor the file is touched.
    if (ok && pu_array_count(&added.list) > 0) {
        ok = merge_into_source(&added);
        if (ok) call_hook();
        // The write stands on the left of the && so that it runs even when the published text
        // could not be updated; the earlier failure still shows in the result.
        ok = write_created_protocol_info() && ok;
    }
    pu_mutex_unlock(&g_cds.protocol_info_lock);
    pu_str_array_free(&added);
    if (!ok) pu_log_w(kTag, "cannot add the created protocolInfo values");
    return ok;
}

pu_bool pmsd_cds_entity_set_additional_protocol_info(pupnp_dvc_service_instance *,
                                                     const pu_str_array *values) {
    // Refused here because set_created_protocol_info would report success without keeping the
    // values.
    if (g_cds.created_protocol_info_path == nullptr) {
        pu_log_e(
            kTag,
            "no file for created protocolInfo values is set; the additional values are refused");
        return false;
    }
    return set_created_protocol_info(values);
}

pu_bool pmsd_cds_entity_get_source_protocol_info(pupnp_dvc_service_instance *,
                                                 pu_uchar_array *buffer) {
    // The caller gets its own copy, made under the lock, and can use it after the text has been
    // replaced.
    pu_mutex_lock(&g_cds.protocol_info_lock);
    const bool ok = pu_uchar_array_copys0(buffer, pu_uchar_array_str(&g_cds.source_protocol_info));
    pu_mutex_unlock(&g_cds.protocol_info_lock);
    return ok;
}

// Returns null in place of an empty text. The pointer leads into the shared buffer and is good
// only until the next merge or rebuild replaces the text.
const char *content_directory_service_get_source_protocol_info(void) {
    const char *text = pu_uchar_array_str(&g_cds.source_protocol_info);
    return text[0] == '\0' ? nullptr : text;
}

pu_bool content_directory_service_get_upload_profiles(pu_uchar_array *buffer) {
    return write_list(&g_cds.upload_profiles, buffer);
}

pu_bool cds_update_source_protocol_info(const pu_str_array *mime_types) {
    pu_str_array fresh, answer;
    pu_str_array_init(&fresh);
    pu_str_array_init(&answer);
    // Room for both lists is obtained first; if that fails, the published text is left untouched.
    bool ok = pu_str_array_allocate(&fresh, kListReserve) != nullptr &&
              pu_str_array_allocate(&answer, kAnswerReserve) != nullptr;
    const uint32_t n = mime_types == nullptr ? 0 : pu_array_count(&mime_types->list);
    // Without a populator manager the loop is skipped and the text is built from the created
    // values alone.
    for (uint32_t i = 0; ok && i < n && g_cds.populator_manager != nullptr; ++i) {
        pu_str_array_truncate(&answer);
        // A MIME type for which the populators give no list is passed over; it does not fail the
        // rebuild.
        if (!pmetadata_populator_manager_get_protocol_info_list(
                g_cds.populator_manager, pu_str_array_get_pos(mime_types, i), &answer)) {
            continue;
        }
        for (uint32_t j = 0; ok && j < pu_array_count(&answer.list); ++j) {
            ok = cds_merge_protocol_info(&fresh, pu_str_array_get_pos(&answer, j), nullptr);
        }
    }
    if (ok) {
        // Taken only after the populators have answered, so readers of the text do not wait for
        // them. From here on the created list must stay unchanged until the new text is in place,
        // or a value added meanwhile would be lost from it.
        pu_mutex_lock(&g_cds.protocol_info_lock);
        for (uint32_t i = 0; ok && i < pu_array_count(&g_cds.created_protocol_info.list); ++i) {
            ok = cds_merge_protocol_info(
                &fresh, pu_str_array_get_pos(&g_cds.created_protocol_info, i), nullptr);
        }
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        ok = ok && write_list(&fresh, &text) &&
             pu_uchar_array_copy(&g_cds.source_protocol_info, &text);
        pu_array_free(&text);
        // Called after every successful rebuild, even when the text came out the same.
        if (ok) call_hook();
        pu_mutex_unlock(&g_cds.protocol_info_lock);
    }
    pu_str_array_free(&answer);
    pu_str_array_free(&fresh);
    return ok;
}

pu_bool cds_update_upload_profiles(const pu_str_array *mime_types) {
    pu_str_array answer;
    pu_str_array_init(&answer);
    // Held for the whole rebuild, including the calls to the populators, because the shared list
    // is emptied and refilled in place.
    pu_mutex_lock(&g_cds.upload_profile_lock);
    bool ok = pu_str_array_truncate(&g_cds.upload_profiles);
    const uint32_t n = mime_types == nullptr ? 0 : pu_array_count(&mime_types->list);
    for (uint32_t i = 0; ok && i < n && g_cds.populator_manager != nullptr; ++i) {
        pu_str_array_truncate(&answer);
        if (!pmetadata_populator_manager_get_upload_profile_list(
                g_cds.populator_manager, pu_str_array_get_pos(mime_types, i), &answer)) {
            continue;
        }
        for (uint32_t j = 0; ok && j < pu_array_count(&answer.list); ++j) {
            const char *profile = pu_str_array_get_pos(&answer, j);
            // Several MIME types can offer the same profile; the first occurrence keeps its place
            // and later ones are skipped.
            if (pu_str_array_find(&g_cds.upload_profiles, profile) <
                pu_array_count(&g_cds.upload_profiles.list)) {
                continue;
            }
            ok = pu_str_array_cato(&g_cds.upload_profiles, profile);
        }
    }
    // JPEG_TN is DLNA's thumbnail profile and is not offered for uploads. Removing one entry is
    // enough, since the loop above lets no duplicates in.
    const uint32_t tn = pu_str_array_find(&g_cds.upload_profiles, "JPEG_TN");
    if (tn < pu_array_count(&g_cds.upload_profiles.list)) {
        pu_str_array_remove(&g_cds.upload_profiles, tn);
    }
    pu_mutex_unlock(&g_cds.upload_profile_lock);
    pu_str_array_free(&answer);
    return ok;
}

pu_bool cds_refresh_media_lists(const pu_str_array *mime_types) {
    bool ok = cds_update_source_protocol_info(mime_types);
    // The call comes before ok in the &&, so the upload profiles are refreshed even when the
    // protocol list failed.
    if (g_cds.uploads_possible) ok = cds_update_upload_profiles(mime_types) && ok;
    return ok;
}

// Puts the text before the first CR or LF into buffer and ends it with a NUL. An empty file or an
// empty first line succeeds with an empty string; a null path or a failing open or read gives
// false.
pu_bool cds_read_first_line(const char *path, pu_uchar_array *buffer) {
    pu_array_truncate(buffer);
    int fd = -1;
    if (path == nullptr || !pu_file_open_read(&fd, path)) return false;
    bool ok = true;
    char block[kReadBlock];
    for (;;) {
        size_t count = 0;
        if (!pu_file_read(fd, block, sizeof block, &count)) {
            ok = false;
            break;
        }
        if (count == 0) break;
        size_t line = 0;
        while (line < count && block[line] != '\r' && block[line] != '\n') ++line;
        // Appended without a NUL, as the line may go on in the next block: a line of 700 bytes can
        // arrive as 512 and then 188.
        if (!pu_array_catn(buffer, block, static_cast<uint32_t>(line))) {
            ok = false;
            break;
        }
        // A line end was found inside this block. If line equals count there was none, and reading
        // goes on.
        if (line < count) break;
    }
    pu_file_close(fd);
    return ok && pu_uchar_array_cat0(buffer);
}
