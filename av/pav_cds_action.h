// ContentDirectory action codecs: for every standard action (and the DLNA upload-profile query)
// its name, a request maker and parser and a response maker and parser, plus the service's state
// variable names and its error codes. The codecs only build and take apart SOAP bodies; what an
// action means is the service's business, so argument values are not checked beyond their form.
//
// Shared conventions of the functions below:
// - Makers (buffer, version, arguments in the action's order) empty the buffer and write the
//   envelope for the ContentDirectory service type of that version (1, 2 or 3). They return the
//   buffer's text, NUL-terminated with the NUL not counted in used (so used is the body
//   length), or NULL for an unknown version or a failed buffer. Texts are XML-escaped, a NULL
//   text is written as an empty element, and numbers are written in decimal.
// - Parsers (body, length, argument list, out arguments in the same order) parse the envelope
//   into the list and look every argument up by name, so order and extra arguments do not
//   matter; a request must carry at least as many arguments as the action has. Texts point into
//   the list and live as long as it does; a number must be decimal digits only and fit in 32
//   bits. Parsers fail, logging nothing, when the envelope does not parse or an argument is
//   missing or malformed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// "GetSearchCapabilities"
const char *pav_cds_action_name_get_search_capabilities(void);
// With no arguments to write, the envelope depends on version alone. The buffer is emptied before
// anything is written, so a text returned earlier from the same buffer is gone after this call.
const char *pav_cds_make_get_search_capabilities(pu_uchar_array *buffer, int version);
// There is nothing to look up here, so true says just that the body parsed as an envelope. The
// least argument count is zero, and arguments the action does not have are ignored rather than
// refused.
pu_bool pav_cds_parse_get_search_capabilities(const char *body, size_t length, pu_param *arguments);
// A NULL search_caps still gets its element, left empty. The response therefore keeps its one
// argument, and the matching parser does not fail for a missing name.
const char *pav_cds_make_get_search_capabilities_response(pu_uchar_array *buffer, int version,
                                                          const char *search_caps);
// The text lives in arguments, not in body, so body may be released once the call returns, while
// the list has to stay until the text has been used or copied.
pu_bool pav_cds_parse_get_search_capabilities_response(const char *body, size_t length,
                                                       pu_param *arguments,
                                                       const char **search_caps);

// "GetSortCapabilities"
const char *pav_cds_action_name_get_sort_capabilities(void);
const char *pav_cds_make_get_sort_capabilities(pu_uchar_array *buffer, int version);
pu_bool pav_cds_parse_get_sort_capabilities(const char *body, size_t length, pu_param *arguments);
// The capabilities travel as one comma-separated text such as "dc:title,dc:date". The codec
// neither joins nor splits it: the caller passes the finished list, and the receiver takes it
// apart.
const char *pav_cds_make_get_sort_capabilities_response(pu_uchar_array *buffer, int version,
                                                        const char *sort_caps);
pu_bool pav_cds_parse_get_sort_capabilities_response(const char *body, size_t length,
                                                     pu_param *arguments, const char **sort_caps);

// "GetSortExtensionCapabilities"
const char *pav_cds_action_name_get_sort_extension_capabilities(void);
// The version selects the service type in the envelope and nothing more. Version 1 is accepted
// although ContentDirectory gained this action later, so the caller must match the action to the
// version the service really offers.
const char *pav_cds_make_get_sort_extension_capabilities(pu_uchar_array *buffer, int version);
pu_bool pav_cds_parse_get_sort_extension_capabilities(const char *body, size_t length,
                                                      pu_param *arguments);
const char *pav_cds_make_get_sort_extension_capabilities_response(pu_uchar_array *buffer,
                                                                  int version,
                                                                  const char *sort_extension_caps);
pu_bool pav_cds_parse_get_sort_extension_capabilities_response(const char *body, size_t length,
                                                               pu_param *arguments,
                                                               const char **sort_extension_caps);

// "GetFeatureList"
const char *pav_cds_action_name_get_feature_list(void);
const char *pav_cds_make_get_feature_list(pu_uchar_array *buffer, int version);
pu_bool pav_cds_parse_get_feature_list(const char *body, size_t length, pu_param *arguments);
// The feature list is itself an XML document carried as text. Pass it unescaped: the maker escapes
// it, and a text escaped beforehand would have its ampersands escaped a second time.
const char *pav_cds_make_get_feature_list_response(pu_uchar_array *buffer, int version,
                                                   const char *feature_list);
// Parsing stops at the outer envelope. The feature list comes back as plain text, so a malformed
// document inside it does not make this call fail; the caller needs a second parse and its own
// error path for that.
pu_bool pav_cds_parse_get_feature_list_response(const char *body, size_t length,
                                                pu_param *arguments, const char **feature_list);

// "GetSystemUpdateID"
const char *pav_cds_action_name_get_system_update_id(void);
const char *pav_cds_make_get_system_update_id(pu_uchar_array *buffer, int version);
pu_bool pav_cds_parse_get_system_update_id(const char *body, size_t length, pu_param *arguments);
const char *pav_cds_make_get_system_update_id_response(pu_uchar_array *buffer, int version,
                                                       uint32_t id);
// The complete text must be digits: "42" gives 42 and "4294967295" still fits, while "4294967296",
// "-1", "+1" and an empty element make the call fail. Test the result rather than id, because 0 is
// a valid number.
pu_bool pav_cds_parse_get_system_update_id_response(const char *body, size_t length,
                                                    pu_param *arguments, uint32_t *id);

// "GetServiceResetToken"
const char *pav_cds_action_name_get_service_reset_token(void);
const char *pav_cds_make_get_service_reset_token(pu_uchar_array *buffer, int version);
pu_bool pav_cds_parse_get_service_reset_token(const char *body, size_t length, pu_param *arguments);
const char *pav_cds_make_get_service_reset_token_response(pu_uchar_array *buffer, int version,
                                                          const char *reset_token);
// A reset token is useful for comparison with one fetched later. Since reset_token points into
// arguments, a caller that keeps it across calls must copy the text before the list goes away.
pu_bool pav_cds_parse_get_service_reset_token_response(const char *body, size_t length,
                                                       pu_param *arguments,
                                                       const char **reset_token);

// "Browse"
const char *pav_cds_action_name_browse(void);
// Neighbouring arguments share a type, so swapped ones compile and give a well-formed but wrong
// request. For the third page of ten entries, starting_index is 20 and requested_count is 10. A
// negative value converted to uint32_t becomes huge: -1 is sent as 4294967295.
const char *pav_cds_make_browse(pu_uchar_array *buffer, int version, const char *object_id,
                                const char *browse_flag, const char *filter,
                                uint32_t starting_index, uint32_t requested_count,
                                const char *sort_criteria);
// Flag values other than BrowseMetadata and BrowseDirectChildren pass through and are the
// service's to refuse. A sender without sort criteria must still send the empty element, or the
// request counts as incomplete. A requested_count of 0 arrives as 0, which in ContentDirectory
// asks for all entries, not for none.
pu_bool pav_cds_parse_browse(const char *body, size_t length, pu_param *arguments,
                             const char **object_id, const char **browse_flag, const char **filter,
                             uint32_t *starting_index, uint32_t *requested_count,
                             const char **sort_criteria);
// The numbers are written as given and are not compared with result. When a page of 10 is cut from
// 35 matches, the caller passes 10 as number_returned and 35 as total_matches, having counted the
// entries itself.
const char *pav_cds_make_browse_response(pu_uchar_array *buffer, int version, const char *result,
                                         uint32_t number_returned, uint32_t total_matches,
                                         uint32_t update_id);
// A response claiming five entries with an empty result still parses, because the counters are
// checked for their digits and range only. Walk the parsed result itself rather than trusting
// number_returned as a loop bound.
pu_bool pav_cds_parse_browse_response(const char *body, size_t length, pu_param *arguments,
                                      const char **result, uint32_t *number_returned,
                                      uint32_t *total_matches, uint32_t *update_id);

// "Search"
const char *pav_cds_action_name_search(void);
// The layout is that of the Browse request with the search criteria in place of the flag. Criteria
// such as dc:title contains "blue" are passed with their plain quotes, as the maker does the XML
// escaping.
const char *pav_cds_make_search(pu_uchar_array *buffer, int version, const char *container_id,
                                const char *search_criteria, const char *filter,
                                uint32_t starting_index, uint32_t requested_count,
                                const char *sort_criteria);
// The criteria are handed over as text without a look at their grammar. The service has to parse
// them itself and answer with code 708 when it cannot use them.
pu_bool pav_cds_parse_search(const char *body, size_t length, pu_param *arguments,
                             const char **container_id, const char **search_criteria,
                             const char **filter, uint32_t *starting_index,
                             uint32_t *requested_count, const char **sort_criteria);
// Values and order are the same as in the Browse response, so a service can feed both makers from
// one paging routine; only the action differs.
const char *pav_cds_make_search_response(pu_uchar_array *buffer, int version, const char *result,
                                         uint32_t number_returned, uint32_t total_matches,
                                         uint32_t update_id);
pu_bool pav_cds_parse_search_response(const char *body, size_t length, pu_param *arguments,
                                      const char **result, uint32_t *number_returned,
                                      uint32_t *total_matches, uint32_t *update_id);

// "CreateObject"
const char *pav_cds_action_name_create_object(void);
// The elements text is the DIDL-Lite description of the new object, passed unescaped. Nothing here
// checks it against the container; unusable metadata is for the service to report, with code 712.
const char *pav_cds_make_create_object(pu_uchar_array *buffer, int version,
                                       const char *container_id, const char *elements);
pu_bool pav_cds_parse_create_object(const char *body, size_t length, pu_param *arguments,
                                    const char **container_id, const char **elements);
// The new object's ID comes before its description. Both are texts, so the compiler does not catch
// a reversed pair, and the receiver would get the description under the name of the ID.
const char *pav_cds_make_create_object_response(pu_uchar_array *buffer, int version,
                                                const char *object_id, const char *result);
pu_bool pav_cds_parse_create_object_response(const char *body, size_t length, pu_param *arguments,
                                             const char **object_id, const char **result);

// "DestroyObject"
const char *pav_cds_action_name_destroy_object(void);
const char *pav_cds_make_destroy_object(pu_uchar_array *buffer, int version, const char *object_id);
// An empty object ID is a present argument and passes, while a request without the element fails.
// The service must therefore deal with the empty text itself before it looks the object up.
pu_bool pav_cds_parse_destroy_object(const char *body, size_t length, pu_param *arguments,
                                     const char **object_id);
// The action returns no values, but its response still has to be sent, since its arrival is what
// reports success. Failures travel as SOAP faults, which the makers declared here do not write.
const char *pav_cds_make_destroy_object_response(pu_uchar_array *buffer, int version);
// The list is required even though no argument is fetched from it, because the envelope is parsed
// into it.
pu_bool pav_cds_parse_destroy_object_response(const char *body, size_t length, pu_param *arguments);

// "UpdateObject"
const char *pav_cds_action_name_update_object(void);
// The two tag values are comma-separated lists of XML fragments paired by position: an empty
// current entry beside a new fragment adds it, and the reverse removes it. The maker writes both
// lists as given and does not compare their lengths.
const char *pav_cds_make_update_object(pu_uchar_array *buffer, int version, const char *object_id,
                                       const char *current_tag_value, const char *new_tag_value);
// Splitting and pairing the lists is left to the service, which reports lists of different length
// with code 706. A comma inside a fragment is escaped with a backslash in ContentDirectory, so
// cutting at each comma would break such a fragment.
pu_bool pav_cds_parse_update_object(const char *body, size_t length, pu_param *arguments,
                                    const char **object_id, const char **current_tag_value,
                                    const char **new_tag_value);
const char *pav_cds_make_update_object_response(pu_uchar_array *buffer, int version);
pu_bool pav_cds_parse_update_object_response(const char *body, size_t length, pu_param *arguments);

// "MoveObject"
const char *pav_cds_action_name_move_object(void);
// The object comes first and its new parent second, the opposite of CreateReference, where the
// container leads. Both are texts, so code copied from one to the other compiles with the wrong
// order.
const char *pav_cds_make_move_object(pu_uchar_array *buffer, int version, const char *object_id,
                                     const char *new_parent_id);
pu_bool pav_cds_parse_move_object(const char *body, size_t length, pu_param *arguments,
                                  const char **object_id, const char **new_parent_id);
// The moved object may have a different ID afterwards. The service passes the ID now valid, and
// the control point has to go on with that one instead of the one it sent.
const char *pav_cds_make_move_object_response(pu_uchar_array *buffer, int version,
                                              const char *new_object_id);
pu_bool pav_cds_parse_move_object_response(const char *body, size_t length, pu_param *arguments,
                                           const char **new_object_id);

// "ImportResource"
const char *pav_cds_action_name_import_resource(void);
// The source URI precedes the destination here and in ExportResource. Characters special to XML,
// such as the ampersand between query parameters, are passed plain and escaped by the maker.
const char *pav_cds_make_import_resource(pu_uchar_array *buffer, int version,
                                         const char *source_uri, const char *destination_uri);
pu_bool pav_cds_parse_import_resource(const char *body, size_t length, pu_param *arguments,
                                      const char **source_uri, const char **destination_uri);
// The transfer_id is the handle later given to StopTransferResource and GetTransferProgress. The
// response says that a transfer was accepted under this number, not that it has finished.
const char *pav_cds_make_import_resource_response(pu_uchar_array *buffer, int version,
                                                  uint32_t transfer_id);
// On failure transfer_id must not be used. A caller that presets it to 0 and tests for that value
// cannot tell a refused body from a transfer numbered 0, so the returned flag decides.
pu_bool pav_cds_parse_import_resource_response(const char *body, size_t length, pu_param *arguments,
                                               uint32_t *transfer_id);

// "ExportResource"
const char *pav_cds_action_name_export_resource(void);
const char *pav_cds_make_export_resource(pu_uchar_array *buffer, int version,
                                         const char *source_uri, const char *destination_uri);
// Both texts are delivered without any check of their form, so an empty or unusable URI also
// yields true. The service rejects it, for example with 714 or 718 when the resource does not
// exist.
pu_bool pav_cds_parse_export_resource(const char *body, size_t length, pu_param *arguments,
                                      const char **source_uri, const char **destination_uri);
const char *pav_cds_make_export_resource_response(pu_uchar_array *buffer, int version,
                                                  uint32_t transfer_id);
pu_bool pav_cds_parse_export_resource_response(const char *body, size_t length, pu_param *arguments,
                                               uint32_t *transfer_id);

// "StopTransferResource"
const char *pav_cds_action_name_stop_transfer_resource(void);
// Transfer IDs are unsigned, unlike the signed connection IDs of ConnectionManager. Keep them in
// uint32_t: an ID of 3000000000 does not fit in int32_t and would come out negative.
const char *pav_cds_make_stop_transfer_resource(pu_uchar_array *buffer, int version,
                                                uint32_t transfer_id);
pu_bool pav_cds_parse_stop_transfer_resource(const char *body, size_t length, pu_param *arguments,
                                             uint32_t *transfer_id);
const char *pav_cds_make_stop_transfer_resource_response(pu_uchar_array *buffer, int version);
pu_bool pav_cds_parse_stop_transfer_resource_response(const char *body, size_t length,
                                                      pu_param *arguments);

// "DeleteResource"
const char *pav_cds_action_name_delete_resource(void);
const char *pav_cds_make_delete_resource(pu_uchar_array *buffer, int version,
                                         const char *resource_uri);
pu_bool pav_cds_parse_delete_resource(const char *body, size_t length, pu_param *arguments,
                                      const char **resource_uri);
const char *pav_cds_make_delete_resource_response(pu_uchar_array *buffer, int version);
pu_bool pav_cds_parse_delete_resource_response(const char *body, size_t length,
                                               pu_param *arguments);

// "GetTransferProgress"
const char *pav_cds_action_name_get_transfer_progress(void);
const char *pav_cds_make_get_transfer_progress(pu_uchar_array *buffer, int version,
                                               uint32_t transfer_id);
pu_bool pav_cds_parse_get_transfer_progress(const char *body, size_t length, pu_param *arguments,
                                            uint32_t *transfer_id);
// Length and total are texts, not uint32_t, so they are not bound to 32 bits: a 5000000000 byte
// file is passed as "5000000000", beyond the 4294967295 a number argument could hold. The caller
// formats them in decimal itself.
const char *pav_cds_make_get_transfer_progress_response(pu_uchar_array *buffer, int version,
                                                        const char *transfer_status,
                                                        const char *transfer_length,
                                                        const char *transfer_total);
// The sizes come back unchecked, so true does not promise that they are digits. Convert them with
// a 64-bit reader that reports errors, and make sure the total is not zero before dividing by it
// for a percentage.
pu_bool pav_cds_parse_get_transfer_progress_response(const char *body, size_t length,
                                                     pu_param *arguments,
                                                     const char **transfer_status,
                                                     const char **transfer_length,
                                                     const char **transfer_total);

// "CreateReference"
const char *pav_cds_action_name_create_reference(void);
// The container that is to hold the reference comes first, then the object referred to. This is
// the order of the arguments in the action, and it differs from MoveObject.
const char *pav_cds_make_create_reference(pu_uchar_array *buffer, int version,
                                          const char *container_id, const char *object_id);
pu_bool pav_cds_parse_create_reference(const char *body, size_t length, pu_param *arguments,
                                       const char **container_id, const char **object_id);
// The new_id names the reference just created, not the object it points to. Later calls that are
// meant for the reference itself need this ID.
const char *pav_cds_make_create_reference_response(pu_uchar_array *buffer, int version,
                                                   const char *new_id);
pu_bool pav_cds_parse_create_reference_response(const char *body, size_t length,
                                                pu_param *arguments, const char **new_id);

// "FreeFormQuery"
const char *pav_cds_action_name_free_form_query(void);
// The view number stands between two texts, which lets the compiler catch most misplaced
// arguments. A literal 0 is an exception: given as container_id it becomes a NULL pointer and is
// written as an empty element.
const char *pav_cds_make_free_form_query(pu_uchar_array *buffer, int version,
                                         const char *container_id, uint32_t cds_view,
                                         const char *query_request);
// The view must spell an unsigned number for the parse to succeed, but which views exist is not
// known here. An unknown one arrives intact, and the service answers with code 724.
pu_bool pav_cds_parse_free_form_query(const char *body, size_t length, pu_param *arguments,
                                      const char **container_id, uint32_t *cds_view,
                                      const char **query_request);
// The query result is XML carried as text, so it follows the same rule as the feature list: pass
// it unescaped and let the maker escape it once.
const char *pav_cds_make_free_form_query_response(pu_uchar_array *buffer, int version,
                                                  const char *query_result, uint32_t update_id);
pu_bool pav_cds_parse_free_form_query_response(const char *body, size_t length, pu_param *arguments,
                                               const char **query_result, uint32_t *update_id);

// "GetFreeFormQueryCapabilities"
const char *pav_cds_action_name_get_free_form_query_capabilities(void);
const char *pav_cds_make_get_free_form_query_capabilities(pu_uchar_array *buffer, int version);
pu_bool pav_cds_parse_get_free_form_query_capabilities(const char *body, size_t length,
                                                       pu_param *arguments);
const char *pav_cds_make_get_free_form_query_capabilities_response(pu_uchar_array *buffer,
                                                                   int version,
                                                                   const char *ffq_capabilities);
pu_bool pav_cds_parse_get_free_form_query_capabilities_response(const char *body, size_t length,
                                                                pu_param *arguments,
                                                                const char **ffq_capabilities);

// "X_GetDLNAUploadProfiles"
const char *pav_cds_action_name_x_get_dlna_upload_profiles(void);
// Unlike the capability queries above, this request carries an argument. Passing NULL still writes
// the element, left empty, which keeps the request complete for a parser that insists on one
// argument.
const char *pav_cds_make_x_get_dlna_upload_profiles(pu_uchar_array *buffer, int version,
                                                    const char *upload_profiles);
// The profile list is delivered as one text and may be empty. A body without the element fails, so
// a service never has to tell an absent list from an empty one after a true result.
pu_bool pav_cds_parse_x_get_dlna_upload_profiles(const char *body, size_t length,
                                                 pu_param *arguments, const char **upload_profiles);
const char *pav_cds_make_x_get_dlna_upload_profiles_response(pu_uchar_array *buffer, int version,
                                                             const char *supported_upload_profiles);
pu_bool pav_cds_parse_x_get_dlna_upload_profiles_response(const char *body, size_t length,
                                                          pu_param *arguments,
                                                          const char **supported_upload_profiles);

// State variable names.
const char *pav_cds_state_variable_name_search_capabilities(void);
// These functions give the names of variables, not their current values. Values are kept and
// evented by the service.
const char *pav_cds_state_variable_name_sort_capabilities(void);
const char *pav_cds_state_variable_name_sort_extension_capabilities(void);
const char *pav_cds_state_variable_name_system_update_id(void);
const char *pav_cds_state_variable_name_container_update_ids(void);
const char *pav_cds_state_variable_name_service_reset_token(void);
const char *pav_cds_state_variable_name_last_change(void);
const char *pav_cds_state_variable_name_transfer_ids(void);
const char *pav_cds_state_variable_name_feature_list(void);
// The argument-type names that start here describe the data type of action arguments. In UPnP such
// variables exist for the service description and are not evented, unlike SystemUpdateID or
// LastChange.
const char *pav_cds_state_variable_name_a_arg_type_object_id(void);
const char *pav_cds_state_variable_name_a_arg_type_result(void);
const char *pav_cds_state_variable_name_a_arg_type_search_criteria(void);
const char *pav_cds_state_variable_name_a_arg_type_browse_flag(void);
const char *pav_cds_state_variable_name_a_arg_type_filter(void);
const char *pav_cds_state_variable_name_a_arg_type_sort_criteria(void);
const char *pav_cds_state_variable_name_a_arg_type_index(void);
const char *pav_cds_state_variable_name_a_arg_type_count(void);
const char *pav_cds_state_variable_name_a_arg_type_update_id(void);
const char *pav_cds_state_variable_name_a_arg_type_transfer_id(void);
const char *pav_cds_state_variable_name_a_arg_type_transfer_status(void);
const char *pav_cds_state_variable_name_a_arg_type_transfer_length(void);
const char *pav_cds_state_variable_name_a_arg_type_transfer_total(void);
const char *pav_cds_state_variable_name_a_arg_type_tag_value_list(void);
const char *pav_cds_state_variable_name_a_arg_type_uri(void);
const char *pav_cds_state_variable_name_a_arg_type_cds_view(void);
const char *pav_cds_state_variable_name_a_arg_type_query_request(void);
const char *pav_cds_state_variable_name_a_arg_type_query_result(void);
const char *pav_cds_state_variable_name_a_arg_type_ffq_capabilities(void);
const char *pav_cds_state_variable_name_x_a_arg_type_upload_profiles(void);
const char *pav_cds_state_variable_name_x_a_arg_type_supported_upload_profiles(void);

// Error codes as texts ("701" ... "726"; 707 has no ContentDirectory meaning). The
// ConnectionManager codes of the same number are the same constant texts.
const char *pav_cds_error_code_no_such_object(void);                          // "701"
// Codes 702 to 706 concern UpdateObject: a current value that does not match, a bad new value,
// removal of a required tag, change of a read-only tag, and lists that do not pair up.
const char *pav_cds_error_code_invalid_current_tag_value(void);               // "702"
const char *pav_cds_error_code_invalid_new_tag_value(void);                   // "703"
const char *pav_cds_error_code_required_tag(void);                            // "704"
const char *pav_cds_error_code_read_only_tag(void);                           // "705"
const char *pav_cds_error_code_parameter_mismatch(void);                      // "706"
// The sequence jumps from 706 to 708 here. Do not compute a code from a position in this list:
// this is the seventh entry but has the number 708.
const char *pav_cds_error_code_unsupported_or_invalid_search_criteria(void);  // "708"
const char *pav_cds_error_code_unsupported_or_invalid_sort_criteria(void);    // "709"
const char *pav_cds_error_code_no_such_container(void);                       // "710"
const char *pav_cds_error_code_restricted_object(void);                       // "711"
const char *pav_cds_error_code_bad_metadata(void);                            // "712"
const char *pav_cds_error_code_restricted_parent_object(void);                // "713"
const char *pav_cds_error_code_no_such_source_resource(void);                 // "714"
const char *pav_cds_error_code_source_resource_access_denied(void);           // "715"
const char *pav_cds_error_code_transfer_busy(void);                           // "716"
const char *pav_cds_error_code_no_such_file_transfer(void);                   // "717"
const char *pav_cds_error_code_no_such_destination_resource(void);            // "718"
const char *pav_cds_error_code_destination_resource_access_denied(void);      // "719"
const char *pav_cds_error_code_cannot_process_the_request(void);              // "720"
const char *pav_cds_error_code_restricted_source_parent_object(void);         // "721"
const char *pav_cds_error_code_incompatible_parent_class(void);               // "722"
const char *pav_cds_error_code_illegal_destination(void);                     // "723"
const char *pav_cds_error_code_unsupported_or_invalid_cds_view(void);         // "724"
const char *pav_cds_error_code_invalid_query_request(void);                   // "725"
const char *pav_cds_error_code_unsupported_query_request_instructions(void);  // "726"
