// The action codec of the scheduled-recording extension service X_ScheduledRecordingExt: for
// each of its five actions the name, a request maker and parser and a response maker and
// parser, and the service's error codes. The service's stub reads requests and writes
// responses with it; the SOAP clients of the recorder functions write requests and read
// responses, on this server and on recorders.
//
// Conventions (as the ContentDirectory codecs): makers empty the buffer and write the whole
// envelope, values escaped (a NULL text is an empty element), numbers in decimal; the body is
// NUL-terminated without the NUL counted in used. Parsers parse the envelope into the list and
// look each argument up by name, so order does not matter and extra arguments are ignored;
// text results point into the list; a number must be decimal digits that fit 32 bits.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// "urn:schemas-xsrs-org:service:X_ScheduledRecordingExt:1"
const char *pxsrs_urn_xsrs(void);

// "X_CreateRecordSchedule": Elements -> RecordScheduleID, Result, UpdateID.
const char *pxsrs_action_name_x_create_record_schedule(void);
pu_bool pxsrs_make_x_create_record_schedule(pu_uchar_array *buffer, const char *elements);
pu_bool pxsrs_parse_x_create_record_schedule(const char *body, size_t length, pu_param *arguments,
                                             const char **elements);
pu_bool pxsrs_make_x_create_record_schedule_response(pu_uchar_array *buffer,
                                                     const char *record_schedule_id,
                                                     const char *result, uint32_t update_id);
pu_bool pxsrs_parse_x_create_record_schedule_response(const char *body, size_t length,
                                                      pu_param *arguments,
                                                      const char **record_schedule_id,
                                                      const char **result, uint32_t *update_id);

// "X_GetConflictList": Elements -> Result.
const char *pxsrs_action_name_x_get_conflict_list(void);
pu_bool pxsrs_make_x_get_conflict_list(pu_uchar_array *buffer, const char *elements);
pu_bool pxsrs_parse_x_get_conflict_list(const char *body, size_t length, pu_param *arguments,
                                        const char **elements);
pu_bool pxsrs_make_x_get_conflict_list_response(pu_uchar_array *buffer, const char *result);
pu_bool pxsrs_parse_x_get_conflict_list_response(const char *body, size_t length,
                                                 pu_param *arguments, const char **result);

// "X_DeleteRecordSchedule": RecordScheduleID -> nothing.
const char *pxsrs_action_name_x_delete_record_schedule(void);
pu_bool pxsrs_make_x_delete_record_schedule(pu_uchar_array *buffer, const char *record_schedule_id);
pu_bool pxsrs_parse_x_delete_record_schedule(const char *body, size_t length, pu_param *arguments,
                                             const char **record_schedule_id);
pu_bool pxsrs_make_x_delete_record_schedule_response(pu_uchar_array *buffer);
pu_bool pxsrs_parse_x_delete_record_schedule_response(const char *body, size_t length,
                                                      pu_param *arguments);

// "X_GetRecordScheduleList": SearchCriteria, Filter, StartingIndex, RequestedCount,
// SortCriteria -> Result, NumberReturned, TotalMatches, UpdateID.
const char *pxsrs_action_name_x_get_record_schedule_list(void);
pu_bool pxsrs_make_x_get_record_schedule_list(pu_uchar_array *buffer, const char *search_criteria,
                                              const char *filter, uint32_t starting_index,
                                              uint32_t requested_count, const char *sort_criteria);
pu_bool pxsrs_parse_x_get_record_schedule_list(const char *body, size_t length, pu_param *arguments,
                                               const char **search_criteria, const char **filter,
                                               uint32_t *starting_index, uint32_t *requested_count,
                                               const char **sort_criteria);
pu_bool pxsrs_make_x_get_record_schedule_list_response(pu_uchar_array *buffer, const char *result,
                                                       uint32_t number_returned,
                                                       uint32_t total_matches, uint32_t update_id);
pu_bool pxsrs_parse_x_get_record_schedule_list_response(const char *body, size_t length,
                                                        pu_param *arguments, const char **result,
                                                        uint32_t *number_returned,
                                                        uint32_t *total_matches,
                                                        uint32_t *update_id);

// "X_UpdateRecordSchedule": Elements -> Result.
const char *pxsrs_action_name_x_update_record_schedule(void);
pu_bool pxsrs_make_x_update_record_schedule(pu_uchar_array *buffer, const char *elements);
pu_bool pxsrs_parse_x_update_record_schedule(const char *body, size_t length, pu_param *arguments,
                                             const char **elements);
pu_bool pxsrs_make_x_update_record_schedule_response(pu_uchar_array *buffer, const char *result);
pu_bool pxsrs_parse_x_update_record_schedule_response(const char *body, size_t length,
                                                      pu_param *arguments, const char **result);

// Error codes of the service.
const char *pxsrs_error_code_invalid_elements(void);           // "801"
const char *pxsrs_error_code_invalid_value(void);              // "802"
const char *pxsrs_error_code_no_such_schedule(void);           // "804"
const char *pxsrs_error_code_unsupported_sort_criteria(void);  // "809"
const char *pxsrs_error_code_schedule_conflict(void);          // "830"
const char *pxsrs_error_code_803(void);
const char *pxsrs_error_code_805(void);
const char *pxsrs_error_code_820(void);
const char *pxsrs_error_code_831(void);
const char *pxsrs_error_code_836(void);
const char *pxsrs_error_code_841(void);
const char *pxsrs_error_code_844(void);
const char *pxsrs_error_code_845(void);
const char *pxsrs_error_code_853(void);
const char *pxsrs_error_code_860(void);
const char *pxsrs_error_code_861(void);
const char *pxsrs_error_code_873(void);
const char *pxsrs_error_code_874(void);
const char *pxsrs_error_code_875(void);
const char *pxsrs_error_code_876(void);
const char *pxsrs_error_code_877(void);
const char *pxsrs_error_code_878(void);
