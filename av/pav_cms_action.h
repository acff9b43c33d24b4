// ConnectionManager action codecs: for every standard action its name, a request maker and
// parser and a response maker and parser, plus the service's state variable names and its error
// codes. They follow the conventions of the ContentDirectory codecs (av/pav_cds_action.h), with
// the ConnectionManager service type of the version (1 or 2), and with signed 32-bit numbers:
// written in decimal with "-" when negative, read as an optional "+" or "-" followed by at
// least one decimal digit and nothing else, within 32 bits.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// "GetProtocolInfo"
const char *pav_cms_action_name_get_protocol_info(void);
// The request carries no input arguments, so the version is the one value a caller chooses; it
// decides whether the request names service type 1 or 2.
const char *pav_cms_make_get_protocol_info(pu_uchar_array *buffer, int version);
// There is no typed output here, so the return value alone tells the caller whether the body was
// accepted.
pu_bool pav_cms_parse_get_protocol_info(const char *body, size_t length, pu_param *arguments);
// Both lists are plain text, so swapping them compiles without a warning and would announce the
// formats a device can send as those it can receive. In the UPnP standard each is a
// comma-separated list of protocol info entries.
const char *pav_cms_make_get_protocol_info_response(pu_uchar_array *buffer, int version,
                                                    const char *source, const char *sink);
// The outputs come in the maker's order, source before sink; the compiler cannot catch a swap here
// either.
pu_bool pav_cms_parse_get_protocol_info_response(const char *body, size_t length,
                                                 pu_param *arguments, const char **source,
                                                 const char **sink);

// "PrepareForConnection"
const char *pav_cms_action_name_prepare_for_connection(void);
// The peer ID is the one number among the texts. A value of -1 goes out as "-1", which the
// standard uses when the peer's connection ID is not known. The direction is that of the device
// receiving the request, not of the caller.
const char *pav_cms_make_prepare_for_connection(pu_uchar_array *buffer, int version,
                                                const char *remote_protocol_info,
                                                const char *peer_connection_manager,
                                                int32_t peer_connection_id, const char *direction);
// The peer ID follows the strict number form: "+7" gives 7 and "-1" gives -1, while an empty text,
// "7 " or "2147483648" (one above the largest 32-bit value) is not a number.
pu_bool pav_cms_parse_prepare_for_connection(const char *body, size_t length, pu_param *arguments,
                                             const char **remote_protocol_info,
                                             const char **peer_connection_manager,
                                             int32_t *peer_connection_id, const char **direction);
// The order is connection, AVTransport, RCS. The GetCurrentConnectionInfo response puts RCS before
// AVTransport, and all these IDs are int32_t, so copying an argument list from one call to the
// other swaps two IDs unnoticed.
const char *pav_cms_make_prepare_for_connection_response(pu_uchar_array *buffer, int version,
                                                         int32_t connection_id,
                                                         int32_t av_transport_id, int32_t rcs_id);
pu_bool pav_cms_parse_prepare_for_connection_response(const char *body, size_t length,
                                                      pu_param *arguments, int32_t *connection_id,
                                                      int32_t *av_transport_id, int32_t *rcs_id);

// "ConnectionComplete"
const char *pav_cms_action_name_connection_complete(void);
// The ID is the one handed out in the PrepareForConnection response, so a control point has to
// keep it until the connection ends.
const char *pav_cms_make_connection_complete(pu_uchar_array *buffer, int version,
                                             int32_t connection_id);
pu_bool pav_cms_parse_connection_complete(const char *body, size_t length, pu_param *arguments,
                                          int32_t *connection_id);
// The action returns no values, so the response differs only by service version.
const char *pav_cms_make_connection_complete_response(pu_uchar_array *buffer, int version);
pu_bool pav_cms_parse_connection_complete_response(const char *body, size_t length,
                                                   pu_param *arguments);

// "GetCurrentConnectionIDs"
const char *pav_cms_action_name_get_current_connection_ids(void);
const char *pav_cms_make_get_current_connection_ids(pu_uchar_array *buffer, int version);
pu_bool pav_cms_parse_get_current_connection_ids(const char *body, size_t length,
                                                 pu_param *arguments);
// The IDs are passed as one finished text, not as an array: for connections 0 and 3 the caller
// builds "0,3" itself.
const char *pav_cms_make_get_current_connection_ids_response(pu_uchar_array *buffer, int version,
                                                             const char *connection_ids);
// The list comes back as a single text; splitting it and reading the individual IDs is left to the
// caller.
pu_bool pav_cms_parse_get_current_connection_ids_response(const char *body, size_t length,
                                                          pu_param *arguments,
                                                          const char **connection_ids);

// "GetCurrentConnectionInfo"
const char *pav_cms_action_name_get_current_connection_info(void);
// In the standard, ID 0 stands for the connection of a device that does not implement
// PrepareForConnection, so 0 is a usable value and not a mark for "none".
const char *pav_cms_make_get_current_connection_info(pu_uchar_array *buffer, int version,
                                                     int32_t connection_id);
pu_bool pav_cms_parse_get_current_connection_info(const char *body, size_t length,
                                                  pu_param *arguments, int32_t *connection_id);
// RCS comes first and AVTransport second, the reverse of the PrepareForConnection response. Either
// can be -1 in the standard when the device has no such instance, which is why the IDs are signed.
const char *pav_cms_make_get_current_connection_info_response(
    pu_uchar_array *buffer, int version, int32_t rcs_id, int32_t av_transport_id,
    const char *protocol_info, const char *peer_connection_manager, int32_t peer_connection_id,
    const char *direction, const char *status);
// The outputs keep the maker's order, with the peer ID standing between texts. The RCS and
// AVTransport pointers have the same type, so their order needs checking by hand at each call.
pu_bool pav_cms_parse_get_current_connection_info_response(
    const char *body, size_t length, pu_param *arguments, int32_t *rcs_id, int32_t *av_transport_id,
    const char **protocol_info, const char **peer_connection_manager, int32_t *peer_connection_id,
    const char **direction, const char **status);

// State variable names.
const char *pav_cms_state_variable_name_source_protocol_info(void);
const char *pav_cms_state_variable_name_sink_protocol_info(void);
const char *pav_cms_state_variable_name_current_connection_ids(void);
// In UPnP, names of the A_ARG_TYPE kind exist to give action arguments a type; they are not
// evented, unlike the protocol info lists and the current connection IDs above.
const char *pav_cms_state_variable_name_a_arg_type_connection_status(void);
const char *pav_cms_state_variable_name_a_arg_type_connection_manager(void);
const char *pav_cms_state_variable_name_a_arg_type_direction(void);
const char *pav_cms_state_variable_name_a_arg_type_protocol_info(void);
const char *pav_cms_state_variable_name_a_arg_type_connection_id(void);
const char *pav_cms_state_variable_name_a_arg_type_av_transport_id(void);
const char *pav_cms_state_variable_name_a_arg_type_rcs_id(void);

// Error codes as texts; every code but "707" is the same constant text as the ContentDirectory
// code of that number.
const char *pav_cms_error_code_incompatible_protocol_info(void);                     // "701"
// The same number means something else in another service, so a code has to be read together with
// the service that returned it. Codes are texts: compare their characters, not an integer.
const char *pav_cms_error_code_incompatible_directions(void);                        // "702"
const char *pav_cms_error_code_insufficient_network_resources(void);                 // "703"
const char *pav_cms_error_code_local_restrictions(void);                             // "704"
const char *pav_cms_error_code_access_denied(void);                                  // "705"
const char *pav_cms_error_code_invalid_connection_reference(void);                   // "706"
const char *pav_cms_error_code_not_in_network(void);                                 // "707"
const char *pav_cms_error_code_connection_table_overflow(void);                      // "708"
const char *pav_cms_error_code_internal_processing_resources_exceeded(void);         // "709"
const char *pav_cms_error_code_internal_memory_resources_exceeded(void);             // "710"
const char *pav_cms_error_code_internal_storage_system_capabilities_exceeded(void);  // "711"
