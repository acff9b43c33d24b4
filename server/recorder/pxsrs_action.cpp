// The X_ScheduledRecordingExt action codec: one table row per action, written by the
// ContentDirectory codecs' writer and read by the recorder-facing reader.
#include "server/recorder/pxsrs_action.h"

#include "server/recorder/dmspu_action_private.h"

namespace {

// Writes and reads the SOAP bodies of the five recording-schedule actions and supplies the
// service's error codes as text. Constant specs describe each action, and the public functions
// pair a spec and a request-or-response flag with their arguments in the order of its names.
// Makers all end in make(), which writes under one fixed service type, and parsers all end in
// parse(), which fills the caller's text and number targets. Nothing is remembered between calls;
// the only storage that outlives a call is the caller's buffer or argument list.
constexpr const char *k_urn = "urn:schemas-xsrs-org:service:X_ScheduledRecordingExt:1";

// Shared by the create, conflict and update specs, so a change here alters the requests of all
// three. k_result_out is shared in the same way by the conflict and update responses.
constexpr const char *k_elements_in[] = {"Elements"};
constexpr const char *k_result_out[] = {"Result"};

// The order here is the order in which the response maker and parser must list their arguments:
// the ID first, then Result, then the number.
constexpr const char *k_create_out[] = {"RecordScheduleID", "Result", "UpdateID"};
constexpr pav_action_spec k_create = {"X_CreateRecordSchedule", k_elements_in, 1, k_create_out};

constexpr pav_action_spec k_conflict = {"X_GetConflictList", k_elements_in, 1, k_result_out};

constexpr const char *k_delete_in[] = {"RecordScheduleID"};
constexpr pav_action_spec k_delete = {"X_DeleteRecordSchedule", k_delete_in, 1, {}};

// The response to this action has its own count argument, NumberReturned, beside TotalMatches, so
// a caller can page: with StartingIndex 20 and 10 entries returned, the next request would start
// at 30.
constexpr const char *k_list_in[] = {"SearchCriteria", "Filter", "StartingIndex", "RequestedCount",
                                     "SortCriteria"};
constexpr const char *k_list_out[] = {"Result", "NumberReturned", "TotalMatches", "UpdateID"};
// The 5 must equal the length of k_list_in, because a request with fewer arguments than the spec
// states is refused.
constexpr pav_action_spec k_list = {"X_GetRecordScheduleList", k_list_in, 5, k_list_out};

constexpr pav_action_spec k_update = {"X_UpdateRecordSchedule", k_elements_in, 1, k_result_out};

// Unlike the ContentDirectory codec there is no version parameter, since the service type is the
// constant k_urn. A null buffer returns false before the writer is called. An element of values
// can be a text or a 32-bit number, and each is paired by position with a name in the spec.
pu_bool make(pu_uchar_array *buffer, const pav_action_spec &spec, bool response,
             std::initializer_list<pav_action_value> values) {
    return buffer != nullptr && pav_action_make(buffer, k_urn, spec, response, values) != nullptr;
}

// Each target is a pointer to a text or to a uint32_t, and its type decides how the argument is
// read: a number target makes "12a" or 4294967296 fail, while a text target takes the characters
// as they are. The at_least mode is used for requests and responses alike.
pu_bool parse(const char *body, size_t length, pu_param *arguments, const pav_action_spec &spec,
              bool response, std::initializer_list<pav_action_target> targets) {
    return dmspu_action_parse(body, length, arguments, spec, response, dmspu_action_count::at_least,
                              targets);
}

}  // namespace

// Returns the same constant that make() writes into the envelopes, so code that announces or
// compares the service type cannot drift from the bodies sent.
const char *pxsrs_urn_xsrs(void) {
    return k_urn;
}

const char *pxsrs_action_name_x_create_record_schedule(void) {
    return k_create.name;
}
pu_bool pxsrs_make_x_create_record_schedule(pu_uchar_array *buffer, const char *elements) {
    return make(buffer, k_create, false, {elements});
}
pu_bool pxsrs_parse_x_create_record_schedule(const char *body, size_t length, pu_param *arguments,
                                             const char **elements) {
    return parse(body, length, arguments, k_create, false, {elements});
}
pu_bool pxsrs_make_x_create_record_schedule_response(pu_uchar_array *buffer,
                                                     const char *record_schedule_id,
                                                     const char *result, uint32_t update_id) {
    // update_id goes out as decimal text, so 7 becomes "7"; the two texts before it are escaped,
    // which lets Result carry an XML document as a string.
    return make(buffer, k_create, true, {record_schedule_id, result, update_id});
}
pu_bool pxsrs_parse_x_create_record_schedule_response(const char *body, size_t length,
                                                      pu_param *arguments,
                                                      const char **record_schedule_id,
                                                      const char **result, uint32_t *update_id) {
    // Check the return value before using any of the three outputs, since a missing or malformed
    // UpdateID fails the whole call even if both texts were present.
    return parse(body, length, arguments, k_create, true, {record_schedule_id, result, update_id});
}

const char *pxsrs_action_name_x_get_conflict_list(void) {
    return k_conflict.name;
}
pu_bool pxsrs_make_x_get_conflict_list(pu_uchar_array *buffer, const char *elements) {
    return make(buffer, k_conflict, false, {elements});
}
pu_bool pxsrs_parse_x_get_conflict_list(const char *body, size_t length, pu_param *arguments,
                                        const char **elements) {
    return parse(body, length, arguments, k_conflict, false, {elements});
}
pu_bool pxsrs_make_x_get_conflict_list_response(pu_uchar_array *buffer, const char *result) {
    return make(buffer, k_conflict, true, {result});
}
pu_bool pxsrs_parse_x_get_conflict_list_response(const char *body, size_t length,
                                                 pu_param *arguments, const char **result) {
    return parse(body, length, arguments, k_conflict, true, {result});
}

const char *pxsrs_action_name_x_delete_record_schedule(void) {
    return k_delete.name;
}
pu_bool pxsrs_make_x_delete_record_schedule(pu_uchar_array *buffer,
                                            const char *record_schedule_id) {
    return make(buffer, k_delete, false, {record_schedule_id});
}
pu_bool pxsrs_parse_x_delete_record_schedule(const char *body, size_t length, pu_param *arguments,
                                             const char **record_schedule_id) {
    return parse(body, length, arguments, k_delete, false, {record_schedule_id});
}
pu_bool pxsrs_make_x_delete_record_schedule_response(pu_uchar_array *buffer) {
    return make(buffer, k_delete, true, {});
}
pu_bool pxsrs_parse_x_delete_record_schedule_response(const char *body, size_t length,
                                                      pu_param *arguments) {
    // No outputs are expected, so success means only that the response envelope was read; there is
    // no result text to inspect.
    return parse(body, length, arguments, k_delete, true, {});
}

const char *pxsrs_action_name_x_get_record_schedule_list(void) {
    return k_list.name;
}
pu_bool pxsrs_make_x_get_record_schedule_list(pu_uchar_array *buffer, const char *search_criteria,
                                              const char *filter, uint32_t starting_index,
                                              uint32_t requested_count, const char *sort_criteria) {
    // The list accepts texts and numbers in any position, so the compiler does not notice a wrong
    // order. Swapping the two numbers would turn "start at 0, return 20" into "start at 20, return
    // 0".
    return make(buffer, k_list, false,
                {search_criteria, filter, starting_index, requested_count, sort_criteria});
}
pu_bool pxsrs_parse_x_get_record_schedule_list(const char *body, size_t length, pu_param *arguments,
                                               const char **search_criteria, const char **filter,
                                               uint32_t *starting_index, uint32_t *requested_count,
                                               const char **sort_criteria) {
    // The numbers come back exactly as sent, with no upper limit on requested_count and no check
    // against the size of the list, so the caller has to bound them.
    return parse(body, length, arguments, k_list, false,
                 {search_criteria, filter, starting_index, requested_count, sort_criteria});
}
pu_bool pxsrs_make_x_get_record_schedule_list_response(pu_uchar_array *buffer, const char *result,
                                                       uint32_t number_returned,
                                                       uint32_t total_matches, uint32_t update_id) {
    return make(buffer, k_list, true, {result, number_returned, total_matches, update_id});
}
pu_bool pxsrs_parse_x_get_record_schedule_list_response(const char *body, size_t length,
                                                        pu_param *arguments, const char **result,
                                                        uint32_t *number_returned,
                                                        uint32_t *total_matches,
                                                        uint32_t *update_id) {
    // The three counters are adjacent and of the same type; keep them in the order of k_list_out,
    // or the total would be read as the number returned without an error.
    return parse(body, length, arguments, k_list, true,
                 {result, number_returned, total_matches, update_id});
}

const char *pxsrs_action_name_x_update_record_schedule(void) {
    return k_update.name;
}
pu_bool pxsrs_make_x_update_record_schedule(pu_uchar_array *buffer, const char *elements) {
    return make(buffer, k_update, false, {elements});
}
pu_bool pxsrs_parse_x_update_record_schedule(const char *body, size_t length, pu_param *arguments,
                                             const char **elements) {
    return parse(body, length, arguments, k_update, false, {elements});
}
pu_bool pxsrs_make_x_update_record_schedule_response(pu_uchar_array *buffer, const char *result) {
    return make(buffer, k_update, true, {result});
}
pu_bool pxsrs_parse_x_update_record_schedule_response(const char *body, size_t length,
                                                      pu_param *arguments, const char **result) {
    // Result is a view into the argument list; copy it if it is needed after the list is cleared
    // or reused.
    return parse(body, length, arguments, k_update, true, {result});
}

// Defines one accessor per use by pasting name onto the prefix. A bare number works as a name
// because the joined token, such as pxsrs_error_code_803, still starts with a letter. Each use
// expands to a whole function, so it takes no semicolon.
#define PXSRS_ERROR_CODE(name, code)            \
    const char *pxsrs_error_code_##name(void) { \
        return code;                            \
    }
// Name and code are separate macro arguments that nothing compares, so for a numeric entry both
// must be edited together. The five codes with descriptive names come first, which is why 803
// follows 830. Each accessor also needs its declaration in the header to be callable from other
// sources.
PXSRS_ERROR_CODE(invalid_elements, "801")
PXSRS_ERROR_CODE(invalid_value, "802")
PXSRS_ERROR_CODE(no_such_schedule, "804")
PXSRS_ERROR_CODE(unsupported_sort_criteria, "809")
PXSRS_ERROR_CODE(schedule_conflict, "830")
PXSRS_ERROR_CODE(803, "803")
PXSRS_ERROR_CODE(805, "805")
PXSRS_ERROR_CODE(820, "820")
PXSRS_ERROR_CODE(831, "831")
PXSRS_ERROR_CODE(836, "836")
PXSRS_ERROR_CODE(841, "841")
PXSRS_ERROR_CODE(844, "844")
PXSRS_ERROR_CODE(845, "845")
PXSRS_ERROR_CODE(853, "853")
PXSRS_ERROR_CODE(860, "860")
PXSRS_ERROR_CODE(861, "861")
PXSRS_ERROR_CODE(873, "873")
PXSRS_ERROR_CODE(874, "874")
PXSRS_ERROR_CODE(875, "875")
PXSRS_ERROR_CODE(876, "876")
PXSRS_ERROR_CODE(877, "877")
PXSRS_ERROR_CODE(878, "878")
