// The tag action codec: one table row per action, written by the ContentDirectory codecs'
// writer and read by the recorder-facing reader (extra request arguments are ignored).
#include "server/recorder/ptshrsc_cds_action.h"

#include "av/pav_urn.h"
#include "server/recorder/dmspu_action_private.h"

namespace {

// Turns plain C arguments into SOAP bodies for the four tag actions, and bodies back into
// arguments. Each action is a constant spec holding its wire name and its input and output
// argument names; the public functions supply only the spec, a flag that selects request or
// response, and the arguments in table order. Makers go through make(), which adds the service
// type for the requested version, and parsers go through parse(), which fills the caller's
// pointers. No mutable state is kept here, so a result depends only on what is passed in.
constexpr const char *k_get_in[] = {"ObjectID", "TagIDs", "Filter", "Type"};
constexpr const char *k_get_out[] = {"Result"};
// The 4 is the length of k_get_in written by hand, so the two must change together: it feeds the
// minimum number of arguments a request has to carry. The output names are given without a count.
constexpr pav_action_spec k_get = {"X_TShrGetTags", k_get_in, 4, k_get_out};

constexpr const char *k_create_in[] = {"ObjectID", "TagList"};
// The empty braces mean that the action has no output arguments, which is why its response
// functions pass an empty list.
constexpr pav_action_spec k_create = {"X_TShrCreateTags", k_create_in, 2, {}};

constexpr const char *k_remove_in[] = {"ObjectID", "TagIDs"};
constexpr pav_action_spec k_remove = {"X_TShrRemoveTags", k_remove_in, 2, {}};

// These strings are the element names on the wire, and XML names are case-sensitive, so the small
// n of newTags has to stay.
constexpr const char *k_set_in[] = {"ObjectID", "TagIDs", "newTags"};
constexpr pav_action_spec k_set = {"X_TShrSetTags", k_set_in, 3, {}};

// A null buffer fails first, and since && stops there, neither the service type lookup nor the
// writer runs. The values carry no names and are paired with those in the spec by position: for
// k_set, {"5", "a", "b"} gives ObjectID 5, TagIDs a and newTags b.
pu_bool make(pu_uchar_array *buffer, int version, const pav_action_spec &spec, bool response,
             std::initializer_list<pav_action_value> values) {
    return buffer != nullptr &&
           pav_action_make(buffer, pav_urn_cds(version), spec, response, values) != nullptr;
}

// Targets follow the order of the names in the spec, whatever order the body uses. Under at_least,
// a GetTags request with five arguments passes if the four known names are among them, while one
// with three fails. No version is passed in or handed back, so a caller that needs it must find it
// elsewhere.
pu_bool parse(const char *body, size_t length, pu_param *arguments, const pav_action_spec &spec,
              bool response, std::initializer_list<pav_action_target> targets) {
    return dmspu_action_parse(body, length, arguments, spec, response, dmspu_action_count::at_least,
                              targets);
}

}  // namespace

const char *ptshrsc_cds_action_name_x_t_shr_get_tags(void) {
    return k_get.name;
}
pu_bool ptshrsc_cds_make_x_t_shr_get_tags(pu_uchar_array *buffer, int version,
                                          const char *object_id, const char *tag_ids,
                                          const char *filter, const char *type) {
    // All four values are strings, so swapping two still compiles and would send, for example, the
    // filter as TagIDs; keep the order of k_get_in.
    return make(buffer, version, k_get, false, {object_id, tag_ids, filter, type});
}
pu_bool ptshrsc_cds_parse_x_t_shr_get_tags(const char *body, size_t length, pu_param *arguments,
                                           const char **object_id, const char **tag_ids,
                                           const char **filter, const char **type) {
    return parse(body, length, arguments, k_get, false, {object_id, tag_ids, filter, type});
}
pu_bool ptshrsc_cds_make_x_t_shr_get_tags_response(pu_uchar_array *buffer, int version,
                                                   const char *result) {
    return make(buffer, version, k_get, true, {result});
}
pu_bool ptshrsc_cds_parse_x_t_shr_get_tags_response(const char *body, size_t length,
                                                    pu_param *arguments, const char **result) {
    // The flag true selects the output names of the spec, here the single Result. The text found
    // belongs to the argument list, so the list must outlive every use of it.
    return parse(body, length, arguments, k_get, true, {result});
}

const char *ptshrsc_cds_action_name_x_t_shr_create_tags(void) {
    return k_create.name;
}
pu_bool ptshrsc_cds_make_x_t_shr_create_tags(pu_uchar_array *buffer, int version,
                                             const char *object_id, const char *tag_list) {
    return make(buffer, version, k_create, false, {object_id, tag_list});
}
pu_bool ptshrsc_cds_parse_x_t_shr_create_tags(const char *body, size_t length, pu_param *arguments,
                                              const char **object_id, const char **tag_list) {
    return parse(body, length, arguments, k_create, false, {object_id, tag_list});
}
pu_bool ptshrsc_cds_make_x_t_shr_create_tags_response(pu_uchar_array *buffer, int version) {
    return make(buffer, version, k_create, true, {});
}
pu_bool ptshrsc_cds_parse_x_t_shr_create_tags_response(const char *body, size_t length,
                                                       pu_param *arguments) {
    // With no targets to fill, the return value is the whole outcome: it tells whether the
    // response envelope was accepted.
    return parse(body, length, arguments, k_create, true, {});
}

const char *ptshrsc_cds_action_name_x_t_shr_remove_tags(void) {
    return k_remove.name;
}
pu_bool ptshrsc_cds_make_x_t_shr_remove_tags(pu_uchar_array *buffer, int version,
                                             const char *object_id, const char *tag_ids) {
    return make(buffer, version, k_remove, false, {object_id, tag_ids});
}
pu_bool ptshrsc_cds_parse_x_t_shr_remove_tags(const char *body, size_t length, pu_param *arguments,
                                              const char **object_id, const char **tag_ids) {
    return parse(body, length, arguments, k_remove, false, {object_id, tag_ids});
}
pu_bool ptshrsc_cds_make_x_t_shr_remove_tags_response(pu_uchar_array *buffer, int version) {
    return make(buffer, version, k_remove, true, {});
}
pu_bool ptshrsc_cds_parse_x_t_shr_remove_tags_response(const char *body, size_t length,
                                                       pu_param *arguments) {
    return parse(body, length, arguments, k_remove, true, {});
}

const char *ptshrsc_cds_action_name_x_t_shr_set_tags(void) {
    return k_set.name;
}
pu_bool ptshrsc_cds_make_x_t_shr_set_tags(pu_uchar_array *buffer, int version,
                                          const char *object_id, const char *tag_ids,
                                          const char *new_tags) {
    return make(buffer, version, k_set, false, {object_id, tag_ids, new_tags});
}
pu_bool ptshrsc_cds_parse_x_t_shr_set_tags(const char *body, size_t length, pu_param *arguments,
                                           const char **object_id, const char **tag_ids,
                                           const char **new_tags) {
    // TagIDs and newTags are separate texts handed back unchecked against each other; any matching
    // between them is left to the caller.
    return parse(body, length, arguments, k_set, false, {object_id, tag_ids, new_tags});
}
pu_bool ptshrsc_cds_make_x_t_shr_set_tags_response(pu_uchar_array *buffer, int version) {
    return make(buffer, version, k_set, true, {});
}
pu_bool ptshrsc_cds_parse_x_t_shr_set_tags_response(const char *body, size_t length,
                                                    pu_param *arguments) {
    return parse(body, length, arguments, k_set, true, {});
}

// The specs do not refer to these names, so renaming an argument above leaves them untouched and
// both places need the edit. TagList and newTags have separate variables although both carry tags.
const char *ptshrsc_cds_state_variable_name_a_arg_type_object_id(void) {
    return "A_ARG_TYPE_ObjectID";
}
const char *ptshrsc_cds_state_variable_name_a_arg_type_filter(void) {
    return "A_ARG_TYPE_Filter";
}
const char *ptshrsc_cds_state_variable_name_x_a_arg_type_tshr_tag_ids(void) {
    return "X_A_ARG_TYPE_TShrTagIDs";
}
const char *ptshrsc_cds_state_variable_name_x_a_arg_type_tshr_type(void) {
    return "X_A_ARG_TYPE_TShrType";
}
const char *ptshrsc_cds_state_variable_name_x_a_arg_type_tshr_result(void) {
    return "X_A_ARG_TYPE_TShrResult";
}
const char *ptshrsc_cds_state_variable_name_x_a_arg_type_tshr_tag_list(void) {
    return "X_A_ARG_TYPE_TShrTagList";
}
const char *ptshrsc_cds_state_variable_name_x_a_arg_type_tshr_tags(void) {
    return "X_A_ARG_TYPE_TShrTags";
}

// The codes are strings, not numbers, so compare them by content; the literals have static storage
// and must not be freed.
const char *ptshrsc_cds_error_code_850(void) {
    return "850";
}
const char *ptshrsc_cds_error_code_851(void) {
    return "851";
}
const char *ptshrsc_cds_error_code_852(void) {
    return "852";
}
