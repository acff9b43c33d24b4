// Fuzzes every ContentDirectory and ConnectionManager request and response parser, the vendor
// ContentDirectory actions' included, and those of the recorder-facing services (scheduled
// recordings, tags, recorder links, container ids), with outside SOAP bodies. The first byte
// chooses the codec, the second the service version; the rest is the body. Whatever parses is made
// again with the matching maker and must parse back to the same values, so that a server answering
// with what it read, or a client forwarding it, never changes a value on the way; the body made
// names the action and the service version. The selector 255 makes a fault with one of the
// services' error codes, which must read back.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <tuple>
#include <utility>

#include "av/pav_cds_action.h"
#include "av/pav_cds_action_private.h"
#include "av/pav_cms_action.h"
#include "av/pav_urn.h"
#include "fuzz/fuzz_soap_codec.h"
#include "server/recorder/phdrl_cds_action.h"
#include "server/cds/pmsd_cds_action.h"
#include "server/recorder/ptshrsc_cds_action.h"
#include "server/recorder/pxsrs_action.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_soap_fault.h"
#include "util/pu_str_array.h"

namespace {

using fuzz_soap_codec::check;
using lists = fuzz_soap_codec::buffers;

// Texts compare by content, because the two sides come from separate parses and need not share a
// pointer. A null on either side counts as a mismatch, even when both are null, so a parser that
// reports success but leaves a text argument unset fails the check.
bool same(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}
bool same(uint32_t a, uint32_t b) {
    return a == b;
}
bool same(int32_t a, int32_t b) {
    return a == b;
}
// A pointer converts to bool implicitly, so text arguments depend on the const char * overload
// being the better match. Without that overload, two different non-null strings would both turn
// into true and compare equal.
bool same(bool a, bool b) {
    return a == b;
}

// The index sequence turns the tuple positions into a pack, and each pair picks its overload of
// same by the element's type at compile time. An argument type that fits no overload, or fits
// several equally well, does not compile, so a new kind of argument needs an overload here.
template <typename Tuple, size_t... I>
bool all_same(const Tuple &a, const Tuple &b, std::index_sequence<I...>) {
    // The fold stops at the first pair that differs. For an action without arguments the pack is
    // empty and the result is true.
    return (same(std::get<I>(a), std::get<I>(b)) && ...);
}

// Parse, make again from the values, parse that and compare. T are the argument types of the
// maker; the parser gives them through pointers.
// The element that opens the body of an action's request or response in the service's
// namespace.
std::string opening(const char *action, bool response, const char *service_type) {
    // With the action name Browse and response true the element name becomes BrowseResponse. The
    // closing bracket directly after the namespace is part of the text, and callers look for it
    // byte for byte, so a maker that writes another prefix, other quotes or a further attribute
    // fails the check.
    return std::string("<u:") + action + (response ? "Response" : "") + " xmlns:u=\"" +
           service_type + "\">";
}

// T is deduced from the parser's pointers and from the maker's values alike, so a pair whose
// argument lists disagree in type, number or order of types is refused by the compiler.
template <typename... T>
void round_trip(const std::string &text, int version, const std::string &element,
                pu_bool (*parse)(const char *, size_t, pu_param *, T *...),
                const char *(*make)(pu_uchar_array *, int, T...)) {
    // The second parse gets a parameter list of its own, so it does not disturb the list the first
    // parse filled, whose values are still needed for the comparison at the end.
    lists l;
    // The braces set numbers to 0 and pointers to null, so an argument that a parser leaves
    // untouched has a defined value when it is compared.
    std::tuple<T...> first{}, second{};
    // The tuple is expanded into one output pointer for each element, so the parser writes
    // straight into it. Most checks need a body that parses: a refused input is an ordinary
    // outcome and ends the run here without a failure.
    if (!std::apply([&](T &...v) { return parse(text.data(), text.size(), &l.first, &v...); },
                    first))
        return;
    const char *body = std::apply([&](T &...v) { return make(&l.body, version, v...); }, first);
    // The length must equal the recorded size, which shows two things at once: the terminating NUL
    // is not counted in used, and no NUL stands inside the text. A body of 200 characters has used
    // at 200, not 201.
    check(body != nullptr && strlen(body) == l.body.used);
    check(strstr(body, element.c_str()) != nullptr);
    // Here a refusal is a failure, unlike in the first parse: whatever the maker writes from
    // parsed values has to be accepted by its own parser.
    check(std::apply([&](T &...v) { return parse(body, l.body.used, &l.second, &v...); }, second));
    check(all_same(first, second, std::index_sequence_for<T...>{}));
}

// The same for the vendor codecs, whose makers report success instead of returning the text.
template <typename... T>
void vendor_round_trip(const std::string &text, uint32_t version, const std::string &element,
                       pu_bool (*parse)(const char *, size_t, pu_param *, T *...),
                       pu_bool (*make)(pu_uchar_array *, uint32_t, T...)) {
    lists l;
    std::tuple<T...> first{}, second{};
    // As in round_trip, a body the parser refuses is not a failure; nothing is checked for it.
    if (!std::apply([&](T &...v) { return parse(text.data(), text.size(), &l.first, &v...); },
                    first))
        return;
    check(std::apply([&](T &...v) { return make(&l.body, version, v...); }, first));
    // These makers give no text pointer back, so the text is taken from the buffer by its recorded
    // length. That needs no terminating NUL, and a NUL inside the body would be kept and handed to
    // the second parse.
    const std::string body(static_cast<const char *>(l.body.data), l.body.used);
    check(body.find(element) != std::string::npos);
    check(std::apply([&](T &...v) { return parse(body.data(), body.size(), &l.second, &v...); },
                     second));
    check(all_same(first, second, std::index_sequence_for<T...>{}));
}

// The same for the recorder-facing codecs; make writes the body from the values alone (the
// version, where the service has one, is bound in).
template <typename Make, typename... T>
void bound_round_trip(const std::string &text, const std::string &element,
                      pu_bool (*parse)(const char *, size_t, pu_param *, T *...), Make make) {
    // T is deduced from the parser alone here, since Make can be any callable. It has to accept
    // the output buffer followed by the values in the parser's order.
    lists l;
    std::tuple<T...> first{}, second{};
    if (!std::apply([&](T &...v) { return parse(text.data(), text.size(), &l.first, &v...); },
                    first))
        return;
    check(std::apply([&](T &...v) { return make(&l.body, v...); }, first));
    const std::string body(static_cast<const char *>(l.body.data), l.body.used);
    check(body.find(element) != std::string::npos);
    check(std::apply([&](T &...v) { return parse(body.data(), body.size(), &l.second, &v...); },
                     second));
    check(all_same(first, second, std::index_sequence_for<T...>{}));
}

using fuzz_function = void (*)(const std::string &, uint8_t);

// Each codec is checked in every version of its service: ContentDirectory has three,
// ConnectionManager two; the body written must open with the action's name in the service's
// namespace of that version.
constexpr int versions(const char *service) {
    // The service arrives as its macro name in text form, and the second letter decides: cds gives
    // 3, cms gives 2. Any other name would also be given 2, so a further service needs its own
    // case here.
    return service[1] == 'd' ? 3 : 2;
}

// The arguments are pasted into function names: cds, browse and _response select
// pav_cds_parse_browse_response and the maker that goes with it. The lambda captures nothing,
// which is what lets it convert to the plain function pointer the table holds. A version byte of 5
// gives version 1 + 5 % 3 = 3 for cds and 1 + 5 % 2 = 2 for cms.
#define CODEC(service, action, suffix, response)                                                   \
    [](const std::string &text, uint8_t byte) {                                                    \
        const int version = 1 + byte % versions(#service);                                         \
        round_trip(                                                                                \
            text, version,                                                                         \
            opening(pav_##service##_action_name_##action(), response, pav_urn_##service(version)), \
            pav_##service##_parse_##action##suffix, pav_##service##_make_##action##suffix);        \
    }
// The empty third argument leaves the function names without an ending, and false keeps Response
// out of the expected element name. The two must be changed together, as they describe the same
// direction.
#define REQUEST(service, action) CODEC(service, action, , false)
#define RESPONSE(service, action) CODEC(service, action, _response, true)

// The vendor makers take the version unsigned while the namespace function takes an int, hence the
// cast; the value stays between 1 and 3.
#define VENDOR_CODEC(action, suffix, response)                                              \
    [](const std::string &text, uint8_t byte) {                                             \
        const uint32_t version = 1 + byte % 3;                                              \
        vendor_round_trip(text, version,                                                    \
                          opening(pmsd_cds_action_name_##action(), response,                \
                                  pav_urn_cds(static_cast<int>(version))),                  \
                          pmsd_cds_parse_##action##suffix, pmsd_cds_make_##action##suffix); \
    }
// One use expands to two table entries separated by a comma, the request first, so it only works
// inside an initializer list.
#define VENDOR(action) VENDOR_CODEC(action, , false), VENDOR_CODEC(action, _response, true)

// The namespace function takes no version, so the second input byte has no effect on these codecs.
#define XSRS_CODEC(action, suffix, response)                                                      \
    [](const std::string &text, uint8_t) {                                                        \
        bound_round_trip(text, opening(pxsrs_action_name_##action(), response, pxsrs_urn_xsrs()), \
                         pxsrs_parse_##action##suffix, [](pu_uchar_array *b, auto... v) {         \
                             return pxsrs_make_##action##suffix(b, v...);                         \
                         });                                                                      \
    }
#define XSRS(action) XSRS_CODEC(action, , false), XSRS_CODEC(action, _response, true)

// The makers want the version between the buffer and the values, but bound_round_trip passes only
// the buffer and the values, so the inner lambda captures the version and puts it in place. The
// outer lambda must stay without captures to fit the table.
#define RECORDER_CODEC(prefix, action, suffix, response)                                    \
    [](const std::string &text, uint8_t byte) {                                             \
        const int version = 1 + byte % 3;                                                   \
        bound_round_trip(                                                                   \
            text, opening(prefix##_action_name_##action(), response, pav_urn_cds(version)), \
            prefix##_parse_##action##suffix, [version](pu_uchar_array *b, auto... v) {      \
                return prefix##_make_##action##suffix(b, version, v...);                    \
            });                                                                             \
    }
#define RECORDER(prefix, action) \
    RECORDER_CODEC(prefix, action, , false), RECORDER_CODEC(prefix, action, _response, true)

// The position in this table is the selector that reaches a codec, with requests at even and
// responses at odd positions. An entry added in the middle shifts those after it, so saved inputs
// would then exercise other codecs. The selector is one byte and 255 is taken by faults, so an
// entry beyond position 254 could not be reached.
const fuzz_function codecs[] = {
    REQUEST(cds, get_search_capabilities),
    RESPONSE(cds, get_search_capabilities),
    REQUEST(cds, get_sort_capabilities),
    RESPONSE(cds, get_sort_capabilities),
    REQUEST(cds, get_sort_extension_capabilities),
    RESPONSE(cds, get_sort_extension_capabilities),
    REQUEST(cds, get_feature_list),
    RESPONSE(cds, get_feature_list),
    REQUEST(cds, get_system_update_id),
    RESPONSE(cds, get_system_update_id),
    REQUEST(cds, get_service_reset_token),
    RESPONSE(cds, get_service_reset_token),
    REQUEST(cds, browse),
    RESPONSE(cds, browse),
    REQUEST(cds, search),
    RESPONSE(cds, search),
    REQUEST(cds, create_object),
    RESPONSE(cds, create_object),
    REQUEST(cds, destroy_object),
    RESPONSE(cds, destroy_object),
    REQUEST(cds, update_object),
    RESPONSE(cds, update_object),
    REQUEST(cds, move_object),
    RESPONSE(cds, move_object),
    REQUEST(cds, import_resource),
    RESPONSE(cds, import_resource),
    REQUEST(cds, export_resource),
    RESPONSE(cds, export_resource),
    REQUEST(cds, stop_transfer_resource),
    RESPONSE(cds, stop_transfer_resource),
    REQUEST(cds, delete_resource),
    RESPONSE(cds, delete_resource),
    REQUEST(cds, get_transfer_progress),
    RESPONSE(cds, get_transfer_progress),
    REQUEST(cds, create_reference),
    RESPONSE(cds, create_reference),
    REQUEST(cds, free_form_query),
    RESPONSE(cds, free_form_query),
    REQUEST(cds, get_free_form_query_capabilities),
    RESPONSE(cds, get_free_form_query_capabilities),
    REQUEST(cds, x_get_dlna_upload_profiles),
    RESPONSE(cds, x_get_dlna_upload_profiles),
    REQUEST(cms, get_protocol_info),
    RESPONSE(cms, get_protocol_info),
    REQUEST(cms, prepare_for_connection),
    RESPONSE(cms, prepare_for_connection),
    REQUEST(cms, connection_complete),
    RESPONSE(cms, connection_complete),
    REQUEST(cms, get_current_connection_ids),
    RESPONSE(cms, get_current_connection_ids),
    REQUEST(cms, get_current_connection_info),
    RESPONSE(cms, get_current_connection_info),
    VENDOR(x_get_dlna_upload_profiles),
    VENDOR(x_share_folder),
    VENDOR(x_share_folder2),
    VENDOR(x_share_folder3),
    VENDOR(x_unshare_folder),
    VENDOR(x_unshare_folder2),
    VENDOR(x_get_shared_folder_list),
    VENDOR(x_get_shared_folder_list2),
    VENDOR(x_set_shared_folder),
    VENDOR(x_set_shared_file_type_list),
    VENDOR(x_remove_shared_file_type_list),
    VENDOR(x_remove_shared_file_type_list2),
    VENDOR(x_get_shared_file_type_list),
    VENDOR(x_reset_shared_file_type_list),
    VENDOR(x_sync_directory),
    VENDOR(x_set_language),
    VENDOR(x_get_language),
    VENDOR(x_sync_suspend),
    VENDOR(x_sync_resume),
    VENDOR(x_sync_status),
    VENDOR(x_get_default_upload_directory),
    VENDOR(x_set_default_upload_directory),
    XSRS(x_create_record_schedule),
    XSRS(x_get_conflict_list),
    XSRS(x_delete_record_schedule),
    XSRS(x_get_record_schedule_list),
    XSRS(x_update_record_schedule),
    RECORDER(ptshrsc_cds, x_t_shr_get_tags),
    RECORDER(ptshrsc_cds, x_t_shr_create_tags),
    RECORDER(ptshrsc_cds, x_t_shr_remove_tags),
    RECORDER(ptshrsc_cds, x_t_shr_set_tags),
    RECORDER(phdrl_cds, x_hd_lnk_get_record_destinations),
    RECORDER(phdrl_cds, x_hd_lnk_get_record_destination_info),
    RECORDER(phdrl_cds, x_hd_lnk_get_record_container_id),
    RECORDER(dmspu_cds, x_p9e_get_container_ids),
};

// A fault of an action with one of the services' error codes and the input as its description:
// the code is one of the services' range and reads back from the fault as written.
void fault(const std::string &text, uint8_t byte) {
    // The entries are the functions that return the codes, not the codes themselves, so the
    // pointer compared further down is the one the service's own function hands out.
    static const char *(*const codes[])(void) = {
        pav_cds_error_code_no_such_object,
        pav_cds_error_code_invalid_current_tag_value,
        pav_cds_error_code_invalid_new_tag_value,
        pav_cds_error_code_required_tag,
        pav_cds_error_code_read_only_tag,
        pav_cds_error_code_parameter_mismatch,
        pav_cds_error_code_unsupported_or_invalid_search_criteria,
        pav_cds_error_code_unsupported_or_invalid_sort_criteria,
        pav_cds_error_code_no_such_container,
        pav_cds_error_code_restricted_object,
        pav_cds_error_code_bad_metadata,
        pav_cds_error_code_restricted_parent_object,
        pav_cds_error_code_no_such_source_resource,
        pav_cds_error_code_source_resource_access_denied,
        pav_cds_error_code_transfer_busy,
        pav_cds_error_code_no_such_file_transfer,
        pav_cds_error_code_no_such_destination_resource,
        pav_cds_error_code_destination_resource_access_denied,
        pav_cds_error_code_cannot_process_the_request,
        pav_cds_error_code_restricted_source_parent_object,
        pav_cds_error_code_incompatible_parent_class,
        pav_cds_error_code_illegal_destination,
        pav_cds_error_code_unsupported_or_invalid_cds_view,
        pav_cds_error_code_invalid_query_request,
        pav_cds_error_code_unsupported_query_request_instructions,
        pav_cms_error_code_incompatible_protocol_info,
        pav_cms_error_code_incompatible_directions,
        pav_cms_error_code_insufficient_network_resources,
        pav_cms_error_code_local_restrictions,
        pav_cms_error_code_access_denied,
        pav_cms_error_code_invalid_connection_reference,
        pav_cms_error_code_not_in_network,
        pav_cms_error_code_connection_table_overflow,
        pav_cms_error_code_internal_processing_resources_exceeded,
        pav_cms_error_code_internal_memory_resources_exceeded,
        pav_cms_error_code_internal_storage_system_capabilities_exceeded,
    };
    // The byte wraps around the table: with 36 entries, 40 selects position 4, the read-only tag
    // code.
    const char *code = codes[byte % (sizeof codes / sizeof codes[0])]();
    check(code != nullptr && strlen(code) == 3);
    const int number = atoi(code);
    // The last comparison is between pointers, not contents: looking the number up must return the
    // same string the code's function returned, and an equal copy would fail. A code that does not
    // start with a number makes atoi return 0, which the range refuses.
    check(number >= 701 && number <= 726 && pav_action_error_code(number) == code);
    lists l;
    // The description is passed as a C string, so it ends at the first NUL of the input, if there
    // is one.
    check(pupnp_soap_make_error_response(&l.body, code, text.c_str()));
    const char *got = nullptr, *description = nullptr;
    // The description can be arbitrary bytes, and a fault the parser refuses is not counted as a
    // failure. When it does parse, the code is compared by content, as it now comes from the
    // parsed text.
    if (pupnp_soap_parse_error_response(static_cast<const char *>(l.body.data), l.body.used,
                                        &l.first, &got, &description)) {
        check(strcmp(got, code) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Both leading bytes are required, but the body may be empty: an input of exactly two bytes
    // hands the parser a text of length 0.
    if (size < 2) return 0;
    constexpr size_t count = sizeof codecs / sizeof codecs[0];
    // The copy keeps NULs inside the body, since the length is given, and adds a terminating NUL
    // that the raw input lacks and that the fault description relies on.
    const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
    // The last selector value chooses a fault, whatever the number of codecs.
    if (data[0] == 0xff) {
        fault(text, data[1]);
    } else {
        // Selectors beyond the table wrap around: with 122 entries, 12 and 134 both reach the
        // Browse request.
        codecs[data[0] % count](text, data[1]);
    }
    return 0;
}
