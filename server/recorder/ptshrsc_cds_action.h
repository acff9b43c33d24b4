// The action codec of the tag actions of the ContentDirectory service (X_TShrGetTags,
// X_TShrCreateTags, X_TShrRemoveTags, X_TShrSetTags), by which clients and other servers read
// and change the tags of protected recordings: for each action the name, a request maker and
// parser and a response maker and parser; the names of the state variables and the three
// error codes of its own. The tag service's stub and the server's SOAP clients both use it.
//
// Makers (buffer, version, arguments) empty the buffer and write the envelope in the
// ContentDirectory service type of that version (1 to 3; other versions fail), values escaped,
// NUL-terminated without the NUL counted in used. Request parsers need at least as many
// arguments as the action has and find each by name, in any order; response parsers need the
// envelope, and GetTags also Result. Texts point into the argument list.
#pragma once

#include <stddef.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// "X_TShrGetTags": ObjectID, TagIDs, Filter, Type -> Result.
const char *ptshrsc_cds_action_name_x_t_shr_get_tags(void);
pu_bool ptshrsc_cds_make_x_t_shr_get_tags(pu_uchar_array *buffer, int version,
                                          const char *object_id, const char *tag_ids,
                                          const char *filter, const char *type);
pu_bool ptshrsc_cds_parse_x_t_shr_get_tags(const char *body, size_t length, pu_param *arguments,
                                           const char **object_id, const char **tag_ids,
                                           const char **filter, const char **type);
pu_bool ptshrsc_cds_make_x_t_shr_get_tags_response(pu_uchar_array *buffer, int version,
                                                   const char *result);
pu_bool ptshrsc_cds_parse_x_t_shr_get_tags_response(const char *body, size_t length,
                                                    pu_param *arguments, const char **result);

// "X_TShrCreateTags": ObjectID, TagList -> nothing.
const char *ptshrsc_cds_action_name_x_t_shr_create_tags(void);
pu_bool ptshrsc_cds_make_x_t_shr_create_tags(pu_uchar_array *buffer, int version,
                                             const char *object_id, const char *tag_list);
pu_bool ptshrsc_cds_parse_x_t_shr_create_tags(const char *body, size_t length, pu_param *arguments,
                                              const char **object_id, const char **tag_list);
pu_bool ptshrsc_cds_make_x_t_shr_create_tags_response(pu_uchar_array *buffer, int version);
pu_bool ptshrsc_cds_parse_x_t_shr_create_tags_response(const char *body, size_t length,
                                                       pu_param *arguments);

// "X_TShrRemoveTags": ObjectID, TagIDs -> nothing.
const char *ptshrsc_cds_action_name_x_t_shr_remove_tags(void);
pu_bool ptshrsc_cds_make_x_t_shr_remove_tags(pu_uchar_array *buffer, int version,
                                             const char *object_id, const char *tag_ids);
pu_bool ptshrsc_cds_parse_x_t_shr_remove_tags(const char *body, size_t length, pu_param *arguments,
                                              const char **object_id, const char **tag_ids);
pu_bool ptshrsc_cds_make_x_t_shr_remove_tags_response(pu_uchar_array *buffer, int version);
pu_bool ptshrsc_cds_parse_x_t_shr_remove_tags_response(const char *body, size_t length,
                                                       pu_param *arguments);

// "X_TShrSetTags": ObjectID, TagIDs, newTags -> nothing.
const char *ptshrsc_cds_action_name_x_t_shr_set_tags(void);
pu_bool ptshrsc_cds_make_x_t_shr_set_tags(pu_uchar_array *buffer, int version,
                                          const char *object_id, const char *tag_ids,
                                          const char *new_tags);
pu_bool ptshrsc_cds_parse_x_t_shr_set_tags(const char *body, size_t length, pu_param *arguments,
                                           const char **object_id, const char **tag_ids,
                                           const char **new_tags);
pu_bool ptshrsc_cds_make_x_t_shr_set_tags_response(pu_uchar_array *buffer, int version);
pu_bool ptshrsc_cds_parse_x_t_shr_set_tags_response(const char *body, size_t length,
                                                    pu_param *arguments);

// State variables of the arguments.
const char *ptshrsc_cds_state_variable_name_a_arg_type_object_id(void);  // "A_ARG_TYPE_ObjectID"
const char *ptshrsc_cds_state_variable_name_a_arg_type_filter(void);     // "A_ARG_TYPE_Filter"
const char *ptshrsc_cds_state_variable_name_x_a_arg_type_tshr_tag_ids(void);   // TagIDs
const char *ptshrsc_cds_state_variable_name_x_a_arg_type_tshr_type(void);      // Type
const char *ptshrsc_cds_state_variable_name_x_a_arg_type_tshr_result(void);    // Result
const char *ptshrsc_cds_state_variable_name_x_a_arg_type_tshr_tag_list(void);  // TagList
const char *ptshrsc_cds_state_variable_name_x_a_arg_type_tshr_tags(void);      // newTags

// "850": no stored tag matches; "851": not a protected video item; "852": a bad tag document.
const char *ptshrsc_cds_error_code_850(void);
const char *ptshrsc_cds_error_code_851(void);
const char *ptshrsc_cds_error_code_852(void);
