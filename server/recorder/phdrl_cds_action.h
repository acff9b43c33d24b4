// The action codecs of two groups of vendor ContentDirectory actions exchanged with recorders
// and TVs: the recorder-link actions (which record destinations a server offers, what one of
// them holds, into which container a recording goes) and X_p9E_GetContainerIDs (another
// server's container ids of a format). For each action the name, a request maker and parser
// and a response maker and parser; and the names of the state variables. The recorder-link
// entity reads requests and writes responses; the transfer tool writes requests and reads
// responses through the SOAP client.
//
// Makers (buffer, version, arguments) empty the buffer and write the envelope in the
// ContentDirectory service type of that version (1 to 3; other versions fail), values escaped,
// NUL-terminated without the NUL counted in used. Parsers look arguments up by name; a request
// parser checks the argument count named at each action; a response parser needs the out
// element. Texts point into the argument list.
#pragma once

#include <stddef.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// "X_HDLnkGetRecordDestinations": no arguments (a request may carry any) ->
// RecordDestinationList.
const char *phdrl_cds_action_name_x_hd_lnk_get_record_destinations(void);
pu_bool phdrl_cds_make_x_hd_lnk_get_record_destinations(pu_uchar_array *buffer, int version);
pu_bool phdrl_cds_parse_x_hd_lnk_get_record_destinations(const char *body, size_t length,
                                                         pu_param *arguments);
pu_bool phdrl_cds_make_x_hd_lnk_get_record_destinations_response(
    pu_uchar_array *buffer, int version, const char *record_destination_list);
pu_bool phdrl_cds_parse_x_hd_lnk_get_record_destinations_response(
    const char *body, size_t length, pu_param *arguments, const char **record_destination_list);

// "X_HDLnkGetRecordDestinationInfo": RecordDestinationID (at least 1 argument) ->
// RecordDestinationInfo.
const char *phdrl_cds_action_name_x_hd_lnk_get_record_destination_info(void);
pu_bool phdrl_cds_make_x_hd_lnk_get_record_destination_info(pu_uchar_array *buffer, int version,
                                                            const char *record_destination_id);
pu_bool phdrl_cds_parse_x_hd_lnk_get_record_destination_info(const char *body, size_t length,
                                                             pu_param *arguments,
                                                             const char **record_destination_id);
pu_bool phdrl_cds_make_x_hd_lnk_get_record_destination_info_response(
    pu_uchar_array *buffer, int version, const char *record_destination_info);
pu_bool phdrl_cds_parse_x_hd_lnk_get_record_destination_info_response(
    const char *body, size_t length, pu_param *arguments, const char **record_destination_info);

// "X_HDLnkGetRecordContainerID": RecordDestinationID, Elements (at least 2) -> ContainerID.
const char *phdrl_cds_action_name_x_hd_lnk_get_record_container_id(void);
pu_bool phdrl_cds_make_x_hd_lnk_get_record_container_id(pu_uchar_array *buffer, int version,
                                                        const char *record_destination_id,
                                                        const char *elements);
pu_bool phdrl_cds_parse_x_hd_lnk_get_record_container_id(const char *body, size_t length,
                                                         pu_param *arguments,
                                                         const char **record_destination_id,
                                                         const char **elements);
pu_bool phdrl_cds_make_x_hd_lnk_get_record_container_id_response(pu_uchar_array *buffer,
                                                                 int version,
                                                                 const char *container_id);
pu_bool phdrl_cds_parse_x_hd_lnk_get_record_container_id_response(const char *body, size_t length,
                                                                  pu_param *arguments,
                                                                  const char **container_id);

// "X_p9E_GetContainerIDs": Format (exactly 1 argument) -> ContainerIDs.
const char *dmspu_cds_action_name_x_p9e_get_container_ids(void);
pu_bool dmspu_cds_make_x_p9e_get_container_ids(pu_uchar_array *buffer, int version,
                                               const char *format);
pu_bool dmspu_cds_parse_x_p9e_get_container_ids(const char *body, size_t length,
                                                pu_param *arguments, const char **format);
pu_bool dmspu_cds_make_x_p9e_get_container_ids_response(pu_uchar_array *buffer, int version,
                                                        const char *container_ids);
pu_bool dmspu_cds_parse_x_p9e_get_container_ids_response(const char *body, size_t length,
                                                         pu_param *arguments,
                                                         const char **container_ids);

// State variable names.
const char *phdrl_cds_state_variable_name_a_arg_type_object_id(void);  // "A_ARG_TYPE_ObjectID"
const char *phdrl_cds_state_variable_name_a_arg_type_result(void);     // "A_ARG_TYPE_Result"
const char *phdrl_cds_state_variable_name_x_record_destination_list(void);
const char *phdrl_cds_state_variable_name_x_a_arg_type_record_destination_id(void);
const char *phdrl_cds_state_variable_name_x_a_arg_type_record_destination_info(void);
const char *dmspu_cds_state_variable_name_x_p9e_arg_format(void);  // "X_p9E_ARG_Format"
const char *dmspu_cds_state_variable_name_x_p9e_arg_container_ids(
    void);  // "X_p9E_ARG_ContainerIDs"
