// The recorder-link and container-id action codecs: one table row per action, written by the
// ContentDirectory codecs' writer and read by the recorder-facing reader.
#include "server/recorder/phdrl_cds_action.h"

#include "av/pav_urn.h"
#include "server/recorder/dmspu_action_private.h"

namespace {

// Encodes and decodes the SOAP envelopes of four vendor actions. Each action has a constant row
// holding its name, the names and number of its request arguments and its response argument, and
// the public functions only pick a row and a direction and pass their values or targets on. Both
// directions go through the local helpers make and parse, which hand the row to the shared writer
// and reader. Nothing is kept between calls: the caller owns the buffer and the argument list, and
// the rows are read-only.
constexpr const char *k_destinations_out[] = {"RecordDestinationList"};
// The empty list with count 0 goes with the at_least rule of parse: a request with no arguments
// passes, and so does one with three.
constexpr pav_action_spec k_destinations = {
    "X_HDLnkGetRecordDestinations", {}, 0, k_destinations_out};

constexpr const char *k_info_in[] = {"RecordDestinationID"};
constexpr const char *k_info_out[] = {"RecordDestinationInfo"};
constexpr pav_action_spec k_info = {"X_HDLnkGetRecordDestinationInfo", k_info_in, 1, k_info_out};

// The order matters: the maker and the parser of this request pass bare lists without names, in
// this same order. Swapping the names here means swapping both lists too.
constexpr const char *k_container_in[] = {"RecordDestinationID", "Elements"};
constexpr const char *k_container_out[] = {"ContainerID"};
constexpr pav_action_spec k_container = {"X_HDLnkGetRecordContainerID", k_container_in, 2,
                                         k_container_out};

constexpr const char *k_ids_in[] = {"Format"};
constexpr const char *k_ids_out[] = {"ContainerIDs"};
constexpr pav_action_spec k_ids = {"X_p9E_GetContainerIDs", k_ids_in, 1, k_ids_out};

// The response flag picks the side of the row: false writes a request from the in names, true a
// response from the out name. Values must follow the order of those names.
pu_bool make(pu_uchar_array *buffer, int version, const pav_action_spec &spec, bool response,
             std::initializer_list<pav_action_value> values) {
    // The null check comes first, so a missing buffer gives false before the writer is reached.
    // The version is not tested here; a failure for an unsupported one has to come back from the
    // writer as a null result.
    return buffer != nullptr &&
           pav_action_make(buffer, pav_urn_cds(version), spec, response, values) != nullptr;
}

// The count rule comes last so that it can default to at_least, which lets a peer add arguments of
// its own. A caller wanting a strict count has to say so.
pu_bool parse(const char *body, size_t length, pu_param *arguments, const pav_action_spec &spec,
              bool response, std::initializer_list<pav_action_target> targets,
              dmspu_action_count count = dmspu_action_count::at_least) {
    // The braced target list lives only until this call returns, while the pointers in it refer to
    // the caller's variables, which receive the texts.
    return dmspu_action_parse(body, length, arguments, spec, response, count, targets);
}

}  // namespace

// Returns the string the maker and parser use from the row, so the advertised name and the
// envelope cannot drift apart. It has static storage and must not be freed.
const char *phdrl_cds_action_name_x_hd_lnk_get_record_destinations(void) {
    return k_destinations.name;
}
pu_bool phdrl_cds_make_x_hd_lnk_get_record_destinations(pu_uchar_array *buffer, int version) {
    return make(buffer, version, k_destinations, false, {});
}
pu_bool phdrl_cds_parse_x_hd_lnk_get_record_destinations(const char *body, size_t length,
                                                         pu_param *arguments) {
    // No targets: the call checks the request and has no text to hand back.
    return parse(body, length, arguments, k_destinations, false, {});
}
pu_bool phdrl_cds_make_x_hd_lnk_get_record_destinations_response(
    pu_uchar_array *buffer, int version, const char *record_destination_list) {
    return make(buffer, version, k_destinations, true, {record_destination_list});
}
pu_bool phdrl_cds_parse_x_hd_lnk_get_record_destinations_response(
    const char *body, size_t length, pu_param *arguments, const char **record_destination_list) {
    return parse(body, length, arguments, k_destinations, true, {record_destination_list});
}

const char *phdrl_cds_action_name_x_hd_lnk_get_record_destination_info(void) {
    return k_info.name;
}
pu_bool phdrl_cds_make_x_hd_lnk_get_record_destination_info(pu_uchar_array *buffer, int version,
                                                            const char *record_destination_id) {
    return make(buffer, version, k_info, false, {record_destination_id});
}
pu_bool phdrl_cds_parse_x_hd_lnk_get_record_destination_info(const char *body, size_t length,
                                                             pu_param *arguments,
                                                             const char **record_destination_id) {
    return parse(body, length, arguments, k_info, false, {record_destination_id});
}
pu_bool phdrl_cds_make_x_hd_lnk_get_record_destination_info_response(
    pu_uchar_array *buffer, int version, const char *record_destination_info) {
    return make(buffer, version, k_info, true, {record_destination_info});
}
pu_bool phdrl_cds_parse_x_hd_lnk_get_record_destination_info_response(
    const char *body, size_t length, pu_param *arguments, const char **record_destination_info) {
    return parse(body, length, arguments, k_info, true, {record_destination_info});
}

const char *phdrl_cds_action_name_x_hd_lnk_get_record_container_id(void) {
    return k_container.name;
}
pu_bool phdrl_cds_make_x_hd_lnk_get_record_container_id(pu_uchar_array *buffer, int version,
                                                        const char *record_destination_id,
                                                        const char *elements) {
    // Same order as k_container_in, destination id before elements.
    return make(buffer, version, k_container, false, {record_destination_id, elements});
}
pu_bool phdrl_cds_parse_x_hd_lnk_get_record_container_id(const char *body, size_t length,
                                                         pu_param *arguments,
                                                         const char **record_destination_id,
                                                         const char **elements) {
    // With at_least and two names in the row, a request carrying both arguments and a third still
    // passes the count, while one carrying a single argument fails.
    return parse(body, length, arguments, k_container, false, {record_destination_id, elements});
}
pu_bool phdrl_cds_make_x_hd_lnk_get_record_container_id_response(pu_uchar_array *buffer,
                                                                 int version,
                                                                 const char *container_id) {
    return make(buffer, version, k_container, true, {container_id});
}
pu_bool phdrl_cds_parse_x_hd_lnk_get_record_container_id_response(const char *body, size_t length,
                                                                  pu_param *arguments,
                                                                  const char **container_id) {
    return parse(body, length, arguments, k_container, true, {container_id});
}

const char *dmspu_cds_action_name_x_p9e_get_container_ids(void) {
    return k_ids.name;
}
pu_bool dmspu_cds_make_x_p9e_get_container_ids(pu_uchar_array *buffer, int version,
                                               const char *format) {
    return make(buffer, version, k_ids, false, {format});
}
pu_bool dmspu_cds_parse_x_p9e_get_container_ids(const char *body, size_t length,
                                                pu_param *arguments, const char **format) {
    // The one request parser that overrides the default: Format alone passes, Format plus a second
    // argument is refused.
    return parse(body, length, arguments, k_ids, false, {format}, dmspu_action_count::exactly);
}
pu_bool dmspu_cds_make_x_p9e_get_container_ids_response(pu_uchar_array *buffer, int version,
                                                        const char *container_ids) {
    return make(buffer, version, k_ids, true, {container_ids});
}
pu_bool dmspu_cds_parse_x_p9e_get_container_ids_response(const char *body, size_t length,
                                                         pu_param *arguments,
                                                         const char **container_ids) {
    // The strict count covers the request only; the response goes back to at_least.
    return parse(body, length, arguments, k_ids, true, {container_ids});
}

// The state variable names stand apart from the rows, since a variable and the argument it types
// are named differently: the argument RecordDestinationID, for instance, against
// X_A_ARG_TYPE_RecordDestinationID. A change to a row therefore does not carry over to them.
const char *phdrl_cds_state_variable_name_a_arg_type_object_id(void) {
    return "A_ARG_TYPE_ObjectID";
}
const char *phdrl_cds_state_variable_name_a_arg_type_result(void) {
    return "A_ARG_TYPE_Result";
}
const char *phdrl_cds_state_variable_name_x_record_destination_list(void) {
    return "X_RecordDestinationList";
}
const char *phdrl_cds_state_variable_name_x_a_arg_type_record_destination_id(void) {
    return "X_A_ARG_TYPE_RecordDestinationID";
}
const char *phdrl_cds_state_variable_name_x_a_arg_type_record_destination_info(void) {
    return "X_A_ARG_TYPE_RecordDestinationInfo";
}
const char *dmspu_cds_state_variable_name_x_p9e_arg_format(void) {
    return "X_p9E_ARG_Format";
}
const char *dmspu_cds_state_variable_name_x_p9e_arg_container_ids(void) {
    return "X_p9E_ARG_ContainerIDs";
}
