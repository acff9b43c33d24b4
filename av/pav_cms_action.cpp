// ConnectionManager action codecs on the codec machinery of the ContentDirectory codecs: one
// table row per action, the public functions passing their row and values through.
#include "av/pav_cms_action.h"

#include "av/pav_cds_action_private.h"
#include "av/pav_urn.h"

namespace {

// The position of a name decides which value it gets: the response functions below pass source and
// then sink. Both are texts, so reordering the names alone still compiles and exchanges their
// contents. The array is a named constant because the row holds just a span, which needs storage
// that outlives it.
constexpr const char *k_get_protocol_info_out[] = {"Source", "Sink"};
// The empty braces and the 0 describe a request without arguments. A maker called with any value
// for this side returns NULL, since the value count must match the row.
constexpr pav_action_spec k_get_protocol_info = {"GetProtocolInfo", {}, 0, k_get_protocol_info_out};

// The third argument is a signed number and the others are texts. The row does not record this;
// the types come from the values and targets passed below, so row and functions have to be changed
// together.
constexpr const char *k_prepare_for_connection_in[] = {
    "RemoteProtocolInfo", "PeerConnectionManager", "PeerConnectionID", "Direction"};
// AVTransportID precedes RcsID here, while GetCurrentConnectionInfo lists them the other way
// round. All three are signed numbers, so a wrong order goes unnoticed by the compiler.
constexpr const char *k_prepare_for_connection_out[] = {"ConnectionID", "AVTransportID", "RcsID"};
// The 4 repeats the length of the request name list and must follow it when a name is added. The
// out list has no such number, because the least count applies to requests alone.
constexpr pav_action_spec k_prepare_for_connection = {
    "PrepareForConnection", k_prepare_for_connection_in, 4, k_prepare_for_connection_out};

constexpr const char *k_connection_complete_in[] = {"ConnectionID"};
// The empty last list makes the response one without values, so its maker and parser below pass
// empty lists as well.
constexpr pav_action_spec k_connection_complete = {
    "ConnectionComplete", k_connection_complete_in, 1, {}};

constexpr const char *k_get_current_connection_ids_out[] = {"ConnectionIDs"};
constexpr pav_action_spec k_get_current_connection_ids = {
    "GetCurrentConnectionIDs", {}, 0, k_get_current_connection_ids_out};

constexpr const char *k_get_current_connection_info_in[] = {"ConnectionID"};
// RcsID leads and AVTransportID follows, the reverse of the PrepareForConnection response. The
// response maker and parser below list their parameters in this same order of seven, and a change
// here must be made in both of them.
constexpr const char *k_get_current_connection_info_out[] = {
    "RcsID",     "AVTransportID", "ProtocolInfo", "PeerConnectionManager", "PeerConnectionID",
    "Direction", "Status"};
constexpr pav_action_spec k_get_current_connection_info = {"GetCurrentConnectionInfo",
                                                           k_get_current_connection_info_in, 1,
                                                           k_get_current_connection_info_out};

}  // namespace

// The name is read from the row that the maker and parser also use, so code that compares action
// names with this text cannot drift from what the codecs work with.
const char *pav_cms_action_name_get_protocol_info(void) {
    return k_get_protocol_info.name;
}
// The false selects the request side of the row. An unknown version needs no test here:
// pav_urn_cms then gives NULL as the service type, and pav_action_make turns that into a NULL
// result.
const char *pav_cms_make_get_protocol_info(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cms(version), k_get_protocol_info, false, {});
}
// No version is passed, so this call cannot hold the body to an expected one. A caller that cares
// about the version has to check it elsewhere.
pu_bool pav_cms_parse_get_protocol_info(const char *body, size_t length, pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_get_protocol_info, false, {});
}
const char *pav_cms_make_get_protocol_info_response(pu_uchar_array *buffer, int version,
                                                    const char *source, const char *sink) {
    return pav_action_make(buffer, pav_urn_cms(version), k_get_protocol_info, true, {source, sink});
}
// Each pointer becomes a text target because of its type. A NULL source or sink is allowed: the
// argument must still be present in the response, but its text is not stored.
pu_bool pav_cms_parse_get_protocol_info_response(const char *body, size_t length,
                                                 pu_param *arguments, const char **source,
                                                 const char **sink) {
    return pav_action_parse(body, length, arguments, k_get_protocol_info, true, {source, sink});
}

const char *pav_cms_action_name_prepare_for_connection(void) {
    return k_prepare_for_connection.name;
}
// The int32_t parameter picks the signed form of the value, so a peer_connection_id of -1, used
// when there is no known peer connection, is written as "-1". Changed to uint32_t it would go out
// as 4294967295, which the signed reader of the parser refuses.
const char *pav_cms_make_prepare_for_connection(pu_uchar_array *buffer, int version,
                                                const char *remote_protocol_info,
                                                const char *peer_connection_manager,
                                                int32_t peer_connection_id, const char *direction) {
    return pav_action_make(
        buffer, pav_urn_cms(version), k_prepare_for_connection, false,
        {remote_protocol_info, peer_connection_manager, peer_connection_id, direction});
}
// The connection ID may carry a sign: "-1", "+5" and "5" are accepted, while "2147483648", "5 "
// and an empty element fail the request. The direction is not compared with Input or Output; that
// is left to the caller.
pu_bool pav_cms_parse_prepare_for_connection(const char *body, size_t length, pu_param *arguments,
                                             const char **remote_protocol_info,
                                             const char **peer_connection_manager,
                                             int32_t *peer_connection_id, const char **direction) {
    return pav_action_parse(
        body, length, arguments, k_prepare_for_connection, false,
        {remote_protocol_info, peer_connection_manager, peer_connection_id, direction});
}
// Three numbers of one type follow each other, so their order is the only thing that ties them to
// their names: for 7, 0 and 2 the body has ConnectionID 7, AVTransportID 0 and RcsID 2.
const char *pav_cms_make_prepare_for_connection_response(pu_uchar_array *buffer, int version,
                                                         int32_t connection_id,
                                                         int32_t av_transport_id, int32_t rcs_id) {
    return pav_action_make(buffer, pav_urn_cms(version), k_prepare_for_connection, true,
                           {connection_id, av_transport_id, rcs_id});
}
pu_bool pav_cms_parse_prepare_for_connection_response(const char *body, size_t length,
                                                      pu_param *arguments, int32_t *connection_id,
                                                      int32_t *av_transport_id, int32_t *rcs_id) {
    return pav_action_parse(body, length, arguments, k_prepare_for_connection, true,
                            {connection_id, av_transport_id, rcs_id});
}

const char *pav_cms_action_name_connection_complete(void) {
    return k_connection_complete.name;
}
const char *pav_cms_make_connection_complete(pu_uchar_array *buffer, int version,
                                             int32_t connection_id) {
    return pav_action_make(buffer, pav_urn_cms(version), k_connection_complete, false,
                           {connection_id});
}
// A request without ConnectionID fails the count check before any lookup. Whether the number
// belongs to an open connection is not tested here; code 706 exists for the caller to report that.
pu_bool pav_cms_parse_connection_complete(const char *body, size_t length, pu_param *arguments,
                                          int32_t *connection_id) {
    return pav_action_parse(body, length, arguments, k_connection_complete, false, {connection_id});
}
const char *pav_cms_make_connection_complete_response(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cms(version), k_connection_complete, true, {});
}
// With no targets, success depends on the envelope alone. It confirms a well-formed answer and
// yields no data.
pu_bool pav_cms_parse_connection_complete_response(const char *body, size_t length,
                                                   pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_connection_complete, true, {});
}

const char *pav_cms_action_name_get_current_connection_ids(void) {
    return k_get_current_connection_ids.name;
}
const char *pav_cms_make_get_current_connection_ids(pu_uchar_array *buffer, int version) {
    return pav_action_make(buffer, pav_urn_cms(version), k_get_current_connection_ids, false, {});
}
pu_bool pav_cms_parse_get_current_connection_ids(const char *body, size_t length,
                                                 pu_param *arguments) {
    return pav_action_parse(body, length, arguments, k_get_current_connection_ids, false, {});
}
// The IDs are one comma-separated text such as "0,3,7", built by the caller. NULL and an empty
// text both stand for no connections and give an empty element.
const char *pav_cms_make_get_current_connection_ids_response(pu_uchar_array *buffer, int version,
                                                             const char *connection_ids) {
    return pav_action_make(buffer, pav_urn_cms(version), k_get_current_connection_ids, true,
                           {connection_ids});
}
// The list is returned unsplit and its entries are not checked as numbers, so the strict signed
// reading used for single IDs does not apply here.
pu_bool pav_cms_parse_get_current_connection_ids_response(const char *body, size_t length,
                                                          pu_param *arguments,
                                                          const char **connection_ids) {
    return pav_action_parse(body, length, arguments, k_get_current_connection_ids, true,
                            {connection_ids});
}

const char *pav_cms_action_name_get_current_connection_info(void) {
    return k_get_current_connection_info.name;
}
const char *pav_cms_make_get_current_connection_info(pu_uchar_array *buffer, int version,
                                                     int32_t connection_id) {
    return pav_action_make(buffer, pav_urn_cms(version), k_get_current_connection_info, false,
                           {connection_id});
}
pu_bool pav_cms_parse_get_current_connection_info(const char *body, size_t length,
                                                  pu_param *arguments, int32_t *connection_id) {
    return pav_action_parse(body, length, arguments, k_get_current_connection_info, false,
                            {connection_id});
}
// The RCS ID comes before the AVTransport ID, so values taken from a PrepareForConnection response
// cannot be passed on in the order they were received.
const char *pav_cms_make_get_current_connection_info_response(
    pu_uchar_array *buffer, int version, int32_t rcs_id, int32_t av_transport_id,
    const char *protocol_info, const char *peer_connection_manager, int32_t peer_connection_id,
    const char *direction, const char *status) {
    return pav_action_make(buffer, pav_urn_cms(version), k_get_current_connection_info, true,
                           {rcs_id, av_transport_id, protocol_info, peer_connection_manager,
                            peer_connection_id, direction, status});
}
// One malformed number or missing argument fails the whole response, even if the caller wanted
// only the status. Use the outputs only after a true result, and pass NULL for those not needed.
pu_bool pav_cms_parse_get_current_connection_info_response(
    const char *body, size_t length, pu_param *arguments, int32_t *rcs_id, int32_t *av_transport_id,
    const char **protocol_info, const char **peer_connection_manager, int32_t *peer_connection_id,
    const char **direction, const char **status) {
    return pav_action_parse(body, length, arguments, k_get_current_connection_info, true,
                            {rcs_id, av_transport_id, protocol_info, peer_connection_manager,
                             peer_connection_id, direction, status});
}

// The names returned here and below are string literals: they last as long as the program and must
// not be freed or changed.
const char *pav_cms_state_variable_name_source_protocol_info(void) {
    return "SourceProtocolInfo";
}
const char *pav_cms_state_variable_name_sink_protocol_info(void) {
    return "SinkProtocolInfo";
}
const char *pav_cms_state_variable_name_current_connection_ids(void) {
    return "CurrentConnectionIDs";
}
// From here on the names describe types of action arguments, whereas the three before them name
// state that the service holds and events.
const char *pav_cms_state_variable_name_a_arg_type_connection_status(void) {
    return "A_ARG_TYPE_ConnectionStatus";
}
const char *pav_cms_state_variable_name_a_arg_type_connection_manager(void) {
    return "A_ARG_TYPE_ConnectionManager";
}
const char *pav_cms_state_variable_name_a_arg_type_direction(void) {
    return "A_ARG_TYPE_Direction";
}
const char *pav_cms_state_variable_name_a_arg_type_protocol_info(void) {
    return "A_ARG_TYPE_ProtocolInfo";
}
const char *pav_cms_state_variable_name_a_arg_type_connection_id(void) {
    return "A_ARG_TYPE_ConnectionID";
}
const char *pav_cms_state_variable_name_a_arg_type_av_transport_id(void) {
    return "A_ARG_TYPE_AVTransportID";
}
const char *pav_cms_state_variable_name_a_arg_type_rcs_id(void) {
    return "A_ARG_TYPE_RcsID";
}

// The number alone does not tell the meaning: "701" is an incompatible protocol here but a missing
// object in ContentDirectory, and both services return the same constant text. Code that receives
// an error must know which service it called.
const char *pav_cms_error_code_incompatible_protocol_info(void) {
    return pav_action_error_code(701);
}
const char *pav_cms_error_code_incompatible_directions(void) {
    return pav_action_error_code(702);
}
const char *pav_cms_error_code_insufficient_network_resources(void) {
    return pav_action_error_code(703);
}
const char *pav_cms_error_code_local_restrictions(void) {
    return pav_action_error_code(704);
}
const char *pav_cms_error_code_access_denied(void) {
    return pav_action_error_code(705);
}
const char *pav_cms_error_code_invalid_connection_reference(void) {
    return pav_action_error_code(706);
}
// This number is used by ConnectionManager alone, so the shared table needs an entry for 707
// although the ContentDirectory list leaves it out.
const char *pav_cms_error_code_not_in_network(void) {
    return pav_action_error_code(707);
}
const char *pav_cms_error_code_connection_table_overflow(void) {
    return pav_action_error_code(708);
}
const char *pav_cms_error_code_internal_processing_resources_exceeded(void) {
    return pav_action_error_code(709);
}
const char *pav_cms_error_code_internal_memory_resources_exceeded(void) {
    return pav_action_error_code(710);
}
// The ConnectionManager codes end at 711. The shared table continues to 726 for ContentDirectory,
// so a number above 711 would still yield a text here, but one without a meaning among these
// functions.
const char *pav_cms_error_code_internal_storage_system_capabilities_exceeded(void) {
    return pav_action_error_code(711);
}
