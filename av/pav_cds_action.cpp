// ContentDirectory action codecs, and the codec machinery that the ConnectionManager codecs
// share (pav_cds_action_private.h).
//
// Each action is one table row naming its arguments in their fixed order; the public functions
// only pass their row and their values to one writer and one reader, so the argument names and
// their order exist once. The writer escapes carriage returns as well as the five markup
// characters: XML readers turn a literal CR (or CR LF) into LF, so a DIDL-Lite text with CR LF
// line ends would otherwise come back changed.
#include "av/pav_cds_action.h"

#include <string.h>

#include <algorithm>
#include <string_view>

#include "av/pav_cds_action_private.h"
#include "av/pav_urn.h"
#include "util/http/pu_soap.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"

namespace {

// Appends value escaped for element content.
bool escape_cat(pu_uchar_array *buffer, const char *value) {
    // Copies stretches of plain characters whole and replaces one special character per round. For
    // a<b the first round appends a and &lt;, the second appends b and stops at the terminator. An
    // empty value appends nothing.
    for (const char *p = value; *p != '\0';) {
        size_t run = strcspn(p, "&<>\"'\r");
        if (run > 0) pu_array_catn(buffer, p, static_cast<uint32_t>(run));
        p += run;
        const char *entity = nullptr;
        // strcspn stops only at one of the six listed characters or at the terminating NUL, so the
        // default case means the end of the text. A character added to the strcspn set needs a
        // case here too, or the copy would end at it.
        switch (*p) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&quot;";
                break;
            case '\'':
                entity = "&apos;";
                break;
            case '\r':
                entity = "&#13;";
                break;
            default:
                break;
        }
        if (entity == nullptr) break;
        pu_uchar_array_cats(buffer, entity);
        ++p;
    }
    // The appends in the loop are not checked one by one; the buffer's failed flag is read once at
    // the end. A buffer that had failed before the call therefore also gives false.
    return !buffer->failed;
}

// "<" name ">" escaped value "</" name ">" CR LF.
bool argument_cat(pu_uchar_array *buffer, const char *name, const char *value) {
    // Only the value is escaped here; the name comes from the action tables. The && chain stops at
    // the first part that cannot be appended.
    return pu_xml_element_start(buffer, name, true) && escape_cat(buffer, value) &&
           pu_xml_element_end(buffer, name);
}

// Accepts ASCII digits only, independent of locale. Leading zeros pass, as in 007, while an empty
// text, a blank, a sign or a decimal point does not.
bool all_digits(const char *text) {
    if (*text == '\0') return false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// The name lists are namespace-scope constants because the rows keep only views of them; a list
// with a shorter life would leave its row dangling.
constexpr const char *k_get_search_capabilities_out[] = {"SearchCaps"};
// A row holds the action name, the request arguments, the least number of arguments a request must
// carry, and the response arguments. An empty request list with 0 means that a request with any
// argument at all is refused.
constexpr pav_action_spec k_get_search_capabilities = {
    "GetSearchCapabilities", {}, 0, k_get_search_capabilities_out};

constexpr const char *k_get_sort_capabilities_out[] = {"SortCaps"};
constexpr pav_action_spec k_get_sort_capabilities = {
    "GetSortCapabilities", {}, 0, k_get_sort_capabilities_out};

constexpr const char *k_get_sort_extension_capabilities_out[] = {"SortExtensionCaps"};
constexpr pav_action_spec k_get_sort_extension_capabilities = {
    "GetSortExtensionCapabilities", {}, 0, k_get_sort_extension_capabilities_out};

constexpr const char *k_get_feature_list_out[] = {"FeatureList"};
constexpr pav_action_spec k_get_feature_list = {"GetFeatureList", {}, 0, k_get_feature_list_out};

// The argument is called Id on the wire, unlike the state variable SystemUpdateID whose value it
// carries.
constexpr const char *k_get_system_update_id_out[] = {"Id"};
constexpr pav_action_spec k_get_system_update_id = {
    "GetSystemUpdateID", {}, 0, k_get_system_update_id_out};

constexpr const char *k_get_service_reset_token_out[] = {"ResetToken"};
constexpr pav_action_spec k_get_service_reset_token = {
    "GetServiceResetToken", {}, 0, k_get_service_reset_token_out};

// This order is both the order of the elements in the body and the order in which the Browse
// functions must list their values. ObjectID, BrowseFlag and Filter are all strings, so exchanging
// two of them still compiles but puts values under the wrong names.
constexpr const char *k_browse_in[] = {"ObjectID",      "BrowseFlag",     "Filter",
                                       "StartingIndex", "RequestedCount", "SortCriteria"};
constexpr const char *k_browse_out[] = {"Result", "NumberReturned", "TotalMatches", "UpdateID"};
// The least count equals the length of the request list, here 6 of 6, as in the other rows of this
// table. When an argument is added, the list, the count and both value lists in the functions have
// to change together.
constexpr pav_action_spec k_browse = {"Browse", k_browse_in, 6, k_browse_out};

constexpr const char *k_search_in[] = {"ContainerID",   "SearchCriteria", "Filter",
                                       "StartingIndex", "RequestedCount", "SortCriteria"};
// The same four names as for Browse, but tied to a row with its own action name, which the writer
// uses for the enclosing element.
constexpr const char *k_search_out[] = {"Result", "NumberReturned", "TotalMatches", "UpdateID"};
constexpr pav_action_spec k_search = {"Search", k_search_in, 6, k_search_out};

constexpr const char *k_create_object_in[] = {"ContainerID", "Elements"};
// ObjectID comes before Result here, whereas Browse and Search put Result first.
constexpr const char *k_create_object_out[] = {"ObjectID", "Result"};
constexpr pav_action_spec k_create_object = {"CreateObject", k_create_object_in, 2,
                                             k_create_object_out};

constexpr const char *k_destroy_object_in[] = {"ObjectID"};
// An empty output list describes an action whose success is reported by an envelope without
// arguments.
constexpr pav_action_spec k_destroy_object = {"DestroyObject", k_destroy_object_in, 1, {}};

constexpr const char *k_update_object_in[] = {"ObjectID", "CurrentTagValue", "NewTagValue"};
constexpr pav_action_spec k_update_object = {"UpdateObject", k_update_object_in, 3, {}};

constexpr const char *k_move_object_in[] = {"ObjectID", "NewParentID"};
constexpr const char *k_move_object_out[] = {"NewObjectID"};
constexpr pav_action_spec k_move_object = {"MoveObject", k_move_object_in, 2, k_move_object_out};

constexpr const char *k_import_resource_in[] = {"SourceURI", "DestinationURI"};
constexpr const char *k_import_resource_out[] = {"TransferID"};
constexpr pav_action_spec k_import_resource = {"ImportResource", k_import_resource_in, 2,
                                               k_import_resource_out};

// The names match those of ImportResource, so a body for one action would satisfy the argument
// checks of the other; only the action name tells them apart.
constexpr const char *k_export_resource_in[] = {"SourceURI", "DestinationURI"};
constexpr const char *k_export_resource_out[] = {"TransferID"};
constexpr pav_action_spec k_export_resource = {"ExportResource", k_export_resource_in, 2,
                                               k_export_resource_out};

constexpr const char *k_stop_transfer_resource_in[] = {"TransferID"};
constexpr pav_action_spec k_stop_transfer_resource = {
    "StopTransferResource", k_stop_transfer_resource_in, 1, {}};

constexpr const char *k_delete_resource_in[] = {"ResourceURI"};
constexpr pav_action_spec k_delete_resource = {"DeleteResource", k_delete_resource_in, 1, {}};

constexpr const char *k_get_transfer_progress_in[] = {"TransferID"};
// All three outputs travel as text, although the last two hold sizes; see the functions for this
// action.
constexpr const char *k_get_transfer_progress_out[] = {"TransferStatus", "TransferLength",
                                                       "TransferTotal"};
constexpr pav_action_spec k_get_transfer_progress = {
    "GetTransferProgress", k_get_transfer_progress_in, 1, k_get_transfer_progress_out};

constexpr const char *k_create_reference_in[] = {"ContainerID", "ObjectID"};
constexpr const char *k_create_reference_out[] = {"NewID"};
constexpr pav_action_spec k_create_reference = {"CreateReference", k_create_reference_in, 2,
                                                k_create_reference_out};

// CDSView is the numeric argument among two strings, so its place in the value list also decides
// which type the reader tries to convert.
constexpr const char *k_free_form_query_in[] = {"ContainerID", "CDSView", "QueryRequest"};
constexpr const char *k_free_form_query_out[] = {"QueryResult", "UpdateID"};
constexpr pav_action_spec k_free_form_query = {"FreeFormQuery", k_free_form_query_in, 3,
                                               k_free_form_query_out};

constexpr const char *k_get_free_form_query_capabilities_out[] = {"FFQCapabilities"};
constexpr pav_action_spec k_get_free_form_query_capabilities = {
    "GetFreeFormQueryCapabilities", {}, 0, k_get_free_form_query_capabilities_out};

constexpr const char *k_x_get_dlna_upload_profiles_in[] = {"UploadProfiles"};
constexpr const char *k_x_get_dlna_upload_profiles_out[] = {"SupportedUploadProfiles"};
constexpr pav_action_spec k_x_get_dlna_upload_profiles = {"X_GetDLNAUploadProfiles",
                                                          k_x_get_dlna_upload_profiles_in, 1,
                                                          k_x_get_dlna_upload_profiles_out};

}  // namespace

// A text value is returned as the caller's own pointer and out is left untouched; a number is
// formatted into out, and out is returned. The result is therefore valid only as long as whichever
// of the two it points to. A null text becomes an empty string, so the argument is still written,
// as an empty element, and the argument count stays right.
const char *pav_action_value::text(char *out) const {
    size_t n = 0;
    switch (kind_) {
        case kind::text:
            return text_ != nullptr ? text_ : "";
        case kind::u32:
            n = pu_str_fmt_uint32(out, u32_);
            break;
        case kind::i32:
            n = pu_str_fmt_int32(out, i32_);
            break;
    }
    // The formatters give the number of characters written, and the terminator goes right after
    // them: 42 gives n = 2 and a NUL at out[2]. The caller's buffer needs room for that extra
    // byte.
    out[n] = '\0';
    return out;
}

// Converts one argument by the type of its destination. A null destination means that the caller
// does not want the value, yet a number is still checked, so a malformed one fails the parse
// either way. Text is handed over as a pointer, not copied, and accepts any content including an
// empty string.
bool pav_action_target::take(const char *value) const {
    switch (kind_) {
        case kind::text:
            if (text_ != nullptr) *text_ = value;
            return true;
        case kind::u32: {
            uint32_t number = 0;
            // Scanning goes into a local first, so the caller's variable keeps its old value when
            // the text is no valid number.
            if (!pav_action_scan_u32(value, &number)) return false;
            if (u32_ != nullptr) *u32_ = number;
            return true;
        }
        case kind::i32: {
            int32_t number = 0;
            if (!pav_action_scan_i32(value, &number)) return false;
            if (i32_ != nullptr) *i32_ = number;
            return true;
        }
    }
    // Reached only if kind_ holds none of the listed kinds; such a target fails instead of passing
    // unnoticed.
    return false;
}

// The whole text has to be a number: 4294967295 is accepted, 4294967296 is not, and 12a or a
// trailing blank fails at the digit check. The value in out is meaningful only when the result is
// true.
bool pav_action_scan_u32(const char *text, uint32_t *out) {
    // The scanner refuses values above 32 bits; all_digits refuses signs and an empty text.
    return all_digits(text) && pu_str_scan_uint32(text, out) == strlen(text);
}

// At most one leading sign is skipped before the digit check. For -5 the digits are 5 and the text
// passes; for --5 they are -5 and it fails.
bool pav_action_scan_i32(const char *text, int32_t *out) {
    // A sign alone is no number, although the scanner counts it as consumed.
    const char *digits = (*text == '+' || *text == '-') ? text + 1 : text;
    // The digit check sees the text after the sign, but the scanner gets the sign as well, so its
    // count is compared with the full length: 2 for -5.
    return all_digits(digits) && pu_str_scan_int32(text, out) == strlen(text);
}

// Builds a complete SOAP body: envelope start, action element, the arguments in table order, then
// the closing elements. Values are matched to names by position alone. The returned pointer is the
// buffer's own storage, so it stops being usable once the buffer is changed or freed; the body
// length is the buffer's element count. Null means that nothing usable was made.
const char *pav_action_make(pu_uchar_array *buffer, const char *service_type,
                            const pav_action_spec &spec, bool response,
                            std::initializer_list<pav_action_value> values) {
    // Emptying comes before the checks, so a refused call leaves an empty buffer and not the body
    // of an earlier message.
    pu_array_truncate(buffer);
    std::span<const char *const> names = response ? spec.out : spec.in;
    // The public functions pass the result of the URN lookup straight in, so a null URN ends here
    // as a null result. A value list of the wrong length is refused before anything is written,
    // which also keeps names[i++] within bounds.
    if (service_type == nullptr || values.size() != names.size()) return nullptr;
    // From here on ok is carried through each step with &&, so after the first failure nothing
    // further is appended and one test at the end covers the whole sequence.
    bool ok = pu_soap_envelope_start(buffer) &&
              (response ? pu_soap_envelope_response_start(buffer, service_type, spec.name)
                        : pu_soap_envelope_request_start(buffer, service_type, spec.name));
    size_t i = 0;
    for (const pav_action_value &value : values) {
        // Twelve bytes fit the longest number, -2147483648, which has 11 characters, plus its NUL.
        // The array lives for one round only, which is enough because argument_cat appends the
        // text to the buffer before the round ends.
        char number[12];
        ok = ok && argument_cat(buffer, names[i++], value.text(number));
    }
    ok = ok &&
         (response ? pu_soap_envelope_response_end(buffer, spec.name)
                   : pu_soap_envelope_request_end(buffer, spec.name)) &&
         pu_soap_envelope_end(buffer);
    // The NUL makes the buffer a C string without becoming part of the body.
    ok = ok && pu_uchar_array_cat0(buffer) && pu_array_remove_end(buffer);
    // After a failure part-way the buffer may hold an incomplete envelope; the null result is what
    // tells the caller not to send it.
    return ok ? static_cast<const char *>(buffer->data) : nullptr;
}

// Gives the decimal text of a code as a constant string that the caller must not free. Codes from
// 701 to 726 have an entry; others give null.
const char *pav_action_error_code(unsigned code) {
    static constexpr const char *k_codes[] = {
        "701", "702", "703", "704", "705", "706", "707", "708", "709", "710", "711", "712", "713",
        "714", "715", "716", "717", "718", "719", "720", "721", "722", "723", "724", "725", "726"};
    // The range test must come before the index: 701 maps to entry 0 and 726 to entry 25, while
    // 700 would wrap to a huge unsigned index. Extending the table means raising the upper bound
    // too.
    return code >= 701 && code <= 726 ? k_codes[code - 701] : nullptr;
}

// Parses the body into arguments, then hands each expected argument to its target. Text results
// are pointers obtained from arguments, so that array must be kept unchanged while they are used.
// Targets are filled one after another, so after a false result some may already be set and none
// should be used. The action name in the row is not compared here: the caller must already have
// chosen the parser that fits the message.
pu_bool pav_action_parse(const char *body, size_t length, pu_param *arguments,
                         const pav_action_spec &spec, bool response,
                         std::initializer_list<pav_action_target> targets) {
    std::span<const char *const> names = response ? spec.out : spec.in;
    // A target list that does not fit the row is refused before the body is parsed, so arguments
    // is not touched in that case.
    if (targets.size() != names.size()) return false;
    if (response) {
        // A response gets no count or name check: additional arguments in it are tolerated, and
        // only a missing or malformed expected one makes the parse fail.
        if (!pu_soap_envelope_parse_response(arguments, body, length)) return false;
    } else {
        if (!pu_soap_envelope_parse_request(arguments, body, length)) return false;
        // Rejects a short request early. The loop over the targets still requires each named
        // argument, so lowering least in a row would not by itself make an argument optional.
        if (pu_soap_param_array_get_length(arguments) < spec.least) return false;
        // An argument the action does not have is refused, not ignored.
        for (uint32_t i = 0; i < pu_param_length(arguments); ++i) {
            // The string_view makes std::find compare characters; two const char pointers would be
            // compared by address. The match is exact, including case, so objectid is not accepted
            // for ObjectID.
            std::string_view name = pu_param_get_name(arguments, static_cast<int32_t>(i));
            if (std::find(names.begin(), names.end(), name) == names.end()) return false;
        }
    }
    size_t i = 0;
    // Values are looked up by name, so the order of the elements in the message does not matter;
    // the table order only pairs names with targets. A Browse request with ObjectID twice and no
    // Filter fails here at the latest, because Filter has no value.
    for (const pav_action_target &target : targets) {
        const char *value = pu_soap_param_array_get_value(arguments, names[i++]);
        if (value == nullptr || !target.take(value)) return false;
    }
    return true;
}

// The name comes from the same row that the writer uses, so code that matches incoming actions
// against it cannot drift from what is sent. The pointer is to a constant and stays valid
// throughout.
const char *pav_cds_action_name_get_search_capabilities(void) {
    return k_get_search_capabilities.name;
}
// The version affects only the service URN put into the message; names and order of the arguments
// are the same for all versions.
const char *pav_cds_make_get_search_capabilities(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_search_capabilities, false, {});
}
// With no targets there is nothing to extract, but the call still matters: it verifies the
// envelope and refuses a request that carries arguments.
pu_bool pav_cds_parse_get_search_capabilities(const char *body, size_t length,
                                              pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_get_search_capabilities, false, {});
}
const char *pav_cds_make_get_search_capabilities_response(pu_uchar_array *buffer, int version,
                                                          const char *search_caps) {
    // The C++ type of each listed variable selects how it is encoded: a string is escaped, an
    // unsigned number is written in decimal. Changing a parameter's type in a signature thus
    // changes what is sent.
    return pav_action_make(buffer, pav_urn_cds(version), k_get_search_capabilities, true,
                           {search_caps});
}
pu_bool pav_cds_parse_get_search_capabilities_response(const char *body, size_t length,
                                                       pu_param *arguments,
                                                       const char **search_caps) {
    // The braces build targets from pointers: a pointer to a string receives the text pointer, a
    // pointer to a number receives the converted value.
    return pav_action_parse(body, length, arguments, k_get_search_capabilities, true,
                            {search_caps});
}

const char *pav_cds_action_name_get_sort_capabilities(void) {
    return k_get_sort_capabilities.name;
}
const char *pav_cds_make_get_sort_capabilities(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_sort_capabilities, false, {});
}
pu_bool pav_cds_parse_get_sort_capabilities(const char *body, size_t length, pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_get_sort_capabilities, false, {});
}
// An empty list of capabilities is a valid answer; it produces an empty SortCaps element, as does
// a null pointer.
const char *pav_cds_make_get_sort_capabilities_response(pu_uchar_array *buffer, int version,
                                                        const char *sort_caps) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_sort_capabilities, true,
                           {sort_caps});
}
// The text arrives whole, with its separators; splitting it into property names is left to the
// caller.
pu_bool pav_cds_parse_get_sort_capabilities_response(const char *body, size_t length,
                                                     pu_param *arguments, const char **sort_caps) {
    return pav_action_parse(body, length, arguments, k_get_sort_capabilities, true, {sort_caps});
}

const char *pav_cds_action_name_get_sort_extension_capabilities(void) {
    return k_get_sort_extension_capabilities.name;
}
// The request has no arguments, so its body differs from those of the other capability queries
// only in the action name and the service URN.
const char *pav_cds_make_get_sort_extension_capabilities(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_sort_extension_capabilities, false,
                           {});
}
pu_bool pav_cds_parse_get_sort_extension_capabilities(const char *body, size_t length,
                                                      pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_get_sort_extension_capabilities, false, {});
}
const char *pav_cds_make_get_sort_extension_capabilities_response(pu_uchar_array *buffer,
                                                                  int version,
                                                                  const char *sort_extension_caps) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_sort_extension_capabilities, true,
                           {sort_extension_caps});
}
// The row decides which argument is looked up, so an answer to GetSortCapabilities fails here: it
// holds SortCaps and not SortExtensionCaps.
pu_bool pav_cds_parse_get_sort_extension_capabilities_response(const char *body, size_t length,
                                                               pu_param *arguments,
                                                               const char **sort_extension_caps) {
    return pav_action_parse(body, length, arguments, k_get_sort_extension_capabilities, true,
                            {sort_extension_caps});
}

const char *pav_cds_action_name_get_feature_list(void) {
    return k_get_feature_list.name;
}
const char *pav_cds_make_get_feature_list(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_feature_list, false, {});
}
pu_bool pav_cds_parse_get_feature_list(const char *body, size_t length, pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_get_feature_list, false, {});
}
// The feature list is itself XML and has to be passed unescaped, since the writer escapes it. Text
// escaped beforehand would be escaped twice: &lt; would go out as &amp;lt; and reach the peer as
// &lt; instead of a bracket.
const char *pav_cds_make_get_feature_list_response(pu_uchar_array *buffer, int version,
                                                   const char *feature_list) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_feature_list, true, {feature_list});
}
// The text handed back is a separate XML document to the caller; its structure is not examined
// here.
pu_bool pav_cds_parse_get_feature_list_response(const char *body, size_t length,
                                                pu_param *arguments, const char **feature_list) {
    return pav_action_parse(body, length, arguments, k_get_feature_list, true, {feature_list});
}

const char *pav_cds_action_name_get_system_update_id(void) {
    return k_get_system_update_id.name;
}
const char *pav_cds_make_get_system_update_id(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_system_update_id, false, {});
}
pu_bool pav_cds_parse_get_system_update_id(const char *body, size_t length, pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_get_system_update_id, false, {});
}
// The id is written in decimal without padding, so 0 goes out as the single digit 0 and is not
// confused with an absent value.
const char *pav_cds_make_get_system_update_id_response(pu_uchar_array *buffer, int version,
                                                       uint32_t id) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_system_update_id, true, {id});
}
// A reply whose Id is empty, signed or above 4294967295 is refused, so a true result means that a
// number really was received. Pass null for id to check the reply without keeping the number.
pu_bool pav_cds_parse_get_system_update_id_response(const char *body, size_t length,
                                                    pu_param *arguments, uint32_t *id) {
    return pav_action_parse(body, length, arguments, k_get_system_update_id, true, {id});
}

const char *pav_cds_action_name_get_service_reset_token(void) {
    return k_get_service_reset_token.name;
}
const char *pav_cds_make_get_service_reset_token(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_service_reset_token, false, {});
}
pu_bool pav_cds_parse_get_service_reset_token(const char *body, size_t length,
                                              pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_get_service_reset_token, false, {});
}
// The token is opaque text here: it is escaped and sent as given, with no check of its form.
const char *pav_cds_make_get_service_reset_token_response(pu_uchar_array *buffer, int version,
                                                          const char *reset_token) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_service_reset_token, true,
                           {reset_token});
}
// The token pointer belongs with arguments; a caller that wants to compare it with a later token
// must copy it before arguments is reused.
pu_bool pav_cds_parse_get_service_reset_token_response(const char *body, size_t length,
                                                       pu_param *arguments,
                                                       const char **reset_token) {
    return pav_action_parse(body, length, arguments, k_get_service_reset_token, true,
                            {reset_token});
}

const char *pav_cds_action_name_browse(void) {
    return k_browse.name;
}
// The parameters follow the table order, and the two numbers are adjacent and of the same type:
// starting_index 0 with requested_count 30 asks for the first 30 entries, while exchanging them
// asks for something else without any error.
const char *pav_cds_make_browse(pu_uchar_array *buffer, int version, const char *object_id,
                                const char *browse_flag, const char *filter,
                                uint32_t starting_index, uint32_t requested_count,
                                const char *sort_criteria) {
    return pav_action_make(
        buffer, pav_urn_cds(version), k_browse, false,
        {object_id, browse_flag, filter, starting_index, requested_count, sort_criteria});
}
// Only form is checked: six known arguments, with StartingIndex and RequestedCount as unsigned
// numbers. Whether BrowseFlag holds a defined word, or the object exists, is for the caller to
// decide and to answer with a suitable error.
pu_bool pav_cds_parse_browse(const char *body, size_t length, pu_param *arguments,
                             const char **object_id, const char **browse_flag, const char **filter,
                             uint32_t *starting_index, uint32_t *requested_count,
                             const char **sort_criteria) {
    return pav_action_parse(
        body, length, arguments, k_browse, false,
        {object_id, browse_flag, filter, starting_index, requested_count, sort_criteria});
}
// The result is passed as plain DIDL-Lite text and becomes character data in the SOAP body. The
// counts are sent as given; they are compared neither with each other nor with the entries in
// result.
const char *pav_cds_make_browse_response(pu_uchar_array *buffer, int version, const char *result,
                                         uint32_t number_returned, uint32_t total_matches,
                                         uint32_t update_id) {
    return pav_action_make(buffer, pav_urn_cds(version), k_browse, true,
                           {result, number_returned, total_matches, update_id});
}
// The result comes back as DIDL-Lite text still to be parsed as XML of its own. The
// number_returned value is the peer's claim, so a caller that pages through a container should not
// use it as the size of an array it fills from result.
pu_bool pav_cds_parse_browse_response(const char *body, size_t length, pu_param *arguments,
                                      const char **result, uint32_t *number_returned,
                                      uint32_t *total_matches, uint32_t *update_id) {
    return pav_action_parse(body, length, arguments, k_browse, true,
                            {result, number_returned, total_matches, update_id});
}

const char *pav_cds_action_name_search(void) {
    return k_search.name;
}
// Search criteria usually contain quotation marks, and callers give them as they are: dc:title
// contains "a" is written as dc:title contains &quot;a&quot;. Quotation marks that belong to the
// criteria's own syntax are thereby kept for the receiver.
const char *pav_cds_make_search(pu_uchar_array *buffer, int version, const char *container_id,
                                const char *search_criteria, const char *filter,
                                uint32_t starting_index, uint32_t requested_count,
                                const char *sort_criteria) {
    return pav_action_make(
        buffer, pav_urn_cds(version), k_search, false,
        {container_id, search_criteria, filter, starting_index, requested_count, sort_criteria});
}
// Differs from the Browse parser in its first two names, so a Browse request is refused here at
// the name check: it has ObjectID where ContainerID is expected.
pu_bool pav_cds_parse_search(const char *body, size_t length, pu_param *arguments,
                             const char **container_id, const char **search_criteria,
                             const char **filter, uint32_t *starting_index,
                             uint32_t *requested_count, const char **sort_criteria) {
    return pav_action_parse(
        body, length, arguments, k_search, false,
        {container_id, search_criteria, filter, starting_index, requested_count, sort_criteria});
}
// Uses the Search row even though the argument names equal those of Browse, because the response
// element is named after the action.
const char *pav_cds_make_search_response(pu_uchar_array *buffer, int version, const char *result,
                                         uint32_t number_returned, uint32_t total_matches,
                                         uint32_t update_id) {
    return pav_action_make(buffer, pav_urn_cds(version), k_search, true,
                           {result, number_returned, total_matches, update_id});
}
// The update id is returned with the result so that a caller can tell whether the pages it
// collected belong to the same state of the container.
pu_bool pav_cds_parse_search_response(const char *body, size_t length, pu_param *arguments,
                                      const char **result, uint32_t *number_returned,
                                      uint32_t *total_matches, uint32_t *update_id) {
    return pav_action_parse(body, length, arguments, k_search, true,
                            {result, number_returned, total_matches, update_id});
}

const char *pav_cds_action_name_create_object(void) {
    return k_create_object.name;
}
// The elements parameter is a DIDL-Lite description of the new object, given as plain text like a
// Browse result; it is not examined before it is sent.
const char *pav_cds_make_create_object(pu_uchar_array *buffer, int version,
                                       const char *container_id, const char *elements) {
    return pav_action_make(buffer, pav_urn_cds(version), k_create_object, false,
                           {container_id, elements});
}
// Receiving the arguments says nothing about the metadata: elements may be empty or malformed XML
// and still be returned with a true result.
pu_bool pav_cds_parse_create_object(const char *body, size_t length, pu_param *arguments,
                                    const char **container_id, const char **elements) {
    return pav_action_parse(body, length, arguments, k_create_object, false,
                            {container_id, elements});
}
// Both parameters are strings and follow the order ObjectID, Result. Giving them in the order used
// by Browse would put the metadata into the id.
const char *pav_cds_make_create_object_response(pu_uchar_array *buffer, int version,
                                                const char *object_id, const char *result) {
    return pav_action_make(buffer, pav_urn_cds(version), k_create_object, true,
                           {object_id, result});
}
pu_bool pav_cds_parse_create_object_response(const char *body, size_t length, pu_param *arguments,
                                             const char **object_id, const char **result) {
    return pav_action_parse(body, length, arguments, k_create_object, true, {object_id, result});
}

const char *pav_cds_action_name_destroy_object(void) {
    return k_destroy_object.name;
}
// The id is opaque and may contain markup characters; escaping keeps an id such as a&b intact for
// the receiver.
const char *pav_cds_make_destroy_object(pu_uchar_array *buffer, int version,
                                        const char *object_id) {
    return pav_action_make(buffer, pav_urn_cds(version), k_destroy_object, false, {object_id});
}
pu_bool pav_cds_parse_destroy_object(const char *body, size_t length, pu_param *arguments,
                                     const char **object_id) {
    return pav_action_parse(body, length, arguments, k_destroy_object, false, {object_id});
}
// An action without outputs still answers with a full envelope and an empty response element, so
// the buffer is not empty on success.
const char *pav_cds_make_destroy_object_response(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cds(version), k_destroy_object, true, {});
}
// The result only tells whether the body was accepted as a response; there is no value to pick up.
// The arguments array is still needed as the parser's work area.
pu_bool pav_cds_parse_destroy_object_response(const char *body, size_t length,
                                              pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_destroy_object, true, {});
}

const char *pav_cds_action_name_update_object(void) {
    return k_update_object.name;
}
// The old and the new value are neighbours of the same type, and their order decides what the
// receiver compares and what it stores. Both are lists of XML fragments sent as one text each.
const char *pav_cds_make_update_object(pu_uchar_array *buffer, int version, const char *object_id,
                                       const char *current_tag_value, const char *new_tag_value) {
    return pav_action_make(buffer, pav_urn_cds(version), k_update_object, false,
                           {object_id, current_tag_value, new_tag_value});
}
// The two tag lists are returned whole. Pairing their entries, and splitting them at separators,
// is not done here, so the caller has to compare their lengths itself.
pu_bool pav_cds_parse_update_object(const char *body, size_t length, pu_param *arguments,
                                    const char **object_id, const char **current_tag_value,
                                    const char **new_tag_value) {
    return pav_action_parse(body, length, arguments, k_update_object, false,
                            {object_id, current_tag_value, new_tag_value});
}
// Carries no updated metadata; a client that needs the new state has to browse the object again.
const char *pav_cds_make_update_object_response(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cds(version), k_update_object, true, {});
}
pu_bool pav_cds_parse_update_object_response(const char *body, size_t length, pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_update_object, true, {});
}

const char *pav_cds_action_name_move_object(void) {
    return k_move_object.name;
}
// The object comes first and its new parent second, the opposite of CreateReference, which names
// the container first.
const char *pav_cds_make_move_object(pu_uchar_array *buffer, int version, const char *object_id,
                                     const char *new_parent_id) {
    return pav_action_make(buffer, pav_urn_cds(version), k_move_object, false,
                           {object_id, new_parent_id});
}
pu_bool pav_cds_parse_move_object(const char *body, size_t length, pu_param *arguments,
                                  const char **object_id, const char **new_parent_id) {
    return pav_action_parse(body, length, arguments, k_move_object, false,
                            {object_id, new_parent_id});
}
// The object may have a different id after the move, which is why the response carries one; a
// sender whose ids do not change passes the old one.
const char *pav_cds_make_move_object_response(pu_uchar_array *buffer, int version,
                                              const char *new_object_id) {
    return pav_action_make(buffer, pav_urn_cds(version), k_move_object, true, {new_object_id});
}
// After success the caller should go on with the returned id, and copy it if it is to outlive
// arguments.
pu_bool pav_cds_parse_move_object_response(const char *body, size_t length, pu_param *arguments,
                                           const char **new_object_id) {
    return pav_action_parse(body, length, arguments, k_move_object, true, {new_object_id});
}

const char *pav_cds_action_name_import_resource(void) {
    return k_import_resource.name;
}
// URIs are given in their normal form: the ampersand in x=1&y=2 is written as &amp; by the
// escaping. Percent-encoding is not added, so it has to be present already where the URI needs it.
const char *pav_cds_make_import_resource(pu_uchar_array *buffer, int version,
                                         const char *source_uri, const char *destination_uri) {
    return pav_action_make(buffer, pav_urn_cds(version), k_import_resource, false,
                           {source_uri, destination_uri});
}
// The URIs are delivered as bare text, with no check of scheme or syntax; an empty one also
// passes.
pu_bool pav_cds_parse_import_resource(const char *body, size_t length, pu_param *arguments,
                                      const char **source_uri, const char **destination_uri) {
    return pav_action_parse(body, length, arguments, k_import_resource, false,
                            {source_uri, destination_uri});
}
// The transfer id is what the later StopTransferResource and GetTransferProgress requests refer
// to, so it has to be the number under which the transfer is known.
const char *pav_cds_make_import_resource_response(pu_uchar_array *buffer, int version,
                                                  uint32_t transfer_id) {
    return pav_action_make(buffer, pav_urn_cds(version), k_import_resource, true, {transfer_id});
}
// The id goes through the strict number check, so the later transfer requests can send back the
// same value without loss.
pu_bool pav_cds_parse_import_resource_response(const char *body, size_t length, pu_param *arguments,
                                               uint32_t *transfer_id) {
    return pav_action_parse(body, length, arguments, k_import_resource, true, {transfer_id});
}

const char *pav_cds_action_name_export_resource(void) {
    return k_export_resource.name;
}
// Source and destination keep the same places as for ImportResource; only the row differs, and
// with it the action element.
const char *pav_cds_make_export_resource(pu_uchar_array *buffer, int version,
                                         const char *source_uri, const char *destination_uri) {
    return pav_action_make(buffer, pav_urn_cds(version), k_export_resource, false,
                           {source_uri, destination_uri});
}
pu_bool pav_cds_parse_export_resource(const char *body, size_t length, pu_param *arguments,
                                      const char **source_uri, const char **destination_uri) {
    return pav_action_parse(body, length, arguments, k_export_resource, false,
                            {source_uri, destination_uri});
}
// Import and export answer with the same kind of id, and the stop and progress requests carry
// nothing that says which of the two started the transfer.
const char *pav_cds_make_export_resource_response(pu_uchar_array *buffer, int version,
                                                  uint32_t transfer_id) {
    return pav_action_make(buffer, pav_urn_cds(version), k_export_resource, true, {transfer_id});
}
pu_bool pav_cds_parse_export_resource_response(const char *body, size_t length, pu_param *arguments,
                                               uint32_t *transfer_id) {
    return pav_action_parse(body, length, arguments, k_export_resource, true, {transfer_id});
}

const char *pav_cds_action_name_stop_transfer_resource(void) {
    return k_stop_transfer_resource.name;
}
// The id is written as a decimal number, so the peer receives it in the same form whether it came
// from an import or an export response.
const char *pav_cds_make_stop_transfer_resource(pu_uchar_array *buffer, int version,
                                                uint32_t transfer_id) {
    return pav_action_make(buffer, pav_urn_cds(version), k_stop_transfer_resource, false,
                           {transfer_id});
}
// A TransferID such as 12x, -1 or an empty text fails the whole parse and leaves transfer_id
// unset, so a bad id does not turn into transfer 0.
pu_bool pav_cds_parse_stop_transfer_resource(const char *body, size_t length, pu_param *arguments,
                                             uint32_t *transfer_id) {
    return pav_action_parse(body, length, arguments, k_stop_transfer_resource, false,
                            {transfer_id});
}
const char *pav_cds_make_stop_transfer_resource_response(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cds(version), k_stop_transfer_resource, true, {});
}
pu_bool pav_cds_parse_stop_transfer_resource_response(const char *body, size_t length,
                                                      pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_stop_transfer_resource, true, {});
}

const char *pav_cds_action_name_delete_resource(void) {
    return k_delete_resource.name;
}
// The resource is named by its URI, not by an object id; passing an id would be sent without
// complaint, since both are plain text here.
const char *pav_cds_make_delete_resource(pu_uchar_array *buffer, int version,
                                         const char *resource_uri) {
    return pav_action_make(buffer, pav_urn_cds(version), k_delete_resource, false, {resource_uri});
}
pu_bool pav_cds_parse_delete_resource(const char *body, size_t length, pu_param *arguments,
                                      const char **resource_uri) {
    return pav_action_parse(body, length, arguments, k_delete_resource, false, {resource_uri});
}
const char *pav_cds_make_delete_resource_response(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cds(version), k_delete_resource, true, {});
}
// As with the other actions without outputs, additional arguments in the reply do not make this
// fail.
pu_bool pav_cds_parse_delete_resource_response(const char *body, size_t length,
                                               pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_delete_resource, true, {});
}

const char *pav_cds_action_name_get_transfer_progress(void) {
    return k_get_transfer_progress.name;
}
// Takes the same id that the import or export response delivered. Each request is complete in
// itself; this code keeps no state between polls.
const char *pav_cds_make_get_transfer_progress(pu_uchar_array *buffer, int version,
                                               uint32_t transfer_id) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_transfer_progress, false,
                           {transfer_id});
}
pu_bool pav_cds_parse_get_transfer_progress(const char *body, size_t length, pu_param *arguments,
                                            uint32_t *transfer_id) {
    return pav_action_parse(body, length, arguments, k_get_transfer_progress, false, {transfer_id});
}
// Length and total are strings, so sizes beyond 32 bits can be reported: 5000000000 passes
// unchanged, whereas a uint32_t parameter could not hold it. The caller formats the numbers
// itself.
const char *pav_cds_make_get_transfer_progress_response(pu_uchar_array *buffer, int version,
                                                        const char *transfer_status,
                                                        const char *transfer_length,
                                                        const char *transfer_total) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_transfer_progress, true,
                           {transfer_status, transfer_length, transfer_total});
}
// Length and total are not checked for digits, so an empty or non-numeric text still gives true.
// The caller has to convert them with a type wide enough for sizes above 4294967295.
pu_bool pav_cds_parse_get_transfer_progress_response(const char *body, size_t length,
                                                     pu_param *arguments,
                                                     const char **transfer_status,
                                                     const char **transfer_length,
                                                     const char **transfer_total) {
    return pav_action_parse(body, length, arguments, k_get_transfer_progress, true,
                            {transfer_status, transfer_length, transfer_total});
}

const char *pav_cds_action_name_create_reference(void) {
    return k_create_reference.name;
}
// The container that receives the reference comes first, then the object referred to. Both are ids
// in text form, so an exchange is not noticed here.
const char *pav_cds_make_create_reference(pu_uchar_array *buffer, int version,
                                          const char *container_id, const char *object_id) {
    return pav_action_make(buffer, pav_urn_cds(version), k_create_reference, false,
                           {container_id, object_id});
}
pu_bool pav_cds_parse_create_reference(const char *body, size_t length, pu_param *arguments,
                                       const char **container_id, const char **object_id) {
    return pav_action_parse(body, length, arguments, k_create_reference, false,
                            {container_id, object_id});
}
// The new id names the reference itself and is distinct from the ObjectID of the request.
const char *pav_cds_make_create_reference_response(pu_uchar_array *buffer, int version,
                                                   const char *new_id) {
    return pav_action_make(buffer, pav_urn_cds(version), k_create_reference, true, {new_id});
}
pu_bool pav_cds_parse_create_reference_response(const char *body, size_t length,
                                                pu_param *arguments, const char **new_id) {
    return pav_action_parse(body, length, arguments, k_create_reference, true, {new_id});
}

const char *pav_cds_action_name_free_form_query(void) {
    return k_free_form_query.name;
}
// The view number stands between the two strings, as in the table. The query is a text with markup
// of its own and is passed unescaped.
const char *pav_cds_make_free_form_query(pu_uchar_array *buffer, int version,
                                         const char *container_id, uint32_t cds_view,
                                         const char *query_request) {
    return pav_action_make(buffer, pav_urn_cds(version), k_free_form_query, false,
                           {container_id, cds_view, query_request});
}
// CDSView has to be an unsigned number or the request is refused; whether that view is supported
// is decided by the caller.
pu_bool pav_cds_parse_free_form_query(const char *body, size_t length, pu_param *arguments,
                                      const char **container_id, uint32_t *cds_view,
                                      const char **query_request) {
    return pav_action_parse(body, length, arguments, k_free_form_query, false,
                            {container_id, cds_view, query_request});
}
// The query result is passed as plain text and escaped like a Browse result, followed by the
// update id in decimal.
const char *pav_cds_make_free_form_query_response(pu_uchar_array *buffer, int version,
                                                  const char *query_result, uint32_t update_id) {
    return pav_action_make(buffer, pav_urn_cds(version), k_free_form_query, true,
                           {query_result, update_id});
}
// Both values must be present; a reply with a result but no UpdateID gives false even though
// query_result may already have been set.
pu_bool pav_cds_parse_free_form_query_response(const char *body, size_t length, pu_param *arguments,
                                               const char **query_result, uint32_t *update_id) {
    return pav_action_parse(body, length, arguments, k_free_form_query, true,
                            {query_result, update_id});
}

const char *pav_cds_action_name_get_free_form_query_capabilities(void) {
    return k_get_free_form_query_capabilities.name;
}
const char *pav_cds_make_get_free_form_query_capabilities(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_free_form_query_capabilities, false,
                           {});
}
pu_bool pav_cds_parse_get_free_form_query_capabilities(const char *body, size_t length,
                                                       pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_get_free_form_query_capabilities, false, {});
}
// The capabilities are a text that may itself be markup; it is escaped once here, so it must not
// be escaped by the caller.
const char *pav_cds_make_get_free_form_query_capabilities_response(pu_uchar_array *buffer,
                                                                   int version,
                                                                   const char *ffq_capabilities) {
    return pav_action_make(buffer, pav_urn_cds(version), k_get_free_form_query_capabilities, true,
                           {ffq_capabilities});
}
pu_bool pav_cds_parse_get_free_form_query_capabilities_response(const char *body, size_t length,
                                                                pu_param *arguments,
                                                                const char **ffq_capabilities) {
    return pav_action_parse(body, length, arguments, k_get_free_form_query_capabilities, true,
                            {ffq_capabilities});
}

const char *pav_cds_action_name_x_get_dlna_upload_profiles(void) {
    return k_x_get_dlna_upload_profiles.name;
}
// The action name and its row carry the X_ prefix that UPnP uses for vendor additions, but the
// message is built under the ordinary ContentDirectory URN like the others.
const char *pav_cds_make_x_get_dlna_upload_profiles(pu_uchar_array *buffer, int version,
                                                    const char *upload_profiles) {
    return pav_action_make(buffer, pav_urn_cds(version), k_x_get_dlna_upload_profiles, false,
                           {upload_profiles});
}
// The list of profiles arrives as one string; an empty one is passed on to the caller as valid,
// not treated as missing.
pu_bool pav_cds_parse_x_get_dlna_upload_profiles(const char *body, size_t length,
                                                 pu_param *arguments,
                                                 const char **upload_profiles) {
    return pav_action_parse(body, length, arguments, k_x_get_dlna_upload_profiles, false,
                            {upload_profiles});
}
const char *pav_cds_make_x_get_dlna_upload_profiles_response(
    pu_uchar_array *buffer, int version, const char *supported_upload_profiles) {
    return pav_action_make(buffer, pav_urn_cds(version), k_x_get_dlna_upload_profiles, true,
                           {supported_upload_profiles});
}
// The argument looked up is SupportedUploadProfiles; the shorter name UploadProfiles belongs to
// the request and does not satisfy this parser.
pu_bool pav_cds_parse_x_get_dlna_upload_profiles_response(const char *body, size_t length,
                                                          pu_param *arguments,
                                                          const char **supported_upload_profiles) {
    return pav_action_parse(body, length, arguments, k_x_get_dlna_upload_profiles, true,
                            {supported_upload_profiles});
}

// State variable names are matched as exact strings against the service description and event
// messages, so their spelling and case are part of the protocol. Each function returns a constant
// that needs no freeing.
const char *pav_cds_state_variable_name_search_capabilities(void) {
    return "SearchCapabilities";
}
const char *pav_cds_state_variable_name_sort_capabilities(void) {
    return "SortCapabilities";
}
const char *pav_cds_state_variable_name_sort_extension_capabilities(void) {
    return "SortExtensionCapabilities";
}
// The evented counterpart of the Id argument returned by GetSystemUpdateID; the two names are not
// interchangeable.
const char *pav_cds_state_variable_name_system_update_id(void) {
    return "SystemUpdateID";
}
// Its value in an event is a flat list of container ids and update ids in turn: c9,1,c1,5 means c9
// at 1 and c1 at 5. A reader has to take the entries in pairs.
const char *pav_cds_state_variable_name_container_update_ids(void) {
    return "ContainerUpdateIDs";
}
// The variable is ServiceResetToken, while the action argument that returns its value is named
// ResetToken.
const char *pav_cds_state_variable_name_service_reset_token(void) {
    return "ServiceResetToken";
}
const char *pav_cds_state_variable_name_last_change(void) {
    return "LastChange";
}
const char *pav_cds_state_variable_name_transfer_ids(void) {
    return "TransferIDs";
}
const char *pav_cds_state_variable_name_feature_list(void) {
    return "FeatureList";
}
// By UPnP convention, names with the A_ARG_TYPE_ prefix exist to give action arguments a data type
// and allowed values; they are not evented. A subscriber should therefore not wait for them.
const char *pav_cds_state_variable_name_a_arg_type_object_id(void) {
    return "A_ARG_TYPE_ObjectID";
}
const char *pav_cds_state_variable_name_a_arg_type_result(void) {
    return "A_ARG_TYPE_Result";
}
const char *pav_cds_state_variable_name_a_arg_type_search_criteria(void) {
    return "A_ARG_TYPE_SearchCriteria";
}
const char *pav_cds_state_variable_name_a_arg_type_browse_flag(void) {
    return "A_ARG_TYPE_BrowseFlag";
}
const char *pav_cds_state_variable_name_a_arg_type_filter(void) {
    return "A_ARG_TYPE_Filter";
}
const char *pav_cds_state_variable_name_a_arg_type_sort_criteria(void) {
    return "A_ARG_TYPE_SortCriteria";
}
const char *pav_cds_state_variable_name_a_arg_type_index(void) {
    return "A_ARG_TYPE_Index";
}
// One type serves several arguments: RequestedCount, NumberReturned and TotalMatches are all
// counts, so there is no variable named after each of them.
const char *pav_cds_state_variable_name_a_arg_type_count(void) {
    return "A_ARG_TYPE_Count";
}
const char *pav_cds_state_variable_name_a_arg_type_update_id(void) {
    return "A_ARG_TYPE_UpdateID";
}
const char *pav_cds_state_variable_name_a_arg_type_transfer_id(void) {
    return "A_ARG_TYPE_TransferID";
}
const char *pav_cds_state_variable_name_a_arg_type_transfer_status(void) {
    return "A_ARG_TYPE_TransferStatus";
}
// The length and total types go with the string parameters of the transfer progress functions and
// not with the 32-bit count type.
const char *pav_cds_state_variable_name_a_arg_type_transfer_length(void) {
    return "A_ARG_TYPE_TransferLength";
}
const char *pav_cds_state_variable_name_a_arg_type_transfer_total(void) {
    return "A_ARG_TYPE_TransferTotal";
}
// Describes both CurrentTagValue and NewTagValue of UpdateObject, which share one format.
const char *pav_cds_state_variable_name_a_arg_type_tag_value_list(void) {
    return "A_ARG_TYPE_TagValueList";
}
// Shared by the source, destination and resource URI arguments of the transfer and delete actions.
const char *pav_cds_state_variable_name_a_arg_type_uri(void) {
    return "A_ARG_TYPE_URI";
}
const char *pav_cds_state_variable_name_a_arg_type_cds_view(void) {
    return "A_ARG_TYPE_CDSView";
}
const char *pav_cds_state_variable_name_a_arg_type_query_request(void) {
    return "A_ARG_TYPE_QueryRequest";
}
const char *pav_cds_state_variable_name_a_arg_type_query_result(void) {
    return "A_ARG_TYPE_QueryResult";
}
const char *pav_cds_state_variable_name_a_arg_type_ffq_capabilities(void) {
    return "A_ARG_TYPE_FFQCapabilities";
}
// The prefix is spelled X_A_ARG_Type_ here, with a mixed-case Type, unlike A_ARG_TYPE_ above. Code
// that builds or compares these names must not derive one from the other.
const char *pav_cds_state_variable_name_x_a_arg_type_upload_profiles(void) {
    return "X_A_ARG_Type_UploadProfiles";
}
const char *pav_cds_state_variable_name_x_a_arg_type_supported_upload_profiles(void) {
    return "X_A_ARG_Type_SupportedUploadProfiles";
}

// The error functions return text and not numbers, ready for the errorCode element of a SOAP
// fault. Each gives a fixed code within the table's range, so the result is not null: 701 is entry
// 0.
const char *pav_cds_error_code_no_such_object(void) {
    return pav_action_error_code(701);
}
// Concerns the old value in UpdateObject, that is, one that does not match what the object holds;
// 703 is the counterpart for the new value.
const char *pav_cds_error_code_invalid_current_tag_value(void) {
    return pav_action_error_code(702);
}
const char *pav_cds_error_code_invalid_new_tag_value(void) {
    return pav_action_error_code(703);
}
const char *pav_cds_error_code_required_tag(void) {
    return pav_action_error_code(704);
}
const char *pav_cds_error_code_read_only_tag(void) {
    return pav_action_error_code(705);
}
// For UpdateObject when the two tag lists do not have the same number of entries, a comparison the
// parser leaves to the caller.
const char *pav_cds_error_code_parameter_mismatch(void) {
    return pav_action_error_code(706);
}
// The numbering goes from 706 to 708: the table holds 707 to keep its index arithmetic simple, but
// no function here returns it.
const char *pav_cds_error_code_unsupported_or_invalid_search_criteria(void) {
    return pav_action_error_code(708);
}
const char *pav_cds_error_code_unsupported_or_invalid_sort_criteria(void) {
    return pav_action_error_code(709);
}
// Separate from 701: 710 is for an id that should name a container, as in Search or CreateObject,
// and 701 for an object id.
const char *pav_cds_error_code_no_such_container(void) {
    return pav_action_error_code(710);
}
const char *pav_cds_error_code_restricted_object(void) {
    return pav_action_error_code(711);
}
const char *pav_cds_error_code_bad_metadata(void) {
    return pav_action_error_code(712);
}
// Here the parent forbids the change; 711 is for the object itself and 721 for the parent that an
// object would be moved away from.
const char *pav_cds_error_code_restricted_parent_object(void) {
    return pav_action_error_code(713);
}
// Codes 714 and 715 deal with the source of a transfer, missing or not accessible; 718 and 719 say
// the same of the destination.
const char *pav_cds_error_code_no_such_source_resource(void) {
    return pav_action_error_code(714);
}
const char *pav_cds_error_code_source_resource_access_denied(void) {
    return pav_action_error_code(715);
}
const char *pav_cds_error_code_transfer_busy(void) {
    return pav_action_error_code(716);
}
// The answer for a well-formed TransferID that matches no transfer. A malformed one already fails
// in the parser and never reaches that lookup.
const char *pav_cds_error_code_no_such_file_transfer(void) {
    return pav_action_error_code(717);
}
const char *pav_cds_error_code_no_such_destination_resource(void) {
    return pav_action_error_code(718);
}
const char *pav_cds_error_code_destination_resource_access_denied(void) {
    return pav_action_error_code(719);
}
const char *pav_cds_error_code_cannot_process_the_request(void) {
    return pav_action_error_code(720);
}
const char *pav_cds_error_code_restricted_source_parent_object(void) {
    return pav_action_error_code(721);
}
const char *pav_cds_error_code_incompatible_parent_class(void) {
    return pav_action_error_code(722);
}
const char *pav_cds_error_code_illegal_destination(void) {
    return pav_action_error_code(723);
}
// Belongs to FreeFormQuery: the parser accepts any unsigned number as CDSView, so a view that is
// not offered has to be reported with this code.
const char *pav_cds_error_code_unsupported_or_invalid_cds_view(void) {
    return pav_action_error_code(724);
}
const char *pav_cds_error_code_invalid_query_request(void) {
    return pav_action_error_code(725);
}
// The last entry of the table, index 25. It differs from 725 in that the query is valid but uses
// instructions the service does not support.
const char *pav_cds_error_code_unsupported_query_request_instructions(void) {
    return pav_action_error_code(726);
}
