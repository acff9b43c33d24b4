// Codecs of the vendor ContentDirectory actions (names beginning "X_"): shared folders, shared
// file types, synchronisation, the content language, the default upload directory and the DLNA
// upload profiles. Every action has five functions named after it in lower-case snake form:
// its name, a request maker and parser, a response maker and parser. The server parses
// requests and writes responses; the box's control tools write requests and parse responses
// with the same functions.
//
// Makers empty the body and write the envelope in the namespace of the ContentDirectory
// service type of the version; false for an unknown version or a failed buffer (the body may
// then hold a partial text). Parsers parse the envelope into the parameter list and look every
// argument up by name; a request must carry at least as many arguments as the action has,
// responses may carry any number. Text outputs point into the list. Booleans are written "1" or
// "0" and read as "1"/"true"/"yes" or "0"/"false"/"no"; numbers are decimal and must take the
// whole text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// The name getter of an action.
#define PMSD_CDS_ACTION_DECLARE(action) const char *pmsd_cds_action_name_##action(void);

// The semicolon is part of the macro, so uses stand without one. The getter it declares returns
// static text that the caller must not free.
PMSD_CDS_ACTION_DECLARE(x_get_dlna_upload_profiles)
pu_bool pmsd_cds_make_x_get_dlna_upload_profiles(pu_uchar_array *body, uint32_t version,
                                                 const char *upload_profiles);
// On success upload_profiles points into params, not into body. Copy the text if it has to outlive
// the list or the list's next use.
pu_bool pmsd_cds_parse_x_get_dlna_upload_profiles(const char *body, size_t length, pu_param *params,
                                                  const char **upload_profiles);
// The version chooses the namespace of the envelope: 1 to 3 are passed on as they are, larger
// numbers are treated like 0.
pu_bool pmsd_cds_make_x_get_dlna_upload_profiles_response(pu_uchar_array *body, uint32_t version,
                                                          const char *supported_upload_profiles);
// Parses the answer to the request above. Request and response parsers have the same shape here,
// so the compiler will not notice if a caller picks the wrong one; the direction lies in the
// function name alone.
pu_bool pmsd_cds_parse_x_get_dlna_upload_profiles_response(const char *body, size_t length,
                                                           pu_param *params,
                                                           const char **supported_upload_profiles);

// Actions whose request is one Path and whose response is empty.
#define PMSD_CDS_PATH_ACTION(action)                                                          \
    PMSD_CDS_ACTION_DECLARE(action)                                                           \
    pu_bool pmsd_cds_make_##action(pu_uchar_array *body, uint32_t version, const char *path); \
    pu_bool pmsd_cds_parse_##action(const char *body, size_t length, pu_param *params,        \
                                    const char **path);                                       \
    pu_bool pmsd_cds_make_##action##_response(pu_uchar_array *body, uint32_t version);        \
    pu_bool pmsd_cds_parse_##action##_response(const char *body, size_t length, pu_param *params);
// Each line declares five functions. The list must name the same actions as the PATH_ACTION lines
// of the source file: an action declared only here compiles, but fails at link time as soon as it
// is called.
PMSD_CDS_PATH_ACTION(x_share_folder)
PMSD_CDS_PATH_ACTION(x_share_folder2)
PMSD_CDS_PATH_ACTION(x_unshare_folder)
PMSD_CDS_PATH_ACTION(x_unshare_folder2)
PMSD_CDS_PATH_ACTION(x_sync_directory)
PMSD_CDS_PATH_ACTION(x_set_default_upload_directory)
#undef PMSD_CDS_PATH_ACTION

// Actions without arguments either way.
#define PMSD_CDS_EMPTY_ACTION(action)                                                   \
    PMSD_CDS_ACTION_DECLARE(action)                                                     \
    pu_bool pmsd_cds_make_##action(pu_uchar_array *body, uint32_t version);             \
    pu_bool pmsd_cds_parse_##action(const char *body, size_t length, pu_param *params); \
    pu_bool pmsd_cds_make_##action##_response(pu_uchar_array *body, uint32_t version);  \
    pu_bool pmsd_cds_parse_##action##_response(const char *body, size_t length, pu_param *params);
PMSD_CDS_EMPTY_ACTION(x_reset_shared_file_type_list)
PMSD_CDS_EMPTY_ACTION(x_sync_suspend)
PMSD_CDS_EMPTY_ACTION(x_sync_resume)
#undef PMSD_CDS_EMPTY_ACTION

PMSD_CDS_ACTION_DECLARE(x_share_folder3)
pu_bool pmsd_cds_make_x_share_folder3(pu_uchar_array *body, uint32_t version, const char *path,
                                      pu_bool persistence, uint32_t target_media_class);
// persistence may be null if the flag is not wanted, yet its text must still be a readable
// boolean. If that check fails the result is false, although path and target_media_class may
// already have been set, so read the outputs only after true.
pu_bool pmsd_cds_parse_x_share_folder3(const char *body, size_t length, pu_param *params,
                                       const char **path, pu_bool *persistence,
                                       uint32_t *target_media_class);
// Takes no values because the action returns none; a true result means that the empty response
// envelope has been written to body.
pu_bool pmsd_cds_make_x_share_folder3_response(pu_uchar_array *body, uint32_t version);
// There are no outputs to fetch, so the result only tells whether the text could be parsed as the
// response of this action.
pu_bool pmsd_cds_parse_x_share_folder3_response(const char *body, size_t length, pu_param *params);

// Takes the same path and class as x_share_folder3 but has no persistence flag, so its parser has
// no boolean stage.
PMSD_CDS_ACTION_DECLARE(x_set_shared_folder)
pu_bool pmsd_cds_make_x_set_shared_folder(pu_uchar_array *body, uint32_t version, const char *path,
                                          uint32_t target_media_class);
// target_media_class receives a number, not text, so unlike path it does not depend on the life of
// params.
pu_bool pmsd_cds_parse_x_set_shared_folder(const char *body, size_t length, pu_param *params,
                                           const char **path, uint32_t *target_media_class);
// Needs the same action as the request, since the response is written from the same table row with
// the direction reversed.
pu_bool pmsd_cds_make_x_set_shared_folder_response(pu_uchar_array *body, uint32_t version);
pu_bool pmsd_cds_parse_x_set_shared_folder_response(const char *body, size_t length,
                                                    pu_param *params);

// Actions without request arguments and with a response.
PMSD_CDS_ACTION_DECLARE(x_get_shared_folder_list)
pu_bool pmsd_cds_make_x_get_shared_folder_list(pu_uchar_array *body, uint32_t version);
// The action has no request arguments, so the minimum count is 0 and there is nothing to hand back
// but success or failure.
pu_bool pmsd_cds_parse_x_get_shared_folder_list(const char *body, size_t length, pu_param *params);
// path_list is one text that the caller has already put together; its inner format is not looked
// at here.
pu_bool pmsd_cds_make_x_get_shared_folder_list_response(pu_uchar_array *body, uint32_t version,
                                                        const char *path_list);
// Delivers the list as a single text inside params. Splitting it into paths is left to the caller.
pu_bool pmsd_cds_parse_x_get_shared_folder_list_response(const char *body, size_t length,
                                                         pu_param *params, const char **path_list);

PMSD_CDS_ACTION_DECLARE(x_get_shared_folder_list2)
pu_bool pmsd_cds_make_x_get_shared_folder_list2(pu_uchar_array *body, uint32_t version);
// Differs from the parser of the first variant only in the action it accepts; the extra list of
// this variant appears in the response.
pu_bool pmsd_cds_parse_x_get_shared_folder_list2(const char *body, size_t length, pu_param *params);
// Both lists are const char pointers, so a swapped call compiles without a warning. The paths come
// first, the media classes second.
pu_bool pmsd_cds_make_x_get_shared_folder_list2_response(pu_uchar_array *body, uint32_t version,
                                                         const char *path_list,
                                                         const char *target_media_class_list);
// Both outputs point into the same params, so they become invalid together when the list is
// released or reused.
pu_bool pmsd_cds_parse_x_get_shared_folder_list2_response(const char *body, size_t length,
                                                          pu_param *params, const char **path_list,
                                                          const char **target_media_class_list);

PMSD_CDS_ACTION_DECLARE(x_get_shared_file_type_list)
pu_bool pmsd_cds_make_x_get_shared_file_type_list(pu_uchar_array *body, uint32_t version);
pu_bool pmsd_cds_parse_x_get_shared_file_type_list(const char *body, size_t length,
                                                   pu_param *params);
// Argument order is extensions, then MIME types, the same as in the set and remove requests, so
// the two texts of a response can be passed on to those makers unchanged.
pu_bool pmsd_cds_make_x_get_shared_file_type_list_response(pu_uchar_array *body, uint32_t version,
                                                           const char *file_extension_list,
                                                           const char *mime_type_list);
// The results share the life of params. Each is one text for a whole list, not an array of
// entries.
pu_bool pmsd_cds_parse_x_get_shared_file_type_list_response(const char *body, size_t length,
                                                            pu_param *params,
                                                            const char **file_extension_list,
                                                            const char **mime_type_list);

PMSD_CDS_ACTION_DECLARE(x_get_language)
pu_bool pmsd_cds_make_x_get_language(pu_uchar_array *body, uint32_t version);
pu_bool pmsd_cds_parse_x_get_language(const char *body, size_t length, pu_param *params);
// language is passed through as text; no check of its form takes place at this level.
pu_bool pmsd_cds_make_x_get_language_response(pu_uchar_array *body, uint32_t version,
                                              const char *language);
// Mirrors the request parser of x_set_language: the same single text argument, but read from a
// response envelope.
pu_bool pmsd_cds_parse_x_get_language_response(const char *body, size_t length, pu_param *params,
                                               const char **language);

PMSD_CDS_ACTION_DECLARE(x_get_default_upload_directory)
pu_bool pmsd_cds_make_x_get_default_upload_directory(pu_uchar_array *body, uint32_t version);
pu_bool pmsd_cds_parse_x_get_default_upload_directory(const char *body, size_t length,
                                                      pu_param *params);
// Carries the directory in the argument named Path, the same name that the request of
// x_set_default_upload_directory uses.
pu_bool pmsd_cds_make_x_get_default_upload_directory_response(pu_uchar_array *body,
                                                              uint32_t version, const char *path);
// path points into params on success, so a directory that is to be remembered has to be copied
// before the list goes away.
pu_bool pmsd_cds_parse_x_get_default_upload_directory_response(const char *body, size_t length,
                                                               pu_param *params, const char **path);

PMSD_CDS_ACTION_DECLARE(x_sync_status)
pu_bool pmsd_cds_make_x_sync_status(pu_uchar_array *body, uint32_t version);
pu_bool pmsd_cds_parse_x_sync_status(const char *body, size_t length, pu_param *params);
// The three values are written in the order status, path, progress. progress is the one signed
// number among the actions declared here.
pu_bool pmsd_cds_make_x_sync_status_response(pu_uchar_array *body, uint32_t version,
                                             const char *status, const char *path,
                                             int32_t progress);
// Mixed outputs: status and path are pointers into params, while progress is stored by value and
// stays usable after the list is gone.
pu_bool pmsd_cds_parse_x_sync_status_response(const char *body, size_t length, pu_param *params,
                                              const char **status, const char **path,
                                              int32_t *progress);

// Actions with two lists in the request and an empty response, and the one-list variant.
PMSD_CDS_ACTION_DECLARE(x_set_shared_file_type_list)
pu_bool pmsd_cds_make_x_set_shared_file_type_list(pu_uchar_array *body, uint32_t version,
                                                  const char *file_extension_list,
                                                  const char *mime_type_list);
// Both lists count towards the minimum of 2 arguments, so a request that carries the extensions
// alone is refused.
pu_bool pmsd_cds_parse_x_set_shared_file_type_list(const char *body, size_t length,
                                                   pu_param *params,
                                                   const char **file_extension_list,
                                                   const char **mime_type_list);
// Empty response: the new lists are not echoed, so a control tool that wants to see them has to
// send x_get_shared_file_type_list.
pu_bool pmsd_cds_make_x_set_shared_file_type_list_response(pu_uchar_array *body, uint32_t version);
pu_bool pmsd_cds_parse_x_set_shared_file_type_list_response(const char *body, size_t length,
                                                            pu_param *params);

// This variant takes the same two lists as the set action, which is why both are produced by one
// macro in the source file.
PMSD_CDS_ACTION_DECLARE(x_remove_shared_file_type_list2)
pu_bool pmsd_cds_make_x_remove_shared_file_type_list2(pu_uchar_array *body, uint32_t version,
                                                      const char *file_extension_list,
                                                      const char *mime_type_list);
pu_bool pmsd_cds_parse_x_remove_shared_file_type_list2(const char *body, size_t length,
                                                       pu_param *params,
                                                       const char **file_extension_list,
                                                       const char **mime_type_list);
pu_bool pmsd_cds_make_x_remove_shared_file_type_list2_response(pu_uchar_array *body,
                                                               uint32_t version);
// Success says that an answer to this very variant was parsed; the answer to
// x_remove_shared_file_type_list has its own parser, as the action names differ.
pu_bool pmsd_cds_parse_x_remove_shared_file_type_list2_response(const char *body, size_t length,
                                                                pu_param *params);

// The one-list variant: it has no MIME type parameter, so a caller with MIME types to remove needs
// the second variant.
PMSD_CDS_ACTION_DECLARE(x_remove_shared_file_type_list)
pu_bool pmsd_cds_make_x_remove_shared_file_type_list(pu_uchar_array *body, uint32_t version,
                                                     const char *file_extension_list);
// The minimum here is 1 argument, and file_extension_list is looked up by name, so its position in
// the request does not matter.
pu_bool pmsd_cds_parse_x_remove_shared_file_type_list(const char *body, size_t length,
                                                      pu_param *params,
                                                      const char **file_extension_list);
pu_bool pmsd_cds_make_x_remove_shared_file_type_list_response(pu_uchar_array *body,
                                                              uint32_t version);
pu_bool pmsd_cds_parse_x_remove_shared_file_type_list_response(const char *body, size_t length,
                                                               pu_param *params);

// The request has the one argument that the response of x_get_language carries, so a text read
// there can be sent back with this maker.
PMSD_CDS_ACTION_DECLARE(x_set_language)
pu_bool pmsd_cds_make_x_set_language(pu_uchar_array *body, uint32_t version, const char *language);
pu_bool pmsd_cds_parse_x_set_language(const char *body, size_t length, pu_param *params,
                                      const char **language);
// As with the other empty responses, body is still filled with an envelope, so it must be a usable
// array even though there is nothing to report.
pu_bool pmsd_cds_make_x_set_language_response(pu_uchar_array *body, uint32_t version);
pu_bool pmsd_cds_parse_x_set_language_response(const char *body, size_t length, pu_param *params);

#undef PMSD_CDS_ACTION_DECLARE

// Names of the arguments' state variables.
const char *pmsd_cds_state_variable_name_x_a_arg_type_upload_profiles(void);
const char *pmsd_cds_state_variable_name_x_a_arg_type_supported_upload_profiles(void);
// Besides this name there is a separate one for sync_path, so the two getters are not
// interchangeable: this one returns "X_A_ARG_TYPE_Path", the other "X_A_ARG_TYPE_SyncPath".
const char *pmsd_cds_state_variable_name_x_a_arg_type_path(void);
const char *pmsd_cds_state_variable_name_x_a_arg_type_persistence(void);
const char *pmsd_cds_state_variable_name_x_a_arg_type_path_list(void);
const char *pmsd_cds_state_variable_name_x_a_arg_type_target_media_class(void);
const char *pmsd_cds_state_variable_name_x_a_arg_type_target_media_class_list(void);
const char *pmsd_cds_state_variable_name_x_a_arg_type_file_extension_list(void);
const char *pmsd_cds_state_variable_name_x_a_arg_type_mime_type_list(void);
const char *pmsd_cds_state_variable_name_x_a_arg_type_language(void);
// The state variable names carry a Sync prefix that the argument names of X_SyncStatus lack: the
// argument is called Status, this variable "X_A_ARG_TYPE_SyncStatus". Looking up an argument by
// this text would not find it.
const char *pmsd_cds_state_variable_name_x_a_arg_type_sync_status(void);
const char *pmsd_cds_state_variable_name_x_a_arg_type_sync_path(void);
const char *pmsd_cds_state_variable_name_x_a_arg_type_sync_progress(void);
